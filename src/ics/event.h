// The calendar records read from a meeting invitation: one event and its
// attendees. The same records are the input of the reply writer and the
// source of the stored invitation rows.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/result.h"
#include "core/time.h"

namespace mq::ics {

// One ATTENDEE of an event.
struct Attendee {
  std::string Email;     // as the calendar wrote it (case kept)
  std::string Name;      // CN parameter
  std::string Role;      // ROLE parameter as written
  std::string PartStat;  // PARTSTAT parameter, upper case
  friend bool operator==(const Attendee&, const Attendee&) = default;
};

// {"email", "name", "role", "partstat"}; the last three left out when empty.
// This is also the stored form of an invitation's attendee list.
void to_json(json::Value& j, const Attendee& a);

// A JSON array of attendees (compact text), "[]" for none.
std::string AttendeesToJSON(const std::vector<Attendee>& list);
// Reads a stored attendee list: an array of objects; keys are matched
// without regard to case, missing or non-text members read as "". Text that
// is not a JSON array of objects is an error.
Result<std::vector<Attendee>> AttendeesFromJSON(std::string_view text);

// The first VEVENT of a calendar.
struct Event {
  std::string Method;        // iTIP method, upper case; "" when none given
  std::string UID;
  int Sequence = 0;
  std::string RecurrenceID;  // "" for the series itself
  std::string Summary;
  std::string Description;
  std::string Location;
  std::string OrganizerEmail;
  std::string OrganizerName;
  std::vector<Attendee> Attendees;  // every attendee with an address, in order
  Time StartAt;                     // the zero time when absent or unreadable
  Time EndAt;                       // the zero time when absent or unreadable
  bool AllDay = false;              // DTSTART was a date
  std::string RRule;                // not interpreted
  std::string Status;               // upper case
  friend bool operator==(const Event&, const Event&) = default;
};

}  // namespace mq::ics
