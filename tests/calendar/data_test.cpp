#include <gtest/gtest.h>

#include <random>

#include "calendar/handlers.h"
#include "calendar_fixture.h"
#include "db/db.h"

namespace mq::calendar {
namespace {

using testing::at;
using testing::kAlice;
using testing::kBob;
using testing::kCarol;

class CalendarData : public testing::CalendarTest {};

TEST_P(CalendarData, WindowHoldsWhatLiesWhollyInsideInEitherBoundForm) {
  int64_t cal = calendar(kAlice, "Work");
  struct Case {
    const char* title;
    const char* start;
    const char* end;
    bool inside;
  } cases[] = {
      {"last day", "2025-01-31T09:00:00Z", "2025-01-31T10:00:00Z", true},
      {"at both bounds", "2025-01-01T00:00:00Z", "2025-01-31T23:59:59Z", true},
      {"starts a second early", "2024-12-31T23:59:59Z", "2025-01-01T01:00:00Z", false},
      {"ends a second late", "2025-01-31T23:00:00Z", "2025-02-01T00:00:00Z", false},
      // Inside the month in Kolkata, outside it in UTC.
      {"local month only", "2025-01-01T02:00:00+05:30", "2025-01-01T03:00:00+05:30", false},
      // Stored the wrong way round: it starts after the window yet starts
      // after the window's start and ends before its end.
      {"ends before it starts", "2025-02-02T10:00:00Z", "2025-01-20T10:00:00Z", true},
      {"inverted, ends after", "2025-02-09T10:00:00Z", "2025-02-02T10:00:00Z", false},
      {"inverted, starts before", "2024-12-30T10:00:00Z", "2024-12-20T10:00:00Z", false},
  };
  for (const auto& c : cases) event(cal, c.title, at(c.start), at(c.end));
  const std::vector<std::string> expected = {"at both bounds", "last day", "ends before it starts"};  // by start

  Window month = monthWindow(2025, 1);
  ASSERT_TRUE(month.start && month.end);
  EXPECT_EQ(titles(kAlice, *month.start, *month.end), expected);
  for (auto [lo, hi] : {std::pair{"2025-01-01 00:00:00", "2025-01-31 23:59:59"},
                        std::pair{"2025-01-01T00:00:00Z", "2025-01-31T23:59:59Z"},
                        std::pair{"2025-01-01T05:30:00+05:30", "2025-02-01T05:29:59+05:30"},
                        std::pair{"2024-12-31T23:59:59.2Z", "2025-01-31T23:59:59.9Z"}}) {
    SCOPED_TRACE(lo);
    auto s = parseWindowBound(lo), e = parseWindowBound(hi);
    ASSERT_TRUE(s && e);
    EXPECT_EQ(titles(kAlice, *s, *e), expected);
  }
}

// The window read (two index-friendly branches) against the plain condition
// over many calendars, shares, hidden calendars and events of every shape,
// inverted ones included.
TEST_P(CalendarData, WindowReadMatchesThePlainConditionOverRandomEvents) {
  const int64_t own = calendar(kAlice, "Own"), hidden = calendar(kAlice, "Hidden");
  const int64_t shared = calendar(kBob, "Shared"), unreadable = calendar(kBob, "Unreadable");
  const int64_t foreign = calendar(kCarol, "Foreign");
  ASSERT_TRUE(ShareCalendar(shared, kAlice, false, true, false, false));
  ASSERT_TRUE(ShareCalendar(unreadable, kAlice, true, false, true, true));
  ASSERT_TRUE(UpdateCalendarDisplaySettings(hidden, kAlice, "", false));
  const int64_t cals[] = {own, hidden, shared, unreadable, foreign};
  const int64_t base = at("2025-01-01T00:00:00Z").unix_seconds();
  std::mt19937 gen(20251217);
  std::uniform_int_distribution<int64_t> start_off(-40 * 86400, 70 * 86400), length(-35 * 86400, 4 * 86400);
  std::uniform_int_distribution<size_t> which(0, std::size(cals) - 1);
  std::vector<Time> starts;
  for (int i = 0; i < 600; ++i) {
    const int64_t s = base + start_off(gen);
    // Every tenth event on a whole day, so that bounds are hit exactly.
    const int64_t st = i % 10 == 0 ? s - s % 86400 : s;
    const int64_t en = i % 10 == 0 ? st + 86400 - 1 : st + length(gen);
    event(cals[which(gen)], "e" + std::to_string(i), Time::from_unix(st), Time::from_unix(en));
    starts.push_back(Time::from_unix(st));
  }
  auto plain = [&](Time lo, Time hi) {
    auto rows = pool().query(
        "SELECT e.id FROM calendar_events e "
        "LEFT JOIN calendar_display_settings cds ON cds.calendar_id = e.calendar_id AND cds.user_email = ? "
        "WHERE e.calendar_id IN (SELECT id FROM calendars WHERE email = ? "
        "UNION SELECT calendar_id FROM calendar_shares WHERE shared_with_email = ? AND can_read = 1) "
        "AND (cds.is_enabled IS NULL OR cds.is_enabled <> 0) AND e.start_at >= ? AND e.end_at <= ? "
        "ORDER BY e.start_at, e.id",
        {kAlice, kAlice, kAlice, lo, hi});
    EXPECT_TRUE(rows) << rows.error().message();
    std::vector<int64_t> ids;
    for (const auto& row : rows->rows) ids.push_back(row.int64(0));
    return ids;
  };
  std::vector<std::pair<Time, Time>> windows;
  for (int m = 11; m <= 15; ++m) {
    Window w = monthWindow(2024, m);
    ASSERT_TRUE(w.start && w.end);
    windows.emplace_back(*w.start, *w.end);
  }
  windows.emplace_back(starts[3], starts[3]);                         // one instant
  windows.emplace_back(starts[10], starts[10].add(std::chrono::hours(24) - std::chrono::seconds(1)));
  windows.emplace_back(at("2025-03-01T00:00:00Z"), at("2025-01-01T00:00:00Z"));  // backwards
  size_t seen = 0;
  for (const auto& [lo, hi] : windows) {
    SCOPED_TRACE(rfc3339(lo) + " .. " + rfc3339(hi));
    auto evs = GetCalendarEvents(kAlice, lo, hi);
    ASSERT_TRUE(evs) << evs.error().message();
    std::vector<int64_t> ids;
    for (const auto& e : *evs) ids.push_back(e.ID);
    EXPECT_EQ(ids, plain(lo, hi));
    seen += ids.size();
  }
  EXPECT_GT(seen, 100u);  // the windows really hold events
}

TEST_P(CalendarData, RecipientSeesReadableEnabledCalendarsOnlyInTheEventList) {
  int64_t readable = calendar(kAlice, "Shared");
  int64_t unreadable = calendar(kAlice, "Busy only");
  int64_t disabled = calendar(kCarol, "Shared");  // the same name from another owner
  int64_t own = calendar(kBob, "Mine", "#111111");
  ASSERT_TRUE(ShareCalendar(readable, kBob, false, true, false, false));
  ASSERT_TRUE(ShareCalendar(unreadable, kBob, false, false, false, false));
  ASSERT_TRUE(ShareCalendar(disabled, kBob, false, true, false, false));
  ASSERT_TRUE(UpdateCalendarDisplaySettings(disabled, kBob, "", false));
  const Time t = at("2025-03-10T09:00:00Z"), t1 = at("2025-03-10T10:00:00Z");
  event(readable, "readable", t, t1);
  event(unreadable, "unreadable", t, t1);
  event(disabled, "disabled", t, t1, kCarol);
  event(own, "own", t, t1, kBob);

  auto list = GetCalendars(kBob);
  ASSERT_TRUE(list) << list.error().message();
  ASSERT_EQ(list->size(), 4u);
  EXPECT_EQ((*list)[0].ID, own);
  EXPECT_FALSE((*list)[0].IsShared);
  EXPECT_EQ((*list)[0].OwnerEmail, "");
  int shared_named = 0;
  for (const auto& c : *list) {
    if (c.ID == own) continue;
    EXPECT_TRUE(c.IsShared);
    EXPECT_EQ(c.Email, kBob);
    if (c.Name == "Shared") ++shared_named;
    EXPECT_EQ(c.OwnerEmail, c.ID == disabled ? kCarol : kAlice);
    EXPECT_EQ(c.IsEnabled, c.ID != disabled);
  }
  EXPECT_EQ(shared_named, 2);

  Window march = monthWindow(2025, 3);
  auto got = titles(kBob, *march.start, *march.end);
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"own", "readable"}));
  // The owner is not affected by the recipient's choices.
  got = titles(kCarol, *march.start, *march.end);
  EXPECT_EQ(got, (std::vector<std::string>{"disabled"}));
}

