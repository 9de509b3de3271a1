// The real desktop program's local core (its "--core" mode) started for a
// test: configuration, suite and working folders of its own (this
// process's environment points at them while the object lives), the test
// Dovecot as its mail server, and a kill at the end.
#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "suite/core.h"
#include "suite/env.h"
#include "support/services.h"

namespace mq::suite::testing {

class LocalCoreProcess {
 public:
  ~LocalCoreProcess() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }

  // Starts the core of `exe` and waits until its discovery file names a
  // live core (use with ASSERT_NO_FATAL_FAILURE).
  void Start(const char* exe, const mq::test::ImapService& imap) {
    for (const char* d : {"config", "work"}) std::filesystem::create_directories(dir.path() / d);
    env.set("XDG_CONFIG_HOME", (dir.path() / "config").string());
    env.set("HOME", dir.path().string());
    env.set("ZQ_SUITE_DIR", (dir.path() / "suite").string());
    std::vector<std::string> vars = {"IMAP_HOST=" + imap.host, "IMAP_PORT=" + std::to_string(imap.port),
                                     "IMAP_TLS=false", "MQ_CORE_IDLE_MS=600000",
                                     "SETUP_PATH=" + (dir.path() / "work/setup.json").string(),
                                     "DBCONFIG_PATH=" + (dir.path() / "work/dbconfig.json").string()};
    for (const char* keep : {"PATH", "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TZ", "XDG_CONFIG_HOME", "HOME",
                             "ZQ_SUITE_DIR"}) {
      if (const char* v = std::getenv(keep)) vars.push_back(std::string(keep) + "=" + v);
    }
    std::vector<char*> envp;
    for (auto& e : vars) envp.push_back(e.data());
    envp.push_back(nullptr);
    char core_arg[] = "--core";
    char* argv[] = {const_cast<char*>(exe), core_arg, nullptr};
    const std::string work = (dir.path() / "work").string();
    pid = ::fork();
    if (pid == 0) {
      int null = ::open("/dev/null", O_RDWR);
      ::dup2(null, 0);
      ::dup2(null, 1);
      ::dup2(null, 2);
      if (::chdir(work.c_str()) != 0) ::_exit(127);
      ::execve(exe, argv, envp.data());
      ::_exit(127);
    }
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < until) {
      if (auto got = LoadInfo(); got && *got && Alive(**got)) {
        info = **got;
        return;
      }
      int status = 0;
      ASSERT_EQ(::waitpid(pid, &status, WNOHANG), 0) << "core ended";
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    FAIL() << "core did not start";
  }

  std::string url() const { return "http://127.0.0.1:" + std::to_string(info.port); }

  mq::test::TempDir dir;
  test::ScopedEnv env;
  pid_t pid = -1;
  Info info;
};

}  // namespace mq::suite::testing
