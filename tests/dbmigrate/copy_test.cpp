// The table copier between two databases of the real MariaDB server, with
// tables made for each case.
#include "dbmigrate/dbmigrate.h"

#include <gtest/gtest.h>

#include <set>

#include "core/log.h"
#include "db/db_fixture.h"
#include "db/mysql.h"
#include "support/services.h"

namespace mq::dbmigrate {
namespace {

// Gives a test two new databases, with the copy running from src_ to dst_. Tests create their own
// tables, so the two schemas can be made to differ.
class CopyBetweenMariaDb : public ::testing::Test {
 protected:
  void SetUp() override {
    src_db_ = test::ScratchMariaDb::create();
    dst_db_ = test::ScratchMariaDb::create();
    ASSERT_TRUE(src_db_ && dst_db_);
    src_ = src_db_->open();
    dst_ = dst_db_->open();
  }
  void TearDown() override {
    // GoogleTest runs TearDown even when SetUp stopped at its assertion, and the pools are still
    // null then.
    if (src_) src_->close();
    if (dst_) dst_->close();
  }

  // Runs each statement on both databases.
  void both(std::initializer_list<std::string_view> statements) {
    for (auto sql : statements) {
      ASSERT_TRUE(src_->exec(sql)) << sql;
      ASSERT_TRUE(dst_->exec(sql)) << sql;
    }
  }
  void run(db::Pool& pool, std::string_view sql, const db::Args& args = {}) {
    auto r = pool.exec(sql, args);
    ASSERT_TRUE(r) << sql << ": " << r.error().message();
  }
  // Fills `table` (id, a) with n rows: id 1..n, a = "row <id>".
  void fill(const std::string& table, int n) {
    // n must be at least 1: with no rows the statement would end after VALUES and fail.
    std::string sql = "INSERT INTO " + table + " (id, a) VALUES ";
    for (int i = 1; i <= n; ++i) sql += fmt::format("{}({}, 'row {}')", i > 1 ? "," : "", i, i);
    run(*src_, sql);
  }
  // Reads the counter from the database the pool is connected to; a failed query gives -1.
  int64_t auto_increment(db::Pool& pool, const std::string& table) {
    auto r = pool.query_row(
        "SELECT AUTO_INCREMENT FROM information_schema.TABLES WHERE TABLE_SCHEMA = DATABASE() AND TABLE_NAME = ?",
        {table});
    return r ? r->int64(0) : -1;
  }
  // Every row of the query as text, for comparing both sides.
  std::vector<std::string> dump(db::Pool& pool, const std::string& sql) {
    std::vector<std::string> out;
    auto r = pool.query(sql);
    // An ASSERT cannot be used in a function that returns a value, so a failure is recorded here
    // and an empty list is returned.
    EXPECT_TRUE(r) << sql << ": " << (r ? "" : r.error().message());
    if (!r) return out;
    for (const db::Row& row : *r) {
      std::string line;
      // The bar follows each value, so a row holding just 7 becomes "7|". Rows keep the order of
      // the query, so comparing several of them needs an ORDER BY.
      for (const db::Value& v : row.values()) line += v.debug() + "|";
      out.push_back(line);
    }
    return out;
  }
  Status copy(Tracker& t) {
    log::Capture quiet;
    return CopyAll(*src_, *dst_, t);
  }

