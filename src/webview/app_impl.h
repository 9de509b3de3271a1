// Inside of the desktop layer, shared by its sources: the GTK-side state of
// the application and its windows. Fields marked "GTK thread" are touched on
// that thread only.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "webview/app.h"
#include "webview/listener.h"
#include "webview/pool.h"

namespace mq::webview {

class LineServer;
class PageListener;
class SingleInstance;

struct Window::State {
  App::Impl* app = nullptr;
  std::string name;
  WindowOptions options;
  // GTK thread:
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  bool closed = false;
  bool focus_wanted = false;
  std::string title;
  std::string instance;  // WM_CLASS
  std::string klass;
  std::weak_ptr<Window> self;
  // Any thread:
  std::mutex handlers_mu;
  std::multimap<Event, std::function<void(const WindowEvent&)>> handlers;

  void Fire(const WindowEvent& ev);
};

struct App::Impl {
  App* app = nullptr;
  AppOptions options;
  std::thread::id gtk_thread;

  // Main-thread dispatch.
  std::mutex dispatch_mu;
  bool finished = false;  // Run() returned: nothing more is queued
  bool OnGtkThread() const { return std::this_thread::get_id() == gtk_thread; }
  // Queues fn for the GTK thread (runs it at once when already there).
  // Returns false when it was dropped because the loop has ended.
  bool Post(std::function<void()> fn);
  // Runs fn on the GTK thread and waits for it; false when it did not run.
  bool Sync(std::function<void()> fn);

  // Services, any thread.
  std::mutex services_mu;
  std::map<std::string, std::shared_ptr<const Service>, std::less<>> services;

  // GTK thread:
  WebKitWebContext* context = nullptr;
  std::vector<std::shared_ptr<Window>> windows;  // open ones
  bool running = false;

  std::unique_ptr<SingleInstance> single;
  std::unique_ptr<LineServer> control;
  // Declared last: destroyed (and joined) first, while the rest still lives.
  std::unique_ptr<WorkerPool> request_pool;
  std::unique_ptr<WorkerPool> call_pool;
  // After the pools: stopped (and destroyed) before them, so that no page
  // handler waits on an answer nobody takes.
  std::unique_ptr<PageListener> listener;

  // An app path ("/x") as a full address of the page origin; other
  // addresses as they are.
  std::string AppAddress(std::string_view address) const;
  bool IsAppAddress(std::string_view address) const;
  // Loads an app address in a view through the listener's entry (which
  // hands the view the page key).
  void LoadApp(WebKitWebView* view, std::string_view address);
  void HandleMessage(const std::shared_ptr<Window>& window, const std::string& text);
  void CreateWindowNow(const std::shared_ptr<Window>& window);
  void WindowClosed(Window::State* state);
  void OpenExternalNow(const std::string& address);
  std::filesystem::path DownloadFolder() const;  // created when missing
};

// A free file name for `name` (reduced to its last segment) in `dir`:
// "name (1).ext" and so on when taken.
std::string UniqueDownloadPath(const std::filesystem::path& dir, std::string name);

}  // namespace mq::webview
