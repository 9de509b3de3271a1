// The calendar endpoints called in-process as the dispatcher calls them
// after the session check, on both engines; events are read through an
// in-process recording hub.
#include "calendar/handlers.h"

#include <gtest/gtest.h>

#include <mutex>

#include "auth/auth.h"
#include "calendar_fixture.h"
#include "sse/hub.h"

namespace mq::calendar {
namespace {

using testing::at;
using testing::kAlice;
using testing::kBob;
using testing::kCarol;

// Records each event handed to the hub's tap, so a test can assert who was told what and in which
// order. The broadcast tasks append while the test thread drains the list, so both sides take the
// mutex.
struct EventLog : sse::Tap {
  std::mutex mu;
  std::vector<std::string> seen;  // "email data"
  void Event(const std::string& email, const std::string& type, const json::Value& data) override {
    std::lock_guard l(mu);
    // Address, type and dumped JSON joined by single spaces: one vector comparison then checks
    // recipient, kind, payload and order together.
    seen.push_back(email + " " + type + " " + json::dump(data));
  }
  // Hands over the recorded events and leaves the list empty, so each check sees only what came
  // after the previous one. Three events from a create followed by three from a delete read as 3
  // and 3, not 3 and 6.
  std::vector<std::string> take() {
    std::lock_guard l(mu);
    return std::exchange(seen, {});
  }
};

using Fn = void (CalendarHandler::*)(http::Request&, http::Response&);

// The parts of a response the tests look at, copied out because the response itself is a local of
// call().
struct Reply {
  int status = 0;
  std::string body;
  std::string type;
  std::string cache;
  // Parses the first JSON value of the body, so the newline that ends some replies does no harm. A
  // body that does not parse is recorded as a non-fatal failure and read as a default value, and
  // the test goes on.
  json::Value json() const {
    auto v = json::parse_first(body);
    EXPECT_TRUE(v) << body;
    return v ? *v : json::Value();
  }
};

// Wires one handler to a recording hub, a task runner and a fixed clock. A test goes through
// call() for the reply, published() for the broadcasts, and stored_event() or the table counts for
// what was really written. Since the handler is invoked directly, no routing or session check
// takes part.
class CalendarEndpoints : public testing::CalendarTest {
 protected:
  void SetUp() override {
    CalendarTest::SetUp();
    // A failed ASSERT in the base SetUp leaves only that function, so the result has to be checked
    // here before going on.
    if (HasFatalFailure()) return;
    hub.SetTap(log);
    h.hub = &hub;
    h.tasks = &tasks;
    h.clock = clock;
  }
  void TearDown() override {
    // Broadcast tasks may outlive the reply that started them. They get up to ten seconds to end
    // before the base fixture is torn down beneath them.
    tasks.wait_idle(std::chrono::seconds(10));
    CalendarTest::TearDown();
  }

