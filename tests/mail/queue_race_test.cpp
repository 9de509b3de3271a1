// Two server processes on one MariaDB database claim from the same queue at
// once (the real server of the test services; SQLite serialises claimers on
// its one file and needs no such check). Each claimer is a process of its
// own (mail_queue_claimer) with its own pool; this process adds rows while
// they claim, so claims also meet inserts, lock waits and dead-locks.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/log.h"
#include "db/db_fixture.h"
#include "db/schema.h"
#include "mail/jobs.h"
#include "mail/scheduled.h"

extern char** environ;

namespace mq::mail {
namespace {

using namespace std::chrono_literals;

struct Claimer {
  pid_t pid = -1;
  int input = -1;  // write end of the claimer's standard input
  std::filesystem::path out;
};

Claimer spawn_claimer(const std::string& queue, const std::filesystem::path& out, const std::string& dbname) {
  Claimer c;
  c.out = out;
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return c;
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  env.push_back("MQ_CLAIMER_DB=" + dbname);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string bin = MQ_QUEUE_CLAIMER_BIN;
  std::string q = queue;
  std::string o = out.string();
  std::vector<char*> argv = {bin.data(), q.data(), o.data(), nullptr};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, p[0], 0);
  posix_spawn_file_actions_addclose(&fa, p[0]);
  posix_spawn_file_actions_addclose(&fa, p[1]);
  int rc = posix_spawn(&c.pid, bin.c_str(), &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  ::close(p[0]);
  if (rc != 0) {
    ::close(p[1]);
    c.pid = -1;
    return c;
  }
  c.input = p[1];
  return c;
}

// The exit code, or -1 after `limit` (the claimer is killed then).
int wait_exit(pid_t pid, std::chrono::seconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  int status = 0;
  while (std::chrono::steady_clock::now() < end) {
    if (::waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    std::this_thread::sleep_for(20ms);
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, &status, 0);
  return -1;
}

struct Claimed {
  std::vector<int64_t> ids;
  bool complete = false;
  int errors = 0;
};

Claimed read_claimed(const std::filesystem::path& p) {
  Claimed c;
  std::ifstream in(p);
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("end ")) {
      c.complete = true;
      c.errors = std::stoi(line.substr(4));
    } else if (!line.empty()) {
      c.ids.push_back(std::stoll(line));
    }
  }
  return c;
}

class QueueRace : public ::testing::Test {
 protected:
  void SetUp() override {
    previous_ = db::current();
    previous_engine_ = db::engine();
    scratch_ = test::ScratchMariaDb::create();
    ASSERT_TRUE(scratch_);
    pool_ = scratch_->open();
    {
      log::Capture quiet;
      db::ensureSchemaOn(*pool_);
    }
    db::install(pool_);
    db::set_engine("");
    ASSERT_TRUE(pool_->exec("INSERT INTO users (email) VALUES ('race@example.test')"));
  }
  void TearDown() override {
    db::install(previous_);
    db::set_engine(previous_engine_);
    if (pool_) pool_->close();
    scratch_.reset();
  }

