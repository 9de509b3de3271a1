// The address book on SQLite, signed in: one account with 20,000 contacts
// and 20 contact labels (every contact carries one), each request through
// the session middleware (cookie against the session table) and the
// contacts handler in process; the socket is left out. Cases: autocomplete
// of two letters, the contacts page 1, page 100, and page 1 with a search
// text, each as the whole shell page. Each case reports p50_ms, the median
// of its single calls; the targets are a p50 under 5 ms for the
// autocomplete and under 20 ms for the pages.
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
#include "mailweb/contacts.h"
#include "sqlitedb/sqlitedb.h"

namespace {

using namespace mq;

// With 20 labels dealt out by i % 20, each label ends up with exactly 1,000 of the 20,000
// contacts.
constexpr int kContacts = 20000;
constexpr int kLabels = 20;
const std::string kOwner = "bench@example.test";

// fill() picks the first name by i % 10 and the last name by (i / 10) % 8, so the pairs repeat
// every 80 contacts. Each last name therefore falls on 2,500 contacts, which makes "weber" in
// BM_PageSearch a broad search. The 10 and 8 are written out there and must follow the lengths of
// these arrays.
const char* const kFirst[] = {"Anna", "Ben", "Carla", "David", "Eva", "Felix", "Greta", "Hugo", "Ida", "Jonas"};
const char* const kLast[] = {"Meyer", "Schmidt", "Fischer", "Weber", "Wagner", "Becker", "Hoffmann", "Koch"};

struct ContactsSite {
  std::filesystem::path dir;
  std::shared_ptr<db::Pool> pool;
  config::Config cfg;
  std::string cookie;
  mailweb::ContactsHandler contacts;
  // Both handlers hold lambdas that capture this, so the site must stay at one address; the
  // function-local static in contacts_site() gives it that.
  http::Handler page, autocomplete;

  ContactsSite() {
    dir = std::filesystem::temp_directory_path() / ("mq-contacts-bench-" + std::to_string(std::random_device{}()));
    std::filesystem::create_directories(dir);
    ::setenv("JWT_SECRET", "0123456789abcdef0123456789abcdef-bench", 1);
    ::setenv("SETUP_PATH", (dir / "setup.json").c_str(), 1);
    ::setenv("DBCONFIG_PATH", (dir / "dbconfig.json").c_str(), 1);
    // The same cfg goes to IssueSession and to both Auth wrappers, so the session is issued and
    // checked under one configuration.
    cfg = *config::TryLoad();
    pool = *sqlitedb::Connect((dir / "bench.db").string());
    // The schema calls below take no pool argument, so the pool is installed and the engine named
    // before they run.
    db::install(pool);
    db::set_engine("sqlite");
    // Discards log lines, so they don't mix with the benchmark's report.
    log::set_sink([](std::string_view) {});
    db::ensureSQLiteSchema();
    db::ensureSQLiteColumns();
    // A partly filled address book would still give plausible times, so a failed fill ends the
    // process instead.
    if (!fill()) std::abort();
    auto token = auth::IssueSession(kOwner, false, cfg);
    if (!token) std::abort();
    cookie = std::string(auth::kSessionCookie) + "=" + *token;
    page = auth::Auth([this](http::Request& req, http::Response& res) { contacts.Page(req, res); }, cfg);
    autocomplete = auth::Auth([this](http::Request& req, http::Response& res) { contacts.Autocomplete(req, res); }, cfg);
  }
  // Runs at program exit, when the static site is destroyed. The pool is closed before its
  // directory is removed, so the database file is no longer open when it is deleted.
  ~ContactsSite() {
    pool->close();
    db::install(nullptr);
    log::set_sink(nullptr);
    std::filesystem::remove_all(dir);
  }

