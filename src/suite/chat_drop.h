// The chat file drop of the standalone desktop: files dropped from the
// system onto a window are uploaded by the process itself to the chat
// upload endpoint, and the pages learn the attachment ids through the
// desktop event "zq:chat:uploaded".
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "core/json.h"
#include "core/result.h"
#include "suite/desktop_proxy.h"
#include "webview/app.h"

namespace mq::suite {

// The desktop event sent after each drop.
inline constexpr const char* kChatUploadedEvent = "zq:chat:uploaded";
// The largest answer of the upload endpoint read.
inline constexpr size_t kChatDropAnswerLimit = 1 << 20;

struct uploadedFile {
  int64_t id = 0;
  std::string filename;
};

// Uploads dropped files to "<upstream>/api/chat/upload" as the session's
// user (cookie "authToken" when the session holds a token). Safe to use
// from several threads at once.
class chatDropUploader {
 public:
  chatDropUploader(std::string upstream, std::shared_ptr<DesktopSession> session);

  // One file: streamed from disk while it is sent (never held whole), as
  // the part "file" with the file's base name (quoted with backslash
  // escapes) and "application/octet-stream"; no time-out. Errors: the
  // open or metadata error, "directory (dropped a folder?)", "bad response:
  // <cause>", the endpoint's "error" text, "no attachment id in response",
  // "upload failed (<status line>) <body trimmed, first 200 bytes>", the
  // transfer's own error.
  Result<uploadedFile> uploadOne(const std::filesystem::path& path, std::stop_token stop = {}) const;

  // Every path in order; failures are logged "[desktop] chat drop <path>:
  // <cause>" and listed as "<base name>: <cause>". Answers the event's
  // argument object {"errors": [...] or null, "files": [{"id","filename"}],
  // "target": target}.
  json::Value upload(const std::vector<std::string>& paths, const std::string& target, std::stop_token stop = {}) const;

 private:
  std::string upstream_;  // without a trailing "/"
  std::shared_ptr<DesktopSession> session_;
};

// Subscribes `window` to its files-dropped event: each drop with at least
// one path gets a background task of its own that uploads the files one
// after another and then emits kChatUploadedEvent to every page of `app`
// with one argument, the compact JSON text of upload()'s object. The drop
// target is the id of the marked element the files fell on ("" when none).
// `upstream` is the in-process server ("http://127.0.0.1:<port>"); the
// window must have file_drop on.
void startChatFileDrop(webview::App& app, const std::shared_ptr<webview::Window>& window, std::string upstream,
                       std::shared_ptr<DesktopSession> session);

}  // namespace mq::suite
