// Two worker processes (shard count 2) of the real server executable on one
// scratch database of the test MariaDB: each runs the IDLE loops of its own
// users only, and when one dies the other takes its users over at its next
// ownership pass, so that their new mail still reaches their event streams.
//
// idler@ and bob@ of the test Dovecot have home shards 1 and 0.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <thread>

#include "core/json.h"
#include "db/db_fixture.h"
#include "http/client.h"
#include "support/server_process.h"
#include "support/services.h"
#include "sync/sync.h"

namespace mq::server {
namespace {

using namespace std::chrono_literals;

template <class F>
bool within(std::chrono::seconds limit, F pred) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (pred()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return pred();
}

struct Node {
  std::unique_ptr<mq::test::TempDir> dir;
  std::unique_ptr<mq::test::ServerProcess> proc;
  uint16_t port = 0;

  mq::test::RawResponse call(const std::string& method, const std::string& target, const std::string& token,
                             const std::string& body = "") {
    std::vector<std::pair<std::string, std::string>> h = {{"Host", "127.0.0.1:" + std::to_string(port)},
                                                          {"Sec-Fetch-Site", "same-origin"}};
    if (!token.empty()) h.push_back({"Cookie", "authToken=" + token});
    if (!body.empty()) h.push_back({"Content-Type", "application/json"});
    auto r = mq::test::fetch(port, method, target, h, body);
    return r ? *r : mq::test::RawResponse{};
  }
  std::string sign_in(const std::string& email, const std::string& password) {
    json::Value v = json::Value::object();
    v["email"] = email;
    v["password"] = password;
    auto r = call("POST", "/api/auth/login", "", json::dump(v));
    EXPECT_EQ(r.status, 200) << r.body;
    std::string line = r.header("Set-Cookie");
    if (!line.starts_with("authToken=")) return "";
    return line.substr(10, line.find(';') - 10);
  }
  std::string start(const std::string& token) {
    auto v = json::parse_first(call("POST", "/api/sync/start", token).body);
    return v ? v->value("status", "") : "";
  }
  bool idle_running(const std::string& token) {
    auto v = json::parse_first(call("GET", "/api/sync/status", token).body);
    return v && v->value("idleRunning", false);
  }
  std::string log() const { return mq::test::read_file(dir->path() / "err.log"); }
};

TEST(ClusterIdle, EachWorkerRunsItsShardAndTheSurvivorTakesOver) {
  auto imap = mq::test::imap();
  ASSERT_TRUE(imap);
  auto idler = mq::test::fresh_mail_account("MQ_TEST_IMAP_IDLE_USER", "MQ_TEST_IMAP_IDLE_PASS");
  ASSERT_TRUE(idler);
  const std::string bob = imap->user2;
  auto scratch = mq::test::ScratchMariaDb::create();
  ASSERT_TRUE(scratch);
  const auto& p = scratch->params();

  Node nodes[2];
  for (int i = 0; i < 2; ++i) {
    auto& n = nodes[i];
    n.dir = std::make_unique<mq::test::TempDir>();
    const std::string d = n.dir->path().string();
    std::vector<std::string> env = {
        "DB_NAME=" + p.name, "DB_HOST=" + p.host, "DB_PORT=" + std::to_string(p.port), "DB_USER=" + p.user,
        "DB_PASS=" + p.password, "JWT_SECRET=0123456789abcdef0123456789abcdef-test", "IMAP_HOST=" + imap->host,
        "IMAP_PORT=" + std::to_string(imap->port), "IMAP_TLS=false", "ATTACHMENT_DIR=" + d + "/attachments",
        "SETUP_PATH=" + d + "/setup.json", "DBCONFIG_PATH=" + d + "/dbconfig.json", "CLUSTER_ROLE=worker",
        "CLUSTER_SHARD_COUNT=2", "CLUSTER_SHARD_INDEX=" + std::to_string(i)};
    // The log goes to a file of the node's folder.
    n.proc = std::make_unique<mq::test::ServerProcess>(
        "/bin/sh", d, env, std::vector<std::string>{"-c", "exec \"$0\" 2>err.log", MQ_SERVER_BIN});
    n.port = n.proc->wait_listening();
    ASSERT_NE(n.port, 0) << n.log();
  }
  for (auto& n : nodes)
    EXPECT_NE(n.log().find("[sync] cluster ownership reconciler active (shard "), std::string::npos) << n.log();

  config::Config mail;
  mail.IMAPHost = imap->host;
  mail.IMAPPort = imap->port;
  mail.IMAPTLS = false;
  auto append = [&](const std::string& subject) {
    auto client = sync::connectIMAP(idler->user, idler->password, mail);
    ASSERT_TRUE(client);
    ASSERT_TRUE((*client)->append(
        "INBOX", "From: Far <far@x.example>\r\nSubject: " + subject + "\r\nMessage-ID: <" + subject + "@t>\r\n\r\nhi\r\n",
        {}, std::nullopt));
    (void)(*client)->logout();
  };
  // A synchronisation writes no row for an empty mailbox, and only users
  // with a row get loops: idler's first synchronisation finds a message,
  // bob's row (whose mailbox other tests use) is put in place.
  append("before");

  // Both users signed in.
  const std::string ti = nodes[0].sign_in(idler->user, idler->password);
  const std::string tb = nodes[0].sign_in(bob, imap->password2);
  ASSERT_FALSE(ti.empty() || tb.empty());
  auto pool = scratch->open();
  ASSERT_TRUE(pool->exec("INSERT INTO sync_state (email, mailbox, highest_uid) VALUES (?, 'INBOX', 0)", {bob}));
  auto has_rows = [&](const std::string& email) {
    auto r = pool->query_row("SELECT COUNT(*) FROM sync_state WHERE email = ?", {email});
    return r && r->int64(0) > 0;
  };
  ASSERT_TRUE(within(60s, [&] { return has_rows(idler->user) && has_rows(bob); })) << nodes[0].log();

  // Each node starts only its own users (the reconciler may have been first).
  auto started = [](const std::string& s) { return s == "started" || s == "already_running"; };
  EXPECT_EQ(nodes[0].start(ti), "owned_elsewhere");
  EXPECT_TRUE(started(nodes[1].start(ti)));
  EXPECT_EQ(nodes[1].start(tb), "owned_elsewhere");
  EXPECT_TRUE(started(nodes[0].start(tb)));
  ASSERT_TRUE(within(20s, [&] { return nodes[1].idle_running(ti) && nodes[0].idle_running(tb); }));
  EXPECT_FALSE(nodes[0].idle_running(ti));
  EXPECT_FALSE(nodes[1].idle_running(tb));

  // Node 1 dies; its registry row is aged past the live limit, as 30 s
  // without a heartbeat would.
  EXPECT_EQ(nodes[1].proc->stop(SIGKILL), -1);
  ASSERT_TRUE(pool->exec("UPDATE cluster_nodes SET last_seen = NOW(3) - INTERVAL 1 MINUTE WHERE shard_index = 1"));
  const auto failover = std::chrono::steady_clock::now();
  ASSERT_TRUE(within(30s, [&] { return nodes[0].idle_running(ti); })) << nodes[0].log();
  // One pass: the next tick at most 10 s later (with room for a slow pass).
  EXPECT_LT(std::chrono::steady_clock::now() - failover, 20s);
  EXPECT_NE(nodes[0].log().find("[sync] reconciler: started IDLE for " + idler->user + " (effectively owned)"),
            std::string::npos);
  EXPECT_TRUE(nodes[0].idle_running(tb));

  // New mail of the adopted user reaches its event stream on the survivor.
  mq::test::Conn stream(nodes[0].port, 40000);
  ASSERT_TRUE(stream.send("GET /api/events HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(nodes[0].port) +
                          "\r\nSec-Fetch-Site: same-origin\r\nCookie: authToken=" + ti + "\r\n\r\n"));
  auto head = stream.read_head();
  ASSERT_TRUE(head);
  ASSERT_EQ(head->status, 200);
  append("after-failover");
  std::string seen;
  while (seen.find("after-failover") == std::string::npos) {
    auto chunk = stream.read_chunk();
    if (!chunk || chunk->empty()) break;
    seen += *chunk;
  }
  EXPECT_NE(seen.find("event: new_message"), std::string::npos) << seen;
  EXPECT_NE(seen.find("after-failover"), std::string::npos) << seen;
  stream.close();

  EXPECT_EQ(nodes[0].proc->stop(SIGTERM), 0);
  pool->close();
}

}  // namespace
}  // namespace mq::server
