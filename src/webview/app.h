// The Linux desktop layer: one GTK 3 application whose windows show the
// program's own pages through WebKitGTK.
//
// Pages are served by a loopback listener of this process
// ("http://127.0.0.1:<port>/<path>", see listener.h: gated by a per-process
// key cookie, the port kept across starts). Every request of a window to
// that origin is answered by the application's page handler on a worker
// thread (never on the GTK thread), which sees Host "mailquill.localhost";
// the answer streams back through a PageWriter, so a large download holds
// only a few pieces in memory. Navigations off that origin never load in a
// window: they go to OpenExternal (the default browser), so no outside page
// reaches the services.
//
// Each app page gets the runtime (`window.__zq`, also served at
// "/_zq/runtime.js") injected at document start in its top frame:
//   __zq.call(service, method, args) -> Promise of the method's JSON result;
//     an unknown service or method, a wrong argument count or type, or an
//     error result rejects with an Error whose message says why.
//   __zq.on(name, cb) -> unsubscribe function; cb gets {name, data: [args...]}.
//   __zq.openURL(url): OpenExternal for http, https and mailto addresses.
//
// Threading: App and Window are safe to use from any thread. The work runs on
// the GTK thread: the thread that called App::Create, which must also call
// Run(). A call made from another thread waits until the GTK thread has done
// it; before Run() starts that wait lasts until it does, and after Run() has
// returned calls do nothing (getters answer empty values).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/result.h"

namespace mq::webview {

// The Host that the page handler sees; the server's origin check accepts it.
inline constexpr const char* kPageHost = "mailquill.localhost";
inline constexpr const char* kRuntimePath = "/_zq/runtime.js";

// Window events (numbers fixed for the pages and the callers).
enum class Event : int {
  RuntimeReady = 1043,  // the runtime of a page is ready; on every load
  FocusGained = 1235,   // the window became the active window
  FilesDropped = 1034,  // files dropped on a window with file drop on
};

struct WindowEvent {
  Event id;
  std::vector<std::string> paths;  // FilesDropped: local paths, in drop order
  std::string target;              // FilesDropped: the drop target's id ("" when none)
};

struct Header {
  std::string name;
  std::string value;
};

struct PageRequest {
  std::string method;  // "GET", "POST", ...
  std::string path;    // percent-decoding left to the handler; "/" at least
  std::string query;   // without "?"; empty when none
  // As the page sent them, except: Host is kPageHost; Origin and Referer of
  // the page origin read "http://mailquill.localhost..."; the Cookie header
  // leaves out the listener's key.
  std::vector<Header> headers;
  std::string body;  // exactly as sent (multipart bodies too)

  // First value of a header (name without regard to case); "" when absent.
  std::string header(std::string_view name) const;
};

// The answer to one page request. Used by one thread at a time.
class PageWriter {
 public:
  virtual ~PageWriter() = default;
  // Sends status and headers; at most once, before the first Write. A
  // handler that writes without it answers 200; one that returns without
  // either answers 200 with an empty body. The layer sets Content-Length
  // itself (answers it streams go out chunked); "Transfer-Encoding" and
  // "Connection" are left out.
  virtual void Start(int status, std::vector<Header> headers) = 0;
  // Sends the next bytes; blocks while the page has not yet taken the
  // earlier ones. False when the page no longer reads (stop writing).
  virtual bool Write(std::string_view bytes) = 0;
};

using PageHandler = std::function<void(const PageRequest&, PageWriter&)>;

class Window;
class App;

// What a service method is told about its caller.
struct CallContext {
  App* app = nullptr;
  std::shared_ptr<Window> window;  // the calling window
};

// Argument kinds checked before a method runs. Integer takes a JSON number
// without fraction; Number any number.
enum class Arg { String, Integer, Number, Bool, Object, Array, Any };

struct Method {
  std::vector<Arg> params;  // exactly this many arguments, of these kinds
  // Runs on a worker thread. An error rejects the page's promise.
  std::function<Result<json::Value>(const CallContext&, const json::Value& args)> run;
};

struct Service {
  std::string name;
  std::map<std::string, Method, std::less<>> methods;
};

struct WindowOptions {
  std::string name;  // how Find and the services know the window
  std::string title;
  int width = 1024;
  int height = 768;
  int min_width = 0;  // 0: no minimum
  int min_height = 0;
  bool resizable = true;
  bool file_drop = false;  // take dropped files (Event::FilesDropped)
  std::string address;     // app path or full app address; empty: "/"
};

struct AppOptions {
  std::string name;         // program name (instance part of WM_CLASS, data folder)
  std::string icon_png;     // default icon of every window (PNG bytes); may be empty
  std::string window_class; // class part of WM_CLASS; empty: name
  std::vector<Service> services;
  // Single instance: empty id means none. A second process with the same id
  // (and runtime folder) hands "activate" to the first and exits 0 inside
  // App::Create. The first runs on_second_launch on the GTK thread; when it
  // is empty the window "main" (else the first open one) is focused.
  std::string single_instance_id;
  std::function<void()> on_second_launch;
  std::filesystem::path runtime_dir;  // empty: see single_instance.h
  PageHandler handler;                // required
  // Website data (local storage, cookies) and the remembered page port.
  // Empty: $XDG_DATA_HOME/<name>/webview.
  std::filesystem::path data_dir;
  // Downloads. Empty: the user's download folder.
  std::filesystem::path download_dir;
  // Opens an address outside the program. Empty: the default browser.
  std::function<void(const std::string&)> open_external;
  // Quit when the last window closes.
  bool quit_when_last_closed = true;
};

class Window {
 public:
  struct State;
  explicit Window(std::shared_ptr<State> state);
  ~Window();

