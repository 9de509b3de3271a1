// mailquill-desktop: the program of the five desktop apps. The app comes
// from the executable's file name and is replaced by "--app NAME".
//
//   mailquill-desktop          the standalone desktop: the whole server in
//                              this process on a loopback port, shown in the
//                              main window
//   mailquill-desktop --core   the shared local core of the suite: serves the
//                              server on a loopback port for the suite windows
//                              of local mode and stops after a minute without
//                              requests
//
//   mailquill-desktop --update-apply-test
//                              the update hand-off's self-test: stages the
//                              apply script with a test installer and a
//                              relaunch wrapper, launches it and exits
//   mailquill-desktop --update-relaunched
//                              the self-test's relaunch step: writes its
//                              marker into the suite folder and exits
//
// The arguments are scanned once from left to right: an option that takes a
// value ("--app", "--suite-hosted") consumes the next argument and is
// ignored when it is the last one; a repeated option overrides the earlier
// one; other arguments are ignored.
//
// Tuning of the core's idle shutdown (tests): MQ_CORE_IDLE_MS, the time
// without requests before it stops (default 60000), and MQ_CORE_WATCH_MS,
// how often it looks (default 5000).
#include <csignal>
#include <filesystem>
#include <system_error>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/log.h"
#include "core/text.h"
#include "desktop/standalone.h"
#include "suite/core.h"
#include "suite/data_dir.h"
#include "suite/identity.h"
#include "suite/logging.h"
#include "update/apply.h"

namespace {

using namespace mq;

// A positive millisecond count from the environment, or the fallback.
std::chrono::milliseconds env_ms(const char* name, std::chrono::milliseconds fallback) {
  const char* v = std::getenv(name);
  if (v == nullptr) return fallback;
  auto n = text::parse_int64(v);
  return n && *n > 0 ? std::chrono::milliseconds(*n) : fallback;
}

// The executable as this process was started (its name may select the
// app); empty when it was found through PATH, where the system's own record
// of the running file serves instead.
std::filesystem::path started_exe(const char* argv0) {
  const std::string a = argv0 != nullptr ? argv0 : "";
  if (a.find('/') == std::string::npos) return {};
  std::error_code ec;
  auto abs = std::filesystem::absolute(a, ec);
  return ec ? std::filesystem::path() : abs.lexically_normal();
}

int run_core() {
  const auto dir = suite::DataDirPath();
  if (auto st = suite::MakeDataDir(dir); !st) {
    log::printf("[core] cannot create data dir {}: {}", dir.string(), st.error().message());
    return 1;
  }
  suite::setupDesktopLogging(dir, suite::App::Mail);
  const std::string secret = suite::loadOrCreateSecret(dir);
  suite::RunOptions options;
  options.idle_limit = env_ms("MQ_CORE_IDLE_MS", options.idle_limit);
  options.watch_period = env_ms("MQ_CORE_WATCH_MS", options.watch_period);
  if (auto st = suite::Run(dir, secret, options); !st) {
    log::printf("[core] {}", st.error().message());
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
#ifdef SIGPIPE
  std::signal(SIGPIPE, SIG_IGN);
#endif
  suite::App app = suite::FromExeName(argc > 0 ? argv[0] : "");
  bool core = false;
  std::string hosted;
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (a == "--app") {
      if (i + 1 >= argc) continue;
      auto parsed = suite::ParseApp(argv[++i]);
      if (!parsed) {
        log::printf("[suite] {}", parsed.error().message());
        return 1;
      }
      app = *parsed;
    } else if (a == "--core") {
      core = true;
    } else if (a == "--suite-hosted") {
      if (i + 1 < argc) hosted = argv[++i];
    } else if (a == "--update-apply-test") {
      if (auto st = update::runUpdateApplyTest(started_exe(argc > 0 ? argv[0] : nullptr)); !st) {
        log::line(st.error().message());
        return 1;
      }
      return 0;
    } else if (a == "--update-relaunched") {
      update::runUpdateRelaunched();
      return 0;
    }
  }
  if (core) return run_core();
  auto pieces = desktop::LinkedPieces();
  if (!pieces) {
    log::printf("[desktop] {}: this build has no standalone proxy; it runs only the local core (--core)",
                suite::IdentityOf(app).Name);
    return 1;
  }
  return desktop::RunStandalone(app, *pieces);
}
