#include "ics/calendar.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <map>

#include "core/text.h"
#include "core/zone.h"

namespace mq::ics {

namespace calendar_detail {

bool all_digits(std::string_view s) {
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

int digits_value(std::string_view s) {
  int v = 0;
  for (char c : s) v = v * 10 + (c - '0');
  return v;
}

// YYYYMMDD as a valid calendar day.
std::optional<date::year_month_day> read_day(std::string_view s) {
  if (s.size() != 8 || !all_digits(s)) return std::nullopt;
  date::year_month_day d{date::year{digits_value(s.substr(0, 4))}, date::month{unsigned(digits_value(s.substr(4, 2)))},
                         date::day{unsigned(digits_value(s.substr(6, 2)))}};
  if (!d.ok()) return std::nullopt;
  return d;
}

// hhmmss as seconds of the day.
std::optional<std::chrono::seconds> read_clock(std::string_view s) {
  if (s.size() != 6 || !all_digits(s)) return std::nullopt;
  int h = digits_value(s.substr(0, 2)), m = digits_value(s.substr(2, 2)), sec = digits_value(s.substr(4, 2));
  if (h > 23 || m > 59 || sec > 59) return std::nullopt;
  return std::chrono::seconds(h * 3600 + m * 60 + sec);
}

Time local_to_time(date::local_seconds local, const date::time_zone* zone) {
  if (zone == nullptr) return Time{SysMicros(local.time_since_epoch())};
  auto sys = zone->to_sys(local, date::choose::earliest);
  return Time{SysMicros(sys.time_since_epoch())};
}

const std::map<std::string_view, std::string_view>& windows_map() {
  static const std::map<std::string_view, std::string_view> m = [] {
    std::map<std::string_view, std::string_view> out;
    for (const auto& [k, v] : detail::windowsZones()) out.emplace(k, v);
    return out;
  }();
  return m;
}

const date::time_zone* locate_or_null(std::string_view name) {
  if (name.empty() || name.size() > 128) return nullptr;
  try {
    return date::locate_zone(name);
  } catch (...) {
    return nullptr;
  }
}

}  // namespace calendar_detail

namespace detail {

const std::vector<std::pair<std::string_view, std::string_view>>& windowsZones() {
  static const std::vector<std::pair<std::string_view, std::string_view>> table = {
      {"Eastern Standard Time", "America/New_York"},
      {"Eastern Daylight Time", "America/New_York"},
      {"Central Standard Time", "America/Chicago"},
      {"Central Daylight Time", "America/Chicago"},
      {"Mountain Standard Time", "America/Denver"},
      {"Mountain Daylight Time", "America/Denver"},
      {"US Mountain Standard Time", "America/Phoenix"},
      {"Pacific Standard Time", "America/Los_Angeles"},
      {"Pacific Daylight Time", "America/Los_Angeles"},
      {"Alaskan Standard Time", "America/Anchorage"},
      {"Hawaiian Standard Time", "Pacific/Honolulu"},
      {"Atlantic Standard Time", "America/Halifax"},
      {"Newfoundland Standard Time", "America/St_Johns"},
      {"GMT Standard Time", "Europe/London"},
      {"Greenwich Standard Time", "Atlantic/Reykjavik"},
      {"W. Europe Standard Time", "Europe/Berlin"},
      {"Central Europe Standard Time", "Europe/Prague"},
      {"Central European Standard Time", "Europe/Warsaw"},
      {"Romance Standard Time", "Europe/Paris"},
      {"E. Europe Standard Time", "Europe/Bucharest"},
      {"FLE Standard Time", "Europe/Helsinki"},
      {"GTB Standard Time", "Europe/Athens"},
      {"Russian Standard Time", "Europe/Moscow"},
      {"Turkey Standard Time", "Europe/Istanbul"},
      {"Israel Standard Time", "Asia/Jerusalem"},
      {"Iran Standard Time", "Asia/Tehran"},
      {"Arab Standard Time", "Asia/Riyadh"},
      {"West Asia Standard Time", "Asia/Tashkent"},
      {"India Standard Time", "Asia/Kolkata"},
      {"China Standard Time", "Asia/Shanghai"},
      {"Singapore Standard Time", "Asia/Singapore"},
      {"Tokyo Standard Time", "Asia/Tokyo"},
      {"Korea Standard Time", "Asia/Seoul"},
      {"AUS Eastern Standard Time", "Australia/Sydney"},
      {"AUS Eastern Daylight Time", "Australia/Sydney"},
      {"New Zealand Standard Time", "Pacific/Auckland"},
      {"UTC", "UTC"},
      {"Coordinated Universal Time", "UTC"},
  };
  return table;
}

std::vector<std::string> unfold(std::string_view data) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i <= data.size()) {
    size_t end = data.find_first_of("\r\n", i);
    if (end == std::string_view::npos) end = data.size();
    std::string_view line = data.substr(i, end - i);
    if (!line.empty() && (line[0] == ' ' || line[0] == '\t') && !out.empty()) {
      out.back().append(line.substr(1));
    } else {
      out.emplace_back(line);
    }
    if (end == data.size()) break;
    // CR LF counts as one line end; a lone CR or LF as one.
    i = end + ((data[end] == '\r' && end + 1 < data.size() && data[end + 1] == '\n') ? 2 : 1);
  }
  return out;
}

std::string Property::param(std::string_view key) const {
  for (auto it = params.rbegin(); it != params.rend(); ++it) {
    if (it->first == key) return it->second;
  }
  return {};
}

Property parseProperty(std::string_view line) {
  Property p;
  size_t colon = std::string_view::npos;
  bool quoted = false;
  for (size_t i = 0; i < line.size(); ++i) {
    if (line[i] == '"') quoted = !quoted;
    else if (line[i] == ':' && !quoted) {
      colon = i;
      break;
    }
  }
  if (colon == std::string_view::npos) {
    p.name = text::to_upper(text::trim(line));
    return p;
  }
  std::string_view head = line.substr(0, colon);
  p.value = std::string(line.substr(colon + 1));
  std::vector<std::string> pieces(1);
  quoted = false;
  for (char c : head) {
    if (c == '"') {
      quoted = !quoted;
      continue;
    }
    if (c == ';' && !quoted) {
      pieces.emplace_back();
      continue;
    }
    pieces.back().push_back(c);
  }
  p.name = text::to_upper(text::trim(pieces[0]));
  for (size_t i = 1; i < pieces.size(); ++i) {
    size_t eq = pieces[i].find('=');
    if (eq == std::string::npos) continue;
    std::string key = text::to_upper(text::trim(std::string_view(pieces[i]).substr(0, eq)));
    std::string_view val = text::trim(std::string_view(pieces[i]).substr(eq + 1));
    if (val.size() >= 2 && val.front() == '"' && val.back() == '"') val = val.substr(1, val.size() - 2);
    std::erase_if(p.params, [&](const auto& kv) { return kv.first == key; });
    p.params.emplace_back(std::move(key), std::string(val));
  }
  return p;
}

Address parseAddressValue(const Property& p) {
  Address a;
  std::string_view v = p.value;
  if (v.size() >= 7 && text::equal_fold(v.substr(0, 7), "MAILTO:")) v = v.substr(7);
  a.email = std::string(text::trim(v));
  a.name = p.param("CN");
  return a;
}

Result<DateValue> parseDT(const Property& p, const date::time_zone* localZone) {
  using namespace calendar_detail;
  std::string_view v = text::trim(p.value);
  if (v.empty()) return fail("empty date value", ErrorKind::Invalid);
  const bool is_date = text::equal_fold(p.param("VALUE"), "DATE") || (v.size() == 8 && all_digits(v));
  if (is_date) {
    if (v.size() < 8) return fail("date value too short: " + text::quote(v), ErrorKind::Invalid);
    auto day = read_day(v.substr(0, 8));
    if (!day) return fail("bad date value: " + text::quote(v), ErrorKind::Invalid);
    return DateValue{local_to_time(date::local_days(*day), localZone), true};
  }
  const std::string up = text::to_upper(v);
  const date::time_zone* zone = localZone;
  std::string_view body = up;
  const bool utc = !up.empty() && up.back() == 'Z';
  if (utc) {
    body = body.substr(0, body.size() - 1);
  } else if (std::string tzid = p.param("TZID"); !tzid.empty()) {
    if (const date::time_zone* z = resolveTZID(tzid)) zone = z;
  }
  if (body.size() != 15 || body[8] != 'T') return fail("bad date-time value: " + text::quote(v), ErrorKind::Invalid);
  auto day = read_day(body.substr(0, 8));
  auto clock = read_clock(body.substr(9));
  if (!day || !clock) return fail("bad date-time value: " + text::quote(v), ErrorKind::Invalid);
  if (utc) return DateValue{Time{SysMicros(date::sys_days(*day).time_since_epoch() + *clock)}, false};
  return DateValue{local_to_time(date::local_days(*day) + *clock, zone), false};
}

const date::time_zone* resolveTZID(std::string_view tzid) {
  using namespace calendar_detail;
  if (const date::time_zone* z = locate_or_null(tzid)) return z;
  const auto& m = windows_map();
  if (auto it = m.find(tzid); it != m.end()) return locate_or_null(it->second);
  return nullptr;
}

std::string escapeText(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 8);
  for (size_t i = 0; i < s.size();) {
    const char c = s[i];
    switch (c) {
      case '\n': out += "\\n"; ++i; continue;
      case '\r': ++i; continue;
      case ',': out += "\\,"; ++i; continue;
      case ';': out += "\\;"; ++i; continue;
      case '\\': out += "\\\\"; ++i; continue;
      default: break;
    }
    uint32_t cp = 0;
    size_t n = text::decode_utf8(s, i, &cp);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

std::string icsDateTime(const Time& t) {
  auto secs = std::chrono::floor<std::chrono::seconds>(t.utc);
  return date::format("%Y%m%dT%H%M%SZ", secs);
}

std::string foldLine(std::string_view line) {
  if (line.size() <= 75) return std::string(line);
  std::string out;
  out.reserve(line.size() + line.size() / 74 * 3 + 3);
  size_t pos = 0;
  size_t width = 75;
  bool first = true;
  while (pos < line.size()) {
    if (!first) out += "\r\n ";
    size_t cut = pos + width;
    if (cut >= line.size()) {
      out.append(line.substr(pos));
      break;
    }
    size_t back = cut;
    while (back > pos && (static_cast<unsigned char>(line[back]) & 0xC0) == 0x80) --back;
    if (back == pos) back = cut;
    out.append(line.substr(pos, back - pos));
    pos = back;
    width = 74;
    first = false;
  }
  return out;
}

}  // namespace detail

std::string UnescapeText(std::string_view s) {
  if (s.find('\\') == std::string_view::npos) return std::string(s);
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 1 < s.size()) {
      const char n = s[i + 1];
      if (n == ',' || n == ';' || n == '\\') {
        out.push_back(n);
        ++i;
        continue;
      }
      if (n == 'n' || n == 'N') {
        out.push_back('\n');
        ++i;
        continue;
      }
    }
    out.push_back(s[i]);
  }
  return out;
}

