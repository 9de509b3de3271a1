// Two server processes with a scheduled-send worker each on one database
// (one SQLite file, or one MariaDB database): every row reaches the SMTP
// recorder once, whatever the other process does meanwhile. Each process is
// a scheduler_node driven round by round; the recorder's holddata listener
// keeps a send in the middle of its data while the hold file exists.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>

#include "core/log.h"
#include "scheduler_fixture.h"

extern char** environ;

namespace mq::scheduler {
namespace {

using namespace std::chrono_literals;
using testing::SchedulerTest;
using mq::test::operator-;
using mq::test::operator+;
namespace fs = std::filesystem;

// One scheduler_node process and the lines it printed.
class Node {
 public:
  Node(const std::vector<std::string>& args, const std::vector<std::string>& extra_env) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
    env.insert(env.end(), extra_env.begin(), extra_env.end());
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string bin = MQ_SCHEDULER_NODE_BIN;
    std::vector<std::string> a = {bin};
    a.insert(a.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& s : a) argv.push_back(s.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    int rc = posix_spawn(&pid_, bin.c_str(), &fa, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    if (rc != 0) {
      pid_ = -1;
      ::close(in[1]);
      ::close(out[0]);
      return;
    }
    input_ = in[1];
    output_ = out[0];
  }
  ~Node() {
    if (input_ >= 0) ::close(input_);
    if (pid_ > 0) {
      int status = 0;
      auto end = std::chrono::steady_clock::now() + 60s;
      while (std::chrono::steady_clock::now() < end && ::waitpid(pid_, &status, WNOHANG) != pid_) {
        std::this_thread::sleep_for(10ms);
      }
      if (::waitpid(pid_, &status, WNOHANG) == 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
      }
    }
    if (output_ >= 0) ::close(output_);
  }
  bool started() const { return pid_ > 0; }

  // Reads lines until the worker waits ("sleep ...") or the process says
  // "exit"; false when neither came within 60 s.
  bool until_waiting() {
    auto end = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < end) {
      auto line = read_line(end);
      if (!line) return false;
      if (line->starts_with("sleep ") || *line == "exit") return true;
      if (line->starts_with("log ")) logs_ += line->substr(4) + "\n";
    }
    return false;
  }
  void say(const std::string& line) {
    std::string l = line + "\n";
    (void)!::write(input_, l.data(), l.size());
  }
  // Lets the current wait pass and reads until the next one.
  bool round() {
    say("tick");
    return until_waiting();
  }
  // Stops the worker and waits for the process's last line.
  bool quit() {
    say("quit");
    return until_waiting();
  }
  const std::string& logs() const { return logs_; }

