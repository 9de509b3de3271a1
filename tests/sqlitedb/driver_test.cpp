// The SQLite pool: pragmas, pool sizes, added functions, time round trips.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <thread>

#include "core/files.h"
#include "sqlitedb/sqlitedb.h"
#include "support/services.h"

namespace mq::sqlitedb {
namespace {

class SQLitePool : public ::testing::Test {
 protected:
  void SetUp() override {
    auto p = Connect((dir_ / "t.db").string());
    ASSERT_TRUE(p) << p.error().message();
    pool_ = *p;
  }
  void TearDown() override {
    if (pool_) pool_->close();
  }
  test::TempDir dir_;
  std::shared_ptr<db::Pool> pool_;
};

TEST_F(SQLitePool, EveryConnectionCarriesThePragmas) {
  // Take all four connections at once so that each pragma is read on a fresh one.
  std::vector<db::Conn> conns;
  for (int i = 0; i < 4; ++i) {
    auto c = pool_->acquire();
    ASSERT_TRUE(c) << c.error().message();
    conns.push_back(std::move(*c));
  }
  for (auto& c : conns) {
    EXPECT_EQ(c.query_row("PRAGMA journal_mode")->text(0), "wal");
    EXPECT_EQ(c.query_row("PRAGMA busy_timeout")->int64(0), 10000);
    EXPECT_EQ(c.query_row("PRAGMA foreign_keys")->int64(0), 1);
    EXPECT_EQ(c.query_row("PRAGMA synchronous")->int64(0), 1);  // NORMAL
    EXPECT_EQ(c.query_row("PRAGMA temp_store")->int64(0), 2);   // MEMORY
    EXPECT_EQ(c.query_row("PRAGMA mmap_size")->int64(0), int64_t(1) << 30);
  }
  EXPECT_EQ(pool_->stats().open, 4);
}

TEST_F(SQLitePool, AFifthCallerWaitsForAFreeConnection) {
  std::vector<db::Conn> conns;
  for (int i = 0; i < 4; ++i) conns.push_back(std::move(*pool_->acquire()));
  std::atomic<bool> got{false};
  std::thread t([&] {
    auto c = pool_->acquire();
    got = c.has_value();
  });
  // Give the waiter time to block; it must not have a connection yet.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(got.load());
  conns.pop_back();
  t.join();
  EXPECT_TRUE(got.load());
  EXPECT_EQ(pool_->stats().open, 4);
}

// A caller never waits for ever: with every connection held, it gets an
// error it can answer, and the pool works again once one is returned.
TEST_F(SQLitePool, WaitForAFreeConnectionIsBounded) {
  pool_->set_max_wait(std::chrono::milliseconds(100));
  std::vector<db::Conn> conns;
  for (int i = 0; i < 4; ++i) conns.push_back(std::move(*pool_->acquire()));
  auto late = pool_->acquire();
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().message(), "sql: timed out waiting for a free connection");
  EXPECT_EQ(late.error().kind(), ErrorKind::Unavailable);
  EXPECT_FALSE(pool_->query_row("SELECT 1"));
  conns.pop_back();
  EXPECT_TRUE(pool_->query_row("SELECT 1"));
}

TEST(SQLiteMemoryPool, HoldsExactlyOneConnection) {
  auto p = Connect(":memory:");
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ((*p)->options().max_open, 1);
  EXPECT_EQ((*p)->options().max_idle, 1);
  // The one connection keeps the one memory database between calls.
  ASSERT_TRUE((*p)->exec("CREATE TABLE t (a INTEGER)"));
  ASSERT_TRUE((*p)->exec("INSERT INTO t VALUES (1)"));
  EXPECT_EQ((*p)->query_row("SELECT COUNT(*) FROM t")->int64(0), 1);
}

// The file holds every stored mail password: it and its journal files are
// the owner's alone, whatever the process's umask.
TEST(SQLiteConnect, NewFileAndJournalsAreOwnerOnly) {
  test::TempDir dir;
  mode_t old = ::umask(0022);
  auto path = dir / "fresh.db";
  auto p = Connect(path.string());
  ::umask(old);
  ASSERT_TRUE(p) << p.error().message();
  ASSERT_TRUE((*p)->exec("CREATE TABLE t (a INTEGER)"));
  ASSERT_TRUE((*p)->exec("INSERT INTO t VALUES (1)"));
  for (const char* suffix : {"", "-wal", "-shm"}) {
    auto f = path.string() + suffix;
    ASSERT_TRUE(std::filesystem::exists(f)) << f;
    EXPECT_EQ(files::mode_of(f), 0600u) << f;
  }
  (*p)->close();
}

TEST(SQLiteConnect, UnopenableFileIsAPingError) {
  test::TempDir dir;
  auto p = Connect((dir / "missing-folder" / "x.db").string());
  ASSERT_FALSE(p);
  EXPECT_TRUE(p.error().message().starts_with("ping sqlite: ")) << p.error().message();
}

struct FnCase {
  const char* sql;
  std::optional<db::Value> result;  // nullopt: the statement fails
  const char* error = "";
};

TEST_F(SQLitePool, AddedFunctionsComputeOrFailWithTheirMessages) {
  const FnCase cases[] = {
      {"SELECT least(3, 'x', 1)", db::Value(1.0)},
      {"SELECT least(2)", db::Value(2.0)},
      {"SELECT least(5, NULL, ' 4.5abc')", db::Value(4.5)},
      {"SELECT least('x', 1)", std::nullopt, "least(): non-numeric arg x"},
      {"SELECT least(NULL, 1)", std::nullopt, "least(): non-numeric arg <nil>"},
      {"SELECT least()", std::nullopt, "least() needs at least one argument"},
      {"SELECT power(2, 10)", db::Value(1024.0)},
      {"SELECT power('3', 2)", db::Value(9.0)},
      {"SELECT power(NULL, 2)", std::nullopt, "power(): non-numeric args"},
      {"SELECT timestampdiff('SECOND', '2024-01-01T00:00:00Z', '2024-01-01 00:01:30')", db::Value(int64_t(90))},
      {"SELECT TIMESTAMPDIFF(SECOND, '2024-01-01T00:01:30Z', '2024-01-01T00:00:00Z')", db::Value(int64_t(-90))},
      {"SELECT timestampdiff('second', '2024-01-01T00:00:00+01:00', '2024-01-01T00:00:00Z')",
       db::Value(int64_t(3600))},
      {"SELECT timestampdiff('SECOND', '2024-01-01T00:00:00.000Z', '2024-01-01T00:00:01.900Z')",
       db::Value(int64_t(1))},
      {"SELECT TIMESTAMPDIFF(MINUTE, '2024-01-01T00:00:00Z', '2024-01-01T00:01:00Z')", std::nullopt,
       "timestampdiff(): unsupported unit \"MINUTE\" (only SECOND)"},
      {"SELECT timestampdiff(5, '2024-01-01T00:00:00Z', '2024-01-01T00:01:00Z')", std::nullopt,
       "timestampdiff(): unsupported unit \"\" (only SECOND)"},
      {"SELECT timestampdiff('SECOND', 1, '2024-01-01T00:01:00Z')", std::nullopt,
       "timestampdiff(): unparseable time 1 / 2024-01-01T00:01:00Z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    auto r = pool_->query_row(c.sql);
    if (c.result) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ((*r)[0], *c.result) << (*r)[0].debug();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.error);
    }
  }
}