  // Members are destroyed in reverse order, so the pools declared below are released before the
  // databases they are connected to.
  std::unique_ptr<test::ScratchMariaDb> src_db_, dst_db_;
  std::shared_ptr<db::Pool> src_, dst_;
};

TEST_F(CopyBetweenMariaDb, PagesOfFiveHundredWithTrackerFigures) {
  both({"CREATE TABLE big (id BIGINT AUTO_INCREMENT PRIMARY KEY, a VARCHAR(50) NOT NULL)"});
  fill("big", 1234);
  // This id has no counterpart in the source, so the closing comparison holds only if the copy
  // empties the target first.
  run(*dst_, "INSERT INTO big (id, a) VALUES (99999, 'stale')");

  Tracker t;
  std::vector<int64_t> table_done;
  std::set<int64_t> totals;
  t.observe([&](const Progress& p) {
    if (p.CurrentTable != "big") return;
    // Reports that repeat the last figure are dropped, which leaves the steps: 1,234 rows are two
    // full pages of 500 and a last one of 234, giving 0, 500, 1000, 1234.
    if (table_done.empty() || table_done.back() != p.TableDone) table_done.push_back(p.TableDone);
    totals.insert(p.TableTotal);
  });
  auto st = copy(t);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(table_done, (std::vector<int64_t>{0, 500, 1000, 1234}));
  EXPECT_TRUE(totals.contains(1234));
  Progress p = t.Snapshot();
  EXPECT_EQ(p.State, "done");
  EXPECT_EQ(p.TablesDone, 1);
  EXPECT_EQ(p.TablesTotal, 1);
  EXPECT_EQ(p.RowsCopied, 1234);
  EXPECT_EQ(p.Error, "");
  EXPECT_EQ(dump(*dst_, "SELECT id, a FROM big ORDER BY id"), dump(*src_, "SELECT id, a FROM big ORDER BY id"));
}

TEST_F(CopyBetweenMariaDb, TwoColumnKeyIsPagedOnBothColumns) {
  both({"CREATE TABLE pairs (a INT NOT NULL AUTO_INCREMENT, b INT NOT NULL, v VARCHAR(20), PRIMARY KEY (a, b))"});
  // 1,100 rows where the first key column repeats across page boundaries.
  std::string sql = "INSERT INTO pairs (a, b, v) VALUES ";
  // Seven rows share one value of a, with b falling from 1000 to 994. In key order the first 500
  // rows are 71 full groups and three rows of a = 72, so the next page must start at (72, 997).
  // Paging on a alone would lose or repeat part of that group.
  for (int i = 0; i < 1100; ++i) sql += fmt::format("{}({}, {}, 'v{}')", i ? "," : "", i / 7 + 1, 1000 - i % 7, i);
  run(*src_, sql);
  // The values of a end at 158, so a counter of 9000 in the target could only have come from the
  // source.
  run(*src_, "ALTER TABLE pairs AUTO_INCREMENT = 9000");
  Tracker t;
  ASSERT_TRUE(copy(t));
  EXPECT_EQ(dump(*dst_, "SELECT a, b, v FROM pairs ORDER BY a, b"), dump(*src_, "SELECT a, b, v FROM pairs ORDER BY a, b"));
  EXPECT_LT(auto_increment(*dst_, "pairs"), 9000) << "a two-column key carries no AUTO_INCREMENT over";
}

TEST_F(CopyBetweenMariaDb, TableWithoutKeyInOnePass) {
  both({"CREATE TABLE loose (id INT, a VARCHAR(20))"});
  fill("loose", 1100);
  run(*src_, "INSERT INTO loose (id, a) VALUES (1, 'row 1')");  // a duplicate, kept
  Tracker t;
  ASSERT_TRUE(copy(t));
  // Without a key the server promises no row order, so both columns are sorted; the duplicate then
  // shows as two equal lines.
  EXPECT_EQ(dump(*dst_, "SELECT id, a FROM loose ORDER BY id, a"), dump(*src_, "SELECT id, a FROM loose ORDER BY id, a"));
  EXPECT_EQ(t.Snapshot().RowsCopied, 1101);
}

TEST_F(CopyBetweenMariaDb, AutoIncrementCarriedOverFromAOneColumnKey) {
  both({"CREATE TABLE seq (id BIGINT AUTO_INCREMENT PRIMARY KEY, a VARCHAR(50))",
        "CREATE TABLE fresh (id BIGINT AUTO_INCREMENT PRIMARY KEY, a VARCHAR(50))"});
  fill("seq", 10);
  // Leaves a gap between the highest id, 10, and the counter, which the copied rows alone would
  // set to 11.
  run(*src_, "ALTER TABLE seq AUTO_INCREMENT = 5000");
  fill("fresh", 3);
  Tracker t;
  ASSERT_TRUE(copy(t));
  EXPECT_EQ(auto_increment(*dst_, "seq"), 5000);
  EXPECT_EQ(auto_increment(*dst_, "fresh"), 4);
  // An insert shows that the server really assigns 5000, beyond what information_schema reports.
  run(*dst_, "INSERT INTO seq (a) VALUES ('next')");
  auto id = dst_->query_row("SELECT id FROM seq WHERE a = 'next'");
  ASSERT_TRUE(id);
  EXPECT_EQ(id->int64(0), 5000);
}

TEST_F(CopyBetweenMariaDb, NullsBecomeZeroValuesOfNotNullTargetColumns) {
  // n, t and s may be NULL here but not in the target; k may be NULL in both and has to stay so.
  run(*src_, "CREATE TABLE z (id INT PRIMARY KEY, n INT NULL, t DATETIME NULL, s VARCHAR(10) NULL, k INT NULL)");
  run(*dst_,
      "CREATE TABLE z (id INT PRIMARY KEY, n INT NOT NULL, t DATETIME NOT NULL, s VARCHAR(10) NOT NULL, k INT NULL)");
  run(*src_, "INSERT INTO z VALUES (1, NULL, NULL, NULL, NULL)");
  Tracker t;
  auto st = copy(t);
  ASSERT_TRUE(st) << st.error().message();
  auto row = dst_->query_row("SELECT n, t, s, k FROM z");
  ASSERT_TRUE(row);
  EXPECT_EQ((*row)[0], db::Value(int64_t(0)));
  EXPECT_EQ((*row)[1], db::Value(Time{}));
  EXPECT_EQ((*row)[2], db::Value(""));
  EXPECT_TRUE((*row)[3].is_null());
}

TEST_F(CopyBetweenMariaDb, ColumnsOnOneSideOnlyAndTablesOnOneSideOnly) {
  run(*src_, "CREATE TABLE c (id INT PRIMARY KEY, keep VARCHAR(10), gone VARCHAR(10))");
  // In the target, added stands between id and keep, so the values land correctly only if columns
  // are matched by name.
  run(*dst_, "CREATE TABLE c (id INT PRIMARY KEY, added VARCHAR(10) NOT NULL DEFAULT 'dflt', keep VARCHAR(10))");
  run(*src_, "CREATE TABLE only_source (id INT PRIMARY KEY)");
  run(*dst_, "CREATE TABLE only_target (id INT PRIMARY KEY)");
  run(*src_, "INSERT INTO c VALUES (1, 'k1', 'g1'), (2, 'k2', 'g2')");
  run(*src_, "INSERT INTO only_source VALUES (1)");
  run(*dst_, "INSERT INTO only_target VALUES (7)");
  Tracker t;
  ASSERT_TRUE(copy(t));
  EXPECT_EQ(dump(*dst_, "SELECT id, added, keep FROM c ORDER BY id"),
            (std::vector<std::string>{"1|dflt|k1|", "2|dflt|k2|"}));
  EXPECT_EQ(dump(*dst_, "SELECT id FROM only_target"), std::vector<std::string>{"7|"}) << "not emptied";
  EXPECT_EQ(t.Snapshot().TablesTotal, 1);
}

TEST_F(CopyBetweenMariaDb, TruncateRefusedEmptiesWithDelete) {
  auto svc = test::mariadb();
  ASSERT_TRUE(svc);
  both({"CREATE TABLE w (id INT PRIMARY KEY, a VARCHAR(20))"});
  fill("w", 3);
  // Row 50 would survive as a leftover and row 2 would collide with a source key, so both must be
  // gone before the inserts.
  run(*dst_, "INSERT INTO w VALUES (50, 'old'), (2, 'clash')");
  // A user that may write rows but not DROP, which TRUNCATE needs.
  db::MySQLParams limited = dst_db_->params();
  limited.user = svc->limited_user;
  limited.password = svc->limited_password;
  auto target = db::openMySQLPool(limited);
  // Proves the precondition: if this user could truncate, the copy would not need DELETE and the
  // test would show nothing.
  ASSERT_TRUE(target->exec("TRUNCATE TABLE w").error().message().find("DROP") != std::string::npos);
  Tracker t;
  log::Capture quiet;
  // Calls the copier directly because copy() writes through dst_, which does not use the limited
  // user.
  auto st = CopyAll(*src_, *target, t);
  target->close();
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(dump(*dst_, "SELECT id, a FROM w ORDER BY id"), dump(*src_, "SELECT id, a FROM w ORDER BY id"));
}

TEST_F(CopyBetweenMariaDb, NoCommonTableIsTheTargetSchemaError) {
  run(*src_, "CREATE TABLE lonely (id INT PRIMARY KEY)");
  run(*src_, "INSERT INTO lonely VALUES (1)");
  Tracker t;
  auto st = copy(t);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "no tables to copy");
  Progress p = t.Snapshot();
  EXPECT_EQ(p.State, "error");
  // The tracker's text adds a hint that the returned error leaves out.
  EXPECT_EQ(p.Error, "no tables to copy — target schema missing?");
  EXPECT_FALSE(p.FinishedAt.is_zero());
  EXPECT_EQ(dump(*src_, "SELECT id FROM lonely"), std::vector<std::string>{"1|"});
}

TEST_F(CopyBetweenMariaDb, FailedInsertStopsWithTheTableInTheMessage) {
  run(*src_, "CREATE TABLE bad (id INT PRIMARY KEY, v VARCHAR(20))");
  run(*dst_, "CREATE TABLE bad (id INT PRIMARY KEY, v INT)");
  run(*src_, "INSERT INTO bad VALUES (1, 'not a number')");
  Tracker t;
  auto st = copy(t);
  ASSERT_FALSE(st);
  Progress p = t.Snapshot();
  EXPECT_EQ(p.State, "error");
  // The table name is put in front for the tracker; the returned error comes without it.
  EXPECT_EQ(p.Error, "copy bad: " + st.error().message());
  // Foreign-key checks are back on for the connection the copy gave back.
  auto fk = dst_->query_row("SELECT @@FOREIGN_KEY_CHECKS");
  ASSERT_TRUE(fk);
  // The setting belongs to the session, so a 0 left behind would switch the checks off for the
  // next user of the connection as well.
  EXPECT_EQ(fk->int64(0), 1);
}

TEST_F(CopyBetweenMariaDb, ForeignKeysDoNotOrderTheCopy) {
  // "child" sorts before "parent": rows arrive before their parents.
  both({"CREATE TABLE parent (id INT PRIMARY KEY)",
        "CREATE TABLE child (id INT PRIMARY KEY, pid INT NOT NULL, FOREIGN KEY (pid) REFERENCES parent(id))"});
  run(*src_, "INSERT INTO parent VALUES (1), (2)");
  run(*src_, "INSERT INTO child VALUES (10, 1), (11, 2)");
  // The target starts with related rows too, because truncating a table that a foreign key refers
  // to is refused while the checks are on.
  run(*dst_, "INSERT INTO parent VALUES (3)");
  run(*dst_, "INSERT INTO child VALUES (12, 3)");
  Tracker t;
  auto st = copy(t);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(dump(*dst_, "SELECT id, pid FROM child ORDER BY id"), dump(*src_, "SELECT id, pid FROM child ORDER BY id"));
}

TEST_F(CopyBetweenMariaDb, BatchesStayUnderThePacketAndPlaceholderLimits) {
  // 240 rows of 300 KB pass the server's 64 MB packet limit in one insert.
  both({"CREATE TABLE blobs (id INT PRIMARY KEY, body LONGBLOB NOT NULL)"});
  // 240 bodies of 307,200 bytes make 73,728,000 bytes, against a limit of 67,108,864.
  std::string body(300 * 1024, 'x');
  for (int i = 1; i <= 240; ++i) {
    // Gives the bodies different first bytes, 1 to 240, which ASCII(body) reads back. A body on
    // the wrong row then shows without dumping 300 KB per row.
    body[0] = char(i);
    run(*src_, "INSERT INTO blobs VALUES (?, ?)", {i, db::Blob{body}});
  }
  // 200 columns by 500 rows pass the 65,535 placeholders of one statement.
  std::string cols, vals;
  // With id there are 201 columns, so 500 rows would need 100,500 placeholders; at most 326 rows
  // fit in one statement.
  for (int i = 0; i < 200; ++i) {
    cols += fmt::format(", c{} INT", i);
    vals += fmt::format(", {}", i);
  }
  std::string wide = "CREATE TABLE wide (id INT PRIMARY KEY" + cols + ")";
  both({wide});
  std::string insert = "INSERT INTO wide VALUES ";
  // The values are written into the SQL text, with no placeholders, so all 600 rows can go in as
  // one statement.
  for (int r = 1; r <= 600; ++r) insert += fmt::format("{}({}{})", r > 1 ? "," : "", r, vals);
  run(*src_, insert);

  Tracker t;
  auto st = copy(t);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(dump(*dst_, "SELECT id, LENGTH(body), ASCII(body) FROM blobs ORDER BY id"),
            dump(*src_, "SELECT id, LENGTH(body), ASCII(body) FROM blobs ORDER BY id"));
  EXPECT_EQ(dump(*dst_, "SELECT * FROM wide ORDER BY id"), dump(*src_, "SELECT * FROM wide ORDER BY id"));
}

}  // namespace
}  // namespace mq::dbmigrate
