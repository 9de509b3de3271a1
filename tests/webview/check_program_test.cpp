// The check program as separate processes: single instance across
// processes, local storage across a restart, the control socket.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "core/files.h"
#include "webview/unix_socket.h"
#include "desktop_fixture.h"

extern char** environ;

namespace mq::webview {
namespace {

using testing::Scratch;
using testing::WaitUntil;

// One running check program with its own control socket.
class CheckProcess {
 public:
  CheckProcess(const std::filesystem::path& scratch, const std::string& tag, std::vector<std::string> args,
               const std::filesystem::path& runtime_dir) {
    control_ = scratch / (tag + ".sock");
    std::vector<std::string> env_store;
    for (char** e = environ; *e; ++e) {
      std::string kv = *e;
      if (kv.starts_with("MQ_WEBVIEW_CONTROL=") || kv.starts_with("XDG_RUNTIME_DIR=")) continue;
      env_store.push_back(kv);
    }
    env_store.push_back("MQ_WEBVIEW_CONTROL=" + control_.string());
    env_store.push_back("XDG_RUNTIME_DIR=" + runtime_dir.string());
    std::vector<std::string> argv_store{MQ_WEBVIEW_CHECK, "--pages", testing::kPages.string()};
    argv_store.insert(argv_store.end(), args.begin(), args.end());
    std::vector<char*> argv, envp;
    for (auto& a : argv_store) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env_store) envp.push_back(e.data());
    envp.push_back(nullptr);
    EXPECT_EQ(::posix_spawn(&pid_, argv[0], nullptr, nullptr, argv.data(), envp.data()), 0);
  }
  ~CheckProcess() {
    if (pid_ > 0 && !exited_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  // Sends one request on a fresh connection; nullopt when nobody answers.
  std::optional<json::Value> Request(const json::Value& req) {
    auto c = LineSocket::Connect(control_);
    if (!c || !(*c)->WriteLine(json::dump(req))) return std::nullopt;
    auto line = (*c)->ReadLine(8 << 20, std::chrono::seconds(60));
    if (!line) return std::nullopt;
    auto v = json::parse_first(*line);
    return v ? std::optional<json::Value>(*v) : std::nullopt;
  }
  std::optional<json::Value> Eval(const std::string& js) {
    return Request({{"op", "eval"}, {"window", "main"}, {"js", js}});
  }
  // Waits until the main page's runtime answers.
  bool WaitReady() {
    return WaitUntil([&] {
      auto v = Eval("return typeof __zq;");
      return v && v->value("value", "") == "object";
    }, std::chrono::seconds(90));
  }
  // The exit status, once the process has ended within the limit.
  std::optional<int> WaitExit(std::chrono::seconds limit) {
    std::optional<int> code;
    WaitUntil([&] { return (code = TryExit()).has_value(); }, limit);
    return code;
  }
  // The exit status when the process has ended by now.
  std::optional<int> TryExit() {
    if (exited_) return code_;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) != pid_) return std::nullopt;
    exited_ = true;
    code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return code_;
  }
  void Kill() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    exited_ = true;
  }

 private:
  std::filesystem::path control_;
  pid_t pid_ = -1;
  bool exited_ = false;
  std::optional<int> code_;
};

std::filesystem::path Private(const Scratch& s, const std::string& name) {
  auto d = s.path() / name;
  std::filesystem::create_directory(d);
  std::filesystem::permissions(d, std::filesystem::perms::owner_all, std::filesystem::perm_options::replace);
  return d;
}

