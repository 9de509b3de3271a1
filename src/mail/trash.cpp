/*
 * Collects message ids by label, flag or subject, and removes messages together with the rows that
 * depend on them. EmptyTrash and PurgeMessages share one removal routine, which works from the
 * dependent rows up to `messages`, because several steps look the message up to check its owner.
 * Both commit only after the last statement, so an early return leaves nothing applied. The id
 * lookups treat a missing label as an empty set, while marking a label read reports it as an
 * error.
 */
#include "mail/trash.h"

#include <algorithm>

#include "core/text.h"
#include "db/db.h"
#include "mail/internal.h"
#include "mail/lists.h"

namespace mq::mail {

namespace {

using detail::exec_sliced;

// Takes the first column of each row as the id and keeps the engine's order and any duplicates;
// where ids have to be unique, the SQL must see to it.
Result<std::vector<int64_t>> read_ids(db::Executor& ex, std::string_view sql, const db::Args& args) {
  std::vector<int64_t> out;
  auto st = ex.each(sql, args, [&](const db::Row& row) -> Status {
    int64_t id = 0;
    if (auto s = row.scan(id); !s) return s;
    out.push_back(id);
    return ok();
  });
  if (!st) return fail(st.error());
  return out;
}

// Deletes the owner's listed messages and every row that hangs on them,
// inside `tx`. Ids of other owners' messages are left alone: the rows keyed
// by message id alone are taken only when their message is the owner's.
Status remove_messages(db::Tx& tx, const std::string& email, const std::vector<int64_t>& ids) {
  // For statements whose owner placeholder stands before the id list. Those that test the owner
  // after the list pass it as the last argument instead and leave the leading arguments empty.
  const db::Args owner{email};
  if (auto s = exec_sliced(tx, "DELETE FROM message_labels WHERE email = ? AND message_id IN ({ids})", owner, ids); !s)
    return s;
  if (auto s = exec_sliced(tx, "DELETE FROM message_flags WHERE email = ? AND message_id IN ({ids})", owner, ids); !s)
    return s;
  if (auto s = exec_sliced(tx, "DELETE FROM message_mailboxes WHERE email = ? AND message_id IN ({ids})", owner, ids);
      !s)
    return s;
  // This has to finish for the whole id list before attachments change hands. If links were
  // removed slice by slice together with the handover, a message from a later slice could become
  // the new owner of a row just before being deleted itself.
  if (auto s = exec_sliced(tx,
                           "DELETE FROM message_inline_images WHERE message_id IN ({ids}) AND EXISTS "
                           "(SELECT 1 FROM messages om WHERE om.id = message_inline_images.message_id AND om.email = ?)",
                           {}, ids, owner);
      !s)
    return s;
  // The removed messages' links are gone now, so every link left on a
  // content row they stored belongs to a message that stays: the lowest
  // such message becomes the row's owner, and the row survives the delete
  // below and the cascade from `messages`. When that message already owns
  // a row of the same file name and content id, the row cannot change hands
  // (unique key) and goes, so that the removal itself never fails on it.
  const std::string update = db::is_sqlite() ? "UPDATE OR IGNORE" : "UPDATE IGNORE";
  // If message 10 stored a part that 12 and 15 also link, removing 10 hands it to 12, and removing
  // 10 and 12 together hands it to 15. The second EXISTS limits the update to rows that still have
  // a linker; without it MIN over nothing would set message_id to NULL.
  if (auto s = exec_sliced(tx,
                           update + " attachments SET message_id = (SELECT MIN(mii.message_id) FROM message_inline_images "
                           "mii JOIN messages lm ON lm.id = mii.message_id WHERE mii.attachment_id = attachments.id) "
                           "WHERE message_id IN ({ids}) AND EXISTS (SELECT 1 FROM messages om "
                           "WHERE om.id = attachments.message_id AND om.email = ?) AND EXISTS (SELECT 1 FROM "
                           "message_inline_images mii JOIN messages lm ON lm.id = mii.message_id "
                           "WHERE mii.attachment_id = attachments.id)",
                           {}, ids, owner);
      !s)
    return s;
  // What still names a removed message now has no linker left or could not change hands.
  if (auto s = exec_sliced(tx,
                           "DELETE FROM attachments WHERE message_id IN ({ids}) AND EXISTS "
                           "(SELECT 1 FROM messages om WHERE om.id = attachments.message_id AND om.email = ?)",
                           {}, ids, owner);
      !s)
    return s;
  if (auto s = exec_sliced(tx, "DELETE FROM spam_scores WHERE email = ? AND message_id IN ({ids})", owner, ids); !s)
    return s;
  if (auto s = exec_sliced(tx, "DELETE FROM spam_learning WHERE email = ? AND message_id IN ({ids})", owner, ids); !s)
    return s;
  // Comes last because the owner checks above look for the row in `messages`; with it gone they
  // would match nothing and leave dependents behind.
  return exec_sliced(tx, "DELETE FROM messages WHERE email = ? AND id IN ({ids})", owner, ids);
}

// Ids of the owner's messages linked to any of the labels, each once.
Result<std::vector<int64_t>> message_ids_in(const std::string& email, const std::vector<int64_t>& labels) {
  // No labels means no messages, and an empty IN list would not be valid SQL everywhere.
  if (labels.empty()) return std::vector<int64_t>{};
  auto p = detail::pool();
  if (!p) return fail(p.error());
  db::Args args{email};
  detail::append_ids(args, labels);
  // A message linked to both Trash and a label below it has two link rows, which DISTINCT reduces
  // to one id.
  return read_ids(**p,
                  "SELECT DISTINCT message_id FROM message_labels WHERE email = ? AND label_id IN (" +
                      detail::placeholders(labels.size()) + ")",
                  args);
}

}  // namespace

Result<std::vector<int64_t>> GetTrashMessageIDs(const std::string& email) {
  auto subtree = labelSubtreeIDs(email, "trash");
  if (!subtree) return std::vector<int64_t>{};
  return message_ids_in(email, *subtree);
}

Result<std::vector<int64_t>> GetSpamMessageIDs(const std::string& email) {
  auto label = detail::label_id_by_slug(email, "spam");
  // The first test catches a failed read, the second a label that does not exist.
  if (!label || !*label) return std::vector<int64_t>{};
  auto p = detail::pool();
  if (!p) return fail(p.error());
  return read_ids(**p, "SELECT message_id FROM message_labels WHERE email = ? AND label_id = ?", {email, **label});
}

Result<std::vector<int64_t>> GetAllMessageIDsByLabel(const std::string& email, const std::string& slug) {
  auto p = detail::pool();
  if (!p) return fail(p.error());
  // "starred" and "all-mail" are answered from the flags rows, ahead of the slug lookup, so they
  // need no label row.
  if (slug == "starred")
    return read_ids(**p,
                    "SELECT message_id FROM message_flags WHERE email = ? AND is_starred = TRUE AND "
                    "is_archived = FALSE",
                    {email});
  if (slug == "all-mail")
    return read_ids(**p,
                    "SELECT m.id FROM messages m JOIN message_flags mf ON mf.message_id = m.id AND mf.email = m.email "
                    "WHERE m.email = ?",
                    {email});
  auto label = detail::label_id_by_slug(email, slug);
  if (!label || !*label) return std::vector<int64_t>{};
  return read_ids(**p,
                  "SELECT ml.message_id FROM message_labels ml JOIN message_flags mf ON mf.message_id = ml.message_id "
                  "AND mf.email = ml.email WHERE ml.email = ? AND ml.label_id = ?",
                  {email, **label});
}

Status MarkAllReadInLabel(const std::string& email, const std::string& slug, bool read) {
  auto label = detail::label_id_by_slug(email, slug);
  if (!label || !*label) return fail("label not found: " + slug, ErrorKind::NotFound);
  // Covers links to this label alone, not to labels below it. The owner is bound twice, once for
  // the flags rows and once for the links.
  return detail::exec(
      "UPDATE message_flags SET is_read = ? WHERE email = ? AND message_id IN "
      "(SELECT message_id FROM message_labels WHERE email = ? AND label_id = ?)",
      {read, email, email, **label});
}

Result<std::vector<int64_t>> EmptyTrash(const std::string& email) {
  auto subtree = labelSubtreeIDs(email, "trash");
  // Unlike GetTrashMessageIDs, a failed label read is reported here, so the caller does not take
  // it for an empty trash.
  if (!subtree) return fail(subtree.error());
  // Read before any label is deleted, because these links are what places the messages in the
  // trash.
  auto ids = message_ids_in(email, *subtree);
  if (!ids) return fail(ids.error());
  if (subtree->size() <= 1 && ids->empty()) return std::move(*ids);  // nothing to change
  auto p = detail::pool();
  if (!p) return fail(p.error());
  auto tx = (*p)->begin();
  if (!tx) return fail(tx.error());
  if (subtree->size() > 1) {
    // The subtree lists Trash itself first; skipping that entry is what keeps it.
    std::vector<int64_t> below(subtree->begin() + 1, subtree->end());
    // A NULL is_system counts as not system. System labels below Trash stay, yet their messages
    // are still removed, as the ids were collected from the full subtree.
    if (auto s = exec_sliced(*tx,
                             "DELETE FROM labels WHERE email = ? AND id IN ({ids}) AND "
                             "(is_system IS NULL OR is_system = FALSE)",
                             {email}, below);
        !s)
      return fail(s.error());
  }
  if (!ids->empty()) {
    if (auto s = remove_messages(*tx, email, *ids); !s) return fail(s.error());
  }
  if (auto s = tx->commit(); !s) return fail(s.error());
  return std::move(*ids);
}

Status PurgeMessages(const std::string& email, const std::vector<int64_t>& messageIDs) {
  if (messageIDs.empty()) return ok();
  auto p = detail::pool();
  if (!p) return fail(p.error());
  auto tx = (*p)->begin();
  if (!tx) return fail(tx.error());
  if (auto s = remove_messages(*tx, email, messageIDs); !s) return s;
  return tx->commit();
}

Result<std::vector<int64_t>> GetE2ESeedMessageIDs(const std::string& email) {
  auto p = detail::pool();
  if (!p) return fail(p.error());
  const std::string marker = text::to_lower(kSeedMarker);
  // Compares exactly as many leading characters as the marker has, 10 here, so "[e2e-auto] Hello"
  // matches and "Re: [E2E-AUTO]" does not. COALESCE makes a missing subject or sender compare as
  // empty text.
  return read_ids(**p,
                  "SELECT id FROM messages WHERE email = ? AND LOWER(SUBSTR(COALESCE(subject, ''), 1, ?)) = ? "
                  "AND LOWER(COALESCE(from_address, '')) = LOWER(?)",
                  {email, int64_t(marker.size()), marker, email});
}

}  // namespace mq::mail
