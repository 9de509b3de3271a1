/*
 * Takes one private option out of argv before GoogleTest parses it, and later puts that option's
 * code in place of a zero result when the whole run was skipped.
 */
#include "support/skipped_exit.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string_view>

namespace mq::testsupport {

int take_skipped_exit(int& argc, char** argv) {
  constexpr std::string_view kOption = "--mq_skipped_exit=";
  int code = -1;
  int kept = 1;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg.starts_with(kOption)) {
      code = std::atoi(argv[i] + kOption.size());
      continue;
    }
    argv[kept++] = argv[i];
  }
  argc = kept;
  argv[argc] = nullptr;
  return code;
}

int exit_status(int rc, int skipped_exit) {
  const ::testing::UnitTest& unit = *::testing::UnitTest::GetInstance();
  // Without the count above zero, a filter that matches no test would pass as skipped, 0 being
  // equal to 0.
  if (rc == 0 && skipped_exit > 0 && unit.test_to_run_count() > 0 &&
      unit.skipped_test_count() == unit.test_to_run_count() && unit.failed_test_count() == 0 &&
      !unit.ad_hoc_test_result().Failed()) {
    return skipped_exit;
  }
  return rc;
}

}  // namespace mq::testsupport
