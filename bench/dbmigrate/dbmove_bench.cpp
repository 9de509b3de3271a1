// Moving a mailbox out of SQLite: the table copier against the server's own
// tools.
//
// The source is an SQLite store with the full schema holding 100,000
// messages with text and HTML bodies and one attachment each (about 1 GB of
// values; MQ_BENCH_MESSAGES changes the count). BM_CopyAll copies it into a
// new database of the test MariaDB server (MQ_TEST_MYSQL_*, as
// scripts/test-services.sh exports them) whose schema is applied first, as
// the database move does. BM_DumpLoad then runs `mariadb-dump | mariadb`
// from that database into another one of the same server: the same data,
// moved by the server's tools. Both report MB/s of the stored values.
//
// Build Release; run after `source .cache/test-services.env`.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>

#include "core/log.h"
#include "db/mysql.h"
#include "db/schema.h"
#include "dbmigrate/dbmigrate.h"
#include "sqlitedb/sqlitedb.h"

namespace {

using namespace mq;

// An unset variable reads as an empty string, so a missing port becomes 0 through atoi and the
// constructor below can refuse it.
std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// The filled SQLite store and the server's address, shared by both benchmarks. The constructor
// does not report a failure itself but leaves its text in error, so a benchmark has to check error
// before it uses anything else here.
struct Source {
  std::filesystem::path dir;
  std::shared_ptr<db::Pool> sqlite;
  db::MySQLParams server;  // without a database name
  int64_t bytes = 0;       // stored values of the bodies and attachments
  std::string error;

  Source() {
    log::set_sink([](std::string_view) {});
    server.host = env("MQ_TEST_MYSQL_HOST");
    server.port = std::atoi(env("MQ_TEST_MYSQL_PORT").c_str());
    server.user = env("MQ_TEST_MYSQL_USER");
    server.password = env("MQ_TEST_MYSQL_PASS");
    // Checked before any folder or store is made, so a run without the server stops early with
    // sqlite still null, which the destructor allows for.
    if (server.host.empty() || server.port == 0) {
      error = "MQ_TEST_MYSQL_* not set: source .cache/test-services.env";
      return;
    }
    // atoi gives 0 for an unset or non-numeric value, and that selects the default count.
    int messages = std::atoi(env("MQ_BENCH_MESSAGES").c_str());
    if (messages <= 0) messages = 100'000;
    dir = std::filesystem::temp_directory_path() / fmt::format("mq-dbmove-bench-{}", std::random_device{}());
    std::filesystem::create_directories(dir);
    auto p = sqlitedb::Connect((dir / "mailquill.db").string());
    if (!p) {
      error = p.error().message();
      return;
    }
    sqlite = *p;
    // The two schema calls take no pool argument, so the pool has to be installed and the engine
    // named before them.
    db::install(sqlite);
    db::set_engine("sqlite");
    db::ensureSQLiteSchema();
    db::ensureSQLiteColumns();
    if (auto s = fill(messages); !s) error = s.error().message();
    // With fill's ASCII texts LENGTH equals bytes. A message counts 3,600 of text, 4,447 of HTML,
    // 2,000 of attachment and about 30 of subject, roughly 10 KB, so 100,000 messages give about 1
    // GB. Ids, addresses and dates are not counted.
    auto n = sqlite->query_row(
        "SELECT (SELECT SUM(LENGTH(body_text) + LENGTH(body_html) + LENGTH(subject)) FROM messages) + "
        "(SELECT SUM(LENGTH(content)) FROM attachments)");
    if (n) bytes = n->int64(0);
  }

  // Runs at process exit, as source() keeps the object in a static. SQLite is closed before its
  // folder is deleted, and the error_code overload keeps a failed removal from throwing out of the
  // destructor.
  ~Source() {
    if (!server.host.empty()) {
      auto admin = db::Pool::create(db::mysqlConnector(server), db::Pool::Options{1, 1, {}});
      (void)admin->exec("DROP DATABASE IF EXISTS `mq_test_bench_copied`");
      (void)admin->exec("DROP DATABASE IF EXISTS `mq_test_bench_loaded`");
      admin->close();
    }
    if (sqlite) sqlite->close();
    db::install(nullptr);
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }

