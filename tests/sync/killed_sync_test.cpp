// A first synchronisation whose process is killed (SIGKILL: no clean-up, an
// open transaction simply vanishes) at several points, each run taking up from what the one before it committed; the last
// run, left to finish, leaves the rows of one run never interrupted: no
// message missing, none stored twice, repeated Message-IDs and messages
// without one mapped as one uninterrupted run maps them.
//
// The killed runs are child processes: this test binary again, running only
// KilledSyncChild.Run, which kills itself once it has stored a given number
// of new messages (or is killed by the test once it has committed rows). The
// Dovecot here belongs to this test alone.
//
// The folder holds 1,000 messages, committed every 250 while it is filled
// (written out every 50): the same shape as the default 5,000 of a large
// first sync at a size the sanitizer build gets through quickly.
// MQ_KILLED_SYNC_MESSAGES=20000 runs it at 20,000 messages with the default
// intervals (some fifteen minutes in the sanitizer build).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "auth/signin_fixture.h"
#include "core/log.h"
#include "db/db.h"
#include "db/schema.h"
#include "support/owned_services.h"
#include "sync/hooks.h"
#include "sync/sync.h"

namespace mq::sync {
namespace {

using namespace std::chrono_literals;

constexpr const char* kChildEnv = "MQ_KILLED_SYNC_CHILD";

// Kills its own process when the `after`-th new message of the run is scored.
class SelfKiller : public IngestHooks {
 public:
  explicit SelfKiller(int after) : after_(after) {}
  Status ScoreSpamDuringSync(db::Executor&, const std::string&, int64_t, const std::string&, const std::string&,
                             const std::string&, const imap::Message&) override {
    if (after_ > 0 && ++scored_ == after_) std::raise(SIGKILL);
    return ok();
  }

 private:
  int after_;
  int scored_ = 0;
};

std::string env_or(const char* name, const char* fallback = "") {
  const char* v = std::getenv(name);
  return v ? v : fallback;
}

// The child's side: the database and the mail server of the parent test
// (from the environment), one FullSync; exit status 0 when it completed.
TEST(KilledSyncChild, Run) {
  if (env_or(kChildEnv).empty()) GTEST_SKIP() << "run by KilledSyncTest only";
  log::Capture quiet;
  config::Config cfg;
  cfg.DBName = env_or("MQ_KILLED_SYNC_DB_NAME");
  cfg.SQLitePath = env_or("MQ_KILLED_SYNC_SQLITE");
  cfg.DBHost = env_or("MQ_TEST_MYSQL_HOST");
  cfg.DBPort = std::atoi(env_or("MQ_TEST_MYSQL_PORT", "0").c_str());
  cfg.DBUser = env_or("MQ_TEST_MYSQL_USER");
  cfg.DBPass = env_or("MQ_TEST_MYSQL_PASS");
  cfg.IMAPHost = env_or("MQ_KILLED_SYNC_IMAP_HOST");
  cfg.IMAPPort = std::atoi(env_or("MQ_KILLED_SYNC_IMAP_PORT").c_str());
  cfg.IMAPTLS = false;
  auto connected = db::Connect(cfg);
  ASSERT_TRUE(connected) << connected.error().message();
  SetIngestHooks(std::make_shared<SelfKiller>(std::atoi(env_or("MQ_KILLED_SYNC_AFTER", "0").c_str())));
  SyncOptions opts;
  opts.checkpoint_interval = std::atoi(env_or("MQ_KILLED_SYNC_EVERY", "200").c_str());
  opts.first_sync_interval = std::atoi(env_or("MQ_KILLED_SYNC_FILL", "5000").c_str());
  auto s = FullSync(env_or("MQ_KILLED_SYNC_USER"), env_or("MQ_KILLED_SYNC_PASS"), cfg, {}, opts);
  SetIngestHooks(nullptr);
  ASSERT_TRUE(s) << s.error().message();
}

class KilledSyncTest : public auth::test::SignInServer {
 protected:
  KilledSyncTest() {
    kMessages = std::max(100, std::atoi(env_or("MQ_KILLED_SYNC_MESSAGES", "1000").c_str()));
    if (kMessages < 20000) {
      opts.checkpoint_interval = 50;
      opts.first_sync_interval = kMessages / 4 / 50 * 50;
    }
  }

