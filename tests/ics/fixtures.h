// Invitations shaped as calendar programs send them (shared by the reader
// tests and the mutation replay).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace mq::ics::testdata {

// The hardest input for the reader: a zone under its Windows name, quoted names holding a comma
// and a semicolon, attendee lines folded right before the address, a fold by tab in the middle of
// a word, and an attendee with no address. The zone block before the event and the alarm inside it
// repeat property names that belong to the event. The reader test compares literal values, so a
// change here has to be matched there.
inline const std::string kWindowsRequest =
    "BEGIN:VCALENDAR\r\n"
    "METHOD:REQUEST\r\n"
    "PRODID:-//Example Corp//Groupware Server 15//EN\r\n"
    "VERSION:2.0\r\n"
    "BEGIN:VTIMEZONE\r\n"
    "TZID:W. Europe Standard Time\r\n"
    "BEGIN:STANDARD\r\n"
    "DTSTART:16010101T030000\r\n"
    "TZOFFSETFROM:+0200\r\n"
    "TZOFFSETTO:+0100\r\n"
    "RRULE:FREQ=YEARLY;INTERVAL=1;BYDAY=-1SU;BYMONTH=10\r\n"
    "END:STANDARD\r\n"
    "BEGIN:DAYLIGHT\r\n"
    "DTSTART:16010101T020000\r\n"
    "TZOFFSETFROM:+0100\r\n"
    "TZOFFSETTO:+0200\r\n"
    "RRULE:FREQ=YEARLY;INTERVAL=1;BYDAY=-1SU;BYMONTH=3\r\n"
    "END:DAYLIGHT\r\n"
    "END:VTIMEZONE\r\n"
    "BEGIN:VEVENT\r\n"
    "ORGANIZER;CN=\"Müller, Hans\":mailto:Hans.Mueller@Example.test\r\n"
    "ATTENDEE;ROLE=REQ-PARTICIPANT;PARTSTAT=needs-action;RSVP=TRUE;CN=\"Doe; Jane\":\r\n"
    " MAILTO:Jane.Doe@Example.test\r\n"
    "ATTENDEE;ROLE=OPT-PARTICIPANT;PARTSTAT=accepted;RSVP=TRUE;CN=bob@example.test\r\n"
    " :mailto:bob@example.test\r\n"
    "ATTENDEE;ROLE=NON-PARTICIPANT;CN=No Address:mailto:\r\n"
    "DESCRIPTION;LANGUAGE=en-US:Quarterly planning.\\nAgenda follows\\, bring n\r\n"
    "\totes.\\n\r\n"
    "RRULE:FREQ=WEEKLY;UNTIL=20250630T070000Z;INTERVAL=1;BYDAY=MO;WKST=MO\r\n"
    "EXDATE;TZID=W. Europe Standard Time:20250317T090000\r\n"
    "UID:040000008200E00074C5B7101A82E00800000000A0B1\r\n"
    "SUMMARY;LANGUAGE=en-US:Planning sync\r\n"
    "DTSTART;TZID=W. Europe Standard Time:20250310T090000\r\n"
    "DTEND;TZID=W. Europe Standard Time:20250310T100000\r\n"
    "CLASS:PUBLIC\r\n"
    "PRIORITY:5\r\n"
    "DTSTAMP:20250301T120000Z\r\n"
    "TRANSP:OPAQUE\r\n"
    "STATUS:confirmed\r\n"
    "SEQUENCE:2\r\n"
    "LOCATION;LANGUAGE=en-US:Room 4.12 https://meet.example.test/j/123\r\n"
    "X-EXAMPLE-BUSYSTATUS:TENTATIVE\r\n"
    "X-EXAMPLE-NOTE;X-P=\"a:b;c\":ignored\r\n"
    "BEGIN:VALARM\r\n"
    "DESCRIPTION:REMINDER\r\n"
    "SUMMARY:Alarm summary\r\n"
    "TRIGGER;RELATED=START:-PT15M\r\n"
    "ACTION:DISPLAY\r\n"
    "END:VALARM\r\n"
    "END:VEVENT\r\n"
    "END:VCALENDAR\r\n"
    "";

