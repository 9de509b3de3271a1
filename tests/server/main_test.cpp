// The mailquill-server executable: start on SQLite, answer, stop on a signal.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "db/db_fixture.h"
#include "http/client.h"
#include "config/config.h"
#include "mail/jobs.h"
#include "server/fixture.h"
#include "sqlitedb/sqlitedb.h"
#include "support/services.h"

namespace {

struct Child {
  pid_t pid = -1;
  int out = -1;
};

Child spawn_server(const mq::test::TempDir& dir, const char* arg = nullptr,
                   std::vector<std::string> extra_env = {}, std::vector<std::string> extra_args = {},
                   bool with_stderr = false) {
  // Everything the child needs is prepared before fork: after it, only
  // async-signal-safe calls.
  std::string d = dir.path().string();
  std::vector<std::string> env = {
      "DB_NAME=sqlite",
      "SQLITE_PATH=" + d + "/mailquill.db",
      "ATTACHMENT_DIR=" + d + "/attachments",
      "JWT_SECRET=0123456789abcdef0123456789abcdef-test",
      "SETUP_PATH=" + d + "/setup.json",
      "DBCONFIG_PATH=" + d + "/dbconfig.json",
  };
  for (auto& e : extra_env) {
    // An extra value replaces the base one (getenv takes the first).
    const std::string key = e.substr(0, e.find('=') + 1);
    std::erase_if(env, [&key](const std::string& x) { return x.starts_with(key); });
    env.push_back(std::move(e));
  }
  for (const char* keep : {"PATH", "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
    if (const char* v = std::getenv(keep)) env.push_back(std::string(keep) + "=" + v);
  }
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<char*> argv = {const_cast<char*>(MQ_SERVER_BIN)};
  if (arg) argv.push_back(const_cast<char*>(arg));
  for (auto& a : extra_args) argv.push_back(a.data());
  argv.push_back(nullptr);

  int p[2];
  if (::pipe(p) != 0) return {};
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(p[1], 1);
    if (with_stderr) ::dup2(p[1], 2);
    ::close(p[0]);
    ::close(p[1]);
    if (::chdir(d.c_str()) != 0) ::_exit(127);
    ::execve(MQ_SERVER_BIN, argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(p[1]);
  return {pid, p[0]};
}

// Reads stdout until a full line arrives (or 30 s pass).
std::string first_line(int fd) {
  std::string s;
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (s.find('\n') == std::string::npos && std::chrono::steady_clock::now() < end) {
    pollfd pfd{fd, POLLIN, 0};
    if (::poll(&pfd, 1, 500) <= 0) continue;
    char buf[256];
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    s.append(buf, static_cast<size_t>(n));
  }
  return s.substr(0, s.find('\n'));
}

// Reads the output until `want` appears or the stream ends (or 30 s pass).
std::string read_until(int fd, std::string_view want = {}) {
  std::string s;
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while ((want.empty() || s.find(want) == std::string::npos) && std::chrono::steady_clock::now() < end) {
    pollfd pfd{fd, POLLIN, 0};
    if (::poll(&pfd, 1, 500) <= 0) continue;
    char buf[512];
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    s.append(buf, static_cast<size_t>(n));
  }
  return s;
}

int wait_exit(pid_t pid) {
  int status = 0;
  for (int i = 0; i < 3000; ++i) {
    if (::waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    ::usleep(10000);
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, &status, 0);
  return -2;
}

TEST(ServerExecutableTest, ServesAndStopsOnSignal) {
  for (int sig : {SIGTERM, SIGINT}) {
    mq::test::TempDir dir;
    Child c = spawn_server(dir);
    ASSERT_GT(c.pid, 0);
    std::string line = first_line(c.out);
    ASSERT_TRUE(line.starts_with("listening on http://127.0.0.1:")) << line;
    int port = std::stoi(line.substr(line.rfind(':') + 1));
    auto r = mq::test::fetch(static_cast<uint16_t>(port), "GET", "/api/version");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, "{\"version\":\"1.5.0\"}");
    ::kill(c.pid, sig);
    EXPECT_EQ(wait_exit(c.pid), 0) << "signal " << sig;
    ::close(c.out);
  }
}

TEST(ServerExecutableTest, CheckConfigStillWorks) {
  mq::test::TempDir dir;
  Child c = spawn_server(dir, "--check-config");
  ASSERT_GT(c.pid, 0);
  EXPECT_EQ(first_line(c.out), "configuration ok");
  EXPECT_EQ(wait_exit(c.pid), 0);
  ::close(c.out);
}

// --check-config reports each bad setting and fails only on unusable ones;
// the server keeps the fallback.
TEST(ServerExecutableTest, CheckConfigReportsBadSettings) {
  mq::test::TempDir dir;
  const std::string d = dir.path().string();
  std::filesystem::create_directory(dir / "data");
  struct Case {
    const char* name;
    std::vector<std::string> env;
    std::vector<std::string> args;
    std::string mailserver_json;  // written into the data folder when not empty
    int status;
    std::vector<std::string> said;
  } cases[] = {
      {"port not a number", {"IMAP_PORT=abc"}, {}, "", 0,
       {"configuration ok\n", "warning: IMAP_PORT=\"abc\" is not a whole number; using 993\n",
        "imap: localhost:993 tls=true (from environment)\n"}},
      {"connection limit", {"MAX_CONNECTIONS=64"}, {}, "", 0, {"connections: at most 64 at once\n"}},
      {"connection limit not a number", {"MAX_CONNECTIONS=lots"}, {}, "", 0,
       {"warning: MAX_CONNECTIONS=\"lots\" is not a whole number above 0; using 512\n",
        "connections: at most 512 at once\n"}},
      {"port out of range", {"SMTP_PORT=70000"}, {}, "", 0,
       {"warning: SMTP_PORT=\"70000\" is not a port (1-65535); using 587\n"}},
      {"TLS flag in capitals", {"IMAP_TLS=TRUE"}, {}, "", 0,
       {"warning: IMAP_TLS=\"TRUE\" is not one of true, 1, yes", "imap: localhost:993 tls=false"}},
      // Nothing listens on port 1 of the loopback: the database cannot be used.
      {"database name one letter off", {"DB_NAME=sqlit", "DB_HOST=127.0.0.1", "DB_PORT=1"}, {}, "", 1,
       {"warning: DB_NAME=\"sqlit\" is not \"sqlite\"", "database: mailquill@127.0.0.1:1/sqlit\n",
        "problem: database mailquill@127.0.0.1:1/sqlit cannot be used: Error 200"}},
      {"SQLite file in a missing folder", {"SQLITE_PATH=" + d + "/nowhere/mail.db"}, {}, "", 1,
       {"configuration unusable\n", "problem: database file " + d + "/nowhere/mail.db cannot be created",
        "warning: SQLITE_PATH=\"" + d + "/nowhere/mail.db\": the folder"}},
      {"data folder missing", {}, {"--data-dir", d + "/no-such-folder"}, "", 1,
       {"problem: data folder cannot be written: " + d + "/no-such-folder: no such folder"}},
      {"saved mail-server settings", {}, {"--data-dir", d + "/data"},
       R"({"imapHost":"127.0.0.1","imapPort":1,"imapTls":false,"smtpHost":"127.0.0.1","smtpPort":25,"smtpTls":false})",
       0, {"imap: 127.0.0.1:1 tls=false (from " + d + "/data/mailserver.json)\n", "imap check: not reachable: "}},
      {"truncated mail-server settings", {}, {"--data-dir", d + "/data"}, R"({"imapHost":"mail.exa)", 0,
       {"[desktop] mail-server settings not used: " + d + "/data/mailserver.json: unreadable JSON",
        "imap: localhost:993 tls=true (from environment)\n"}},
  };
  for (auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    std::filesystem::remove(dir / "data" / "mailserver.json");
    if (!tc.mailserver_json.empty()) std::ofstream(dir / "data" / "mailserver.json") << tc.mailserver_json;
    Child c = spawn_server(dir, "--check-config", tc.env, tc.args, true);
    ASSERT_GT(c.pid, 0);
    std::string out = read_until(c.out);
    EXPECT_EQ(wait_exit(c.pid), tc.status) << out;
    for (const auto& part : tc.said) EXPECT_NE(out.find(part), std::string::npos) << part << "\n" << out;
    ::close(c.out);
  }
}

// The machine's zone as the C library finds it: TZ naming a zone of the
// database, TZ empty or "UTC", and /etc/localtime (here a link in the test
// folder, through the executable's seam) when TZ is unset.
TEST(ServerExecutableTest, CheckConfigNamesTheMachinesZone) {
  mq::test::TempDir dir;
  const std::filesystem::path link = dir / "localtime";
  std::filesystem::create_symlink("/usr/share/zoneinfo/Europe/Berlin", link);
  const std::string seam = "MQ_TEST_LOCALTIME=" + link.string();
  const std::string warning = "warning: TZ=\"Not/AZone\": not a zone of the time-zone database; using Europe/Berlin\n";
  struct Case {
    std::vector<std::string> env;
    const char* zone;
    bool warned;
  } cases[] = {
      {{seam}, "Europe/Berlin", false},
      {{seam, "TZ=Asia/Kolkata"}, "Asia/Kolkata", false},
      {{seam, "TZ=:America/New_York"}, "America/New_York", false},
      {{seam, "TZ=:/usr/share/zoneinfo/Asia/Tokyo"}, "Asia/Tokyo", false},
      {{seam, "TZ="}, "UTC", false},
      {{seam, "TZ=UTC"}, "UTC", false},
      {{seam, "TZ=Not/AZone"}, "Europe/Berlin", true},
  };
  for (auto& tc : cases) {
    SCOPED_TRACE(tc.env.back());
    Child c = spawn_server(dir, "--check-config", tc.env, {}, true);
    ASSERT_GT(c.pid, 0);
    std::string out = read_until(c.out);
    EXPECT_EQ(wait_exit(c.pid), 0) << out;
    EXPECT_NE(out.find(std::string("time zone: ") + tc.zone + "\n"), std::string::npos) << out;
    size_t at = out.find(warning);
    if (tc.warned) {
      EXPECT_NE(at, std::string::npos) << out;
      EXPECT_EQ(out.find(warning, at + 1), std::string::npos) << out;
    } else {
      EXPECT_EQ(out.find("TZ="), std::string::npos) << out;
    }
    ::close(c.out);
  }

  // The running server logs the warning once at start-up.
  Child c = spawn_server(dir, nullptr, {seam, "TZ=Not/AZone"}, {}, true);
  ASSERT_GT(c.pid, 0);
  std::string out = read_until(c.out, "listening on http://127.0.0.1:");
  ASSERT_NE(out.find("listening on http://127.0.0.1:"), std::string::npos) << out;
  const std::string logged = "[config] TZ=\"Not/AZone\": not a zone of the time-zone database; using Europe/Berlin\n";
  size_t at = out.find(logged);
  EXPECT_NE(at, std::string::npos) << out;
  EXPECT_EQ(out.find(logged, at + 1), std::string::npos) << out;
  ::kill(c.pid, SIGTERM);
  EXPECT_EQ(wait_exit(c.pid), 0);
  ::close(c.out);
}

// --check-config reaches the configured MariaDB (a refused login makes it
// fail) and the IMAP server (connect and greeting only).
TEST(ServerExecutableTest, CheckConfigReachesTheDatabaseAndTheMailServer) {
  auto db = mq::test::mariadb();
  auto imap = mq::test::imap();
  ASSERT_TRUE(db && imap);
  mq::test::TempDir dir;
  const std::string where = db->user + "@" + db->host + ":" + std::to_string(db->port) + "/" + db->database;
  const std::vector<std::string> base = {"DB_NAME=" + db->database, "DB_HOST=" + db->host,
                                         "DB_PORT=" + std::to_string(db->port), "DB_USER=" + db->user,
                                         "IMAP_HOST=127.0.0.1", "IMAP_TLS=false"};
  struct Case {
    const char* name;
    std::vector<std::string> env;
    int status;
    std::vector<std::string> said;
  } cases[] = {
      {"both reachable", {"DB_PASS=" + db->password, "IMAP_PORT=" + std::to_string(imap->port)}, 0,
       {"configuration ok\n", "database check: reachable\n", "imap check: reachable (greeting received)\n"}},
      {"wrong database password", {"DB_PASS=not-the-password", "IMAP_PORT=" + std::to_string(imap->port)}, 1,
       {"configuration unusable\n", "problem: database " + where + " cannot be used: Error 1045 (28000): Access denied",
        "database check: not usable: Error 1045", "imap check: reachable"}},
      {"mail server away", {"DB_PASS=" + db->password, "IMAP_PORT=1"}, 0,
       {"configuration ok\n", "imap check: not reachable: connection refused"}},
  };
  for (auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    std::vector<std::string> env = base;
    env.insert(env.end(), tc.env.begin(), tc.env.end());
    Child c = spawn_server(dir, "--check-config", env, {}, true);
    ASSERT_GT(c.pid, 0);
    std::string out = read_until(c.out);
    EXPECT_EQ(wait_exit(c.pid), tc.status) << out;
    for (const auto& part : tc.said) EXPECT_NE(out.find(part), std::string::npos) << part << "\n" << out;
    EXPECT_EQ(out.find("not-the-password"), std::string::npos) << out;
    ::close(c.out);
  }
}

// Clustered servers on one host without PORT register under the ports they
// listen on, so each is a live node of its own; a server whose id is taken
// by a live node with another start time says so.
TEST(ServerExecutableTest, ClusteredServersOnOneHostWithoutPortAreSeparateLiveNodes) {
  auto scratch = mq::test::ScratchMariaDb::create();
  ASSERT_TRUE(scratch);
  const auto& p = scratch->params();
  const std::vector<std::string> base = {"DB_NAME=" + p.name, "DB_HOST=" + p.host, "DB_PORT=" + std::to_string(p.port),
                                         "DB_USER=" + p.user, "DB_PASS=" + p.password, "CLUSTER_SHARD_COUNT=3"};
  std::vector<std::unique_ptr<mq::test::TempDir>> dirs;
  std::vector<Child> nodes;
  std::vector<std::string> ports;
  for (int i = 0; i < 3; ++i) {
    dirs.push_back(std::make_unique<mq::test::TempDir>());
    auto env = base;
    env.push_back("CLUSTER_SHARD_INDEX=" + std::to_string(i));
    nodes.push_back(spawn_server(*dirs.back(), nullptr, env));
    ASSERT_GT(nodes.back().pid, 0);
    std::string line = first_line(nodes.back().out);
    ASSERT_TRUE(line.starts_with("listening on http://127.0.0.1:")) << line;
    ports.push_back(line.substr(line.rfind(':') + 1));
  }
  auto pool = scratch->open();
  auto ids = pool->query("SELECT node_id FROM cluster_nodes WHERE last_seen >= NOW(3) - INTERVAL 30 SECOND "
                         "ORDER BY shard_index");
  ASSERT_TRUE(ids) << ids.error().message();
  ASSERT_EQ(ids->size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    const std::string id = ids->rows[i].text(0);
    EXPECT_TRUE(id.ends_with(":" + ports[i])) << id;
  }

  // A fourth server told to use the first one's label.
  dirs.push_back(std::make_unique<mq::test::TempDir>());
  auto env = base;
  env.push_back("PORT=" + ports[0]);
  Child twin = spawn_server(*dirs.back(), nullptr, env, {}, true);
  ASSERT_GT(twin.pid, 0);
  std::string out = read_until(twin.out, "listening on");
  const std::string id = ids->rows[0].text(0);
  EXPECT_NE(out.find("[cluster] WARN node id " + id + " is live with start time "), std::string::npos) << out;
  nodes.push_back(twin);

  for (auto& n : nodes) ::kill(n.pid, SIGTERM);
  for (auto& n : nodes) {
    EXPECT_EQ(wait_exit(n.pid), 0);
    ::close(n.out);
  }
  pool->close();
}

TEST(ServerExecutableTest, HelpListsTheSettings) {
  mq::test::TempDir dir;
  Child c = spawn_server(dir, "--help");
  ASSERT_GT(c.pid, 0);
  std::string out = read_until(c.out);
  EXPECT_EQ(wait_exit(c.pid), 0);
  for (const char* v :
       {"IMAP_HOST", "IMAP_TLS", "SSL_CERT_FILE", "DB_NAME", "SQLITE_PATH", "JWT_SECRET", "MAX_CONNECTIONS"})
    EXPECT_NE(out.find(v), std::string::npos) << v;
  ::close(c.out);
}

// The port is taken before the database opens: a port in use fails at once,
// names the address, and leaves no database file behind.
TEST(ServerExecutableTest, PortInUseFailsBeforeTheDatabaseOpens) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  const std::string port = std::to_string(ntohs(a.sin_port));

  mq::test::TempDir dir;
  Child c = spawn_server(dir, nullptr, {}, {"--port", port}, true);
  ASSERT_GT(c.pid, 0);
  std::string out = read_until(c.out);
  EXPECT_EQ(wait_exit(c.pid), 1) << out;
  EXPECT_NE(out.find("[server] cannot listen on 127.0.0.1:" + port + ": listen: Address already in use"),
            std::string::npos) << out;
  EXPECT_FALSE(std::filesystem::exists(dir / "mailquill.db"));
  ::close(c.out);
  ::close(fd);
}

// A stop signal while start-up waits for an unreachable MariaDB ends the
// process at once instead of after the whole retry.
TEST(ServerExecutableTest, SignalDuringTheDatabaseRetryEndsTheProcess) {
  for (int sig : {SIGTERM, SIGINT}) {
    mq::test::TempDir dir;
    // Nothing listens on port 1 of the loopback: every attempt is refused.
    Child c = spawn_server(dir, nullptr, {"DB_NAME=mailquill", "DB_HOST=127.0.0.1", "DB_PORT=1"}, {}, true);
    ASSERT_GT(c.pid, 0);
    std::string out = read_until(c.out, "[db] Connection attempt 1 failed");
    ASSERT_NE(out.find("[db] Connection attempt 1 failed"), std::string::npos) << out;
    const auto signalled = std::chrono::steady_clock::now();
    ::kill(c.pid, sig);
    EXPECT_EQ(wait_exit(c.pid), 0);
    const auto took = std::chrono::steady_clock::now() - signalled;
    out += read_until(c.out);
    // The retry waits 2 s between 15 attempts: ending takes far less than
    // one more wait, and no attempt follows the signal.
    EXPECT_LT(took, std::chrono::seconds(2)) << out;
    EXPECT_NE(out.find("database: connecting to 127.0.0.1:1 stopped after "), std::string::npos) << out;
    EXPECT_EQ(out.find("[db] Connection attempt 3 failed"), std::string::npos) << out;
    ::close(c.out);
  }
}

// The executable as it is wired: sign-in against the test Dovecot over
// verified TLS, the session cookie on protected routes, the event stream,
// and the mail-server settings closed once a user exists.
TEST(ServerExecutableTest, SignsInAgainstImapAndServesTheSession) {
  auto imap = mq::test::imap();
  ASSERT_TRUE(imap);
  mq::test::TempDir dir;
  Child c = spawn_server(dir, nullptr,
                         {"IMAP_HOST=" + imap->tls_name, "IMAP_PORT=" + std::to_string(imap->tls_port),
                          "IMAP_TLS=true", "SSL_CERT_FILE=" + imap->ca_file},
                         {"--data-dir", dir.path().string()});
  ASSERT_GT(c.pid, 0);
  std::string line = first_line(c.out);
  ASSERT_TRUE(line.starts_with("listening on http://127.0.0.1:")) << line;
  auto port = static_cast<uint16_t>(std::stoi(line.substr(line.rfind(':') + 1)));
  const std::pair<std::string, std::string> json{"Content-Type", "application/json"};

  // Nobody signed in yet: the first run may save the mail-server settings.
  auto open = mq::test::fetch(port, "GET", "/api/desktop/mail-config");
  ASSERT_TRUE(open);
  EXPECT_EQ(open->status, 200);

  auto bad = mq::test::fetch(port, "POST", "/api/auth/login", {json},
                             "{\"email\":\"" + imap->user1 + "\",\"password\":\"wrong\"}");
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->status, 401);
  EXPECT_EQ(bad->body, "{\"error\":\"Invalid credentials\"}\n");