  // Every 97th message repeats the Message-ID of an earlier one, every 101st
  // has none (two in a row share sender, subject and date); every third is
  // read.
  void SetUp() override {
    SignInServer::SetUp();
    if (HasFatalFailure()) return;
    dovecot = std::make_unique<test::OwnedDovecot>(user, pass);
    for (int i = 0; i < kMessages; ++i) {
      std::string id = "Message-ID: <k" + std::to_string(i) + "@killed>\r\n";
      std::string subject = "message " + std::to_string(i);
      std::string sender = "s" + std::to_string(i % 41) + "@example.org";
      if (i % 97 == 96) id = "Message-ID: <k" + std::to_string(i / 5) + "@killed>\r\n";
      if (i % 101 == 100) {
        id.clear();
        subject = "no id " + std::to_string(i / 202);
        sender = "anon@example.org";
      }
      const std::string name = std::to_string(1000000 + i) + ".mq.killed:2," + (i % 3 ? "" : "S");
      std::ofstream(dovecot->maildir() / "cur" / name)
          << "From: Sender <" << sender << ">\r\nTo: <" << user << ">\r\nSubject: " << subject
          << "\r\nDate: Tue, 05 Mar 2024 10:00:00 +0000\r\n"
          << id << "\r\nbody\r\n";
    }
    dovecot->own_mail();
    ASSERT_TRUE(dovecot->start());
    cfg.IMAPPort = dovecot->port();
    cfg.IMAPTLS = false;
    ASSERT_TRUE(add_user(user));
  }
  void TearDown() override {
    dovecot.reset();
    SignInServer::TearDown();
  }

  // Starts a child run that kills itself after `after` new messages (0:
  // never).
  pid_t start_child(int after) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
    env.push_back(std::string(kChildEnv) + "=1");
    env.push_back("MQ_KILLED_SYNC_AFTER=" + std::to_string(after));
    env.push_back("MQ_KILLED_SYNC_EVERY=" + std::to_string(opts.checkpoint_interval));
    env.push_back("MQ_KILLED_SYNC_FILL=" + std::to_string(opts.first_sync_interval));
    env.push_back("MQ_KILLED_SYNC_USER=" + user);
    env.push_back("MQ_KILLED_SYNC_PASS=" + pass);
    env.push_back("MQ_KILLED_SYNC_IMAP_HOST=" + cfg.IMAPHost);
    env.push_back("MQ_KILLED_SYNC_IMAP_PORT=" + std::to_string(cfg.IMAPPort));
    if (is_sqlite()) {
      env.push_back("MQ_KILLED_SYNC_DB_NAME=sqlite");
      env.push_back("MQ_KILLED_SYNC_SQLITE=" + sqlite_file().string());
    } else {
      auto name = pool().query_row("SELECT DATABASE()");
      EXPECT_TRUE(name);
      env.push_back("MQ_KILLED_SYNC_DB_NAME=" + (name ? name->text(0) : std::string()));
    }
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    std::string filter = "--gtest_filter=KilledSyncChild.Run";
    std::vector<char*> argv = {self.data(), filter.data(), nullptr};
    pid_t pid = ::fork();
    if (pid == 0) {
      ::execve(self.c_str(), argv.data(), envp.data());
      ::_exit(127);
    }
    return pid;
  }
  // Waits for the child; true when SIGKILL ended it.
  bool killed(pid_t pid) {
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid) return false;
    return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
  }
  int64_t stored() {
    auto r = pool().query_row("SELECT COUNT(*) FROM message_mailboxes WHERE email = ?", {user});
    return r ? r->int64(0) : -1;
  }

