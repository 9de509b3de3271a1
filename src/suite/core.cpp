/*
 * Runs the shared background server and gives windows the means to find, start and keep it.
 * EnsureRunning reads the discovery record with LoadInfo, probes it with Alive and, when nothing
 * answers, spawns a process in which Run listens and publishes a new record through writeInfo.
 * KeepAlive then sends pings that pass the gate like other requests. The gate's last-activity time
 * is the state that request handlers and the idle watchdog share. Run depends on its order:
 * environment before configuration, listening before the record is written.
 */
#include "suite/core.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

#include "config/config.h"
#include "core/crypto.h"
#include "core/files.h"
#include "core/log.h"
#include "core/os.h"
#include "http/server.h"
#include "httpclient/httpclient.h"
#include "server/app.h"
#include "server/module_services.h"
#include "suite/suite_files.h"

namespace mq::suite {

namespace core_detail {

constexpr std::string_view kOkBody = "{\"ok\":true}";

int64_t unix_ms(const Clock& clock) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(clock.now().utc.time_since_epoch()).count();
}

// GET `path` on the core of `info` with its token, directly (no proxy).
Result<httpclient::Response> core_get(const Info& info, std::string_view path, std::chrono::milliseconds timeout) {
  httpclient::Request req;
  req.method = "GET";
  req.url = Addr(info) + std::string(path);
  req.headers = {{"X-Core-Token", info.token}};
  req.timeout = timeout;
  // The probed endpoints answer with the 11 bytes of kOkBody, so 4 KiB leaves ample room while
  // bounding what a foreign server on that port could send.
  req.max_body = 4096;
  req.direct = true;
  return httpclient::Do(req);
}

// The token gate in front of the server application, and the core's
// last-activity time (Unix milliseconds).
struct Gate {
  std::string token;
  std::shared_ptr<Clock> clock;
  // Atomic because request handlers store it while the watchdog thread reads it without a lock.
  std::atomic<int64_t> last_activity{0};

  bool admits(const http::Request& req) const {
    auto got = req.headers().find("X-Core-Token");
    // A missing header is refused before any comparison. The constant-time compare keeps the
    // response time from telling how much of a wrong token matched.
    return got && crypto::constant_time_equal(*got, token);
  }
  void touch() { last_activity.store(unix_ms(*clock)); }
  static void refuse(http::Response& res) {
    res.set_status(401);
    res.set_header("Content-Type", "text/plain; charset=utf-8");
    res.set_body("unauthorized");
  }
};

}  // namespace core_detail

namespace cd = core_detail;

json::Value ToJSON(const Info& info) {
  json::Value v = json::Value::object();
  v["pid"] = info.pid;
  v["port"] = info.port;
  v["token"] = info.token;
  v["started"] = rfc3339(info.started.in_utc());
  return v;
}

Result<std::filesystem::path> Path() {
  auto dir = SuiteDir();
  if (!dir) return fail(dir.error());
  return *dir / "core.json";
}

Result<std::optional<Info>> LoadInfo() {
  auto path = Path();
  if (!path) return fail(path.error());
  auto text = files::read_all(*path);
  if (!text) {
    if (text.error().is(ErrorKind::NotFound)) return std::optional<Info>{};
    return fail(text.error());
  }
  // Parsing without exceptions: malformed text comes back as a discarded value, which the next
  // line turns into an error.
  json::Value v = json::Value::parse(*text, nullptr, false);
  if (v.is_discarded() || !(v.is_object() || v.is_null())) return fail("core.json: invalid JSON");
  Info info;
  // A file holding just null differs from a missing file: it yields a default record. Its port is
  // 0, so Alive rejects it and EnsureRunning starts a new core.
  if (v.is_null()) return std::optional<Info>(info);
  auto bad = [](const char* key) { return fail(std::string("core.json: \"") + key + "\" has the wrong type"); };
  // A missing or null number keeps its default of 0. A value of another type, such as "8080" in
  // quotes, is an error rather than a silent 0.
  for (auto [key, out] : {std::pair{"pid", &info.pid}, std::pair{"port", &info.port}}) {
    const json::Value* x = json::find_ci(v, key);
    if (x == nullptr || x->is_null()) continue;
    if (!x->is_number_integer()) return bad(key);
    *out = x->get<int64_t>();
  }
  if (const json::Value* x = json::find_ci(v, "token"); x != nullptr && !x->is_null()) {
    if (!x->is_string()) return bad("token");
    info.token = x->get<std::string>();
  }
  if (const json::Value* x = json::find_ci(v, "started"); x != nullptr && !x->is_null()) {
    if (!x->is_string()) return bad("started");
    auto t = parse_rfc3339(x->get<std::string>());
    if (!t) return fail(t.error().wrap("core.json: started"));
    info.started = *t;
  }
  return std::optional<Info>(std::move(info));
}

Status writeInfo(const Info& info) {
  auto path = Path();
  if (!path) return fail(path.error());
  return writePrivate(*path, ToJSON(info));
}

