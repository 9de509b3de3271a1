/*
 * Tests the outbox table that queues IMAP operations, following a job through its status values. A
 * claim turns a pending job, or a failed one whose back-off has passed, into processing; it is
 * then marked done or failed, and a requeue returns processing jobs to pending. Tests enter jobs
 * through EnqueueOutbox, or plant rows directly when they need a particular age, status or retry
 * count. Cleanup and the check for pending moves read the same rows.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <vector>

#include "mail/jobs.h"
#include "queue_fixture.h"

namespace mq::mail {
namespace {

using namespace std::chrono_literals;
using test::kOwnerA;
using test::kOwnerB;
using test::operator+;
using test::operator-;

class OutboxQueue : public test::QueueTest {
 protected:
  // Inserts a job row as a test state needs it.
  int64_t put(const std::string& status, int retries, std::optional<Time> started, Time created,
              const std::string& op = kOpSetSeen, const std::string& ids = "[1]",
              const std::string& email = kOwnerA) {
    // bool_val is fixed at 1, and an empty start time is stored as NULL. done_at is not set here,
    // so a test that needs it must update the row afterwards.
    auto r = pool().exec(
        "INSERT INTO imap_outbox (email, op, message_ids, bool_val, status, retries, created_at, started_at) "
        "VALUES (?, ?, ?, 1, ?, ?, ?, ?)",
        {email, op, ids, status, retries, created, started});
    EXPECT_TRUE(r) << r.error().message();
    return r ? r->last_insert_id : 0;
  }
  std::string status_of(int64_t id) { return value("SELECT status FROM imap_outbox WHERE id = ?", {id}); }
};

TEST_P(OutboxQueue, ClaimsOldestFirstAndNeverOffersAClaimedJobAgain) {
  Time now = db_now();
  // Inserted in the order middle, newest, oldest, so claiming by id instead of by creation time
  // would give a different sequence.
  int64_t middle = put("pending", 0, std::nullopt, now - 2min);
  int64_t newest = put("pending", 0, std::nullopt, now - 1min, kOpMoveToArchive, "[7,3]", kOwnerB);
  int64_t oldest = put("pending", 0, std::nullopt, now - 3min);

  // None of the claimed jobs is marked done, so three distinct ids in a row show that a job in
  // processing is not handed out again.
  std::vector<int64_t> order;
  for (int i = 0; i < 3; ++i) {
    auto job = ClaimNextOutboxJob();
    ASSERT_TRUE(job) << job.error().message();
    ASSERT_TRUE(job->has_value());
    order.push_back((*job)->ID);
    EXPECT_EQ(status_of((*job)->ID), "processing");
    // This row alone has its own owner, operation and id list, so it is the one that shows whether
    // the columns are decoded into the right fields.
    if ((*job)->ID == newest) {
      EXPECT_EQ((*job)->Email, kOwnerB);
      EXPECT_EQ((*job)->Op, "move_to_archive");
      EXPECT_EQ((*job)->MessageIDs, (std::vector<int64_t>{7, 3}));
      EXPECT_TRUE((*job)->BoolVal);
      EXPECT_EQ((*job)->Retries, 0);
    }
  }
  EXPECT_EQ(order, (std::vector<int64_t>{oldest, middle, newest}));
  auto none = ClaimNextOutboxJob();
  ASSERT_TRUE(none) << none.error().message();
  // An exhausted queue is a success with an empty optional, not an error.
  EXPECT_FALSE(none->has_value());
  // The claim stamped its time.
  EXPECT_EQ(value("SELECT COUNT(*) FROM imap_outbox WHERE started_at IS NULL"), "0");
}

TEST_P(OutboxQueue, IdListsAreStoredCompactAndAnAbsentListAsNull) {
  struct Case {
    std::optional<std::vector<int64_t>> ids;
    std::string stored;
  };
  // 9007199254740993 is 2^53 + 1, which a double cannot represent, so a detour through floating
  // point would change it. An empty list and an absent one are stored differently, yet both come
  // back from a claim as an empty vector.
  const std::vector<Case> cases = {
      {std::vector<int64_t>{3, 1, 2}, "[3,1,2]"},
      {std::vector<int64_t>{9007199254740993}, "[9007199254740993]"},
      {std::vector<int64_t>{}, "[]"},
      {std::nullopt, "null"},
  };
  for (const auto& c : cases) {
    // The queries below have no WHERE clause, so the table must hold only the current case's row.
    ASSERT_TRUE(pool().exec("DELETE FROM imap_outbox"));
    ASSERT_TRUE(EnqueueOutbox(kOwnerA, kOpEmptyTrash, c.ids, false));
    EXPECT_EQ(value("SELECT message_ids FROM imap_outbox"), c.stored);
    EXPECT_EQ(values("SELECT status, retries, bool_val FROM imap_outbox"), "pending/0/0");
    auto job = ClaimNextOutboxJob();
    ASSERT_TRUE(job && job->has_value()) << c.stored;
    EXPECT_EQ((*job)->MessageIDs, c.ids.value_or(std::vector<int64_t>{})) << c.stored;
    EXPECT_EQ((*job)->Op, "empty_trash");
  }
}

TEST_P(OutboxQueue, FailedJobsWaitForTheirBackOffAndTheFifthFailureIsFinal) {
  struct Case {
    int retries;
    int seconds_since_start;
    bool claimable;
  };
  // The wait doubles with each failure: 10, 20, 40 and 80 seconds for 1 to 4 retries, counted from
  // started_at. Each limit is tested one second short and exactly on time. With 5 retries the job
  // stays unclaimable however long ago it started.
  const std::vector<Case> cases = {
      {1, 9, false},  {1, 10, true},  {2, 19, false}, {2, 20, true},      {3, 39, false},
      {3, 40, true},  {4, 79, false}, {4, 80, true},  {5, 100000, false},
  };
  for (const auto& c : cases) {
    bool claimed = false;
    // The cases are one second apart, so the planted start time and the claim must not drift by a
    // second. An ASSERT inside the lambda leaves only the lambda, which is why the result travels
    // out through claimed.
    ASSERT_TRUE(within_one_second([&](Time now) {
      ASSERT_TRUE(pool().exec("DELETE FROM imap_outbox"));
      put("failed", c.retries, now - std::chrono::seconds(c.seconds_since_start), now - 1h);
      auto job = ClaimNextOutboxJob();
      ASSERT_TRUE(job) << job.error().message();
      claimed = job->has_value();
    }));
    EXPECT_EQ(claimed, c.claimable) << "retries " << c.retries << ", " << c.seconds_since_start << " s";
  }
}

TEST_P(OutboxQueue, FailedJobWithoutStartTimeIsNeverClaimedAndDoesNotHoldBackYoungerJobs) {
  Time now = db_now();
  // With no start time there is nothing to count a back-off from. This row and the next are older
  // than the pending one, so a claim that looked only at the oldest row would come back empty.
  put("failed", 1, std::nullopt, now - 2h);
  put("failed", 0, now - 1s, now - 90min);  // waiting for its back-off
  int64_t young = put("pending", 0, std::nullopt, now - 1min);
  auto job = ClaimNextOutboxJob();
  ASSERT_TRUE(job && job->has_value());
  EXPECT_EQ((*job)->ID, young);
  // With the pending job taken, only the two failed ones remain, and neither may be offered.
  job = ClaimNextOutboxJob();
  ASSERT_TRUE(job);
  EXPECT_FALSE(job->has_value());
}

TEST_P(OutboxQueue, DoneAndFailedRecordTheOutcome) {
  ASSERT_TRUE(EnqueueOutbox(kOwnerA, kOpSetFlagged, std::vector<int64_t>{5}, true));
  auto job = ClaimNextOutboxJob();
  ASSERT_TRUE(job && job->has_value());
  int64_t id = (*job)->ID;
  // Kept to show that recording a failure leaves the start time alone; the back-off runs from the
  // start of the attempt, not from its end.
  std::string started = value("SELECT started_at FROM imap_outbox WHERE id = ?", {id});

  ASSERT_TRUE(MarkOutboxFailed(id, "imap: connection refused"));
  EXPECT_EQ(values("SELECT status, retries, error FROM imap_outbox WHERE id = ?", {id}),
            "failed/1/imap: connection refused");
  EXPECT_EQ(value("SELECT started_at FROM imap_outbox WHERE id = ?", {id}), started);
  // Within its 10 s back-off the job is not offered.
  auto again = ClaimNextOutboxJob();
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->has_value());

  // The job is in the failed state at this point, and marking it done is still accepted. Doing so
  // clears the earlier error text and stamps done_at.
  ASSERT_TRUE(MarkOutboxDone(id));
  EXPECT_EQ(value("SELECT status FROM imap_outbox WHERE id = ?", {id}), "done");
  EXPECT_EQ(value("SELECT COUNT(*) FROM imap_outbox WHERE id = ? AND error IS NULL AND done_at IS NOT NULL", {id}),
            "1");
  // A job that is gone is no error.
  EXPECT_TRUE(MarkOutboxDone(id + 100));
  EXPECT_TRUE(MarkOutboxFailed(id + 100, "x"));
  // Marking an unknown id must not create a row either.
  EXPECT_EQ(count("imap_outbox"), 1);
}

TEST_P(OutboxQueue, UndecodableIdListEndsTheClaimAndLeavesTheJobProcessing) {
  // Valid JSON (the MariaDB column refuses anything else), but not a list of ids.
  for (const std::string ids : {R"({"ids":[1]})", R"([1,"2"])", R"([1.5])", R"("1,2")"}) {
    ASSERT_TRUE(pool().exec("DELETE FROM imap_outbox"));
    int64_t id = put("pending", 0, std::nullopt, db_now(), kOpSetSeen, ids);
    auto job = ClaimNextOutboxJob();
    // Fatal on purpose, since the next line reads the error, which exists only when the claim
    // failed.
    ASSERT_FALSE(job) << ids;
    EXPECT_TRUE(job.error().message().starts_with("unmarshal message_ids: ")) << job.error().message();
    // The claim has already moved the row to processing when decoding fails, so the job is not
    // offered again until something requeues it.
    EXPECT_EQ(status_of(id), "processing") << ids;
  }
}

TEST_P(OutboxQueue, RequeueAfterRestartKeepsRetriesAndTouchesOnlyProcessingJobs) {
  Time now = db_now();
  int64_t a = put("processing", 3, now - 1min, now - 1h);
  // Belongs to the other owner, because the requeue covers all owners; together with the first row
  // it makes the expected count of 2.
  int64_t b = put("processing", 0, now - 1min, now - 1h, kOpSetSeen, "[2]", kOwnerB);
  int64_t failed = put("failed", 2, now - 1min, now - 1h);
  int64_t done = put("done", 0, now - 1min, now - 1h);
  auto n = RequeueOrphanedJobs();
  ASSERT_TRUE(n) << n.error().message();
  EXPECT_EQ(*n, 2);
  EXPECT_EQ(values("SELECT status, retries FROM imap_outbox WHERE id = ?", {a}), "pending/3");
  EXPECT_EQ(status_of(b), "pending");
  EXPECT_EQ(status_of(failed), "failed");
  EXPECT_EQ(status_of(done), "done");
  auto job = ClaimNextOutboxJob();
  ASSERT_TRUE(job && job->has_value());
  // The two requeued jobs and the failed one share a creation time, and the failed job is past its
  // 20 s back-off, so all three can be claimed. The test expects the first inserted, recognisable
  // by its 3 retries.
  EXPECT_EQ((*job)->Retries, 3);
}

TEST_P(OutboxQueue, CleanupRemovesOnlyOldFinishedJobs) {
  Time now = db_now();
  // Plants a done job whose created, started and finished times all lie the given span in the
  // past.
  auto finished = [&](std::chrono::hours ago) {
    int64_t id = put("done", 0, now - ago, now - ago);
    EXPECT_TRUE(pool().exec("UPDATE imap_outbox SET done_at = ? WHERE id = ?", {now - ago, id}));
    return id;
  };
  // 31 and 29 days lie on either side of the 30-day limit passed to the cleanup.
  int64_t old_done = finished(31 * 24h);
  int64_t recent_done = finished(29 * 24h);
  // Far older than the limit, but a failed job is kept even after its fifth and final failure, as
  // is a pending one.
  int64_t old_failed = put("failed", 5, now - 400 * 24h, now - 400 * 24h);
  int64_t old_pending = put("pending", 0, std::nullopt, now - 400 * 24h);
  auto n = CleanupOldOutboxJobs(30);
  ASSERT_TRUE(n) << n.error().message();
  EXPECT_EQ(*n, 1);
  EXPECT_EQ(value("SELECT COUNT(*) FROM imap_outbox WHERE id = ?", {old_done}), "0");
  EXPECT_EQ(status_of(recent_done), "done");
  EXPECT_EQ(status_of(old_failed), "failed");
  EXPECT_EQ(status_of(old_pending), "pending");
}

TEST_P(OutboxQueue, PendingMoveOpsCountOnlyLiveMovesOfTheOwner) {
  struct Case {
    std::string op;
    std::string status;
    int retries;
    std::string owner;
    bool pending;
  };
  // A failed move still counts at 4 retries because it will be tried again, but not at 5, when the
  // failure is final. Flag changes and emptying the trash are not moves, and the last row belongs
  // to another owner.
  const std::vector<Case> cases = {
      {kOpMoveToArchive, "pending", 0, kOwnerA, true},
      {kOpMoveToTrash, "processing", 0, kOwnerA, true},
      {kOpMoveToJunk, "failed", 4, kOwnerA, true},
      {kOpMoveToInbox, "pending", 0, kOwnerA, true},
      {kOpMoveToTrash, "failed", 5, kOwnerA, false},
      {kOpMoveToTrash, "done", 0, kOwnerA, false},
      {kOpSetSeen, "pending", 0, kOwnerA, false},
      {kOpSetFlagged, "processing", 0, kOwnerA, false},
      {kOpEmptyTrash, "pending", 0, kOwnerA, false},
      {kOpMoveToArchive, "pending", 0, kOwnerB, false},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(pool().exec("DELETE FROM imap_outbox"));
    put(c.status, c.retries, db_now(), db_now(), c.op, "[1]", c.owner);
    // The question is put for kOwnerA in each case, even where the row was planted for kOwnerB.
    EXPECT_EQ(HasPendingMoveOps(kOwnerA), c.pending) << c.op << " " << c.status << " " << c.retries << " " << c.owner;
  }
}

TEST_P(OutboxQueue, PendingMoveOpsAnswersTrueWhenItCannotCount) {
  // Renaming the table makes the count query fail, and the function returns a plain bool, so true
  // has to stand for "unknown" as well as "pending".
  ASSERT_TRUE(pool().exec("ALTER TABLE imap_outbox RENAME TO imap_outbox_away"));
  // Not fatal, so the table gets its name back below even if this check fails.
  EXPECT_TRUE(HasPendingMoveOps(kOwnerA));
  ASSERT_TRUE(pool().exec("ALTER TABLE imap_outbox_away RENAME TO imap_outbox"));
}

MQ_DB_ENGINES(OutboxQueue);

}  // namespace
}  // namespace mq::mail
