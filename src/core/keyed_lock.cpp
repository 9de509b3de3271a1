/*
 * Keeps one map entry per key in use, all guarded by one mutex and sharing one condition variable.
 * Taking a key marks its entry held and hands out a Guard, whose release calls unlock().
 */
#include "core/keyed_lock.h"

namespace mq {

std::optional<KeyedLocks::Guard> KeyedLocks::lock(std::string_view key, std::stop_token stop) {
  std::unique_lock lk(mu_);
  auto it = entries_.find(key);
  if (it == entries_.end()) it = entries_.emplace(std::string(key), Entry{}).first;
  Entry& e = it->second;
  // Counting the waiter stops unlock() from erasing the entry, which keeps `e` and `it` usable
  // while the mutex is released in the wait.
  ++e.waiters;
  bool got = cv_.wait(lk, stop, [&] { return !e.held; });
  --e.waiters;
  if (!got) {
    if (!e.held && e.waiters == 0) entries_.erase(it);
    return std::nullopt;
  }
  e.held = true;
  return Guard(this, it->first);
}

std::optional<KeyedLocks::Guard> KeyedLocks::try_lock(std::string_view key) {
  std::lock_guard lk(mu_);
  auto it = entries_.find(key);
  if (it == entries_.end()) it = entries_.emplace(std::string(key), Entry{}).first;
  if (it->second.held) return std::nullopt;
  it->second.held = true;
  return Guard(this, it->first);
}

void KeyedLocks::unlock(const std::string& key) {
  {
    std::lock_guard lk(mu_);
    auto it = entries_.find(key);
    if (it == entries_.end()) return;
    it->second.held = false;
    if (it->second.waiters == 0) entries_.erase(it);
  }
  // Waiters for different keys share the variable, so waking just one might pick the wrong key.
  cv_.notify_all();
}

bool KeyedLocks::held(std::string_view key) const {
  std::lock_guard lk(mu_);
  auto it = entries_.find(key);
  return it != entries_.end() && it->second.held;
}

size_t KeyedLocks::size() const {
  std::lock_guard lk(mu_);
  return entries_.size();
}

}  // namespace mq
