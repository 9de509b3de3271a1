/*
 * Builds GTK windows that each hold one WebKit view, and connects them to the application.
 * CreateWindowNow makes the widgets and hooks up the callbacks, which find their window through a
 * Link to the shared Window::State. The Window methods mostly pass a lambda to Sync, so the widget
 * pointers in the state are used there and not on the caller's thread. Closing runs through the
 * "destroy" signal to WindowClosed, which clears those pointers; later calls test them and do
 * nothing. Eval and Snapshot also wait on a future that a WebKit callback fulfils.
 */
#include <cairo.h>

#include <future>

#include "core/log.h"
#include "webview/app_impl.h"
#include "webview/runtime.h"
#include "webview/x11.h"

namespace mq::webview {

namespace window_detail {

// Every GTK callback of a window gets this: the state stays alive as long as
// the widget does.
struct Link {
  std::shared_ptr<Window::State> state;
};

// GLib calls this when the handler's closure goes away, at disconnection or with the widget, which
// drops that handler's share of the state.
void FreeLink(gpointer data, GClosure*) { delete static_cast<Link*>(data); }

// Allocates a separate Link for each signal, so each FreeLink deletes its own. G_CALLBACK casts
// the type away: the compiler does not check that the callback's parameters match the signal.
template <class F>
void Connect(gpointer instance, const char* signal, F callback, const std::shared_ptr<Window::State>& st) {
  g_signal_connect_data(instance, signal, G_CALLBACK(callback), new Link{st}, FreeLink, GConnectFlags(0));
}

// The raw pointer is good while the handler's Link exists. Work that outlives the callback has to
// copy the shared_ptr instead, as OnDragData does.
Window::State* StateOf(gpointer data) { return static_cast<Link*>(data)->state.get(); }

bool IsInnerAddress(std::string_view uri) {
  return uri.starts_with("about:") || uri.starts_with("data:") || uri.starts_with("blob:");
}

// Each part falls back to the application's options separately, so a window may override the class
// and keep the default instance name.
void ApplyClass(Window::State* st) {
  if (!st->window) return;
  std::string instance = st->instance.empty() ? st->app->options.name : st->instance;
  std::string klass = st->klass.empty() ? st->app->options.window_class : st->klass;
  x11::SetClassHint(st->window, instance, klass);
}

void OnDestroy(GtkWidget*, gpointer data) {
  Window::State* st = StateOf(data);
  st->app->WindowClosed(st);
}

// The property changes on both gaining and losing focus; the test lets only the gain through. That
// gain also fulfils a pending Focus() and ends the urgency hint.
void OnActive(GObject*, GParamSpec*, gpointer data) {
  Window::State* st = StateOf(data);
  if (!st->window || !gtk_window_is_active(GTK_WINDOW(st->window))) return;
  st->focus_wanted = false;
  gtk_window_set_urgency_hint(GTK_WINDOW(st->window), FALSE);
  st->Fire(WindowEvent{Event::FocusGained, {}, {}});
}

gboolean OnMapped(GtkWidget* widget, GdkEvent*, gpointer data) {
  Window::State* st = StateOf(data);
  // A focus asked for before the window was viewable is given now.
  if (st->focus_wanted) {
    if (GdkWindow* gw = gtk_widget_get_window(widget)) gdk_window_focus(gw, GDK_CURRENT_TIME);
  }
  return FALSE;
}

void OnMessage(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
  Window::State* st = StateOf(data);
  // The state refers to its Window weakly, so a message that arrives after the Window is gone is
  // dropped.
  auto self = st->self.lock();
  if (!self) return;
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  if (!value || !jsc_value_is_string(value)) return;
  gchar* text = jsc_value_to_string(value);
  std::string s = text ? text : "";
  g_free(text);
  st->app->HandleMessage(self, s);
}

// TRUE means the decision was made here, FALSE leaves it to WebKit's default handling. Response
// decisions are settled first, because the casts below hold only for navigation and new-window
// decisions.
gboolean OnDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                        gpointer data) {
  Window::State* st = StateOf(data);
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
    auto* rd = WEBKIT_RESPONSE_POLICY_DECISION(decision);
    WebKitURIResponse* response = webkit_response_policy_decision_get_response(rd);
    bool attachment = false;
    if (SoupMessageHeaders* h = webkit_uri_response_get_http_headers(response)) {
      const char* cd = soup_message_headers_get_one(h, "Content-Disposition");
      // Compares just the first 10 characters and ignores case, so "Attachment; filename=a.pdf"
      // counts and "inline" does not.
      attachment = cd && g_ascii_strncasecmp(cd, "attachment", 10) == 0;
    }
    if (attachment || !webkit_response_policy_decision_is_mime_type_supported(rd)) {
      // The engine downloads it (see OnDecideDestination for the name).
      webkit_policy_decision_download(decision);
      return TRUE;
    }
    return FALSE;
  }
  auto* nd = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nd);
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  std::string uri = webkit_uri_request_get_uri(request);
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && (st->app->IsAppAddress(uri) || IsInnerAddress(uri))) {
    return FALSE;
  }
  // Off the app origin (or a new window): never in a window. Links the user
  // follows go to the browser; anything a script starts on its own is
  // dropped.
  webkit_policy_decision_ignore(decision);
  // Navigations to such addresses have already returned, so this catches requests for a new
  // window: they are dropped and not sent to the browser.
  if (st->app->IsAppAddress(uri) || IsInnerAddress(uri)) return TRUE;
  WebKitNavigationType nav = webkit_navigation_action_get_navigation_type(action);
  if (nav == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED || webkit_navigation_action_is_user_gesture(action) ||
      type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    st->app->OpenExternalNow(uri);
  }
  return TRUE;
}

