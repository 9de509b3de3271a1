// The calendar routes through the whole application over real HTTP on both
// engines: three users signed in against Dovecot, their live event streams,
// the cross-site rule and the public API with its key.
#include <gtest/gtest.h>

#include "apikeys/apikeys.h"
#include "calendar/data.h"
#include "calendar/handlers.h"
#include "calendar_fixture.h"
#include "core/zone.h"
#include "core/log.h"
#include "http/client.h"
#include "server/live_app.h"

namespace mq::calendar {
namespace {

using testing::at;

// The frames of one user's event stream.
class Stream {
 public:
  Stream(uint16_t port, const std::string& token) : conn_(port, 40000) {
    // As the page's event source asks: a same-origin request.
    conn_.send("GET /api/events HTTP/1.1\r\nHost: 127.0.0.1\r\nSec-Fetch-Site: same-origin\r\nCookie: authToken=" +
               token + "\r\n\r\n");
    auto head = conn_.read_head();
    EXPECT_TRUE(head && head->status == 200);
  }
  // The data of the next calendar_event_changed frame ("" at the end).
  std::string next_calendar_event() {
    while (true) {
      if (auto end = buf_.find("\n\n"); end != std::string::npos) {
        std::string f = buf_.substr(0, end);
        buf_.erase(0, end + 2);
        const std::string head = "event: calendar_event_changed\ndata: ";
        if (f.starts_with(head)) return f.substr(head.size());
        continue;
      }
      auto chunk = conn_.read_chunk();
      if (!chunk || chunk->empty()) return "";
      buf_ += *chunk;
    }
  }

