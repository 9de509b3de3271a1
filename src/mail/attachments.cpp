/*
 * Stores message parts once per user and content, and reads them back by message or by id. The
 * bytes live in one row of attachments, which names the message that first brought them; a link
 * row in message_inline_images ties that row to a message, with that message's own content id.
 * Reads that list or count a message's parts therefore combine its own rows with its linked ones
 * and must not take a row twice. A part is an inline image when it has a content id and an image
 * type, a rule kept both in C++ and in SQL.
 */
#include "mail/attachments.h"

#include <set>

#include "core/crypto.h"
#include "core/text.h"
#include "db/db.h"
#include "db/varchar.h"
#include "delegation/delegation.h"
#include "mail/internal.h"

namespace mq::mail {

namespace {

// Columns of a content row as read_row expects them; the content id comes
// from the row (own rows) or from the link (reads through a link).
constexpr const char* kOwnColumns = "a.id, a.message_id, a.filename, a.content_type, a.content_id, a.size, a.storage_path";
// Same order as the own columns, because read_row scans by position. The content id is the link's:
// one stored image can be "logo" in one message and "img1" in another.
constexpr const char* kLinkedColumns =
    "a.id, a.message_id, a.filename, a.content_type, mii.content_id, a.size, a.storage_path";

// SQL condition: the part is not an inline image (`cid` is the content id
// column to judge by).
std::string not_inline(std::string_view cid) {
  // COALESCE is needed because NOT over a NULL comparison is NULL, and the row would drop out of
  // the count. With content id "logo", image/png is left out while application/pdf counts;
  // image/png without a content id counts too. `cid` is pasted into the SQL, so it must be a
  // column name.
  return "NOT (COALESCE(" + std::string(cid) +
         ", '') <> '' AND LOWER(COALESCE(a.content_type, '')) LIKE 'image/%')";
}

// Reads the seven row columns, then, when asked, content and owner.
Status read_row(const db::Row& row, Attachment& out, bool with_content = false, bool with_owner = false) {
  std::optional<std::string> filename, type, cid, path, owner;
  std::optional<int64_t> size;
  std::optional<db::Blob> content;
  Status s = ok();
  if (with_owner)
    s = row.scan(out.ID, out.MessageID, filename, type, cid, size, path, content, owner);
  else if (with_content)
    s = row.scan(out.ID, out.MessageID, filename, type, cid, size, path, content);
  else
    s = row.scan(out.ID, out.MessageID, filename, type, cid, size, path);
  if (!s) return s;
  out.Filename = filename.value_or("");
  out.ContentType = type.value_or("");
  out.ContentID = cid.value_or("");
  out.Size = size.value_or(0);
  out.StoragePath = path.value_or("");
  if (content) out.Content = std::move(content->bytes);
  out.OwnerEmail = owner.value_or("");
  return ok();
}

Result<std::vector<Attachment>> read_list(db::Executor& ex, std::string_view sql, const db::Args& args,
                                          bool with_content) {
  std::vector<Attachment> out;
  auto st = ex.each(sql, args, [&](const db::Row& row) -> Status {
    Attachment a;
    if (auto s = read_row(row, a, with_content); !s) return s;
    out.push_back(std::move(a));
    return ok();
  });
  if (!st) return fail(st.error());
  return out;
}

Result<int64_t> count(std::string_view sql, const db::Args& args) {
  auto p = detail::pool();
  if (!p) return fail(p.error());
  auto row = (*p)->query_row(sql, args);
  if (!row) return fail(row.error());
  return row->int64(0);
}

// The one place a content row is written.
Result<int64_t> insert_content_row(db::Executor& ex, const std::string& email, int64_t messageID,
                                   const std::string& filename, const std::string& contentType,
                                   const std::string& contentID, const std::string& content,
                                   const std::string& digest) {
  // `digest` must be the hash of the same content, as later inserts find the row by it. The size
  // is that of the content in bytes.
  auto r = ex.exec(
      "INSERT INTO attachments (message_id, filename, content_type, content_id, size, storage_path, content, "
      "content_hash, email) VALUES (?, ?, ?, ?, ?, NULL, ?, ?, ?)",
      {messageID, db::FitVarchar(filename, db::kAttachmentsFilename),
       db::FitVarchar(contentType, db::kAttachmentsContentType), db::FitVarchar(contentID, db::kAttachmentsContentID),
       int64_t(content.size()), db::Blob{content}, digest, email});
  if (!r) return fail(r.error());
  return r->last_insert_id;
}

Status link(db::Executor& ex, int64_t messageID, int64_t attachmentID, const std::string& contentID) {
  // IGNORE lets a link that collides with a unique key pass as success, leaving the present row as
  // it is.
  auto r = ex.exec("INSERT IGNORE INTO message_inline_images (message_id, attachment_id, content_id) VALUES (?, ?, ?)",
                   {messageID, attachmentID, db::FitVarcharQuiet(contentID, db::kInlineImagesContentID)});
  if (!r) return fail(r.error());
  return ok();
}

}  // namespace

void to_json(json::Value& j, const Attachment& a) {
  j = json::Value::object();
  j["id"] = a.ID;
  j["message_id"] = a.MessageID;
  j["filename"] = a.Filename;
  j["content_type"] = a.ContentType;
  j["content_id"] = a.ContentID;
  j["size"] = a.Size;
  j["storage_path"] = a.StoragePath;
}

// The type is matched by its lower-cased start, so "IMAGE/PNG; name=x" counts as an image. An
// empty content id makes an image an ordinary file.
bool IsInlineImage(std::string_view contentID, std::string_view contentType) {
  return !contentID.empty() && text::to_lower(contentType).starts_with("image/");
}

// Content is shared only within one `email`. If a logo first comes with message 10 and again with
// message 11, the second call finds the hash, writes no content row and adds a link for 11; both
// calls return the same id. The stored row keeps the first filename and type, so those of the
// second call are not recorded.
Result<int64_t> InsertAttachment(const std::string& email, int64_t messageID, const std::string& filename,
                                 const std::string& contentType, const std::string& contentID,
                                 const std::string& content) {
  auto p = detail::pool();
  if (!p) return fail(p.error());
  const std::string digest = crypto::sha256_hex(content);
  auto found = (*p)->query("SELECT id FROM attachments WHERE email = ? AND content_hash = ? ORDER BY id LIMIT 1",
                           {email, digest});
  if (!found) return fail(found.error());
  int64_t id = 0;
  if (!found->empty()) {
    id = found->rows[0].int64(0);
  } else {
    auto inserted = insert_content_row(**p, email, messageID, filename, contentType, contentID, content, digest);
    if (!inserted) return fail(inserted.error());
    id = *inserted;
  }
  // A new row is linked to its own message too, so the same id can come back both as an own and as
  // a linked part.
  if (auto s = link(**p, messageID, id, contentID); !s) return fail(s.error());
  return id;
}

Result<std::vector<Attachment>> GetAttachments(int64_t messageID) {
  auto p = detail::pool();
  if (!p) return fail(p.error());
  std::vector<Attachment> out;
  std::set<int64_t> kept;
  auto st = (*p)->each(std::string("SELECT ") + kOwnColumns + " FROM attachments a WHERE a.message_id = ? ORDER BY a.id",
                       {messageID}, [&](const db::Row& row) -> Status {
                         Attachment a;
                         if (auto s = read_row(row, a); !s) return s;
                         // A skipped inline row is not put in `kept`, so the second pass can still
                         // list it if its link carries an empty content id.
                         if (IsInlineImage(a.ContentID, a.ContentType)) return ok();
                         kept.insert(a.ID);
                         out.push_back(std::move(a));
                         return ok();
                       });
  if (!st) return fail(st.error());

  auto rows = (*p)->query(std::string("SELECT ") + kLinkedColumns +
                              " FROM message_inline_images mii JOIN attachments a ON a.id = mii.attachment_id "
                              "WHERE mii.message_id = ? ORDER BY mii.attachment_id",
                          {messageID});
  if (!rows) return out;  // the own rows stand on their own
  for (const auto& row : *rows) {
    Attachment a;
    if (auto s = read_row(row, a); !s) return fail(s.error());
    // The content id judged here is the link's, and `kept` drops the rows that the first pass has
    // already listed.
    if (IsInlineImage(a.ContentID, a.ContentType) || kept.contains(a.ID)) continue;
    kept.insert(a.ID);
    out.push_back(std::move(a));
  }
  return out;
}

// Returns the linked parts with their bytes, not only images: InsertAttachment links ordinary
// files as well, and the query does not filter by type.
Result<std::vector<Attachment>> GetInlineAttachments(int64_t messageID) {
  auto p = detail::pool();
  if (!p) return fail(p.error());
  return read_list(**p,
                   std::string("SELECT ") + kLinkedColumns +
                       ", a.content FROM message_inline_images mii JOIN attachments a ON a.id = mii.attachment_id "
                       "WHERE mii.message_id = ?",
                   {messageID}, true);
}

Result<std::vector<PartRef>> GetInlinePartRefs(int64_t messageID) {
  auto p = detail::pool();
  if (!p) return fail(p.error());
  std::vector<PartRef> out;
  auto st = (*p)->each("SELECT mii.attachment_id, mii.content_id FROM message_inline_images mii WHERE mii.message_id = ?",
                       {messageID}, [&](const db::Row& row) -> Status {
                         PartRef r;
                         std::optional<std::string> cid;
                         if (auto s = row.scan(r.ID, cid); !s) return s;
                         r.ContentID = cid.value_or("");
                         out.push_back(std::move(r));
                         return ok();
                       });
  if (!st) return fail(st.error());
  return out;
}

Result<Attachment> GetAttachmentContent(int64_t attachmentID) {
  auto p = detail::pool();
  if (!p) return fail(p.error());
  auto row = (*p)->query_row(std::string("SELECT ") + kOwnColumns + ", a.content FROM attachments a WHERE a.id = ?",
                             {attachmentID});
  if (!row) return fail(row.error());
  Attachment a;
  if (auto s = read_row(*row, a, true); !s) return fail(s.error());
  return a;
}

// No row gives nullopt, apart from an error. The owner is that of the message named in the content
// row, and the inner join means a part whose message row is gone also gives nullopt.
Result<std::optional<Attachment>> GetAttachmentContentWithOwner(int64_t attachmentID) {
  auto p = detail::pool();
  if (!p) return fail(p.error());
  auto rows = (*p)->query(std::string("SELECT ") + kOwnColumns +
                              ", a.content, m.email FROM attachments a JOIN messages m ON m.id = a.message_id "
                              "WHERE a.id = ?",
                          {attachmentID});
  if (!rows) return fail(rows.error());
  if (rows->empty()) return std::optional<Attachment>{};
  Attachment a;
  if (auto s = read_row(rows->rows[0], a, true, true); !s) return fail(s.error());
  return std::optional<Attachment>{std::move(a)};
}

Result<bool> HasDelegationRead(const std::string& delegatorEmail, const std::string& delegateEmail) {
  return delegation::HasDelegationRead(delegatorEmail, delegateEmail);
}

// Counts links of whatever type, so an ordinary file linked by InsertAttachment also gives true.
Result<bool> HasInlineAttachments(int64_t messageID) {
  auto n = count("SELECT COUNT(*) FROM message_inline_images WHERE message_id = ?", {messageID});
  if (!n) return fail(n.error());
  return *n > 0;
}

// The linked parts are counted only when no own row qualifies, and are judged by the link's
// content id. A message whose sole part is a linked image/png with content id "logo" gives false;
// with a linked PDF added it gives true.
Result<bool> HasFileAttachments(int64_t messageID) {
  auto own = count("SELECT COUNT(*) FROM attachments a WHERE a.message_id = ? AND " + not_inline("a.content_id"),
                   {messageID});
  if (!own) return fail(own.error());
  if (*own > 0) return true;
  auto linked = count(
      "SELECT COUNT(*) FROM message_inline_images mii JOIN attachments a ON a.id = mii.attachment_id "
      "WHERE mii.message_id = ? AND " + not_inline("mii.content_id"),
      {messageID});
  if (!linked) return fail(linked.error());
  return *linked > 0;
}

Status SetHasAttachments(int64_t messageID, bool value) {
  return detail::exec("UPDATE messages SET has_attachments = ? WHERE id = ?", {value, messageID});
}

Result<int64_t> GetAttachmentCount(int64_t messageID) {
  // UNION drops duplicate ids: own row 7 with links to 7 and 9 counts 2, not 3. Inline images are
  // included, unlike in GetAttachments.
  return count(
      "SELECT COUNT(*) FROM (SELECT id AS aid FROM attachments WHERE message_id = ? "
      "UNION SELECT attachment_id AS aid FROM message_inline_images WHERE message_id = ?) t",
      {messageID, messageID});
}

}  // namespace mq::mail
