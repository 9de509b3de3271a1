// The suite window's identity, icons and unread badge under a virtual
// display and a session bus of the test's own.
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>
#include <tuple>
#include <vector>

#include "core/log.h"
#include "integration/app_icons.h"
#include "integration/image.h"
#include "integration/launcher_listener.h"
#include "integration/linux_badge.h"
#include "integration/shortcuts.h"
#include "integration/window_icons.h"
#include "webview/desktop_fixture.h"

namespace mq::integration {
namespace {

using webview::testing::Capture;
using webview::testing::RunningApp;
using webview::testing::Scratch;
using webview::testing::WaitUntil;
using webview::testing::Xprop;
using testing::LauncherListener;

const suite::Identity& Chat() { return suite::IdentityOf(suite::App::Chat); }

webview::WindowOptions Named(std::string name) {
  webview::WindowOptions o;
  o.name = std::move(name);
  o.title = o.name;
  o.width = 400;
  o.height = 300;
  return o;
}

// Every value of the window's icon property, as numbers.
std::string IconProperty(unsigned long xid) {
  return Capture("xprop -id " + std::to_string(xid) + " -notype -f _NET_WM_ICON 32c ' = $0+' _NET_WM_ICON 2>&1");
}

RunningApp SuiteApp(const Scratch& scratch) {
  webview::AppOptions o;
  o.name = "mailquill-chat";
  ApplyWindowIdentity(o, Chat());
  return RunningApp(std::move(o), scratch.path());
}

TEST(WindowIdentity, SuiteWindowsCarryTheAppIdAsTheirClass) {
  Scratch scratch;
  webview::AppOptions o;
  o.name = "mailquill-chat";
  ApplyWindowIdentity(o, Chat());
  EXPECT_EQ(o.window_class, "Orvane.MailQuillSuite.ChatQuill");
  RunningApp run(std::move(o), scratch.path());
  ASSERT_EQ(run.error(), "");
  auto w = run.Open(Named("main"));
  const auto xid = w->Xid();
  ASSERT_NE(xid, 0u);
  EXPECT_NE(Xprop(xid, "WM_CLASS").find("\"mailquill-chat\", \"Orvane.MailQuillSuite.ChatQuill\""), std::string::npos)
      << Xprop(xid, "WM_CLASS");
  // The application's default icon is the app's.
  EXPECT_TRUE(WaitUntil([&] { return Xprop(xid, "_NET_WM_ICON").find("128 x 128") != std::string::npos; }));

  ASSERT_TRUE(setWindowAUMID(w.get(), "Orvane.MailQuillSuite.NoteQuill"));
  EXPECT_NE(Xprop(xid, "WM_CLASS").find("\"mailquill-chat\", \"Orvane.MailQuillSuite.NoteQuill\""), std::string::npos)
      << Xprop(xid, "WM_CLASS");
  auto none = setWindowAUMID(nullptr, "x");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "no hwnd");
  w->Close();
  EXPECT_EQ(setWindowAUMID(w.get(), "x").error().message(), "no hwnd");
}

TEST(WindowIdentity, WindowIconFromPNGChecksItsArguments) {
  Scratch scratch;
  RunningApp run = SuiteApp(scratch);
  ASSERT_EQ(run.error(), "");
  auto w = run.Open(Named("main"));
  const auto xid = w->Xid();

  auto none = SetWindowIconFromPNG(nullptr, "png");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "bad args (hwnd=0 png=3)");
  auto empty = SetWindowIconFromPNG(w.get(), "");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "bad args (hwnd=" + std::to_string(xid) + " png=0)");
  auto bad = SetWindowIconFromPNG(w.get(), "not a png");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("decode icon: ")) << bad.error().message();

  log::Capture logs;
  applyWindowIconPNG(w.get(), "not a png");
  EXPECT_TRUE(logs.contains("[suite] window icon: decode icon: ")) << logs.text();

  Image img(24, 24);
  for (size_t i = 0; i < img.pix.size(); i += 4) img.pix[i] = 200, img.pix[i + 3] = 255;
  ASSERT_TRUE(SetWindowIconFromPNG(w.get(), *EncodePNG(img)));
  EXPECT_TRUE(WaitUntil([&] { return Xprop(xid, "_NET_WM_ICON").find("24 x 24") != std::string::npos; }))
      << Xprop(xid, "_NET_WM_ICON").substr(0, 200);
}

