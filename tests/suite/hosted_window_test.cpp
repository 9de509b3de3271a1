// A suite window of the calendar app through the hosted-instance proxy to
// the real local core: the sign-in page, a sign-in, and the calendar start
// page. Runs on the shared virtual display.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "core/json.h"
#include "suite/hosted_proxy.h"
#include "suite/local_core_process.h"
#include "suite/shell.h"
#include "support/services.h"
#include "webview/desktop_fixture.h"

namespace mq::suite::hosted {
namespace {

using webview::testing::Scratch;
using webview::testing::WaitUntil;

class QuietEvents : public ShellEvents {
 public:
  void Run(Callback) override { stopped_.get_future().wait(); }
  void Stop() override {
    std::call_once(once_, [&] { stopped_.set_value(); });
  }

 private:
  std::once_flag once_;
  std::promise<void> stopped_;
};

TEST(HostedWindow, SignInAndCalendarThroughTheProxy) {
  auto imap = mq::test::imap();
  ASSERT_TRUE(imap);
  testing::LocalCoreProcess core;
  ASSERT_NO_FATAL_FAILURE(core.Start(MQ_DESKTOP_BIN, *imap));
  Scratch scratch;
  std::atomic<webview::App*> running{nullptr};

  ShellParts parts;
  const Info info = core.info;
  parts.load_info = [info]() -> Result<std::optional<Info>> { return std::optional<Info>(info); };
  parts.proxy = NewShellProxy;
  parts.events = [](const std::string&, std::function<std::string()>, const std::string&) {
    return std::shared_ptr<ShellEvents>(std::make_shared<QuietEvents>());
  };
  parts.upload = [](const UploadSetup&) {
    webview::Service s;
    s.name = "UploadService";
    return s;
  };
  parts.notify = [&](webview::App& app) { running = &app; };
  parts.bridge_payload = [](const std::string&, const std::string& data) { return data; };
  parts.tune = [&](webview::AppOptions& o) {
    o.runtime_dir = scratch.path() / "run";
    o.data_dir = scratch.path() / "data";
    o.download_dir = scratch.path() / "downloads";
  };

  auto result = std::make_shared<std::promise<Status>>();
  auto finished = result->get_future();
  // The shell's thread is its GTK thread; it parks once the run returns.
  std::thread([result, parts, target = core.url()] {
    result->set_value(runSuiteHosted(App::Calendar, target, parts));
    for (;;) ::pause();
  }).detach();

  ASSERT_TRUE(WaitUntil([&] { return running.load() != nullptr; }));
  webview::App& app = *running.load();
  std::shared_ptr<webview::Window> main;
  ASSERT_TRUE(WaitUntil([&] { return (main = app.FindWindow("main")) != nullptr; }));
  auto eval = [&](const std::string& js) { return main->Eval(js).value_or("eval failed"); };

  // Signed out: "/" shows the sign-in page, which knows the start route.
  ASSERT_TRUE(WaitUntil([&] { return eval("return window.__zqSuiteStartRoute || '';") == "/calendar"; }));
  // The loader adds the proxy's bridge script after the page's own head.
  EXPECT_TRUE(WaitUntil([&] { return eval("return typeof window.zqSuiteLaunch;") == "function"; }));
  (void)main->Snapshot(scratch.path() / "signin.png");

  // Sign in from the page, then go to "/" again: the start page follows.
  json::Value body = json::Value::object();
  body["email"] = imap->user1;
  body["password"] = imap->password1;
  EXPECT_EQ(eval("const r = await fetch('/api/auth/login', {method: 'POST', headers: {'Content-Type': "
                 "'application/json'}, body: " +
                 json::dump(json::Value(json::dump(body))) + "}); return r.status;"),
            200);
  ASSERT_TRUE(WaitUntil([&] { return LoadSession().value_or(std::nullopt).has_value(); }));
  eval("window.location.href = '/'; return null;");
  ASSERT_TRUE(WaitUntil([&] { return eval("return location.pathname;") == "/calendar"; }));
  ASSERT_TRUE(WaitUntil([&] { return eval("return document.readyState;") == "complete"; }));
  EXPECT_EQ(eval("return window.ZQ_DESKTOP === true || typeof ZQ_DESKTOP === 'undefined';"), true);
  const auto shot = scratch.path() / "calendar.png";
  ASSERT_TRUE(main->Snapshot(shot));
  EXPECT_GT(std::filesystem::file_size(shot), 1000u);
  if (const char* keep = std::getenv("MQ_KEEP_SCREENSHOT")) std::filesystem::copy_file(shot, keep, std::filesystem::copy_options::overwrite_existing);

  app.Quit();
  ASSERT_EQ(finished.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  auto st = finished.get();
  EXPECT_TRUE(st) << st.error().message();
}

}  // namespace
}  // namespace mq::suite::hosted
