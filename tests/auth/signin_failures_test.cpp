// Why a sign-in failed, as the server log tells it: each kind of failure of
// the IMAP check gives one log line naming the kind, the server and (for a
// refused certificate) the certificate and the verifier's reason, never the
// password, while the answers stay the same. The Dovecot of the test
// services is the mail server.
#include <gtest/gtest.h>

#include <functional>

#include "accounts/users.h"
#include "auth/signin_fixture.h"
#include "core/log.h"

namespace mq::auth::test {
namespace {

using namespace std::chrono_literals;

// How often `needle` occurs in `hay`.
size_t occurrences(const std::string& hay, std::string_view needle) {
  size_t n = 0;
  for (size_t at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + needle.size())) ++n;
  return n;
}

class SignInFailures : public SignInServer {};

TEST_P(SignInFailures, EachFailureIsLoggedOnceWithItsKindAndTheAnswerStays) {
  struct Case {
    const char* name;
    std::function<void(config::Config&)> setup;
    std::string password;
    std::vector<std::string> logged;  // parts of the one log line
  };
  const std::string tls = std::to_string(imap->tls_port), plain = std::to_string(imap->port);
  const Case cases[] = {
      {"no server", [](config::Config& c) { c.IMAPPort = 1; }, imap->password1,
       {"failed: connection refused (127.0.0.1:1, plain)", "dial tcp 127.0.0.1:1"}},
      {"certificate from an unknown authority",
       [this](config::Config& c) {
         c.IMAPTLS = true;
         c.IMAPPort = imap->tls_port;
         ::setenv("SSL_CERT_FILE", std::getenv("MQ_TEST_UNTRUSTED_CERT"), 1);
       },
       imap->password1,
       {"failed: certificate refused (127.0.0.1:" + tls + ", TLS): certificate subject \"CN=localhost\", verifier: ",
        "issuer", "a private certificate authority goes in SSL_CERT_FILE"}},
      {"TLS to the plain port",
       [](config::Config& c) { c.IMAPTLS = true; }, imap->password1,
       {"failed: TLS handshake failed (127.0.0.1:" + plain + ", TLS)",
        "IMAP_TLS is on: does this port speak TLS from the first byte?"}},
      {"wrong password", [](config::Config&) {}, "not-the-password",
       {"failed: wrong credentials (127.0.0.1:" + plain + ", plain)", "imap login failed: login: NO"}},
  };
  ASSERT_NE(std::getenv("MQ_TEST_UNTRUSTED_CERT"), nullptr);
  const config::Config saved = cfg;
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    tc.setup(cfg);
    log::Capture logs;
    auto r = sign_in(imap->user1, tc.password);
    EXPECT_EQ(r.status, 401);
    EXPECT_EQ(r.body, "{\"error\":\"Invalid credentials\"}\n");
    const std::string text = logs.text();
    EXPECT_EQ(occurrences(text, "[auth] sign-in check for " + imap->user1 + " failed: "), 1u) << text;
    for (const auto& part : tc.logged) EXPECT_NE(text.find(part), std::string::npos) << part << "\n" << text;
    EXPECT_FALSE(logs.contains(tc.password));
    cfg = saved;
    ::setenv("SSL_CERT_FILE", imap->ca_file.c_str(), 1);
  }
  EXPECT_EQ(count("users"), 0);
}

TEST_P(SignInFailures, PlainTextToTheTLSPortTimesOutWaitingForTheGreeting) {
  cfg.IMAPPort = imap->tls_port;
  log::Capture logs;
  // The greeting has a wait of its own, well below the reply limit.
  EXPECT_LE(IMAPCheckLimits{}.greeting_timeout, 10s);
  const auto start = std::chrono::steady_clock::now();
  auto st = AuthenticateWithIMAP(imap->user1, imap->password1, cfg,
                                 {.connect_timeout = 5s, .read_timeout = 60s, .greeting_timeout = 300ms});
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().is(ErrorKind::Timeout)) << st.error().message();
  EXPECT_TRUE(logs.contains("failed: time-out (127.0.0.1:" + std::to_string(imap->tls_port) + ", plain)"))
      << logs.text();
  EXPECT_TRUE(logs.contains("IMAP_TLS is off: is this a TLS-only port?")) << logs.text();
}

TEST_P(SignInFailures, ReauthenticationTellsARefusedPasswordFromAnUnreachedServer) {
  auto first = sign_in(imap->user1, imap->password1);
  ASSERT_EQ(first.status, 200);
  const std::string token = token_of(first);
  auto reauth = [&](const std::string& password) {
    json::Value body = json::Value::object();
    body["password"] = password;
    return call("POST", "/api/auth/reauth", with_cookie(token, {{"Content-Type", "application/json"}}),
                json::dump(body));
  };
  struct Case {
    const char* name;
    std::function<void(config::Config&)> setup;
    std::string password;
    int status;
    std::string error;
  };
  const std::string rejected = "Mail server rejected that password. Please check it and try again.";
  const std::string unreached = "Could not reach the mail server to check the password. Please try again later.";
  const Case cases[] = {
      {"wrong password", [](config::Config&) {}, "not-the-password", 401, rejected},
      {"no server", [](config::Config& c) { c.IMAPPort = 1; }, imap->password1, 503, unreached},
      {"certificate refused",
       [this](config::Config& c) {
         c.IMAPTLS = true;
         c.IMAPPort = imap->tls_port;
         ::setenv("SSL_CERT_FILE", std::getenv("MQ_TEST_UNTRUSTED_CERT"), 1);
       },
       imap->password1, 503, unreached},
  };
  const config::Config saved = cfg;
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    tc.setup(cfg);
    log::Capture logs;
    auto r = reauth(tc.password);
    EXPECT_EQ(r.status, tc.status);
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    json::Value want = json::Value::object();
    want["error"] = tc.error;
    EXPECT_EQ(r.body, json::dump(want) + "\n");
    EXPECT_EQ(occurrences(logs.text(), "[auth] sign-in check for "), 1u) << logs.text();
    cfg = saved;
    ::setenv("SSL_CERT_FILE", imap->ca_file.c_str(), 1);
  }
  EXPECT_EQ(accounts::PasswordEpoch(imap->user1).value(), 0);
}

INSTANTIATE_TEST_SUITE_P(SQLite, SignInFailures, ::testing::Values(mq::test::Engine::SQLite), mq::test::EngineName);

}  // namespace
}  // namespace mq::auth::test
