// Several mailquill-server processes sharing the test MariaDB: four workers
// with shard count 4 and one web node, each with its own PORT label, one
// signing secret. The cluster report on any node shows every node, each
// shard's owner and users, and the warnings of inconsistent settings.
#include <signal.h>

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "cluster/cluster.h"
#include "core/json.h"
#include "db/db_fixture.h"
#include "http/client.h"
#include "support/server_process.h"
#include "support/services.h"

namespace mq::cluster {
namespace {

using test::ServerProcess;

class ClusterNodes : public ::testing::Test {
 protected:
  void SetUp() override {
    imap_ = test::imap();
    ASSERT_TRUE(imap_);
    db_ = test::ScratchMariaDb::create();
    ASSERT_TRUE(db_);
    pool_ = db_->open();
  }

  // Starts a node; returns its HTTP port.
  uint16_t start(const std::string& label, const std::string& role, int index, int count) {
    auto dir = std::make_unique<test::TempDir>();
    const auto& p = db_->params();
    std::vector<std::string> env = {
        "DB_NAME=" + p.name,
        "DB_HOST=" + p.host,
        "DB_PORT=" + std::to_string(p.port),
        "DB_USER=" + p.user,
        "DB_PASS=" + p.password,
        "JWT_SECRET=0123456789abcdef0123456789abcdef-cluster",
        "ATTACHMENT_DIR=" + (dir->path() / "attachments").string(),
        "SETUP_PATH=" + (dir->path() / "setup.json").string(),
        "DBCONFIG_PATH=" + (dir->path() / "dbconfig.json").string(),
        "IMAP_HOST=" + imap_->tls_name,
        "IMAP_PORT=" + std::to_string(imap_->tls_port),
        "IMAP_TLS=true",
        "SSL_CERT_FILE=" + imap_->ca_file,
        "PORT=" + label,
        "CLUSTER_ROLE=" + role,
        "CLUSTER_SHARD_INDEX=" + std::to_string(index),
        "CLUSTER_SHARD_COUNT=" + std::to_string(count),
    };
    auto proc = std::make_unique<ServerProcess>(MQ_SERVER_BIN, dir->path().string(), env);
    uint16_t port = proc->started() ? proc->wait_listening() : 0;
    EXPECT_NE(port, 0) << "node " << label << " did not start";
    dirs_.push_back(std::move(dir));
    procs_[label] = std::move(proc);
    return port;
  }

  std::string id(const std::string& label) { return Hostname() + ":" + label; }

  std::string sign_in(uint16_t port, const std::string& user, const std::string& pass) {
    auto r = test::fetch(port, "POST", "/api/auth/login", {{"Content-Type", "application/json"}},
                         "{\"email\":\"" + user + "\",\"password\":\"" + pass + "\"}");
    EXPECT_TRUE(r && r->status == 200) << (r ? r->body : "no answer");
    if (!r) return "";
    std::string c = r->header("Set-Cookie");
    return c.substr(0, c.find(';'));
  }

  json::Value report(uint16_t port, const std::string& cookie) {
    // As the admin page asks: a same-origin fetch.
    auto r = test::fetch(port, "GET", "/api/admin/cluster", {{"Cookie", cookie}, {"Sec-Fetch-Site", "same-origin"}});
    EXPECT_TRUE(r && r->status == 200) << (r ? r->body : "no answer");
    if (!r || r->status != 200) return json::Value::object();
    EXPECT_EQ(r->header("Content-Type"), "application/json");
    return json::Value::parse(r->body);
  }

  static std::vector<std::string> warnings(const json::Value& r) {
    std::vector<std::string> out;
    for (const auto& w : r["warnings"]) out.push_back(w.get<std::string>());
    return out;
  }

  int64_t rows(const std::string& where) {
    auto r = pool_->query_row("SELECT COUNT(*) FROM cluster_nodes WHERE " + where);
    return r ? r->int64(0) : -1;
  }

