#pragma once
// The exit status of a test program run as one CTest test per suite.
//
// CTest passes --mq_skipped_exit=<code>; when every case that ran was
// skipped (a test service missing, say) and none failed, the program exits
// with that code and CTest reports the suite as skipped. Without the option,
// and in every other case, the exit status is GoogleTest's own. Every test
// program's main uses these (tests/support/test_main.cpp, the desktop
// tests' main).
namespace mq::testsupport {

// Removes --mq_skipped_exit=<code> from the arguments (call before
// testing::InitGoogleTest) and answers the code, or -1 without it.
int take_skipped_exit(int& argc, char** argv);

// The program's exit status for RUN_ALL_TESTS()'s result `rc`.
int exit_status(int rc, int skipped_exit);

}  // namespace mq::testsupport
