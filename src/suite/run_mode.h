// The run mode of a desktop process: the command line is scanned once, then
// the mode is decided from it, the suite file and whether the data folder
// holds local data. Both steps are pure: the files are read through the
// callbacks of ModeInputs, so the entry stays a plain dispatch on the
// decision.
//
// Command line, scanned once from left to right (after the program name):
//   --app NAME            the app (ParseApp); an invalid name is fatal
//   --core                the shared local core
//   --suite-hosted URL    a suite window on that hosted instance ("" counts
//                         as not given)
//   --update-apply-test   the update self-test, at once (the rest is not
//                         scanned)
//   --update-relaunched   the self-test's relaunch step, at once
// An option that takes a value consumes the next argument (which is then no
// option) and is ignored when it is the last argument; a repeated option
// overrides the earlier one; every other argument is ignored. No option
// reaches the server's configuration.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/result.h"
#include "suite/identity.h"
#include "suite/suite_files.h"

namespace mq::suite {

enum class Mode {
  Core,              // the shared local core
  Hosted,            // a suite window bound to a hosted instance (target)
  Local,             // a suite window bound to the local core, started on demand
  Standalone,        // the whole server in this process, shown in one window
  Chooser,           // the first-run chooser
  UpdateApplyTest,   // the update self-test
  UpdateRelaunched,  // the self-test's relaunch step
  Fatal,             // end with the fatal line, exit status 1
};

// "core", "hosted", "local", "standalone", "chooser", "update-apply-test",
// "update-relaunched", "fatal".
std::string_view ModeName(Mode mode);

// The command line after the scan.
struct CommandLine {
  App app = App::Mail;
  bool core = false;
  std::string hosted;  // the --suite-hosted address; "" when not given
  // UpdateApplyTest or UpdateRelaunched when the scan stopped at one; Fatal
  // when an invalid --app stopped it (then `fatal` holds the line).
  std::optional<Mode> immediate;
  std::string fatal;
};

// Scans `args` (without the program name) for the app `exe_app` (the one
// the executable's name stands for).
CommandLine ScanArgs(App exe_app, std::span<const std::string> args);

struct Decision {
  Mode mode = Mode::Fatal;
  App app = App::Mail;
  std::string target;  // Hosted: the instance address (may be empty from a suite file)
  std::string fatal;   // Fatal: the whole line, "[suite] unknown app ..."
};

// The readers the decision needs; each is called at most once, and only
// when the decision gets to it.
struct ModeInputs {
  // The suite file (LoadConfig); an error counts as no suite file.
  std::function<Result<std::optional<Config>>()> load_config;
  // Whether the data folder holds a database or mail-server settings (the
  // chooser's test). Asked only when there is no suite file.
  std::function<bool()> has_local_data;
};

// First match wins: --core; (the suite file is read) --suite-hosted;
// suite file "hosted" (its instance_url, unchanged); suite file "local" for
// any app but chat: local; any other suite file: standalone; no suite
// file: standalone with local data, else the chooser.
Decision DecideMode(const CommandLine& line, const ModeInputs& inputs);

// ScanArgs of argv[1..] for the app FromExeName(exe), then DecideMode.
// `exe` is the path the program was started under (os::started_exe).
Decision DecideRunMode(const std::filesystem::path& exe, int argc, const char* const* argv, const ModeInputs& inputs);

}  // namespace mq::suite
