// Admission to the IMAP password check of sign-in and re-authentication.
//
// A check can hang for as long as the operating system's connection attempt
// takes (a mail server that never answers). The gate lets at most `running`
// checks run at once and at most `waiting` more wait for a place; any caller
// beyond that is turned away at once, so hanging sign-ins can occupy only a
// bounded share of the server's workers. Thread-safe.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>

namespace mq::auth {

class CheckGate {
 public:
  CheckGate(size_t running, size_t waiting) : max_running_(running), max_waiting_(waiting) {}
  CheckGate(const CheckGate&) = delete;
  CheckGate& operator=(const CheckGate&) = delete;

  // Holds one running place until destroyed.
  class Pass {
   public:
    explicit Pass(CheckGate* g) : g_(g) {}
    Pass(Pass&& o) noexcept : g_(o.g_) { o.g_ = nullptr; }
    Pass& operator=(Pass&&) = delete;
    ~Pass() {
      if (g_) g_->leave();
    }

   private:
    CheckGate* g_;
  };

  // A running place, after waiting for one when all are taken; nullopt when
  // the waiting room is full as well.
  std::optional<Pass> enter();

  size_t running() const;
  size_t waiting() const;

 private:
  void leave();

  const size_t max_running_, max_waiting_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  size_t running_ = 0, waiting_ = 0;
};

// The gate of the process: 8 checks at once, 16 waiting.
CheckGate& SigninGate();

// The answer when the gate turns a caller away.
inline constexpr const char* kSigninBusy = "Too many sign-in attempts, try again shortly";

}  // namespace mq::auth
