// The API-key endpoints and the API-key authenticator through real HTTP:
// the whole application on both engines, users signed in against Dovecot.
#include <gtest/gtest.h>

#include "apikeys/apikeys.h"
#include "apikeys/handlers.h"
#include "auth/auth.h"
#include "core/crypto.h"
#include "server/live_app.h"

namespace mq::apikeys {
namespace {

// Starts the whole application with two signed-in users, manages API keys through their sessions,
// and then calls key-protected routes with the keys obtained. SetUp adds a probe route behind the
// application's own key authenticator that echoes the identity a handler would see. The api_keys
// table is read directly where a response cannot show what was stored. The last test needs no
// server: it builds requests in memory and calls extractAPIKey. The two refusals defined here are
// compared in full and, unlike the other JSON bodies compared that way, have no newline at the
// end.
constexpr const char* kRequired =
    R"({"error":"API key required. Use Authorization: Bearer <key> or X-API-Key: <key>"})";
constexpr const char* kInvalid = R"({"error":"Invalid or revoked API key"})";

class APIKeyAPI : public server::testing::LiveApp {
 protected:
  void SetUp() override {
    LiveApp::SetUp();
    // A fatal failure inside the base SetUp returns only from that function, so it has to be asked
    // for here before services and imap are used.
    if (HasFatalFailure()) return;
    // Whom a key-authenticated request acts as, behind the application's own
    // authenticator (the real bot and calendar handlers do not exist yet).
    add_route("/test/whoami", services->APIKeyAuth([](http::Request& req, http::Response& res) {
      json::Map m;
      m["email"] = auth::GetEmail(req);
      m["session"] = auth::GetSessionEmail(req);
      m["admin"] = auth::GetIsAdmin(req);
      // A null pointer means that the request acts under no delegation.
      m["delegated"] = auth::GetDelegation(req) != nullptr;
      http::writeJSON(res, 200, m);
    }));
    alice = imap->user1;  // the first sign-in: an administrator
    bob = imap->user2;
    // Alice has to sign in before bob, because the first user becomes the administrator. Without
    // that, the later check that a key never acts as administrator would prove nothing.
    ta = sign_in(alice, imap->password1);
    tb = sign_in(bob, imap->password2);
    ASSERT_FALSE(ta.empty() || tb.empty());
  }

  // Works with any method, since the endpoint creates a key on GET as well as on POST. A body that
  // cannot be parsed becomes a null value.
  json::Value generate(const std::string& token, std::string_view method, std::string_view body = {}) {
    auto r = as(token, method, "/api/api-keys/generate", body);
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    auto v = json::parse_first(r.body);
    return v ? *v : json::Value();
  }
  json::Value list(const std::string& token) {
    auto r = as(token, "GET", "/api/api-keys/list");
    EXPECT_EQ(r.status, 200) << r.body;
    auto v = json::parse_first(r.body);
    // The marker is a string because null is a valid answer here: it is what a user without live
    // keys gets.
    return v ? (*v)["api_keys"] : json::Value("<unreadable>");
  }

