/*
 * Builds the JSON report on the cluster's state. ClusterStatusReport does the reading: registry
 * rows, live nodes and user addresses go into a StatusInput, with registry errors kept as text.
 * BuildStatus then works from that struct alone: it counts users per shard, matches each shard to
 * a live worker or an adopter, and collects warnings, which it sorts before output. It touches no
 * database, so equal input gives an equal report.
 */
#include "cluster/status.h"

#include <algorithm>
#include <cmath>
#include <map>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "accounts/users.h"
#include "auth/handlers.h"

namespace mq::cluster {

namespace {

// Four-digit year-month-day, a space, hours:minutes:seconds, in the zone the
// database handed the value back in.
std::string wall_text(const Time& t) {
  // The offset is added before the split into day and time, so the date is the local one: 23:30
  // UTC with an offset of 3600 becomes 00:30 of the next day.
  auto local = std::chrono::floor<std::chrono::seconds>(t.utc) + std::chrono::seconds(t.offset_seconds);
  auto day = std::chrono::floor<std::chrono::days>(local);
  std::chrono::year_month_day ymd{day};
  std::chrono::hh_mm_ss hms{local - day};
  return fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}", int(ymd.year()), unsigned(ymd.month()),
                     unsigned(ymd.day()), hms.hours().count(), hms.minutes().count(), hms.seconds().count());
}

}  // namespace

std::string fmtDur(double x) {
  if (x < 2) return "just now";
  // 89.9 gives "89s ago", 90 gives 90 / 60 = "1m ago" and 5400 gives "1h ago".
  auto whole = static_cast<int64_t>(std::floor(x));
  if (x < 90) return fmt::format("{}s ago", whole);
  if (x < 5400) return fmt::format("{}m ago", whole / 60);
  return fmt::format("{}h ago", whole / 3600);
}

json::Value nodeOut(const ClusterNode& n) {
  json::Value j = json::Value::object();
  j["node_id"] = n.NodeID;
  j["role"] = n.Role;
  j["shard_index"] = n.ShardIndex;
  j["shard_count"] = n.ShardCount;
  j["hostname"] = n.Hostname;
  j["version"] = n.Version;
  j["started_at"] = wall_text(n.StartedAt);
  j["last_seen"] = wall_text(n.LastSeen);
  j["age"] = fmtDur(n.Age);
  j["live"] = n.Live;
  return j;
}

json::Value shardRow(int shard, int64_t users, const std::string& owner_node, const std::string& adopted_by,
                     const std::string& status) {
  json::Value j = json::Value::object();
  j["shard"] = shard;
  j["users"] = users;
  j["owner_node"] = owner_node;
  j["adopted_by"] = adopted_by;
  j["status"] = status;
  return j;
}

