// The first-run chooser's window on the display: its name, title and fixed
// size, a choice made through the page, and a window closed without one.
#include <gtest/gtest.h>
#include <unistd.h>

#include <future>
#include <thread>

#include "core/log.h"
#include "suite/env.h"
#include "suite/first_run_window.h"
#include "support/services.h"
#include "webview/desktop_fixture.h"

namespace mq::suite {
namespace {

using namespace std::chrono_literals;
using webview::testing::EventLog;
using webview::testing::Xprop;

// The chooser run on a GTK thread of its own; the test drives its window.
class Chooser {
 public:
  // Returns once the window is shown or the chooser has returned without showing one, so a test
  // can read `window` straight away; null then means no window came up. The local promise is
  // captured by reference, which holds because it is fulfilled once and the constructor waits for
  // that.
  explicit Chooser(const std::filesystem::path& scratch) {
    std::promise<void> shown;
    auto shown_f = shown.get_future();
    thread_ = std::thread([this, scratch, &shown] {
      ChooserOptions o;
      o.data_dir = scratch / "webview";
      o.on_shown = [this, &shown](webview::App&, std::shared_ptr<webview::Window> w) {
        window = w;
        // Subscribed before the constructor is released, so a page that loads early is still
        // recorded and a later WaitCount(1) finds it.
        w->On(webview::Event::RuntimeReady, [this](const webview::WindowEvent& ev) { ready.Add(ev); });
        shown.set_value();
      };
      runFirstRunChooser(App::Mail, o);
      // Without a window on_shown never fulfilled the promise, and the constructor would wait for
      // ever. The condition matters: fulfilling a promise twice throws.
      if (!window) shown.set_value();
      returned_.set_value();
      // The engine's per-thread teardown may wait for ever: park the thread.
      for (;;) ::pause();
    });
    shown_f.wait();
    returned_f_ = returned_.get_future();
  }
  // The thread never ends, so a join would hang, and destroying a std::thread that is still
  // joinable terminates the program.
  ~Chooser() { thread_.detach(); }
  // Waiting does not consume the result, so this may be called again; false means the limit passed
  // first.
  bool WaitReturned(std::chrono::seconds limit = 60s) {
    return returned_f_.wait_for(limit) == std::future_status::ready;
  }

  std::shared_ptr<webview::Window> window;
  EventLog ready;

 private:
  std::promise<void> returned_;
  std::future<void> returned_f_;
  std::thread thread_;
};

// An unset and an empty variable both fall back to "screenshots" under the working directory.
// Directories that already exist are no error.
std::filesystem::path ScreenshotDir() {
  const char* env = std::getenv("MQ_SCREENSHOT_DIR");
  std::filesystem::path dir = env && *env ? std::filesystem::path(env) : std::filesystem::current_path() / "screenshots";
  std::filesystem::create_directories(dir);
  return dir;
}

TEST(FirstRunWindow, ChoosingLocalThroughThePageWritesTheSuiteFileAndEnds) {
  mq::test::TempDir dir;
  test::ScopedEnv env;
  // Set before the chooser's thread starts, since changing the environment while another thread
  // reads it is a data race.
  env.set("ZQ_SUITE_DIR", (dir.path() / "suite").string());
  log::Capture logs;
  Chooser chooser(dir.path());
  ASSERT_TRUE(chooser.window) << logs.text();
  auto w = chooser.window;
  ASSERT_TRUE(chooser.ready.WaitCount(1)) << "the chooser page did not load";

  EXPECT_EQ(w->Name(), "firstrun");
  EXPECT_EQ(w->Title(), "MailQuill — Get Started");
  EXPECT_NE(Xprop(w->Xid(), "_NET_WM_NAME").find("\"MailQuill — Get Started\""), std::string::npos)
      << Xprop(w->Xid(), "_NET_WM_NAME");
  // The toolkit may settle the size hints after the window is mapped.
  std::string hints;
  // A fixed size shows as equal minimum and maximum hints. Each poll reads both afresh, and the
  // last reading is kept for the failure message.
  EXPECT_TRUE(webview::testing::WaitUntil([&] {
    hints = Xprop(w->Xid(), "WM_NORMAL_HINTS");
    return hints.find("program specified minimum size: 560 by 640") != std::string::npos &&
           hints.find("program specified maximum size: 560 by 640") != std::string::npos;
  }, 30s)) << hints;

  auto heading = w->Eval("return document.querySelector('h1').textContent;");
  ASSERT_TRUE(heading) << heading.error().message();
  EXPECT_EQ(*heading, "Welcome to MailQuill Suite");
  EXPECT_TRUE(w->Snapshot(ScreenshotDir() / "first-run-window.png"));

  auto clicked = w->Eval(
      "document.querySelector('input[value=\"local\"]').click();"
      "document.getElementById('continue').click(); return true;");
  ASSERT_TRUE(clicked) << clicked.error().message();
  ASSERT_TRUE(chooser.WaitReturned()) << "the chooser did not end after the choice";
  EXPECT_EQ(mq::test::read_file(dir.path() / "suite" / "suite.json"),
            "{\n  \"connection\": {\n    \"mode\": \"local\",\n    \"instance_url\": \"\"\n  }\n}\n");
  EXPECT_TRUE(logs.contains("[suite] first-run choice: local — exiting for restart\n")) << logs.text();
}

TEST(FirstRunWindow, ClosingTheWindowWithoutAChoiceWritesNothing) {
  mq::test::TempDir dir;
  test::ScopedEnv env;
  env.set("ZQ_SUITE_DIR", (dir.path() / "suite").string());
  log::Capture logs;
  Chooser chooser(dir.path());
  ASSERT_TRUE(chooser.window) << logs.text();
  ASSERT_TRUE(chooser.ready.WaitCount(1));
  chooser.window->Close();
  // The file can only be checked once the chooser has returned; an earlier look could miss a late
  // write.
  ASSERT_TRUE(chooser.WaitReturned()) << "the chooser did not end when its window closed";
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "suite" / "suite.json"));
  EXPECT_FALSE(logs.contains("first-run choice")) << logs.text();
  EXPECT_FALSE(logs.contains("[suite] first-run: ")) << logs.text();
}

}  // namespace
}  // namespace mq::suite