  auto login = mq::test::fetch(port, "POST", "/api/auth/login", {json},
                               "{\"email\":\"" + imap->user1 + "\",\"password\":\"" + imap->password1 + "\"}");
  ASSERT_TRUE(login);
  ASSERT_EQ(login->status, 200) << login->body;
  EXPECT_NE(login->body.find("\"isAdmin\":true"), std::string::npos) << login->body;
  std::string cookie = login->header("Set-Cookie");
  ASSERT_TRUE(cookie.starts_with("authToken=")) << cookie;
  const std::pair<std::string, std::string> session{"Cookie", cookie.substr(0, cookie.find(';'))};
  // As the suite's pages read: from this origin (plain HTTP, no fetch metadata).
  const std::pair<std::string, std::string> page{"Referer", "http://127.0.0.1:" + std::to_string(port) + "/"};

  auto check = mq::test::fetch(port, "GET", "/api/auth/check", {session, page});
  ASSERT_TRUE(check);
  EXPECT_NE(check->body.find("\"authenticated\":true"), std::string::npos) << check->body;

  auto root = mq::test::fetch(port, "GET", "/", {session});
  ASSERT_TRUE(root);
  EXPECT_EQ(root->status, 303);
  EXPECT_EQ(root->header("Location"), "/mailbox/" + imap->user1 + "/inbox");

