/*
 * Moves rows of the mail store into plain structs and back, with values bound as parameters
 * instead of being spliced into the SQL. A failed pool or statement comes back as the returned
 * error, except in the inbox label lookup, which folds it into an empty result. Cursor rows pass
 * through one column list and one reader, which have to agree on order. The event counts first
 * work out the last second of the user's day, by a fixed offset or by a zone, and then share one
 * counting routine. No function keeps state between calls, so what one call leaves for the next is
 * in the database.
 */
#include "mail/sync_state.h"

#include <algorithm>
#include <chrono>

#include "core/zone.h"
#include "mail/internal.h"

namespace mq::mail {

namespace {

// The order is binding: read_sync_state scans by position, so a column added or moved here has to
// move in its scan as well.
constexpr const char* kSyncStateColumns =
    "email, mailbox, highest_uid, lowest_unsynced_uid, uid_validity, highest_modseq, last_synced_at, is_idling";

// NULL in highest_uid, highest_modseq or is_idling becomes 0 or false, so callers see plain
// values. lowest_unsynced_uid and uid_validity stay optional, because "never recorded" means
// something different there from 0.
Status read_sync_state(const db::Row& row, SyncState& s) {
  std::optional<int64_t> highest, modseq;
  std::optional<bool> idling;
  if (auto st = row.scan(s.Email, s.Mailbox, highest, s.LowestUnsyncedUID, s.UIDValidity, modseq, s.LastSyncedAt,
                         idling);
      !st)
    return st;
  s.HighestUID = highest.value_or(0);
  s.HighestModseq = modseq.value_or(0);
  s.IsIdling = idling.value_or(false);
  return ok();
}

// Cursor and baseline times are stored without a fraction of a second.
Time now_to_second() { return system_clock()->now().whole_seconds(); }

// Reader and writer of the baseline both build the key here, so they cannot drift apart. The
// address is used as given, without folding its case.
std::string baseline_key(const std::string& email) { return "archive_enforcement_baseline:" + email; }

}  // namespace

json::Value ToJSON(const SyncState& s) {
  json::Value v = json::Value::object();
  v["email"] = s.Email;
  v["mailbox"] = s.Mailbox;
  v["highest_uid"] = s.HighestUID;
  // Written through null_int so that an unset resume point or validity stays distinguishable from
  // a stored 0.
  v["lowest_unsynced_uid"] = json::null_int(s.LowestUnsyncedUID);
  v["uid_validity"] = json::null_int(s.UIDValidity);
  v["highest_modseq"] = s.HighestModseq;
  v["last_synced_at"] = json::null_time(s.LastSyncedAt);
  v["is_idling"] = s.IsIdling;
  return v;
}

Result<std::vector<SyncState>> GetSyncState(const std::string& email) {
  auto p = detail::pool();
  if (!p) return fail(p.error());
  std::vector<SyncState> out;
  auto st = (*p)->each(std::string("SELECT ") + kSyncStateColumns + " FROM sync_state WHERE email = ?", {email},
                       [&](const db::Row& row) -> Status {
                         SyncState s;
                         if (auto r = read_sync_state(row, s); !r) return r;
                         out.push_back(std::move(s));
                         return ok();
                       });
  if (!st) return fail(st.error());
  return out;
}

// Runs on the caller's executor, so within a transaction it also sees the cursor writes that
// transaction has not committed yet.
Result<std::optional<SyncState>> GetSyncStateForMailbox(db::Executor& ex, const std::string& email,
                                                        const std::string& mailbox) {
  auto rows = ex.query(std::string("SELECT ") + kSyncStateColumns + " FROM sync_state WHERE email = ? AND mailbox = ?",
                       {email, mailbox});
  if (!rows) return fail(rows.error());
  if (rows->empty()) return std::optional<SyncState>{};
  // Only the first row is read: the upserts' duplicate-key clause rests on a unique key for owner
  // and folder, so a second row is not expected.
  SyncState s;
  if (auto st = read_sync_state(rows->rows[0], s); !st) return fail(st.error());
  return std::optional<SyncState>{std::move(s)};
}

Result<std::optional<SyncState>> GetSyncStateForMailbox(const std::string& email, const std::string& mailbox) {
  auto p = detail::pool();
  if (!p) return fail(p.error());
  return GetSyncStateForMailbox(**p, email, mailbox);
}

// The larger UID wins: with 120 stored, a call with 100 leaves 120 and a call with 150 stores 150,
// so a late or repeated checkpoint cannot move the cursor back. The validity, however, is simply
// replaced. A changed validity therefore needs ResetMailboxForNewValidity first, or the maximum
// would carry a UID of the old numbering into the new one.
Status UpsertSyncState(const std::string& email, const std::string& mailbox, int64_t highestUID,
                       int64_t uidValidity) {
  return detail::exec(
      "INSERT INTO sync_state (email, mailbox, highest_uid, uid_validity, last_synced_at) VALUES (?, ?, ?, ?, ?) "
      "ON DUPLICATE KEY UPDATE highest_uid = GREATEST(highest_uid, VALUES(highest_uid)), "
      "uid_validity = VALUES(uid_validity), last_synced_at = VALUES(last_synced_at)",
      {email, mailbox, highestUID, uidValidity, now_to_second()});
}

// An absent lowestUnsyncedUID clears the stored resume point. A caller that merely has nothing new
// to say about it has to use UpsertSyncState, which leaves that column alone.
Status UpsertSyncStateFull(db::Executor& ex, const std::string& email, const std::string& mailbox,
                           int64_t highestUID, std::optional<int64_t> lowestUnsyncedUID, int64_t uidValidity) {
  auto r = ex.exec(
      "INSERT INTO sync_state (email, mailbox, highest_uid, lowest_unsynced_uid, uid_validity, last_synced_at) "
      "VALUES (?, ?, ?, ?, ?, ?) "
      "ON DUPLICATE KEY UPDATE highest_uid = GREATEST(highest_uid, VALUES(highest_uid)), "
      "lowest_unsynced_uid = VALUES(lowest_unsynced_uid), uid_validity = VALUES(uid_validity), "
      "last_synced_at = VALUES(last_synced_at)",
      {email, mailbox, highestUID, lowestUnsyncedUID, uidValidity, now_to_second()});
  if (!r) return fail(r.error());
  return ok();
}

// Runs on the pool as a statement of its own, so the checkpoint is not tied to message rows
// written elsewhere; use the executor form for that.
Status UpsertSyncStateFull(const std::string& email, const std::string& mailbox, int64_t highestUID,
                           std::optional<int64_t> lowestUnsyncedUID, int64_t uidValidity) {
  auto p = detail::pool();
  if (!p) return fail(p.error());
  return UpsertSyncStateFull(**p, email, mailbox, highestUID, lowestUnsyncedUID, uidValidity);
}

Status ResetMailboxForNewValidity(const std::string& email, const std::string& mailbox, int64_t uidValidity) {
  auto p = detail::pool();
  if (!p) return fail(p.error());
  // Both updates commit together. A cursor back at 0 beside mappings that still held old UIDs
  // would let an old number pass for a message of the new numbering.
  return db::with_tx(**p, [&](db::Tx& tx) -> Status {
    // Assigns 0 outright, since the upserts' GREATEST would keep the old maximum. As a plain
    // UPDATE it creates no row: a folder without a cursor still has its mappings cleared below,
    // and the call succeeds.
    auto a = tx.exec(
        "UPDATE sync_state SET highest_uid = 0, lowest_unsynced_uid = NULL, uid_validity = ?, last_synced_at = ? "
        "WHERE email = ? AND mailbox = ?",
        {uidValidity, now_to_second(), email, mailbox});
    if (!a) return fail(a.error());
    // UID 0 stands for "no UID"; GetCurrentINBOXMappings filters on uid > 0 and so passes over
    // these rows.
    auto b = tx.exec("UPDATE message_mailboxes SET uid = 0, is_current = FALSE WHERE email = ? AND mailbox = ?",
                     {email, mailbox});
    if (!b) return fail(b.error());
    return ok();
  });
}

// Leaves last_synced_at alone, since starting or stopping the loop is not a cursor write. A folder
// without a row is matched by nothing and still gives success.
Status SetIdling(const std::string& email, const std::string& mailbox, bool idling) {
  return detail::exec("UPDATE sync_state SET is_idling = ? WHERE email = ? AND mailbox = ?",
                      {int64_t(idling ? 1 : 0), email, mailbox});
}

Result<std::vector<MessageMailboxID>> GetCurrentINBOXMappings(const std::string& email) {
  auto p = detail::pool();
  if (!p) return fail(p.error());
  std::vector<MessageMailboxID> out;
  auto st = (*p)->each(
      "SELECT message_id, uid FROM message_mailboxes "
      "WHERE email = ? AND mailbox = 'INBOX' AND is_current = TRUE AND uid > 0",
      {email}, [&](const db::Row& row) -> Status {
        MessageMailboxID m;
        if (auto s = row.scan(m.MessageID, m.UID); !s) return s;
        out.push_back(m);
        return ok();
      });
  if (!st) return fail(st.error());
  return out;
}

Status DemoteMessageIDsFromINBOX(const std::string& email, const std::vector<int64_t>& messageIDs) {
  // 1,200 ids go out as slices of 500, 500 and 200, which bounds the placeholders per statement.
  // An empty list skips the loop and succeeds without touching the database.
  for (size_t start = 0; start < messageIDs.size(); start += kDemoteSliceSize) {
    size_t end = std::min(messageIDs.size(), start + kDemoteSliceSize);
    std::vector<int64_t> slice(messageIDs.begin() + start, messageIDs.begin() + end);
    // The owner goes in first because its placeholder stands before the id list in the statement.
    db::Args args{email};
    detail::append_ids(args, slice);
    // Rows already demoted no longer match is_current = TRUE, so after a failure the whole list
    // can be passed again and only the remaining rows change.
    if (auto s = detail::exec(
            "UPDATE message_mailboxes SET is_current = FALSE "
            "WHERE email = ? AND mailbox = 'INBOX' AND is_current = TRUE AND message_id IN (" +
                detail::placeholders(slice.size()) + ")",
            args);
        !s)
      return s;
  }
  return ok();
}

Result<std::optional<ArchiveEnforcementSnapshot>> GetArchiveEnforcementBaseline(const std::string& email) {
  auto p = detail::pool();
  if (!p) return fail(p.error());
  auto rows = (*p)->query("SELECT v FROM app_meta WHERE k = ?", {baseline_key(email)});
  if (!rows) return fail(rows.error());
  if (rows->empty()) return std::optional<ArchiveEnforcementSnapshot>{};
  std::string text = rows->rows[0].text(0);
  ArchiveEnforcementSnapshot snap;
  // Malformed text and values of the wrong type, such as a string inside exempt_uids, throw from
  // the JSON library; they are turned into an ordinary error here and do not escape to the caller.
  try {
    auto v = json::Value::parse(text);
    if (!v.is_object()) return fail("unmarshal baseline: not a JSON object");
    // A key that is missing or null leaves the field's default: no exempt UIDs, an empty
    // recorded_at, no validity.
    if (const auto* uids = json::find_ci(v, "exempt_uids"); uids && !uids->is_null())
      snap.ExemptUIDs = uids->get<std::vector<int64_t>>();
    if (const auto* at = json::find_ci(v, "recorded_at"); at && !at->is_null()) snap.RecordedAt = at->get<std::string>();
    if (const auto* uv = json::find_ci(v, "uid_validity"); uv && !uv->is_null())
      snap.UIDValidity = uv->get<int64_t>();
  } catch (const std::exception& e) {
    return fail(std::string("unmarshal baseline: ") + e.what());
  }
  return std::optional<ArchiveEnforcementSnapshot>{std::move(snap)};
}

// Replaces the stored value as a whole and merges nothing, so a caller that wants to add a UID has
// to read the baseline first and pass the full list back.
Status SetArchiveEnforcementBaseline(const std::string& email, const ArchiveEnforcementSnapshot& snap) {
  json::Value v = json::Value::object();
  v["exempt_uids"] = snap.ExemptUIDs;
  v["recorded_at"] = snap.RecordedAt;
  if (snap.UIDValidity) v["uid_validity"] = *snap.UIDValidity;
  std::string text = json::dump(v);
  return detail::exec(
      "INSERT INTO app_meta (k, v, updated_at) VALUES (?, ?, ?) "
      "ON DUPLICATE KEY UPDATE v = VALUES(v), updated_at = VALUES(updated_at)",
      {baseline_key(email), text, now_to_second()});
}

json::Value ToJSON(const SavedSearch& s) {
  json::Value v = json::Value::object();
  v["id"] = s.ID;
  v["email"] = s.Email;
  v["name"] = s.Name;
  v["query"] = s.Query;
  return v;
}

Result<std::vector<SavedSearch>> GetSavedSearches(const std::string& email) {
  auto p = detail::pool();
  if (!p) return fail(p.error());
  std::vector<SavedSearch> out;
  // Ids are assigned on insert, so ascending id serves as creation order.
  auto st = (*p)->each("SELECT id, email, name, query FROM saved_searches WHERE email = ? ORDER BY id ASC", {email},
                       [&](const db::Row& row) -> Status {
                         SavedSearch s;
                         if (auto r = row.scan(s.ID, s.Email, s.Name, s.Query); !r) return r;
                         out.push_back(std::move(s));
                         return ok();
                       });
  if (!st) return fail(st.error());
  return out;
}

// Returns the id the engine assigned to the new row, which is what DeleteSavedSearch takes.
Result<int64_t> CreateSavedSearch(const std::string& email, const std::string& name, const std::string& query) {
  auto p = detail::pool();
  if (!p) return fail(p.error());
  auto r = (*p)->exec("INSERT INTO saved_searches (email, name, query) VALUES (?, ?, ?)", {email, name, query});
  if (!r) return fail(r.error());
  return r->last_insert_id;
}

// The owner test is part of the DELETE itself, so no earlier read is needed to check whose search
// it is.
Status DeleteSavedSearch(const std::string& email, int64_t id) {
  return detail::exec("DELETE FROM saved_searches WHERE id = ? AND email = ?", {id, email});
}

// The lookup has two layers, a result that may have failed and an optional that may be empty. Both
// outcomes end as nullopt, so a caller cannot tell a failed read from a missing label.
std::optional<int64_t> InboxLabelID(const std::string& email) {
  auto id = detail::label_id_by_slug(email, "inbox");
  if (!id) return std::nullopt;
  return *id;
}

namespace sync_state_detail {

// Expects end_of_day as an instant already worked out by the caller; nothing here knows about
// dates or zones. Runs two reads, the readable calendars and then the count over them.
Result<int64_t> count_events_between(const std::string& email, const Time& now, const Time& end_of_day) {
  auto p = detail::pool();
  if (!p) return fail(p.error());
  // The calendars the user sees first: their ids as a list let both engines
  // take short index ranges per calendar.
  auto readable = (*p)->query(
      "SELECT id FROM calendars WHERE email = ? UNION SELECT calendar_id FROM calendar_shares WHERE shared_with_email = ?",
      {email, email});
  if (!readable) return fail(readable.error());
  // With no calendars the IN list below would be empty, which is not valid SQL on every engine,
  // and the answer is 0 anyway.
  if (readable->size() == 0) return int64_t{0};
  std::string ids;
  db::Args idArgs;
  for (const db::Row& row : readable->rows) {
    // Three calendars give "?, ?, ?". UNION has removed duplicates, so a calendar both owned and
    // shared is listed once.
    ids += ids.empty() ? "?" : ", ?";
    idArgs.emplace_back(row.int64(0));
  }
  // An event counts when it starts by the day's end and has not ended. Read
  // as two branches split on the start a day before now: events starting
  // since then (a short range of starts), and events starting earlier but
  // not yet ended, which therefore last more than a day; those are found
  // through their own partial index (on MariaDB, which has none, a generated
  // column holding only their start). One bound per column would walk every
  // past or every future event.
  const Time from = now.whole_seconds();
  // The branches meet here without overlap, one taking starts at or after this instant and the
  // other starts before it. With now at Tuesday 14:30, an event begun Monday at 14:30 falls in the
  // first. One running from Monday 14:00 to Tuesday 15:00 lasts 25 hours and falls in the second.
  const Time day_before = from.add(-std::chrono::hours(24));
  // The LEFT JOIN keeps calendars that have no display settings row, and a NULL is_enabled counts
  // as switched on. Both time bounds are inclusive, so an event ending exactly at now still
  // counts.
  const std::string base =
      "SELECT COUNT(*) FROM calendar_events e "
      "LEFT JOIN calendar_display_settings ds ON ds.calendar_id = e.calendar_id AND ds.user_email = ? "
      "WHERE e.calendar_id IN (" + ids + ") AND (ds.is_enabled IS NULL OR ds.is_enabled <> 0) "
      "AND e.start_at <= ? AND e.end_at >= ? ";
  // SQLite uses a partial index only when the query's condition implies the index's own, so this
  // expression has to stay in step with the index definition. The coalesce lets a start that
  // strftime cannot read pass as a long event.
  const std::string longer = db::is_sqlite()
                                 ? "AND coalesce(e.end_at > strftime('%Y-%m-%dT%H:%M:%SZ', e.start_at, '+1 day'), 1) "
                                   "AND e.start_at < ?"
                                 : "AND e.long_start < ?";
  const std::string sql = "SELECT (" + base + "AND e.start_at >= ?) + (" + base + longer + ")";
  db::Args args;
  // Each branch binds its ids plus four values, hence the 8: three calendars make 14 arguments.
  args.reserve(2 * idArgs.size() + 8);
  // One loop serves both branches because their placeholders come in the same order. The last one,
  // day_before, is the lower bound of the start in the first branch and the upper bound in the
  // second.
  for (int branch = 0; branch < 2; ++branch) {
    args.emplace_back(email);
    args.insert(args.end(), idArgs.begin(), idArgs.end());
    args.emplace_back(end_of_day);
    args.emplace_back(from);
    args.emplace_back(day_before);
  }
  auto row = (*p)->query_row(sql, args);
  if (!row) return fail(row.error());
  int64_t n = 0;
  if (auto s = row->scan(n); !s) return fail(s.error());
  return n;
}

}  // namespace sync_state_detail

Result<int64_t> CountTodaysUpcomingEvents(const std::string& email, const Time& now) {
  using namespace std::chrono;
  // Shifts to local time, cuts to midnight, adds 23:59:59 and shifts back. With an offset of +2
  // hours, 22:30 UTC on 3 March is 00:30 on 4 March locally, so the day ends at 21:59:59 UTC on 4
  // March.
  const auto offset = seconds(now.offset_seconds);
  const auto local = floor<seconds>(now.utc) + offset;
  const auto local_day = floor<days>(local);
  const SysMicros end_utc = local_day + hours(23) + minutes(59) + seconds(59) - offset;
  return sync_state_detail::count_events_between(email, now, Time{end_utc, now.offset_seconds});
}

Result<int64_t> CountTodaysUpcomingEvents(const std::string& email, const Time& now, const date::time_zone* zone) {
  if (zone == nullptr) return CountTodaysUpcomingEvents(email, now);
  using namespace std::chrono;
  const auto local = zone->to_local(floor<seconds>(now.utc));
  // The end is built in local time and converted on its own, so it gets the offset valid in the
  // evening. If the day begins at +1 hour and the clocks go forward to +2, 23:59:59 is 21:59:59
  // UTC; the morning's offset would give 22:59:59.
  const auto end_local = floor<days>(local) + hours(23) + minutes(59) + seconds(59);
  // A 23:59:59 that occurs twice counts until its later occurrence; one that
  // the change skips ends the day at the change.
  const auto end_utc = zone->to_sys(end_local, date::choose::latest);
  return sync_state_detail::count_events_between(email, now, in_zone(Time{SysMicros(end_utc)}, zone));
}

Status CleanExpiredChallenges(const Time& now) {
  // The comparison is strict: at 10:05:30 the cutoff is 10:00:30, and a challenge created exactly
  // then is kept until a later call.
  const Time cutoff = now.add(-std::chrono::minutes(5)).whole_seconds();
  return detail::exec("DELETE FROM passkey_challenges WHERE created_at < ?", {cutoff});
}

Status CleanExpiredChallenges() { return CleanExpiredChallenges(system_clock()->now()); }

}  // namespace mq::mail
