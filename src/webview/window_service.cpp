#include "webview/window_service.h"

#include "core/log.h"

namespace mq::webview {

namespace window_service_detail {

WindowOptions Record(std::string title, int w, int h, int min_w, int min_h) {
  WindowOptions o;
  o.title = std::move(title);
  o.width = w;
  o.height = h;
  o.min_width = min_w;
  o.min_height = min_h;
  return o;
}

std::string TrimBlanks(const std::string& s) {
  size_t b = s.find_first_not_of(" \t\r\n\v\f");
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of(" \t\r\n\v\f");
  return s.substr(b, e - b + 1);
}


}  // namespace window_service_detail

WindowOptions GenericWindowOptions() { return window_service_detail::Record("MailQuill", 1200, 800, 960, 600); }
WindowOptions ComposeWindowOptions() {
  return window_service_detail::Record("Compose \xE2\x80\x94 MailQuill", 1100, 750, 520, 420);
}
WindowOptions ViewerWindowOptions() { return window_service_detail::Record("", 1280, 800, 720, 480); }

std::shared_ptr<Window> WindowService::OpenLocked(const std::string& name) {
  auto it = windows_.find(name);
  if (it != windows_.end() && !it->second->Visible()) {
    windows_.erase(it);
    return nullptr;
  }
  return it == windows_.end() ? nullptr : it->second;
}

void WindowService::OpenInWindow(std::string name, const std::string& title, const std::string& address) {
  if (name.empty()) name = "window";
  std::lock_guard lock(mu_);
  auto window = OpenLocked(name);
  if (!window) {
    WindowOptions o = name == "compose" ? ComposeWindowOptions() : GenericWindowOptions();
    o.name = name;
    if (!title.empty() && title != o.title) o.title = title;
    o.address = address;
    window = app_.NewWindow(std::move(o));
    windows_[name] = window;
    log::printf("[desktop] window {:?} created", name);
  } else {
    window->SetAddress(address);
  }
  window->Show();
}

void WindowService::OpenCompose(const std::string& address) {
  OpenInWindow("compose", ComposeWindowOptions().title, address);
}

void WindowService::OpenViewer(int64_t id, const std::string& name, const std::string& address) {
  std::string shown = window_service_detail::TrimBlanks(name);
  if (shown.empty()) shown = "File " + std::to_string(id);
  std::string title = shown + " \xE2\x80\x94 FileQuill";
  std::string wname = "viewer-" + std::to_string(id);
  std::lock_guard lock(mu_);
  auto window = OpenLocked(wname);
  if (window) {
    window->SetTitle(title);
    window->SetAddress(address);
  } else {
    WindowOptions o = ViewerWindowOptions();
    o.name = wname;
    o.title = title;
    o.address = address;
    window = app_.NewWindow(std::move(o));
    windows_[wname] = window;
    log::printf("[desktop] viewer window {:?} created", wname);
  }
  window->Show();
}

void WindowService::CloseCurrent(const std::shared_ptr<Window>& caller) {
  auto window = caller ? caller : app_.FocusedWindow();
  if (window && window->Name() != "main") window->Close();
}

Service WindowService::AsService() {
  Service s;
  s.name = "WindowService";
  s.methods["OpenInWindow"] = Method{{Arg::String, Arg::String, Arg::String},
                                     [this](const CallContext&, const json::Value& a) -> Result<json::Value> {
                                       OpenInWindow(a[0].get<std::string>(), a[1].get<std::string>(),
                                                    a[2].get<std::string>());
                                       return nullptr;
                                     }};
  s.methods["OpenCompose"] = Method{{Arg::String}, [this](const CallContext&, const json::Value& a) -> Result<json::Value> {
                                      OpenCompose(a[0].get<std::string>());
                                      return nullptr;
                                    }};
  s.methods["OpenViewer"] = Method{{Arg::Integer, Arg::String, Arg::String},
                                   [this](const CallContext&, const json::Value& a) -> Result<json::Value> {
                                     OpenViewer(a[0].get<int64_t>(), a[1].get<std::string>(), a[2].get<std::string>());
                                     return nullptr;
                                   }};
  s.methods["CloseCurrent"] = Method{{}, [this](const CallContext& c, const json::Value&) -> Result<json::Value> {
                                       CloseCurrent(c.window);
                                       return nullptr;
                                     }};
  return s;
}

}  // namespace mq::webview
