/*
 * Checks what NewDesktop does before it hands over an app, and how that app then serves and stops.
 * Most tests pass in a RecordingServices, which logs start-up calls or fails on request, and
 * compare its record with the expected sequence. Timing is steered through AppOptions: short
 * delays and limits, or a GateSleeper that holds waits until the test releases them. Stop may
 * return while a task still runs; app->reset() is the step that waits for it. Two tests put the
 * handler behind a real http::Server on a loopback port.
 */
#include "server/app.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <thread>

#include "core/log.h"
#include "http/client.h"
#include "http/server.h"
#include "server/fixture.h"

namespace mq::server {
namespace {

using namespace std::chrono_literals;
using testing::Call;
using testing::FakeServices;
using testing::run;
using testing::ScopedEnv;

// Records the order of start-up and background calls.
class RecordingServices : public FakeServices {
 public:
  // The call is noted before the error is looked at, so a failed connection still appears in the
  // record. An empty connect_error means success.
  Status Connect(const config::Config&) override {
    note("Connect");
    if (!connect_error.empty()) return fail(connect_error);
    return ok();
  }
  void ConfigurePush(const config::Config&) override { note("ConfigurePush"); }
  void StartHeartbeat(TaskRunner&, const config::Config&) override { note("StartHeartbeat"); }
  void StartRelayDrain(TaskRunner&) override { note("StartRelayDrain"); }
  void StartOwnershipReconciler(TaskRunner&, const config::Config&) override { note("StartOwnershipReconciler"); }
  void StartIdleLoopsForAllUsers(const config::Config&) override { note("StartIdleLoopsForAllUsers"); }
  void StartSearchIndexer(TaskRunner&) override { note("StartSearchIndexer"); }
  Result<int64_t> RequeueOrphanedJobs() override {
    note("RequeueOrphanedJobs");
    return 3;
  }
  // Always fails, to show that start-up logs this error and carries on: StartRelayDrain and
  // StartSearchIndexer still follow.
  Result<int64_t> RequeueStaleScheduled() override {
    note("RequeueStaleScheduled");
    return fail("db down");
  }
  // Returns at once unless slow_outbox is set. A slow round raises one flag at each end, which
  // lets a test tell whether Stop came back in the middle of it.
  void OutboxRound(std::stop_token) override {
    if (slow_outbox) {
      outbox_round_started = true;
      // Ignores the stop request on purpose.
      std::this_thread::sleep_for(600ms);
      outbox_round_finished = true;
    }
  }
  void note(std::string s) {
    std::lock_guard lock(mu);
    calls.push_back(std::move(s));
  }
  std::vector<std::string> recorded() {
    std::lock_guard lock(mu);
    return calls;
  }

