// The attachment download: the only way stored part bytes leave the server.
#include <cstdlib>
#include <filesystem>

#include "auth/auth.h"
#include "core/files.h"
#include "core/text.h"
#include "mail/attachments.h"
#include "mailweb/mailbox.h"
#include "mailweb/plain.h"

namespace mq::mailweb {

namespace attachment_detail {

// Part bytes are never run on our origin: every answer is sandboxed.
void sandbox(http::Response& res) { res.set_header("Content-Security-Policy", "sandbox"); }

// CR, LF and NUL become spaces: a stored name cannot end or split a header.
std::string header_safe(std::string_view v) {
  std::string out(v);
  for (char& ch : out) {
    if (ch == '\r' || ch == '\n' || ch == '\0') ch = ' ';
  }
  return out;
}

bool may_read(const http::Request& req, const std::string& owner) {
  const std::string me = auth::GetSessionEmail(req);
  if (me == owner) return true;
  if (me.empty()) return false;
  if (const auto* ctx = auth::GetDelegation(req); ctx && ctx->DelegatorEmail == owner) {
    for (const auto& p : ctx->Permissions) {
      if (p == "read") return true;
    }
  }
  auto granted = mail::HasDelegationRead(owner, me);
  return granted && *granted;
}

// The folders a row's storage path is looked up in, in order.
std::vector<std::filesystem::path> disk_folders() {
  const char* home = std::getenv("HOME");
  std::filesystem::path h = home ? home : "";
  return {h / "dev" / "mailquill" / "attachments", std::filesystem::path("attachments")};
}

}  // namespace attachment_detail

void MailboxHandler::ServeAttachment(http::Request& req, http::Response& res) {
  using namespace attachment_detail;
  sandbox(res);
  std::string_view rest = req.path();
  if (rest.starts_with("/api/attachments/")) {
    rest.remove_prefix(std::string_view("/api/attachments/").size());
  } else {
    rest = {};
  }
  const std::string first = text::split(rest, '/')[0];
  if (first.empty()) return plainError(res, 400, "Bad request");
  auto id = text::parse_int64(first);
  if (!id) return plainError(res, 400, "Invalid attachment ID");
  auto row = mail::GetAttachmentContentWithOwner(*id);
  if (!row || !*row || !may_read(req, (*row)->OwnerEmail)) return plainError(res, 404, "Attachment not found");
  mail::Attachment& a = **row;

  std::string bytes = std::move(a.Content);
  if (bytes.empty()) {
    if (a.StoragePath.empty()) return plainError(res, 404, "Attachment content not available");
    for (const auto& dir : disk_folders()) {
      if (auto data = files::read_all(dir / a.StoragePath); data && !data->empty()) {
        bytes = std::move(*data);
        break;
      }
    }
    if (bytes.empty()) return plainError(res, 404, "Attachment file not found");
  }

  const std::string type = a.ContentType.empty() ? "application/octet-stream" : header_safe(a.ContentType);
  res.set_header("Content-Type", type);
  const std::string disposition =
      "attachment; filename=\"" + header_safe(a.Filename.empty() ? "attachment" : a.Filename) + "\"";
  if (!a.ContentID.empty()) {
    res.set_header("Cache-Control", "private, max-age=86400");
    // An SVG opened on its own would run its scripts as a page: never
    // inline (an <img> still shows it).
    if (text::to_lower(text::trim(a.ContentType)).starts_with("image/svg+xml")) {
      res.set_header("Content-Disposition", disposition);
    }
  } else {
    res.set_header("Content-Disposition", disposition);
  }
  res.set_status(200);
  res.set_body(std::move(bytes));
}

}  // namespace mq::mailweb
