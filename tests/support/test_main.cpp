// The main of every test program (mq_test links it in place of GoogleTest's).
//
// CTest runs a whole test suite in one process; to report a suite whose
// cases all skipped (a test service missing, say) as skipped, it passes
// --mq_skipped_exit=<code>: when every case that ran was skipped and none
// failed, the program exits with that code. Without the option, and in every
// other case, the exit status is GoogleTest's own.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string_view>

int main(int argc, char** argv) {
  constexpr std::string_view kSkippedExit = "--mq_skipped_exit=";
  int skipped_exit = -1;
  int kept = 1;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg.starts_with(kSkippedExit)) {
      skipped_exit = std::atoi(argv[i] + kSkippedExit.size());
      continue;
    }
    argv[kept++] = argv[i];
  }
  argc = kept;
  argv[argc] = nullptr;

  testing::InitGoogleTest(&argc, argv);
  int rc = RUN_ALL_TESTS();
  const testing::UnitTest& unit = *testing::UnitTest::GetInstance();
  if (rc == 0 && skipped_exit > 0 && unit.test_to_run_count() > 0 &&
      unit.skipped_test_count() == unit.test_to_run_count() && unit.failed_test_count() == 0 &&
      !unit.ad_hoc_test_result().Failed()) {
    return skipped_exit;
  }
  return rc;
}
