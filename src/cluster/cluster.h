// Cluster membership and shard ownership.
//
// Several server processes (nodes) may share one database. Each node has a
// role ("all", "web" or "worker") and a shard index and count from its
// settings (server::Cluster()). Nodes announce themselves in the registry
// table `cluster_nodes` by a heartbeat every 10 s; a node is live while its
// last heartbeat is at most 30 s old. Users are divided into shards by a
// hash of their address; IsMine tells this node whether it keeps a user's
// mailbox in step: the home shard when a live worker holds it, otherwise the
// live shard that adopts it. A single node with the default settings writes
// no registry row and owns every user.
//
// Every function reads the process-wide pool at each call and is
// thread-safe; none keeps state of its own.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "core/result.h"
#include "core/tasks.h"
#include "core/time.h"

namespace mq::cluster {

// One registry row as read.
struct ClusterNode {
  std::string NodeID;
  std::string Role;
  int ShardIndex = 0;
  int ShardCount = 0;
  std::string Hostname;
  std::string Version;
  Time StartedAt;
  Time LastSeen;
  double Age = 0;     // seconds since LastSeen, never below 0
  bool Live = false;  // Age <= 30
};

// Seconds after its last heartbeat a node still counts as live.
inline constexpr double kLiveSeconds = 30;

// The host name, ":" and cfg.Port (the server start puts the port it
// listens on there when no PORT setting was given). "unknown" stands for an
// empty host name.
std::string NodeID(const config::Config& cfg);

// The machine's host name, "unknown" when the system gives none.
std::string Hostname();

// The time this process started (taken once, kept for the process's life).
Time ProcessStart();

// Registers this node and keeps it registered: unless the role is "web" or
// "worker" or the shard count is above 1, does nothing. Otherwise registers
// at once, then every 10 s as a task of `runner`; when the runner stops, the
// task deletes the node's row and ends. Returns at once. Finding its id
// live with another start time (a second server with the same id) logs a
// warning naming both start times, once per other start time.
void StartHeartbeat(TaskRunner& runner, const config::Config& cfg,
                    const config::ClusterConfig& cluster,
                    std::shared_ptr<Sleeper> sleeper = real_sleeper());

// The user's home shard: 0 when count < 2; otherwise 32-bit FNV-1a over the
// trimmed, Unicode lower-cased address, modulo count.
int HomeShard(std::string_view email, int count);

// The distinct shard indexes (ascending) of rows declaring `count` shards
// whose index lies in 0..count-1.
std::vector<int> ShardSetFromNodes(const std::vector<ClusterNode>& rows, int count);

// Shard indexes held by live workers declaring this node's shard count;
// nullopt when the registry could not be read.
std::optional<std::vector<int>> LiveShards(const config::ClusterConfig& cluster);

// Whether this node owns the user (keeps the mailbox in step).
bool IsMine(std::string_view email, const config::ClusterConfig& cluster);
// The same with the process-wide settings.
bool IsMine(std::string_view email);
// IsMine with the live shard list already read (LiveShards(cluster), which
// it is not asked for when the role or count make it moot): the same answer
// for that registry state, so that a pass over many users reads the registry
// once.
bool IsMineWith(std::string_view email, const config::ClusterConfig& cluster,
                const std::optional<std::vector<int>>& live);

// The process-wide cluster settings: stored once at start-up, before any
// background work, and read-only afterwards.
void SetSettings(const config::ClusterConfig& cluster);
const config::ClusterConfig& Settings();

// The clock the registry's SQLite reference time and prune limit read
// (nullptr: the system clock). MariaDB/MySQL use the server's NOW(3).
void SetClock(std::shared_ptr<Clock> clock);

// The owning shard of `home` given the ascending live shard list: itself
// when live, else the live shard at position home % size; nullopt when the
// list is empty.
std::optional<int> OwningShard(int home, const std::vector<int>& live);

// ---- registry ----
// Inserts or refreshes the node's row; last_seen is the database's now.
Status UpsertClusterNode(const std::string& node_id, const std::string& role, int shard_index,
                         int shard_count, const std::string& hostname, const std::string& version,
                         const Time& started_at);
// Errors are ignored.
void DeleteClusterNode(const std::string& node_id);
// Deletes rows silent for 24 hours; errors are ignored.
void PruneClusterNodes();
// Every row, ordered by shard index then node id, with age and liveness.
// An unreadable row is logged and skipped; an error met while iterating is
// returned (the rows read so far are lost with it).
Result<std::vector<ClusterNode>> AllClusterNodes();

struct LiveNodes {
  std::vector<ClusterNode> workers;  // live rows of role "all" or "worker"
  std::vector<ClusterNode> web;      // live rows of role "web"
};
Result<LiveNodes> LiveClusterNodes();

}  // namespace mq::cluster
