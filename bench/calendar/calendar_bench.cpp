// The month view of a busy calendar user: GET /calendar/events?year&month
// through the session check and the endpoint, on SQLite and, beside it, on
// the test MariaDB server (MQ_TEST_MYSQL_*, as scripts/test-services.sh
// exports them; skipped when unset).
//
// 100,000 events spread evenly over ten years (2016-2025) in 20 calendars
// the user sees: 15 of the user's own and 5 that other users share with
// read rights; a few display settings (one override, one own calendar
// disabled). One month holds about 830 events. Reported: the time per
// request (median of repeated runs) and the events answered.
//
// Build Release; run after `source .cache/test-services.env`.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <cstdlib>
#include <filesystem>
#include <random>

#include "auth/auth.h"
#include "calendar/handlers.h"
#include "config/config.h"
#include "core/log.h"
#include "db/mysql.h"
#include "db/schema.h"
#include "sqlitedb/sqlitedb.h"

namespace {

using namespace mq;

// Builds the same calendar data on two database engines and times one month request against each.
// The first benchmark to run calls environment(), which makes the configuration, the session
// cookie, the wrapped route and both databases; later runs reuse them. The handler is given no
// pool: it works on the process-wide one, so a run installs its Site before the first request. A
// setup error is kept in the Site and skips that engine's run without stopping the other's.
constexpr int kEvents = 100'000;
constexpr int kOwn = 15;
constexpr int kShared = 5;
const std::string kUser = "bench@example.test";

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// Users, calendars, shares, settings and events on the installed pool.
std::string fill(db::Pool& pool) {
  std::string error;
  // Keeps the first error and returns id 0 for a failed insert, so the inserts below need no check
  // of their own; the error is looked at once, before the events.
  auto must = [&](const Result<db::ExecResult>& r) {
    if (!r && error.empty()) error = r.error().message();
    return r ? r->last_insert_id : 0;
  };
  must(pool.exec("INSERT INTO users (email, display_name) VALUES (?, ?)", {kUser, "Bench"}));
  std::vector<int64_t> cals;
  for (int i = 0; i < kOwn; ++i) {
    cals.push_back(must(pool.exec("INSERT INTO calendars (email, name, color) VALUES (?, ?, ?)",
                                  {kUser, "Own " + std::to_string(i), "#112233"})));
  }
  for (int i = 0; i < kShared; ++i) {
    const std::string owner = fmt::format("peer{}@example.test", i);
    must(pool.exec("INSERT INTO users (email, display_name) VALUES (?, ?)", {owner, "Peer " + std::to_string(i)}));
    int64_t id = must(pool.exec("INSERT INTO calendars (email, name, color) VALUES (?, ?, ?)",
                                {owner, "Shared", "#445566"}));
    must(pool.exec("INSERT INTO calendar_shares (calendar_id, shared_with_email, can_read) VALUES (?, ?, 1)",
                   {id, kUser}));
    cals.push_back(id);
  }
  // cals holds the 15 own calendars first, so index 15 is the first shared one.
  must(pool.exec("INSERT INTO calendar_display_settings (calendar_id, user_email, color_override) VALUES (?, ?, ?)",
                 {cals[kOwn], kUser, "#ABCDEF"}));
  must(pool.exec("INSERT INTO calendar_display_settings (calendar_id, user_email, is_enabled) VALUES (?, ?, 0)",
                 {cals[0], kUser}));
  if (!error.empty()) return error;

  // The fixed seed gives both engines the same starts and lengths, so their times compare like
  // with like.
  std::mt19937_64 rng(7);
  const int64_t from = 1451606400;  // 2016-01-01
  const int64_t span = 315532800;   // ten years
  // One transaction holds all event inserts; on SQLite each would otherwise be a commit of its
  // own, which is far slower.
  auto tx = pool.begin();
  if (!tx) return tx.error().message();
  auto ins = tx->prepare(
      "INSERT INTO calendar_events (calendar_id, title, description, location, start_at, end_at, is_all_day, "
      "recurrence_rule, created_by) VALUES (?, ?, ?, ?, ?, ?, ?, '', ?)");
  if (!ins) return ins.error().message();
  for (int n = 0; n < kEvents; ++n) {
    int64_t start = from + int64_t(rng() % uint64_t(span));
    // Rounds down to a quarter hour. from is itself a multiple of 900, so no start falls before
    // it.
    start -= start % 900;
    int64_t length = 1800 * int64_t(1 + rng() % 4);
    // The calendars take turns, 5,000 events each. Every 50th event is all-day, and a multiple of
    // 50 leaves 0 or 10 when divided by 20, so those events land in cals[0] and cals[10] only.
    auto r = ins->exec({cals[size_t(n) % cals.size()], "Meeting " + std::to_string(n), "Agenda", "Room 4",
                        Time::from_unix(start), Time::from_unix(start + length), n % 50 == 0, kUser});
    if (!r) return r.error().message();
  }
  if (auto s = tx->commit(); !s) return s.error().message();
  return "";
}

struct Site {
  std::string error;
  std::shared_ptr<db::Pool> pool;
  std::string engine;
  void install() const {
    db::install(pool);
    db::set_engine(engine);
  }
};

struct Env {
  std::filesystem::path dir;
  config::Config cfg;
  std::string cookie;
  calendar::CalendarHandler handler;
  http::Handler route;
  Site sqlite;
  Site maria;
  db::MySQLParams server;
  std::string maria_name = fmt::format("mq_test_calbench_{}", std::random_device{}());

