// WindowService: page scripts open named windows of the application (compose,
// file viewers, any app page). Opening a name that is open reuses its window;
// a window the user closed is replaced by a new one on the next open.
//
// Thread-safe: each open (find, create, store) runs under one lock, so two
// calls for one name never make two windows. The methods return nothing to
// the page and never fail towards it.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "webview/app.h"

namespace mq::webview {

// The window records of the service (every other option at the default).
WindowOptions GenericWindowOptions();  // "MailQuill", 1200 x 800, min 960 x 600
WindowOptions ComposeWindowOptions();  // "Compose — MailQuill", 1100 x 750, min 520 x 420
WindowOptions ViewerWindowOptions();   // title per file, 1280 x 800, min 720 x 480

class WindowService {
 public:
  explicit WindowService(App& app) : app_(app) {}

  // Opens or reuses the window `name` ("" means "window") and loads the
  // address. A new window takes the compose record for "compose", else the
  // generic one, and the given title when it is not empty; an existing one
  // keeps its title.
  void OpenInWindow(std::string name, const std::string& title, const std::string& address);
  void OpenCompose(const std::string& address);
  // The window "viewer-<id>", titled "<name> — FileQuill" (a blank name
  // becomes "File <id>"); an open one is retitled.
  void OpenViewer(int64_t id, const std::string& name, const std::string& address);
  // Closes `caller` (when null: the focused window) unless it is "main".
  void CloseCurrent(const std::shared_ptr<Window>& caller);

  // The page-facing service "WindowService".
  Service AsService();

 private:
  std::shared_ptr<Window> OpenLocked(const std::string& name);
  App& app_;
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<Window>> windows_;
};

}  // namespace mq::webview
