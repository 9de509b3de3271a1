#include "desktop/shell_parts.h"

#include <memory>
#include <string>
#include <utility>

#include "badges/engine.h"
#include "integration/shortcuts.h"
#include "suite/hosted_proxy.h"
#include "suite/notify.h"
#include "suite/sse_client.h"
#include "suite/upload_service.h"

namespace mq::desktop {

namespace shell_parts_detail {

// The event client of the shell over the suite's SSEClient.
class ShellEventClient final : public suite::ShellEvents {
 public:
  explicit ShellEventClient(std::unique_ptr<suite::SSEClient> client) : client_(std::move(client)) {}
  void Run(Callback on_event) override { client_->Run(on_event); }
  void Stop() override { client_->Stop(); }

 private:
  std::unique_ptr<suite::SSEClient> client_;
};

// The suite proxy towards a hosted instance or the local core.
void ConnectSuiteProxy(suite::ShellParts& parts) {
  parts.proxy = [](const std::string& target, const std::string& slug, const std::string& core_token) {
    return suite::hosted::NewShellProxy(target, slug, core_token);
  };
}

// The unread badge of the shell's window: counts, new-mail notifications and
// chat flashing, fed by the shell's events and started on the main window.
void ConnectBadges(suite::ShellParts& parts) {
  parts.hooks = [](suite::App app, const std::shared_ptr<suite::ShellProxy>& proxy) {
    std::weak_ptr<suite::ShellProxy> weak = proxy;
    const badges::ProxyView view{
        proxy ? proxy->BaseURL() : std::string(),
        [weak] {
          auto p = weak.lock();
          return p ? p->Token() : std::string();
        },
        [weak] {
          auto p = weak.lock();
          return p ? p->Email() : std::string();
        }};
    std::shared_ptr<badges::Engine> engine = badges::newBadgeEngine(app, view);
    suite::ShellHooks hooks;
    hooks.on_event = [engine](const std::string& type, const json::Value& payload) { engine->HandleSSE(type, payload); };
    // The window keeps this handler and the engine's presenter keeps the
    // window: the handler holds the engine weakly, or neither would ever go.
    std::weak_ptr<badges::Engine> weak_engine = engine;
    hooks.on_main_ready = [weak_engine, app, view](webview::App&, const std::shared_ptr<webview::Window>& main) {
      if (auto e = weak_engine.lock()) badges::startBadgeEngine(e, app, main, view);
    };
    hooks.on_stop = [engine] { engine->Stop(); };
    return hooks;
  };
}

}  // namespace shell_parts_detail

suite::ShellParts SuiteShellParts(suite::App app) {
  suite::ShellParts parts;
  shell_parts_detail::ConnectSuiteProxy(parts);
  shell_parts_detail::ConnectBadges(parts);
  parts.events = [](const std::string& target, std::function<std::string()> token, const std::string& core_token) {
    return std::shared_ptr<suite::ShellEvents>(std::make_shared<shell_parts_detail::ShellEventClient>(
        suite::NewSSEClientWithCoreToken(target, std::move(token), core_token)));
  };
  parts.upload = [](const suite::UploadSetup& setup) {
    auto service = std::make_shared<suite::UploadService>(
        setup.base, setup.token, std::chrono::duration_cast<std::chrono::milliseconds>(setup.timeout));
    if (!setup.core_token.empty()) service->SetCoreToken(setup.core_token);
    return suite::MakeUploadService(std::move(service));
  };
  // The notification service lives from registration until the shell's
  // application has quit.
  auto notify = std::make_shared<std::shared_ptr<suite::NotifyService>>();
  parts.notify = [notify, app](webview::App& desktop) {
    const suite::Identity& id = suite::IdentityOf(app);
    suite::NotifyOptions options;
    options.app_name = id.Name;
    options.desktop_entry = integration::AUMID(id);  // the launcher entry's name
    *notify = suite::NewNotifyService(&desktop, options);
    desktop.RegisterService((*notify)->AsService());
    suite::PublishNotifier(*notify);
  };
  parts.unpublish = [notify] {
    suite::PublishNotifier(nullptr);
    if (*notify) (*notify)->DetachApp();
  };
  parts.bridge_payload = [](const std::string& type, const std::string& data) {
    return suite::BridgePayload(type, data);
  };
  return parts;
}

}  // namespace mq::desktop
