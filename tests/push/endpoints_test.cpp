// The push endpoints through real HTTP (users signed in against the test
// Dovecot) and the device stores, on both engines.
#include <gtest/gtest.h>

#include <functional>

#include "auth/signin_fixture.h"
#include "delegation/delegation.h"
#include "push/devices.h"
#include "push/notify.h"
#include "server/handlers.h"

namespace mq::push {
namespace {

class PushEndpoints : public auth::test::SignInServer {
 protected:
  void SetUp() override {
    SignInServer::SetUp();
    if (HasFatalFailure()) return;
    server->stop(std::chrono::seconds(5));
    auto* h = &handler_;
    ASSERT_TRUE(router.handle("/api/push/register", auth::Auth([h](http::Request& q, http::Response& s) {
      h->Register(q, s);
    }, cfg)));
    ASSERT_TRUE(router.handle("/api/push/register/unregister", auth::Auth([h](http::Request& q, http::Response& s) {
      h->Unregister(q, s);
    }, cfg)));
    ASSERT_TRUE(router.handle("/api/push/scope", auth::Auth([h](http::Request& q, http::Response& s) {
      h->SetScope(q, s);
    }, cfg)));
    server = std::make_unique<http::Server>(router.handler());
    auto p = server->start();
    ASSERT_TRUE(p);
    port = *p;
    auto a = sign_in(imap->user1, imap->password1);
    auto b = sign_in(imap->user2, imap->password2);
    ASSERT_EQ(a.status, 200) << a.body;
    ASSERT_EQ(b.status, 200) << b.body;
    alice_ = with_cookie(token_of(a));
    bob_ = with_cookie(token_of(b));
    wait_background();
  }

  mq::test::RawResponse post(const Headers& who, std::string_view target, std::string_view body) {
    Headers h = who;
    h.push_back({"Content-Type", "application/json"});
    return call("POST", target, h, body);
  }
  std::vector<std::string> row(const std::string& token) {
    auto r = pool().query("SELECT email, platform, COALESCE(device_name, ''), COALESCE(chat_notify_scope, '') "
                          "FROM push_devices WHERE device_token = ?",
                          {token});
    if (!r || r->empty()) return {};
    return {r->rows[0].text(0), r->rows[0].text(1), r->rows[0].text(2), r->rows[0].text(3)};
  }

  server::PushHandler handler_;
  Headers alice_, bob_;
  static constexpr const char* kOk = "{\"ok\":\"1\"}\n";
};

// A phone registered on another mailbox receives that mailbox's mail: a
// delegate needs "edit", the row records who registered it, and it goes
// when the delegation is narrowed or removed.
TEST_P(PushEndpoints, DelegatedDevicesNeedEditAndGoWithTheDelegation) {
  const std::string alice = imap->user1, bob = imap->user2;
  auto registered_by = [this](const std::string& token) {
    auto r = pool().query("SELECT COALESCE(registered_by, '-') FROM push_devices WHERE device_token = ?", {token});
    return r && !r->empty() ? r->rows[0].text(0) : std::string("none");
  };
  const std::string on_alice = "/api/push/register?email=" + alice;
  ASSERT_TRUE(delegation::CreateDelegation(alice, bob, R"(["read"])"));
  auto refused = post(bob_, on_alice, R"({"device_token":"D1"})");
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.body, "{\"error\":\"delegation does not grant permission: edit\"}");
  EXPECT_EQ(count("push_devices"), 0);

  ASSERT_TRUE(delegation::CreateDelegation(alice, bob, R"(["read","edit"])"));
  EXPECT_EQ(post(bob_, on_alice, R"({"device_token":"D1"})").body, kOk);
  EXPECT_EQ(post(alice_, "/api/push/register", R"({"device_token":"A1"})").body, kOk);
  EXPECT_EQ(post(bob_, "/api/push/register", R"({"device_token":"B1"})").body, kOk);
  EXPECT_EQ(row("D1").at(0), alice);
  EXPECT_EQ(registered_by("D1"), bob);
  EXPECT_EQ(registered_by("A1"), "-");
  EXPECT_EQ(registered_by("B1"), "-");
  // The owner registering the same phone makes it the owner's own.
  EXPECT_EQ(post(alice_, "/api/push/register", R"({"device_token":"D1"})").body, kOk);
  EXPECT_EQ(registered_by("D1"), "-");
  EXPECT_EQ(post(bob_, on_alice, R"({"device_token":"D2"})").body, kOk);

