// A notification server on a private message bus, for the tests. No desktop
// notification daemon can run here (it needs a desktop session), so this one
// peer is mocked: the fake answers like the protocol says (ids, replaces_id,
// capabilities, server information), records every Notify, emits the
// ActionInvoked and NotificationClosed signals on demand, and can be told
// never to answer.
#pragma once

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace mq::suite::testing {

// A message bus of this test process alone (a dbus-daemon with a minimal
// configuration: no activatable services, so no real server can appear).
class PrivateBus {
 public:
  explicit PrivateBus(const std::filesystem::path& dir) {
    const auto conf = dir / "bus.conf";
    std::ofstream(conf) << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                           " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                           "<busconfig><type>session</type><listen>unix:dir="
                        << dir.string()
                        << "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
                           "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
                           "<allow own=\"*\"/></policy></busconfig>\n";
    const std::string conf_arg = "--config-file=" + conf.string();
    const gchar* argv[] = {"dbus-daemon", conf_arg.c_str(), "--nofork", "--print-address=1", nullptr};
    gint out = -1;
    GError* err = nullptr;
    if (!g_spawn_async_with_pipes(nullptr, const_cast<gchar**>(argv), nullptr,
                                  static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD), nullptr,
                                  nullptr, &pid_, nullptr, &out, nullptr, &err)) {
      ADD_FAILURE() << "dbus-daemon: " << err->message;
      g_error_free(err);
      return;
    }
    std::string line;
    char c;
    while (::read(out, &c, 1) == 1 && c != '\n') line += c;
    ::close(out);
    address_ = line;
    EXPECT_FALSE(address_.empty()) << "dbus-daemon printed no address";
  }
  ~PrivateBus() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
      g_spawn_close_pid(pid_);
    }
  }
  const std::string& address() const { return address_; }

 private:
  GPid pid_ = 0;
  std::string address_;
};

struct NotifyCall {
  std::string app_name;
  uint32_t replaces_id = 0;
  std::string icon, summary, body;
  std::vector<std::string> actions;
  std::map<std::string, std::string> hints;  // string hints only
  int32_t timeout = 0;
};

inline constexpr const char* kIntrospection =
    "<node><interface name='org.freedesktop.Notifications'>"
    "<method name='Notify'><arg type='s' direction='in'/><arg type='u' direction='in'/>"
    "<arg type='s' direction='in'/><arg type='s' direction='in'/><arg type='s' direction='in'/>"
    "<arg type='as' direction='in'/><arg type='a{sv}' direction='in'/><arg type='i' direction='in'/>"
    "<arg type='u' direction='out'/></method>"
    "<method name='GetCapabilities'><arg type='as' direction='out'/></method>"
    "<method name='GetServerInformation'><arg type='s' direction='out'/><arg type='s' direction='out'/>"
    "<arg type='s' direction='out'/><arg type='s' direction='out'/></method>"
    "<signal name='ActionInvoked'><arg type='u'/><arg type='s'/></signal>"
    "<signal name='NotificationClosed'><arg type='u'/><arg type='u'/></signal>"
    "</interface></node>";

class FakeNotificationServer {
 public:
  struct Options {
    bool markup = false;  // announce "body-markup"
    bool silent = false;  // never answer a call
  };
  FakeNotificationServer(const std::string& address, Options options) : opts_(options) {
    std::promise<void> ready;
    auto started = ready.get_future();
    ctx_ = g_main_context_new();
    loop_ = g_main_loop_new(ctx_, FALSE);
    thread_ = std::thread([this, address, &ready] {
      g_main_context_push_thread_default(ctx_);
      start(address);
      ready.set_value();
      g_main_loop_run(loop_);
      g_main_context_pop_thread_default(ctx_);
    });
    started.wait();
  }
  ~FakeNotificationServer() {
    {
      std::lock_guard lk(mu_);
      for (GDBusMethodInvocation* inv : held_) {
        g_dbus_method_invocation_return_dbus_error(inv, "org.freedesktop.DBus.Error.Failed", "shutting down");
      }
      held_.clear();
    }
    g_main_context_invoke(
        ctx_, [](gpointer l) -> gboolean {
          g_main_loop_quit(static_cast<GMainLoop*>(l));
          return G_SOURCE_REMOVE;
        },
        loop_);
    thread_.join();
    if (conn_ != nullptr) {
      if (reg_ != 0) g_dbus_connection_unregister_object(conn_, reg_);
      g_dbus_connection_close_sync(conn_, nullptr, nullptr);
      g_object_unref(conn_);
    }
    g_main_loop_unref(loop_);
    g_main_context_unref(ctx_);
  }

