// The suite window shell with stand-ins for the suite proxy, the event
// client, the upload and notification services (their own tests cover
// them): the window, the services the pages reach, the core token and the
// re-emitted events.
#include "suite/shell.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include <signal.h>

#include "core/log.h"
#include "suite/env.h"
#include "support/services.h"
#include "webview/desktop_fixture.h"
#include "webview/single_instance.h"

namespace mq::suite {
namespace {

namespace fs = std::filesystem;
using webview::testing::Scratch;
using webview::testing::WaitUntil;

TEST(SuiteShellTest, CoreTargetPort) {
  const std::pair<const char*, std::optional<int64_t>> cases[] = {
      {"http://127.0.0.1", 80},
      {"http://127.0.0.1/", 80},
      {"http://127.0.0.1:45123", 45123},
      {"http://127.0.0.1:45123/", 45123},
      {"http://127.0.0.1:45123/mail?x=1", 45123},
      {"http://127.0.0.1.example.org", std::nullopt},
      {"http://127.0.0.1:45123.example.org", std::nullopt},
      {"http://127.0.0.1:45123@example.org", std::nullopt},
      {"http://127.0.0.10:45123", std::nullopt},
      {"http://127.0.0.1:", std::nullopt},
      {"http://127.0.0.1:0", std::nullopt},
      {"http://127.0.0.1:65536", std::nullopt},
      {"http://127.0.0.1:123456", std::nullopt},
      {"https://127.0.0.1:45123", std::nullopt},
      {"http://localhost:45123", std::nullopt},
      {"https://mail.example.org", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [target, want] : cases) EXPECT_EQ(coreTargetPort(target), want) << target;
}

// A proxy that cannot be built ends the run before any window; the token
// it was offered shows which targets get the core's.
TEST(SuiteShellTest, ProxyFailureEndsTheRunAndOnlyCoreTargetsGetTheToken) {
  struct Case {
    const char* target;
    std::string want_token;
    bool reads_file;
  } cases[] = {
      {"http://127.0.0.1:45123", "core-token", true},
      {"http://127.0.0.1:45123/", "core-token", true},
      // Another server on loopback is not the core.
      {"http://127.0.0.1:8080", "", true},
      {"http://127.0.0.1.example.org:45123", "", false},
      {"https://mail.example.org/", "", false},
  };
  for (const auto& [target, want_token, reads_file] : cases) {
    SCOPED_TRACE(target);
    int loads = 0;
    std::string offered = "unset";
    ShellParts parts;
    parts.load_info = [&]() -> Result<std::optional<Info>> {
      ++loads;
      return std::optional<Info>(Info{.pid = 1, .port = 45123, .token = "core-token", .started = {}});
    };
    parts.proxy = [&](const std::string&, const std::string&,
                      const std::string& core_token) -> Result<std::shared_ptr<ShellProxy>> {
      offered = core_token;
      return fail("bad address");
    };
    log::Capture logs;
    auto st = runSuiteHosted(App::Mail, target, parts);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "hosted handler: bad address");
    EXPECT_EQ(offered, want_token);
    EXPECT_EQ(loads, reads_file ? 1 : 0) << "the discovery file is read for loopback targets only";
    EXPECT_TRUE(logs.contains(std::string("[suite] MailQuill (hosted mode → ") + target + ") starting")) << logs.text();
  }
}

TEST(SuiteShellTest, MissingDiscoveryFileGivesNoToken) {
  std::string offered = "unset";
  ShellParts parts;
  parts.load_info = []() -> Result<std::optional<Info>> { return std::optional<Info>(); };
  parts.proxy = [&](const std::string&, const std::string&, const std::string& core_token) -> Result<std::shared_ptr<ShellProxy>> {
    offered = core_token;
    return fail("stop here");
  };
  EXPECT_FALSE(runSuiteHosted(App::Mail, "http://127.0.0.1:45123", parts));
  EXPECT_EQ(offered, "");
}

class FakeProxy : public ShellProxy {
 public:
  void Serve(const webview::PageRequest& request, webview::PageWriter& writer) override {
    ++requests;
    if (request.path != "/") {
      writer.Start(404, {{"Content-Type", "text/plain"}});
      return;
    }
    writer.Start(200, {{"Content-Type", "text/html; charset=utf-8"}});
    writer.Write("<!doctype html><title>through the proxy</title><p>suite page</p>");
  }
  std::string Token() override { return "session-token"; }
  std::atomic<int> requests{0};
};

class FakeEvents : public ShellEvents {
 public:
  void Run(Callback on_event) override {
    std::unique_lock lock(mu_);
    callback_ = std::move(on_event);
    running_ = true;
    cv_.notify_all();
    cv_.wait(lock, [&] { return stopped_; });
    running_ = false;
    returned_ = true;
  }
  void Stop() override {
    std::lock_guard lock(mu_);
    stopped_ = true;
    cv_.notify_all();
  }
  // Delivers one event as the stream would.
  bool Fire(const std::string& type, const std::string& data) {
    Callback cb;
    {
      std::unique_lock lock(mu_);
      if (!cv_.wait_for(lock, std::chrono::seconds(30), [&] { return running_; })) return false;
      cb = callback_;
    }
    cb(type, data);
    return true;
  }
  bool returned() {
    std::lock_guard lock(mu_);
    return returned_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  Callback callback_;
  bool running_ = false, stopped_ = false, returned_ = false;
};

TEST(SuiteShellTest, RunsTheMainWindowWithItsServicesAndEvents) {
  Scratch scratch;
  // The launcher entry and icons land in the test's own data folder; no
  // update feed is configured.
  test::ScopedEnv env;
  env.set("XDG_DATA_HOME", (scratch.path() / "share").string());
  env.set("ZQ_UPDATE_FEED_URL", std::nullopt);
  env.set("ZQ_UPDATE_PUBLIC_KEY", std::nullopt);
  auto proxy = std::make_shared<FakeProxy>();
  auto events = std::make_shared<FakeEvents>();
  std::string proxy_args, events_args, upload_args;
  std::atomic<webview::App*> running{nullptr};

  ShellParts parts;
  parts.load_info = []() -> Result<std::optional<Info>> {
    return std::optional<Info>(Info{.pid = 1, .port = 45123, .token = "core-token", .started = {}});
  };
  parts.proxy = [&](const std::string& target, const std::string& slug,
                    const std::string& core_token) -> Result<std::shared_ptr<ShellProxy>> {
    proxy_args = target + " " + slug + " " + core_token;
    return std::shared_ptr<ShellProxy>(proxy);
  };
  parts.events = [&](const std::string& target, std::function<std::string()> token, const std::string& core_token) {
    events_args = target + " " + token() + " " + core_token;
    return std::shared_ptr<ShellEvents>(events);
  };
  parts.upload = [&](const UploadSetup& setup) {
    upload_args = setup.base + " " + setup.token() + " " + setup.core_token + " " + std::to_string(setup.timeout.count());
    webview::Service s;
    s.name = "UploadService";
    s.methods["Ping"] = webview::Method{{}, [](const webview::CallContext&, const json::Value&) -> Result<json::Value> {
                                          return json::Value("pong");
                                        }};
    return s;
  };
  parts.notify = [&](webview::App& app) { running = &app; };
  parts.bridge_payload = [](const std::string& type, const std::string& data) {
    return json::dump(json::Value{{"type", type}, {"raw", data}});
  };
  // The hooks of a further part: told the app and the proxy, each object
  // payload, each runtime-ready of the main window, and the stop after the
  // event client has returned.
  std::mutex hooks_mu;
  std::vector<std::string> hook_events;
  std::atomic<int> ready_count{0};
  std::atomic<int> stopped_after_events{-1};
  std::string hooks_made;
  parts.hooks = [&](App hooked, const std::shared_ptr<ShellProxy>& p) {
    hooks_made = std::string(Key(hooked)) + (p.get() == proxy.get() ? " proxy" : " other");
    ShellHooks h;
    h.on_event = [&](const std::string& type, const json::Value& payload) {
      std::lock_guard lock(hooks_mu);
      hook_events.push_back(type + " " + json::dump(payload));
    };
    h.on_main_ready = [&](webview::App&, const std::shared_ptr<webview::Window>& w) {
      if (w && w->Name() == "main") ++ready_count;
    };
    h.on_stop = [&, events] { stopped_after_events = events->returned() ? 1 : 0; };
    return h;
  };
  parts.tune = [&](webview::AppOptions& o) {
    o.runtime_dir = scratch.path() / "run";
    o.data_dir = scratch.path() / "data";
    o.download_dir = scratch.path() / "downloads";
  };

  log::Capture logs;
  auto result = std::make_shared<std::promise<Status>>();
  auto finished = result->get_future();
  // The shell's thread is its GTK thread; it parks once the run returns
  // (the engine's thread teardown may never end).
  std::thread([result, parts] {
    result->set_value(runSuiteHosted(App::Notes, "http://127.0.0.1:45123/", parts));
    for (;;) ::pause();
  }).detach();

  ASSERT_TRUE(WaitUntil([&] { return running.load() != nullptr; }));
  webview::App& app = *running.load();
  std::shared_ptr<webview::Window> main;
  ASSERT_TRUE(WaitUntil([&] { return (main = app.FindWindow("main")) != nullptr; }));
  ASSERT_TRUE(WaitUntil([&] { return main->Eval("return typeof __zq;").value_or("") == "object"; }));

  EXPECT_EQ(main->Title(), "NoteQuill");
  EXPECT_EQ(main->Eval("return document.title;").value_or(""), "through the proxy");
  EXPECT_GT(proxy->requests.load(), 0);

  // The core target's token reaches the proxy, the event client and the
  // upload service; the session token comes from the proxy.
  EXPECT_EQ(proxy_args, "http://127.0.0.1:45123/ notes core-token");
  EXPECT_EQ(events_args, "http://127.0.0.1:45123/ session-token core-token");
  EXPECT_EQ(upload_args, "http://127.0.0.1:45123 session-token core-token 300");

  // The services of the pages.
  auto call = [&](const std::string& js) { return main->Eval(js).value_or("call failed"); };
  EXPECT_EQ(call("return await __zq.call('SuiteService', 'AppInfo', []);"),
            R"({"app":"notes","name":"NoteQuill","slug":"notes"})");
  EXPECT_EQ(call("return await __zq.call('SuiteService', 'LaunchApp', ['NoteQuill']);"), "self");
  EXPECT_EQ(call("return await __zq.call('SuiteService', 'LaunchApp', ['files']);"),
            "unknown app: unknown app \"files\" (want mail|calendar|notes|contacts|chat)");
  EXPECT_EQ(call("return await __zq.call('UploadService', 'Ping', []);"), "pong");
  EXPECT_EQ(call("try { await __zq.call('WindowService', 'OpenInWindow', []); return 'no'; }"
                 " catch (e) { return /argument/i.test(e.message) ? 'known' : e.message; }"),
            "known")
      << "WindowService is registered (its method checks its arguments)";

  // Each event of the stream reaches the pages as "zq:sse:<type>" with the
  // bridge payload as its one argument.
  ASSERT_EQ(call("window.__got = []; __zq.on('zq:sse:chat_message', e => window.__got.push(e.data)); return null;"),
            nullptr);
  ASSERT_TRUE(events->Fire("chat_message", R"({"id":7})"));
  ASSERT_TRUE(WaitUntil([&] { return call("return window.__got.length;") == 1; }));
  EXPECT_EQ(call("return window.__got[0];"),
            json::Value::array({R"({"type":"chat_message","raw":"{\"id\":7}"})"}));

  // Only payloads that are one JSON object reach the hook; every event
  // reaches the pages.
  ASSERT_EQ(call("window.__all = 0; for (const t of ['new_message', 'labels_changed', 'sync_progress'])"
                 " __zq.on('zq:sse:' + t, () => window.__all++); return null;"),
            nullptr);
  ASSERT_TRUE(events->Fire("new_message", "[1,2]"));
  ASSERT_TRUE(events->Fire("labels_changed", ""));
  ASSERT_TRUE(events->Fire("sync_progress", R"({"email":"a@example.org","done":3})"));
  ASSERT_TRUE(WaitUntil([&] { return call("return window.__all;") == 3; }));
  {
    std::lock_guard lock(hooks_mu);
    EXPECT_EQ(hook_events, (std::vector<std::string>{R"(chat_message {"id":7})",
                                                     R"(sync_progress {"email":"a@example.org","done":3})"}));
  }
  EXPECT_EQ(hooks_made, "notes proxy");

  // Each load of the main page is a runtime-ready.
  ASSERT_TRUE(WaitUntil([&] { return ready_count.load() >= 1; }));
  const int before_reload = ready_count.load();
  main->SetAddress("/");
  EXPECT_TRUE(WaitUntil([&] { return ready_count.load() > before_reload; }));
  ASSERT_TRUE(WaitUntil([&] { return main->Eval("return typeof __zq;").value_or("") == "object"; }));

  // The app's identity: its app id as window class, its launcher entry, and
  // the update service the pages ask (idle without a feed).
  const std::string aumid = "Orvane.MailQuillSuite.NoteQuill";
  EXPECT_NE(webview::testing::Xprop(main->Xid(), "WM_CLASS").find("\"" + aumid + "\""), std::string::npos)
      << webview::testing::Xprop(main->Xid(), "WM_CLASS");
  EXPECT_TRUE(fs::exists(scratch.path() / "share/applications" / (aumid + ".desktop")));
  auto update_status = json::parse_first(call("return await __zq.call('UpdateService', 'Status', []);").get<std::string>());
  ASSERT_TRUE(update_status);
  EXPECT_EQ(update_status->value("status", ""), "idle");

  // A second launch of the same app hands over to this one.
  auto second = webview::SingleInstance::Acquire(IdentityOf(App::Notes).SingleID, scratch.path() / "run", {});
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ((*second)->outcome(), webview::SingleInstance::Outcome::HandedOff);
  EXPECT_TRUE(WaitUntil([&] { return logs.contains("[suite] second instance launch — focusing"); })) << logs.text();

  // Quitting ends the run and stops the event client.
  app.Quit();
  ASSERT_EQ(finished.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  auto st = finished.get();
  EXPECT_TRUE(st) << st.error().message();
  EXPECT_TRUE(events->returned());
  EXPECT_EQ(stopped_after_events.load(), 1) << "the hooks stop after the event client";
}

// A release key that is set but unusable stops the start before any window.
TEST(SuiteShellTest, BadReleaseKeyEndsTheRun) {
  test::ScopedEnv env;
  Scratch scratch;
  env.set("XDG_DATA_HOME", (scratch.path() / "share").string());
  env.set("ZQ_UPDATE_FEED_URL", "https://updates.example.org/feed.json");
  env.set("ZQ_UPDATE_PUBLIC_KEY", "dG9vLXNob3J0");
  ShellParts parts;
  parts.proxy = [](const std::string&, const std::string&, const std::string&) -> Result<std::shared_ptr<ShellProxy>> {
    return std::shared_ptr<ShellProxy>(std::make_shared<FakeProxy>());
  };
  bool created = false;
  parts.tune = [&](webview::AppOptions&) { created = true; };
  auto st = runSuiteHosted(App::Mail, "https://mail.example.org", parts);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "updater: bad embedded public key");
  EXPECT_FALSE(created);
}

// The entry's hosted and local mode bodies up to the shell, whose proxy is
// refused here: the log file of the app, the core started for local mode
// and its token offered to the proxy. The core is the real program.
TEST(SuiteModeTest, HostedAndLocalModeBodies) {
  mq::test::TempDir tmp;
  test::ScopedEnv env;
  env.set("XDG_CONFIG_HOME", (tmp / "config").string());
  env.set("HOME", tmp.path().string());
  env.set("ZQ_SUITE_DIR", (tmp / "suite").string());
  env.set("MQ_CORE_IDLE_MS", "5000");
  env.set("MQ_CORE_WATCH_MS", "100");
  env.set("SETUP_PATH", (tmp / "setup.json").string());
  env.set("DBCONFIG_PATH", (tmp / "dbconfig.json").string());
  const fs::path data = tmp / "config/MailQuill";

  std::string offered;
  ShellParts parts;
  parts.proxy = [&](const std::string& target, const std::string& slug,
                    const std::string& core_token) -> Result<std::shared_ptr<ShellProxy>> {
    offered = target + " " + slug + " " + core_token;
    return fail("refused here");
  };

  EXPECT_EQ(runHostedMode(App::Contacts, "https://mail.example.org", parts), 1);
  EXPECT_EQ(offered, "https://mail.example.org contacts ");
  const std::string contacts_log = mq::test::read_file(data / "contacts.log");
  EXPECT_NE(contacts_log.find("[suite] ContactQuill (hosted mode → https://mail.example.org) starting"), std::string::npos)
      << contacts_log;
  EXPECT_NE(contacts_log.find("[suite] hosted mode failed: hosted handler: refused here\n"), std::string::npos)
      << contacts_log;

  EXPECT_EQ(runLocalMode(App::Notes, parts, MQ_DESKTOP_BIN), 1);
  auto info = LoadInfo();
  ASSERT_TRUE(info && *info) << mq::test::read_file(data / "mail.log");
  const Info core = **info;
  ::kill(static_cast<pid_t>(core.pid), SIGKILL);
  EXPECT_EQ(offered, Addr(core) + " notes " + core.token);
  const std::string notes_log = mq::test::read_file(data / "notes.log");
  for (const std::string& line : {"[suite] NoteQuill (local mode → core " + Addr(core) + ") starting",
                                  "[suite] NoteQuill (hosted mode → " + Addr(core) + ") starting",
                                  std::string("[suite] local mode failed: hosted handler: refused here\n")}) {
    EXPECT_NE(notes_log.find(line), std::string::npos) << line << "\n" << notes_log;
  }
}

TEST(SuiteModeTest, LocalModeEndsWhenNoCoreComesUp) {
  mq::test::TempDir tmp;
  test::ScopedEnv env;
  env.set("XDG_CONFIG_HOME", (tmp / "config").string());
  env.set("ZQ_SUITE_DIR", (tmp / "suite").string());
  ShellParts parts;
  bool proxied = false;
  parts.proxy = [&](const std::string&, const std::string&, const std::string&) -> Result<std::shared_ptr<ShellProxy>> {
    proxied = true;
    return fail("unexpected");
  };
  EXPECT_EQ(runLocalMode(App::Calendar, parts, tmp / "missing-program"), 1);
  EXPECT_FALSE(proxied);
  const std::string log = mq::test::read_file(tmp / "config/MailQuill/calendar.log");
  EXPECT_NE(log.find("[suite] local core: spawn core: "), std::string::npos) << log;
}

}  // namespace
}  // namespace mq::suite
