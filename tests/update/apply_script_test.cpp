// The apply script run by the real shell, with process names made unique
// for the test (so pkill reaches only the test's own processes) and a
// `sleep` on PATH that counts the pauses instead of waiting.
#include "update/apply.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "core/crypto.h"
#include "core/files.h"
#include "core/os.h"
#include "suite/core.h"

extern char** environ;

namespace mq::update {
namespace {

namespace fs = std::filesystem;

template <class P>
bool eventually_done(P pred, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// Starts argv with `env` (null: this process's); stdin from `in` when >= 0.
pid_t start(const std::vector<std::string>& args, const std::vector<std::string>* env = nullptr, int in = -1) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  if (env) {
    for (const auto& e : *env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (in >= 0) posix_spawn_file_actions_adddup2(&fa, in, 0);
  pid_t pid = -1;
  const int e = ::posix_spawn(&pid, args[0].c_str(), &fa, nullptr, argv.data(), env ? envp.data() : environ);
  posix_spawn_file_actions_destroy(&fa);
  return e == 0 ? pid : -1;
}

// The exit of a child: the exit code, or 128 + the signal that ended it.
int reap(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status);
}

// Whether a child still runs (an ended one is left to reap).
bool alive(pid_t pid) {
  siginfo_t info{};
  if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) return false;
  return info.si_pid == 0;
}

// How a child ended (as reap), or -1 while it still runs.
int ended_with(pid_t pid) { return alive(pid) ? -1 : reap(pid); }

struct ApplyScriptFixture : ::testing::Test {
  fs::path dir;       // the suite folder: a blank and a quote in its name
  fs::path bin;       // the fake sleep and the app-named programs
  fs::path pauses;    // one line per pause of the script
  std::vector<std::string> names;
  std::vector<pid_t> children;

  void SetUp() override {
    const std::string tag = crypto::random_hex(4);
    dir = fs::temp_directory_path() / ("mq apply 'it''s' " + tag);
    bin = dir / "bin";
    fs::create_directories(bin);
    pauses = dir / "pauses.txt";
    write_exec(bin / "sleep", "#!/bin/sh\necho \"$1\" >> " + shellQuote(pauses.string()) + "\n");
    for (const char* kind : {"mail", "chat"}) {
      names.push_back("zq" + std::string(kind) + tag);
      fs::create_symlink("/bin/sleep", bin / names.back());
    }
  }
  void TearDown() override {
    for (pid_t p : children) {
      if (alive(p)) {
        ::kill(p, SIGKILL);
        reap(p);
      }
    }
    std::error_code ec;
    fs::remove_all(dir, ec);
  }

  static void write_exec(const fs::path& p, const std::string& body) {
    ASSERT_TRUE(files::write_private(p, body));
    fs::permissions(p, fs::perms::owner_all, fs::perm_options::replace);
  }

  pid_t child(const std::vector<std::string>& args, int in = -1) {
    pid_t p = start(args, nullptr, in);
    EXPECT_GT(p, 0);
    children.push_back(p);
    return p;
  }

  // A pid that no process has (a child that has ended and been reaped).
  static pid_t ended_pid() {
    pid_t p = start({"/bin/true"});
    reap(p);
    return p;
  }

  // Stages the script with a recording installer and relaunch program and
  // runs it to its end; answers its exit code.
  int stage_and_run(pid_t writer) {
    const fs::path installer = dir / "setup it's.run";
    write_exec(installer, "#!/bin/sh\n{ echo \"args: $*\"; kill -0 " + std::to_string(writer) +
                              " 2>/dev/null && echo writer-alive; } > " + shellQuote((dir / "installed.txt").string()) +
                              "\n");
    const fs::path relaunch = dir / "Mail Quill's";
    write_exec(relaunch, "#!/bin/sh\necho \"args: $*\" > " + shellQuote((dir / "relaunched.txt").string()) + "\n");
    ApplyOptions o;
    o.wait_pid = writer;
    o.app_names = names;
    auto script = stageApplyScript(dir, installer, relaunch, o);
    EXPECT_TRUE(script) << script.error().message();
    EXPECT_EQ(*script, dir / "apply-update.sh");
    EXPECT_EQ(files::mode_of(*script), 0700u);
    std::vector<std::string> env = os::environment();
    for (auto& e : env) {
      if (e.starts_with("PATH=")) e = "PATH=" + bin.string() + ":" + e.substr(5);
    }
    const int rc = reap(start({"/bin/sh", script->string()}, &env));
    // The relaunched program runs on in the background: wait for its
    // record, so nothing writes into the folder after the test.
    EXPECT_TRUE(eventually_done([&] { return files::read_all(dir / "relaunched.txt").value_or("") == "args: \n"; }));
    return rc;
  }

