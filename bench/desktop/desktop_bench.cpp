// The desktop program from its start to the first page's runtime-ready:
// the standalone desktop of the mail app (the whole server in the process)
// on a data folder that already holds local data, started as the user does
// (through its "MailQuill" link) with temporary user folders. Each start is
// timed until the main window's page answers through the desktop layer's
// control socket; the process is then quit and waited for outside the
// timing. Skips without a display.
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

pid_t StartProgram(const fs::path& root, const fs::path& socket) {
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
  std::string exe = (fs::path(MQ_DESKTOP_BIN).parent_path() / "MailQuill").string();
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

void BM_StandaloneStartToFirstPage(benchmark::State& state) {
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
  // Local data and no suite file: the standalone desktop.
  std::ofstream(root / "config/MailQuill/mailserver.json")
      << R"({"imapHost":"127.0.0.1","imapPort":143,"imapTls":false,"smtpHost":"127.0.0.1","smtpPort":25,"smtpTls":false})";
  const fs::path socket = root / "control.sock";

  for (auto _ : state) {
    const auto started = std::chrono::steady_clock::now();
    const pid_t pid = StartProgram(root, socket);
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
  std::error_code ec;
  fs::remove_all(root, ec);
}
BENCHMARK(BM_StandaloneStartToFirstPage)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