  // Adds rows with `add` (first `before` of `total` before the claimers
  // start, the rest while they claim), lets two claimer processes empty the
  // queue, and returns what each claimed. Every insert is retried until it
  // lands, so a lock wait or dead-lock on this side loses nothing either.
  std::vector<Claimed> race(const std::string& queue, int total, int before,
                            const std::function<Status(int)>& add) {
    auto insert = [&](int i) {
      for (int attempt = 0; attempt < 100; ++attempt) {
        if (add(i)) return true;
        std::this_thread::sleep_for(10ms);
      }
      return false;
    };
    for (int i = 0; i < before; ++i) EXPECT_TRUE(insert(i)) << "row " << i;

    test::TempDir dir;
    std::vector<Claimer> claimers;
    for (int n = 0; n < 2; ++n) {
      claimers.push_back(spawn_claimer(queue, dir / ("claimer" + std::to_string(n)), scratch_->params().name));
      EXPECT_GT(claimers.back().pid, 0);
    }
    // Both connected before either starts.
    auto ready_by = std::chrono::steady_clock::now() + 120s;
    auto ready = [&] {
      for (const auto& c : claimers)
        if (c.pid <= 0 || !std::filesystem::exists(c.out.string() + ".ready")) return false;
      return true;
    };
    while (!ready() && std::chrono::steady_clock::now() < ready_by) std::this_thread::sleep_for(20ms);
    EXPECT_TRUE(ready()) << "claimers did not connect";
    for (const auto& c : claimers) {
      if (c.input >= 0) {
        EXPECT_EQ(::write(c.input, "g", 1), 1);
      }
    }

    for (int i = before; i < total; ++i) EXPECT_TRUE(insert(i)) << "row " << i;
    for (const auto& c : claimers)
      if (c.input >= 0) ::close(c.input);

    std::vector<Claimed> out;
    for (const auto& c : claimers) {
      if (c.pid <= 0) continue;
      EXPECT_EQ(wait_exit(c.pid, 280s), 0) << "claimer " << c.pid;
      out.push_back(read_claimed(c.out));
      EXPECT_TRUE(out.back().complete) << "claimer " << c.pid << " wrote no end line";
    }
    return out;
  }

  // Every row of `table` was claimed exactly once, by one of the claimers.
  void expect_each_row_claimed_once(const std::vector<Claimed>& claimed, const std::string& table,
                                    const std::string& claimed_status, int total) {
    std::multiset<int64_t> all;
    std::ostringstream spread;
    for (const auto& c : claimed) {
      all.insert(c.ids.begin(), c.ids.end());
      spread << c.ids.size() << " claimed, " << c.errors << " claim errors; ";
    }
    std::set<int64_t> distinct(all.begin(), all.end());
    EXPECT_EQ(all.size(), distinct.size()) << "a row was claimed twice: " << spread.str();
    EXPECT_EQ(int(distinct.size()), total) << spread.str();
    auto rows = pool_->query("SELECT id, status FROM " + table);
    ASSERT_TRUE(rows) << rows.error().message();
    EXPECT_EQ(int(rows->size()), total);
    for (const auto& r : rows->rows) {
      EXPECT_EQ(r.text(1), claimed_status) << "row " << r.int64(0);
      EXPECT_TRUE(distinct.count(r.int64(0))) << "row " << r.int64(0) << " never claimed";
    }
    std::cout << table << ": " << spread.str() << "\n";
  }

  std::shared_ptr<db::Pool> pool_;

 private:
  std::unique_ptr<test::ScratchMariaDb> scratch_;
  std::shared_ptr<db::Pool> previous_;
  std::string previous_engine_;
};

TEST_F(QueueRace, TwoProcessesClaimEachOfAThousandJobsExactlyOnce) {
  constexpr int kJobs = 1000;
  auto claimed = race("outbox", kJobs, 600, [](int i) {
    return EnqueueOutbox("race@example.test", kOpSetSeen, std::vector<int64_t>{i}, true);
  });
  ASSERT_EQ(claimed.size(), 2u);
  expect_each_row_claimed_once(claimed, "imap_outbox", "processing", kJobs);
}

TEST_F(QueueRace, TwoProcessesClaimEachOfTwoHundredDueRowsExactlyOnce) {
  constexpr int kRows = 200;
  Time due = system_clock()->now().add(-1h);
  auto claimed = race("scheduled", kRows, 50, [&](int i) -> Status {
    auto id = CreateScheduledEmail("race@example.test", {"to@example.test"}, {}, {}, "s" + std::to_string(i), "",
                                   "", due, "");
    if (!id) return fail(id.error());
    return ok();
  });
  ASSERT_EQ(claimed.size(), 2u);
  expect_each_row_claimed_once(claimed, "scheduled_emails", "sending", kRows);
}

}  // namespace
}  // namespace mq::mail
