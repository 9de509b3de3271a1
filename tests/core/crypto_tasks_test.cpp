/*
 * Checks the crypto helpers against fixed results and round trips, then the task runner and the
 * log lines. The task tests run real threads and synchronise through atomics and through the
 * runner's own waits before they judge the outcome. Where log text matters, the capture is created
 * before the tasks start, so their lines land in it.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "core/crypto.h"
#include "core/log.h"
#include "core/tasks.h"

namespace mq {
namespace {

using namespace std::chrono_literals;

TEST(Crypto, KnownVectors) {
  EXPECT_EQ(crypto::sha256_hex("abc"),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(crypto::hex_encode(crypto::hmac_sha256("key", "The quick brown fox jumps over the lazy dog")),
            "f7bc83f430538424b13298e6aa6fb143ef4d59a14946175997479dbc2d1a3cd8");
  // The third byte, 0x3F, ends in six one bits, index 63: '/' in the standard alphabet and '_' in
  // the URL one, which also drops the padding.
  EXPECT_EQ(crypto::base64_encode("hi?>"), "aGk/Pg==");
  EXPECT_EQ(crypto::base64url_encode("hi?>"), "aGk_Pg");
  EXPECT_EQ(crypto::base64url_decode("aGk_Pg").value(), "hi?>");
  // The explicit length 3 is needed: the text starts with a NUL, where a plain C string would end.
  EXPECT_EQ(crypto::hex_decode("00FFa0").value(), std::string("\x00\xff\xa0", 3));
  // An odd number of digits is refused; the next line has an even number but no hex digits.
  EXPECT_FALSE(crypto::hex_decode("abc").has_value());
  EXPECT_FALSE(crypto::hex_decode("zz").has_value());
  EXPECT_FALSE(crypto::base64_decode("a!==").has_value());
}

TEST(Crypto, ScryptMatchesReferenceVector) {
  // Second test vector of the scrypt paper (N=1024, r=8, p=16).
  auto k = crypto::scrypt("password", "NaCl", 1024, 8, 16, 64);
  ASSERT_TRUE(k) << k.error().message();
  EXPECT_EQ(crypto::hex_encode(*k).substr(0, 32), "fdbabe1c9d3472007856e7190d01e9fe");
}

TEST(Crypto, AesGcmRoundTripAndTamper) {
  std::string key(32, 'k');
  std::string nonce = crypto::random_bytes(12);
  auto sealed = crypto::aes_gcm_seal(key, nonce, "secret");
  ASSERT_TRUE(sealed);
  // Six bytes of ciphertext plus a 16-byte tag: the nonce is not part of the result, so the caller
  // must keep it for opening.
  EXPECT_EQ(sealed->size(), 6u + 16u);
  EXPECT_EQ(crypto::aes_gcm_open(key, nonce, *sealed).value(), "secret");
  std::string bad = *sealed;
  bad[0] ^= 1;
  EXPECT_FALSE(crypto::aes_gcm_open(key, nonce, bad).has_value());
  EXPECT_FALSE(crypto::aes_gcm_open(std::string(32, 'x'), nonce, *sealed).has_value());
}

TEST(Tasks, StopEndsLoopsAndReportsStragglers) {
  TaskRunner r;
  std::atomic<int> runs{0};
  ASSERT_TRUE(r.every("loop", 10ms, [&](std::stop_token) { ++runs; }));
  std::atomic<bool> release{false};
  ASSERT_TRUE(r.spawn("stubborn", [&](std::stop_token) {
    while (!release) std::this_thread::sleep_for(1ms);
  }));
  while (runs == 0) std::this_thread::sleep_for(1ms);
  EXPECT_FALSE(r.stop(50ms));  // the stubborn task ignores its token
  // Only the stubborn task is still counted, so the periodic loop did end within the 50 ms.
  EXPECT_EQ(r.running(), 1u);
  EXPECT_FALSE(r.spawn("late", [](std::stop_token) {}));
  release = true;
  // The lambda refers to release, which is destroyed before r, so the task has to finish before
  // the test returns.
  EXPECT_TRUE(r.wait_idle(5s));
}

TEST(Tasks, ExceptionIsLoggedNotFatal) {
  log::Capture cap;
  TaskRunner r;
  r.spawn("thrower", [](std::stop_token) { throw std::runtime_error("boom"); });
  EXPECT_TRUE(r.wait_idle(5s));
  EXPECT_TRUE(cap.contains("thrower ended with an exception: boom"));
}

// One bad round of a periodic job (a database hiccup that throws) must not
// end the job for the life of the process.
TEST(Tasks, PeriodicRoundThatThrowsKeepsTheSchedule) {
  log::Capture cap;
  TaskRunner r;
  std::atomic<int> runs{0};
  ASSERT_TRUE(r.every("maintenance", 1ms, [&](std::stop_token) {
    // Rounds 1 and 2 throw, so a count of 4 proves that two more rounds ran after the failures.
    if (++runs <= 2) throw std::runtime_error("db busy");
  }));
  for (int i = 0; i < 5000 && runs < 4; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_GE(runs.load(), 4);
  EXPECT_TRUE(r.stop(5s));
  EXPECT_TRUE(cap.contains("[task] maintenance failed: db busy"));
}

TEST(Log, LinesCarryDatePrefix) {
  log::Capture cap;
  log::printf("[db] opened {}", "x");
  std::string t = cap.text();
  // A prefix such as "2024/05/01 08:30:00 " is 20 characters, with the last space at index 19. The
  // assertion ends the test before a shorter text could be indexed out of range.
  ASSERT_GE(t.size(), 20u);
  EXPECT_EQ(t[4], '/');
  EXPECT_EQ(t[19], ' ');
  EXPECT_NE(t.find("[db] opened x\n"), std::string::npos);
}

}  // namespace
}  // namespace mq