 private:
  std::optional<std::string> read_line(std::chrono::steady_clock::time_point end) {
    for (;;) {
      if (auto nl = buf_.find('\n'); nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return line;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{output_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
      char chunk[4096];
      ssize_t n = ::read(output_, chunk, sizeof chunk);
      if (n <= 0) return std::nullopt;
      buf_.append(chunk, static_cast<size_t>(n));
    }
  }

  pid_t pid_ = -1;
  int input_ = -1;
  int output_ = -1;
  std::string buf_;
  std::string logs_;
};

class TwoProcesses : public SchedulerTest {
 protected:
  void SetUp() override {
    SchedulerTest::SetUp();
    if (HasFatalFailure()) return;
    if (is_sqlite()) {
      auto r = pool().query_row("SELECT file FROM pragma_database_list WHERE name = 'main'");
      ASSERT_TRUE(r) << r.error().message();
      args = {"sqlite", r->text(0)};
    } else {
      args = {"mariadb", value("SELECT DATABASE()")};
    }
  }
  // A node sending through the hold listener (or the main one).
  std::unique_ptr<Node> node(bool held) {
    auto n = std::make_unique<Node>(
        args, std::vector<std::string>{
                  "MQ_NODE_SMTP_PORT=" + std::to_string(held ? hold_port() : service.port),
                  "MQ_NODE_IMAP_PORT=" + std::to_string(imap->port), "MQ_NODE_KEY=" + cfg.EncryptionKey});
    EXPECT_TRUE(n->started());
    return n;
  }
  void hold() { std::ofstream(hold_file) << "hold"; }
  void release() {
    std::error_code ec;
    fs::remove(hold_file, ec);
  }
  // Waits until the recorder holds `n` messages in the middle of their data.
  bool wait_held(size_t n) {
    auto end = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < end) {
      size_t k = 0;
      for (const auto& name : smtp::testing::names_in(hold_spool() / "held")) {
        if (!seen.contains((hold_spool() / "held" / name).string())) ++k;
      }
      if (k >= n) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  // The messages with that subject in both spools.
  size_t copies(const std::string& subject) {
    return arrived(service.spool, subject).size() + arrived(hold_spool(), subject).size();
  }
  void remember_held() {
    for (const auto& n : smtp::testing::names_in(hold_spool() / "held")) seen.insert((hold_spool() / "held" / n).string());
  }

  std::vector<std::string> args;
};

TEST_P(TwoProcesses, ASecondProcessStartingWhileTheFirstSendsLeavesItsRowAlone) {
  remember_held();
  const int64_t id = due("Being sent by A", 30s);
  hold();
  auto a = node(true);
  ASSERT_TRUE(a->until_waiting());  // started; its first delay
  a->say("tick");                   // A's round: claimed, held in the data
  ASSERT_TRUE(wait_held(1));
  EXPECT_EQ(state(id), "sending/");

  auto b = node(false);
  ASSERT_TRUE(b->until_waiting());  // B's start: the fresh claim stays
  ASSERT_TRUE(b->round());          // B's round: nothing due
  EXPECT_EQ(state(id), "sending/");
  EXPECT_EQ(b->logs().find("requeued"), std::string::npos) << b->logs();

  release();
  ASSERT_TRUE(a->until_waiting());
  EXPECT_EQ(state(id), "sent/");
  ASSERT_TRUE(a->quit());
  ASSERT_TRUE(b->quit());
  EXPECT_EQ(copies("Being sent by A"), 1u);
}

TEST_P(TwoProcesses, ARowLeftSendingSixteenMinutesAgoIsSentOnceByTwoStartingProcesses) {
  const int64_t id = due("Left behind", 30s);
  ASSERT_TRUE(pool().exec("UPDATE scheduled_emails SET status = 'sending', claimed_at = ? WHERE id = ?",
                          {db_now() - 16min, id}));
  auto a = node(false);
  auto b = node(false);
  ASSERT_TRUE(a->until_waiting());
  ASSERT_TRUE(b->until_waiting());
  EXPECT_EQ(state(id), "pending/");
  // Both rounds at once.
  a->say("tick");
  b->say("tick");
  ASSERT_TRUE(a->until_waiting());
  ASSERT_TRUE(b->until_waiting());
  EXPECT_EQ(state(id), "sent/");
  ASSERT_TRUE(a->quit());
  ASSERT_TRUE(b->quit());
  EXPECT_EQ(copies("Left behind"), 1u);
}

TEST_P(TwoProcesses, RowsWhoseClaimsAgedDuringALongSendAreSentByTheOtherAndSkippedAfter) {
  remember_held();
  const int64_t first = due("Long first", 90s);
  const int64_t second = due("Aged second", 60s);
  const int64_t third = due("Aged third", 30s);
  hold();
  auto a = node(true);
  ASSERT_TRUE(a->until_waiting());
  a->say("tick");  // A claims all three; the first is held in its data
  ASSERT_TRUE(wait_held(1));
  EXPECT_EQ(state(second), "sending/");
  EXPECT_EQ(state(third), "sending/");
  // A's pass has taken over 15 minutes for the other two.
  ASSERT_TRUE(pool().exec("UPDATE scheduled_emails SET claimed_at = ? WHERE id IN (?, ?)",
                          {db_now() - 16min, second, third}));

  auto b = node(false);
  ASSERT_TRUE(b->until_waiting());  // B's start puts them back
  ASSERT_TRUE(b->round());          // and B sends them
  EXPECT_EQ(state(second), "sent/");
  EXPECT_EQ(state(third), "sent/");

  release();
  ASSERT_TRUE(a->until_waiting());
  EXPECT_EQ(state(first), "sent/");
  for (int64_t id : {second, third}) {
    EXPECT_NE(a->logs().find(fmt::format("[scheduler] email #{}: claim lost, skipped", id)), std::string::npos)
        << a->logs();
  }
  ASSERT_TRUE(a->quit());
  ASSERT_TRUE(b->quit());
  for (const char* s : {"Long first", "Aged second", "Aged third"}) EXPECT_EQ(copies(s), 1u) << s;
  EXPECT_EQ(arrived(hold_spool(), "Aged second").size(), 0u);
}

MQ_DB_ENGINES(TwoProcesses);

}  // namespace
}  // namespace mq::scheduler
