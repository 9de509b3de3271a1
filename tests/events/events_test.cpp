// Payload shapes of the live events (key order and JSON types, since pages
// and the desktop read them by name and type) and the calendar broadcast's
// recipient list.
#include "events/events.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "core/log.h"
#include "sse/hub.h"

namespace mq::events {
namespace {

// Lists the keys in iteration order, so comparing the result with a vector checks their order as
// well as their names.
std::vector<std::string> keys(const json::Value& j) {
  std::vector<std::string> out;
  for (auto it = j.begin(); it != j.end(); ++it) out.push_back(it.key());
  return out;
}

// Also fills the owner's address, the system flag and the parent, which a label in a payload must
// leave out: if one slipped through, the exact text comparison of the labels would show it.
models::Label lbl(int64_t id, std::string name, std::string slug, std::string color) {
  models::Label l;
  l.ID = id;
  l.Email = "owner@x.test";
  l.Name = std::move(name);
  l.Slug = std::move(slug);
  l.Color = std::move(color);
  l.IsSystem = true;
  l.ParentID = 4;
  return l;
}

TEST(EventPayloads, NewMessageHasItsThirteenKeysWithTheirTypes) {
  NewMessage m;
  m.ID = 42;
  m.Subject = "Hi \"there\"";
  m.From = "a@x.test";
  m.FromName = "";
  m.Email = "owner@x.test";
  // 1714550400 is 08:00:00 UTC. With an offset of two hours it must print as 10:00:00+02:00, and
  // the added half second must vanish.
  m.InternalDate = Time::from_unix(1714550400, 2 * 3600).add(std::chrono::milliseconds(500));
  m.IsRead = true;
  m.Labels = {lbl(7, "Inbox", "inbox", "#111111")};
  auto j = newMessagePayload(m);
  EXPECT_EQ(keys(j), (std::vector<std::string>{"id", "subject", "from", "fromName", "email", "internalDate", "isRead",
                                               "isStarred", "hasAttachments", "labels", "spamScore", "isSpam",
                                               "isArchived"}));
  EXPECT_EQ(j["id"], 42);
  EXPECT_EQ(j["internalDate"], "2024-05-01T10:00:00+02:00");  // to the second, server's offset
  EXPECT_EQ(j["hasAttachments"], false);
  // No score has been set on the message so far, and that must come out as null.
  EXPECT_TRUE(j["spamScore"].is_null());
  // Labels carry exactly id, name, slug, color.
  EXPECT_EQ(json::dump(j["labels"]), R"([{"id":7,"name":"Inbox","slug":"inbox","color":"#111111"}])");

  m.SpamScore = 0;  // a stored zero is a number, not null
  // Without an offset the time ends in Z, not in +00:00.
  m.InternalDate = Time::from_unix(1714550400);
  auto z = newMessagePayload(m);
  EXPECT_TRUE(z["spamScore"].is_number_integer());
  EXPECT_EQ(z["internalDate"], "2024-05-01T08:00:00Z");
  // A message without labels still carries an array, so pages can loop over it without a null
  // check.
  m.Labels.clear();
  EXPECT_EQ(json::dump(newMessagePayload(m)["labels"]), "[]");
}

TEST(EventPayloads, LabelsChangedCarriesTheKeyOfItsAction) {
  struct Case {
    json::Value got;
    std::string want;
  };
  // The id list has three distinct forms: filled, null when no list is given, and [] when the list
  // is given but empty. The batch end carries the email alone, with no action key.
  const Case cases[] = {
      {labelsChangedIds("archive", std::vector<int64_t>{3, 1}, "o@x"),
       R"({"action":"archive","messageIds":[3,1],"email":"o@x"})"},
      {labelsChangedIds("delete", std::nullopt, "o@x"), R"({"action":"delete","messageIds":null,"email":"o@x"})"},
      {labelsChangedIds("ham", std::vector<int64_t>{}, "o@x"), R"({"action":"ham","messageIds":[],"email":"o@x"})"},
      {labelsChangedLabel("mark_read", "inbox", "o@x"), R"({"action":"mark_read","label":"inbox","email":"o@x"})"},
      {labelsChangedLabelId("label_delete", 9, "o@x"), R"({"action":"label_delete","labelId":9,"email":"o@x"})"},
      {labelsChangedBatchEnd("o@x"), R"({"email":"o@x"})"},
  };
  // Comparing the dumped text checks key order, null against [] and number against string all at
  // once.
  for (const auto& c : cases) EXPECT_EQ(json::dump(c.got), c.want);
}

TEST(EventPayloads, SyncAuthAndCalendarShapes) {
  EXPECT_EQ(json::dump(syncProgressPayload(200, "o@x")), R"({"new_count":200,"email":"o@x"})");
  EXPECT_EQ(json::dump(imapAuthFailedPayload("o@x")),
            R"({"email":"o@x","error":"Mail server rejected the saved password. Please re-enter it."})");
  // No email key: the calendar event goes to several owners alike.
  EXPECT_EQ(json::dump(calendarEventChangedPayload(5, "create")), R"({"calendar_id":5,"action":"create"})");
}

// Records every published event through the hub's observer.
struct Recorder : sse::Tap {
  struct Seen {
    std::string email, type, data;
  };
  std::vector<Seen> seen;
  // Keeps the payload as text, so the tests compare exactly what was published, key order
  // included.
  void Event(const std::string& email, const std::string& type, const json::Value& data) override {
    seen.push_back({email, type, json::dump(data)});
  }
};

// Answers the same for every calendar id. By default the owner is found and there are no shares; a
// test replaces either result, with fail() for a lookup that goes wrong.
struct FakeAudience : CalendarAudience {
  Result<std::string> owner = std::string("owner@x.test");
  Result<std::vector<std::string>> shares = std::vector<std::string>{};
  Result<std::string> CalendarOwner(int64_t) override { return owner; }
  Result<std::vector<std::string>> ShareRecipients(int64_t) override { return shares; }
};

TEST(CalendarBroadcast, OwnerFirstThenSharesInOrderWithDuplicatesKept) {
  struct Case {
    const char* name;
    std::vector<std::string> shares;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"no shares", {}, {"owner@x.test"}},
      {"share order", {"b@x.test", "a@x.test"}, {"owner@x.test", "b@x.test", "a@x.test"}},
      {"twice shared", {"b@x.test", "b@x.test"}, {"owner@x.test", "b@x.test", "b@x.test"}},
      {"empty and own address skipped", {"", "owner@x.test", "c@x.test"}, {"owner@x.test", "c@x.test"}},
      {"owner compared exactly", {"Owner@x.test"}, {"owner@x.test", "Owner@x.test"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new hub and recorder for each case, so events of an earlier case are not counted.
    sse::Hub hub;
    auto rec = std::make_shared<Recorder>();
    hub.SetTap(rec);
    FakeAudience aud;
    aud.shares = c.shares;
    auto to = broadcastCalendarEventChange(hub, aud, 12, "delete");
    EXPECT_EQ(to, c.want);
    // Must stop the test on a mismatch: the loop below indexes the recorded events by the expected
    // length.
    ASSERT_EQ(rec->seen.size(), c.want.size());
    for (size_t i = 0; i < c.want.size(); i++) {
      EXPECT_EQ(rec->seen[i].email, c.want[i]);
      EXPECT_EQ(rec->seen[i].type, "calendar_event_changed");
      EXPECT_EQ(rec->seen[i].data, R"({"calendar_id":12,"action":"delete"})");
    }
  }
}

TEST(CalendarBroadcast, FailedOwnerLookupPublishesNothingAndLogs) {
  sse::Hub hub;
  auto rec = std::make_shared<Recorder>();
  hub.SetTap(rec);
  FakeAudience aud;
  aud.owner = fail("no such calendar");
  // A share is present on purpose: the empty result then shows that a failed owner lookup ends the
  // broadcast even when there is someone else to tell.
  aud.shares = std::vector<std::string>{"b@x.test"};
  log::Capture cap;
  EXPECT_TRUE(broadcastCalendarEventChange(hub, aud, 3, "create").empty());
  EXPECT_TRUE(rec->seen.empty());
  EXPECT_TRUE(cap.contains("[calendar] Failed to get owner for calendar 3: no such calendar")) << cap.text();
}

TEST(CalendarBroadcast, FailedShareLookupStillReachesTheOwner) {
  sse::Hub hub;
  auto rec = std::make_shared<Recorder>();
  hub.SetTap(rec);
  FakeAudience aud;
  // The owner keeps its default, so the list shrinks to that one address and the log line counts 1
  // user.
  aud.shares = fail("shares down");
  log::Capture cap;
  EXPECT_EQ(broadcastCalendarEventChange(hub, aud, 3, "create"), std::vector<std::string>{"owner@x.test"});
  EXPECT_TRUE(cap.contains("[calendar] Broadcast calendar_event_changed (create) to 1 users for calendar 3"));
}

// The audience is shared by the whole process, so the first check needs that no earlier test left
// one installed. Installing null brings the failing default back, which also cleans up for later
// tests.
TEST(CalendarBroadcast, DefaultAudienceFailsTheOwnerLookupUntilInstalled) {
  log::Capture cap;
  auto aud = GetCalendarAudience();
  EXPECT_FALSE(aud->CalendarOwner(1));
  auto mine = std::make_shared<FakeAudience>();
  SetCalendarAudience(mine);
  EXPECT_EQ(GetCalendarAudience(), mine);
  SetCalendarAudience(nullptr);
  EXPECT_FALSE(GetCalendarAudience()->CalendarOwner(1));
}

}  // namespace
}  // namespace mq::events
