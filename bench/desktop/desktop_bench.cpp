// The desktop program from its start to the first page's runtime-ready,
// started as the user does (through its "MailQuill" link) with temporary
// user folders: the standalone desktop of the mail app (the whole server in
// the process) on a data folder that already holds local data; and local
// mode (a "local" suite file) with the local core already running and with
// none, its first page coming from the core through the suite proxy. Each
// start is timed until the main window's page answers through the desktop
// layer's control socket; the process is then quit and waited for outside
// the timing. Skips without a display.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/json.h"
#include "webview/unix_socket.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace mq;

std::optional<json::Value> ControlRequest(const fs::path& socket, const json::Value& req) {
  auto c = webview::LineSocket::Connect(socket);
  if (!c || !(*c)->WriteLine(json::dump(req))) return std::nullopt;
  auto line = (*c)->ReadLine(1 << 20, std::chrono::seconds(30));
  if (!line) return std::nullopt;
  auto v = json::parse_first(*line);
  return v ? std::optional<json::Value>(*v) : std::nullopt;
}

pid_t StartProgram(const fs::path& exe_path, const fs::path& root, const fs::path& socket) {
  std::vector<std::string> env_store;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    bool ours = false;
    for (const char* k : {"MQ_WEBVIEW_CONTROL=", "XDG_RUNTIME_DIR=", "XDG_CONFIG_HOME=", "XDG_DATA_HOME=",
                          "XDG_CACHE_HOME=", "ZQ_SUITE_DIR=", "HOME="}) {
      ours = ours || kv.starts_with(k);
    }
    if (!ours) env_store.push_back(kv);
  }
  env_store.push_back("MQ_WEBVIEW_CONTROL=" + socket.string());
  env_store.push_back("XDG_RUNTIME_DIR=" + (root / "run").string());
  env_store.push_back("XDG_CONFIG_HOME=" + (root / "config").string());
  env_store.push_back("XDG_DATA_HOME=" + (root / "share").string());
  env_store.push_back("XDG_CACHE_HOME=" + (root / "cache").string());
  env_store.push_back("ZQ_SUITE_DIR=" + (root / "suite").string());
  env_store.push_back("HOME=" + root.string());
  std::string exe = exe_path.string();
  std::vector<char*> argv{exe.data(), nullptr}, envp;
  for (auto& e : env_store) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 2, (root / "stderr").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawn_file_actions_addchdir_np(&actions, MQ_SOURCE_DIR);
  pid_t pid = -1;
  if (::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

enum class StartKind { Standalone, LocalCoreRunning, LocalNoCore };

// The core's process id from the suite folder's discovery file; 0 when none.
pid_t CorePid(const fs::path& suite) {
  std::ifstream in(suite / "core.json");
  std::stringstream ss;
  ss << in.rdbuf();
  auto v = json::parse_first(ss.str());
  return v && v->is_object() ? static_cast<pid_t>(v->value("pid", int64_t{0})) : 0;
}

void StopCore(const fs::path& suite) {
  const pid_t core = CorePid(suite);
  if (core <= 0) return;
  ::kill(core, SIGKILL);
  for (int i = 0; i < 1000 && ::kill(core, 0) == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

void RunStarts(benchmark::State& state, StartKind kind) {
  if (std::getenv("DISPLAY") == nullptr) {
    state.SkipWithError("no display (run under scripts/desktop-test-run.sh)");
    return;
  }
  char tmpl[] = "/tmp/desktop_bench.XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) {
    state.SkipWithError("mkdtemp failed");
    return;
  }
  const fs::path root = tmpl;
  for (const char* sub : {"config/MailQuill", "share", "cache", "suite"}) fs::create_directories(root / sub);
  fs::create_directories(root / "run");
  fs::permissions(root / "run", fs::perms::owner_all, fs::perm_options::replace);
  // Local data and no suite file: the standalone desktop; with a "local"
  // suite file: local mode.
  std::ofstream(root / "config/MailQuill/mailserver.json")
      << R"({"imapHost":"127.0.0.1","imapPort":143,"imapTls":false,"smtpHost":"127.0.0.1","smtpPort":25,"smtpTls":false})";
  if (kind != StartKind::Standalone) {
    std::ofstream(root / "suite/suite.json") << R"({"connection":{"mode":"local","instance_url":""}})";
  }
  const fs::path exe = fs::path(MQ_DESKTOP_BIN).parent_path() / "MailQuill";
  const fs::path socket = root / "control.sock";
  bool warmed = false;
  std::set<pid_t> cores;  // the core processes seen after the starts

  for (auto _ : state) {
    // The core's state before the start, outside the timing: running (one
    // untimed start brings it up) or not running.
    if (kind == StartKind::LocalCoreRunning && !warmed) {
      state.PauseTiming();
      const pid_t warm = StartProgram(exe, root, socket);
      for (int i = 0; i < 12000; ++i) {
        auto v = ControlRequest(socket, {{"op", "eval"}, {"window", "main"}, {"js", "return typeof __zq;"}});
        if (v && v->value("value", "") == "object") break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      (void)ControlRequest(socket, {{"op", "quit"}});
      ::waitpid(warm, nullptr, 0);
      warmed = true;
      state.ResumeTiming();
    }
    if (kind == StartKind::LocalNoCore) StopCore(root / "suite");
    const auto started = std::chrono::steady_clock::now();
    const pid_t pid = StartProgram(exe, root, socket);
    if (pid < 0) {
      state.SkipWithError("cannot start the program");
      break;
    }
    bool ready = false;
    int status = 0;
    const auto limit = started + std::chrono::seconds(120);
    while (!ready && std::chrono::steady_clock::now() < limit) {
      auto v = ControlRequest(socket, {{"op", "eval"}, {"window", "main"}, {"js", "return typeof __zq;"}});
      ready = v && v->value("value", "") == "object";
      if (!ready) {
        if (::waitpid(pid, &status, WNOHANG) == pid) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    }
    const auto elapsed = std::chrono::steady_clock::now() - started;
    state.SetIterationTime(std::chrono::duration<double>(elapsed).count());
    if (!ready) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
      state.SkipWithError("no main page (see the stderr file of a kept run)");
      break;
    }
    if (kind != StartKind::Standalone) cores.insert(CorePid(root / "suite"));
    (void)ControlRequest(socket, {{"op", "quit"}});
    bool ended = false;
    for (int i = 0; i < 3000 && !ended; ++i) {
      ended = ::waitpid(pid, &status, WNOHANG) == pid;
      if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!ended) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
  if (kind != StartKind::Standalone) {
    state.counters["cores"] = static_cast<double>(cores.size());
    StopCore(root / "suite");
  }
  std::error_code ec;
  fs::remove_all(root, ec);
}
void BM_StandaloneStartToFirstPage(benchmark::State& state) { RunStarts(state, StartKind::Standalone); }
void BM_LocalStartToFirstPageCoreRunning(benchmark::State& state) { RunStarts(state, StartKind::LocalCoreRunning); }
void BM_LocalStartToFirstPageNoCore(benchmark::State& state) { RunStarts(state, StartKind::LocalNoCore); }
BENCHMARK(BM_StandaloneStartToFirstPage)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_LocalStartToFirstPageCoreRunning)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_LocalStartToFirstPageNoCore)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
