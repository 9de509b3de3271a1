/*
 * Turns the command line and the state on disk into one run mode and returns that mode's exit
 * status. RunProgram notes the start path, lets suite::DecideRunMode choose, and hands over to one
 * helper or suite call that runs until the mode ends. Log lines written before a mode sets up
 * logging go to standard error, so the helpers prepare the log early.
 */
#include "desktop/entry.h"

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "core/log.h"
#include "core/os.h"
#include "core/text.h"
#include "desktop/standalone.h"
#include "suite/core.h"
#include "suite/data_dir.h"
#include "suite/first_run.h"
#include "suite/first_run_window.h"
#include "suite/identity.h"
#include "suite/logging.h"
#include "suite/run_mode.h"
#include "suite/shell.h"
#include "suite/suite_files.h"
#include "update/apply.h"

namespace mq::desktop {

namespace entry_detail {

// A positive millisecond count from the environment, or the fallback.
std::chrono::milliseconds env_ms(const char* name, std::chrono::milliseconds fallback) {
  // Unset, unparsable, zero and negative values all give the fallback: "250" yields 250 ms, while
  // "0" and "abc" change nothing.
  const char* v = std::getenv(name);
  if (v == nullptr) return fallback;
  auto n = text::parse_int64(v);
  return n && *n > 0 ? std::chrono::milliseconds(*n) : fallback;
}

int run_core() {
  const auto dir = suite::DataDirPath();
  // The folder must exist before the next steps, which are given it for the log and the secret.
  if (auto st = suite::MakeDataDir(dir); !st) {
    log::printf("[core] cannot create data dir {}: {}", dir.string(), st.error().message());
    return 1;
  }
  suite::setupDesktopLogging(dir, suite::App::Mail);
  const std::string secret = suite::loadOrCreateSecret(dir);
  suite::RunOptions options;
  // The defaults of RunOptions serve as the fallbacks, so they are defined in one place.
  options.idle_limit = env_ms("MQ_CORE_IDLE_MS", options.idle_limit);
  options.watch_period = env_ms("MQ_CORE_WATCH_MS", options.watch_period);
  if (auto st = suite::Run(dir, secret, options); !st) {
    log::printf("[core] {}", st.error().message());
    return 1;
  }
  return 0;
}

int run_standalone(suite::App app) {
  auto pieces = LinkedPieces();
  if (!pieces) {
    log::printf("[desktop] {}: this build has no standalone proxy; it runs only the local core (--core)",
                suite::IdentityOf(app).Name);
    return 1;
  }
  // `pieces` is lent by reference and stays owned here until RunStandalone returns.
  return RunStandalone(app, *pieces);
}

int run_chooser(suite::App app) {
  auto dir = suite::suiteDataDir();
  // Without a data folder the log setup gets an empty path, and the chooser still opens.
  suite::setupDesktopLogging(dir ? *dir : std::filesystem::path(), app);
  suite::runFirstRunChooser(app);
  return 0;
}

// Hosted and local mode need the suite proxy; a build without one says so
// instead of starting a window that could show nothing.
bool has_suite_proxy(suite::App app, const suite::ShellParts& parts, std::string_view mode) {
  if (parts.proxy) return true;
  log::printf("[suite] {}: {} mode needs the suite proxy, which this build does not link", suite::IdentityOf(app).Name,
              mode);
  return false;
}

}  // namespace entry_detail

int RunProgram(int argc, char** argv, const std::function<suite::ShellParts(suite::App)>& shell_parts) {
  using namespace entry_detail;
  // Before anything can change the working folder.
  os::note_started(argc > 0 ? argv[0] : nullptr);
#ifdef SIGPIPE
  // Writing to a connection the peer has closed would otherwise end the process; with the signal
  // ignored, the write fails with an error instead.
  std::signal(SIGPIPE, SIG_IGN);
#endif
  const auto exe = os::started_exe();
  suite::ModeInputs inputs;
  // Both lookups are passed as callables, so nothing is read from disk here and DecideRunMode
  // controls when that happens.
  inputs.load_config = [] { return suite::LoadConfig(); };
  inputs.has_local_data = [] { return suite::hasLocalData(); };
  const suite::Decision d =
      suite::DecideRunMode(exe ? *exe : std::filesystem::path(), argc, const_cast<const char* const*>(argv), inputs);

  switch (d.mode) {
    case suite::Mode::Fatal:
      log::line(d.fatal);
      return 1;
    case suite::Mode::UpdateApplyTest:
      if (auto st = update::runUpdateApplyTest(exe ? *exe : std::filesystem::path()); !st) {
        log::line(st.error().message());
        return 1;
      }
      return 0;
    case suite::Mode::UpdateRelaunched:
      update::runUpdateRelaunched();
      return 0;
    case suite::Mode::Core:
      return run_core();
    case suite::Mode::Standalone:
      return run_standalone(d.app);
    case suite::Mode::Chooser:
      return run_chooser(d.app);
    case suite::Mode::Hosted: {
      // The parts are built only in the two window modes, and the proxy check comes before the
      // shell starts.
      const suite::ShellParts parts = shell_parts(d.app);
      if (!has_suite_proxy(d.app, parts, "hosted")) return 1;
      return suite::runHostedMode(d.app, d.target, parts);
    }
    case suite::Mode::Local: {
      const suite::ShellParts parts = shell_parts(d.app);
      if (!has_suite_proxy(d.app, parts, "local")) return 1;
      return suite::runLocalMode(d.app, parts);
    }
  }
  // Reached only if `d.mode` holds a value outside the cases above, which counts as a failure.
  return 1;
}

}  // namespace mq::desktop
