/*
 * A caller takes a running place, sleeps until both the overall and its key's limit have room, or
 * is turned away; destroying the Pass calls leave, which returns the place and wakes the sleepers.
 */
#include "auth/gate.h"

namespace mq::auth {

std::optional<CheckGate::Pass> CheckGate::enter(std::string_view key) {
  std::unique_lock lock(mu_);
  auto it = keys_.find(key);
  if (it == keys_.end()) it = keys_.emplace(std::string(key), Share{}).first;
  Share& share = it->second;  // map nodes stay where they are
  auto free = [&] { return running_ < max_running_ && share.running < key_running_; };
  if (!free()) {
    // With two running and four waiting per key, the seventh simultaneous caller of one address is
    // refused.
    if (waiting_ >= max_waiting_ || share.waiting >= key_waiting_) {
      if (share.running == 0 && share.waiting == 0) keys_.erase(it);
      return std::nullopt;
    }
    ++waiting_;
    ++share.waiting;
    // The wait releases the lock; the raised waiting count stops leave from erasing the entry
    // `share` refers to.
    cv_.wait(lock, free);
    --waiting_;
    --share.waiting;
  }
  ++running_;
  ++share.running;
  return Pass(this, it->first);
}

void CheckGate::leave(const std::string& key) {
  {
    std::lock_guard lock(mu_);
    --running_;
    if (auto it = keys_.find(key); it != keys_.end()) {
      --it->second.running;
      if (it->second.running == 0 && it->second.waiting == 0) keys_.erase(it);
    }
  }
  // Waiters of other addresses may be the ones a place is free for.
  cv_.notify_all();
}

size_t CheckGate::running() const {
  std::lock_guard lock(mu_);
  return running_;
}

size_t CheckGate::waiting() const {
  std::lock_guard lock(mu_);
  return waiting_;
}

CheckGate& SigninGate() {
  static CheckGate gate(8, 16, 2, 4);
  return gate;
}

}  // namespace mq::auth