 private:
  mq::test::Conn conn_;
  std::string buf_;
};

class CalendarHttp : public server::testing::LiveApp {
 protected:
  void SetUp() override {
    ASSERT_TRUE(testing::kZonesSet);
    LiveApp::SetUp();
    if (HasFatalFailure()) return;
    a = imap->user1;
    b = imap->user2;
    c = imap->user3;
    ta = sign_in(a, imap->password1);
    tb = sign_in(b, imap->password2);
    tc = sign_in(c, imap->password3);
    ASSERT_FALSE(ta.empty() || tb.empty() || tc.empty());
  }
  int64_t id_of(const mq::test::RawResponse& r) {
    EXPECT_EQ(r.status, 200) << r.body;
    auto v = json::parse_first(r.body);
    return v && v->contains("id") ? (*v)["id"].get<int64_t>() : 0;
  }
  std::string a, b, c, ta, tb, tc;
};

TEST_P(CalendarHttp, EveryViewerOfTheCalendarGetsOneEventPerChange) {
  int64_t cal = id_of(as(ta, "POST", "/calendar/create", R"({"name":"Team"})"));
  for (const auto& who : {b, c}) {
    json::Value share = {{"calendar_id", cal}, {"shared_with", who}, {"can_read", true}};
    ASSERT_EQ(as(ta, "POST", "/calendar/share", json::dump(share)).status, 200);
  }
  Stream sa(port, ta), sb(port, tb), sc(port, tc);
  json::Value ev = {{"calendar_id", cal}, {"title", "Planning"}, {"start_at", "2025-03-14T09:30"}};
  int64_t id = id_of(as(ta, "POST", "/calendar/create-event", json::dump(ev)));
  const std::string data = "{\"calendar_id\":" + std::to_string(cal) + ",\"action\":\"";
  for (Stream* s : {&sa, &sb, &sc}) EXPECT_EQ(s->next_calendar_event(), data + "create\"}");
  // The delete's event comes next: a second copy of the create would come
  // before it.
  ASSERT_EQ(as(ta, "POST", "/calendar/delete-event?id=" + std::to_string(id)).status, 200);
  for (Stream* s : {&sa, &sb, &sc}) EXPECT_EQ(s->next_calendar_event(), data + "delete\"}");
}

TEST_P(CalendarHttp, DeletesFromOtherSitesAreRefusedAndUnknownPathsAre404) {
  int64_t cal = id_of(as(ta, "POST", "/calendar/create", R"({"name":"Team"})"));
  json::Value ev = {{"calendar_id", cal}, {"title", "Keep me"}};
  int64_t id = id_of(as(ta, "POST", "/calendar/create-event", json::dump(ev)));
  for (const char* site : {"cross-site", "same-site"}) {
    SCOPED_TRACE(site);
    EXPECT_EQ(as(ta, "GET", "/calendar/delete-event?id=" + std::to_string(id), "", {{"Sec-Fetch-Site", site}}).status,
              403);
    EXPECT_EQ(as(ta, "GET", "/calendar/delete?id=" + std::to_string(cal), "", {{"Sec-Fetch-Site", site}}).status,
              403);
    // The page itself stays linkable.
    EXPECT_EQ(as(ta, "GET", "/calendar", "", {{"Sec-Fetch-Site", site}}).status, 200);
  }
  EXPECT_EQ(count("calendar_events"), 1);
  EXPECT_EQ(count("calendars"), 1);
  auto same = as(ta, "GET", "/calendar/delete-event?id=" + std::to_string(id), "", {{"Sec-Fetch-Site", "same-origin"}});
  EXPECT_EQ(same.status, 200);
  EXPECT_EQ(count("calendar_events"), 0);

  for (const char* path : {"/calendar/", "/calendar/nope", "/calendar/events/extra", "/calendar/list/"}) {
    auto r = as(ta, "GET", path);
    EXPECT_EQ(r.status, 404) << path;
    EXPECT_EQ(r.body, "404 page not found\n") << path;
  }
  auto list = as(ta, "GET", "/calendar/list");
  EXPECT_EQ(list.status, 200);
  EXPECT_EQ(list.header("Content-Type"), "application/json");
}

// The page embeds the viewer's own and shared calendars and the events of
// its window (the month a week wider each side), and no event just outside;
// texts that close the script element stay inside their JSON strings.
TEST_P(CalendarHttp, PageEmbedsTheWindowAndKeepsTextsInsideTheScript) {
  int64_t own = id_of(as(ta, "POST", "/calendar/create", R"({"name":"</script><b>own"})"));
  int64_t shared = id_of(as(tb, "POST", "/calendar/create", R"({"name":"Team"})"));
  json::Value share = {{"calendar_id", shared}, {"shared_with", a}, {"can_read", true}};
  ASSERT_EQ(as(tb, "POST", "/calendar/share", json::dump(share)).status, 200);
  const Window w = pageWindow(system_clock()->now(), machine_zone());
  ASSERT_TRUE(w.start && w.end);
  const auto hour = std::chrono::hours(1);
  struct Ev {
    int64_t cal;
    const char* title;
    Time start;
  } evs[] = {
      {own, "first-inside", Time{w.start->utc + hour}},
      {shared, "last-inside", Time{w.end->utc - 2 * hour}},
      {own, "before-window", Time{w.start->utc - 2 * hour}},
      {shared, "after-window", Time{w.end->utc + hour}},
  };
  for (const auto& e : evs) {
    ASSERT_TRUE(CreateCalendarEvent(e.cal, e.title, "", "", false, e.start, Time{e.start.utc + hour}, a));
  }
  auto page = as(ta, "GET", "/calendar");
  ASSERT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("window.__calEmail = \"" + a + "\";"), std::string::npos);
  EXPECT_NE(page.body.find("\\u003c/script\\u003e\\u003cb\\u003eown"), std::string::npos);
  EXPECT_EQ(page.body.find("</script><b>own"), std::string::npos);
  EXPECT_NE(page.body.find("\"name\":\"Team\""), std::string::npos);
  EXPECT_NE(page.body.find("first-inside"), std::string::npos);
  EXPECT_NE(page.body.find("last-inside"), std::string::npos);
  EXPECT_EQ(page.body.find("before-window"), std::string::npos);
  EXPECT_EQ(page.body.find("after-window"), std::string::npos);
  EXPECT_NE(page.body.find("/static/js/calendar.js?v=10"), std::string::npos);