// ---- native file drop ----

bool DragHasFiles(GdkDragContext* ctx) {
  // Atoms are interned, so comparing pointers is enough. The type also covers links that are not
  // files; OnDragData sorts those out.
  GdkAtom uri_list = gdk_atom_intern_static_string("text/uri-list");
  for (GList* l = gdk_drag_context_list_targets(ctx); l; l = l->next) {
    if (GDK_POINTER_TO_ATOM(l->data) == uri_list) return true;
  }
  return false;
}

// Without a callback the result and any script error are discarded, which suits hover updates.
void EvalNoWait(WebKitWebView* view, const std::string& js) {
  webkit_web_view_evaluate_javascript(view, js.c_str(), static_cast<gssize>(js.size()), nullptr, nullptr, nullptr,
                                      nullptr, nullptr);
}

gboolean OnDragMotion(GtkWidget*, GdkDragContext* ctx, gint x, gint y, guint time, gpointer data) {
  Window::State* st = StateOf(data);
  if (!DragHasFiles(ctx)) return FALSE;
  gdk_drag_status(ctx, GDK_ACTION_COPY, time);
  EvalNoWait(st->view, fmt::format("window.__zq&&window.__zq._dropHover({},{});", x, y));
  return TRUE;
}

void OnDragLeave(GtkWidget*, GdkDragContext* ctx, guint, gpointer data) {
  Window::State* st = StateOf(data);
  if (!DragHasFiles(ctx)) return;
  EvalNoWait(st->view, "window.__zq&&window.__zq._dropLeave();");
}

// Only requests the data, which arrives in OnDragData. Returning TRUE accepts the drop and obliges
// that handler to call gtk_drag_finish.
gboolean OnDragDrop(GtkWidget* widget, GdkDragContext* ctx, gint, gint, guint time, gpointer) {
  if (!DragHasFiles(ctx)) return FALSE;
  gtk_drag_get_data(widget, ctx, gdk_atom_intern_static_string("text/uri-list"), time);
  return TRUE;
}

// Carries a drop across the asynchronous script call. It shares the state because the window may
// close before the answer comes.
struct DropJob {
  std::shared_ptr<Window::State> state;
  std::vector<std::string> paths;
};

// A failed script or a non-string answer leaves the target empty, and the event still fires, so
// the dropped paths are not lost.
void OnDropTarget(GObject* source, GAsyncResult* res, gpointer data) {
  std::unique_ptr<DropJob> job(static_cast<DropJob*>(data));
  std::string target;
  if (JSCValue* v = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), res, nullptr)) {
    if (jsc_value_is_string(v)) {
      gchar* s = jsc_value_to_string(v);
      target = s ? s : "";
      g_free(s);
    }
    g_object_unref(v);
  }
  job->state->Fire(WindowEvent{Event::FilesDropped, std::move(job->paths), std::move(target)});
}

