/*
 * Checks how the progress record of a copy changes and how it is written as JSON, with no database
 * involved. Changes go in through set, MarkDone and Fail, and Snapshot gives the record back with
 * its duration worked out from the start time and the tracker's clock. Where times matter the
 * tests pass in a clock that they move themselves, so durations and end times can be compared
 * exactly.
 */
#include <gtest/gtest.h>

#include "dbmigrate/dbmigrate.h"

namespace mq::dbmigrate {
namespace {

using namespace std::chrono_literals;

Time at(int64_t unix) { return Time::from_unix(unix); }

TEST(Tracker, DurationGrowsWhileRunningAndStopsAtTheEnd) {
  auto clock = std::make_shared<FakeClock>(at(1'700'000'000));
  Tracker t(clock);
  // No start time is set yet, so the duration is 0 and not the time since some zero date.
  EXPECT_EQ(t.Snapshot().DurationSec, 0);
  t.set([&](Progress& p) {
    p.State = "running";
    p.StartedAt = clock->now();
  });
  clock->advance(1500ms);
  EXPECT_DOUBLE_EQ(t.Snapshot().DurationSec, 1.5);
  clock->advance(2s);
  EXPECT_DOUBLE_EQ(t.Snapshot().DurationSec, 3.5);
  t.MarkDone();
  clock->advance(10s);
  // The ten seconds after the end do not count: the duration stays at 1.5 + 2.
  Progress p = t.Snapshot();
  EXPECT_EQ(p.State, "done");
  EXPECT_DOUBLE_EQ(p.DurationSec, 3.5);
}

TEST(Tracker, FailAlwaysWinsAndMarkDoneOnlyEndsARunningCopy) {
  struct Case {
    const char* state_before;
    bool fail_first;
    const char* want_state;
  };
  // The empty state is that of a tracker that was never started, and MarkDone ends it as well. In
  // the cases with a failure MarkDone runs second and must not cover the error.
  for (const Case& c : {Case{"", false, "done"}, Case{"running", false, "done"}, Case{"running", true, "error"},
                        Case{"done", true, "error"}}) {
    auto clock = std::make_shared<FakeClock>(at(1'700'000'000));
    Tracker t(clock);
    t.set([&](Progress& p) { p.State = c.state_before; });
    if (c.fail_first) {
      t.Fail(Error("boom"));
      t.MarkDone();
    } else {
      t.MarkDone();
    }
    Progress p = t.Snapshot();
    EXPECT_EQ(p.State, c.want_state) << c.state_before;
    EXPECT_EQ(p.FinishedAt, clock->now());
    EXPECT_EQ(p.Error, c.fail_first ? "boom" : "");
  }
  // Fail after the end replaces the outcome.
  Tracker done;
  done.MarkDone();
  done.Fail(Error("late"));
  EXPECT_EQ(done.Snapshot().State, "error");
  EXPECT_EQ(done.Snapshot().Error, "late");
}

TEST(Tracker, ProgressJsonKeysAndTimes) {
  Progress p;
  // The error key is left out while the text is empty, and unset times are written as the year 1.
  EXPECT_EQ(json::dump(ProgressJSON(p)),
            R"({"state":"","currentTable":"","tablesDone":0,"tablesTotal":0,"rowsCopied":0,"tableRows":0,)"
            R"("tableTotal":0,"startedAt":"0001-01-01T00:00:00Z","finishedAt":"0001-01-01T00:00:00Z",)"
            R"("durationSec":0})");
  p.State = "error";
  p.CurrentTable = "messages";
  p.TablesDone = 3;
  p.TablesTotal = 60;
  // Larger than 32 bits can hold, so a narrower counter would show.
  p.RowsCopied = 5'000'000'000;
  p.TableDone = 500;
  p.TableTotal = 1234;
  p.Error = "copy messages: <lost>";
  p.StartedAt = Time{SysMicros(std::chrono::sys_days(std::chrono::year(2026) / 3 / 1)) + 250ms};
  p.DurationSec = 2.25;
  json::Value v = ProgressJSON(p);
  // The start is written in the machine's zone, with its fraction.
  std::string started = v["startedAt"];
  auto back = parse_rfc3339(started);
  ASSERT_TRUE(back) << started;
  EXPECT_EQ(*back, p.StartedAt);
  EXPECT_NE(started.find(".25"), std::string::npos) << started;
  // The text of startedAt depends on the machine's zone, so it is compared as an instant and
  // removed before the literal comparison.
  v.erase("startedAt");
  EXPECT_EQ(json::dump(v),
            R"({"state":"error","currentTable":"messages","tablesDone":3,"tablesTotal":60,"rowsCopied":5000000000,)"
            R"("tableRows":500,"tableTotal":1234,"error":"copy messages: \u003clost\u003e",)"
            R"("finishedAt":"0001-01-01T00:00:00Z","durationSec":2.25})");
}

}  // namespace
}  // namespace mq::dbmigrate