  Env() {
    dir = std::filesystem::temp_directory_path() / ("mq-cal-bench-" + std::to_string(std::random_device{}()));
    std::filesystem::create_directories(dir);
    ::setenv("JWT_SECRET", "0123456789abcdef0123456789abcdef-bench", 1);
    ::setenv("SETUP_PATH", (dir / "setup.json").c_str(), 1);
    ::setenv("DBCONFIG_PATH", (dir / "dbconfig.json").c_str(), 1);
    // Must follow the setenv calls, so that the load sees this run's secret and paths.
    cfg = *config::TryLoad();
    log::set_sink([](std::string_view) {});
    auto token = auth::IssueSession(kUser, false, cfg);
    if (!token) std::abort();
    cookie = std::string(auth::kSessionCookie) + "=" + *token;
    // The lambda keeps this, so the Env must stay where it was built; the static in environment()
    // sees to that.
    route = auth::Auth([this](http::Request& req, http::Response& res) { handler.EventsAPI(req, res); }, cfg);

    auto p = sqlitedb::Connect((dir / "bench.db").string());
    if (!p) {
      sqlite.error = p.error().message();
    } else {
      sqlite.pool = *p;
      sqlite.engine = "sqlite";
      // The two schema calls take no pool, so the new one has to be installed before them.
      sqlite.install();
      db::ensureSQLiteSchema();
      db::ensureSQLiteColumns();
      sqlite.error = fill(*sqlite.pool);
    }

    server.host = env("MQ_TEST_MYSQL_HOST");
    server.port = std::atoi(env("MQ_TEST_MYSQL_PORT").c_str());
    server.user = env("MQ_TEST_MYSQL_USER");
    server.password = env("MQ_TEST_MYSQL_PASS");
    // atoi turns an unset port into 0, so a missing port skips MariaDB just as a missing host
    // does.
    if (server.host.empty() || server.port == 0) {
      maria.error = "MQ_TEST_MYSQL_* not set: source .cache/test-services.env";
      return;
    }
    // server names no database, since the new one does not exist yet. The name cannot be a bound
    // parameter of CREATE DATABASE, so it is formatted into the text.
    auto admin = db::Pool::create(db::mysqlConnector(server), db::Pool::Options{1, 1, {}});
    if (auto r = admin->exec(fmt::format("CREATE DATABASE `{}` CHARACTER SET utf8mb4", maria_name)); !r)
      maria.error = r.error().message();
    admin->close();
    if (!maria.error.empty()) return;
    db::MySQLParams mp = server;
    mp.name = maria_name;
    maria.pool = db::openMySQLPool(mp);
    maria.install();
    if (auto s = db::ApplySchema(*maria.pool); !s) {
      maria.error = s.error().message();
      return;
    }
    maria.error = fill(*maria.pool);
  }
  ~Env() {
    // Runs at normal exit, because the Env is a static. The pools close before their SQLite file
    // and MariaDB database are removed; IF EXISTS covers a database that was never created.
    db::install(nullptr);
    if (sqlite.pool) sqlite.pool->close();
    if (maria.pool) maria.pool->close();
    std::filesystem::remove_all(dir);
    if (server.host.empty()) return;
    auto admin = db::Pool::create(db::mysqlConnector(server), db::Pool::Options{1, 1, {}});
    (void)admin->exec(fmt::format("DROP DATABASE IF EXISTS `{}`", maria_name));
    admin->close();
  }
};

Env& environment() {
  static Env e;
  return e;
}

void BM_MonthEvents(benchmark::State& state, bool sqlite) {
  Env& e = environment();
  const Site& site = sqlite ? e.sqlite : e.maria;
  if (!site.error.empty()) {
    state.SkipWithError(site.error.c_str());
    return;
  }
  // The Env constructor leaves MariaDB installed when it got that far, so the SQLite run has to
  // switch back.
  site.install();
  size_t events = 0;
  for (auto _ : state) {
    http::Request req;
    req.set_method("GET");
    (void)req.set_target("/calendar/events?year=2021&month=6");
    req.set_header("Cookie", e.cookie);
    http::Response res;
    e.route(req, res);
    // The body is searched as well, so an error sent with status 200 also ends the run.
    if (res.status() != 200 || res.body().find("\"error\"") != std::string::npos) {
      state.SkipWithError(res.body().substr(0, 200).c_str());
      break;
    }
    // Starts again at zero in each round, so the counter holds the events of one response and not
    // a sum. The key is taken to occur once per event.
    events = 0;
    for (size_t at = res.body().find("\"calendar_name\""); at != std::string::npos;
         at = res.body().find("\"calendar_name\"", at + 1))
      ++events;
    benchmark::DoNotOptimize(res.body().data());
  }
  state.counters["events"] = double(events);
}

BENCHMARK_CAPTURE(BM_MonthEvents, sqlite, true)
    ->Unit(benchmark::kMillisecond)->Repetitions(15)->ReportAggregatesOnly(true);
BENCHMARK_CAPTURE(BM_MonthEvents, mariadb, false)
    ->Unit(benchmark::kMillisecond)->Repetitions(15)->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