void OnDragData(GtkWidget* widget, GdkDragContext* ctx, gint x, gint y, GtkSelectionData* sel, guint, guint time,
                gpointer data) {
  if (!DragHasFiles(ctx)) return;
  // Keeps the view's default handler from treating the same drop as its own. This works because
  // Connect registers handlers to run before the default one.
  g_signal_stop_emission_by_name(widget, "drag-data-received");
  auto st = static_cast<Link*>(data)->state;
  std::vector<std::string> paths;
  if (gchar** uris = gtk_selection_data_get_uris(sel)) {
    for (gchar** u = uris; *u; ++u) {
      if (gchar* p = g_filename_from_uri(*u, nullptr, nullptr)) {
        paths.emplace_back(p);
        g_free(p);
      }
    }
    g_strfreev(uris);
  }
  // The drag ends before the script runs, and reports success only if a path was found. FALSE
  // tells the source not to delete its data, as this is a copy.
  gtk_drag_finish(ctx, !paths.empty(), FALSE, time);
  if (paths.empty()) return;
  // GTK sends drag-leave before the drop, so the target is asked for again at the drop position.
  // It is kept in t before _dropLeave runs, and the final t is the script's value.
  std::string js = fmt::format("const t=window.__zq?window.__zq._dropHover({},{}):'';"
                               "window.__zq&&window.__zq._dropLeave();t;",
                               x, y);
  webkit_web_view_evaluate_javascript(st->view, js.c_str(), static_cast<gssize>(js.size()), nullptr, nullptr,
                                      nullptr, OnDropTarget, new DropJob{st, std::move(paths)});
}

// ---- evaluation ----

struct EvalJob {
  std::promise<Result<json::Value>> done;
};

void OnEvalDone(GObject* source, GAsyncResult* res, gpointer data) {
  std::unique_ptr<EvalJob> job(static_cast<EvalJob*>(data));
  GError* err = nullptr;
  JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), res, &err);
  if (!v) {
    std::string msg = err && err->message ? err->message : "script failed";
    if (err) g_error_free(err);
    job->done.set_value(fail(msg));
    return;
  }
  // Stays a default value when the result has no JSON text, as with undefined, or when that text
  // does not parse; neither is reported as an error.
  json::Value out;
  if (gchar* text = jsc_value_to_json(v, 0)) {
    auto parsed = json::parse_first(text);
    g_free(text);
    if (parsed) out = std::move(*parsed);
  }
  g_object_unref(v);
  job->done.set_value(std::move(out));
}

struct SnapshotJob {
  std::string path;
  std::promise<Status> done;
};

// Runs when WebKit has drawn the picture, and writes the PNG before it fulfils the promise, so a
// good status means that the file has been written.
void OnSnapshotDone(GObject* source, GAsyncResult* res, gpointer data) {
  std::unique_ptr<SnapshotJob> job(static_cast<SnapshotJob*>(data));
  GError* err = nullptr;
  cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), res, &err);
  if (!surface) {
    std::string msg = err && err->message ? err->message : "snapshot failed";
    if (err) g_error_free(err);
    job->done.set_value(fail("snapshot: " + msg));
    return;
  }
  cairo_status_t cs = cairo_surface_write_to_png(surface, job->path.c_str());
  cairo_surface_destroy(surface);
  if (cs != CAIRO_STATUS_SUCCESS) {
    job->done.set_value(fail(std::string("snapshot: ") + cairo_status_to_string(cs)));
  } else {
    job->done.set_value(ok());
  }
}

// Shared by Eval and Snapshot. Their timeout messages spell out "30 s", so change them together.
constexpr auto kScriptLimit = std::chrono::seconds(30);

}  // namespace window_detail

// Copies the matching handlers under the lock and calls them after releasing it. A handler may
// therefore call On() without a deadlock; what it adds is first called for the next event.
// Handlers run on the thread that calls Fire.
void Window::State::Fire(const WindowEvent& ev) {
  std::vector<std::function<void(const WindowEvent&)>> list;
  {
    std::lock_guard lock(handlers_mu);
    auto [b, e] = handlers.equal_range(ev.id);
    for (auto it = b; it != e; ++it) list.push_back(it->second);
  }
  for (auto& h : list) h(ev);
}

