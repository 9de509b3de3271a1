// Time values that keep their zone offset, their text forms, and the
// injectable clock and sleeper every "now" and every delay go through.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace mq {

using Micros = std::chrono::microseconds;
using SysMicros = std::chrono::sys_time<Micros>;

// An instant plus the UTC offset it was read or made in.
// The default value is the zero time 0001-01-01T00:00:00Z.
struct Time {
  SysMicros utc = zero_instant();
  int offset_seconds = 0;

  static constexpr SysMicros zero_instant() {
    return SysMicros(std::chrono::sys_days(std::chrono::year(1) / 1 / 1));
  }
  static Time from_unix(int64_t seconds, int offset_seconds = 0) {
    return Time{SysMicros(std::chrono::seconds(seconds)), offset_seconds};
  }
  bool is_zero() const { return utc == zero_instant(); }
  int64_t unix_seconds() const {
    return std::chrono::floor<std::chrono::seconds>(utc).time_since_epoch().count();
  }
  Time in_utc() const { return Time{utc, 0}; }
  Time with_offset(int seconds) const { return Time{utc, seconds}; }
  Time add(std::chrono::microseconds d) const { return Time{utc + d, offset_seconds}; }
  // The instant floored to the whole second (towards the past), offset kept:
  // the precision of stored times that both engines compare as equal.
  Time whole_seconds() const { return Time{std::chrono::floor<std::chrono::seconds>(utc), offset_seconds}; }
  friend bool operator==(const Time& a, const Time& b) { return a.utc == b.utc; }
  friend auto operator<=>(const Time& a, const Time& b) { return a.utc <=> b.utc; }
};

// RFC 3339 in the value's own offset ("Z" for UTC), fraction trimmed of
// trailing zeros: 2024-05-01T08:30:00.5+02:00.
std::string rfc3339(const Time& t);
// The same without fraction.
std::string rfc3339_seconds(const Time& t);
// SQLite canonical text: UTC, "YYYY-MM-DDTHH:MM:SSZ".
std::string sqlite_text(const Time& t);

// Parses RFC 3339 ("2024-05-01T08:30:00Z", "...+02:00", optional fraction).
Result<Time> parse_rfc3339(std::string_view s);
// Parses the time texts the database hands back: RFC 3339, the SQLite
// canonical text, "YYYY-MM-DD HH:MM:SS[.frac]" (read as UTC) and "YYYY-MM-DD".
Result<Time> parse_db_time(std::string_view s);

// Duration text: "30s", "1m20s", "5m0s", "1h0m0s", "250ms", "0s".
std::string format_duration(std::chrono::nanoseconds d);

// Where "now" comes from.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual Time now() const = 0;
};

// The machine's clock (UTC offset 0).
std::shared_ptr<Clock> system_clock();

// A clock tests move by hand. Thread-safe.
class FakeClock : public Clock {
 public:
  explicit FakeClock(Time start) : now_(start) {}
  Time now() const override;
  void set(Time t);
  void advance(std::chrono::microseconds d);

 private:
  mutable std::mutex mu_;
  Time now_;
};

// Where every delay comes from. sleep_for returns false when the stop token
// was triggered before the delay passed (the caller should end its loop).
class Sleeper {
 public:
  virtual ~Sleeper() = default;
  virtual bool sleep_for(std::chrono::milliseconds d, std::stop_token stop) = 0;
};

// Real waiting that wakes at once on a stop request.
std::shared_ptr<Sleeper> real_sleeper();

// Records each requested delay and returns at once (advancing the optional
// fake clock by the delay). Returns false when stop was requested.
class FakeSleeper : public Sleeper {
 public:
  explicit FakeSleeper(std::shared_ptr<FakeClock> clock = nullptr) : clock_(std::move(clock)) {}
  bool sleep_for(std::chrono::milliseconds d, std::stop_token stop) override;
  std::vector<std::chrono::milliseconds> calls() const;

 private:
  mutable std::mutex mu_;
  std::vector<std::chrono::milliseconds> calls_;
  std::shared_ptr<FakeClock> clock_;
};

}  // namespace mq
