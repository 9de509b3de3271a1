#include "core/time.h"

#include <fmt/compile.h>
#include <fmt/format.h>

#include <condition_variable>
#include <thread>

#include "core/text.h"

namespace mq {
namespace {

using namespace std::chrono;

struct Fields {
  int year, month, day, hour, minute, second;
  int64_t micros;
};

Fields split(SysMicros t) {
  auto days = floor<std::chrono::days>(t);
  year_month_day ymd(days);
  auto rest = t - days;
  auto h = duration_cast<hours>(rest);
  rest -= h;
  auto m = duration_cast<minutes>(rest);
  rest -= m;
  auto s = duration_cast<seconds>(rest);
  rest -= s;
  return Fields{int(ymd.year()), int(unsigned(ymd.month())), int(unsigned(ymd.day())),
                int(h.count()), int(m.count()), int(s.count()), rest.count()};
}

std::string offset_text(int off) {
  if (off == 0) return "Z";
  char sign = off < 0 ? '-' : '+';
  int a = off < 0 ? -off : off;
  return fmt::format("{}{:02}:{:02}", sign, a / 3600, (a / 60) % 60);
}

std::string format(const Time& t, bool fraction) {
  Fields f = split(t.utc + seconds(t.offset_seconds));
  // Compiled format: lists print thousands of times at once.
  std::string out = fmt::format(FMT_COMPILE("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}"), f.year, f.month, f.day,
                                f.hour, f.minute, f.second);
  if (fraction && f.micros != 0) {
    std::string frac = fmt::format("{:06}", f.micros);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    out += "." + frac;
  }
  out += offset_text(t.offset_seconds);
  return out;
}

bool digits(std::string_view s, size_t pos, size_t n, int& out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  out = v;
  return true;
}

// Parses "YYYY-MM-DD?HH:MM:SS[.frac]" starting at 0 where ? is sep_ok;
// returns the position after it.
Result<std::pair<SysMicros, size_t>> parse_datetime(std::string_view s, bool need_time) {
  int y, mo, d, h = 0, mi = 0, se = 0;
  if (!digits(s, 0, 4, y) || s.size() < 10 || s[4] != '-' || !digits(s, 5, 2, mo) || s[7] != '-' ||
      !digits(s, 8, 2, d))
    return fail(fmt::format("cannot parse {} as time", text::quote(s)), ErrorKind::Invalid);
  year_month_day ymd{year(y), month(unsigned(mo)), day(unsigned(d))};
  if (!ymd.ok()) return fail(fmt::format("cannot parse {} as time: day out of range", text::quote(s)), ErrorKind::Invalid);
  size_t pos = 10;
  int64_t micros = 0;
  if (s.size() > 10 && (s[10] == 'T' || s[10] == 't' || s[10] == ' ')) {
    if (s.size() < 19 || !digits(s, 11, 2, h) || s[13] != ':' || !digits(s, 14, 2, mi) ||
        s[16] != ':' || !digits(s, 17, 2, se) || h > 23 || mi > 59 || se > 60)
      return fail(fmt::format("cannot parse {} as time", text::quote(s)), ErrorKind::Invalid);
    pos = 19;
    if (pos < s.size() && s[pos] == '.') {
      ++pos;
      size_t start = pos;
      int64_t scale = 100000;
      while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
        if (scale > 0) micros += (s[pos] - '0') * scale;
        scale /= 10;
        ++pos;
      }
      if (pos == start) return fail(fmt::format("cannot parse {} as time", text::quote(s)), ErrorKind::Invalid);
    }
  } else if (need_time) {
    return fail(fmt::format("cannot parse {} as time", text::quote(s)), ErrorKind::Invalid);
  }
  SysMicros t = sys_days(ymd) + hours(h) + minutes(mi) + seconds(se) + microseconds(micros);
  return std::pair{t, pos};
}

Result<int> parse_offset(std::string_view s, std::string_view whole) {
  if (s == "Z" || s == "z") return 0;
  int h, m;
  if (s.size() == 6 && (s[0] == '+' || s[0] == '-') && digits(s, 1, 2, h) && s[3] == ':' &&
      digits(s, 4, 2, m) && h < 24 && m < 60) {
    int off = h * 3600 + m * 60;
    return s[0] == '-' ? -off : off;
  }
  return fail(fmt::format("cannot parse {} as time: bad zone offset", text::quote(whole)), ErrorKind::Invalid);
}

}  // namespace

