// The session middleware on both engines, called in-process: exempt paths,
// the three rejection forms, revocation, the password epoch, renewal and
// app-shell promotion on an injected clock, and delegation resolution.
#include <gtest/gtest.h>

#include "accounts/sessions.h"
#include "accounts/users.h"
#include "auth/auth.h"
#include "auth/token.h"
#include "core/crypto.h"
#include "core/log.h"
#include "db/db_fixture.h"

namespace mq::auth {
namespace {

// Sends hand-built requests through the Auth() middleware and checks both what the wrapped handler
// was told and what the response carries. The fixture creates two accounts, Ann as admin and Bob
// without that flag, and freezes the clock so that token ages are exact. run() does the work for
// the session tests: it builds a GET request, wraps a recording handler in Auth(), stores the
// handler's view in seen and returns the response. seen describes the latest run() only, so a test
// has to check it before sending the next request. The last two tests exercise the request helpers
// alone, without the fixture.
constexpr const char* kAnn = "ann@example.test";
constexpr const char* kBob = "bob@example.test";

// What the protected handler saw.
struct Seen {
  // Stays false when the middleware answers by itself, which is how the tests recognise a
  // rejection.
  bool called = false;
  std::string email, session_email;
  bool admin = false;
  std::optional<DelegationContext> delegation;
  bool can_edit = false, can_send = false;
};

class SessionMiddleware : public test::DbTest {
 protected:
  void SetUp() override {
    DbTest::SetUp();
    // A fatal assertion in the base SetUp() returns from that function only, so the failure has to
    // be asked for here before the database is used.
    if (HasFatalFailure()) return;
    cfg.JWTSecret = std::string(40, 's');
    // Time moves only when a test sets this clock, which makes checks to the second possible.
    clock = std::make_shared<FakeClock>(Time::from_unix(1'750'000'000));
    SetClock(clock);
    ASSERT_TRUE(accounts::CreateUser(kAnn, "Ann", "", true));
    ASSERT_TRUE(accounts::CreateUser(kBob, "Bob", "", false));
  }
  void TearDown() override {
    SetClock(nullptr);
    DbTest::TearDown();
  }

  http::Response run(const std::string& target, const std::string& token = "",
                     std::vector<std::pair<std::string, std::string>> headers = {}) {
    http::Request req;
    req.set_method("GET");
    req.set_target(target);
    // The token sits between an unrelated cookie and a second authToken. Requests with a valid
    // token succeed only if the first authToken is the one picked out.
    if (!token.empty()) req.set_header("Cookie", "theme=dark; authToken=" + token + "; authToken=second");
    for (auto& [k, v] : headers) req.set_header(k, v);
    // Cleared first, so that a rejected request cannot appear to have reached the handler through
    // values left by an earlier run.
    seen = Seen{};
    http::Response res;
    // The handler writes nothing to the response, so any status, header or body the tests find
    // comes from the middleware.
    Auth([this](http::Request& r, http::Response&) {
      seen.called = true;
      seen.email = GetEmail(r);
      seen.session_email = GetSessionEmail(r);
      seen.admin = GetIsAdmin(r);
      // The context is copied because the request it belongs to ends with run().
      if (const auto* d = GetDelegation(r)) seen.delegation = *d;
      seen.can_edit = HasDelegationPerm(r, "edit");
      seen.can_send = HasDelegationPerm(r, "send");
    }, cfg)(req, res);
    return res;
  }

  std::string web_token(const char* email, int64_t epoch = 0) { return *GenerateWebToken(email, epoch, cfg); }
  std::string app_token(const char* email, int64_t epoch = 0) { return *GenerateAppToken(email, epoch, cfg); }
  std::string set_cookie(const http::Response& res) { return res.header("Set-Cookie"); }
  std::string session_class(const std::string& jti) {
    auto row = pool().query_row("SELECT class FROM auth_sessions WHERE jti = ?", {jti});
    return row ? row->text(0) : "<none>";
  }
  // The token of an "authToken=<token>; ..." cookie line.
  static std::string cookie_token(const std::string& line) {
    // For "authToken=abc; Path=/" the value starts at 10 and the semicolon is at 13, so three
    // characters, "abc", are returned.
    auto start = line.find('=') + 1;
    return line.substr(start, line.find(';') - start);
  }
  // perms is stored as raw text, which lets a test write a permission value of the wrong shape.
  void grant(const char* delegator, const char* delegate, const char* perms) {
    ASSERT_TRUE(pool().exec("INSERT INTO delegations (delegator_email, delegate_email, permissions) VALUES (?, ?, ?)",
                            {delegator, delegate, perms}));
  }

  config::Config cfg;
  std::shared_ptr<FakeClock> clock;
  Seen seen;
};

TEST_P(SessionMiddleware, ExemptPathsPassWithoutLookingForACookie) {
  for (const char* p : {"/login", "/api/auth/login", "/api/auth/logout", "/api/auth/check", "/favicon.ico", "/static/"}) {
    // The unverifiable token shows that the cookie is not examined: on other paths it would be
    // cleared with a Set-Cookie line.
    auto res = run(p, "garbage");
    EXPECT_TRUE(seen.called) << p;
    EXPECT_EQ(seen.email, "") << p;
    EXPECT_EQ(set_cookie(res), "") << p;
  }
  // Exempt paths match exactly, not by prefix: "/static/" passes while "/static/css/app.css" needs
  // a session.
  for (const char* p : {"/login/extra", "/static/css/app.css", "/favicon.ico.bak"}) {
    run(p);
    EXPECT_FALSE(seen.called) << p;
  }
}

TEST_P(SessionMiddleware, RejectionFormsAndLocalNextOnly) {
  struct Case {
    std::string target;
    bool htmx;
    int status;
    std::string location;
  };
  // An htmx request gets 401 on any path, a plain API request gets 401 with JSON, and a page gets
  // a redirect. The target is decoded once and escaped again, so "/notes/my%20note" comes back as
  // "my+note". "/%2509/evil.example" decodes to "/%09/evil.example", which still holds an escaped
  // tab, so "next" is dropped. "%zz" is no valid escape and is kept as text, its percent sign
  // becoming %25.
  const Case cases[] = {
      {"/api/labels", true, 401, ""},
      {"/mailbox/x/inbox", true, 401, ""},
      {"/api/labels", false, 401, ""},
      {"/calendar/day?d=3", false, 303, "/login?next=%2Fcalendar%2Fday%3Fd%3D3"},
      {"/mailbox/a@b.test/inbox", false, 303, "/login?next=%2Fmailbox%2Fa%40b.test%2Finbox"},
      {"/notes/my%20note", false, 303, "/login?next=%2Fnotes%2Fmy+note"},
      {"/", false, 303, "/login"},
      {"//evil.example/x", false, 303, "/login"},
      {"/%5Cevil.example", false, 303, "/login"},
      // Browsers drop tabs and line breaks from a URL: "/\t/evil.example"
      // becomes "//evil.example". None of these may come back as "next".
      {"/%09/evil.example", false, 303, "/login"},
      {"/%0A/evil.example", false, 303, "/login"},
      {"/%0d%0a/evil.example", false, 303, "/login"},
      {"/%00/x", false, 303, "/login"},
      {"/a%5Cb", false, 303, "/login"},
      {"/%2509/evil.example", false, 303, "/login"},
      {"/x?a=%09", false, 303, "/login"},
      {"/x?a=%5c", false, 303, "/login"},
      {"/x?a=%zz", false, 303, "/login?next=%2Fx%3Fa%3D%25zz"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.target);
    std::vector<std::pair<std::string, std::string>> h;
    if (tc.htmx) h.push_back({"HX-Request", "true"});
    auto res = run(tc.target, "", h);
    EXPECT_FALSE(seen.called);
    EXPECT_EQ(res.status(), tc.status);
    EXPECT_EQ(res.header("Location"), tc.location);
    // A script request would follow a 303 by itself and put the sign-in page into a fragment;
    // HX-Redirect makes htmx load it as a full page instead.
    if (tc.htmx) {
      EXPECT_EQ(res.header("HX-Redirect"), "/login");
      EXPECT_EQ(res.body(), "");
    } else if (tc.status == 401) {
      EXPECT_EQ(res.header("Content-Type"), "application/json");
      EXPECT_EQ(res.body(), R"({"error":"Not authenticated"})");
    }
  }
  // Only exactly "true" marks an htmx request.
  auto res = run("/api/labels", "", {{"HX-Request", "1"}});
  // With "1" the request gets the plain API form of the 401.
  EXPECT_EQ(res.header("HX-Redirect"), "");
}

TEST_P(SessionMiddleware, UnverifiableTokenIsClearedAndRejected) {
  json::Value p = json::Value::object();
  p["email"] = kAnn;
  // A well-formed token naming a real account, but declaring no algorithm and ending in an empty
  // signature. It must fare no better than random text.
  std::string unsigned_token = crypto::base64url_encode(R"({"alg":"none","typ":"JWT"})") + "." +
                               crypto::base64url_encode(json::dump(p)) + ".";
  for (const std::string& t : {std::string("garbage"), unsigned_token}) {
    auto res = run("/mailbox/ann/inbox", t);
    EXPECT_FALSE(seen.called);
    EXPECT_EQ(res.status(), 303);
    EXPECT_EQ(set_cookie(res), "authToken=; Path=/; Max-Age=0");
  }
  // run() passes cfg on each call, so the change applies to the next request. An https origin adds
  // Secure to the clearing cookie as well.
  cfg.Origin = "https://mail.example.test";
  auto res = run("/api/x", "garbage");
  EXPECT_EQ(set_cookie(res), "authToken=; Path=/; Max-Age=0; Secure");
}

TEST_P(SessionMiddleware, RevokedSessionIsClearedAndLoggedWithoutTheToken) {
  std::string t = web_token(kAnn);
  auto claims = *VerifyToken(t, cfg);
  // Gives the token's ID a session entry; the request below must pass, so that the later refusal
  // can only come from the revocation.
  accounts::RecordSession(claims.ID, kAnn, "web");
  run("/api/x", t);
  EXPECT_TRUE(seen.called);

  accounts::RevokeSession(claims.ID);
  log::Capture logs;
  auto res = run("/api/x", t);
  EXPECT_FALSE(seen.called);
  EXPECT_EQ(res.status(), 401);
  EXPECT_EQ(set_cookie(res), "authToken=; Path=/; Max-Age=0");
  // The first eight characters of the ID are enough to find the session in the log; the checks
  // below make sure that neither the full ID nor the token is written.
  EXPECT_TRUE(logs.contains("[auth] ann@example.test: session " + claims.ID.substr(0, 8) + " revoked — rejecting"))
      << logs.text();
  EXPECT_FALSE(logs.contains(t));
  EXPECT_FALSE(logs.contains(claims.ID));
}

TEST_P(SessionMiddleware, TokenFromBeforeAPasswordChangeIsRefused) {
  std::string old_token = web_token(kAnn, 0);
  // Raises the account's epoch from 0 to 1, so a token carrying 0 is now older than the password.
  ASSERT_TRUE(accounts::UpdateUserPassword(kAnn, "new-stored-form"));
  log::Capture logs;
  auto res = run("/mailbox/ann@example.test/inbox", old_token);
  EXPECT_FALSE(seen.called);
  EXPECT_EQ(res.status(), 303);
  EXPECT_EQ(res.header("Location"), "/login?next=%2Fmailbox%2Fann%40example.test%2Finbox");
  EXPECT_EQ(set_cookie(res), "authToken=; Path=/; Max-Age=0");
  EXPECT_TRUE(logs.contains("[auth] ann@example.test: token pwd_epoch=0 < account 1 — password changed, session revoked"))
      << logs.text();
  EXPECT_FALSE(logs.contains(old_token));

  // A token with the current epoch passes, so the refusal above concerns the token and not the
  // account.
  run("/api/x", web_token(kAnn, 1));
  EXPECT_TRUE(seen.called);
}

TEST_P(SessionMiddleware, TokenOfADeletedUserIsRejectedWithoutClearing) {
  // Correctly signed, but for an address that has no account. Unlike a revoked or outdated token,
  // it is refused while the cookie is left in place.
  std::string t = web_token("gone@example.test");
  auto res = run("/api/x", t);
  EXPECT_FALSE(seen.called);
  EXPECT_EQ(res.status(), 401);
  EXPECT_EQ(set_cookie(res), "");
}

TEST_P(SessionMiddleware, WebTokensRenewAtHalfLifeAppTokensNever) {
  struct Case {
    const char* name;
    bool app;
    int64_t age;
    bool renewed;
  };
  // Half of seven days is 3 * 86400 + 43200 = 302400 s. The cases on both sides of it show that
  // renewal starts at exactly that age, not one second later.
  const Case cases[] = {
      {"web, 3 days", false, 3 * 86400, false},
      {"web, 3.5 days - 1 s", false, 3 * 86400 + 43200 - 1, false},
      {"web, 3.5 days", false, 3 * 86400 + 43200, true},
      {"web, 3.5 days + 1 s", false, 3 * 86400 + 43200 + 1, true},
      {"app, 300 days", true, 300 * 86400, false},
  };
  // With a nonzero epoch, the check on the fresh token proves that renewal carries the epoch over
  // instead of starting again at 0.
  ASSERT_TRUE(accounts::UpdateUserPassword(kBob, "x"));  // epoch 1
  const Time start = clock->now();
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Each case issues its token at the same start time; otherwise the ages would add up from case
    // to case.
    clock->set(start);
    std::string t = tc.app ? app_token(kBob, 1) : web_token(kBob, 1);
    clock->set(Time::from_unix(start.unix_seconds() + tc.age));
    auto res = run("/api/x", t);
    EXPECT_TRUE(seen.called);
    EXPECT_EQ(seen.email, kBob);
    std::string line = set_cookie(res);
    if (!tc.renewed) {
      EXPECT_EQ(line, "");
      continue;
    }
    // 604920 is seven days, 604800 s, plus 120 s.
    EXPECT_EQ(line.substr(line.find(';')), "; Path=/; Max-Age=604920; HttpOnly; SameSite=Lax");
    auto fresh = VerifyToken(cookie_token(line), cfg);
    ASSERT_TRUE(fresh);
    EXPECT_EQ(fresh->PwdEpoch, 1);
    EXPECT_FALSE(fresh->IsAppClass());
    EXPECT_NE(fresh->ID, VerifyToken(t, cfg)->ID);
    // The replacement must be recorded under its own new ID.
    EXPECT_EQ(session_class(fresh->ID), "web");
    // The replaced token stays valid.
    run("/api/x", t);
    // Requests already sent with the old cookie must not fail because another one triggered the
    // renewal.
    EXPECT_TRUE(seen.called);
  }
}

TEST_P(SessionMiddleware, AppShellPromotesAWebToken) {
  std::string t = web_token(kAnn);
  log::Capture logs;
  auto res = run("/api/x", t, {{"X-ZQ-App", "suite"}});
  EXPECT_TRUE(seen.called);
  std::string line = set_cookie(res);
  ASSERT_NE(line, "");
  // 31536120 is 365 days, 31536000 s, plus the same 120 s as for web tokens.
  EXPECT_EQ(line.substr(line.find(';')), "; Path=/; Max-Age=31536120; HttpOnly; SameSite=Lax");
  auto app = VerifyToken(cookie_token(line), cfg);
  ASSERT_TRUE(app);
  EXPECT_TRUE(app->IsAppClass());
  EXPECT_EQ(session_class(app->ID), "app");
  EXPECT_TRUE(logs.contains("[auth] ann@example.test: app shell on web-class token — promoting to app session"));
  EXPECT_FALSE(logs.contains(cookie_token(line)));

  // An app token is never replaced; an empty marker is no marker.
  EXPECT_EQ(set_cookie(run("/api/x", cookie_token(line), {{"X-ZQ-App", "desktop"}})), "");
  // The token is the original web token, still new on the frozen clock, so neither promotion nor
  // renewal applies.
  EXPECT_EQ(set_cookie(run("/api/x", t, {{"X-ZQ-App", ""}})), "");
}

TEST_P(SessionMiddleware, ContextOfAnOwnRequest) {
  run("/api/x", web_token(kAnn));
  EXPECT_EQ(seen.email, kAnn);
  EXPECT_EQ(seen.session_email, kAnn);
  EXPECT_TRUE(seen.admin);
  EXPECT_FALSE(seen.delegation.has_value());
  // Without a delegation the permission checks answer yes: users have full rights in their own
  // mailbox.
  EXPECT_TRUE(seen.can_edit && seen.can_send);
  run("/api/x", web_token(kBob));
  EXPECT_FALSE(seen.admin);
}

TEST_P(SessionMiddleware, DelegationActsForTheDelegatorOnlyWithRead) {
  grant(kAnn, kBob, R"(["read","edit"])");
  const std::string bob = web_token(kBob);

  // Ann's mailbox is named by query, by path with a folder and by path alone. In the last target
  // the query names Bob himself, which asks for no delegation, so the path still decides.
  for (const char* target : {"/api/messages?email=ann%40example.test", "/mailbox/ann@example.test/inbox",
                             "/mailbox/ann@example.test", "/mailbox/ann@example.test/inbox?email=bob%40example.test"}) {
    SCOPED_TRACE(target);
    run(target, bob);
    ASSERT_TRUE(seen.called);
    EXPECT_EQ(seen.email, kAnn);
    EXPECT_EQ(seen.session_email, kBob);
    EXPECT_FALSE(seen.admin);  // the signed-in user's flag, not the delegator's
    ASSERT_TRUE(seen.delegation.has_value());
    EXPECT_EQ(seen.delegation->DelegatorEmail, kAnn);
    EXPECT_EQ(seen.delegation->OriginalEmail, kBob);
    EXPECT_TRUE(seen.delegation->HasRead());
    EXPECT_TRUE(seen.can_edit);
    // The grant lists only "read" and "edit".
    EXPECT_FALSE(seen.can_send);
  }
}

TEST_P(SessionMiddleware, RefusedDelegationKeepsTheUsersOwnMailboxAndIsLogged) {
  grant(kAnn, kBob, R"(["edit","send"])");    // no "read"
  grant(kBob, kAnn, R"({"read":true})");      // not a list
  struct Case {
    const char* who;
    std::string target, log_line;
  };
  // exists tells the two kinds of refusal apart: false when no grant is stored for the pair, true
  // when one is stored but does not give "read", either because it is missing from the list or
  // because the value is not a list.
  const Case cases[] = {
      {kBob, "/mailbox/cat@example.test/inbox",
       R"(delegation: page path "/mailbox/cat@example.test/inbox" denied for bob@example.test (db: err=<nil> exists=false))"},
      {kBob, "/mailbox/ann@example.test/inbox",
       R"(delegation: page path "/mailbox/ann@example.test/inbox" denied for bob@example.test (db: err=<nil> exists=true))"},
      {kBob, "/api/messages?email=ann%40example.test",
       R"(delegation: API ?email="ann@example.test" denied for bob@example.test (err=<nil> exists=true))"},
      {kAnn, "/api/messages?email=bob%40example.test",
       R"(delegation: API ?email="bob@example.test" denied for ann@example.test (err=<nil> exists=true))"},
      // A refused query form does not fall back to the path.
      {kBob, "/mailbox/ann@example.test/inbox?email=cat%40example.test",
       R"(delegation: API ?email="cat@example.test" denied for bob@example.test (err=<nil> exists=false))"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.target);
    log::Capture logs;
    run(tc.target, web_token(tc.who));
    ASSERT_TRUE(seen.called);
    // A refused delegation does not reject the request. The handler still runs, but for the
    // signed-in user's own address, so the log line is the visible sign of the refusal.
    EXPECT_EQ(seen.email, tc.who);
    EXPECT_EQ(seen.session_email, tc.who);
    EXPECT_FALSE(seen.delegation.has_value());
    EXPECT_TRUE(seen.can_edit && seen.can_send);
    EXPECT_TRUE(logs.contains(tc.log_line)) << logs.text();
  }
  // The own address and other areas resolve nothing and log nothing.
  log::Capture logs;
  run("/mailbox/bob@example.test/inbox", web_token(kBob));
  run("/calendar", web_token(kBob));
  EXPECT_EQ(logs.text(), "");
}

MQ_DB_ENGINES(SessionMiddleware);

TEST(IsAppRequest, AnyNonEmptyMarker) {
  struct Case {
    const char* value;
    bool want;
  };
  // Any text counts, even "0": the value is not read as a yes or no.
  for (const Case& tc : {Case{"desktop", true}, Case{"suite", true}, Case{"client", true}, Case{"0", true},
                         Case{"", false}}) {
    http::Request req;
    req.set_header("X-ZQ-App", tc.value);
    EXPECT_EQ(IsAppRequest(req), tc.want) << tc.value;
  }
  EXPECT_FALSE(IsAppRequest(http::Request{}));
}

TEST(RequestContext, EmptyWithoutAuthentication) {
  http::Request req;
  EXPECT_EQ(GetEmail(req), "");
  EXPECT_EQ(GetSessionEmail(req), "");
  EXPECT_FALSE(GetIsAdmin(req));
  EXPECT_EQ(GetDelegation(req), nullptr);
  // HasDelegationPerm() answers yes even with nobody signed in, so it limits delegates and cannot
  // stand in for authentication.
  EXPECT_TRUE(HasDelegationPerm(req, "edit"));
  // Once a delegation is set, only listed permissions count; the empty list here denies both
  // "edit" and reading.
  SetDelegation(req, DelegationContext{"a@x", "b@x", {}});
  EXPECT_FALSE(HasDelegationPerm(req, "edit"));
  EXPECT_FALSE(GetDelegation(req)->HasRead());
}

}  // namespace
}  // namespace mq::auth
