// Sign-in, sign-out, session check, re-authentication and the root, version
// and set-up routes over real HTTP, with Dovecot of the test services as the
// mail server.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "accounts/labels.h"
#include "accounts/sessions.h"
#include "accounts/users.h"
#include "auth/signin_fixture.h"
#include "core/log.h"

namespace mq::auth::test {
namespace {

class SignIn : public SignInServer {
 protected:
  std::string session_class(const std::string& token) {
    auto c = VerifyToken(token, cfg);
    if (!c) return "<bad token>";
    auto row = pool().query_row("SELECT class FROM auth_sessions WHERE jti = ?", {c->ID});
    return row ? row->text(0) : "<none>";
  }
  // Status of a protected API call with the token.
  int protected_status(const std::string& token) { return call("GET", "/api/whoami", with_cookie(token)).status; }
};

TEST_P(SignIn, FirstSignInCreatesAnAdministratorTheSecondAPlainUser) {
  log::Capture logs;
  auto first = sign_in(imap->user1, imap->password1);
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(first.header("Content-Type"), "application/json");
  EXPECT_EQ(first.body, R"({"email":")" + imap->user1 + R"(","isAdmin":true,"success":true})" + "\n");
  std::string cookie = first.header("Set-Cookie");
  std::string token = token_of(first);
  ASSERT_FALSE(token.empty()) << cookie;
  // Max-Age is the token's life left plus the grace: on the real clock a
  // second may turn between minting the token and writing the cookie.
  const std::string attrs = cookie.substr(cookie.find(';'));
  EXPECT_TRUE(attrs == "; Path=/; Max-Age=604920; HttpOnly; SameSite=Lax" ||
              attrs == "; Path=/; Max-Age=604919; HttpOnly; SameSite=Lax")
      << attrs;
  EXPECT_EQ(session_class(token), "web");

  auto user = accounts::GetUser(imap->user1);
  ASSERT_TRUE(user && user->has_value());
  EXPECT_TRUE((*user)->IsAdmin);
  EXPECT_EQ((*user)->DisplayName, imap->user1.substr(0, imap->user1.find('@')));
  EXPECT_EQ((*user)->EncryptedPassword.find(imap->password1), std::string::npos);
  EXPECT_EQ(text::split((*user)->EncryptedPassword, ':').size(), 3u);
  EXPECT_EQ(cfg.DecryptPassword((*user)->EncryptedPassword).value(), imap->password1);
  auto labels = accounts::GetLabels(imap->user1);
  ASSERT_TRUE(labels);
  EXPECT_EQ(labels->size(), accounts::kSystemLabels.size());
  EXPECT_EQ(count("user_settings"), 1);

  // The session works on a protected route.
  auto who = call("GET", "/api/whoami", with_cookie(token));
  EXPECT_EQ(who.body, R"({"admin":true,"email":")" + imap->user1 + R"(","session":")" + imap->user1 + "\"}\n");

  // Second address, from an app shell, on "/login": a plain user with a year-long session.
  auto second = sign_in(imap->user2, imap->password2, {{"X-ZQ-App", "client"}}, "/login");
  ASSERT_EQ(second.status, 200) << second.body;
  EXPECT_EQ(second.body, R"({"email":")" + imap->user2 + R"(","isAdmin":false,"success":true})" + "\n");
  std::string app_cookie = second.header("Set-Cookie");
  EXPECT_EQ(app_cookie.substr(app_cookie.find(';')), "; Path=/; Max-Age=31536120; HttpOnly; SameSite=Lax");
  EXPECT_EQ(session_class(token_of(second)), "app");
  auto bob = accounts::GetUser(imap->user2);
  ASSERT_TRUE(bob && bob->has_value());
  EXPECT_FALSE((*bob)->IsAdmin);

  // A second sign-in of the same address keeps one user row and its flag.
  auto again = sign_in(imap->user1, imap->password1);
  EXPECT_EQ(again.status, 200);
  EXPECT_EQ(count("users"), 2);

