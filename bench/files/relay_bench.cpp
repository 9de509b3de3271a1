// The sheet command relay under load, through the session check and the
// real HTTP server on loopback, on SQLite.
//
// Fan-out: 20 relay streams on one sheet, each read by its own thread; an
// editor POSTs 50 commands at a time. Reported: the time from sending a
// POST to the arrival of its event on every stream (p50, p90, p99 over all
// streams and POSTs) and the POST's own answer time (p50).
//
// Catch-up: a stream opened with after=0 on a sheet of 30,000 ops (150
// catch-up events, far more than the 64 frames a stream holds) while POSTs
// of 50 commands go on. Checked: every number from 1 to the last one posted
// arrives exactly once and in order. Reported: the time until hello (the
// catch-up) and until the last posted number arrived.
//
// Build Release. SQLite only: no test service is needed.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <random>
#include <thread>

#include "../http/loopback.h"
#include "auth/auth.h"
#include "config/config.h"
#include "core/log.h"
#include "db/schema.h"
#include "files/api.h"
#include "files/relay.h"
#include "files/relay_store.h"
#include "files/store.h"
#include "http/server.h"
#include "notes/user_files_table.h"
#include "sqlitedb/sqlitedb.h"

namespace {

using namespace mq;
using Clock = std::chrono::steady_clock;

// One timed run gives 20 streams times 200 POSTs, so 4,000 arrival samples but only 200 answer
// times. kBatch is also used to work back from an acked number to the first number of its POST, so
// post() has to be called with exactly this count there.
constexpr int kStreams = 20;
constexpr int kBatch = 50;
constexpr int kPosts = 200;
constexpr int kCatchUpOps = 30000;
const std::string kUser = "relay@example.test";

// What both benchmarks share: configuration, session cookie, routes and an SQLite database in a
// private folder. A failed database step is kept in `error` rather than thrown, and each benchmark
// checks that before it starts a server.
struct Env {
  std::filesystem::path dir;
  config::Config cfg;
  std::string cookie;
  std::unique_ptr<files::FilesHandler> handler;
  http::Handler route;
  std::shared_ptr<db::Pool> pool;
  std::string error;

