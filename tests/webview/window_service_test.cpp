// WindowService: named windows opened and reused for the pages.
#include <gtest/gtest.h>

#include <thread>

#include "core/log.h"
#include "webview/window_service.h"
#include "desktop_fixture.h"

namespace mq::webview {
namespace {

using testing::RunningApp;
using testing::Scratch;
using testing::WaitUntil;
using testing::Xprop;

constexpr const char* kDash = "\xE2\x80\x94";

// Xprop's output looks like `_NET_WM_NAME(UTF8_STRING) = "Some title"`, and the text between the
// first and the last quote is taken. Without any quote the whole output comes back, so a failed
// comparison shows what xprop said.
std::string NetTitle(const std::shared_ptr<Window>& w) {
  auto out = Xprop(w->Xid(), "_NET_WM_NAME");
  auto q = out.find('"');
  return q == std::string::npos ? out : out.substr(q + 1, out.rfind('"') - q - 1);
}

// Member order matters: `service` is built from `run.app()`, so `run` must be declared first, and
// it is destroyed last. The service is registered once both exist.
struct ServiceApp {
  explicit ServiceApp(const Scratch& s) : run(Options(), s.path()), service(run.app()) {
    run.app().RegisterService(service.AsService());
  }
  static AppOptions Options() {
    AppOptions o;
    // The tests close windows and then open new ones, so the app has to outlive a moment with no
    // window at all.
    o.quit_when_last_closed = false;
    return o;
  }
  RunningApp run;
  WindowService service;
};

TEST(WebviewWindowService, OpensReusesAndRetitlesNamedWindows) {
  Scratch scratch;
  // Declared before the app, so the capture is in place when the first window is created and is
  // destroyed after the app.
  log::Capture logged;
  ServiceApp s(scratch);
  ASSERT_EQ(s.run.error(), "");
  App& app = s.run.app();

  // Two compose opens: one window, the second address, the title unchanged.
  s.service.OpenCompose("/compose.html");
  // The name "compose" is already taken, so this call must navigate the existing window. The
  // address is polled because it may change after the call returns, while the title is compared
  // once.
  s.service.OpenCompose("/second.html");
  auto compose = app.FindWindow("compose");
  ASSERT_NE(compose, nullptr);
  EXPECT_TRUE(WaitUntil([&] { return compose->Address() == app.Origin() + "/second.html"; }));
  EXPECT_EQ(NetTitle(compose), std::string("Compose ") + kDash + " MailQuill");

  // After the user closed it, the next open makes a new one.
  compose->Close();
  s.service.OpenCompose("/compose.html");
  auto compose2 = app.FindWindow("compose");
  ASSERT_NE(compose2, nullptr);
  // `compose` still holds the closed window, so its memory cannot be reused and different pointers
  // really mean different windows.
  EXPECT_NE(compose2, compose);
  EXPECT_TRUE(compose2->Visible());

  // Viewer: one window per file id, retitled by the latest name.
  s.service.OpenViewer(7, "report.pdf", "/viewer.html");
  // Id 7 gives the name "viewer-7" both times, so the second file name replaces the title instead
  // of adding a window.
  s.service.OpenViewer(7, "notes.txt", "/viewer.html");
  auto viewer = app.FindWindow("viewer-7");
  ASSERT_NE(viewer, nullptr);
  EXPECT_EQ(NetTitle(viewer), std::string("notes.txt ") + kDash + " FileQuill");
  // A file name of nothing but blanks counts as no name, and the title falls back to the id: "File
  // 8".
  s.service.OpenViewer(8, "  \t ", "/viewer.html");
  EXPECT_EQ(NetTitle(app.FindWindow("viewer-8")), std::string("File 8 ") + kDash + " FileQuill");

  // Generic: the empty name is "window"; the record's own title is kept.
  s.service.OpenInWindow("", "", "/second.html");
  s.service.OpenInWindow("mailbox-a@example.org", "MailQuill", "/second.html");
  s.service.OpenInWindow("mailbox-b@example.org", "Mailbox B", "/second.html");
  // Unlike a viewer, a generic window keeps the title of its first open: "Mailbox B" stays
  // although this call passes another one.
  s.service.OpenInWindow("mailbox-b@example.org", "Ignored later title", "/second.html");
  EXPECT_EQ(NetTitle(app.FindWindow("window")), "MailQuill");
  EXPECT_EQ(NetTitle(app.FindWindow("mailbox-a@example.org")), "MailQuill");
  EXPECT_EQ(NetTitle(app.FindWindow("mailbox-b@example.org")), "Mailbox B");

  // FindWindow would hide a duplicate by returning one match, so the whole window list is counted.
  size_t count = 0;
  for (auto& w : app.Windows()) count += w->Name() == "viewer-7" ? 1 : 0;
  EXPECT_EQ(count, 1u);
  EXPECT_TRUE(logged.contains("[desktop] window \"compose\" created"));
  EXPECT_TRUE(logged.contains("[desktop] viewer window \"viewer-7\" created"));
  EXPECT_TRUE(logged.contains("[desktop] window \"window\" created"));
}

TEST(WebviewWindowService, RecordsSetMinimumSizes) {
  Scratch scratch;
  ServiceApp s(scratch);
  ASSERT_EQ(s.run.error(), "");
  // The name decides which limits apply: "window", "compose" and the "viewer-" windows each have
  // their own minimum size.
  s.service.OpenInWindow("window", "", "/");
  s.service.OpenCompose("/compose.html");
  s.service.OpenViewer(3, "a.txt", "/viewer.html");
  struct Case {
    const char* name;
    const char* min;
  };
  for (const Case& c : {Case{"window", "minimum size: 960 by 600"}, Case{"compose", "minimum size: 520 by 420"},
                        Case{"viewer-3", "minimum size: 720 by 480"}}) {
    SCOPED_TRACE(c.name);
    auto w = s.run.app().FindWindow(c.name);
    // A missing window ends the whole test here, not just this case; the trace above tells which
    // name it was.
    ASSERT_NE(w, nullptr);
    auto hints = Xprop(w->Xid(), "WM_NORMAL_HINTS");
    EXPECT_NE(hints.find(c.min), std::string::npos) << hints;
  }
}

TEST(WebviewWindowService, ManyThreadsOpeningOneNameMakeOneWindow) {
  Scratch scratch;
  ServiceApp s(scratch);
  ASSERT_EQ(s.run.error(), "");
  std::vector<std::thread> threads;
  for (int i = 0; i < 20; ++i) {
    // `i` is captured by value because the loop moves on while the thread runs. Each thread asks
    // for another address, "/?n=0" to "/?n=19", and which one wins is left open.
    threads.emplace_back([&s, i] { s.service.OpenInWindow("shared", "Shared", "/?n=" + std::to_string(i)); });
  }
  // All opens must have returned before the windows are counted.
  for (auto& t : threads) t.join();
  size_t shared = 0;
  for (auto& w : s.run.app().Windows()) shared += w->Name() == "shared" ? 1 : 0;
  EXPECT_EQ(shared, 1u);
}

TEST(WebviewWindowService, CloseCurrentClosesTheCallingWindowButNeverMain) {
  Scratch scratch;
  ServiceApp s(scratch);
  ASSERT_EQ(s.run.error(), "");
  WindowOptions o;
  o.name = "main";
  o.title = "Main";
  auto main = s.run.Open(o);
  // The call succeeds with null and simply does nothing for this window. A failed Eval becomes the
  // string "failed", which differs from null and so fails the check.
  EXPECT_EQ(main->Eval("return await __zq.call('WindowService', 'CloseCurrent', []);").value_or("failed"), nullptr);
  EXPECT_TRUE(main->Visible());

  s.service.OpenCompose("/compose.html");
  auto compose = s.run.app().FindWindow("compose");
  ASSERT_NE(compose, nullptr);
  // A new window may still be loading its page, and the close call below needs the `__zq` object
  // to be there.
  ASSERT_TRUE(WaitUntil([&] { return compose->Eval("return typeof __zq;").value_or("") == "object"; }));
  // The page's promise may not settle: its window goes away.
  compose->Eval("__zq.call('WindowService', 'CloseCurrent', []); return null;");
  EXPECT_TRUE(WaitUntil([&] { return !compose->Visible(); }));
  EXPECT_TRUE(main->Visible());
  // The closed window's entry gives way to a new window on the next open.
  s.service.OpenCompose("/compose.html");
  auto again = s.run.app().FindWindow("compose");
  ASSERT_NE(again, nullptr);
  EXPECT_NE(again, compose);
}

}  // namespace
}  // namespace mq::webview
