// The administrator page and the warm user-counts answer on SQLite with
// 2,000 users and 500,000 messages spread over them. Measured on a Release
// build; the Debug build (sanitisers) is many times slower. Both requests go
// through the session middleware (cookie check against the session table)
// and the handler, in process; the socket is left out. Each benchmark
// reports the median time of one request as p50_ms beside the mean.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <vector>

#include "accounts/users.h"
#include "auth/auth.h"
#include "config/config.h"
#include "core/log.h"
#include "db/schema.h"
#include "server/admin.h"
#include "server/handlers.h"
#include "sqlitedb/sqlitedb.h"

namespace {

constexpr int kUsers = 2000;
constexpr int kMessages = 500000;
// Must match the address fill() builds for user 0, the only one inserted with is_admin set; the
// session is issued for it.
const std::string kAdmin = "admin0@example.test";

// Both handlers capture this object's address, so it must not be copied or moved once built;
// adminSite() holds it in a static.
struct AdminSite {
  std::filesystem::path dir;
  std::shared_ptr<mq::db::Pool> pool;
  mq::config::Config cfg;
  std::string cookie;
  mq::server::AdminHandler admin;
  mq::http::Handler page, counts;

  AdminSite() {
    dir = std::filesystem::temp_directory_path() / ("mq-admin-bench-" + std::to_string(std::random_device{}()));
    std::filesystem::create_directories(dir);
    ::setenv("JWT_SECRET", "0123456789abcdef0123456789abcdef-bench", 1);
    ::setenv("SETUP_PATH", (dir / "setup.json").c_str(), 1);
    ::setenv("DBCONFIG_PATH", (dir / "dbconfig.json").c_str(), 1);
    cfg = *mq::config::TryLoad();
    pool = *mq::sqlitedb::Connect((dir / "bench.db").string());
    // The schema calls below and the account queries take no pool argument, so the pool is
    // installed and the engine set first.
    mq::db::install(pool);
    mq::db::set_engine("sqlite");
    mq::log::set_sink([](std::string_view) {});
    mq::db::ensureSQLiteSchema();
    mq::db::ensureSQLiteColumns();
    // Stops the process when the mail layout is not in place, so no times are reported for a
    // different table layout.
    if (!mq::db::sqliteMailLayout()) std::abort();
    fill();
    // Issued after fill(), which inserts the user the session belongs to.
    auto token = mq::auth::IssueSession(kAdmin, false, cfg);
    if (!token) std::abort();
    cookie = std::string(mq::auth::kSessionCookie) + "=" + *token;
    // The middleware is wrapped around the handler once, but its session check runs on each
    // request and is part of the measured time.
    page = mq::auth::Auth([this](mq::http::Request& req, mq::http::Response& res) { admin.Page(req, res); }, cfg);
    counts = mq::auth::Auth([this](mq::http::Request& req, mq::http::Response& res) { admin.UserCounts(req, res); },
                            cfg);
  }
  ~AdminSite() {
    // The pool is closed before its database file is deleted with the directory.
    pool->close();
    mq::db::install(nullptr);
    mq::log::set_sink(nullptr);
    std::filesystem::remove_all(dir);
  }

  // Users and messages go through two prepared statements in one transaction, so the 502,000 rows
  // are neither parsed nor committed one at a time.
  void fill() {
    auto tx = pool->begin();
    auto ins_user = *tx->prepare("INSERT INTO users (email, display_name, is_admin) VALUES (?, ?, ?)");
    for (int u = 0; u < kUsers; ++u) {
      (void)ins_user.exec({"admin" + std::to_string(u) + "@example.test", "User " + std::to_string(u), u == 0});
    }
    auto ins_msg = *tx->prepare("INSERT INTO messages (email, message_id, subject, from_address, date, internal_date) "
                                "VALUES (?, ?, ?, 's@example.test', ?, ?)");
    // Messages are dealt out in turn, 250 to each user. User 5 gets numbers 5, 2005, 4005 and so
    // on, so one user's rows lie spread through the table and 2,000 minutes apart in date.
    for (int n = 0; n < kMessages; ++n) {
      auto t = mq::Time::from_unix(1600000000 + int64_t(n) * 60);
      std::string mid = "<" + std::to_string(n) + "@bench.example.test>";
      (void)ins_msg.exec({"admin" + std::to_string(n % kUsers) + "@example.test", mid, "Subject", t, t});
    }
    (void)tx->commit();
  }

