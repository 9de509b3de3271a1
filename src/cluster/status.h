// The cluster status report for administrators: this node's settings, every
// registry row with its age, which node serves each shard (its own, adopted
// by another shard, or none), users per shard and warnings about
// inconsistent settings. Reads the registry; changes nothing.
#pragma once

#include <string>
#include <vector>

#include "cluster/cluster.h"
#include "config/config.h"
#include "core/json.h"

namespace mq::cluster {

// Age text: "just now" below 2 s, "%ds ago" below 90 s, "%dm ago" below
// 5400 s, else "%dh ago" (whole units, rounded down).
std::string fmtDur(double seconds);

// One node row of the report (keys in the report's order).
json::Value nodeOut(const ClusterNode& n);

// One shard row; keys without a value hold "".
json::Value shardRow(int shard, int64_t users, const std::string& owner_node, const std::string& adopted_by,
                     const std::string& status);

// Everything the report is computed from, so it can be built without a
// database. A registry error leaves `all` empty and sets `all_error`.
struct StatusInput {
  config::ClusterConfig self;
  std::string version;
  std::vector<ClusterNode> all;
  std::string all_error;    // non-empty: the registry could not be read
  std::vector<ClusterNode> live_workers;
  std::string live_error;   // non-empty: the live-node read failed
  std::vector<std::string> users;
};

// The report object (keys: mode, role, shard_index, shard_count, nodes,
// shards, warnings, failover; every key always written).
json::Value BuildStatus(const StatusInput& in);

// Reads the registry and the users and builds the report.
json::Value ClusterStatusReport(const config::ClusterConfig& self);

}  // namespace mq::cluster
