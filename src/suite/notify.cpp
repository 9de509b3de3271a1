/*
 * Shows desktop notifications over D-Bus and turns clicks on them into events for the application.
 * A send escapes its text if the server wants that, makes a blocking Notify call on the caller's
 * thread and keeps the returned id with its url. A second thread runs a GLib loop that receives
 * the server's signals, looks the id up again and passes the click to HandleResponse. Both sides
 * share the id maps under one lock, while a separate lock covers the application pointer. The
 * process-wide notifier and the chat viewing stamp each have their own lock.
 */
#include "suite/notify.h"

#include <gio/gio.h>

#include <map>
#include <thread>

#include "core/log.h"

namespace mq::suite {

namespace notify_detail {

constexpr const char* kBusName = "org.freedesktop.Notifications";
constexpr const char* kObjectPath = "/org/freedesktop/Notifications";
constexpr const char* kInterface = "org.freedesktop.Notifications";
constexpr std::chrono::seconds kViewingWindow{30};

std::mutex g_notifier_mu;
std::shared_ptr<Notifier> g_notifier;

// The message of a GError, which is freed.
std::string take_error(GError* err) {
  // The text is copied before the error is freed, since message belongs to the GError.
  std::string msg = err != nullptr && err->message != nullptr ? err->message : "unknown error";
  if (err != nullptr) g_error_free(err);
  return msg;
}

// Title and body for a server that reads them as markup.
std::string escape_markup(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  // One pass over the input, so an ampersand that was just written is not escaped again: "a<b&c"
  // becomes "a&lt;b&amp;c".
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace notify_detail

namespace nd = notify_detail;

std::shared_ptr<Notifier> ProcessNotifier() {
  std::lock_guard lk(nd::g_notifier_mu);
  // Returns a shared pointer copied under the lock, so a sender keeps its notifier alive even if
  // another one is published meanwhile.
  return nd::g_notifier;
}

void PublishNotifier(std::shared_ptr<Notifier> notifier) {
  std::lock_guard lk(nd::g_notifier_mu);
  nd::g_notifier = std::move(notifier);
}

void ChatViewingStamp::mark(int64_t conversation) {
  const Time now = clock_->now();
  std::lock_guard lk(mu_);
  id_ = conversation;
  at_ = now;
}

bool ChatViewingStamp::active(int64_t conversation) const {
  const Time now = clock_->now();
  std::lock_guard lk(mu_);
  // The comparison is strict: 29 s after the stamp the conversation is still active, at exactly 30
  // s it is not.
  return conversation == id_ && now.utc - at_.utc < nd::kViewingWindow;
}

ChatViewingStamp& processChatViewing() {
  static ChatViewingStamp stamp;
  return stamp;
}

void markChatViewing(int64_t conversation) { processChatViewing().mark(conversation); }
bool chatViewingActive(int64_t conversation) { return processChatViewing().active(conversation); }

// State shared by the callers' threads and the signal thread. app_mu guards app; mu guards both
// maps, seq and markup. The connection, context and loop are set up before the signal thread
// starts and stay unchanged until the destructor, so they are read without a lock.
struct NotifyService::Impl {
  std::mutex app_mu;  // held while the application is used
  webview::App* app = nullptr;
  NotifyOptions opts;
  GDBusConnection* conn = nullptr;
  std::string conn_error;  // why there is no connection
  GMainContext* ctx = nullptr;
  GMainLoop* loop = nullptr;
  std::thread thread;
  guint sub_action = 0;
  guint sub_closed = 0;

  // The notifications whose actions are awaited, by server id, and the id
  // last returned for each identifier.
  struct Kept {
    std::string identifier;
    std::string url;
    // Taken from the growing counter below, so the smallest value marks the entry stored longest
    // ago.
    uint64_t seq = 0;
  };
  mutable std::mutex mu;
  std::map<uint32_t, Kept> by_id;
  std::map<std::string, uint32_t, std::less<>> by_identifier;
  uint64_t seq = 0;
  std::optional<bool> markup;  // "body-markup" announced; unknown until asked

  uint32_t replaces(const std::string& identifier) const {
    std::lock_guard lk(mu);
    auto it = by_identifier.find(identifier);
    // An id of 0 tells the server to show a new notification instead of replacing one.
    return it == by_identifier.end() ? 0 : it->second;
  }

  void remember(uint32_t id, const std::string& identifier, const std::string& url) {
    std::lock_guard lk(mu);
    // If the server answers a replacement with a new id, say 9 after 7, entry 7 is dropped and its
    // clicks no longer count. With the same id the entry stays and takes the new url and a fresh
    // seq.
    if (auto old = by_identifier.find(identifier); old != by_identifier.end() && old->second != id) {
      by_id.erase(old->second);
    }
    by_identifier[identifier] = id;
    by_id[id] = Kept{identifier, url, ++seq};
    // An insertion adds at most one entry, so the 257th causes a single search and removal. The
    // map is sorted by server id, not by age, hence the scan for the lowest seq.
    while (by_id.size() > kKept) {
      auto oldest = by_id.begin();
      for (auto it = by_id.begin(); it != by_id.end(); ++it) {
        if (it->second.seq < oldest->second.seq) oldest = it;
      }
      forget_locked(oldest);
    }
  }

  void forget_locked(std::map<uint32_t, Kept>::iterator it) {
    // The caller holds mu. The identifier is erased only while it still points at this id, so a
    // newer notification under the same identifier can still be replaced. The entry itself goes
    // last, because its identifier and id are read through the iterator.
    if (auto k = by_identifier.find(it->second.identifier); k != by_identifier.end() && k->second == it->first) {
      by_identifier.erase(k);
    }
    by_id.erase(it);
  }

  void forget(uint32_t id) {
    std::lock_guard lk(mu);
    if (auto it = by_id.find(id); it != by_id.end()) forget_locked(it);
  }

  std::optional<std::string> url_of(uint32_t id) const {
    std::lock_guard lk(mu);
    auto it = by_id.find(id);
    // No value means the id is not one of ours; an empty string is a known notification without an
    // address. on_signal relies on the difference.
    if (it == by_id.end()) return std::nullopt;
    return it->second.url;
  }

  // One bus call to the server; the reply or the error's text.
  Result<GVariant*> call(const char* method, GVariant* params, const char* reply_type,
                         std::chrono::milliseconds limit) const {
    if (conn == nullptr) {
      // A successful path would hand the floating params to GDBus, which consumes them. Without a
      // connection they must be sunk and released here, or they leak.
      if (params != nullptr) g_variant_unref(g_variant_ref_sink(params));
      return fail("session bus: " + conn_error);
    }
    GError* err = nullptr;
    // GDBus checks the reply against reply_type and reports a mismatch as an error, so callers can
    // unpack the fixed format directly. They own the reply and must unref it.
    GVariant* reply = g_dbus_connection_call_sync(conn, nd::kBusName, nd::kObjectPath, nd::kInterface, method, params,
                                                  G_VARIANT_TYPE(reply_type), G_DBUS_CALL_FLAGS_NONE,
                                                  static_cast<gint>(limit.count()), nullptr, &err);
    if (reply == nullptr) {
      // Must be worked out before take_error frees err; argument evaluation order inside the fail
      // call would not guarantee that.
      const bool timed_out = err != nullptr && g_error_matches(err, G_IO_ERROR, G_IO_ERROR_TIMED_OUT);
      return fail(std::string(method) + ": " + nd::take_error(err), timed_out ? ErrorKind::Timeout : ErrorKind::Unavailable);
    }
    return reply;
  }

  // Whether titles and bodies must be escaped; asked once per service.
  bool wants_escape() {
    {
      // The lock is released before the bus call, so the signal thread is not held up while the
      // server answers. Two first callers may both ask, and each then stores its answer.
      std::lock_guard lk(mu);
      if (markup) return *markup;
    }
    auto reply = call("GetCapabilities", nullptr, "(as)", opts.reply_limit);
    // A failed query leaves markup unset: this text goes out unescaped and the next send asks
    // again.
    if (!reply) return false;
    bool found = false;
    GVariantIter* caps = nullptr;
    g_variant_get(*reply, "(as)", &caps);
    const gchar* cap = nullptr;
    // "&s" lends a pointer into the reply, so cap is not freed, and it must not be used after the
    // reply is released.
    while (g_variant_iter_next(caps, "&s", &cap)) {
      if (std::string_view(cap) == "body-markup") found = true;
    }
    g_variant_iter_free(caps);
    g_variant_unref(*reply);
    std::lock_guard lk(mu);
    markup = found;
    return found;
  }

  static void on_signal(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* signal,
                        GVariant* params, gpointer user) {
    // A raw pointer, so the subscription does not keep the service alive. The destructor
    // unsubscribes and joins this thread before impl_ is destroyed.
    auto* self = static_cast<NotifyService*>(user);
    Impl& impl = *self->impl_;
    const std::string_view name = signal;
    if (name == "NotificationClosed") {
      // g_variant_get needs a value that matches its format string, so the signal's type is tested
      // before unpacking.
      if (!g_variant_is_of_type(params, G_VARIANT_TYPE("(uu)"))) return;
      guint32 id = 0, reason = 0;
      g_variant_get(params, "(uu)", &id, &reason);
      impl.forget(id);
      return;
    }
    if (name != "ActionInvoked") return;
    if (!g_variant_is_of_type(params, G_VARIANT_TYPE("(us)"))) {
      NotificationResponse bad;
      bad.error = Error(std::string("ActionInvoked with arguments ") + g_variant_get_type_string(params));
      self->HandleResponse(bad);
      return;
    }
    guint32 id = 0;
    const gchar* action = nullptr;
    g_variant_get(params, "(u&s)", &id, &action);
    // Signals of other programs' notifications reach every listener.
    auto url = impl.url_of(id);
    if (!url) return;
    NotificationResponse r;
    // "default" is the action key that send registers. It is translated to the name HandleResponse
    // accepts; other keys pass unchanged and are ignored there.
    r.action = std::string_view(action) == "default" ? "DEFAULT_ACTION" : action;
    r.url = *url;
    self->HandleResponse(r);
  }
};

NotifyService::NotifyService(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

NotifyService::~NotifyService() {
  Impl& d = *impl_;
  if (d.conn != nullptr) {
    // Subscriptions go first, so no new signals are directed at an object that is being destroyed.
    if (d.sub_action != 0) g_dbus_connection_signal_unsubscribe(d.conn, d.sub_action);
    if (d.sub_closed != 0) g_dbus_connection_signal_unsubscribe(d.conn, d.sub_closed);
  }
  if (d.loop != nullptr) {
    // Runs after every callback already queued on the context.
    g_main_context_invoke(
        d.ctx, [](gpointer l) -> gboolean {
          g_main_loop_quit(static_cast<GMainLoop*>(l));
          return G_SOURCE_REMOVE;
        },
        d.loop);
  }
  // The thread uses the loop and the context, so it must have ended before either is released and
  // before the connection is closed.
  if (d.thread.joinable()) d.thread.join();
  if (d.conn != nullptr) {
    g_dbus_connection_close_sync(d.conn, nullptr, nullptr);
    g_object_unref(d.conn);
  }
  if (d.loop != nullptr) g_main_loop_unref(d.loop);
  if (d.ctx != nullptr) g_main_context_unref(d.ctx);
}

std::shared_ptr<NotifyService> NewNotifyService(webview::App* app, NotifyOptions options) {
  auto impl = std::make_unique<NotifyService::Impl>();
  impl->app = app;
  impl->opts = std::move(options);
  // A connection of the service's own (also to the session bus), closed
  // when the service ends: the process's shared session connection stays
  // with the toolkit.
  GError* err = nullptr;
  std::string address = impl->opts.bus_address;
  // If the lookup fails, address stays empty, the connect step is skipped and err still holds the
  // cause for take_error below.
  if (address.empty()) {
    gchar* session = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &err);
    if (session != nullptr) {
      address = session;
      g_free(session);
    }
  }
  if (!address.empty()) {
    // The message-bus flag makes GDBus register with the bus by its Hello call; without it the
    // address would be treated as a plain peer connection.
    impl->conn = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &err);
  }
  if (impl->conn == nullptr) {
    impl->conn_error = nd::take_error(err);
    log::printf("[desktop] notifications: no session bus: {}", impl->conn_error);
  } else {
    // A process that loses its bus must not end with it.
    g_dbus_connection_set_exit_on_close(impl->conn, FALSE);
  }
  // Uses new because the constructor is private and only this friend function can reach it. impl
  // has been moved away, so the rest of the setup goes through svc.
  std::shared_ptr<NotifyService> svc(new NotifyService(std::move(impl)));
  NotifyService::Impl& d = *svc->impl_;
  // Context, loop and thread are created even without a connection, so the destructor follows the
  // same path in both cases.
  d.ctx = g_main_context_new();
  d.loop = g_main_loop_new(d.ctx, FALSE);
  if (d.conn != nullptr) {
    // The signals are delivered on the context current when subscribing:
    // the service's own thread, never the GTK thread.
    g_main_context_push_thread_default(d.ctx);
    for (auto [member, out] : {std::pair{"ActionInvoked", &d.sub_action}, std::pair{"NotificationClosed", &d.sub_closed}}) {
      *out = g_dbus_connection_signal_subscribe(d.conn, nd::kBusName, nd::kInterface, member, nd::kObjectPath, nullptr,
                                                G_DBUS_SIGNAL_FLAGS_NONE, &NotifyService::Impl::on_signal, svc.get(),
                                                nullptr);
    }
    g_main_context_pop_thread_default(d.ctx);
  }
  // Takes the two pointers by value, so the thread does not depend on the local reference d, which
  // ends when this function returns.
  d.thread = std::thread([ctx = d.ctx, loop = d.loop] {
    g_main_context_push_thread_default(ctx);
    g_main_loop_run(loop);
    g_main_context_pop_thread_default(ctx);
  });
  return svc;
}

Status NotifyService::send(const std::string& identifier, const std::string& title, const std::string& body,
                           const std::string& url) {
  Impl& d = *impl_;
  // The first send may wait twice, once for the capabilities and once for Notify: up to about 10 s
  // with the default reply limit of 5 s.
  const bool escape = d.wants_escape();
  const std::string summary = escape ? nd::escape_markup(title) : title;
  const std::string text = escape ? nd::escape_markup(body) : body;
  GVariantBuilder actions;
  g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
  // The list is flat, in pairs of action key and label, so "default" and "Open" together describe
  // one action.
  g_variant_builder_add(&actions, "s", "default");
  g_variant_builder_add(&actions, "s", "Open");
  GVariantBuilder hints;
  g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
  if (!d.opts.desktop_entry.empty()) {
    g_variant_builder_add(&hints, "{sv}", "desktop-entry", g_variant_new_string(d.opts.desktop_entry.c_str()));
  }
  // g_variant_new consumes both builders, so they need no clearing. The replaced id comes from the
  // last successful send under this identifier, and the final -1 leaves the display time to the
  // server.
  GVariant* params = g_variant_new("(susssasa{sv}i)", d.opts.app_name.c_str(), d.replaces(identifier), "",
                                   summary.c_str(), text.c_str(), &actions, &hints, -1);
  auto reply = d.call("Notify", params, "(u)", d.opts.reply_limit);
  if (!reply) return fail(reply.error());
  guint32 id = 0;
  g_variant_get(*reply, "(u)", &id);
  g_variant_unref(*reply);
  // Stored only after a successful reply, so a failed send leaves the earlier notification under
  // this identifier known and clickable.
  d.remember(id, identifier, url);
  return ok();
}

Status NotifyService::NotifyNewMail(const std::string& title, const std::string& body, const std::string& url) {
  // The url is part of the identifier, so two mails with the same address share one notification,
  // while the chat prefix keeps a chat with that address separate.
  auto st = send("mailquill-newmail-" + url, title, body, url);
  if (!st) log::printf("[desktop] send notification: {}", st.error().message());
  return st;
}

Status NotifyService::NotifyChat(const std::string& title, const std::string& body, const std::string& url) {
  auto st = send("mailquill-chat-" + url, title, body, url);
  if (!st) log::printf("[desktop] send chat notification: {}", st.error().message());
  return st;
}

bool NotifyService::RequestAuthorization() {
  auto reply = impl_->call("GetServerInformation", nullptr, "(ssss)", impl_->opts.probe_limit);
  if (!reply) {
    log::printf("[desktop] notification authorization: {}", reply.error().message());
    return false;
  }
  // Only the arrival of a reply counts; its four strings are released unread.
  g_variant_unref(*reply);
  return true;
}

bool NotifyService::CheckAuthorization() {
  auto reply = impl_->call("GetServerInformation", nullptr, "(ssss)", impl_->opts.probe_limit);
  if (!reply) {
    log::printf("[desktop] notification authorization check: {}", reply.error().message());
    return false;
  }
  g_variant_unref(*reply);
  return true;
}

// Marks the stamp given in the options, if there is one. chatViewingActive reads the process-wide
// stamp only, so a separate stamp must be queried directly.
void NotifyService::SetChatViewing(int64_t conversation) {
  (impl_->opts.viewing != nullptr ? *impl_->opts.viewing : processChatViewing()).mark(conversation);
}

void NotifyService::HandleResponse(const NotificationResponse& response) {
  if (response.error) {
    log::printf("[desktop] notification response error: {}", response.error->message());
    return;
  }
  const std::string& a = response.action;
  if (!(a.empty() || a == "DEFAULT_ACTION" || a == "com.apple.UNNotificationDefaultActionIdentifier")) return;
  // Held through Emit and Focus, so the application cannot be detached halfway through a click.
  // The mutex is not recursive: nothing called from here on this thread may call DetachApp.
  std::lock_guard lk(impl_->app_mu);
  webview::App* app = impl_->app;
  if (app == nullptr) return;
  // Without an address no event is sent, but the window is still brought forward.
  if (!response.url.empty()) app->Emit("mailquill:notification-click", response.url);
  if (auto main = app->FindWindow("main")) main->Focus();
}

void NotifyService::DetachApp() {
  // Waits for a click in progress; once this returns, HandleResponse no longer uses the old
  // pointer.
  std::lock_guard lk(impl_->app_mu);
  impl_->app = nullptr;
}

size_t NotifyService::kept() const {
  std::lock_guard lk(impl_->mu);
  return impl_->by_id.size();
}

webview::Service NotifyService::AsService() {
  using webview::Arg;
  using Run = std::function<Result<json::Value>(NotifyService&, const json::Value&)>;
  // Needs a service owned by a shared_ptr, which NewNotifyService provides.
  std::weak_ptr<NotifyService> weak = weak_from_this();
  auto method = [weak](std::vector<Arg> params, Run run) {
    return webview::Method{std::move(params),
                           [weak, run](const webview::CallContext&, const json::Value& args) -> Result<json::Value> {
                             // The locked pointer keeps the service alive until run returns, even
                             // if the last other owner lets go during the call.
                             auto self = weak.lock();
                             if (!self) return fail("notification service closed");
                             return run(*self, args);
                           }};
  };
  // Adapts either send method through a member pointer. The inner lambda captures fn by value, so
  // the stored method does not refer to this function's locals. A failed send is passed on as an
  // error, a successful one gives null.
  auto sender = [&](Status (NotifyService::*fn)(const std::string&, const std::string&, const std::string&)) {
    return method({Arg::String, Arg::String, Arg::String},
                  [fn](NotifyService& self, const json::Value& args) -> Result<json::Value> {
                    auto st = (self.*fn)(args.at(0).get<std::string>(), args.at(1).get<std::string>(),
                                         args.at(2).get<std::string>());
                    if (!st) return fail(st.error());
                    return json::Value(nullptr);
                  });
  };
  webview::Service s;
  s.name = "NotifyService";
  s.methods["NotifyNewMail"] = sender(&NotifyService::NotifyNewMail);
  s.methods["NotifyChat"] = sender(&NotifyService::NotifyChat);
  s.methods["RequestAuthorization"] = method({}, [](NotifyService& self, const json::Value&) -> Result<json::Value> {
    return json::Value(self.RequestAuthorization());
  });
  s.methods["CheckAuthorization"] = method({}, [](NotifyService& self, const json::Value&) -> Result<json::Value> {
    return json::Value(self.CheckAuthorization());
  });
  // The declared argument kinds and the positions read in the lambda belong together; change both
  // at once.
  s.methods["SetChatViewing"] = method({Arg::Integer}, [](NotifyService& self, const json::Value& args) -> Result<json::Value> {
    self.SetChatViewing(args.at(0).get<int64_t>());
    return json::Value(nullptr);
  });
  return s;
}

}  // namespace mq::suite