  Status fill(int messages) {
    if (auto r = sqlite->exec("INSERT INTO users (email, display_name) VALUES ('bench@x.test', 'Bench')"); !r)
      return fail(r.error());
    std::string para = "Lorem ipsum dolor sit amet, consectetur adipiscing elit, sed do eiusmod tempor. ";
    std::string text, html;
    for (int i = 0; i < 45; ++i) text += para;  // ~3.6 KB
    html = "<html><body><p>" + text + "</p><p><b>" + text.substr(0, 800) + "</b></p></body></html>";  // ~4.5 KB
    // The fixed seed gives the same attachment bytes in every run, so results can be compared.
    std::mt19937_64 rng(42);
    const int per_tx = 2000;
    // One transaction per 2,000 messages, the last one cut short by std::min: 5,000 messages start
    // at 0, 2000 and 4000, and the third batch ends at 5000.
    for (int start = 0; start < messages; start += per_tx) {
      auto tx = sqlite->begin();
      if (!tx) return fail(tx.error());
      // The id is given explicitly as i + 1, so the attachment row can name its message without
      // reading back a generated id. Both inserts must keep using the same value.
      auto msg = tx->prepare(
          "INSERT INTO messages (id, email, message_id, thread_id, subject, from_address, from_name, to_address, "
          "date, size, has_attachments, body_text, body_html, body_fetched, internal_date) "
          "VALUES (?, 'bench@x.test', ?, ?, ?, 'sender@example.test', 'Sender', ?, ?, ?, 1, ?, ?, 1, ?)");
      auto att = tx->prepare(
          "INSERT INTO attachments (message_id, filename, content_type, content_id, size, content, content_hash, "
          "email) VALUES (?, ?, 'application/octet-stream', '', ?, ?, ?, 'bench@x.test')");
      if (!msg) return fail(msg.error());
      if (!att) return fail(att.error());
      for (int i = start; i < std::min(messages, start + per_tx); ++i) {
        std::string id = fmt::format("<{}.bench@mail.example.test>", i);
        // Messages lie 97 seconds apart, so 100,000 of them spread over about 112 days.
        Time t = Time::from_unix(1'600'000'000 + int64_t(i) * 97);
        std::string body = text;
        // Overwrites the first 12 characters with 12 digits (i = 7 gives 000000000007), which
        // makes each text different and leaves its length at 3,600.
        body.replace(0, 12, fmt::format("{:012}", i));
        if (auto r = msg->exec({i + 1, id, id, fmt::format("Quarterly planning, item {}", i),
                                R"([{"name":"Bench","address":"bench@x.test"}])", t, 10'000, body, html, t});
            !r)
          return fail(r.error());
        std::string blob(2'000, '\0');
        // Fills the blob 8 bytes per random number, 250 draws for 2,000 bytes. The min keeps the
        // last copy inside the blob if the size stops being a multiple of 8.
        for (size_t b = 0; b < blob.size(); b += 8) {
          uint64_t v = rng();
          std::memcpy(blob.data() + b, &v, std::min<size_t>(8, blob.size() - b));
        }
        // The hash column gets the row number as 64 hex digits, unique per row but not computed
        // from the content.
        if (auto r = att->exec({i + 1, fmt::format("file{}.bin", i), int64_t(blob.size()), db::Blob{blob},
                                fmt::format("{:064x}", i)});
            !r)
          return fail(r.error());
      }
      if (auto c = tx->commit(); !c) return fail(c.error());
    }
    return ok();
  }

  // A new, empty database of the server (dropped first when it exists).
  Status fresh_database(const std::string& name) {
    // Connects without a database name, as the named one may not exist yet. The name is pasted
    // between backticks, so it must be a plain identifier. Both results are looked at only after
    // the connection is closed, and an error of the drop is reported first.
    auto admin = db::Pool::create(db::mysqlConnector(server), db::Pool::Options{1, 1, {}});
    auto d = admin->exec("DROP DATABASE IF EXISTS `" + name + "`");
    auto c = admin->exec("CREATE DATABASE `" + name + "` CHARACTER SET utf8mb4 COLLATE utf8mb4_unicode_ci");
    admin->close();
    if (!d) return fail(d.error());
    if (!c) return fail(c.error());
    return ok();
  }
};

// Built on the first call, which both benchmarks make before their timing loop, so filling the
// store is never timed.
Source& source() {
  static Source s;
  return s;
}

// BM_CopyAll fills the first and BM_DumpLoad reads it. The destructor of Source spells out both
// names again, so a rename has to be made there too.
constexpr const char* kCopied = "mq_test_bench_copied";
constexpr const char* kLoaded = "mq_test_bench_loaded";

void BM_CopyAll(benchmark::State& state) {
  Source& s = source();
  if (!s.error.empty()) return state.SkipWithError(s.error.c_str());
  for (auto _ : state) {
    state.PauseTiming();
    if (auto f = s.fresh_database(kCopied); !f) return state.SkipWithError(f.error().message().c_str());
    // A copy, so that s.server stays without a database name for the admin connections.
    db::MySQLParams p = s.server;
    p.name = kCopied;
    auto target = db::openMySQLPool(p);
    if (auto a = db::ApplySchema(*target); !a) return state.SkipWithError(a.error().message().c_str());
    state.ResumeTiming();
    dbmigrate::Tracker tracker;
    auto st = dbmigrate::CopyAll(*s.sqlite, *target, tracker);
    // Closing the pool and reading the row count stay out of the measured time.
    state.PauseTiming();
    target->close();
    if (!st) return state.SkipWithError(st.error().message().c_str());
    state.counters["rows"] = double(tracker.Snapshot().RowsCopied);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(state.iterations() * s.bytes);
  state.counters["MB"] = double(s.bytes) / 1e6;
}

void BM_DumpLoad(benchmark::State& state) {
  Source& s = source();
  if (!s.error.empty()) return state.SkipWithError(s.error.c_str());
  // The credentials go in an option file, never on a command line.
  auto options = s.dir / "client.cnf";
  {
    // The inner block closes the stream, so the file is completely written before the clients read
    // it.
    std::ofstream f(options);
    f << "[client]\nhost=" << s.server.host << "\nport=" << s.server.port << "\nuser=" << s.server.user
      << "\npassword=" << s.server.password << "\n";
  }
  std::filesystem::permissions(options, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  // Without pipefail the pipeline would return only the status of the loading client, and a failed
  // dump could pass for a success. The command sits in single quotes, so the path must not contain
  // one.
  std::string cmd = fmt::format(
      "bash -c 'set -o pipefail; mariadb-dump --defaults-file={0} --single-transaction {1} | "
      "mariadb --defaults-file={0} {2}'",
      options.string(), kCopied, kLoaded);
  for (auto _ : state) {
    state.PauseTiming();
    // The target stays empty here, with no schema applied: the dump carries its own CREATE TABLE
    // statements.
    if (auto f = s.fresh_database(kLoaded); !f) return state.SkipWithError(f.error().message().c_str());
    state.ResumeTiming();
    if (std::system(cmd.c_str()) != 0) return state.SkipWithError("mariadb-dump | mariadb failed");
  }
  state.SetBytesProcessed(state.iterations() * s.bytes);
  state.counters["MB"] = double(s.bytes) / 1e6;
}

// The order matters: benchmarks run as registered, and the dump needs the database that the copy
// leaves behind. Wall-clock time is used because much of the work happens in the server and in
// child processes, which this process's CPU time would miss.
BENCHMARK(BM_CopyAll)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_DumpLoad)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
