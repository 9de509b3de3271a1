// Helpers of the queue and address-book tests: the database's own clock and
// a way to run a step that depends on SQL NOW() within one second of it.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>

#include "core/time.h"
#include "db/db_fixture.h"

namespace mq::test {

// Time arithmetic for test set-ups: `now - 2min`.
inline Time operator+(Time t, std::chrono::microseconds d) { return t.add(d); }
inline Time operator-(Time t, std::chrono::microseconds d) { return t.add(-d); }

inline const std::string kOwnerA = "a@example.test";
inline const std::string kOwnerB = "b@example.test";

class QueueTest : public DbTest {
 protected:
  void SetUp() override {
    DbTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(add_user(kOwnerA));
    ASSERT_TRUE(add_user(kOwnerB));
  }

  // NOW() of the database, to the second.
  Time db_now() {
    auto r = pool().query_row("SELECT NOW()");
    EXPECT_TRUE(r) << r.error().message();
    if (!r) return Time{};
    auto t = r->time(0);
    EXPECT_TRUE(t.has_value()) << (*r)[0].debug();
    return t.value_or(Time{});
  }

  // Runs `step` with the database's current second until one run starts and
  // ends within that second (a loaded machine may cross a second boundary
  // between a row written relative to "now" and the statement that reads
  // NOW()); `step` must put back whatever it needs at its start. Returns
  // false after 20 runs that all crossed a boundary.
  bool within_one_second(const std::function<void(Time)>& step) {
    for (int i = 0; i < 20; ++i) {
      Time before = db_now();
      step(before);
      if (db_now() == before) return true;
    }
    return false;
  }

  // One SQL value as text ("" for NULL).
  std::string value(const std::string& sql, const db::Args& args = {}) {
    auto r = pool().query_row(sql, args);
    EXPECT_TRUE(r) << sql << ": " << r.error().message();
    return r ? r->text(0) : "";
  }
  // The columns of the first row as text joined by "/" ("" for NULL).
  std::string values(const std::string& sql, const db::Args& args = {}) {
    auto r = pool().query_row(sql, args);
    EXPECT_TRUE(r) << sql << ": " << r.error().message();
    std::string out;
    for (size_t i = 0; r && i < r->size(); ++i) out += (i ? "/" : "") + r->text(i);
    return out;
  }
};

}  // namespace mq::test
