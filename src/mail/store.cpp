/*
 * Records in SQL what a mail sync learns about a message, and answers the questions it asks before
 * writing. The message id returned by InsertMessage, or by one of the look-ups, is the key that
 * the flag, label and mailbox functions take next. No function here calls another to complete a
 * message, so the caller must create the flags, label links and mappings itself. Mailbox mappings
 * are demoted through is_current rather than deleted, which keeps a trace of where a message has
 * been. Single-number reads go through one helper that turns a missing row into a default.
 * GetNewMessagesSince joins the stored pieces back together for a list view.
 */
#include "mail/store.h"

#include <chrono>

#include "db/varchar.h"
#include "mail/internal.h"

namespace mq::mail {

using detail::exec;
using detail::null_if_empty;
using detail::placeholders;

namespace {

// The first column of the first row as int64; `def` when there is no row.
Result<int64_t> scalar(std::string_view sql, const db::Args& args, int64_t def = 0) {
  // Two cases give `def`: no row at all, and a row whose first column is NULL. Only a failed pool,
  // query or scan is an error, so callers that must tell "missing" from "0" cannot use this
  // helper.
  auto p = detail::pool();
  if (!p) return fail(p.error());
  auto rows = (*p)->query(sql, args);
  if (!rows) return fail(rows.error());
  if (rows->empty()) return def;
  std::optional<int64_t> v;
  if (auto s = rows->rows[0].scan(v); !s) return fail(s.error());
  return v.value_or(def);
}

}  // namespace

// Plain insert with no duplicate check of its own: callers first try
// GetMessageByEmailAndMessageID, or GetMessageByDedupKey when there is no Message-ID.
Result<int64_t> InsertMessage(const std::string& email, const std::string& messageID, const std::string& threadID,
                              const std::string& inReplyTo, const std::string& subject,
                              const std::string& fromAddress, const std::string& fromName,
                              const std::string& toJSON, const std::string& ccJSON, const std::string& replyTo,
                              std::optional<Time> date, int64_t size, std::optional<Time> internalDate) {
  auto p = detail::pool();
  if (!p) return fail(p.error());
  // Sixteen columns but thirteen parameters, because bcc and the two bodies are literals; keep the
  // argument order in step when adding a column. Texts are cut first and tested for emptiness
  // afterwards, so the NULL decision is made on the value that would be stored. transform leaves
  // an absent date absent, which binds as NULL.
  auto r = (*p)->exec(
      "INSERT INTO messages (email, message_id, thread_id, in_reply_to, subject, from_address, from_name, "
      "to_address, cc_address, bcc_address, reply_to, date, size, body_text, body_html, internal_date) "
      "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, '[]', ?, ?, ?, NULL, NULL, ?)",
      {email, null_if_empty(db::FitVarchar(messageID, db::kMessagesMessageID)),
       null_if_empty(db::FitVarchar(threadID, db::kMessagesThreadID)),
       null_if_empty(db::FitVarchar(inReplyTo, db::kMessagesInReplyTo)), null_if_empty(subject),
       null_if_empty(db::FitVarchar(fromAddress, db::kMessagesFromAddress)),
       null_if_empty(db::FitVarchar(fromName, db::kMessagesFromName)), null_if_empty(toJSON), null_if_empty(ccJSON),
       null_if_empty(db::FitVarchar(replyTo, db::kMessagesReplyTo)), date.transform(&Time::whole_seconds), size,
       internalDate.transform(&Time::whole_seconds)});
  if (!r) return fail(r.error());
  return r->last_insert_id;
}

// The search value gets the same column limit as the stored one. Without that, an over-long
// Message-ID would be stored cut, never match its full form here, and be inserted again on the
// next sync. A result of 0 can mean "none" because real row ids start above it.
Result<int64_t> GetMessageByEmailAndMessageID(const std::string& email, const std::string& messageID) {
  return scalar("SELECT id FROM messages WHERE email = ? AND message_id = ? LIMIT 1",
                {email, db::FitVarcharQuiet(messageID, db::kMessagesMessageID)});
}

namespace {
// Shared by both overloads so that they cannot drift apart. The IS NULL test confines the match to
// messages stored without a Message-ID; one that has an id is never taken for a duplicate by its
// sender, subject and date.
constexpr const char* kDedupKeySQL =
    "SELECT id FROM messages WHERE email = ? AND message_id IS NULL AND from_address = ? AND subject = ? "
    "AND date = ? LIMIT 1";
// Shapes the values as InsertMessage does, with the sender cut to its column and the date to the
// second. A Time with a fraction would otherwise fail the equality test against its own stored
// row.
db::Args dedup_key_args(const std::string& email, const std::string& fromAddress, const std::string& subject,
                        const Time& date) {
  return {email, db::FitVarcharQuiet(fromAddress, db::kMessagesFromAddress), subject, date.whole_seconds()};
}
}  // namespace

Result<int64_t> GetMessageByDedupKey(const std::string& email, const std::string& fromAddress,
                                     const std::string& subject, const Time& date) {
  return scalar(kDedupKeySQL, dedup_key_args(email, fromAddress, subject, date));
}

// Repeats the row handling of scalar because that helper always takes the pool and could not see
// rows the caller's transaction has yet to commit.
Result<int64_t> GetMessageByDedupKey(db::Executor& ex, const std::string& email, const std::string& fromAddress,
                                     const std::string& subject, const Time& date) {
  auto rows = ex.query(kDedupKeySQL, dedup_key_args(email, fromAddress, subject, date));
  if (!rows) return fail(rows.error());
  if (rows->empty()) return int64_t{0};
  std::optional<int64_t> v;
  if (auto s = rows->rows[0].scan(v); !s) return fail(s.error());
  return v.value_or(0);
}

// A plain INSERT on purpose: with IGNORE or an upsert, a repeated call would pass unnoticed or
// overwrite flags set since.
Status InsertMessageFlags(const std::string& email, int64_t messageID, bool read, bool starred, bool answered,
                          bool forwarded, bool draft) {
  return exec(
      "INSERT INTO message_flags (email, message_id, is_read, is_starred, is_answered, is_forwarded, is_draft, "
      "is_archived) VALUES (?, ?, ?, ?, ?, ?, ?, FALSE)",
      {email, messageID, read, starred, answered, forwarded, draft});
}

// IGNORE makes the call repeatable, so a sync may link the same label on each pass without
// checking first.
Status InsertMessageLabel(const std::string& email, int64_t messageID, int64_t labelID) {
  return exec("INSERT IGNORE INTO message_labels (email, message_id, label_id) VALUES (?, ?, ?)",
              {email, messageID, labelID});
}

// Merges flags in one direction only. With read true and starred false, is_read becomes TRUE and
// is_starred keeps its stored value, so a star set locally survives. The four booleans are bound
// before the owner and id because SET precedes WHERE.
Status UpdateMessageFlagsPullForward(const std::string& email, int64_t messageID, bool read, bool starred,
                                     bool answered, bool forwarded) {
  // With nothing to set, the CASE expressions would write every flag back unchanged, so the
  // statement is skipped.
  if (!read && !starred && !answered && !forwarded) return ok();
  return exec(
      "UPDATE message_flags SET is_read = CASE WHEN ? THEN TRUE ELSE is_read END, "
      "is_starred = CASE WHEN ? THEN TRUE ELSE is_starred END, "
      "is_answered = CASE WHEN ? THEN TRUE ELSE is_answered END, "
      "is_forwarded = CASE WHEN ? THEN TRUE ELSE is_forwarded END "
      "WHERE email = ? AND message_id = ?",
      {read, starred, answered, forwarded, email, messageID});
}

// The WHERE clause names the owner as well as the id, so an id belonging to another account
// changes nothing.
Status UpdateMessageHeaders(const std::string& email, int64_t messageID, const std::string& subject,
                            const std::string& fromName) {
  return exec("UPDATE messages SET subject = ?, from_name = ? WHERE email = ? AND id = ?",
              {subject, db::FitVarchar(fromName, db::kMessagesFromName), email, messageID});
}

// Leaves mappings in other folders as they are. After a move, the old folder stays current until
// DemoteOtherMailboxMappings or DemoteMailboxMappings runs.
Status InsertMessageMailbox(const std::string& email, int64_t messageID, const std::string& mailbox, int64_t uid) {
  return exec(
      "INSERT INTO message_mailboxes (email, message_id, mailbox, uid, is_current) VALUES (?, ?, ?, ?, TRUE) "
      "ON DUPLICATE KEY UPDATE uid = VALUES(uid), is_current = TRUE",
      {email, messageID, mailbox, uid});
}

// For when the folder is known but the uid is not. The 0 is a placeholder that a later
// InsertMessageMailbox replaces; a mapping already holding uid 42 keeps it, since the update part
// does not touch uid.
Status MarkMailboxMappingCurrent(const std::string& email, int64_t messageID, const std::string& mailbox) {
  return exec(
      "INSERT INTO message_mailboxes (email, message_id, mailbox, uid, is_current) VALUES (?, ?, ?, 0, TRUE) "
      "ON DUPLICATE KEY UPDATE is_current = TRUE",
      {email, messageID, mailbox});
}

// Does not create or promote the mapping for `mailbox`, so pair it with one of the two functions
// above. Promoting first means the message has a current folder throughout; demoting first would
// leave a gap between the two statements.
Status DemoteOtherMailboxMappings(const std::string& email, int64_t messageID, const std::string& mailbox) {
  return exec(
      "UPDATE message_mailboxes SET is_current = FALSE "
      "WHERE email = ? AND message_id = ? AND mailbox <> ? AND is_current = TRUE",
      {email, messageID, mailbox});
}

// Works from the folder's side, by uid, where the function above works from the message's side.
// The {ids} marker is where exec_sliced puts each slice's placeholders. Setting a constant makes
// the call harmless to repeat after an error.
Status DemoteMailboxMappings(const std::string& email, const std::string& mailbox, const std::vector<int64_t>& uids) {
  if (uids.empty()) return ok();
  auto p = detail::pool();
  if (!p) return fail(p.error());
  // In slices: MariaDB refuses a statement with more than 65,535 parameters.
  return detail::exec_sliced(**p, "UPDATE message_mailboxes SET is_current = FALSE WHERE email = ? AND mailbox = ? "
                             "AND uid IN ({ids})",
                             {email, mailbox}, uids);
}

Result<bool> IsMessageMailboxCurrent(const std::string& email, int64_t messageID, const std::string& mailbox) {
  auto n = scalar(
      "SELECT COUNT(*) FROM message_mailboxes WHERE email = ? AND message_id = ? AND mailbox = ? AND is_current = TRUE",
      {email, messageID, mailbox});
  if (!n) return fail(n.error());
  return *n > 0;
}

// Also true for a demoted mapping, so it answers "was it ever recorded here", while
// IsMessageMailboxCurrent answers "is it here now".
Result<bool> IsMessageMailboxMapped(const std::string& email, int64_t messageID, const std::string& mailbox) {
  auto n = scalar("SELECT COUNT(*) FROM message_mailboxes WHERE email = ? AND message_id = ? AND mailbox = ?",
                  {email, messageID, mailbox});
  if (!n) return fail(n.error());
  return *n > 0;
}

Result<std::vector<MessageMailbox>> GetMessageMailboxes(const std::string& email, int64_t messageID) {
  auto p = detail::pool();
  if (!p) return fail(p.error());
  std::vector<MessageMailbox> out;
  auto st = (*p)->each("SELECT mailbox, uid FROM message_mailboxes WHERE email = ? AND message_id = ?",
                       {email, messageID}, [&](const db::Row& row) -> Status {
                         MessageMailbox mm;
                         std::optional<int64_t> uid;
                         if (auto s = row.scan(mm.Mailbox, uid); !s) return s;
                         // A NULL uid reads as 0, the same value MarkMailboxMappingCurrent stores,
                         // so callers have one value to test for "uid not known".
                         mm.UID = uid.value_or(0);
                         out.push_back(std::move(mm));
                         return ok();
                       });
  if (!st) return fail(st.error());
  return out;
}

Result<int64_t> GetMessageMailboxCount(const std::string& email, const std::string& mailbox) {
  return scalar("SELECT COUNT(*) FROM message_mailboxes WHERE email = ? AND mailbox = ?", {email, mailbox});
}

// The flag is read as a number: a missing flags row gives scalar's default 0, and so false.
Result<bool> IsMessageArchived(const std::string& email, int64_t messageID) {
  auto v = scalar("SELECT is_archived FROM message_flags WHERE email = ? AND message_id = ?", {email, messageID});
  if (!v) return fail(v.error());
  return *v != 0;
}

// Updates only. Without a flags row nothing is stored, so InsertMessageFlags has to come first.
Status SetMessageArchived(const std::string& email, int64_t messageID, bool archived) {
  return exec("UPDATE message_flags SET is_archived = ? WHERE email = ? AND message_id = ?",
              {archived, email, messageID});
}

// Checks the owner on both the link and the label, because slugs such as "inbox" repeat from one
// account to the next.
Result<bool> HasLabel(const std::string& email, int64_t messageID, const std::string& slug) {
  auto n = scalar(
      "SELECT COUNT(*) FROM message_labels ml JOIN labels l ON l.id = ml.label_id "
      "WHERE ml.email = ? AND ml.message_id = ? AND l.email = ? AND l.slug = ?",
      {email, messageID, email, slug});
  if (!n) return fail(n.error());
  return *n > 0;
}

// Needs no join because the caller already has the label's id; prefer it to HasLabel in that case.
Result<bool> HasMessageLabel(const std::string& email, int64_t messageID, int64_t labelID) {
  auto n = scalar("SELECT COUNT(*) FROM message_labels WHERE email = ? AND message_id = ? AND label_id = ?",
                  {email, messageID, labelID});
  if (!n) return fail(n.error());
  return *n > 0;
}

// Removes the link only; the label itself stays, even if no message uses it any more.
Status RemoveMessageLabel(const std::string& email, int64_t messageID, int64_t labelID) {
  return exec("DELETE FROM message_labels WHERE email = ? AND message_id = ? AND label_id = ?",
              {email, messageID, labelID});
}

Status RemoveAllMessageLabels(const std::string& email, int64_t messageID) {
  return exec("DELETE FROM message_labels WHERE email = ? AND message_id = ?", {email, messageID});
}

Status EnsureMailboxLabel(const std::string& email, const std::string& folder, const std::string& slug,
                          const std::string& parentSlug) {
  auto p = detail::pool();
  if (!p) return fail(p.error());
  std::optional<int64_t> parent;
  // `parent` stays empty, and binds as NULL, both when no parent slug is given and when its label
  // does not exist. The folder's label is then created at the top level, and a later call can
  // still attach it once the parent is there. A failed look-up, by contrast, ends the call before
  // anything is written.
  if (!parentSlug.empty()) {
    auto id = detail::label_id_by_slug(email, parentSlug);
    if (!id) return fail(id.error());
    parent = *id;
  }
  // IGNORE leaves an existing label untouched, including its parent, which is why a separate
  // UPDATE follows.
  auto ins = (*p)->exec(
      "INSERT IGNORE INTO labels (email, name, slug, color, is_system, sort_order, parent_id) "
      "VALUES (?, ?, ?, '#6366f1', FALSE, 100, ?)",
      {email, folder, slug, parent});
  if (!ins) return fail(ins.error());
  // Say the parent has id 7. A label just inserted already carries 7, so the IS NULL test skips
  // it; an older label with no parent and the folder's name is moved under 7. A label that already
  // sits elsewhere, or was renamed, is left alone.
  if (parent) {
    // Never make a label its own parent (a folder whose slug equals the parent's).
    auto up = (*p)->exec(
        "UPDATE labels SET parent_id = ? WHERE email = ? AND slug = ? AND parent_id IS NULL AND name = ? AND id <> ?",
        {*parent, email, slug, folder, *parent});
    if (!up) return fail(up.error());
  }
  return ok();
}

// When more than `limit` messages are newer than afterID, the newest are returned and the older
// ones left out. With 50 new and a limit of 20, the 30 oldest of them are missing from the result.
Result<std::vector<MessageListItem>> GetNewMessagesSince(const std::string& email, const std::string& slug,
                                                         int64_t afterID, int limit) {
  auto p = detail::pool();
  if (!p) return fail(p.error());
  std::string sql = std::string("SELECT ") + detail::kListColumns +
                    " FROM messages m JOIN message_flags mf ON mf.message_id = m.id AND mf.email = m.email";
  db::Args args;
  // Kept apart from `sql` because the label case still has to add a JOIN, which must stand before
  // WHERE.
  std::string where = " WHERE m.email = ? AND m.id > ?";
  // "starred" and "all-mail" are answered from the message and its flags, without a label row; of
  // the two, only "all-mail" includes archived messages.
  if (slug == "starred") {
    where += " AND mf.is_starred = TRUE AND mf.is_archived = FALSE";
    args = {email, afterID};
  } else if (slug == "all-mail") {
    args = {email, afterID};
  } else {
    auto label = detail::label_id_by_slug(email, slug);
    // A failed look-up and an unknown slug give the same error text, so the message alone does not
    // prove that the label is missing.
    if (!label || !*label) return fail("label not found: " + slug);
    sql += " JOIN message_labels ml ON ml.message_id = m.id AND ml.email = ? AND ml.label_id = ?";
    // Placeholders bind in text order and the JOIN comes first. For label 7 and afterID 120 the
    // list is owner, 7, owner, 120, with the limit added last.
    args = {email, **label, email, afterID};
    if (slug == "inbox") where += " AND mf.is_archived = FALSE";
  }
  sql += where + " ORDER BY m.id DESC LIMIT ?";
  args.emplace_back(limit);
  std::vector<MessageListItem> items;
  auto st = (*p)->each(sql, args, [&](const db::Row& row) -> Status {
    MessageListItem it;
    if (auto s = detail::read_list_item(row, it); !s) return s;
    items.push_back(std::move(it));
    return ok();
  });
  if (!st) return fail(st.error());
  (void)detail::decorate(**p, email, items, /*with_spam=*/true, /*ignore_label_error=*/true);
  // The result of decorate is dropped on purpose: the messages themselves were read, and a list
  // without labels or spam fields is more useful than an error.
  return items;
}

}  // namespace mq::mail
