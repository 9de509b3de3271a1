// A signed-in GET /calendar on SQLite: one user with 100,000 events spread
// evenly over ten years around today in 20 calendars (15 own, 5 shared with
// read rights), so the page's window (the current month and a week on each
// side) holds about 1,200 of them. The request goes through the session
// check and the page handler in process, shell included; the socket is left
// out. Reported: p50_ms, the median of single requests (target: under
// 40 ms), and the page size.
//
// Build Release; run `calendar_page_bench`.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <random>

#include "auth/auth.h"
#include "config/config.h"
#include "core/log.h"
#include "db/schema.h"
#include "calendar/data.h"
#include "calendar/handlers.h"
#include "core/zone.h"
#include "server/handlers.h"
#include "web/funcs.h"
#include "sqlitedb/sqlitedb.h"

namespace {

using namespace mq;

// Times the calendar page as a whole and then its parts, all on one SQLite database that
// pageSite() builds on first use. BM_CalendarPage sends the full request through the session
// check, BM_ShellAlone does the same with the shell only, and the last two call the window's event
// read and its JSON encoding directly. Comparing the four shows where the page's time goes. Each
// benchmark calls pageSite() before its loop, which keeps the filling out of the measured time and
// guarantees an installed pool.
constexpr int kEvents = 100'000;
constexpr int kOwn = 15;
constexpr int kShared = 5;
const std::string kUser = "bench@example.test";

std::string fillCalendars(db::Pool& pool) {
  std::string error;
  // Remembers the first error and hands out id 0 for a failed insert; the error is checked once,
  // before the events are written.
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
  if (!error.empty()) return error;

  std::mt19937_64 rng(11);
  const int64_t span = 315532800;  // ten years
  // Starts half the span, 157,766,400 seconds, before now, so the current month lies in the middle
  // of the data whenever the benchmark runs. The seed is fixed but this base moves, so the number
  // of events in the window can differ a little between runs.
  const int64_t from = std::chrono::duration_cast<std::chrono::seconds>(
                           std::chrono::system_clock::now().time_since_epoch()).count() - span / 2;
  // A single transaction spares SQLite a commit for each of the 100,000 inserts.
  auto tx = pool.begin();
  if (!tx) return tx.error().message();
  auto ins = tx->prepare(
      "INSERT INTO calendar_events (calendar_id, title, description, location, start_at, end_at, is_all_day, "
      "recurrence_rule, created_by) VALUES (?, ?, ?, ?, ?, ?, ?, '', ?)");
  if (!ins) return ins.error().message();
  for (int n = 0; n < kEvents; ++n) {
    int64_t start = from + int64_t(rng() % uint64_t(span));
    // Rounds down to a quarter hour. from is the current second and need not be a multiple of 900,
    // so a start can lie up to 899 seconds before it.
    start -= start % 900;
    int64_t length = 1800 * int64_t(1 + rng() % 4);
    auto r = ins->exec({cals[size_t(n) % cals.size()], "Meeting " + std::to_string(n), "Agenda", "Room 4",
                        Time::from_unix(start), Time::from_unix(start + length), n % 50 == 0, kUser});
    if (!r) return r.error().message();
  }
  if (auto s = tx->commit(); !s) return s.error().message();
  return "";
}

struct PageSite {
  std::filesystem::path dir;
  std::shared_ptr<db::Pool> pool;
  config::Config cfg;
  std::string cookie;
  server::CalendarHandler calendar;
  http::Handler page;

