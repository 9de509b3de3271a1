// Native notifications against a notification server on a private message
// bus. The server is a fake of the tests' own making: no desktop
// notification daemon can run here (it needs a desktop session), so this one
// peer is mocked. It answers like the protocol says (ids, replaces_id,
// capabilities, server information), records every Notify, emits the
// ActionInvoked and NotificationClosed signals on demand, and can be told
// never to answer.
#include "suite/notify.h"

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <fstream>
#include <map>
#include <thread>

#include "core/log.h"
#include "suite/sse_bridge.h"
#include "webview/desktop_fixture.h"

namespace mq::suite {
namespace {

using webview::testing::RunningApp;
using webview::testing::Scratch;
using webview::testing::WaitUntil;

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

constexpr const char* kIntrospection =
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
    g_variant_unref(r);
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

class Notifications : public ::testing::Test {
 protected:
  NotifyOptions options() {
    NotifyOptions o;
    o.app_name = "MailQuill";
    o.desktop_entry = "com.orvane.mailquill.mail";
    o.bus_address = bus.address();
    o.viewing = &stamp;
    return o;
  }
  Scratch scratch;
  PrivateBus bus{scratch.path()};
  ChatViewingStamp stamp;
};

TEST_F(Notifications, NotifyArgumentsAndReplacingByIdentifier) {
  FakeNotificationServer server(bus.address(), {});
  auto svc = NewNotifyService(nullptr, options());
  ASSERT_TRUE(svc->NotifyNewMail("Alice", "Lunch <b>now</b> & later", "/mailbox/a%40b/inbox/7"));
  ASSERT_TRUE(svc->NotifyNewMail("Alice", "Lunch, again", "/mailbox/a%40b/inbox/7"));
  ASSERT_TRUE(svc->NotifyChat("Bob", "hi", "/mailbox/a%40b/inbox/7"));  // another identifier
  ASSERT_TRUE(svc->NotifyNewMail("Carol", "other", "/mailbox/a%40b/inbox/8"));
  auto calls = server.calls();
  ASSERT_EQ(calls.size(), 4u);
  const NotifyCall& c = calls[0];
  EXPECT_EQ(c.app_name, "MailQuill");
  EXPECT_EQ(c.replaces_id, 0u);
  EXPECT_EQ(c.icon, "");
  EXPECT_EQ(c.summary, "Alice");
  EXPECT_EQ(c.body, "Lunch <b>now</b> & later");  // no markup announced: as given
  EXPECT_EQ(c.actions, (std::vector<std::string>{"default", "Open"}));
  EXPECT_EQ(c.hints, (std::map<std::string, std::string>{{"desktop-entry", "com.orvane.mailquill.mail"}}));
  EXPECT_EQ(c.timeout, -1);
  EXPECT_EQ(calls[1].replaces_id, 1u);
  EXPECT_EQ(calls[1].body, "Lunch, again");
  EXPECT_EQ(calls[2].replaces_id, 0u);
  EXPECT_EQ(calls[3].replaces_id, 0u);
  EXPECT_EQ(svc->kept(), 3u);

  // A closed notification is forgotten: the next one with its identifier is new.
  server.closed(1);
  ASSERT_TRUE(WaitUntil([&] { return svc->kept() == 2u; }, std::chrono::seconds(30)));
  ASSERT_TRUE(svc->NotifyNewMail("Alice", "third", "/mailbox/a%40b/inbox/7"));
  EXPECT_EQ(server.calls().back().replaces_id, 0u);
  EXPECT_TRUE(svc->CheckAuthorization());
  EXPECT_TRUE(svc->RequestAuthorization());
}

TEST_F(Notifications, MarkupIsEscapedWhenTheServerReadsIt) {
  FakeNotificationServer server(bus.address(), {.markup = true});
  auto svc = NewNotifyService(nullptr, options());
  ASSERT_TRUE(svc->NotifyChat("Tom & <i>Jerry</i>", "<img src=\"http://x.test/t.png\"> & more", "/chat?conv=1"));
  auto calls = server.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].summary, "Tom &amp; &lt;i&gt;Jerry&lt;/i&gt;");
  EXPECT_EQ(calls[0].body, "&lt;img src=\"http://x.test/t.png\"&gt; &amp; more");
}

TEST_F(Notifications, AtMostTheNewestNotificationsAreKept) {
  FakeNotificationServer server(bus.address(), {});
  auto svc = NewNotifyService(nullptr, options());
  for (int i = 0; i < 300; ++i) ASSERT_TRUE(svc->NotifyNewMail("t", "b", "/m/" + std::to_string(i)));
  EXPECT_EQ(svc->kept(), NotifyService::kKept);
  // The first ones are forgotten: their identifiers start afresh.
  ASSERT_TRUE(svc->NotifyNewMail("t", "b", "/m/0"));
  EXPECT_EQ(server.calls().back().replaces_id, 0u);
  ASSERT_TRUE(svc->NotifyNewMail("t", "b", "/m/299"));
  EXPECT_EQ(server.calls().back().replaces_id, 300u);
}

