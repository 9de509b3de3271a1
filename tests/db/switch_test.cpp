// The database switch against the real MariaDB server of the test services.
// Every case runs in its own process (ctest), so replacing the process-wide
// pool here touches no other test.
#include "db/switch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <random>

#include "core/log.h"
#include "db/db_fixture.h"
#include "db/schema.h"
#include "sqlitedb/sqlitedb.h"
#include "support/services.h"

namespace mq::db {
namespace {

using namespace std::chrono_literals;

std::string random_name() {
  std::random_device rd;
  return "mq_test_sw" + std::to_string(std::mt19937_64(rd())() % 1000000000000ULL);
}

// Drops a database made by a test when the test ends.
struct DropOnExit {
  test::MariaDbService svc;
  std::string name;
  ~DropOnExit() {
    MySQLParams p{svc.host, svc.port, "", svc.user, svc.password};
    auto pool = Pool::create(mysqlConnector(p), Pool::Options{1, 1, {}});
    (void)pool->exec("DROP DATABASE IF EXISTS `" + name + "`");
    pool->close();
  }
};

// Character set and collation of a database, "" when it does not exist.
std::pair<std::string, std::string> charset_of(const test::MariaDbService& svc, const std::string& name) {
  MySQLParams p{svc.host, svc.port, "", svc.user, svc.password};
  auto pool = Pool::create(mysqlConnector(p), Pool::Options{1, 1, {}});
  auto r = pool->query(
      "SELECT DEFAULT_CHARACTER_SET_NAME, DEFAULT_COLLATION_NAME FROM information_schema.SCHEMATA "
      "WHERE SCHEMA_NAME = ?",
      {name});
  pool->close();
  if (!r || r->empty()) return {};
  return {r->rows[0].text(0), r->rows[0].text(1)};
}

TEST(Maintenance, ExchangeReturnsThePreviousValue) {
  EXPECT_FALSE(InMaintenance());
  EXPECT_FALSE(SetMaintenance(true));
  EXPECT_TRUE(InMaintenance());
  EXPECT_TRUE(SetMaintenance(true));
  EXPECT_TRUE(SetMaintenance(false));
  EXPECT_FALSE(InMaintenance());
}

TEST(BuildDSN, KeepsEveryCredentialAsItsOwnValue) {
  // A password with URL and option characters goes to the client library as
  // it is: nothing is spliced into a connection text.
  MySQLParams p = BuildDSN("localhost", 0, "mail/db?x=1", "u@h", "p@ss/w?rd&tls=false");
  EXPECT_EQ(p.host, "127.0.0.1");
  EXPECT_EQ(p.port, 3306);
  EXPECT_EQ(p.name, "mail/db?x=1");
  EXPECT_EQ(p.user, "u@h");
  EXPECT_EQ(p.password, "p@ss/w?rd&tls=false");
  EXPECT_EQ(p.connect_timeout, 30s);
  EXPECT_EQ(p.read_timeout, 30s);
  EXPECT_EQ(BuildDSN("Localhost", 3307, "d", "u", "").host, "Localhost");
}

TEST(UnknownDatabase, RecognisedByCodeOrText) {
  EXPECT_TRUE(isUnknownDatabase(Error("Error 1049 (42000): Unknown database 'x'")));
  EXPECT_TRUE(isUnknownDatabase(Error("Unknown database 'x'")));
  EXPECT_FALSE(isUnknownDatabase(Error("Error 1045 (28000): Access denied")));
}

TEST(TestConnection, MissingFieldsAreRefusedBeforeConnecting) {
  struct Case {
    const char* host;
    const char* name;
    const char* user;
    const char* want;
  };
  for (const Case& c : {Case{"", "db", "u", "host and user are required"},
                        Case{"h", "db", "", "host and user are required"},
                        Case{"h", "", "u", "database name is required"}}) {
    auto st = TestConnection(c.host, 1, c.name, c.user, "p", true);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), c.want);
  }
}

TEST(TestConnection, LocalhostReachesTheServerOverTcp) {
  auto svc = test::mariadb();
  ASSERT_TRUE(svc);
  auto st = TestConnection("localhost", svc->port, svc->database, svc->user, svc->password, false);
  EXPECT_TRUE(st) << st.error().message();
}