  // The order matters: the environment variables are set before the configuration is loaded, and
  // AttachmentDir is changed before the handler and the session check receive the configuration. A
  // failed connection returns early with `pool` still null, which the destructor allows for.
  Env() {
    dir = std::filesystem::temp_directory_path() / ("mq-relay-bench-" + std::to_string(std::random_device{}()));
    std::filesystem::create_directories(dir);
    ::setenv("JWT_SECRET", "0123456789abcdef0123456789abcdef-bench", 1);
    ::setenv("SETUP_PATH", (dir / "setup.json").c_str(), 1);
    ::setenv("DBCONFIG_PATH", (dir / "dbconfig.json").c_str(), 1);
    cfg = *config::TryLoad();
    cfg.AttachmentDir = (dir / "att").string();
    log::set_sink([](std::string_view) {});
    auto token = auth::IssueSession(kUser, false, cfg);
    if (!token) std::abort();
    cookie = std::string(auth::kSessionCookie) + "=" + *token;
    handler = std::make_unique<files::FilesHandler>(files::FilesHandler{cfg});
    // The inner handler captures `this`, so the Env must stay at one address for as long as a
    // server uses the route. The static in environment() ensures that.
    route = auth::Auth(
        [this](http::Request& req, http::Response& res) {
          if (req.path() == "/api/files/relay") return handler->SheetRelayPost(req, res);
          if (req.path() == "/api/files/relay/stream") return handler->SheetRelayStream(req, res);
          http::notFound(res);
        },
        cfg);
    auto p = sqlitedb::Connect((dir / "bench.db").string());
    if (!p) {
      error = p.error().message();
      return;
    }
    pool = *p;
    // The schema calls take no pool argument, so the pool is installed and the engine named before
    // they run.
    db::install(pool);
    db::set_engine("sqlite");
    db::ensureSQLiteSchema();
    db::ensureSQLiteColumns();
    // The session token and the sheets belong to kUser, so that user gets a row before any request
    // is made.
    if (auto r = pool->exec("INSERT INTO users (email, display_name) VALUES (?, ?)", {kUser, "Relay"}); !r)
      error = r.error().message();
  }
  // The pool is uninstalled and closed before its folder is deleted, so no database file is
  // removed while still open through it.
  ~Env() {
    db::install(nullptr);
    if (pool) pool->close();
    std::filesystem::remove_all(dir);
  }
  // Each call makes a new sheet, which lets a benchmark expect numbers that start at 1. A result
  // of 0 means the sheet could not be created.
  int64_t sheet() {
    auto id = files::CreateUserFileDoc(kUser, "Grid", "sheet", "a,b\n1,2", 0);
    return id.value_or(0);
  }
};

// Built on first use and kept until the process exits, so both benchmarks and all repetitions work
// on the same database.
Env& environment() {
  static Env e;
  return e;
}

// A relay stream read on its own thread: each "ops" event's first number
// and arrival time; every number in order; when hello came.
class Reader {
 public:
  // `query` is appended straight after the id, so it is either empty or starts with "&", as in
  // "&after=0".
  Reader(uint16_t port, const std::string& cookie, int64_t sheet, const std::string& query) {
    fd_ = bench::dial(port);
    bench::send_all(fd_, fmt::format("GET /api/files/relay/stream?id={}{} HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: "
                                     "{}\r\n\r\n",
                                     sheet, query, cookie));
    // Started in the constructor body, when all members exist. mu_ and cv_ are declared after
    // thread_, so starting the thread in an initializer would let run() use them before they were
    // constructed.
    thread_ = std::thread([this] { run(); });
  }
  // The shutdown wakes the blocked recv, which lets run() return and the join finish. The
  // descriptor is closed last, because its number could otherwise be reused while the thread still
  // reads from it.
  ~Reader() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  // Waits until `pred` holds for the data (under the lock).
  template <class P>
  bool wait(P pred, std::chrono::seconds limit = std::chrono::seconds(120)) {
    // The public fields are written by the reader thread under mu_, so other threads look at them
    // only inside `pred`. The result is false when the limit passes first.
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, limit, [&] { return pred(*this); });
  }

  std::map<int64_t, Clock::time_point> first_seq;  // first number of each ops event
  std::vector<int64_t> all;                         // every number, as it came
  std::optional<Clock::time_point> hello_at;
  bool presence = false;

 private:
  void run() {
    std::string raw, body;
    bool head = false;
    char buf[1 << 16];
    for (;;) {
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return;
      // Taken once per read and before any parsing, so JSON work does not count as delivery time.
      // Events that arrive in the same read share one time.
      const auto now = Clock::now();
      raw.append(buf, size_t(n));
      if (!head) {
        auto end = raw.find("\r\n\r\n");
        if (end == std::string::npos) continue;
        raw.erase(0, end + 4);
        head = true;
      }
      // Chunks.
      for (;;) {
        // A chunk is its size in hex, a line end, the data and another line end. For
        // "5\r\nhello\r\n" eol is 1 and size is 5, so 1 + 2 + 5 + 2 = 10 bytes must be there
        // before it is taken. A partial chunk stays in `raw` for the next read.
        auto eol = raw.find("\r\n");
        if (eol == std::string::npos) break;
        size_t size = std::strtoul(raw.c_str(), nullptr, 16);
        if (raw.size() < eol + 2 + size + 2) break;
        body.append(raw, eol + 2, size);
        raw.erase(0, eol + 2 + size + 2);
      }
      std::lock_guard lk(mu_);
      // Events end with a blank line and need not match chunk borders, so an unfinished one waits
      // in `body`. Frames without a data field are dropped.
      for (;;) {
        auto end = body.find("\n\n");
        if (end == std::string::npos) break;
        std::string_view frame(body.data(), end);
        if (auto at = frame.find("data: "); at != std::string_view::npos) {
          auto v = json::parse_first(frame.substr(at + 6));
          if (v) {
            const std::string kind = v->value("kind", "");
            if (kind == "ops") {
              const auto& ops = (*v)["ops"];
              // emplace leaves an existing entry alone, so a repeated number keeps its first
              // arrival time. The repeat still shows up in `all`.
              first_seq.emplace(ops[0]["seq"].get<int64_t>(), now);
              for (const auto& o : ops) all.push_back(o["seq"].get<int64_t>());
            } else if (kind == "hello") {
              hello_at = now;
            } else if (kind == "presence") {
              presence = true;
            }
          }
        }
        body.erase(0, end + 2);
      }
      cv_.notify_all();
    }
  }

