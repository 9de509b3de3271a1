// Native notifications against a notification server on a private message
// bus: the fake of fake_notifications.h (no real notification daemon can run
// here).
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
#include "suite/fake_notifications.h"
#include "webview/desktop_fixture.h"

namespace mq::suite {
namespace {

using webview::testing::RunningApp;
using webview::testing::Scratch;
using webview::testing::WaitUntil;

using testing::FakeNotificationServer;
using testing::NotifyCall;
using testing::PrivateBus;

// Each test gets a scratch folder, a private message bus and a viewing stamp of its own, and
// builds its service from options(), usually against a fake server on the same bus. The bus is
// built from the scratch folder's path, so scratch must stay declared before it.
class Notifications : public ::testing::Test {
 protected:
  // Gives each caller a fresh copy, which a test may alter before it builds a service. The stamp
  // goes in as a plain pointer into the fixture, so nothing may use it through these options once
  // the test is over.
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

// What replaces what depends on the kind of message as well as the address: mail and chat for the
// same address stay two notifications. Four sends therefore leave three identifiers.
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
  // The second call hands back the id the server gave the first, so the text changes in place. The
  // chat message and the mail for address 8 send 0, which asks for a new notification.
  EXPECT_EQ(calls[1].replaces_id, 1u);
  EXPECT_EQ(calls[1].body, "Lunch, again");
  EXPECT_EQ(calls[2].replaces_id, 0u);
  EXPECT_EQ(calls[3].replaces_id, 0u);
  // Mail 7 (sent twice), chat 7 and mail 8.
  EXPECT_EQ(svc->kept(), 3u);

  // A closed notification is forgotten: the next one with its identifier is new.
  server.closed(1);
  // The close reaches the service as a signal over the bus, at some later moment, so the test
  // waits for the count to fall from 3 to 2. A send before that could still ask to replace id 1.
  ASSERT_TRUE(WaitUntil([&] { return svc->kept() == 2u; }, std::chrono::seconds(30)));
  ASSERT_TRUE(svc->NotifyNewMail("Alice", "third", "/mailbox/a%40b/inbox/7"));
  EXPECT_EQ(server.calls().back().replaces_id, 0u);
  EXPECT_TRUE(svc->CheckAuthorization());
  EXPECT_TRUE(svc->RequestAuthorization());
}

// Summary and body are both escaped once the server announces markup. Ampersands and angle
// brackets change, double quotes stay, and nothing is escaped twice: "<i>" gives "&lt;i&gt;", not
// "&amp;lt;i&amp;gt;".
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
  // 300 different addresses were sent, so the count stops at the limit instead of growing with
  // every message.
  EXPECT_EQ(svc->kept(), NotifyService::kKept);
  // The first ones are forgotten: their identifiers start afresh.
  ASSERT_TRUE(svc->NotifyNewMail("t", "b", "/m/0"));
  EXPECT_EQ(server.calls().back().replaces_id, 0u);
  // Addresses count from 0 and server ids from 1, so "/m/299" was given id 300. It is among the
  // newest and still replaces its own notification, although "/m/0" was just added again.
  ASSERT_TRUE(svc->NotifyNewMail("t", "b", "/m/299"));
  EXPECT_EQ(server.calls().back().replaces_id, 300u);
}

// No fake server is started here, so the bus works but nobody on it answers for notifications.
// Both authorization calls must answer false and log the failed call, each with its own prefix.
TEST_F(Notifications, WithoutAServerNothingIsAllowedAndSendingFails) {
  auto svc = NewNotifyService(nullptr, options());
  log::Capture cap;
  EXPECT_FALSE(svc->CheckAuthorization());
  EXPECT_TRUE(cap.contains("[desktop] notification authorization check: GetServerInformation: ")) << cap.text();
  EXPECT_FALSE(svc->RequestAuthorization());
  EXPECT_TRUE(cap.contains("[desktop] notification authorization: GetServerInformation: ")) << cap.text();
  // The page's call rejects.
  auto service = svc->AsService();
  // Runs the method through the table the pages use. The failure has to come back as an error, so
  // that the page can tell it from a sent message.
  auto r = service.methods.at("NotifyNewMail").run({}, json::Value::array({"t", "b", "/u"}));
  EXPECT_FALSE(r.has_value());
  EXPECT_TRUE(cap.contains("[desktop] send notification: ")) << cap.text();
  r = service.methods.at("NotifyChat").run({}, json::Value::array({"t", "b", "/u"}));
  EXPECT_FALSE(r.has_value());
  EXPECT_TRUE(cap.contains("[desktop] send chat notification: ")) << cap.text();
  // The chat page's stamp.
  ASSERT_TRUE(service.methods.at("SetChatViewing").run({}, json::Value::array({5})));
  // The page method writes to the fixture's stamp, the one handed over in options(), and only the
  // id it was given counts as being viewed.
  EXPECT_TRUE(stamp.active(5));
  EXPECT_FALSE(stamp.active(6));
  // Once the service is gone its page methods reject.
  svc.reset();
  // The method table outlives the service here. Its entries must notice that and answer with an
  // error instead of reaching into a destroyed object.
  r = service.methods.at("CheckAuthorization").run({}, json::Value::array());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "notification service closed");
  // Without any bus the service still answers.
  NotifyOptions o = options();
  // The socket does not exist, so even connecting to the bus fails. Building the service must
  // still succeed, with the failure showing up as false from each call.
  o.bus_address = "unix:path=" + (scratch.path() / "no-such-socket").string();
  auto none = NewNotifyService(nullptr, o);
  EXPECT_FALSE(none->CheckAuthorization());
  EXPECT_FALSE(none->NotifyNewMail("t", "b", "/u"));
}

