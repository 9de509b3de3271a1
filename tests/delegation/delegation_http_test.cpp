// The delegation endpoints, the middleware's "read" rule and the permission
// guard through real HTTP: the whole application on both engines, three
// users signed in against Dovecot (two in one domain, one in another).
#include <gtest/gtest.h>

#include <algorithm>

#include "accounts/users.h"
#include "auth/auth.h"
#include "delegation/delegation.h"
#include "delegation/guard.h"
#include "server/live_app.h"

namespace mq::delegation {
namespace {

class DelegationAPI : public server::testing::LiveApp {
 protected:
  void SetUp() override {
    LiveApp::SetUp();
    if (HasFatalFailure()) return;
    // An in-process route guarded for "edit", and one that tells whom a
    // mailbox path acts for: no real endpoint of either kind exists yet.
    add_route("/test/edit", auth::Auth(
                                [](http::Request& req, http::Response& res) {
                                  if (!requireDelegationPerm(res, req, kPermEdit)) return;
                                  json::Map m;
                                  m["acting_for"] = auth::GetEmail(req);
                                  http::writeJSON(res, 200, m);
                                },
                                cfg));
    add_route("/mailbox/", auth::Auth(
                               [](http::Request& req, http::Response& res) {
                                 json::Map m;
                                 m["acting_for"] = auth::GetEmail(req);
                                 http::writeJSON(res, 200, m);
                               },
                               cfg));
    alice = imap->user1;
    bob = imap->user2;
    ta = sign_in(alice, imap->password1);
    tb = sign_in(bob, imap->password2);
    // The mail server takes the local part only: the other domain signs in too.
    td = sign_in(dave, "dave-Secret4");
    ASSERT_FALSE(ta.empty() || tb.empty() || td.empty());
  }

  std::string stored(const std::string& delegator, const std::string& delegate) {
    auto r = HasDelegation(delegator, delegate);
    if (!r) return "<error>";
    return r->has_value() ? json::dump(json::raw(**r)) : "<none>";
  }
  void grant(const std::string& delegator, const std::string& delegate, const char* perms) {
    ASSERT_TRUE(pool().exec(
        "INSERT INTO delegations (delegator_email, delegate_email, permissions) VALUES (?, ?, ?)",
        {delegator, delegate, perms}));
  }
  static std::string body(const std::string& delegate, const char* perms_json) {
    return R"({"delegate_email":")" + delegate + R"(","permissions":)" + perms_json + "}";
  }
  static std::string err(const char* text) { return std::string(R"({"error":")") + text + "\"}\n"; }

  std::string alice, bob, dave = "dave@other.test";
  std::string ta, tb, td;
};

TEST_P(DelegationAPI, CreateUpsertsAndRefusesBadRequests) {
  auto first = as(ta, "POST", "/api/delegates", body(bob, R"(["read","compose","reply"])"));
  ASSERT_EQ(first.status, 201) << first.body;
  EXPECT_EQ(first.header("Content-Type"), "application/json");
  auto id = json::parse_first(first.body)->at("id").get<int64_t>();
  EXPECT_EQ(first.body, R"({"delegate_email":")" + bob + R"(","delegator_email":")" + alice + R"(","id":)" +
                            std::to_string(id) + R"(,"permissions":["read","send","send"]})" + "\n");
  EXPECT_EQ(stored(alice, bob), R"(["read","send","send"])");

  // The same pair again: its permissions are replaced, the row and its id stay.
  auto again = as(ta, "POST", "/api/delegates", body(bob, R"(["edit"])"));
  ASSERT_EQ(again.status, 201) << again.body;
  EXPECT_EQ(json::parse_first(again.body)->at("id").get<int64_t>(), id);
  EXPECT_EQ(stored(alice, bob), R"(["edit"])");
  EXPECT_EQ(count("delegations"), 1);

  // An absent list is an empty one.
  ASSERT_TRUE(accounts::CreateUser("erin@example.test", "Erin", "", false));
  auto bare = as(ta, "POST", "/api/delegates", R"({"delegate_email":"erin@example.test"})");
  EXPECT_EQ(bare.status, 201);
  EXPECT_EQ(stored(alice, "erin@example.test"), "[]");

  struct Case {
    std::string body;
    const char* error;
  } cases[] = {
      {"not json", "Invalid request"},
      {"", "Invalid request"},
      {R"({"delegate_email":5})", "Invalid request"},
      {R"({"delegate_email":"x@example.test","permissions":"read"})", "Invalid request"},
      {"{}", "delegate_email required"},
      {body(alice, "[]"), "Cannot delegate to yourself"},
      {body("nobody@example.test", "[]"), "Delegate not found"},
      {body(dave, R"(["read"])"), "Delegation only allowed within the same domain"},
  };
  for (const auto& c : cases) {
    auto r = as(ta, "POST", "/api/delegates", c.body);
    EXPECT_EQ(r.status, 400) << c.body;
    EXPECT_EQ(r.body, err(c.error)) << c.body;
    EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8");
  }
  EXPECT_EQ(count("delegations"), 2);

  auto patch = as(ta, "PATCH", "/api/delegates", body(bob, "[]"));
  EXPECT_EQ(patch.status, 405);
  EXPECT_FALSE(patch.has("Allow"));
  EXPECT_EQ(patch.body, err("Method not allowed"));
}

TEST_P(DelegationAPI, UpdateAndDeleteWorkOnTheirOwnPairs) {
  ASSERT_EQ(as(ta, "POST", "/api/delegates", body(bob, R"(["read"])")).status, 201);
  auto up = as(ta, "PUT", "/api/delegates", body(bob, R"(["read","reply"])"));
  ASSERT_EQ(up.status, 200) << up.body;
  EXPECT_EQ(up.body, R"({"delegate_email":")" + bob + R"(","delegator_email":")" + alice +
                         R"(","permissions":["read","send"]})" + "\n");
  EXPECT_EQ(stored(alice, bob), R"(["read","send"])");

