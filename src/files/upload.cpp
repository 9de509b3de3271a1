// The upload endpoint: every part of "files" stored as a user file.
#include <system_error>

#include "auth/auth.h"
#include "core/text.h"
#include "delegation/guard.h"
#include "files/api.h"
#include "http/multipart.h"

namespace mq::files {

namespace upload_detail {

// The result for one part. An ID of 0 or an empty Error means unset, and outcomeJSON leaves unset
// values out.
struct Outcome {
  std::string Filename;
  int64_t ID = 0;
  std::string Error;
};

json::Value outcomeJSON(const Outcome& o) {
  json::Value v = json::Value::object();
  v["filename"] = o.Filename;
  json::put_omitempty(v, "id", o.ID);
  json::put_omitempty(v, "error", o.Error);
  return v;
}

// Stores one part; the part's own content type unless it is empty or
// "application/octet-stream", then the type of its file name.
Outcome storePart(const config::Config& cfg, std::string_view email, int64_t folder, const http::FormFile& part) {
  Outcome o{part.filename, 0, ""};
  // A part of exactly the limit still passes. The refusal goes into the outcome, so the other
  // parts carry on.
  if (part.size > kMaxUploadPartBytes) {
    o.Error = "file too large (max 100MB)";
    return o;
  }
  UploadContent content;
  // Either the bytes or the path gets filled in: bytes for a part held in memory, a path for one
  // spilled to a temporary file.
  if (part.in_memory()) {
    content.bytes = part.data;
  } else {
    // With an error code passed in, a failing lookup returns false instead of throwing, and the
    // part gets an error outcome.
    std::error_code ec;
    if (!std::filesystem::is_regular_file(part.path, ec)) {
      o.Error = "cannot open upload";
      return o;
    }
    content.path = part.path;
  }
  std::string type = part.content_type;
  if (type.empty() || type == "application/octet-stream") type = contentTypeForName(part.filename);
  auto id = CreateUserFileUpload(cfg, email, part.filename, type, folder, content);
  if (!id) {
    o.Error = "save failed";
    return o;
  }
  o.ID = *id;
  return o;
}

}  // namespace upload_detail

void FilesHandler::Upload(http::Request& req, http::Response& res) {
  namespace d = upload_detail;
  // Nothing is written here on refusal; the response stays as the guard left it.
  if (!delegation::requireDelegationPerm(res, req, delegation::kPermEdit)) return;
  http::MultipartLimits limits;
  limits.memory_limit = kMaxUploadPartBytes;
  auto form = req.multipart(limits);
  if (!form) return http::writeError(res, 400, "Invalid upload (max 100MB)");
  const std::string email = auth::GetEmail(req);
  // A missing or unreadable folder_id becomes 0, which skips the ownership lookup below.
  int64_t folder = text::parse_int64((*form)->value("folder_id")).value_or(0);
  if (folder != 0) {
    // Only one of the account's own folders is kept.
    auto own = ownFolderOrNone(email, folder);
    if (!own) return http::writeError(res, 500, "Storage error");
    folder = *own;
  }
  auto parts = (*form)->files("files");
  if (parts.empty()) return http::writeError(res, 400, "No files");
  json::Value outcomes = json::Value::array();
  // Parts are stored one after the other, and a failed one neither stops nor undoes the rest. The
  // reply is therefore 200 even when every outcome carries an error.
  for (const http::FormFile* part : parts) outcomes.push_back(d::outcomeJSON(d::storePart(Cfg, email, folder, *part)));
  json::Value v = json::Value::object();
  v["outcomes"] = std::move(outcomes);
  http::writeJSON(res, 200, v);
}

}  // namespace mq::files
