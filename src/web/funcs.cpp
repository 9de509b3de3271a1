#include "web/funcs.h"

#include <fmt/format.h>

#include <chrono>
#include <cstdlib>

#include "core/log.h"
#include "core/text.h"
#include "web/sanitize.h"

namespace mq::web {

namespace {

using namespace std::chrono;

constexpr const char* kMonths[] = {"January", "February", "March",     "April",   "May",      "June",
                                   "July",    "August",   "September", "October", "November", "December"};
constexpr const char* kWeekdays[] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                     "Thursday", "Friday", "Saturday"};

// The calendar fields of an instant in one zone.
struct Fields {
  int year = 1;
  unsigned month = 1;  // 1..12
  unsigned day = 1;
  int hour = 0;
  int minute = 0;
  unsigned weekday = 0;  // 0 = Sunday
  int yday = 0;
  std::string abbrev;
  sys_days date;
};

Fields fields_of(sys_seconds local, std::string abbrev) {
  Fields f;
  f.date = floor<days>(local);
  year_month_day ymd{f.date};
  hh_mm_ss<seconds> hms{local - f.date};
  f.year = static_cast<int>(ymd.year());
  f.month = static_cast<unsigned>(ymd.month());
  f.day = static_cast<unsigned>(ymd.day());
  f.hour = static_cast<int>(hms.hours().count());
  f.minute = static_cast<int>(hms.minutes().count());
  f.weekday = weekday{f.date}.c_encoding();
  f.yday = static_cast<int>((f.date - sys_days{ymd.year() / January / 1}).count());
  f.abbrev = std::move(abbrev);
  return f;
}

// In the value's own offset.
Fields own_fields(const Time& t) {
  auto secs = floor<seconds>(t.utc) + seconds(t.offset_seconds);
  return fields_of(secs, {});
}

Fields zone_fields(const Time& t, const date::time_zone* zone) {
  auto secs = floor<seconds>(t.utc);
  auto info = zone->get_info(secs);
  return fields_of(secs + info.offset, info.abbrev);
}

std::string mmm(const Fields& f) { return std::string(kMonths[f.month - 1]).substr(0, 3); }
std::string www(const Fields& f) { return std::string(kWeekdays[f.weekday]).substr(0, 3); }

// [h:mm AP]
std::string clock12(const Fields& f) {
  int h = f.hour % 12;
  return fmt::format("{}:{:02} {}", h == 0 ? 12 : h, f.minute, f.hour < 12 ? "AM" : "PM");
}

// [WWW, MMM D, YYYY]
std::string long_day(const Fields& f) { return fmt::format("{}, {} {}, {}", www(f), mmm(f), f.day, f.year); }

// [YYYY-MM-DD]
std::string iso_day(const Fields& f) { return fmt::format("{:04}-{:02}-{:02}", f.year, f.month, f.day); }

bool is_date(const std::optional<Time>& t) { return t.has_value() && !t->is_zero(); }

// Go's html.EscapeString.
std::string escape_html(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '&': out += "&amp;"; break;
      case '\'': out += "&#39;"; break;
      case '"': out += "&#34;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

std::vector<std::string_view> words(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0, start = std::string_view::npos;
  while (i < s.size()) {
    size_t sp = text::space_at(s, i);
    if (sp > 0) {
      if (start != std::string_view::npos) out.push_back(s.substr(start, i - start));
      start = std::string_view::npos;
      i += sp;
    } else {
      if (start == std::string_view::npos) start = i;
      ++i;
    }
  }
  if (start != std::string_view::npos) out.push_back(s.substr(start));
  return out;
}

// One byte upper-cased; a byte that only starts a multi-byte character
// becomes U+FFFD.
std::string upper_byte(char c) {
  auto u = static_cast<unsigned char>(c);
  if (u >= 0x80) return "\xEF\xBF\xBD";
  return std::string(1, static_cast<char>(std::toupper(u)));
}

std::string month_after(int64_t year, int64_t month, int delta) {
  int64_t total = year * 12 + (month - 1) + delta;
  int64_t y = total >= 0 ? total / 12 : -((-total + 11) / 12);
  int64_t m = total - y * 12 + 1;
  return fmt::format("{}-{:02}", y, m);
}

}  // namespace

TemplateFuncs::TemplateFuncs(Deps deps) : deps_(std::move(deps)) {
  if (deps_.display_zone == nullptr || !deps_.clock) {  // a wiring defect of the build
    log::line("[web] template functions need a display zone and a clock");
    std::abort();
  }
}

std::optional<Time> TemplateFuncs::coalesceDate(std::initializer_list<DateArg> values) {
  for (const auto& v : values) {
    if (is_date(v)) return v;
  }
  return std::nullopt;
}

std::string TemplateFuncs::formatDate(const DateArg& t) const {
  if (!is_date(t)) return {};
  Fields f = zone_fields(*t, deps_.display_zone);
  return fmt::format("{} {}, {} {}", mmm(f), f.day, f.year, clock12(f));
}

std::string TemplateFuncs::formatDateShort(const DateArg& t) const {
  if (!is_date(t)) return {};
  Fields f = zone_fields(*t, deps_.display_zone);
  Fields now = zone_fields(deps_.clock->now(), deps_.display_zone);
  if (f.year == now.year && f.yday == now.yday) return clock12(f);
  if (f.year == now.year) return fmt::format("{} {}, {}", mmm(f), f.day, clock12(f));
  return fmt::format("{} {}, {}", mmm(f), f.day, f.year);
}

std::string TemplateFuncs::formatInviteTime(const DateArg& start, const DateArg& end,
                                            bool all_day) const {
  if (!is_date(start)) return {};
  const auto* z = deps_.display_zone;
  Fields s = zone_fields(*start, z);
  const bool has_end = is_date(end);
  if (all_day) {
    if (has_end && end->utc - start->utc >= hours(24)) {
      Fields e = zone_fields(*end, z);
      Fields last = fields_of(e.date - days(1), {});
      return long_day(s) + " \u2013 " + long_day(last);
    }
    return long_day(s) + " \u00b7 All day";
  }
  if (!has_end || end->utc < start->utc) {
    return fmt::format("{} \u00b7 {} ({})", long_day(s), clock12(s), s.abbrev);
  }
  Fields e = zone_fields(*end, z);
  if (s.year == e.year && s.yday == e.yday) {
    if (clock12(s) == clock12(e)) return fmt::format("{} \u00b7 {}", long_day(s), clock12(s));
    return fmt::format("{} \u00b7 {} \u2013 {}", long_day(s), clock12(s), clock12(e));
  }
  return fmt::format("{}, {} {}, {} \u2013 {}, {} {}, {}", www(s), mmm(s), s.day, clock12(s), www(e),
                     mmm(e), e.day, clock12(e));
}

std::string meetingJoinURL(std::string_view text) {
  for (auto w : words(text)) {
    if (w.starts_with("http://") || w.starts_with("https://")) return std::string(w);
  }
  return {};
}

TrustedHTML TemplateFuncs::iconMapHTML(std::string_view location) {
  std::string link = meetingJoinURL(location);
  if (link.empty()) return {escape_html(location)};
  return {fmt::format(
      R"(<a href="{}" class="text-blue-600 dark:text-blue-400 hover:underline inline-flex items-center gap-1">)"
      R"(<svg class="w-4 h-4 inline" xmlns="http://www.w3.org/2000/svg" fill="none" viewBox="0 0 24 24" stroke="currentColor" stroke-width="2">)"
      R"(<path stroke-linecap="round" stroke-linejoin="round" d="M15 10l4.553-2.276A1 1 0 0121 8.618v6.764a1 1 0 01-1.447.894L15 14M5 18h8a2 2 0 002-2V8a2 2 0 00-2-2H5a2 2 0 00-2 2v8a2 2 0 002 2z"/>)"
      R"(</svg>{}</a>)",
      escape_html(link), escape_html(location))};
}

std::string TemplateFuncs::formatSize(int64_t bytes) {
  if (bytes < 1024) return fmt::format("{}B", bytes);
  if (bytes > 1048575) return fmt::format("{:.1f}MB", static_cast<double>(bytes) / 1048576);
  return fmt::format("{:.1f}KB", static_cast<double>(bytes) / 1024);
}

Result<std::string> TemplateFuncs::truncate(std::string_view s, int64_t n) {
  if (n < 0) return fail("truncate: negative length", ErrorKind::Invalid);
  if (static_cast<uint64_t>(n) >= s.size()) return std::string(s);
  return std::string(s.substr(0, static_cast<size_t>(n))) + "...";
}

std::string TemplateFuncs::initials(std::string_view name) {
  if (name.empty()) return "?";
  auto w = words(name);
  if (w.size() >= 2) return upper_byte(w[0][0]) + upper_byte(w[1][0]);
  return upper_byte(name[0]);
}

std::string TemplateFuncs::initialsOr(std::string_view name, std::string_view email) {
  std::string_view s = name.empty() ? email : name;
  if (s.empty()) return "?";
  if (size_t at = s.find('@'); at != std::string_view::npos && at > 0) s = s.substr(0, at);
  auto w = words(s);
  if (w.size() >= 2) return upper_byte(w[0][0]) + upper_byte(w[1][0]);
  for (char sep : {'.', '_', '-'}) {
    size_t i = s.find(sep);
    if (i == std::string_view::npos || i == 0) continue;
    if (i + 1 >= s.size()) break;  // nothing after the separator
    return upper_byte(s[0]) + upper_byte(s[i + 1]);
  }
  return upper_byte(s[0]);
}

std::vector<Recipient> TemplateFuncs::parseAddrs(std::string_view raw) {
  std::string_view t = text::trim(raw);
  if (t.empty() || t == "null" || t == "[]") return {};
  auto v = json::Value::parse(t, nullptr, false);
  if (v.is_discarded() || !v.is_array()) return {};
  std::vector<Recipient> out;
  for (const auto& e : v) {
    if (e.is_null()) continue;
    if (!e.is_object()) return {};
    Recipient a;
    for (auto [key, field] : {std::pair{"name", &a.Name}, std::pair{"address", &a.Address}}) {
      const json::Value* m = json::find_ci(e, key);
      if (m == nullptr || m->is_null()) continue;
      if (!m->is_string()) return {};
      *field = m->get<std::string>();
    }
    if (a.Name.empty() && a.Address.empty()) continue;
    if (!a.Address.empty() && text::equal_fold(text::trim(a.Name), a.Address)) a.Name.clear();
    out.push_back(std::move(a));
  }
  return out;
}

std::map<std::string, json::Value> TemplateFuncs::dict(std::initializer_list<json::Value> args) {
  std::map<std::string, json::Value> out;
  auto it = args.begin();
  while (it != args.end()) {
    const json::Value& k = *it++;
    if (it == args.end()) break;
    std::string key;
    if (k.is_string()) {
      key = k.get<std::string>();
    } else if (k.is_null()) {
      key = "<nil>";
    } else {
      key = json::dump(k);
    }
    out.insert_or_assign(std::move(key), *it++);
  }
  return out;
}

std::string TemplateFuncs::urlquery(std::string_view s) { return text::query_escape(s); }

Result<std::vector<int64_t>> TemplateFuncs::seq(int64_t n) {
  if (n < 0) return fail("seq: negative length", ErrorKind::Invalid);
  std::vector<int64_t> out;
  out.reserve(static_cast<size_t>(n));
  for (int64_t i = 1; i <= n; ++i) out.push_back(i);
  return out;
}

TrustedHTML TemplateFuncs::safeHTML(std::string_view html) {
  return {addLinkTarget(document_policy().sanitize(html))};
}

TrustedHTML TemplateFuncs::safeHTMLWithCID(int64_t message_id, std::string_view html) const {
  std::string rewritten =
      deps_.parts != nullptr ? rewriteCIDRefs(*deps_.parts, message_id, html) : std::string(html);
  return {addLinkTarget(mail_policy().sanitize(rewritten))};
}

TrustedHTML TemplateFuncs::safeHTMLNoImages(std::string_view html) {
  SanitizeOptions opts;
  opts.block_remote_images = true;
  return {addLinkTarget(mail_policy().sanitize(html, opts))};
}

TrustedScript TemplateFuncs::jsonLabels(const std::optional<std::vector<Label>>& labels) {
  if (!labels) return {"null"};
  json::Value arr = json::Value::array();
  for (const auto& l : *labels) arr.push_back(to_json(l));
  return {json::dump(arr)};
}

TrustedScript TemplateFuncs::jsonStr(std::string_view s) { return {json::quote_string(s)}; }

TrustedScript TemplateFuncs::jsonEncode(const json::Value& v) { return {json::dump(v)}; }

std::string TemplateFuncs::eventTimeStr(const Time& t) { return clock12(own_fields(t)); }

std::string TemplateFuncs::eventDateStr(const Time& t) {
  Fields f = own_fields(t);
  return fmt::format("{}T{:02}:{:02}", iso_day(f), f.hour, f.minute);
}

std::string TemplateFuncs::formatTimeRange(const Time& start, const Time& end, bool all_day) {
  if (all_day) return "All day";
  Fields s = own_fields(start), e = own_fields(end);
  if (iso_day(s) == iso_day(e)) return clock12(s) + " - " + clock12(e);
  return fmt::format("{} {} {} - {} {} {}", mmm(s), s.day, clock12(s), mmm(e), e.day, clock12(e));
}

std::string TemplateFuncs::monthName(const Time& t) {
  Fields f = own_fields(t);
  return fmt::format("{} {}", kMonths[f.month - 1], f.year);
}

int64_t TemplateFuncs::dayNum(const Time& t) { return own_fields(t).day; }

bool TemplateFuncs::isToday(const Time& t) const {
  Fields f = zone_fields(t, deps_.display_zone);
  Fields now = zone_fields(deps_.clock->now(), deps_.display_zone);
  return f.year == now.year && f.yday == now.yday;
}

Result<std::string> TemplateFuncs::weekdayShort(int64_t n) {
  if (n < 0 || n > 6) return fail(fmt::format("weekdayShort: no weekday {}", n), ErrorKind::Invalid);
  return std::string(kWeekdays[n]).substr(0, 3);
}

std::string TemplateFuncs::prevMonth(int64_t year, int64_t month) { return month_after(year, month, -1); }

std::string TemplateFuncs::nextMonth(int64_t year, int64_t month) { return month_after(year, month, 1); }

std::string TemplateFuncs::weekRange(const std::vector<Time>& days) {
  if (days.empty()) return {};
  Fields a = own_fields(days.front()), b = own_fields(days.back());
  return fmt::format("{} {} \u2013 {} {}, {}", mmm(a), a.day, mmm(b), b.day, b.year);
}

std::string TemplateFuncs::dayStr(const Time& t) {
  Fields f = own_fields(t);
  return fmt::format("{}, {} {}, {}", kWeekdays[f.weekday], kMonths[f.month - 1], f.day, f.year);
}

std::string TemplateFuncs::dateOnly(const Time& t) { return iso_day(own_fields(t)); }

}  // namespace mq::web
