/*
 * Forks and executes a child with its standard output on a pipe, then reads that pipe line by
 * line. When the pipe or the fork fails, pid_ and out_ both stay -1, and the later calls give up
 * at once. buf_ keeps the bytes read past one line for the next read_line; wait_listening is built
 * on it and so consumes the lines it skips.
 */
#include "support/server_process.h"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

namespace mq::test {

ServerProcess::ServerProcess(const std::string& binary, const std::string& dir, std::vector<std::string> env,
                             std::vector<std::string> args) {
  // Everything the child needs is prepared before fork: after it, only
  // async-signal-safe calls.
  for (const char* keep : {"PATH", "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TZ"}) {
    if (const char* v = std::getenv(keep)) env.push_back(std::string(keep) + "=" + v);
  }
  // These pointers aim into the strings of env, so env must not change after this loop.
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string bin = binary;
  std::vector<char*> argv = {bin.data()};
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  int p[2];
  if (::pipe(p) != 0) return;
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(p[1], 1);
    ::close(p[0]);
    ::close(p[1]);
    // A failed chdir or exec shows only as exit status 127; started() is true all the same.
    if (::chdir(dir.c_str()) != 0) ::_exit(127);
    ::execve(bin.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(p[1]);
  if (pid < 0) {
    ::close(p[0]);
    return;
  }
  pid_ = pid;
  out_ = p[0];
}

ServerProcess::~ServerProcess() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  if (out_ >= 0) ::close(out_);
}

uint16_t ServerProcess::wait_listening(std::chrono::seconds limit) {
  const std::string prefix = "listening on http://127.0.0.1:";
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    // The cast cuts 0.9 s to 0, so at least one second is asked for; the wait may overrun the
    // limit by about that much.
    auto left = std::chrono::duration_cast<std::chrono::seconds>(end - std::chrono::steady_clock::now());
    std::string line = read_line(std::max(left, std::chrono::seconds(1)));
    if (line.starts_with(prefix)) return static_cast<uint16_t>(std::atoi(line.c_str() + prefix.size()));
    if (line.empty() && out_ < 0) return 0;
  }
  return 0;
}

std::string ServerProcess::read_line(std::chrono::seconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (true) {
    // Buffered lines come first, so those read before the pipe closed are still handed out.
    if (auto nl = buf_.find('\n'); nl != std::string::npos) {
      std::string line = buf_.substr(0, nl);
      buf_.erase(0, nl + 1);
      return line;
    }
    if (out_ < 0 || std::chrono::steady_clock::now() >= end) return "";
    pollfd pfd{out_, POLLIN, 0};
    if (::poll(&pfd, 1, 200) <= 0) continue;
    char buf[512];
    ssize_t n = ::read(out_, buf, sizeof buf);
    if (n <= 0) {
      ::close(out_);
      out_ = -1;
      continue;
    }
    buf_.append(buf, static_cast<size_t>(n));
  }
}

int ServerProcess::stop(int sig, std::chrono::seconds limit) {
  if (pid_ <= 0) return -2;
  ::kill(pid_, sig);
  int status = 0;
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      // The pid is reaped and may be reused, so the destructor must not signal it.
      pid_ = -1;
      return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    ::usleep(10000);
  }
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
  return -2;
}

}  // namespace mq::test
