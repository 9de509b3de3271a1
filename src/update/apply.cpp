/*
 * Builds a shell script that finishes an update once this process is gone, because a running
 * program can't replace and restart itself. stageApplyScript puts every path and process name into
 * the script text through shellQuote, and launchDetached hands the file to /bin/sh in its own
 * session. The script must be staged before it is launched, and the calling process is then
 * expected to exit. runUpdateApplyTest drives the same two calls with a harmless installer, and
 * runUpdateRelaunched is the far end of that chain, leaving a marker file behind.
 */
#include "update/apply.h"

#include <filesystem>
#include <system_error>
#include <thread>

#include "core/files.h"
#include "core/log.h"
#include "core/os.h"
#include "core/time.h"
#include "core/zone.h"
#include "suite/suite_files.h"

#ifndef _WIN32
#include <unistd.h>
#endif

namespace mq::update {

namespace apply_detail {

namespace fs = std::filesystem;

int64_t user_id() {
#ifdef _WIN32
  return 0;
#else
  return static_cast<int64_t>(::getuid());
#endif
}

// Writes an owner-only script and makes it executable by the owner.
Status write_script(const fs::path& path, const std::string& body) {
  // The body is written before the execute bit is added, and replace sets exactly owner read,
  // write and execute, so group and others get nothing.
  if (auto st = files::write_private(path, body); !st) return st;
  std::error_code ec;
  fs::permissions(path, fs::perms::owner_all, fs::perm_options::replace, ec);
  if (ec) return fail("chmod " + path.string() + ": " + ec.message());
  return ok();
}

}  // namespace apply_detail

const std::vector<std::string>& AppExecutableNames() {
  // Built on the first call and kept until the program ends, so callers may hold the reference.
  static const std::vector<std::string> names = {"MailQuill", "CalendarQuill", "NoteQuill", "ContactQuill",
                                                 "ChatQuill"};
  return names;
}

std::string shellQuote(std::string_view s) {
  std::string out = "'";
  // Nothing is special to the shell inside single quotes except the closing quote, so each quote
  // ends the string, adds an escaped quote and opens it again: it's becomes 'it'\''s'. Empty input
  // gives '', still one argument.
  for (char c : s) {
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  out += "'";
  return out;
}

Result<std::filesystem::path> stageApplyScript(const std::filesystem::path& folder,
                                               const std::filesystem::path& installer,
                                               const std::filesystem::path& relaunch,
                                               const ApplyOptions& options) {
  using namespace apply_detail;
  // The pid is fixed when the script is written, so with 0 the process that stages the script is
  // the one that has to exit.
  const int64_t pid = options.wait_pid != 0 ? options.wait_pid : os::process_id();
  const auto& names = options.app_names.empty() ? AppExecutableNames() : options.app_names;
  const fs::path script = folder / kApplyScript;
  std::string s;
  s += "#!/bin/sh\n";
  s += "# Applies a downloaded MailQuill Suite update; removes itself when done.\n";
  s += "tries=0\n";
  // kill -0 sends no signal and only tests that the pid exists. The thirtieth look breaks out
  // before its sleep, so the wait lasts about 29 seconds at most, and the script then carries on
  // even if the process is still there.
  s += "while kill -0 " + std::to_string(pid) + " 2>/dev/null; do\n";
  s += "  tries=$((tries + 1))\n";
  s += "  if [ \"$tries\" -ge 30 ]; then break; fi\n";
  s += "  sleep 1\n";
  s += "done\n";
  for (const auto& name : names) {
    // The script doesn't use set -e, so pkill finding no process with this name doesn't end it.
    s += "pkill -KILL -U " + std::to_string(user_id()) + " -x " + shellQuote(name) + " >/dev/null 2>&1\n";
  }
  // The core named in its discovery file is ended only when that process is
  // still a core of this user: a stale file can name a pid since reused.
  s += "core_json=" + shellQuote((folder / "core.json").string()) + "\n";
  s += "if [ -f \"$core_json\" ]; then\n";
  // The pattern is anchored at the line start, so the pid key has to open its own line: a line
  // holding "pid": 4211, yields 4211. Without a match core_pid is empty and the kill is skipped.
  s += "  core_pid=$(sed -n 's/^[[:space:]]*\"pid\"[[:space:]]*:[[:space:]]*\\([0-9][0-9]*\\).*/\\1/p' "
       "\"$core_json\" | head -n 1)\n";
  // The kernel separates the arguments in cmdline with NUL bytes; tr turns them into lines so that
  // grep -x matches one whole argument. An argument such as --core-x would not count.
  s += "  if [ -n \"$core_pid\" ] && [ -O \"/proc/$core_pid\" ] && "
       "tr '\\000' '\\n' < \"/proc/$core_pid/cmdline\" 2>/dev/null | grep -qx -e '--core'; then\n";
  s += "    kill -KILL \"$core_pid\" 2>/dev/null\n";
  s += "  fi\n";
  s += "fi\n";
  // Runs in the foreground, so the relaunch waits for it. Its exit status isn't looked at: the app
  // is started again after a failed installation too.
  s += shellQuote(installer.string()) + " --silent </dev/null >/dev/null 2>&1\n";
  s += "setsid " + shellQuote(relaunch.string()) + " </dev/null >/dev/null 2>&1 &\n";
  // $0 is the script's own path because launchDetached passes that path to /bin/sh as the file to
  // run.
  s += "rm -f \"$0\"\n";
  s += "exit 0\n";
  if (auto st = write_script(script, s); !st) return fail(st.error());
  return script;
}

Status launchDetached(const std::filesystem::path& script) {
  auto pid = os::spawn_detached("/bin/sh", {script.string()}, os::environment());
  if (!pid) return fail(pid.error());
  return ok();
}

Status runUpdateApplyTest(const std::filesystem::path& exe, std::chrono::milliseconds linger) {
  using namespace apply_detail;
  auto dir = suite::SuiteDir();
  if (!dir) return fail("[update-apply-test] suite dir: " + dir.error().message());
  std::error_code ec;
  // Markers of an earlier run would look like success of this one. A missing file is no problem,
  // so the error code is ignored.
  fs::remove(*dir / kInstalledMarker, ec);
  fs::remove(*dir / kRelaunchedMarker, ec);
  fs::path self = exe;
  if (self.empty()) {
    auto found = os::self_exe();
    if (!found) return fail("[update-apply-test] self exe: " + found.error().message());
    self = *found;
  }
  const fs::path installer = *dir / kTestInstaller;
  const std::string installer_body = "#!/bin/sh\n"
                                     "echo \"installed at $(date '+%Y-%m-%d %H:%M:%S %z')\" > " +
                                     shellQuote((*dir / kInstalledMarker).string()) + "\nsleep 2\n";
  if (auto st = write_script(installer, installer_body); !st)
    return fail("[update-apply-test] fake installer: " + st.error().message());
  // The apply script starts its relaunch target without arguments, so the flag has to come from
  // this wrapper.
  const fs::path wrapper = *dir / kTestRelaunch;
  const std::string wrapper_body =
      "#!/bin/sh\nsetsid " + shellQuote(self.string()) + " --update-relaunched </dev/null >/dev/null 2>&1 &\n";
  if (auto st = write_script(wrapper, wrapper_body); !st)
    return fail("[update-apply-test] relaunch wrapper: " + st.error().message());
  // Default options apply here: the script waits for this process and ends the user's running
  // suite apps by their real names, as a real update does.
  auto script = stageApplyScript(*dir, installer, wrapper);
  if (!script) return fail("[update-apply-test] stage: " + script.error().message());
  log::printf("[update-apply-test] launching detached {} (we exit in 2s)", script->string());
  if (auto st = launchDetached(*script); !st) return fail("[update-apply-test] launch: " + st.error().message());
  std::this_thread::sleep_for(linger);
  log::printf("[update-apply-test] exiting; markers land in {}", dir->string());
  return ok();
}

void runUpdateRelaunched(std::chrono::milliseconds linger) {
  if (auto dir = suite::SuiteDir()) {
    const Time now = in_zone(system_clock()->now(), machine_zone());
    (void)files::write_private(*dir / kRelaunchedMarker, "relaunched " + rfc3339_seconds(now));
  }
  log::line("[update] APPLY-TEST RELAUNCH MARKER — full chain OK");
  std::this_thread::sleep_for(linger);
}

}  // namespace mq::update