  // A pair that does not exist: success, and nothing is created.
  auto ghost = as(tb, "PUT", "/api/delegates", body(alice, R"(["read"])"));
  EXPECT_EQ(ghost.status, 200);
  EXPECT_EQ(stored(bob, alice), "<none>");

  EXPECT_EQ(as(ta, "PUT", "/api/delegates", "[1]").body, err("Invalid request"));
  EXPECT_EQ(as(ta, "PUT", "/api/delegates", R"({"permissions":[]})").body, err("delegate_email required"));
  EXPECT_EQ(as(ta, "DELETE", "/api/delegates", "nope").body, err("Invalid request"));
  EXPECT_EQ(as(ta, "DELETE", "/api/delegates", "{}").body, err("delegate_email required"));

  for (int i = 0; i < 2; ++i) {  // the second time the pair is already gone
    auto del = as(ta, "DELETE", "/api/delegates", R"({"delegate_email":")" + bob + "\"}");
    EXPECT_EQ(del.status, 200);
    EXPECT_EQ(del.body, "{\"success\":true}\n");
  }
  EXPECT_EQ(count("delegations"), 0);
}

TEST_P(DelegationAPI, DelegatesActingForTheDelegatorCannotManageDelegations) {
  grant(alice, bob, R"(["read","edit","send"])");
  const std::string named = "/api/delegates?email=" + alice;
  struct Case {
    const char* method;
    const char* error;
  } cases[] = {
      {"POST", "Delegates cannot create delegations"},
      {"PUT", "Delegates cannot update delegations"},
      {"DELETE", "Delegates cannot delete delegations"},
  };
  for (const auto& c : cases) {
    auto r = as(tb, c.method, named, body(bob, R"(["read"])"));
    EXPECT_EQ(r.status, 403) << c.method;
    EXPECT_EQ(r.body, err(c.error)) << c.method;
    // Also when the named mailbox granted nothing.
    auto stranger = as(td, c.method, named, body(dave, "[]"));
    EXPECT_EQ(stranger.status, 403) << c.method;
    EXPECT_EQ(stranger.body, err(c.error)) << c.method;
  }
  EXPECT_EQ(stored(alice, bob), R"(["read","edit","send"])");
  // Naming one's own mailbox is no delegation.
  EXPECT_EQ(as(ta, "POST", "/api/delegates?email=" + alice, body(bob, R"(["read"])")).status, 201);
}

