// The engine's wiring to the suite proxy and to the app's main window.
#include <thread>
#include <utility>

#include "badges/engine.h"
#include "core/log.h"
#include "integration/app_icons.h"
#include "integration/linux_badge.h"
#include "integration/window_icons.h"
#include "suite/sse_bridge.h"

namespace mq::badges {

namespace wiring_detail {

// The port of the core's own address "http://127.0.0.1:<port>", followed by
// nothing or a path; nullopt for anything else (so "http://127.0.0.1:80801"
// is not the core on port 8080).
bool is_core_target(std::string_view target, int64_t port) {
  const std::string prefix = "http://127.0.0.1:" + std::to_string(port);
  if (port <= 0 || !target.starts_with(prefix)) return false;
  const std::string_view rest = target.substr(prefix.size());
  return rest.empty() || rest.front() == '/';
}

class WebviewWindow : public BadgeWindow {
 public:
  explicit WebviewWindow(std::shared_ptr<webview::Window> window) : window_(std::move(window)) {}

  uint64_t Handle() override { return window_->Xid(); }
  void ApplyIcon(std::string_view png) override { integration::applyWindowIconPNG(window_.get(), png); }
  std::shared_ptr<integration::Presenter> Badge(const suite::Identity& id) override {
    return std::make_shared<integration::LinuxBadge>(window_, id);
  }
  Status Flash(bool on) override { return suite::flashWindowEx(window_.get(), on); }
  bool Focused() override { return window_->Focused(); }
  Status SetAUMID(const std::string& aumid) override { return integration::setWindowAUMID(window_.get(), aumid); }
  void OnFocus(std::function<void(bool)> handler) override {
    std::weak_ptr<webview::Window> weak = window_;
    window_->On(webview::Event::FocusGained, [weak, handler = std::move(handler)](const webview::WindowEvent&) {
      auto w = weak.lock();
      const bool foreground = w != nullptr && w->Focused();
      // The handler reaches the presenter, which waits for the GTK thread
      // (this one) while it holds its own lock: run it on a task of its own.
      std::thread([handler, foreground] { handler(foreground); }).detach();
    });
  }

 private:
  std::shared_ptr<webview::Window> window_;
};

}  // namespace wiring_detail

namespace wd = wiring_detail;

std::shared_ptr<BadgeWindow> WebviewBadgeWindow(std::shared_ptr<webview::Window> window) {
  if (!window) return nullptr;
  return std::make_shared<wd::WebviewWindow>(std::move(window));
}

std::shared_ptr<Engine> newBadgeEngine(suite::App app, const ProxyView& proxy,
                                       std::function<Result<std::optional<suite::Info>>()> load_info) {
  auto engine = std::make_shared<Engine>();
  engine->AppSlug = suite::IdentityOf(app).Slug;
  engine->BaseURL = proxy.target;
  engine->Token = proxy.token;
  if (proxy.target.starts_with("http://127.0.0.1:")) {
    auto info = load_info ? load_info() : suite::LoadInfo();
    if (info && *info && wd::is_core_target(proxy.target, (*info)->port)) engine->CoreToken = (*info)->token;
  }
  return engine;
}

void startBadgeEngine(const std::shared_ptr<Engine>& engine, suite::App app, std::shared_ptr<BadgeWindow> window,
                      const ProxyView& proxy, const WiringOptions& options) {
  if (!engine || !window) return;
  // The window raises its runtime-ready event on every page load: only the
  // first call wires.
  if (!engine->claimWiring()) return;
  const suite::Identity& id = suite::IdentityOf(app);
  const std::string slug = id.Slug;

  const uint64_t handle = window->Handle();
  if (const std::string_view icon = integration::IconPNG(slug); handle != 0 && icon.size() > 512) {
    window->ApplyIcon(icon);
  }

  if (slug == "mail" || slug == "chat" || slug == "calendar") {
    if (handle != 0) {
      engine->Presenter = window->Badge(id);
    } else {
      engine->Presenter = std::make_shared<integration::noopPresenter>("no window handle");
    }
  } else {
    engine->Presenter = std::make_shared<integration::NoopPresenter>();
  }

  engine->Flash = [window, slug, handle](bool on) {
    if (auto st = window->Flash(on); !st) {
      log::printf("[suite:{}] Flash({}): {}", slug, on, st.error().message());
    } else if (on) {
      log::printf("[suite:{}] FlashWindowEx(true) ok (hwnd={})", slug, handle);
    }
  };
  engine->Focused = [window, slug] {
    const bool focused = window->Focused();
    log::printf("[suite:{}] IsFocused() = {}", slug, focused);
    return focused;
  };
  engine->Email = proxy.email ? proxy.email : [] { return std::string(); };

  auto notifier = options.notifier ? options.notifier() : suite::ProcessNotifier();
  if (notifier) {
    engine->NotifyMail = [notifier, slug](const std::string& title, const std::string& body, const std::string& url) {
      if (auto st = notifier->NotifyNewMail(title, body, url); !st) {
        log::printf("[suite:{}] toast: {}", slug, st.error().message());
      }
    };
  }

  engine->Start();

  if (handle != 0) {
    if (auto st = window->SetAUMID("Orvane.MailQuillSuite." + id.Name); !st) {
      log::printf("[suite:{}] AUMID: {}", slug, st.error().message());
    }
  }

  std::weak_ptr<Engine> weak = engine;
  window->OnFocus([weak](bool foreground) {
    if (auto e = weak.lock()) e->focusEvent(foreground);
  });
}

void startBadgeEngine(const std::shared_ptr<Engine>& engine, suite::App app,
                      std::shared_ptr<webview::Window> window, const ProxyView& proxy) {
  if (!engine || !window) return;
  // Later calls must not even look at the window.
  if (engine->started() || engine->stopped()) return;
  startBadgeEngine(engine, app, WebviewBadgeWindow(std::move(window)), proxy);
}

}  // namespace mq::badges
