/*
 * Starts the other apps of the suite for a page and describes the running one. LaunchApp turns the
 * name into an app, answers for itself, or looks for the app's own executable with siblingAppPath
 * and otherwise starts this executable again with "--app". Finding and starting programs goes
 * through the two functions in LaunchSystem, so both can be replaced.
 */
#include "suite/suite_service.h"

#include <system_error>

#include "core/json.h"
#include "core/log.h"
#include "core/os.h"

namespace mq::suite {

LaunchSystem SystemLaunch() {
  LaunchSystem system;
  system.executable = [] { return os::started_exe(); };
  system.start = [](const std::filesystem::path& exe, const std::vector<std::string>& args) {
    return os::spawn_detached(exe, args, os::environment());
  };
  return system;
}

SuiteService::SuiteService(App app, LaunchSystem system) : app_(app), system_(std::move(system)) {
  // Each missing function is filled in on its own, so a caller may replace just one; LaunchApp
  // calls both without a null check.
  const LaunchSystem defaults = SystemLaunch();
  if (!system_.executable) system_.executable = defaults.executable;
  if (!system_.start) system_.start = defaults.start;
}

std::string SuiteService::LaunchApp(std::string_view name, const std::function<void()>& focus_main) const {
  auto target = ParseApp(name);
  if (!target) return "unknown app: " + target.error().message();
  // Tested before the executable is looked up, so focusing works even when its path is unknown.
  if (*target == app_) {
    if (focus_main) focus_main();
    return "self";
  }
  auto exe = system_.executable();
  if (!exe) return "no executable path: " + exe.error().message();
  const Identity& id = IdentityOf(*target);
  std::filesystem::path program = siblingAppPath(exe->parent_path(), *target);
  std::vector<std::string> args;
  if (program.empty()) {
    // The shared executable needs to be told which app to be; an app's own one gets no arguments.
    program = *exe;
    args = {"--app", std::string(Key(*target))};
  }
  auto pid = system_.start(program, args);
  if (!pid) return "launch failed: " + pid.error().message();
  log::printf("[suite] launched {} (pid {})", id.Name, *pid);
  return "ok";
}

std::string SuiteService::AppInfo() const {
  const Identity& id = IdentityOf(app_);
  json::Value info = json::Value::object();
  info["app"] = std::string(Key(app_));
  info["name"] = id.Name;
  info["slug"] = id.Slug;
  return json::dump(info);
}

std::filesystem::path siblingAppPath(const std::filesystem::path& folder, App app) {
  const std::string& name = IdentityOf(app).Name;
  const std::filesystem::path candidates[] = {
      folder / (name + ".exe"),
      folder / name,
      folder.parent_path().parent_path() / (name + ".app") / "Contents" / "MacOS" / name,
  };
  for (const auto& c : candidates)
    if (fileExists(c)) return c;
  return {};
}

bool fileExists(const std::filesystem::path& path) {
  // With an error code, a path that cannot be examined counts as absent and does not throw.
  std::error_code ec;
  auto st = std::filesystem::status(path, ec);
  return !ec && std::filesystem::exists(st) && !std::filesystem::is_directory(st);
}

}  // namespace mq::suite
