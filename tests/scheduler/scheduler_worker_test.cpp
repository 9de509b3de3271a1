// The scheduled-send worker in this process on both engines: the loop's
// timing and its put-back of abandoned claims, what reaches the SMTP
// recorder and Dovecot's Sent folder, the failure texts, the maintenance
// pause, the claim renewal, the send deadline and the daily clean-up.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "core/log.h"
#include "db/switch.h"
#include "scheduler/scheduler.h"
#include "scheduler_fixture.h"
#include "server/module_services.h"
#include "server/queue_workers.h"
#include "sync/mime.h"

namespace mq::scheduler {
namespace {

using namespace std::chrono_literals;
using testing::SchedulerTest;
using mq::test::operator-;
using mq::test::operator+;
namespace fs = std::filesystem;

// Every wait blocks until the test lets it pass (tick) or the stop token
// fires; records each requested delay.
class TickSleeper : public Sleeper {
 public:
  // Each wait takes the next number in order, and the wait with number n ends at the nth tick. A
  // tick given early is therefore not lost: the wait it belongs to passes at once.
  bool sleep_for(std::chrono::milliseconds d, std::stop_token stop) override {
    std::unique_lock lock(mu_);
    delays_.push_back(d);
    cv_.notify_all();
    // Counted from 1, and read under the same lock as the push, so two threads can never share a
    // number. With two waits begun and one tick given, only the first goes on.
    const size_t mine = delays_.size();
    // The overload with a stop token wakes on a stop request too, without anyone notifying the
    // condition variable. Without it, stopping a loop would hang until a tick came.
    cv_.wait(lock, stop, [&] { return ticks_ >= mine; });
    // A stop wins over a tick: when both have happened the answer is false, and the caller must
    // not start another round.
    return !stop.stop_requested();
  }
  // Waits until the `n`th wait has begun.
  bool wait_sleeping(size_t n) {
    std::unique_lock lock(mu_);
    // The count covers all waits since the start, so wait_sleeping(2) after one tick also means
    // that the round between the two waits has finished. The 30 s cap turns a stuck loop into a
    // failed assertion.
    return cv_.wait_for(lock, 30s, [&] { return delays_.size() >= n; });
  }
  void tick() {
    std::lock_guard lock(mu_);
    ++ticks_;
    // Wakes everyone, because sleeping loops and wait_sleeping share one condition variable;
    // waking a single thread could pick the one whose condition is still false.
    cv_.notify_all();
  }
  std::vector<std::chrono::milliseconds> delays() {
    // Returns a copy made under the lock, since the loop's thread may be adding a delay at that
    // moment.
    std::lock_guard lock(mu_);
    return delays_;
  }

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  size_t ticks_ = 0;
  std::vector<std::chrono::milliseconds> delays_;
};

// The worker's rounds over a Worker of the test.
class RoundServices : public server::Services {
 public:
  // Keeps a reference only, so the Worker must outlive the loop that calls these services.
  // Requeueing goes to the real mail function, while the rounds run on the test's own Worker with
  // its clock and task runner.
  explicit RoundServices(Worker& w) : w_(w) {}
  Result<int64_t> RequeueStaleScheduled() override { return mail::RequeueStaleScheduled(); }
  void SchedulerRound(std::stop_token st) override { w_.processDue(st); }