TEST_P(CalendarData, OverrideColoursEventsUntilCleared) {
  int64_t cal = calendar(kAlice, "Team", "#123456");
  ASSERT_TRUE(ShareCalendar(cal, kBob, false, true, false, false));
  event(cal, "standup", at("2025-03-10T09:00:00Z"), at("2025-03-10T09:15:00Z"));
  Window march = monthWindow(2025, 3);
  auto colour = [&](const std::string& viewer) {
    auto evs = GetCalendarEvents(viewer, *march.start, *march.end);
    EXPECT_TRUE(evs && evs->size() == 1);
    return evs && evs->size() == 1 ? (*evs)[0].CalendarColor : "";
  };
  EXPECT_EQ(colour(kBob), "#123456");
  ASSERT_TRUE(UpdateCalendarDisplaySettings(cal, kBob, "#ABCDEF", true));
  EXPECT_EQ(colour(kBob), "#ABCDEF");
  EXPECT_EQ(colour(kAlice), "#123456");
  ASSERT_TRUE(UpdateCalendarDisplaySettings(cal, kBob, "", true));
  EXPECT_EQ(colour(kBob), "#123456");
  EXPECT_EQ(count("calendar_display_settings"), 1);
  auto list = GetCalendars(kBob);
  ASSERT_TRUE(list && list->size() == 1);
  EXPECT_EQ((*list)[0].ColorOverride, "");
  EXPECT_EQ((*list)[0].Color, "#123456");
}