Result<Event> ParseCalendarIn(std::string_view data, std::string_view methodHint, const date::time_zone* localZone) {
  using namespace detail;
  if (data.size() > kMaxCalendarBytes) data = data.substr(0, kMaxCalendarBytes);
  const std::vector<std::string> lines = unfold(data);
  const std::string hint = text::to_upper(text::trim(methodHint));
  Event ev;
  std::string method;
  bool in_event = false, in_alarm = false, done = false;
  for (const std::string& line : lines) {
    Property p = parseProperty(line);
    if (p.name == "BEGIN") {
      const std::string what = text::to_upper(text::trim(p.value));
      if (what == "VEVENT") {
        if (!done) ev = Event{};
        in_event = true;
      } else if (what == "VALARM" && in_event) {
        in_alarm = true;
      }
      continue;
    }
    if (p.name == "END") {
      const std::string what = text::to_upper(text::trim(p.value));
      if (what == "VEVENT") {
        done = true;
        in_event = false;
      } else if (what == "VALARM") {
        in_alarm = false;
      }
      continue;
    }
    if (p.name == "METHOD") {
      if (!in_event && method.empty()) {
        std::string_view m = text::trim(p.value);
        if (!m.empty()) method = text::to_upper(m);
      }
      continue;
    }
    if (!in_event || in_alarm || done) continue;
    if (p.name == "UID") {
      ev.UID = std::string(text::trim(p.value));
    } else if (p.name == "SEQUENCE") {
      auto n = text::parse_int64(text::trim(p.value));
      ev.Sequence = (n && *n >= INT32_MIN && *n <= INT32_MAX) ? int(*n) : 0;
    } else if (p.name == "RECURRENCE-ID") {
      ev.RecurrenceID = std::string(text::trim(p.value));
    } else if (p.name == "SUMMARY") {
      ev.Summary = UnescapeText(p.value);
    } else if (p.name == "DESCRIPTION") {
      ev.Description = UnescapeText(p.value);
    } else if (p.name == "LOCATION") {
      ev.Location = UnescapeText(p.value);
    } else if (p.name == "ORGANIZER") {
      Address a = parseAddressValue(p);
      ev.OrganizerEmail = std::move(a.email);
      ev.OrganizerName = std::move(a.name);
    } else if (p.name == "ATTENDEE") {
      Address a = parseAddressValue(p);
      if (!a.email.empty() && ev.Attendees.size() < kMaxAttendees) {
        ev.Attendees.push_back({std::move(a.email), std::move(a.name), p.param("ROLE"),
                                text::to_upper(p.param("PARTSTAT"))});
      }
    } else if (p.name == "DTSTART") {
      if (auto d = parseDT(p, localZone)) {
        ev.StartAt = d->at;
        ev.AllDay = d->allDay;
      }
    } else if (p.name == "DTEND") {
      if (auto d = parseDT(p, localZone)) ev.EndAt = d->at;
    } else if (p.name == "RRULE") {
      ev.RRule = std::string(text::trim(p.value));
    } else if (p.name == "STATUS") {
      ev.Status = text::to_upper(text::trim(p.value));
    }
  }
  if (!done) return fail(kErrNoVEvent, ErrorKind::Invalid);
  if (ev.UID.empty() && ev.Summary.empty() && ev.StartAt.is_zero()) return fail(kErrNoUsableProperties, ErrorKind::Invalid);
  ev.Method = hint.empty() ? method : hint;
  return ev;
}