  // Runs one endpoint as the given user. An empty delegated list means the user acts in person,
  // not a delegate without rights; a non-empty list makes the helper act on that user's behalf
  // with the listed permissions.
  Reply call(Fn fn, const std::string& as, const std::string& target, const std::string& body = "",
             std::vector<std::string> delegated = {}) {
    http::Request req;
    // The method follows from the body alone: deletes that carry just an id in the query go out as
    // GET, and giving the same call a body turns it into a POST.
    req.set_method(body.empty() ? "GET" : "POST");
    EXPECT_TRUE(req.set_target(target));
    req.set_body(body);
    if (delegated.empty()) {
      auth::SetIdentity(req, as, as, false);
    } else {
      auth::SetIdentity(req, as, "helper@example.test", false);
      // The identity alone does not say what the helper may do; the permissions travel in this
      // separate context.
      auth::SetDelegation(req, auth::DelegationContext{as, "helper@example.test", delegated});
    }
    http::Response res;
    (h.*fn)(req, res);
    return Reply{res.status(), res.body(), res.header("Content-Type"), res.header("Cache-Control")};
  }
  // The published events once the broadcast tasks ended.
  std::vector<std::string> published() {
    // Waiting comes first because reading early could miss events, and a check that nothing was
    // published would then pass by luck.
    EXPECT_TRUE(tasks.wait_idle(std::chrono::seconds(10)));
    return log->take();
  }
  // Sends all five fields every time, so a time left out by the test reaches the endpoint as an
  // empty string, not as a missing key. Building the text through the JSON writer keeps quotes in
  // titles valid.
  static std::string event_body(int64_t cal, const std::string& title, const std::string& start = "",
                                const std::string& end = "", bool all_day = false) {
    json::Value v = json::Value::object();
    v["calendar_id"] = cal;
    v["title"] = title;
    v["start_at"] = start;
    v["end_at"] = end;
    v["is_all_day"] = all_day;
    return json::dump(v);
  }
  // The event with that id as the owner reads it over all times.
  json::Value stored_event(const std::string& viewer, int64_t id) {
    // The range opens at the default Time because an event created without a start is stored in
    // year 1 and must be found as well.
    auto evs = GetCalendarEvents(viewer, Time{}, at("9000-01-01T00:00:00Z"));
    EXPECT_TRUE(evs) << evs.error().message();
    if (evs) {
      for (const auto& e : *evs) {
        if (e.ID == id) {
          json::Value j;
          // Compares the serialised form, so tests can state expected times as plain UTC strings.
          to_json(j, e);
          return j;
        }
      }
    }
    ADD_FAILURE() << "no event " << id;
    return json::Value();
  }
  // Doubles as the check that a create succeeded, which is why some callers drop the result. A
  // reply without an id gives 0.
  int64_t created_id(const Reply& r) {
    EXPECT_EQ(r.status, 200) << r.body;
    auto v = r.json();
    return v.contains("id") ? v["id"].get<int64_t>() : 0;
  }