  std::vector<NotifyCall> calls() {
    std::lock_guard lk(mu_);
    return calls_;
  }
  size_t call_count() {
    std::lock_guard lk(mu_);
    return calls_.size() + held_.size();
  }
  void emit(const char* signal, GVariant* params) {
    GError* err = nullptr;
    if (!g_dbus_connection_emit_signal(conn_, nullptr, "/org/freedesktop/Notifications",
                                       "org.freedesktop.Notifications", signal, params, &err)) {
      ADD_FAILURE() << signal << ": " << err->message;
      g_error_free(err);
    }
    g_dbus_connection_flush_sync(conn_, nullptr, nullptr);
  }
  void invoke(uint32_t id, const char* action) { emit("ActionInvoked", g_variant_new("(us)", id, action)); }
  void closed(uint32_t id) { emit("NotificationClosed", g_variant_new("(uu)", id, 2u)); }

 private:
  void start(const std::string& address) {
    GError* err = nullptr;
    conn_ = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &err);
    if (conn_ == nullptr) {
      ADD_FAILURE() << "fake server connect: " << err->message;
      g_error_free(err);
      return;
    }
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
    static const GDBusInterfaceVTable vtable = {&FakeNotificationServer::on_call, nullptr, nullptr, {}};
    reg_ = g_dbus_connection_register_object(conn_, "/org/freedesktop/Notifications", node->interfaces[0], &vtable,
                                             this, nullptr, nullptr);
    g_dbus_node_info_unref(node);
    GVariant* r = g_dbus_connection_call_sync(conn_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                              "org.freedesktop.DBus", "RequestName",
                                              g_variant_new("(su)", "org.freedesktop.Notifications", 4u),
                                              G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &err);
    if (r == nullptr) {
      ADD_FAILURE() << "RequestName: " << err->message;
      g_error_free(err);
      return;
    }
    guint32 answer = 0;
    g_variant_get(r, "(u)", &answer);
    g_variant_unref(r);
    if (answer != 1) ADD_FAILURE() << "another notification server owns the name (RequestName answered " << answer << ")";
  }

  static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                      GVariant* params, GDBusMethodInvocation* inv, gpointer user) {
    auto* self = static_cast<FakeNotificationServer*>(user);
    std::lock_guard lk(self->mu_);
    const std::string_view m = method;
    if (self->opts_.silent) {
      self->held_.push_back(inv);  // the invocation's reference is kept
      return;
    }
    if (m == "GetCapabilities") {
      GVariantBuilder b;
      g_variant_builder_init(&b, G_VARIANT_TYPE("as"));
      g_variant_builder_add(&b, "s", "actions");
      g_variant_builder_add(&b, "s", "body");
      if (self->opts_.markup) g_variant_builder_add(&b, "s", "body-markup");
      g_dbus_method_invocation_return_value(inv, g_variant_new("(as)", &b));
    } else if (m == "GetServerInformation") {
      g_dbus_method_invocation_return_value(inv, g_variant_new("(ssss)", "fake", "tests", "1", "1.2"));
    } else if (m == "Notify") {
      NotifyCall c;
      const gchar *app, *icon, *summary, *body;
      GVariantIter *actions, *hints;
      g_variant_get(params, "(&su&s&s&sasa{sv}i)", &app, &c.replaces_id, &icon, &summary, &body, &actions, &hints,
                    &c.timeout);
      c.app_name = app;
      c.icon = icon;
      c.summary = summary;
      c.body = body;
      const gchar* a;
      while (g_variant_iter_next(actions, "&s", &a)) c.actions.emplace_back(a);
      const gchar* key;
      GVariant* value;
      while (g_variant_iter_next(hints, "{&sv}", &key, &value)) {
        if (g_variant_is_of_type(value, G_VARIANT_TYPE_STRING)) c.hints[key] = g_variant_get_string(value, nullptr);
        g_variant_unref(value);
      }
      g_variant_iter_free(actions);
      g_variant_iter_free(hints);
      const uint32_t id = c.replaces_id != 0 ? c.replaces_id : ++self->next_id_;
      self->calls_.push_back(std::move(c));
      g_dbus_method_invocation_return_value(inv, g_variant_new("(u)", id));
    } else {
      g_dbus_method_invocation_return_dbus_error(inv, "org.freedesktop.DBus.Error.UnknownMethod", method);
    }
  }

  Options opts_;
  GMainContext* ctx_ = nullptr;
  GMainLoop* loop_ = nullptr;
  std::thread thread_;
  GDBusConnection* conn_ = nullptr;
  guint reg_ = 0;
  std::mutex mu_;
  std::vector<NotifyCall> calls_;
  std::vector<GDBusMethodInvocation*> held_;
  uint32_t next_id_ = 0;
};

}  // namespace mq::suite::testing
