// Admission to the sign-in check: one address under attack fills its own
// share and leaves the shared places to everyone else.
#include "auth/gate.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

namespace mq::auth {
namespace {

using namespace std::chrono_literals;

bool settles(const std::function<bool()>& done) {
  for (int i = 0; i < 1000 && !done(); ++i) std::this_thread::sleep_for(5ms);
  return done();
}

TEST(CheckGateTest, OneAddressCannotTakeEveryPlace) {
  CheckGate gate(8, 16, 2, 4);
  std::promise<void> release;
  auto released = release.get_future().share();
  std::atomic<int> admitted{0}, refused{0};
  std::vector<std::thread> attack;
  for (int i = 0; i < 64; ++i) {
    attack.emplace_back([&] {
      auto pass = gate.enter("victim@example.test");
      if (!pass) {
        ++refused;
        return;
      }
      ++admitted;
      released.wait();
    });
  }
  // 2 run, 4 wait, the other 58 are turned away at once.
  ASSERT_TRUE(settles([&] { return refused == 58 && gate.running() == 2 && gate.waiting() == 4; }));
  // Other addresses still find places at once, up to the shared limit.
  std::vector<CheckGate::Pass> others;
  for (int i = 0; i < 6; ++i) {
    auto p = gate.enter("user" + std::to_string(i % 3) + "@example.test");
    ASSERT_TRUE(p) << i;
    others.push_back(std::move(*p));
  }
  EXPECT_EQ(gate.running(), 8u);
  release.set_value();
  others.clear();
  for (auto& t : attack) t.join();
  EXPECT_EQ(admitted.load(), 6);
  EXPECT_EQ(gate.running(), 0u);
  EXPECT_EQ(gate.waiting(), 0u);
}

TEST(CheckGateTest, SharedLimitsStillHold) {
  CheckGate gate(2, 1, 2, 4);
  auto a = gate.enter("a");
  auto b = gate.enter("b");
  ASSERT_TRUE(a && b);
  auto waiter = std::async(std::launch::async, [&] { return gate.enter("c").has_value(); });
  ASSERT_TRUE(settles([&] { return gate.waiting() == 1; }));
  EXPECT_FALSE(gate.enter("d"));  // the shared waiting room is full
  a.reset();
  EXPECT_TRUE(waiter.get());
}

}  // namespace
}  // namespace mq::auth
