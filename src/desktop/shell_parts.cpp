#include "desktop/shell_parts.h"

#include <memory>
#include <string>
#include <utility>

#include "integration/shortcuts.h"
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

// The suite proxy towards a hosted instance or the local core. This build
// links none yet; this is the one place that connects it.
void ConnectSuiteProxy(suite::ShellParts& /*parts*/) {}

}  // namespace shell_parts_detail

suite::ShellParts SuiteShellParts(suite::App app) {
  suite::ShellParts parts;
  shell_parts_detail::ConnectSuiteProxy(parts);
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