  wait_background();
  std::lock_guard lock(hooks->mu);
  EXPECT_EQ(hooks->syncs, (std::vector<std::string>{imap->user1 + " " + imap->password1,
                                                    imap->user2 + " " + imap->password2,
                                                    imap->user1 + " " + imap->password1}));
  EXPECT_TRUE(hooks->idle_stops.empty());
  EXPECT_FALSE(logs.contains(imap->password1));
  EXPECT_FALSE(logs.contains(token));
}

// The first sign-ins of a new address arriving together: one creates the
// user, the others find it made and sign in too (none answers 500).
TEST_P(SignIn, ConcurrentFirstSignInsOfOneAddressAllSucceed) {
  for (int round = 0; round < 6; ++round) {
    std::vector<std::thread> threads;
    std::vector<int> status(4, 0);
    std::vector<std::string> bodies(4);
    for (size_t i = 0; i < status.size(); ++i) {
      threads.emplace_back([&, i] {
        auto r = sign_in(imap->user1, imap->password1);
        status[i] = r.status;
        bodies[i] = r.body;
      });
    }
    for (auto& t : threads) t.join();
    for (size_t i = 0; i < status.size(); ++i) {
      EXPECT_EQ(status[i], 200) << "round " << round << ": " << bodies[i];
      EXPECT_EQ(bodies[i], R"({"email":")" + imap->user1 + R"(","isAdmin":true,"success":true})" + "\n");
    }
    EXPECT_EQ(count("users"), 1);
    EXPECT_EQ(count("user_settings"), 1);
    wait_background();
    // Next round: the address is new again.
    for (const char* table : {"user_settings", "labels", "sessions", "users"}) {
      ASSERT_TRUE(pool().exec(std::string("DELETE FROM ") + table)) << table;
    }
  }
}

TEST_P(SignIn, RefusedSignInsCreateNothing) {
  struct Case {
    const char* name;
    std::function<void(config::Config&)> setup;
    std::string body;
    int status;
    std::string error;
  };
  const std::string ok_body = login_body(imap->user1, imap->password1);
  const auto as_is = [](config::Config&) {};
  const Case cases[] = {
      {"wrong password", as_is, login_body(imap->user1, "not-the-password"), 401, "Invalid credentials"},
      {"unknown address", as_is, login_body("nobody@example.test", "x"), 401, "Invalid credentials"},
      {"refused port", [](config::Config& c) { c.IMAPPort = 1; }, ok_body, 401, "Invalid credentials"},
      {"untrusted certificate",
       [this](config::Config& c) {
         c.IMAPTLS = true;
         c.IMAPPort = imap->tls_port;
         ::setenv("SSL_CERT_FILE", std::getenv("MQ_TEST_UNTRUSTED_CERT"), 1);
       },
       ok_body, 401, "Invalid credentials"},
      {"not JSON", as_is, "email=a&password=b", 400, "Invalid request"},
      {"not an object", as_is, R"(["a","b"])", 400, "Invalid request"},
      {"password not a text", as_is, R"({"email":"a@b","password":12})", 400, "Invalid request"},
      {"no password", as_is, R"({"email":"a@b"})", 400, "Email and password required"},
      {"empty address", as_is, login_body("", "x"), 400, "Email and password required"},
  };
  ASSERT_NE(std::getenv("MQ_TEST_UNTRUSTED_CERT"), nullptr);
  const config::Config saved = cfg;
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    tc.setup(cfg);
    auto r = call("POST", "/api/auth/login", {{"Content-Type", "application/json"}}, tc.body);
    EXPECT_EQ(r.status, tc.status);
    EXPECT_EQ(r.body, R"({"error":")" + tc.error + "\"}\n");
    EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_FALSE(r.has("Set-Cookie"));
    cfg = saved;
    ::setenv("SSL_CERT_FILE", imap->ca_file.c_str(), 1);
  }
  EXPECT_EQ(count("users"), 0);
  EXPECT_EQ(count("auth_sessions"), 0);
  wait_background();
  EXPECT_TRUE(hooks->syncs.empty());
}

