/*
 * Checks that a key has one holder at a time, that different keys do not block each other, and
 * that a waiting locker can be stopped. Guards are optional values whose destruction or release
 * frees the key, and each test ends by checking that the table is empty.
 */
#include "core/keyed_lock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

namespace mq {
namespace {

TEST(KeyedLocks, OneHolderPerKeyOthersIndependent) {
  KeyedLocks locks;
  auto a = locks.lock("a@x");
  ASSERT_TRUE(a);
  EXPECT_FALSE(locks.try_lock("a@x"));
  auto b = locks.try_lock("b@x");  // another key is free
  ASSERT_TRUE(b);
  a->release();
  // The guard made here is a temporary that dies with the statement, so it frees the key again
  // before the size check.
  EXPECT_TRUE(locks.try_lock("a@x"));
  b.reset();
  EXPECT_EQ(locks.size(), 0u);  // nothing is kept for keys no one holds
}

TEST(KeyedLocks, SecondLockerWaitsForTheFirst) {
  KeyedLocks locks;
  std::atomic<int> inside{0}, max_inside{0}, total{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      for (int k = 0; k < 200; ++k) {
        auto g = locks.lock("same");
        int now = ++inside;
        int seen = max_inside.load();
        // Raises the maximum without losing a higher one: a failed exchange reloads seen, and the
        // loop ends once now is no longer greater.
        while (now > seen && !max_inside.compare_exchange_weak(seen, now)) {
        }
        ++total;
        --inside;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(max_inside.load(), 1);
  EXPECT_EQ(total.load(), 1600);
  EXPECT_EQ(locks.size(), 0u);
}

TEST(KeyedLocks, StopEndsTheWait) {
  KeyedLocks locks;
  auto held = locks.lock("k");
  std::stop_source stop;
  auto waiter = std::async(std::launch::async, [&] { return locks.lock("k", stop.get_token()).has_value(); });
  // Still waiting after 50 ms shows that the second locker is blocked, not refused at once.
  EXPECT_EQ(waiter.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  stop.request_stop();
  EXPECT_FALSE(waiter.get());
  EXPECT_TRUE(locks.held("k"));
  held.reset();
  EXPECT_FALSE(locks.held("k"));
  EXPECT_EQ(locks.size(), 0u);
}

}  // namespace
}  // namespace mq