  struct Step {
    const char* name;
    std::function<Status()> change;
  } steps[] = {
      {"narrowed to read", [&] { return delegation::UpdateDelegation(alice, bob, R"(["read"])"); }},
      {"replaced by a new grant without edit", [&]() -> Status {
         auto id = delegation::CreateDelegation(alice, bob, R"(["send"])");
         if (!id) return fail(id.error());
         return ok();
       }},
      {"removed", [&] { return delegation::DeleteDelegation(alice, bob); }},
  };
  for (const auto& st : steps) {
    SCOPED_TRACE(st.name);
    ASSERT_TRUE(delegation::CreateDelegation(alice, bob, R"(["read","edit"])"));
    EXPECT_EQ(post(bob_, on_alice, R"({"device_token":"D2"})").body, kOk);
    EXPECT_EQ(registered_by("D2"), bob);
    ASSERT_TRUE(st.change());
    EXPECT_EQ(registered_by("D2"), "none");
    // The owner's own phones and the delegate's own stay.
    EXPECT_EQ(registered_by("A1"), "-");
    EXPECT_EQ(registered_by("D1"), "-");
    EXPECT_EQ(registered_by("B1"), "-");
  }
}

TEST_P(PushEndpoints, DeviceTokensAreBounded) {
  const std::string longest(kMaxDeviceToken, 't');
  EXPECT_EQ(post(alice_, "/api/push/register", R"({"device_token":")" + longest + "\"}").status, 200);
  auto r = post(alice_, "/api/push/register", R"({"device_token":")" + longest + "u\"}");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, "{\"error\":\"device_token too long\"}\n");
  EXPECT_EQ(count("push_devices"), 1);
  // Log lines show a token escaped.
  EXPECT_EQ(ShortToken("ab\ncd"), "ab\\ncd");
  EXPECT_EQ(ShortToken("0123456\r89ab\x1b"), "0123456\\r\u20269ab\\x1b");
}

TEST_P(PushEndpoints, RegisterMovesATokenToItsLatestOwner) {
  auto r = post(alice_, "/api/push/register", R"({"device_token":"T1","device_name":"Phone","app_version":"2"})");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, kOk);
  EXPECT_EQ(r.header("Content-Type"), "application/json");
  EXPECT_EQ(row("T1"), (std::vector<std::string>{imap->user1, "ios", "Phone", ""}));
  EXPECT_EQ(post(alice_, "/api/push/scope", R"({"device_token":"T1","chat_notify_scope":"dm"})").body, kOk);

  EXPECT_EQ(post(bob_, "/api/push/register", R"({"device_token":"T1","platform":"android","device_name":"B"})").body,
            kOk);
  EXPECT_EQ(count("push_devices"), 1);
  EXPECT_EQ(row("T1"), (std::vector<std::string>{imap->user2, "android", "B", "dm"}));
  EXPECT_EQ(*PushTokensFor(imap->user1), std::vector<std::string>{});
  EXPECT_EQ(*AndroidPushTokensFor(imap->user2), std::vector<std::string>{"T1"});
  EXPECT_EQ(*PushTokensFor(imap->user2), std::vector<std::string>{});

  for (const char* bad : {"not json", "{}", R"({"device_token":""})"}) {
    auto e = post(alice_, "/api/push/register", bad);
    EXPECT_EQ(e.status, 400) << bad;
    EXPECT_EQ(e.body, "{\"error\":\"device_token required\"}\n");
    EXPECT_EQ(e.header("Content-Type"), "text/plain; charset=utf-8");
  }
}

