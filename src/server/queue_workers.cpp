/*
 * Runs a queue's rounds one at a time on a background task until the parent token, the runner's
 * token or Stop ends it. All three feed one stop source in a shared block that the task co-owns,
 * together with the flag and condition variable Stop waits on. The factories and loops further
 * down bind this, or a plain periodic task, to Services. Their callbacks hold Services by
 * reference, so it must outlive the tasks.
 */
#include "server/queue_workers.h"

#include <fmt/format.h>

#include "core/log.h"
#include "db/switch.h"

namespace mq::server {

using namespace std::chrono_literals;

QueueWorker::QueueWorker(Spec spec, std::shared_ptr<Sleeper> sleeper)
    : spec_(std::move(spec)), sleeper_(std::move(sleeper)), shared_(std::make_shared<Shared>()) {}

// Only detaches from the parent token; it neither stops the loop nor waits for it. Call Stop first
// when the loop must have ended. The task uses its own copies of the spec, the sleeper and the
// shared block, not this object.
QueueWorker::~QueueWorker() { link_.reset(); }

void QueueWorker::Start(std::stop_token parent, TaskRunner& runner) {
  auto shared = shared_;
  {
    std::lock_guard lock(shared->mu);
    if (shared->started) return;
    // From here on Stop waits for `done`, so it has to be set at the end of the task or, if no
    // task was spawned, by Start itself.
    shared->started = true;
  }
  // If the parent is already stopped, the callback runs right here in the constructor. The
  // leftovers are still requeued, but the loop then runs no round.
  link_ = std::make_unique<std::stop_callback<std::function<void()>>>(
      parent, std::function<void()>([shared] { shared->source.request_stop(); }));

  // Requeueing finishes before the task exists, so it cannot take back a job that this worker's
  // own rounds have just claimed. A failure is logged and the worker starts all the same.
  if (spec_.requeue) {
    auto n = spec_.requeue();
    if (!n) {
      log::line(fmt::format(fmt::runtime(spec_.requeue_failed_format), n.error().message()));
    } else if (*n > 0) {
      log::line(fmt::format(fmt::runtime(spec_.requeued_format), *n));
    }
  }

  auto spec = spec_;
  auto sleeper = sleeper_;
  bool spawned = runner.spawn(spec_.tag + " worker", [shared, spec, sleeper](std::stop_token runner_stop) {
    // Local to the task, so it is unregistered from the runner's token when the task ends.
    std::stop_callback also(runner_stop, [shared] { shared->source.request_stop(); });
    auto own = shared->source.get_token();
    // With a delay of 0 the sleeper is not called and the first round follows at once. If the
    // sleep is cut short, `waited` is false and no round runs.
    bool waited = spec.first_delay.count() <= 0 || sleeper->sleep_for(spec.first_delay, own);
    // The pause counts from the end of a round: with a 500 ms interval, a round that starts at 0 s
    // and takes 2 s is followed by the next at about 2.5 s.
    while (waited && !own.stop_requested()) {
      if (spec.round) spec.round(own);
      // A fixed wait after each round: ticks never pile up behind a long
      // round, so rounds run one after another, at most one per tick.
      if (own.stop_requested() || !sleeper->sleep_for(spec.interval, own)) break;
    }
    log::printf("[{}] worker shutting down", spec.tag);
    // Setting the flag under the mutex keeps Stop from missing the wake-up between its test and
    // its wait.
    std::lock_guard lock(shared->mu);
    shared->done = true;
    shared->cv.notify_all();
  });
  // No task will ever signal, so completion is marked here; otherwise Stop would wait out its
  // whole limit.
  if (!spawned) {
    std::lock_guard lock(shared->mu);
    shared->done = true;
    shared->cv.notify_all();
  }
}

bool QueueWorker::Stop(std::chrono::milliseconds limit) {
  shared_->source.request_stop();
  bool in_time;
  {
    std::unique_lock lock(shared_->mu);
    // A worker that was never started counts as stopped. The predicate is tested before waiting,
    // so repeated calls after the end return at once. After a timeout the stop request stands, and
    // the loop ends once its current round returns.
    in_time = !shared_->started || shared_->cv.wait_for(lock, limit, [this] { return shared_->done; });
  }
  if (in_time) {
    log::printf("[{}] worker stopped gracefully", spec_.tag);
  } else {
    log::printf("[{}] worker stop timed out after {}", spec_.tag, format_duration(limit));
  }
  return in_time;
}

std::unique_ptr<QueueWorker> NewOutboxWorker(Services& services, std::shared_ptr<Sleeper> sleeper) {
  QueueWorker::Spec s;
  s.tag = "outbox";
  s.requeued_format = "[outbox] requeued {} orphaned jobs from previous run";
  s.requeue_failed_format = "[outbox] failed to requeue orphaned jobs: {}";
  s.requeue = [&services] { return services.RequeueOrphanedJobs(); };
  s.interval = std::chrono::milliseconds(500);
  // While a database move runs the queue is not read at all; jobs wait.
  s.round = [&services](std::stop_token st) {
    if (db::InMaintenance()) return;
    services.OutboxRound(st);
  };
  return std::make_unique<QueueWorker>(std::move(s), std::move(sleeper));
}

std::unique_ptr<QueueWorker> NewSchedulerWorker(Services& services, std::shared_ptr<Sleeper> sleeper) {
  QueueWorker::Spec s;
  s.tag = "scheduler";
  s.requeued_format = "[scheduler] requeued {} stale scheduled emails";
  s.requeue_failed_format = "[scheduler] failed to requeue stale jobs: {}";
  s.requeue = [&services] { return services.RequeueStaleScheduled(); };
  s.interval = std::chrono::seconds(10);
  s.first_delay = std::chrono::seconds(10);
  s.round = [&services](std::stop_token st) {
    // A skipped round still waits the interval, so sending resumes at most about 10 s after the
    // database move ends.
    if (db::InMaintenance()) return;
    services.SchedulerRound(st);
  };
  return std::make_unique<QueueWorker>(std::move(s), std::move(sleeper));
}

void StartOutboxCleanupLoop(TaskRunner& runner, Services& services, int days) {
  runner.every("outbox cleanup", 24h, [&services, days](std::stop_token) {
    auto n = services.CleanupOldOutboxJobs(days);
    if (!n) {
      log::printf("[outbox] cleanup error: {}", n.error().message());
    } else if (*n > 0) {
      log::printf("[outbox] cleaned up {} old completed jobs", *n);
    }
  }, /*run_first=*/false);
}

void StartSchedulerCleanupLoop(TaskRunner& runner, Services& services, int days) {
  runner.every("scheduler cleanup", 24h, [&services, days](std::stop_token) {
    auto n = services.CleanupOldScheduledEmails(days);
    if (!n) {
      log::printf("[scheduler] cleanup error: {}", n.error().message());
    } else if (*n > 0) {
      log::printf("[scheduler] cleaned up {} old scheduled emails", *n);
    }
  }, /*run_first=*/false);
}

// The three steps share one task and run one after another, so a slow step delays those behind it.
void StartMaintenanceLoop(TaskRunner& runner, Services& services) {
  runner.every("maintenance", 300s, [&services](std::stop_token) {
    services.CleanExpiredChallenges();
    services.CleanupRelay();
    services.PruneClusterNodes();
  }, /*run_first=*/false);
}

}  // namespace mq::server