TEST(TestConnection, UnknownDatabaseIsReportedOrCreated) {
  auto svc = test::mariadb();
  ASSERT_TRUE(svc);
  DropOnExit drop{*svc, random_name()};

  auto without = TestConnection(svc->host, svc->port, drop.name, svc->user, svc->password, false);
  ASSERT_FALSE(without);
  EXPECT_TRUE(isUnknownDatabase(without.error())) << without.error().message();
  EXPECT_EQ(charset_of(*svc, drop.name).first, "");

  auto with = TestConnection(svc->host, svc->port, drop.name, svc->user, svc->password, true);
  ASSERT_TRUE(with) << with.error().message();
  EXPECT_EQ(charset_of(*svc, drop.name), std::make_pair(std::string("utf8mb4"), std::string("utf8mb4_unicode_ci")));
}

TEST(TestConnection, CreationRefusedNamesTheDatabase) {
  auto svc = test::mariadb();
  ASSERT_TRUE(svc);
  std::string name = random_name();
  auto st = TestConnection(svc->host, svc->port, name, svc->limited_user, svc->limited_password, true);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message().starts_with("database \"" + name + "\" does not exist and could not be created: "))
      << st.error().message();
}

TEST(CreateDatabase, BackticksAreRemovedFromTheName) {
  auto svc = test::mariadb();
  ASSERT_TRUE(svc);
  DropOnExit drop{*svc, random_name()};
  std::string odd = drop.name.substr(0, 8) + "`" + drop.name.substr(8) + "`";
  auto st = createDatabase(svc->host, svc->port, odd, svc->user, svc->password);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(charset_of(*svc, drop.name).second, "utf8mb4_unicode_ci");
}

// A connector whose connections never open until released: a peer that
// accepts and then says nothing (the real server cannot be made to hang).
class HangingConnector : public driver::Connector {
 public:
  explicit HangingConnector(std::shared_future<void> release) : release_(std::move(release)) {}
  Result<std::unique_ptr<driver::Connection>> open() override {
    release_.wait();
    return fail("released");
  }

 private:
  std::shared_future<void> release_;
};