Result<Event> ParseCalendar(std::string_view data, std::string_view methodHint) {
  return ParseCalendarIn(data, methodHint, machine_zone());
}

std::string BuildReply(const Event& ev, std::string_view attendeeEmail, std::string_view partStat, Time now) {
  using namespace detail;
  std::vector<std::string> lines;
  lines.reserve(18);
  lines.emplace_back("BEGIN:VCALENDAR");
  lines.emplace_back("METHOD:REPLY");
  lines.emplace_back("PRODID:-//MailQuill//Invites//EN");
  lines.emplace_back("VERSION:2.0");
  lines.emplace_back("CALSCALE:GREGORIAN");
  lines.emplace_back("BEGIN:VEVENT");
  lines.push_back(fmt::format("ATTENDEE;PARTSTAT={};RSVP=FALSE:mailto:{}", text::to_upper(partStat), attendeeEmail));
  std::string org = "ORGANIZER";
  if (!ev.OrganizerName.empty()) {
    std::string name = ev.OrganizerName;
    std::replace(name.begin(), name.end(), '"', '\'');
    org += ";CN=\"" + name + "\"";
  }
  org += ":mailto:" + ev.OrganizerEmail;
  lines.push_back(std::move(org));
  lines.push_back("DTSTART:" + icsDateTime(ev.StartAt));
  if (!ev.EndAt.is_zero()) lines.push_back("DTEND:" + icsDateTime(ev.EndAt));
  lines.push_back("DTSTAMP:" + icsDateTime(now));
  lines.push_back(fmt::format("SEQUENCE:{}", ev.Sequence));
  lines.push_back("SUMMARY:" + escapeText(ev.Summary));
  if (!ev.Location.empty()) lines.push_back("LOCATION:" + escapeText(ev.Location));
  lines.push_back("UID:" + ev.UID);
  if (!ev.RecurrenceID.empty()) lines.push_back("RECURRENCE-ID:" + ev.RecurrenceID);
  lines.emplace_back("END:VEVENT");
  lines.emplace_back("END:VCALENDAR");
  std::string out;
  for (const auto& l : lines) {
    out += foldLine(l);
    out += "\r\n";
  }
  return out;
}

}  // namespace mq::ics
