// The desktop program as the user starts it: the real executable under its
// app names, each run with temporary user folders of its own and driven
// through the desktop layer's control socket. Set MQ_PROGRAM_SNAPSHOTS to a
// folder to keep a picture of each window shown.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>

#include "core/json.h"
#include "webview/desktop_fixture.h"
#include "webview/unix_socket.h"

extern char** environ;

namespace mq::desktop {
namespace {

namespace fs = std::filesystem;
using webview::testing::Scratch;
using webview::testing::WaitUntil;

std::string ReadAll(const fs::path& p) {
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

// Command lines that end the program before any window: the exit status
// and the last line on standard error.
TEST(DesktopProgram, FatalCommandLines) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string line;
  };
  const Case cases[] = {
      {"mailquill-desktop", {"--app", "foo"}, R"([suite] unknown app "foo" (want mail|calendar|notes|contacts|chat))"},
      {"ChatQuill", {"--app", "calendar", "--app", "Files", "--core"},
       R"([suite] unknown app "Files" (want mail|calendar|notes|contacts|chat))"},
  };
  Scratch scratch;
  UserFolders user(scratch.path());
  for (const auto& c : cases) {
    Program p(user, c.name, c.args);
    EXPECT_EQ(p.WaitExit(std::chrono::seconds(60)), 1) << c.name;
    const std::string err = p.Stderr();
    EXPECT_TRUE(err.ends_with(c.line + "\n")) << err;
    EXPECT_FALSE(fs::exists(user.data())) << "nothing written before the fatal line";
  }
}

// Nothing set up: no suite file, no local data. The app's chooser window.
TEST(DesktopProgram, NothingSetUpShowsTheChooser) {
  Scratch scratch;
  UserFolders user(scratch.path());
  Program p(user, "NoteQuill", {});
  auto w = p.WaitWindow("firstrun");
  ASSERT_TRUE(w) << p.Stderr();
  EXPECT_EQ(w->value("title", ""), "NoteQuill — Get Started");
  auto text = p.Request({{"op", "eval"}, {"window", "firstrun"}, {"js", "return document.body.innerText;"}});
  ASSERT_TRUE(text);
  EXPECT_NE(text->value("value", "").find("This computer only"), std::string::npos) << json::dump(*text);
  p.Snapshot("firstrun", "chooser.png");
  EXPECT_FALSE(fs::exists(user.suite() / "suite.json"));
  ASSERT_TRUE(p.Request({{"op", "quit"}}));
  EXPECT_EQ(p.WaitExit(std::chrono::seconds(60)), 0);
  EXPECT_TRUE(fs::exists(user.data() / "notes.log")) << "the app's own log file";
  EXPECT_FALSE(fs::exists(user.data() / "mailquill.db")) << "no server ran";
}

// The chat app with a "local" suite file runs the standalone desktop on the
// shared data folder; the server behind it answers in the main window.
TEST(DesktopProgram, ChatWithALocalSuiteFileRunsTheStandaloneDesktop) {
  Scratch scratch;
  UserFolders user(scratch.path());
  user.WriteSuiteFile(R"({"connection":{"mode":"local","instance_url":""}})");
  Program p(user, "ChatQuill", {});
  auto w = p.WaitWindow("main");
  ASSERT_TRUE(w) << p.Stderr();
  EXPECT_EQ(w->value("title", ""), "MailQuill");
  auto page = p.Request({{"op", "eval"}, {"window", "main"}, {"js", "return location.origin + ' ' + document.title;"}});
  ASSERT_TRUE(page);
  EXPECT_TRUE(page->value("value", "").starts_with("http://127.0.0.1:")) << json::dump(*page);
  p.Snapshot("main", "chat-standalone.png");
  EXPECT_TRUE(fs::exists(user.data() / "mailquill.db"));
  EXPECT_TRUE(fs::exists(user.data() / "secret.key"));
  const std::string log = ReadAll(user.data() / "chat.log");
  EXPECT_NE(log.find("[desktop] ChatQuill serving on http://127.0.0.1:"), std::string::npos) << log;
  EXPECT_FALSE(fs::exists(user.suite() / "core.json")) << "no core started";
  ASSERT_TRUE(p.Request({{"op", "quit"}}));
  EXPECT_EQ(p.WaitExit(std::chrono::seconds(90)), 0);
}

// The process ids of the "[suite] launched <name> (pid N)" lines of a log.
std::vector<pid_t> LaunchedPids(const std::string& log, const std::string& name) {
  std::vector<pid_t> pids;
  const std::regex line("\\[suite\\] launched " + name + " \\(pid ([0-9]+)\\)");
  for (std::sregex_iterator it(log.begin(), log.end(), line), end; it != end; ++it) {
    pids.push_back(static_cast<pid_t>(std::stol((*it)[1].str())));
  }
  return pids;
}

// The NUL-separated command line of a running process.
std::string CommandLineOf(pid_t pid) {
  std::string raw = ReadAll("/proc/" + std::to_string(pid) + "/cmdline");
  for (char& c : raw) {
    if (c == '\0') c = ' ';
  }
  return raw;
}

// A suite window of the mail app (hosted through the suite file; the suite
// proxy is a stand-in serving one page) launching its siblings from the
// page: a sibling file beside this executable is started without
// arguments, the app's own name focuses, an unknown name is refused, and
// without the sibling this executable runs as the chat app.
TEST(DesktopProgram, LaunchAppFromASuiteWindow) {
  Scratch scratch;
  UserFolders user(scratch.path() / "user");
  user.WriteSuiteFile(R"({"connection":{"mode":"hosted","instance_url":"http://127.0.0.1:9"}})");
  const fs::path apps = scratch.path() / "apps";
  fs::create_directories(apps);
  fs::create_symlink(MQ_SUITE_PROBE, apps / "MailQuill");
  // The sibling records how it was started and then waits to be ended.
  const fs::path record = scratch.path() / "chat-started";
  std::ofstream(apps / "ChatQuill") << "#!/bin/sh\necho \"$0 $#\" > '" << record.string() << "'\nexec sleep 600\n";
  fs::permissions(apps / "ChatQuill", fs::perms::owner_all);

  Program mail(user, apps / "MailQuill", {}, "mail");
  auto w = mail.WaitWindow("main");
  ASSERT_TRUE(w) << mail.Stderr();
  EXPECT_EQ(w->value("title", ""), "MailQuill");
  mail.Snapshot("main", "suite-mail.png");
  auto launch = [&](const std::string& name) {
    auto r = mail.Request({{"op", "eval"},
                           {"window", "main"},
                           {"js", "return await __zq.call('SuiteService', 'LaunchApp', [" + json::dump(json::Value(name)) +
                                      "]);"}});
    return r ? r->value("value", "") : std::string("no answer");
  };
  const fs::path log = user.data() / "mail.log";

  EXPECT_EQ(launch("Chat"), "ok");
  std::vector<pid_t> pids;
  ASSERT_TRUE(WaitUntil([&] { return (pids = LaunchedPids(ReadAll(log), "ChatQuill")).size() == 1; })) << ReadAll(log);
  ASSERT_TRUE(WaitUntil([&] { return ReadAll(record) == (apps / "ChatQuill").string() + " 0\n"; })) << ReadAll(record);
  ::kill(pids[0], SIGKILL);  // the app reaps it

  EXPECT_EQ(launch("MailQuill"), "self");
  EXPECT_EQ(launch("files"), R"(unknown app: unknown app "files" (want mail|calendar|notes|contacts|chat))");
  EXPECT_EQ(LaunchedPids(ReadAll(log), "ChatQuill").size(), 1u) << "neither started anything";

  // Without the sibling: this executable, as the chat app.
  fs::remove(apps / "ChatQuill");
  EXPECT_EQ(launch("chat"), "ok");
  ASSERT_TRUE(WaitUntil([&] { return (pids = LaunchedPids(ReadAll(log), "ChatQuill")).size() == 2; })) << ReadAll(log);
  const pid_t chat = pids[1];
  EXPECT_EQ(CommandLineOf(chat), (apps / "MailQuill").string() + " --app chat ");
  // The chat app's window comes up (its control socket replaces the mail
  // app's: it inherited the address).
  bool chat_window = WaitUntil([&] {
    auto main = mail.WaitWindow("main");
    return main && main->value("title", "") == "ChatQuill";
  });
  EXPECT_TRUE(chat_window);
  if (chat_window) mail.Snapshot("main", "suite-chat.png");
  ::kill(chat, SIGKILL);
  ::kill(mail.pid(), SIGKILL);
}

// A suite app started with --suite-hosted over a "local" suite file runs
// hosted (no core is started); started again, the second process hands
// over and ends, and the first one's main window is focused.
TEST(DesktopProgram, SuiteHostedWinsAndASecondStartFocusesTheFirst) {
  Scratch scratch;
  UserFolders user(scratch.path() / "user");
  user.WriteSuiteFile(R"({"connection":{"mode":"local","instance_url":""}})");
  const fs::path apps = scratch.path() / "apps";
  fs::create_directories(apps);
  fs::create_symlink(MQ_SUITE_PROBE, apps / "ContactQuill");
  const std::vector<std::string> args{"--suite-hosted", "http://127.0.0.1:9"};

  Program first(user, apps / "ContactQuill", args, "first");
  auto w = first.WaitWindow("main");
  ASSERT_TRUE(w) << first.Stderr();
  EXPECT_EQ(w->value("title", ""), "ContactQuill");
  const fs::path log = user.data() / "contacts.log";
  EXPECT_NE(ReadAll(log).find("[suite] ContactQuill (hosted mode → http://127.0.0.1:9) starting"), std::string::npos)
      << ReadAll(log);
  EXPECT_FALSE(fs::exists(user.suite() / "core.json")) << "no core for a hosted start";

  Program second(user, apps / "ContactQuill", args, "second");
  EXPECT_EQ(second.WaitExit(std::chrono::seconds(90)), 0) << second.Stderr();
  EXPECT_TRUE(WaitUntil([&] { return ReadAll(log).find("[suite] second instance launch — focusing") != std::string::npos; }))
      << ReadAll(log);
  std::optional<json::Value> list;
  EXPECT_TRUE(WaitUntil([&] {
    list = first.Request({{"op", "windows"}});
    return list && (*list)["windows"].size() == 1 && (*list)["windows"][0].value("focused", false);
  })) << (list ? json::dump(*list) : "no answer");
}

}  // namespace
}  // namespace mq::desktop
