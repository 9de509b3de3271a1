// The upload endpoints and the attachment download.
#include <fmt/format.h>

#include "accounts/settings.h"
#include "auth/auth.h"
#include "chat/attachments.h"
#include "chat/bots.h"
#include "chat/conversations.h"
#include "chat/handler.h"
#include "chat/messages.h"
#include "core/files.h"
#include "core/json.h"
#include "core/text.h"
#include "delegation/guard.h"
#include "http/multipart.h"

namespace mq::chat {

namespace handler_attachments_detail {

constexpr std::string_view kInvalidUpload = "invalid upload (max 32MB)";
constexpr std::string_view kAttachmentPrefix = "/api/chat/attachments/";

// The form as both upload endpoints parse it: up to 32 MiB held in memory,
// larger files in temporary files (the route's body limit bounds the rest).
Result<const http::MultipartForm*> parse_upload(http::Request& req) {
  http::MultipartLimits limits;
  limits.memory_limit = size_t(kChatUploadMaxBytes);
  return req.multipart(limits);
}

// Takes the form's "file", checks it and stores it for `uploader`.
std::variant<ChatUploadResult, ChatUploadFailure> store_chat_file(const std::filesystem::path& chatDir,
                                                                  const http::MultipartForm& form,
                                                                  std::string_view uploadTypes,
                                                                  std::string_view uploader) {
  // The checks run from cheap to costly: presence, announced size, file type, then the read. The
  // caller gets either the stored attachment or the status and text for its error reply.
  const http::FormFile* file = form.file("file");
  if (!file) return ChatUploadFailure{400, "missing file"};
  // The size is known before the part is read into memory.
  if (file->size > size_t(kChatUploadMaxBytes)) return ChatUploadFailure{400, "file too large (max 32MB)"};
  std::string name = file->filename.empty() ? std::string("pasted-file") : file->filename;
  if (auto refused = checkChatUploadType(uploadTypes, name)) return *refused;
  auto bytes = file->read();
  if (!bytes) return ChatUploadFailure{500, "read failed"};
  // Measures the bytes actually read, so the limit does not depend on the size the form gave. A
  // file of exactly the limit passes.
  if (bytes->size() > size_t(kChatUploadMaxBytes)) return ChatUploadFailure{400, "file too large (max 32MB)"};
  return persistChatAttachment(chatDir, std::move(name), *bytes, uploader);
}

json::Value upload_reply(const ChatUploadResult& r) {
  json::Value v = json::Value::object();
  v["id"] = r.ID;
  v["filename"] = r.Filename;
  v["content_type"] = r.ContentType;
  v["size"] = r.Size;
  v["width"] = r.Width;
  v["height"] = r.Height;
  // For id 42 this is "/api/chat/attachments/42", the path ChatAttachmentServe parses back into
  // the id.
  v["url"] = std::string(kAttachmentPrefix) + std::to_string(r.ID);
  return v;
}

}  // namespace handler_attachments_detail

// The permission guard comes first, so a refused request is neither parsed nor stored. The stored
// file belongs to no message yet.
void ChatHandler::ChatUpload(http::Request& req, http::Response& res) {
  namespace d = handler_attachments_detail;
  if (!delegation::requireDelegationPerm(res, req, "send")) return;
  const std::string email = auth::GetEmail(req);
  std::string types;
  if (auto s = accounts::GetUserSettings(email); s && s->has_value()) types = (*s)->ChatUploadTypes;
  auto form = d::parse_upload(req);
  if (!form) return chatErr(res, 400, d::kInvalidUpload);
  auto stored = d::store_chat_file(chatUploadDir(), **form, types, email);
  if (auto* f = std::get_if<ChatUploadFailure>(&stored)) return chatErr(res, f->Status, f->Text);
  http::writeJSON(res, 200, d::upload_reply(std::get<ChatUploadResult>(stored)));
}

// The bot's counterpart of ChatUpload, tied to a conversation. The conversation id is a form
// field, so the form has to be parsed before membership can be checked, but nothing is stored
// until that check has passed.
void ChatHandler::BotUpload(http::Request& req, http::Response& res) {
  namespace d = handler_attachments_detail;
  const std::string email = auth::GetEmail(req);
  auto bot = GetChatBotByEmail(email);
  if (!bot || !bot->has_value()) return chatErr(res, 403, "not a bot identity");
  auto form = d::parse_upload(req);
  if (!form) return chatErr(res, 400, d::kInvalidUpload);
  const std::string rawConv = (*form)->value("conversation_id");
  int64_t convID = 0;
  // Digits only: "-5" and "12a" leave convID at 0 and are refused below, as are "0" and a number
  // that fails to parse.
  if (!rawConv.empty() && rawConv.find_first_not_of("0123456789") == std::string::npos)
    convID = text::parse_int64(rawConv).value_or(0);
  if (convID <= 0) return chatErr(res, 400, "conversation_id required");
  auto member = IsChatParticipant(convID, email);
  if (!member || !member->IsMember) return chatErr(res, 403, "bot not invited to this conversation");
  auto stored = d::store_chat_file(chatUploadDir(), **form, "", email);
  if (auto* f = std::get_if<ChatUploadFailure>(&stored)) return chatErr(res, f->Status, f->Text);
  const auto& r = std::get<ChatUploadResult>(stored);
  json::Value v = d::upload_reply(r);
  // For id 42 the bot also gets "[attachment:42]". botInsertMessage later collects attachment
  // references from the markdown it stores.
  v["ref"] = fmt::format("[attachment:{}]", r.ID);
  http::writeJSON(res, 200, v);
}

// Access is derived in steps: the id names an attachment, the attachment its message, the message
// its conversation, and the caller must take part in that. A failed lookup is answered like a
// missing row or a non-member, so an error does not open the file.
void ChatHandler::ChatAttachmentServe(http::Request& req, http::Response& res) {
  namespace d = handler_attachments_detail;
  std::string_view rest = req.path();
  if (rest.starts_with(d::kAttachmentPrefix)) rest.remove_prefix(d::kAttachmentPrefix.size());
  int64_t id = 0;
  if (!rest.empty() && rest.find_first_not_of("0123456789") == std::string_view::npos)
    id = text::parse_int64(rest).value_or(0);
  if (id <= 0) return chatErr(res, 400, "bad id");

  auto att = GetChatAttachment(id);
  if (!att || !att->has_value()) return chatErr(res, 404, "not found");
  const ChatAttachment& a = **att;
  // Zero means that no message has claimed the upload. There is then no conversation to check the
  // caller against, so even the uploader is refused.
  if (a.MessageID == 0) return chatErr(res, 403, "attachment not bound to a message");
  auto msg = GetChatMessage(a.MessageID);
  if (!msg || !msg->has_value()) return chatErr(res, 404, "message gone");
  auto member = IsChatParticipant((*msg)->ConversationID, auth::GetEmail(req));
  if (!member || !member->IsMember) return chatErr(res, 403, "not a participant");

  // Opened before the success headers are set, so a failure can still be answered as an ordinary
  // 500.
  auto file = files::FileReader::open(a.StoragePath);
  if (!file) return chatErr(res, 500, "read failed");

  const std::string type = chatAttachmentContentType(a.Filename);
  // Only image types are shown in the page, and "download=1" turns that off too. Everything else
  // is offered as a download.
  const bool inline_ = isChatImageType(type) && req.query().get("download") != "1";
  res.set_status(200);
  res.set_header("Content-Type", type);
  res.set_header("X-Content-Type-Options", "nosniff");
  res.set_header("Content-Disposition",
                 fmt::format("{}; filename={}", inline_ ? "inline" : "attachment", text::quote(a.Filename)));
  // The response depends on who asks, so shared caches must not keep it. The bytes behind an id
  // are treated as fixed, hence the year (365 * 86400 seconds) without revalidation.
  res.set_header("Cache-Control", "private, max-age=31536000, immutable");
  // Read before the next statement, which moves the reader away.
  const uint64_t size = (*file)->size();
  res.file_pieces(std::move(*file), {http::FilePiece{"", 0, size}});
}

}  // namespace mq::chat
