// Calendars, their events, their shares and each viewer's display choices:
// the records, their JSON forms and the flat query functions that the
// calendar endpoints, the public calendar API and the calendar page rest on.
//
// Ownership and rights: a calendar belongs to one user (its `email`). The
// owner may do everything with it; a share grants its recipient reading its
// events (can_read), adding events (can_create) and deleting events
// (can_delete); can_update is stored and shown only. The functions here do
// not check rights: the handlers do, with GetCalendarOwner and
// GetCalendarShares.
//
// Times: event start and end are points in time. Every time is bound as a
// time value (never as text), so both engines compare instants: SQLite keeps
// them as UTC text "YYYY-MM-DDTHH:MM:SSZ", MariaDB/MySQL as DATETIME in the
// machine's zone. Stored times are whole seconds. The zero time (year 1) is
// a legal start.
//
// Every function runs its statements on the process-wide pool taken at the
// call (db::open_pool) and returns database errors unchanged; a missing row
// is an empty list, except for GetCalendarOwner and GetCalendarIDForEvent,
// which return the no-row error (db::is_no_rows). Each function is one
// statement and safe to call from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/json.h"
#include "core/result.h"
#include "core/time.h"
#include "events/events.h"

namespace mq::calendar {

// Default colour of a new calendar.
inline constexpr const char* kDefaultColor = "#03a9f4";

// A calendar as one viewer sees it.
struct Calendar {
  int64_t ID = 0;
  std::string Email;       // the owner for own calendars, the viewer for shared ones
  std::string Name;
  std::string Color;       // the owner's colour
  bool IsDefault = false;
  std::string Timezone;
  int64_t SortOrder = 0;   // the viewer's order: the setting's, else the calendar's
  bool IsShared = false;
  std::string OwnerEmail;  // "" for own calendars
  std::string OwnerName;   // the owner's display name, else the address; "" for own calendars
  std::string ColorOverride;  // the viewer's override; "" when none
  bool IsEnabled = true;   // the viewer's choice; true without a setting
  std::string Permissions; // always ""
};

struct CalendarEvent {
  int64_t ID = 0;
  int64_t CalendarID = 0;
  std::string Title;
  std::string Description;  // "" when none stored
  std::string Location;     // "" when none stored
  Time StartAt;
  Time EndAt;
  bool IsAllDay = false;
  std::string RecurrenceRule;  // "" for events made here
  std::string CreatedBy;
  std::string CalendarName;
  std::string CalendarColor;  // the viewer's non-empty override, else the calendar's colour
};

struct CalendarShare {
  int64_t ID = 0;
  int64_t CalendarID = 0;
  std::string CalendarName;
  std::string SharedWithEmail;
  bool CanCreate = false;
  bool CanRead = true;
  bool CanUpdate = false;
  bool CanDelete = false;
};

// Another user a calendar can be shared with.
struct SharableUser {
  std::string Email;
  std::string DisplayName;  // the stored display name, else the address
};

// JSON: keys in the order of the fields, snake_case (id, email, name, ...);
// times as RFC 3339 in UTC; a sharable user as {"Email","DisplayName"}.
void to_json(json::Value& j, const Calendar& c);
void to_json(json::Value& j, const CalendarEvent& e);
void to_json(json::Value& j, const CalendarShare& s);
void to_json(json::Value& j, const SharableUser& u);

// The viewer's own calendars (is_shared false), then the calendars shared
// with the viewer (is_shared true, email = the viewer, owner fields set),
// each with the viewer's display setting; own first, then by display order,
// then by id. A calendar shared by two owners under one name is listed once
// per owner.
Result<std::vector<Calendar>> GetCalendars(const std::string& viewer);

// Inserts the share, or overwrites the four rights of an existing one.
Status ShareCalendar(int64_t calendarID, const std::string& recipient, bool canCreate, bool canRead, bool canUpdate,
                     bool canDelete);
// Deletes the share of (calendar, recipient); none is not an error.
Status UnshareCalendar(int64_t calendarID, const std::string& recipient);
// The calendar's shares with its name, ordered by recipient.
Result<std::vector<CalendarShare>> GetCalendarShares(int64_t calendarID);

// Inserts the viewer's setting for the calendar, or overwrites its override
// ("" = none) and enabled flag; the setting's sort order is left alone.
Status UpdateCalendarDisplaySettings(int64_t calendarID, const std::string& viewer, const std::string& colorOverride,
                                     bool enabled);

// The owner's address; the no-row error for an unknown calendar.
Result<std::string> GetCalendarOwner(int64_t calendarID);
// The new calendar's id; a duplicate (owner, name) fails with the engine's
// unique-key error (db::is_unique_violation).
Result<int64_t> CreateCalendar(const std::string& owner, const std::string& name, const std::string& color);
// Deletes the calendar; its events, shares and display settings go with it.
Status DeleteCalendar(int64_t calendarID);

// Every user except `email`, ordered by stored display name (users without
// one first), then address.
Result<std::vector<SharableUser>> GetSharableUsers(const std::string& email);

// The events the viewer may read (own calendars, and shared ones whose share
// has can_read) that lie wholly inside [start, end] (both inclusive: the
// start and the end inside it, so an event stored with its end before its
// start is returned only when both are inside), leaving out calendars the
// viewer disabled; ordered by start, then id.
Result<std::vector<CalendarEvent>> GetCalendarEvents(const std::string& viewer, Time start, Time end);

// Inserts an event with an empty recurrence rule; the new id. Times are
// stored to the whole second (floored).
Result<int64_t> CreateCalendarEvent(int64_t calendarID, const std::string& title, const std::string& description,
                                    const std::string& location, bool allDay, Time start, Time end,
                                    const std::string& creator);
// Deletes the event; an unknown id is not an error.
Status DeleteCalendarEvent(int64_t eventID);
// The event's calendar; the no-row error for an unknown event.
Result<int64_t> GetCalendarIDForEvent(int64_t eventID);

// The owner and share recipients of a calendar from these tables, for the
// live-event broadcast (events::SetCalendarAudience). Thread-safe.
std::shared_ptr<events::CalendarAudience> DataAudience();

}  // namespace mq::calendar