TEST(LinuxBadge, CountDrawsOnTheWindowIconsAndReachesLaunchers) {
  Scratch scratch;
  RunningApp run = SuiteApp(scratch);
  ASSERT_EQ(run.error(), "");
  auto w = run.Open(Named("main"));
  const auto xid = w->Xid();
  LauncherListener listener;
  ASSERT_TRUE(listener.connected());

  LinuxBadge badge(w, Chat());
  ASSERT_TRUE(badge.Set(0));
  std::string plain;
  ASSERT_TRUE(WaitUntil([&] {
    plain = IconProperty(xid);
    return plain.find("= 16, 16,") != std::string::npos;  // the list begins with the 16 px icon
  })) << plain.substr(0, 200);

  ASSERT_TRUE(badge.Set(3));
  std::string badged;
  EXPECT_TRUE(WaitUntil([&] {
    badged = IconProperty(xid);
    return badged != plain && badged.find("= 16, 16,") != std::string::npos;
  }));
  // Five sizes, same length: only pixels changed.
  EXPECT_EQ(std::count(badged.begin(), badged.end(), ','), std::count(plain.begin(), plain.end(), ','));

  ASSERT_TRUE(badge.Set(0));
  EXPECT_TRUE(WaitUntil([&] { return IconProperty(xid) == plain; }));

  ASSERT_TRUE(listener.WaitCount(3));
  const std::string uri = "application://Orvane.MailQuillSuite.ChatQuill.desktop";
  EXPECT_EQ(listener.seen(), (std::vector<LauncherListener::Seen>{{uri, 0, false}, {uri, 3, true}, {uri, 0, false}}));
}

TEST(LinuxBadge, BadgedIconsCarryTheDiscInTheirCorner) {
  LinuxBadge badge(nullptr, Chat());
  EXPECT_TRUE(badge.Set(5));  // no window: nothing to do
  auto plain = badge.IconsFor(0);
  auto badged = badge.IconsFor(1);
  ASSERT_TRUE(plain && badged);
  ASSERT_EQ(badged->size(), 5u);
  for (size_t i = 0; i < 5; ++i) {
    auto a = DecodePNG((*plain)[i]);
    auto b = DecodePNG((*badged)[i]);
    ASSERT_TRUE(a && b);
    const int e = kWindowIconSizes[i];
    EXPECT_EQ(b->width, e);
    const int edge = std::min(20, e * 5 / 8);
    // Above the badge nothing changed; the badge's centre is red.
    EXPECT_TRUE(std::equal(a->pix.begin(), a->pix.begin() + static_cast<long>((e - edge) * e * 4), b->pix.begin()))
        << e;
    const uint8_t* c = b->at(e - edge + edge / 5, e - edge / 2);
    EXPECT_GT(c[0], 180) << e;
    EXPECT_LT(c[1], 100) << e;
    EXPECT_EQ(c[3], 255) << e;
  }
}

TEST(LinuxBadge, UnreachableBusIsRememberedAfterTheIconIsSet) {
  Scratch scratch;
  RunningApp run = SuiteApp(scratch);
  ASSERT_EQ(run.error(), "");
  auto w = run.Open(Named("main"));
  const auto xid = w->Xid();
  LinuxBadge badge(w, Chat(), "unix:path=" + (scratch.path() / "no-bus").string());
  auto first = badge.Set(2);
  ASSERT_FALSE(first);
  EXPECT_TRUE(first.error().message().starts_with("session bus: ")) << first.error().message();
  EXPECT_TRUE(WaitUntil([&] { return IconProperty(xid).find("= 16, 16,") != std::string::npos; }));
  const std::string badged = IconProperty(xid);
  auto second = badge.Set(0);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), first.error().message());
  EXPECT_TRUE(WaitUntil([&] { return IconProperty(xid) != badged; }));
}

}  // namespace
}  // namespace mq::integration
