/*
 * Writes and reads back two separate records about a message: the computed verdict in spam_scores
 * and the classification in spam_learning. The score writers are upserts that differ in which
 * columns they overwrite once a row exists. Single and batch reads share one column list and one
 * row decoder, so both treat NULL columns alike. Where an overload takes an executor, the plain
 * form only fetches the pool and forwards to it, so a caller inside a transaction runs the same
 * SQL. Neither table is updated on behalf of the other: a caller that wants both a score and a
 * classification makes both calls.
 */
#include "mail/spam.h"

#include "core/json.h"
#include "mail/internal.h"

namespace mq::mail {

using detail::exec;

namespace {

// The order is a contract with read_spam, which scans by position. Add or move a column in both
// places together.
constexpr const char* kSpamColumns = "id, email, message_id, score, is_spam, reasons, in_junk_folder";

// Fills either SpamScore or SpamScoreRow, since both have the fields named here. The nullable
// columns go through optionals first, so a NULL becomes 0, false or "" instead of reaching a plain
// field. ID, Email and MessageID are scanned directly and are expected to hold a value.
template <class Row>
Status read_spam(const db::Row& row, Row& out) {
  std::optional<int64_t> score;
  std::optional<bool> is_spam, junk;
  std::optional<std::string> reasons;
  if (auto s = row.scan(out.ID, out.Email, out.MessageID, score, is_spam, reasons, junk); !s) return s;
  out.Score = int(score.value_or(0));
  out.IsSpam = is_spam.value_or(false);
  out.Reasons = reasons.value_or("");
  out.InJunkFolder = junk.value_or(false);
  return ok();
}

// Keeps three outcomes apart: a failed pool, query or scan is an error, no row is a successful
// nullopt, and a row is a filled value.
template <class Row>
Result<std::optional<Row>> get_row(const std::string& email, int64_t messageID) {
  auto p = detail::pool();
  if (!p) return fail(p.error());
  auto rows = (*p)->query(std::string("SELECT ") + kSpamColumns + " FROM spam_scores WHERE email = ? AND message_id = ?",
                          {email, messageID});
  if (!rows) return fail(rows.error());
  if (rows->empty()) return std::optional<Row>{};
  Row r;
  if (auto s = read_spam(rows->rows[0], r); !s) return fail(s.error());
  return std::optional<Row>{std::move(r)};
}

}  // namespace

Status UpsertSpamScore(const std::string& email, int64_t messageID, int score, bool isSpam,
                       const std::optional<std::vector<std::string>>& reasons, bool inJunkFolder) {
  auto p = detail::pool();
  if (!p) return fail(p.error());
  return UpsertSpamScore(**p, email, messageID, score, isSpam, reasons, inJunkFolder);
}

// VALUES(col) in the update part reuses the value offered to the insert, so the six parameters are
// bound once for both paths.
Status UpsertSpamScore(db::Executor& ex, const std::string& email, int64_t messageID, int score, bool isSpam,
                       const std::optional<std::vector<std::string>>& reasons, bool inJunkFolder) {
  // Starting from JSON null keeps "no reasons given" apart from "no reasons found": nullopt is
  // stored as null, an empty vector as [], and the reasons a and b as ["a","b"].
  json::Value list = nullptr;
  if (reasons) {
    list = json::Value::array();
    for (const auto& r : *reasons) list.push_back(r);
  }
  auto r = ex.exec(
      "INSERT INTO spam_scores (email, message_id, score, is_spam, reasons, in_junk_folder, computed_at) "
      "VALUES (?, ?, ?, ?, ?, ?, NOW()) ON DUPLICATE KEY UPDATE score = VALUES(score), is_spam = VALUES(is_spam), "
      "reasons = VALUES(reasons), in_junk_folder = VALUES(in_junk_folder), computed_at = NOW()",
      {email, messageID, score, isSpam, json::dump(list), inJunkFolder});
  if (!r) return fail(r.error());
  return ok();
}

// Leaves a neutral row rather than deleting it, so GetSpamScore still finds a verdict afterwards,
// with score 0.
Status ResetSpamScore(const std::string& email, int64_t messageID) {
  return exec(
      "INSERT INTO spam_scores (email, message_id, score, is_spam, reasons, in_junk_folder) "
      "VALUES (?, ?, 0, FALSE, '[]', FALSE) ON DUPLICATE KEY UPDATE score = 0, is_spam = FALSE, reasons = '[]', "
      "in_junk_folder = FALSE",
      {email, messageID});
}

// GREATEST only ever raises a stored score: 30 becomes 100, while 140 stays 140. The earlier
// reasons are replaced by the single report reason, not extended.
Status MarkSpamScore(const std::string& email, int64_t messageID) {
  json::Value reasons = json::Value::array({kUserReportReason});
  return exec(
      "INSERT INTO spam_scores (email, message_id, score, is_spam, reasons, in_junk_folder) "
      "VALUES (?, ?, 100, TRUE, ?, TRUE) ON DUPLICATE KEY UPDATE score = GREATEST(score, 100), is_spam = TRUE, "
      "reasons = VALUES(reasons)",
      {email, messageID, json::dump(reasons)});
}

// The source is overwritten together with the classification. A later write with source "filter"
// therefore replaces a user's entry, and HasUserClassification then returns false for that
// message.
Status AddSpamLearning(const std::string& email, int64_t messageID, const std::string& classification,
                       const std::string& source) {
  return exec(
      "INSERT INTO spam_learning (email, message_id, classification, source) VALUES (?, ?, ?, ?) "
      "ON DUPLICATE KEY UPDATE classification = VALUES(classification), source = VALUES(source)",
      {email, messageID, classification, source});
}

Result<bool> HasUserClassification(const std::string& email, int64_t messageID) {
  auto p = detail::pool();
  if (!p) return fail(p.error());
  return HasUserClassification(**p, email, messageID);
}

Result<bool> HasUserClassification(db::Executor& ex, const std::string& email, int64_t messageID) {
  auto rows = ex.query(
      "SELECT COUNT(*) FROM spam_learning WHERE email = ? AND message_id = ? AND source = 'user'",
      {email, messageID});
  if (!rows) return fail(rows.error());
  // COUNT(*) yields a row even when nothing matches, so the number decides; the empty check only
  // guards the index.
  return !rows->empty() && rows->rows[0].int64(0) > 0;
}

Result<std::optional<SpamScore>> GetSpamScore(const std::string& email, int64_t messageID) {
  return get_row<SpamScore>(email, messageID);
}

Result<std::optional<SpamScoreRow>> GetSpamScoreRow(const std::string& email, int64_t messageID) {
  return get_row<SpamScoreRow>(email, messageID);
}

Result<std::map<int64_t, SpamScoreRow>> BatchGetSpamScores(const std::string& email,
                                                           const std::vector<int64_t>& messageIDs) {
  std::map<int64_t, SpamScoreRow> out;
  // Must come before the SQL is built, because an empty IN () list is not valid in MariaDB or
  // MySQL.
  if (messageIDs.empty()) return out;
  auto p = detail::pool();
  if (!p) return fail(p.error());
  // The owner goes first because its placeholder precedes the IN list. Three ids give three
  // placeholders there and four arguments in total.
  db::Args args{email};
  detail::append_ids(args, messageIDs);
  auto st = (*p)->each(std::string("SELECT ") + kSpamColumns + " FROM spam_scores WHERE email = ? AND message_id IN (" +
                           detail::placeholders(messageIDs.size()) + ")",
                       args, [&](const db::Row& row) -> Status {
                         SpamScoreRow r;
                         if (auto s = read_spam(row, r); !s) return s;
                         // The key is read before the row is moved into the map. Messages without
                         // a score get no entry, so callers look ids up with find rather than
                         // expect one per id.
                         out[r.MessageID] = std::move(r);
                         return ok();
                       });
  if (!st) return fail(st.error());
  return out;
}

}  // namespace mq::mail