  std::optional<test::ImapService> imap_;
  std::unique_ptr<test::ScratchMariaDb> db_;
  std::shared_ptr<db::Pool> pool_;
  std::vector<std::unique_ptr<test::TempDir>> dirs_;
  std::map<std::string, std::unique_ptr<ServerProcess>> procs_;
};

TEST_F(ClusterNodes, ReportOwnershipWarningsAndNodeExit) {
  // The web node first: it creates the schema the workers then find.
  uint16_t web = start("7100", "web", 0, 4);
  ASSERT_NE(web, 0);
  std::vector<uint16_t> workers;
  for (int s = 0; s < 4; ++s) workers.push_back(start(std::to_string(7101 + s), "worker", s, 4));
  for (auto p : workers) ASSERT_NE(p, 0);

  std::string admin = sign_in(web, imap_->user1, imap_->password1);  // the first user: administrator
  ASSERT_FALSE(admin.empty());
  // More users, spread over the shards by their home shard.
  std::map<int, int> per_shard{{HomeShard(imap_->user1, 4), 1}};
  for (int i = 0; i < 12; ++i) {
    std::string email = "user" + std::to_string(i) + "@cluster.test";
    ASSERT_TRUE(pool_->exec("INSERT INTO users (email) VALUES (?)", {email}));
    per_shard[HomeShard(email, 4)]++;
  }

  for (uint16_t port : {web, workers[2]}) {
    auto r = report(port, admin);
    EXPECT_EQ(r["mode"], "cluster");
    ASSERT_EQ(r["nodes"].size(), 5u) << r.dump();
    for (const auto& n : r["nodes"]) EXPECT_EQ(n["live"], true) << n.dump();
    ASSERT_EQ(r["shards"].size(), 4u);
    for (int s = 0; s < 4; ++s) {
      EXPECT_EQ(r["shards"][s]["status"], "live");
      EXPECT_EQ(r["shards"][s]["owner_node"], id(std::to_string(7101 + s)));
      EXPECT_EQ(r["shards"][s]["users"], per_shard[s]) << s;
    }
    EXPECT_TRUE(r["warnings"].empty()) << r["warnings"].dump();
    EXPECT_EQ(r["failover"], false);
  }

  // Not an administrator.
  std::string plain = sign_in(web, imap_->user2, imap_->password2);
  auto denied =
      test::fetch(workers[0], "GET", "/api/admin/cluster", {{"Cookie", plain}, {"Sec-Fetch-Site", "same-origin"}});
  ASSERT_TRUE(denied);
  EXPECT_EQ(denied->status, 403);
  EXPECT_EQ(denied->body, "{\"error\":\"admin only\"}\n");

  // A fifth worker on an occupied shard, and a node declaring 3 shards.
  uint16_t dup = start("7105", "worker", 2, 4);
  ASSERT_NE(dup, 0);
  uint16_t odd = start("7106", "worker", 1, 3);
  ASSERT_NE(odd, 0);
  auto r = report(web, admin);
  EXPECT_EQ(warnings(r),
            (std::vector<std::string>{
                "Node(s) " + id("7106") + " declare CLUSTER_SHARD_COUNT=3 but this node declares 4 \u2014 "
                "ownership math is inconsistent; align all nodes.",
                "Shard 2 claimed by two live workers (" + id("7103") + " and " + id("7105") +
                    ") \u2014 check CLUSTER_SHARD_INDEX."}));
  EXPECT_EQ(r["shards"][2]["owner_node"], id("7103"));

  // SIGTERM: the node leaves the registry as it stops.
  EXPECT_EQ(procs_["7105"]->stop(SIGTERM), 0);
  EXPECT_EQ(rows("node_id = '" + id("7105") + "'"), 0);
  // SIGKILL: the rows stay; the dead odd node still draws its warning.
  EXPECT_EQ(procs_["7106"]->stop(SIGKILL), -1);
  EXPECT_EQ(procs_["7102"]->stop(SIGKILL), -1);
  EXPECT_EQ(rows("node_id = '" + id("7102") + "'"), 1);
  // Its last heartbeat ages past 30 s (set back instead of waiting).
  ASSERT_TRUE(pool_->exec("UPDATE cluster_nodes SET last_seen = DATE_SUB(NOW(), INTERVAL 31 SECOND) "
                          "WHERE node_id IN (?, ?)",
                          {id("7102"), id("7106")}));
  r = report(workers[3], admin);
  EXPECT_EQ(r["failover"], true);
  EXPECT_EQ(r["shards"][1]["status"], "failover");
  // Live shards 0, 2, 3: shard 1 goes to position 1 % 3 = 1, shard 2.
  EXPECT_EQ(r["shards"][1]["adopted_by"], id("7103"));
  EXPECT_EQ(r["shards"][1]["owner_node"], "");
  bool seen_dead = false;
  for (const auto& n : r["nodes"]) {
    if (n["node_id"] == id("7102")) {
      seen_dead = true;
      EXPECT_EQ(n["live"], false);
      EXPECT_TRUE(n["age"].get<std::string>().ends_with("s ago")) << n.dump();
    }
  }
  EXPECT_TRUE(seen_dead);
  EXPECT_EQ(warnings(r).size(), 1u) << r["warnings"].dump();

  for (auto& [label, proc] : procs_) {
    if (proc->started()) {
      EXPECT_EQ(proc->stop(SIGTERM), 0) << label;
    }
  }
  EXPECT_EQ(rows("node_id IN ('" + id("7100") + "','" + id("7101") + "')"), 0);
}

}  // namespace
}  // namespace mq::cluster
