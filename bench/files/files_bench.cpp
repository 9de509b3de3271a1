// The files area under load.
//
// List: GET /api/files/list through the session check and the endpoint for
// a user with 5,000 own files (a fifth of them in folders) and 500 files
// that 50 other users share with it, on SQLite and, beside it, on the test
// MariaDB server (MQ_TEST_MYSQL_*, as scripts/test-services.sh exports
// them; skipped when unset). Reported: the time per request (median of
// repeated runs) and the files answered.
//
// Upload and download: one 100 MiB file through the real HTTP server on
// loopback (multipart upload spilled to disk, stored, then sent back from
// the open file), on SQLite. Reported: the time of each and the peak
// resident memory above the idle process (VmHWM after resetting it).
//
// Build Release; run after `source .cache/test-services.env`.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>

#include "../http/loopback.h"
#include "auth/auth.h"
#include "config/config.h"
#include "core/log.h"
#include "db/mysql.h"
#include "db/schema.h"
#include "files/api.h"
#include "files/shares.h"
#include "http/server.h"
#include "notes/user_files_table.h"
#include "sqlitedb/sqlitedb.h"

namespace {

using namespace mq;

constexpr int kOwnFiles = 5000;
constexpr int kSharedIn = 500;
constexpr int kPeers = 50;
// Must stay a multiple of the 1 MiB chunk that BM_BigFile sends, because its unsigned countdown
// has to land exactly on 0.
constexpr size_t kBigFile = size_t(100) << 20;
const std::string kUser = "bench@example.test";

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// Users, folders, files and shares on the installed pool.
std::string fill(db::Pool& pool) {
  // Both calls take no pool and work on the installed one, so the caller must have installed the
  // same pool it passes in. An empty string returned from here means success.
  if (auto s = notes::EnsureUserFilesTable(); !s) return s.error().message();
  if (auto s = files::EnsureFileSharesTable(); !s) return s.error().message();
  std::string error;
  // Keeps the first error and returns 0 as the id, so the set-up inserts can run in a row and be
  // checked once, before the folder ids are used.
  auto must = [&](const Result<db::ExecResult>& r) {
    if (!r && error.empty()) error = r.error().message();
    return r ? r->last_insert_id : 0;
  };
  must(pool.exec("INSERT INTO users (email, display_name) VALUES (?, ?)", {kUser, "Bench"}));
  std::vector<int64_t> folders;
  for (int i = 0; i < 10; ++i)
    folders.push_back(must(pool.exec("INSERT INTO note_folders (email, name) VALUES (?, ?)",
                                     {kUser, "Folder " + std::to_string(i)})));
  for (int i = 0; i < kPeers; ++i)
    must(pool.exec("INSERT INTO users (email, display_name) VALUES (?, ?)",
                   {fmt::format("peer{}@example.test", i), "Peer"}));
  if (!error.empty()) return error;

  auto tx = pool.begin();
  if (!tx) return tx.error().message();
  auto ins = tx->prepare(
      "INSERT INTO user_files (email, name, ext, kind, content_type, size, storage_path, content_hash, body, "
      "folder_id) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
  if (!ins) return ins.error().message();
  auto share = tx->prepare("INSERT INTO file_shares (file_id, shared_with, can_edit) VALUES (?, ?, ?)");
  if (!share) return share.error().message();
  // Numbers 0 to 4999 belong to the bench user, 5000 to 5499 to the peers in turn, ten files each:
  // n = 5007 goes to peer7.
  for (int n = 0; n < kOwnFiles + kSharedIn; ++n) {
    const bool own = n < kOwnFiles;
    const std::string owner = own ? kUser : fmt::format("peer{}@example.test", n % kPeers);
    const int kind = n % 3;  // upload, doc, sheet
    // Only own files whose number divides by 5 get a folder, 1,000 in all: n = 15 goes to
    // folders[5], n = 20 to folders[0], n = 3 to none.
    db::Value folder = own && n % 5 == 0 ? db::Value(folders[size_t(n) % folders.size()]) : db::Value();
    // Uploads carry a storage path and a hash with an empty body, while documents and sheets keep
    // 2,048 characters in the body column and leave path and hash empty. For example n = 4 has
    // kind 1 and becomes a zqdoc.
    auto r = ins->exec({owner, "File " + std::to_string(n), kind == 0 ? "pdf" : kind == 1 ? "zqdoc" : "zqsheet",
                        kind == 0 ? "file" : kind == 1 ? "doc" : "sheet",
                        kind == 0 ? "application/pdf" : kind == 1 ? "text/markdown" : "text/csv", int64_t(2048),
                        kind == 0 ? "/nonexistent/f.pdf" : "", kind == 0 ? "abc" : "",
                        kind == 0 ? std::string() : std::string(2048, 'x'), folder});
    if (!r) return r.error().message();
    if (!own) {
      // A peer's file is shared with the bench user, editable for even numbers. Of the user's own
      // files every fiftieth, 100 in all, is shared out to peer0, so the list also meets files
      // with outgoing shares.
      if (auto s = share->exec({r->last_insert_id, kUser, n % 2 == 0}); !s) return s.error().message();
    } else if (n % 50 == 0) {
      if (auto s = share->exec({r->last_insert_id, "peer0@example.test", true}); !s) return s.error().message();
    }
  }
  if (auto s = tx->commit(); !s) return s.error().message();
  return "";
}

// One database under test. A non-empty error means it cannot be used and its benchmark skips.
// install() switches the global pool and the engine name together, since the two must describe the
// same database.
struct Site {
  std::string error;
  std::shared_ptr<db::Pool> pool;
  std::string engine;
  void install() const {
    db::install(pool);
    db::set_engine(engine);
  }
};

// Everything the benchmarks share: a signed-in session, the route behind the session check, and
// both databases. Each database records its own error, so the SQLite cases still run when the
// server is absent.
struct Env {
  std::filesystem::path dir;
  config::Config cfg;
  std::string cookie;
  std::unique_ptr<files::FilesHandler> handler;
  http::Handler route;
  Site sqlite;
  Site maria;
  db::MySQLParams server;
  std::string maria_name = fmt::format("mq_test_filesbench_{}", std::random_device{}());

  Env() {
    dir = std::filesystem::temp_directory_path() / ("mq-files-bench-" + std::to_string(std::random_device{}()));
    std::filesystem::create_directories(dir / "tmp");
    ::setenv("JWT_SECRET", "0123456789abcdef0123456789abcdef-bench", 1);
    ::setenv("SETUP_PATH", (dir / "setup.json").c_str(), 1);
    ::setenv("DBCONFIG_PATH", (dir / "dbconfig.json").c_str(), 1);
    // Loaded only after the environment variables above are set, so that they are in place when
    // the configuration is read.
    cfg = *config::TryLoad();
    // Puts stored uploads below the temporary folder, which the destructor removes. It is set
    // before the handler and the route are built from cfg.
    cfg.AttachmentDir = (dir / "att").string();
    log::set_sink([](std::string_view) {});
    auto token = auth::IssueSession(kUser, false, cfg);
    if (!token) std::abort();
    cookie = std::string(auth::kSessionCookie) + "=" + *token;
    handler = std::make_unique<files::FilesHandler>(files::FilesHandler{cfg});
    // The lambda captures this, so the object must not move. environment() keeps it in a static,
    // which holds its address fixed.
    route = auth::Auth(
        [this](http::Request& req, http::Response& res) {
          if (req.path() == "/api/files/list") return handler->List(req, res);
          if (req.path() == "/api/files/upload") return handler->Upload(req, res);
          if (req.path().starts_with("/api/files/download/")) return handler->Download(req, res);
          http::notFound(res);
        },
        cfg);

    auto p = sqlitedb::Connect((dir / "bench.db").string());
    if (!p) {
      sqlite.error = p.error().message();
    } else {
      sqlite.pool = *p;
      sqlite.engine = "sqlite";
      // Installed before the schema calls and fill, which work on the global pool.
      sqlite.install();
      db::ensureSQLiteSchema();
      db::ensureSQLiteColumns();
      sqlite.error = fill(*sqlite.pool);
    }

    server.host = env("MQ_TEST_MYSQL_HOST");
    server.port = std::atoi(env("MQ_TEST_MYSQL_PORT").c_str());
    server.user = env("MQ_TEST_MYSQL_USER");
    server.password = env("MQ_TEST_MYSQL_PASS");
    if (server.host.empty() || server.port == 0) {
      maria.error = "MQ_TEST_MYSQL_* not set: source .cache/test-services.env";
      return;
    }
    // The database has to be created over a connection that names none, and only then can the real
    // pool open it. Its random name keeps runs on the same server apart.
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
  // The global pool is cleared and both pools are closed before the files are deleted and the
  // database is dropped.
  ~Env() {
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

// Calls the route directly with a request built in memory, so the time covers the session check
// and the endpoint but no network.
void BM_List(benchmark::State& state, bool sqlite) {
  Env& e = environment();
  const Site& site = sqlite ? e.sqlite : e.maria;
  if (!site.error.empty()) {
    state.SkipWithError(site.error.c_str());
    return;
  }
  // Needed on every run, as the constructor or an earlier benchmark may have left the other
  // database installed.
  site.install();
  size_t files = 0;
  for (auto _ : state) {
    http::Request req;
    req.set_method("GET");
    (void)req.set_target("/api/files/list");
    req.set_header("Cookie", e.cookie);
    http::Response res;
    e.route(req, res);
    if (res.status() != 200) {
      state.SkipWithError(res.body().substr(0, 200).c_str());
      break;
    }
    // Counts the "kind" keys in the raw body instead of parsing it. The count restarts in each
    // iteration, so the counter shows the last answer only.
    files = 0;
    for (size_t at = res.body().find("\"kind\""); at != std::string::npos; at = res.body().find("\"kind\"", at + 1))
      ++files;
    benchmark::DoNotOptimize(res.body().data());
  }
  state.counters["files"] = double(files);
}

// VmHWM (peak resident set) and VmRSS of this process, in bytes.
size_t status_kib(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    // The key must include the colon, so that the number follows directly: atoll skips the blanks
    // and stops at the unit. "VmRSS: 2048 kB" gives 2048 * 1024 = 2,097,152 bytes. A missing key
    // gives 0.
    if (line.starts_with(key)) return size_t(std::atoll(line.c_str() + std::strlen(key))) * 1024;
  }
  return 0;
}
// Resets VmHWM to the current resident set.
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

// Reads one whole answer (Connection: close); the status and the body size.
std::pair<int, size_t> read_answer(int fd, std::string* head_out = nullptr) {
  std::string head;
  char buf[1 << 16];
  size_t body = 0;
  bool in_body = false;
  for (;;) {
    // Reads until the peer closes or an error occurs, so the request must ask for Connection:
    // close.
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    if (in_body) {
      // Body bytes are counted and dropped. The client shares the process with the server, so
      // keeping 100 MiB here would raise the very peak being measured.
      body += size_t(n);
      continue;
    }
    head.append(buf, size_t(n));
    // Searches everything collected so far, as the blank line may be split between two reads. What
    // follows it in the buffer is already body: 200 bytes with the blank line at 150 leave 200 -
    // 150 - 4 = 46.
    if (auto end = head.find("\r\n\r\n"); end != std::string::npos) {
      body = head.size() - end - 4;
      head.resize(end);
      in_body = true;
    }
  }
  // The code starts at offset 9, right after "HTTP/1.1 ". An answer too short to hold one gives
  // status 0, which the callers treat as a failure.
  int status = head.size() > 12 ? std::atoi(head.c_str() + 9) : 0;
  if (head_out) *head_out = head;
  return {status, body};
}

void BM_BigFile(benchmark::State& state) {
  Env& e = environment();
  if (!e.sqlite.error.empty()) {
    state.SkipWithError(e.sqlite.error.c_str());
    return;
  }
  e.sqlite.install();
  http::ServerOptions opt;
  opt.temp_dir = e.dir / "tmp";
  opt.body_limit = [](std::string_view, std::string_view) { return files::kUploadBodyLimit; };
  http::Server srv(e.route, opt);
  auto port = srv.start();
  if (!port) {
    state.SkipWithError(port.error().message().c_str());
    return;
  }
  // The same 1 MiB buffer is sent 100 times, so the client's share of the memory stays small.
  const std::string chunk(1 << 20, 'b');
  const std::string boundary = "zqBenchBoundary";
  const std::string part_head = "--" + boundary +
                                "\r\nContent-Disposition: form-data; name=\"files\"; filename=\"big.bin\"\r\n"
                                "Content-Type: application/octet-stream\r\n\r\n";
  // The leading line break belongs to the closing boundary and not to the file, so the stored file
  // has exactly kBigFile bytes, which the download check relies on.
  const std::string tail = "\r\n--" + boundary + "--\r\n";
  double up_s = 0, down_s = 0;
  size_t up_peak = 0, down_peak = 0;
  for (auto _ : state) {
    // The baseline is read before the peak is reset, so the later difference is the growth caused
    // by this transfer.
    const size_t idle = status_kib("VmRSS:");
    reset_peak();
    auto t0 = std::chrono::steady_clock::now();
    int fd = bench::dial(*port);
    // Content-Length has to equal the three pieces sent below: part head, file and closing
    // boundary.
    bool sent = bench::send_all(
        fd, fmt::format("POST /api/files/upload HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: {}\r\nContent-Type: "
                        "multipart/form-data; boundary={}\r\nContent-Length: {}\r\nConnection: close\r\n\r\n",
                        e.cookie, boundary, part_head.size() + kBigFile + tail.size()));
    sent = sent && bench::send_all(fd, part_head);
    for (size_t left = kBigFile; sent && left > 0; left -= chunk.size()) sent = bench::send_all(fd, chunk);
    sent = sent && bench::send_all(fd, tail);
    std::string head;
    // Read even when sending broke off, so that an early refusal by the server ends up in the
    // error message.
    auto [status, body] = read_answer(fd, &head);
    ::close(fd);
    auto t1 = std::chrono::steady_clock::now();
    // The min keeps the unsigned subtraction from wrapping: idle 50 and peak 60 MiB give 10, while
    // idle 50 and peak 48 give 48 - 48 = 0.
    up_peak = status_kib("VmHWM:") - std::min(idle, status_kib("VmHWM:"));
    if (!sent || status != 200) {
      state.SkipWithError(("upload failed: " + head).c_str());
      break;
    }
    // The upload just finished is the user's newest row, so the highest id is the file to fetch.
    auto row = e.sqlite.pool->query_row("SELECT MAX(id) FROM user_files WHERE email = ?", {kUser});
    const int64_t id = row ? row->int64(0) : 0;

    // Measured afresh, as memory kept after the upload must not count towards the download.
    const size_t idle2 = status_kib("VmRSS:");
    reset_peak();
    auto t2 = std::chrono::steady_clock::now();
    fd = bench::dial(*port);
    sent = bench::send_all(fd, fmt::format("GET /api/files/download/{} HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: "
                                           "{}\r\nConnection: close\r\n\r\n",
                                           id, e.cookie));
    auto [dstatus, dbody] = read_answer(fd);
    ::close(fd);
    auto t3 = std::chrono::steady_clock::now();
    down_peak = status_kib("VmHWM:") - std::min(idle2, status_kib("VmHWM:"));
    // The size is compared as well, so a download that was cut short fails despite its status 200.
    if (!sent || dstatus != 200 || dbody != kBigFile) {
      state.SkipWithError(fmt::format("download failed: {} {}", dstatus, dbody).c_str());
      break;
    }
    // The benchmark's own time covers both transfers and the query between them, so each direction
    // is reported through a counter of its own.
    up_s = std::chrono::duration<double>(t1 - t0).count();
    down_s = std::chrono::duration<double>(t3 - t2).count();
  }
  // Failures inside the loop break instead of returning, so the server is stopped on those paths
  // too.
  srv.stop();
  state.counters["upload_s"] = up_s;
  state.counters["download_s"] = down_s;
  state.counters["upload_peak_MiB"] = double(up_peak) / double(1 << 20);
  state.counters["download_peak_MiB"] = double(down_peak) / double(1 << 20);
}

// Each database gets 15 repetitions, and only the aggregates, the median among them, are printed.
BENCHMARK_CAPTURE(BM_List, sqlite, true)->Unit(benchmark::kMillisecond)->Repetitions(15)->ReportAggregatesOnly(true);
BENCHMARK_CAPTURE(BM_List, mariadb, false)
    ->Unit(benchmark::kMillisecond)->Repetitions(15)->ReportAggregatesOnly(true);
// Registered last, since every repetition uploads one more file for the same user and would
// lengthen the list that BM_List measures.
BENCHMARK(BM_BigFile)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(3);

}  // namespace

BENCHMARK_MAIN();