TEST_P(CalendarData, OwnCalendarsComeFirstThenDisplayOrder) {
  int64_t a = calendar(kBob, "A");
  int64_t b = calendar(kBob, "B");
  int64_t s = calendar(kAlice, "S");
  ASSERT_TRUE(ShareCalendar(s, kBob, false, true, false, false));
  ASSERT_TRUE(pool().exec("UPDATE calendars SET sort_order = ? WHERE id = ?", {5, a}));
  ASSERT_TRUE(pool().exec("UPDATE calendars SET sort_order = ? WHERE id = ?", {-3, s}));
  // The viewer's own order wins over the calendar's.
  ASSERT_TRUE(UpdateCalendarDisplaySettings(b, kBob, "", true));
  ASSERT_TRUE(pool().exec("UPDATE calendar_display_settings SET sort_order = ? WHERE calendar_id = ?", {9, b}));
  auto list = GetCalendars(kBob);
  ASSERT_TRUE(list) << list.error().message();
  std::vector<int64_t> ids;
  std::vector<int64_t> orders;
  for (const auto& c : *list) {
    ids.push_back(c.ID);
    orders.push_back(c.SortOrder);
  }
  EXPECT_EQ(ids, (std::vector<int64_t>{a, b, s}));
  EXPECT_EQ(orders, (std::vector<int64_t>{5, 9, -3}));
  // Changing the override keeps the viewer's order.
  ASSERT_TRUE(UpdateCalendarDisplaySettings(b, kBob, "#000000", false));
  list = GetCalendars(kBob);
  ASSERT_TRUE(list && list->size() == 3);
  EXPECT_EQ((*list)[1].SortOrder, 9);
}