  // The accounts' addresses, followed by their session tokens; an empty token means that the
  // sign-in failed.
  std::string alice, bob, ta, tb;
};

TEST_P(APIKeyAPI, GenerateShowsTheKeyOnceAndStoresOnlyItsHash) {
  auto named = generate(ta, "POST", R"({"name":"ci"})");
  auto by_get = generate(ta, "GET");
  // A body that is not JSON is not refused; the key is made under the default name, just as
  // without a body.
  auto not_json = generate(ta, "POST", "name=ci");
  EXPECT_EQ(named["name"], "ci");
  EXPECT_EQ(by_get["name"], "Default");
  EXPECT_EQ(not_json["name"], "Default");

  const std::string key = named["key"];
  // The 4 characters of the "zqk_" prefix and 64 hexadecimal digits.
  ASSERT_EQ(key.size(), 68u);
  json::Value expected = json::Value::object();
  expected["id"] = named["id"];
  expected["key"] = key;
  expected["message"] = "Save this key securely — it won't be shown again.";
  expected["name"] = "ci";
  expected["prefix"] = key.substr(0, 12);
  expected["success"] = true;
  // Comparing the whole object also catches a field that is missing or added, not just a wrong
  // value.
  EXPECT_EQ(named, expected);

  auto row = pool().query_row("SELECT email, key_hash, key_prefix FROM api_keys WHERE id = ?",
                              {named["id"].get<int64_t>()});
  ASSERT_TRUE(row);
  EXPECT_EQ(row->text(0), alice);
  EXPECT_EQ(row->text(1), crypto::sha256_hex(key));
  EXPECT_EQ(row->text(2), key.substr(0, 12));
  // Looks for the full key in each of these text columns, in case it was stored anywhere in place
  // of its hash or prefix.
  auto plain = pool().query_row("SELECT COUNT(*) FROM api_keys WHERE key_hash = ? OR key_prefix = ? OR name = ?",
                                {key, key, key});
  EXPECT_EQ(plain->int64(0), 0);

  // Newest first; bob has none.
  auto keys = list(ta);
  ASSERT_TRUE(keys.is_array() && keys.size() == 3) << keys;
  // The keys are made in quick succession, so the order must hold even if their creation times are
  // equal.
  EXPECT_EQ(keys[0]["id"], not_json["id"]);
  EXPECT_EQ(keys[1]["id"], by_get["id"]);
  EXPECT_EQ(keys[2]["id"], named["id"]);
  EXPECT_EQ(keys[2]["key_prefix"], key.substr(0, 12));
  // The zero time stands for a key that has not been used yet.
  EXPECT_EQ(keys[2]["last_used_at"], "0001-01-01T00:00:00Z");
  EXPECT_EQ(keys[2]["is_revoked"], false);
  EXPECT_FALSE(keys[2].contains("key"));
  EXPECT_EQ(as(tb, "GET", "/api/api-keys/list").body, "{\"api_keys\":null}\n");
}

TEST_P(APIKeyAPI, RevokeTakesOnlyTheOwnersKeys) {
  auto k = generate(ta, "POST", R"({"name":"ci"})");
  const std::string id = std::to_string(k["id"].get<int64_t>());
  for (const char* bad : {"/api/api-keys/revoke", "/api/api-keys/revoke?id=abc", "/api/api-keys/revoke?id=1x",
                          "/api/api-keys/revoke?id=99999999999999999999"}) {
    // The four forms are a missing id, one without digits, one with a trailing letter, and one of
    // 20 digits that exceeds a 64-bit integer. Each must be refused, not cut down to a usable
    // number.
    auto r = as(ta, "POST", bad);
    EXPECT_EQ(r.status, 400) << bad;
    EXPECT_EQ(r.body, "{\"error\":\"Invalid ID\"}\n") << bad;
  }
  // Revoking another user's key answers success although nothing changes, so the answer does not
  // reveal whose key it is. The list and a request with the key show that it is still live.
  auto foreign = as(tb, "POST", "/api/api-keys/revoke?id=" + id);
  EXPECT_EQ(foreign.status, 200);
  EXPECT_EQ(foreign.body, "{\"success\":true}\n");
  EXPECT_EQ(list(ta).size(), 1u);
  EXPECT_EQ(as(tb, "GET", "/test/whoami", {}, {{"X-API-Key", k["key"]}}).status, 200);

  // A link on another page over plain HTTP (no fetch metadata) carries the
  // cookie: without an Origin or Referer of this server it changes nothing.
  for (const Headers& link : {Headers{{"Referer", "http://evil.example/page"}},
                              Headers{{"Origin", "http://127.0.0.1.evil.example"}}}) {
    // The second header only begins with this server's host, so a comparison by prefix would let
    // it through; the host has to match as a whole.
    auto r = as(ta, "GET", "/api/api-keys/revoke?id=" + id, {}, link);
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(r.body, "{\"error\":\"cross-origin request rejected\"}\n");
  }
  EXPECT_EQ(list(ta).size(), 1u);
  EXPECT_EQ(as(ta, "GET", "/api/api-keys/revoke?id=" + id, {}, {{"Referer", "http://127.0.0.1/settings"}}).status,
            200);
  // Alice's only key is revoked, and revoked keys leave the list, so it is null again.
  EXPECT_TRUE(list(ta).is_null());
  auto refused = call("GET", "/test/whoami", {{"X-API-Key", k["key"]}});
  EXPECT_EQ(refused.status, 401);
  EXPECT_EQ(refused.body, kInvalid);
}

TEST_P(APIKeyAPI, KeyRoutesTakeAKeyAndNeverASession) {
  const std::string key = generate(ta, "POST", R"({"name":"bot"})")["key"];
  auto revoked = generate(ta, "GET");
  ASSERT_EQ(as(ta, "POST", "/api/api-keys/revoke?id=" + std::to_string(revoked["id"].get<int64_t>())).status, 200);

  // The unknown key has the full 68 characters, so it is refused for not being found and not for
  // its shape. A status of 200 means only that the authenticator lets the request pass, and the
  // body is compared for refusals alone.
  struct Case {
    const char* what;
    Headers headers;
    int status;
    std::string body;
  } cases[] = {
      {"no key", {}, 401, kRequired},
      {"a session cookie only", {{"Cookie", "authToken=" + ta}}, 401, kRequired},
      {"unknown key", {{"X-API-Key", "zqk_" + std::string(64, '0')}}, 401, kInvalid},
      {"revoked key", {{"Authorization", "Bearer " + revoked["key"].get<std::string>()}}, 401, kInvalid},
      {"lower-case bearer", {{"Authorization", "bearer " + key}}, 401, kRequired},
      {"bearer without a key", {{"Authorization", "Bearer"}}, 401, kRequired},
      {"X-API-Key", {{"X-API-Key", key}}, 200, ""},
      {"bearer", {{"Authorization", "Bearer " + key}}, 200, ""},
      {"bearer with two spaces", {{"Authorization", "Bearer  " + key}}, 200, ""},
      // The HTTP parser strips the blanks of a field value: on the wire a
      // blank X-API-Key is an empty one, and the bearer key is taken (the
      // rule for a blank value is tested in-process below).
      {"blank X-API-Key beside a good bearer", {{"X-API-Key", "   "}, {"Authorization", "Bearer " + key}}, 200, ""},
      {"X-API-Key wins over a good bearer", {{"X-API-Key", "zqk_x"}, {"Authorization", "Bearer " + key}}, 401,
       kInvalid},
  };
  for (const char* path : {"/test/whoami", "/api/chat/bot/send", "/api/chat/bot/upload", "/api/chat/bot/register",
                           "/api/chat/bot/stream", "/api/chat/bot/events", "/api/chat/bot/messages",
                           "/api/v1/calendar/events"}) {
    for (const auto& c : cases) {
      auto r = call("POST", path, c.headers);
      // A route may answer an empty POST with some other error once the key has been accepted, so
      // anything but 401 counts as passed.
      const bool passed = r.status != 401;
      EXPECT_EQ(passed, c.status == 200) << path << ": " << c.what << " " << r.status << " " << r.body;
      if (!passed) {
        EXPECT_EQ(r.body, c.body) << path << ": " << c.what;
        EXPECT_EQ(r.header("Content-Type"), "application/json") << path << ": " << c.what;
      }
      // A key identifies a single request; neither an accepted nor a refused one may start a
      // session.
      EXPECT_FALSE(r.has("Set-Cookie")) << path << ": " << c.what;
    }
  }

  // The owner, never as administrator, without a delegation, even when the
  // request names another mailbox.
  auto who = call("GET", "/test/whoami?email=" + bob, {{"X-API-Key", key}});
  // Alice is an administrator when signed in, yet her key yields false, and bob's address in the
  // query changes neither the email nor the session identity.
  EXPECT_EQ(who.body, R"({"admin":false,"delegated":false,"email":")" + alice + R"(","session":")" + alice + "\"}\n");