TEST(PingWithTimeout, GivesUpButKeepsThePoolForTheRunningPing) {
  std::promise<void> release;
  auto pool = Pool::create(std::make_unique<HangingConnector>(release.get_future().share()), Pool::Options{});
  std::weak_ptr<Pool> weak = pool;
  auto st = pingWithTimeout(pool, 50ms);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "connection timed out after 50ms");
  pool.reset();
  EXPECT_FALSE(weak.expired()) << "the ping still running must keep its pool";
  release.set_value();
  for (int i = 0; i < 1000 && !weak.expired(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(weak.expired());
}

// The server starts on SQLite, as a desktop install does.
class Switch : public ::testing::Test {
 protected:
  void SetUp() override {
    auto p = sqlitedb::Connect((dir_ / "mail.db").string());
    ASSERT_TRUE(p) << p.error().message();
    old_ = *p;
    install(old_);
    set_engine("sqlite");
    {
      std::lock_guard lk(switch_mutex());
      set_target(PoolInfo{"sqlite", 0, (dir_ / "mail.db").string(), ""});
    }
    log::Capture quiet;
    ensureSQLiteSchema();
    ensureSQLiteColumns();
    SetOldPoolGrace(200ms);
  }
  void TearDown() override {
    if (auto p = current()) p->close();
    install(nullptr);
  }

  test::TempDir dir_;
  std::shared_ptr<Pool> old_;
};

TEST_F(Switch, MovesTheServerToMariaDbAndClosesTheOldPoolLater) {
  auto scratch = test::ScratchMariaDb::create();
  ASSERT_TRUE(scratch);
  const MySQLParams& t = scratch->params();
  PoolInfo before = CurrentTarget();

  log::Capture logs;
  auto info = SwitchDatabase("localhost", t.port, t.name, t.user, t.password);
  ASSERT_TRUE(info) << info.error().message();
  PoolInfo want{"localhost", t.port, t.name, t.user};
  EXPECT_EQ(*info, want);
  EXPECT_EQ(CurrentTarget(), want);
  EXPECT_NE(CurrentTarget(), before);
  EXPECT_EQ(engine(), "");
  EXPECT_NE(current(), old_);
  auto users = current()->query("SELECT COUNT(*) FROM users");
  EXPECT_TRUE(users) << users.error().message();
  EXPECT_NE(logs.text().find(fmt::format("[db] Switched database pool to localhost:{}/{}", t.port, t.name)),
            std::string::npos)
      << logs.text();

  // Work that took the old pool before the swap still runs on it for a
  // while, then gets the closed-pool error (never a crash).
  for (int i = 0; i < 1000 && !old_->closed(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(old_->closed());
  auto late = old_->query("SELECT 1");
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().message(), "sql: database is closed");
}

// The guide note on a switched-to database: none while it holds no user,
// created once when a switch finds one, and not again on the next switch.
TEST_F(Switch, SeedsTheGuideNoteOnceOnTheNewDatabase) {
  auto scratch = test::ScratchMariaDb::create();
  ASSERT_TRUE(scratch);
  const MySQLParams& t = scratch->params();
  auto guides = [] {
    auto r = current()->query_row(
        "SELECT COUNT(*) FROM notes WHERE title = 'Markdown Formatting Guide' AND email = 'first@x.test'");
    EXPECT_TRUE(r) << r.error().message();
    return r ? r->int64(0) : -1;
  };
  auto markers = [] {
    auto r = current()->query_row("SELECT COUNT(*) FROM app_meta WHERE k = 'seed:markdown-guide'");
    return r ? r->int64(0) : -1;
  };
  log::Capture logs;
  ASSERT_TRUE(SwitchDatabase("localhost", t.port, t.name, t.user, t.password));
  EXPECT_EQ(markers(), 0);
  ASSERT_TRUE(current()->exec("INSERT INTO users (email) VALUES ('first@x.test')"));

  ASSERT_TRUE(SwitchDatabase("localhost", t.port, t.name, t.user, t.password));
  EXPECT_EQ(guides(), 1);
  EXPECT_EQ(markers(), 1);
  EXPECT_NE(logs.text().find("[db] Seeded shared Markdown Formatting Guide"), std::string::npos) << logs.text();

  ASSERT_TRUE(SwitchDatabase("localhost", t.port, t.name, t.user, t.password));
  EXPECT_EQ(guides(), 1);
  EXPECT_EQ(markers(), 1);
}

TEST_F(Switch, UserWithoutCreateLeavesTheServerOnItsPool) {
  auto svc = test::mariadb();
  auto scratch = test::ScratchMariaDb::create();
  ASSERT_TRUE(svc && scratch);
  PoolInfo before = CurrentTarget();
  log::Capture quiet;
  auto info = SwitchDatabase(svc->host, svc->port, scratch->params().name, svc->limited_user, svc->limited_password);
  ASSERT_FALSE(info);
  EXPECT_TRUE(info.error().message().starts_with(
      fmt::format("schema could not be applied to \"{}\" (check the user's CREATE privilege): ",
                  scratch->params().name)))
      << info.error().message();
  EXPECT_EQ(current(), old_);
  EXPECT_EQ(engine(), "sqlite");
  EXPECT_EQ(CurrentTarget(), before);
  EXPECT_FALSE(old_->closed());
  EXPECT_TRUE(old_->query("SELECT COUNT(*) FROM users"));
}

TEST_F(Switch, ConnectFailuresKeepTheOldPool) {
  auto svc = test::mariadb();
  ASSERT_TRUE(svc);
  PoolInfo before = CurrentTarget();
  auto bad = SwitchDatabase(svc->host, svc->port, svc->database, svc->user, "wrong-password");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("connect: Error 1045")) << bad.error().message();

  // Port 0 means 3306, where nothing of the test services listens.
  if (svc->port != 3306) {
    auto zero = SwitchDatabase(svc->host, 0, svc->database, svc->user, svc->password);
    ASSERT_FALSE(zero);
    EXPECT_TRUE(zero.error().message().starts_with("connect: ")) << zero.error().message();
  }
  EXPECT_EQ(current(), old_);
  EXPECT_EQ(engine(), "sqlite");
  EXPECT_EQ(CurrentTarget(), before);
}

TEST_F(Switch, CurrentTargetWaitsForARunningSwitch) {
  auto scratch = test::ScratchMariaDb::create();
  ASSERT_TRUE(scratch);
  const MySQLParams& t = scratch->params();
  std::unique_lock held(switch_mutex());
  auto reader = std::async(std::launch::async, [] { return CurrentTarget(); });
  EXPECT_EQ(reader.wait_for(100ms), std::future_status::timeout);
  held.unlock();
  EXPECT_EQ(reader.get().Host, "sqlite");
  log::Capture quiet;
  ASSERT_TRUE(SwitchDatabase(t.host, t.port, t.name, t.user, t.password));
  EXPECT_EQ(CurrentTarget().Name, t.name);
}

}  // namespace
}  // namespace mq::db
