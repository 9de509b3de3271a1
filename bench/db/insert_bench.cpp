// Inserts per second of message rows on SQLite, 500 rows per transaction,
// through the driver layer (rewrite pre-check, argument normalisation).
//
// The row is the one the sync store inserts for a newly seen message: the
// envelope (ids, subject, addresses as JSON, dates, size) with the bodies
// left NULL, since bodies are fetched later. A third case stores ~8 KB of
// bodies with each row to show the cost of large rows.
//
// The SQLite mail layout is in place (its triggers fire as in production).
// Two more cases: a row with its flags row and a label link (the triggers
// that keep the link rows' copies), and bodies stored later on rows the
// text index already covers (the trigger that queues them for re-indexing),
// as the sync stores fetched bodies.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <cstdlib>
#include <filesystem>
#include <random>

#include "core/log.h"
#include "db/schema.h"
#include "sqlitedb/sqlitedb.h"

namespace {

constexpr const char* kInsert =
    "INSERT INTO messages (email, message_id, thread_id, in_reply_to, subject, from_address, from_name, "
    "to_address, cc_address, bcc_address, reply_to, date, size, internal_date, body_text, body_html) "
    "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";

struct Fixture {
  std::filesystem::path dir;
  std::shared_ptr<mq::db::Pool> pool;
  std::string text, html;

