/*
 * Compares the mail accounts that should have an IDLE loop here with those that have one, then
 * stops the surplus and starts what is lacking. StartOwnershipReconciler schedules
 * reconcileOwnership, which first takes its dependencies from current_seams. The installed seams
 * are shared state behind a mutex, and a pass works on its own copy of them.
 */
#include "sync/ownership.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

#include "accounts/users.h"
#include "cluster/cluster.h"
#include "core/log.h"
#include "mail/sync_state.h"

namespace mq::sync {

namespace ownership_detail {

std::mutex g_seams_mu;
OwnershipSeams& seams_slot() {
  static OwnershipSeams s;
  return s;
}

// The seams in force, with the defaults filled in.
OwnershipSeams current_seams() {
  // The defaults go into this copy, not the shared slot, so the next pass finds the member empty
  // again and rereads the registry. Filling them after the lock is released also keeps the mutex
  // free during that read.
  OwnershipSeams s;
  {
    std::lock_guard lk(g_seams_mu);
    s = seams_slot();
  }
  if (!s.is_mine) {
    // The registry is read once per pass, not once per user.
    const config::ClusterConfig node = cluster::Settings();
    // Stays empty for other roles or below two shards. The lambda holds node and live by value
    // because it outlives this function.
    std::optional<std::vector<int>> live;
    if ((node.Role == "all" || node.Role == "worker") && node.ShardCount >= 2) live = cluster::LiveShards(node);
    s.is_mine = [node, live](const std::string& email) { return cluster::IsMineWith(email, node, live); };
  }
  if (!s.start) s.start = SpawnPollingLoop;
  if (!s.clock) s.clock = system_clock();
  return s;
}

}  // namespace ownership_detail

void SetOwnershipSeams(OwnershipSeams seams) {
  std::lock_guard lk(ownership_detail::g_seams_mu);
  ownership_detail::seams_slot() = std::move(seams);
}

Time RefusalRetryAt(const LoginRefusal& r) {
  // One attempt waits 1 minute, three wait 4. Six double up to 32, which the final min cuts to 30.
  // Stopping the loop at the maximum keeps a large count from overflowing the wait.
  std::chrono::minutes wait = kRefusalFirstWait;
  for (int i = 1; i < r.Attempts && wait < kRefusalMaxWait; ++i) wait *= 2;
  return r.At.add(std::min(wait, std::chrono::minutes(kRefusalMaxWait)));
}

void reconcileOwnership(const config::Config& cfg) {
  const OwnershipSeams seams = ownership_detail::current_seams();
  auto users = accounts::GetAllUsers();
  if (!users) {
    log::printf("[sync] reconciler: {}", users.error().message());
    return;
  }
  std::map<std::string, std::string> desired;  // address -> password
  for (const auto& u : *users) {
    if (!seams.is_mine(u.Email)) continue;
    auto states = mail::GetSyncState(u.Email);
    // A failed state read is treated like having no rows: the user stays out of `desired`.
    if (!states || states->empty()) continue;
    auto password = cfg.DecryptPassword(u.EncryptedPassword);
    if (!password) continue;
    desired.emplace(u.Email, std::move(*password));
  }

  const std::vector<std::string> running = RunningIdleUsers();
  // Taken before the stops, so a desired loop that ends during this pass is started by a later
  // one.
  const std::set<std::string> was_running(running.begin(), running.end());
  for (const auto& email : running) {
    if (desired.contains(email)) continue;
    if (stopIdleLoop(email, kReconcileStopWait))
      log::printf("[sync] reconciler: stopped IDLE for {} (no longer owned here)", email);
  }

  const Time now = seams.clock->now();
  for (const auto& [email, password] : desired) {
    if (was_running.contains(email)) continue;
    // A password the server refused is not tried every pass: a failed
    // login each time locks accounts or blocks this host on many servers.
    if (auto refused = GetLoginRefusal(email);
        refused && refused->Password == PasswordFingerprint(password) && now < RefusalRetryAt(*refused))
      continue;
    seams.start(email, password, cfg);
    log::printf("[sync] reconciler: started IDLE for {} (effectively owned)", email);
  }
}

void StartOwnershipReconciler(TaskRunner& runner, const config::Config& cfg, const config::ClusterConfig& cluster) {
  // `cluster` decides here whether to schedule at all; the passes read the cluster settings anew
  // by default.
  if (cluster.Role != "all" && cluster.Role != "worker") return;
  if (cluster.ShardCount <= 1) return;
  const config::Config* c = &cfg;
  runner.every(
      "ownership reconciler", kReconcileInterval, [c](std::stop_token) { reconcileOwnership(*c); }, false);
  log::printf("[sync] cluster ownership reconciler active (shard {}/{})", cluster.ShardIndex, cluster.ShardCount);
}

}  // namespace mq::sync
