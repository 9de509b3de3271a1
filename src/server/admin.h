// The administrator's pieces that live beside the handlers of
// server/handlers.h (AdminHandler, AdminAPIHandler): the back link of the
// page paths, the message-count cache, the limiter of failed download-token
// lookups, the notice mail of a finished export and the per-user guard that
// keeps one export per user running.
//
// Every object here is process-wide and thread-safe. Tests replace the
// clock (and the count loader) through the setters and restore them with
// nullptr.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/result.h"
#include "core/time.h"
#include "http/http.h"

namespace date {
class time_zone;
}

namespace mq::server {

// The settings page an administrator page path goes back to:
// "/settings/chat/admin..." -> "/settings/chat" (likewise calendar, notes,
// contacts), anything else -> "/settings".
std::string adminBackURL(std::string_view path);

// The host part of the connection's remote address ("[::1]:5" -> "::1",
// "1.2.3.4:5" -> "1.2.3.4"), or the whole address when it has no port.
// Forwarding headers are never read.
std::string clientIP(const http::Request& req);

// One row of the administrator's user list.
struct AdminUser {
  std::string Email;
  std::string Name;  // display name; "" when NULL
  bool IsAdmin = false;
};
// Every user in creation order, as accounts::GetAllUsers lists them, with
// only the three columns the list shows (no time or password to decode).
Result<std::vector<AdminUser>> listAdminUsers();

// Message counts per user, loaded by one grouped query and kept for 60
// seconds. One load runs at a time; requests arriving meanwhile wait for it
// and share its result ("message counts unavailable" when it failed). Only
// a successful load replaces the cached map.
class MessageCountCache {
 public:
  using Loader = std::function<Result<std::map<std::string, int64_t>>()>;
  static constexpr std::chrono::seconds kFresh{60};

  Result<std::map<std::string, int64_t>> get();
  // nullptr restores the system clock / the database query; both also drop
  // the cached map.
  void set_clock(std::shared_ptr<Clock> clock);
  void set_loader(Loader loader);
  // Requests waiting for a load to end (tests).
  int waiting();

 private:
  struct Wake {
    bool fired = false;
  };
  std::mutex mu_;
  std::condition_variable cv_;
  std::shared_ptr<Clock> clock_;
  Loader loader_;
  std::optional<std::map<std::string, int64_t>> cached_;
  Time fetched_;
  bool loading_ = false;
  int waiting_ = 0;
  std::shared_ptr<Wake> wake_ = std::make_shared<Wake>();
};
MessageCountCache& messageCounts();

// Failed download-token lookups per client address: at most 20 within any
// 60 seconds. A refused attempt is not recorded. Addresses whose recorded
// failures are all older than 60 seconds are forgotten (swept at most once
// a minute).
class DownloadAttemptLimiter {
 public:
  static constexpr size_t kMaxFailures = 20;
  static constexpr std::chrono::seconds kWindow{60};

  bool allow(const std::string& address);
  void set_clock(std::shared_ptr<Clock> clock);  // nullptr: the system clock; clears the map
  size_t tracked() const;                        // addresses held (tests)

 private:
  mutable std::mutex mu_;
  std::shared_ptr<Clock> clock_;
  std::map<std::string, std::vector<Time>> failures_;
  Time last_sweep_;
};
DownloadAttemptLimiter& downloadAttemptLimiter();

// The two bodies of the "download is ready" mail.
struct ExportNotice {
  std::string Text;
  std::string HTML;
};
// `expiry` printed like "Mar 7, 2026 9:05 PM" in `zone` (null: UTC).
std::string exportExpiryText(const Time& expiry, const date::time_zone* zone);
// "%.1f MB" of the size in bytes.
std::string exportSizeText(int64_t bytes);
ExportNotice exportNotice(int64_t messages, std::string_view sizeText, std::string_view expiryText,
                          std::string_view link);

// Users whose export is running in this process, checked and filled under
// one mutex so that two requests at once start one export.
class RunningExports {
 public:
  bool try_add(const std::string& email);  // false when already running
  void remove(const std::string& email);
  bool contains(const std::string& email) const;

 private:
  mutable std::mutex mu_;
  std::set<std::string> emails_;
};
RunningExports& runningExports();

// ---- account seeding ----

// One seed of an account from a portable mailbox file. Serialised as
// {"targetEmail","source","state","done","total","error" (left out when
// empty),"stats" (left out until the import finished)}; the start time is
// not serialised.
struct SeedJob {
  std::string targetEmail;
  std::string source;        // "backup #<id>" or "uploaded file"
  std::string state;         // "running", "done" or "error"
  int64_t done = 0;          // file messages processed so far
  int64_t total = 0;         // messages in the file
  std::string error;
  std::optional<json::Value> stats;  // the import's counts once done
  Time startedAt;
};
json::Value ToJSON(const SeedJob& j);

// The seed jobs of this process, one per target address, under one mutex.
// A finished job stays until the next seed of the same target replaces it.
class SeedJobs {
 public:
  // Puts a new running job for `target` in place of a finished one; false
  // (nothing changed) while the target's job is running.
  bool start(const std::string& target, const std::string& source, Time now);
  void progress(const std::string& target, int64_t done, int64_t total);
  void finish(const std::string& target, const Result<json::Value>& stats);
  std::optional<SeedJob> get(const std::string& target) const;
  // Called with a copy of the job after each progress write, outside the
  // mutex, on the import's thread (tests hold an import there; nullptr
  // removes it).
  void observe(std::function<void(const SeedJob&)> fn);

 private:
  mutable std::mutex mu_;
  std::map<std::string, SeedJob> jobs_;
  std::function<void(const SeedJob&)> observer_;
};
SeedJobs& seedJobs();

// Whether `path` names an entry below the folder `dir`: both made absolute
// and cleaned ("." and ".." resolved by text), then compared component by
// component ("exports-old/x" and "exports/../x" are not below "exports").
// The folder itself is not below itself. Links are not followed.
bool pathInside(const std::filesystem::path& dir, const std::filesystem::path& path);

// The extension of an uploaded file's name, lower-cased, from its last "."
// ("" when there is none, or when a slash or backslash follows it).
std::string uploadExtension(std::string_view name);

}  // namespace mq::server
