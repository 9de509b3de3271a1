// Lifecycles of the background workers: the two queue workers (IMAP jobs,
// scheduled mail), their clean-up loops and the maintenance loop. The work
// of one round comes from Services; the lifecycles are fixed here.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>

#include "core/result.h"
#include "core/tasks.h"
#include "server/services.h"

namespace mq::server {

// A queue worker with its own cancellable context and a completion signal.
// Thread-safe; Start once, Stop any number of times.
class QueueWorker {
 public:
  struct Spec {
    std::string tag;                // "outbox" or "scheduler"
    std::string requeued_format;    // "[outbox] requeued {} orphaned jobs from previous run"
    std::string requeue_failed_format;  // "[outbox] failed to requeue orphaned jobs: {}"
    std::function<Result<int64_t>()> requeue;
    std::function<void(std::stop_token)> round;
    std::chrono::milliseconds interval{5000};  // wait between rounds (the outbox: 500 ms)
    std::chrono::milliseconds first_delay{0};  // wait before the first round (0: at once)
  };

  QueueWorker(Spec spec, std::shared_ptr<Sleeper> sleeper);
  ~QueueWorker();

  // Derives the worker's context from `parent` (a stop there stops the
  // worker), requeues leftovers and starts the loop on `runner`. The loop
  // waits `first_delay` (when set), runs a round, waits `interval` through
  // the sleeper, and so on; when its
  // context ends it logs "[<tag>] worker shutting down" and signals Stop.
  void Start(std::stop_token parent, TaskRunner& runner);
  // Cancels the worker's context and waits for the loop to end or `limit`;
  // true when it ended in time. Logs "[<tag>] worker stopped gracefully" or
  // "[<tag>] worker stop timed out after <limit>".
  bool Stop(std::chrono::milliseconds limit);

 private:
  Spec spec_;
  std::shared_ptr<Sleeper> sleeper_;
  struct Shared {
    std::stop_source source;
    std::mutex mu;
    std::condition_variable cv;
    bool started = false;
    bool done = false;
  };
  std::shared_ptr<Shared> shared_;
  std::unique_ptr<std::stop_callback<std::function<void()>>> link_;
};

// The IMAP job worker and the scheduled-send worker over `services`. The
// scheduled-send worker runs a round every 10 s, the first 10 s after Start.
std::unique_ptr<QueueWorker> NewOutboxWorker(Services& services, std::shared_ptr<Sleeper> sleeper);
std::unique_ptr<QueueWorker> NewSchedulerWorker(Services& services, std::shared_ptr<Sleeper> sleeper);

// Clean-up loops: every 24 hours, the first run 24 hours after start.
void StartOutboxCleanupLoop(TaskRunner& runner, Services& services, int days);
void StartSchedulerCleanupLoop(TaskRunner& runner, Services& services, int days);

// Every 300 seconds (first tick after 300 s): expired sign-in challenges,
// old relay rows, stale node rows; results ignored.
void StartMaintenanceLoop(TaskRunner& runner, Services& services);

}  // namespace mq::server
