/*
 * Keeps logged-in IMAP clients waiting in one process-wide map and lends each to a single borrower
 * at a time. Borrowing moves the client out of the map, so a lent connection belongs to the caller
 * until it is offered back or logged out. WithConnection does both ends itself around a callback,
 * while job code takes and returns in two separate calls with the same credentials. Dropping and
 * sweeping collect clients under the mutex and log them out after releasing it, since a logout
 * talks to the server.
 */
#include "sync/conn_cache.h"

#include <atomic>
#include <map>
#include <mutex>
#include <vector>

#include "core/crypto.h"
#include "core/tasks.h"
#include "sync/sync.h"

namespace mq::sync {

namespace conn_cache_detail {

// The time is that of the return, not of the login, so a connection in frequent use can live far
// longer than kIdleLimit.
struct Waiting {
  std::unique_ptr<imap::Client> client;
  Time since;
};

struct Cache {
  std::mutex mu;
  std::map<std::string, std::vector<Waiting>> idle;  // by key
  std::shared_ptr<Clock> clock = system_clock();
  std::atomic<size_t> opened{0};
  std::once_flag sweeper;
};

Cache& cache() {
  static Cache c;
  return c;
}

// The part of the key that names the user: the address and a separator.
std::string user_prefix(const std::string& email) { return email + '\n'; }

// The address comes first so that one user's keys lie side by side in the ordered map. For address
// U and a job on host h, port 993 with TLS, the key is U, job, h:993+tls and the password's hash,
// joined by newlines.
std::string key_of(const std::string& email, const std::string& password, const config::Config& cfg,
                   ConnectionUse use) {
  return user_prefix(email) + (use == ConnectionUse::Job ? "job\n" : "fetch\n") + cfg.IMAPHost + ':' + std::to_string(cfg.IMAPPort) + (cfg.IMAPTLS ? "+tls" : "") +
         '\n' + crypto::sha256_hex(password);
}

void logout_all(std::vector<std::unique_ptr<imap::Client>>& clients) {
  for (auto& c : clients)
    if (c) (void)c->logout();
  clients.clear();
}

void start_sweeper() {
  std::call_once(cache().sweeper, [] {
    static TaskRunner runner;
    runner.every("imap connection sweep", std::chrono::seconds(10), [](std::stop_token) { SweepConnections(); },
                 false);
  });
}

std::unique_ptr<imap::Client> take(const std::string& key) {
  std::lock_guard lk(cache().mu);
  auto it = cache().idle.find(key);
  if (it == cache().idle.end() || it->second.empty()) return nullptr;
  auto c = std::move(it->second.back().client);
  it->second.pop_back();
  if (it->second.empty()) cache().idle.erase(it);
  return c;
}

// The caller must hold the mutex, which is not recursive. The scan starts at the user's prefix and
// adds up the keys under it, so fetch and job connections share one limit.
size_t user_idle_locked(const std::string& email) {
  size_t n = 0;
  const std::string prefix = user_prefix(email);
  for (auto it = cache().idle.lower_bound(prefix); it != cache().idle.end() && it->first.starts_with(prefix); ++it)
    n += it->second.size();
  return n;
}

// Offers a connection back after a clean operation.
void give_back(const std::string& email, const std::string& key, std::unique_ptr<imap::Client> c) {
  if (!c->unselect()) {
    (void)c->logout();
    return;
  }
  {
    std::lock_guard lk(cache().mu);
    // Counting and adding happen under one lock; otherwise two returns could both see one waiting
    // connection and leave three.
    if (user_idle_locked(email) < kMaxIdlePerUser) {
      cache().idle[key].push_back({std::move(c), cache().clock->now()});
      c = nullptr;
    }
  }
  if (c) {
    (void)c->logout();
    return;
  }
  start_sweeper();
}

}  // namespace conn_cache_detail

bool ConnectionDead(const Error& e) {
  switch (imap::failure_of_command(e)) {
    case imap::Failure::Closed:
    case imap::Failure::Timeout:
    case imap::Failure::Protocol:
      return true;
    default:
      return false;
  }
}

// Ends after two rounds at most: the second skips the cache, so reused is false and any result
// returns. The callback may therefore run twice and must be able to start over.
Status WithConnection(const std::string& email, const std::string& password, const config::Config& cfg,
                      const std::function<Status(imap::Client&)>& op, ConnectionUse use) {
  using namespace conn_cache_detail;
  const std::string key = key_of(email, password, cfg, use);
  for (int attempt = 0;; ++attempt) {
    std::unique_ptr<imap::Client> c = attempt == 0 ? take(key) : nullptr;
    const bool reused = c != nullptr;
    if (!c) {
      auto fresh = connectIMAP(email, password, cfg);
      if (!fresh) return fail(fresh.error().wrap("imap connect"));
      c = std::move(*fresh);
      ++cache().opened;
    }
    Status s = op(*c);
    if (s) {
      give_back(email, key, std::move(c));
      return s;
    }
    (void)c->logout();
    // The failed client is already logged out, whatever the cause; the cause decides only about
    // the retry.
    if (!reused || !ConnectionDead(s.error())) return s;
  }
}

Result<std::unique_ptr<imap::Client>> TakeJobConnection(const std::string& email, const std::string& password,
                                                        const config::Config& cfg) {
  using namespace conn_cache_detail;
  const std::string key = key_of(email, password, cfg, ConnectionUse::Job);
  while (auto c = take(key)) {
    if (c->noop()) return c;
    (void)c->logout();
  }
  auto fresh = connectIMAP(email, password, cfg);
  if (!fresh) return fail(fresh.error().wrap("imap connect"));
  ++cache().opened;
  return std::move(*fresh);
}

// The key is rebuilt from these arguments, so they must equal those given to TakeJobConnection, or
// the connection is filed where no such job finds it.
void ReturnJobConnection(const std::string& email, const std::string& password, const config::Config& cfg,
                         std::unique_ptr<imap::Client> client) {
  if (!client) return;
  conn_cache_detail::give_back(email, conn_cache_detail::key_of(email, password, cfg, ConnectionUse::Job),
                               std::move(client));
}

void DropConnections(const std::string& email) {
  using namespace conn_cache_detail;
  std::vector<std::unique_ptr<imap::Client>> out;
  {
    std::lock_guard lk(cache().mu);
    const std::string prefix = user_prefix(email);
    auto it = cache().idle.lower_bound(prefix);
    while (it != cache().idle.end() && it->first.starts_with(prefix)) {
      for (auto& w : it->second) out.push_back(std::move(w.client));
      it = cache().idle.erase(it);
    }
  }
  logout_all(out);
}

void DropAllConnections() {
  using namespace conn_cache_detail;
  std::vector<std::unique_ptr<imap::Client>> out;
  {
    std::lock_guard lk(cache().mu);
    for (auto& [key, list] : cache().idle)
      for (auto& w : list) out.push_back(std::move(w.client));
    cache().idle.clear();
  }
  logout_all(out);
}

void SweepConnections() {
  using namespace conn_cache_detail;
  std::vector<std::unique_ptr<imap::Client>> out;
  {
    std::lock_guard lk(cache().mu);
    const Time limit = cache().clock->now().add(-std::chrono::duration_cast<std::chrono::microseconds>(kIdleLimit));
    for (auto it = cache().idle.begin(); it != cache().idle.end();) {
      auto& list = it->second;
      for (auto w = list.begin(); w != list.end();) {
        // With the clock at 100 s the limit is 40 s: a connection returned at 40 goes, one
        // returned at 41 stays.
        if (w->since <= limit) {
          out.push_back(std::move(w->client));
          w = list.erase(w);
        } else {
          ++w;
        }
      }
      it = list.empty() ? cache().idle.erase(it) : std::next(it);
    }
  }
  logout_all(out);
}

size_t IdleConnections(const std::string& email) {
  std::lock_guard lk(conn_cache_detail::cache().mu);
  return conn_cache_detail::user_idle_locked(email);
}

void SetConnectionCacheClock(std::shared_ptr<Clock> clock) {
  // give_back and the sweep read the clock pointer under this same lock, so it is not swapped
  // during a read.
  std::lock_guard lk(conn_cache_detail::cache().mu);
  conn_cache_detail::cache().clock = clock ? std::move(clock) : system_clock();
}

size_t ConnectionsOpened() { return conn_cache_detail::cache().opened.load(); }

}  // namespace mq::sync