TEST_F(SQLitePool, TimesAreStoredAsUtcTextAndReadBackAsTimes) {
  ASSERT_TRUE(pool_->exec("CREATE TABLE t (id INTEGER PRIMARY KEY, at DATETIME, note TEXT, raw BLOB)"));
  auto t = parse_rfc3339("2024-05-01T10:00:00.75+02:00");
  ASSERT_TRUE(t);
  ASSERT_TRUE(pool_->exec("INSERT INTO t (id, at, note, raw) VALUES (1, ?, ?, ?)",
                          {*t, "2024-05-01 10:00:00", db::Blob{"2024-05-01 10:00:00"}}));
  ASSERT_TRUE(pool_->exec("INSERT INTO t (id, at, note) VALUES (2, ?, ?)",
                          {"2024-05-01 10:00:00 later", "2024-05-01 10:00"}));
  // Stored text: UTC, to the second, with the Z.
  EXPECT_EQ(pool_->query_row("SELECT at || '' FROM t WHERE id = 1")->text(0), "2024-05-01T08:00:00Z");

  auto r = pool_->query("SELECT at, note, raw FROM t ORDER BY id");
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(r->size(), 2u);
  const db::Row& a = r->rows[0];
  ASSERT_TRUE(a[0].is_time());
  EXPECT_EQ(rfc3339(*a.time(0)), "2024-05-01T08:00:00Z");
  // A text column keeps what the user typed, also when it reads like a time;
  // a typed reader still gets the time from it.
  EXPECT_EQ(a[1], db::Value("2024-05-01 10:00:00"));
  EXPECT_EQ(rfc3339(*a.time(1)), "2024-05-01T10:00:00Z");
  EXPECT_TRUE(a[2].is_blob());  // blobs are never converted
  const db::Row& b = r->rows[1];
  EXPECT_EQ(b[0], db::Value("2024-05-01 10:00:00 later"));
  EXPECT_EQ(b[1], db::Value("2024-05-01 10:00"));
}