void App::Impl::CreateWindowNow(const std::shared_ptr<Window>& w) {
  using namespace window_detail;
  auto st = w->state();
  const WindowOptions& o = st->options;
  GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(win), st->title.c_str());
  // Each side has its own default: a width of 800 with a height of 0 gives 800 by 768.
  gtk_window_set_default_size(GTK_WINDOW(win), o.width > 0 ? o.width : 1024, o.height > 0 ? o.height : 768);
  gtk_window_set_resizable(GTK_WINDOW(win), o.resizable);
  if (o.min_width > 0 || o.min_height > 0) {
    GdkGeometry geo{};
    geo.min_width = o.min_width;
    geo.min_height = o.min_height;
    gtk_window_set_geometry_hints(GTK_WINDOW(win), nullptr, &geo, GDK_HINT_MIN_SIZE);
  }

  WebKitUserContentManager* ucm = webkit_user_content_manager_new();
  // Patterns match hosts without ports: the page check in HandleMessage
  // and the navigation rule keep other local servers' pages out.
  const char* allow[] = {"http://127.0.0.1/*", nullptr};
  // Injected at document start, so the runtime exists before the page's own scripts run, and only
  // in the top frame.
  WebKitUserScript* script = webkit_user_script_new(runtime::Script().c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
  webkit_user_content_manager_add_script(ucm, script);
  webkit_user_script_unref(script);
  webkit_user_content_manager_register_script_message_handler(ucm, runtime::kMessageHandler);
  // The detail after "::" has to equal the handler name registered just above, or OnMessage is not
  // called. It is connected before the view exists, so no early message is missed.
  Connect(ucm, "script-message-received::zq", OnMessage, st);

  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", ucm,
                                            nullptr));
  // The view holds its own reference by now; this releases the one from
  // webkit_user_content_manager_new.
  g_object_unref(ucm);
  WebKitSettings* settings = webkit_web_view_get_settings(view);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  gtk_container_add(GTK_CONTAINER(win), GTK_WIDGET(view));
  Connect(view, "decide-policy", OnDecidePolicy, st);
  // Without these handlers WebKit deals with dragged files itself and no FilesDropped event comes
  // from a drag.
  if (o.file_drop) {
    Connect(view, "drag-motion", OnDragMotion, st);
    Connect(view, "drag-leave", OnDragLeave, st);
    Connect(view, "drag-drop", OnDragDrop, st);
    Connect(view, "drag-data-received", OnDragData, st);
  }
  Connect(win, "destroy", OnDestroy, st);
  Connect(win, "notify::is-active", OnActive, st);
  Connect(win, "map-event", OnMapped, st);

  // Set before ApplyClass, which returns at once while st->window is null.
  st->window = win;
  st->view = view;
  gtk_widget_show(GTK_WIDGET(view));
  // Realizing creates the X window without mapping it. The class hint needs that window, and
  // should be in place before Show() maps it, since window managers commonly read it then.
  gtk_widget_realize(win);
  ApplyClass(st.get());
  // This reference keeps the Window alive while it is open, even if the caller drops its own;
  // WindowClosed removes it.
  windows.push_back(w);
  std::string address = AppAddress(o.address);
  if (IsAppAddress(address)) {
    LoadApp(view, address);
  } else {
    // The window still exists in this case but its view loads nothing.
    OpenExternalNow(address);
  }
}

// Reached from the "destroy" signal, whose Link keeps st alive even if erasing the entry frees the
// last Window. The pointers are cleared first, so later calls find no widget to touch.
void App::Impl::WindowClosed(Window::State* st) {
  st->closed = true;
  st->window = nullptr;
  st->view = nullptr;
  std::erase_if(windows, [st](const std::shared_ptr<Window>& w) { return w->state().get() == st; });
  // Quits only from inside a running main loop, because gtk_main_quit needs one to end.
  if (windows.empty() && options.quit_when_last_closed && running && gtk_main_level() > 0) gtk_main_quit();
}

Window::Window(std::shared_ptr<State> state) : state_(std::move(state)) {}
Window::~Window() = default;

