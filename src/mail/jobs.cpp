/*
 * Runs a job queue in one table, where the status column decides who may touch a row.
 * EnqueueOutbox adds a pending row, ClaimNextOutboxJob turns it into processing, and the worker
 * closes it with MarkOutboxDone or MarkOutboxFailed. A failed row comes back through the same
 * claim once its waiting time has passed, counted from the started_at that the claim wrote.
 */
#include "mail/jobs.h"

#include <limits>

#include "core/json.h"
#include "mail/internal.h"

namespace mq::mail {

// An absent list gives "null" and an empty one "[]"; DecodeMessageIDs reads both as an empty list.
std::string EncodeMessageIDs(const std::optional<std::vector<int64_t>>& ids) {
  if (!ids) return "null";
  json::Value list = json::Value::array();
  for (int64_t id : *ids) list.push_back(id);
  return json::dump(list);
}

Result<std::vector<int64_t>> DecodeMessageIDs(std::string_view text) {
  auto v = nlohmann::json::parse(text, nullptr, false);
  if (v.is_discarded()) return fail("json: invalid JSON text");
  std::vector<int64_t> out;
  if (v.is_null()) return out;
  if (!v.is_array()) return fail(std::string("json: cannot unmarshal ") + v.type_name() + " into a list of ids");
  out.reserve(v.size());
  for (const auto& e : v) {
    // This test has to come first: is_number_integer also accepts unsigned values, and converting
    // 9223372036854775808 to int64_t would give a negative id.
    if (e.is_number_unsigned() && e.get<uint64_t>() > uint64_t(std::numeric_limits<int64_t>::max()))
      return fail("json: id out of range: " + e.dump());
    // Refuses fractions and quoted numbers, so 1.0 and "3" are errors rather than being converted.
    if (!e.is_number_integer()) return fail(std::string("json: cannot unmarshal ") + e.type_name() + " into an id");
    out.push_back(e.get<int64_t>());
  }
  return out;
}

Status EnqueueOutbox(const std::string& email, const std::string& op,
                     const std::optional<std::vector<int64_t>>& messageIDs, bool boolVal) {
  return detail::exec(
      "INSERT INTO imap_outbox (email, op, message_ids, bool_val, status, retries, created_at) "
      "VALUES (?, ?, ?, ?, 'pending', 0, NOW())",
      {email, op, EncodeMessageIDs(messageIDs), boolVal});
}

Result<std::optional<OutboxJob>> ClaimNextOutboxJob() {
  auto p = detail::pool();
  if (!p) return fail(p.error());
  auto tx = (*p)->begin();
  if (!tx) return fail(tx.error());
  // Reading and marking share one transaction, so no other claimer can take the row in between.
  // The id settles the order of jobs created at the same time.
  auto rows = tx->query(
      "SELECT id, email, op, message_ids, bool_val, retries FROM imap_outbox "
      "WHERE status = 'pending' OR (status = 'failed' AND retries < 5 AND started_at IS NOT NULL "
      "AND TIMESTAMPDIFF(SECOND, started_at, NOW()) >= LEAST(5 * POWER(2, retries), 300)) "
      "ORDER BY created_at ASC, id ASC LIMIT 1 FOR UPDATE");
  if (!rows) return fail(rows.error());
  if (rows->empty()) {
    if (auto s = tx->rollback(); !s) return fail(s.error());
    return std::optional<OutboxJob>{};
  }
  OutboxJob job;
  std::string ids;
  if (auto s = rows->rows[0].scan(job.ID, job.Email, job.Op, ids, job.BoolVal, job.Retries); !s) return fail(s.error());
  auto up = tx->exec("UPDATE imap_outbox SET status = 'processing', started_at = NOW() WHERE id = ?", {job.ID});
  if (!up) return fail(up.error());
  if (auto s = tx->commit(); !s) return fail(s.error());
  // Decoding waits until after the commit. A rollback here would leave the bad row eligible, and
  // each later claim would meet it again ahead of the jobs behind it.
  auto decoded = DecodeMessageIDs(ids);
  if (!decoded) return wrap(decoded.error(), "unmarshal message_ids");
  job.MessageIDs = std::move(*decoded);
  job.Status = kJobProcessing;
  return std::optional<OutboxJob>{std::move(job)};
}

Status MarkOutboxDone(int64_t id) {
  return detail::exec("UPDATE imap_outbox SET status = 'done', done_at = NOW(), error = NULL WHERE id = ?", {id});
}

// The fifth failure brings retries to 5, which the claim's retries < 5 shuts out, so the row stays
// failed for good.
Status MarkOutboxFailed(int64_t id, const std::string& errorText) {
  return detail::exec("UPDATE imap_outbox SET status = 'failed', error = ?, retries = retries + 1 WHERE id = ?",
                      {errorText, id});
}

// The claim checks neither started_at nor retries on pending rows, so these jobs can be taken
// again at once.
Result<int64_t> RequeueOrphanedJobs() {
  auto p = detail::pool();
  if (!p) return fail(p.error());
  auto r = (*p)->exec("UPDATE imap_outbox SET status = 'pending' WHERE status = 'processing'");
  if (!r) return fail(r.error());
  return r->rows_affected;
}

Result<int64_t> CleanupOldOutboxJobs(int days) {
  auto p = detail::pool();
  if (!p) return fail(p.error());
  auto r = (*p)->exec("DELETE FROM imap_outbox WHERE status = 'done' AND done_at < DATE_SUB(NOW(), INTERVAL ? DAY)",
                      {days});
  if (!r) return fail(r.error());
  return r->rows_affected;
}

bool HasPendingMoveOps(const std::string& email) {
  auto p = detail::pool();
  if (!p) return true;
  // The waiting time is not considered here: a failed move that will be retried later still counts
  // as outstanding.
  auto r = (*p)->query_row(
      "SELECT COUNT(*) FROM imap_outbox WHERE email = ? "
      "AND op IN ('move_to_archive', 'move_to_trash', 'move_to_junk', 'move_to_inbox') "
      "AND (status IN ('pending', 'processing') OR (status = 'failed' AND retries < 5))",
      {email});
  if (!r) return true;
  int64_t n = 0;
  if (auto s = r->scan(n); !s) return true;
  return n > 0;
}

}  // namespace mq::mail