  int fd_ = -1;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
};

// One POST of `n` commands; its acked number (0 on failure).
int64_t post(uint16_t port, const std::string& cookie, int64_t sheet, int n, int round) {
  // The commands carry their own numbers 0 to n-1. The number returned to the caller is the one
  // the server acknowledges.
  std::string cmds;
  for (int i = 0; i < n; ++i) {
    if (i) cmds += ",";
    cmds += fmt::format(R"({{"seq":{},"id":"cell.set","params":{{"r":{},"c":{},"v":"value {}"}}}})", i, round, i, i);
  }
  std::string body = fmt::format(R"({{"id":{},"commands":[{}]}})", sheet, cmds);
  int fd = bench::dial(port);
  bench::send_all(fd, fmt::format("POST /api/files/relay HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: {}\r\nContent-Type: "
                                  "application/json\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
                                  cookie, body.size(), body));
  std::string answer;
  char buf[4096];
  // The request asks for the connection to be closed, so reading to the end gives the whole
  // answer. Without an acked field, as after a failed connection, the result is 0.
  for (;;) {
    ssize_t got = ::recv(fd, buf, sizeof buf, 0);
    if (got <= 0) break;
    answer.append(buf, size_t(got));
  }
  ::close(fd);
  auto at = answer.find("\"acked\":");
  return at == std::string::npos ? 0 : std::atoll(answer.c_str() + at + 8);
}

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }
double pct(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  // Takes the sample at index p times the size without interpolation: for 200 values and p = 0.50
  // that is v[100]. The cap keeps p = 1 inside the vector.
  return v[std::min(v.size() - 1, size_t(p * double(v.size())))];
}

void BM_FanOut(benchmark::State& state) {
  Env& e = environment();
  if (!e.error.empty()) return state.SkipWithError(e.error.c_str());
  http::Server srv(e.route, {});
  auto port = srv.start();
  if (!port) return state.SkipWithError(port.error().message().c_str());
  const int64_t sheet = e.sheet();
  // Declared after the server, so an early return also ends the streams before the server is
  // destroyed.
  std::vector<std::unique_ptr<Reader>> readers;
  for (int i = 0; i < kStreams; ++i) {
    readers.push_back(std::make_unique<Reader>(*port, e.cookie, sheet, ""));
    // The presence event shows that this stream is being served, so the POSTs start only after
    // waiting for it on each stream.
    readers.back()->wait([](Reader& r) { return r.presence; });
  }
  std::vector<double> arrival, answer;
  for (auto _ : state) {
    for (int round = 0; round < kPosts; ++round) {
      auto t0 = Clock::now();
      int64_t acked = post(*port, e.cookie, sheet, kBatch, round);
      answer.push_back(ms(Clock::now() - t0));
      if (acked == 0) return state.SkipWithError("POST failed");
      // An acked number of 150 means this POST holds 101 to 150, and 101 is the key its event has
      // in first_seq. This relies on nobody else posting to the sheet.
      const int64_t first = acked - kBatch + 1;
      // The streams are waited for one after another, but each reader thread noted its own arrival
      // time, so the order of waiting does not distort the samples.
      for (auto& r : readers) {
        if (!r->wait([&](Reader& x) { return x.first_seq.count(first) > 0; })) {
          return state.SkipWithError("an event did not arrive");
        }
        std::optional<Clock::time_point> at;
        // The predicate is always true; the call is used only to read the map under the reader's
        // lock.
        r->wait([&](Reader& x) {
          at = x.first_seq[first];
          return true;
        });
        arrival.push_back(ms(*at - t0));
      }
    }
  }
  readers.clear();
  srv.stop();
  state.counters["arrival_p50_ms"] = pct(arrival, 0.50);
  state.counters["arrival_p90_ms"] = pct(arrival, 0.90);
  state.counters["arrival_p99_ms"] = pct(arrival, 0.99);
  state.counters["post_p50_ms"] = pct(answer, 0.50);
  state.counters["deliveries"] = double(arrival.size());
}

