// A full synchronisation whose mail server goes away in the middle: the
// folder and the run end as failed, and the run is started again with
// back-off until it completes with the rows of an uninterrupted run. The
// Dovecot here belongs to this test alone (it is stopped and started again);
// the back-off waits go through a sleeper the test releases by hand.
#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

#include "accounts/sessions.h"
#include "auth/signin_fixture.h"
#include "core/log.h"
#include "mail/sync_state.h"
#include "support/owned_services.h"
#include "sync/progress.h"
#include "sync/sync.h"

namespace mq::sync {
namespace {

using namespace std::chrono_literals;

// Records each wait and holds it until the test releases it.
class GateSleeper : public Sleeper {
 public:
  // Only records the duration and never sleeps for it, so 30 s and 60 s of back-off cost the test
  // no real time. The caller is held until the test lets this particular wait go.
  bool sleep_for(std::chrono::milliseconds d, std::stop_token stop) override {
    std::unique_lock lk(mu_);
    calls_.push_back(d);
    // Calls are numbered from 1 under the lock, and call n passes once released_ reaches n. A
    // release made before its wait begins is therefore kept: with released_ at 1, the first call
    // returns at once and the second still blocks.
    const size_t mine = calls_.size();
    cv_.notify_all();
    cv_.wait(lk, [&] { return released_ >= mine || abandoned_ || stop.stop_requested(); });
    // A stop or an abandon outranks a release, so a wait that was both released and abandoned
    // still reports that it was cut short.
    return !stop.stop_requested() && !abandoned_;
  }
  // Every wait, now and later, ends as stopped.
  void abandon() {
    std::lock_guard lk(mu_);
    abandoned_ = true;
    cv_.notify_all();
  }
  // Waits already recorded count too, so the test cannot miss one that began early. After 120 s it
  // returns false, which turns a run that never backs off into a failed assertion instead of a
  // hang.
  bool wait_for_calls(size_t n) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, 120s, [&] { return calls_.size() >= n; });
  }
  // Lets exactly one more wait through; wakes all waiters, since each must compare the count with
  // its own number.
  void release() {
    std::lock_guard lk(mu_);
    ++released_;
    cv_.notify_all();
  }
  // Returns a copy made under the lock, because the run's thread may be appending while the test
  // thread looks.
  std::vector<std::chrono::milliseconds> calls() {
    std::lock_guard lk(mu_);
    return calls_;
  }

 private:
  // Guards calls_, released_ and abandoned_, which the run's thread and the test thread both use.
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::chrono::milliseconds> calls_;
  size_t released_ = 0;
  bool abandoned_ = false;
};

// Gives up (as a stop would) on its `limit`-th wait; records every wait.
class CountingSleeper : public Sleeper {
 public:
  explicit CountingSleeper(size_t limit) : limit_(limit) {}
  // The wait that reaches the limit is recorded before it is refused. With a limit of 4, three
  // calls return true, the fourth returns false, and calls holds four entries.
  bool sleep_for(std::chrono::milliseconds d, std::stop_token) override {
    calls.push_back(d);
    return calls.size() < limit_;
  }
  std::vector<std::chrono::milliseconds> calls;

 private:
  size_t limit_;
};

class InterruptedSyncTest : public auth::test::SignInServer {
 protected:
  // Long subjects make the FETCH response (some 16 MB) far larger than what
  // the socket buffers of both ends hold, so stopping the server cuts it.
  static constexpr int kMessages = 2000;

