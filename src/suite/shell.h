// The suite window shell: in hosted and local mode an app runs no server of
// its own but one main window whose pages come from a target (a hosted
// instance, or the local core on loopback) through the suite proxy, with
// the page-callable services and the target's live events re-emitted to
// the pages as "zq:sse:<type>".
//
// The suite proxy, the event client, the upload service and the native
// notification service are built elsewhere; the shell takes them through
// ShellParts, so it can be run (and tested) with any of them.
//
// Threads: runSuiteHosted, runHostedMode and runLocalMode run on the main
// thread, which becomes the desktop application's GTK thread; the event
// client runs on a thread of its own from start to stop.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"
#include "core/result.h"
#include "suite/core.h"
#include "suite/identity.h"
#include "suite/suite_service.h"
#include "webview/app.h"

namespace mq::suite {

// SuiteService as the pages call it: the service "SuiteService" with
// LaunchApp(name) -> result text and AppInfo() -> JSON text. "self" focuses
// the calling application's main window.
webview::Service AsService(std::shared_ptr<const SuiteService> service);

// Focuses the window named "main" of `app`, when there is one.
void focusMainWindow(webview::App& app);

// The port of `target` when it is an address on 127.0.0.1 over plain HTTP:
// "http://127.0.0.1" followed by nothing (80), or ":<port>", and then
// nothing or a path; nullopt for anything else ("http://127.0.0.1.example.org"
// included). Only the core's own address gets the core's token.
std::optional<int64_t> coreTargetPort(std::string_view target);

// The suite proxy (answers every page request of the shell's windows from
// the target and keeps the suite session). Serve and Token may run on any
// thread at once.
class ShellProxy {
 public:
  virtual ~ShellProxy() = default;
  virtual void Serve(const webview::PageRequest& request, webview::PageWriter& writer) = 0;
  // The current session token ("" when signed out).
  virtual std::string Token() = 0;
  // The target's address as the proxy uses it; "" when it cannot say.
  virtual std::string BaseURL() { return {}; }
  // The signed-in address of the held session; "" when none.
  virtual std::string Email() { return {}; }
};

// The event client following the target's event stream.
class ShellEvents {
 public:
  using Callback = std::function<void(const std::string& type, const std::string& data)>;
  virtual ~ShellEvents() = default;
  // Follows the stream until Stop, calling `on_event` for each event (on
  // the calling thread). Blocks.
  virtual void Run(Callback on_event) = 0;
  // Ends Run; may be called from any thread, also before Run starts.
  virtual void Stop() = 0;
};

// What the upload service of a suite window is built from.
struct UploadSetup {
  std::string base;                    // the target without one trailing "/"
  std::function<std::string()> token;  // the session token at each call
  std::string core_token;              // "" when none
  std::chrono::seconds timeout{300};   // HTTP client time-out
};

// What a further part of the shell (the unread badge) is told; every hook
// may be empty.
struct ShellHooks {
  // Each event of the target's stream whose data is one JSON object, with
  // its members; on the event client's thread.
  std::function<void(const std::string& type, const json::Value& payload)> on_event;
  // Each time a page of the main window has its runtime ready (every
  // load); on the GTK thread. The main window keeps it as long as the window
  // lives: it must not own anything that keeps the window (hold such things
  // weakly), or neither is ever freed.
  std::function<void(webview::App& app, const std::shared_ptr<webview::Window>& main)> on_main_ready;
  // Once the application has quit, after the event client stopped and
  // before the update service stops.
  std::function<void()> on_stop;
};

struct ShellParts {
  // The suite proxy towards `target` for the app's slug, presenting the
  // core token when not empty.
  std::function<Result<std::shared_ptr<ShellProxy>>(const std::string& target, const std::string& slug,
                                                    const std::string& core_token)>
      proxy;
  // The event client towards `target`, taking the session token from
  // `token` at each connect, presenting the core token when not empty.
  std::function<std::shared_ptr<ShellEvents>(const std::string& target, std::function<std::string()> token,
                                             const std::string& core_token)>
      events;
  // The page-callable "UploadService".
  std::function<webview::Service(const UploadSetup& setup)> upload;
  // Registers the native notification service and the framework's own with
  // `app` and makes it the process-wide one.
  std::function<void(webview::App& app)> notify;
  // Called once the application has quit: the notification service forgets
  // it. May be empty.
  std::function<void()> unpublish;
  // The one argument of "zq:sse:<type>" for an event's data (a JSON text
  // with "data" and "email").
  std::function<std::string(const std::string& type, const std::string& data)> bridge_payload;
  // The hooks of a further part of the shell, made once the application
  // exists, before the event client runs. Empty: none.
  std::function<ShellHooks(App app, const std::shared_ptr<ShellProxy>& proxy)> hooks;
  // The core's discovery record; empty: LoadInfo.
  std::function<Result<std::optional<Info>>()> load_info;
  // Tests: adjusts the application's options (runtime, data and download
  // folders) before it is created.
  std::function<void(webview::AppOptions& options)> tune;
};

// Runs the shell of `app` on `target` until the application quits:
// logs "[suite] <Name> (hosted mode → <target>) starting"; brings the
// app's launcher entry and icons up to date (a failure is logged, never
// fatal); takes the core
// token from the discovery file only when the target is the core's address
// (127.0.0.1 and the file's port: the token never goes to another server,
// on loopback or elsewhere); builds the proxy
// (its error ends the run as "hosted handler: <cause>"), the event client
// and the services SuiteService, WindowService and UploadService; creates
// the update service (its settings' error, a bad release key, ends the run);
// the application named after the app, with the app's icon and its app id
// as window class, the app's single-instance lock
// (a second launch logs "[suite] second instance launch — focusing" and
// focuses the main window) and every page request answered by the proxy;
// registers the notification services; starts the update loop; makes the
// hooks; runs the event client, handing each object payload to on_event and
// re-emitting each event as "zq:sse:<type>"; shows the main window ("main",
// titled Name, 1280 × 800, at least 960 × 600, no file drop; on_main_ready
// at each runtime-ready) and runs the application; then stops the event
// client, the hooks (on_stop) and the update service. Returns the run's
// error.
Status runSuiteHosted(App app, const std::string& target, const ShellParts& parts);

// Hosted mode for the entry: the data folder and logging for the app, then
// runSuiteHosted; answers the process's exit status (1 after the fatal line
// "[suite] hosted mode failed: <cause>").
int runHostedMode(App app, const std::string& target, const ShellParts& parts);

// Local mode for the entry: the data folder and logging for the app; the
// local core (EnsureRunning with `core_exe`, empty: the program's own file;
// fatal "[suite] local core: <cause>"); "[suite] <Name> (local mode → core
// <address>) starting"; KeepAlive for the rest of the process;
// runSuiteHosted on the core's address (fatal "[suite] local mode failed:
// <cause>"). Answers the process's exit status.
int runLocalMode(App app, const ShellParts& parts, const std::filesystem::path& core_exe = {});

}  // namespace mq::suite
