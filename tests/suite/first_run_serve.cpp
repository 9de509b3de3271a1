// The first-run chooser's handler served on a loopback port for the browser
// tests: prints "listening on http://127.0.0.1:<port>", then one line
// "chosen <mode> <address>" per accepted choice, and stops on SIGTERM or
// SIGINT. The suite file goes where ZQ_SUITE_DIR says.
#include <csignal>
#include <cstdio>
#include <iostream>
#include <mutex>

#include "http/server.h"
#include "suite/first_run.h"

int main() {
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  std::mutex out;
  mq::http::Server server(mq::suite::FirstRunHandler([&out](const std::string& mode, const std::string& address) {
    std::lock_guard lock(out);
    std::cout << "chosen " << mode << " " << address << std::endl;
  }));
  auto port = server.start();
  if (!port) {
    std::cerr << port.error().message() << std::endl;
    return 1;
  }
  {
    std::lock_guard lock(out);
    std::cout << "listening on http://127.0.0.1:" << *port << std::endl;
  }
  int sig = 0;
  sigwait(&stop, &sig);
  server.stop(std::chrono::seconds(5));
  return 0;
}
