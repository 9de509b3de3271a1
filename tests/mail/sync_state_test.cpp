/*
 * Checks the stored sync cursors, the INBOX mapping upkeep, a few small per-user stores and the
 * calendar count by writing through the public calls and reading back through the getters or raw
 * SQL. The fixture supplies the database, the two users and the helpers that add messages and read
 * single values. Raw SQL is used where the public calls offer no way to set a state, such as a
 * chosen timestamp or damaged JSON, and where the stored row itself is the point. Several tests
 * give the second user similar rows, so a query that forgets its owner filter shows up as a wrong
 * count or value. The suites are parameterised, so they run through the macro lines at the end.
 */
#include "mail/sync_state.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "core/json.h"
#include "mail/store.h"
#include "mail_fixture.h"

namespace mq::mail {
namespace {

using test::kMe;
using test::kOther;
using test::Msg;

class SyncCursor : public test::MailTest {
 protected:
  // Unwraps two layers: the outer result fails on a database error, the inner optional is empty
  // when there is no such row. Both cases record a failure and hand back a default SyncState, so
  // the caller carries on instead of dereferencing nothing.
  SyncState row(const std::string& mailbox) {
    auto s = GetSyncStateForMailbox(kMe, mailbox);
    EXPECT_TRUE(s) << s.error().message();
    EXPECT_TRUE(s && *s) << "no cursor for " << mailbox;
    return s && *s ? **s : SyncState{};
  }
};
// TEST_P groups tests by fixture class, so each suite needs its own type even when it adds
// nothing.
class InboxReconcile : public test::MailTest {};
class SmallStores : public test::MailTest {};
class TodaysEvents : public test::MailTest {};

TEST_P(SyncCursor, HighestUIDNeverGoesDownWhileValidityAndTimeFollowTheWrite) {
  ASSERT_TRUE(UpsertSyncState(kMe, "INBOX", 250, 7));
  auto first = row("INBOX");
  EXPECT_EQ(first.HighestUID, 250);
  EXPECT_FALSE(first.LowestUnsyncedUID);
  ASSERT_TRUE(first.LastSyncedAt);
  // Moves the stored time back to a fixed past instant. Two writes in quick succession could
  // otherwise carry the same timestamp, and the strict comparison below would then fail.
  ASSERT_TRUE(pool().exec("UPDATE sync_state SET last_synced_at = ? WHERE email = ?", {test::t0(), kMe}));

  // Offers a lower UID together with a new validity: 100 against the stored 250 must leave 250,
  // while validity goes from 7 to 9. Lowering the cursor is left to ResetMailboxForNewValidity.
  ASSERT_TRUE(UpsertSyncState(kMe, "INBOX", 100, 9));
  auto second = row("INBOX");
  EXPECT_EQ(second.HighestUID, 250);
  EXPECT_EQ(second.UIDValidity, 9);
  ASSERT_TRUE(second.LastSyncedAt);
  EXPECT_GT(*second.LastSyncedAt, test::t0());
  EXPECT_EQ(second.HighestModseq, 0);
  EXPECT_FALSE(second.IsIdling);
}

TEST_P(SyncCursor, LowestUnsyncedIsSetOnlyByTheFullWrite) {
  ASSERT_TRUE(UpsertSyncStateFull(kMe, "Sent", 0, 41, 3));
  EXPECT_EQ(row("Sent").LowestUnsyncedUID, 41);
  // The plain write has no argument for the lowest unsynced UID, so it must keep the stored 41 and
  // not overwrite it with null.
  ASSERT_TRUE(UpsertSyncState(kMe, "Sent", 60, 3));
  EXPECT_EQ(row("Sent").LowestUnsyncedUID, 41);
  // Passing nullopt to the full write clears the value; it does not mean "leave as is". The plain
  // write after it must not bring 41 back.
  ASSERT_TRUE(UpsertSyncStateFull(kMe, "Sent", 60, std::nullopt, 3));
  EXPECT_FALSE(row("Sent").LowestUnsyncedUID);
  ASSERT_TRUE(UpsertSyncState(kMe, "Sent", 61, 3));
  auto s = row("Sent");
  EXPECT_FALSE(s.LowestUnsyncedUID);
  EXPECT_EQ(s.HighestUID, 61);
}

TEST_P(SyncCursor, NewValidityResetsCursorAndOldUIDs) {
  auto a = add(Msg{.message_id = "<a@x>"});
  auto b = add(Msg{.message_id = "<b@x>"});
  ASSERT_TRUE(InsertMessageMailbox(kMe, a, "Work", 900));
  // A mapping in another folder of the same user, there to show that the reset is limited to the
  // named mailbox.
  ASSERT_TRUE(InsertMessageMailbox(kMe, b, "INBOX", 901));
  ASSERT_TRUE(UpsertSyncStateFull(kMe, "Work", 900, std::nullopt, 5));
  // UIDs have meaning only under one validity value, so a new one makes the old numbers useless.
  // The cursor falls from 900 to 0, and the Work mapping loses both its UID and its current mark,
  // while 901 in INBOX stays.
  ASSERT_TRUE(ResetMailboxForNewValidity(kMe, "Work", 6));
  auto s = row("Work");
  EXPECT_EQ(s.HighestUID, 0);
  EXPECT_EQ(s.UIDValidity, 6);
  EXPECT_EQ(value("SELECT uid FROM message_mailboxes WHERE message_id = ?", {a}), "0");
  EXPECT_EQ(value("SELECT is_current FROM message_mailboxes WHERE message_id = ?", {a}), "0");
  EXPECT_EQ(value("SELECT uid FROM message_mailboxes WHERE message_id = ?", {b}), "901");
}

TEST_P(SyncCursor, IdlingFlagOnlyTouchesExistingRows) {
  // Setting the flag with no cursor row succeeds but creates nothing, so a later reader does not
  // find a cursor that no sync ever wrote.
  ASSERT_TRUE(SetIdling(kMe, "INBOX", true));
  EXPECT_EQ(count("sync_state"), 0);
  ASSERT_TRUE(UpsertSyncState(kMe, "INBOX", 1, 1));
  ASSERT_TRUE(SetIdling(kMe, "INBOX", true));
  EXPECT_TRUE(row("INBOX").IsIdling);
  ASSERT_TRUE(SetIdling(kMe, "INBOX", false));
  EXPECT_FALSE(row("INBOX").IsIdling);
}

TEST_P(SyncCursor, ListAndJSONShape) {
  ASSERT_TRUE(UpsertSyncStateFull(kMe, "INBOX", 10, 4, 77));
  ASSERT_TRUE(UpsertSyncState(kMe, "Sent", 3, 0));
  // The same mailbox name under the other user; the list for kMe must still hold two entries.
  ASSERT_TRUE(UpsertSyncState(kOther, "INBOX", 1, 1));
  // Pins the time so that the JSON below can be compared as exact text. The update also hits the
  // other user's INBOX row, which this test does not read.
  ASSERT_TRUE(pool().exec("UPDATE sync_state SET last_synced_at = ? WHERE mailbox = 'INBOX'", {test::t0()}));
  auto all = GetSyncState(kMe);
  ASSERT_TRUE(all) << all.error().message();
  ASSERT_EQ(all->size(), 2u);
  // Looks the entry up by name, so the test does not depend on the order of the list.
  auto inbox = std::find_if(all->begin(), all->end(), [](const SyncState& s) { return s.Mailbox == "INBOX"; });
  ASSERT_NE(inbox, all->end());
  // The text comparison fixes key order as well as values. Nullable columns appear as an object
  // holding the value and a Valid flag.
  EXPECT_EQ(json::dump(ToJSON(*inbox)),
            R"({"email":"me@example.test","mailbox":"INBOX","highest_uid":10,)"
            R"("lowest_unsynced_uid":{"Int64":4,"Valid":true},"uid_validity":{"Int64":77,"Valid":true},)"
            R"("highest_modseq":0,"last_synced_at":{"Time":"2024-05-01T08:00:00Z","Valid":true},"is_idling":false})");
  // Absent values keep the same object shape, with a zero value and Valid false, instead of
  // turning into JSON null.
  SyncState empty;
  auto v = ToJSON(empty);
  EXPECT_EQ(json::dump(v["lowest_unsynced_uid"]), R"({"Int64":0,"Valid":false})");
  EXPECT_EQ(json::dump(v["last_synced_at"]), R"({"Time":"0001-01-01T00:00:00Z","Valid":false})");
  // A mailbox without a cursor is a successful call with an empty optional, not an error.
  auto none = GetSyncStateForMailbox(kMe, "Nope");
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
}

TEST_P(InboxReconcile, DemotionRunsInSlicesAndLeavesOtherFoldersAlone) {
  // 1,001 ids: more than SQLite's historic 999 parameters in one statement.
  std::vector<int64_t> ids;
  // One transaction for the roughly two thousand inserts, which spares a commit per statement.
  auto tx = pool().begin();
  ASSERT_TRUE(tx);
  for (int i = 0; i < 1001; ++i) {
    auto r = tx->exec("INSERT INTO messages (email, subject, to_address, cc_address, bcc_address) VALUES (?, 's', "
                      "'[]', '[]', '[]')",
                      {kMe});
    ASSERT_TRUE(r) << r.error().message();
    ids.push_back(r->last_insert_id);
    ASSERT_TRUE(tx->exec("INSERT INTO message_mailboxes (email, message_id, mailbox, uid, is_current) VALUES "
                         "(?, ?, 'INBOX', ?, TRUE)",
                         {kMe, r->last_insert_id, i + 1}));
  }
  // The last of the listed messages is also current in Archive. Demotion by message id therefore
  // has to filter on the mailbox too, or this row would lose its mark.
  ASSERT_TRUE(tx->exec("INSERT INTO message_mailboxes (email, message_id, mailbox, uid, is_current) VALUES "
                       "(?, ?, 'Archive', 5, TRUE)",
                       {kMe, ids.back()}));
  ASSERT_TRUE(tx->commit());
  // A current INBOX message that is not in the list; it is the single row counted after the
  // demotion.
  auto kept = add(Msg{.message_id = "<kept@x>"});
  ASSERT_TRUE(InsertMessageMailbox(kMe, kept, "INBOX", 5000));

  ASSERT_TRUE(DemoteMessageIDsFromINBOX(kMe, ids));
  EXPECT_EQ(value("SELECT COUNT(*) FROM message_mailboxes WHERE mailbox = 'INBOX' AND is_current = TRUE", {}), "1");
  EXPECT_EQ(value("SELECT COUNT(*) FROM message_mailboxes WHERE mailbox = 'Archive' AND is_current = TRUE", {}), "1");
  // An empty list must succeed without changes. It needs care because an IN list with no members
  // is not valid standard SQL.
  ASSERT_TRUE(DemoteMessageIDsFromINBOX(kMe, {}));
}

TEST_P(InboxReconcile, CurrentMappingsSkipUIDZeroDemotedAndOtherOwners) {
  auto a = add(Msg{.message_id = "<a@x>"});
  auto b = add(Msg{.message_id = "<b@x>"});
  auto c = add(Msg{.message_id = "<c@x>"});
  auto d = add(Msg{.message_id = "<d@x>", .owner = kOther});
  ASSERT_TRUE(InsertMessageMailbox(kMe, a, "INBOX", 11));
  ASSERT_TRUE(MarkMailboxMappingCurrent(kMe, b, "INBOX"));  // uid 0
  ASSERT_TRUE(InsertMessageMailbox(kMe, c, "INBOX", 13));
  // The list here holds UIDs, not message ids as in DemoteMessageIDsFromINBOX: 13 is the number
  // given to c one line above.
  ASSERT_TRUE(DemoteMailboxMappings(kMe, "INBOX", {13}));
  // Message c stays current in another folder, which must not bring it back into the INBOX result.
  ASSERT_TRUE(InsertMessageMailbox(kMe, c, "Work", 14));
  ASSERT_TRUE(InsertMessageMailbox(kOther, d, "INBOX", 15));
  auto m = GetCurrentINBOXMappings(kMe);
  ASSERT_TRUE(m) << m.error().message();
  ASSERT_EQ(m->size(), 1u);
  EXPECT_EQ((*m)[0].MessageID, a);
  EXPECT_EQ((*m)[0].UID, 11);
}

TEST_P(InboxReconcile, ArchiveBaselineRoundTripAbsentAndCorrupt) {
  // Three outcomes are kept apart in this test: nothing stored gives success with an empty
  // optional, a stored value gives the baseline, and unreadable JSON gives an error.
  auto none = GetArchiveEnforcementBaseline(kMe);
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_FALSE(*none);

  ASSERT_TRUE(SetArchiveEnforcementBaseline(kMe, {{4, 9}, "2024-05-01T10:00:00+02:00", std::nullopt}));
  ASSERT_TRUE(SetArchiveEnforcementBaseline(kMe, {{7, 8}, "2024-05-01T10:00:00+02:00", std::nullopt}));  // replaces
  // Compares the stored text itself. The time keeps its +02:00 offset as written, and the
  // uid_validity key is left out when there is no value.
  EXPECT_EQ(value("SELECT v FROM app_meta WHERE k = ?", {"archive_enforcement_baseline:" + kMe}),
            R"({"exempt_uids":[7,8],"recorded_at":"2024-05-01T10:00:00+02:00"})");
  auto got = GetArchiveEnforcementBaseline(kMe);
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((*got)->ExemptUIDs, (std::vector<int64_t>{7, 8}));
  EXPECT_EQ((*got)->RecordedAt, "2024-05-01T10:00:00+02:00");
  EXPECT_FALSE((*got)->UIDValidity);  // written before baselines kept it
  EXPECT_FALSE(*GetArchiveEnforcementBaseline(kOther));

  // The INBOX numbering it belongs to.
  ASSERT_TRUE(SetArchiveEnforcementBaseline(kMe, {{}, "2026-03-01T09:30:00Z", 1700000123}));
  // An empty exemption list is written as [] and not as null, and the validity is a plain number.
  EXPECT_EQ(value("SELECT v FROM app_meta WHERE k = ?", {"archive_enforcement_baseline:" + kMe}),
            R"({"exempt_uids":[],"recorded_at":"2026-03-01T09:30:00Z","uid_validity":1700000123})");
  got = GetArchiveEnforcementBaseline(kMe);
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((*got)->UIDValidity, 1700000123);
  EXPECT_TRUE((*got)->ExemptUIDs.empty());

  // Plants JSON cut off in the middle of the array under the other user's key. That key is still
  // free, since the baselines above were saved for kMe.
  ASSERT_TRUE(pool().exec("INSERT INTO app_meta (k, v) VALUES (?, ?)",
                          {"archive_enforcement_baseline:" + kOther, "{\"exempt_uids\":[1,"}));
  auto bad = GetArchiveEnforcementBaseline(kOther);
  ASSERT_FALSE(bad);
  // Checks just the prefix, because the rest of the message comes from the parser.
  EXPECT_TRUE(bad.error().message().starts_with("unmarshal baseline: ")) << bad.error().message();
}

TEST_P(SmallStores, SavedSearchesInCreationOrderAndOnlyOwnerDeletes) {
  // "zeta" is created before "alpha", so sorting by name would give a different order from
  // creation order.
  auto z = CreateSavedSearch(kMe, "zeta", "from:z");
  auto a = CreateSavedSearch(kMe, "alpha", "is:unread");
  auto o = CreateSavedSearch(kOther, "theirs", "x");
  ASSERT_TRUE(z && a && o);
  ASSERT_TRUE(DeleteSavedSearch(kOther, *z));  // not theirs: nothing happens
  auto mine = GetSavedSearches(kMe);
  ASSERT_TRUE(mine);
  ASSERT_EQ(mine->size(), 2u);
  EXPECT_EQ((*mine)[0].Name, "zeta");
  EXPECT_EQ((*mine)[1].Query, "is:unread");
  EXPECT_EQ(json::dump(ToJSON((*mine)[1])),
            R"({"id":)" + std::to_string(*a) + R"(,"email":"me@example.test","name":"alpha","query":"is:unread"})");
  ASSERT_TRUE(DeleteSavedSearch(kMe, *z));
  EXPECT_EQ(GetSavedSearches(kMe)->size(), 1u);
  EXPECT_EQ(GetSavedSearches(kOther)->size(), 1u);
}

TEST_P(SmallStores, InboxLabelIDAndChallengeCleanup) {
  EXPECT_EQ(InboxLabelID(kMe), label("inbox"));
  // An address with no inbox label gives a result that tests false, not an id of 0.
  EXPECT_FALSE(InboxLabelID("nobody@example.test"));

  const Time now = test::t0();
  // The lambda returns nothing, as ASSERT_TRUE requires. A fatal failure inside it leaves the
  // lambda, not the test.
  auto add_challenge = [&](const std::string& c, int minutes_ago) {
    ASSERT_TRUE(pool().exec(
        "INSERT INTO passkey_challenges (email, challenge, challenge_type, created_at) VALUES (?, ?, 'authentication', ?)",
        {kMe, c, now.add(-std::chrono::minutes(minutes_ago))}));
  };
  // Ages of 6 and 4 minutes lie on either side of the expiry limit. Both are measured from the
  // fixed time passed to the cleanup, so the wall clock plays no part.
  add_challenge("old", 6);
  add_challenge("fresh", 4);
  ASSERT_TRUE(CleanExpiredChallenges(now));
  EXPECT_EQ(value("SELECT challenge FROM passkey_challenges", {}), "fresh");
  EXPECT_EQ(count("passkey_challenges"), 1);
}

// Now is 15:00 in a zone ten hours east of UTC, where local midnight is
// 14:00 UTC of the day before.
TEST_P(TodaysEvents, CountsWhatIsLeftOfTheLocalDay) {
  const int east = 10 * 3600;
  const Time now = Time::from_unix(1714521600 - east + 15 * 3600, east);  // 2024-05-01 15:00 +10:00
  // Turns a local wall time into an instant, with day counted from 1 May. For example local(0, 0,
  // 1) is 1714521600 - 36000 + 86400 = 1714572000, which is 14:00 UTC on 1 May.
  auto local = [&](int hour, int minute = 0, int day = 0) {
    return Time::from_unix(1714521600 - east + day * 86400 + hour * 3600 + minute * 60, east);
  };
  // Uses EXPECT and falls back to id 0, because a lambda that returns a value cannot contain
  // ASSERT.
  auto calendar = [&](const std::string& owner, const std::string& name) {
    auto r = pool().exec("INSERT INTO calendars (email, name) VALUES (?, ?)", {owner, name});
    EXPECT_TRUE(r) << r.error().message();
    return r ? r->last_insert_id : 0;
  };
  auto event = [&](int64_t cal, Time start, Time end) {
    auto r = pool().exec(
        "INSERT INTO calendar_events (calendar_id, title, start_at, end_at, created_by) VALUES (?, 'e', ?, ?, ?)",
        {cal, start, end, kMe});
    ASSERT_TRUE(r) << r.error().message();
  };
  const int64_t mine = calendar(kMe, "Work");
  const int64_t off = calendar(kMe, "Hidden");
  const int64_t shared = calendar(kOther, "Team");
  const int64_t unshared = calendar(kOther, "Private");
  ASSERT_TRUE(pool().exec("INSERT INTO calendar_display_settings (calendar_id, user_email, is_enabled) VALUES (?, ?, ?)",
                          {off, kMe, false}));
  // An explicit enabled row for this calendar. The shared one gets no settings row and still
  // counts, so a missing row has to mean shown.
  ASSERT_TRUE(pool().exec("INSERT INTO calendar_display_settings (calendar_id, user_email, is_enabled) VALUES (?, ?, ?)",
                          {mine, kMe, true}));
  ASSERT_TRUE(pool().exec("INSERT INTO calendar_shares (calendar_id, shared_with_email) VALUES (?, ?)",
                          {shared, kMe}));

  event(mine, local(14), local(16));              // under way: counts
  event(mine, local(18), local(19));              // later today: counts
  event(mine, local(23, 59), local(23, 59, 1));   // last minute of the day: counts
  event(mine, local(13), local(14, 30));          // over: no
  event(mine, local(0, 0, 1), local(1, 0, 1));    // tomorrow 00:00 (still today in UTC): no
  event(off, local(16), local(17));               // switched off: no
  event(shared, local(20), local(21));            // shared with me: counts
  event(unshared, local(20), local(21));          // someone else's: no

  // Four events both start by the end of the local day and end at or after 15:00: two on the own
  // calendar during the day, the one starting at 23:59, and the shared one.
  auto n = CountTodaysUpcomingEvents(kMe, now);
  ASSERT_TRUE(n) << n.error().message();
  EXPECT_EQ(*n, 4);
  // The same instant seen from UTC (05:00) has a different day end: the
  // event at local midnight tomorrow (14:00 UTC) now lies within the day.
  auto utc = CountTodaysUpcomingEvents(kMe, now.in_utc());
  ASSERT_TRUE(utc);
  EXPECT_EQ(*utc, 5);
}

// The count reads two index ranges; the single scan it replaced is the
// reference, over starts around the day and lengths on both sides of a day.
TEST_P(TodaysEvents, TwoRangeCountMatchesTheWholeScan) {
  auto r = pool().exec("INSERT INTO calendars (email, name) VALUES (?, 'Work')", {kMe});
  ASSERT_TRUE(r) << r.error().message();
  const int64_t cal = r->last_insert_id;
  const int64_t base = 1714521600;  // 2024-05-01 00:00 UTC
  // Lengths include an end before the start, an empty event, and one second either side of exactly
  // a day, where an off-by-one between the two ranges would show.
  const int64_t lengths[] = {-7200, 0, 1, 3600, 86399, 86400, 86401, 3 * 86400, 40 * 86400};
  std::vector<int64_t> starts;
  for (int64_t off = -45 * 86400; off <= 2 * 86400; off += 86400) starts.push_back(base + off);
  // The step of 5,417 seconds is not a whole number of minutes, so the starts drift through the
  // day instead of hitting the same clock times.
  for (int64_t off = -2 * 86400; off <= 2 * 86400; off += 5400 + 17) starts.push_back(base + off);
  const int64_t nows[] = {base + 15 * 3600, base + 23 * 3600 + 59 * 60 + 59, base};
  // With length 86400 such an event ends exactly at "now" and counts; with 86399 it ended a second
  // earlier and does not.
  for (int64_t now : nows) starts.push_back(now - 86400);  // exactly a day before a "now"
  db::Args rows;
  std::string values;
  for (int64_t st : starts)
    for (int64_t len : lengths) {
      // Builds one multi-row insert. Each tuple has four placeholders, so the arguments must be
      // appended in the same order and number.
      values += values.empty() ? "(?, 'e', ?, ?, ?)" : ", (?, 'e', ?, ?, ?)";
      rows.insert(rows.end(), {cal, Time::from_unix(st), Time::from_unix(st + len), kMe});
    }
  // An event stored without a start (the zero time) that has not ended.
  values += ", (?, 'e', ?, ?, ?)";
  rows.insert(rows.end(), {cal, Time{}, Time::from_unix(base + 40 * 86400), kMe});
  ASSERT_TRUE(pool().exec("INSERT INTO calendar_events (calendar_id, title, start_at, end_at, created_by) VALUES " + values,
                          rows));
  for (int64_t at : nows)
    for (int east : {0, 10 * 3600, -5 * 3600}) {
      const Time now = Time::from_unix(at, east);
      auto n = CountTodaysUpcomingEvents(kMe, now);
      ASSERT_TRUE(n) << n.error().message();
      // Shifts to local seconds, cuts to the start of the day, then shifts back. At 00:00 UTC on 1
      // May with offset -18000 the local day is 30 April, and its last second is 04:59:59 UTC on 1
      // May.
      const int64_t local_day = (at + east) / 86400 * 86400;
      const Time end = Time::from_unix(local_day + 86399 - east, east);
      // The reference can ignore sharing and display settings because the events inserted here
      // belong to one calendar owned by kMe.
      auto want = pool().query_row(
          "SELECT COUNT(*) FROM calendar_events WHERE calendar_id = ? AND start_at <= ? AND end_at >= ?",
          {cal, end, now.whole_seconds()});
      ASSERT_TRUE(want) << want.error().message();
      int64_t expected = 0;
      ASSERT_TRUE(want->scan(expected));
      // Guards against an empty comparison, where both counts would agree at zero.
      EXPECT_GT(expected, 0);
      EXPECT_EQ(*n, expected) << "now " << at << " offset " << east;
    }
}

// A parameterised suite does not run until it is instantiated, so a new fixture class needs its
// own line here.
MQ_DB_ENGINES(SyncCursor);
MQ_DB_ENGINES(InboxReconcile);
MQ_DB_ENGINES(SmallStores);
MQ_DB_ENGINES(TodaysEvents);

}  // namespace
}  // namespace mq::mail