TEST_P(SignIn, ImplicitTLSWithTheTrustedCAAndAQuotedPassword) {
  cfg.IMAPTLS = true;
  cfg.IMAPPort = imap->tls_port;
  EXPECT_EQ(sign_in(imap->user1, imap->password1).status, 200);
  // A password with a quote, a backslash, a space and non-ASCII letters.
  EXPECT_EQ(sign_in(imap->user3, imap->password3).status, 200);
  EXPECT_EQ(sign_in(imap->user3, imap->password3 + "x").status, 401);
}

TEST_P(SignIn, CredentialCheckErrorsTellRefusalFromUnreachable) {
  auto refused = AuthenticateWithIMAP(imap->user1, "wrong", cfg);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message().starts_with("imap login failed: ")) << refused.error().message();
  EXPECT_TRUE(IsAuthError(&refused.error()));

  cfg.IMAPPort = 1;
  auto down = AuthenticateWithIMAP(imap->user1, imap->password1, cfg);
  ASSERT_FALSE(down);
  EXPECT_TRUE(down.error().message().starts_with("imap connect failed: ")) << down.error().message();
  EXPECT_FALSE(IsAuthError(&down.error()));
}

TEST_P(SignIn, SignInPagesAndRedirects) {
  for (const char* path : {"/login", "/api/auth/login"}) {
    auto page = call("GET", path);
    EXPECT_EQ(page.status, 200) << path;
    EXPECT_EQ(page.header("Content-Type"), "text/html; charset=utf-8");
    EXPECT_NE(page.body.find("id=\"login-form\""), std::string::npos);
    EXPECT_NE(page.body.find("__zqBodyMirrorInstalled"), std::string::npos);
    EXPECT_NE(page.body.find("<style>"), std::string::npos);
  }
  auto reauth = call("GET", "/reauth");
  EXPECT_EQ(reauth.status, 303);
  EXPECT_EQ(reauth.header("Location"), "/login?next=%2Freauth");

  auto root = call("GET", "/");
  EXPECT_EQ(root.status, 303);
  EXPECT_EQ(root.header("Location"), "/login");
  auto signed_in = sign_in(imap->user1, imap->password1);
  root = call("GET", "/", with_cookie(token_of(signed_in)));
  EXPECT_EQ(root.status, 303);
  EXPECT_EQ(root.header("Location"), "/mailbox/" + imap->user1 + "/inbox");
  auto missing = call("GET", "/no/such/page", with_cookie(token_of(signed_in)));
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, "404 page not found\n");

  for (const char* method : {"GET", "POST"}) {
    auto v = call(method, "/api/version");
    EXPECT_EQ(v.status, 200);
    EXPECT_EQ(v.header("Content-Type"), "application/json");
    EXPECT_EQ(v.body, R"({"version":"1.5.0"})");
  }
}

TEST_P(SignIn, SetupPageOnlyWithoutADatabase) {
  mq::test::TempDir dir;
  ::setenv("SETUP_PATH", (dir / "setup.json").c_str(), 1);
  ::setenv("DBCONFIG_PATH", (dir / "dbconfig.json").c_str(), 1);
  ::unsetenv("DB_HOST");
  ::unsetenv("DB_NAME");
  auto page = call("GET", "/setup");
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_NE(page.body.find("Set up MailQuill"), std::string::npos);
  ::setenv("DB_NAME", "sqlite", 1);
  auto away = call("GET", "/setup");
  EXPECT_EQ(away.status, 303);
  EXPECT_EQ(away.header("Location"), "/login");
  ::unsetenv("DB_NAME");
}

