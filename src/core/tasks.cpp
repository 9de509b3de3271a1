#include "core/tasks.h"

#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>

#include "core/crypto.h"
#include "core/log.h"

namespace mq {

struct TaskRunner::State {
  std::shared_ptr<Sleeper> sleeper;
  mutable std::mutex mu;
  std::condition_variable idle;
  std::stop_source stop;
  size_t running = 0;
  bool stopping = false;
};

TaskRunner::TaskRunner(std::shared_ptr<Sleeper> sleeper) : state_(std::make_shared<State>()) {
  state_->sleeper = sleeper ? std::move(sleeper) : real_sleeper();
}

TaskRunner::~TaskRunner() {
  {
    std::lock_guard lk(state_->mu);
    state_->stopping = true;
  }
  state_->stop.request_stop();
  std::unique_lock lk(state_->mu);
  if (!state_->idle.wait_for(lk, kDestroyLimit, [&] { return state_->running == 0; })) {
    log::printf("[task] {} task(s) still running at shutdown; not waiting longer", state_->running);
  }
}

bool TaskRunner::spawn(std::string name, std::function<void(std::stop_token)> fn) {
  auto st = state_;
  {
    std::lock_guard lk(st->mu);
    if (st->stopping) return false;
    ++st->running;
  }
  std::thread([st, name = std::move(name), fn = std::move(fn)]() mutable {
    try {
      fn(st->stop.get_token());
    } catch (const std::exception& e) {
      log::printf("[task] {} ended with an exception: {}", name, e.what());
    } catch (...) {
      log::printf("[task] {} ended with an unknown exception", name);
    }
    fn = nullptr;  // drop captured state before announcing the end
    // Whoever waits for the end may end the process before this thread has
    // finished exiting: its crypto state is freed here, not at its exit.
    crypto::release_thread_state();
    std::lock_guard lk(st->mu);
    if (--st->running == 0) st->idle.notify_all();
  }).detach();
  return true;
}

bool TaskRunner::every(std::string name, std::chrono::milliseconds interval,
                       std::function<void(std::stop_token)> fn, bool run_first) {
  auto sleeper = state_->sleeper;
  return spawn(name, [sleeper, interval, fn = std::move(fn), run_first, name](std::stop_token stop) {
    if (!run_first && !sleeper->sleep_for(interval, stop)) return;
    while (!stop.stop_requested()) {
      // A failed round is logged; the loop keeps its schedule.
      try {
        fn(stop);
      } catch (const std::exception& e) {
        log::printf("[task] {} failed: {}", name, e.what());
      } catch (...) {
        log::printf("[task] {} failed with an unknown exception", name);
      }
      if (!sleeper->sleep_for(interval, stop)) return;
    }
  });
}

bool TaskRunner::stop(std::chrono::milliseconds limit) {
  {
    std::lock_guard lk(state_->mu);
    state_->stopping = true;
  }
  state_->stop.request_stop();
  return wait_idle(limit);
}

bool TaskRunner::wait_idle(std::chrono::milliseconds limit) {
  std::unique_lock lk(state_->mu);
  return state_->idle.wait_for(lk, limit, [&] { return state_->running == 0; });
}

size_t TaskRunner::running() const {
  std::lock_guard lk(state_->mu);
  return state_->running;
}

bool TaskRunner::stopping() const {
  std::lock_guard lk(state_->mu);
  return state_->stopping;
}

}  // namespace mq