TEST_P(CalendarData, SharableUsersByDisplayNameAndOwnerNameFallsBackToTheAddress) {
  ASSERT_TRUE(add_user("dave@example.test"));
  ASSERT_TRUE(pool().exec("UPDATE users SET display_name = ? WHERE email = ?", {"Zed", kAlice}));
  ASSERT_TRUE(pool().exec("UPDATE users SET display_name = ? WHERE email = ?", {"Amy", kCarol}));
  ASSERT_TRUE(pool().exec("UPDATE users SET display_name = NULL WHERE email = ?", {"dave@example.test"}));
  auto users = GetSharableUsers(kBob);
  ASSERT_TRUE(users) << users.error().message();
  std::vector<std::string> got;
  for (const auto& u : *users) got.push_back(u.Email + "=" + u.DisplayName);
  EXPECT_EQ(got, (std::vector<std::string>{"dave@example.test=dave@example.test", kCarol + "=Amy", kAlice + "=Zed"}));

  int64_t zed = calendar(kAlice, "Z");
  int64_t nameless = calendar("dave@example.test", "D");
  ASSERT_TRUE(ShareCalendar(zed, kBob, false, true, false, false));
  ASSERT_TRUE(ShareCalendar(nameless, kBob, false, true, false, false));
  auto list = GetCalendars(kBob);
  ASSERT_TRUE(list && list->size() == 2);
  for (const auto& c : *list) EXPECT_EQ(c.OwnerName, c.ID == zed ? "Zed" : "dave@example.test");
}

TEST_P(CalendarData, SharesUpsertAndListByRecipient) {
  int64_t cal = calendar(kAlice, "Team");
  ASSERT_TRUE(ShareCalendar(cal, kCarol, true, true, false, false));
  ASSERT_TRUE(ShareCalendar(cal, kBob, false, true, false, false));
  ASSERT_TRUE(ShareCalendar(cal, kCarol, false, false, true, true));  // overwrites
  auto shares = GetCalendarShares(cal);
  ASSERT_TRUE(shares) << shares.error().message();
  ASSERT_EQ(shares->size(), 2u);
  EXPECT_EQ((*shares)[0].SharedWithEmail, kBob);
  EXPECT_EQ((*shares)[1].SharedWithEmail, kCarol);
  EXPECT_EQ((*shares)[1].CalendarName, "Team");
  EXPECT_FALSE((*shares)[1].CanCreate);
  EXPECT_FALSE((*shares)[1].CanRead);
  EXPECT_TRUE((*shares)[1].CanUpdate);
  EXPECT_TRUE((*shares)[1].CanDelete);
  ASSERT_TRUE(UnshareCalendar(cal, kCarol));
  ASSERT_TRUE(UnshareCalendar(cal, kCarol));  // none left: not an error
  shares = GetCalendarShares(cal);
  ASSERT_TRUE(shares && shares->size() == 1);

  auto audience = DataAudience();
  auto owner = audience->CalendarOwner(cal);
  ASSERT_TRUE(owner);
  EXPECT_EQ(*owner, kAlice);
  auto recipients = audience->ShareRecipients(cal);
  ASSERT_TRUE(recipients);
  EXPECT_EQ(*recipients, (std::vector<std::string>{kBob}));
}

TEST_P(CalendarData, DuplicateNamePerOwnerFailsWithTheUniqueKeyError) {
  calendar(kAlice, "Home");
  auto again = CreateCalendar(kAlice, "Home", kDefaultColor);
  ASSERT_FALSE(again);
  EXPECT_TRUE(db::is_unique_violation(again.error())) << again.error().message();
  EXPECT_TRUE(CreateCalendar(kBob, "Home", kDefaultColor));
}

TEST_P(CalendarData, UnknownIdsGiveTheNoRowError) {
  auto owner = GetCalendarOwner(4242);
  ASSERT_FALSE(owner);
  EXPECT_TRUE(db::is_no_rows(owner.error()));
  auto cal = GetCalendarIDForEvent(4242);
  ASSERT_FALSE(cal);
  EXPECT_TRUE(db::is_no_rows(cal.error()));
  EXPECT_TRUE(DeleteCalendarEvent(4242));
  int64_t c = calendar(kAlice, "X");
  int64_t e = event(c, "x", at("2025-01-01T00:00:00Z"), at("2025-01-01T01:00:00Z"));
  auto found = GetCalendarIDForEvent(e);
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, c);
}

