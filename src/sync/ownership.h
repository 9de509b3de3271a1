// The IDLE ownership reconciler: on a node of a sharded deployment, keeps
// the IDLE loops of this process (idle.h) in line with the users the node
// owns (cluster::IsMine), which changes as nodes come and go.
//
// One pass (reconcileOwnership):
//   1. Every user (GetAllUsers); a failed list logs
//      "[sync] reconciler: <error>" and the pass changes nothing.
//   2. Desired: the users this node owns, with at least one sync_state row
//      and a stored password that decrypts. Anyone else is silently left
//      out (and so stopped when running here).
//   3. Running: RunningIdleUsers().
//   4. Each running address not desired is stopped, one after the other,
//      waiting up to 5 s each; a loop that ended in that time logs
//      "[sync] reconciler: stopped IDLE for <email> (no longer owned here)".
//   5. Each desired address not running is started (the starter seam; a
//      task of IdleTasks by default) and logs
//      "[sync] reconciler: started IDLE for <email> (effectively owned)",
//      unless the server refused the address's loop with this same password
//      (LoginRefusal): then it waits 1, 2, 4 ... up to 30 minutes after the
//      last refusal, doubling with each refusal in a row. A changed stored
//      password starts at once.
// Addresses are compared exactly as stored.
//
// The reconciler keeps no state of its own between passes. Passes run on one
// task of the application's runner and never overlap.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "config/config.h"
#include "core/tasks.h"
#include "core/time.h"
#include "sync/idle.h"

namespace mq::sync {

// The world the reconciler acts on; tests install their own
// (SetOwnershipSeams). An empty member keeps its default.
struct OwnershipSeams {
  // Whether this node owns the address (default cluster::IsMine).
  std::function<bool(const std::string& email)> is_mine;
  // Starts the address's loop without waiting for it (default
  // SpawnPollingLoop).
  std::function<void(const std::string& email, const std::string& password, const config::Config& cfg)> start;
  // Compared with the refusal times (default: the system clock).
  std::shared_ptr<Clock> clock;
};
void SetOwnershipSeams(OwnershipSeams seams);

// Time between passes.
inline constexpr std::chrono::seconds kReconcileInterval{10};
// How long a pass waits for each loop it stops.
inline constexpr std::chrono::seconds kReconcileStopWait{5};
// Wait after the first refusal of a password, and the most it doubles to.
inline constexpr std::chrono::minutes kRefusalFirstWait{1};
inline constexpr std::chrono::minutes kRefusalMaxWait{30};

// When a desired address with this refusal record may be started again.
Time RefusalRetryAt(const LoginRefusal& r);

// One pass. Thread-safe, but meant to run on one task at a time.
void reconcileOwnership(const config::Config& cfg);

// On a node of role "all" or "worker" with more than one shard: runs a pass
// every 10 s (the first 10 s after the start) as a task of `runner` until the
// runner stops, and logs
// "[sync] cluster ownership reconciler active (shard <index>/<count>)".
// Otherwise does nothing. `cfg` must outlive the runner's task.
void StartOwnershipReconciler(TaskRunner& runner, const config::Config& cfg, const config::ClusterConfig& cluster);

}  // namespace mq::sync