TEST_F(Notifications, WithoutAServerNothingIsAllowedAndSendingFails) {
  auto svc = NewNotifyService(nullptr, options());
  log::Capture cap;
  EXPECT_FALSE(svc->CheckAuthorization());
  EXPECT_TRUE(cap.contains("[desktop] notification authorization check: GetServerInformation: ")) << cap.text();
  EXPECT_FALSE(svc->RequestAuthorization());
  EXPECT_TRUE(cap.contains("[desktop] notification authorization: GetServerInformation: ")) << cap.text();
  // The page's call rejects.
  auto service = svc->AsService();
  auto r = service.methods.at("NotifyNewMail").run({}, json::Value::array({"t", "b", "/u"}));
  EXPECT_FALSE(r.has_value());
  EXPECT_TRUE(cap.contains("[desktop] send notification: ")) << cap.text();
  r = service.methods.at("NotifyChat").run({}, json::Value::array({"t", "b", "/u"}));
  EXPECT_FALSE(r.has_value());
  EXPECT_TRUE(cap.contains("[desktop] send chat notification: ")) << cap.text();
  // Without any bus the service still answers.
  NotifyOptions o = options();
  o.bus_address = "unix:path=" + (scratch.path() / "no-such-socket").string();
  auto none = NewNotifyService(nullptr, o);
  EXPECT_FALSE(none->CheckAuthorization());
  EXPECT_FALSE(none->NotifyNewMail("t", "b", "/u"));
}

class Flashes : public BridgeApp {
 public:
  void Emit(std::string_view, json::Value) override { ++emitted; }
  Status Flash(std::string_view, bool) override {
    ++flashes;
    return ok();
  }
  std::atomic<int> emitted{0}, flashes{0};
};

TEST_F(Notifications, AServerThatNeverAnswersHoldsUpNoPublisher) {
  FakeNotificationServer server(bus.address(), {.silent = true});
  NotifyOptions o = options();
  o.reply_limit = std::chrono::milliseconds(500);
  auto svc = NewNotifyService(nullptr, o);
  sseBridge::Options bo;
  bo.notifier = [svc] { return svc; };
  bo.viewing = &stamp;
  log::Capture cap;
  auto app = std::make_shared<Flashes>();
  {
    sseBridge bridge(bo);
    bridge.SetApp(app);
    // No database here: the owner's settings cannot be read, which counts
    // as notifications on.
    for (int i = 0; i < 100; ++i) {
      bridge.Event("ann@example.test", "new_message", json::Value::parse(fmt::format(R"({{"id":{}}})", i)));
    }
    EXPECT_EQ(app->emitted.load(), 100);
    EXPECT_EQ(app->flashes.load(), 100);
    // The sends wait on the server on the bridge's own thread, each until
    // the reply limit.
    ASSERT_TRUE(WaitUntil([&] { return cap.contains("[desktop] notify: send failed: "); }, std::chrono::seconds(60)))
        << cap.text();
    EXPECT_GE(server.call_count(), 1u);
    EXPECT_TRUE(cap.contains("Timeout was reached")) << cap.text();
  }
  EXPECT_FALSE(svc->CheckAuthorization());
  EXPECT_TRUE(cap.contains("[desktop] notification authorization check: ")) << cap.text();
}

TEST_F(Notifications, AClickBringsTheAddressToThePagesAndTheMainWindowToTheFront) {
  FakeNotificationServer server(bus.address(), {});
  RunningApp run({}, scratch.path());
  ASSERT_EQ(run.error(), "");
  auto svc = NewNotifyService(&run.app(), options());
  run.app().RegisterService(svc->AsService());
  webview::WindowOptions mo;
  mo.name = "main";
  mo.title = "MailQuill";
  auto main = run.Open(mo);
  webview::WindowOptions oo = mo;
  oo.name = "other";
  auto other = run.Open(oo);
  other->Focus();
  ASSERT_TRUE(WaitUntil([&] { return other->Focused(); }));
  ASSERT_TRUE(main->Eval("window.clicks = []; __zq.on('mailquill:notification-click', (e) => clicks.push(e.data));"));

  // Sent from the page, like the bridge script does.
  auto sent = main->Eval(
      "return await __zq.call('NotifyService', 'NotifyNewMail', ['Alice', 'Lunch', '/mailbox/a%40b/inbox/7']);");
  ASSERT_TRUE(sent) << sent.error().message();
  ASSERT_EQ(server.calls().size(), 1u);

  server.invoke(1, "snooze");   // another action: nothing
  server.invoke(99, "default"); // another program's notification: nothing
  server.invoke(1, "default");
  ASSERT_TRUE(WaitUntil([&] {
    auto n = main->Eval("return clicks.length;");
    return n && *n == 1;
  }));
  EXPECT_EQ(*main->Eval("return clicks;"), json::Value::parse(R"([["/mailbox/a%40b/inbox/7"]])"));
  EXPECT_TRUE(WaitUntil([&] { return main->Focused(); }));

  // A click without an address only focuses the main window.
  other->Focus();
  ASSERT_TRUE(WaitUntil([&] { return other->Focused(); }));
  svc->HandleResponse({"DEFAULT_ACTION", "", std::nullopt});
  EXPECT_TRUE(WaitUntil([&] { return main->Focused(); }));
  EXPECT_EQ(*main->Eval("return clicks.length;"), 1);
  log::Capture cap;
  svc->HandleResponse({"", "", Error("broken")});
  EXPECT_TRUE(cap.contains("[desktop] notification response error: broken"));
  svc.reset();
}

}  // namespace
}  // namespace mq::suite