  int pause_count() {
    auto text = files::read_all(pauses).value_or("");
    return static_cast<int>(std::count(text.begin(), text.end(), '\n'));
  }
};

TEST_F(ApplyScriptFixture, LiveWriterIsWaitedForThirtyTriesThenTheRestRuns) {
  const pid_t writer = child({"/bin/sleep", "600"});
  const pid_t app1 = child({(bin / names[0]).string(), "600"});
  const pid_t app2 = child({(bin / names[1]).string(), "600"});
  const pid_t bystander = child({"/bin/sleep", "600"});

  ASSERT_EQ(stage_and_run(writer), 0);
  // 30 looks with a pause between each two.
  EXPECT_EQ(pause_count(), 29);
  EXPECT_EQ(files::read_all(pauses).value_or("").substr(0, 2), "1\n");
  EXPECT_EQ(files::read_all(dir / "installed.txt").value_or(""), "args: --silent\nwriter-alive\n");
  EXPECT_EQ(ended_with(app1), 128 + SIGKILL);
  EXPECT_EQ(ended_with(app2), 128 + SIGKILL);
  EXPECT_TRUE(alive(writer));
  EXPECT_TRUE(alive(bystander));
  EXPECT_FALSE(fs::exists(dir / "apply-update.sh"));
  EXPECT_EQ(files::read_all(dir / "relaunched.txt").value_or(""), "args: \n");
}

TEST_F(ApplyScriptFixture, EndedWriterIsNotWaitedFor) {
  ASSERT_EQ(stage_and_run(ended_pid()), 0);
  EXPECT_EQ(pause_count(), 0);
  EXPECT_EQ(files::read_all(dir / "installed.txt").value_or(""), "args: --silent\n");
}

TEST_F(ApplyScriptFixture, CoreEndedOnlyWhenItIsACore) {
  struct Case {
    const char* name;
    std::vector<std::string> args;  // the process core.json names; empty: none
    bool ended;
  };
  const std::vector<Case> cases = {
      {"a core", {"/bin/sh", "-c", "read x", "sh", "--core"}, true},
      {"a reused pid", {"/bin/sh", "-c", "read x", "sh", "--cores"}, false},
      {"no core.json", {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    pid_t p = -1;
    if (!c.args.empty()) {
      p = child(c.args, fds[0]);
      suite::Info info;
      info.pid = p;
      info.port = 4321;
      info.token = "t";
      ASSERT_TRUE(files::write_private(dir / "core.json", json::dump(suite::ToJSON(info), 2) + "\n"));
    } else {
      fs::remove(dir / "core.json");
    }
    ::close(fds[0]);
    ASSERT_EQ(stage_and_run(ended_pid()), 0);
    EXPECT_EQ(files::read_all(dir / "installed.txt").value_or(""), "args: --silent\n");
    if (p > 0) {
      if (c.ended) {
        EXPECT_EQ(ended_with(p), 128 + SIGKILL);
        ::close(fds[1]);
      } else {
        EXPECT_TRUE(alive(p));
        ::close(fds[1]);  // the shell still reading ends now, not by a signal
        EXPECT_LT(reap(p), 128);
      }
    } else {
      ::close(fds[1]);
    }
    fs::remove(dir / "installed.txt");
    fs::remove(dir / "relaunched.txt");
  }
}

TEST(ApplyScriptText, QuotesEveryPath) {
  EXPECT_EQ(shellQuote("a b"), "'a b'");
  EXPECT_EQ(shellQuote("it's"), "'it'\\''s'");
  EXPECT_EQ(shellQuote("$(x) `y` \"z\""), "'$(x) `y` \"z\"'");
  EXPECT_EQ(AppExecutableNames(),
            (std::vector<std::string>{"MailQuill", "CalendarQuill", "NoteQuill", "ContactQuill", "ChatQuill"}));
}

}  // namespace
}  // namespace mq::update
