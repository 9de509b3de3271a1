// The whole application served for real: NewDesktop with the module
// services (real session middleware, API-key authenticator and route
// table) over the two-engine test database, on loopback, with the Dovecot of
// the test services as the mail server that sign-in checks.
//
// A test may add routes of its own in front of the application (an
// in-process route for a guard that no real endpoint uses yet); every other
// path goes through the application's whole handler chain.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/json.h"
#include "db/db_fixture.h"
#include "http/client.h"
#include "http/server.h"
#include "server/app.h"
#include "server/fixture.h"
#include "server/module_services.h"
#include "support/services.h"

namespace mq::server::testing {

// The module services on the database the test fixture installed.
class LiveServices : public ModuleServices {
 public:
  using ModuleServices::ModuleServices;
  Status Connect(const config::Config&) override { return ok(); }
};

class LiveApp : public mq::test::DbTest {
 protected:
  using Headers = std::vector<std::pair<std::string, std::string>>;

  void SetUp() override {
    DbTest::SetUp();
    if (HasFatalFailure()) return;
    imap = mq::test::imap();
    ASSERT_TRUE(imap);
    cfg = good_config();
    cfg.EncryptionKey = std::string(32, 'e');
    cfg.IMAPHost = imap->host;
    cfg.IMAPPort = imap->port;
    cfg.IMAPTLS = false;
    services = std::make_shared<LiveServices>(cfg);
    auto a = NewDesktop(cfg, "", services);
    ASSERT_TRUE(a) << a.error().message();
    app = std::move(*a);
    http::Handler outer = [this](http::Request& req, http::Response& res) {
      for (const auto& [prefix, h] : extra) {
        if (req.path().starts_with(prefix)) return h(req, res);
      }
      app->Handler(req, res);
    };
    // The route table's body limits and its answers from the request head,
    // as the real server has them.
    http::ServerOptions opt;
    opt.body_limit = [this](std::string_view m, std::string_view p) { return app->body_limit(m, p); };
    opt.early_answer = [this](const http::Request& q, http::Response& s) { return app->early_answer(q, s); };
    server = std::make_unique<http::Server>(outer, opt);
    auto p = server->start();
    ASSERT_TRUE(p) << p.error().message();
    port = *p;
  }

  void TearDown() override {
    if (server) server->stop(std::chrono::seconds(30));
    if (app) app->Stop();
    DbTest::TearDown();
  }

  // Routes of the test, matched by path prefix before the application.
  // Add them before the first request.
  void add_route(std::string prefix, http::Handler h) { extra.emplace_back(std::move(prefix), std::move(h)); }

  // One request on a fresh connection; the wait is long for a loaded machine.
  mq::test::RawResponse call(std::string_view method, std::string_view target, Headers headers = {},
                             std::string_view body = {}) {
    mq::test::Conn conn(port, 40000);
    std::string req = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    bool evidence = false;
    for (const auto& [k, v] : headers) {
      req += k + ": " + v + "\r\n";
      evidence = evidence || k == "Referer" || k == "Origin" || k == "Sec-Fetch-Site";
    }
    // As the suite's own pages ask (a test of the origin rules says otherwise).
    if (!evidence) req += "Sec-Fetch-Site: same-origin\r\n";
    req += "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
    req += body;
    std::optional<mq::test::RawResponse> r;
    if (conn.ok() && conn.send(req)) r = conn.read(method == "HEAD");
    EXPECT_TRUE(r) << method << " " << target;
    return r ? *r : mq::test::RawResponse{};
  }

  // Signs in through the real sign-in endpoint; returns the session token
  // ("" after a recorded failure).
  std::string sign_in(const std::string& email, const std::string& password) {
    json::Value v = json::Value::object();
    v["email"] = email;
    v["password"] = password;
    auto r = call("POST", "/api/auth/login", {{"Content-Type", "application/json"}}, json::dump(v));
    EXPECT_EQ(r.status, 200) << email << ": " << r.body;
    std::string line = r.header("Set-Cookie");
    if (!line.starts_with("authToken=")) return "";
    return line.substr(10, line.find(';') - 10);
  }

  // A request of the signed-in user with that token.
  mq::test::RawResponse as(const std::string& token, std::string_view method, std::string_view target,
                           std::string_view body = {}, Headers headers = {}) {
    headers.push_back({"Cookie", "authToken=" + token});
    if (!body.empty()) headers.push_back({"Content-Type", "application/json"});
    return call(method, target, std::move(headers), body);
  }

  std::optional<mq::test::ImapService> imap;
  config::Config cfg;
  std::shared_ptr<LiveServices> services;
  std::unique_ptr<App> app;
  std::vector<std::pair<std::string, http::Handler>> extra;
  std::unique_ptr<http::Server> server;
  uint16_t port = 0;
};

}  // namespace mq::server::testing
