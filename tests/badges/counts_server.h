// A loopback stand-in for the target's "/api/counts" and "/api/settings"
// (the badge engine's only requests), answering what the test sets.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>

#include "http/server.h"

namespace mq::badges::test {

// The target's "/api/counts" and "/api/settings", answering what the test
// sets and counting the requests (with the last one's headers).
class CountsServer {
 public:
  CountsServer() {
    server_ = std::make_unique<http::Server>([this](http::Request& req, http::Response& res) {
      std::lock_guard lock(mu_);
      last_cookie_ = req.header("Cookie");
      last_core_ = req.header("X-Core-Token");
      last_marker_ = req.header("X-ZQ-App");
      if (req.path() == "/api/counts") {
        counts_requests_++;
        res.set_status(counts_status_);
        res.set_body(counts_body_);
      } else if (req.path() == "/api/settings") {
        settings_requests_++;
        res.set_status(settings_status_);
        res.set_body(settings_body_);
      } else {
        res.set_status(404);
      }
    });
    auto port = server_->start();
    if (port) port_ = *port;
  }
  ~CountsServer() { server_->stop(std::chrono::milliseconds(0)); }

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  void counts(int status, std::string body) {
    std::lock_guard lock(mu_);
    counts_status_ = status;
    counts_body_ = std::move(body);
  }
  void settings(int status, std::string body) {
    std::lock_guard lock(mu_);
    settings_status_ = status;
    settings_body_ = std::move(body);
  }
  int counts_requests() const {
    std::lock_guard lock(mu_);
    return counts_requests_;
  }
  int settings_requests() const {
    std::lock_guard lock(mu_);
    return settings_requests_;
  }
  std::string last_cookie() const {
    std::lock_guard lock(mu_);
    return last_cookie_;
  }
  std::string last_marker() const {
    std::lock_guard lock(mu_);
    return last_marker_;
  }
  std::string last_core() const {
    std::lock_guard lock(mu_);
    return last_core_;
  }

 private:
  std::unique_ptr<http::Server> server_;
  uint16_t port_ = 0;
  mutable std::mutex mu_;
  int counts_status_ = 200;
  std::string counts_body_ = R"({"mail_unread":3,"chat_unread":7,"cal_today":2})";
  int settings_status_ = 200;
  std::string settings_body_ = R"({"notifications_enabled":true})";
  int counts_requests_ = 0;
  int settings_requests_ = 0;
  std::string last_cookie_, last_core_, last_marker_;
};

}  // namespace mq::badges::test
