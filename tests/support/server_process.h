// A child process of a test (the mailquill-server executable, a fake
// peer): started
// with a chosen environment in a folder of its own, its first "listening on"
// line read for the port, stopped by a signal.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace mq::test {

class ServerProcess {
 public:
  // Starts `binary` in `dir` with exactly `env` (plus PATH and the
  // sanitizer options of this process) and `args`.
  ServerProcess(const std::string& binary, const std::string& dir, std::vector<std::string> env,
                std::vector<std::string> args = {});
  ~ServerProcess();  // SIGKILL when still running
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  // Waits (up to `limit`) for "listening on http://127.0.0.1:<port>" on
  // standard output; 0 when it did not come.
  uint16_t wait_listening(std::chrono::seconds limit = std::chrono::seconds(60));
  // The next line of standard output without its end ("" on end of file or
  // when none came within `limit`).
  std::string read_line(std::chrono::seconds limit = std::chrono::seconds(30));
  // Sends `sig` and waits up to `limit` for the exit; the exit status, -1
  // for a death by signal, -2 when it had to be killed.
  int stop(int sig, std::chrono::seconds limit = std::chrono::seconds(30));

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  std::string buf_;
};

}  // namespace mq::test
