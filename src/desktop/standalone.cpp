#include "desktop/standalone.h"

#include <stop_token>
#include <system_error>

#include "config/config.h"
#include "core/log.h"
#include "core/os.h"
#include "http/server.h"
#include "server/app.h"
#include "server/module_services.h"
#include "sse/hub.h"
#include "sse/relay.h"
#include "suite/data_dir.h"
#include "suite/logging.h"
#include "suite/notify.h"
#include "suite/sse_bridge.h"
#include "webview/window_service.h"

namespace mq::desktop {

webview::WindowOptions MainWindowOptions() {
  webview::WindowOptions o;
  o.name = "main";
  o.title = "MailQuill";
  o.width = 1280;
  o.height = 800;
  o.min_width = 960;
  o.min_height = 600;
  o.file_drop = true;
  return o;
}

int RunStandalone(suite::App appKey, StandalonePieces& pieces) {
  // 1-2. The data folder and the app's log file.
  std::error_code ec;
  const std::filesystem::path dataDir = std::filesystem::absolute(suite::DataDirPath(), ec).lexically_normal();
  if (auto st = suite::MakeDataDir(dataDir); !st) {
    log::printf("[desktop] cannot create data dir {}: {}", dataDir.string(), st.error().message());
    return 1;
  }
  suite::setupDesktopLogging(dataDir, appKey);
  const suite::Identity& identity = suite::IdentityOf(appKey);

  // 3-4. The configuration reads the data folder's database, attachments
  // and signing secret; values from outside are replaced.
  const std::string secret = suite::loadOrCreateSecret(dataDir);
  for (auto [name, value] : {std::pair<std::string, std::string>{"DB_NAME", "sqlite"},
                             {"SQLITE_PATH", (dataDir / "mailquill.db").string()},
                             {"ATTACHMENT_DIR", (dataDir / "attachments").string()},
                             {"JWT_SECRET", secret}}) {
    if (auto st = os::set_env(name, value); !st) {
      log::printf("[desktop] {}", st.error().message());
      return 1;
    }
  }
  auto loaded = config::TryLoad();
  if (!loaded) {
    log::printf("[desktop] {}", loaded.error().message());
    return 1;
  }
  config::Config& cfg = *loaded;

  // 5. The web assets next to the executable when not under the working folder.
  if (!std::filesystem::is_directory("web/static", ec)) {
    if (auto self = os::self_exe()) std::filesystem::current_path(self->parent_path(), ec);
  }

  // 6. The server application; stopped on every way out from here on.
  std::stop_source stopping;
  server::AppOptions appOpts;
  auto listenPort = appOpts.listen_port;
  auto built = server::NewDesktop(cfg, dataDir, std::make_shared<server::ModuleServices>(cfg, stopping.get_token()),
                                  appOpts);
  if (!built) {
    log::printf("[desktop] {}", built.error().message());
    return 1;
  }
  std::unique_ptr<server::App> serverApp = std::move(*built);
  struct StopServerApp {
    std::unique_ptr<server::App>& app;
    ~StopServerApp() {
      // A worker stuck past its limit still uses the application: it is
      // left alive for the rest of the process.
      if (!app->Stop()) (void)app.release();
    }
  } stopServerApp{serverApp};

  // 7. The event bridge, before the server listens; it drops events until
  // it has the desktop application (step 13).
  auto bridge = std::make_shared<suite::sseBridge>();
  sse::process_hub().SetTap(bridge);

  // 8-9. The loopback listener and the server on it.
  http::ServerOptions opt;
  opt.address = "127.0.0.1";
  opt.port = 0;
  opt.max_connections = static_cast<size_t>(cfg.MaxConnections);
  opt.body_limit = [a = serverApp.get()](std::string_view m, std::string_view p) { return a->body_limit(m, p); };
  opt.early_answer = [a = serverApp.get()](const http::Request& q, http::Response& s) { return a->early_answer(q, s); };
  http::Server httpServer([a = serverApp.get()](http::Request& req, http::Response& res) { a->Handler(req, res); }, opt);
  auto port = httpServer.start();
  if (!port) {
    log::printf("[desktop] listen: {}", port.error().message());
    return 1;
  }
  listenPort->store(*port);
  const std::string upstream = "http://127.0.0.1:" + std::to_string(*port);
  log::printf("[desktop] {} serving on {}", identity.Name, upstream);

  // 10. The desktop session and the standalone proxy.
  webview::PageHandler proxy = pieces.OpenProxy(dataDir, upstream);

  // 12. The desktop application with its services.
  webview::AppOptions options;
  options.name = "MailQuill";
  options.handler = std::move(proxy);
  auto created = webview::App::Create(std::move(options));
  if (!created) {
    log::printf("[desktop] {}", created.error().message());
    httpServer.stop();
    return 1;
  }
  std::unique_ptr<webview::App> app = std::move(*created);
  // 11. The window service and the upload service, in this order.
  webview::WindowService windows(*app);
  app->RegisterService(windows.AsService());
  if (auto upload = pieces.UploadService(*app, upstream)) app->RegisterService(std::move(*upload));
  suite::NotifyOptions notifyOpts;
  notifyOpts.app_name = identity.Name;
  notifyOpts.desktop_entry = identity.SingleID;
  std::shared_ptr<suite::NotifyService> notify = suite::NewNotifyService(app.get(), notifyOpts);
  app->RegisterService(notify->AsService());
  suite::PublishNotifier(notify);

  // 13. From here on the bridge raises notifications and reaches the pages.
  bridge->SetApp(suite::WebviewBridgeApp(*app));

  // 14. The main window.
  auto main = app->NewWindow(MainWindowOptions());
  pieces.StartChatFileDrop(main, upstream);
  main->Show();
  auto ran = app->Run();

  // 15. Nothing reaches the windows any more; then the server goes down.
  bridge->SetApp(nullptr);
  suite::PublishNotifier(nullptr);
  notify->DetachApp();
  if (!ran) {
    log::printf("[desktop] desktop application: {}", ran.error().message());
    return 1;
  }
  httpServer.stop();
  return 0;
}

}  // namespace mq::desktop