// Counts what the bridge asks of the app and reports every flash as done. The counters are atomic
// so they can be read whichever thread the bridge calls from.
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
  // Bounds the wait for each reply. If Event waited for its own send, 100 events would take about
  // 50 seconds.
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
    // Read straight after the loop with no waiting: every event must have reached the app before
    // Event returned, whatever the notification server does.
    EXPECT_EQ(app->emitted.load(), 100);
    EXPECT_EQ(app->flashes.load(), 100);
    // The sends wait on the server on the bridge's own thread, each until
    // the reply limit.
    ASSERT_TRUE(WaitUntil([&] { return cap.contains("[desktop] notify: send failed: "); }, std::chrono::seconds(60)))
        << cap.text();
    EXPECT_GE(server.call_count(), 1u);
    // GLib's own wording for a call that ran out of time, which shows that the reply limit ended
    // the send and not some other failure.
    EXPECT_TRUE(cap.contains("Timeout was reached")) << cap.text();
  }
  // A direct call waits on the silent server too, and has to come back as false after the limit
  // instead of hanging.
  EXPECT_FALSE(svc->CheckAuthorization());
  EXPECT_TRUE(cap.contains("[desktop] notification authorization check: ")) << cap.text();
}

// Covers the way from a page's send, through the server's action signal, back to an event in the
// pages and the focus of the window named "main".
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
  // The other window takes the focus first, so that main gaining it later can only be put down to
  // the click.
  other->Focus();
  ASSERT_TRUE(WaitUntil([&] { return other->Focused(); }));
  // The listener has to be in place before any click is sent, since it collects only events that
  // arrive after it was registered.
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
  // Each entry is the data of one event, itself a list holding the address, hence the double
  // brackets. Comparing the whole list would also show an entry from either of the two signals
  // meant to be ignored.
  EXPECT_EQ(*main->Eval("return clicks;"), json::Value::parse(R"([["/mailbox/a%40b/inbox/7"]])"));
  EXPECT_TRUE(WaitUntil([&] { return main->Focused(); }));

  // A click without an address only focuses the main window.
  other->Focus();
  ASSERT_TRUE(WaitUntil([&] { return other->Focused(); }));
  // Calls the handler directly, without the bus. With no address the pages get no event, so the
  // click count below stays at 1 while main still comes to the front.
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
