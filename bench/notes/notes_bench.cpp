// The notes list of one account: 5,000 own notes of about 2 KB, 100 notes
// shared in by another account, 20 labels (each note carries one or two).
//
// BM_GetNotes runs the store's list (counts, flags and the labels of every
// listed note) on SQLite; BM_SelectNotesPlain reads the same rows in the
// same order with one plain SELECT (the caller's notes and those shared
// with them, no counts, flags or labels) in the same run, as the floor to
// compare with. The target is BM_GetNotes within twice the plain read, with
// a p50 under 30 ms.
// BM_GetNotesMariaDB runs the list on the test MariaDB (MQ_TEST_MYSQL_*
// from scripts/test-services.sh), reported beside; it is skipped without it.
//
// Each case reports p50_ms: the median of its single calls.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <memory>

#include "core/log.h"
#include "db/db.h"
#include "db/db_fixture.h"
#include "db/schema.h"
#include "notes/notes.h"
#include "sqlitedb/sqlitedb.h"
#include "support/services.h"

namespace {

using namespace mq;

constexpr const char* kOwner = "bench@x.test";
constexpr const char* kOther = "other@x.test";
constexpr int kOwnNotes = 5000;
constexpr int kSharedIn = 100;
constexpr int kLabels = 20;

std::string body_of(int n) {
  std::string b = fmt::format("# Note {}\n\n", n);
  while (b.size() < 2000) b += "Meeting notes: agenda items, decisions taken and the follow-ups for each owner. ";
  return b;
}

Status seed(db::Pool& pool) {
  for (const char* u : {kOwner, kOther})
    if (auto r = pool.exec("INSERT INTO users (email, display_name) VALUES (?, ?)", {u, u}); !r) return fail(r.error());
  return db::with_tx(pool, [&](db::Tx& tx) -> Status {
    std::vector<int64_t> labels;
    for (int i = 0; i < kLabels; ++i) {
      auto r = tx.exec("INSERT INTO note_labels (email, name, slug, color) VALUES (?, ?, ?, ?)",
                       {kOwner, fmt::format("Label {:02}", i), fmt::format("label-{}", i), "#6366f1"});
      if (!r) return fail(r.error());
      labels.push_back(r->last_insert_id);
    }
    auto note = tx.prepare("INSERT INTO notes (email, title, body, pinned, updated_at) VALUES (?, ?, ?, ?, ?)");
    auto version = tx.prepare("INSERT INTO note_versions (note_id, title, body, session) VALUES (?, ?, ?, '')");
    auto link = tx.prepare("INSERT INTO note_label_map (note_id, label_id) VALUES (?, ?)");
    auto share = tx.prepare("INSERT INTO note_shares (note_id, shared_with, can_edit) VALUES (?, ?, ?)");
    if (!note || !version || !link || !share) return fail("prepare");
    for (int i = 0; i < kOwnNotes + kSharedIn; ++i) {
      bool own = i < kOwnNotes;
      std::string title = fmt::format("Note number {}", i), body = body_of(i);
      auto r = note->exec({own ? kOwner : kOther, title, body, i % 97 == 0,
                           Time::from_unix(1700000000 + int64_t(i) * 60)});
      if (!r) return fail(r.error());
      int64_t id = r->last_insert_id;
      if (auto v = version->exec({id, title, body}); !v) return fail(v.error());
      if (own) {
        if (auto l = link->exec({id, labels[i % kLabels]}); !l) return fail(l.error());
        if (i % 3 == 0)
          if (auto l = link->exec({id, labels[(i + 7) % kLabels]}); !l) return fail(l.error());
      } else if (auto s = share->exec({id, kOwner, i % 2 == 0}); !s) {
        return fail(s.error());
      }
    }
    return ok();
  });
}

struct Fixture {
  std::shared_ptr<db::Pool> pool;
  std::string engine;
  std::unique_ptr<test::TempDir> dir;
  std::unique_ptr<test::ScratchMariaDb> scratch;
  std::string error;

  void use() const {
    db::install(pool);
    db::set_engine(engine);
  }
};

Fixture& sqlite_fixture() {
  static Fixture f = [] {
    Fixture f;
    log::set_sink([](std::string_view) {});
    f.dir = std::make_unique<test::TempDir>();
    auto p = sqlitedb::Connect((f.dir->path() / "notes.db").string());
    if (!p) {
      f.error = p.error().message();
      return f;
    }
    f.pool = *p;
    f.engine = "sqlite";
    f.use();
    db::ensureSQLiteSchema();
    db::ensureSQLiteColumns();
    if (auto s = seed(*f.pool); !s) f.error = s.error().message();
    return f;
  }();
  return f;
}

Fixture& mariadb_fixture() {
  static Fixture f = [] {
    Fixture f;
    log::set_sink([](std::string_view) {});
    if (!getenv("MQ_TEST_MYSQL_HOST")) {
      f.error = "no test MariaDB (source .cache/test-services.env)";
      return f;
    }
    f.scratch = test::ScratchMariaDb::create();
    if (!f.scratch) {
      f.error = "cannot create a MariaDB database";
      return f;
    }
    f.pool = f.scratch->open();
    f.engine = "";
    f.use();
    db::ensureSchemaOn(*f.pool);
    if (auto s = seed(*f.pool); !s) f.error = s.error().message();
    return f;
  }();
  return f;
}

// Runs `call` once per iteration and reports the median call as p50_ms.
template <class Call>
void timed(benchmark::State& state, const Fixture& f, Call call) {
  if (!f.error.empty()) {
    state.SkipWithError(f.error.c_str());
    return;
  }
  f.use();
  std::vector<double> ms;
  size_t rows = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    rows = call();
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
  std::sort(ms.begin(), ms.end());
  state.counters["p50_ms"] = ms.empty() ? 0 : ms[ms.size() / 2];
  state.counters["rows"] = double(rows);
}

size_t list_notes() {
  auto notes = notes::GetNotes(kOwner, "", "");
  if (!notes) return 0;
  benchmark::DoNotOptimize(notes->data());
  return notes->size();
}

void BM_GetNotes(benchmark::State& state) { timed(state, sqlite_fixture(), list_notes); }

void BM_SelectNotesPlain(benchmark::State& state) {
  timed(state, sqlite_fixture(), [] {
    auto rows = db::current()->query(
        "SELECT id, email, title, body, pinned, kind, folder_id, created_at, updated_at FROM notes "
        "WHERE email = ? OR id IN (SELECT note_id FROM note_shares WHERE shared_with IN (?, '*')) "
        "ORDER BY pinned DESC, updated_at DESC",
        {kOwner, kOwner});
    if (!rows) return size_t(0);
    benchmark::DoNotOptimize(rows->rows.data());
    return rows->size();
  });
}

void BM_GetNotesMariaDB(benchmark::State& state) { timed(state, mariadb_fixture(), list_notes); }

BENCHMARK(BM_GetNotes)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_SelectNotesPlain)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_GetNotesMariaDB)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