std::string Addr(const Info& info) { return "http://127.0.0.1:" + std::to_string(info.port); }

bool Alive(const Info& info, std::chrono::milliseconds timeout) {
  // Checked before a URL is built: 0 is the port of a default record, and 65536 or more cannot be
  // a TCP port.
  if (info.port <= 0 || info.port > 65535) return false;
  auto r = cd::core_get(info, "/core/health", timeout);
  return r && r->status == 200;
}

bool Alive(const std::optional<Info>& info, std::chrono::milliseconds timeout) {
  return info.has_value() && Alive(*info, timeout);
}

Result<Info> EnsureRunning(const std::filesystem::path& exe, const EnsureOptions& options) {
  // An unreadable record, a missing one and one whose core does not answer all give nullopt, so a
  // damaged file leads to a fresh core instead of an error.
  auto healthy = []() -> std::optional<Info> {
    auto have = LoadInfo();
    if (have && Alive(*have)) return **have;
    return std::nullopt;
  };
  if (auto info = healthy()) return *info;
  // Removing the stale record spares the polling below from probing a dead core again. A failed
  // removal is tolerated, because the loop accepts a record only after its core has answered.
  if (auto path = Path()) {
    std::error_code ec;
    std::filesystem::remove(*path, ec);
  }
  std::filesystem::path program = exe;
  if (program.empty()) {
    auto self = os::self_exe();
    if (!self) return fail(self.error());
    program = *self;
  }
  std::vector<std::string> env = os::environment();
  // An inherited ZQ_CORE entry is dropped first, so the child sees exactly one value for the name.
  std::erase_if(env, [](const std::string& e) { return e.starts_with("ZQ_CORE="); });
  env.emplace_back("ZQ_CORE=1");
  if (auto pid = os::spawn_detached(program, {"--core"}, env); !pid) return wrap(pid.error(), "spawn core");

  auto sleeper = options.sleeper ? options.sleeper : real_sleeper();
  // The steady clock keeps the limit unaffected by changes of the system time.
  const auto deadline = std::chrono::steady_clock::now() + options.poll_limit;
  for (;;) {
    // Health is tested before the deadline, so there is one look even with a poll_limit of zero,
    // and a last one after the final pause.
    if (auto info = healthy()) return *info;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left <= std::chrono::milliseconds(0)) break;
    // The pause is cut to the time left: with 100 ms remaining and an interval of 250 ms it sleeps
    // 100 ms.
    sleeper->sleep_for(std::min(options.poll_interval, left), {});
  }
  return fail("core did not become healthy in 20 s", ErrorKind::Timeout);
}

