// Calls on the server a desktop program serves on a loopback port, for the
// tests: one request per fresh connection (with limits fit for a loaded
// machine: a sign-in crosses IMAP), the sign-in and JSON posts of a user.
#pragma once

#include <gtest/gtest.h>
#include <strings.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/json.h"
#include "http/client.h"

namespace mq::desktop::testing {

inline std::optional<test::RawResponse> Exchange(uint16_t port, const std::string& method, const std::string& target,
                                                 const std::vector<std::pair<std::string, std::string>>& headers,
                                                 const std::string& body) {
  test::Conn c(port, 60000);
  if (!c.ok()) return std::nullopt;
  std::string req = method + " " + target + " HTTP/1.1\r\n";
  bool has_host = false;
  for (const auto& [k, v] : headers) {
    if (strcasecmp(k.c_str(), "Host") == 0) has_host = true;
    req += k + ": " + v + "\r\n";
  }
  if (!has_host) req += "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
  if (!body.empty() || method == "POST" || method == "PUT" || method == "PATCH") {
    req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  }
  req += "Connection: close\r\n\r\n" + body;
  if (!c.send(req)) return std::nullopt;
  return c.read(method == "HEAD");
}

// The authToken cookie ("name=value") of a sign-in answer; "" (and a test
// failure) when the sign-in is refused.
inline std::string SignIn(uint16_t port, const std::string& email, const std::string& password) {
  json::Value body = json::Value::object();
  body["email"] = email;
  body["password"] = password;
  auto r = Exchange(port, "POST", "/api/auth/login", {{"Content-Type", "application/json"}}, json::dump(body));
  if (!r || r->status != 200) {
    ADD_FAILURE() << "sign-in of " << email << ": " << (r ? r->status : 0) << " " << (r ? r->body : "");
    return "";
  }
  std::string cookie = r->header("Set-Cookie");
  cookie = cookie.substr(0, cookie.find(';'));
  return cookie;
}

// A JSON POST as the user of `cookie`; a failure is recorded unless 200.
inline json::Value PostJSON(uint16_t port, const std::string& cookie, const std::string& path, const json::Value& body) {
  auto r = Exchange(port, "POST", path, {{"Content-Type", "application/json"}, {"Cookie", cookie}}, json::dump(body));
  EXPECT_TRUE(r && r->status == 200) << path << ": " << (r ? r->status : 0) << " " << (r ? r->body : "");
  return r ? json::Value::parse(r->body, nullptr, false) : json::Value();
}

}  // namespace mq::desktop::testing