  // connect_error and slow_outbox are plain members read without a lock, so set them before
  // NewDesktop gets the object.
  std::string connect_error;
  bool slow_outbox = false;
  std::atomic<bool> outbox_round_started{false};
  std::atomic<bool> outbox_round_finished{false};
  std::vector<std::string> calls;
};

TEST(NewDesktopTest, DatabaseFailureStopsStartUp) {
  auto cfg = testing::good_config();
  auto svc = std::make_shared<RecordingServices>();
  svc->connect_error = "connection refused";
  auto app = NewDesktop(cfg, "", svc);
  ASSERT_FALSE(app);
  EXPECT_EQ(app.error().message(), "database: connection refused");
  EXPECT_EQ(svc->recorded(), std::vector<std::string>{"Connect"});
}

// The secret needs at least 32 bytes, so 32 pass and 31 do not, and the built-in default is turned
// down as well.
TEST(NewDesktopTest, SigningSecretCheck) {
  struct Case {
    std::string secret;
    bool accepted;
  } cases[] = {
      {std::string(32, 'x'), true},
      {std::string(31, 'x'), false},
      // Bytes, not characters: 11 three-byte characters are 33 bytes.
      {"\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC"
       "\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC", true},
      {config::kDefaultJWTSecret, false},
  };
  for (const auto& c : cases) {
    auto cfg = testing::good_config();
    cfg.JWTSecret = c.secret;
    auto svc = std::make_shared<RecordingServices>();
    auto app = NewDesktop(cfg, "", svc);
    EXPECT_EQ(app.has_value(), c.accepted) << c.secret.size();
    if (c.accepted) {
      (*app)->Stop();
      continue;
    }
    EXPECT_TRUE(app.error().message().starts_with("refusing to start: ")) << app.error().message();
    // The database was opened; nothing after the check ran.
    EXPECT_EQ(svc->recorded(), std::vector<std::string>{"Connect"});
    EXPECT_TRUE(svc->ran_migrations().empty());
  }
}

// Three migrations run in a fixed order before NewDesktop returns; two more follow in the
// background after migration_delay, here cut to 1 ms so that the test can see them.
TEST(NewDesktopTest, StartUpOrderAndMigrations) {
  auto cfg = testing::good_config();
  auto svc = std::make_shared<RecordingServices>();
  AppOptions opts;
  opts.migration_delay = 1ms;
  log::Capture logs;
  auto app = NewDesktop(cfg, "", svc, opts);
  ASSERT_TRUE(app);
  EXPECT_EQ(svc->recorded(), (std::vector<std::string>{
                                 "Connect", "ConfigurePush", "StartHeartbeat", "StartOwnershipReconciler",
                                 "RequeueOrphanedJobs", "StartIdleLoopsForAllUsers", "RequeueStaleScheduled",
                                 "StartRelayDrain", "StartSearchIndexer"}));
  EXPECT_TRUE(logs.contains("[outbox] requeued 3 orphaned jobs from previous run"));
  EXPECT_TRUE(logs.contains("[scheduler] failed to requeue stale jobs: db down"));
  auto m = svc->ran_migrations();
  // At least three, not exactly three: with a delay of 1 ms a background migration may already
  // have run by now.
  ASSERT_GE(m.size(), 3u);
  EXPECT_EQ(std::vector<std::string>(m.begin(), m.begin() + 3),
            (std::vector<std::string>{"backfill_message_mailboxes_is_current", "backfill_chat_attachment_html",
                                      "backfill_chat_attachment_img_dims"}));
  for (int i = 0; i < 500 && svc->ran_migrations().size() < 5; ++i) std::this_thread::sleep_for(2ms);
  m = svc->ran_migrations();
  ASSERT_EQ(m.size(), 5u);
  // The two delayed migrations may finish in either order, so only the tail is sorted.
  std::sort(m.begin() + 3, m.end());
  EXPECT_EQ(m[3], "backfill_chat_body_html");
  EXPECT_EQ(m[4], "normalize_calendar_colors");
  EXPECT_TRUE((*app)->has_outbox_worker());
  EXPECT_TRUE((*app)->has_scheduler_worker());
  (*app)->Stop();
  EXPECT_TRUE(logs.contains("[outbox] worker stopped gracefully"));
  EXPECT_TRUE(logs.contains("[scheduler] worker stopped gracefully"));
}

// Every wait lasts until the test opens the gate or the waiter is stopped;
// waits of `watched` length are counted when they end.
class GateSleeper : public Sleeper {
 public:
  explicit GateSleeper(std::chrono::milliseconds watched) : watched_(watched) {}
  // The duration is compared, never waited out. The wait ends when open_ is set or a stop is
  // requested, and the stop wins: with both true the result is false, which tells the caller not
  // to go on.
  bool sleep_for(std::chrono::milliseconds d, std::stop_token stop) override {
    std::unique_lock lk(mu_);
    cv_.wait(lk, stop, [&] { return open_; });
    if (d == watched_) ++ended_;
    // Sleepers and wait_ended share one condition variable, so notify_all is needed; notify_one
    // might wake another sleeper and leave the test waiting.
    cv_.notify_all();
    return !stop.stop_requested();
  }
  void open() {
    std::lock_guard lk(mu_);
    open_ = true;
    cv_.notify_all();
  }
  bool wait_ended(int n) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, 30s, [&] { return ended_ >= n; });
  }

 private:
  std::chrono::milliseconds watched_;
  std::mutex mu_;
  std::condition_variable_any cv_;
  bool open_ = false;
  int ended_ = 0;
};

// Stops the app while both delayed migrations are held at the gate, then opens it. Each held wait
// must report the stop, so neither migration may run.
TEST(NewDesktopTest, StopEndsTheDelayedMigrationsStillWaiting) {
  auto cfg = testing::good_config();
  auto svc = std::make_shared<RecordingServices>();
  AppOptions opts;
  // The length serves as a tag, since GateSleeper counts only waits of exactly this length. The
  // test does not spend this time, because the gate ignores durations.
  opts.migration_delay = 1234ms;
  auto gate = std::make_shared<GateSleeper>(opts.migration_delay);
  opts.sleeper = gate;
  log::Capture logs;
  auto app = NewDesktop(cfg, "", svc, opts);
  ASSERT_TRUE(app);
  (*app)->Stop();
  gate->open();  // a delay that Stop had not ended would now lead to its migration
  // Two is the number of delayed migrations: five in all, three of which run during start-up.
  ASSERT_TRUE(gate->wait_ended(2));
  app->reset();  // waits for every task
  EXPECT_EQ(svc->ran_migrations().size(), 3u);
}

