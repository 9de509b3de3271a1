// The launcher signals ("com.canonical.Unity.LauncherEntry" Update) seen on
// the session bus, from a connection of the test's own.
#pragma once

#include <gio/gio.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

namespace mq::integration::testing {

class LauncherListener {
 public:
  using Seen = std::tuple<std::string, int64_t, bool>;

  LauncherListener() {
    std::promise<void> ready;
    auto subscribed = ready.get_future();
    thread_ = std::thread([this, &ready] {
      g_main_context_push_thread_default(ctx_);
      gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
      conn_ = g_dbus_connection_new_for_address_sync(
          address,
          GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                               G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
          nullptr, nullptr, nullptr);
      g_free(address);
      if (conn_) {
        id_ = g_dbus_connection_signal_subscribe(conn_, nullptr, "com.canonical.Unity.LauncherEntry", "Update",
                                                 nullptr, nullptr, G_DBUS_SIGNAL_FLAGS_NONE, &LauncherListener::OnSignal,
                                                 this, nullptr);
        // A round trip: the bus has the match rule once it answers.
        GVariant* r = g_dbus_connection_call_sync(conn_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "GetId", nullptr, nullptr,
                                                  G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
        if (r) g_variant_unref(r);
      }
      ready.set_value();
      g_main_loop_run(loop_);
      if (conn_) {
        g_dbus_connection_signal_unsubscribe(conn_, id_);
        g_dbus_connection_close_sync(conn_, nullptr, nullptr);
        g_object_unref(conn_);
      }
      while (g_main_context_iteration(ctx_, FALSE)) {
      }
      g_main_context_pop_thread_default(ctx_);
    });
    subscribed.wait();
  }
  ~LauncherListener() {
    g_main_loop_quit(loop_);
    thread_.join();
    g_main_loop_unref(loop_);
    g_main_context_unref(ctx_);
  }
  bool connected() const { return conn_ != nullptr; }

  bool WaitCount(size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(60), [&] { return seen_.size() >= n; });
  }
  std::vector<Seen> seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  static void OnSignal(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* params,
                       gpointer self) {
    auto* l = static_cast<LauncherListener*>(self);
    const gchar* uri = nullptr;
    GVariant* props = nullptr;
    g_variant_get(params, "(&s@a{sv})", &uri, &props);
    gint64 count = -1;
    gboolean visible = FALSE;
    g_variant_lookup(props, "count", "x", &count);
    g_variant_lookup(props, "count-visible", "b", &visible);
    {
      std::lock_guard lock(l->mu_);
      l->seen_.emplace_back(uri, count, visible != FALSE);
    }
    g_variant_unref(props);
    l->cv_.notify_all();
  }

  GMainContext* ctx_ = g_main_context_new();
  GMainLoop* loop_ = g_main_loop_new(ctx_, FALSE);
  GDBusConnection* conn_ = nullptr;
  guint id_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Seen> seen_;
};

}  // namespace mq::integration::testing
