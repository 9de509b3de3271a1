/*
 * Runs queued jobs on a fixed set of threads. Each thread stays in Loop, sleeping on cv_ until
 * Post adds a job or the destructor sets stopping_; mu_ guards both the queue and that flag.
 */
#include "webview/pool.h"

#include <exception>

#include "core/log.h"

namespace mq::webview {

WorkerPool::WorkerPool(size_t threads) {
  threads_.reserve(threads);
  for (size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { Loop(); });
}

WorkerPool::~WorkerPool() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  for (auto& t : threads_) t.join();
}

void WorkerPool::Post(std::function<void()> fn) {
  {
    std::lock_guard lock(mu_);
    if (stopping_) return;
    jobs_.push_back(std::move(fn));
  }
  cv_.notify_one();
}

void WorkerPool::Loop() {
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
      // An empty queue here means stopping_ is set, so workers leave only once the queue has
      // drained.
      if (jobs_.empty()) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    // The lock is released by now, so jobs run in parallel and may call Post themselves.
    try {
      job();
    } catch (const std::exception& e) {
      log::printf("[desktop] worker job failed: {}", e.what());
    } catch (...) {
      log::line("[desktop] worker job failed");
    }
  }
}

}  // namespace mq::webview