TEST_P(PushEndpoints, UnregisterByBodyOrQueryOnlyForTheOwner) {
  ASSERT_EQ(post(alice_, "/api/push/register", R"({"device_token":"T2"})").body, kOk);
  ASSERT_EQ(post(alice_, "/api/push/register", R"({"device_token":"T3"})").body, kOk);
  // Another user: success, nothing deleted.
  EXPECT_EQ(call("POST", "/api/push/register/unregister?token=T2", bob_).body, kOk);
  EXPECT_EQ(count("push_devices"), 2);
  EXPECT_EQ(call("DELETE", "/api/push/register/unregister?token=T2", alice_).body, kOk);
  EXPECT_EQ(post(alice_, "/api/push/register/unregister", R"({"device_token":"T3"})").body, kOk);
  EXPECT_EQ(count("push_devices"), 0);
  auto e = call("POST", "/api/push/register/unregister", alice_);
  EXPECT_EQ(e.status, 400);
  EXPECT_EQ(e.body, "{\"error\":\"device_token required\"}\n");
}

TEST_P(PushEndpoints, ChatScope) {
  ASSERT_EQ(post(alice_, "/api/push/register", R"({"device_token":"T4"})").body, kOk);
  EXPECT_EQ(post(alice_, "/api/push/scope", R"({"device_token":"T4","chat_notify_scope":"dm"})").body, kOk);
  EXPECT_EQ(call("GET", "/api/push/scope?device_token=T4", alice_).body, "{\"chat_notify_scope\":\"dm\"}\n");
  EXPECT_EQ(call("GET", "/api/push/scope?device_token=T4", bob_).body, "{\"chat_notify_scope\":\"\"}\n");
  EXPECT_EQ(PushStore().ChatScopeFor("T4"), "dm");
  // Bob cannot change Alice's device.
  EXPECT_EQ(post(bob_, "/api/push/scope", R"({"device_token":"T4","chat_notify_scope":"all"})").body, kOk);
  EXPECT_EQ(row("T4")[3], "dm");
  EXPECT_EQ(post(alice_, "/api/push/scope", R"({"device_token":"T4","chat_notify_scope":"all"})").body, kOk);
  EXPECT_EQ(call("GET", "/api/push/scope?device_token=T4", alice_).body, "{\"chat_notify_scope\":\"\"}\n");
  auto r = pool().query_row("SELECT chat_notify_scope FROM push_devices WHERE device_token = 'T4'");
  ASSERT_TRUE(r);
  EXPECT_TRUE((*r)[0].is_null());
  for (const char* scope : {"DM", "channel", ""}) {
    auto e = post(alice_, "/api/push/scope", std::string(R"({"device_token":"T4","chat_notify_scope":")") + scope +
                                                 "\"}");
    EXPECT_EQ(e.status, 400) << scope;
    EXPECT_EQ(e.body, "{\"error\":\"chat_notify_scope must be all or dm\"}\n");
  }
  EXPECT_EQ(call("GET", "/api/push/scope", alice_).body, "{\"error\":\"device_token required\"}\n");
  EXPECT_EQ(post(alice_, "/api/push/scope", "[]").body, "{\"error\":\"device_token required\"}\n");
}

TEST_P(PushEndpoints, StoresKeepPlatformsApartAndPrune) {
  ASSERT_TRUE(UpsertPushDevice("u@x.test", "ios", "I1", ""));
  ASSERT_TRUE(UpsertPushDevice("u@x.test", "android", "A1", ""));
  ASSERT_TRUE(UpsertPushDevice("u@x.test", "ios", "I2", ""));
  PushStore apple;
  AndroidPushStore android;
  EXPECT_EQ(*apple.TokensFor("u@x.test"), (std::vector<std::string>{"I1", "I2"}));
  EXPECT_EQ(*android.TokensFor("u@x.test"), std::vector<std::string>{"A1"});
  EXPECT_EQ(apple.AccountChatScope("u@x.test"), "all");  // no settings row
  ASSERT_TRUE(apple.DeletePushToken("I1"));
  EXPECT_EQ(*apple.TokensFor("u@x.test"), std::vector<std::string>{"I2"});
  EXPECT_EQ(apple.ChatScopeFor("missing"), "");
}

MQ_DB_ENGINES(PushEndpoints);

}  // namespace
}  // namespace mq::push