void Window::Show() {
  state_->app->Sync([st = state_] {
    if (st->window) gtk_widget_show(st->window);
  });
}

void Window::Focus() {
  state_->app->Sync([st = state_] {
    if (!st->window) return;
    // Stays set until OnActive sees the window active. If the window is not mapped yet, OnMapped
    // finds the flag and asks for the focus again.
    st->focus_wanted = true;
    gtk_window_set_urgency_hint(GTK_WINDOW(st->window), FALSE);
    gtk_window_present_with_time(GTK_WINDOW(st->window), GDK_CURRENT_TIME);
  });
}

// Destroying the widget emits "destroy", which leads through OnDestroy to WindowClosed. That
// clears st->window, so a second Close() does nothing.
void Window::Close() {
  state_->app->Sync([st = state_] {
    if (st->window) gtk_widget_destroy(st->window);
  });
}

void Window::SetTitle(std::string title) {
  state_->app->Sync([st = state_, title = std::move(title)] {
    // Stored even when the window is closed, so Title() still returns the latest text.
    st->title = title;
    if (st->window) gtk_window_set_title(GTK_WINDOW(st->window), title.c_str());
  });
}

// Reads the title through Sync because SetTitle writes it there, with no lock of its own. The
// lambda refers to a local variable, which relies on Sync not returning before it has run.
std::string Window::Title() const {
  std::string out;
  state_->app->Sync([&] { out = state_->title; });
  return out;
}

// Splits addresses as CreateWindowNow does: app addresses load in the view, others open outside
// and leave the current page in place.
void Window::SetAddress(std::string address) {
  state_->app->Sync([st = state_, address = std::move(address)] {
    if (!st->view) return;
    std::string full = st->app->AppAddress(address);
    if (st->app->IsAppAddress(full)) {
      st->app->LoadApp(st->view, full);
    } else {
      st->app->OpenExternalNow(full);
    }
  });
}

std::string Window::Address() const {
  std::string out;
  state_->app->Sync([&] {
    if (state_->view) {
      // WebKit returns null while nothing has been loaded, which becomes an empty string.
      const char* uri = webkit_web_view_get_uri(state_->view);
      out = uri ? state_->app->listener->Shown(uri) : "";
    }
  });
  return out;
}

bool Window::Visible() const {
  bool out = false;
  state_->app->Sync([&] { out = state_->window && gtk_widget_get_visible(state_->window); });
  return out;
}

bool Window::Focused() const {
  bool out = false;
  state_->app->Sync([&] { out = state_->window && gtk_window_is_active(GTK_WINDOW(state_->window)); });
  return out;
}

const std::string& Window::Name() const { return state_->name; }

void Window::SetUrgent(bool urgent) {
  state_->app->Sync([st = state_, urgent] {
    if (!st->window) return;
    bool active = gtk_window_is_active(GTK_WINDOW(st->window));
    // An active window gets no hint: OnActive clears it only on a change to active, so it would
    // stay on until the focus had left and come back.
    gtk_window_set_urgency_hint(GTK_WINDOW(st->window), urgent && !active);
  });
}

// The caller gets a borrowed GtkWidget pointer, null after closing. It does not keep the widget
// alive, so one stored across a close dangles.
void* Window::NativeWindow() const {
  void* out = nullptr;
  state_->app->Sync([&] { out = state_->window; });
  return out;
}

unsigned long Window::Xid() const {
  unsigned long out = 0;
  state_->app->Sync([&] {
    out = x11::Xid(state_->window);
  });
  return out;
}

// Unreadable images are skipped: two good ones out of three still give ok. An empty list also
// gives ok and leaves the current icons alone, as does a window that has closed.
Status Window::SetIcons(const std::vector<std::string>& pngs) {
  int loaded = 0;
  bool ran = state_->app->Sync([&] {
    GList* list = nullptr;
    for (const auto& png : pngs) {
      GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
      bool good = gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(png.data()), png.size(), nullptr);
      // close stands left of && so that it runs even after a failed write; a loader has to be
      // closed before its last reference goes.
      good = gdk_pixbuf_loader_close(loader, nullptr) && good;
      if (GdkPixbuf* pb = good ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr) {
        // The loader owns the pixbuf, so the list takes a reference of its own before the loader
        // is released.
        list = g_list_append(list, g_object_ref(pb));
        ++loaded;
      }
      g_object_unref(loader);
    }
    if (state_->window && list) gtk_window_set_icon_list(GTK_WINDOW(state_->window), list);
    // The window keeps its own references to the icons, so the list and those it holds can go.
    g_list_free_full(list, g_object_unref);
  });
  if (!ran) return fail("window icons: the application has ended");
  if (loaded == 0 && !pngs.empty()) return fail("window icons: no readable image", ErrorKind::Invalid);
  return ok();
}

