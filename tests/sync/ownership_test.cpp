// The IDLE ownership reconciler in-process, on both engines: ownership comes
// from a fake IsMine, time from a fake clock, and the loops it starts and
// stops are real loops on the IDLE tests' Dovecot account (the refused
// logins are real refusals of that server).
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include "core/log.h"
#include "db/db_fixture.h"
#include "mail/sync_state.h"
#include "support/services.h"
#include "sync/idle.h"
#include "sync/ownership.h"

namespace mq::sync {
namespace {

using namespace std::chrono_literals;

// Waits (polling, up to 20 s) until `pred` holds.
template <class F>
bool soon(F pred) {
  auto until = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < until) {
    if (pred()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return pred();
}

class Ownership : public test::DbTest {
 protected:
  void SetUp() override {
    DbTest::SetUp();
    if (HasFatalFailure()) return;
    auto imap = test::imap();
    ASSERT_TRUE(imap);
    cfg.IMAPHost = imap->host;
    cfg.IMAPPort = imap->port;
    cfg.IMAPTLS = false;
    cfg.EncryptionKey = std::string(32, 'k');
    auto account = test::fresh_mail_account("MQ_TEST_IMAP_IDLE_USER", "MQ_TEST_IMAP_IDLE_PASS");
    ASSERT_TRUE(account);
    user = account->user;
    pass = account->password;
    ASSERT_TRUE(add_user(user));
    store_password(user, pass);
    IdleTiming t;
    t.poll_interval = 1h;
    t.clock = clock;
    SetIdleTiming(t);
    OwnershipSeams seams;
    seams.is_mine = [this](const std::string& email) {
      std::lock_guard lk(mu);
      return !lost.contains(email);
    };
    seams.start = [this](const std::string& email, const std::string& password, const config::Config& c) {
      {
        std::lock_guard lk(mu);
        starts.push_back(email);
      }
      SpawnPollingLoop(email, password, c);
    };
    seams.clock = clock;
    SetOwnershipSeams(seams);
    log::set_sink([this](std::string_view line) {
      std::lock_guard lk(mu);
      logs.emplace_back(line);
    });
  }
  void TearDown() override {
    StopAllIdleLoops(10s);
    IdleTasks().wait_idle(10s);
    log::set_sink(nullptr);
    SetOwnershipSeams({});
    SetIdleTiming({});
    ClearLoginRefusals();
    DbTest::TearDown();
  }

  void store_password(const std::string& email, const std::string& password) {
    auto enc = cfg.EncryptPassword(password);
    ASSERT_TRUE(enc) << enc.error().message();
    ASSERT_TRUE(pool().exec("UPDATE users SET encrypted_password = ? WHERE email = ?", {*enc, email}));
  }
  void set_mine(const std::string& email, bool mine) {
    std::lock_guard lk(mu);
    if (mine) {
      lost.erase(email);
    } else {
      lost.insert(email);
    }
  }
  // Lines and starts since the last call.
  std::vector<std::string> take_logs() {
    std::lock_guard lk(mu);
    std::vector<std::string> out;
    // The lines without their time stamp and line end.
    for (auto& l : logs) {
      auto at = l.find("[sync] ");
      if (at == std::string::npos || l.find("reconciler") == std::string::npos) continue;
      out.push_back(l.substr(at, l.find_last_not_of('\n') + 1 - at));
    }
    logs.clear();
    return out;
  }
  size_t start_count() {
    std::lock_guard lk(mu);
    return starts.size();
  }
  bool refused(int attempts) {
    auto r = GetLoginRefusal(user);
    return r && r->Attempts == attempts && !IsIdleRunning(user);
  }
  std::string started_line() { return "[sync] reconciler: started IDLE for " + user + " (effectively owned)"; }
  std::string stopped_line() { return "[sync] reconciler: stopped IDLE for " + user + " (no longer owned here)"; }

  config::Config cfg;
  std::string user, pass;
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>(Time::from_unix(1'800'000'000));
  std::mutex mu;
  std::set<std::string> lost;
  std::vector<std::string> starts, logs;
};

TEST(RefusalBackOff, DoublesFromOneMinuteUpToThirty) {
  const Time at = Time::from_unix(1'800'000'000);
  const std::pair<int, int> cases[] = {{1, 1}, {2, 2}, {3, 4}, {4, 8}, {5, 16}, {6, 30}, {7, 30}, {400, 30}};
  for (auto [attempts, minutes] : cases) {
    LoginRefusal r{at, attempts, ""};
    EXPECT_EQ(RefusalRetryAt(r), at.add(std::chrono::minutes(minutes))) << attempts;
  }
}

TEST_P(Ownership, LoopsFollowOwnershipAndTheFirstSyncState) {
  // Users that never take part: no sync state, a password that does not
  // decrypt, not owned.
  ASSERT_TRUE(add_user("never@example.test"));
  ASSERT_TRUE(add_user("garbled@example.test"));
  ASSERT_TRUE(pool().exec("UPDATE users SET encrypted_password = 'zz:zz:zz' WHERE email = ?", {"garbled@example.test"}));
  ASSERT_TRUE(mail::UpsertSyncState("garbled@example.test", "INBOX", 0, 0));
  ASSERT_TRUE(add_user("elsewhere@example.test"));
  store_password("elsewhere@example.test", "whatever");
  ASSERT_TRUE(mail::UpsertSyncState("elsewhere@example.test", "INBOX", 0, 0));
  set_mine("elsewhere@example.test", false);

  // Started by the page shell before the first synchronisation wrote a row.
  SpawnPollingLoop(user, pass, cfg);
  ASSERT_TRUE(soon([&] { return IsIdleRunning(user); }));
  reconcileOwnership(cfg);
  EXPECT_FALSE(IsIdleRunning(user));
  EXPECT_EQ(take_logs(), std::vector<std::string>{stopped_line()});
  reconcileOwnership(cfg);  // still no row: nothing to do
  EXPECT_EQ(take_logs(), std::vector<std::string>{});

  // The row exists: started once, and left alone while it runs.
  ASSERT_TRUE(mail::UpsertSyncState(user, "INBOX", 0, 0));
  reconcileOwnership(cfg);
  EXPECT_EQ(take_logs(), std::vector<std::string>{started_line()});
  ASSERT_TRUE(soon([&] { return IsIdleRunning(user); }));
  reconcileOwnership(cfg);
  EXPECT_EQ(take_logs(), std::vector<std::string>{});
  EXPECT_EQ(starts, std::vector<std::string>{user});

  // Ownership lost, then regained.
  set_mine(user, false);
  reconcileOwnership(cfg);
  EXPECT_FALSE(IsIdleRunning(user));
  EXPECT_EQ(take_logs(), std::vector<std::string>{stopped_line()});
  set_mine(user, true);
  reconcileOwnership(cfg);
  EXPECT_EQ(take_logs(), std::vector<std::string>{started_line()});
  EXPECT_TRUE(soon([&] { return IsIdleRunning(user); }));
  EXPECT_EQ(RunningIdleUsers(), std::vector<std::string>{user});

  // A user list that cannot be read changes nothing (an empty list would
  // stop every loop).
  ASSERT_TRUE(pool().exec("ALTER TABLE users RENAME TO users_away"));
  reconcileOwnership(cfg);
  ASSERT_TRUE(pool().exec("ALTER TABLE users_away RENAME TO users"));
  auto lines = take_logs();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("[sync] reconciler: ")) << lines[0];
  EXPECT_TRUE(IsIdleRunning(user));
}

TEST_P(Ownership, RefusedPasswordIsTriedAgainAfterDoublingWaits) {
  ASSERT_TRUE(mail::UpsertSyncState(user, "INBOX", 0, 0));
  store_password(user, "not-the-password");
  reconcileOwnership(cfg);
  ASSERT_TRUE(soon([&] { return refused(1); }));
  EXPECT_EQ(start_count(), 1u);

  // Each row: advance the clock, then whether the pass starts a loop.
  struct Step {
    std::chrono::seconds advance;
    bool starts;
  } steps[] = {
      {10s, false}, {49s, false}, {1s, true},                   // 1 minute after the first refusal
      {10s, false}, {109s, false}, {1s, true},                  // 2 minutes after the second
      {3min + 59s, false}, {1s, true},                          // 4 minutes after the third
  };
  int attempts = 1;
  for (const auto& s : steps) {
    clock->advance(s.advance);
    const size_t before = start_count();
    reconcileOwnership(cfg);
    EXPECT_EQ(start_count() - before, s.starts ? 1u : 0u) << "after " << s.advance.count() << "s";
    if (s.starts) {
      ASSERT_TRUE(soon([&] { return refused(attempts + 1); })) << attempts;
      ++attempts;
    }
  }
  take_logs();

  // A changed stored password is tried at the next pass, and a loop that
  // logs in clears the record.
  store_password(user, pass);
  clock->advance(10s);
  reconcileOwnership(cfg);
  EXPECT_EQ(take_logs(), std::vector<std::string>{started_line()});
  EXPECT_TRUE(soon([&] { return IsIdleRunning(user) && !GetLoginRefusal(user); }));
}

// Records the waits of the reconciler's task; each wait blocks until the
// test lets it go or the runner stops.
class GateSleeper : public Sleeper {
 public:
  bool sleep_for(std::chrono::milliseconds d, std::stop_token stop) override {
    std::unique_lock lk(mu);
    waits.push_back(d);
    const size_t n = waits.size();
    cv.notify_all();
    return cv.wait(lk, stop, [&] { return released >= n; });
  }
  void release() {
    std::lock_guard lk(mu);
    ++released;
    cv.notify_all();
  }
  bool wait_for_waits(size_t n) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, 20s, [&] { return waits.size() >= n; });
  }
  std::mutex mu;
  std::condition_variable_any cv;
  std::vector<std::chrono::milliseconds> waits;
  size_t released = 0;
};

TEST_P(Ownership, ReconcilerRunsOnlyOnShardedMailNodes) {
  std::atomic<int> asked{0};
  OwnershipSeams seams;
  seams.is_mine = [&](const std::string&) {
    ++asked;
    return false;
  };
  SetOwnershipSeams(seams);
  ASSERT_TRUE(mail::UpsertSyncState(user, "INBOX", 0, 0));

  const config::ClusterConfig inactive[] = {{"web", 0, 2}, {"all", 0, 1}, {"worker", 0, 1}};
  for (const auto& c : inactive) {
    auto gate = std::make_shared<GateSleeper>();
    TaskRunner runner(gate);
    StartOwnershipReconciler(runner, cfg, c);
    EXPECT_EQ(runner.running(), 0u) << c.Role << " " << c.ShardCount;
  }
  EXPECT_EQ(take_logs(), std::vector<std::string>{});

  auto gate = std::make_shared<GateSleeper>();
  TaskRunner runner(gate);
  StartOwnershipReconciler(runner, cfg, {"worker", 1, 2});
  EXPECT_EQ(take_logs(), std::vector<std::string>{"[sync] cluster ownership reconciler active (shard 1/2)"});
  // The first pass comes after the first 10 s wait.
  ASSERT_TRUE(gate->wait_for_waits(1));
  EXPECT_EQ(asked.load(), 0);
  gate->release();
  ASSERT_TRUE(gate->wait_for_waits(2));
  EXPECT_EQ(asked.load(), 1);
  {
    std::lock_guard lk(gate->mu);
    EXPECT_EQ(gate->waits, (std::vector<std::chrono::milliseconds>{10s, 10s}));
  }
  EXPECT_TRUE(runner.stop(10s));
}

MQ_DB_ENGINES(Ownership);

}  // namespace
}  // namespace mq::sync
