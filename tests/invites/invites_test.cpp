// The invitation helpers that need no peer: answers, the calendar copy's
// description, the content-type method and finding the calendar part.
#include <gtest/gtest.h>

#include "core/text.h"
#include "invites/extract.h"
#include "invites/handler.h"

namespace mq::invites {
namespace {

// The action is trimmed, compared without regard to case and matched as a whole word, in either
// form: "accept" and "accepted" give the same status. Anything else gives an empty string, so
// "accept it" is not taken for an acceptance by its beginning.
TEST(InviteAnswers, StatusFromAction) {
  const std::pair<std::string, std::string> cases[] = {
      {"Accept", "accepted"},   {" accepted ", "accepted"}, {"DECLINE", "declined"}, {"declined", "declined"},
      {"tentative", "tentative"}, {"Tentative\t", "tentative"}, {"maybe", ""},       {"", ""},
      {"accept it", ""},        {"tentatively", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(InviteHandler::statusFromAction(in), want) << in;
}

// An attendee without a name is shown with the address in its place, as for bob. The list is
// followed by a blank line even when the description is empty, while without attendees the
// description stands alone, with no heading.
TEST(InviteAnswers, EventDescription) {
  mail::MessageInvite inv;
  inv.Description = "Agenda:\n1. budget";
  EXPECT_EQ(inviteEventDescription(inv), "Agenda:\n1. budget");
  inv.Attendees = {{"Jane.Doe@Example.test", "Doe; Jane", "REQ-PARTICIPANT", "ACCEPTED"},
                   {"bob@example.test", "", "", ""}};
  EXPECT_EQ(inviteEventDescription(inv),
            "Attendees:\n- Doe; Jane <Jane.Doe@Example.test>\n- bob@example.test <bob@example.test>\n\nAgenda:\n1. budget");
  inv.Description.clear();
  EXPECT_EQ(inviteEventDescription(inv),
            "Attendees:\n- Doe; Jane <Jane.Doe@Example.test>\n- bob@example.test <bob@example.test>\n\n");
  EXPECT_EQ(inviteEventDescription(mail::MessageInvite{}), "");
}

// Pins the order and the number of the fragments: nine words first, then nine host names without a
// scheme. Adding or moving an entry means changing the bounds here as well.
TEST(InviteProbe, FragmentsAreLowerCaseWordsThenJoinLinks) {
  ASSERT_EQ(kProbeFragments.size(), 18u);
  const std::string_view words[] = {"invitation", "invited",  "updated meeting", "updated event", "canceled",
                                    "cancelled",  "declined:", "accepted:",      "tentative:"};
  for (size_t i = 0; i < 9; ++i) EXPECT_EQ(kProbeFragments[i], words[i]);
  for (size_t i = 9; i < 18; ++i) {
    const std::string_view f = kProbeFragments[i];
    EXPECT_EQ(text::to_lower(f), f);
    EXPECT_NE(f.find('.'), std::string_view::npos) << f;  // a host name
    EXPECT_EQ(f.find("://"), std::string_view::npos) << f;
  }
}

// The parameter name is matched in any case, and the value is unquoted, trimmed and put in upper
// case: " cancel " becomes CANCEL. A missing or malformed header gives an empty string rather than
// an error.
TEST(CalendarPart, MethodOfContentType) {
  const std::pair<std::string, std::string> cases[] = {
      {"text/calendar; method=REQUEST; charset=utf-8", "REQUEST"},
      {"text/calendar; charset=\"utf-8\"; method=\" cancel \"", "CANCEL"},
      {"TEXT/CALENDAR; METHOD=reply", "REPLY"},
      {"text/calendar", ""},
      {"", ""},
      {";;;", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(calendarMethodOf(in), want) << in;
}

// The message has two calendar parts, and the first one must win. Its type is written in mixed
// case and its body in base64, so the result equals cal only if the type is matched without regard
// to case and the encoding is undone.
TEST(CalendarPart, FirstCalendarPartOfRawMessage) {
  const std::string cal = "BEGIN:VCALENDAR\r\nMETHOD:REQUEST\r\nBEGIN:VEVENT\r\nUID:u1\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";
  const std::string raw =
      "From: a@example.test\r\nTo: b@example.test\r\nSubject: Invitation: x\r\nMIME-Version: 1.0\r\n"
      "Content-Type: multipart/mixed; boundary=\"b1\"\r\n\r\n"
      "--b1\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nYou are invited.\r\n"
      "--b1\r\nContent-Type: TEXT/Calendar; method=REQUEST; charset=utf-8\r\nContent-Transfer-Encoding: base64\r\n\r\n" +
      std::string("QkVHSU46VkNBTEVOREFSDQpNRVRIT0Q6UkVRVUVTVA0KQkVHSU46VkVWRU5UDQpVSUQ6dTENCkVORDpWRVZFTlQNCkVORDpWQ0FMRU5EQVINCg==") +
      "\r\n--b1\r\nContent-Type: text/calendar; method=CANCEL\r\n\r\nBEGIN:VCALENDAR\r\nEND:VCALENDAR\r\n"
      "--b1--\r\n";
  auto got = extractCalendarPart(raw);
  EXPECT_TRUE(got.found);
  EXPECT_EQ(got.text, cal);
  // The hint stays empty although the part's header names a method; the calendar text has a METHOD
  // line of its own.
  EXPECT_EQ(got.methodHint, "");

  // A subject that looks like an invitation is not enough: without a calendar part nothing is
  // found, and empty input is handled the same way.
  const std::string plain = "From: a@example.test\r\nSubject: Invitation: lunch\r\n\r\nSee you at noon.\r\n";
  EXPECT_FALSE(extractCalendarPart(plain).found);
  EXPECT_FALSE(extractCalendarPart("").found);
}

}  // namespace
}  // namespace mq::invites