  // Builds a new request each time and calls the handler directly. The cookie is the
  // administrator's, so a target for another user needs another session.
  mq::http::Response get(const mq::http::Handler& h, const std::string& target) {
    mq::http::Request req;
    req.set_method("GET");
    req.set_target(target);
    req.set_header("Host", "127.0.0.1:5174");
    req.set_header("Cookie", cookie);
    mq::http::Response res;
    h(req, res);
    return res;
  }
};

// The first caller pays for the seeding. Callers fetch the site before their timed loop starts.
AdminSite& adminSite() {
  static AdminSite s;
  return s;
}

// A sample covers building the request, the session check and the handler. The status check and
// the byte count come after the clock is read, so they stay out of p50_ms, though not out of the
// framework's mean.
void runTimed(benchmark::State& state, const mq::http::Handler& h, const std::string& target) {
  AdminSite& s = adminSite();
  std::vector<double> ms;
  size_t bytes = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    auto res = s.get(h, target);
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    if (res.status() != 200) state.SkipWithError(("status " + std::to_string(res.status())).c_str());
    bytes = res.body().size();
  }
  if (!ms.empty()) {
    // Puts the median in its place without sorting the rest: for 5 samples that is index 2, for 4
    // the upper middle one. The other samples are left in no useful order.
    std::nth_element(ms.begin(), ms.begin() + ms.size() / 2, ms.end());
    state.counters["p50_ms"] = ms[ms.size() / 2];
  }
  state.counters["bytes"] = double(bytes);
}

void BM_AdminPage(benchmark::State& state) {
  AdminSite& s = adminSite();
  runTimed(state, s.page, "/settings/admin");
}

// The framework may call this function several times while it looks for an iteration count, so the
// untimed first request is repeated ahead of each loop.
void BM_UserCountsWarm(benchmark::State& state) {
  AdminSite& s = adminSite();
  (void)s.get(s.counts, "/api/admin/user-counts");  // fills the cache
  runTimed(state, s.counts, "/api/admin/user-counts");
}

// The cold count query alone (what the cache saves once a minute).
void BM_UserCountsQuery(benchmark::State& state) {
  (void)adminSite();
  // Calls the query without the handler or the session check, and reports only the framework's
  // mean, as it does not go through runTimed.
  for (auto _ : state) benchmark::DoNotOptimize(mq::accounts::GetUserMessageCounts());
}

// The parts of both answers, to see where the time goes.
void BM_AdminPart(benchmark::State& state, int part) {
  // The number picks the case. One without a case would time an empty loop, so a new capture needs
  // its own case here.
  AdminSite& s = adminSite();
  // An empty handler behind the middleware: what remains is the session check and the building of
  // the request, to be subtracted from the page time.
  mq::http::Handler nothing = mq::auth::Auth([](mq::http::Request&, mq::http::Response&) {}, s.cfg);
  for (auto _ : state) {
    switch (part) {
      case 0: benchmark::DoNotOptimize(mq::accounts::GetAllUsers()); break;
      case 1: benchmark::DoNotOptimize(s.get(nothing, "/settings/admin")); break;
      case 3: benchmark::DoNotOptimize(mq::server::listAdminUsers()); break;
    }
  }
}
BENCHMARK_CAPTURE(BM_AdminPart, all_users, 0)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_AdminPart, session_check, 1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_AdminPart, admin_user_list, 3)->Unit(benchmark::kMillisecond);

BENCHMARK(BM_AdminPage)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_UserCountsWarm)->Unit(benchmark::kMillisecond)->MinTime(2.0);
// The count is fixed at three, so the framework does not raise it to fill a minimum time.
BENCHMARK(BM_UserCountsQuery)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
