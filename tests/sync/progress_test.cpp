/*
 * Drives the progress tracker through synchronisation runs under a fake clock and checks its
 * snapshots, partly as exact JSON text. Start opens a user's record, the mailbox calls fill it,
 * and Finish closes it with an optional error. A mailbox announced before Start is refused. Time
 * moves only when a test advances the clock, so start, end and duration can be compared exactly.
 */
#include "sync/progress.h"

#include <gtest/gtest.h>


#include "core/json.h"

namespace mq::sync {
namespace {

// 2024-05-01T08:00:00Z
Time t0() { return Time::from_unix(1714550400); }

class Tracker : public ::testing::Test {
 protected:
  // Snapshot times are written in the server's zone; here one off UTC.
  static std::string dump(const UserProgressSnapshot& s) {
    // The zone is 05:30 ahead of UTC, so 08:00Z is written as 13:30+05:30. The unset finish time
    // keeps its "Z".
    return json::dump(ToJSON(s, date::locate_zone("Asia/Kolkata")));
  }
  // Declared before the tracker, which is constructed from it; members are initialised in the
  // order of their declaration.
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>(t0());
  ProgressTracker tracker{clock};
};

TEST_F(Tracker, SnapshotJSONWhileActiveAndAfterAnError) {
  EXPECT_FALSE(tracker.Snapshot("u@x"));
  EXPECT_FALSE(tracker.AddMailbox("u@x", "INBOX", 3));  // no record yet
  tracker.Start("u@x");
  EXPECT_TRUE(tracker.IsActive("u@x"));
  auto empty = tracker.Snapshot("u@x");
  ASSERT_TRUE(empty);
  EXPECT_EQ(dump(*empty),
            R"({"email":"u@x","active":true,"phase":"discovery","startedAt":"2024-05-01T13:30:00+05:30",)"
            R"("finishedAt":"0001-01-01T00:00:00Z","durationSec":0,"mailboxes":null,"totalMessages":0,)"
            R"("syncedMessages":0,"pct":0})");

  tracker.AddMailbox("u@x", "INBOX", 0);
  tracker.AddMailbox("u@x", "Sent", 0);
  tracker.AddMailbox("u@x", "INBOX", 3);  // re-announced: keeps its place, starts over
  tracker.SetUserPhase("u@x", "syncing");
  tracker.SetPhase("u@x", "INBOX", "syncing");
  for (int i = 0; i < 4; ++i) tracker.Inc("u@x", "INBOX");  // no upper bound while active
  tracker.MailboxError("u@x", "Sent", "status Sent: NO gone");
  tracker.Inc("u@x", "Nope");  // unknown folder: nothing
  clock->advance(std::chrono::milliseconds(1500));
  auto active = tracker.Snapshot("u@x");
  ASSERT_TRUE(active);
  // INBOX has 4 of 3 and Sent adds 0 to both sums, so the share is above 100. This comparison
  // tolerates a tiny rounding difference, but the JSON text below fixes the last digits, so
  // dividing and multiplying in another order can break it.
  EXPECT_DOUBLE_EQ(active->Pct, 400.0 / 3.0);
  EXPECT_EQ(dump(*active),
            R"({"email":"u@x","active":true,"phase":"syncing","startedAt":"2024-05-01T13:30:00+05:30",)"
            R"("finishedAt":"0001-01-01T00:00:00Z","durationSec":1.5,"mailboxes":[)"
            R"({"mailbox":"INBOX","total":3,"synced":4,"phase":"syncing"},)"
            R"({"mailbox":"Sent","total":0,"synced":0,"phase":"error","lastError":"status Sent: NO gone"}],)"
            R"("totalMessages":3,"syncedMessages":4,"pct":133.33333333333331})");

  clock->advance(std::chrono::microseconds(250));
  // An error sets the run's phase to "error" and the percentage to 100 whatever the counts say.
  // INBOX keeps the phase "syncing" it had. The duration is 1500 ms plus 250 µs, written as
  // 1.50025.
  tracker.Finish("u@x", std::string("list mailboxes: BYE"));
  clock->advance(std::chrono::hours(1));  // a finished run's duration stays put
  auto done = tracker.Snapshot("u@x");
  ASSERT_TRUE(done);
  EXPECT_FALSE(tracker.IsActive("u@x"));
  EXPECT_EQ(dump(*done),
            R"({"email":"u@x","active":false,"phase":"error","startedAt":"2024-05-01T13:30:00+05:30",)"
            R"("finishedAt":"2024-05-01T13:30:01.50025+05:30","durationSec":1.50025,)"
            R"("lastError":"list mailboxes: BYE","mailboxes":[)"
            R"({"mailbox":"INBOX","total":3,"synced":4,"phase":"syncing"},)"
            R"({"mailbox":"Sent","total":0,"synced":0,"phase":"error","lastError":"status Sent: NO gone"}],)"
            R"("totalMessages":3,"syncedMessages":4,"pct":100})");

  tracker.Start("u@x");  // a new run replaces the record
  auto again = tracker.Snapshot("u@x");
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->Mailboxes.empty());
  EXPECT_EQ(again->Phase, "discovery");
  tracker.Finish("u@x", std::nullopt);
  EXPECT_EQ(tracker.Snapshot("u@x")->Phase, "done");
}

TEST_F(Tracker, SyncedToTotalAndPercent) {
  tracker.Start("u@x");
  tracker.AddMailbox("u@x", "A", 10);
  tracker.AddMailbox("u@x", "B", 30);
  tracker.Inc("u@x", "A");
  // B jumps to its total of 30 and A has 1, so 31 of 40 messages make 77.5 percent.
  tracker.SetSyncedToTotal("u@x", "B");
  auto s = tracker.Snapshot("u@x");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->TotalMessages, 40);
  EXPECT_EQ(s->SyncedMessages, 31);
  EXPECT_EQ(json::dump(json::Value(s->Pct)), "77.5");
}

}  // namespace
}  // namespace mq::sync