TEST(WebviewCheckProgram, SecondLaunchActivatesTheFirstAndExits) {
  Scratch scratch;
  auto run1 = Private(scratch, "run1");
  auto run2 = Private(scratch, "run2");
  CheckProcess first(scratch.path(), "first", {"--single-id", "check", "--data", (scratch.path() / "d1").string()}, run1);
  ASSERT_TRUE(first.WaitReady());
  // Another window takes the focus first.
  ASSERT_TRUE(first.Eval("await __zq.call('WindowService', 'OpenInWindow', ['other', 'Other', '/second.html']);"));
  ASSERT_TRUE(first.Request({{"op", "focus"}, {"window", "other"}}));
  auto focused = [&](const std::string& name) {
    auto w = first.Request({{"op", "windows"}});
    if (!w) return false;
    for (const auto& item : (*w)["windows"]) {
      if (item["name"] == name) return item["focused"] == true;
    }
    return false;
  };
  ASSERT_TRUE(WaitUntil([&] { return focused("other"); }));

  // The hand-off is timed against merely starting and ending the same
  // program, started at the same moment (a sanitizer build on a busy
  // machine takes seconds to load): at most 2 s more, the focus of the
  // first included.
  using Clock = std::chrono::steady_clock;
  auto ms = [](Clock::duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); };
  auto started = Clock::now();
  CheckProcess bare(scratch.path(), "bare", {"--no-such-option"}, run1);
  CheckProcess second(scratch.path(), "second", {"--single-id", "check"}, run1);
  std::optional<Clock::time_point> bare_end, second_end;
  std::optional<int> bare_code, code;
  ASSERT_TRUE(WaitUntil([&] {
    if (!bare_end && (bare_code = bare.TryExit())) bare_end = Clock::now();
    if (!second_end && (code = second.TryExit())) second_end = Clock::now();
    return bare_end && second_end;
  }, std::chrono::seconds(120)));
  EXPECT_EQ(*bare_code, 2);
  EXPECT_EQ(*code, 0);
  EXPECT_TRUE(WaitUntil([&] { return focused("main"); }, std::chrono::seconds(60)));
  auto done = std::max(*second_end, Clock::now());
  std::printf("second launch handed off and focused the first after %lld ms (a bare start and end: %lld ms)\n",
              static_cast<long long>(ms(done - started)), static_cast<long long>(ms(*bare_end - started)));
  EXPECT_LT(ms(done - *bare_end), 2000);

  // Another runtime folder is another instance.
  CheckProcess other(scratch.path(), "other", {"--single-id", "check", "--data", (scratch.path() / "d2").string()}, run2);
  EXPECT_TRUE(other.WaitReady());

  // A killed owner does not block the next start.
  first.Kill();
  CheckProcess third(scratch.path(), "third", {"--single-id", "check", "--data", (scratch.path() / "d1").string()}, run1);
  EXPECT_TRUE(third.WaitReady());
  auto quit = third.Request({{"op", "quit"}});
  ASSERT_TRUE(quit);
  EXPECT_EQ(third.WaitExit(std::chrono::seconds(60)), 0);
}

TEST(WebviewCheckProgram, LocalStorageSurvivesARestartAndControlAnswersErrors) {
  Scratch scratch;
  auto run = Private(scratch, "run");
  auto data = (scratch.path() / "data").string();
  std::string origin;
  {
    CheckProcess p(scratch.path(), "one", {"--data", data}, run);
    ASSERT_TRUE(p.WaitReady());
    auto set = p.Eval("localStorage.setItem('kept', 'yes \\u00fc'); return localStorage.getItem('kept');");
    ASSERT_TRUE(set);
    EXPECT_EQ((*set)["value"], "yes \xC3\xBC");
    auto o = p.Eval("return location.origin;");
    ASSERT_TRUE(o);
    origin = (*o)["value"].get<std::string>();
    EXPECT_TRUE(origin.starts_with("http://127.0.0.1:")) << origin;

    auto bad = p.Request({{"op", "eval"}, {"window", "nope"}, {"js", "return 1;"}});
    ASSERT_TRUE(bad);
    EXPECT_EQ((*bad)["error"], "no window \"nope\"");
    auto unknown = p.Request({{"op", "fly"}, {"window", "main"}});
    ASSERT_TRUE(unknown);
    EXPECT_EQ((*unknown)["error"], "unknown op \"fly\"");
    auto thrown = p.Eval("throw new Error('boom');");
    ASSERT_TRUE(thrown);
    EXPECT_NE((*thrown)["error"].get<std::string>().find("boom"), std::string::npos);

    // A drop through the control socket reaches the page as "check:drop".
    ASSERT_TRUE(p.Eval("window.dropped = new Promise((ok) => __zq.on('check:drop', ok)); return null;"));
    ASSERT_TRUE(p.Request({{"op", "drop"}, {"window", "main"}, {"paths", {"/tmp/a", "/tmp/b c"}}, {"target", "drop"}}));
    auto dropped = p.Eval("return (await window.dropped).data[0];");
    ASSERT_TRUE(dropped);
    EXPECT_EQ(json::Map::parse(json::dump((*dropped)["value"])),
              json::Map::parse(R"({"paths":["/tmp/a","/tmp/b c"],"target":"drop"})"));

    auto shot = scratch.path() / "main.png";
    auto snap = p.Request({{"op", "snapshot"}, {"window", "main"}, {"path", shot.string()}});
    ASSERT_TRUE(snap);
    EXPECT_EQ((*snap)["ok"], true) << json::dump(*snap);
    auto png = files::read_all(shot);
    ASSERT_TRUE(png);
    EXPECT_TRUE(png->starts_with("\x89PNG"));

    ASSERT_TRUE(p.Request({{"op", "quit"}}));
    EXPECT_EQ(p.WaitExit(std::chrono::seconds(60)), 0);
  }
  CheckProcess again(scratch.path(), "two", {"--data", data}, run);
  ASSERT_TRUE(again.WaitReady());
  // The same origin (the port was remembered), so the same storage.
  auto got = again.Eval("return [location.origin, localStorage.getItem('kept')];");
  ASSERT_TRUE(got);
  EXPECT_EQ((*got)["value"], json::Value::array({origin, "yes \xC3\xBC"}));
}

}  // namespace
}  // namespace mq::webview
