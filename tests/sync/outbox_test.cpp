// The IMAP job worker's round on both engines: the claim, the op table, the
// outcome and the retry back-off. The IMAP operations themselves are tested
// against Dovecot in imap_ops_test.cpp; here the mail server is a closed
// port or a silent listener.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include <fmt/format.h>

#include "core/log.h"
#include "db/switch.h"
#include "mail/jobs.h"
#include "mail/queue_fixture.h"
#include "server/module_services.h"
#include "server/queue_workers.h"
#include "sync/outbox.h"

namespace mq::sync {
namespace {

using namespace std::chrono_literals;
using test::operator-;

// A port nothing listens on (bound, never listening, then closed).
int closed_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // The port stays 0 here, so bind picks a free one and getsockname has to be asked which it was.
  // The answer is in network byte order, hence ntohs at the end.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// Records the delays asked for; each returns at once unless `hold` is set,
// then it waits for the stop token.
class RecordingSleeper : public Sleeper {
 public:
  // Returns true when the wait ran its course and false when it was stopped. The delay is recorded
  // and announced before `hold` is looked at, so a test can see that the worker has reached its
  // wait while the worker is still held there.
  bool sleep_for(std::chrono::milliseconds d, std::stop_token stop) override {
    std::unique_lock lock(mu_);
    delays_.push_back(d);
    cv_.notify_all();
    if (!hold) return !stop.stop_requested();
    // The predicate is constantly false, so a held wait ends through the stop token and in no
    // other way.
    cv_.wait(lock, stop, [] { return false; });
    return false;
  }
  // Gives up after 10 s and returns false, so a worker that does not reach its wait fails the test
  // instead of hanging it.
  bool wait_for_delays(size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 10s, [&] { return delays_.size() >= n; });
  }
  std::vector<std::chrono::milliseconds> delays() {
    std::lock_guard lock(mu_);
    return delays_;
  }
  // Atomic because the test thread writes it while the worker's thread may be reading it. A test
  // that wants the loop to halt at its first wait sets it before Start.
  std::atomic<bool> hold{false};

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::vector<std::chrono::milliseconds> delays_;
};

// Most cases call round() on the test's own thread and read the row as soon as it returns. Two
// cases start the real worker on a TaskRunner, where the sleeper is shared with the worker's
// thread.
class OutboxWorker : public test::QueueTest {
 protected:
  void SetUp() override {
    QueueTest::SetUp();
    // A failed ASSERT in the base SetUp returns from that function alone, so it has to be checked
    // for here.
    if (HasFatalFailure()) return;
    // Set before EncryptPassword, and left in cfg so that the worker decrypts the stored password
    // with the key it was encrypted with.
    cfg.EncryptionKey = std::string(32, 'e');
    cfg.IMAPHost = "127.0.0.1";
    cfg.IMAPPort = closed_port();
    cfg.IMAPTLS = false;
    auto enc = cfg.EncryptPassword("secret");
    ASSERT_TRUE(enc);
    ASSERT_TRUE(pool().exec("UPDATE users SET encrypted_password = ? WHERE email = ?", {*enc, test::kOwnerA}));
  }
  void TearDown() override {
    // The switch outlives the fixture object. A case that fails between turning it on and off
    // would otherwise leave it on for the next case.
    db::SetMaintenance(false);
    QueueTest::TearDown();
  }

  // The new row has the highest id, which is how its id is found. That holds as long as nothing
  // else adds jobs between the insert and the SELECT.
  int64_t enqueue(const std::string& email, const std::string& op, std::optional<std::vector<int64_t>> ids) {
    EXPECT_TRUE(mail::EnqueueOutbox(email, op, ids, false));
    return std::stoll(value("SELECT MAX(id) FROM imap_outbox"));
  }
  std::string state(int64_t id) { return values("SELECT status, retries, error FROM imap_outbox WHERE id = ?", {id}); }
  void round() { processOne(cfg, sleeper); }

