// The fixture every data test uses: each test runs once per engine, on an
// empty database with the full schema, installed as the process-wide pool
// (db::current()), with the engine name set as the real connect sets it.
//
//   #include "db/db_fixture.h"
//   class LabelStore : public mq::test::DbTest {};
//   TEST_P(LabelStore, SecondCreateOfASlugIsRefused) {
//     ASSERT_TRUE(add_user("a@x.test"));
//     ... call the data functions; they take db::current() ...
//   }
//   MQ_DB_ENGINES(LabelStore);
//
// Link the test with mq_dbtest (tests/db/CMakeLists.txt).
//
// SQLite: a fresh file in a TempDir per test (pool of the driver layer, the
// SQLite schema text and column top-up applied).
// MariaDB: the real server of the test services (MQ_TEST_MYSQL_*). One
// database "mq_test_<random>" is created per test process with the MariaDB
// schema text applied; before each test every table is emptied; the
// database is dropped when the process ends. ctest runs each test case in its
// own process, so each gets its own database. As on a real new database,
// file_shares does not exist there until user_files is created.
//
// Logging during set-up goes to a log::Capture so test output stays readable.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <ostream>
#include <optional>
#include <string>

#include "core/log.h"
#include "db/db.h"
#include "db/mysql.h"
#include "support/services.h"

namespace mq::test {

enum class Engine { SQLite, MariaDB };
inline void PrintTo(Engine e, std::ostream* os) { *os << (e == Engine::SQLite ? "SQLite" : "MariaDB"); }

class DbTest : public ::testing::TestWithParam<Engine> {
 protected:
  void SetUp() override;
  void TearDown() override;

  Engine engine() const { return GetParam(); }
  bool is_sqlite() const { return GetParam() == Engine::SQLite; }
  // The pool under test (also installed as db::current()).
  db::Pool& pool() { return *pool_; }
  std::shared_ptr<db::Pool> pool_ptr() { return pool_; }
  // The SQLite database file (SQLite only; empty on MariaDB).
  std::filesystem::path sqlite_file() const;

  // Inserts a users row (the parent of most foreign keys).
  Status add_user(const std::string& email, bool admin = false);
  // Row count of a table.
  int64_t count(const std::string& table);

 private:
  std::shared_ptr<db::Pool> pool_;
  std::shared_ptr<db::Pool> previous_;
  std::string previous_engine_;
  std::unique_ptr<TempDir> dir_;
};

// The test name suffix: "SQLite" or "MariaDB".
std::string EngineName(const ::testing::TestParamInfo<Engine>& info);

// A database of its own on the test MariaDB server, dropped by the destructor.
// For tests of the schema bootstrap itself.
class ScratchMariaDb {
 public:
  // Creates "mq_test_<random>" (utf8mb4); nullopt after a recorded failure.
  static std::unique_ptr<ScratchMariaDb> create();
  ~ScratchMariaDb();
  const db::MySQLParams& params() const { return params_; }
  // A pool on the database (limits of the process-wide MariaDB pool).
  std::shared_ptr<db::Pool> open() const;

 private:
  db::MySQLParams params_;
};

}  // namespace mq::test

#define MQ_DB_ENGINES(Suite)                                                                               \
  INSTANTIATE_TEST_SUITE_P(Engines, Suite,                                                                 \
                           ::testing::Values(::mq::test::Engine::SQLite, ::mq::test::Engine::MariaDB), \
                           ::mq::test::EngineName)