// An empty string brings back the application's default for that part, through ApplyClass.
void Window::SetClass(std::string instance, std::string klass) {
  state_->app->Sync([st = state_, instance = std::move(instance), klass = std::move(klass)] {
    st->instance = instance;
    st->klass = klass;
    window_detail::ApplyClass(st.get());
  });
}

// Works on the caller's thread without Sync, so handlers_mu guards the table against a Fire() on
// another thread.
void Window::On(Event id, std::function<void(const WindowEvent&)> handler) {
  std::lock_guard lock(state_->handlers_mu);
  state_->handlers.emplace(id, std::move(handler));
}

Result<json::Value> Window::Eval(std::string js) {
  // Waiting here on the GTK thread would block the loop that has to deliver OnEvalDone, so the
  // call would only run into the timeout.
  if (state_->app->OnGtkThread()) return fail("eval: not from the GTK thread");
  // Exactly one place frees the job: the lambda if the window is closed, the !ran branch if the
  // lambda never ran, otherwise OnEvalDone. The future is taken first because the job may be gone
  // once Sync returns.
  auto* job = new window_detail::EvalJob();
  auto future = job->done.get_future();
  bool ran = state_->app->Sync([st = state_, js = std::move(js), job] {
    if (!st->view) {
      job->done.set_value(fail("eval: the window is closed"));
      delete job;
      return;
    }
    // Runs js as the body of an async function, so a script has to use return to give a value:
    // "return 1+1" yields 2, plain "1+1" yields undefined. A returned promise is awaited.
    webkit_web_view_call_async_javascript_function(st->view, js.c_str(), static_cast<gssize>(js.size()), nullptr,
                                                   nullptr, nullptr, nullptr, window_detail::OnEvalDone, job);
  });
  if (!ran) {
    delete job;
    return fail("eval: the application has ended");
  }
  // Giving up does not stop the script. The job stays with WebKit, and a late OnEvalDone fulfils a
  // promise that nobody reads and frees it.
  if (future.wait_for(window_detail::kScriptLimit) != std::future_status::ready) {
    return fail("eval: no answer within 30 s", ErrorKind::Timeout);
  }
  return future.get();
}

// Follows the same steps as Eval, with the same ownership of the job and the same ban on the GTK
// thread. Only the visible part of the page is captured, not its full length.
Status Window::Snapshot(const std::filesystem::path& png) {
  if (state_->app->OnGtkThread()) return fail("snapshot: not from the GTK thread");
  auto* job = new window_detail::SnapshotJob{png.string(), {}};
  auto future = job->done.get_future();
  bool ran = state_->app->Sync([st = state_, job] {
    if (!st->view) {
      job->done.set_value(fail("snapshot: the window is closed"));
      delete job;
      return;
    }
    webkit_web_view_get_snapshot(st->view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
                                 window_detail::OnSnapshotDone, job);
  });
  if (!ran) {
    delete job;
    return fail("snapshot: the application has ended");
  }
  // After a timeout the file may still appear, since a late OnSnapshotDone writes it all the same.
  if (future.wait_for(window_detail::kScriptLimit) != std::future_status::ready) {
    return fail("snapshot: no answer within 30 s", ErrorKind::Timeout);
  }
  return future.get();
}

// Fires the same event as a real drop, with the target given by the caller instead of asked from
// the page. The closed flag is tested when the posted work runs, so a window closed in between
// gets no event.
void Window::InjectDrop(std::vector<std::string> paths, std::string target) {
  state_->app->Post([st = state_, paths = std::move(paths), target = std::move(target)]() mutable {
    if (st->closed) return;
    st->Fire(WindowEvent{Event::FilesDropped, std::move(paths), std::move(target)});
  });
}

}  // namespace mq::webview