// A web node connects, sets up push and starts the relay drain and heartbeat, but requeues nothing
// and has no workers. Stop is called twice because a second call must do no harm.
TEST(NewDesktopTest, WebNodeRunsNoQueueWorkers) {
  ScopedEnv role("CLUSTER_ROLE", "web");
  auto cfg = testing::good_config();
  auto svc = std::make_shared<RecordingServices>();
  log::Capture logs;
  auto app = NewDesktop(cfg, "", svc);
  ASSERT_TRUE(app);
  EXPECT_EQ(Cluster().Role, "web");
  EXPECT_EQ(svc->recorded(),
            (std::vector<std::string>{"Connect", "ConfigurePush", "StartRelayDrain", "StartHeartbeat"}));
  EXPECT_FALSE((*app)->has_outbox_worker());
  EXPECT_FALSE((*app)->has_scheduler_worker());
  (*app)->Stop();
  (*app)->Stop();
  // The shortened text matches both "worker stopped gracefully" and "worker stop timed out", so
  // neither may appear.
  EXPECT_FALSE(logs.contains("worker stop"));
}

// The round sleeps 600 ms and the limit is 50 ms, so Stop should return with roughly 550 ms of the
// round left. Waiting for outbox_round_started first makes sure that Stop meets a round in
// progress.
TEST(NewDesktopTest, StopKeepsToItsLimitWithASlowWorker) {
  auto cfg = testing::good_config();
  auto svc = std::make_shared<RecordingServices>();
  svc->slow_outbox = true;
  AppOptions opts;
  opts.worker_stop_limit = 50ms;
  log::Capture logs;
  auto app = NewDesktop(cfg, "", svc, opts);
  ASSERT_TRUE(app);
  while (!svc->outbox_round_started) std::this_thread::sleep_for(1ms);
  (*app)->Stop();
  // Stop gave up on the outbox worker while its round was still running.
  EXPECT_FALSE(svc->outbox_round_finished);
  EXPECT_TRUE(logs.contains("[outbox] worker stop timed out after 50ms")) << logs.text();
  EXPECT_TRUE(logs.contains("[scheduler] worker stopped gracefully"));
  app->reset();  // waits for the round to end
  EXPECT_TRUE(svc->outbox_round_finished);
}

// The header depends on the configured origin, not on how the request arrived. Of the three, only
// the lower-case https origin is expected to bring it.
TEST(NewDesktopTest, TransportSecurityHeaderFollowsTheOrigin) {
  for (const char* origin : {"https://mail.example", "http://mail.example", "HTTPS://mail.example"}) {
    auto cfg = testing::good_config();
    cfg.Origin = origin;
    auto app = NewDesktop(cfg, "", std::make_shared<FakeServices>());
    ASSERT_TRUE(app);
    auto res = run((*app)->Handler, Call{"GET", "/api/version"});
    EXPECT_EQ(res.headers().has("Strict-Transport-Security"), std::string_view(origin) == "https://mail.example")
        << origin;
    (*app)->Stop();
  }
}

// Sends requests through a real socket to see the whole chain at work. The 403 rows are turned
// away by the origin check, while the same-origin GET passes it and gets 405 for its method.
TEST(NewDesktopTest, ServedOverLoopback) {
  auto cfg = testing::good_config();
  auto app = NewDesktop(cfg, "", std::make_shared<FakeServices>());
  ASSERT_TRUE(app);
  // The server's callbacks hold this reference. The app is declared before the server and so
  // destroyed after it, which keeps the reference valid.
  App& a = **app;
  http::ServerOptions opt;
  opt.body_limit = [&a](std::string_view m, std::string_view p) { return a.body_limit(m, p); };
  http::Server server(a.Handler, opt);
  auto port = server.start();
  ASSERT_TRUE(port);
  struct Case {
    const char* method;
    const char* target;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
  } cases[] = {
      {"GET", "/api/version", {}, 200},
      {"HEAD", "/api/version", {}, 200},
      {"POST", "/api/labels/create", {{"Origin", "http://evil.example"}}, 403},
      {"GET", "/missing", {}, 404},
      {"GET", "/api/messages/star", {{"Cookie", "authToken=u@example.com"}, {"Sec-Fetch-Site", "same-origin"}}, 405},
      // Without fetch metadata a read with the session shows its origin.
      {"GET", "/api/messages/star", {{"Cookie", "authToken=u@example.com"}}, 403},
  };
  for (const auto& c : cases) {
    auto r = test::fetch(*port, c.method, c.target, c.headers);
    ASSERT_TRUE(r) << c.target;
    EXPECT_EQ(r->status, c.status) << c.target;
    EXPECT_EQ(r->header("X-Frame-Options"), "DENY") << c.target;
    EXPECT_EQ(r->count("X-Content-Type-Options"), 1) << c.target;
    EXPECT_EQ(r->header("Cache-Control"), "no-cache, no-store, must-revalidate") << c.target;
  }
  server.stop(1s);
  a.Stop();
}