  auto anon = mq::test::fetch(port, "GET", "/api/events");
  ASSERT_TRUE(anon);
  EXPECT_EQ(anon->status, 401);

  mq::test::Conn events(port);
  ASSERT_TRUE(events.ok());
  ASSERT_TRUE(events.send("GET /api/events HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                          "\r\nCookie: " + session.second +
                          "\r\nReferer: " + page.second + "\r\n\r\n"));
  auto head = events.read_head();
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->header("Content-Type").rfind("text/event-stream", 0), 0u);
  auto first = events.read_chunk();
  ASSERT_TRUE(first);
  EXPECT_NE(first->find("event: connected"), std::string::npos) << *first;

  // A user exists now: saving the mail-server settings needs an administrator.
  auto closed = mq::test::fetch(port, "POST", "/api/desktop/mail-config", {json}, "{}");
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->status, 401);

  auto logout = mq::test::fetch(port, "POST", "/api/auth/logout", {session});
  ASSERT_TRUE(logout);
  auto after = mq::test::fetch(port, "GET", "/api/labels", {session, page});
  ASSERT_TRUE(after);
  EXPECT_EQ(after->status, 401);

  ::kill(c.pid, SIGTERM);
  EXPECT_EQ(wait_exit(c.pid), 0);
  ::close(c.out);
}

