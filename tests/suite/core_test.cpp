// The local core, run as the real program ("mailquill-desktop --core") on
// temporary configuration and suite folders: the token gate, the discovery
// file, idle shutdown, EnsureRunning and KeepAlive.
#include "suite/core.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "core/files.h"
#include "core/time.h"
#include "http/client.h"
#include "suite/env.h"
#include "support/services.h"

namespace mq::suite {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Waits for `pred` up to `limit`, looking every 20 ms.
template <class P>
bool eventually(P pred, std::chrono::milliseconds limit = 60s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// A process's state letter from /proc ('Z' for a zombie); 0 when gone.
char proc_state(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(in)), {});
  auto close = all.rfind(')');
  return close == std::string::npos || close + 2 >= all.size() ? 0 : all[close + 2];
}

// Children of this process that are zombies.
int zombie_children() {
  int n = 0;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(e.path() / "stat");
    std::string all((std::istreambuf_iterator<char>(in)), {});
    auto close = all.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(all.substr(close + 2));
    char state = 0;
    long ppid = 0;
    rest >> state >> ppid;
    if (ppid == ::getpid() && state == 'Z') ++n;
  }
  return n;
}

// A loopback port nobody listens on (bound, then closed).
int closed_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// Configuration, suite and working folders of their own; this process's
// environment points at them, so cores started by EnsureRunning use them
// too. Cores left running are killed at the end.
class LocalCoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(tmp_ / "config");
    fs::create_directories(tmp_ / "work");
    env_.set("XDG_CONFIG_HOME", (tmp_ / "config").string());
    env_.set("HOME", tmp_.path().string());
    env_.set("ZQ_SUITE_DIR", (tmp_ / "suite").string());
    env_.set("MQ_CORE_WATCH_MS", "100");
    env_.set("MQ_CORE_IDLE_MS", "2000");
    env_.set("SETUP_PATH", (tmp_ / "work/setup.json").string());
    env_.set("DBCONFIG_PATH", (tmp_ / "work/dbconfig.json").string());
  }
  void TearDown() override {
    for (int64_t pid : started_) ::kill(static_cast<pid_t>(pid), SIGKILL);
  }
  // A process known to have ended is not killed at the end (its id may
  // belong to another process by then).
  void forget(int64_t pid) { std::erase(started_, pid); }
  fs::path data_dir() const { return tmp_ / "config/MailQuill"; }
  fs::path suite_dir() const { return tmp_ / "suite"; }

  // The core started directly (not detached), so that its exit status can
  // be read. Standard streams go to /dev/null; the core logs into mail.log.
  pid_t start_core(std::vector<std::string> extra_env = {}) {
    std::vector<std::string> env;
    for (const char* keep : {"PATH", "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TZ", "XDG_CONFIG_HOME", "HOME",
                             "ZQ_SUITE_DIR", "MQ_CORE_WATCH_MS", "MQ_CORE_IDLE_MS", "SETUP_PATH", "DBCONFIG_PATH"}) {
      if (const char* v = std::getenv(keep)) env.push_back(std::string(keep) + "=" + v);
    }
    for (auto& e : extra_env) env.push_back(std::move(e));
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    char core_arg[] = "--core";
    char* argv[] = {const_cast<char*>(MQ_DESKTOP_BIN), core_arg, nullptr};
    const std::string work = (tmp_ / "work").string();
    pid_t pid = ::fork();
    if (pid == 0) {
      int null = ::open("/dev/null", O_RDWR);
      ::dup2(null, 0);
      ::dup2(null, 1);
      ::dup2(null, 2);
      if (::chdir(work.c_str()) != 0) ::_exit(127);
      ::execve(MQ_DESKTOP_BIN, argv, envp.data());
      ::_exit(127);
    }
    started_.push_back(pid);
    return pid;
  }

  // The discovery record once it names a core that answers.
  std::optional<Info> wait_healthy() {
    std::optional<Info> found;
    eventually([&] {
      auto info = LoadInfo();
      if (info && *info && Alive(**info)) found = **info;
      return found.has_value();
    });
    return found;
  }

  static int wait_exit(pid_t pid, std::chrono::milliseconds limit = 60s) {
    int status = 0;
    if (!eventually([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, limit)) return -2;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  mq::test::TempDir tmp_;
  test::ScopedEnv env_;
  std::vector<int64_t> started_;
};

TEST_F(LocalCoreTest, ServesBehindItsTokenAndStopsWhenIdle) {
  // The data folder exists, open to others; a second core variable set from
  // outside must change nothing.
  fs::create_directories(data_dir());
  ::chmod(data_dir().c_str(), 0755);
  env_.set("MQ_CORE_IDLE_MS", "4000");  // room for the checks below on a busy machine
  const pid_t pid = start_core({"DB_NAME=mailquill", "SQLITE_PATH=" + (tmp_ / "elsewhere.db").string(),
                                "ATTACHMENT_DIR=" + (tmp_ / "elsewhere").string(), "JWT_SECRET=short"});
  auto info = wait_healthy();
  ASSERT_TRUE(info) << mq::test::read_file(data_dir() / "mail.log");
  const uint16_t port = static_cast<uint16_t>(info->port);

  // The discovery file.
  const std::string text = mq::test::read_file(suite_dir() / "core.json");
  EXPECT_TRUE(std::regex_match(text, std::regex("\\{\n  \"pid\": " + std::to_string(pid) + ",\n  \"port\": " +
                                                    std::to_string(port) +
                                                    ",\n  \"token\": \"[0-9a-f]{48}\",\n  \"started\": "
                                                    "\"\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d(\\.\\d*[1-9])?Z\"\n\\}\n")))
      << text;
  EXPECT_EQ(files::mode_of(suite_dir() / "core.json"), 0600u);
  EXPECT_EQ(files::mode_of(data_dir()), 0700u);
  EXPECT_EQ(Addr(*info), "http://127.0.0.1:" + std::to_string(port));

  const std::vector<std::pair<std::string, std::string>> token = {{"X-Core-Token", info->token}};
  for (const char* method : {"GET", "POST"}) {
    for (const char* target : {"/core/health", "/core/ping"}) {
      auto r = mq::test::fetch(port, method, target, token);
      ASSERT_TRUE(r);
      EXPECT_EQ(r->status, 200);
      EXPECT_EQ(r->header("Content-Type"), "application/json");
      EXPECT_EQ(r->body, "{\"ok\":true}");
    }
  }
  auto version = mq::test::fetch(port, "GET", "/api/version", token);
  ASSERT_TRUE(version);
  EXPECT_EQ(version->status, 200);
  EXPECT_EQ(version->body, "{\"version\":\"1.5.0\"}");

  // The token gate refuses every other request, whatever its target.
  const std::string wrong_same_length(info->token.size(), 'f');
  for (const auto& headers : std::vector<std::vector<std::pair<std::string, std::string>>>{
           {}, {{"X-Core-Token", "nope"}}, {{"X-Core-Token", wrong_same_length}}, {{"X-Core-Token", ""}}}) {
    for (const char* target : {"/core/health", "/api/version", "/"}) {
      auto r = mq::test::fetch(port, "GET", target, headers);
      ASSERT_TRUE(r);
      EXPECT_EQ(r->status, 401) << target;
      EXPECT_EQ(r->body, "unauthorized");
    }
  }
  // A request with a body is refused alike.
  auto posted = mq::test::fetch(port, "POST", "/api/auth/login", {{"Content-Type", "application/json"}}, "{}");
  ASSERT_TRUE(posted);
  EXPECT_EQ(posted->status, 401);

  // The server runs on the data folder's SQLite database whatever was set
  // outside; the secret of its folder is used (an outside short one would
  // have stopped it).
  EXPECT_TRUE(fs::exists(data_dir() / "mailquill.db"));
  EXPECT_FALSE(fs::exists(tmp_ / "elsewhere.db"));
  EXPECT_EQ(files::mode_of(data_dir() / "secret.key"), 0600u);

  // Requests with a wrong token do not keep it alive: it stops by itself
  // while they go on.
  int status = 0;
  bool exited = eventually(
      [&] {
        (void)mq::test::fetch(port, "GET", "/core/ping", {{"X-Core-Token", "nope"}});
        return ::waitpid(pid, &status, WNOHANG) == pid;
      },
      60s);
  ASSERT_TRUE(exited);
  forget(pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_FALSE(fs::exists(suite_dir() / "core.json"));

  const std::string log = mq::test::read_file(data_dir() / "mail.log");
  EXPECT_NE(log.find(" starting (mail, version 1.5.0)"), std::string::npos) << log;
  EXPECT_NE(log.find("core idle 60 s — shutting down"), std::string::npos) << log;
  EXPECT_NE(log.find("core listening on 127.0.0.1:" + std::to_string(port) + " (discovery written)"),
            std::string::npos);
  EXPECT_EQ(log.find(info->token), std::string::npos) << "the token must never be logged";
  // Every line from the core's start on begins with its tag, then the date.
  std::istringstream lines(log.substr(log.find("core starting (pid ") - 27));
  int count = 0;
  for (std::string l; std::getline(lines, l); ++count)
    EXPECT_TRUE(std::regex_search(l, std::regex(R"(^\[core\] \d{4}/\d\d/\d\d \d\d:\d\d:\d\d )"))) << l;
  EXPECT_GE(count, 4);
  EXPECT_NE(log.find(" core exited\n"), std::string::npos) << log;
}

TEST_F(LocalCoreTest, AnUnusableDataFolderEndsTheCoreWithItsLine) {
  std::ofstream(tmp_ / "config/MailQuill") << "a file, not a folder";
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(p[1], 2);
    ::close(p[0]);
    char core_arg[] = "--core";
    char* argv[] = {const_cast<char*>(MQ_DESKTOP_BIN), core_arg, nullptr};
    ::execv(MQ_DESKTOP_BIN, argv);
    ::_exit(127);
  }
  ::close(p[1]);
  std::string err;
  char buf[512];
  for (ssize_t n; (n = ::read(p[0], buf, sizeof buf)) > 0;) err.append(buf, static_cast<size_t>(n));
  ::close(p[0]);
  EXPECT_EQ(wait_exit(pid), 1);
  forget(pid);
  EXPECT_NE(err.find("[core] cannot create data dir " + (tmp_ / "config/MailQuill").string() + ": "),
            std::string::npos)
      << err;
}

TEST_F(LocalCoreTest, EnsureRunningReplacesAStaleRecordWithAHealthyCore) {
  Info stale{99999, closed_port(), std::string(48, 'a'), Time::from_unix(1700000000)};
  ASSERT_TRUE(writeInfo(stale));
  auto loaded = LoadInfo();
  ASSERT_TRUE(loaded && *loaded);
  EXPECT_EQ((*loaded)->port, stale.port);
  EXPECT_FALSE(Alive(**loaded));

  auto info = EnsureRunning(MQ_DESKTOP_BIN, {.poll_limit = 60s});
  ASSERT_TRUE(info) << info.error().message() << mq::test::read_file(data_dir() / "mail.log");
  started_.push_back(info->pid);
  EXPECT_TRUE(Alive(*info));
  EXPECT_NE(info->token, stale.token);
  EXPECT_TRUE(std::regex_match(info->token, std::regex("[0-9a-f]{48}")));
  // A second call finds the running core instead of starting another.
  auto again = EnsureRunning(MQ_DESKTOP_BIN, {.poll_limit = 60s});
  ASSERT_TRUE(again);
  EXPECT_EQ(again->pid, info->pid);
  EXPECT_EQ(again->token, info->token);
}

TEST_F(LocalCoreTest, EnsureRunningFailsForACoreThatNeverAnswers) {
  // A stand-in that starts and ends without ever serving.
  const fs::path stand_in = tmp_ / "stand-in.sh";
  std::ofstream(stand_in) << "#!/bin/sh\nexit 0\n";
  ::chmod(stand_in.c_str(), 0755);
  auto r = EnsureRunning(stand_in, {.poll_limit = 600ms, .poll_interval = 50ms});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "core did not become healthy in 20 s");
  // Its exit is collected: no zombie remains.
  EXPECT_TRUE(eventually([] { return zombie_children() == 0; }, 10s));

  auto missing = EnsureRunning(tmp_ / "no-such-program");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().message().starts_with("spawn core: ")) << missing.error().message();
}

