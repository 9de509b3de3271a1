#include "auth/gate.h"

namespace mq::auth {

std::optional<CheckGate::Pass> CheckGate::enter() {
  std::unique_lock lock(mu_);
  if (running_ >= max_running_) {
    if (waiting_ >= max_waiting_) return std::nullopt;
    ++waiting_;
    cv_.wait(lock, [this] { return running_ < max_running_; });
    --waiting_;
  }
  ++running_;
  return Pass(this);
}

void CheckGate::leave() {
  {
    std::lock_guard lock(mu_);
    --running_;
  }
  cv_.notify_one();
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
  static CheckGate gate(8, 16);
  return gate;
}

}  // namespace mq::auth