// Only columns declared with a time type, and result columns without a
// declared type (expressions, untyped columns), turn date-time text into
// times.
TEST_F(SQLitePool, DateTimeTextIsATimeOnlyInTimeColumnsAndExpressions) {
  ASSERT_TRUE(pool_->exec(
      "CREATE TABLE k (id INTEGER PRIMARY KEY, dt DATETIME, ts timestamp, d DATE, tm TIME, sized DATETIME(6), "
      "untyped, txt TEXT, vc VARCHAR(255), n NUMERIC)"));
  const std::string text = "2025-03-14 09:00:00";
  const std::string iso = "2025-03-14T09:00:00Z";
  for (const std::string& v : {text, iso}) {
    SCOPED_TRACE(v);
    ASSERT_TRUE(pool_->exec("DELETE FROM k"));
    ASSERT_TRUE(pool_->exec("INSERT INTO k VALUES (1, ?, ?, ?, ?, ?, ?, ?, ?, ?)", {v, v, v, v, v, v, v, v, v}));
    ASSERT_TRUE(pool_->exec("CREATE VIEW IF NOT EXISTS kv AS SELECT txt, dt FROM k"));
    struct Case {
      const char* select;
      bool time;
    } cases[] = {
        {"dt FROM k", true},
        {"ts FROM k", true},
        {"d FROM k", true},
        {"tm FROM k", true},
        {"sized FROM k", true},
        {"untyped FROM k", true},
        {"MAX(dt) FROM k", true},
        {"COALESCE(txt, dt) FROM k", true},
        {"txt FROM k", false},
        {"vc FROM k", false},
        {"n FROM k", false},
        {"x.txt FROM (SELECT txt FROM k) x", false},
        {"x.dt FROM (SELECT dt FROM k) x", true},
        {"txt FROM kv", false},
        {"dt FROM kv", true},
        {"txt FROM k UNION ALL SELECT txt FROM k", false},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.select);
      auto row = pool_->query_row(std::string("SELECT ") + c.select);
      ASSERT_TRUE(row) << row.error().message();
      if (c.time) {
        ASSERT_TRUE((*row)[0].is_time());
        EXPECT_EQ(rfc3339(*row->time(0)), iso);
      } else {
        EXPECT_EQ((*row)[0], db::Value(v));
      }
    }
  }

  struct Decl {
    std::optional<std::string_view> decl;
    bool time;
  } decls[] = {
      {std::nullopt, true}, {"", true},         {"DATETIME", true}, {"datetime", true}, {"Timestamp", true},
      {"DATE", true},       {"TIME", true},     {"DATETIME(3)", true}, {"TEXT", false}, {"VARCHAR(19)", false},
      {"DATETIMES", false}, {"LONGTEXT", false}, {"INTEGER", false},
  };
  for (const auto& d : decls) EXPECT_EQ(isTimeColumn(d.decl), d.time) << d.decl.value_or("(none)");
}

