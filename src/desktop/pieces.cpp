// The standalone desktop's pieces linked into this program: the standalone
// proxy with its desktop session, the upload service and the chat file drop
// of the suite module.
#include <memory>
#include <optional>
#include <string>

#include "desktop/standalone.h"
#include "suite/chat_drop.h"
#include "suite/desktop_proxy.h"
#include "suite/upload_service.h"

namespace mq::desktop {

namespace {

class SuitePieces final : public StandalonePieces {
 public:
  webview::PageHandler OpenProxy(const std::filesystem::path& dataDir, const std::string& upstream) override {
    session_ = suite::NewSession(dataDir);
    return suite::New(upstream, session_);
  }

  std::optional<webview::Service> UploadService(webview::App& app, const std::string& base) override {
    app_ = &app;
    std::shared_ptr<suite::DesktopSession> session = session_;
    auto service = std::make_shared<suite::UploadService>(base, [session] {
      return session ? session->Token() : std::string();
    });
    return suite::MakeUploadService(std::move(service));
  }

  void StartChatFileDrop(const std::shared_ptr<webview::Window>& window, const std::string& upstream) override {
    if (app_ == nullptr || !window) return;
    suite::startChatFileDrop(*app_, window, upstream, session_);
  }

 private:
  std::shared_ptr<suite::DesktopSession> session_;
  // The application the upload service was made for; the file drop emits
  // its results to every page of it.
  webview::App* app_ = nullptr;
};

}  // namespace

std::unique_ptr<StandalonePieces> LinkedPieces() { return std::make_unique<SuitePieces>(); }

}  // namespace mq::desktop
