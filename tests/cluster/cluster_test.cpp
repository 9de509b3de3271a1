// Shard arithmetic, ownership, the registry on both engines and the status
// report built from registry rows.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "cluster/cluster.h"
#include "cluster/status.h"
#include "core/json.h"
#include "core/log.h"
#include "db/db_fixture.h"

namespace mq::cluster {
namespace {

using namespace std::chrono_literals;

// Takes role, shard index and shard count in that order, so cc("worker", 1, 2) is the worker for
// shard 1 of 2; the remaining settings keep their defaults.
config::ClusterConfig cc(std::string role, int index, int count) {
  config::ClusterConfig c;
  c.Role = std::move(role);
  c.ShardIndex = index;
  c.ShardCount = count;
  return c;
}

// The address is trimmed and lower-cased before it is hashed, so the spaced, upper-case ALICE row
// must land on shard 2 of 4 like the plain one. Counts 1 and 0 both give shard 0, which keeps the
// modulo away from a zero divisor. The wanted numbers are fixed: a change to the hash or the
// normalising shows up here as users who move to other shards.
TEST(HomeShard, Fnv1aOfTrimmedLowerCaseAddress) {
  struct Case {
    std::string email;
    int count;
    int want;
  } cases[] = {
      {"alice@example.com", 4, 2},
      {"alice@example.com", 7, 3},
      {"bob@example.com", 4, 1},
      {"carol@example.org", 4, 0},
      {"carol@example.org", 7, 2},
      {"  ALICE@Example.COM\t", 4, 2},
      {"\u00c4LICE@example.com", 4, 0},  // Unicode lower-case: "älice"
      {"anyone@example.com", 1, 0},
      {"anyone@example.com", 0, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(HomeShard(c.email, c.count), c.want) << c.email << "/" << c.count;
}

// A home shard that is in the live list keeps its users. Otherwise the home number modulo the
// list's length picks a position in the list, not a shard number.
TEST(Ownership, AdoptionByPositionInLiveList) {
  const std::vector<int> live = {0, 2, 3};
  EXPECT_EQ(OwningShard(1, live), 2);  // 1 % 3 = 1: the second live shard
  EXPECT_EQ(OwningShard(0, live), 0);
  EXPECT_EQ(OwningShard(3, live), 3);
  // With nothing live there is no owner, and the empty optional also spares the modulo a zero
  // length.
  EXPECT_EQ(OwningShard(1, {}), std::nullopt);
  // 5 % 1 = 0, so the sole live shard takes over any missing home shard, even one with a higher
  // number.
  EXPECT_EQ(OwningShard(5, {1}), 1);
}

TEST(Ownership, ShardSetKeepsOnlyMatchingCountAndRange) {
  // Shard 3 comes first and twice, so the wanted {0, 3} also shows that the result is sorted and
  // free of duplicates.
  std::vector<ClusterNode> rows(5);
  rows[0].ShardIndex = 3, rows[0].ShardCount = 4;
  rows[1].ShardIndex = 0, rows[1].ShardCount = 4;
  rows[2].ShardIndex = 3, rows[2].ShardCount = 4;
  rows[3].ShardIndex = 1, rows[3].ShardCount = 3;  // another shard count
  rows[4].ShardIndex = 7, rows[4].ShardCount = 4;  // out of range
  EXPECT_EQ(ShardSetFromNodes(rows, 4), (std::vector<int>{0, 3}));
  EXPECT_TRUE(ShardSetFromNodes({}, 4).empty());
}

// Each unit starts at its lower bound: seconds at 2, minutes at 90 seconds, hours at 5400. Values
// are cut, not rounded: 89.9 stays "89s ago", and 5399 / 60 = 89.98 gives "89m ago". Hours are the
// largest unit here, so 90000 seconds read "25h ago".
TEST(FmtDur, Boundaries) {
  struct Case {
    double x;
    const char* want;
  } cases[] = {{0, "just now"}, {1.9, "just now"}, {2, "2s ago"},    {89, "89s ago"},
               {89.9, "89s ago"}, {90, "1m ago"}, {5399, "89m ago"}, {5400, "1h ago"}, {90000, "25h ago"}};
  for (const auto& c : cases) EXPECT_EQ(fmtDur(c.x), c.want) << c.x;
}

// Age is passed in apart from LastSeen, so a test can set the two independently. LastSeen carries
// an offset of 3600 seconds while StartedAt has none, which lets the report tests see whether a
// time is printed in its own offset.
ClusterNode node(std::string id, std::string role, int index, int count, bool live, double age = 5) {
  ClusterNode n;
  n.NodeID = std::move(id);
  n.Role = std::move(role);
  n.ShardIndex = index;
  n.ShardCount = count;
  n.Hostname = "h";
  n.Version = "1.5.0";
  n.StartedAt = Time::from_unix(1700000000);
  n.LastSeen = Time::from_unix(1700000100, 3600);
  n.Age = age;
  n.Live = live;
  return n;
}

// Fills live_workers from the full list as a registry read would: the row must be live and its
// role must be "all" or "worker", so a live web node stays out. Input order is kept in both lists.
StatusInput with_nodes(config::ClusterConfig self, std::vector<ClusterNode> all) {
  StatusInput in;
  in.self = self;
  in.version = "1.5.0";
  in.all = all;
  for (auto& n : all) {
    if (n.Live && (n.Role == "all" || n.Role == "worker")) in.live_workers.push_back(n);
  }
  return in;
}

// With no registry rows and one shard, the report makes up a row called "this-server" from the
// node's own role and version. Its times stay empty and its shard_count is 0, though the top level
// says 1.
TEST(StatusReport, SingleNode) {
  StatusInput in;
  in.self = cc("all", 0, 1);
  in.version = "1.5.0";
  EXPECT_EQ(json::dump(BuildStatus(in)),
            R"({"mode":"single","role":"all","shard_index":0,"shard_count":1,"nodes":[{"node_id":"this-server",)"
            R"("role":"all","shard_index":0,"shard_count":0,"hostname":"","version":"1.5.0","started_at":"",)"
            R"("last_seen":"","age":"","live":true}],"shards":[],"warnings":[],"failover":false})");
}

// A shard count of 1 does not by itself mean single mode: a web node relies on a worker elsewhere,
// so the report has to list shards and owners.
TEST(StatusReport, WebNodeWithOneShardIsClusterMode) {
  auto in = with_nodes(cc("web", 0, 1), {node("a:1", "worker", 0, 1, true)});
  auto r = BuildStatus(in);
  EXPECT_EQ(r["mode"], "cluster");
  ASSERT_EQ(r["shards"].size(), 1u);
  EXPECT_EQ(r["shards"][0]["status"], "live");
  EXPECT_EQ(r["shards"][0]["owner_node"], "a:1");
}

// Shards 0, 2 and 3 are live and shard 1 is dead. Its users go to position 1 % 3 = 1 of the live
// list, which is shard 2, so the adopter is the node that owns shard 2.
TEST(StatusReport, FailoverOwnersUsersAndNodeRows) {
  auto in = with_nodes(cc("web", 0, 4), {node("n0", "worker", 0, 4, true), node("n2b", "all", 2, 4, true),
                                         node("n2a", "all", 2, 4, true), node("n3", "worker", 3, 4, true),
                                         node("n1", "worker", 1, 4, false, 45)});
  // The home shards are 2, 1, 0 and 1 again. Both spellings of bob are counted, which makes two
  // users on shard 1: the list is normalised for hashing but not freed of duplicates.
  in.users = {"alice@example.com", "bob@example.com", "carol@example.org", " BOB@example.com"};
  auto r = BuildStatus(in);
  EXPECT_EQ(r["failover"], true);
  ASSERT_EQ(r["shards"].size(), 4u);
  EXPECT_EQ(json::dump(r["shards"][1]),
            R"({"shard":1,"users":2,"owner_node":"","adopted_by":"n2a","status":"failover"})");
  EXPECT_EQ(r["shards"][2]["owner_node"], "n2a");  // smaller node id of the two
  EXPECT_EQ(r["shards"][2]["users"], 1);
  EXPECT_EQ(r["shards"][0]["users"], 1);
  EXPECT_EQ(r["shards"][3]["users"], 0);
  // Two nodes of role "all" on one shard: no warning.
  EXPECT_EQ(r["warnings"].size(), 0u) << r["warnings"].dump();
  ASSERT_EQ(r["nodes"].size(), 5u);
  // Node rows follow the input order, so the dead n1 is last. 1700000100 is 22:15:00 UTC and
  // prints as 23:15:00 because of its one-hour offset.
  EXPECT_EQ(json::dump(r["nodes"][4]),
            R"({"node_id":"n1","role":"worker","shard_index":1,"shard_count":4,"hostname":"h","version":"1.5.0",)"
            R"("started_at":"2023-11-14 22:13:20","last_seen":"2023-11-14 23:15:00","age":"45s ago","live":false})");
}

// A dead node (old3) still counts for the shard-count warning, while the web node web5 with its
// count of 5 does not. Nodes are named in input order; the warnings themselves are sorted as text,
// so "No live" comes before "Node(s)" because a space sorts before "d".
TEST(StatusReport, WarningsSortedDuplicateClaimsAndShardCounts) {
  auto in = with_nodes(cc("worker", 0, 4), {node("w0a", "worker", 0, 4, true), node("w0b", "worker", 0, 4, true),
                                            node("old3", "worker", 1, 3, false, 4000),
                                            node("all3", "all", 2, 3, true), node("web5", "web", 0, 5, true)});
  // live_workers is still filled at this point, so the report has to let the error outrank the
  // list.
  in.live_error = "connection lost";
  auto r = BuildStatus(in);
  std::vector<std::string> w;
  for (auto& x : r["warnings"]) w.push_back(x.get<std::string>());
  // The live read failed: nothing is live, so no duplicate claim either.
  ASSERT_EQ(w.size(), 3u) << r["warnings"].dump();
  EXPECT_EQ(w[0], "No live workers \u2014 all shards down. Real-time sync for all users is stopped.");
  EXPECT_EQ(w[1], "Node(s) old3, all3 declare CLUSTER_SHARD_COUNT=3 but this node declares 4 \u2014 "
                  "ownership math is inconsistent; align all nodes.");
  EXPECT_EQ(w[2], "live-node read failed: connection lost");
  for (auto& s : r["shards"]) EXPECT_EQ(s["status"], "down");

  // Same input without the error: the live list counts again, so the "no live workers" line goes
  // and the double claim on shard 0 appears.
  in.live_error.clear();
  r = BuildStatus(in);
  w.clear();
  for (auto& x : r["warnings"]) w.push_back(x.get<std::string>());
  ASSERT_EQ(w.size(), 2u) << r["warnings"].dump();
  EXPECT_EQ(w[0], "Node(s) old3, all3 declare CLUSTER_SHARD_COUNT=3 but this node declares 4 \u2014 "
                  "ownership math is inconsistent; align all nodes.");
  EXPECT_EQ(w[1], "Shard 0 claimed by two live workers (w0a and w0b) \u2014 check CLUSTER_SHARD_INDEX.");
}

// When the full list cannot be read, the report holds only the node's own settings and one
// warning. Nodes and shards stay empty rather than being shown as down.
TEST(StatusReport, RegistryErrorAnswersAtOnce) {
  StatusInput in;
  in.self = cc("worker", 1, 2);
  in.all_error = "no such table";
  EXPECT_EQ(json::dump(BuildStatus(in)),
            R"({"mode":"cluster","role":"worker","shard_index":1,"shard_count":2,"nodes":[],"shards":[],)"
            R"("warnings":["registry read failed: no such table"],"failover":false})");
}

// ---- the registry on both engines ----

class Registry : public test::DbTest {
 protected:
  // The clock is set outside the fixture object, so it is put back here before the base class
  // tears down; otherwise the fake time would reach later tests.
  void TearDown() override {
    SetClock(nullptr);
    test::DbTest::TearDown();
  }
  // A row whose last heartbeat was `ago` before the reference time.
  void put(const std::string& id, const std::string& role, int index, int count, std::chrono::seconds ago) {
    // The upsert takes no heartbeat time, so the row is written first and then backdated by a
    // second statement.
    ASSERT_TRUE(UpsertClusterNode(id, role, index, count, "host", "1.5.0", Time::from_unix(1700000000)));
    if (is_sqlite()) {
      // SQLite ages are measured against the program's clock, which the test controls. The other
      // branch has to count from the server's own NOW(), which the fake clock does not move. A
      // negative `ago` puts the heartbeat in the future.
      Time seen = clock_->now().add(-ago);
      ASSERT_TRUE(pool().exec("UPDATE cluster_nodes SET last_seen = ? WHERE node_id = ?", {seen, id}));
    } else {
      ASSERT_TRUE(pool().exec("UPDATE cluster_nodes SET last_seen = DATE_SUB(NOW(), INTERVAL ? SECOND) "
                              "WHERE node_id = ?",
                              {int64_t(ago.count()), id}));
    }
  }
  void SetUp() override {
    test::DbTest::SetUp();
    clock_ = std::make_shared<FakeClock>(Time::from_unix(1800000000));
    if (is_sqlite()) SetClock(clock_);
  }
  std::shared_ptr<FakeClock> clock_;
};

TEST_P(Registry, UpsertReadDeleteAndPrune) {
  ASSERT_TRUE(UpsertClusterNode("b:1", "worker", 1, 2, "hb", "1.5.0", Time::from_unix(1700000000)));
  ASSERT_TRUE(UpsertClusterNode("a:1", "web", 0, 2, "ha", "1.4.0", Time::from_unix(1700000000)));
  // The second write for "b:1" must replace role, shard, host, version and start time in place,
  // leaving two rows instead of three.
  ASSERT_TRUE(UpsertClusterNode("b:1", "all", 0, 2, "hb2", "1.5.1", Time::from_unix(1700000500)));
  EXPECT_EQ(count("cluster_nodes"), 2);
  if (is_sqlite()) SetClock(nullptr);  // rows were stamped with the real now
  auto all = AllClusterNodes();
  ASSERT_TRUE(all) << all.error().message();
  ASSERT_EQ(all->size(), 2u);
  EXPECT_EQ((*all)[0].NodeID, "a:1");  // shard 0 first, then node id
  EXPECT_EQ((*all)[1].NodeID, "b:1");
  EXPECT_EQ((*all)[1].Role, "all");
  EXPECT_EQ((*all)[1].Hostname, "hb2");
  EXPECT_EQ((*all)[1].Version, "1.5.1");
  EXPECT_EQ((*all)[1].StartedAt.unix_seconds(), 1700000500);
  EXPECT_TRUE((*all)[1].Live);
  EXPECT_LT((*all)[1].Age, 10);

  auto live = LiveClusterNodes();
  ASSERT_TRUE(live);
  // Role "all" counts as a worker, so b:1 is in this list and only a:1 is in the web list.
  ASSERT_EQ(live->workers.size(), 1u);
  EXPECT_EQ(live->workers[0].NodeID, "b:1");
  ASSERT_EQ(live->web.size(), 1u);

  DeleteClusterNode("a:1");
  EXPECT_EQ(count("cluster_nodes"), 1);

  DeleteClusterNode("b:1");
  // put() backdates from the fake clock, so pruning has to run on that clock too. The rows at 25
  // and 23 hours lie on either side of the age limit.
  if (is_sqlite()) SetClock(clock_);
  put("stale", "worker", 0, 2, std::chrono::seconds(25 * 3600));
  put("fresh", "worker", 0, 2, std::chrono::seconds(23 * 3600));
  PruneClusterNodes();
  auto ids = pool().query("SELECT node_id FROM cluster_nodes ORDER BY node_id");
  ASSERT_TRUE(ids);
  std::vector<std::string> left;
  for (auto& r : *ids) left.push_back(r.text(0));
  EXPECT_EQ(left, (std::vector<std::string>{"fresh"}));
}

// The limit is inclusive: 30 seconds is live and 31 is not. The exact 30 is tried on SQLite only,
// where the clock stands still; on a running server clock a second could pass between write and
// read.
TEST_P(Registry, LivenessAtThirtySeconds) {
  put("n29", "worker", 0, 4, 29s);
  put("n31", "worker", 1, 4, 31s);
  if (is_sqlite()) {
    put("n30", "worker", 2, 4, 30s);
    put("future", "worker", 3, 4, -20s);
  }
  auto all = AllClusterNodes();
  ASSERT_TRUE(all);
  for (const auto& n : *all) {
    if (n.NodeID == "n29" || n.NodeID == "n30") {
      EXPECT_TRUE(n.Live) << n.NodeID << " age " << n.Age;
    }
    if (n.NodeID == "n31") {
      EXPECT_FALSE(n.Live) << n.Age;
    }
    if (n.NodeID == "future") {
      EXPECT_TRUE(n.Live);
      // A heartbeat 20 seconds ahead gives age 0 instead of a negative one, so clock skew between
      // nodes does not make a node look dead.
      EXPECT_EQ(n.Age, 0);
    }
  }
  if (is_sqlite()) {
    for (const auto& n : *all) {
      if (n.NodeID == "n30") {
        EXPECT_DOUBLE_EQ(n.Age, 30);
      }
    }
  }
}

TEST_P(Registry, IsMineFollowsLiveShards) {
  // Live workers on shards 0, 2 and 3 of 4; shard 1 is dead; a live worker
  // of another shard count is ignored.
  put("w0", "worker", 0, 4, 1s);
  // At 120 seconds this row is past the 30-second limit, so shard 1 has a row but no live worker.
  put("w1", "worker", 1, 4, 120s);
  put("w2", "all", 2, 4, 1s);
  put("w3", "worker", 3, 4, 1s);
  put("x1", "worker", 1, 5, 1s);
  const std::string home1 = "bob@example.com";    // home shard 1
  const std::string home2 = "alice@example.com";  // home shard 2
  // The answer from a live list read once equals IsMine's own reading.
  auto agree = [&] {
    // Called with a healthy list, an empty one and an unreadable table, so both ways of asking
    // must agree on failure as well. The settings include a web node and shard counts of 1.
    for (const auto& email : {home1, home2, std::string("carol@example.com")})
      for (const auto& c : {cc("worker", 0, 4), cc("worker", 1, 4), cc("all", 2, 4), cc("web", 2, 4),
                            cc("worker", 3, 1), cc("all", 0, 1)})
        EXPECT_EQ(IsMineWith(email, c, LiveShards(c)), IsMine(email, c)) << email << " " << c.Role << " "
                                                                           << c.ShardIndex << "/" << c.ShardCount;
  };
  agree();
  // Home shard 1 is missing from {0, 2, 3}, and 1 % 3 = 1 picks shard 2. The worker on shard 1 is
  // refused while its own row is stale, so two nodes do not both serve the user.
  EXPECT_TRUE(IsMine(home1, cc("worker", 2, 4)));
  EXPECT_FALSE(IsMine(home1, cc("worker", 1, 4)));
  EXPECT_FALSE(IsMine(home1, cc("worker", 0, 4)));
  EXPECT_TRUE(IsMine(home2, cc("all", 2, 4)));
  // A web node owns nobody even when its index matches. With a shard count of 1 the node owns
  // everyone, whatever its index says.
  EXPECT_FALSE(IsMine(home2, cc("web", 2, 4)));
  EXPECT_TRUE(IsMine(home2, cc("all", 0, 1)));
  EXPECT_TRUE(IsMine(home2, cc("worker", 3, 1)));
  auto shards = LiveShards(cc("worker", 0, 4));
  ASSERT_TRUE(shards);
  EXPECT_EQ(*shards, (std::vector<int>{0, 2, 3}));

  // No live worker at all: nobody owns anyone.
  ASSERT_TRUE(pool().exec("DELETE FROM cluster_nodes WHERE node_id <> 'w1'"));
  // An empty list that was read successfully is an answer: even the home shard's own worker is
  // refused. The failed read below is treated differently.
  EXPECT_FALSE(IsMine(home1, cc("worker", 1, 4)));
  EXPECT_FALSE(IsMine(home2, cc("worker", 2, 4)));
  agree();

  // Registry unreadable: own shard only, no adoption.
  ASSERT_TRUE(pool().exec("ALTER TABLE cluster_nodes RENAME TO cluster_nodes_away"));
  {
    log::Capture quiet;
    EXPECT_FALSE(LiveShards(cc("worker", 1, 4)));
    EXPECT_TRUE(IsMine(home1, cc("worker", 1, 4)));
    EXPECT_FALSE(IsMine(home1, cc("worker", 2, 4)));
    agree();
  }
  // The checks above are EXPECTs, so this rename is reached even when one of them fails and the
  // table is back before teardown.
  ASSERT_TRUE(pool().exec("ALTER TABLE cluster_nodes_away RENAME TO cluster_nodes"));
}

TEST_P(Registry, HeartbeatRegistersAndDeletesOnStop) {
  config::Config cfg;
  cfg.Port = "7001";
  {
    TaskRunner runner;
    StartHeartbeat(runner, cfg, cc("all", 0, 1));  // single node: no row
    EXPECT_EQ(count("cluster_nodes"), 0);
    log::Capture logs;
    StartHeartbeat(runner, cfg, cc("worker", 1, 2));
    // The row is there as soon as StartHeartbeat returns, so the first registration does not wait
    // for a later beat.
    EXPECT_EQ(count("cluster_nodes"), 1);
    auto row = pool().query_row("SELECT node_id, role, shard_index, shard_count FROM cluster_nodes");
    ASSERT_TRUE(row);
    EXPECT_EQ(row->text(0), Hostname() + ":7001");
    EXPECT_EQ(row->text(1), "worker");
    EXPECT_EQ(row->int64(2), 1);
    EXPECT_EQ(row->int64(3), 2);
    EXPECT_NE(logs.text().find("[cluster] node " + Hostname() + ":7001 registered (role=worker shard=1/2)"),
              std::string::npos)
        << logs.text();
    // The row is removed as part of stopping, so the count below may only be read after stop() has
    // reported that the tasks ended within 10 seconds.
    EXPECT_TRUE(runner.stop(10s));
  }
  EXPECT_EQ(count("cluster_nodes"), 0);
}

// TEST_P cases have no parameters of their own; this runs each of them once per database engine.
MQ_DB_ENGINES(Registry);

}  // namespace
}  // namespace mq::cluster