  void SetUp() override {
    SignInServer::SetUp();
    // A fatal assertion in the base SetUp only leaves that function, so it has to be checked here
    // before anything is built on a half-prepared fixture.
    if (HasFatalFailure()) return;
    dovecot = std::make_unique<test::OwnedDovecot>(user, pass);
    const std::string padding(8000, 'x');
    for (int i = 0; i < kMessages; ++i) {
      // The stream is a temporary that closes at the end of the statement, so each file is
      // complete before the server starts. Each Message-ID is distinct, which lets the tests
      // expect exactly kMessages rows.
      std::ofstream(dovecot->maildir() / "new" / (std::to_string(1000000 + i) + ".mq.test"))
          << "From: Sender <sender@example.org>\r\nTo: <" << user << ">\r\nSubject: message " << i
          << "\r\nDate: Tue, 05 Mar 2024 10:00:00 +0100\r\nMessage-ID: <n" << i << "@owned>\r\n\r\nbody " << i
          << "\r\n";
    }
    dovecot->own_mail();
    ASSERT_TRUE(dovecot->start());
    // Set once for the whole test. A server stopped and started again has to come back on this
    // port, because the run that is retrying keeps using the same cfg.
    cfg.IMAPPort = dovecot->port();
    cfg.IMAPTLS = false;
    ASSERT_TRUE(add_user(user));
  }
  // The mail server goes first, while the base fixture it was set up on still stands.
  void TearDown() override {
    dovecot.reset();
    SignInServer::TearDown();
  }

  // The user's rows, independent of row ids.
  std::string rows() {
    std::string out;
    for (const char* sql :
         {"SELECT m.message_id, m.subject, mm.mailbox, mm.uid, mm.is_current FROM message_mailboxes mm "
          "JOIN messages m ON m.id = mm.message_id WHERE mm.email = ? ORDER BY m.message_id, mm.mailbox",
          "SELECT m.message_id, l.slug FROM message_labels ml JOIN messages m ON m.id = ml.message_id "
          "JOIN labels l ON l.id = ml.label_id WHERE ml.email = ? ORDER BY m.message_id, l.slug",
          "SELECT mailbox, highest_uid, lowest_unsynced_uid, uid_validity FROM sync_state WHERE email = ? "
          "ORDER BY mailbox"}) {
      auto r = pool().query(sql, {user});
      EXPECT_TRUE(r) << sql;
      if (!r) continue;
      for (const auto& row : *r) {
        // A row of a, NULL and c becomes "a|NULL|c", so a null column stays distinct from an empty
        // one.
        for (size_t i = 0; i < row.size(); ++i) out += (i ? "|" : "") + row.text(i, "NULL");
        out += "\n";
      }
    }
    return out;
  }
  // Rows that point at messages go before the messages themselves. The cursor in sync_state has to
  // go as well, or the next run would resume behind it instead of starting from nothing.
  void wipe() {
    for (const char* t : {"message_labels", "message_flags", "message_mailboxes", "messages", "sync_state"})
      ASSERT_TRUE(pool().exec(std::string("DELETE FROM ") + t + " WHERE email = ?", {user})) << t;
  }
  // The query must take one placeholder, the user. A failed query yields -1, which no COUNT can
  // return.
  int64_t scalar(const std::string& sql) {
    auto r = pool().query_row(sql, {user});
    EXPECT_TRUE(r) << sql;
    return r ? r->int64(0) : -1;
  }

  std::string user = "walker@example.test", pass = "walker-Secret1";
  std::unique_ptr<test::OwnedDovecot> dovecot;
};

