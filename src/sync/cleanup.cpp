/*
 * Brings the inbox labels and archive flags of one account in line with its mailbox mappings,
 * using a series of separate SQL statements. Inbox labels without a reason to exist are deleted
 * first, then messages found only in Archive are flagged, and finally missing inbox labels are
 * added. The two label lookups supply the spam and trash ids for these steps. Failure of the first
 * delete ends the run; later failures are logged and the next step still runs.
 */
#include "sync/cleanup.h"

#include "accounts/labels.h"
#include "core/log.h"
#include "db/db.h"

namespace mq::sync {

namespace {

// A failed lookup and a missing label both give -1, so callers need no error path: they either
// test for an id above 0 or bind the -1 as an id meant to match no label.
int64_t label_or_minus_one(const std::string& email, const char* slug) {
  auto l = accounts::GetLabelBySlug(email, slug);
  if (!l || !*l) return -1;
  return (*l)->ID;
}

}  // namespace

int64_t spamLabelIDForHeal(const std::string& email) { return label_or_minus_one(email, "spam"); }
int64_t trashLabelIDForHeal(const std::string& email) { return label_or_minus_one(email, "trash"); }

// Without an inbox label the function returns silently, and the archive flags are left alone as
// well.
void cleanupInboxLabels(const std::string& email) {
  auto inbox = accounts::GetLabelBySlug(email, "inbox");
  if (!inbox || !*inbox) return;
  const int64_t inboxID = (*inbox)->ID;
  auto pool = db::current();
  if (!pool) {
    log::printf("[sync] {}: cleanupInboxLabels error: sql: database is closed", email);
    return;
  }

  // A label survives if the message is currently in INBOX, or is currently in Sent with the
  // account's own address among its recipients. So mail sent to oneself keeps its label with only
  // a Sent mapping, while a Sent message to somebody else loses it.
  auto removed = pool->exec(
      "DELETE ml FROM message_labels ml WHERE ml.email = ? AND ml.label_id = ? "
      "AND NOT EXISTS (SELECT 1 FROM message_mailboxes mm WHERE mm.email = ml.email "
      "AND mm.message_id = ml.message_id AND mm.mailbox = 'INBOX' AND mm.is_current = TRUE) "
      "AND NOT EXISTS (SELECT 1 FROM message_mailboxes ms JOIN messages m ON m.id = ms.message_id "
      "WHERE ms.email = ml.email AND ms.message_id = ml.message_id AND ms.mailbox = 'Sent' "
      "AND ms.is_current = TRUE AND m.to_address LIKE ?)",
      {email, inboxID, "%" + email + "%"});
  if (!removed) {
    log::printf("[sync] {}: cleanupInboxLabels error: {}", email, removed.error().message());
    return;
  }
  if (removed->rows_affected > 0)
    log::printf("[sync] {}: cleanupInboxLabels removed {} inbox labels (messages no longer in INBOX)", email,
                removed->rows_affected);

  // is_current plays no part here: one mapping row in any mailbox, even an outdated one, spares
  // the label from this statement.
  auto stale = pool->exec(
      "DELETE ml FROM message_labels ml WHERE ml.email = ? AND ml.label_id = ? "
      "AND NOT EXISTS (SELECT 1 FROM message_mailboxes mm WHERE mm.email = ml.email "
      "AND mm.message_id = ml.message_id)",
      {email, inboxID});
  if (!stale)
    log::printf("[sync] {}: cleanupInboxLabels (no-mapping) error: {}", email, stale.error().message());
  else if (stale->rows_affected > 0)
    log::printf("[sync] {}: cleanupInboxLabels removed {} stale inbox labels (no mapping)", email,
                stale->rows_affected);

  const int64_t spamID = spamLabelIDForHeal(email);
  // Spam wins over INBOX: a message with both labels loses the inbox one even while it is mapped
  // to INBOX. The step is skipped when the spam label could not be found.
  if (spamID > 0) {
    auto spam = pool->exec(
        "DELETE ml FROM message_labels ml JOIN message_labels s ON s.email = ml.email "
        "AND s.message_id = ml.message_id AND s.label_id = ? WHERE ml.email = ? AND ml.label_id = ?",
        {spamID, email, inboxID});
    if (!spam)
      log::printf("[sync] {}: cleanupInboxLabels (spam) error: {}", email, spam.error().message());
    else if (spam->rows_affected > 0)
      log::printf("[sync] {}: cleanupInboxLabels removed {} inbox labels from spam-labeled messages", email,
                  spam->rows_affected);
  }

  // Both forms apply the same rule, because SQLite does not accept MySQL's UPDATE with JOIN; a
  // change to one must be made in the other. A message current in Archive alone is flagged, one
  // current in Archive and INBOX is not. The flag is only ever set here, not cleared.
  Result<db::ExecResult> archived = db::is_sqlite()
      ? pool->exec(
            "UPDATE message_flags SET is_archived = TRUE WHERE email = ? AND is_archived = FALSE "
            "AND message_id IN (SELECT message_id FROM message_mailboxes WHERE email = ? "
            "AND mailbox = 'Archive' AND is_current = TRUE) "
            "AND message_id NOT IN (SELECT message_id FROM message_mailboxes WHERE email = ? "
            "AND mailbox <> 'Archive' AND is_current = TRUE)",
            {email, email, email})
      : pool->exec(
            "UPDATE message_flags mf JOIN message_mailboxes mm ON mm.email = mf.email "
            "AND mm.message_id = mf.message_id AND mm.mailbox = 'Archive' AND mm.is_current = TRUE "
            "SET mf.is_archived = TRUE WHERE mf.email = ? AND mf.is_archived = FALSE "
            "AND NOT EXISTS (SELECT 1 FROM message_mailboxes o WHERE o.email = mf.email "
            "AND o.message_id = mf.message_id AND o.mailbox <> 'Archive' AND o.is_current = TRUE)",
            {email});
  if (!archived)
    log::printf("[sync] {}: cleanupInboxLabels (set-archived) error: {}", email, archived.error().message());
  else if (archived->rows_affected > 0)
    log::printf("[sync] {}: cleanupInboxLabels set {} messages as archived (Archive mapping)", email,
                archived->rows_affected);

  const int64_t trashID = trashLabelIDForHeal(email);
  // Adds the label to unarchived messages whose only current mailbox is INBOX and which carry none
  // of the spam, trash and inbox labels, so it does not bring back what the spam step removed. A
  // message also current in Sent is left out, as is one without a message_flags row, because of
  // the inner join. IGNORE skips rows that would break a unique key instead of failing the whole
  // insert.
  auto healed = pool->exec(
      "INSERT IGNORE INTO message_labels (email, message_id, label_id) "
      "SELECT mm.email, mm.message_id, ? FROM message_mailboxes mm "
      "JOIN message_flags mf ON mf.email = mm.email AND mf.message_id = mm.message_id "
      "WHERE mm.email = ? AND mm.mailbox = 'INBOX' AND mm.is_current = TRUE AND mf.is_archived = FALSE "
      "AND NOT EXISTS (SELECT 1 FROM message_labels l WHERE l.email = mm.email "
      "AND l.message_id = mm.message_id AND l.label_id IN (?, ?, ?)) "
      "AND NOT EXISTS (SELECT 1 FROM message_mailboxes o WHERE o.email = mm.email "
      "AND o.message_id = mm.message_id AND o.mailbox <> 'INBOX' AND o.is_current = TRUE)",
      {inboxID, email, spamID, trashID, inboxID});
  if (!healed)
    log::printf("[sync] {}: cleanupInboxLabels (self-heal) error: {}", email, healed.error().message());
  else if (healed->rows_affected > 0)
    log::printf("[sync] {}: cleanupInboxLabels self-healed {} missing inbox labels", email, healed->rows_affected);
}

}  // namespace mq::sync