TEST_P(CalendarData, DeletingACalendarOrAUserCascades) {
  int64_t cal = calendar(kAlice, "Team");
  int64_t bobs = calendar(kBob, "Bob's");
  ASSERT_TRUE(ShareCalendar(cal, kBob, false, true, false, false));
  ASSERT_TRUE(ShareCalendar(bobs, kCarol, false, true, false, false));
  ASSERT_TRUE(UpdateCalendarDisplaySettings(cal, kBob, "#000000", true));
  ASSERT_TRUE(UpdateCalendarDisplaySettings(bobs, kCarol, "#000000", true));
  event(cal, "a", at("2025-01-01T00:00:00Z"), at("2025-01-01T01:00:00Z"));
  event(bobs, "b", at("2025-01-01T00:00:00Z"), at("2025-01-01T01:00:00Z"), kBob);

  ASSERT_TRUE(DeleteCalendar(cal));
  EXPECT_EQ(count("calendars"), 1);
  EXPECT_EQ(count("calendar_events"), 1);
  EXPECT_EQ(count("calendar_shares"), 1);
  EXPECT_EQ(count("calendar_display_settings"), 1);

  ASSERT_TRUE(pool().exec("DELETE FROM users WHERE email = ?", {kCarol}));  // recipient and viewer
  EXPECT_EQ(count("calendar_shares"), 0);
  EXPECT_EQ(count("calendar_display_settings"), 0);
  ASSERT_TRUE(pool().exec("DELETE FROM users WHERE email = ?", {kBob}));  // owner
  EXPECT_EQ(count("calendars"), 0);
  EXPECT_EQ(count("calendar_events"), 0);
}

TEST_P(CalendarData, TimesAndTypedTitlesReadBackUnchanged) {
  int64_t cal = calendar(kAlice, "Long ago and far ahead");
  struct Case {
    const char* title;
    Time start;
    Time end;
    int year;
  } cases[] = {
      {"no start", Time{}, Time{}.add(std::chrono::hours(1)), 1},
      {"2025-03-14 09:00:00", at("2025-03-14T09:00:00Z"), at("2025-03-14T10:00:00Z"), 2025},
      {"far ahead", at("2040-06-15T08:30:00Z"), at("2040-06-15T09:30:00Z"), 2040},
      {"long ago", at("1965-11-02T23:15:00Z"), at("1965-11-03T00:15:00Z"), 1965},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    event(cal, c.title, c.start, c.end);
    auto evs = GetCalendarEvents(kAlice, *monthWindow(c.year, 1).start, *monthWindow(c.year, 12).end);
    ASSERT_TRUE(evs) << evs.error().message();
    ASSERT_EQ(evs->size(), 1u);
    const CalendarEvent& e = (*evs)[0];
    EXPECT_EQ(e.Title, c.title);
    EXPECT_EQ(e.StartAt, c.start);
    EXPECT_EQ(e.EndAt, c.end);
    json::Value j;
    to_json(j, e);
    EXPECT_EQ(j["start_at"], rfc3339(c.start));
    EXPECT_EQ(j["end_at"], rfc3339(c.end));
  }
  auto evs = GetCalendarEvents(kAlice, Time{}, *monthWindow(9000, 12).end);
  ASSERT_TRUE(evs);
  ASSERT_EQ(evs->size(), 4u);
  json::Value j;
  to_json(j, (*evs)[0]);
  EXPECT_EQ(json::dump(j),
            R"({"id":)" + std::to_string((*evs)[0].ID) + R"(,"calendar_id":)" + std::to_string(cal) +
                R"(,"title":"no start","description":"","location":"","start_at":"0001-01-01T00:00:00Z",)"
                R"("end_at":"0001-01-01T01:00:00Z","is_all_day":false,"recurrence_rule":"","created_by":")" +
                kAlice + R"(","calendar_name":"Long ago and far ahead","calendar_color":"#03a9f4"})");
}

MQ_DB_ENGINES(CalendarData);

