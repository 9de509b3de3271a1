/*
 * Builds one desktop window on a target address and runs it until the application quits.
 * runHostedMode and runLocalMode set up logging, then both end in runSuiteHosted; local mode first
 * brings up the core and passes its address as the target. runSuiteHosted shares one proxy between
 * the page handler and the token callback given to the event client and the upload service.
 * Construction order matters, since the event thread and the window callbacks hold plain pointers
 * to the application, and teardown stops and joins that thread before the application is
 * destroyed.
 */
#include "suite/shell.h"

#include <algorithm>
#include <thread>
#include <utility>

#include "core/log.h"
#include "core/os.h"
#include "integration/shortcuts.h"
#include "integration/window_icons.h"
#include "suite/data_dir.h"
#include "suite/logging.h"
#include "suite/sse_client.h"
#include "update/page_service.h"
#include "update/service.h"
#include "update/settings.h"
#include "webview/window_service.h"

namespace mq::suite {

// Both handlers capture the shared service, so it lives as long as the registered methods do.
// LaunchApp reads its first argument without a check of its own and relies on the one-string
// parameter list declared here.
webview::Service AsService(std::shared_ptr<const SuiteService> service) {
  webview::Service s;
  s.name = "SuiteService";
  webview::Method launch;
  launch.params = {webview::Arg::String};
  launch.run = [service](const webview::CallContext& ctx, const json::Value& args) -> Result<json::Value> {
    webview::App* app = ctx.app;
    return json::Value(service->LaunchApp(args.at(0).get<std::string>(), [app] {
      if (app != nullptr) focusMainWindow(*app);
    }));
  };
  s.methods["LaunchApp"] = std::move(launch);
  webview::Method info;
  info.run = [service](const webview::CallContext&, const json::Value&) -> Result<json::Value> {
    return json::Value(service->AppInfo());
  };
  s.methods["AppInfo"] = std::move(info);
  return s;
}

void focusMainWindow(webview::App& app) {
  if (auto w = app.FindWindow("main")) w->Focus();
}

std::optional<int64_t> coreTargetPort(std::string_view target) {
  constexpr std::string_view kLoopback = "http://127.0.0.1";
  if (!target.starts_with(kLoopback)) return std::nullopt;
  std::string_view rest = target.substr(kLoopback.size());
  int64_t port = 80;
  if (rest.starts_with(":")) {
    rest.remove_prefix(1);
    // Without a slash find gives npos, so min takes the whole rest as the port. The five-digit
    // limit keeps the sum at 99999 or below, and the range test then refuses values such as 0 and
    // 70000.
    const size_t digits = std::min(rest.find('/'), rest.size());
    if (digits == 0 || digits > 5) return std::nullopt;
    port = 0;
    for (char c : rest.substr(0, digits)) {
      if (c < '0' || c > '9') return std::nullopt;
      port = port * 10 + (c - '0');
    }
    if (port == 0 || port > 65535) return std::nullopt;
    rest.remove_prefix(digits);
  }
  // With no port given, whatever follows the address must be a path; ".example.org" would
  // otherwise pass as loopback on port 80.
  if (!rest.empty() && rest.front() != '/') return std::nullopt;
  return port;
}

namespace {

// An empty result means no token is presented. That covers a target that is not loopback, a record
// that fails to load, no record, and a record for another port.
std::string shell_core_token(const std::string& target, const ShellParts& parts) {
  const auto port = coreTargetPort(target);
  if (!port) return {};
  auto info = parts.load_info ? parts.load_info() : LoadInfo();
  if (!info || !*info || (*info)->port != *port) return {};
  return (*info)->token;
}

std::string shell_trim_one_slash(std::string s) {
  if (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

}  // namespace

Status runSuiteHosted(App app, const std::string& target, const ShellParts& parts) {
  const Identity& id = IdentityOf(app);
  log::printf("[suite] {} (hosted mode → {}) starting", id.Name, target);

  // The launcher entry and icons; handled and logged inside.
  integration::ensureSuiteShortcut(id);

  const std::string core_token = shell_core_token(target, parts);

  if (!parts.proxy) return fail("hosted handler: no suite proxy");
  auto built = parts.proxy(target, id.Slug, core_token);
  // The error kind is passed on, so callers can still tell causes apart behind the added prefix.
  if (!built) return fail("hosted handler: " + built.error().message(), built.error().kind());
  std::shared_ptr<ShellProxy> proxy = std::move(*built);
  if (!proxy) return fail("hosted handler: no suite proxy");
  // Holds a share of the proxy and asks it at each call, so a sign-in or sign-out during the run
  // is seen by whoever uses the callback.
  auto token = [proxy] { return proxy->Token(); };

  // A null client is allowed: no event thread is started then, and none is joined at the end.
  std::shared_ptr<ShellEvents> events = parts.events ? parts.events(target, token, core_token) : nullptr;

  auto suite_service = std::make_shared<const SuiteService>(app);
  std::optional<webview::Service> upload;
  if (parts.upload) upload = parts.upload(UploadSetup{shell_trim_one_slash(target), token, core_token});

  // The update service; a release key that is set but unusable stops the
  // start.
  auto settings = update::LoadSettings();
  if (!settings) return fail(settings.error());
  update::ServiceOptions update_options;
  update_options.settings = std::move(*settings);
  if (auto exe = os::started_exe()) update_options.exe = std::move(*exe);
  update_options.slug = id.Slug;
  auto updates = std::make_shared<update::UpdateService>(std::move(update_options));
  // Stops the service from the destructor, so leaving by an exception is covered too. On the
  // normal path Stop has already been called by then, so it has to accept a second call.
  struct StopUpdates {
    std::shared_ptr<update::UpdateService> service;
    ~StopUpdates() { service->Stop(); }
  };

  // The second-launch callback runs on the GTK thread once the application
  // runs; the application itself exists by then.
  auto running = std::make_shared<webview::App*>(nullptr);
  webview::AppOptions options;
  options.name = id.Name;
  options.services.push_back(AsService(suite_service));
  options.single_instance_id = id.SingleID;
  integration::ApplyWindowIdentity(options, id);
  // Captures the holder and not the application, which does not exist yet. The pointer in it is
  // null before creation and again after the run, and a launch at such a time is just logged.
  options.on_second_launch = [running] {
    log::line("[suite] second instance launch — focusing");
    if (*running != nullptr) focusMainWindow(**running);
  };
  options.handler = [proxy](const webview::PageRequest& request, webview::PageWriter& writer) {
    proxy->Serve(request, writer);
  };
  // Runs after all the options above are set, so it can override them, and before they are moved
  // into Create.
  if (parts.tune) parts.tune(options);
  // The window service outlives the application: the application's
  // destruction lets the service calls already queued finish.
  std::unique_ptr<webview::WindowService> windows;
  auto created = webview::App::Create(std::move(options));
  if (!created) return fail(created.error());
  std::unique_ptr<webview::App> desktop = std::move(*created);
  *running = desktop.get();

  windows = std::make_unique<webview::WindowService>(*desktop);
  desktop->RegisterService(windows->AsService());
  if (upload) desktop->RegisterService(std::move(*upload));
  desktop->RegisterService(update::AsService(updates));
  if (parts.notify) parts.notify(*desktop);

  // From here the update loop runs; it is stopped on every way out, before
  // the application goes.
  updates->SetEmitter(update::AppEmitter(*desktop));
  StopUpdates stop_updates{updates};

  // Made before the event thread starts, because that thread takes its own copy of on_event.
  const ShellHooks hooks = parts.hooks ? parts.hooks(app, proxy) : ShellHooks{};

  std::thread event_thread;
  if (events) {
    // A plain pointer is enough here: the thread is joined before this function lets go of the
    // application.
    webview::App* emitter = desktop.get();
    auto bridge = parts.bridge_payload;
    auto on_event = hooks.on_event;
    event_thread = std::thread([events, emitter, bridge, on_event] {
      events->Run([emitter, bridge, on_event](const std::string& type, const std::string& data) {
        if (on_event) {
          // Data that does not parse skips the hook only; the event is still emitted to the pages
          // below.
          if (auto payload = ParseEventPayload(data)) on_event(type, *payload);
        }
        const std::string payload = bridge ? bridge(type, data) : data;
        emitter->Emit("zq:sse:" + type, json::Value::array({payload}));
      });
    });
  }

  webview::WindowOptions main;
  main.name = "main";
  main.title = id.Name;
  main.width = 1280;
  main.height = 800;
  main.min_width = 960;
  main.min_height = 600;
  main.file_drop = false;
  std::shared_ptr<webview::Window> main_window = desktop->NewWindow(std::move(main));
  if (hooks.on_main_ready) {
    webview::App* ready_app = desktop.get();
    // The window stores this handler, so a shared pointer captured here would make the window own
    // itself and never be freed.
    std::weak_ptr<webview::Window> weak_main = main_window;
    auto on_ready = hooks.on_main_ready;
    main_window->On(webview::Event::RuntimeReady, [ready_app, weak_main, on_ready](const webview::WindowEvent&) {
      if (auto w = weak_main.lock()) on_ready(*ready_app, w);
    });
  }
  main_window->Show();

  // Blocks until the application quits; its status is kept while the parts are taken down.
  Status result = desktop->Run();

  // Stop ends the blocking Run, and the join makes sure no event callback is still running when
  // on_stop is called. A joinable thread left behind would end the process in its destructor.
  if (events) {
    events->Stop();
    event_thread.join();
  }
  if (parts.unpublish) parts.unpublish();
  if (hooks.on_stop) hooks.on_stop();
  updates->Stop();
  *running = nullptr;
  return result;
}

int runHostedMode(App app, const std::string& target, const ShellParts& parts) {
  auto dir = suiteDataDir();
  // A data folder that cannot be found does not stop the start; logging is then set up with an
  // empty path.
  setupDesktopLogging(dir ? *dir : std::filesystem::path(), app);
  if (auto st = runSuiteHosted(app, target, parts); !st) {
    log::printf("[suite] hosted mode failed: {}", st.error().message());
    return 1;
  }
  return 0;
}

int runLocalMode(App app, const ShellParts& parts, const std::filesystem::path& core_exe) {
  auto dir = suiteDataDir();
  setupDesktopLogging(dir ? *dir : std::filesystem::path(), app);
  // Has to succeed before anything else, as the window's target address is derived from the record
  // it returns.
  auto core = EnsureRunning(core_exe);
  if (!core) {
    log::printf("[suite] local core: {}", core.error().message());
    return 1;
  }
  const std::string address = Addr(*core);
  log::printf("[suite] {} (local mode → core {}) starting", IdentityOf(app).Name, address);
  KeepAlive(*core);
  if (auto st = runSuiteHosted(app, address, parts); !st) {
    log::printf("[suite] local mode failed: {}", st.error().message());
    return 1;
  }
  return 0;
}

}  // namespace mq::suite
