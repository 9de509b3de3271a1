/*
 * Checks the calendar reader and the reply writer against exact expected values. Whole invitations
 * from the shared fixtures come first, then small calendars built around one line, then the
 * reader's helpers in the detail namespace. The reply tests go the other way: they build an Event
 * by hand, compare the text that BuildReply returns, and read it back with ParseCalendar. Times
 * without a usable zone depend on the process-wide TZ variable, which is set during static
 * initialisation, before the first test body runs.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "core/text.h"
#include "ics/calendar.h"
#include "ics/fixtures.h"

namespace mq::ics {
namespace {

// Every case of this program runs with the machine's zone pinned away from
// UTC (each case is a process of its own; nothing reads the zone before
// main), so that "local" and "UTC" readings differ.
[[maybe_unused]] const bool kCalendarTestZonePinned = [] {
#ifdef _WIN32
  _putenv_s("TZ", "Asia/Tokyo");
#else
  setenv("TZ", "Asia/Tokyo", 1);
#endif
  return true;
}();

// A malformed literal is reported as a test failure and yields the zero time. ASSERT_TRUE can't be
// used here because it needs a void function.
Time utc(std::string_view rfc) {
  auto t = parse_rfc3339(rfc);
  EXPECT_TRUE(t) << rfc;
  return t ? *t : Time{};
}

using testdata::kAlldayLf;
using testdata::kCancelOccurrence;
using testdata::kIanaRequest;
using testdata::kMasterThenException;
using testdata::kWindowsRequest;

TEST(ParseCalendar, WindowsZoneRequestWithFoldsQuotedNamesAlarmAndExtensions) {
  auto ev = ParseCalendar(kWindowsRequest, "");
  ASSERT_TRUE(ev) << ev.error().message();
  EXPECT_EQ(ev->Method, "REQUEST");
  // The zone block ahead of the event has DTSTART and RRULE lines of its own. The start and rule
  // checks below also prove that these do not leak into the event.
  EXPECT_EQ(ev->UID, "040000008200E00074C5B7101A82E00800000000A0B1");
  EXPECT_EQ(ev->Sequence, 2);
  EXPECT_EQ(ev->RecurrenceID, "");
  EXPECT_EQ(ev->Summary, "Planning sync");
  // Folded with a tab; the alarm's DESCRIPTION and SUMMARY do not replace the event's.
  EXPECT_EQ(ev->Description, "Quarterly planning.\nAgenda follows, bring notes.\n");
  EXPECT_EQ(ev->Location, "Room 4.12 https://meet.example.test/j/123");
  EXPECT_EQ(ev->OrganizerEmail, "Hans.Mueller@Example.test");
  EXPECT_EQ(ev->OrganizerName, "Müller, Hans");
  // Members are address, name, role and status. The status arrives as "needs-action" and is
  // compared in upper case, while the address keeps the case it was sent in.
  const std::vector<Attendee> want = {
      {"Jane.Doe@Example.test", "Doe; Jane", "REQ-PARTICIPANT", "NEEDS-ACTION"},
      {"bob@example.test", "bob@example.test", "OPT-PARTICIPANT", "ACCEPTED"},
  };
  EXPECT_EQ(ev->Attendees, want);  // the attendee without address is left out
  // 09:00 in the W. Europe zone on 10 March is still winter time, UTC+1, which gives 08:00Z.
  EXPECT_EQ(ev->StartAt, utc("2025-03-10T08:00:00Z"));
  EXPECT_EQ(ev->EndAt, utc("2025-03-10T09:00:00Z"));
  EXPECT_FALSE(ev->AllDay);
  EXPECT_EQ(ev->RRule, "FREQ=WEEKLY;UNTIL=20250630T070000Z;INTERVAL=1;BYDAY=MO;WKST=MO");
  EXPECT_EQ(ev->Status, "CONFIRMED");
}

TEST(ParseCalendar, IanaZoneRequestWithEscapes) {
  auto ev = ParseCalendar(kIanaRequest, "");
  ASSERT_TRUE(ev) << ev.error().message();
  EXPECT_EQ(ev->Method, "REQUEST");
  // 14:00 in New York in July is UTC-4, hence 18:00Z.
  EXPECT_EQ(ev->StartAt, utc("2025-07-15T18:00:00Z"));
  EXPECT_EQ(ev->EndAt, utc("2025-07-15T19:00:00Z"));
  // The calendar text holds two backslashes before "o/", and unescaping leaves one.
  EXPECT_EQ(ev->Summary, "Lunch \\o/");
  // Both \n and \N become line feeds, and the unknown escape \x keeps its backslash. The word
  // "end" is split by a fold in the source, so unfolding has to come before unescaping.
  EXPECT_EQ(ev->Description, "Line one\nLine two, with comma; and semicolon\\ backslash\nend \\x");
  EXPECT_EQ(ev->Location, "Café \"Zur Post\", Berlin");
  EXPECT_EQ(ev->OrganizerName, "Ann Organizer");
  ASSERT_EQ(ev->Attendees.size(), 1u);  // folded inside a parameter value
  EXPECT_EQ(ev->Attendees[0], (Attendee{"me@example.test", "me@example.test", "REQ-PARTICIPANT", "NEEDS-ACTION"}));
}

TEST(ParseCalendar, AllDayLineFeedOnlyWithMethodAfterTheEvent) {
  auto ev = ParseCalendar(kAlldayLf, "");
  ASSERT_TRUE(ev) << ev.error().message();
  EXPECT_EQ(ev->Method, "PUBLISH");
  EXPECT_TRUE(ev->AllDay);
  // Local midnight in the pinned zone (UTC+9).
  EXPECT_EQ(ev->StartAt, utc("2025-07-03T15:00:00Z"));
  // DTEND names the day after the last one, so this one-day holiday ends at local midnight of 5
  // July, which is 15:00Z on 4 July.
  EXPECT_EQ(ev->EndAt, utc("2025-07-04T15:00:00Z"));
  EXPECT_EQ(ev->OrganizerEmail, "boss@example.test");
  EXPECT_EQ(ev->OrganizerName, "");

  // A non-empty method hint is trimmed, upper-cased and preferred to the METHOD line, which says
  // PUBLISH in this fixture and REQUEST in the other.
  auto hinted = ParseCalendar(kAlldayLf, "  request ");
  ASSERT_TRUE(hinted);
  EXPECT_EQ(hinted->Method, "REQUEST");
  auto hinted_windows = ParseCalendar(kWindowsRequest, "cancel");
  ASSERT_TRUE(hinted_windows);
  EXPECT_EQ(hinted_windows->Method, "CANCEL");
}

TEST(ParseCalendar, CancelOfOneOccurrenceAndMasterBeforeException) {
  auto cancel = ParseCalendar(kCancelOccurrence, "");
  ASSERT_TRUE(cancel) << cancel.error().message();
  EXPECT_EQ(cancel->Method, "CANCEL");
  // The recurrence id is kept as the raw property value. Its TZID parameter is dropped and nothing
  // is converted to UTC, unlike StartAt below.
  EXPECT_EQ(cancel->RecurrenceID, "20250324T090000");
  EXPECT_EQ(cancel->Status, "CANCELLED");
  EXPECT_EQ(cancel->Sequence, 3);
  EXPECT_EQ(cancel->StartAt, utc("2025-03-24T08:00:00Z"));

  auto master = ParseCalendar(kMasterThenException, "");
  ASSERT_TRUE(master) << master.error().message();
  // The first event in the file is the one returned. The second has the same UID but the summary
  // "Standup (moved)" and another organizer.
  EXPECT_EQ(master->Summary, "Standup");
  EXPECT_EQ(master->RecurrenceID, "");
  EXPECT_EQ(master->OrganizerEmail, "lead@example.test");
  EXPECT_EQ(master->RRule, "FREQ=DAILY;COUNT=10");
  EXPECT_EQ(master->StartAt, utc("2025-06-02T07:00:00Z"));
}

TEST(ParseCalendar, DateForms) {
  struct Case {
    std::string line;
    std::string want;  // RFC 3339, or "" when the line is skipped
    bool allDay;
  };
  // The zone in force is Asia/Tokyo, UTC+9: a time read as local 09:00 becomes 00:00Z, and a date
  // becomes 15:00Z of the day before. Berlin in July gives 07:00Z instead. A trailing Z overrides
  // TZID, and VALUE=DATE ignores a time part that follows the date.
  const Case cases[] = {
      {"DTSTART;TZID=W. Europe Standard Time:20250310T090000", "2025-03-10T08:00:00Z", false},
      {"DTSTART;TZID=W. Europe Standard Time:20250715T090000", "2025-07-15T07:00:00Z", false},
      {"DTSTART;TZID=\"W. Europe Standard Time\":20250715T090000", "2025-07-15T07:00:00Z", false},
      {"DTSTART;TZID=Europe/Berlin:20250715T090000", "2025-07-15T07:00:00Z", false},
      {"DTSTART;TZID=Eastern Standard Time:20250115T090000", "2025-01-15T14:00:00Z", false},
      {"DTSTART;TZID=Coordinated Universal Time:20250115T090000", "2025-01-15T09:00:00Z", false},
      // Unknown names, and Windows names in another case, read in the local zone.
      {"DTSTART;TZID=Not/AZone:20250715T090000", "2025-07-15T00:00:00Z", false},
      {"DTSTART;TZID=w. europe standard time:20250715T090000", "2025-07-15T00:00:00Z", false},
      {"DTSTART;TZID=../../etc/passwd:20250715T090000", "2025-07-15T00:00:00Z", false},
      {"DTSTART:20250715T090000", "2025-07-15T00:00:00Z", false},
      {"DTSTART;TZID=W. Europe Standard Time:20250715T090000Z", "2025-07-15T09:00:00Z", false},
      {"DTSTART:20250715t090000z", "2025-07-15T09:00:00Z", false},
      {"DTSTART;VALUE=DATE:20250715", "2025-07-14T15:00:00Z", true},
      {"DTSTART;value=date:20250715T090000", "2025-07-14T15:00:00Z", true},
      {"DTSTART:20250715", "2025-07-14T15:00:00Z", true},
      {"DTSTART;VALUE=DATE:2025", "", false},
      {"DTSTART;VALUE=DATE:20251315", "", false},
      {"DTSTART:20250230T090000Z", "", false},
      {"DTSTART:20250715T0900", "", false},
      {"DTSTART:20250715T090000.5Z", "", false},
      {"DTSTART:2025-07-15T09:00:00Z", "", false},
      {"DTSTART:20250715T090000+0200", "", false},
      {"DTSTART:20250715T250000Z", "", false},
      {"DTSTART:   ", "", false},
  };
  for (const auto& c : cases) {
    // The UID keeps the event usable when the date line is skipped, so a bad date shows as a zero
    // StartAt and not as a parse error.
    const std::string cal = "BEGIN:VCALENDAR\r\nBEGIN:VEVENT\r\nUID:u1\r\n" + c.line + "\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";
    auto ev = ParseCalendar(cal, "");
    ASSERT_TRUE(ev) << c.line << ": " << ev.error().message();
    if (c.want.empty()) {
      EXPECT_TRUE(ev->StartAt.is_zero()) << c.line << " read as " << rfc3339(ev->StartAt);
      EXPECT_FALSE(ev->AllDay) << c.line;
    } else {
      EXPECT_EQ(rfc3339(ev->StartAt.in_utc()), c.want) << c.line;
      EXPECT_EQ(ev->AllDay, c.allDay) << c.line;
    }
  }
  // The parser itself does report an error for a blank value. ParseCalendar turns such an error
  // into a skipped property.
  EXPECT_EQ(detail::parseDT(detail::parseProperty("DTSTART: "), nullptr).error().message(), "empty date value");
}

TEST(ParseCalendar, ZonesOfTheWindowsTableAllResolve) {
  // The exact count makes adding or dropping a table entry a deliberate change here too.
  EXPECT_EQ(detail::windowsZones().size(), 38u);
  for (const auto& [windows, iana] : detail::windowsZones()) {
    const date::time_zone* z = detail::resolveTZID(windows);
    ASSERT_NE(z, nullptr) << windows;
    // Comparing pointers is enough, because locate_zone returns the entry of the loaded zone
    // database and an alias resolves to the same object.
    EXPECT_EQ(z, date::locate_zone(iana)) << windows;
  }
  // A null result means that no zone was found. The reader then falls back to local time, as the
  // Not/AZone row of DateForms shows.
  EXPECT_EQ(detail::resolveTZID(""), nullptr);
  EXPECT_EQ(detail::resolveTZID("Mars Standard Time"), nullptr);
}

TEST(ParseCalendar, PropertiesAndLines) {
  // A value folded over three physical lines (space, then tab); the empty line stays one.
  auto lines = detail::unfold("A:one\r\n two\r\n\tthree\r\n\r\nB:x\rC:y\nD");
  // CR LF, a lone CR and a lone LF each end a line. A line that starts with a space or tab is
  // joined to the one before it without that character.
  EXPECT_EQ(lines, (std::vector<std::string>{"A:onetwothree", "", "B:x", "C:y", "D"}));
  // The first line has nothing to continue, so its leading space is kept.
  EXPECT_EQ(detail::unfold(" lead\n cont"), (std::vector<std::string>{" leadcont"}));

  // Names are upper-cased while values keep their case. The value starts at the first colon
  // outside quotes, which leaves the colon after MAILTO inside it. The parameter X has no equals
  // sign and must not upset the ones around it.
  auto p = detail::parseProperty("attendee;CN=\"Doe; Jane: Jr\";partstat=accepted;X;CN=Later:MAILTO:Jane@Ex.test ");
  EXPECT_EQ(p.name, "ATTENDEE");
  EXPECT_EQ(p.param("CN"), "Later");  // a later parameter replaces an earlier one
  EXPECT_EQ(p.param("PARTSTAT"), "accepted");
  EXPECT_EQ(p.value, "MAILTO:Jane@Ex.test ");
  auto a = detail::parseAddressValue(p);
  // The scheme is removed whatever its case, and the trailing blank that parseProperty left in the
  // value is trimmed.
  EXPECT_EQ(a.email, "Jane@Ex.test");

  auto q = detail::parseProperty("ORGANIZER;CN=\"Doe; Jane: Jr\":mailto:x@y.test");
  EXPECT_EQ(q.param("CN"), "Doe; Jane: Jr");
  EXPECT_EQ(q.value, "mailto:x@y.test");
  // Without a colon the whole trimmed line is the name and the value is empty.
  auto bare = detail::parseProperty("  end  ");
  EXPECT_EQ(bare.name, "END");
  EXPECT_EQ(bare.value, "");
  // "mailto" without its colon is not a scheme prefix, so it is taken as the address itself.
  EXPECT_EQ(detail::parseAddressValue(detail::parseProperty("X:mailto")).email, "mailto");
  EXPECT_EQ(detail::parseAddressValue(detail::parseProperty("X: plain@x.test ")).email, "plain@x.test");
}

TEST(ParseCalendar, SequenceStatusAndMethodPlacement) {
  // The body must end with a line feed of its own, otherwise END:VEVENT would be glued to its last
  // line.
  auto parse = [](const std::string& body) {
    return ParseCalendar("BEGIN:VCALENDAR\nBEGIN:VEVENT\nUID:u\n" + body + "END:VEVENT\nEND:VCALENDAR\n", "");
  };
  // Blanks around the number are ignored and a negative one is kept. Text that is not a number, or
  // one beyond the range of int such as 99999999999, reads as 0 without failing the event.
  const std::pair<std::string, int> seqs[] = {{"SEQUENCE: 7 \n", 7}, {"SEQUENCE:x\n", 0}, {"SEQUENCE:99999999999\n", 0},
                                              {"SEQUENCE:-2\n", -2}};
  for (const auto& [line, want] : seqs) {
    auto ev = parse(line);
    ASSERT_TRUE(ev);
    EXPECT_EQ(ev->Sequence, want) << line;
  }
  auto inside = parse("METHOD:CANCEL\nSTATUS: tentative \n");
  ASSERT_TRUE(inside);
  EXPECT_EQ(inside->Method, "");  // METHOD inside the event is ignored
  EXPECT_EQ(inside->Status, "TENTATIVE");
  // A METHOD line counts even with no VCALENDAR around it, and the first of two wins.
  auto first = ParseCalendar("METHOD:request\nMETHOD:CANCEL\nBEGIN:VEVENT\nUID:u\nEND:VEVENT\n", "");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->Method, "REQUEST");
}

TEST(ParseCalendar, Errors) {
  // The two errors differ in how far reading got: an event that closes but holds just a
  // description has no usable properties, while one that is not closed before the text ends counts
  // as no event, even with a UID.
  const std::pair<std::string, std::string> cases[] = {
      {"BEGIN:VCALENDAR\r\nBEGIN:VEVENT\r\nDESCRIPTION:only this\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n",
       kErrNoUsableProperties},
      {"BEGIN:VCALENDAR\r\nBEGIN:VEVENT\r\nUID:u\r\nSUMMARY:never closed\r\nEND:VCALENDAR\r\n", kErrNoVEvent},
      {"BEGIN:VCALENDAR\r\nBEGIN:VTODO\r\nUID:u\r\nEND:VTODO\r\nEND:VCALENDAR\r\n", kErrNoVEvent},
      {"", kErrNoVEvent},
      {"\xff\xfe\x00garbage", kErrNoVEvent},
  };
  for (const auto& [cal, want] : cases) {
    auto ev = ParseCalendar(cal, "REQUEST");
    ASSERT_FALSE(ev) << cal;
    EXPECT_EQ(ev.error().message(), want) << cal;
  }
}

TEST(UnescapeText, Table) {
  // Text is scanned left to right and an escaped backslash is consumed as a pair. In the row with
  // two backslashes and an n, the result is therefore a backslash and an n, not a line feed. A
  // lone backslash at the end is kept.
  const std::pair<std::string, std::string> cases[] = {
      {"plain text", "plain text"},   {"a\\,b\\;c\\\\d", "a,b;c\\d"}, {"one\\ntwo\\Nthree", "one\ntwo\nthree"},
      {"keep \\x and \\", "keep \\x and \\"}, {"\\\\n", "\\n"},          {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(UnescapeText(in), want) << in;
}

// Holds the characters that need treatment on output: comma, semicolon, backslash and line feed in
// the summary, double quotes in the organizer's name.
Event replyEvent() {
  Event ev;
  ev.UID = "040000008200E00074C5B7101A82E00800000000A0B1";
  ev.Sequence = 3;
  ev.RecurrenceID = "20250324T090000";
  ev.Summary = "a,b;c\\d\n";
  ev.Location = "Room 4.12";
  ev.OrganizerEmail = "Hans.Mueller@Example.test";
  ev.OrganizerName = "Hans \"The Boss\" Müller";
  // The same instant carried with an offset of one hour. The reply has to convert it, so DTSTART
  // must read 080000Z and not 090000.
  ev.StartAt = utc("2025-03-24T08:00:00Z").with_offset(3600);
  ev.EndAt = utc("2025-03-24T09:00:00Z");
  return ev;
}

TEST(BuildReply, ExactText) {
  // The fraction of the timestamp is cut, not rounded: 12.9 seconds are written as 12.
  const std::string got = BuildReply(replyEvent(), "me@example.test", "accepted", utc("2025-03-20T10:11:12.9Z"));
  // The only ATTENDEE is the person replying, with the answer in upper case. Double quotes inside
  // the organizer's name become single ones, because a quoted parameter value cannot contain them.
  EXPECT_EQ(got,
            "BEGIN:VCALENDAR\r\n"
            "METHOD:REPLY\r\n"
            "PRODID:-//MailQuill//Invites//EN\r\n"
            "VERSION:2.0\r\n"
            "CALSCALE:GREGORIAN\r\n"
            "BEGIN:VEVENT\r\n"
            "ATTENDEE;PARTSTAT=ACCEPTED;RSVP=FALSE:mailto:me@example.test\r\n"
            "ORGANIZER;CN=\"Hans 'The Boss' Müller\":mailto:Hans.Mueller@Example.test\r\n"
            "DTSTART:20250324T080000Z\r\n"
            "DTEND:20250324T090000Z\r\n"
            "DTSTAMP:20250320T101112Z\r\n"
            "SEQUENCE:3\r\n"
            "SUMMARY:a\\,b\\;c\\\\d\\n\r\n"
            "LOCATION:Room 4.12\r\n"
            "UID:040000008200E00074C5B7101A82E00800000000A0B1\r\n"
            "RECURRENCE-ID:20250324T090000\r\n"
            "END:VEVENT\r\n"
            "END:VCALENDAR\r\n");

  Event bare = replyEvent();
  bare.EndAt = Time{};
  bare.Location = "";
  bare.OrganizerName = "";
  bare.RecurrenceID = "";
  // A bare carriage return is dropped, and the byte 0xFF, which is not valid UTF-8, comes out as
  // U+FFFD, the bytes EF BF BD.
  bare.Summary = "x\ry\xff";
  const std::string short_reply = BuildReply(bare, "me@example.test", "Tentative", utc("2025-03-20T10:11:12Z"));
  // A zero end time and empty strings leave out the property altogether instead of writing it with
  // no value.
  EXPECT_EQ(short_reply.find("DTEND"), std::string::npos);
  EXPECT_EQ(short_reply.find("LOCATION"), std::string::npos);
  EXPECT_EQ(short_reply.find("RECURRENCE-ID"), std::string::npos);
  // With no organizer name the CN parameter disappears too, so the colon directly follows
  // ORGANIZER.
  EXPECT_NE(short_reply.find("\r\nORGANIZER:mailto:Hans.Mueller@Example.test\r\n"), std::string::npos);
  EXPECT_NE(short_reply.find("\r\nATTENDEE;PARTSTAT=TENTATIVE;RSVP=FALSE:mailto:me@example.test\r\n"),
            std::string::npos);
  EXPECT_NE(short_reply.find("\r\nSUMMARY:xy\xEF\xBF\xBD\r\n"), std::string::npos);

  // The reply reads back through our own reader.
  auto back = ParseCalendar(got, "");
  // Escaping in the writer and unescaping in the reader must stay inverse to each other, or the
  // summary compared below comes back changed.
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(back->Method, "REPLY");
  EXPECT_EQ(back->Summary, "a,b;c\\d\n");
  EXPECT_EQ(back->RecurrenceID, "20250324T090000");
  EXPECT_EQ(back->StartAt, utc("2025-03-24T08:00:00Z"));
  ASSERT_EQ(back->Attendees.size(), 1u);
  EXPECT_EQ(back->Attendees[0].PartStat, "ACCEPTED");
}

// Splits reply text into physical lines (without their CR LF).
std::vector<std::string> physicalLines(const std::string& s) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < s.size()) {
    size_t e = s.find("\r\n", i);
    EXPECT_NE(e, std::string::npos) << "text does not end with CR LF";
    // Going on would add 2 to npos, which wraps round to 1, and the loop would start again near
    // the beginning.
    if (e == std::string::npos) break;
    out.push_back(s.substr(i, e - i));
    i = e + 2;
  }
  return out;
}

TEST(BuildReply, LongMultiByteSummaryFoldsOnCharacterBoundaries) {
  // The units are 2, 3, 4 and 3 bytes long, so the fold limit falls at different places inside a
  // character.
  for (const std::string unit : {"ü", "€", "😀", "aü"}) {
    Event ev = replyEvent();
    ev.Summary.clear();
    while (ev.Summary.size() < 200) ev.Summary += unit;
    const std::string reply = BuildReply(ev, "me@example.test", "declined", Time{});
    ASSERT_TRUE(reply.ends_with("END:VCALENDAR\r\n"));
    std::string unfolded_summary;
    bool in_summary = false;
    for (const auto& line : physicalLines(reply)) {
      // Lengths are counted in bytes, and a continuation line includes its leading space.
      EXPECT_LE(line.size(), 75u) << unit;
      EXPECT_TRUE(text::is_valid_utf8(line)) << unit << ": " << line;
      if (line.starts_with("SUMMARY:")) {
        in_summary = true;
        // A character has at most 4 bytes, so keeping one whole leaves at most 3 of the 75 unused.
        // With the 4-byte unit, 8 bytes of "SUMMARY:" plus 16 characters make exactly 72.
        EXPECT_GE(line.size(), 72u) << "cut too early";
        unfolded_summary = line;
      } else if (in_summary && line.starts_with(" ")) {
        // Just the one space that folding added is removed, so a character lost or doubled at a
        // cut shows in the comparison below.
        unfolded_summary += line.substr(1);
      } else {
        in_summary = false;
      }
    }
    EXPECT_EQ(unfolded_summary, "SUMMARY:" + ev.Summary) << unit;
  }
}

TEST(BuildReply, FoldWidths) {
  // A line of exactly 75 bytes stays whole and the 76th starts a fold. On later lines the leading
  // space uses up one byte, which leaves room for 74.
  const std::string a75(75, 'a');
  EXPECT_EQ(detail::foldLine(a75), a75);
  EXPECT_EQ(detail::foldLine(a75 + "b"), a75 + "\r\n b");
  EXPECT_EQ(detail::foldLine(a75 + std::string(74, 'b') + "c"), a75 + "\r\n " + std::string(74, 'b') + "\r\n c");
  // A run of continuation bytes with no lead byte: cut at full width.
  const std::string stray(80, '\x80');
  EXPECT_EQ(detail::foldLine(stray), std::string(75, '\x80') + "\r\n " + std::string(5, '\x80'));
  // A character that would straddle octet 75 moves whole to the next line.
  const std::string straddle = std::string(74, 'a') + "€z";
  // The euro sign is 3 bytes long and would occupy bytes 75 to 77.
  EXPECT_EQ(detail::foldLine(straddle), std::string(74, 'a') + "\r\n €z");
}

}  // namespace
}  // namespace mq::ics
