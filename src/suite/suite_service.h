// SuiteService: the page-facing launcher of the sibling apps in a suite
// window. Page scripts (the app switcher) call LaunchApp with an app's name;
// the service starts that app's own executable beside this one, or this
// executable with "--app <key>" when the app has none, and never raises an
// error to the page: every outcome is a result text.
//
// Thread-safe: the service keeps only its app; several pages may launch at
// once (each start is independent).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "suite/identity.h"

namespace mq::suite {

// How LaunchApp reaches the system; tests replace either part.
struct LaunchSystem {
  // This process's executable as it was started (os::started_exe).
  std::function<Result<std::filesystem::path>()> executable;
  // Starts `exe` with `args` and this process's environment without waiting
  // for it: the child is never stopped by this process and its exit is
  // collected in the background. Answers the child's process id.
  std::function<Result<int64_t>(const std::filesystem::path& exe, const std::vector<std::string>& args)> start;
};

// os::started_exe, and os::spawn_detached with this process's environment.
LaunchSystem SystemLaunch();

class SuiteService {
 public:
  explicit SuiteService(App app, LaunchSystem system = SystemLaunch());

  App app() const { return app_; }

  // Launches the app `name` (ParseApp) and answers:
  //   "ok"                             a sibling process was started; logs
  //                                    "[suite] launched <Name> (pid <pid>)"
  //   "self"                           `name` is this app: focus_main ran
  //   "unknown app: <parse error>"
  //   "no executable path: <error>"
  //   "launch failed: <error>"
  // The sibling is siblingAppPath(executable's folder, app) started with no
  // arguments, or else this executable with "--app" and the app's key.
  std::string LaunchApp(std::string_view name, const std::function<void()>& focus_main) const;

  // {"app":<key>,"name":<display name>,"slug":<slug>} (compact).
  std::string AppInfo() const;

 private:
  App app_;
  LaunchSystem system_;
};

// The app's own executable next to this one, the first that fileExists
// accepts of: <folder>/<Name>.exe, <folder>/<Name>, and the bundle
// <folder>/../../<Name>.app/Contents/MacOS/<Name>; empty when none.
std::filesystem::path siblingAppPath(const std::filesystem::path& folder, App app);

// True when `path` exists (links followed) and is not a folder.
bool fileExists(const std::filesystem::path& path);

}  // namespace mq::suite
