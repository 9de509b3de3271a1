// The administrator's database settings through real HTTP: the whole
// application on an SQLite store holding a mailbox synchronised from the
// real Dovecot (the sync tests' account), tested against and moved onto the
// real MariaDB server, then started again from its configuration.
#include <gtest/gtest.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <random>
#include <set>
#include <thread>

#include "config/config.h"
#include "core/files.h"
#include "core/log.h"
#include "db/mysql.h"
#include "db/schema.h"
#include "db/switch.h"
#include "dbmigrate/dbmigrate.h"
#include "mail/lists.h"
#include "server/live_app.h"
#include "sqlitedb/sqlitedb.h"
#include "sync/idle.h"
#include "sync/progress.h"
#include "sync/sync.h"

namespace mq::server {
namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

// Calls the predicate on the caller's own thread about every 10 ms, so a lambda may store the last
// state it read in a local variable for use afterwards. The call after the loop counts a condition
// that came true during the last sleep, and it means that the predicate runs at least once even
// with a limit of zero.
template <class F>
bool eventually(F pred, std::chrono::seconds limit = std::chrono::seconds(120)) {
  auto until = SteadyClock::now() + limit;
  while (SteadyClock::now() < until) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return pred();
}

// A TCP listener that accepts connections and never answers: a database
// server that hangs in its greeting until the test lets go.
class SilentServer {
 public:
  // The address keeps port 0, so the kernel picks a free port and getsockname reads it back for
  // the tests. When a step fails, the test is marked failed, port() stays 0 and no thread is
  // started.
  SilentServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(fd_, 8) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      ADD_FAILURE() << "listen";
      return;
    }
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      for (;;) {
        int c = ::accept(fd_, nullptr, nullptr);
        // accept fails once release() has shut the listener down; this is how the thread ends.
        if (c < 0) return;
        std::lock_guard lk(mu_);
        // The connection is kept open and nothing is written to it. In the MySQL protocol the
        // server speaks first, so the client waits for a greeting that does not come.
        accepted_.push_back(c);
      }
    });
  }
  ~SilentServer() { release(); }
  int port() const { return port_; }
  size_t accepted() {
    std::lock_guard lk(mu_);
    return accepted_.size();
  }
  // Closes every accepted connection and the listener.
  void release() {
    // A test may let go early and the destructor calls this again; the second call stops here.
    if (fd_ < 0) return;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    fd_ = -1;
    // The join comes before the lock: the thread may still need the mutex to record a last
    // connection, and joining with it held could wait for ever. After the join nothing can be
    // added to the list that is closed next.
    if (thread_.joinable()) thread_.join();
    std::lock_guard lk(mu_);
    for (int c : accepted_) ::close(c);
    accepted_.clear();
  }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::vector<int> accepted_;
};

// The number in the subject is what the tests look for in a page. The Date header moves on by one
// minute per message: message 17 is dated 08:17:17 and message 39 is dated 08:39:17. The hour is 8
// + i / 60, so it stays valid for i below 960.
std::string message(int i) {
  return fmt::format(
      "From: Sender {} <sender{}@example.org>\r\nTo: Syncer <syncer@example.test>\r\nSubject: dbswitch {}\r\n"
      "Date: Tue, 05 Mar 2024 {:02}:{:02}:17 +0100\r\nMessage-ID: <dbswitch{}@fixture>\r\nMIME-Version: 1.0\r\n"
      "Content-Type: text/plain; charset=utf-8\r\n\r\nbody of message {}\r\n",
      i, i, i, 8 + i / 60, i % 60, i, i);
}

// Gives each test an application on SQLite with a synchronised mailbox, an administrator's token
// and the name of a MariaDB database that does not exist yet. A test either leaves the
// installation on SQLite or moves it to that name; TearDown copes with both.
class DBSwitchHTTP : public testing::LiveApp {
 protected:
  // Must stay at or below 100, the page size inbox_json() asks for, or its comparisons would miss
  // messages.
  static constexpr int kMessages = 40;