 private:
  Worker& w_;
};

// Fixture for the tests that either call the worker directly through round() or put it behind the
// real loop with a TickSleeper. The Worker holds a pointer to tasks, which is declared before it
// and so is destroyed after it.
class SchedulerWorker : public SchedulerTest {
 protected:
  void SetUp() override {
    SchedulerTest::SetUp();
    // A failed ASSERT in the base SetUp only returns from that function, so the failure has to be
    // asked for here before its results are used.
    if (HasFatalFailure()) return;
    // Starts from the real time, so rows dated relative to the database's clock are already due
    // for the worker.
    clock = std::make_shared<FakeClock>(system_clock()->now());
    worker = std::make_unique<Worker>(Worker{cfg, smtp::NewSender(cfg), clock, &tasks});
  }
  void TearDown() override {
    // Runs first, while the pool is still available. The maintenance switch is shared by the whole
    // process and would otherwise stay on for the next test, and background tasks must end before
    // the base fixture takes its servers and database away.
    restore_foreign_key();
    db::SetMaintenance(false);
    tasks.stop(30s);
    SchedulerTest::TearDown();
  }
  void round() {
    worker->processDue();
    // Sent copies may still be running when processDue returns, so a round counts as finished only
    // once the task runner is idle.
    ASSERT_TRUE(tasks.wait_idle(30s));
  }
  // A row of an owner without a user record. SQLite: the foreign key is
  // lifted for the insert only, on one connection. MariaDB checks it again
  // at every update of the row, so the constraint goes for the test (put
  // back in TearDown).
  int64_t orphan_row(const std::string& who, const std::string& subject, std::chrono::seconds ago) {
    // One connection is kept for the whole method because SQLite's foreign_keys setting belongs to
    // the connection; through the pool, the insert might run on another one where the check is
    // still on.
    auto conn = pool().acquire();
    EXPECT_TRUE(conn);
    if (!conn) return 0;
    if (is_sqlite()) {
      EXPECT_TRUE(conn->exec("PRAGMA foreign_keys = 0"));
    } else if (fk_name.empty()) {
      // The name is read from the server's catalogue and kept, both to drop the constraint and to
      // add it again under the same name. A second orphan row in the same test finds fk_name set
      // and skips this step.
      fk_name = value(
          "SELECT constraint_name FROM information_schema.referential_constraints "
          "WHERE constraint_schema = DATABASE() AND table_name = 'scheduled_emails'");
      EXPECT_TRUE(conn->exec("ALTER TABLE scheduled_emails DROP FOREIGN KEY `" + fk_name + "`"));
    }
    auto r = conn->exec(
        "INSERT INTO scheduled_emails (email, to_recipients, subject, body_text, scheduled_at, status) "
        "VALUES (?, '[\"ann@rcpt.test\"]', ?, 'x', ?, 'pending')",
        {who, subject, db_now() - ago});
    EXPECT_TRUE(r) << r.error().message();
    // Switched on again even when the insert failed, before the connection goes back to the pool
    // and serves other statements.
    if (is_sqlite()) EXPECT_TRUE(conn->exec("PRAGMA foreign_keys = 1"));
    return r ? r->last_insert_id : 0;
  }
  void restore_foreign_key() {
    // An empty name means that nothing was dropped, which is always so on SQLite.
    if (fk_name.empty()) return;
    // The orphans have to go first: MariaDB refuses to add a foreign key while rows exist that
    // break it.
    EXPECT_TRUE(pool().exec("DELETE FROM scheduled_emails WHERE email NOT IN (SELECT email FROM users)"));
    EXPECT_TRUE(pool().exec("ALTER TABLE scheduled_emails ADD CONSTRAINT `" + fk_name +
                            "` FOREIGN KEY (email) REFERENCES users(email) ON DELETE CASCADE"));
    fk_name.clear();
  }
  std::string fk_name;