TEST_P(InterruptedSyncTest, LostServerFailsTheRunWhichIsStartedAgainUntilComplete) {
  SyncOptions opts;
  // The reference run and the interrupted one share these options, so a difference in rows cannot
  // come from the settings.
  opts.checkpoint_interval = 100;
  ASSERT_TRUE(FullSync(user, pass, cfg, {}, opts));
  const std::string expected = rows();
  ASSERT_EQ(scalar("SELECT COUNT(*) FROM messages WHERE email = ?"), kMessages);
  wipe();

  auto sleeper = std::make_shared<GateSleeper>();
  RetryPolicy retry;
  retry.sleeper = sleeper;
  // Keeps the user wanted throughout, so whether the run is retried depends on the failure alone.
  retry.wanted = [](const std::string&) { return true; };
  log::Capture logs;
  // Written by the run's thread and read only after join, which is what orders the two accesses.
  Status result = ok();
  std::thread run([&] { result = FullSyncUntilDone(user, pass, cfg, {}, opts, retry); });
  // However the test ends, the run is let go and waited for.
  struct Joiner {
    std::thread& t;
    GateSleeper& s;
    // Declared after the thread, so it is destroyed first: a failed ASSERT returns early, and
    // destroying a thread that is still joinable would terminate the process. abandon comes before
    // join because a run parked in the sleeper would otherwise never end.
    ~Joiner() {
      if (!t.joinable()) return;
      s.abandon();
      t.join();
    }
  } joiner{run, *sleeper};

  // The server goes away once INBOX has begun to arrive.
  const auto deadline = std::chrono::steady_clock::now() + 120s;
  for (;;) {
    // There may be no record yet right after the thread starts; that counts as not begun.
    auto p = Progress().Snapshot(user);
    if (p && p->Active && p->SyncedMessages >= 1) break;
    if (std::chrono::steady_clock::now() > deadline) {
      ADD_FAILURE() << "the run never began to take INBOX";
      break;
    }
    std::this_thread::sleep_for(1ms);  // polls the progress record
  }
  dovecot->stop();
  // The first recorded wait is the synchronisation point: the failed attempt is over and the run
  // stays parked in the sleeper, so progress, logs and rows hold still for the checks below.
  ASSERT_TRUE(sleeper->wait_for_calls(1)) << logs.text();

  auto p = Progress().Snapshot(user);
  ASSERT_TRUE(p);
  EXPECT_FALSE(p->Active);
  EXPECT_EQ(p->Phase, "error");
  EXPECT_TRUE(p->LastError.starts_with("sync interrupted: mailbox INBOX: ")) << p->LastError;
  for (const auto& m : p->Mailboxes) {
    if (m.Mailbox == "INBOX") { EXPECT_EQ(m.Phase, "error"); }
  }
  EXPECT_TRUE(logs.contains("INBOX failed — ")) << logs.text();
  EXPECT_FALSE(logs.contains("INBOX complete")) << logs.text();
  EXPECT_FALSE(logs.contains("full sync complete")) << logs.text();
  EXPECT_TRUE(logs.contains("retrying in 30s")) << logs.text();
  // What was kept is exactly what the cursor covers.
  const int64_t kept = scalar("SELECT COUNT(*) FROM message_mailboxes WHERE email = ? AND mailbox = 'INBOX'");
  // Both bounds matter: zero rows would leave nothing to resume from, and all 2000 would mean the
  // server was stopped too late to interrupt anything.
  EXPECT_GT(kept, 0);
  EXPECT_LT(kept, kMessages);
  auto cursor = mail::GetSyncStateForMailbox(user, "INBOX");
  ASSERT_TRUE(cursor && *cursor);
  // A cursor above the highest stored UID would make the resumed run skip messages that were never
  // kept.
  EXPECT_EQ((*cursor)->HighestUID,
            scalar("SELECT MAX(uid) FROM message_mailboxes WHERE email = ? AND mailbox = 'INBOX'"));

  // Still down: the next start cannot connect and waits twice as long.
  sleeper->release();
  // A second wait shows that the second attempt failed too, and 30 s doubled is logged as 1m0s.
  ASSERT_TRUE(sleeper->wait_for_calls(2));
  EXPECT_TRUE(logs.contains("retrying in 1m0s")) << logs.text();
  // The server must be up before the release, or the third attempt would race with its start and
  // could add a third wait.
  ASSERT_TRUE(dovecot->start());
  sleeper->release();
  run.join();

  ASSERT_TRUE(result) << result.error().message();
  // Two waits mean three attempts: the one cut off, the one that could not connect and the one
  // that completed.
  EXPECT_EQ(sleeper->calls(), (std::vector<std::chrono::milliseconds>{30s, 60s}));
  EXPECT_TRUE(logs.contains("INBOX incremental sync from UID")) << logs.text();
  EXPECT_EQ(rows(), expected);
  // Together the two counts rule out gaps and duplicates: 100 messages stored twice would leave
  // the distinct count at 2000 but raise the plain one to 2100.
  EXPECT_EQ(scalar("SELECT COUNT(DISTINCT message_id) FROM messages WHERE email = ?"), kMessages);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM messages WHERE email = ?"), kMessages);
  EXPECT_EQ(Progress().Snapshot(user)->Phase, "done");
}