  void SetUp() override {
    // Both paths point into this test's scratch folder and are set before the base set-up runs, so
    // no override file or export of another run is involved.
    override_path = (scratch.path() / "dbconfig.json").string();
    ::setenv("DBCONFIG_PATH", override_path.c_str(), 1);
    ::setenv("EXPORTS_DIR", (scratch.path() / "exports").c_str(), 1);
    LiveApp::SetUp();
    // A fatal assertion in the base set-up only leaves that function, so its failure has to be
    // asked for here.
    if (HasFatalFailure()) return;
    {
      // Records the SQLite file as the current target, under the lock that guards it. The first
      // test expects exactly these values back from the settings route: host "sqlite", port 0 and
      // the file's path as the name.
      std::lock_guard lk(db::switch_mutex());
      db::set_target(db::PoolInfo{"sqlite", 0, sqlite_file().string(), ""});
    }
    db::SetOldPoolGrace(500ms);
    svc = mq::test::mariadb();
    ASSERT_TRUE(svc);
    auto account = mq::test::fresh_mail_account("MQ_TEST_IMAP_SYNC_USER", "MQ_TEST_IMAP_SYNC_PASS");
    ASSERT_TRUE(account);
    user = account->user;
    password = account->password;
    // The stored-password key a later start derives, so that the restart
    // below can read what this run stored.
    auto loaded = config::TryLoad();
    ASSERT_TRUE(loaded) << loaded.error().message();
    cfg.EncryptionKey = loaded->EncryptionKey;

    auto c = sync::connectIMAP(user, password, cfg);
    ASSERT_TRUE(c) << c.error().message();
    for (int i = 0; i < kMessages; ++i) {
      // The internal dates lie 3607 seconds apart, so no two messages share one: message 1 comes
      // 3607 s after message 0, message 39 comes 140673 s after it.
      auto st = (*c)->append("INBOX", message(i), {}, Time::from_unix(1'709'600'000 + i * 3607));
      ASSERT_TRUE(st) << st.error().message();
    }
    (void)(*c)->logout();
    token = sign_in(user, password);  // the first sign-in: administrator
    ASSERT_FALSE(token.empty());
    {
      log::Capture quiet;
      auto st = sync::FullSync(user, password, cfg);
      ASSERT_TRUE(st) << st.error().message();
    }
    // The later comparisons mean something only if the whole mailbox is in SQLite, so a short
    // synchronisation stops the test here.
    auto n = pool().query_row("SELECT COUNT(*) FROM messages WHERE email = ?", {user});
    ASSERT_TRUE(n && n->int64(0) == kMessages);
    std::random_device rd;
    // A random number below 10^12 keeps runs that share a MariaDB server apart. Only the name is
    // chosen here; the database itself comes into being during a switch.
    target = "mq_test_sw" + std::to_string(std::mt19937_64(rd())() % 1000000000000ULL);
  }

  void TearDown() override {
    // The HTTP server stops first, so that no request reaches an application that is shutting
    // down. The pointers are tested because the restart test replaces the first application, and a
    // failed set-up may have left some of them empty.
    if (server) server->stop(std::chrono::seconds(30));
    if (app) app->Stop();
    if (restarted) restarted->Stop();
    sync::StopAllIdleLoops(std::chrono::seconds(30));
    // The maintenance flag belongs to the process, not to the fixture; a test that ended in the
    // middle of a switch would otherwise hand it on to the next one.
    db::SetMaintenance(false);
    LiveApp::TearDown();
    ::unsetenv("DBCONFIG_PATH");
    ::unsetenv("EXPORTS_DIR");
    ::unsetenv("DB_NAME");
    ::unsetenv("SQLITE_PATH");
    // Without the service there is no server to clean. The environment variables are removed
    // before this return, so they do not leak into later tests in either case.
    if (!svc) return;
    // The database name is left empty because this connection drops databases and must not depend
    // on one of them existing.
    db::MySQLParams admin{svc->host, svc->port, "", svc->user, svc->password};
    auto p = db::Pool::create(db::mysqlConnector(admin), db::Pool::Options{1, 1, {}});
    // The second name is the one the connection test has the server create. Most tests make
    // neither or just one of the two, hence IF EXISTS.
    for (const auto& name : {target, target + "_made"}) (void)p->exec("DROP DATABASE IF EXISTS `" + name + "`");
    p->close();
  }

  // Builds the request body shared by the connection test and the switch. Host and name go in
  // unchanged, blanks included, so that the cases can send blank values; an empty user stands for
  // the service's own.
  std::string body(std::string host, int port, std::string name, std::string pass, std::string who = "") {
    json::Value v = json::Value::object();
    v["host"] = host;
    v["port"] = port;
    v["name"] = name;
    v["user"] = who.empty() ? svc->user : who;
    v["pass"] = pass;
    return json::dump(v);
  }
  // A body that is not JSON fails the test without ending it and yields a null value.
  json::Value parsed(const mq::test::RawResponse& r) {
    auto v = json::parse_first(r.body);
    EXPECT_TRUE(v) << r.body;
    return v ? *v : json::Value();
  }
  json::Value migration() { return parsed(as(token, "GET", "/api/admin/db-config/migration-status")); }
  // Waits for any state other than "running", so callers still have to check which one it was.
  // After the time limit it returns the last state read, with the test marked failed.
  json::Value waitEnd() {
    json::Value s;
    EXPECT_TRUE(eventually([&] {
      s = migration();
      return s["state"] != "running";
    }));
    return s;
  }
  // Reads the inbox through the mail layer instead of HTTP and turns it into one string. Equal
  // strings before and after a move mean the same messages with the same listed fields in the same
  // order.
  std::string inbox_json() {
    auto page = mail::GetMessageListSorted(user, "inbox", 1, 100, "desc");
    EXPECT_TRUE(page) << page.error().message();
    if (!page) return "";
    json::Value v = json::Value::array();
    for (const auto& m : page->Items) {
      json::Value j;
      to_json(j, m);
      v.push_back(j);
    }
    return json::dump(v);
  }

  std::optional<mq::test::MariaDbService> svc;
  std::string user, password, token, target, override_path;
  // The application built by the restart test on the moved database; it stays empty in the other
  // tests.
  std::unique_ptr<App> restarted;
  mq::test::TempDir scratch;
};

TEST_P(DBSwitchHTTP, CurrentDatabaseAndConnectionTests) {
  auto info = as(token, "GET", "/api/admin/db-config");
  ASSERT_EQ(info.status, 200) << info.body;
  EXPECT_EQ(info.header("Content-Type"), "application/json");
  json::Value want = json::Value::object();
  want["host"] = "sqlite";
  want["port"] = 0;
  want["name"] = sqlite_file().string();
  want["user"] = "";
  want["override"] = false;
  EXPECT_EQ(parsed(info), want);
  EXPECT_EQ(migration(), json::parse_first(R"({"state":"none"})").value());

  const std::string wrongPass = body(svc->host, svc->port, svc->database, "not-the-password");
  // The order of the cases matters: the two that expect a missing database come before the one
  // that creates it, because it then exists until TearDown. Error 1049 is the server's "unknown
  // database", 1045 its "access denied". The value " TRUE " shows that blanks and letter case in
  // the header are ignored, while "yes" does not count as true.
  struct Case {
    const char* name;
    std::string body;
    std::string create;  // X-Create-If-Missing ("" = none)
    bool ok;
    std::string error;   // the start of the error text
  } cases[] = {
      {"empty host", body("  ", svc->port, svc->database, svc->password), "", false, "host and user are required"},
      {"no name", body(svc->host, svc->port, " ", svc->password), "", false, "database name is required"},
      {"reachable", body(svc->host, svc->port, svc->database, svc->password), "", true, ""},
      {"missing database", body(svc->host, svc->port, target + "_made", svc->password), "", false, "Error 1049"},
      {"header not true", body(svc->host, svc->port, target + "_made", svc->password), "yes", false, "Error 1049"},
      {"missing database made", body(svc->host, svc->port, target + "_made", svc->password), " TRUE ", true, ""},
      {"wrong password", wrongPass, "", false, "Error 1045"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    mq::test::RawResponse r = c.create.empty()
                                  ? as(token, "POST", "/api/admin/db-config", c.body)
                                  : as(token, "POST", "/api/admin/db-config", c.body, {{"X-Create-If-Missing", c.create}});
    // A connection that fails is still a successful test request: the status stays 200 and the
    // outcome is in "ok" and "error".
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    auto v = parsed(r);
    EXPECT_EQ(v["ok"], c.ok) << r.body;
    if (c.ok) {
      EXPECT_FALSE(v.contains("error")) << r.body;
    } else {
      EXPECT_TRUE(v["error"].get<std::string>().starts_with(c.error)) << r.body;
    }
  }
  // Past the administrator check even a refusal is JSON of its own kind.
  for (const char* path : {"/api/admin/db-config", "/api/admin/db-config/switch"}) {
    // "[1]" is valid JSON but not an object, so the refusal concerns the shape of the body and not
    // its syntax.
    auto bad = as(token, "POST", path, "[1]");
    EXPECT_EQ(bad.status, 400) << path;
    EXPECT_EQ(bad.header("Content-Type"), "application/json") << path;
    EXPECT_EQ(bad.body, "{\"error\":\"invalid request body\"}\n") << path;
  }
  EXPECT_EQ(as(token, "PUT", "/api/admin/db-config", "{}").status, 405);
  // Connection tests and refused bodies must leave no trace: no migration state and no override
  // file.
  EXPECT_EQ(migration()["state"], "none");
  EXPECT_FALSE(std::filesystem::exists(override_path));
}

// A switch to a server that refuses the login ends in the error state with
// the connection's text; the installation stays where it was and the IDLE
// loops run again.
TEST_P(DBSwitchHTTP, RefusedLoginLeavesTheInstallationAsItWas) {
  auto idle = as(token, "POST", "/api/sync/start");
  ASSERT_EQ(idle.status, 200) << idle.body;
  // The loop has to be running before the switch begins, because the log line checked at the end
  // counts one stopped loop.
  ASSERT_TRUE(eventually([&] { return sync::IsIdleRunning(user); }));
  std::vector<std::string> lines;
  std::mutex lines_mu;
  log::set_sink([&](std::string_view l) {
    // Log lines can come from the thread that does the switch as well as from this one, so the
    // list is guarded.
    std::lock_guard g(lines_mu);
    lines.emplace_back(l);
  });

  auto r = as(token, "POST", "/api/admin/db-config/switch", body(svc->host, svc->port, target, "wrong-password"),
              {{"X-Transfer-Data", " True "}});
  // The answer comes before the outcome is known: even a wrong password gets 202, and the failure
  // shows only in the migration status.
  ASSERT_EQ(r.status, 202) << r.body;
  EXPECT_EQ(r.header("Content-Type"), "application/json");
  EXPECT_EQ(r.body, "{\"status\":\"started\",\"transfer\":true}\n");
  auto s = waitEnd();
  EXPECT_EQ(s["state"], "error") << s.dump();
  EXPECT_EQ(s["targetName"], target);
  EXPECT_EQ(s["targetHost"], svc->host);
  EXPECT_EQ(s["progress"]["state"], "error");
  EXPECT_TRUE(s["progress"]["error"].get<std::string>().starts_with("Error 1045")) << s.dump();
  // The login fails before the tables are counted, so the total is still 0.
  EXPECT_EQ(s["progress"]["tablesTotal"], 0);

  EXPECT_FALSE(db::InMaintenance());
  EXPECT_EQ(db::engine(), "sqlite");
  EXPECT_EQ(db::CurrentTarget().Host, "sqlite");
  EXPECT_FALSE(std::filesystem::exists(override_path));
  // The end of the switch can be visible before the loop is up again, so this waits instead of
  // asking once.
  EXPECT_TRUE(eventually([&] { return sync::IsIdleRunning(user); }));
  // The mailbox is still read from SQLite.
  auto page = as(token, "GET", "/mailbox/" + user + "/inbox");
  EXPECT_EQ(page.status, 200);
  // With 40 messages, numbered 0 to 39, this text can match message 7 only.
  EXPECT_NE(page.body.find("dbswitch 7"), std::string::npos);
  // The sink refers to local variables, so it is taken away before they go and before the lines
  // are read without the lock.
  log::set_sink(nullptr);
  bool stopped = false, failed = false;
  for (const auto& l : lines) {
    stopped = stopped || l.find("[admin-db] stopped 1 IDLE loops for migration") != std::string::npos;
    failed = failed || l.find("[admin-db] target connection failed: Error 1045") != std::string::npos;
  }
  EXPECT_TRUE(stopped);
  EXPECT_TRUE(failed);
}

// While a switch works (here: its target hangs in the greeting) a second one
// is refused, with and without copy, and the status says running.
TEST_P(DBSwitchHTTP, OneSwitchAtATime) {
  SilentServer hung;
  auto first = as(token, "POST", "/api/admin/db-config/switch", body("127.0.0.1", hung.port(), "hung", "pw"),
                  {{"X-Transfer-Data", "false"}});
  ASSERT_EQ(first.status, 202) << first.body;
  EXPECT_EQ(first.body, "{\"status\":\"started\",\"transfer\":false}\n");
  // An accepted connection shows that the first switch has reached its target and is now held in
  // the greeting.
  ASSERT_TRUE(eventually([&] { return hung.accepted() > 0; }));
  for (const char* transfer : {"true", "false"}) {
    // This request names the real server with the right password, so only the switch already at
    // work explains the 409.
    auto again = as(token, "POST", "/api/admin/db-config/switch", body(svc->host, svc->port, target, svc->password),
                    {{"X-Transfer-Data", transfer}});
    EXPECT_EQ(again.status, 409) << transfer;
    EXPECT_EQ(again.body, "{\"error\":\"a database migration is already in progress\"}\n");
  }
  auto s = migration();
  EXPECT_EQ(s["state"], "running");
  EXPECT_EQ(s["targetHost"], "127.0.0.1");
  EXPECT_EQ(s["targetName"], "hung");
  // Maintenance is on for a switch without copy too.
  EXPECT_TRUE(db::InMaintenance());
  // Closing the connection makes the waiting greeting fail, which lets the first switch end in the
  // error state.
  hung.release();
  auto end = waitEnd();
  EXPECT_EQ(end["state"], "error") << end.dump();
  EXPECT_FALSE(db::InMaintenance());
  EXPECT_EQ(db::engine(), "sqlite");
}

// The whole move: copy from SQLite while the mailbox is read, the cutover,
// the override file, and a later start that the configuration would put on
// SQLite but the override file puts on MariaDB.
TEST_P(DBSwitchHTTP, SwitchWithCopyMovesTheMailboxAndSurvivesARestart) {
  {
    log::Capture quiet;
    db::SeedMarkdownGuideNote();  // as a start does once an administrator exists
  }
  const std::string before = inbox_json();
  // Two empty listings would also be equal, so the later comparison needs a filled one.
  ASSERT_NE(before, "[]");
  std::atomic<bool> stop{false};
  std::atomic<int> reads{0}, readFailures{0};
  // Reads the mailbox without a pause during the copy and the cutover. Any status other than 200
  // counts as a failure, and not one is allowed.
  std::thread reader([&] {
    while (!stop) {
      auto page = as(token, "GET", "/mailbox/" + user + "/inbox");
      (page.status == 200 ? reads : readFailures)++;
    }
  });

  log::Capture logs;
  auto r = as(token, "POST", "/api/admin/db-config/switch", body("localhost", svc->port, target, svc->password),
              {{"X-Transfer-Data", "true"}});
  ASSERT_EQ(r.status, 202) << r.body;
  std::set<int> tablesSeen;
  bool refusedMeanwhile = false;
  json::Value s;
  ASSERT_TRUE(eventually([&] {
    s = migration();
    if (s["state"] == "running" && s["progress"]["state"] == "running") {
      tablesSeen.insert(s["progress"]["tablesDone"].get<int>());
      // The two refusals are tried once, on the first poll that sees the copy running; work that
      // would write during the copy has to be answered with 503.
      if (!refusedMeanwhile) {
        refusedMeanwhile = true;
        auto ex = as(token, "POST", "/api/admin/export-mailbox?email=" + user);
        EXPECT_EQ(ex.status, 503) << ex.body;
        auto seed = as(token, "POST", "/api/admin/seed-account", R"({"sourceBackupId":1,"targetEmail":"a@b.test"})");
        EXPECT_EQ(seed.status, 503) << seed.body;
      }
    }
    return s["state"] != "running";
  }));
  stop = true;
  reader.join();
  EXPECT_EQ(s["state"], "done") << s.dump();
  EXPECT_TRUE(refusedMeanwhile);
  // Two different values of tablesDone, say 3 and 17, show that the status moves during the copy
  // and does not jump straight to the end.
  EXPECT_GE(tablesSeen.size(), 2u) << "the progress did not move";
  EXPECT_GT(reads.load(), 0);
  EXPECT_EQ(readFailures.load(), 0);
  const auto& p = s["progress"];
  EXPECT_EQ(p["tablesDone"], p["tablesTotal"]);
  EXPECT_GT(p["tablesTotal"].get<int>(), 40);
  // The messages alone account for 40 rows, and other tables such as the one for users add more.
  EXPECT_GT(p["rowsCopied"].get<int64_t>(), kMessages);
  EXPECT_FALSE(db::InMaintenance());
  EXPECT_EQ(db::engine(), "");
  EXPECT_EQ(db::CurrentTarget().Name, target);
  EXPECT_TRUE(logs.contains(fmt::format("[admin-db] switch complete \u2192 localhost:{}/{}", svc->port, target)));

  // Every row arrived: each shared table holds as many rows on both sides.
  auto sqlite = sqlitedb::Connect(sqlite_file().string());
  ASSERT_TRUE(sqlite);
  auto tables = dbmigrate::listTables(**sqlite);
  auto mtables = dbmigrate::listTables(*db::current());
  ASSERT_TRUE(tables && mtables);
  int compared = 0;
  for (const auto& t : *tables) {
    // The migration table is each engine's own record and may differ. Tables found on one side
    // only are passed over, which is why the number compared is checked after the loop.
    if (t == "schema_migrations" || std::find(mtables->begin(), mtables->end(), t) == mtables->end()) continue;
    auto a = (*sqlite)->query_row("SELECT COUNT(*) FROM `" + t + "`");
    auto b = db::current()->query_row("SELECT COUNT(*) FROM `" + t + "`");
    ASSERT_TRUE(a && b) << t;
    EXPECT_EQ(a->int64(0), b->int64(0)) << t;
    ++compared;
  }
  (*sqlite)->close();
  EXPECT_GT(compared, 40);
  EXPECT_EQ(inbox_json(), before);

  // The override file: owner-only, the password never in clear.
  ASSERT_TRUE(std::filesystem::exists(override_path));
  EXPECT_EQ(files::mode_of(override_path), 0600u);
  auto stored = files::read_all(override_path);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->find(svc->password), std::string::npos) << *stored;
  EXPECT_NE(stored->find("\"pass_enc\""), std::string::npos) << *stored;
  auto info = parsed(as(token, "GET", "/api/admin/db-config"));
  EXPECT_EQ(info["name"], target);
  EXPECT_EQ(info["override"], true);

  // Restart: the configuration says SQLite, the override file wins.
  server->stop(std::chrono::seconds(30));
  // The server goes before the application whose handler it calls.
  server.reset();
  app->Stop();
  app.reset();
  sync::StopAllIdleLoops(std::chrono::seconds(30));
  db::current()->close();
  // With no pool installed, whatever is read from here on must come through the connection made
  // from the loaded configuration.
  db::install(nullptr);
  ::setenv("DB_NAME", "sqlite", 1);
  ::setenv("SQLITE_PATH", sqlite_file().c_str(), 1);
  auto loaded = config::TryLoad();
  ASSERT_TRUE(loaded) << loaded.error().message();
  EXPECT_EQ(loaded->DBName, target);
  // The file holds the password only in encrypted form, so getting the original back shows that
  // the start derived the same key.
  EXPECT_EQ(loaded->DBPass, svc->password);
  ASSERT_TRUE(db::Connect(*loaded));
  EXPECT_EQ(db::engine(), "");
  auto again = NewDesktop(cfg, "", std::make_shared<testing::LiveServices>(cfg));
  ASSERT_TRUE(again) << again.error().message();
  restarted = std::move(*again);
  http::ServerOptions opt;
  opt.body_limit = [this](std::string_view m, std::string_view p) { return restarted->body_limit(m, p); };
  server = std::make_unique<http::Server>(restarted->Handler, opt);
  auto bound = server->start();
  ASSERT_TRUE(bound);
  // The new server may listen on another port, and the request helper uses this one. The token
  // from before the restart is still accepted.
  port = *bound;
  auto page = as(token, "GET", "/mailbox/" + user + "/inbox");
  EXPECT_EQ(page.status, 200);
  // The first message, one from the middle and the last.
  for (int i : {0, 17, kMessages - 1}) EXPECT_NE(page.body.find(fmt::format("dbswitch {}", i)), std::string::npos) << i;
  EXPECT_EQ(inbox_json(), before);
}

// SQLite is the only engine here because it is the starting point; MariaDB comes in as the target.
INSTANTIATE_TEST_SUITE_P(Engines, DBSwitchHTTP, ::testing::Values(mq::test::Engine::SQLite), mq::test::EngineName);

}  // namespace
}  // namespace mq::server
