// The copier reading an SQLite file (through the SQLite driver layer) into
// the real MariaDB server.
#include <gtest/gtest.h>

#include "core/log.h"
#include "db/db_fixture.h"
#include "dbmigrate/dbmigrate.h"
#include "sqlitedb/sqlitedb.h"

namespace mq::dbmigrate {
namespace {

// Pairs an SQLite file in a temporary directory with a scratch MariaDB database. The declared
// column types can disagree between the two, and the tests check how values and keys come through
// that.
class CopyFromSqlite : public ::testing::Test {
 protected:
  void SetUp() override {
    auto p = sqlitedb::Connect((dir_ / "src.db").string());
    ASSERT_TRUE(p) << p.error().message();
    src_ = *p;
    dst_db_ = test::ScratchMariaDb::create();
    ASSERT_TRUE(dst_db_);
    dst_ = dst_db_->open();
  }
  void TearDown() override {
    // Either pool is still null if SetUp stopped before opening it.
    if (src_) src_->close();
    if (dst_) dst_->close();
  }
  void run(db::Pool& pool, std::string_view sql, const db::Args& args = {}) {
    auto r = pool.exec(sql, args);
    ASSERT_TRUE(r) << sql << ": " << r.error().message();
  }
  Status copy(Tracker& t) {
    log::Capture quiet;
    return CopyAll(*src_, *dst_, t);
  }