  // The user's rows without their ids, sorted.
  std::string rows() {
    std::string out;
    auto add = [&](const std::string& title, const std::string& sql) {
      auto r = pool().query(sql, {user});
      EXPECT_TRUE(r) << sql << ": " << (r ? "" : r.error().message());
      if (!r) return;
      std::vector<std::string> lines;
      for (const auto& row : *r) {
        std::string line;
        for (size_t i = 0; i < row.size(); ++i) line += (i ? "|" : "") + row.text(i, "NULL");
        lines.push_back(std::move(line));
      }
      std::sort(lines.begin(), lines.end());
      out += title + ":\n";
      for (const auto& l : lines) out += "  " + l + "\n";
    };
    add("messages", "SELECT message_id, subject, from_address, date, size FROM messages WHERE email = ?");
    add("flags", "SELECT m.message_id, m.subject, f.is_read, f.is_starred FROM message_flags f JOIN messages m "
                 "ON m.id = f.message_id WHERE f.email = ?");
    add("labels", "SELECT m.message_id, m.subject, l.slug FROM message_labels ml JOIN messages m "
                  "ON m.id = ml.message_id JOIN labels l ON l.id = ml.label_id WHERE ml.email = ?");
    add("mappings", "SELECT m.message_id, m.subject, mm.mailbox, mm.uid, mm.is_current FROM message_mailboxes mm "
                    "JOIN messages m ON m.id = mm.message_id WHERE mm.email = ?");
    add("cursors", "SELECT mailbox, highest_uid, lowest_unsynced_uid FROM sync_state WHERE email = ?");
    return out;
  }
  void wipe() {
    for (const char* t : {"message_labels", "message_flags", "message_mailboxes", "messages", "sync_state", "labels"})
      ASSERT_TRUE(pool().exec(std::string("DELETE FROM ") + t + " WHERE email = ?", {user})) << t;
  }

  int kMessages;
  SyncOptions opts;
  std::string user = "killed@example.test", pass = "killed-Secret1";
  std::unique_ptr<test::OwnedDovecot> dovecot;
};

TEST_P(KilledSyncTest, FirstSyncKilledAtSeveralPointsResumesToTheRowsOfOneRun) {
  {
    log::Capture quiet;
    auto whole = FullSync(user, pass, cfg, {}, opts);
    ASSERT_TRUE(whole) << whole.error().message();
  }
  const std::string expected = rows();
  // Each key stored once: 20,000 fetched, minus the repeats.
  const int64_t messages = pool().query_row("SELECT COUNT(*) FROM messages WHERE email = ?", {user})->int64(0);
  EXPECT_LT(messages, kMessages - kMessages / 100);
  EXPECT_EQ(stored(), messages);
  wipe();

  // Killed while the first new messages are written; just before the first
  // commit of the fill; just after it; then wherever the run is once it has
  // committed more than the runs before; then deep into the rest.
  const int fill = opts.first_sync_interval;
  for (int after : {1, fill - 1, fill + 1}) {
    SCOPED_TRACE(after);
    EXPECT_TRUE(killed(start_child(after)));
  }
  EXPECT_GT(stored(), 0);
  {
    // Kills itself half a fill after its first new commit, should the test
    // see that commit late.
    const int64_t before = stored();
    pid_t pid = start_child(fill + fill / 2);
    const auto deadline = std::chrono::steady_clock::now() + 300s;
    while (stored() <= before && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(5ms);  // polls the committed rows
    ::kill(pid, SIGKILL);
    EXPECT_TRUE(killed(pid));
    EXPECT_GT(stored(), before);
  }
  EXPECT_TRUE(killed(start_child(fill * 2 / 3)));
  EXPECT_LT(stored(), messages);

  log::Capture quiet;
  auto rest = FullSync(user, pass, cfg, {}, opts);
  ASSERT_TRUE(rest) << rest.error().message();
  EXPECT_EQ(rows(), expected);
}

MQ_DB_ENGINES(KilledSyncTest);

}  // namespace
}  // namespace mq::sync
