// User text that reads like a date-time comes back as typed from every
// store; the time columns (and expressions over them) still read as times.
#include <gtest/gtest.h>

#include "accounts/labels.h"
#include "mail/contacts.h"
#include "mail/invites.h"
#include "mail/messages.h"
#include "mail_fixture.h"

namespace mq {
namespace {

class TypedText : public test::MailTest {};

TEST_P(TypedText, TextTypedLikeATimeReadsBackByteForByte) {
  const Time start = *parse_rfc3339("2025-03-14T09:00:00Z");
  const Time end = *parse_rfc3339("2025-03-14T10:30:00Z");
  int n = 0;
  for (const std::string typed : {"2025-03-14 09:00:00", "2025-03-14T09:00:00Z", "2025-03-14 09:00:00.5"}) {
    SCOPED_TRACE(typed);
    ++n;
    // A contact's note (and the other texts of a contact).
    auto contact = mail::CreateContact(test::kMe, "c" + std::to_string(n) + "@example.test", typed, typed, typed, typed);
    ASSERT_TRUE(contact) << contact.error().message();
    auto page = mail::GetContacts(test::kMe, "c" + std::to_string(n) + "@", 1, 10);
    ASSERT_TRUE(page) << page.error().message();
    ASSERT_EQ(page->Contacts.size(), 1u);
    EXPECT_EQ(page->Contacts[0].Notes, typed);
    EXPECT_EQ(page->Contacts[0].ContactName, typed);
    EXPECT_EQ(page->Contacts[0].Company, typed);

    // A label's name.
    auto label = accounts::CreateLabel(test::kMe, typed, "typed-" + std::to_string(n), "#112233", std::nullopt);
    ASSERT_TRUE(label) << label.error().message();
    auto labels = accounts::GetLabels(test::kMe);
    ASSERT_TRUE(labels) << labels.error().message();
    bool found = false;
    for (const auto& l : *labels) {
      if (l.ID == *label) {
        found = true;
        EXPECT_EQ(l.Name, typed);
      }
    }
    EXPECT_TRUE(found);

    // A message's subject; its date stays a time.
    int64_t id = add({.subject = typed, .date = start});
    auto msg = mail::GetMessage(test::kMe, id);
    ASSERT_TRUE(msg && *msg) << (msg ? "no message" : msg.error().message());
    EXPECT_EQ((*msg)->Subject, typed);
    ASSERT_TRUE((*msg)->Date);
    EXPECT_EQ(rfc3339(*(*msg)->Date), "2025-03-14T09:00:00Z");

    // A calendar event's title; start and end still read as times.
    auto cal = mail::EnsureInvitesCalendar(test::kMe);
    ASSERT_TRUE(cal) << cal.error().message();
    auto ev = mail::UpsertCalendarEventByUID(*cal, "uid-" + std::to_string(n), "", typed, typed, typed, start, end,
                                             false, test::kMe);
    ASSERT_TRUE(ev) << ev.error().message();
    auto row = pool().query_row("SELECT title, description, location, start_at, end_at FROM calendar_events WHERE id = ?",
                                {*ev});
    ASSERT_TRUE(row) << row.error().message();
    std::string title, description, location;
    Time s, e;
    ASSERT_TRUE(row->scan(title, description, location, s, e));
    EXPECT_EQ(title, typed);
    EXPECT_EQ(description, typed);
    EXPECT_EQ(location, typed);
    EXPECT_EQ(s, start);
    EXPECT_EQ(e, end);
  }

  // The message dates and an expression over them still come back as times.
  auto dates = pool().query_row("SELECT date, MAX(date), COALESCE(internal_date, date) FROM messages WHERE email = ?",
                                {test::kMe});
  ASSERT_TRUE(dates) << dates.error().message();
  for (size_t i = 0; i < 3; ++i) {
    ASSERT_TRUE((*dates)[i].is_time()) << i << ": " << (*dates)[i].debug();
    EXPECT_EQ(rfc3339(*dates->time(i)), "2025-03-14T09:00:00Z") << i;
  }
}

MQ_DB_ENGINES(TypedText);

}  // namespace
}  // namespace mq