TEST_P(SignIn, PasswordChangedOnTheMailServerIsStoredAndEndsOlderSessions) {
  auto first = sign_in(imap->user1, imap->password1);
  ASSERT_EQ(first.status, 200);
  const std::string older = token_of(first);
  // The stored password is stale (the mail server's changed since).
  ASSERT_TRUE(pool().exec("UPDATE users SET encrypted_password = ? WHERE email = ?",
                          {*cfg.EncryptPassword("old-password"), imap->user1}));
  log::Capture logs;
  auto second = sign_in(imap->user1, imap->password1);
  ASSERT_EQ(second.status, 200);
  EXPECT_TRUE(logs.contains("[login] " + imap->user1 + ": stored IMAP password refreshed (changed on mail server)"));
  EXPECT_EQ(accounts::PasswordEpoch(imap->user1).value(), 1);
  auto user = accounts::GetUser(imap->user1);
  EXPECT_EQ(cfg.DecryptPassword((*user)->EncryptedPassword).value(), imap->password1);
  EXPECT_EQ(VerifyToken(token_of(second), cfg)->PwdEpoch, 1);
  EXPECT_TRUE((*user)->IsAdmin);

  EXPECT_EQ(protected_status(token_of(second)), 200);
  EXPECT_EQ(protected_status(older), 401);
  {
    std::lock_guard lock(hooks->mu);
    EXPECT_EQ(hooks->idle_stops, std::vector<std::string>{imap->user1 + " 5000"});
  }
  EXPECT_FALSE(logs.contains(imap->password1));
}

TEST_P(SignIn, ReauthenticationKeepsTheUserSignedIn) {
  auto first = sign_in(imap->user1, imap->password1);
  const std::string older = token_of(first);
  wait_background();
  hooks->syncs.clear();
  auto post = [&](const std::string& token, const std::string& body) {
    return call("POST", "/api/auth/reauth", with_cookie(token, {{"Content-Type", "application/json"}}), body);
  };
  const std::string msg = R"({"error":"Mail server rejected that password. Please check it and try again."})" "\n";

  auto get = call("GET", "/api/auth/reauth", with_cookie(older));
  EXPECT_EQ(get.status, 405);
  EXPECT_EQ(get.body, "{\"error\":\"Method not allowed\"}\n");
  EXPECT_EQ(post(older, R"({"password":""})").status, 400);
  EXPECT_EQ(post(older, "{").status, 400);

  auto wrong = post(older, R"({"password":"wrong"})");
  EXPECT_EQ(wrong.status, 401);
  EXPECT_EQ(wrong.header("Content-Type"), "application/json");
  EXPECT_EQ(wrong.body, msg);
  cfg.IMAPPort = 1;
  auto down = post(older, R"({"password":"whatever"})");
  EXPECT_EQ(down.status, 503);
  EXPECT_EQ(down.body,
            R"({"error":"Could not reach the mail server to check the password. Please try again later."})" "\n");
  cfg.IMAPPort = imap->port;
  EXPECT_EQ(accounts::PasswordEpoch(imap->user1).value(), 0);
  EXPECT_EQ(protected_status(older), 200);

  log::Capture logs;
  json::Value body = json::Value::object();
  body["password"] = imap->password1;
  auto good = post(older, json::dump(body));
  ASSERT_EQ(good.status, 200) << good.body;
  EXPECT_EQ(good.header("Content-Type"), "application/json");
  EXPECT_EQ(good.body, R"({"email":")" + imap->user1 + R"(","success":true})" + "\n");
  const std::string renewed = token_of(good);
  ASSERT_FALSE(renewed.empty());
  EXPECT_EQ(VerifyToken(renewed, cfg)->PwdEpoch, 1);
  EXPECT_EQ(session_class(renewed), "web");
  EXPECT_EQ(accounts::PasswordEpoch(imap->user1).value(), 1);
  EXPECT_EQ(protected_status(older), 401);
  EXPECT_EQ(protected_status(renewed), 200);
  EXPECT_TRUE(logs.contains("[reauth] " + imap->user1 + ": IMAP password updated"));
  EXPECT_TRUE(logs.contains("[reauth] " + imap->user1 + ": session re-minted at pwd_epoch=1 (app=false) — no login bounce"));

  // A failing background sync is logged; the answer was already sent.
  hooks->fail_sync = true;
  auto app = sign_in(imap->user1, imap->password1, {{"X-ZQ-App", "desktop"}});
  auto again = call("POST", "/api/auth/reauth",
                    with_cookie(token_of(app), {{"Content-Type", "application/json"}, {"X-ZQ-App", "desktop"}}),
                    json::dump(body));
  ASSERT_EQ(again.status, 200);
  EXPECT_TRUE(VerifyToken(token_of(again), cfg)->IsAppClass());
  wait_background();
  EXPECT_TRUE(logs.contains("[reauth] " + imap->user1 + ": post-reauth sync failed: sync broke")) << logs.text();
  EXPECT_FALSE(logs.contains(imap->password1));
  EXPECT_FALSE(logs.contains(renewed));
  std::lock_guard lock(hooks->mu);
  EXPECT_EQ(hooks->syncs.front(), imap->user1 + " " + imap->password1);
  EXPECT_EQ(hooks->idle_stops.size(), 2u);
}