  // Declared before src_ and so destroyed after it: the pool on the file is released first.
  test::TempDir dir_;
  std::shared_ptr<db::Pool> src_;
  std::unique_ptr<test::ScratchMariaDb> dst_db_;
  std::shared_ptr<db::Pool> dst_;
};

TEST_F(CopyFromSqlite, ValuesTakeTheTargetColumnsTypes) {
  run(*src_,
      "CREATE TABLE v (id INTEGER PRIMARY KEY AUTOINCREMENT, at DATETIME, day DATE, flag INTEGER, "
      "word_flag TEXT, txt TEXT, looks_like_time TEXT, bytes BLOB, num_text TEXT, ratio REAL, "
      "must TEXT, must_time DATETIME, sqlite_only TEXT)");
  run(*dst_,
      "CREATE TABLE v (id BIGINT AUTO_INCREMENT PRIMARY KEY, at DATETIME NULL, day DATE NULL, flag TINYINT(1), "
      "word_flag TINYINT(1), txt MEDIUMTEXT, looks_like_time VARCHAR(64), bytes LONGBLOB, num_text INT, "
      "ratio DOUBLE, must VARCHAR(10) NOT NULL, must_time DATETIME NOT NULL, only_target INT NOT NULL DEFAULT 7)");
  // Values as the data functions leave them: times as canonical UTC text,
  // flags as integers or words, blobs with bytes that are not UTF-8.
  std::string raw("\x00\xff\x10 bytes", 9);
  // The time and the blob are bound; the rest are SQL literals. must and must_time are NULL here
  // although the target forbids that.
  run(*src_,
      "INSERT INTO v (at, day, flag, word_flag, txt, looks_like_time, bytes, num_text, ratio, must, must_time, "
      "sqlite_only) VALUES (?, '2024-02-29', 1, 'true', 'héllo <b>', '2024-05-01 08:30:00.250', ?, '42', 2.5, "
      "NULL, NULL, 'dropped')",
      {Time::from_unix(1'714'552'200), db::Blob{raw}});
  run(*src_, "INSERT INTO v (id, flag, word_flag, txt) VALUES (40, 0, 'false', '2024-05-01T08:30:00Z')");
  // The AUTOINCREMENT counter stays at 40 after the row is gone, and inserting id 7 next does not
  // lower it.
  run(*src_, "DELETE FROM v WHERE id = 40");
  run(*src_, "INSERT INTO v (id, flag, word_flag, txt) VALUES (7, 0, '0', '')");

  Tracker t;
  auto st = copy(t);
  ASSERT_TRUE(st) << st.error().message();

  auto r = dst_->query("SELECT at, day, flag, word_flag, txt, looks_like_time, bytes, num_text, ratio, must, "
                       "must_time, only_target FROM v ORDER BY id");
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(r->size(), 2u);
  const db::Row& a = r->rows[0];
  EXPECT_EQ(a[0], db::Value(Time::from_unix(1'714'552'200))) << "the same point in time";
  // 1,709,164,800 is midnight UTC on 29 February 2024, so a zone shift that moved the day would
  // show.
  EXPECT_EQ(a[1].to_time()->unix_seconds(), Time::from_unix(1'709'164'800).unix_seconds());
  EXPECT_EQ(a[2], db::Value(int64_t(1)));
  EXPECT_EQ(a[3], db::Value(int64_t(1)));
  EXPECT_EQ(a[4], db::Value("héllo <b>"));
  EXPECT_EQ(a[5], db::Value("2024-05-01 08:30:00.250")) << "text that looks like a time stays as it was";
  // The blob has nine bytes and starts with a zero byte, so handling it as a C string would lose
  // all of it.
  EXPECT_EQ(a[6], db::Value(db::Blob{raw}));
  EXPECT_EQ(a[7], db::Value(int64_t(42)));
  EXPECT_EQ(a[8], db::Value(2.5));
  EXPECT_EQ(a[9], db::Value(""));
  // NULL becomes the zero time because this column is NOT NULL; at allows NULL and keeps it in the
  // second row.
  EXPECT_TRUE(a[10].to_time()->is_zero());
  EXPECT_EQ(a[11], db::Value(int64_t(7)));
  const db::Row& b = r->rows[1];
  // The text '0' has to work as a flag as well, beside the word 'true' in the first row.
  EXPECT_EQ(b[3], db::Value(int64_t(0)));
  EXPECT_TRUE(b[0].is_null());

  // The next id carries over from sqlite_sequence (40 was used and deleted).
  run(*dst_, "INSERT INTO v (must, must_time) VALUES ('n', NOW())");
  auto next = dst_->query_row("SELECT MAX(id) FROM v");
  ASSERT_TRUE(next);
  // This is 40 + 1; the copied rows alone, with ids 1 and 7, would have led to 8.
  EXPECT_EQ(next->int64(0), 41);
}

TEST_F(CopyFromSqlite, TextKeysThatLookLikeTimesArePagedExactly) {
  run(*src_, "CREATE TABLE k (stamp TEXT PRIMARY KEY, n INTEGER NOT NULL)");
  run(*dst_, "CREATE TABLE k (stamp VARCHAR(40) PRIMARY KEY, n INT NOT NULL)");
  // 1,100 keys with fractions, which the driver would read back as times
  // cut to the second.
  auto tx = src_->begin();
  ASSERT_TRUE(tx);
  // Four padded digits make text order follow i: 499 gives a key ending in "00.0499Z". Cut to the
  // second, all 1,100 keys would be equal and a page could not resume after the last key of the
  // one before.
  for (int i = 0; i < 1100; ++i)
    ASSERT_TRUE(tx->exec("INSERT INTO k VALUES (?, ?)", {fmt::format("2024-05-01T08:30:00.{:04}Z", i), i}));
  ASSERT_TRUE(tx->commit());
  Tracker t;
  auto st = copy(t);
  ASSERT_TRUE(st) << st.error().message();
  auto r = dst_->query_row("SELECT COUNT(*), COUNT(DISTINCT stamp), SUM(n), MIN(stamp) FROM k");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->int64(0), 1100);
  EXPECT_EQ(r->int64(1), 1100);
  // The numbers 0 to 1,099 add up to 604,450, so a lost or repeated row would show here too.
  EXPECT_EQ(r->int64(2), 1100 * 1099 / 2);
  EXPECT_EQ(r->text(3), "2024-05-01T08:30:00.0000Z");
}

TEST_F(CopyFromSqlite, TablesOnlySqliteHasAreSkipped) {
  run(*src_, "CREATE TABLE notes (id INTEGER PRIMARY KEY, body TEXT)");
  run(*src_, "CREATE VIRTUAL TABLE notes_fts USING fts5(body, content='notes', content_rowid='id')");
  run(*src_, "INSERT INTO notes (id, body) VALUES (1, 'searchable words')");
  // An FTS5 index with outside content is not updated by inserts into that table, so its row is
  // added by hand.
  run(*src_, "INSERT INTO notes_fts (rowid, body) VALUES (1, 'searchable words')");
  run(*dst_, "CREATE TABLE notes (id BIGINT AUTO_INCREMENT PRIMARY KEY, body TEXT)");
  Tracker t;
  auto st = copy(t);
  ASSERT_TRUE(st) << st.error().message();
  Progress p = t.Snapshot();
  // FTS5 creates helper tables of its own in SQLite; a total of 1 shows that neither they nor
  // notes_fts are counted.
  EXPECT_EQ(p.TablesTotal, 1);
  EXPECT_EQ(p.RowsCopied, 1);
}

}  // namespace
}  // namespace mq::dbmigrate
