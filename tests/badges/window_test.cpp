// The badge engine wired to a real window on the virtual display: window
// identity, the taskbar count's presenter, the urgency hint for a chat
// message from someone else, and the window's activation clearing it.
#include <gtest/gtest.h>

#include "badges/counts_server.h"
#include "badges/engine.h"
#include "core/log.h"
#include "integration/linux_badge.h"
#include "webview/desktop_fixture.h"

namespace mq::badges {
namespace {

using webview::testing::RunningApp;
using webview::testing::Scratch;
using webview::testing::WaitUntil;
using webview::testing::Xprop;

webview::WindowOptions NamedWindow(std::string name) {
  webview::WindowOptions o;
  o.name = std::move(name);
  o.title = o.name;
  o.width = 400;
  o.height = 300;
  return o;
}

bool Urgent(const std::shared_ptr<webview::Window>& w) {
  return Xprop(w->Xid(), "WM_HINTS").find("urgency hint bit is set") != std::string::npos;
}

TEST(BadgeEngineWindow, ChatWindowFlashesForOthersUntilActivated) {
  test::CountsServer server;
  Scratch scratch;
  webview::AppOptions o;
  o.name = "mailquill-chat";
  RunningApp run(std::move(o), scratch.path());
  ASSERT_EQ(run.error(), "");
  auto main = run.Open(NamedWindow("main"));
  auto other = run.Open(NamedWindow("other"));
  const auto xid = main->Xid();
  ASSERT_NE(xid, 0u);

  log::Capture cap;
  ProxyView proxy{server.url(), [] { return std::string("tok"); }, [] { return std::string("alice@example.org"); }};
  auto engine = newBadgeEngine(suite::App::Chat, proxy);
  // As the shell wires it: on every runtime-ready of the window, on the GTK
  // thread; reloads change nothing.
  webview::testing::EventLog ready;
  std::weak_ptr<webview::Window> weak = main;
  main->On(webview::Event::RuntimeReady, [&ready, engine, weak, proxy](const webview::WindowEvent& ev) {
    if (auto w = weak.lock()) startBadgeEngine(engine, suite::App::Chat, w, proxy);
    ready.Add(ev);
  });
  for (int i = 0; i < 3; i++) {
    main->SetAddress("/");
    ASSERT_TRUE(ready.WaitCount(i + 1));
  }
  ASSERT_TRUE(engine->started());
  ASSERT_NE(dynamic_cast<integration::LinuxBadge*>(engine->Presenter.get()), nullptr);
  EXPECT_TRUE(WaitUntil([&] {
    return Xprop(xid, "WM_CLASS").find("\"Orvane.MailQuillSuite.ChatQuill\"") != std::string::npos;
  })) << Xprop(xid, "WM_CLASS");
  ASSERT_TRUE(WaitUntil([&] { return cap.contains("[badges:chat] count=7"); })) << cap.text();

  other->Focus();
  ASSERT_TRUE(WaitUntil([&] { return other->Focused(); }));
  engine->HandleSSE("chat_message", json::Value::parse(R"({"message":{"sender_email":"ALICE@example.org"}})"));
  EXPECT_FALSE(Urgent(main));
  engine->HandleSSE("chat_message", json::Value::parse(R"({"message":{"sender_email":"bob@example.org"}})"));
  EXPECT_TRUE(WaitUntil([&] { return Urgent(main); })) << Xprop(xid, "WM_HINTS");
  EXPECT_TRUE(cap.contains("[suite:chat] FlashWindowEx(true) ok (hwnd=" + std::to_string(xid) + ")")) << cap.text();
  EXPECT_TRUE(cap.contains("[suite:chat] IsFocused() = false"));

  main->Focus();
  EXPECT_TRUE(WaitUntil([&] { return cap.contains("[suite:chat] focus event + foreground → clear flash, refresh"); }))
      << cap.text();
  EXPECT_TRUE(WaitUntil([&] { return !engine->Tracker->flashing() && !Urgent(main); }));
  engine->Stop();
}

}  // namespace
}  // namespace mq::badges