// Peak resident memory of a process, in KiB.
size_t peak_rss_kib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("VmHWM:")) return std::stoul(line.substr(6));
  }
  return 0;
}

// `n` clients at once send `head` and then up to 60 MiB of body, as fast as
// the server takes it, and read the answer; returns the statuses.
std::vector<int> flood(uint16_t port, const std::string& head, int n) {
  std::vector<std::future<int>> all;
  for (int i = 0; i < n; ++i) {
    all.push_back(std::async(std::launch::async, [port, head] {
      mq::test::Conn c(port, 20000);
      if (!c.send(head + "Content-Length: 62914560\r\n\r\n")) return -1;
      const std::string chunk(64 * 1024, 'x');
      for (size_t sent = 0; sent < (60u << 20) && c.send(chunk); sent += chunk.size()) {
      }
      auto r = c.read();
      return r ? r->status : -2;
    }));
  }
  std::vector<int> out;
  for (auto& f : all) out.push_back(f.get());
  return out;
}

// The attack shapes through the real executable: bodies before any check
// (no key, sign-in, a signed-out cookie) and half-sent heads holding every
// connection. None takes the memory or the connections from others.
TEST(ServerExecutableTest, HostileClientsDoNotTakeTheServer) {
  auto imap = mq::test::imap();
  ASSERT_TRUE(imap);
  mq::test::TempDir dir;
  Child c = spawn_server(dir, nullptr,
                         {"IMAP_HOST=" + imap->tls_name, "IMAP_PORT=" + std::to_string(imap->tls_port),
                          "IMAP_TLS=true", "SSL_CERT_FILE=" + imap->ca_file});
  ASSERT_GT(c.pid, 0);
  std::string line = first_line(c.out);
  ASSERT_TRUE(line.starts_with("listening on http://127.0.0.1:")) << line;
  auto port = static_cast<uint16_t>(std::stoi(line.substr(line.rfind(':') + 1)));
  const std::string host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";

  auto login = mq::test::fetch(port, "POST", "/api/auth/login", {{"Content-Type", "application/json"}},
                               "{\"email\":\"" + imap->user1 + "\",\"password\":\"" + imap->password1 + "\"}");
  ASSERT_TRUE(login);
  ASSERT_EQ(login->status, 200) << login->body;
  std::string cookie = login->header("Set-Cookie");
  cookie = cookie.substr(0, cookie.find(';'));
  ASSERT_EQ(mq::test::fetch(port, "POST", "/api/auth/logout", {{"Cookie", cookie}})->status, 200);
  const size_t idle = peak_rss_kib(c.pid);
  ASSERT_GT(idle, 0u);

  struct Attack {
    const char* name;
    std::string head;
    int status;
  } attacks[] = {
      {"API-key route without a key", "POST /api/chat/bot/upload HTTP/1.1\r\n" + host +
                                          "Content-Type: multipart/form-data; boundary=x\r\n", 401},
      {"sign-in", "POST /api/auth/login HTTP/1.1\r\n" + host + "Content-Type: application/json\r\n", 413},
      {"signed-out cookie", "POST /api/files/upload HTTP/1.1\r\n" + host + "Cookie: " + cookie +
                                "\r\nContent-Type: multipart/form-data; boundary=x\r\n", 401},
  };
  for (const auto& a : attacks) {
    SCOPED_TRACE(a.name);
    for (int st : flood(port, a.head, 10)) EXPECT_EQ(st, a.status);
  }
  EXPECT_LT(peak_rss_kib(c.pid) - idle, 64u * 1024);

  // Half-sent heads on more connections than the server serves at once.
  std::vector<std::unique_ptr<mq::test::Conn>> slow;
  for (int i = 0; i < 520; ++i) {
    slow.push_back(std::make_unique<mq::test::Conn>(port));
    ASSERT_TRUE(slow.back()->send("GET /api/version HTTP/1.1\r\n" + host + "X-Slow: "));
  }
  for (int i = 0; i < 5; ++i) {
    auto r = mq::test::fetch(port, "GET", "/api/version");
    ASSERT_TRUE(r) << i;
    EXPECT_EQ(r->status, 200);
  }
  slow.clear();

  ::kill(c.pid, SIGTERM);
  EXPECT_EQ(wait_exit(c.pid), 0);
  ::close(c.out);
}

