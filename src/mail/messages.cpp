#include "mail/messages.h"

#include "mail/internal.h"
#include "mail/spam.h"

namespace mq::mail {

using detail::exec;

namespace {

// The owner's inbox links of the ids off, inside tx (in slices); nothing
// without an inbox label.
Status drop_inbox_links(db::Tx& tx, const std::string& email, std::optional<int64_t> inbox,
                        const std::vector<int64_t>& ids) {
  if (!inbox) return ok();
  return detail::exec_sliced(tx, "DELETE FROM message_labels WHERE email = ? AND label_id = ? AND message_id IN ({ids})",
                             {email, *inbox}, ids);
}

Status archive(const std::string& email, const std::vector<int64_t>& ids) {
  if (ids.empty()) return ok();
  auto p = detail::pool();
  if (!p) return fail(p.error());
  auto inbox = detail::label_id_by_slug(email, "inbox");
  if (!inbox) return fail(inbox.error());
  // The links go first, so the flag update carries the archived copy to
  // fewer link rows; the end state is the same.
  return db::with_tx(**p, [&](db::Tx& tx) -> Status {
    if (auto s = drop_inbox_links(tx, email, *inbox, ids); !s) return s;
    return detail::exec_sliced(
        tx, "UPDATE message_flags SET is_archived = TRUE WHERE email = ? AND message_id IN ({ids})", {email}, ids);
  });
}

Status move_to_trash(const std::string& email, const std::vector<int64_t>& ids) {
  if (ids.empty()) return ok();
  auto p = detail::pool();
  if (!p) return fail(p.error());
  // Looked up before the transaction; a failed lookup counts as no Trash.
  auto trash = detail::label_id_by_slug(email, "trash");
  if (!trash || !*trash) return ok();
  int64_t trash_id = **trash;
  auto inbox = detail::label_id_by_slug(email, "inbox");
  if (!inbox) return fail(inbox.error());
  return db::with_tx(**p, [&](db::Tx& tx) -> Status {
    if (auto s = drop_inbox_links(tx, email, *inbox, ids); !s) return s;
    return detail::exec_sliced(tx,
                               "INSERT IGNORE INTO message_labels (email, message_id, label_id) "
                               "SELECT email, id, ? FROM messages WHERE email = ? AND id IN ({ids})",
                               {trash_id, email}, ids);
  });
}

}  // namespace

Result<std::optional<Message>> GetMessage(const std::string& email, int64_t messageID) {
  auto p = detail::pool();
  if (!p) return fail(p.error());
  auto rows = (*p)->query(std::string("SELECT ") + detail::kListColumns +
                              ", m.reply_to, m.in_reply_to, m.body_text, m.body_html, m.body_fetched "
                              "FROM messages m JOIN message_flags mf ON mf.message_id = m.id AND mf.email = m.email "
                              "WHERE m.email = ? AND m.id = ?",
                          {email, messageID});
  if (!rows) return fail(rows.error());
  if (rows->empty()) return std::optional<Message>{};
  const db::Row& row = rows->rows[0];
  Message m;
  if (auto s = detail::read_list_item(row, m); !s) return fail(s.error());
  size_t base = 19;
  m.ReplyTo = row.text(base);
  m.InReplyTo = row.text(base + 1);
  m.BodyText = row.text(base + 2);
  m.BodyHTML = row.text(base + 3);
  m.BodyFetched = row.boolean(base + 4);
  if (auto spam = GetSpamScoreRow(email, messageID); spam && *spam) {
    m.SpamScore = (*spam)->Score;
    m.IsSpam = (*spam)->IsSpam;
    m.SpamReasons = (*spam)->Reasons;
  }
  return std::optional<Message>{std::move(m)};
}

Status SetMessageBody(const std::string& email, int64_t messageID, const std::string& text, const std::string& html) {
  return exec("UPDATE messages SET body_text = ?, body_html = ?, body_fetched = TRUE WHERE email = ? AND id = ?",
              {text, html, email, messageID});
}

Result<std::string> GetRawHeaders(const std::string& email, int64_t messageID) {
  auto p = detail::pool();
  if (!p) return fail(p.error());
  auto rows = (*p)->query("SELECT raw_headers FROM messages WHERE email = ? AND id = ?", {email, messageID});
  if (!rows) return fail(rows.error());
  if (rows->empty()) return std::string();
  return rows->rows[0].text(0);
}

Status SetRawHeaders(const std::string& email, int64_t messageID, const std::string& headers) {
  return exec("UPDATE messages SET raw_headers = ? WHERE email = ? AND id = ?", {headers, email, messageID});
}

Status MarkMessageRead(const std::string& email, int64_t messageID, bool read) {
  return exec("UPDATE message_flags SET is_read = ? WHERE email = ? AND message_id = ?", {read, email, messageID});
}

Status ToggleMessageStarred(const std::string& email, int64_t messageID, bool starred) {
  return exec("UPDATE message_flags SET is_starred = ? WHERE email = ? AND message_id = ?",
              {starred, email, messageID});
}

Status ArchiveMessage(const std::string& email, int64_t messageID) { return archive(email, {messageID}); }
Status DeleteMessage(const std::string& email, int64_t messageID) { return move_to_trash(email, {messageID}); }
Status BulkArchiveMessages(const std::string& email, const std::vector<int64_t>& ids) { return archive(email, ids); }
Status BulkDeleteMessages(const std::string& email, const std::vector<int64_t>& ids) {
  return move_to_trash(email, ids);
}

Status BulkMarkRead(const std::string& email, const std::vector<int64_t>& ids, bool read) {
  if (ids.empty()) return ok();
  auto p = detail::pool();
  if (!p) return fail(p.error());
  return db::with_tx(**p, [&](db::Tx& tx) {
    return detail::exec_sliced(tx, "UPDATE message_flags SET is_read = ? WHERE email = ? AND message_id IN ({ids})",
                               {read, email}, ids);
  });
}

Status BulkAddLabel(const std::string& email, const std::vector<int64_t>& ids, int64_t labelID) {
  if (ids.empty()) return ok();
  auto p = detail::pool();
  if (!p) return fail(p.error());
  return db::with_tx(**p, [&](db::Tx& tx) {
    return detail::exec_sliced(tx,
                               "INSERT IGNORE INTO message_labels (email, message_id, label_id) "
                               "SELECT m.email, m.id, l.id FROM messages m JOIN labels l ON l.id = ? AND l.email = m.email "
                               "WHERE m.email = ? AND m.id IN ({ids})",
                               {labelID, email}, ids);
  });
}

Status BulkRemoveLabel(const std::string& email, const std::vector<int64_t>& ids, int64_t labelID) {
  if (ids.empty()) return ok();
  auto p = detail::pool();
  if (!p) return fail(p.error());
  return db::with_tx(**p, [&](db::Tx& tx) {
    return detail::exec_sliced(tx, "DELETE FROM message_labels WHERE email = ? AND label_id = ? AND message_id IN ({ids})",
                               {email, labelID}, ids);
  });
}

}  // namespace mq::mail
