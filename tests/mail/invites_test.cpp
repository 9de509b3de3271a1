/*
 * Checks how calendar invites attached to mail messages are stored, answered and copied into a
 * calendar. An event is upserted per message and read back as a MessageInvite, with the user's
 * answer kept beside it. Further tests cover the calendar attachment that supplies the text and
 * method, the shared "Invites" calendar, the events copied into it, and the marker that blocks
 * repeated probing. Reads under a second owner expect empty results rather than errors.
 */
#include <gtest/gtest.h>

#include <thread>

#include "mail/attachments.h"
#include "mail/invites.h"
#include "mail_fixture.h"

namespace mq::mail {
namespace {

using test::kMe;
using test::kOther;
using test::minutes;

// Baseline event that tests copy and alter. One attendee has all four fields and the other only an
// address, so a round trip covers blank attendee fields as well.
ics::Event meeting() {
  ics::Event ev;
  ev.Method = "REQUEST";
  ev.UID = "uid-1@example.test";
  ev.Sequence = 1;
  ev.Summary = "Planning";
  ev.Location = "Room 4";
  ev.Description = "Agenda";
  ev.OrganizerEmail = "boss@example.test";
  ev.OrganizerName = "Boss";
  ev.Attendees = {{"me@example.test", "Me", "REQ-PARTICIPANT", "NEEDS-ACTION"}, {"x@example.test", "", "", ""}};
  ev.StartAt = minutes(60);
  ev.EndAt = minutes(120);
  ev.Status = "CONFIRMED";
  return ev;
}

class Invites : public test::MailTest {
 protected:
  // Two layers are unwrapped: the call may fail, or succeed with no invite. Either case records a
  // failure and returns a default MessageInvite, so the caller does not dereference an empty
  // result.
  MessageInvite get(int64_t msg) {
    auto r = GetInviteForMessage(kMe, msg);
    EXPECT_TRUE(r) << r.error().message();
    EXPECT_TRUE(r && r->has_value());
    return r && r->has_value() ? **r : MessageInvite{};
  }
};

TEST_P(Invites, UpsertReplacesTheEventAndKeepsTheAnswer) {
  int64_t msg = add({});
  auto none = GetInviteForMessage(kMe, msg);
  ASSERT_TRUE(none);
  // A message without an invite is a success holding an empty optional, not an error.
  EXPECT_FALSE(none->has_value());

  ASSERT_TRUE(UpsertInviteForMessage(kMe, msg, meeting()));
  MessageInvite first = get(msg);
  EXPECT_EQ(first.Summary, "Planning");
  EXPECT_EQ(first.Attendees, meeting().Attendees);
  EXPECT_EQ(first.StartAt, minutes(60));
  // An unanswered invite reads as an empty status together with a zero reply time.
  EXPECT_EQ(first.RSVPStatus, "");
  EXPECT_TRUE(first.RepliedAt.is_zero());

  // The answer is stored between the two upserts, so the second one has the chance to overwrite
  // it.
  ASSERT_TRUE(SetInviteRSVP(kMe, msg, "accepted", minutes(90)));
  ics::Event moved = meeting();
  moved.Sequence = 2;
  moved.Summary = "Planning (moved)";
  moved.StartAt = minutes(180);
  moved.EndAt = minutes(240);
  // An update with no attendees must empty the stored list; merging with the earlier two would
  // fail the check below.
  moved.Attendees.clear();
  ASSERT_TRUE(UpsertInviteForMessage(kMe, msg, moved));

  MessageInvite second = get(msg);
  // The same id, with a row count of 1 below, shows that the second upsert changed the existing
  // row instead of adding one.
  EXPECT_EQ(second.ID, first.ID);
  EXPECT_EQ(second.Sequence, 2);
  EXPECT_EQ(second.Summary, "Planning (moved)");
  EXPECT_EQ(second.StartAt, minutes(180));
  EXPECT_TRUE(second.Attendees.empty());
  EXPECT_EQ(second.RSVPStatus, "accepted");
  EXPECT_EQ(second.RepliedAt, minutes(90));
  EXPECT_EQ(count("message_invites"), 1);

  // Another owner sees nothing of it.
  auto theirs = GetInviteForMessage(kOther, msg);
  ASSERT_TRUE(theirs);
  EXPECT_FALSE(theirs->has_value());
}

TEST_P(Invites, MissingTimesReadAsTheZeroTime) {
  int64_t msg = add({});
  ics::Event ev = meeting();
  ev.EndAt = Time{};
  ev.Location.clear();
  ev.Description.clear();
  ev.Attendees.clear();
  ev.Status.clear();
  ASSERT_TRUE(UpsertInviteForMessage(kMe, msg, ev));
  // A zero Time is stored as NULL, which value() renders as an empty string.
  EXPECT_EQ(value("SELECT end_at FROM message_invites WHERE message_id = ?", {msg}), "");  // NULL

  MessageInvite m = get(msg);
  EXPECT_TRUE(m.EndAt.is_zero());
  json::Value j;
  to_json(j, m);
  // Location, description, attendees, status and the unanswered RSVP status are empty and
  // therefore left out of the output, while zero times are still written, as year 1. The start is
  // minutes(60) and prints as 09:00, so minutes() counts from 08:00 UTC on 2024-05-01.
  EXPECT_EQ(json::dump(j), R"({"id":)" + std::to_string(m.ID) + R"(,"message_id":)" + std::to_string(msg) +
                               R"(,"method":"REQUEST","uid":"uid-1@example.test","sequence":1,"summary":"Planning",)"
                               R"("organizer_email":"boss@example.test","organizer_name":"Boss",)"
                               R"("start_at":"2024-05-01T09:00:00Z","end_at":"0001-01-01T00:00:00Z","all_day":false,)"
                               R"("replied_at":"0001-01-01T00:00:00Z"})");
}

TEST_P(Invites, BrokenAttendeeTextReadsAsNoAttendees) {
  int64_t msg = add({});
  ASSERT_TRUE(UpsertInviteForMessage(kMe, msg, meeting()));
  // Written directly to the table because UpsertInviteForMessage takes a structured attendee list
  // and could not produce this text. The NULL description must likewise read as an empty string.
  ASSERT_TRUE(pool().exec("UPDATE message_invites SET attendees = ?, description = NULL", {std::string("[{")}));
  MessageInvite m = get(msg);
  EXPECT_TRUE(m.Attendees.empty());
  EXPECT_EQ(m.Description, "");
}

TEST_P(Invites, CalendarPartMethodComesFromTheContentId) {
  struct Case {
    std::string cid, method;
  };
  // The method is trimmed, freed of an optional "method:" prefix in any letter case, and
  // upper-cased: "  Method:Reply \n" becomes "REPLY", and "publish" without a prefix becomes
  // "PUBLISH". An empty content id gives an empty method but still returns the text.
  const std::vector<Case> cases = {
      {"METHOD:REQUEST", "REQUEST"},
      {"method:cancel", "CANCEL"},
      {"  Method:Reply \n", "REPLY"},
      {"publish", "PUBLISH"},
      {"", ""},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE("cid=" + cases[i].cid);
    int64_t msg = add({});
    // The UID carries the loop index, so text fetched from an earlier case's message would not
    // compare equal.
    std::string ics = "BEGIN:VCALENDAR\r\nUID:" + std::to_string(i) + "\r\nEND:VCALENDAR\r\n";
    ASSERT_TRUE(InsertAttachment(kMe, msg, "invite.ics", "text/calendar", cases[i].cid, ics));
    auto part = GetCalendarAttachmentForMessage(kMe, msg);
    ASSERT_TRUE(part) << part.error().message();
    EXPECT_EQ(part->Text, ics);
    EXPECT_EQ(part->Method, cases[i].method);

    auto theirs = GetCalendarAttachmentForMessage(kOther, msg);
    ASSERT_TRUE(theirs);
    EXPECT_EQ(theirs->Text, "");
    EXPECT_EQ(theirs->Method, "");
  }
  // A message with no attachment also succeeds, with empty text.
  auto plain = GetCalendarAttachmentForMessage(kMe, add({}));
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->Text, "");
}

TEST_P(Invites, ConcurrentFirstAnswersShareOneCalendar) {
  constexpr int kThreads = 4;
  // Both vectors get their full size before the threads start. Each thread writes only to its own
  // index, so no lock is needed and no reallocation can move the elements.
  std::vector<int64_t> got(kThreads, 0);
  std::vector<std::string> errors(kThreads);
  {
    // The enclosing block matters: each jthread joins when the vector is destroyed, so all results
    // are written before the checks after the block read them.
    std::vector<std::jthread> threads;
    for (int i = 0; i < kThreads; ++i)
      threads.emplace_back([&, i] {
        auto id = EnsureInvitesCalendar(kMe);
        if (id) got[i] = *id;
        else errors[i] = id.error().message();
      });
  }
  for (int i = 0; i < kThreads; ++i) {
    EXPECT_EQ(errors[i], "");
    EXPECT_EQ(got[i], got[0]);
  }
  // Callers racing to create the calendar must end up with a single row, and every thread must
  // have received its id.
  EXPECT_EQ(value("SELECT COUNT(*) FROM calendars WHERE email = ? AND name = 'Invites'", {kMe}), "1");
  EXPECT_EQ(value("SELECT color FROM calendars WHERE id = ?", {got[0]}), "#10b981");
  auto again = EnsureInvitesCalendar(kMe);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, got[0]);
}

