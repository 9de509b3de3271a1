/*
 * Keeps a table of running server processes and decides from it which one handles a given user.
 * StartHeartbeat writes this process's row and refreshes it from a background task, while the
 * readers turn the rows into ages, live nodes and a sorted list of shard indexes. IsMine hashes
 * the address to a home shard and looks that shard up in the list, so nodes that see the same rows
 * and declare the same count agree without talking to each other. Shared state is the settings and
 * a replaceable clock behind a mutex.
 */
#include "cluster/cluster.h"

#include <glib.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <set>

#include "auth/handlers.h"
#include "core/log.h"
#include "core/os.h"
#include "core/text.h"
#include "db/db.h"

namespace mq::cluster {

namespace {

using namespace std::chrono_literals;

config::ClusterConfig g_settings;

std::mutex g_clock_mu;
std::shared_ptr<Clock> g_clock;

// Hands out a shared_ptr copy, so a caller's clock stays alive even if SetClock replaces it
// meanwhile.
std::shared_ptr<Clock> clock_now() {
  std::lock_guard lk(g_clock_mu);
  return g_clock ? g_clock : system_clock();
}

// The database's "now" in each dialect.
constexpr const char* kUpsertMySQL =
    "INSERT INTO cluster_nodes (node_id, role, shard_index, shard_count, hostname, version, started_at, last_seen) "
    "VALUES (?, ?, ?, ?, ?, ?, ?, NOW(3)) "
    "ON DUPLICATE KEY UPDATE role = ?, shard_index = ?, shard_count = ?, hostname = ?, version = ?, "
    "started_at = ?, last_seen = NOW(3)";
// Both statements take thirteen parameters: seven for the inserted row and six for the update,
// which leaves out node_id. UpsertClusterNode binds one list for either, so the two must keep the
// same order.
constexpr const char* kUpsertSQLite =
    "INSERT INTO cluster_nodes (node_id, role, shard_index, shard_count, hostname, version, started_at, last_seen) "
    "VALUES (?, ?, ?, ?, ?, ?, ?, strftime('%Y-%m-%dT%H:%M:%SZ','now')) "
    "ON CONFLICT(node_id) DO UPDATE SET role = ?, shard_index = ?, shard_count = ?, hostname = ?, "
    "version = ?, started_at = ?, last_seen = strftime('%Y-%m-%dT%H:%M:%SZ','now')";

// AllClusterNodes scans these eight columns by position and reads an appended NOW(3) at index 8,
// so a change here must be matched there.
constexpr const char* kSelectColumns =
    "SELECT node_id, role, shard_index, shard_count, hostname, version, started_at, last_seen";

}  // namespace

void SetSettings(const config::ClusterConfig& cluster) { g_settings = cluster; }
void SetClock(std::shared_ptr<Clock> clock) {
  std::lock_guard lk(g_clock_mu);
  g_clock = std::move(clock);
}
const config::ClusterConfig& Settings() { return g_settings; }

std::string Hostname() {
  std::string h = os::hostname();
  return h.empty() ? "unknown" : h;
}

std::string NodeID(const config::Config& cfg) { return Hostname() + ":" + cfg.Port; }

Time ProcessStart() {
  // Set by the first call and fixed from then on; warn_if_id_taken needs a constant value to
  // recognise this process's own row.
  static const Time start = system_clock()->now().in_utc();
  return start;
}

int HomeShard(std::string_view email, int count) {
  if (count < 2) return 0;
  // Trim Unicode white space, then the Unicode lower-case mapping.
  const char* b = email.data();
  const char* e = email.data() + email.size();
  // The GLib calls below require valid UTF-8, so an address with broken bytes goes through the
  // text:: helpers instead.
  auto valid = g_utf8_validate(b, static_cast<gssize>(email.size()), nullptr);
  std::string key;
  if (valid) {
    while (b < e && g_unichar_isspace(g_utf8_get_char(b))) b = g_utf8_next_char(b);
    while (e > b) {
      const char* prev = g_utf8_find_prev_char(b, e);
      if (!prev || !g_unichar_isspace(g_utf8_get_char(prev))) break;
      e = prev;
    }
    gchar* lower = g_utf8_strdown(b, e - b);
    key = lower;
    g_free(lower);
  } else {
    key = text::to_lower(text::trim(email));
  }
  // The hash relies on the unsigned 32-bit product wrapping. An empty key leaves the start value,
  // so with count 4 it lands in shard 2166136261 % 4 = 1. Nodes must share this rule and the
  // trimming above, or they disagree about home shards.
  uint32_t h = 2166136261u;
  for (unsigned char c : key) {
    h ^= c;
    h *= 16777619u;
  }
  return static_cast<int>(h % static_cast<uint32_t>(count));
}

std::vector<int> ShardSetFromNodes(const std::vector<ClusterNode>& rows, int count) {
  // The set removes duplicates and sorts, and OwningShard needs that order for nodes to pick the
  // same adopter. With count 4, rows of index/count 2/4, 0/4, 2/4 and 1/3 give {0, 2}.
  std::set<int> seen;
  for (const auto& r : rows) {
    if (r.ShardCount == count && r.ShardIndex >= 0 && r.ShardIndex < count) seen.insert(r.ShardIndex);
  }
  return {seen.begin(), seen.end()};
}

std::optional<std::vector<int>> LiveShards(const config::ClusterConfig& cluster) {
  auto live = LiveClusterNodes();
  if (!live) return std::nullopt;
  return ShardSetFromNodes(live->workers, cluster.ShardCount);
}

std::optional<int> OwningShard(int home, const std::vector<int>& live) {
  if (std::find(live.begin(), live.end(), home) != live.end()) return home;
  if (live.empty()) return std::nullopt;
  // With live {0, 2} and home 3, 3 % 2 = 1, so live[1] = 2 adopts the shard. The empty test above
  // also keeps the modulo from dividing by zero.
  return live[static_cast<size_t>(home) % live.size()];
}

bool IsMineWith(std::string_view email, const config::ClusterConfig& cluster,
                const std::optional<std::vector<int>>& live) {
  if (cluster.Role != "all" && cluster.Role != "worker") return false;
  if (cluster.ShardCount < 2) return true;
  int home = HomeShard(email, cluster.ShardCount);
  if (!live) return cluster.ShardIndex == home;  // registry unreadable: own shard only
  // An empty list differs from nullopt: the registry was read and holds no live worker for this
  // count, so no one owns the user and the answer is false.
  auto owner = OwningShard(home, *live);
  return owner && *owner == cluster.ShardIndex;
}

bool IsMine(std::string_view email, const config::ClusterConfig& cluster) {
  // Repeats the tests of IsMineWith so that the registry is not queried when role or count already
  // settles the answer.
  if (cluster.Role != "all" && cluster.Role != "worker") return false;
  if (cluster.ShardCount < 2) return true;
  return IsMineWith(email, cluster, LiveShards(cluster));
}

bool IsMine(std::string_view email) { return IsMine(email, g_settings); }

Status UpsertClusterNode(const std::string& node_id, const std::string& role, int shard_index,
                         int shard_count, const std::string& hostname, const std::string& version,
                         const Time& started_at) {
  auto p = db::open_pool();
  if (!p) return fail(p.error());
  Time start = started_at.whole_seconds();
  auto r = (*p)->exec(db::is_sqlite() ? kUpsertSQLite : kUpsertMySQL,
                      {node_id, role, shard_index, shard_count, hostname, version, start, role, shard_index,
                       shard_count, hostname, version, start});
  if (!r) return fail(r.error());
  return ok();
}

void DeleteClusterNode(const std::string& node_id) {
  auto p = db::current();
  if (!p) return;
  (void)p->exec("DELETE FROM cluster_nodes WHERE node_id = ?", {node_id});
}

void PruneClusterNodes() {
  auto p = db::current();
  if (!p) return;
  if (db::is_sqlite()) {
    Time limit = clock_now()->now().in_utc().add(-std::chrono::hours(24));
    (void)p->exec("DELETE FROM cluster_nodes WHERE last_seen < ?", {limit.whole_seconds()});
  } else {
    (void)p->exec("DELETE FROM cluster_nodes WHERE last_seen < DATE_SUB(NOW(), INTERVAL 24 HOUR)");
  }
}

Result<std::vector<ClusterNode>> AllClusterNodes() {
  auto p = db::open_pool();
  if (!p) return fail(p.error());
  const bool sqlite = db::is_sqlite();
  std::string sql = kSelectColumns;
  if (!sqlite) sql += ", NOW(3)";
  sql += " FROM cluster_nodes ORDER BY shard_index ASC, node_id ASC";
  std::optional<Time> reference;
  // On SQLite one reference is taken before the loop, so the rows are aged against the same
  // instant. MySQL sends its own NOW(3) with the row, which keeps the nodes' clocks out of the
  // comparison.
  if (sqlite) reference = clock_now()->now();
  std::vector<ClusterNode> out;
  auto st = (*p)->each(sql, {}, [&](const db::Row& row) -> Status {
    ClusterNode n;
    auto s = row.scan(n.NodeID, n.Role, n.ShardIndex, n.ShardCount, n.Hostname, n.Version, n.StartedAt, n.LastSeen);
    if (!s) {
      log::printf("[cluster] scan cluster_nodes row: {}", s.error().message());
      return ok();
    }
    Time ref;
    if (reference) {
      ref = *reference;
    } else if (auto t = row.time(8)) {
      ref = *t;
    } else {
      ref = clock_now()->now();
    }
    // A last_seen slightly ahead of the reference gives a negative age, which is raised to 0 and
    // so counts as live. An age of exactly 30 is live too.
    double age = std::chrono::duration<double>(ref.utc - n.LastSeen.utc).count();
    n.Age = age < 0 ? 0 : age;
    n.Live = n.Age <= kLiveSeconds;
    out.push_back(std::move(n));
    return ok();
  });
  if (!st) return fail(st.error());
  return out;
}

Result<LiveNodes> LiveClusterNodes() {
  auto all = AllClusterNodes();
  if (!all) return fail(all.error());
  LiveNodes out;
  for (auto& n : *all) {
    if (!n.Live) continue;
    if (n.Role == "all" || n.Role == "worker") {
      out.workers.push_back(std::move(n));
    } else if (n.Role == "web") {
      out.web.push_back(std::move(n));
    }
  }
  return out;
}

namespace {

// Warns when the registry holds `id` as live with a start time other than
// `started` (and other than the one warned about last).
void warn_if_id_taken(const std::string& id, const Time& started, std::optional<Time>& warned) {
  // Must run before this process's own upsert, which overwrites started_at and with it the trace
  // of the other process. A failed read skips the check.
  auto all = AllClusterNodes();
  if (!all) return;
  for (const auto& n : *all) {
    if (n.NodeID != id || !n.Live) continue;
    if (n.StartedAt.utc == started.utc || (warned && warned->utc == n.StartedAt.utc)) return;
    warned = n.StartedAt;
    log::printf("[cluster] WARN node id {} is live with start time {}, this process started {}: another "
                "server uses the same id (set PORT to tell them apart)",
                id, rfc3339_seconds(n.StartedAt.in_utc()), rfc3339_seconds(started.in_utc()));
    return;
  }
}

}  // namespace

void StartHeartbeat(TaskRunner& runner, const config::Config& cfg, const config::ClusterConfig& cluster,
                    std::shared_ptr<Sleeper> sleeper) {
  if (cluster.Role != "web" && cluster.Role != "worker" && cluster.ShardCount <= 1) return;
  const std::string id = NodeID(cfg);
  const std::string role = cluster.Role;
  const std::string host = Hostname();
  const std::string version = auth::Version();
  const Time started = ProcessStart().whole_seconds();
  const int index = cluster.ShardIndex;
  const int count = cluster.ShardCount;
  // Shared with the task, so a start time reported by the check just below is not reported again
  // at each beat.
  auto warned = std::make_shared<std::optional<Time>>();
  warn_if_id_taken(id, started, *warned);
  if (auto s = UpsertClusterNode(id, role, index, count, host, version, started); !s) {
    log::printf("[cluster] initial registration failed: {}", s.error().message());
  }
  if (!sleeper) sleeper = real_sleeper();
  runner.spawn("cluster heartbeat", [id, role, host, version, started, index, count, sleeper,
                                     warned](std::stop_token stop) {
    // Three beats fit into the 30 s live limit, so one missed beat does not drop the node. The
    // loop ends when sleep_for returns false.
    while (sleeper->sleep_for(10s, stop)) {
      warn_if_id_taken(id, started, *warned);
      if (auto s = UpsertClusterNode(id, role, index, count, host, version, started); !s) {
        log::printf("[cluster] heartbeat failed: {}", s.error().message());
      }
    }
    // Removing the row lets other nodes adopt the shard at their next registry read instead of
    // after the 30 s limit.
    DeleteClusterNode(id);
  });
  log::printf("[cluster] node {} registered (role={} shard={}/{})", id, role, index, count);
}

}  // namespace mq::cluster
