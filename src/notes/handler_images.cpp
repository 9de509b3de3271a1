// Pasted images: upload and serving.
#include "auth/auth.h"
#include "core/text.h"
#include "delegation/guard.h"
#include "http/multipart.h"
#include "notes/handler.h"
#include "notes/handler_internal.h"
#include "notes/images.h"

namespace mq::notes {

namespace handler_images_detail {

constexpr std::string_view kInvalidUpload = "Invalid upload (max 32MB)";

}  // namespace handler_images_detail

void NotesHandler::UploadImage(http::Request& req, http::Response& res) {
  namespace d = handler_images_detail;
  if (!delegation::requireDelegationPerm(res, req, delegation::kPermEdit)) return;
  http::MultipartLimits limits;
  limits.memory_limit = kMaxImageBytes;
  auto form = req.multipart(limits);
  if (!form) return http::writeError(res, 400, d::kInvalidUpload);
  const http::FormFile* file = (*form)->file("file");
  if (!file) return http::writeError(res, 400, "Missing file");
  // The size is known before the part is read into memory.
  if (file->size > kMaxImageBytes) return http::writeError(res, 400, d::kInvalidUpload);
  auto bytes = file->read();
  if (!bytes) return http::writeError(res, 500, "Read failed");
  if (bytes->size() > kMaxImageBytes) return http::writeError(res, 400, d::kInvalidUpload);
  // The type the browser sent for the part, not sniffed.
  if (!file->content_type.starts_with("image/")) return http::writeError(res, 400, "Only images can be pasted");
  const std::string name = file->filename.empty() ? std::string("pasted-image") : file->filename;
  auto created = CreateNoteImage(auth::GetEmail(req), name, file->content_type, *bytes);
  if (!created) return http::writeError(res, 500, created.error().message());
  json::Map m;
  m["id"] = created->ID;
  m["url"] = std::string(kImagePathPrefix) + std::to_string(created->ID);
  m["success"] = true;
  http::writeJSON(res, 200, m);
}

void NotesHandler::ServeImage(http::Request& req, http::Response& res) {
  std::string_view rest = req.path();
  if (rest.starts_with(kImagePathPrefix)) rest.remove_prefix(kImagePathPrefix.size());
  auto id = text::parse_int64(rest);
  if (!id) return http::writeError(res, 400, "Invalid ID");
  auto img = GetNoteImage(auth::GetEmail(req), *id);
  if (!img) {
    res.set_status(404);
    res.set_header("Content-Type", "text/plain; charset=utf-8");
    res.set_header("X-Content-Type-Options", "nosniff");
    res.set_body("Image not found\n");
    return;
  }
  res.set_status(200);
  res.set_header("Content-Type", img->ContentType.empty() ? "application/octet-stream" : img->ContentType);
  res.set_header("Cache-Control", "private, max-age=86400");
  // An image type that can carry script (SVG) opened at its own address
  // must not run it on this origin: a policy of its own beside the page
  // policy (both apply).
  res.add_header("Content-Security-Policy", "sandbox");
  res.set_header("X-Content-Type-Options", "nosniff");
  res.set_body(std::move(img->Content));
}

}  // namespace mq::notes