  // Members are destroyed in reverse order: the handler goes first, then the runner, the hub and
  // this log, so nothing is destroyed before the objects that point to it.
  std::shared_ptr<EventLog> log = std::make_shared<EventLog>();
  sse::Hub hub;
  TaskRunner tasks;
  // 2025-03-14 01:30 UTC: still 13 March in New York.
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>(at("2025-03-14T01:30:00Z"));
  CalendarHandler h;
};

// Each case is created through the endpoint and read back from the database, so the checks cover
// the stored instants and not just the reply.
TEST_P(CalendarEndpoints, EventTimesAreReadInTheDisplayZone) {
  int64_t cal = calendar(kAlice, "Work");
  // New York is UTC-4 on the March dates and UTC-5 in January, so local midnight is 04:00Z in one
  // and 05:00Z in the other. The clock's 01:30Z on 14 March is 21:30 on the 13th there, hence
  // "today" starts at 2025-03-13T04:00Z. An end that cannot be read counts as absent: "bogus"
  // gives the 24 hours of an all-day event.
  struct Case {
    const char* name;
    const char* start;
    const char* end;
    bool all_day;
    const char* want_start;
    const char* want_end;
  } cases[] = {
      {"all-day without times: today in New York", "", "", true, "2025-03-13T04:00:00Z", "2025-03-14T04:00:00Z"},
      {"timed start only: one hour", "2025-03-14T09:30", "", false, "2025-03-14T13:30:00Z", "2025-03-14T14:30:00Z"},
      {"all-day with equal dates stays equal", "2025-03-20", "2025-03-20", true, "2025-03-20T04:00:00Z",
       "2025-03-20T04:00:00Z"},
      {"all-day start only: 24 hours", "2025-01-20", "bogus", true, "2025-01-20T05:00:00Z", "2025-01-21T05:00:00Z"},
      {"seconds form", "2025-03-14 09:00:00", "2025-03-14 09:45:00", false, "2025-03-14T13:00:00Z",
       "2025-03-14T13:45:00Z"},
      {"timed without start: the zero time", "", "", false, "0001-01-01T00:00:00Z", "0001-01-01T01:00:00Z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = call(&CalendarHandler::CreateEvent, kAlice, "/calendar/create-event",
                  event_body(cal, c.name, c.start, c.end, c.all_day));
    int64_t id = created_id(r);
    EXPECT_EQ(r.type, "application/json");
    json::Value e = stored_event(kAlice, id);
    EXPECT_EQ(e["start_at"], c.want_start);
    EXPECT_EQ(e["end_at"], c.want_end);
    EXPECT_EQ(e["is_all_day"], c.all_day);
    EXPECT_EQ(e["created_by"], kAlice);
  }
}

// An id that does not exist answers 403 "Not authorized", the same as one the user has no rights
// to, so the reply does not reveal which ids are taken.
TEST_P(CalendarEndpoints, RefusalsCarryTheirTextsAndWriteNothing) {
  int64_t cal = calendar(kAlice, "Work");
  // One character over the limit of 512.
  const std::string long_title(513, 'x');
  // 512 characters of two bytes each still fit.
  std::string wide_title;
  // 1024 bytes in total: this title would be refused if the limit counted bytes.
  for (int i = 0; i < 512; ++i) wide_title += "\xC3\xA9";
  struct Case {
    Fn fn;
    const char* target;
    std::string body;
    int status;
    std::string error;
  } cases[] = {
      {&CalendarHandler::CreateEvent, "/calendar/create-event", "{not json", 400, "Invalid request"},
      {&CalendarHandler::CreateEvent, "/calendar/create-event", "[1]", 400, "Invalid request"},
      {&CalendarHandler::CreateEvent, "/calendar/create-event", R"({"calendar_id":"1","title":"x"})", 400,
       "Invalid request"},
      {&CalendarHandler::CreateEvent, "/calendar/create-event", event_body(cal, ""), 400, "Title required"},
      {&CalendarHandler::CreateEvent, "/calendar/create-event", event_body(cal, long_title), 400, "Title too long"},
      {&CalendarHandler::CreateEvent, "/calendar/create-event", event_body(cal + 100, "x"), 403, "Not authorized"},
      {&CalendarHandler::DeleteEvent, "/calendar/delete-event?id=abc", "", 400, "Invalid ID"},
      {&CalendarHandler::DeleteEvent, "/calendar/delete-event?id=99999", "", 403, "Not authorized"},
      {&CalendarHandler::CreateCalendar, "/calendar/create", R"({"name":""})", 400, "Name required"},
      {&CalendarHandler::CreateCalendar, "/calendar/create", R"({"name":")" + std::string(256, 'n') + R"("})", 400,
       "Name too long"},
      {&CalendarHandler::CreateCalendar, "/calendar/create", R"({"name":"x","color":"red"})", 400, "Invalid color"},
      {&CalendarHandler::DeleteCalendar, "/calendar/delete", "", 400, "Invalid ID"},
      {&CalendarHandler::DeleteCalendar, "/calendar/delete?id=99999", "", 403, "Not authorized"},
      {&CalendarHandler::ShareCalendar, "/calendar/share", R"({"calendar_id":0,"shared_with":"b@x"})", 400,
       "Calendar ID and shared_with required"},
      {&CalendarHandler::ShareCalendar, "/calendar/share", R"({"calendar_id":5})", 400,
       "Calendar ID and shared_with required"},
      {&CalendarHandler::ShareCalendar, "/calendar/share", R"({"calendar_id":99999,"shared_with":"b@x"})", 403,
       "Not authorized"},
      {&CalendarHandler::UnshareCalendar, "/calendar/unshare", "nope", 400, "Invalid request"},
      {&CalendarHandler::UnshareCalendar, "/calendar/unshare", R"({"calendar_id":99999,"shared_with":"b@x"})", 403,
       "Not authorized"},
      {&CalendarHandler::CalendarSharesAPI, "/calendar/shares?id=", "", 400, "Invalid ID"},
      {&CalendarHandler::UpdateCalendarSettings, "/calendar/update-settings", R"({"color_override":"#000000"})", 400,
       "Calendar ID required"},
      {&CalendarHandler::UpdateCalendarSettings, "/calendar/update-settings", R"({"calendar_id":true})", 400,
       "Invalid request"},
  };
  for (const auto& c : cases) {
    // The body is cut to 60 characters to keep the trace readable next to the very long titles and
    // names.
    SCOPED_TRACE(std::string(c.target) + " " + c.body.substr(0, 60));
    Reply r = call(c.fn, kAlice, c.target, c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    // Refusals are labelled plain text although the body is JSON.
    EXPECT_EQ(r.type, "text/plain; charset=utf-8");
    json::Value v = r.json();
    // Comparing the whole object also rejects any additional key beside the error.
    EXPECT_EQ(v, json::Value({{"error", c.error}}));
  }
  // Checked once after all cases: the single calendar is the one made at the top, so no refused
  // request left a row behind.
  EXPECT_EQ(count("calendar_events"), 0);
  EXPECT_EQ(count("calendars"), 1);
  EXPECT_EQ(count("calendar_shares"), 0);
  EXPECT_EQ(count("calendar_display_settings"), 0);
  EXPECT_EQ(published(), std::vector<std::string>{});

  // The accepted boundary values come last because they do write rows and would upset the counts
  // above. A name of 255 characters passes where 256 was refused.
  created_id(call(&CalendarHandler::CreateEvent, kAlice, "/calendar/create-event", event_body(cal, wide_title)));
  created_id(call(&CalendarHandler::CreateCalendar, kAlice, "/calendar/create",
                  R"({"name":")" + std::string(255, 'n') + R"("})"));
}

TEST_P(CalendarEndpoints, DuplicateNameIsAConflictNamingItInValidJSON) {
  // Quotes and a backslash would break a JSON text put together by hand, and the closing tag would
  // end a script element that embeds it.
  const std::string name = "Q \"quoted\" \\ </script>";
  json::Value body = json::Value::object();
  body["name"] = name;
  int64_t first = created_id(call(&CalendarHandler::CreateCalendar, kAlice, "/calendar/create", json::dump(body)));
  ASSERT_NE(first, 0);
  Reply again = call(&CalendarHandler::CreateCalendar, kAlice, "/calendar/create", json::dump(body));
  EXPECT_EQ(again.status, 409);
  // Taken with the next check: the tag never appears literally, yet parsing the reply gives the
  // name back unchanged, so it must have been escaped.
  EXPECT_EQ(again.body.find("</script>"), std::string::npos) << again.body;
  EXPECT_EQ(again.json()["error"], "You already have a calendar named \"" + name + "\"");
  // Another owner may use the name; the colour defaults.
  created_id(call(&CalendarHandler::CreateCalendar, kBob, "/calendar/create", json::dump(body)));
  auto bobs = GetCalendars(kBob);
  ASSERT_TRUE(bobs && bobs->size() == 1);
  EXPECT_EQ((*bobs)[0].Color, "#03a9f4");
}

// Walks one calendar through changing rights. The steps depend on each other: Bob first holds
// can_create, then only can_delete, then leaves, and the owner finally deletes the calendar.
TEST_P(CalendarEndpoints, RightsOfRecipientsAndStrangers) {
  int64_t cal = calendar(kAlice, "Team");
  int64_t own_event = event(cal, "owner's", at("2025-03-10T09:00:00Z"), at("2025-03-10T10:00:00Z"));
  // Always shares as Alice. A second call for the same address replaces the earlier rights instead
  // of adding to them or making another row.
  auto share = [&](const std::string& who, bool create, bool del) {
    json::Value v = json::Value::object();
    v["calendar_id"] = cal;
    v["shared_with"] = who;
    v["can_create"] = create;
    v["can_read"] = true;
    v["can_delete"] = del;
    return call(&CalendarHandler::ShareCalendar, kAlice, "/calendar/share", json::dump(v));
  };
  ASSERT_EQ(share(kBob, true, false).status, 200);
  // A recipient with can_create adds; a stranger may not; neither may share.
  int64_t bobs = created_id(call(&CalendarHandler::CreateEvent, kBob, "/calendar/create-event",
                                 event_body(cal, "bob's", "2025-03-11T09:00")));
  EXPECT_NE(bobs, 0);
  EXPECT_EQ(call(&CalendarHandler::CreateEvent, kCarol, "/calendar/create-event", event_body(cal, "x")).status, 403);
  EXPECT_EQ(call(&CalendarHandler::ShareCalendar, kBob, "/calendar/share",
                 json::dump(json::Value({{"calendar_id", cal}, {"shared_with", kCarol}})))
                .status,
            403);
  // Deleting needs can_delete.
  EXPECT_EQ(call(&CalendarHandler::DeleteEvent, kBob, "/calendar/delete-event?id=" + std::to_string(own_event)).status,
            403);
  // Swaps the two rights, so the delete refused a moment ago now works and creating, which worked
  // before, is refused below.
  ASSERT_EQ(share(kBob, false, true).status, 200);
  Reply del = call(&CalendarHandler::DeleteEvent, kBob, "/calendar/delete-event?id=" + std::to_string(own_event));
  EXPECT_EQ(del.status, 200);
  // A successful delete sends JSON but gives no content type, unlike a create.
  EXPECT_EQ(del.type, "");
  EXPECT_EQ(del.json(), json::Value({{"success", true}}));
  EXPECT_EQ(call(&CalendarHandler::CreateEvent, kBob, "/calendar/create-event", event_body(cal, "x")).status, 403);
  // Only the owner lists the shares or deletes the calendar.
  EXPECT_EQ(call(&CalendarHandler::CalendarSharesAPI, kBob, "/calendar/shares?id=" + std::to_string(cal)).status, 403);
  EXPECT_EQ(call(&CalendarHandler::DeleteCalendar, kBob, "/calendar/delete?id=" + std::to_string(cal)).status, 403);

  // A third user cannot remove the share; the recipient can leave.
  json::Value unshare = {{"calendar_id", cal}, {"shared_with", kBob}};
  EXPECT_EQ(call(&CalendarHandler::UnshareCalendar, kCarol, "/calendar/unshare", json::dump(unshare)).status, 403);
  // The refused request must also have left the row in place; a single row also shows that sharing
  // twice with Bob did not duplicate it.
  EXPECT_EQ(count("calendar_shares"), 1);
  EXPECT_EQ(call(&CalendarHandler::UnshareCalendar, kBob, "/calendar/unshare", json::dump(unshare)).json(),
            json::Value({{"success", true}}));
  EXPECT_EQ(count("calendar_shares"), 0);
  // The exact text fixes an empty list as [] and not null, and shows that no users key is sent
  // here.
  EXPECT_EQ(call(&CalendarHandler::CalendarSharesAPI, kAlice, "/calendar/shares?id=" + std::to_string(cal)).body,
            "{\"shares\":[]}\n");

  Reply gone = call(&CalendarHandler::DeleteCalendar, kAlice, "/calendar/delete?id=" + std::to_string(cal));
  EXPECT_EQ(gone.status, 200);
  // Bob's event was still in the calendar, so a count of zero shows that deleting a calendar takes
  // its events along.
  EXPECT_EQ(count("calendar_events"), 0);
}

// The list of users leaves out Alice, who asks, but keeps Bob although he already has a share.
TEST_P(CalendarEndpoints, SharesListCarriesTheSharableUsers) {
  int64_t cal = calendar(kAlice, "Team");
  ASSERT_TRUE(ShareCalendar(cal, kBob, false, true, false, false));
  // Without a display name the address stands in for it. Carol is then expected ahead of Bob, so
  // the list is not in address order.
  ASSERT_TRUE(pool().exec("UPDATE users SET display_name = NULL WHERE email = ?", {kCarol}));
  json::Value v = call(&CalendarHandler::CalendarSharesAPI, kAlice, "/calendar/shares?id=" + std::to_string(cal)).json();
  ASSERT_EQ(v["shares"].size(), 1u);
  EXPECT_EQ(v["shares"][0]["shared_with_email"], kBob);
  EXPECT_EQ(v["users"], json::Value::parse(R"([{"Email":")" + kCarol + R"(","DisplayName":")" + kCarol +
                                           R"("},{"Email":")" + kBob + R"(","DisplayName":")" + kBob + R"("}])"));
  // Both endpoints must offer the same users in the same order.
  EXPECT_EQ(call(&CalendarHandler::SharableUsersAPI, kAlice, "/calendar/sharable-users").json()["users"], v["users"]);
}

TEST_P(CalendarEndpoints, ColourOverrideNeedsAHashAndSixDigits) {
  int64_t cal = calendar(kAlice, "Team", "#123456");
  // The cases build on each other: the first stores #ABCDEF, and the three refused values must
  // leave exactly that in place. "#abcdeg" has the right length but g is no hex digit. An empty
  // value is accepted and clears the override.
  struct Case {
    const char* value;
    int status;
    const char* stored;
  } cases[] = {
      {"#ABCDEF", 200, "#ABCDEF"},
      {"ABCDEF", 400, "#ABCDEF"},
      {"#abc", 400, "#ABCDEF"},
      {"#abcdeg", 400, "#ABCDEF"},
      {"", 200, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    json::Value body = {{"calendar_id", cal}, {"color_override", c.value}};
    Reply r = call(&CalendarHandler::UpdateCalendarSettings, kAlice, "/calendar/update-settings", json::dump(body));
    EXPECT_EQ(r.status, c.status) << r.body;
    if (c.status == 400) {
      EXPECT_EQ(r.json()["error"], "Invalid color");
    }
    auto list = GetCalendars(kAlice);
    ASSERT_TRUE(list && list->size() == 1);
    EXPECT_EQ((*list)[0].ColorOverride, c.stored);
    EXPECT_TRUE((*list)[0].IsEnabled);  // absent means enabled
  }
  json::Value off = {{"calendar_id", cal}, {"is_enabled", false}};
  ASSERT_EQ(call(&CalendarHandler::UpdateCalendarSettings, kAlice, "/calendar/update-settings", json::dump(off)).status,
            200);
  // A disabled calendar stays in the list and is only flagged, so it can be switched on again.
  json::Value list = call(&CalendarHandler::CalendarsAPI, kAlice, "/calendar/list").json();
  EXPECT_EQ(list["calendars"][0]["is_enabled"], false);
}

// Month bounds are in UTC: an event at 23:00Z on 28 February belongs to February, and one starting
// at 00:00Z on 1 March to March alone.
TEST_P(CalendarEndpoints, EventsOfAMonthWithoutCaching) {
  int64_t cal = calendar(kAlice, "Work");
  event(cal, "last of February", at("2025-02-28T23:00:00Z"), at("2025-02-28T23:59:59Z"));
  event(cal, "first of March", at("2025-03-01T00:00:00Z"), at("2025-03-01T01:00:00Z"));
  event(cal, "January", at("2026-01-05T00:00:00Z"), at("2026-01-05T01:00:00Z"));
  // Months above 12 roll over into later years: month 14 of 2024 is February 2025, and month 13 of
  // 2025 is January 2026. In a range, a plain + decodes to a space, giving the form without T,
  // while %2B keeps the offset sign: 06:30+05:30 is 01:00Z. A start that is not a time gives null
  // events, with no error and no fallback to a month.
  struct Case {
    std::string query;
    std::vector<std::string> titles;  // empty: events null
  } cases[] = {
      {"?year=2025&month=2", {"last of February"}},
      {"?year=2024&month=14", {"last of February"}},
      {"?year=2025&month=13", {"January"}},
      {"", {"first of March"}},  // the clock's month in Kolkata
      {"?start=2025-02-28T00:00:00Z&end=2025-03-01T01:00:00Z&view=week&_t=1", {"last of February", "first of March"}},
      {"?start=2025-02-28+00:00:00&end=2025-03-01T06:30:00%2B05:30", {"last of February", "first of March"}},
      {"?start=yesterday&end=2025-03-31T00:00:00Z", {}},
      {"?start=2025-02-01%27%20OR%201=1--&end=2025-03-31T00:00:00Z", {}},
      {"?year=2025&month=5", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    Reply r = call(&CalendarHandler::EventsAPI, kAlice, "/calendar/events" + c.query);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.type, "application/json");
    // Holds for every case, including those whose start cannot be read.
    EXPECT_EQ(r.cache, "no-cache, no-store, must-revalidate");
    json::Value v = r.json();
    EXPECT_EQ(v["calendars"].size(), 1u);
    EXPECT_FALSE(v.contains("error"));
    std::vector<std::string> got;
    if (c.titles.empty()) {
      EXPECT_TRUE(v["events"].is_null()) << r.body;
    } else {
      for (const auto& e : v["events"]) got.push_back(e["title"].get<std::string>());
      EXPECT_EQ(got, c.titles);
    }
  }
  // A viewer with nothing gets null for both lists.
  EXPECT_EQ(call(&CalendarHandler::EventsAPI, kCarol, "/calendar/events").body,
            "{\"calendars\":null,\"events\":null}\n");
  // This endpoint answers an empty list where the events endpoint answers null, so a client has to
  // cope with both.
  EXPECT_EQ(call(&CalendarHandler::CalendarsAPI, kCarol, "/calendar/list").body, "{\"calendars\":[]}\n");
}

// Renaming a table makes just the queries that read it fail. Each rename is undone right after the
// calls and before their results are checked, so the later steps find the schema whole.
TEST_P(CalendarEndpoints, FailingReadsAnswer200WithTheError) {
  int64_t cal = calendar(kAlice, "Work");
  event(cal, "e", at("2025-03-10T09:00:00Z"), at("2025-03-10T10:00:00Z"));
  // The calendar list reads the owners' names; the event read does not.
  ASSERT_TRUE(pool().exec("ALTER TABLE users RENAME TO users_away"));
  Reply r = call(&CalendarHandler::EventsAPI, kAlice, "/calendar/events?year=2025&month=3");
  ASSERT_TRUE(pool().exec("ALTER TABLE users_away RENAME TO users"));
  EXPECT_EQ(r.status, 200);
  json::Value v = r.json();
  // A failed read gives an empty array, whereas a viewer who simply has no calendars gets null.
  EXPECT_EQ(v["calendars"], json::Value::array());
  EXPECT_FALSE(v["error"].get<std::string>().empty());
  // The half of the reply that could be read is still delivered beside the error.
  EXPECT_EQ(v["events"].size(), 1u);

  ASSERT_TRUE(pool().exec("ALTER TABLE calendar_events RENAME TO calendar_events_away"));
  r = call(&CalendarHandler::EventsAPI, kAlice, "/calendar/events?year=2025&month=3");
  Reply list_ok = call(&CalendarHandler::CalendarsAPI, kAlice, "/calendar/list");
  ASSERT_TRUE(pool().exec("ALTER TABLE calendar_events_away RENAME TO calendar_events"));
  EXPECT_EQ(r.status, 200);
  v = r.json();
  EXPECT_EQ(v["events"], json::Value::array());
  // The error carries the database's own text, which names the table it could not find.
  EXPECT_NE(v["error"].get<std::string>().find("calendar_events"), std::string::npos) << r.body;
  EXPECT_EQ(list_ok.json()["calendars"].size(), 1u);

  ASSERT_TRUE(pool().exec("ALTER TABLE calendars RENAME TO calendars_away"));
  Reply list = call(&CalendarHandler::CalendarsAPI, kAlice, "/calendar/list");
  Reply users = call(&CalendarHandler::SharableUsersAPI, kAlice, "/calendar/sharable-users");
  ASSERT_TRUE(pool().exec("ALTER TABLE calendars_away RENAME TO calendars"));
  EXPECT_EQ(list.status, 200);
  EXPECT_EQ(list.json()["calendars"], json::Value::array());
  EXPECT_TRUE(list.json().contains("error"));
  // Bob and Carol: the users to share with are found without reading the calendars table.
  EXPECT_EQ(users.json()["users"].size(), 2u);
}

// Carol makes the change and is told about it like everyone else, and Bob is told although all
// four of his rights are false.
TEST_P(CalendarEndpoints, ChangesReachTheOwnerThenRecipientsInShareOrder) {
  int64_t cal = calendar(kAlice, "Team");
  // Share order is by recipient address; a share naming the owner adds none.
  ASSERT_TRUE(ShareCalendar(cal, kCarol, true, true, false, true));
  ASSERT_TRUE(ShareCalendar(cal, kBob, false, false, false, false));
  // Alice already gets the event as owner, so this row must not bring her a second copy.
  ASSERT_TRUE(ShareCalendar(cal, kAlice, false, true, false, false));
  int64_t id = created_id(call(&CalendarHandler::CreateEvent, kCarol, "/calendar/create-event", event_body(cal, "x")));
  // Starts with a space because the log puts one between address and type; the action completes
  // the text.
  const std::string payload = " calendar_event_changed {\"calendar_id\":" + std::to_string(cal);
  EXPECT_EQ(published(), (std::vector<std::string>{kAlice + payload + ",\"action\":\"create\"}",
                                                   kBob + payload + ",\"action\":\"create\"}",
                                                   kCarol + payload + ",\"action\":\"create\"}"}));
  ASSERT_EQ(call(&CalendarHandler::DeleteEvent, kAlice, "/calendar/delete-event?id=" + std::to_string(id)).status,
            200);
  // The earlier call emptied the log, so these three belong to the delete alone.
  EXPECT_EQ(published().size(), 3u);
  // An unknown event publishes nothing.
  EXPECT_EQ(call(&CalendarHandler::DeleteEvent, kAlice, "/calendar/delete-event?id=" + std::to_string(id)).status,
            403);
  EXPECT_EQ(published(), std::vector<std::string>{});
  // Neither do calendar writes.
  ASSERT_EQ(call(&CalendarHandler::DeleteCalendar, kAlice, "/calendar/delete?id=" + std::to_string(cal)).status, 200);
  EXPECT_EQ(published(), std::vector<std::string>{});
}

// The delegate acts for the owner, who could do all of this in person, so each 403 comes from the
// missing permission and not from the calendar's own rights.
TEST_P(CalendarEndpoints, ReadOnlyDelegateIsRefusedEveryWrite) {
  int64_t cal = calendar(kAlice, "Team");
  int64_t ev = event(cal, "e", at("2025-03-10T09:00:00Z"), at("2025-03-10T10:00:00Z"));
  const std::string ids = std::to_string(cal);
  const std::string share = json::dump(json::Value({{"calendar_id", cal}, {"shared_with", kBob}}));
  std::pair<Fn, std::string> writes[] = {
      {&CalendarHandler::CreateEvent, "/calendar/create-event"},
      {&CalendarHandler::DeleteEvent, "/calendar/delete-event?id=" + std::to_string(ev)},
      {&CalendarHandler::CreateCalendar, "/calendar/create"},
      {&CalendarHandler::DeleteCalendar, "/calendar/delete?id=" + ids},
      {&CalendarHandler::ShareCalendar, "/calendar/share"},
      {&CalendarHandler::UnshareCalendar, "/calendar/unshare"},
      {&CalendarHandler::UpdateCalendarSettings, "/calendar/update-settings"},
  };
  // One body holds the fields of all the writes, and each handler picks its own. It also makes
  // every call a POST, the deletes included.
  const std::string body = R"({"calendar_id":)" + ids + R"(,"title":"t","name":"n","shared_with":")" + kBob + "\"}";
  for (const auto& [fn, target] : writes) {
    SCOPED_TRACE(target);
    Reply r = call(fn, kAlice, target, body, {"read"});
    EXPECT_EQ(r.status, 403) << r.body;
    // This refusal is labelled as JSON, unlike the plain-text refusals of the endpoints' own
    // checks.
    EXPECT_EQ(r.type, "application/json");
  }
  // The calendar and event made at the top are still there, so neither delete took effect.
  EXPECT_EQ(count("calendars"), 1);
  EXPECT_EQ(count("calendar_events"), 1);
  EXPECT_EQ(count("calendar_shares"), 0);
  EXPECT_EQ(count("calendar_display_settings"), 0);
  // Reads stay open; "edit" may write.
  EXPECT_EQ(call(&CalendarHandler::EventsAPI, kAlice, "/calendar/events?year=2025&month=3", "", {"read"})
                .json()["events"]
                .size(),
            1u);
  EXPECT_EQ(call(&CalendarHandler::CreateCalendar, kAlice, "/calendar/create", R"({"name":"n"})", {"read", "edit"})
                .status,
            200);
}

// TEST_P bodies run only for an instantiated suite; without this line none of the tests above
// would be run.
MQ_DB_ENGINES(CalendarEndpoints);

}  // namespace
}  // namespace mq::calendar
