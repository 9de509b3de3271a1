#include "db/db_fixture.h"

#include <fmt/format.h>

#include <mutex>

#include "core/crypto.h"
#include "db/schema.h"
#include "sqlitedb/sqlitedb.h"

namespace mq::test {
namespace {

// The per-process MariaDB database of the fixture.
struct SharedMariaDb {
  std::unique_ptr<ScratchMariaDb> db;
  std::shared_ptr<db::Pool> pool;
};

SharedMariaDb* shared_mariadb() {
  static std::mutex mu;
  static std::unique_ptr<SharedMariaDb> shared;
  std::lock_guard lk(mu);
  if (shared) return shared.get();
  auto scratch = ScratchMariaDb::create();
  if (!scratch) return nullptr;
  auto s = std::make_unique<SharedMariaDb>();
  s->pool = scratch->open();
  {
    log::Capture quiet;
    db::ensureSchemaOn(*s->pool);
  }
  s->db = std::move(scratch);
  shared = std::move(s);
  return shared.get();
}

}  // namespace

std::string EngineName(const ::testing::TestParamInfo<Engine>& info) {
  return info.param == Engine::SQLite ? "SQLite" : "MariaDB";
}

std::unique_ptr<ScratchMariaDb> ScratchMariaDb::create() {
  auto svc = mariadb();
  if (!svc) return nullptr;
  db::MySQLParams admin;
  admin.host = svc->host;
  admin.port = svc->port;
  admin.user = svc->user;
  admin.password = svc->password;
  admin.connect_timeout = std::chrono::seconds(10);
  auto pool = db::Pool::create(db::mysqlConnector(admin), db::Pool::Options{1, 1, {}});
  std::string name = "mq_test_" + crypto::random_hex(6);
  auto r = pool->exec(fmt::format("CREATE DATABASE `{}` CHARACTER SET utf8mb4 COLLATE utf8mb4_unicode_ci", name));
  pool->close();
  if (!r) {
    ADD_FAILURE() << "create test database: " << r.error().message();
    return nullptr;
  }
  auto out = std::unique_ptr<ScratchMariaDb>(new ScratchMariaDb());
  out->params_ = admin;
  out->params_.name = name;
  return out;
}

ScratchMariaDb::~ScratchMariaDb() {
  db::MySQLParams admin = params_;
  admin.name.clear();
  auto pool = db::Pool::create(db::mysqlConnector(admin), db::Pool::Options{1, 1, {}});
  (void)pool->exec(fmt::format("DROP DATABASE IF EXISTS `{}`", params_.name));
  pool->close();
}

std::shared_ptr<db::Pool> ScratchMariaDb::open() const { return db::openMySQLPool(params_); }

void DbTest::SetUp() {
  previous_ = db::current();
  previous_engine_ = db::engine();
  if (GetParam() == Engine::SQLite) {
    dir_ = std::make_unique<TempDir>();
    std::string path = (dir_->path() / "test.db").string();
    auto p = sqlitedb::Connect(path);
    ASSERT_TRUE(p) << p.error().message();
    pool_ = *p;
    db::install(pool_);
    db::set_engine("sqlite");
    log::Capture quiet;
    db::ensureSQLiteSchema();
    db::ensureSQLiteColumns();
    return;
  }
  SharedMariaDb* shared = shared_mariadb();
  ASSERT_TRUE(shared) << "no test MariaDB database";
  pool_ = shared->pool;
  db::install(pool_);
  db::set_engine("");
  // Empty every table, also those an earlier test of this process created.
  auto conn = pool_->acquire();
  ASSERT_TRUE(conn) << conn.error().message();
  auto tables = conn->query("SELECT table_name FROM information_schema.tables WHERE table_schema = DATABASE()");
  ASSERT_TRUE(tables) << tables.error().message();
  ASSERT_TRUE(conn->exec("SET FOREIGN_KEY_CHECKS = 0"));
  for (const auto& row : tables->rows) {
    std::string t = row.text(0);
    auto r = conn->exec(fmt::format("DELETE FROM `{}`", t));
    ASSERT_TRUE(r) << t << ": " << r.error().message();
  }
  ASSERT_TRUE(conn->exec("SET FOREIGN_KEY_CHECKS = 1"));
}

std::filesystem::path DbTest::sqlite_file() const {
  return dir_ ? dir_->path() / "test.db" : std::filesystem::path();
}

void DbTest::TearDown() {
  db::install(previous_);
  db::set_engine(previous_engine_);
  if (GetParam() == Engine::SQLite && pool_) pool_->close();
  pool_.reset();
  dir_.reset();
}

Status DbTest::add_user(const std::string& email, bool admin) {
  auto r = pool_->exec("INSERT INTO users (email, display_name, is_admin) VALUES (?, ?, ?)", {email, email, admin});
  if (!r) return fail(r.error());
  return ok();
}

int64_t DbTest::count(const std::string& table) {
  auto r = pool_->query_row(fmt::format("SELECT COUNT(*) FROM {}", table));
  return r ? r->int64(0) : -1;
}

}  // namespace mq::test