  // The uses are stamped.
  auto keys = list(ta);
  // The revoked key is not listed, which leaves the one that was used above.
  ASSERT_EQ(keys.size(), 1u);
  EXPECT_NE(keys[0]["last_used_at"], "0001-01-01T00:00:00Z");
}

MQ_DB_ENGINES(APIKeyAPI);

// Header values of blanks: the HTTP parser drops surrounding blanks, so
// these requests are built in-process to reach the rule itself.
TEST(ExtractAPIKey, BlankXAPIKeyHidesTheAuthorizationHeader) {
  // An empty result means that no key was found. Blanks and tabs are cut on both sides, so "
  // zqk_a\t" gives "zqk_a", but an X-API-Key of blanks alone still decides the matter and the
  // bearer key beside it is not taken.
  struct Case {
    std::vector<std::pair<std::string, std::string>> headers;
    std::string key;
  } cases[] = {
      {{{"X-API-Key", "   "}, {"Authorization", "Bearer zqk_good"}}, ""},
      {{{"X-API-Key", " zqk_a\t"}}, "zqk_a"},
      {{{"Authorization", "Bearer \tzqk_b "}}, "zqk_b"},
      {{{"Authorization", "Bearer "}}, ""},
      {{{"Authorization", "Basic zqk_c"}}, ""},
  };
  for (const auto& c : cases) {
    http::Request req;
    for (const auto& [k, v] : c.headers) req.mutable_headers().add(k, v);
    EXPECT_EQ(extractAPIKey(req), c.key) << c.headers.front().second;
  }
}

}  // namespace
}  // namespace mq::apikeys
