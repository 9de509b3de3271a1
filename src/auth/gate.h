// Admission to the IMAP password check of sign-in and re-authentication.
//
// A check can hang for as long as the operating system's connection attempt
// takes (a mail server that never answers). The gate lets at most `running`
// checks run at once and at most `waiting` more wait for a place; any caller
// beyond that is turned away at once, so hanging sign-ins can occupy only a
// bounded share of the server's workers. Each address has a share of its own
// as well (`key_running` running, `key_waiting` waiting): one address under
// attack fills its own share and leaves the rest to everyone else.
// Thread-safe.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace mq::auth {

class CheckGate {
 public:
  CheckGate(size_t running, size_t waiting, size_t key_running = 2, size_t key_waiting = 4)
      : max_running_(running), max_waiting_(waiting), key_running_(key_running), key_waiting_(key_waiting) {}
  CheckGate(const CheckGate&) = delete;
  CheckGate& operator=(const CheckGate&) = delete;

  // Holds one running place until destroyed.
  class Pass {
   public:
    Pass(CheckGate* g, std::string key) : g_(g), key_(std::move(key)) {}
    Pass(Pass&& o) noexcept : g_(o.g_), key_(std::move(o.key_)) { o.g_ = nullptr; }
    Pass& operator=(Pass&&) = delete;
    ~Pass() {
      if (g_) g_->leave(key_);
    }

   private:
    CheckGate* g_;
    std::string key_;
  };

  // A running place for a check of `key` (the address), after waiting for
  // one when all are taken; nullopt when the waiting room of the gate or of
  // that key is full as well.
  std::optional<Pass> enter(std::string_view key = {});

  size_t running() const;
  size_t waiting() const;

 private:
  struct Share {
    size_t running = 0, waiting = 0;
  };
  void leave(const std::string& key);

  const size_t max_running_, max_waiting_, key_running_, key_waiting_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  size_t running_ = 0, waiting_ = 0;
  std::map<std::string, Share, std::less<>> keys_;
};

// The gate of the process: 8 checks at once, 16 waiting; per address 2 and 4.
CheckGate& SigninGate();

// The answer when the gate turns a caller away.
inline constexpr const char* kSigninBusy = "Too many sign-in attempts, try again shortly";

}  // namespace mq::auth