  config::Config cfg;
  RecordingSleeper sleeper;
};

// The last part is the counter-check: empty_trash has no id list to be empty, and on the same
// closed port it fails with a connect error. This shows that the port would have failed the other
// ops had they connected.
TEST_P(OutboxWorker, EmptyIdListsEndDoneWithoutAConnection) {
  // The mail server's port is closed: any connection attempt would fail the job.
  for (const char* op : {mail::kOpMoveToTrash, mail::kOpMoveToArchive, mail::kOpMoveToJunk, mail::kOpMoveToInbox,
                         mail::kOpSetSeen, mail::kOpSetFlagged, mail::kOpPurgeMessages}) {
    SCOPED_TRACE(op);
    int64_t id = enqueue(test::kOwnerA, op, std::vector<int64_t>{});
    log::Capture logs;
    round();
    EXPECT_EQ(state(id), "done/0/");
    EXPECT_TRUE(logs.contains(fmt::format("[outbox] processing job #{}: {} for {} (0 messages, bool=false)", id, op,
                                          test::kOwnerA)));
    EXPECT_TRUE(logs.contains(fmt::format("[outbox] job #{} completed", id)));
  }
  // empty_trash always connects.
  int64_t id = enqueue(test::kOwnerA, mail::kOpEmptyTrash, std::nullopt);
  round();
  EXPECT_TRUE(value("SELECT error FROM imap_outbox WHERE id = ?", {id}).starts_with("imap connect: "))
      << state(id);
}

TEST_P(OutboxWorker, UnknownOwnerFailsAndIsRetriedFourTimesWithGrowingWaits) {
  int64_t id = enqueue("x", mail::kOpMoveToTrash, std::vector<int64_t>{1});
  log::Capture logs;
  round();
  EXPECT_EQ(state(id), "failed/1/user not found: x");
  EXPECT_TRUE(logs.contains(fmt::format("[outbox] job #{} failed: user not found: x", id)));
  EXPECT_FALSE(logs.contains(fmt::format("[outbox] job #{} completed", id)));
  // After failure n the job waits 5 * 2^n seconds from its last claim.
  for (int retries = 1; retries <= 4; ++retries) {
    // 5 << retries gives 10, 20, 40 and 80 seconds for retries 1 to 4.
    const int wait = 5 << retries;
    SCOPED_TRACE(wait);
    // One second short of the wait, so the round must leave the row as it is. With so small a
    // margin the update and the round have to fall within one second, or the job would become due.
    ASSERT_TRUE(within_one_second([&](Time now) {
      ASSERT_TRUE(pool().exec("UPDATE imap_outbox SET started_at = ?, retries = ?, status = 'failed' WHERE id = ?",
                              {now - std::chrono::seconds(wait - 1), retries, id}));
      round();
    }));
    EXPECT_EQ(state(id), fmt::format("failed/{}/user not found: x", retries)) << "claimed before its wait";
    // Exactly the full wait, which is already enough: the job runs, fails again and its count goes
    // up by one. The update rewrites the status and the count too, so this half does not depend on
    // the one before.
    ASSERT_TRUE(within_one_second([&](Time now) {
      ASSERT_TRUE(pool().exec("UPDATE imap_outbox SET started_at = ?, retries = ?, status = 'failed' WHERE id = ?",
                              {now - std::chrono::seconds(wait), retries, id}));
      round();
    }));
    EXPECT_EQ(state(id), fmt::format("failed/{}/user not found: x", retries + 1));
  }
  // After the fifth failure the job stays failed.
  ASSERT_TRUE(pool().exec("UPDATE imap_outbox SET started_at = ? WHERE id = ?", {db_now() - 24h, id}));
  // 24 hours is far more than the longest wait of 80 seconds, so the count of 5 is what holds the
  // job back.
  round();
  EXPECT_EQ(state(id), "failed/5/user not found: x");
}

// An unknown op is recorded as a failure with its first retry counted, like a failure of a known
// op.
TEST_P(OutboxWorker, OpNamesAreComparedExactly) {
  int64_t id = enqueue(test::kOwnerA, "Move_To_Trash", std::vector<int64_t>{1});
  round();
  EXPECT_EQ(state(id), "failed/1/unknown op: Move_To_Trash");
}

TEST_P(OutboxWorker, MaintenanceLeavesTheQueueUnread) {
  int64_t id = enqueue(test::kOwnerA, mail::kOpSetSeen, std::vector<int64_t>{});
  db::SetMaintenance(true);
  round();
  EXPECT_EQ(value("SELECT status FROM imap_outbox WHERE id = ?", {id}), "pending");
  // A status of "pending" could also come from a claim that was put back. An unset started_at
  // shows that no claim took place.
  EXPECT_EQ(value("SELECT COUNT(*) FROM imap_outbox WHERE started_at IS NOT NULL"), "0");
  db::SetMaintenance(false);
  round();
  EXPECT_EQ(value("SELECT status FROM imap_outbox WHERE id = ?", {id}), "done");
}

TEST_P(OutboxWorker, AJobLeftProcessingRunsAfterARestart) {
  int64_t id = enqueue(test::kOwnerA, mail::kOpSetFlagged, std::vector<int64_t>{});
  // Claiming without finishing leaves the row at "processing", as a process that dies in mid-job
  // does.
  auto claimed = mail::ClaimNextOutboxJob();  // the process "ends" during the job
  ASSERT_TRUE(claimed && claimed->has_value());
  ASSERT_EQ(value("SELECT status FROM imap_outbox WHERE id = ?", {id}), "processing");

  // The sleeper is a member of the fixture, so the shared_ptr gets a deleter that does nothing.
  server::ModuleServices services(cfg, {}, std::shared_ptr<Sleeper>(&sleeper, [](Sleeper*) {}));
  auto worker = server::NewOutboxWorker(services, std::shared_ptr<Sleeper>(&sleeper, [](Sleeper*) {}));
  // Set before Start. Without it each tick would return at once, the loop would run on, and the
  // comparison with a single 500 ms delay would fail.
  sleeper.hold = true;
  TaskRunner runner;
  log::Capture logs;
  worker->Start({}, runner);
  // The first wait comes after the requeue and one round, so the log line and the finished row can
  // be checked from here on.
  ASSERT_TRUE(sleeper.wait_for_delays(1));
  EXPECT_TRUE(logs.contains("[outbox] requeued 1 orphaned jobs from previous run"));
  EXPECT_EQ(value("SELECT status FROM imap_outbox WHERE id = ?", {id}), "done");
  // The loop's tick.
  EXPECT_EQ(sleeper.delays(), std::vector<std::chrono::milliseconds>{500ms});
  EXPECT_TRUE(worker->Stop(5s));
  EXPECT_TRUE(logs.contains("[outbox] worker shutting down"));
  EXPECT_TRUE(logs.contains("[outbox] worker stopped gracefully"));
  EXPECT_TRUE(runner.stop(5s));
}

TEST_P(OutboxWorker, StopDuringAJobOnASilentServerTimesOutAndTheJobEndsLater) {
  // A server that accepts and never greets.
  int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // The kernel completes connections for a listening socket by itself, so the job can connect
  // before accept is called.
  ASSERT_EQ(::listen(listener, 4), 0);
  socklen_t len = sizeof a;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
  cfg.IMAPPort = ntohs(a.sin_port);
  int64_t id = enqueue(test::kOwnerA, mail::kOpEmptyTrash, std::nullopt);

  server::ModuleServices services(cfg);
  auto worker = server::NewOutboxWorker(services, std::shared_ptr<Sleeper>(&sleeper, [](Sleeper*) {}));
  sleeper.hold = true;
  TaskRunner runner;
  log::Capture logs;
  worker->Start({}, runner);
  // poll puts a limit of 10 s on the wait. A bare accept would block for good if the job did not
  // connect.
  pollfd ready{listener, POLLIN, 0};
  ASSERT_EQ(::poll(&ready, 1, 10000), 1) << "the job never connected";
  int conn = ::accept(listener, nullptr, nullptr);  // the job is connected and waits for the greeting
  ASSERT_GE(conn, 0);
  // The job is blocked reading the greeting, so 200 ms pass without the loop ending. The runner
  // still has the task, and its own stop below waits for the end once the sockets are closed.
  EXPECT_FALSE(worker->Stop(200ms));
  EXPECT_TRUE(logs.contains("[outbox] worker stop timed out after 200ms"));
  // The server goes away: the job ends, is recorded, and the loop ends
  // without a further round.
  ::close(conn);
  ::close(listener);
  EXPECT_TRUE(runner.stop(30s));
  EXPECT_TRUE(logs.contains("[outbox] worker shutting down"));
  EXPECT_EQ(value("SELECT status FROM imap_outbox WHERE id = ?", {id}), "failed");
  // No delay was asked for, so the loop saw the stop right after the job and before its tick.
  EXPECT_TRUE(sleeper.delays().empty());
}

// The claim breaks while reading the id list, so the round has no job to run. It asks the sleeper
// for 2 s, longer than the loop's 500 ms tick, and returns because `hold` is unset.
TEST_P(OutboxWorker, AFailedClaimPausesTwoSeconds) {
  // Valid JSON (the MariaDB column refuses anything else), but no id list.
  ASSERT_TRUE(pool().exec("INSERT INTO imap_outbox (email, op, message_ids, status, retries, created_at) "
                          "VALUES (?, 'set_seen', '{\"ids\":[1]}', 'pending', 0, NOW())",
                          {test::kOwnerA}));
  log::Capture logs;
  round();
  EXPECT_TRUE(logs.contains("[outbox] error claiming job: unmarshal message_ids: "));
  EXPECT_EQ(sleeper.delays(), std::vector<std::chrono::milliseconds>{2000ms});
}

// TEST_P cases run through an instantiation such as this one, once for each engine.
MQ_DB_ENGINES(OutboxWorker);

}  // namespace
}  // namespace mq::sync