  // A user without calendars gets null lists.
  auto empty = as(tc, "GET", "/calendar");
  ASSERT_EQ(empty.status, 200);
  EXPECT_NE(empty.body.find("window.__calCalendars = null;"), std::string::npos);
  EXPECT_NE(empty.body.find("window.__calEvents = null;"), std::string::npos);
}

TEST_P(CalendarHttp, PublicAPIReadsTheKeyOwnersWindow) {
  ASSERT_TRUE(apikeys::EnsureAPIKeysTable());
  auto key = apikeys::CreateAPIKey(a, "cal");
  ASSERT_TRUE(key) << key.error().message();
  auto bkey = apikeys::CreateAPIKey(b, "cal");
  ASSERT_TRUE(bkey);
  const std::string target = "/api/v1/calendar/events";
  EXPECT_EQ(call("GET", target).status, 401);

  // A key owner without calendars: null for both lists.
  auto none = call("GET", target, {{"X-API-Key", bkey->Key}});
  EXPECT_EQ(none.status, 200);
  EXPECT_EQ(none.body, "{\"calendars\":null,\"events\":null}\n");
  EXPECT_EQ(none.header("Cache-Control"), "no-cache, no-store, must-revalidate");

  int64_t cal = id_of(as(ta, "POST", "/calendar/create", R"({"name":"Team"})"));
  json::Value ev = {{"calendar_id", cal}, {"title", "Late"}, {"start_at", "2025-01-31 23:30:00"}};  // New York
  id_of(as(ta, "POST", "/calendar/create-event", json::dump(ev)));
  // The event is at 2025-02-01T04:30Z..05:30Z. A +01:00 midnight bound is
  // 23:00 UTC of the day before.
  auto titles = [&](const mq::test::RawResponse& r) {
    std::vector<std::string> out;
    auto v = json::parse_first(r.body);
    EXPECT_TRUE(v) << r.body;
    if (v && (*v)["events"].is_array()) {
      for (const auto& e : (*v)["events"]) out.push_back(e["title"].get<std::string>());
    }
    return out;
  };
  const std::vector<std::string> late = {"Late"};
  const std::vector<std::string> nothing;
  auto bearer = [&](const std::string& q) {
    return call("GET", target + q, {{"Authorization", "Bearer " + key->Key}});
  };
  EXPECT_EQ(titles(bearer("?start=2025-02-01T00:00:00%2B01:00&end=2025-02-01T05:30:00Z")), late);
  EXPECT_EQ(titles(bearer("?start=2025-02-01T05:00:00%2B01:00&end=2025-02-01T06:00:00Z")), late);
  EXPECT_EQ(titles(bearer("?start=2025-02-01T06:00:00%2B01:00&end=2025-02-01T06:00:00Z")), nothing);
  // `start` alone: the month of year and month, else the current month.
  EXPECT_EQ(titles(bearer("?start=2025-02-01T00:00:00Z&year=2025&month=2")), late);
  EXPECT_EQ(titles(bearer("?start=2025-02-01T00:00:00Z")), nothing);
  auto r = bearer("?year=2025&month=2");
  EXPECT_EQ(r.status, 200);
  auto v = json::parse_first(r.body);
  ASSERT_TRUE(v);
  EXPECT_EQ((*v)["calendars"].size(), 1u);
  EXPECT_EQ((*v)["events"][0]["start_at"], "2025-02-01T04:30:00Z");
  EXPECT_EQ((*v)["events"][0]["end_at"], "2025-02-01T05:30:00Z");

  // A failing calendars read: 200, an empty list and the log line.
  {
    log::Capture logs;
    ASSERT_TRUE(pool().exec("ALTER TABLE calendar_display_settings RENAME TO cds_away"));
    auto failed = call("GET", target + "?year=2025&month=2", {{"X-API-Key", key->Key}});
    ASSERT_TRUE(pool().exec("ALTER TABLE cds_away RENAME TO calendar_display_settings"));
    EXPECT_EQ(failed.status, 500);  // the event read joins the settings too
    EXPECT_EQ(json::parse_first(failed.body)->at("events"), json::Value::array());
    EXPECT_EQ(failed.header("Content-Type"), "application/json");

    ASSERT_TRUE(pool().exec("ALTER TABLE users RENAME TO users_away"));
    // The key check reads no user row.
    auto partial = call("GET", target + "?year=2025&month=2", {{"X-API-Key", key->Key}});
    ASSERT_TRUE(pool().exec("ALTER TABLE users_away RENAME TO users"));
    EXPECT_EQ(partial.status, 200) << partial.body;
    auto pv = json::parse_first(partial.body);
    ASSERT_TRUE(pv);
    EXPECT_EQ((*pv)["calendars"], json::Value::array());
    EXPECT_EQ((*pv)["events"].size(), 1u);
    EXPECT_TRUE(logs.contains("[calendar] public API GetCalendars failed for " + a + ": ")) << logs.text();
  }
}

MQ_DB_ENGINES(CalendarHttp);

}  // namespace
}  // namespace mq::calendar
