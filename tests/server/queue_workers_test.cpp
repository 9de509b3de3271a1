/*
 * Tests the background loops and queue workers without waiting out their real delays. A scripted
 * sleeper takes the place of the clock and a recording service takes the place of the work, so a
 * test can let a loop pass a known number of delays, wait until it is held, and only then compare
 * what was recorded. Stopping goes through the stop token, which is also what releases a held
 * sleeper.
 */
#include "server/queue_workers.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "core/log.h"
#include "db/switch.h"

namespace mq::server {
namespace {

using namespace std::chrono_literals;

// Lets the first `free` delays pass at once, then holds every caller until
// its stop token fires. Records each requested delay.
class StepSleeper : public Sleeper {
 public:
  explicit StepSleeper(int free) : free_(free) {}
  bool sleep_for(std::chrono::milliseconds d, std::stop_token stop) override {
    std::unique_lock lock(mu_);
    delays_.push_back(d);
    cv_.notify_all();
    if (free_ > 0) {
      --free_;
      return !stop.stop_requested();
    }
    // Counts arrivals and is not lowered when a caller leaves, so wait_held still succeeds after a
    // stop. The delay was recorded under the same lock, so a test that has seen the count also
    // sees the delay that led to it.
    ++held_;
    cv_.notify_all();
    // The predicate is constantly false, so a notification meant for wait_held merely causes
    // another check and the stop token alone ends the wait. The overload with a stop token exists
    // on condition_variable_any, not on the plain condition_variable.
    cv_.wait(lock, stop, [] { return false; });
    return false;
  }
  // Waits until `n` callers are held.
  bool wait_held(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 5s, [&] { return held_ >= n; });
  }
  std::vector<std::chrono::milliseconds> delays() {
    std::lock_guard lock(mu_);
    return delays_;
  }

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  int free_;
  int held_ = 0;
  std::vector<std::chrono::milliseconds> delays_;
};

class LoopServices : public Services {
 public:
  void OutboxRound(std::stop_token) override { note("outbox round"); }
  void SchedulerRound(std::stop_token) override { note("scheduler round"); }
  void CleanExpiredChallenges() override { note("challenges"); }
  void CleanupRelay() override { note("relay"); }
  void PruneClusterNodes() override { note("nodes"); }
  Result<int64_t> CleanupOldOutboxJobs(int days) override {
    note("outbox " + std::to_string(days));
    return 5;
  }
  Result<int64_t> CleanupOldScheduledEmails(int days) override {
    note("scheduled " + std::to_string(days));
    // One cleanup succeeds with a count and the other fails, so a single test covers both the
    // success line and the error line in the log.
    return fail("locked");
  }
  void note(std::string s) {
    std::lock_guard lock(mu);
    calls.push_back(std::move(s));
  }
  std::vector<std::string> recorded() {
    std::lock_guard lock(mu);
    return calls;
  }
  std::mutex mu;
  std::vector<std::string> calls;
};

TEST(WorkerLoopsTest, MaintenanceTicksAfterItsIntervalInOrder) {
  auto sleeper = std::make_shared<StepSleeper>(1);  // one tick, then hold
  LoopServices svc;
  TaskRunner runner(sleeper);
  StartMaintenanceLoop(runner, svc);
  ASSERT_TRUE(sleeper->wait_held(1));
  // With one free delay the loop sleeps, runs its round, then is held in the second sleep. That
  // gives exactly one set of calls but two recorded delays.
  EXPECT_EQ(svc.recorded(), (std::vector<std::string>{"challenges", "relay", "nodes"}));
  // The first tick comes one interval after the start.
  EXPECT_EQ(sleeper->delays(), (std::vector<std::chrono::milliseconds>{300s, 300s}));
  EXPECT_TRUE(runner.stop(5s));
}

TEST(WorkerLoopsTest, CleanupLoopsRunDailyAndLog) {
  // One sleeper per loop, so each loop gets exactly one run.
  auto outbox_sleeper = std::make_shared<StepSleeper>(1);
  auto scheduler_sleeper = std::make_shared<StepSleeper>(1);
  LoopServices svc;
  TaskRunner outbox_runner(outbox_sleeper), scheduler_runner(scheduler_sleeper);
  log::Capture logs;
  StartOutboxCleanupLoop(outbox_runner, svc, 30);
  StartSchedulerCleanupLoop(scheduler_runner, svc, 30);
  ASSERT_TRUE(outbox_sleeper->wait_held(1));
  ASSERT_TRUE(scheduler_sleeper->wait_held(1));
  auto calls = svc.recorded();
  // The two loops run on separate runners, so either may record first; sorting removes that order
  // from the comparison.
  std::sort(calls.begin(), calls.end());
  EXPECT_EQ(calls, (std::vector<std::string>{"outbox 30", "scheduled 30"}));
  EXPECT_TRUE(logs.contains("[outbox] cleaned up 5 old completed jobs"));
  EXPECT_TRUE(logs.contains("[scheduler] cleanup error: locked"));
  // The first run comes a day after the start.
  for (auto& sl : {outbox_sleeper, scheduler_sleeper}) {
    EXPECT_EQ(sl->delays(), (std::vector<std::chrono::milliseconds>{24h, 24h}));
  }
  EXPECT_TRUE(outbox_runner.stop(5s));
  EXPECT_TRUE(scheduler_runner.stop(5s));
}

TEST(QueueWorkerTest, StopsWithItsParentContext) {
  // No free delay at all: the worker runs its round before it first sleeps, so the count is
  // already 1 when it is held.
  auto sleeper = std::make_shared<StepSleeper>(0);
  std::atomic<int> rounds{0};
  QueueWorker::Spec spec;
  spec.tag = "outbox";
  spec.round = [&](std::stop_token) { ++rounds; };
  QueueWorker w(spec, sleeper);
  TaskRunner runner(sleeper);
  std::stop_source parent;
  w.Start(parent.get_token(), runner);
  ASSERT_TRUE(sleeper->wait_held(1));
  EXPECT_EQ(rounds, 1);
  parent.request_stop();
  log::Capture logs;
  EXPECT_TRUE(w.Stop(5s));
  EXPECT_TRUE(logs.contains("[outbox] worker stopped gracefully"));
}

TEST(QueueWorkerTest, BothQueuesWaitWhileADatabaseMoveRuns) {
  for (bool moving : {true, false}) {
    db::SetMaintenance(moving);
    // One round each, then every worker waits; the scheduler's first round
    // comes after its first delay.
    auto outbox_sleeper = std::make_shared<StepSleeper>(0);
    auto scheduler_sleeper = std::make_shared<StepSleeper>(1);
    LoopServices svc;
    TaskRunner runner;
    log::Capture quiet;
    auto outbox = NewOutboxWorker(svc, outbox_sleeper);
    auto scheduler = NewSchedulerWorker(svc, scheduler_sleeper);
    std::stop_source parent;
    outbox->Start(parent.get_token(), runner);
    scheduler->Start(parent.get_token(), runner);
    ASSERT_TRUE(outbox_sleeper->wait_held(1));
    ASSERT_TRUE(scheduler_sleeper->wait_held(1));
    auto calls = svc.recorded();
    std::sort(calls.begin(), calls.end());
    if (moving) {
      // The streamed part is evaluated only when the check fails, and then the list has at least
      // one element, so front() is valid there.
      EXPECT_TRUE(calls.empty()) << calls.front();
    } else {
      EXPECT_EQ(calls, (std::vector<std::string>{"outbox round", "scheduler round"}));
    }
    parent.request_stop();
    EXPECT_TRUE(outbox->Stop(5s));
    EXPECT_TRUE(scheduler->Stop(5s));
    // Each loop says it ends under its own tag; the IMAP jobs tick every 500 ms.
    EXPECT_TRUE(quiet.contains("[outbox] worker shutting down"));
    EXPECT_TRUE(quiet.contains("[scheduler] worker shutting down"));
    // Each sleeper records one delay more than its free count: 0 free gives one entry of 500 ms, 1
    // free gives two entries of 10 s.
    EXPECT_EQ(outbox_sleeper->delays(), std::vector<std::chrono::milliseconds>{500ms});
    EXPECT_EQ(scheduler_sleeper->delays(), (std::vector<std::chrono::milliseconds>{10s, 10s}));
  }
  db::SetMaintenance(false);
}

TEST(QueueWorkerTest, StopWithoutStartIsHarmless) {
  // The round is left unset because Start is not called here; Stop has to return true within 10 ms
  // with no loop to wait for.
  QueueWorker::Spec spec;
  spec.tag = "scheduler";
  QueueWorker w(spec, real_sleeper());
  EXPECT_TRUE(w.Stop(10ms));
}

}  // namespace
}  // namespace mq::server
