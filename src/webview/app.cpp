#include "webview/app.h"

#include <glib/gstdio.h>
#include <signal.h>
#include <sys/socket.h>

#include <cstdlib>
#include <future>

#include "core/log.h"
#include "webview/app_impl.h"
#include "webview/control.h"
#include "webview/runtime.h"
#include "webview/single_instance.h"
#include "webview/unix_socket.h"

namespace mq::webview {

namespace app_detail {

gboolean RunPosted(gpointer data) {
  auto* fn = static_cast<std::function<void()>*>(data);
  (*fn)();
  return G_SOURCE_REMOVE;
}

void FreePosted(gpointer data) { delete static_cast<std::function<void()>*>(data); }

bool StartsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

std::string LowerAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

const char* ArgName(Arg a) {
  switch (a) {
    case Arg::String: return "a string";
    case Arg::Integer: return "an integer";
    case Arg::Number: return "a number";
    case Arg::Bool: return "a boolean";
    case Arg::Object: return "an object";
    case Arg::Array: return "an array";
    case Arg::Any: return "a value";
  }
  return "a value";
}

bool ArgMatches(Arg a, const json::Value& v) {
  switch (a) {
    case Arg::String: return v.is_string();
    case Arg::Integer:
      if (v.is_number_integer()) return true;
      if (v.is_number_float()) {
        double d = v.get<double>();
        return d == static_cast<double>(static_cast<int64_t>(d)) && d > -9.2e18 && d < 9.2e18;
      }
      return false;
    case Arg::Number: return v.is_number();
    case Arg::Bool: return v.is_boolean();
    case Arg::Object: return v.is_object();
    case Arg::Array: return v.is_array();
    case Arg::Any: return true;
  }
  return false;
}

// Integers that arrive as whole floats (a page's 7.0) are handed on as integers.
json::Value NormaliseArgs(const Method& m, json::Value args) {
  for (size_t i = 0; i < m.params.size() && i < args.size(); ++i) {
    if (m.params[i] == Arg::Integer && args[i].is_number_float()) {
      args[i] = static_cast<int64_t>(args[i].get<double>());
    }
  }
  return args;
}

Result<json::Value> CheckCall(const std::string& where, const Method& m, const json::Value& args) {
  if (!args.is_array()) return fail(where + ": arguments must be an array", ErrorKind::Invalid);
  if (args.size() != m.params.size()) {
    return fail(fmt::format("{}: takes {} arguments, got {}", where, m.params.size(), args.size()), ErrorKind::Invalid);
  }
  for (size_t i = 0; i < m.params.size(); ++i) {
    if (!ArgMatches(m.params[i], args[i])) {
      return fail(fmt::format("{}: argument {} must be {}", where, i + 1, ArgName(m.params[i])), ErrorKind::Invalid);
    }
  }
  return NormaliseArgs(m, args);
}

}  // namespace app_detail

std::string PageRequest::header(std::string_view name) const {
  std::string want = app_detail::LowerAscii(name);
  for (const auto& h : headers) {
    if (app_detail::LowerAscii(h.name) == want) return h.value;
  }
  return "";
}

// ---- dispatch ----

bool App::Impl::Post(std::function<void()> fn) {
  if (OnGtkThread()) {
    {
      std::lock_guard lock(dispatch_mu);
      if (finished) return false;
    }
    fn();
    return true;
  }
  std::lock_guard lock(dispatch_mu);
  if (finished) return false;
  // Always queued: g_main_context_invoke would run the job on this thread
  // whenever the GTK thread happens not to hold the context.
  GSource* source = g_idle_source_new();
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(source, app_detail::RunPosted, new std::function<void()>(std::move(fn)),
                        app_detail::FreePosted);
  g_source_attach(source, nullptr);
  g_source_unref(source);
  return true;
}

bool App::Impl::Sync(std::function<void()> fn) {
  if (OnGtkThread()) return Post(std::move(fn));
  auto done = std::make_shared<std::promise<void>>();
  auto future = done->get_future();
  // The promise lives only in the job: a job dropped unrun breaks it.
  if (!Post([fn = std::move(fn), done = std::move(done)] {
        fn();
        done->set_value();
      })) {
    return false;
  }
  try {
    future.get();
    return true;
  } catch (const std::future_error&) {
    return false;
  }
}

std::string App::Origin() const { return impl_->listener->origin(); }

std::string App::Impl::AppAddress(std::string_view address) const {
  if (address.empty()) return listener->origin() + "/";
  if (address.front() == '/') return listener->origin() + std::string(address);
  return std::string(address);
}

bool App::Impl::IsAppAddress(std::string_view address) const { return listener->IsAppAddress(address); }

void App::Impl::LoadApp(WebKitWebView* view, std::string_view address) {
  std::string entry = listener->EntryAddress(address);
  webkit_web_view_load_uri(view, entry.c_str());
}

void App::Impl::OpenExternalNow(const std::string& address) {
  std::string lower = app_detail::LowerAscii(address);
  if (!app_detail::StartsWith(lower, "http://") && !app_detail::StartsWith(lower, "https://") &&
      !app_detail::StartsWith(lower, "mailto:")) {
    log::printf("[desktop] refused to open {:?} outside", address.substr(0, 200));
    return;
  }
  if (options.open_external) {
    options.open_external(address);
    return;
  }
  GError* err = nullptr;
  if (!g_app_info_launch_default_for_uri(address.c_str(), nullptr, &err)) {
    log::printf("[desktop] open in browser failed: {}", err ? err->message : "unknown error");
    if (err) g_error_free(err);
  }
}

// ---- messages from the pages ----

void App::Impl::HandleMessage(const std::shared_ptr<Window>& window, const std::string& text) {
  auto st = window->state();
  // Only app pages may talk to the process.
  const char* uri = st->view ? webkit_web_view_get_uri(st->view) : nullptr;
  if (!uri || !IsAppAddress(uri)) return;
  auto parsed = json::parse_first(text);
  if (!parsed || !parsed->is_object()) return;
  std::string kind = json::get_string(*parsed, "kind").value_or("");
  if (kind == "ready") {
    st->Fire(WindowEvent{Event::RuntimeReady, {}, {}});
    return;
  }
  if (kind == "open") {
    std::string url = json::get_string(*parsed, "url").value_or("");
    if (IsAppAddress(url) || (!url.empty() && url.front() == '/')) {
      if (st->view) LoadApp(st->view, url);
    } else {
      OpenExternalNow(url);
    }
    return;
  }
  if (kind != "call") return;
  auto id = json::get_int(*parsed, "id");
  if (!id) return;
  std::string service = json::get_string(*parsed, "service").value_or("");
  std::string method = json::get_string(*parsed, "method").value_or("");
  json::Value args = parsed->contains("args") ? (*parsed)["args"] : json::Value::array();

  std::shared_ptr<const Service> svc;
  {
    std::lock_guard lock(services_mu);
    if (auto it = services.find(service); it != services.end()) svc = it->second;
  }
  std::weak_ptr<Window> weak = window;
  auto settle = [this, weak](int64_t call_id, bool ok, json::Value value) {
    Post([weak, call_id, ok, value = std::move(value)] {
      auto w = weak.lock();
      if (!w || w->state()->closed || !w->state()->view) return;
      std::string js = runtime::SettleCall(call_id, ok, value);
      webkit_web_view_evaluate_javascript(w->state()->view, js.c_str(), static_cast<gssize>(js.size()), nullptr,
                                          nullptr, nullptr, nullptr, nullptr);
    });
  };
  if (!svc) {
    settle(*id, false, "unknown service \"" + service + "\"");
    return;
  }
  auto mit = svc->methods.find(method);
  if (mit == svc->methods.end()) {
    settle(*id, false, "unknown method \"" + service + "." + method + "\"");
    return;
  }
  call_pool->Post([this, svc, m = &mit->second, where = service + "." + method, args = std::move(args),
                   window, call_id = *id, settle] {
    auto checked = app_detail::CheckCall(where, *m, args);
    if (!checked) {
      settle(call_id, false, checked.error().message());
      return;
    }
    CallContext ctx{app, window};
    Result<json::Value> r = fail("no result");
    try {
      r = m->run(ctx, *checked);
    } catch (const std::exception& e) {
      r = fail(where + ": " + e.what());
    }
    if (r) {
      settle(call_id, true, std::move(*r));
    } else {
      settle(call_id, false, r.error().message());
    }
  });
}

// ---- application ----

App::App(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) { impl_->app = this; }

std::string UniqueDownloadPath(const std::filesystem::path& dir, std::string name) {
  auto slash = name.find_last_of("/\\");
  if (slash != std::string::npos) name = name.substr(slash + 1);
  if (name.empty() || name == "." || name == ".." || name.front() == '.') name = "download" + name;
  std::filesystem::path p = dir / name;
  std::error_code ec;
  if (!std::filesystem::exists(p, ec)) return p.string();
  std::filesystem::path stem = std::filesystem::path(name).stem();
  std::string ext = std::filesystem::path(name).extension().string();
  for (int i = 1; i < 10000; ++i) {
    p = dir / (stem.string() + " (" + std::to_string(i) + ")" + ext);
    if (!std::filesystem::exists(p, ec)) return p.string();
  }
  return (dir / name).string();
}

std::filesystem::path App::Impl::DownloadFolder() const {
  std::filesystem::path dir = options.download_dir;
  if (dir.empty()) {
    const char* d = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
    dir = d ? d : g_get_home_dir();
  }
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  return dir;
}

namespace app_detail {

gboolean OnDecideDestination(WebKitDownload* download, gchar* suggested, gpointer data) {
  auto* impl = static_cast<App::Impl*>(data);
  std::string path = UniqueDownloadPath(impl->DownloadFolder(), suggested ? suggested : "");
  webkit_download_set_allow_overwrite(download, FALSE);
  webkit_download_set_destination(download, path.c_str());
  return TRUE;
}

void OnDownloadFailed(WebKitDownload*, GError* error, gpointer) {
  log::printf("[desktop] download failed: {}", error ? error->message : "unknown error");
}

void OnDownloadStarted(WebKitWebContext*, WebKitDownload* download, gpointer data) {
  g_signal_connect(download, "decide-destination", G_CALLBACK(OnDecideDestination), data);
  g_signal_connect(download, "failed", G_CALLBACK(OnDownloadFailed), data);
}

}  // namespace app_detail

Result<std::unique_ptr<App>> App::Create(AppOptions options) {
  if (!options.handler) return fail("webview: no page handler", ErrorKind::Invalid);
  if (options.name.empty()) options.name = "mailquill";
  if (options.window_class.empty()) options.window_class = options.name;
  auto impl = std::make_unique<Impl>();
  impl->gtk_thread = std::this_thread::get_id();

  if (!options.single_instance_id.empty()) {
    Impl* raw = impl.get();
    auto si = SingleInstance::Acquire(options.single_instance_id, options.runtime_dir, [raw] {
      raw->Post([raw] {
        if (raw->options.on_second_launch) {
          raw->options.on_second_launch();
          return;
        }
        std::shared_ptr<Window> target;
        for (auto& w : raw->windows) {
          if (w->Name() == "main") target = w;
        }
        if (!target && !raw->windows.empty()) target = raw->windows.front();
        if (target) target->Focus();
      });
    });
    if (!si) return fail(si.error());
    if ((*si)->outcome() == SingleInstance::Outcome::HandedOff) {
      log::printf("[desktop] {} is already running; activated it", options.name);
      std::exit(0);
    }
    impl->single = std::move(*si);
  }

  if (!gtk_init_check(nullptr, nullptr)) return fail("webview: cannot open the display (is DISPLAY set?)", ErrorKind::Unavailable);
  // Writes to a page that went away must fail, not end the process.
  ::signal(SIGPIPE, SIG_IGN);
  g_set_prgname(options.name.c_str());
  gdk_set_program_class(options.window_class.c_str());

  if (!options.icon_png.empty()) {
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
    if (gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(options.icon_png.data()),
                                options.icon_png.size(), nullptr) &&
        gdk_pixbuf_loader_close(loader, nullptr)) {
      if (GdkPixbuf* pb = gdk_pixbuf_loader_get_pixbuf(loader)) gtk_window_set_default_icon(pb);
    } else {
      gdk_pixbuf_loader_close(loader, nullptr);
      log::line("[desktop] application icon is not a readable image");
    }
    g_object_unref(loader);
  }