TEST_F(SQLitePool, UniqueViolationIsRecognisable) {
  ASSERT_TRUE(pool_->exec("CREATE TABLE u (k TEXT PRIMARY KEY)"));
  ASSERT_TRUE(pool_->exec("INSERT INTO u VALUES (?)", {"a"}));
  auto r = pool_->exec("INSERT INTO u VALUES (?)", {"a"});
  ASSERT_FALSE(r);
  EXPECT_TRUE(db::is_unique_violation(r.error())) << r.error().message();
  EXPECT_TRUE(r.error().is(ErrorKind::Conflict));
  // INSERT IGNORE is rewritten and leaves the row alone.
  auto ig = pool_->exec("INSERT IGNORE INTO u VALUES (?)", {"a"});
  ASSERT_TRUE(ig) << ig.error().message();
  EXPECT_EQ(ig->rows_affected, 0);
}

TEST_F(SQLitePool, WriteTransactionsDoNotDeadlockOnUpgrade) {
  ASSERT_TRUE(pool_->exec("CREATE TABLE c (id INTEGER PRIMARY KEY, n INTEGER)"));
  ASSERT_TRUE(pool_->exec("INSERT INTO c VALUES (1, 0)"));
  // Each thread reads then writes inside its transaction; with deferred
  // transactions two of them would fail with "database is locked".
  std::vector<std::thread> ts;
  std::atomic<int> failures{0};
  for (int i = 0; i < 4; ++i)
    ts.emplace_back([&] {
      for (int j = 0; j < 25; ++j) {
        auto st = db::with_tx(*pool_, [](db::Tx& tx) -> Status {
          auto r = tx.query_row("SELECT n FROM c WHERE id = 1");
          if (!r) return fail(r.error());
          auto u = tx.exec("UPDATE c SET n = ? WHERE id = 1", {r->int64(0) + 1});
          if (!u) return fail(u.error());
          return ok();
        });
        if (!st) ++failures;
      }
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(pool_->query_row("SELECT n FROM c")->int64(0), 100);
}

TEST_F(SQLitePool, StatementsRunAgainSeeSchemaChangesAndNestedUse) {
  auto c = pool_->acquire();
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->exec("CREATE TABLE n (a INTEGER)"));
  for (int i = 1; i <= 3; ++i) ASSERT_TRUE(c->exec("INSERT INTO n (a) VALUES (?)", {i}));
  const char* select = "SELECT * FROM n WHERE a >= ? ORDER BY a";
  // The same text while an earlier run of it is still stepping.
  std::vector<int64_t> pairs;
  auto st = c->each(select, {2}, [&](const db::Row& outer) -> Status {
    auto inner = c->query(select, {outer.int64(0)});
    if (!inner) return fail(inner.error());
    pairs.push_back(outer.int64(0) * 10 + int64_t(inner->size()));
    return ok();
  });
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(pairs, (std::vector<int64_t>{22, 31}));
  // A kept statement after the table gained a column returns the new shape.
  ASSERT_TRUE(c->exec("ALTER TABLE n ADD COLUMN b TEXT DEFAULT 'x'"));
  auto r = c->query(select, {3});
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(r->columns, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(r->rows[0].text(1), "x");
}

}  // namespace
}  // namespace mq::sqlitedb