TEST_P(InterruptedSyncTest, OnlyALostConnectionOfAWantedUserIsRetriedWithCappedDoubling) {
  struct Case {
    const char* name;
    bool server_up;
    std::string password;
    bool wanted;
    size_t give_up_at;
    std::vector<std::chrono::milliseconds> waits;
    std::string error_start;
  };
  // The first case traces the doubling under a cap of 100 s: 30, 60, then 120 cut to 100, then 100
  // again, where the sleeper gives up and the run reports a stop. The other two must return their
  // own error without a single wait.
  const Case cases[] = {
      {"server down, user signed in", false, pass, true, 4, {30s, 60s, 100s, 100s}, "sync stopped"},
      {"server down, no live session", false, pass, false, 4, {}, "imap connect: "},
      {"password refused", true, "wrong", true, 4, {}, "imap connect: login: "},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    if (tc.server_up) ASSERT_TRUE(dovecot->start());
    else dovecot->stop();
    auto sleeper = std::make_shared<CountingSleeper>(tc.give_up_at);
    RetryPolicy retry;
    retry.max_delay = 100s;
    retry.sleeper = sleeper;
    retry.wanted = [&tc](const std::string&) { return tc.wanted; };
    auto st = FullSyncUntilDone(user, tc.password, cfg, {}, {}, retry);
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().message().starts_with(tc.error_start)) << st.error().message();
    EXPECT_EQ(sleeper->calls, tc.waits);
  }
}

TEST_P(InterruptedSyncTest, LiveSessionIsAnUnrevokedRecordWithinItsTokenLife) {
  // A fixed instant, with both cut-offs derived from it, keeps the ages below independent of the
  // clock.
  const Time now = Time::from_unix(1'800'000'000);
  const Time web_since = now.add(-std::chrono::hours(24 * 7));
  const Time app_since = now.add(-std::chrono::hours(24 * 365));
  EXPECT_FALSE(accounts::HasLiveSession(user, web_since, app_since));
  // Eight days old against a web limit of seven, so this record is already too old; the app record
  // that follows is 30 days old against 365 and still counts.
  ASSERT_TRUE(pool().exec("INSERT INTO auth_sessions (jti, email, class, created_at) VALUES (?, ?, 'web', ?)",
                          {std::string("w-old"), user, now.add(-std::chrono::hours(24 * 8))}));
  ASSERT_TRUE(pool().exec("INSERT INTO auth_sessions (jti, email, class, created_at) VALUES (?, ?, 'app', ?)",
                          {std::string("a-old"), user, now.add(-std::chrono::hours(24 * 30))}));
  EXPECT_TRUE(accounts::HasLiveSession(user, web_since, app_since));  // the app session still lives
  // Revocation ends the session although its age is well within the limit.
  accounts::RevokeSession("a-old");
  EXPECT_FALSE(accounts::HasLiveSession(user, web_since, app_since));
  ASSERT_TRUE(pool().exec("INSERT INTO auth_sessions (jti, email, class, created_at) VALUES (?, ?, 'web', ?)",
                          {std::string("w-new"), user, now.add(-std::chrono::hours(1))}));
  EXPECT_TRUE(accounts::HasLiveSession(user, web_since, app_since));
  EXPECT_FALSE(accounts::HasLiveSession("someone@else.test", web_since, app_since));
}

MQ_DB_ENGINES(InterruptedSyncTest);

}  // namespace
}  // namespace mq::sync
