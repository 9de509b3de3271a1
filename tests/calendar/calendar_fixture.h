// Calendar tests run on a machine in Kolkata with pages shown in New York,
// so that a time read in the wrong zone shows; three users on the
// two-engine database.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "calendar/data.h"
#include "db/db_fixture.h"

namespace mq::calendar::testing {

// Set before anything reads the zones (static initialisation of the test).
inline const bool kZonesSet =
    ::setenv("TZ", "Asia/Kolkata", 1) == 0 && ::setenv("DISPLAY_TZ", "America/New_York", 1) == 0;

inline const std::string kAlice = "alice@example.test";
inline const std::string kBob = "bob@example.test";
inline const std::string kCarol = "carol@example.test";

inline Time at(const char* rfc3339) {
  auto t = parse_rfc3339(rfc3339);
  EXPECT_TRUE(t) << rfc3339;
  return t ? *t : Time{};
}

class CalendarTest : public mq::test::DbTest {
 protected:
  void SetUp() override {
    ASSERT_TRUE(kZonesSet);
    DbTest::SetUp();
    if (HasFatalFailure()) return;
    for (const auto& u : {kAlice, kBob, kCarol}) ASSERT_TRUE(add_user(u));
  }

  int64_t calendar(const std::string& owner, const std::string& name, const std::string& color = kDefaultColor) {
    auto id = CreateCalendar(owner, name, color);
    EXPECT_TRUE(id) << id.error().message();
    return id ? *id : 0;
  }
  int64_t event(int64_t cal, const std::string& title, Time start, Time end, const std::string& by = kAlice) {
    auto id = CreateCalendarEvent(cal, title, "", "", false, start, end, by);
    EXPECT_TRUE(id) << id.error().message();
    return id ? *id : 0;
  }
  // Titles of the viewer's events in the window, in order.
  std::vector<std::string> titles(const std::string& viewer, Time start, Time end) {
    std::vector<std::string> out;
    auto evs = GetCalendarEvents(viewer, start, end);
    EXPECT_TRUE(evs) << evs.error().message();
    if (evs) {
      for (const auto& e : *evs) out.push_back(e.Title);
    }
    return out;
  }
};

}  // namespace mq::calendar::testing