TEST_P(DelegationAPI, ListAccountsAndSwitchRewriteLegacyNames) {
  auto none = as(ta, "GET", "/api/delegates");
  EXPECT_EQ(none.status, 200);
  EXPECT_EQ(none.body, "null\n");
  EXPECT_EQ(as(tb, "GET", "/api/delegates/accounts").body, "null\n");

  grant(alice, bob, R"(["read","compose"])");
  // Switch answers the rewritten list but leaves the row alone.
  auto sw = as(tb, "POST", "/api/delegates/switch", R"({"target_email":")" + alice + "\"}");
  ASSERT_EQ(sw.status, 200) << sw.body;
  EXPECT_EQ(sw.body, R"({"permissions":["read","send"],"target_email":")" + alice + "\"}\n");
  EXPECT_EQ(stored(alice, bob), R"(["read","compose"])");

  // Accounts: the delegators with their display names, lists verbatim.
  auto acc = as(tb, "GET", "/api/delegates/accounts");
  EXPECT_EQ(acc.body, R"([{"email":")" + alice + R"(","displayName":"alice","permissions":["read","compose"]}])" + "\n");

  // Listing writes the rewritten list back.
  auto list = as(ta, "GET", "/api/delegates");
  ASSERT_EQ(list.status, 200);
  auto rows = json::parse_first(list.body);
  ASSERT_TRUE(rows && rows->is_array() && rows->size() == 1) << list.body;
  EXPECT_EQ(json::dump((*rows)[0]["permissions"]), R"(["read","send"])");
  EXPECT_EQ((*rows)[0]["delegator_email"], alice);
  EXPECT_EQ((*rows)[0]["delegate_email"], bob);
  EXPECT_EQ(stored(alice, bob), R"(["read","send"])");
  // The delegate sees the same row from its side.
  EXPECT_EQ(json::parse_first(as(tb, "GET", "/api/delegates").body)->size(), 1u);

  struct Case {
    const std::string* token;
    std::string body;
    int status;
    const char* error;
  } cases[] = {
      {&tb, "x", 400, "Invalid request"},
      {&tb, "{}", 400, "target_email required"},
      {&tb, R"({"target_email":")" + dave + "\"}", 403, "No delegation found"},
      // The direction matters: alice delegated to bob, not the other way.
      {&ta, R"({"target_email":")" + bob + "\"}", 403, "No delegation found"},
  };
  for (const auto& c : cases) {
    auto r = as(*c.token, "POST", "/api/delegates/switch", c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(r.body, err(c.error)) << c.body;
  }
}

TEST_P(DelegationAPI, OnlyReadMakesARequestActForTheDelegatorAndTheGuardChecksTheRest) {
  ASSERT_TRUE(accounts::CreateUser("erin@example.test", "Erin", "", false));
  grant(alice, "erin@example.test", R"(["read"])");
  grant(alice, bob, R"(["edit","send"])");

  // Without "read": the query and the path both leave bob in his own mailbox.
  auto own = json::parse_first(as(tb, "GET", "/api/delegates?email=" + alice).body);
  ASSERT_TRUE(own && own->is_array());
  EXPECT_EQ(own->size(), 1u);  // only the row naming bob, not alice's row for erin
  EXPECT_EQ(as(tb, "GET", "/mailbox/" + alice + "/inbox").body, R"({"acting_for":")" + bob + "\"}\n");
  EXPECT_EQ(as(tb, "GET", "/test/edit?email=" + alice).body, R"({"acting_for":")" + bob + "\"}\n");

  // With "read" only: the delegator's mailbox, but no "edit".
  ASSERT_TRUE(UpdateDelegation(alice, bob, R"(["read"])"));
  auto theirs = json::parse_first(as(tb, "GET", "/api/delegates?email=" + alice).body);
  ASSERT_TRUE(theirs && theirs->is_array());
  EXPECT_EQ(theirs->size(), 2u);
  EXPECT_EQ(as(tb, "GET", "/mailbox/" + alice + "/inbox").body, R"({"acting_for":")" + alice + "\"}\n");
  auto refused = as(tb, "POST", "/test/edit?email=" + alice);
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.header("Content-Type"), "application/json");
  EXPECT_EQ(refused.body, R"({"error":"delegation does not grant permission: edit"})");
  // In his own mailbox the guard lets bob through.
  EXPECT_EQ(as(tb, "POST", "/test/edit").status, 200);

  // Granting "edit" lets the guarded route through for the delegator.
  ASSERT_TRUE(UpdateDelegation(alice, bob, R"(["read","edit"])"));
  auto allowed = as(tb, "POST", "/test/edit?email=" + alice);
  EXPECT_EQ(allowed.status, 200);
  EXPECT_EQ(allowed.body, R"({"acting_for":")" + alice + "\"}\n");
}

TEST_P(DelegationAPI, AddressesInAnotherCaseMatchOnlyThroughTheMariaDbCollation) {
  // Only the local part: domains are compared exactly by the same-domain rule.
  std::string upper = bob;
  std::transform(upper.begin(), upper.begin() + upper.find('@'), upper.begin(), ::toupper);
  auto r = as(ta, "POST", "/api/delegates", body(upper, R"(["read"])"));
  if (is_sqlite()) {
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, err("Delegate not found"));
    return;
  }
  ASSERT_EQ(r.status, 201) << r.body;
  // The row holds the address as typed; bob finds it all the same.
  auto acc = json::parse_first(as(tb, "GET", "/api/delegates/accounts").body);
  ASSERT_TRUE(acc && acc->is_array() && acc->size() == 1);
  EXPECT_EQ((*acc)[0]["email"], alice);
  EXPECT_EQ(as(tb, "GET", "/mailbox/" + alice + "/inbox").body, R"({"acting_for":")" + alice + "\"}\n");
}

MQ_DB_ENGINES(DelegationAPI);

}  // namespace
}  // namespace mq::delegation
