// The badge counts endpoint over real HTTP on both engines: the exact
// answer and its no-cache header, which mail counts, a delegate's view, the
// calendar count against a fixed clock in a zone far from UTC on the day its
// clocks go forward, and zeros when the look-ups fail.
#include <gtest/gtest.h>

#include <date/tz.h>

#include "account_app.h"
#include "mailweb/counts.h"
#include "pages/shell.h"

namespace mq::mailweb {
namespace {

using testing::AccountApp;

// Look-ups that all fail.
struct BrokenSources : pages::ShellSources {
  Result<std::vector<delegation::DelegatedAccount>> DelegatedAccounts(const std::string&) override { return fail("x"); }
  Result<std::vector<mail::SavedSearch>> SavedSearches(const std::string&) override { return fail("x"); }
  Result<std::vector<mail::ContactLabel>> ContactLabels(const std::string&) override { return fail("x"); }
  Result<int64_t> TotalUnread(const std::string&) override { return fail("x"); }
  Result<std::map<int64_t, int64_t>> UnreadCounts(const std::string&) override { return fail("x"); }
  std::optional<int64_t> InboxLabelID(const std::string&) override { return 1; }
  Result<std::vector<pages::ChatConversationSummary>> ChatConversations(const std::string&) override {
    return fail("x");
  }
  Result<int64_t> TodaysUpcomingEvents(const std::string&, const Time&) override { return fail("x"); }
};

class CountsHttp : public AccountApp {
 protected:
  static std::string body(int cal, int chat, int mail) {
    return fmt::format(R"({{"cal_today":{},"chat_unread":{},"mail_unread":{}}})", cal, chat, mail) + "\n";
  }
  int64_t calendar(const std::string& owner, const std::string& name) {
    auto r = pool().exec("INSERT INTO calendars (email, name) VALUES (?, ?)", {owner, name});
    EXPECT_TRUE(r) << r.error().message();
    return r ? r->last_insert_id : 0;
  }
  void event(int64_t cal, const std::string& title, const Time& start, const Time& end) {
    auto r = pool().exec(
        "INSERT INTO calendar_events (calendar_id, title, start_at, end_at, created_by) VALUES (?, ?, ?, ?, ?)",
        {cal, title, start, end, me});
    EXPECT_TRUE(r) << r.error().message();
  }
};

TEST_P(CountsHttp, AnswersTheInboxUnreadOfTheViewedAccount) {
  const int64_t inbox = label_id(me, "inbox");
  add_message(me, {inbox});
  add_message(me, {inbox, label_id(me, "starred")});
  add_message(me, {inbox}, /*read=*/true);
  add_message(me, {inbox}, false, /*archived=*/true);  // archived: not in the inbox count
  add_message(me, {label_id(me, "sent")});
  add_message(boss, {label_id(boss, "inbox")});

  auto r = get(tme, "/api/counts");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.body, body(0, 0, 2));
  EXPECT_EQ(r.header("Content-Type"), "application/json");
  EXPECT_EQ(r.header("Cache-Control"), "no-cache, no-store, must-revalidate");

  // A delegate viewing the delegator's mailbox counts the delegator's mail.
  grant(boss, me, R"(["read"])");
  EXPECT_EQ(get(tme, "/api/counts?email=" + boss).body, body(0, 0, 1));

  // An account without an inbox label (before its first synchronisation).
  const std::string fresh = "fresh@example.test";
  ASSERT_TRUE(add_user(fresh));
  ASSERT_TRUE(accounts::CreateLabelForUser(fresh, "Other", "", std::nullopt));
  add_message(fresh, {label_id(fresh, "other")});
  EXPECT_EQ(get(token(fresh), "/api/counts").body, body(0, 0, 0));

  // Without a session.
  auto anon = call("GET", "/api/counts");
  EXPECT_EQ(anon.status, 401);
}

TEST_P(CountsHttp, TodaysEventsAreTakenInTheDisplayZone) {
  // Auckland goes from +12 to +13 at 02:00 on 2024-09-29; it is 01:00 there.
  const auto* zone = date::locate_zone("Pacific/Auckland");
  const Time now = Time::from_unix(1727528400);  // 2024-09-28T13:00:00Z
  CountsHandler h{std::make_shared<FakeClock>(now), zone, nullptr};
  add_route("/test/counts", auth::Auth([&h](http::Request& q, http::Response& s) { h.Get(q, s); }, cfg));

  auto at = [&](int minutes_from_now) { return now.add(std::chrono::minutes(minutes_from_now)); };
  const int64_t own = calendar(me, "Mine");
  const int64_t shared = calendar(boss, "Team");
  const int64_t off = calendar(boss, "Muted");
  const int64_t foreign = calendar(boss, "Private");
  ASSERT_TRUE(pool().exec("INSERT INTO calendar_shares (calendar_id, shared_with_email) VALUES (?, ?), (?, ?)",
                          {shared, me, off, me}));
  ASSERT_TRUE(pool().exec("INSERT INTO calendar_display_settings (calendar_id, user_email, is_enabled) VALUES (?, ?, ?)",
                          {off, me, false}));
  struct Case {
    int64_t cal;
    const char* title;
    int start, end;  // minutes from now
    bool counts;
  } cases[] = {
      {own, "ended an hour ago", -120, -60, false},
      {own, "running", -30, 60, true},
      // 22:00 local is 20 hours ahead: one of them lost to the clock change.
      {own, "at 22:00", 20 * 60, 21 * 60, true},
      {own, "at 00:00 tomorrow", 22 * 60, 23 * 60, false},
      {shared, "in a shared calendar", 10, 20, true},
      {off, "in a shared calendar switched off", 10, 20, false},
      {foreign, "in another account's calendar", 10, 20, false},
  };
  int expected = 0;
  for (const auto& c : cases) {
    event(c.cal, c.title, at(c.start), at(c.end));
    expected += c.counts;
  }
  ASSERT_EQ(expected, 3);
  auto r = get(tme, "/test/counts");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.body, body(expected, 0, 0));
  // One case at a time, so a wrong verdict names its row.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    ASSERT_TRUE(pool().exec("DELETE FROM calendar_events"));
    event(c.cal, c.title, at(c.start), at(c.end));
    EXPECT_EQ(get(tme, "/test/counts").body, body(c.counts ? 1 : 0, 0, 0));
  }
}

TEST_P(CountsHttp, FailedLookUpsCountZero) {
  CountsHandler h{nullptr, nullptr, std::make_shared<BrokenSources>()};
  add_route("/test/counts", auth::Auth([&h](http::Request& q, http::Response& s) { h.Get(q, s); }, cfg));
  add_message(me, {label_id(me, "inbox")});
  const int64_t cal = calendar(me, "Mine");
  event(cal, "running", Time::from_unix(0), Time::from_unix(4102444800));
  // The calendar count fails too once its table is gone (the SQLite file is
  // the test's own; the MariaDB database is shared, so it stays there).
  if (is_sqlite()) {
    ASSERT_TRUE(pool().exec("DROP TABLE calendar_display_settings"));
  }
  auto r = get(tme, "/test/counts");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, body(is_sqlite() ? 0 : 1, 0, 0));
}

MQ_DB_ENGINES(CountsHttp);

}  // namespace
}  // namespace mq::mailweb
