#include "mime/gmime.h"

#include <gmime/gmime.h>
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace mq::mime {
namespace {

// Threads that start decoding at the same moment all find GMime ready: the
// set-up ran once and before any of them went on. (Without it, decoding a
// Latin-1 encoded word crashes in GMime's charset tables.)
TEST(EnsureGMime, ManyThreadsAtOnceAllGetAWorkingParser) {
  constexpr int kThreads = 8;
  std::vector<std::string> decoded(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([i, &decoded] {
      ensure_gmime();
      char* text = g_mime_utils_header_decode_text(nullptr, "=?iso-8859-1?q?caf=E9?=");
      decoded[i] = text ? text : "";
      g_free(text);
    });
  }
  for (auto& t : threads) t.join();
  for (const auto& d : decoded) EXPECT_EQ(d, "café");
  ensure_gmime();  // later calls change nothing
  char* again = g_mime_utils_header_decode_text(nullptr, "=?iso-8859-1?q?caf=E9?=");
  EXPECT_STREQ(again, "café");
  g_free(again);
}

}  // namespace
}  // namespace mq::mime