  bool fill() {
    if (!pool->exec("INSERT INTO users (email) VALUES (?)", {kOwner})) return false;
    // One transaction holds all 40,020 inserts (20 labels, 20,000 contacts, 20,000 links);
    // otherwise SQLite would commit each insert by itself. A failed insert returns its error from
    // the lambda, and fill() then reports false.
    auto st = db::with_tx(*pool, [&](db::Tx& tx) -> Status {
      std::vector<int64_t> labels;
      for (int i = 0; i < kLabels; ++i) {
        auto r = tx.exec("INSERT INTO contact_labels (email, name, slug, color) VALUES (?, ?, ?, ?)",
                         {kOwner, fmt::format("Group {}", i), fmt::format("group-{}", i), "#6366f1"});
        if (!r) return fail(r.error());
        labels.push_back(r->last_insert_id);
      }
      for (int i = 0; i < kContacts; ++i) {
        const std::string first = kFirst[i % 10], last = kLast[(i / 10) % 8];
        auto r = tx.exec(
            "INSERT INTO contacts (email, contact_email, contact_name, company, phone, notes) VALUES (?, ?, ?, ?, ?, ?)",
            {kOwner, fmt::format("{}.{}{}@example{}.test", first, last, i, i % 50),
             fmt::format("{} {} {}", first, last, i), fmt::format("Company {}", i % 300), "+49 30 1234567", ""});
        if (!r) return fail(r.error());
        if (auto l = tx.exec("INSERT INTO contact_label_map (contact_id, label_id) VALUES (?, ?)",
                             {r->last_insert_id, labels[size_t(i) % labels.size()]});
            !l)
          return fail(l.error());
      }
      return ok();
    });
    return bool(st);
  }

  // Builds a new request and response for each call, so nothing carries over between iterations;
  // that small cost is part of the measured time. An answer other than 200 marks the case as
  // failed, so an error page isn't reported as a fast result.
  void get(benchmark::State& st, const http::Handler& h, const std::string& target) {
    http::Request req;
    req.set_method("GET");
    req.set_target(target);
    req.set_header("Host", "127.0.0.1:5174");
    req.set_header("Cookie", cookie);
    http::Response res;
    h(req, res);
    if (res.status() != 200) st.SkipWithError(("status " + std::to_string(res.status())).c_str());
    bytes = res.body().size();
  }
  // Body size of the latest response, overwritten by each get(). The cases read it after their
  // loop to report how much one answer carries.
  size_t bytes = 0;
};

// Built on the first call and shared by all cases. Callers fetch it before their timed loop, so
// the setup doesn't count.
ContactsSite& contacts_site() {
  static ContactsSite s;
  return s;
}

// Takes its own sample around each call, because the library reports a mean while the targets are
// medians. The samples are local, so when the library reruns a case to find its iteration count,
// p50_ms covers only the calls of that one run.
template <class Call>
void timed(benchmark::State& state, Call call) {
  std::vector<double> ms;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    call(state);
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
  std::sort(ms.begin(), ms.end());
  // With an even count this takes the upper of the two middle samples: of 4 sorted values, the one
  // at index 2.
  state.counters["p50_ms"] = ms.empty() ? 0 : ms[ms.size() / 2];
}

void BM_Autocomplete(benchmark::State& state) {
  ContactsSite& s = contacts_site();
  timed(state, [&](benchmark::State& st) { s.get(st, s.autocomplete, "/api/contacts/autocomplete?q=an"); });
  state.counters["bytes"] = double(s.bytes);
}

void page_case(benchmark::State& state, const std::string& target) {
  ContactsSite& s = contacts_site();
  timed(state, [&](benchmark::State& st) { s.get(st, s.page, target); });
  state.counters["page_bytes"] = double(s.bytes);
}

void BM_PageFirst(benchmark::State& state) { page_case(state, "/contacts"); }
void BM_PageHundred(benchmark::State& state) { page_case(state, "/contacts?page=100"); }
void BM_PageSearch(benchmark::State& state) { page_case(state, "/contacts?q=weber"); }

// The library raises the iteration count until a run lasts about a second, so the median rests on
// many calls: around 200 if one takes 5 ms.
BENCHMARK(BM_Autocomplete)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_PageFirst)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_PageHundred)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_PageSearch)->Unit(benchmark::kMillisecond)->MinTime(1.0);

}  // namespace

BENCHMARK_MAIN();