  TaskRunner tasks;
  std::shared_ptr<FakeClock> clock;
  std::unique_ptr<Worker> worker;
};

// Four rows cover the cases of one round: two pending, one with an old claim, one with a fresh
// claim. Claim ages of 16 minutes and 1 minute lie on either side of the limit after which a claim
// counts as abandoned.
TEST_P(SchedulerWorker, FirstRoundTenSecondsAfterStartSendsWhatWasDueEarliestFirst) {
  const int64_t later = due("Due later", 60s);
  const int64_t earlier = due("Due earlier", 120s);
  // Left "sending" by a process that ended 16 minutes ago: sent again.
  const int64_t abandoned = due("Abandoned claim", 180s);
  ASSERT_TRUE(pool().exec("UPDATE scheduled_emails SET status = 'sending', claimed_at = ? WHERE id = ?",
                          {db_now() - 16min, abandoned}));
  // Claimed a minute ago by a worker that is still sending it: left alone.
  const int64_t busy = due("Busy elsewhere", 240s);
  ASSERT_TRUE(pool().exec("UPDATE scheduled_emails SET status = 'sending', claimed_at = ? WHERE id = ?",
                          {db_now() - 1min, busy}));

  auto sleeper = std::make_shared<TickSleeper>();
  RoundServices svc(*worker);
  TaskRunner runner(sleeper);
  auto loop = server::NewSchedulerWorker(svc, sleeper);
  // Capturing has to begin before Start, because the put-back of old claims is logged during
  // Start; the next check reads that line without waiting for a round.
  log::Capture logs;
  std::stop_source parent;
  loop->Start(parent.get_token(), runner);
  EXPECT_TRUE(logs.contains("[scheduler] requeued 1 stale scheduled emails"));
  ASSERT_TRUE(sleeper->wait_sleeping(1));
  EXPECT_EQ(state(later), "pending/") << "a round before the first delay";
  sleeper->tick();
  ASSERT_TRUE(sleeper->wait_sleeping(2));
  // The second entry is the wait after the round, so the pause between rounds is as long as the
  // one before the first.
  EXPECT_EQ(sleeper->delays(), (std::vector<std::chrono::milliseconds>{10s, 10s}));

  std::vector<int> order;
  // Listed from the longest overdue to the least, 180 s, 120 s and 60 s, so the collected numbers
  // must rise. The requeued row takes its place by its due time, not behind the others.
  for (const char* subject : {"Abandoned claim", "Due earlier", "Due later"}) {
    auto got = arrived(service.spool, subject);
    ASSERT_EQ(got.size(), 1u) << subject;
    order.push_back(got[0].n);
  }
  EXPECT_TRUE(std::is_sorted(order.begin(), order.end())) << order[0] << " " << order[1] << " " << order[2];
  EXPECT_TRUE(arrived(service.spool, "Busy elsewhere").empty());
  for (int64_t id : {later, earlier, abandoned}) {
    EXPECT_EQ(state(id), "sent/");
    EXPECT_NE(value("SELECT sent_at FROM scheduled_emails WHERE id = ?", {id}), "");
  }
  EXPECT_EQ(state(busy), "sending/");
  EXPECT_TRUE(logs.contains(fmt::format(
      "[scheduler] processing scheduled email #{}: to=[ann@rcpt.test] subject=\"Due earlier\"", earlier)));
  EXPECT_TRUE(logs.contains(fmt::format("[scheduler] email #{} sent successfully", later)));
  // The Sent copies arrive in Dovecot; no contact is saved.
  ASSERT_TRUE(tasks.wait_idle(30s));
  EXPECT_TRUE(wait_sent_count(3)) << sent_count();
  EXPECT_EQ(count("contacts"), 0);

  // The loop sits in its second wait and gets no further tick, so it can end only through the stop
  // token.
  EXPECT_TRUE(loop->Stop(30s));
  EXPECT_TRUE(logs.contains("[scheduler] worker shutting down"));
}

TEST_P(SchedulerWorker, AttachmentsGoInStoredOrderWithTheirTypes) {
  const std::string pdf = "%PDF-1.4 first";
  std::string bin = "raw\r\n\0bytes";
  bin.push_back('\xff');
  // The second entry has an empty type on purpose; the mail must then carry
  // application/octet-stream. The names sort in the same order as they are stored, so the checks
  // below go by position.
  const std::string text = mail::EncodeScheduledAttachments({
      {"z-first.pdf", "application/pdf", crypto::base64_encode(pdf)},
      {"a-second.bin", "", crypto::base64_encode(bin)},
  });
  due("With files", 30s, {"ann@rcpt.test", "bob@rcpt.test"}, text);
  due("Without files", 20s);
  round();
  auto with = arrived(service.spool, "With files");
  ASSERT_EQ(with.size(), 1u);
  EXPECT_NE(with[0].eml.find("\r\nTo: ann@rcpt.test, bob@rcpt.test\r\n"), std::string::npos) << with[0].eml;
  auto parsed = sync::parseEmailBodyWithMessage(with[0].eml);
  ASSERT_TRUE(parsed) << parsed.error().message();
  ASSERT_EQ(parsed->Files.size(), 2u);
  EXPECT_EQ(parsed->Files[0].Filename, "z-first.pdf");
  EXPECT_EQ(parsed->Files[0].ContentType, "application/pdf");
  EXPECT_EQ(parsed->Files[0].Data, pdf);
  EXPECT_EQ(parsed->Files[1].Filename, "a-second.bin");
  EXPECT_EQ(parsed->Files[1].ContentType, "application/octet-stream");
  EXPECT_EQ(parsed->Files[1].Data, bin);
  EXPECT_EQ(parsed->Text, "Text of With files");

  auto without = arrived(service.spool, "Without files");
  ASSERT_EQ(without.size(), 1u);
  auto plain = sync::parseEmailBodyWithMessage(without[0].eml);
  ASSERT_TRUE(plain);
  EXPECT_TRUE(plain->Files.empty());
  // A mail without files must stay a plain single-part message, not a multipart one with an empty
  // file list.
  EXPECT_EQ(without[0].eml.find("multipart"), std::string::npos);
}

TEST_P(SchedulerWorker, EachFailureMarksItsRowAndTheNextRowIsStillSent) {
  // An empty owner stands for the fixture's user; any other value makes the row through
  // orphan_row. In "Bad entry" the first file decodes and the second does not, so the case also
  // shows that no mail with only part of its files goes out.
  const struct {
    std::string subject;
    std::string attachments;
    std::vector<std::string> to;
    std::string owner;
    std::string error;  // the stored text begins so
  } cases[] = {
      {"No user", "", {"ann@rcpt.test"}, "x", "user not found: x"},
      {"Bad text", "not json", {"ann@rcpt.test"}, "", "decode scheduled attachments: json: "},
      {"Bad entry",
       mail::EncodeScheduledAttachments({{"ok.txt", "text/plain", crypto::base64_encode("fine")},
                                         {"a.pdf", "application/pdf", "%%not base64%%"}}),
       {"ann@rcpt.test"},
       "",
       "decode attachment a.pdf: "},
      {"Refused", "", {"refused@rcpt.test"}, "", "smtp RCPT TO refused@rcpt.test failed: 550"},
  };
  std::vector<std::pair<int64_t, int64_t>> rows;  // failing row, the row after it
  // Due times fall so that each good row comes right behind its failing one: 600 s and 599 s ago,
  // then 590 and 589, down to 570 and 569. A failure that ended the round would leave the later
  // rows pending.
  auto ago = std::chrono::seconds(600);
  for (const auto& c : cases) {
    int64_t bad = c.owner.empty() ? due(c.subject, ago, c.to, c.attachments) : orphan_row(c.owner, c.subject, ago);
    int64_t good = due("After " + c.subject, ago - 1s);
    rows.emplace_back(bad, good);
    ago -= 10s;
  }
  log::Capture logs;
  round();
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].subject);
    const std::string st = state(rows[i].first);
    // Only the beginning is compared, since the rest comes from the JSON parser, the decoder or
    // the SMTP server's answer.
    EXPECT_TRUE(st.starts_with("failed/" + cases[i].error)) << st;
    EXPECT_TRUE(logs.contains(fmt::format("[scheduler] email #{} failed: {}", rows[i].first, cases[i].error)))
        << logs.text();
    EXPECT_TRUE(arrived(service.spool, cases[i].subject).empty());
    EXPECT_EQ(state(rows[i].second), "sent/");
    EXPECT_EQ(arrived(service.spool, "After " + cases[i].subject).size(), 1u);
  }
  // No automatic retry: a failed row stays failed.
  round();
  EXPECT_TRUE(state(rows[0].first).starts_with("failed/"));
}