// The window rules need no database.
TEST(CalendarWindow, MonthsRollOverAndBoundsParseStrictly) {
  struct Case {
    int64_t year, month;
    const char* start;
    const char* end;
  } cases[] = {
      {2025, 2, "2025-02-01T00:00:00Z", "2025-02-28T23:59:59Z"},
      {2024, 2, "2024-02-01T00:00:00Z", "2024-02-29T23:59:59Z"},
      {2025, 13, "2026-01-01T00:00:00Z", "2026-01-31T23:59:59Z"},
      {2025, 0, "2024-12-01T00:00:00Z", "2024-12-31T23:59:59Z"},
      {2025, -12, "2023-12-01T00:00:00Z", "2023-12-31T23:59:59Z"},
      {2025, 25, "2027-01-01T00:00:00Z", "2027-01-31T23:59:59Z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.year) + "/" + std::to_string(c.month));
    Window w = monthWindow(c.year, c.month);
    ASSERT_TRUE(w.start && w.end);
    EXPECT_EQ(rfc3339(*w.start), c.start);
    EXPECT_EQ(rfc3339(*w.end), c.end);
  }
  EXPECT_FALSE(monthWindow(0, 5).start);
  EXPECT_FALSE(monthWindow(INT64_MAX, INT64_MAX).start);
  EXPECT_FALSE(monthWindow(10000, 1).start);

  EXPECT_EQ(rfc3339(*parseWindowBound("2025-02-01T00:00:00+01:00")), "2025-01-31T23:00:00Z");
  EXPECT_EQ(rfc3339(*parseWindowBound("2025-02-01 07:08:09")), "2025-02-01T07:08:09Z");
  for (const char* bad : {"", "2025-02-01", "2025-02-30 00:00:00", "2025-02-01 7:08:09", "2025-02-01T00:00:00",
                          "next week", "2025-02-01 00:00:00' OR 1=1 --"}) {
    EXPECT_FALSE(parseWindowBound(bad)) << bad;
  }

  text::Query q;
  q.set("start", "2025-02-01T00:00:00Z");
  q.set("year", "2025");
  q.set("month", "7");
  Window only_start = chooseWindow(q, at("2030-05-05T00:00:00Z"));
  EXPECT_EQ(rfc3339(*only_start.start), "2025-07-01T00:00:00Z");
  // Without keys: the current month of the machine's zone (Kolkata is
  // already in June here).
  Window now = chooseWindow(text::Query{}, at("2030-05-31T20:00:00Z"));
  EXPECT_EQ(rfc3339(*now.start), "2030-06-01T00:00:00Z");
  q = text::Query{};
  q.set("year", "x");
  q.set("month", "3");
  EXPECT_FALSE(chooseWindow(q, at("2030-05-05T00:00:00Z")).start);
}

// The page's window: the month of the given zone's date, a week wider on
// each side; the zone decides the month near its turn.
TEST(CalendarWindow, PageWindowIsTheLocalMonthWidenedByAWeek) {
  const date::time_zone* ny = date::locate_zone("America/New_York");
  const date::time_zone* utc = date::locate_zone("UTC");
  struct Case {
    const char* now;
    const date::time_zone* zone;
    const char* start;
    const char* end;
  } cases[] = {
      {"2025-03-14T12:00:00Z", utc, "2025-02-22T00:00:00Z", "2025-04-07T23:59:59Z"},
      {"2024-02-10T12:00:00Z", utc, "2024-01-25T00:00:00Z", "2024-03-07T23:59:59Z"},
      // 03:00 UTC on 1 April is still 31 March in New York.
      {"2025-04-01T03:00:00Z", ny, "2025-02-22T00:00:00Z", "2025-04-07T23:59:59Z"},
      {"2025-04-01T03:00:00Z", utc, "2025-03-25T00:00:00Z", "2025-05-07T23:59:59Z"},
      {"2025-12-31T23:59:59Z", utc, "2025-11-24T00:00:00Z", "2026-01-07T23:59:59Z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.now);
    Window w = pageWindow(at(c.now), c.zone);
    ASSERT_TRUE(w.start && w.end);
    EXPECT_EQ(rfc3339(*w.start), c.start);
    EXPECT_EQ(rfc3339(*w.end), c.end);
  }
}

TEST(CalendarWindow, EventTimesReadInTheDisplayZone) {
  const date::time_zone* ny = date::locate_zone("America/New_York");
  EXPECT_EQ(rfc3339(*parseEventTime("2025-03-14T09:30", ny)), "2025-03-14T13:30:00Z");
  EXPECT_EQ(rfc3339(*parseEventTime("2025-01-14", ny)), "2025-01-14T05:00:00Z");
  EXPECT_EQ(rfc3339(*parseEventTime("2025-01-14 23:59:30", ny)), "2025-01-15T04:59:30Z");
  for (const char* bad : {"", "2025-03-14T09:30:00", "2025-03-14T09:30Z", "14/03/2025", "2025-13-01"}) {
    EXPECT_FALSE(parseEventTime(bad, ny)) << bad;
  }
}

}  // namespace
}  // namespace mq::calendar