Status Run(const std::filesystem::path& dataDirIn, const std::string& secret, const RunOptions& options) {
  log::set_prefix("[core] ");
  // Absolute, so the paths below survive the change of working folder.
  std::error_code ec;
  const std::filesystem::path dataDir = std::filesystem::absolute(dataDirIn, ec).lexically_normal();
  log::printf("core starting (pid {}, data {})", os::process_id(), dataDir.string());

  // Must come before TryLoad, so that the configuration is built from these values. It also
  // precedes the server and watchdog threads, since changing the environment while other threads
  // read it is a race.
  for (auto [name, value] : {std::pair<std::string, std::string>{"DB_NAME", "sqlite"},
                             {"SQLITE_PATH", (dataDir / "mailquill.db").string()},
                             {"ATTACHMENT_DIR", (dataDir / "attachments").string()},
                             {"JWT_SECRET", secret}}) {
    if (auto st = os::set_env(name, value); !st) return fail(st.error());
  }
  // The static files are looked up relative to the working folder; when they are not there, the
  // executable's folder becomes the working folder.
  if (!std::filesystem::is_directory("web/static", ec)) {
    if (auto self = os::self_exe()) std::filesystem::current_path(self->parent_path(), ec);
  }

  auto loaded = config::TryLoad();
  if (!loaded) return wrap(loaded.error(), "core app");
  config::Config& cfg = *loaded;
  std::stop_source stopping;
  server::AppOptions app_opts;
  // The application is built before a port exists. This handle is kept so that the real number can
  // be stored for it once the server has started.
  auto listen_port = app_opts.listen_port;
  auto built = server::NewDesktop(cfg, dataDir, std::make_shared<server::ModuleServices>(cfg, stopping.get_token()),
                                  app_opts);
  if (!built) return wrap(built.error(), "core app");
  std::unique_ptr<server::App> app = std::move(*built);
  // Stops the application on every return from here on. Locals are destroyed in reverse order, so
  // the server declared further down goes first, then Stop runs, then the application itself is
  // freed.
  struct StopApp {
    server::App* app;
    ~StopApp() { app->Stop(); }
  } stop_app{app.get()};

  // Declared before the server because the server's callbacks hold a reference to it.
  cd::Gate gate;
  gate.clock = options.clock ? options.clock : system_clock();
  gate.token = crypto::random_hex(24);

  http::ServerOptions opt;
  opt.address = "127.0.0.1";
  opt.port = 0;
  opt.max_connections = static_cast<size_t>(cfg.MaxConnections);
  opt.body_limit = [a = app.get()](std::string_view m, std::string_view p) { return a->body_limit(m, p); };
  // Returning true means the request has been answered, so a request without the token never gets
  // as far as the application's own early answer.
  opt.early_answer = [a = app.get(), &gate](const http::Request& q, http::Response& s) {
    if (!gate.admits(q)) {
      cd::Gate::refuse(s);
      return true;
    }
    gate.touch();
    return a->early_answer(q, s);
  };
  http::Server server(
      [a = app.get(), &gate](http::Request& req, http::Response& res) {
        // The gate is applied here too, so this entry does not rely on the early check having run.
        if (!gate.admits(req)) return cd::Gate::refuse(res);
        gate.touch();
        // Answered after touch, so probes and pings count as activity: with the defaults, a ping
        // every 20 s keeps the idle time below the 60 s limit.
        if (req.path() == "/core/health" || req.path() == "/core/ping") {
          res.set_status(200);
          res.set_header("Content-Type", "application/json");
          res.set_body(std::string(cd::kOkBody));
          return;
        }
        a->Handler(req, res);
      },
      opt);
  auto port = server.start();
  if (!port) return fail(port.error());
  listen_port->store(*port);

  Info info;
  info.pid = os::process_id();
  info.port = *port;
  info.token = gate.token;
  info.started = gate.clock->now().in_utc();
  // Written only now that the port accepts connections, so whoever reads the record can connect at
  // once. If writing fails the server is stopped, as no client could learn its token.
  if (auto st = writeInfo(info); !st) {
    server.stop(options.shutdown_grace);
    return fail(st.error());
  }
  log::printf("core listening on 127.0.0.1:{} (discovery written)", *port);
  // last_activity starts at 0, the Unix epoch. Without this the watchdog's first look would find
  // decades of idleness unless a request had already come in.
  gate.touch();

  // The idle watchdog: activity counts when a request starts, so a long
  // request (an event stream) does not keep the core alive by itself.
  std::mutex mu;
  std::condition_variable cv;
  bool idle = false;
  auto sleeper = options.sleeper ? options.sleeper : real_sleeper();
  std::jthread watchdog([&](std::stop_token st) {
    while (sleeper->sleep_for(options.watch_period, st)) {
      // The comparison is strict. With the defaults and a last request at 0 s, a look at 60 s sees
      // 60000 > 60000 and goes on; the one at 65 s shuts down.
      if (cd::unix_ms(*gate.clock) - gate.last_activity.load() > options.idle_limit.count()) {
        log::line("core idle 60 s — shutting down");
        std::lock_guard lk(mu);
        idle = true;
        cv.notify_all();
        return;
      }
    }
  });
  {
    std::unique_lock lk(mu);
    // The predicate also covers a watchdog that set idle before this wait began, when its
    // notification would have been missed.
    cv.wait(lk, [&] { return idle; });
  }
  watchdog.join();
  server.stop(options.shutdown_grace);
  if (auto path = Path()) std::filesystem::remove(*path, ec);
  log::line("core exited");
  return ok();
}

// Owned jointly by the handle and the detached thread, so either may go away first. The mutex
// guards ended; pings is atomic and needs no lock.
struct KeepAliveHandle::State {
  std::atomic<int64_t> pings{0};
  std::stop_source stop;
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  bool ended = false;
};

int64_t KeepAliveHandle::pings() const { return state_->pings.load(); }

bool KeepAliveHandle::stopped() const {
  std::lock_guard lk(state_->mu);
  return state_->ended;
}

bool KeepAliveHandle::wait_stopped(std::chrono::milliseconds limit) const {
  std::unique_lock lk(state_->mu);
  return state_->cv.wait_for(lk, limit, [this] { return state_->ended; });
}

// Only asks for the end: a ping under way still runs to its answer or time-out. Use wait_stopped
// to learn when the thread is done.
void KeepAliveHandle::stop() { state_->stop.request_stop(); }

KeepAliveHandle KeepAlive(const Info& info, const KeepAliveOptions& options) {
  auto state = std::make_shared<KeepAliveHandle::State>();
  auto sleeper = options.sleeper ? options.sleeper : real_sleeper();
  // Everything is captured by value because the detached thread outlives this call and the
  // references passed to it.
  std::thread([state, info, options, sleeper] {
    const std::stop_token st = state->stop.get_token();
    // The pause comes first, so the first ping goes out one period after the call. A stop request
    // makes the sleep return false and ends the loop.
    while (sleeper->sleep_for(options.period, st)) {
      if (!cd::core_get(info, "/core/ping", options.timeout)) break;
      state->pings.fetch_add(1);
    }
    std::lock_guard lk(state->mu);
    state->ended = true;
    state->cv.notify_all();
  }).detach();
  return KeepAliveHandle(std::move(state));
}

}  // namespace mq::suite