  PageSite() {
    dir = std::filesystem::temp_directory_path() / ("mq-calendar-page-bench-" + std::to_string(std::random_device{}()));
    std::filesystem::create_directories(dir);
    ::setenv("JWT_SECRET", "0123456789abcdef0123456789abcdef-bench", 1);
    ::setenv("SETUP_PATH", (dir / "setup.json").c_str(), 1);
    ::setenv("DBCONFIG_PATH", (dir / "dbconfig.json").c_str(), 1);
    // Reads the environment, so it comes after the setenv calls above.
    cfg = *config::TryLoad();
    pool = *sqlitedb::Connect((dir / "bench.db").string());
    // The schema calls, and later the page handler, get no pool passed in; they depend on this one
    // being installed.
    db::install(pool);
    db::set_engine("sqlite");
    log::set_sink([](std::string_view) {});
    db::ensureSQLiteSchema();
    db::ensureSQLiteColumns();
    // There is no second engine to go on with, so a failed fill ends the process instead of
    // skipping a run.
    if (auto e = fillCalendars(*pool); !e.empty()) {
      fmt::print(stderr, "fill: {}\n", e);
      std::abort();
    }
    auto token = auth::IssueSession(kUser, false, cfg);
    if (!token) std::abort();
    cookie = std::string(auth::kSessionCookie) + "=" + *token;
    // Captures this and uses the calendar member, so a PageSite must not be copied or moved;
    // pageSite() keeps the one instance in place.
    page = auth::Auth([this](http::Request& req, http::Response& res) { calendar.Page(req, res); }, cfg);
  }
  ~PageSite() {
    pool->close();
    db::install(nullptr);
    log::set_sink(nullptr);
    std::filesystem::remove_all(dir);
  }
};

PageSite& pageSite() {
  static PageSite s;
  return s;
}

void BM_CalendarPage(benchmark::State& state) {
  PageSite& s = pageSite();
  std::vector<double> ms;
  size_t bytes = 0;
  for (auto _ : state) {
    // Takes its own time per request, because the library reports a mean over the iterations and
    // the median needs single values. The span covers building the request and handling it;
    // storing the sample comes after the clock is read.
    auto t0 = std::chrono::steady_clock::now();
    http::Request req;
    req.set_method("GET");
    req.set_target("/calendar");
    req.set_header("Host", "127.0.0.1:5174");
    req.set_header("Cookie", s.cookie);
    http::Response res;
    s.page(req, res);
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    if (res.status() != 200) state.SkipWithError(("status " + std::to_string(res.status())).c_str());
    bytes = res.body().size();
  }
  std::sort(ms.begin(), ms.end());
  // With an even count this is the upper of the two middle values: 50 samples give index 25, the
  // 26th smallest. The empty case is caught first, as there would be no element to read.
  state.counters["p50_ms"] = ms.empty() ? 0 : ms[ms.size() / 2];
  state.counters["page_bytes"] = double(bytes);
}

// The shell alone around empty content (its own reads included).
void BM_ShellAlone(benchmark::State& state) {
  PageSite& s = pageSite();
  // Wrapped in the same session check and sent the same request as the full page, so the
  // difference between the two is the calendar's own work.
  http::Handler shell = auth::Auth([](http::Request& req, http::Response& res) { server::shellPage(req, res, "calendar"); }, s.cfg);
  for (auto _ : state) {
    http::Request req;
    req.set_method("GET");
    req.set_target("/calendar");
    req.set_header("Host", "127.0.0.1:5174");
    req.set_header("Cookie", s.cookie);
    http::Response res;
    shell(req, res);
  }
}

// The parts of the page: the events read of the window, and their JSON.
void BM_PageWindowEvents(benchmark::State& state) {
  // Called for its side effect: it installs the pool that GetCalendarEvents reads from.
  pageSite();
  // Fixed once before the loop, so each round reads the same range.
  const calendar::Window w = calendar::pageWindow(system_clock()->now(), machine_zone());
  size_t n = 0;
  for (auto _ : state) {
    auto evs = calendar::GetCalendarEvents(kUser, *w.start, *w.end);
    n = evs ? evs->size() : 0;
  }
  state.counters["events"] = double(n);
}

void BM_PageEventsJSON(benchmark::State& state) {
  pageSite();
  const calendar::Window w = calendar::pageWindow(system_clock()->now(), machine_zone());
  // Read once outside the loop; the measured time is only building the array and encoding it.
  auto evs = calendar::GetCalendarEvents(kUser, *w.start, *w.end);
  for (auto _ : state) {
    json::Value a = json::Value::array();
    for (const auto& e : *evs) {
      json::Value j;
      calendar::to_json(j, e);
      a.push_back(std::move(j));
    }
    benchmark::DoNotOptimize(web::TemplateFuncs::jsonEncode(a));
  }
}

// One long run in place of repetitions: p50_ms is worked out inside the function, and a longer run
// gives it more samples.
BENCHMARK(BM_CalendarPage)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_ShellAlone)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_PageWindowEvents)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_PageEventsJSON)->Unit(benchmark::kMillisecond)->MinTime(1.0);

}  // namespace

BENCHMARK_MAIN();