TEST_P(SchedulerWorker, NothingLeavesDuringADatabaseMoveAndTheRowsGoInTheFirstRoundAfter) {
  const int64_t id = due("After the move", 30s);
  auto sleeper = std::make_shared<TickSleeper>();
  RoundServices svc(*worker);
  TaskRunner runner(sleeper);
  auto loop = server::NewSchedulerWorker(svc, sleeper);
  // Switched on before Start, so the start-up and the first two rounds all happen during the
  // pause. The loop itself keeps running and waiting, which is why waits 2 and 3 still begin.
  db::SetMaintenance(true);
  std::stop_source parent;
  loop->Start(parent.get_token(), runner);
  ASSERT_TRUE(sleeper->wait_sleeping(1));
  sleeper->tick();
  ASSERT_TRUE(sleeper->wait_sleeping(2));
  sleeper->tick();
  ASSERT_TRUE(sleeper->wait_sleeping(3));
  EXPECT_EQ(state(id), "pending/");
  EXPECT_TRUE(arrived(service.spool, "After the move").empty());
  db::SetMaintenance(false);
  sleeper->tick();
  // The fourth wait begins after the first round outside the pause, so the row's state can be read
  // without polling.
  ASSERT_TRUE(sleeper->wait_sleeping(4));
  EXPECT_EQ(state(id), "sent/");
  EXPECT_EQ(arrived(service.spool, "After the move").size(), 1u);
  log::Capture quiet;
  EXPECT_TRUE(loop->Stop(30s));
}

