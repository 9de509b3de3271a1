/*
 * Answers the calendar's HTTP requests and works out the time windows and event times they name. A
 * write passes the delegation check, decodes its body or id, validates it, checks ownership or a
 * share right where one applies, and then calls a data function whose result becomes the reply.
 * The event reads turn query text into a Window, fetch the events for it and add the viewer's
 * calendars. Civil times are parsed without a zone first and pinned to UTC or to the display zone
 * afterwards. Creating or deleting an event also hands a notification to a background task.
 */
#include "calendar/handlers.h"

#include <chrono>

#include "auth/auth.h"
#include "auth/hooks.h"
#include "calendar/data.h"
#include "config/config.h"
#include "core/json.h"
#include "core/log.h"
#include "core/zone.h"
#include "db/db.h"
#include "delegation/guard.h"
#include "sse/relay.h"

namespace mq::calendar {

namespace handlers_detail {

constexpr const char* kNoCache = "no-cache, no-store, must-revalidate";
constexpr const char* kNotAuthorized = "Not authorized";

// Digits at s[i, i+n) as a number; nullopt when any is not a digit.
std::optional<int> digits(std::string_view s, size_t i, size_t n) {
  // The bounds test comes first, so a caller may ask for positions past the end of a short text
  // and gets nullopt. Callers here read at most four digits, so v stays far below the int limit.
  if (i + n > s.size()) return std::nullopt;
  int v = 0;
  for (size_t k = i; k < i + n; ++k) {
    if (s[k] < '0' || s[k] > '9') return std::nullopt;
    v = v * 10 + (s[k] - '0');
  }
  return v;
}

// A date and wall-clock time with no zone attached; the caller decides which zone it belongs to.
// The zero defaults make a bare date mean midnight.
struct Civil {
  date::year_month_day day;
  int hour = 0, minute = 0, second = 0;
};

// "YYYY-MM-DD" at the start of s, checked as a real date.
std::optional<date::year_month_day> civil_date(std::string_view s) {
  // Text after the tenth character is ignored, which lets civil_date_time pass its whole string. A
  // caller that wants a bare date must check the length itself, as parseEventTime does.
  if (s.size() < 10 || s[4] != '-' || s[7] != '-') return std::nullopt;
  auto y = digits(s, 0, 4), m = digits(s, 5, 2), d = digits(s, 8, 2);
  if (!y || !m || !d) return std::nullopt;
  date::year_month_day ymd{date::year(*y), date::month(unsigned(*m)), date::day(unsigned(*d))};
  // Digits alone would let through 2023-02-29 or month 13; both are refused here, before any
  // arithmetic uses them.
  if (!ymd.ok()) return std::nullopt;
  return ymd;
}

// "YYYY-MM-DD" + sep + "hh:mm" [+ ":ss"], exactly.
std::optional<Civil> civil_date_time(std::string_view s, char sep, bool with_seconds) {
  const size_t len = with_seconds ? 19 : 16;
  // The exact length is tested first, which is what makes the fixed indexes here and below valid.
  if (s.size() != len || s[10] != sep || s[13] != ':') return std::nullopt;
  auto day = civil_date(s);
  auto h = digits(s, 11, 2), mi = digits(s, 14, 2);
  if (!day || !h || !mi || *h > 23 || *mi > 59) return std::nullopt;
  Civil c{*day, *h, *mi, 0};
  if (with_seconds) {
    auto sec = digits(s, 17, 2);
    // A seconds value of 60 is refused, so a leap second does not parse.
    if (s[16] != ':' || !sec || *sec > 59) return std::nullopt;
    c.second = *sec;
  }
  return c;
}

date::local_seconds local_of(const Civil& c) {
  return date::local_days(c.day) + std::chrono::hours(c.hour) + std::chrono::minutes(c.minute) +
         std::chrono::seconds(c.second);
}

Time from_sys(date::sys_seconds s) { return Time{SysMicros(s.time_since_epoch())}; }

// Character count of UTF-8 text (lead bytes).
size_t utf8_chars(std::string_view s) {
  size_t n = 0;
  // UTF-8 continuation bytes have the form 10xxxxxx, so the mask gives 0x80 for them and they are
  // not counted: "é" is the two bytes C3 A9 and adds 1. The title and name limits thus count code
  // points, not bytes.
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

// The fields of a request body, read the way the page's JSON is decoded:
// keys without regard to case, unknown keys ignored, null as absent, a value
// of the wrong type an error.
class Body {
 public:
  // nullopt when the body is not a JSON object (null reads as {}).
  static std::optional<Body> parse(std::string_view text) {
    auto v = json::parse_first(text);
    if (!v) return std::nullopt;
    if (v->is_null()) return Body(json::Value::object());
    if (!v->is_object()) return std::nullopt;
    return Body(std::move(*v));
  }
  // Absent, null and wrong-typed fields all give "", but the last also sets bad_. Read the fields
  // first and ask bad() afterwards, since an error shows only once its field has been read.
  std::string str(std::string_view key) {
    const json::Value* v = field(key);
    if (!v) return "";
    if (!v->is_string()) {
      bad_ = true;
      return "";
    }
    return v->get<std::string>();
  }
  int64_t integer(std::string_view key) {
    const json::Value* v = field(key);
    if (!v) return 0;
    // An unsigned value above INT64_MAX does not fit the signed result, so it counts as a wrong
    // type; so does a number with a fraction, such as 3.5.
    if (v->is_number_integer() && !(v->is_number_unsigned() && v->get<uint64_t>() > uint64_t(INT64_MAX))) {
      return v->get<int64_t>();
    }
    bad_ = true;
    return 0;
  }
  // The optional keeps an absent flag apart from false, so the caller picks the default:
  // is_enabled falls back to true, the share rights to false.
  std::optional<bool> boolean(std::string_view key) {
    const json::Value* v = field(key);
    if (!v) return std::nullopt;
    if (!v->is_boolean()) {
      bad_ = true;
      return std::nullopt;
    }
    return v->get<bool>();
  }
  // True when some field had the wrong type.
  bool bad() const { return bad_; }

 private:
  explicit Body(json::Value v) : v_(std::move(v)) {}
  const json::Value* field(std::string_view key) const {
    const json::Value* f = json::find_ci(v_, key);
    return f && !f->is_null() ? f : nullptr;
  }
  json::Value v_;
  // Set by a reader on a type mismatch and not reset, so one test after the last read covers all
  // fields read.
  bool bad_ = false;
};

// Accepts "#" and six hex digits in either case, such as "#1a2B3c"; the short form "#abc" fails
// the length test.
bool valid_color(std::string_view c) {
  if (c.size() != 7 || c[0] != '#') return false;
  for (size_t i = 1; i < 7; ++i) {
    char ch = c[i];
    bool hex = (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f') || (ch >= 'A' && ch <= 'F');
    if (!hex) return false;
  }
  return true;
}

std::optional<int64_t> query_id(const http::Request& req) { return text::parse_int64(req.query().get("id")); }

// An empty list is answered with the caller's own `empty`: the event reads pass nullptr and so
// send null, while the other endpoints pass an empty array.
template <class T>
json::Value list_or(const std::vector<T>& items, json::Value empty) {
  if (items.empty()) return empty;
  json::Value a = json::Value::array();
  for (const auto& it : items) {
    json::Value j;
    to_json(j, it);
    a.push_back(std::move(j));
  }
  return a;
}

void success(http::Response& res) {
  json::Map m;
  m["success"] = true;
  http::writeJSON(res, 200, m);
}

void success_id(http::Response& res, int64_t id) {
  json::Map m;
  m["id"] = id;
  m["success"] = true;
  http::writeJSON(res, 200, m);
}

// {"success":true} with no content type of the handler's own.
void bare_success(http::Response& res) {
  json::Map m;
  m["success"] = true;
  res.set_status(200);
  res.set_body(json::dump(m) + "\n");
}

// Whether the viewer owns the calendar or holds a share with the right.
bool may(const std::string& viewer, int64_t calendarID, bool CalendarShare::*right) {
  // The owner passes without the shares being read. A failed owner or share lookup comes out as
  // false, just like a missing right, so the caller needs one 403 for all of them. `right` is a
  // pointer to a bool member, which lets CanCreate and CanDelete use the same loop.
  auto owner = GetCalendarOwner(calendarID);
  if (!owner) return false;
  if (*owner == viewer) return true;
  auto shares = GetCalendarShares(calendarID);
  if (!shares) return false;
  for (const auto& s : *shares) {
    if (s.SharedWithEmail == viewer && s.*right) return true;
  }
  return false;
}

// The events and calendars of a window; the answer of both event reads.
// An unreadable bound selects no events and runs no query.
struct Reads {
  // Starts as a successful empty list, so a skipped query looks like one that found nothing and
  // does not turn into an error reply.
  Result<std::vector<CalendarEvent>> events = std::vector<CalendarEvent>{};
};

Reads read_events(const std::string& viewer, const Window& w) {
  Reads r;
  if (w.start && w.end) r.events = GetCalendarEvents(viewer, *w.start, *w.end);
  return r;
}

}  // namespace handlers_detail

using namespace handlers_detail;

std::optional<Time> parseWindowBound(std::string_view s) {
  if (auto t = parse_rfc3339(s)) return t->in_utc();
  if (auto c = civil_date_time(s, ' ', true)) {
    // Relabels the civil seconds as UTC without any conversion: "2024-05-01 08:00:00" becomes
    // 08:00 UTC whatever the machine's or the display zone.
    return from_sys(date::sys_seconds(local_of(*c).time_since_epoch()));
  }
  return std::nullopt;
}

Window monthWindow(int64_t year, int64_t month) {
  // Keep the arithmetic far from overflow; such years select nothing.
  constexpr int64_t kLimit = int64_t(1) << 40;
  if (year > kLimit || year < -kLimit || month > kLimit || month < -kLimit) return {};
  int64_t m0 = month - 1;
  // Floor division, because C++ division truncates toward zero and would misplace months below 1.
  // Month 0 of 2024 gives m0 = -1 and carry = -((1 + 11) / 12) = -1, so y = 2023 and m = -1 + 12 +
  // 1 = 12. Month 13 gives m0 = 12 and carry = 1, so January 2025.
  int64_t carry = m0 >= 0 ? m0 / 12 : -((-m0 + 11) / 12);
  int64_t y = year + carry;
  int64_t m = m0 - carry * 12 + 1;
  // Tested after the carry, so month 12 of year 9999 is accepted while month 13 of the same year
  // selects nothing.
  if (y < 1 || y > 9999) return {};
  date::year_month_day first{date::year(int(y)), date::month(unsigned(m)), date::day(1)};
  date::sys_days start_day(first);
  date::sys_days next_month(first + date::months(1));
  Window w;
  w.start = from_sys(date::sys_seconds(start_day));
  // Stepping back one second from the next month's first midnight finds the last day without
  // knowing the month's length: February 2024 ends at 2024-02-29 23:59:59.
  w.end = from_sys(date::sys_seconds(next_month) - std::chrono::seconds(1));
  return w;
}

Window chooseWindow(const text::Query& q, Time now) {
  const std::string start = q.get("start"), end = q.get("end");
  // With one half empty the pair is passed over, so `start` alone falls through to the month
  // rules. A full pair that does not parse is final: its nullopt bounds are returned, with no
  // fallback to the current month.
  if (!start.empty() && !end.empty()) return Window{parseWindowBound(start), parseWindowBound(end)};
  const std::string year = q.get("year"), month = q.get("month");
  if (!year.empty() && !month.empty()) {
    // Text that is no number becomes 0. A bad month with year 2024 therefore selects December
    // 2023, and a bad year with month 5 stays at year 0 and selects nothing.
    return monthWindow(text::parse_int64(year).value_or(0), text::parse_int64(month).value_or(0));
  }
  Time local = in_zone(now, machine_zone());
  // Adding the offset to the UTC instant gives the wall-clock reading, whose date names the month.
  // At 2024-03-31 23:30 UTC, a zone two hours ahead reads April 1, 01:30, so the window is April,
  // though its bounds are still UTC midnights.
  auto local_secs = std::chrono::floor<std::chrono::seconds>(local.utc) + std::chrono::seconds(local.offset_seconds);
  date::year_month_day today{date::floor<date::days>(local_secs)};
  return monthWindow(int(today.year()), unsigned(today.month()));
}

Window pageWindow(Time now, const date::time_zone* zone) {
  Time local = in_zone(now, zone);
  auto local_secs = std::chrono::floor<std::chrono::seconds>(local.utc) + std::chrono::seconds(local.offset_seconds);
  date::year_month_day today{date::floor<date::days>(local_secs)};
  Window w = monthWindow(int(today.year()), unsigned(today.month()));
  constexpr auto kWeek = std::chrono::days(7);
  // For a `now` in March 2024 the widened window runs from February 23 00:00:00 to April 7
  // 23:59:59. Bounds that monthWindow left empty stay empty.
  if (w.start) w.start = Time{w.start->utc - kWeek};
  if (w.end) w.end = Time{w.end->utc + kWeek};
  return w;
}

std::optional<Time> parseEventTime(std::string_view s, const date::time_zone* zone) {
  std::optional<Civil> c = civil_date_time(s, 'T', false);
  // The length test is needed because civil_date ignores trailing text: without it "2024-05-01
  // 08:00:00" would be taken as midnight before the form with seconds is tried.
  if (!c && s.size() == 10) {
    if (auto d = civil_date(s)) c = Civil{*d};
  }
  if (!c) c = civil_date_time(s, ' ', true);
  if (!c) return std::nullopt;
  const date::local_seconds local = local_of(*c);
  // With no zone the typed time is read as UTC.
  if (!zone) return from_sys(date::sys_seconds(local.time_since_epoch()));
  // When clocks go back, a local time occurs twice, and `earliest` takes the first. Without a
  // choice the library throws for such times and for those skipped when clocks go forward.
  return from_sys(zone->to_sys(local, date::choose::earliest));
}

Time CalendarHandler::now() const { return (clock ? clock : system_clock())->now(); }

const date::time_zone* CalendarHandler::zone() const { return displayZone ? displayZone : config::DisplayTZ(); }

void CalendarHandler::broadcast(int64_t calendarID, std::string_view action) const {
  // What the task needs is resolved here and captured by value, not through `this`. The shared_ptr
  // keeps the audience alive, and `action` is copied into a string because the view may be gone
  // when the task runs. The hub is a plain pointer, so it has to outlive the task.
  sse::Hub* h = hub ? hub : &sse::process_hub();
  std::shared_ptr<events::CalendarAudience> a = audience ? audience : DataAudience();
  TaskRunner& runner = tasks ? *tasks : auth::DefaultTaskRunner();
  runner.spawn("calendar broadcast", [h, a, calendarID, action = std::string(action)](std::stop_token) {
    events::broadcastCalendarEventChange(*h, *a, calendarID, action);
  });
}

void CalendarHandler::EventsAPI(http::Request& req, http::Response& res) {
  const std::string viewer = auth::GetEmail(req);
  res.set_header("Cache-Control", kNoCache);
  Reads r = read_events(viewer, chooseWindow(req.query(), now()));
  // Keys in byte order: calendars, error, events.
  json::Value out = json::Value::object();
  // A failed events read still answers 200 here, with the message in `error` and no `calendars`
  // key. A failed calendars read further down keeps the events already found.
  if (!r.events) {
    out["error"] = r.events.error().message();
    out["events"] = json::Value::array();
    http::writeJSON(res, 200, out);
    return;
  }
  auto calendars = GetCalendars(viewer);
  if (calendars) {
    out["calendars"] = list_or(*calendars, nullptr);
  } else {
    out["calendars"] = json::Value::array();
    out["error"] = calendars.error().message();
  }
  out["events"] = list_or(*r.events, nullptr);
  http::writeJSON(res, 200, out);
}

void CalendarHandler::CreateEvent(http::Request& req, http::Response& res) {
  if (!delegation::requireDelegationPerm(res, req, delegation::kPermEdit)) return;
  const std::string viewer = auth::GetEmail(req);
  auto body = Body::parse(req.body());
  if (!body) return http::writeError(res, 400, "Invalid request");
  const int64_t calendarID = body->integer("calendar_id");
  const std::string title = body->str("title");
  const std::string description = body->str("description");
  const std::string location = body->str("location");
  const std::string start_text = body->str("start_at");
  const std::string end_text = body->str("end_at");
  const bool all_day = body->boolean("is_all_day").value_or(false);
  // Tested after the last field is read and ahead of the title checks: a title of the wrong type
  // reads as "" and would otherwise be reported as missing.
  if (body->bad()) return http::writeError(res, 400, "Invalid request");
  if (title.empty()) return http::writeError(res, 400, "Title required");
  if (utf8_chars(title) > kMaxTitleChars) return http::writeError(res, 400, "Title too long");
  if (!may(viewer, calendarID, &CalendarShare::CanCreate)) return http::writeError(res, 403, kNotAuthorized);

  const date::time_zone* tz = zone();
  std::optional<Time> start = parseEventTime(start_text, tz);
  std::optional<Time> end = parseEventTime(end_text, tz);
  // An all-day event whose start is empty or unreadable begins today. The instant is moved to the
  // display zone before it is floored to days, since the dates can differ: 23:30 UTC is already
  // tomorrow in a zone two hours ahead.
  if (all_day && !start) {
    // Today's midnight in the display zone.
    auto local = tz ? tz->to_local(std::chrono::floor<std::chrono::seconds>(now().utc))
                    : date::local_seconds(std::chrono::floor<std::chrono::seconds>(now().utc).time_since_epoch());
    date::local_seconds midnight(date::floor<date::days>(local));
    start = tz ? from_sys(tz->to_sys(midnight, date::choose::earliest))
               : from_sys(date::sys_seconds(midnight.time_since_epoch()));
  }
  const Time begin = start.value_or(Time{});
  // A missing or unreadable end is derived from the start, so `begin` must be settled first: a
  // timed event at 09:30 ends at 10:30, an all-day one after 24 hours.
  if (!end) end = begin.add(all_day ? std::chrono::hours(24) : std::chrono::hours(1));

  auto id = CreateCalendarEvent(calendarID, title, description, location, all_day, begin, *end, viewer);
  if (!id) return http::writeError(res, 500, id.error().message());
  // Comes after the insert has succeeded, so a failed create announces nothing.
  broadcast(calendarID, "create");
  success_id(res, *id);
}

void CalendarHandler::DeleteEvent(http::Request& req, http::Response& res) {
  if (!delegation::requireDelegationPerm(res, req, delegation::kPermEdit)) return;
  const std::string viewer = auth::GetEmail(req);
  auto id = query_id(req);
  if (!id) return http::writeError(res, 400, "Invalid ID");
  // Looked up before the delete, because the calendar is found through the event, and its id is
  // needed for the rights check and again for the broadcast.
  auto calendarID = GetCalendarIDForEvent(*id);
  if (!calendarID || !may(viewer, *calendarID, &CalendarShare::CanDelete)) {
    return http::writeError(res, 403, kNotAuthorized);
  }
  if (auto s = DeleteCalendarEvent(*id); !s) return http::writeError(res, 500, s.error().message());
  broadcast(*calendarID, "delete");
  bare_success(res);
}

void CalendarHandler::CreateCalendar(http::Request& req, http::Response& res) {
  if (!delegation::requireDelegationPerm(res, req, delegation::kPermEdit)) return;
  const std::string viewer = auth::GetEmail(req);
  auto body = Body::parse(req.body());
  if (!body) return http::writeError(res, 400, "Invalid request");
  const std::string name = body->str("name");
  std::string color = body->str("color");
  if (body->bad()) return http::writeError(res, 400, "Invalid request");
  if (name.empty()) return http::writeError(res, 400, "Name required");
  if (utf8_chars(name) > kMaxNameChars) return http::writeError(res, 400, "Name too long");
  // An empty or absent colour becomes the default and then passes the same check as a typed one.
  if (color.empty()) color = kDefaultColor;
  if (!valid_color(color)) return http::writeError(res, 400, "Invalid color");
  // The namespace is spelled out because the member function of the same name hides the data
  // function; the delete, share and unshare handlers need the same.
  auto id = calendar::CreateCalendar(viewer, name, color);
  if (!id) {
    const std::string& why = id.error().message();
    // A duplicate is recognised by the database's message: the first text is SQLite's, the second
    // MySQL's. Leaving the decision to the insert also covers two requests for the same name that
    // arrive together.
    if (why.find("UNIQUE constraint failed") != std::string::npos || why.find("Duplicate entry") != std::string::npos) {
      return http::writeError(res, 409, "You already have a calendar named \"" + name + "\"");
    }
    return http::writeError(res, 500, why);
  }
  success_id(res, *id);
}

void CalendarHandler::DeleteCalendar(http::Request& req, http::Response& res) {
  if (!delegation::requireDelegationPerm(res, req, delegation::kPermEdit)) return;
  const std::string viewer = auth::GetEmail(req);
  auto id = query_id(req);
  if (!id) return http::writeError(res, 400, "Invalid ID");
  auto owner = GetCalendarOwner(*id);
  // Ownership is compared directly, without may(), so a share's CanDelete does not extend to the
  // calendar itself.
  if (!owner || *owner != viewer) return http::writeError(res, 403, kNotAuthorized);
  if (auto s = calendar::DeleteCalendar(*id); !s) return http::writeError(res, 500, s.error().message());
  bare_success(res);
}

void CalendarHandler::CalendarsAPI(http::Request& req, http::Response& res) {
  auto calendars = GetCalendars(auth::GetEmail(req));
  json::Value out = json::Value::object();
  if (!calendars) {
    out["calendars"] = json::Value::array();
    out["error"] = calendars.error().message();
  } else {
    out["calendars"] = list_or(*calendars, json::Value::array());
  }
  http::writeJSON(res, 200, out);
}

void CalendarHandler::ShareCalendar(http::Request& req, http::Response& res) {
  if (!delegation::requireDelegationPerm(res, req, delegation::kPermEdit)) return;
  const std::string viewer = auth::GetEmail(req);
  auto body = Body::parse(req.body());
  if (!body) return http::writeError(res, 400, "Invalid request");
  const int64_t calendarID = body->integer("calendar_id");
  const std::string with = body->str("shared_with");
  const bool can_create = body->boolean("can_create").value_or(false);
  const bool can_read = body->boolean("can_read").value_or(false);
  const bool can_update = body->boolean("can_update").value_or(false);
  const bool can_delete = body->boolean("can_delete").value_or(false);
  if (body->bad()) return http::writeError(res, 400, "Invalid request");
  // An absent calendar_id reads as 0, so 0 stands for missing here.
  if (calendarID == 0 || with.empty()) return http::writeError(res, 400, "Calendar ID and shared_with required");
  auto owner = GetCalendarOwner(calendarID);
  if (!owner || *owner != viewer) return http::writeError(res, 403, kNotAuthorized);
  if (auto s = calendar::ShareCalendar(calendarID, with, can_create, can_read, can_update, can_delete); !s) {
    return http::writeError(res, 500, s.error().message());
  }
  success(res);
}

void CalendarHandler::UnshareCalendar(http::Request& req, http::Response& res) {
  if (!delegation::requireDelegationPerm(res, req, delegation::kPermEdit)) return;
  const std::string viewer = auth::GetEmail(req);
  auto body = Body::parse(req.body());
  if (!body) return http::writeError(res, 400, "Invalid request");
  const int64_t calendarID = body->integer("calendar_id");
  const std::string with = body->str("shared_with");
  if (body->bad()) return http::writeError(res, 400, "Invalid request");
  auto owner = GetCalendarOwner(calendarID);
  // The owner lookup has to succeed even when a recipient removes the share; `with` must then
  // equal the viewer's own address exactly.
  if (!owner || (*owner != viewer && with != viewer)) return http::writeError(res, 403, kNotAuthorized);
  if (auto s = calendar::UnshareCalendar(calendarID, with); !s) {
    return http::writeError(res, 500, s.error().message());
  }
  success(res);
}

void CalendarHandler::CalendarSharesAPI(http::Request& req, http::Response& res) {
  const std::string viewer = auth::GetEmail(req);
  auto id = query_id(req);
  if (!id) return http::writeError(res, 400, "Invalid ID");
  auto owner = GetCalendarOwner(*id);
  if (!owner || *owner != viewer) return http::writeError(res, 403, kNotAuthorized);
  auto shares = GetCalendarShares(*id);
  json::Value out = json::Value::object();
  // Returns before the sharable users are read, so such a reply has no `users` key and clients
  // must not count on one.
  if (!shares || shares->empty()) {
    out["shares"] = json::Value::array();
    return http::writeJSON(res, 200, out);
  }
  out["shares"] = list_or(*shares, json::Value::array());
  auto users = GetSharableUsers(viewer);
  out["users"] = users ? list_or(*users, json::Value::array()) : json::Value::array();
  http::writeJSON(res, 200, out);
}

void CalendarHandler::UpdateCalendarSettings(http::Request& req, http::Response& res) {
  if (!delegation::requireDelegationPerm(res, req, delegation::kPermEdit)) return;
  const std::string viewer = auth::GetEmail(req);
  auto body = Body::parse(req.body());
  if (!body) return http::writeError(res, 400, "Invalid request");
  const int64_t calendarID = body->integer("calendar_id");
  const std::string override_color = body->str("color_override");
  const bool enabled = body->boolean("is_enabled").value_or(true);
  if (body->bad()) return http::writeError(res, 400, "Invalid request");
  if (calendarID == 0) return http::writeError(res, 400, "Calendar ID required");
  // An absent and an empty colour are the same here: both skip the colour check and reach the data
  // function as "".
  if (!override_color.empty() && !valid_color(override_color)) return http::writeError(res, 400, "Invalid color");
  if (auto s = UpdateCalendarDisplaySettings(calendarID, viewer, override_color, enabled); !s) {
    return http::writeError(res, 500, s.error().message());
  }
  success(res);
}

void CalendarHandler::SharableUsersAPI(http::Request& req, http::Response& res) {
  auto users = GetSharableUsers(auth::GetEmail(req));
  json::Value out = json::Value::object();
  out["users"] = users ? list_or(*users, json::Value::array()) : json::Value::array();
  http::writeJSON(res, 200, out);
}

void PublicCalendarAPI::Events(http::Request& req, http::Response& res) {
  const std::string user = auth::GetEmail(req);
  res.set_header("Cache-Control", kNoCache);
  // Shares chooseWindow and read_events with EventsAPI, so a change to either affects both
  // endpoints.
  Reads r = read_events(user, chooseWindow(req.query(), (clock ? clock : system_clock())->now()));
  json::Value out = json::Value::object();
  if (!r.events) {
    out["error"] = r.events.error().message();
    out["events"] = json::Value::array();
    http::writeJSON(res, 500, out);
    return;
  }
  auto calendars = GetCalendars(user);
  if (calendars) {
    out["calendars"] = list_or(*calendars, nullptr);
  } else {
    // The reason goes to the log and not into the reply, unlike EventsAPI, which sends it in
    // `error`.
    log::printf("[calendar] public API GetCalendars failed for {}: {}", user, calendars.error().message());
    out["calendars"] = json::Value::array();
  }
  out["events"] = list_or(*r.events, nullptr);
  http::writeJSON(res, 200, out);
}

}  // namespace mq::calendar