TEST_F(LocalCoreTest, TwoConcurrentEnsureRunningCallsBothGetAHealthyCore) {
  Result<Info> a = fail("not run"), b = fail("not run");
  {
    std::jthread ta([&] { a = EnsureRunning(MQ_DESKTOP_BIN, {.poll_limit = 60s}); });
    std::jthread tb([&] { b = EnsureRunning(MQ_DESKTOP_BIN, {.poll_limit = 60s}); });
  }
  ASSERT_TRUE(a) << a.error().message();
  ASSERT_TRUE(b) << b.error().message();
  started_.push_back(a->pid);
  started_.push_back(b->pid);
  EXPECT_TRUE(Alive(*a));
  EXPECT_TRUE(Alive(*b));
}

TEST_F(LocalCoreTest, KeepAliveHoldsTheCorePastItsIdleLimitAndStopsAfterAFailedPing) {
  env_.set("MQ_CORE_IDLE_MS", "1500");
  auto info = EnsureRunning(MQ_DESKTOP_BIN, {.poll_limit = 60s});
  ASSERT_TRUE(info) << info.error().message();
  started_.push_back(info->pid);

  KeepAliveHandle keep = KeepAlive(*info, {.period = 200ms});
  // Twelve pings 200 ms apart span well over twice the idle limit.
  ASSERT_TRUE(eventually([&] { return keep.pings() >= 12; }, 60s));
  EXPECT_TRUE(Alive(*info));
  EXPECT_FALSE(keep.stopped());

  ::kill(static_cast<pid_t>(info->pid), SIGKILL);
  ASSERT_TRUE(keep.wait_stopped(30s));
  const int64_t pings = keep.pings();
  ASSERT_TRUE(eventually([&] { return proc_state(static_cast<pid_t>(info->pid)) == 0; }, 10s));
  forget(info->pid);
  EXPECT_EQ(keep.pings(), pings);
}

TEST_F(LocalCoreTest, WithoutKeepAliveAnIdleCoreStopsAndRemovesItsRecord) {
  env_.set("MQ_CORE_IDLE_MS", "500");
  auto info = EnsureRunning(MQ_DESKTOP_BIN, {.poll_limit = 60s});
  ASSERT_TRUE(info) << info.error().message();
  started_.push_back(info->pid);
  ASSERT_TRUE(eventually([&] { return proc_state(static_cast<pid_t>(info->pid)) == 0; }, 60s));
  forget(info->pid);
  EXPECT_FALSE(fs::exists(suite_dir() / "core.json"));
  auto none = LoadInfo();
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
}

}  // namespace
}  // namespace mq::suite
