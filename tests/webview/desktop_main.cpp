// The desktop tests' main: the engine's threads and exit handlers are not
// made to run down while a GTK thread is parked (they can abort the process
// after every test passed), so the program ends with _exit once the results
// are written and the leak check has run.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>

#include "support/skipped_exit.h"

#if defined(__SANITIZE_ADDRESS__) && __has_include(<sanitizer/lsan_interface.h>)
#include <sanitizer/lsan_interface.h>
#define MQ_DESKTOP_LEAK_CHECK 1
#endif

int main(int argc, char** argv) {
  int skipped_exit = mq::testsupport::take_skipped_exit(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  int rc = mq::testsupport::exit_status(RUN_ALL_TESTS(), skipped_exit);
  std::fflush(stdout);
  std::fflush(stderr);
#ifdef MQ_DESKTOP_LEAK_CHECK
  if (!::testing::GTEST_FLAG(list_tests) && __lsan_do_recoverable_leak_check() != 0 && rc == 0) rc = 1;
#endif
  std::fflush(stderr);
  ::_exit(rc);
}