// Sign-in fairness through the real executable and the real mail server:
// while 64 wrong-password sign-ins for one address run at once (the mail
// server answers each failure after its own delay), 5 correct sign-ins of
// another user succeed, each within 5 s.
TEST(ServerExecutableTest, WrongPasswordsForOneAddressDoNotHoldOthersSignIns) {
  auto imap = mq::test::imap();
  ASSERT_TRUE(imap);
  mq::test::TempDir dir;
  Child c = spawn_server(dir, nullptr,
                         {"IMAP_HOST=" + imap->tls_name, "IMAP_PORT=" + std::to_string(imap->tls_port),
                          "IMAP_TLS=true", "SSL_CERT_FILE=" + imap->ca_file});
  ASSERT_GT(c.pid, 0);
  std::string line = first_line(c.out);
  ASSERT_TRUE(line.starts_with("listening on http://127.0.0.1:")) << line;
  auto port = static_cast<uint16_t>(std::stoi(line.substr(line.rfind(':') + 1)));
  const std::pair<std::string, std::string> json{"Content-Type", "application/json"};
  auto sign_in = [port, json](const std::string& user, const std::string& password) {
    return mq::test::fetch(port, "POST", "/api/auth/login", {json},
                           "{\"email\":\"" + user + "\",\"password\":\"" + password + "\"}");
  };

  std::vector<std::future<int>> wrong;
  for (int i = 0; i < 64; ++i) {
    wrong.push_back(std::async(std::launch::async, [&, i] {
      auto r = sign_in(imap->user1, "wrong-" + std::to_string(i));
      return r ? r->status : -1;
    }));
  }
  std::vector<std::future<std::pair<int, double>>> right;
  for (int i = 0; i < 5; ++i) {
    right.push_back(std::async(std::launch::async, [&] {
      const auto t0 = std::chrono::steady_clock::now();
      auto r = sign_in(imap->user2, imap->password2);
      const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      return std::pair{r ? r->status : -1, s};
    }));
  }
  for (auto& f : right) {
    auto [status, seconds] = f.get();
    EXPECT_EQ(status, 200);
    EXPECT_LT(seconds, 5.0);
  }
  int refused = 0, busy = 0;
  for (auto& f : wrong) {
    const int st = f.get();
    EXPECT_TRUE(st == 401 || st == 503) << st;  // checked and refused, or turned away by the address's queue
    (st == 401 ? refused : busy)++;
  }
  EXPECT_GT(refused, 0);
  EXPECT_GT(busy, 0) << "the address's queue never filled";

  ::kill(c.pid, SIGTERM);
  EXPECT_EQ(wait_exit(c.pid), 0);
  ::close(c.out);
}