TEST_P(Invites, CopiedEventsAreKeyedByUidAndRecurrence) {
  auto cal = EnsureInvitesCalendar(kMe);
  ASSERT_TRUE(cal) << cal.error().message();
  // Returns the event's row id, or 0 after a recorded failure. Each event lasts one hour from the
  // given start minute.
  auto upsert = [&](const std::string& rid, const std::string& title, int start) {
    auto id = UpsertCalendarEventByUID(*cal, "series@x", rid, title, "desc", "loc", minutes(start),
                                       minutes(start + 60), false, kMe);
    EXPECT_TRUE(id) << id.error().message();
    return id.value_or(0);
  };
  // An empty recurrence id stands for the series itself.
  int64_t series = upsert("", "Weekly", 0);
  EXPECT_EQ(upsert("", "Weekly (renamed)", 30), series);  // accepting twice
  // 10080 minutes is seven days, which lands on the 2024-05-08 08:00 occurrence named by the
  // recurrence id. The UID is the same, but the different recurrence id makes it a separate row.
  int64_t exception = upsert("20240508T080000Z", "Weekly, moved", 10080);
  EXPECT_NE(exception, series);
  EXPECT_EQ(count("calendar_events"), 2);
  // The lookup key lives in recurrence_rule: "INVITE:" plus the UID, followed by "|" and the
  // recurrence id when there is one.
  EXPECT_EQ(value("SELECT recurrence_rule FROM calendar_events WHERE id = ?", {series}), "INVITE:series@x");
  EXPECT_EQ(value("SELECT recurrence_rule FROM calendar_events WHERE id = ?", {exception}),
            "INVITE:series@x|20240508T080000Z");
  EXPECT_EQ(value("SELECT title FROM calendar_events WHERE id = ?", {series}), "Weekly (renamed)");
  EXPECT_EQ(value("SELECT created_by FROM calendar_events WHERE id = ?", {series}), kMe);

  // The delete matches the full key, so removing the exception leaves the series row in place.
  ASSERT_TRUE(DeleteCalendarEventByUID(*cal, "series@x", "20240508T080000Z"));
  EXPECT_EQ(count("calendar_events"), 1);
  EXPECT_EQ(value("SELECT id FROM calendar_events", {}), std::to_string(series));
}

TEST_P(Invites, ProbeMarkerKeepsTheFirstOutcome) {
  int64_t msg = add({});
  EXPECT_FALSE(ProbeBlocked(kMe, msg));
  MarkProbed(kMe, msg, false);
  // A probe marked with false blocks further probes too; the marker's presence counts, not its
  // outcome.
  EXPECT_TRUE(ProbeBlocked(kMe, msg));
  MarkProbed(kMe, msg, true);
  // The second MarkProbed does not replace the stored "0". The key contains both owner and message
  // id, which is why the other owner is not blocked below.
  EXPECT_EQ(value("SELECT v FROM app_meta WHERE k = ?", {"invite_probe:" + kMe + ":" + std::to_string(msg)}), "0");
  EXPECT_FALSE(ProbeBlocked(kOther, msg));
}

MQ_DB_ENGINES(Invites);

}  // namespace
}  // namespace mq::mail
