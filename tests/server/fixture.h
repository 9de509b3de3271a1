// Shared pieces of the server tests: a configuration that passes start-up,
// a Services stand-in with a session check the tests control, and a helper
// that runs one request through a handler in-process.
#pragma once

#include <atomic>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "config/config.h"
#include "http/http.h"
#include "server/app.h"

namespace mq::server::testing {

inline config::Config good_config() {
  config::Config c;
  c.JWTSecret = std::string(32, 'k');
  c.Origin = "http://localhost:5174";
  c.IMAPHost = "imap.env.example";
  c.IMAPPort = 993;
  c.SMTPHost = "smtp.env.example";
  c.SMTPPort = 587;
  return c;
}

// Sessions: a request carrying the cookie "authToken=<email>" is signed in
// (as administrator when the address starts with "admin"); API keys: the
// header "X-API-Key: good". Everything else is a stand-in of this seam.
class FakeServices : public Services {
 public:
  http::Handler Auth(http::Handler next, const config::Config&) override {
    return [next](http::Request& req, http::Response& res) {
      if (!req.cookie("authToken")) return http::writeError(res, 401, "unauthorized");
      next(req, res);
    };
  }
  http::Handler APIKeyAuth(http::Handler next) override {
    return [next](http::Request& req, http::Response& res) {
      if (req.header("X-API-Key") != "good") return http::writeError(res, 401, "unauthorized");
      next(req, res);
    };
  }
  bool PlausibleSession(const http::Request& req) override { return req.cookie("authToken").has_value(); }
  std::optional<Caller> Identify(const http::Request& req) override {
    auto c = req.cookie("authToken");
    if (!c || c->empty()) return std::nullopt;
    return Caller{*c, c->starts_with("admin")};
  }
  Result<bool> UsersExist() override { return users_exist.load(); }
  std::string AssetVersion() override { return "0123456789abcdef"; }
  http::Handler StaticFiles() override {
    return [](http::Request&, http::Response& res) {
      res.set_header("Content-Type", "text/css");
      res.set_header("Content-Length", "4");
      res.write("body");
    };
  }
  void RunOneTimeMigration(std::string_view name) override {
    std::lock_guard lock(mu);
    migrations.emplace_back(name);
  }
  std::vector<std::string> ran_migrations() {
    std::lock_guard lock(mu);
    return migrations;
  }

  std::atomic<bool> users_exist{false};
  std::mutex mu;
  std::vector<std::string> migrations;
};

struct Call {
  Call(std::string m = "GET", std::string t = "/", std::vector<std::pair<std::string, std::string>> h = {},
       std::string b = {})
      : method(std::move(m)), target(std::move(t)), headers(std::move(h)), body(std::move(b)) {}
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

inline http::Response run(const http::Handler& h, const Call& c) {
  http::Request req;
  req.set_method(c.method);
  req.set_target(c.target);
  bool host = false;
  for (const auto& [k, v] : c.headers) {
    req.mutable_headers().add(k, v);
    host = host || text::equal_fold(k, "Host");
  }
  if (!host) req.set_header("Host", "localhost:5174");
  req.set_body(c.body);
  http::Response res;
  h(req, res);
  return res;
}

// Sets an environment variable for the scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value, 1);
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_.c_str(), old_->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }

 private:
  std::string name_;
  std::optional<std::string> old_;
};

}  // namespace mq::server::testing