// Spilled upload files in `dir` (the server's temporary folder).
size_t spill_files(const std::filesystem::path& dir) {
  size_t n = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir)) n += e.path().filename().string().starts_with("mq-upload-");
  return n;
}

// Waits (up to 10 s) until `dir` holds `want` spilled files; returns how many it holds.
size_t wait_spill_files(const std::filesystem::path& dir, size_t want) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  size_t n = spill_files(dir);
  while (n != want && std::chrono::steady_clock::now() < end) {
    ::usleep(10000);
    n = spill_files(dir);
  }
  return n;
}

// The trickle through the real executable: an upload sends a burst that
// spills to disk and then a byte a second, which keeps the average rate up
// for minutes. While it holds its share of the spill cap (MAX_UPLOAD_SPILL_MB)
// another upload that would pass the cap gets 503 and its file is removed;
// the first window without its 1 KiB cuts the trickle and its file goes too,
// after which the same upload fits.
TEST(ServerExecutableTest, TrickledUploadsAreRefusedAndLeaveNoSpillFile) {
  auto imap = mq::test::imap();
  ASSERT_TRUE(imap);
  mq::test::TempDir dir;
  const std::filesystem::path spill = dir.path() / "spill";
  std::filesystem::create_directory(spill);
  Child c = spawn_server(dir, nullptr,
                         {"IMAP_HOST=" + imap->tls_name, "IMAP_PORT=" + std::to_string(imap->tls_port),
                          "IMAP_TLS=true", "SSL_CERT_FILE=" + imap->ca_file, "MAX_UPLOAD_SPILL_MB=1",
                          "TMPDIR=" + spill.string()});
  ASSERT_GT(c.pid, 0);
  std::string line = first_line(c.out);
  ASSERT_TRUE(line.starts_with("listening on http://127.0.0.1:")) << line;
  auto port = static_cast<uint16_t>(std::stoi(line.substr(line.rfind(':') + 1)));
  const std::string origin = "http://127.0.0.1:" + std::to_string(port);

  auto login = mq::test::fetch(port, "POST", "/api/auth/login", {{"Content-Type", "application/json"}},
                               "{\"email\":\"" + imap->user1 + "\",\"password\":\"" + imap->password1 + "\"}");
  ASSERT_TRUE(login);
  ASSERT_EQ(login->status, 200) << login->body;
  std::string cookie = login->header("Set-Cookie");
  cookie = cookie.substr(0, cookie.find(';'));
  const std::string part_head =
      "--x\r\nContent-Disposition: form-data; name=\"files\"; filename=\"a.bin\"\r\n"
      "Content-Type: application/octet-stream\r\n\r\n";
  const std::string part_tail = "\r\n--x--\r\n";
  auto upload_head = [&](size_t length) {
    return "POST /api/files/upload HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nCookie: " + cookie +
           "\r\nOrigin: " + origin + "\r\nContent-Type: multipart/form-data; boundary=x\r\nContent-Length: " +
           std::to_string(length) + "\r\n\r\n";
  };
  // A whole upload of an 800 KiB file; its status.
  auto upload = [&] {
    const std::string body = part_head + std::string(800u << 10, 'u') + part_tail;
    mq::test::Conn u(port, 20000);
    if (!u.send(upload_head(body.size()))) return -1;
    for (size_t at = 0; at < body.size() && u.send(std::string_view(body).substr(at, 64u << 10)); at += 64u << 10) {
    }
    auto r = u.read();
    return r ? r->status : -2;
  };

  // The trickler, on a raw socket: it must notice the answer while it sends.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  auto send_all = [fd](std::string_view b) {
    while (!b.empty()) {
      ssize_t n = ::send(fd, b.data(), b.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      b.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  };
  const auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(send_all(upload_head(4u << 20) + part_head + std::string(700u << 10, 't')));
  ASSERT_EQ(wait_spill_files(spill, 1), 1u) << "the burst never spilled";

  EXPECT_EQ(upload(), 503);  // the trickle holds half the cap
  EXPECT_EQ(wait_spill_files(spill, 1), 1u) << "the refused upload left its file";

  // A byte a second until the server answers (within its window and grace).
  std::string answer;
  while (std::chrono::steady_clock::now() - started < std::chrono::seconds(40)) {
    pollfd pfd{fd, POLLIN, 0};
    if (::poll(&pfd, 1, 1000) > 0) break;
    if (!send_all("t")) break;
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  for (char buf[4096];;) {
    pollfd pfd{fd, POLLIN, 0};
    if (::poll(&pfd, 1, 5000) <= 0) break;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    answer.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  // The burst keeps the average far above the minimum for minutes: a cut
  // after the grace period and within the window after it is the window's.
  // The window's timer closes the connection without an answer; a byte that
  // lands as the window ends gets the 408.
  EXPECT_GT(seconds, 10.0);
  EXPECT_LT(seconds, 35.0) << "the trickle was never cut";
  if (!answer.empty()) {
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 408")) << answer;
    EXPECT_NE(answer.find("request body too slow"), std::string::npos) << answer;
  }
  EXPECT_EQ(wait_spill_files(spill, 0), 0u) << "the trickle left its file";

  EXPECT_EQ(upload(), 200);  // the space is free again
  EXPECT_EQ(wait_spill_files(spill, 0), 0u);

  ::kill(c.pid, SIGTERM);
  EXPECT_EQ(wait_exit(c.pid), 0);
  ::close(c.out);
}

// One account's event streams through the real executable: the 33rd
// (MAX_STREAMS_PER_ACCOUNT, default 32) closes the account's oldest, and the
// next closes the oldest after it.
TEST(ServerExecutableTest, AnAccountsStreamOverItsCapClosesItsOldest) {
  auto imap = mq::test::imap();
  ASSERT_TRUE(imap);
  mq::test::TempDir dir;
  Child c = spawn_server(dir, nullptr,
                         {"IMAP_HOST=" + imap->tls_name, "IMAP_PORT=" + std::to_string(imap->tls_port),
                          "IMAP_TLS=true", "SSL_CERT_FILE=" + imap->ca_file});
  ASSERT_GT(c.pid, 0);
  std::string line = first_line(c.out);
  ASSERT_TRUE(line.starts_with("listening on http://127.0.0.1:")) << line;
  auto port = static_cast<uint16_t>(std::stoi(line.substr(line.rfind(':') + 1)));
  const std::string origin = "http://127.0.0.1:" + std::to_string(port);

  auto login = mq::test::fetch(port, "POST", "/api/auth/login", {{"Content-Type", "application/json"}},
                               "{\"email\":\"" + imap->user1 + "\",\"password\":\"" + imap->password1 + "\"}");
  ASSERT_TRUE(login);
  ASSERT_EQ(login->status, 200) << login->body;
  std::string cookie = login->header("Set-Cookie");
  cookie = cookie.substr(0, cookie.find(';'));

  auto open_stream = [&]() -> std::unique_ptr<mq::test::Conn> {
    auto s = std::make_unique<mq::test::Conn>(port);
    if (!s->send("GET /api/events HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nCookie: " + cookie +
                 "\r\nReferer: " + origin + "/\r\n\r\n")) {
      return nullptr;
    }
    auto head = s->read_head();
    if (!head || head->status != 200) return nullptr;
    auto first = s->read_chunk();
    if (!first || first->find("event: connected") == std::string::npos) return nullptr;
    return s;
  };
  std::vector<std::unique_ptr<mq::test::Conn>> streams;
  for (int i = 0; i < 32; ++i) {
    streams.push_back(open_stream());
    ASSERT_TRUE(streams.back()) << "stream " << i + 1;
  }
  streams.push_back(open_stream());
  ASSERT_TRUE(streams.back()) << "the 33rd stream";
  EXPECT_TRUE(streams[0]->ended_cleanly()) << "the first stream stayed open";
  streams.push_back(open_stream());
  ASSERT_TRUE(streams.back()) << "the 34th stream";
  EXPECT_TRUE(streams[1]->ended_cleanly()) << "the second stream stayed open";

  streams.clear();
  ::kill(c.pid, SIGTERM);
  EXPECT_EQ(wait_exit(c.pid), 0);
  ::close(c.out);
}

}  // namespace

TEST(ServerExecutableTest, StopsWithinItsLimitWhileAJobHangsOnASilentMailServer) {
  // A mail server that accepts and never greets.
  int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  socklen_t len = sizeof a;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);

  mq::test::TempDir dir;
  Child c = spawn_server(dir, nullptr,
                         {"IMAP_HOST=127.0.0.1", "IMAP_PORT=" + std::to_string(ntohs(a.sin_port)), "IMAP_TLS=false",
                          "MQ_TEST_WORKER_STOP_LIMIT_MS=300"},
                         {}, /*with_stderr=*/true);
  ASSERT_GT(c.pid, 0);
  std::string out = read_until(c.out, "listening on http://127.0.0.1:");
  ASSERT_NE(out.find("listening on"), std::string::npos) << out;

  // A job for the worker, written beside the running server.
  {
    auto pool = mq::sqlitedb::Connect((dir.path() / "mailquill.db").string());
    ASSERT_TRUE(pool) << pool.error().message();
    auto previous = mq::db::install(*pool);
    const auto previous_engine = mq::db::engine();
    mq::db::set_engine("sqlite");
    // The stored password, encrypted with the key the server derives from
    // the signing secret spawn_server gives it.
    mq::server::testing::ScopedEnv secret("JWT_SECRET", "0123456789abcdef0123456789abcdef-test");
    auto enc = mq::config::Load().EncryptPassword("secret");
    ASSERT_TRUE(enc) << enc.error().message();
    ASSERT_TRUE(mq::db::current()->exec("INSERT INTO users (email, encrypted_password) VALUES (?, ?)",
                                        {"hang@example.org", *enc}));
    EXPECT_TRUE(mq::mail::EnqueueOutbox("hang@example.org", mq::mail::kOpEmptyTrash, std::nullopt, false));
    mq::db::install(previous);
    mq::db::set_engine(previous_engine);
  }
  pollfd ready{listener, POLLIN, 0};
  if (::poll(&ready, 1, 20000) != 1) {
    ::kill(c.pid, SIGTERM);
    FAIL() << "the job never connected: " << out << read_until(c.out);
  }
  int conn = ::accept(listener, nullptr, nullptr);
  ASSERT_GE(conn, 0);

  ::kill(c.pid, SIGTERM);
  const auto sent = std::chrono::steady_clock::now();
  out += read_until(c.out);  // to the end of the output: the process has ended
  EXPECT_EQ(wait_exit(c.pid), 0) << out;
  // Within the stop limit plus the rest of the shutdown, not after the job
  // or a second wait for it.
  EXPECT_LT(std::chrono::steady_clock::now() - sent, std::chrono::seconds(10)) << out;
  EXPECT_NE(out.find("[outbox] worker stop timed out after 300ms"), std::string::npos) << out;
  EXPECT_EQ(out.find("Sanitizer"), std::string::npos) << out;
  EXPECT_EQ(out.find("runtime error"), std::string::npos) << out;
  ::close(c.out);
  ::close(conn);
  ::close(listener);
}
