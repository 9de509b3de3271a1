// The desktop program as the user starts it, for tests: temporary user
// folders and one start of the real executable under an app name, driven
// through the desktop layer's control socket.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "core/json.h"
#include "webview/desktop_fixture.h"
#include "webview/unix_socket.h"

extern char** environ;

namespace mq::desktop::testing {

namespace fs = std::filesystem;
using webview::testing::Scratch;
using webview::testing::WaitUntil;

inline std::string ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The user's folders of one test: configuration (with the data folder
// "MailQuill"), data, cache, runtime and the suite folder.
struct UserFolders {
  explicit UserFolders(const fs::path& root) : root(root) {
    for (const char* sub : {"config", "share", "cache", "suite"}) fs::create_directories(root / sub);
    fs::create_directories(root / "run");
    fs::permissions(root / "run", fs::perms::owner_all, fs::perm_options::replace);
  }
  fs::path data() const { return root / "config" / "MailQuill"; }
  fs::path suite() const { return root / "suite"; }
  void WriteSuiteFile(const std::string& text) const { std::ofstream(suite() / "suite.json") << text; }
  fs::path root;
};

// One start of the program under `name` (a link beside it, or the program
// itself), its standard error kept in a file.
class Program {
 public:
  Program(const UserFolders& user, const std::string& name, std::vector<std::string> args)
      : Program(user, fs::path(MQ_DESKTOP_BIN).parent_path() / name, std::move(args), name) {}
  // The program started as `exe` (a link to it, or another program built
  // on the same entry); `tag` names its socket and standard error file.
  Program(const UserFolders& user, const fs::path& exe, std::vector<std::string> args, const std::string& tag)
      : user_(user) {
    control_ = user.root / (tag + ".sock");
    stderr_ = user.root / (tag + ".stderr");
    std::vector<std::string> env_store;
    for (char** e = environ; *e; ++e) {
      std::string kv = *e;
      bool ours = false;
      for (const char* k : {"MQ_WEBVIEW_CONTROL=", "XDG_RUNTIME_DIR=", "XDG_CONFIG_HOME=", "XDG_DATA_HOME=",
                            "XDG_CACHE_HOME=", "ZQ_SUITE_DIR=", "HOME=", "ZQ_UPDATE_FEED_URL=",
                            "ZQ_UPDATE_PUBLIC_KEY="}) {
        ours = ours || kv.starts_with(k);
      }
      if (!ours) env_store.push_back(kv);
    }
    env_store.push_back("MQ_WEBVIEW_CONTROL=" + control_.string());
    env_store.push_back("XDG_RUNTIME_DIR=" + (user.root / "run").string());
    env_store.push_back("XDG_CONFIG_HOME=" + (user.root / "config").string());
    env_store.push_back("XDG_DATA_HOME=" + (user.root / "share").string());
    env_store.push_back("XDG_CACHE_HOME=" + (user.root / "cache").string());
    env_store.push_back("ZQ_SUITE_DIR=" + user.suite().string());
    env_store.push_back("HOME=" + user.root.string());
    std::vector<std::string> argv_store{exe.string()};
    argv_store.insert(argv_store.end(), args.begin(), args.end());
    std::vector<char*> argv, envp;
    for (auto& a : argv_store) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env_store) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 2, stderr_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // The web assets are found under the working folder.
    posix_spawn_file_actions_addchdir_np(&actions, MQ_SOURCE_DIR);
    EXPECT_EQ(::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
  }
  ~Program() {
    if (pid_ > 0 && !exited_) {
      if (!Request({{"op", "quit"}}) || !WaitExit(std::chrono::seconds(20))) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
      }
    }
  }

  std::optional<json::Value> Request(const json::Value& req) {
    auto c = webview::LineSocket::Connect(control_);
    if (!c || !(*c)->WriteLine(json::dump(req))) return std::nullopt;
    auto line = (*c)->ReadLine(8 << 20, std::chrono::seconds(60));
    if (!line) return std::nullopt;
    auto v = json::parse_first(*line);
    return v ? std::optional<json::Value>(*v) : std::nullopt;
  }
  // The window named `name` from the control socket's list, once it is
  // there and its page's runtime answers.
  std::optional<json::Value> WaitWindow(const std::string& name) {
    std::optional<json::Value> found;
    WaitUntil([&] {
      if (TryExit()) return true;
      auto w = Request({{"op", "windows"}});
      if (!w) return false;
      for (const auto& item : (*w)["windows"]) {
        if (item.value("name", "") != name) continue;
        auto ready = Request({{"op", "eval"}, {"window", name}, {"js", "return typeof __zq;"}});
        if (ready && ready->value("value", "") == "object") found = item;
      }
      return found.has_value();
    }, std::chrono::seconds(120));
    return found;
  }
  // Keeps a picture of the window when MQ_PROGRAM_SNAPSHOTS names a folder.
  void Snapshot(const std::string& window, const std::string& file) {
    const char* dir = std::getenv("MQ_PROGRAM_SNAPSHOTS");
    if (dir == nullptr) return;
    auto r = Request({{"op", "snapshot"}, {"window", window}, {"path", (fs::path(dir) / file).string()}});
    EXPECT_TRUE(r && r->value("ok", false)) << (r ? json::dump(*r) : "no answer");
  }
  std::optional<int> WaitExit(std::chrono::seconds limit) {
    std::optional<int> code;
    WaitUntil([&] { return (code = TryExit()).has_value(); }, limit);
    return code;
  }
  std::optional<int> TryExit() {
    if (exited_) return code_;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) != pid_) return std::nullopt;
    exited_ = true;
    code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return code_;
  }
  std::string Stderr() const { return ReadAll(stderr_); }
  pid_t pid() const { return pid_; }

 private:
  const UserFolders& user_;
  fs::path control_, stderr_;
  pid_t pid_ = -1;
  bool exited_ = false;
  std::optional<int> code_;
};

// The process ids of the "[suite] launched <name> (pid N)" lines of a log.
inline std::vector<pid_t> LaunchedPids(const std::string& log, const std::string& name) {
  std::vector<pid_t> pids;
  const std::regex line("\\[suite\\] launched " + name + " \\(pid ([0-9]+)\\)");
  for (std::sregex_iterator it(log.begin(), log.end(), line), end; it != end; ++it) {
    pids.push_back(static_cast<pid_t>(std::stol((*it)[1].str())));
  }
  return pids;
}

// The NUL-separated command line of a running process.
inline std::string CommandLineOf(pid_t pid) {
  std::string raw = ReadAll("/proc/" + std::to_string(pid) + "/cmdline");
  for (char& c : raw) {
    if (c == '\0') c = ' ';
  }
  return raw;
}

}  // namespace mq::desktop::testing
