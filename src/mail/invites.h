// Meeting invitations stored per message, the user's answer to them, the
// "Invites" calendar that accepted meetings are copied into, and the
// once-per-message marker of the invitation probe.
//
// Free functions over the process-wide pool, single statements, any thread.
// Missing rows are no errors.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"
#include "core/result.h"
#include "core/time.h"
#include "ics/event.h"

namespace mq::mail {

// The calendar accepted invitations are copied into, and its colour.
inline constexpr const char* kInvitesCalendarName = "Invites";
inline constexpr const char* kInvitesCalendarColor = "#10b981";

// One stored invitation (table message_invites). NULL times read as the
// zero time.
struct MessageInvite {
  int64_t ID = 0;
  std::string Email;  // owner; never serialised
  int64_t MessageID = 0;
  std::string Method;
  std::string UID;
  int Sequence = 0;
  std::string RecurrenceID;
  std::string Summary;
  std::string Location;
  std::string Description;
  std::string OrganizerEmail;
  std::string OrganizerName;
  std::vector<ics::Attendee> Attendees;
  Time StartAt;
  Time EndAt;
  bool AllDay = false;
  std::string RRule;
  std::string Status;
  std::string RSVPStatus;  // "" until answered, then "accepted", "tentative" or "declined"
  Time RepliedAt;
};

// {"id","message_id","method","uid","sequence","recurrence_id"?,"summary",
// "location"?,"description"?,"organizer_email","organizer_name"?,
// "attendees"?,"start_at","end_at","all_day","rrule"?,"status"?,
// "rsvp_status"?,"replied_at"}: keys marked ? are left out when empty; the
// times are always present as RFC 3339 text (the zero time for none).
void to_json(json::Value& j, const MessageInvite& m);

// The message's calendar part as stored among its attachments.
struct CalendarPart {
  std::string Text;    // the calendar text; "" when none
  std::string Method;  // from the part's content id, upper case, without "METHOD:"
};

// The key an invitation's copy carries in the event's recurrence_rule:
// "INVITE:<uid>", followed by "|<recurrence id>" for an exception.
std::string InviteEventKey(const std::string& uid, const std::string& recurrenceID);
// The app_meta key of the probe marker: "invite_probe:<owner>:<message id>".
std::string InviteProbeKey(const std::string& email, int64_t messageID);

// The row of the owner's message; nullopt when there is none. Attendee text
// that does not decode gives an empty list.
Result<std::optional<MessageInvite>> GetInviteForMessage(const std::string& email, int64_t messageID);
// Inserts the row from the event, or replaces every event column of the
// existing row; the answer and its time stay. Absent times are stored NULL.
Status UpsertInviteForMessage(const std::string& email, int64_t messageID, const ics::Event& ev);
Status SetInviteRSVP(const std::string& email, int64_t messageID, const std::string& status, Time at);
// The first (lowest id) text/calendar part stored by the owner's message;
// empty texts when there is none or the message is another owner's.
Result<CalendarPart> GetCalendarAttachmentForMessage(const std::string& email, int64_t messageID);

// The id of the owner's Invites calendar, created when missing. Two callers
// racing to create it end with the same calendar.
Result<int64_t> EnsureInvitesCalendar(const std::string& email);
// Creates the invitation's event in the calendar or updates the one that
// carries its key (title, description, location, times, all-day flag; the
// creator stays). Returns the event id.
Result<int64_t> UpsertCalendarEventByUID(int64_t calendarID, const std::string& uid, const std::string& recurrenceID,
                                         const std::string& title, const std::string& description,
                                         const std::string& location, Time start, Time end, bool allDay,
                                         const std::string& creatorEmail);
// Deletes the calendar's events that carry the invitation's key.
Status DeleteCalendarEventByUID(int64_t calendarID, const std::string& uid, const std::string& recurrenceID);

// Whether the message was probed already (whatever the outcome); false also
// when the marker cannot be read.
bool ProbeBlocked(const std::string& email, int64_t messageID);
// Records the probe's outcome ("1" found, "0" not); the first record stays
// and a failure is dropped.
void MarkProbed(const std::string& email, int64_t messageID, bool found);

}  // namespace mq::mail
