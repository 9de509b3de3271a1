// The hand-off of an update: a shell script in the suite folder that waits
// for the updating process to end, ends every running app of the suite and
// the local core, runs the staged installer silently, starts the app again
// and removes itself. Also the self-test of that chain ("--update-apply-test"
// and its relaunch step "--update-relaunched").
//
// Thread-safe; nothing here keeps state.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace mq::update {

inline constexpr const char* kApplyScript = "apply-update.sh";
inline constexpr const char* kTestInstaller = "apply-test-setup.sh";
inline constexpr const char* kTestRelaunch = "apply-test-relaunch.sh";
inline constexpr const char* kInstalledMarker = "apply-test-installed.txt";
inline constexpr const char* kRelaunchedMarker = "apply-test-relaunched.txt";

// The executable names of the five apps, in the order they are ended.
const std::vector<std::string>& AppExecutableNames();

// `s` in single quotes for the shell, a quote inside written as '\''.
std::string shellQuote(std::string_view s);

struct ApplyOptions {
  // The process the script waits for; 0: this process.
  int64_t wait_pid = 0;
  // The process names ended with pkill -x; empty: AppExecutableNames().
  std::vector<std::string> app_names;
};

// Writes "apply-update.sh" (owner-only, executable) into `folder` and
// answers its path. The script, in order: waits while the process
// `wait_pid` exists (kill -0), up to 30 looks one second apart; ends every
// process of this user named like an app (pkill -KILL -U <uid> -x); when
// "core.json" of `folder` names a pid whose process belongs to this user and
// has the argument "--core", ends it; runs `installer` with "--silent" and
// waits for it; starts `relaunch` (no arguments) in a new session with null
// streams; removes itself; exits 0. Errors: the write.
Result<std::filesystem::path> stageApplyScript(const std::filesystem::path& folder,
                                               const std::filesystem::path& installer,
                                               const std::filesystem::path& relaunch,
                                               const ApplyOptions& options = {});

// Starts "/bin/sh <script>" detached (new session, null streams, this
// process's environment); not waited for. Errors: the start failed.
Status launchDetached(const std::filesystem::path& script);

// The update self-test: writes a test installer (it writes "installed at
// <time>" into "apply-test-installed.txt") and a relaunch wrapper (it
// starts `exe` with "--update-relaunched") into the suite folder, stages the
// apply script with them, launches it, waits `linger` and returns. The
// marker files are removed first. Errors carry the whole fatal log line
// ("[update-apply-test] suite dir: <cause>", "... self exe: ...", "...
// fake installer: ...", "... relaunch wrapper: ...", "... stage: ...", "...
// launch: ...").
Status runUpdateApplyTest(const std::filesystem::path& exe,
                          std::chrono::milliseconds linger = std::chrono::milliseconds(2000));

// The relaunch step of the self-test: writes "relaunched <local RFC 3339
// time with offset>" (mode 0600) into "apply-test-relaunched.txt" of the
// suite folder when it can be made (errors ignored), logs "[update]
// APPLY-TEST RELAUNCH MARKER — full chain OK" and waits `linger`.
void runUpdateRelaunched(std::chrono::milliseconds linger = std::chrono::milliseconds(2000));

}  // namespace mq::update