  std::filesystem::path data = options.data_dir;
  if (data.empty()) data = std::filesystem::path(g_get_user_data_dir()) / options.name / "webview";
  std::string data_s = data.string();
  std::string cache_s = (data / "cache").string();
  WebKitWebsiteDataManager* manager = webkit_website_data_manager_new(
      "base-data-directory", data_s.c_str(), "base-cache-directory", cache_s.c_str(), nullptr);
  impl->context = webkit_web_context_new_with_website_data_manager(manager);
  g_object_unref(manager);
  webkit_web_context_set_cache_model(impl->context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  g_signal_connect(impl->context, "download-started", G_CALLBACK(app_detail::OnDownloadStarted), impl.get());

  // Enough page workers that every HTTP worker of the listener can wait on
  // one while long answers stream.
  impl->request_pool = std::make_unique<WorkerPool>(32);
  impl->call_pool = std::make_unique<WorkerPool>(8);
  ListenerOptions lo;
  lo.handler = options.handler;
  lo.pool = impl->request_pool.get();
  lo.port_file = data / "page-port";
  auto listener = PageListener::Start(std::move(lo));
  if (!listener) {
    g_object_unref(impl->context);
    impl->context = nullptr;
    return fail(listener.error());
  }
  impl->listener = std::move(*listener);
  for (auto& s : options.services) {
    auto name = s.name;
    impl->services[name] = std::make_shared<const Service>(std::move(s));
  }
  options.services.clear();
  impl->options = std::move(options);
  return std::unique_ptr<App>(new App(std::move(impl)));
}

App::~App() {
  impl_->control.reset();
  impl_->single.reset();
  {
    std::lock_guard lock(impl_->dispatch_mu);
    impl_->finished = true;
  }
  // Open answers end; workers finish what is queued (nothing reaches the
  // GTK thread now).
  if (impl_->listener) impl_->listener->Stop();
  impl_->request_pool.reset();
  impl_->call_pool.reset();
  if (impl_->OnGtkThread()) {
    auto windows = impl_->windows;
    for (auto& w : windows) {
      if (w->state()->window) gtk_widget_destroy(w->state()->window);
    }
    if (impl_->context) g_object_unref(impl_->context);
  }
}

void App::RegisterService(Service service) {
  std::lock_guard lock(impl_->services_mu);
  auto name = service.name;
  impl_->services[name] = std::make_shared<const Service>(std::move(service));
}

void App::Emit(std::string_view name, json::Value args) {
  std::string js = runtime::EmitEvent(name, args);
  impl_->Post([this, js = std::move(js)] {
    for (auto& w : impl_->windows) {
      auto* view = w->state()->view;
      if (!view) continue;
      const char* uri = webkit_web_view_get_uri(view);
      if (!uri || !impl_->IsAppAddress(uri)) continue;
      webkit_web_view_evaluate_javascript(view, js.c_str(), static_cast<gssize>(js.size()), nullptr, nullptr,
                                          nullptr, nullptr, nullptr);
    }
  });
}

void App::OpenExternal(const std::string& address) {
  impl_->Post([this, address] { impl_->OpenExternalNow(address); });
}

std::shared_ptr<Window> App::NewWindow(WindowOptions options) {
  auto st = std::make_shared<Window::State>();
  st->app = impl_.get();
  st->name = options.name;
  st->title = options.title;
  st->options = std::move(options);
  auto w = std::make_shared<Window>(st);
  st->self = w;
  if (!impl_->Sync([this, w] { impl_->CreateWindowNow(w); })) st->closed = true;
  return w;
}

std::shared_ptr<Window> App::FindWindow(std::string_view name) {
  std::shared_ptr<Window> found;
  impl_->Sync([&] {
    for (auto& w : impl_->windows) {
      if (w->Name() == name) {
        found = w;
        return;
      }
    }
  });
  return found;
}

std::shared_ptr<Window> App::FocusedWindow() {
  std::shared_ptr<Window> found;
  impl_->Sync([&] {
    for (auto& w : impl_->windows) {
      if (w->state()->window && gtk_window_is_active(GTK_WINDOW(w->state()->window))) {
        found = w;
        return;
      }
    }
  });
  return found;
}

std::vector<std::shared_ptr<Window>> App::Windows() {
  std::vector<std::shared_ptr<Window>> out;
  impl_->Sync([&] { out = impl_->windows; });
  return out;
}

Status App::Run() {
  if (!impl_->OnGtkThread()) return fail("webview: Run() must be called on the thread that created the app");
  if (const char* control = std::getenv("MQ_WEBVIEW_CONTROL"); control && *control) {
    auto server = StartControl(*this, control);
    if (!server) {
      log::printf("[desktop] control socket: {}", server.error().message());
    } else {
      impl_->control = std::move(*server);
    }
  }
  impl_->running = true;
  gtk_main();
  impl_->running = false;
  impl_->control.reset();
  {
    std::lock_guard lock(impl_->dispatch_mu);
    impl_->finished = true;
  }
  // Answers still streaming to pages that are gone end now, so that no
  // page handler waits for ever.
  impl_->listener->Stop();
  // Jobs queued before the end still run, so that no caller waits for ever.
  while (g_main_context_pending(nullptr)) g_main_context_iteration(nullptr, FALSE);
  return ok();
}

void App::Quit() {
  impl_->Post([this] {
    if (impl_->running && gtk_main_level() > 0) gtk_main_quit();
  });
}

}  // namespace mq::webview
