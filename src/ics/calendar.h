// The iCalendar codec of meeting invitations: a reader that turns calendar
// text (RFC 5545 with the iTIP methods) into the first Event it holds, and
// the writer of the METHOD:REPLY calendar that answers one.
//
// The reader keeps a fixed set of properties of the first VEVENT, skips
// VALARM blocks and never interprets VTIMEZONE: a TZID is resolved by name
// through the time-zone database, then through a fixed table of Windows zone
// names; anything else reads in the machine's zone. It never fails on a
// single bad line (an unreadable date is skipped, a bad SEQUENCE reads 0);
// it fails only as a whole, with one of the two error texts below.
//
// Limits (the text is outside input): only the first kMaxCalendarBytes of
// the text are read, and at most kMaxAttendees attendees are kept. Work and
// memory are linear in the text read.
//
// Threads: every function is pure apart from reading the process-wide,
// immutable zone table and the time-zone database; any thread, any number.
#pragma once

#include <date/tz.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "core/time.h"
#include "ics/event.h"

namespace mq::ics {

inline constexpr size_t kMaxCalendarBytes = 8u << 20;
inline constexpr size_t kMaxAttendees = 2000;

inline constexpr const char* kErrNoVEvent = "no VEVENT in calendar data";
inline constexpr const char* kErrNoUsableProperties = "VEVENT has no usable properties";

// The first VEVENT of `data`. A `methodHint` that is non-empty after
// trimming wins over the calendar's own METHOD (upper-cased either way).
// Dates without zone, and dates with an unknown TZID, read in the machine's
// zone (machine_zone()).
Result<Event> ParseCalendar(std::string_view data, std::string_view methodHint);
// The same, reading zone-less dates in `localZone` (UTC when null).
Result<Event> ParseCalendarIn(std::string_view data, std::string_view methodHint, const date::time_zone* localZone);

// The METHOD:REPLY calendar in which `attendeeEmail` answers `ev` with
// `partStat` (upper-cased here); `now` becomes DTSTAMP. CR LF line ends,
// lines folded at 75 octets; never fails.
std::string BuildReply(const Event& ev, std::string_view attendeeEmail, std::string_view partStat, Time now);

// TEXT value unescaping: \, \; \\ give the character, \n and \N a line
// feed; any other backslash stays as it is.
std::string UnescapeText(std::string_view s);

// The steps of the codec, public for their tests.
namespace detail {

// Logical lines: CR LF and lone CR become LF; a line starting with a space
// or tab continues the previous logical line (its first character dropped).
std::vector<std::string> unfold(std::string_view data);

struct Property {
  std::string name;  // upper case
  std::vector<std::pair<std::string, std::string>> params;  // names upper case, last one wins
  std::string value;  // untrimmed
  std::string param(std::string_view name) const;  // "" when absent
};
Property parseProperty(std::string_view line);

struct Address {
  std::string email;
  std::string name;
};
Address parseAddressValue(const Property& p);

struct DateValue {
  Time at;
  bool allDay = false;
};
Result<DateValue> parseDT(const Property& p, const date::time_zone* localZone);

// The zone of a TZID: a name of the time-zone database, else a Windows zone
// name of the fixed table; null when neither.
const date::time_zone* resolveTZID(std::string_view tzid);
// The Windows zone table (38 entries), keys matched exactly.
const std::vector<std::pair<std::string_view, std::string_view>>& windowsZones();

std::string escapeText(std::string_view s);
std::string icsDateTime(const Time& t);  // 20250314T093000Z
// At most 75 octets on the first physical line and 74 after the leading
// space on every further one; never inside a UTF-8 character.
std::string foldLine(std::string_view line);

}  // namespace detail
}  // namespace mq::ics