json::Value BuildStatus(const StatusInput& in) {
  const auto& self = in.self;
  const int count = self.ShardCount;
  json::Value out = json::Value::object();
  // The keys are written first, so the early returns below still yield a full object.
  out["mode"] = "single";
  out["role"] = self.Role;
  out["shard_index"] = self.ShardIndex;
  out["shard_count"] = count;
  out["nodes"] = json::Value::array();
  out["shards"] = json::Value::array();
  out["warnings"] = json::Value::array();
  out["failover"] = false;

  // The same test keeps StartHeartbeat from writing a row, so a made-up entry stands in for this
  // process.
  if (self.Role != "web" && self.Role != "worker" && count <= 1) {
    json::Value n = json::Value::object();
    n["node_id"] = "this-server";
    n["role"] = "all";
    n["shard_index"] = 0;
    n["shard_count"] = 0;
    n["hostname"] = "";
    n["version"] = in.version;
    n["started_at"] = "";
    n["last_seen"] = "";
    n["age"] = "";
    n["live"] = true;
    out["nodes"].push_back(std::move(n));
    return out;
  }

  out["mode"] = "cluster";
  std::vector<std::string> warnings;
  if (!in.all_error.empty()) {
    // Goes straight into the output, since the return skips the sorting and copying of warnings at
    // the end.
    out["warnings"].push_back("registry read failed: " + in.all_error);
    return out;
  }
  for (const auto& n : in.all) out["nodes"].push_back(nodeOut(n));

  std::vector<ClusterNode> workers;
  if (!in.live_error.empty()) {
    // workers stays empty then, so the shards below are listed as "down".
    warnings.push_back("live-node read failed: " + in.live_error);
  } else {
    workers = in.live_workers;
  }
  std::vector<int> live = ShardSetFromNodes(workers, count);

  std::map<int, int64_t> per_shard;
  // Counts by home shard, whoever serves it: users of an adopted shard stay under their own
  // shard's number.
  for (const auto& u : in.users) per_shard[HomeShard(u, count)]++;

  // The owner of a shard: the live worker of this shard count with the
  // smallest node id that declares it.
  auto owner_of = [&](int shard) {
    std::string best;
    bool found = false;
    for (const auto& w : workers) {
      if (w.ShardCount != count || w.ShardIndex != shard) continue;
      if (!found || w.NodeID < best) best = w.NodeID;
      found = true;
    }
    return best;
  };

  bool failover = false;
  for (int s = 0; s < count; ++s) {
    int64_t users = per_shard.count(s) ? per_shard[s] : 0;
    if (std::find(live.begin(), live.end(), s) != live.end()) {
      out["shards"].push_back(shardRow(s, users, owner_of(s), "", "live"));
    } else if (!live.empty()) {
      // Must stay the rule of OwningShard, or the report would name another adopter than the one
      // IsMine picks. With count 4 and live {0, 2}, shards 1 and 3 both give position 1 and go to
      // shard 2.
      int adopter = live[static_cast<size_t>(s) % live.size()];
      out["shards"].push_back(shardRow(s, users, "", owner_of(adopter), "failover"));
      failover = true;
    } else {
      out["shards"].push_back(shardRow(s, users, "", "", "down"));
    }
  }
  if (live.empty()) {
    warnings.push_back("No live workers \u2014 all shards down. Real-time sync for all users is stopped.");
  }

  std::map<int, std::string> claimed;
  for (const auto& w : workers) {
    if (w.ShardCount != count || w.Role != "worker") continue;
    auto it = claimed.find(w.ShardIndex);
    // The first claimant stays in the map, so three workers on one shard give two warnings that
    // both name it. Role "all" is not checked.
    if (it != claimed.end()) {
      warnings.push_back(fmt::format(
          "Shard {} claimed by two live workers ({} and {}) \u2014 check CLUSTER_SHARD_INDEX.", w.ShardIndex,
          it->second, w.NodeID));
    } else {
      claimed[w.ShardIndex] = w.NodeID;
    }
  }

  // Groups of nodes declaring another shard count, each in registry order.
  std::vector<std::pair<int, std::vector<std::string>>> groups;
  // Looks at live and silent rows alike, so a node that has stopped can still cause this warning
  // until its row is gone.
  for (const auto& n : in.all) {
    if ((n.Role != "worker" && n.Role != "all") || n.ShardCount == count) continue;
    auto g = std::find_if(groups.begin(), groups.end(), [&](const auto& p) { return p.first == n.ShardCount; });
    if (g == groups.end()) {
      groups.push_back({n.ShardCount, {n.NodeID}});
    } else {
      g->second.push_back(n.NodeID);
    }
  }
  for (const auto& [declared, ids] : groups) {
    warnings.push_back(fmt::format(
        "Node(s) {} declare CLUSTER_SHARD_COUNT={} but this node declares {} \u2014 ownership math is "
        "inconsistent; align all nodes.",
        fmt::join(ids, ", "), declared, count));
  }

  std::sort(warnings.begin(), warnings.end());
  for (auto& w : warnings) out["warnings"].push_back(std::move(w));
  out["failover"] = failover;
  return out;
}

json::Value ClusterStatusReport(const config::ClusterConfig& self) {
  StatusInput in;
  in.self = self;
  in.version = auth::Version();
  if (self.Role != "web" && self.Role != "worker" && self.ShardCount <= 1) return BuildStatus(in);
  auto all = AllClusterNodes();
  if (!all) {
    in.all_error = all.error().message();
    return BuildStatus(in);
  }
  in.all = std::move(*all);
  // Reads the table a second time, so a node passing the 30 s limit in between can be listed as
  // live yet be missing from the shards.
  auto live = LiveClusterNodes();
  if (!live) {
    in.live_error = live.error().message();
  } else {
    in.live_workers = std::move(live->workers);
  }
  // A failed user read adds no warning; the shards then show 0 users.
  if (auto users = accounts::GetAllUsers()) {
    for (const auto& u : *users) in.users.push_back(u.Email);
  }
  return BuildStatus(in);
}

}  // namespace mq::cluster