// Carries a zone under its IANA name and the text escapes: comma, semicolon, backslash, both
// spellings of the line break, and the unknown \x. One fold splits a parameter between "RSVP=" and
// "TRUE", another splits the word "end". The quotes in LOCATION are plain text, because they stand
// in the value and not in a parameter.
inline const std::string kIanaRequest =
    "BEGIN:VCALENDAR\r\n"
    "PRODID:-//Example//Web Calendar 70.9054//EN\r\n"
    "VERSION:2.0\r\n"
    "CALSCALE:GREGORIAN\r\n"
    "METHOD:REQUEST\r\n"
    "BEGIN:VTIMEZONE\r\n"
    "TZID:America/New_York\r\n"
    "X-LIC-LOCATION:America/New_York\r\n"
    "BEGIN:DAYLIGHT\r\n"
    "TZOFFSETFROM:-0500\r\n"
    "TZOFFSETTO:-0400\r\n"
    "TZNAME:EDT\r\n"
    "DTSTART:19700308T020000\r\n"
    "RRULE:FREQ=YEARLY;BYMONTH=3;BYDAY=2SU\r\n"
    "END:DAYLIGHT\r\n"
    "END:VTIMEZONE\r\n"
    "BEGIN:VEVENT\r\n"
    "DTSTART;TZID=America/New_York:20250715T140000\r\n"
    "DTEND;TZID=America/New_York:20250715T150000\r\n"
    "DTSTAMP:20250701T100000Z\r\n"
    "ORGANIZER;CN=Ann Organizer:mailto:ann@example.test\r\n"
    "UID:7kukuqrfedlm2f9t6n3pi2ovsg@example.test\r\n"
    "ATTENDEE;CUTYPE=INDIVIDUAL;ROLE=REQ-PARTICIPANT;PARTSTAT=NEEDS-ACTION;RSVP=\r\n"
    " TRUE;CN=me@example.test;X-NUM-GUESTS=0:mailto:me@example.test\r\n"
    "X-EXAMPLE-CONFERENCE:https://meet.example.test/abc-defg-hij\r\n"
    "CREATED:20250701T095900Z\r\n"
    "DESCRIPTION:Line one\\nLine two\\, with comma\\; and semicolon\\\\ backslash\\Nen\r\n"
    " d \\x\r\n"
    "LAST-MODIFIED:20250701T095900Z\r\n"
    "LOCATION:Café \"Zur Post\"\\, Berlin\r\n"
    "SEQUENCE:0\r\n"
    "STATUS:CONFIRMED\r\n"
    "SUMMARY:Lunch \\\\o/\r\n"
    "TRANSP:OPAQUE\r\n"
    "END:VEVENT\r\n"
    "END:VCALENDAR\r\n"
    "";

// Lines end in a bare line feed and METHOD comes after the event, so a reader that stopped at
// END:VEVENT would miss it. Both dates have no time of day, and the end date is the day after the
// holiday.
inline const std::string kAlldayLf =
    "BEGIN:VCALENDAR\n"
    "VERSION:2.0\n"
    "PRODID:-//Example//Phone Calendar//EN\n"
    "BEGIN:VEVENT\n"
    "UID:allday-1@example.test\n"
    "DTSTART;VALUE=DATE:20250704\n"
    "DTEND;VALUE=DATE:20250705\n"
    "SUMMARY:Holiday\n"
    "ORGANIZER:mailto:boss@example.test\n"
    "END:VEVENT\n"
    "METHOD:PUBLISH\n"
    "END:VCALENDAR\n"
    "";

// Cancels one occurrence of the series in kWindowsRequest: the UID is the same, SEQUENCE rises
// from 2 to 3, and RECURRENCE-ID names the occurrence by its local start time.
inline const std::string kCancelOccurrence =
    "BEGIN:VCALENDAR\r\n"
    "METHOD:CANCEL\r\n"
    "PRODID:-//Example Corp//Groupware Server 15//EN\r\n"
    "VERSION:2.0\r\n"
    "BEGIN:VEVENT\r\n"
    "ORGANIZER;CN=\"Müller, Hans\":mailto:Hans.Mueller@Example.test\r\n"
    "ATTENDEE;PARTSTAT=NEEDS-ACTION;CN=\"Doe; Jane\":MAILTO:Jane.Doe@Example.test\r\n"
    "UID:040000008200E00074C5B7101A82E00800000000A0B1\r\n"
    "RECURRENCE-ID;TZID=W. Europe Standard Time:20250324T090000\r\n"
    "SUMMARY:Canceled: Planning sync\r\n"
    "DTSTART;TZID=W. Europe Standard Time:20250324T090000\r\n"
    "DTEND;TZID=W. Europe Standard Time:20250324T100000\r\n"
    "STATUS:CANCELLED\r\n"
    "SEQUENCE:3\r\n"
    "END:VEVENT\r\n"
    "END:VCALENDAR\r\n"
    "";

// Two events share one UID. The master with the RRULE stands first, and the reader test relies on
// that order. The empty line between them checks that a blank line does not end the calendar.
inline const std::string kMasterThenException =
    "BEGIN:VCALENDAR\r\n"
    "METHOD:REQUEST\r\n"
    "VERSION:2.0\r\n"
    "BEGIN:VEVENT\r\n"
    "UID:series-9@example.test\r\n"
    "SUMMARY:Standup\r\n"
    "DTSTART:20250602T070000Z\r\n"
    "DTEND:20250602T071500Z\r\n"
    "RRULE:FREQ=DAILY;COUNT=10\r\n"
    "ORGANIZER:mailto:lead@example.test\r\n"
    "END:VEVENT\r\n"
    "\r\n"
    "BEGIN:VEVENT\r\n"
    "UID:series-9@example.test\r\n"
    "RECURRENCE-ID:20250604T070000Z\r\n"
    "SUMMARY:Standup (moved)\r\n"
    "DTSTART:20250604T090000Z\r\n"
    "DTEND:20250604T091500Z\r\n"
    "ORGANIZER:mailto:other@example.test\r\n"
    "END:VEVENT\r\n"
    "END:VCALENDAR\r\n"
    "";

// Neither member owns its text. The pointer refers to one of the namespace-level strings above,
// which live until the program ends.
struct Fixture {
  std::string_view name;
  const std::string* text;
};

// The mutation replay walks this list in order with a single random generator. Append new fixtures
// at the end to keep the inputs derived from the earlier ones unchanged, and give a new string its
// entry here, or the replay will not use it.
inline std::vector<Fixture> AllFixtures() {
  return {{"windows_request", &kWindowsRequest}, {"iana_request", &kIanaRequest}, {"allday_lf", &kAlldayLf}, {"cancel_occurrence", &kCancelOccurrence}, {"master_then_exception", &kMasterThenException}};
}

}  // namespace mq::ics::testdata
