// The upload service: page scripts hand it the POSTs the webview cannot
// carry (multipart bodies with files, string bodies over 8192 characters);
// it sends them from the process itself and returns an HTTP-like answer.
//
// Requests go straight to the base address (the in-process server, or the
// target of a suite window), not through the page proxy, and carry no
// desktop marker header; they carry the session cookie "authToken" when the
// token source gives one and "X-Core-Token" when a core token is set. Each
// exchange may take 300 s in all; at most 4 MiB of an answer is read.
//
// The methods never fail towards the page: every failure is a Response
// (status 0 "network error" for a transport failure, the service's own 400
// and 500 answers). Threads: any, at once; the base address and the core
// token are read under the lock, each request runs outside it.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.h"
#include "core/result.h"
#include "webview/app.h"

namespace mq::suite {

// One file passed by a page (keys "field", "name", "type", "dataB64").
struct FileArg {
  std::string field;    // "" means "file"
  std::string name;     // "" means "pasted-file"
  std::string type;     // "" means "application/octet-stream"
  std::string dataB64;  // standard Base64, padded
};

// The answer returned to the page.
struct UploadResponse {
  int status = 0;
  std::string statusText;
  std::string bodyText;
  std::string json;  // the body when it looks like JSON; "" means null
};

// {"status","statusText","bodyText","json"}: "json" the body as a JSON value
// (null when it does not look like JSON, or is not valid JSON).
json::Value ToJSON(const UploadResponse& r);

// After leading blanks, tabs, carriage returns and line feeds: at least 2
// bytes, the first "{" or "[".
bool looksJSON(std::string_view bytes);
// Every backslash doubled, then every double quote preceded by a backslash.
std::string escapeQuotes(std::string_view s);

// The largest answer body handed back.
inline constexpr size_t kUploadAnswerLimit = 4194304;

class UploadService {
 public:
  using TokenSource = std::function<std::string()>;

  // `base`: where requests go (one trailing "/" removed; "" = none yet).
  // `tokens`: called at each request; may be empty.
  UploadService(std::string base, TokenSource tokens,
                std::chrono::milliseconds timeout = std::chrono::seconds(300));

  // A multipart/form-data POST of `fields` (text parts, in the given order)
  // and `files` (in list order) to `path` ("/" put in front when missing).
  UploadResponse Upload(std::string path, const std::vector<FileArg>& files,
                        const std::vector<std::pair<std::string, std::string>>& fields);
  // A POST of `body` unchanged; content type "application/json" when empty.
  UploadResponse Post(std::string path, std::string content_type, std::string body);

  void SetBaseURL(std::string base);
  void SetCoreToken(std::string token);

 private:
  struct Target {
    std::string base;
    std::string core_token;
  };
  Target target() const;
  // Sends; `what` is "upload" or "post" for the failure log line.
  // `answer_bytes` is set once an answer was read whole (up to the limit).
  UploadResponse send(std::string_view what, const std::string& path, std::string content_type, std::string body,
                      std::optional<size_t>* answer_bytes);

  mutable std::mutex mu_;
  std::string base_;
  std::string core_token_;
  TokenSource tokens_;
  std::chrono::milliseconds timeout_;
};

// The page-callable service "UploadService" over `service`: Upload(path,
// files, fields), Post(path, contentType, body), SetBaseURL(address),
// SetCoreToken(token). Malformed arguments (a file that is no object, a
// field value that is no string) reject the call as the layer's own
// argument check would.
webview::Service MakeUploadService(std::shared_ptr<UploadService> service);

}  // namespace mq::suite
