// The main of every test program (mq_test links it in place of GoogleTest's;
// a program with a main of its own keeps that). See skipped_exit.h for the
// exit status.
#include <gtest/gtest.h>

#include "support/skipped_exit.h"

int main(int argc, char** argv) {
  int skipped_exit = mq::testsupport::take_skipped_exit(argc, argv);
  testing::InitGoogleTest(&argc, argv);
  int rc = RUN_ALL_TESTS();
  return mq::testsupport::exit_status(rc, skipped_exit);
}