TEST_P(SchedulerWorker, ClaimRenewalHoldsOnlyForTheStampOfTheClaim) {
  const int64_t id = due("Renewed", 30s);
  // The claim is identified by this time: later renewals must name the stamp that the row holds at
  // that moment.
  const Time stamp = clock->now();
  auto claimed = mail::ClaimDueScheduledEmails(stamp);
  ASSERT_TRUE(claimed);
  ASSERT_EQ(claimed->size(), 1u);
  // Within the claim's own second (MariaDB reports no changed row then).
  auto r = mail::RenewScheduledClaim(id, stamp, stamp);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(*r);
  // Renewed to a later second: the old stamp no longer holds.
  r = mail::RenewScheduledClaim(id, stamp, stamp + 5s);
  ASSERT_TRUE(r);
  EXPECT_TRUE(*r);
  // The row now holds stamp + 5 s, so the old stamp matches nothing. A lost claim is a successful
  // call with the value false, not an error.
  r = mail::RenewScheduledClaim(id, stamp, stamp + 6s);
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
  // Succeeds only because the refused call before it wrote nothing; had it stored stamp + 6 s, the
  // stamp named here would no longer match.
  r = mail::RenewScheduledClaim(id, stamp + 5s, stamp + 7s);
  ASSERT_TRUE(r);
  EXPECT_TRUE(*r);
  // Taken over by another worker: gone back to pending, or sent.
  ASSERT_TRUE(pool().exec("UPDATE scheduled_emails SET status = 'pending' WHERE id = ?", {id}));
  // The stamp named is the current one, so the status alone makes this renewal fail.
  r = mail::RenewScheduledClaim(id, stamp + 7s, stamp + 8s);
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
}

TEST_P(SchedulerWorker, ASendOverItsDeadlineFailsWithTheStepsText) {
  use_smtp_port(hold_port());
  // Must be set before the round. The listener withholds its answer for as long as the hold file
  // exists, so the limit of 300 ms is what ends the send.
  worker->sendLimit = 300ms;
  const int64_t id = due("Too slow", 30s);
  { std::ofstream(hold_file) << "hold"; }
  round();
  const std::string st = state(id);
  // The step waiting for the answer to the data gives up.
  EXPECT_TRUE(st.starts_with("failed/smtp ")) << st;
  // Beginning and end are checked apart, leaving the name of the SMTP step between them open.
  EXPECT_TRUE(st.ends_with("failed: deadline exceeded")) << st;
}

TEST_P(SchedulerWorker, DailyCleanUpKeepsFailedAndRecentRows) {
  struct Row {
    const char* subject;
    const char* status;
    std::chrono::hours age;
  };
  // With a limit of 30 days, 29 and 31 lie on either side of it for sent mail. The two rows of 40
  // days show that age alone does not delete a failed or pending row.
  const Row rows[] = {
      {"failed 40", "failed", 40 * 24h},   {"sent 29", "sent", 29 * 24h},       {"sent 31", "sent", 31 * 24h},
      {"cancelled 31", "cancelled", 31 * 24h}, {"pending 40", "pending", 40 * 24h},
  };
  const Time now = db_now();
  for (const auto& r : rows) {
    // Inserted as an ordinary due row, then rewritten. Every row gets a scheduled time one day
    // ahead, so the age that decides cannot be counted from scheduled_at.
    int64_t id = due(r.subject, 0s);
    ASSERT_TRUE(pool().exec("UPDATE scheduled_emails SET status = ?, created_at = ?, scheduled_at = ? WHERE id = ?",
                            {r.status, now - r.age, now + 24h, id}));
  }
  auto sleeper = std::make_shared<TickSleeper>();
  TaskRunner runner(sleeper);
  server::ModuleServices svc(cfg);
  log::Capture logs;
  server::StartSchedulerCleanupLoop(runner, svc, 30);
  ASSERT_TRUE(sleeper->wait_sleeping(1));
  EXPECT_EQ(count("scheduled_emails"), 5) << "a run before the first day";
  sleeper->tick();
  // The second wait begins only after the clean-up has run, so the table can be read now.
  ASSERT_TRUE(sleeper->wait_sleeping(2));
  EXPECT_EQ(sleeper->delays(), (std::vector<std::chrono::milliseconds>{24h, 24h}));
  std::vector<std::string> left;
  auto all = pool().query("SELECT subject FROM scheduled_emails ORDER BY subject");
  ASSERT_TRUE(all);
  for (const auto& r : all->rows) left.push_back(r.text(0));
  EXPECT_EQ(left, (std::vector<std::string>{"failed 40", "pending 40", "sent 29"}));
  EXPECT_TRUE(logs.contains("[scheduler] cleaned up 2 old scheduled emails"));
  // Ends the loop in the middle of its 24 h wait through the stop token, well within the 5 s.
  EXPECT_TRUE(runner.stop(5s));
}

MQ_DB_ENGINES(SchedulerWorker);

}  // namespace
}  // namespace mq::scheduler