// "Alice" and "alice" are one mailbox: one user row, and a password change
// ends the sessions of every spelling.
TEST_P(SignIn, AddressIsTrimmedAndLowerCased) {
  std::string shouting = "  " + text::to_upper(imap->user1) + " ";
  auto a = sign_in(shouting, imap->password1);
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.body, R"({"email":")" + imap->user1 + R"(","isAdmin":true,"success":true})" + "\n");
  auto b = sign_in(imap->user1, imap->password1);
  ASSERT_EQ(b.status, 200) << b.body;
  EXPECT_EQ(count("users"), 1);
  EXPECT_EQ(VerifyToken(token_of(a), cfg)->Email, imap->user1);

  ASSERT_TRUE(accounts::UpdateUserPassword(imap->user1, *cfg.EncryptPassword("changed")));
  EXPECT_EQ(protected_status(token_of(a)), 401);
  EXPECT_EQ(protected_status(token_of(b)), 401);
}

// A mail server that accepts connections and never answers holds each check;
// only a bounded number of them may occupy the server's workers.
TEST_P(SignIn, HangingMailServerTurnsSurplusSignInsAway) {
  int lfd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(lfd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(lfd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(lfd, 64), 0);  // never accepted: the greeting never comes
  ASSERT_EQ(::getsockname(lfd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  cfg.IMAPPort = ntohs(addr.sin_port);

  CheckGate gate(1, 1);
  auth_handler->gate = &gate;
  std::vector<std::thread> hung;
  std::vector<int> statuses(2, 0);
  for (int i = 0; i < 2; ++i) {
    hung.emplace_back([&, i] { statuses[i] = sign_in(imap->user1, imap->password1).status; });
  }
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while ((gate.running() < 1 || gate.waiting() < 1) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(gate.running(), 1u);
  ASSERT_EQ(gate.waiting(), 1u);

  auto turned = sign_in(imap->user2, imap->password2);
  EXPECT_EQ(turned.status, 503);
  EXPECT_EQ(turned.header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(turned.body, "{\"error\":\"Too many sign-in attempts, try again shortly\"}\n");
  // Everything else keeps answering.
  EXPECT_EQ(call("GET", "/api/version").status, 200);

  ::close(lfd);  // the waiting checks now fail to connect
  for (auto& t : hung) t.join();
  EXPECT_EQ(statuses, (std::vector<int>{401, 401}));
  EXPECT_EQ(gate.running(), 0u);
  EXPECT_EQ(count("users"), 0);
}

TEST_P(SignIn, ReauthPageEscapesTheAddress) {
  const std::string odd = "<img src=x onerror=alert(1)>@example.test";
  ASSERT_TRUE(accounts::CreateUser(odd, "odd", "", false));
  auto page = call("GET", "/reauth", with_cookie(*GenerateWebToken(odd, 0, cfg)));
  ASSERT_EQ(page.status, 200);
  EXPECT_EQ(page.header("Cache-Control"), "no-store");
  EXPECT_EQ(page.header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(page.body.find("<img src=x"), std::string::npos);
  EXPECT_NE(page.body.find("<strong>&lt;img src=x onerror=alert(1)&gt;@example.test</strong>"), std::string::npos);
  EXPECT_EQ(page.body.find("{{.Email}}"), std::string::npos);
}

TEST_P(SignIn, SignOutRevokesOnlyThatSession) {
  auto a = sign_in(imap->user1, imap->password1);
  auto b = sign_in(imap->user1, imap->password1);
  const std::string ta = token_of(a), tb = token_of(b);
  auto out = call("POST", "/api/auth/logout", with_cookie(ta));
  EXPECT_EQ(out.status, 200);
  EXPECT_EQ(out.body, "{\"success\":true}\n");
  EXPECT_EQ(out.header("Set-Cookie"), "authToken=; Path=/; Max-Age=0; HttpOnly");
  EXPECT_EQ(protected_status(ta), 401);
  EXPECT_EQ(protected_status(tb), 200);

  // The check endpoint consults neither revocation nor the epoch.
  auto check = call("GET", "/api/auth/check", with_cookie(ta));
  EXPECT_EQ(check.body, R"({"authenticated":true,"email":")" + imap->user1 + R"(","isAdmin":true})" "\n");
  EXPECT_EQ(call("GET", "/api/auth/check").body, "{\"authenticated\":false}\n");
  auto stranger = call("GET", "/api/auth/check", with_cookie(*GenerateWebToken("gone@example.test", 0, cfg)));
  EXPECT_EQ(stranger.body, "{\"authenticated\":false}\n");

  auto bare = call("POST", "/api/auth/logout");
  EXPECT_EQ(bare.status, 200);
  EXPECT_EQ(bare.header("Set-Cookie"), "authToken=; Path=/; Max-Age=0; HttpOnly");
}

TEST_P(SignIn, RenewalAtHalfLifeAndPromotionOverHTTP) {
  auto clock = std::make_shared<FakeClock>(Time::from_unix(1'760'000'000));
  SetClock(clock);
  struct ResetClock {
    ~ResetClock() { SetClock(nullptr); }
  } reset;
  const std::string web = token_of(sign_in(imap->user1, imap->password1));
  const std::string app = token_of(sign_in(imap->user1, imap->password1, {{"X-ZQ-App", "desktop"}}));
  ASSERT_FALSE(web.empty());
  ASSERT_FALSE(app.empty());

  clock->advance(std::chrono::hours(84) - std::chrono::seconds(1));
  EXPECT_FALSE(call("GET", "/api/whoami", with_cookie(web)).has("Set-Cookie"));
  clock->advance(std::chrono::seconds(1));
  auto renewed = call("GET", "/api/whoami", with_cookie(web));
  EXPECT_EQ(renewed.status, 200);
  std::string line = renewed.header("Set-Cookie");
  EXPECT_EQ(line.substr(line.find(';')), "; Path=/; Max-Age=604920; HttpOnly; SameSite=Lax");
  EXPECT_EQ(session_class(token_of(renewed)), "web");

  // An app token is never renewed, however old.
  clock->advance(std::chrono::hours(24 * 300));
  EXPECT_FALSE(call("GET", "/api/whoami", with_cookie(app, {{"X-ZQ-App", "desktop"}})).has("Set-Cookie"));

  // A browser token presented by an app shell becomes a year-long app session.
  const std::string fresh = token_of(sign_in(imap->user1, imap->password1));
  auto promoted = call("GET", "/api/whoami", with_cookie(fresh, {{"X-ZQ-App", "suite"}}));
  EXPECT_EQ(promoted.status, 200);
  line = promoted.header("Set-Cookie");
  EXPECT_EQ(line.substr(line.find(';')), "; Path=/; Max-Age=31536120; HttpOnly; SameSite=Lax");
  EXPECT_EQ(session_class(token_of(promoted)), "app");
}

INSTANTIATE_TEST_SUITE_P(SQLite, SignIn, ::testing::Values(mq::test::Engine::SQLite), mq::test::EngineName);

}  // namespace
}  // namespace mq::auth::test