// A stranger's upload to a route behind the session check is answered from
// its head; a DNS-rebinding page gets 421 there too.
TEST(NewDesktopTest, StrangersAreRefusedBeforeTheirBody) {
  auto cfg = testing::good_config();
  AppOptions opts;
  auto app = NewDesktop(cfg, "", std::make_shared<FakeServices>(), opts);
  ASSERT_TRUE(app);
  App& a = **app;
  http::ServerOptions opt;
  opt.body_limit = [&a](std::string_view m, std::string_view p) { return a.body_limit(m, p); };
  opt.early_answer = [&a](const http::Request& q, http::Response& s) { return a.early_answer(q, s); };
  http::Server server(a.Handler, opt);
  auto port = server.start();
  ASSERT_TRUE(port);
  // The port is known only once the server has started. The app shares listen_port with opts, so
  // storing it here lets the Host check tell this server's address from the same name on another
  // port.
  opts.listen_port->store(*port);
  const std::string host = "127.0.0.1:" + std::to_string(*port);
  struct Case {
    std::string head;
    int status;  // 0 = not answered before the body
  } cases[] = {
      {"POST /api/files/upload HTTP/1.1\r\nHost: " + host, 401},
      {"POST /api/messages/star HTTP/1.1\r\nHost: " + host, 401},
      {"POST /api/files/upload HTTP/1.1\r\nHost: rebind.evil.example:" + std::to_string(*port), 421},
      {"POST /api/files/upload HTTP/1.1\r\nHost: " + host + "\r\nOrigin: http://evil.example", 403},
      // Every route with a body: API keys are looked up, open routes get
      // the Host and origin checks, all before the body.
      {"POST /api/chat/bot/upload HTTP/1.1\r\nHost: " + host, 401},
      {"POST /api/chat/bot/upload HTTP/1.1\r\nHost: " + host + "\r\nX-API-Key: bad", 401},
      {"POST /api/auth/login HTTP/1.1\r\nHost: rebind.evil.example:" + std::to_string(*port), 421},
      {"POST /api/auth/login HTTP/1.1\r\nHost: " + host + "\r\nOrigin: http://evil.example", 403},
      {"POST /api/auth/login HTTP/1.1\r\nHost: " + host + "\r\nHost: " + host, 400},
      // Over the route's limit: sign-in takes 1 MiB, a route without a body 64 KiB.
      {"POST /api/auth/login HTTP/1.1\r\nHost: " + host, 413},
      {"POST /api/version HTTP/1.1\r\nHost: " + host, 413},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.head);
    test::Conn conn(*port);
    // Announces 60 MiB (62914560 bytes) but sends none of it, so an answer can only have been made
    // from the head. The same length puts the last two rows over their limits and yields 413.
    ASSERT_TRUE(conn.send(c.head + "\r\nContent-Type: multipart/form-data; boundary=x\r\n"
                                   "Content-Length: 62914560\r\n\r\n"));
    auto r = conn.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
    // The chain answered (the server's own 413 carries no page headers).
    if (c.status != 413) {
      EXPECT_EQ(r->header("X-Frame-Options"), "DENY");
    }
    EXPECT_TRUE(conn.closed_by_peer());
  }
  // With a session cookie, and on open routes, the head alone decides nothing.
  http::Request head;
  head.set_method("POST");
  head.set_target("/api/files/upload");
  head.set_header("Host", host);
  http::Response res;
  head.set_header("Cookie", "authToken=u@example.com");
  EXPECT_FALSE(a.early_answer(head, res));
  http::Request open;
  open.set_method("POST");
  open.set_target("/api/auth/login");
  open.set_header("Host", host);
  EXPECT_FALSE(a.early_answer(open, res));
  http::Request keyed;
  keyed.set_method("POST");
  keyed.set_target("/api/chat/bot/upload");
  keyed.set_header("Host", host);
  keyed.set_header("X-API-Key", "good");
  EXPECT_FALSE(a.early_answer(keyed, res));
  // Limits go by method and route together: under /api/chat/bot the upload gets its own limit and
  // send the ordinary open one, while a GET gets the no-body limit even for /api/labels.
  EXPECT_EQ(a.body_limit("POST", "/api/chat/bot/upload"), kUploadBodyLimit);
  EXPECT_EQ(a.body_limit("POST", "/api/auth/login"), kOpenBodyLimit);
  EXPECT_EQ(a.body_limit("POST", "/api/chat/bot/send"), kOpenBodyLimit);
  EXPECT_EQ(a.body_limit("POST", "/api/labels/create"), kSessionBodyLimit);
  EXPECT_EQ(a.body_limit("GET", "/api/labels"), kNoBodyLimit);
  EXPECT_EQ(a.body_limit("POST", "/api/version"), kNoBodyLimit);
  server.stop(1s);
  a.Stop();
}

}  // namespace
}  // namespace mq::server