void BM_CatchUpWhilePosting(benchmark::State& state) {
  Env& e = environment();
  if (!e.error.empty()) return state.SkipWithError(e.error.c_str());
  http::Server srv(e.route, {});
  auto port = srv.start();
  if (!port) return state.SkipWithError(port.error().message().c_str());
  double catchup_ms = 0, whole_ms = 0, posted = 0;
  for (auto _ : state) {
    const int64_t sheet = e.sheet();
    // Thirty appends of 1,000 ops go straight to the store, so filling the sheet involves no HTTP
    // request and is outside the times reported below.
    for (int done = 0; done < kCatchUpOps; done += 1000) {
      std::vector<files::SheetOp> ops(1000, files::SheetOp{0, {}, "cell.set", R"({"r":1,"c":2,"v":"filled"})"});
      if (!files::AppendSheetOps(sheet, kUser, ops).Err) return state.SkipWithError("fill failed");
    }
    std::atomic<bool> stop{false};
    // Starts at the filled count, so the final check still has a valid target if no POST succeeds.
    std::atomic<int64_t> last{kCatchUpOps};
    std::atomic<int> posts{0};
    std::thread poster([&] {
      for (int round = 0; !stop; ++round) {
        int64_t a = post(*port, e.cookie, sheet, kBatch, round);
        if (a == 0) break;
        last = a;
        ++posts;
      }
    });
    // Taken while the poster is already running and before the stream connects, so connecting
    // counts towards the catch-up time.
    auto t0 = Clock::now();
    Reader r(*port, e.cookie, sheet, "&after=0");
    r.wait([](Reader& x) { return x.hello_at.has_value(); });
    stop = true;
    // `last` is final only after the join, since a POST under way when `stop` is set may still
    // raise it.
    poster.join();
    const int64_t final_seq = last;
    if (!r.wait([&](Reader& x) { return !x.all.empty() && x.all.back() >= final_seq; })) {
      return state.SkipWithError("the last number did not arrive");
    }
    auto t1 = Clock::now();
    bool whole = true;
    r.wait([&](Reader& x) {
      // Comparing the count with the last number catches gaps and repeats, and the loop then
      // checks the order. After three POSTs there must be 30,150 entries, with all[30149] equal to
      // 30150.
      whole = x.all.size() == size_t(final_seq);
      for (size_t i = 0; whole && i < x.all.size(); ++i) whole = x.all[i] == int64_t(i + 1);
      catchup_ms = ms(*x.hello_at - t0);
      return true;
    });
    if (!whole) return state.SkipWithError("numbers missing, repeated or out of order");
    whole_ms = ms(t1 - t0);
    posted = double(posts.load());
  }
  srv.stop();
  state.counters["catchup_to_hello_ms"] = catchup_ms;
  state.counters["until_last_posted_ms"] = whole_ms;
  state.counters["posts_meanwhile"] = posted;
}

BENCHMARK(BM_FanOut)->Unit(benchmark::kMillisecond)->Iterations(1);
// Each repetition starts its own server and sheet, so numbering begins at 1 again.
BENCHMARK(BM_CatchUpWhilePosting)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(3);

}  // namespace

BENCHMARK_MAIN();
