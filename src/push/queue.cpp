#include "push/queue.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

#include "core/log.h"
#include "push/notify.h"

namespace mq::push {

namespace queue_detail {
constexpr std::chrono::seconds kDropLogEvery{60};
}

// Held by shared_ptr from the Queue and from every worker, so a worker may finish after its Queue
// is gone. The runner is only a reference and has to live longer.
struct Queue::State {
  State(TaskRunner& t, size_t l, size_t w, std::shared_ptr<Clock> c)
      : tasks(t), limit(l), max_workers(w == 0 ? 1 : w), clock(std::move(c)) {}

  TaskRunner& tasks;
  const size_t limit;
  const size_t max_workers;
  const std::shared_ptr<Clock> clock;

  mutable std::mutex mu;
  std::condition_variable idle;
  std::deque<std::function<void()>> jobs;
  size_t running = 0;  // workers started and not yet ended
  uint64_t dropped = 0;
  uint64_t unlogged = 0;
  std::optional<Time> last_log;

  // One worker: takes pushes until the queue is empty or the runner stops.
  static void work(const std::shared_ptr<State>& self, const std::stop_token& stop) {
    std::unique_lock lk(self->mu);
    // The empty check and the decrement of running below happen under one hold of the lock. An
    // offer therefore either adds its job while this worker will still look, or sees the lower
    // count and starts another.
    while (!stop.stop_requested() && !self->jobs.empty()) {
      auto job = std::move(self->jobs.front());
      self->jobs.pop_front();
      // Unlocked while the push runs, so a slow one holds up neither offer nor the other workers.
      lk.unlock();
      job();
      job = nullptr;  // its captures go before the lock is taken again
      lk.lock();
    }
    if (stop.stop_requested()) self->jobs.clear();
    --self->running;
    if (self->running == 0) self->idle.notify_all();
  }
};

Queue::Queue(TaskRunner& tasks, size_t limit, size_t workers, std::shared_ptr<Clock> clock)
    : state_(std::make_shared<State>(tasks, limit, workers, std::move(clock))) {}

bool Queue::offer(std::function<void()> push) {
  auto& s = *state_;
  std::unique_lock lk(s.mu);
  // Counts waiting jobs only; with the default limits 20000 can wait while 8 more are being run.
  if (s.jobs.size() >= s.limit) {
    ++s.dropped;
    ++s.unlogged;
    const Time now = s.clock->now();
    // With drops at 0, 10 and 61 seconds, the first logs 1, the second is silent and the third
    // logs 2.
    if (s.last_log && now < s.last_log->add(queue_detail::kDropLogEvery)) return false;
    const uint64_t n = s.unlogged;
    s.unlogged = 0;
    s.last_log = now;
    lk.unlock();
    log::printf("[push] chat queue full: dropped {} pushes", n);
    return false;
  }
  s.jobs.push_back(std::move(push));
  if (s.running >= s.max_workers) return true;
  // Counted before the lock is released, so concurrent offers cannot start more than max_workers;
  // a failed spawn takes it back.
  ++s.running;
  lk.unlock();
  auto self = state_;
  if (s.tasks.spawn("push queue", [self](std::stop_token stop) { State::work(self, stop); })) return true;
  // The runner is stopping: nothing will send what waits.
  lk.lock();
  --s.running;
  // With no worker left, waiting jobs would keep wait_idle from ever succeeding.
  if (s.running == 0) {
    s.jobs.clear();
    s.idle.notify_all();
  }
  return false;
}

uint64_t Queue::dropped() const {
  std::lock_guard lk(state_->mu);
  return state_->dropped;
}

size_t Queue::pending() const {
  std::lock_guard lk(state_->mu);
  return state_->jobs.size();
}

size_t Queue::workers() const {
  std::lock_guard lk(state_->mu);
  return state_->running;
}

bool Queue::wait_idle(std::chrono::milliseconds limit) {
  std::unique_lock lk(state_->mu);
  return state_->idle.wait_for(lk, limit, [&] { return state_->running == 0 && state_->jobs.empty(); });
}

Queue& Pushes() {
  static Queue* queue = new Queue(Tasks());
  return *queue;
}

namespace queue_detail {
std::mutex entry_mu;
Entry& entry() {
  static Entry* e = new Entry();
  return *e;
}
}  // namespace queue_detail

void SetEntry(Entry entry) {
  std::lock_guard lk(queue_detail::entry_mu);
  queue_detail::entry() = std::move(entry);
}

void Submit(const Notice& notice, std::function<void()> deliver) {
  Entry standIn;
  {
    std::lock_guard lk(queue_detail::entry_mu);
    standIn = queue_detail::entry();
  }
  if (standIn) return standIn(notice);
  if (deliver) Pushes().offer(std::move(deliver));
}

}  // namespace mq::push