  void Show();
  void Focus();  // shows, raises and focuses; clears urgency
  void Close();  // a closed window stays closed; later calls do nothing
  void SetTitle(std::string title);
  std::string Title() const;
  // An app path ("/compose") or an address; off-origin addresses go to
  // OpenExternal instead.
  void SetAddress(std::string address);
  // The page's address ("http://127.0.0.1:<port>/..."); "" once closed.
  std::string Address() const;
  bool Visible() const;         // shown and not closed
  bool Focused() const;         // the active window of the application
  const std::string& Name() const;
  void SetUrgent(bool urgent);  // cleared when the window is activated

  // The GtkWindow* (nullptr once closed) and the X11 window id (0 when not
  // on X11 or closed).
  void* NativeWindow() const;
  unsigned long Xid() const;

  // Window icons (PNG bytes each, several sizes); invalid images are
  // skipped. Sets _NET_WM_ICON.
  Status SetIcons(const std::vector<std::string>& pngs);
  // WM_CLASS (instance, class), at any time.
  void SetClass(std::string instance, std::string klass);

  // Subscribes to an event of this window; handlers run on the GTK thread.
  void On(Event id, std::function<void(const WindowEvent&)> handler);

  // Runs `js` as the body of an async function in the page and answers its
  // result as JSON (undefined: null); a thrown error answers its message as
  // an error. Not from the GTK thread (error).
  Result<json::Value> Eval(std::string js);
  // Writes the visible page as a PNG file. Not from the GTK thread.
  Status Snapshot(const std::filesystem::path& png);
  // Delivers a files-dropped event as if the files had been dropped on the
  // element with that id.
  void InjectDrop(std::vector<std::string> paths, std::string target);

  std::shared_ptr<State> state() const { return state_; }

 private:
  std::shared_ptr<State> state_;
};

class App {
 public:
  struct Impl;
  // Initialises GTK on the calling thread (it becomes the GTK thread).
  // Errors: no display, no handler, a bad single-instance id or runtime
  // folder. Does not return in a second instance (see AppOptions).
  static Result<std::unique_ptr<App>> Create(AppOptions options);
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // Adds a service (replacing one of the same name).
  void RegisterService(Service service);
  // Sends {name, data: args} to every page listening with __zq.on(name).
  // `args` must be a JSON array.
  void Emit(std::string_view name, json::Value args);
  template <class... A>
  void Emit(std::string_view name, A&&... args) {
    Emit(name, json::Value::array({json::Value(std::forward<A>(args))...}));
  }
  // Opens an http, https or mailto address outside the program; other
  // schemes are refused (logged).
  void OpenExternal(const std::string& address);
  // The origin of the program's pages: "http://127.0.0.1:<port>".
  std::string Origin() const;

  std::shared_ptr<Window> NewWindow(WindowOptions options);
  // The open window of that name; nullptr when none.
  std::shared_ptr<Window> FindWindow(std::string_view name);
  std::shared_ptr<Window> FocusedWindow();
  std::vector<std::shared_ptr<Window>> Windows();  // open ones, in creation order

  // Runs the GTK main loop until Quit (from any thread). Serves the test
  // control socket when MQ_WEBVIEW_CONTROL names one (see control.h).
  Status Run();
  void Quit();

  Impl& impl() { return *impl_; }

 private:
  explicit App(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace mq::webview