std::string rfc3339(const Time& t) { return format(t, true); }
std::string rfc3339_seconds(const Time& t) { return format(t, false); }
std::string sqlite_text(const Time& t) { return format(Time{t.utc, 0}, false); }

Result<Time> parse_rfc3339(std::string_view s) {
  auto dt = parse_datetime(s, true);
  if (!dt) return fail(dt.error());
  auto off = parse_offset(s.substr(dt->second), s);
  if (!off) return fail(off.error());
  return Time{dt->first - seconds(*off), *off};
}

Result<Time> parse_db_time(std::string_view s) {
  auto dt = parse_datetime(s, false);
  if (!dt) return fail(dt.error());
  std::string_view rest = s.substr(dt->second);
  if (rest.empty()) return Time{dt->first, 0};
  auto off = parse_offset(rest, s);
  if (!off) return fail(off.error());
  return Time{dt->first - seconds(*off), *off};
}

std::string format_duration(std::chrono::nanoseconds d) {
  int64_t ns = d.count();
  if (ns == 0) return "0s";
  std::string sign = ns < 0 ? "-" : "";
  uint64_t u = ns < 0 ? uint64_t(-(ns + 1)) + 1 : uint64_t(ns);
  auto trim = [](uint64_t whole, uint64_t frac, int width) {
    std::string s = std::to_string(whole);
    if (frac) {
      std::string f = fmt::format("{:0{}}", frac, width);
      while (!f.empty() && f.back() == '0') f.pop_back();
      s += "." + f;
    }
    return s;
  };
  if (u < 1000) return sign + std::to_string(u) + "ns";
  if (u < 1000000) return sign + trim(u / 1000, u % 1000, 3) + "µs";
  if (u < 1000000000) return sign + trim(u / 1000000, u % 1000000, 6) + "ms";
  uint64_t secs = u / 1000000000, frac = u % 1000000000;
  uint64_t h = secs / 3600, m = (secs / 60) % 60, s = secs % 60;
  std::string out = sign;
  if (h) out += std::to_string(h) + "h";
  if (h || m) out += std::to_string(m) + "m";
  out += trim(s, frac, 9) + "s";
  return out;
}

namespace {
class SystemClock : public Clock {
 public:
  Time now() const override {
    return Time{floor<Micros>(std::chrono::system_clock::now()), 0};
  }
};

class RealSleeper : public Sleeper {
 public:
  bool sleep_for(std::chrono::milliseconds d, std::stop_token stop) override {
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lk(mu);
    cv.wait_for(lk, stop, d, [] { return false; });
    return !stop.stop_requested();
  }
};
}  // namespace

std::shared_ptr<Clock> system_clock() {
  static auto c = std::make_shared<SystemClock>();
  return c;
}

std::shared_ptr<Sleeper> real_sleeper() {
  static auto s = std::make_shared<RealSleeper>();
  return s;
}

Time FakeClock::now() const {
  std::lock_guard lk(mu_);
  return now_;
}
void FakeClock::set(Time t) {
  std::lock_guard lk(mu_);
  now_ = t;
}
void FakeClock::advance(std::chrono::microseconds d) {
  std::lock_guard lk(mu_);
  now_.utc += d;
}

bool FakeSleeper::sleep_for(std::chrono::milliseconds d, std::stop_token stop) {
  {
    std::lock_guard lk(mu_);
    calls_.push_back(d);
  }
  if (clock_) clock_->advance(d);
  std::this_thread::yield();
  return !stop.stop_requested();
}

std::vector<std::chrono::milliseconds> FakeSleeper::calls() const {
  std::lock_guard lk(mu_);
  return calls_;
}

}  // namespace mq
