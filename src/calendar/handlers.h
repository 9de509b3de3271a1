// The calendar endpoints below /calendar/ and the public calendar API.
//
// CalendarHandler's methods sit behind the session middleware; the route
// table's dispatcher picks one by exact path (any other path below
// /calendar/ is 404). Every method acts for the request's effective address
// (auth::GetEmail) and accepts any method. The writes (CreateEvent,
// DeleteEvent, CreateCalendar, DeleteCalendar, ShareCalendar,
// UnshareCalendar, UpdateCalendarSettings) first require the delegation
// permission "edit"; the reads stay open to every delegate.
//
// Answers: success objects as JSON (DeleteEvent and DeleteCalendar write
// {"success":true} without a content type of their own); errors as
// {"error":"..."} error replies: 400 for bad input, 403 "Not authorized" for
// a missing right or an unknown calendar or event, 409 for a duplicate
// calendar name, 500 with the database's own text. Titles longer than 512
// characters and calendar names longer than 255 are refused with 400
// before any row is written, on both engines.
//
// Windows of the event reads: `start` and `end` when both are non-empty,
// each an RFC 3339 text or "YYYY-MM-DD hh:mm:ss" (UTC); a bound in any other
// form selects no events (the list is null), it is not refused. Otherwise
// the calendar month of `year` and `month` (a non-number reads as 0, months
// outside 1..12 roll into the neighbouring years), else the current month
// of the machine's zone: its first day 00:00:00 to its last day 23:59:59
// UTC.
//
// After an event is created or deleted, calendar_event_changed goes to the
// calendar's owner and share recipients from a tracked background task; the
// answer does not wait for it.
//
// Handlers keep no per-request state; one object serves every request.
// Every field must outlive it.
#pragma once

#include <date/tz.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/tasks.h"
#include "core/text.h"
#include "core/time.h"
#include "events/events.h"
#include "http/http.h"

namespace mq::sse {
class Hub;
}

namespace mq::calendar {

inline constexpr size_t kMaxTitleChars = 512;
inline constexpr size_t kMaxNameChars = 255;

// The window of an event read; nullopt bounds select nothing.
struct Window {
  std::optional<Time> start;
  std::optional<Time> end;
};

// A window bound: RFC 3339 (any offset, fraction allowed) or
// "YYYY-MM-DD hh:mm:ss" read as UTC; nullopt for anything else.
std::optional<Time> parseWindowBound(std::string_view s);
// The calendar month as a window in UTC (rolled over as above); nullopt
// bounds when the year falls outside 1..9999.
Window monthWindow(int64_t year, int64_t month);
// The window a query asks for (see above); `now` gives the current month in
// the machine's zone.
Window chooseWindow(const text::Query& q, Time now);
// The window the calendar page embeds: the calendar month that holds `now`
// in `zone` (its first day 00:00:00 to its last second, UTC) widened by 7
// days on each side, so the grid's leading and trailing days have events.
Window pageWindow(Time now, const date::time_zone* zone);

// An event time typed in a form, read in `zone`: "YYYY-MM-DDThh:mm",
// "YYYY-MM-DD" (midnight) or "YYYY-MM-DD hh:mm:ss"; nullopt when empty or in
// none of these forms.
std::optional<Time> parseEventTime(std::string_view s, const date::time_zone* zone);

struct CalendarHandler {
  TaskRunner* tasks = nullptr;                          // auth::DefaultTaskRunner() when null
  sse::Hub* hub = nullptr;                              // sse::process_hub() when null
  std::shared_ptr<events::CalendarAudience> audience;   // DataAudience() when null
  std::shared_ptr<Clock> clock;                         // system_clock() when null
  const date::time_zone* displayZone = nullptr;         // config::DisplayTZ() when null

  // {"calendars","events"} (null when empty), Cache-Control no-cache.
  void EventsAPI(http::Request& req, http::Response& res);
  // Body {calendar_id,title,description,location,start_at,end_at,is_all_day};
  // {"id","success"}.
  void CreateEvent(http::Request& req, http::Response& res);
  // ?id=; {"success":true}.
  void DeleteEvent(http::Request& req, http::Response& res);
  // Body {name,color}; {"id","success"}.
  void CreateCalendar(http::Request& req, http::Response& res);
  // ?id=; owner only; {"success":true}.
  void DeleteCalendar(http::Request& req, http::Response& res);
  // {"calendars":[...]}.
  void CalendarsAPI(http::Request& req, http::Response& res);
  // Body {calendar_id,shared_with,can_create,can_read,can_update,can_delete}.
  void ShareCalendar(http::Request& req, http::Response& res);
  // Body {calendar_id,shared_with}: the owner, or the recipient himself.
  void UnshareCalendar(http::Request& req, http::Response& res);
  // ?id=; owner only; {"shares":[]} or {"shares","users"}.
  void CalendarSharesAPI(http::Request& req, http::Response& res);
  // Body {calendar_id,color_override,is_enabled (absent: true)}.
  void UpdateCalendarSettings(http::Request& req, http::Response& res);
  // {"users":[{"Email","DisplayName"}...]}.
  void SharableUsersAPI(http::Request& req, http::Response& res);

  // (helpers)
  Time now() const;
  const date::time_zone* zone() const;
  void broadcast(int64_t calendarID, std::string_view action) const;
};

// /api/v1/calendar/events behind the API-key check: the key owner's events
// and calendars of the window, as the calendar page sees them.
// {"calendars","events"} (null when empty) with Cache-Control no-cache; a
// failing events read answers 500 {"error","events":[]}; a failing
// calendars read is logged and answers `calendars` [].
struct PublicCalendarAPI {
  std::shared_ptr<Clock> clock;  // system_clock() when null
  void Events(http::Request& req, http::Response& res);
};

}  // namespace mq::calendar