  explicit Fixture(bool bodies) {
    dir = std::filesystem::temp_directory_path() / fmt::format("mq-bench-{}", std::random_device{}());
    std::filesystem::create_directories(dir);
    pool = *mq::sqlitedb::Connect((dir / "bench.db").string());
    mq::db::install(pool);
    mq::db::set_engine("sqlite");
    mq::log::set_sink([](std::string_view) {});
    mq::db::ensureSQLiteSchema();
    // MQ_DB_BENCH_PLAIN=1: without the mail layout (its indexes and
    // triggers), to compare.
    if (!getenv("MQ_DB_BENCH_PLAIN")) mq::db::ensureSQLiteColumns();
    (void)pool->exec("INSERT INTO users (email) VALUES ('bench@x.test')");
    (void)pool->exec("INSERT INTO labels (email, name, slug) VALUES ('bench@x.test', 'Inbox', 'inbox')");
    if (bodies) {
      for (int i = 0; i < 40; ++i) text += "Lorem ipsum dolor sit amet, consectetur adipiscing elit sed do. ";
      html = "<html><body><p>" + text + "</p><p>" + text + "</p></body></html>";
    }
  }
  ~Fixture() {
    pool->close();
    mq::db::install(nullptr);
    mq::log::set_sink(nullptr);
    std::filesystem::remove_all(dir);
  }
  mq::db::Args row(int64_t n) const {
    auto t = mq::Time::from_unix(1700000000 + n);
    std::string id = fmt::format("<{}.a1b2c3d4e5f6@mail.example.test>", n);
    return {"bench@x.test",
            id,
            id,
            n % 3 ? mq::db::Value(fmt::format("<{}.a1b2c3d4e5f6@mail.example.test>", n - 1)) : mq::db::Value(),
            fmt::format("Re: Quarterly planning notes for the team offsite, item {}", n),
            "sender.name@example.test",
            "Sender Name",
            R"([{"name":"Bench User","address":"bench@x.test"},{"name":"Other Person","address":"other@x.test"}])",
            R"([{"name":"Copy Person","address":"copy@x.test"}])",
            "[]",
            mq::db::Value(),
            t,
            int64_t(24000 + n % 5000),
            t,
            text.empty() ? mq::db::Value() : mq::db::Value(text),
            html.empty() ? mq::db::Value() : mq::db::Value(html)};
  }
};

void run(benchmark::State& state, bool bodies, bool prepared) {
  Fixture f(bodies);
  int64_t n = 0;
  for (auto _ : state) {
    auto tx = f.pool->begin();
    if (!tx) {
      state.SkipWithError(tx.error().message().c_str());
      break;
    }
    if (prepared) {
      auto st = tx->prepare(kInsert);
      for (int i = 0; i < 500; ++i)
        if (auto r = st->exec(f.row(n++)); !r) state.SkipWithError(r.error().message().c_str());
    } else {
      for (int i = 0; i < 500; ++i)
        if (auto r = tx->exec(kInsert, f.row(n++)); !r) state.SkipWithError(r.error().message().c_str());
    }
    if (!tx->commit()) state.SkipWithError("commit failed");
  }
  state.SetItemsProcessed(n);
}

// A sync-shaped row with its flags row and an inbox link, 500 per transaction.
void BM_MessageRowsWithFlagsAndLabel_PreparedPerBatch(benchmark::State& state) {
  Fixture f(false);
  int64_t n = 0;
  for (auto _ : state) {
    auto tx = f.pool->begin();
    auto msg = tx->prepare(kInsert);
    auto flags = tx->prepare(
        "INSERT INTO message_flags (email, message_id, is_read, is_starred, is_answered, is_forwarded, is_draft, "
        "is_archived) VALUES (?, ?, ?, FALSE, FALSE, FALSE, FALSE, FALSE)");
    auto link = tx->prepare("INSERT IGNORE INTO message_labels (email, message_id, label_id) VALUES (?, ?, 1)");
    for (int i = 0; i < 500; ++i) {
      auto r = msg->exec(f.row(n++));
      if (!r) state.SkipWithError(r.error().message().c_str());
      int64_t id = r ? r->last_insert_id : 0;
      if (auto x = flags->exec({"bench@x.test", id, n % 2 == 0}); !x) state.SkipWithError(x.error().message().c_str());
      if (auto x = link->exec({"bench@x.test", id}); !x) state.SkipWithError(x.error().message().c_str());
    }
    if (!tx->commit()) state.SkipWithError("commit failed");
  }
  state.SetItemsProcessed(n);
}

// ~8 KB of bodies stored on rows below the text index's watermark, one
// statement per row as the sync's body store runs, 500 per transaction.
void BM_StoreBodiesOnIndexedRows(benchmark::State& state) {
  Fixture f(true);
  constexpr int64_t kRows = 60000;
  {
    auto tx = f.pool->begin();
    auto st = tx->prepare(kInsert);
    for (int64_t i = 0; i < kRows; ++i) {
      auto a = f.row(i);
      a[14] = mq::db::Value();
      a[15] = mq::db::Value();
      (void)st->exec(a);
    }
    (void)tx->commit();
  }
  (void)f.pool->exec("UPDATE messages_fts_state SET watermark = (SELECT MAX(id) FROM messages)");
  int64_t n = 0;
  for (auto _ : state) {
    if (n + 500 > kRows) {
      state.SkipWithError("ran out of rows");
      break;
    }
    auto tx = f.pool->begin();
    for (int i = 0; i < 500; ++i) {
      ++n;
      auto r = tx->exec("UPDATE messages SET body_text = ?, body_html = ?, body_fetched = TRUE WHERE email = ? AND id = ?",
                        {f.text, f.html, "bench@x.test", n});
      if (!r) state.SkipWithError(r.error().message().c_str());
    }
    if (!tx->commit()) state.SkipWithError("commit failed");
  }
  state.SetItemsProcessed(n);
}

// One statement prepared per 500-row transaction.
void BM_MessageRows_PreparedPerBatch(benchmark::State& s) { run(s, false, true); }
// The statement prepared for every row, as one-statement data functions do.
void BM_MessageRows_PreparedPerRow(benchmark::State& s) { run(s, false, false); }
// Rows that also carry ~8 KB of bodies.
void BM_MessageRowsWithBodies_PreparedPerBatch(benchmark::State& s) { run(s, true, true); }

// Rows per second are wall-clock figures (UseRealTime): the disk counts.
BENCHMARK(BM_MessageRows_PreparedPerBatch)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_MessageRows_PreparedPerRow)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_MessageRowsWithBodies_PreparedPerBatch)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_MessageRowsWithFlagsAndLabel_PreparedPerBatch)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_StoreBodiesOnIndexedRows)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
