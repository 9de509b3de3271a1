// A set of mutexes named by text keys, made on first use and dropped when
// no one holds or waits for them: one lock per user for message ingestion,
// one per message for body storage, and the like.
//
//   static KeyedLocks ingest;
//   auto guard = ingest.lock(email, stop);   // empty when stop was requested
//   if (!guard) return;                      // ... work while it lives
//
// Not re-entrant: a thread that locks a key it already holds waits forever.
// Waiters are woken in no particular order. Thread-safe.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

namespace mq {

class KeyedLocks {
 public:
  // Holds one key until destroyed (or release()d). Movable, not copyable.
  class Guard {
   public:
    Guard() = default;
    Guard(Guard&& o) noexcept : owner_(o.owner_), key_(std::move(o.key_)) { o.owner_ = nullptr; }
    Guard& operator=(Guard&& o) noexcept {
      if (this != &o) {
        release();
        owner_ = o.owner_;
        key_ = std::move(o.key_);
        o.owner_ = nullptr;
      }
      return *this;
    }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() { release(); }

    void release() {
      if (owner_ != nullptr) owner_->unlock(key_);
      owner_ = nullptr;
    }
    bool holds() const { return owner_ != nullptr; }
    const std::string& key() const { return key_; }

   private:
    friend class KeyedLocks;
    Guard(KeyedLocks* owner, std::string key) : owner_(owner), key_(std::move(key)) {}
    KeyedLocks* owner_ = nullptr;
    std::string key_;
  };

  KeyedLocks() = default;
  KeyedLocks(const KeyedLocks&) = delete;
  KeyedLocks& operator=(const KeyedLocks&) = delete;

  // Waits until the key is free and takes it; nullopt when `stop` is
  // requested first.
  std::optional<Guard> lock(std::string_view key, std::stop_token stop = {});
  // Takes the key only when it is free now.
  std::optional<Guard> try_lock(std::string_view key);

  // Whether someone holds the key now (for tests and diagnostics).
  bool held(std::string_view key) const;
  // Number of keys held or waited for.
  size_t size() const;

 private:
  struct Entry {
    bool held = false;
    size_t waiters = 0;
  };
  void unlock(const std::string& key);

  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  std::map<std::string, Entry, std::less<>> entries_;
};

}  // namespace mq
