// The Apple and Android senders against loopback fakes of the two push
// services (tests/push/fake_push.js): the real services cannot be reached
// from here. The fakes check every token signature with the test key
// pair's public keys and record what they received.
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <atomic>
#include <fstream>
#include <latch>
#include <thread>
#include <set>

#include "apns/apns.h"
#include "core/json.h"
#include "core/log.h"
#include "fcm/fcm.h"
#include "http/client.h"
#include "keys.h"
#include "push/queue.h"
#include "support/server_process.h"
#include "support/services.h"

namespace mq::push {
namespace {

using namespace std::chrono_literals;
using test::TestKeys;

// An in-memory device store.
class MemoryStore : public DeviceStore {
 public:
  // An account with no entry answers "all", the scope under which ChatScopesOnBothSenders sees
  // both channel and dm pushes delivered, so tests that ignore scopes need no setup.
  std::string AccountChatScope(std::string_view email) override {
    std::lock_guard lk(mu);
    return account_scope.count(std::string(email)) ? account_scope[std::string(email)] : "all";
  }
  // The empty string means the device has no scope of its own, and the account's scope then
  // decides. In ChatScopesOnBothSenders "own-none" follows the account while "own-dm" keeps its
  // own value.
  std::string ChatScopeFor(std::string_view token) override {
    std::lock_guard lk(mu);
    return scope.count(std::string(token)) ? scope[std::string(token)] : "";
  }
  // The token is recorded whether or not an account holds it, then erased from the lists of all
  // accounts. A later send therefore no longer reaches a pruned device, which the second rounds of
  // the status tests count on.
  Status DeletePushToken(std::string_view token) override {
    std::lock_guard lk(mu);
    deleted.push_back(std::string(token));
    for (auto& [_, list] : tokens) std::erase(list, std::string(token));
    return ok();
  }
  // The result is a copy made under the lock, so a sender can walk its list while DeletePushToken
  // changes the stored one. An unknown address gets an empty list, which operator[] also adds to
  // the map.
  Result<std::vector<std::string>> TokensFor(std::string_view email) override {
    std::lock_guard lk(mu);
    return tokens[std::string(email)];
  }
  // Each store method takes this lock and releases it on return. Tests touch the maps directly
  // without it, so they must do so before background pushes start or between direct sends.
  std::mutex mu;
  std::map<std::string, std::vector<std::string>> tokens;
  // The first map is keyed by device token, the second by account address.
  std::map<std::string, std::string> scope, account_scope;
  // Kept in order of deletion with repeats, so comparing the whole vector also catches a second or
  // an unwanted prune.
  std::vector<std::string> deleted;
};

// Every test starts its own fake process, temporary directory and clock. The fake's log therefore
// begins empty and its access tokens begin at "access-1", and the tests rely on both when they use
// fixed counts and indexes. Senders are built by apple() or android(), told how to be answered
// through answer(), and checked through received().
class PushSenders : public ::testing::Test {
 protected:
  void SetUp() override {
    auto ca = mq::test::required_env("MQ_TEST_CA_FILE");
    auto cert = mq::test::required_env("MQ_TEST_SERVER_CERT");
    auto key = mq::test::required_env("MQ_TEST_SERVER_KEY");
    // A fatal failure here ends SetUp, but GoogleTest still calls TearDown, which is why that
    // method checks fake_ before stopping it.
    ASSERT_TRUE(ca && cert && key);
    const auto& k = TestKeys::get();
    ec_pub_ = test::write(dir_ / "ec.pub", k.ec_public);
    rsa_pub_ = test::write(dir_ / "rsa.pub", k.rsa_public);
    // The public key files are passed as arguments, so they have to be written before the process
    // starts.
    fake_ = std::make_unique<mq::test::ServerProcess>(
        "/usr/bin/env", dir_.path().string(), std::vector<std::string>{},
        std::vector<std::string>{"node", MQ_FAKE_PUSH, *cert, *key, ec_pub_, rsa_pub_});
    // Waiting for this line keeps a test from connecting before the fake listens. A line such as
    // "ports 40001 40002" gives apns_port_ 40001 and http_port_ 40002.
    std::string line = fake_->read_line(30s);
    ASSERT_TRUE(line.starts_with("ports ")) << "fake push services did not start: " << line;
    std::sscanf(line.c_str(), "ports %hu %hu", &apns_port_, &http_port_);
    // The old value is copied into old_cert_ because the pointer from getenv may become invalid
    // once setenv changes the variable. The variable is OpenSSL's override for its default CA
    // file, so it must name the test CA before a sender opens a TLS connection to the fake.
    const char* old = std::getenv("SSL_CERT_FILE");
    if (old) old_cert_ = old;
    ::setenv("SSL_CERT_FILE", ca->c_str(), 1);
    // A fixed start time makes the signed claims predictable: "iat" is exactly 1800000000 until a
    // test advances the clock.
    clock_ = std::make_shared<FakeClock>(Time::from_unix(1800000000));
  }
  void TearDown() override {
    if (old_cert_.empty()) ::unsetenv("SSL_CERT_FILE");
    else ::setenv("SSL_CERT_FILE", old_cert_.c_str(), 1);
    // The fake is asked to end with SIGTERM. A SetUp that failed early leaves the pointer null.
    if (fake_) fake_->stop(SIGTERM, 10s);
  }

  // Sets the fake's replies. Under "apns" and "fcm" the object maps a token to a status and a
  // body, while "oauth" holds one such pair directly. Each call replaces the earlier set, so an
  // empty object brings back the normal 200 replies. The assertion only leaves this helper, and
  // the calling test goes on.
  void answer(const json::Value& v) {
    auto r = mq::test::fetch(http_port_, "POST", "/_control/set", {{"Content-Type", "application/json"}}, v.dump());
    ASSERT_TRUE(r && r->status == 200);
  }
  // The log covers the whole test and is not emptied by reading, so sizes add up over several
  // sends and earlier indexes stay valid. A failed fetch is reported and yields an empty object
  // instead of dereferencing a missing response.
  json::Value received() {
    auto r = mq::test::fetch(http_port_, "GET", "/_control/log");
    EXPECT_TRUE(r && r->status == 200);
    return r ? json::Value::parse(r->body) : json::Value::object();
  }

  // Writes the PKCS#8 key and points the sender at the fake through the explicit host, which takes
  // the place of the one "production" would select. The result is null if construction fails, so
  // callers assert on it before use.
  std::shared_ptr<apns::Sender> apple(std::shared_ptr<MemoryStore> store) {
    auto path = test::write(dir_ / "AuthKey.p8", TestKeys::get().ec_pkcs8);
    auto s = apns::Sender::NewSender(path, "KEY123", "TEAM456", "com.example.mail", "production",
                                     "localhost:" + std::to_string(apns_port_), clock_);
    EXPECT_TRUE(s) << s.error().message();
    if (!s) return nullptr;
    (*s)->SetDevices(store);
    return *s;
  }

  std::string service_key(const std::string& pem, bool with_email = true) {
    json::Value v = json::Value::object();
    v["type"] = "service_account";
    v["project_id"] = "demo-project";
    v["private_key"] = pem;
    if (with_email) v["client_email"] = "pusher@demo-project.example";
    return test::write(dir_ / "service.json", v.dump());
  }

  // The token exchange and the messages both go to the fake's plain HTTP port, which also serves
  // the control routes. As with apple(), a null result has to be checked by the caller.
  std::shared_ptr<fcm::Sender> android(std::shared_ptr<MemoryStore> store, const std::string& pem) {
    auto s = fcm::Sender::NewSender(service_key(pem), oauth_url(), "http://127.0.0.1:" + std::to_string(http_port_),
                                    clock_);
    EXPECT_TRUE(s) << s.error().message();
    if (!s) return nullptr;
    (*s)->SetDevices(store);
    return *s;
  }
  // Also the expected "aud" claim of the signed assertion, so the sender's address and the check
  // cannot drift apart.
  std::string oauth_url() const { return "http://127.0.0.1:" + std::to_string(http_port_) + "/token"; }

  // Declared before fake_ and so destroyed after it, which keeps the process's working directory
  // and key files in place while the process object exists.
  mq::test::TempDir dir_;
  std::unique_ptr<mq::test::ServerProcess> fake_;
  std::string ec_pub_, rsa_pub_, old_cert_;
  uint16_t apns_port_ = 0, http_port_ = 0;
  // Shared with the senders, so advance() ages their cached tokens and back-off periods without
  // real waiting.
  std::shared_ptr<FakeClock> clock_;
};

TEST_F(PushSenders, AppleRequestShapeOverHttp2) {
  auto store = std::make_shared<MemoryStore>();
  const std::string token = "a1b2c3d4e5f60718293a4b5c6d7e8f90";
  // The second token would climb out of /3/device/ and add a query if it were pasted in raw. Its
  // dots must be escaped as well as its slashes, or ".." segments could be resolved along the way.
  store->tokens["u@x.test"] = {token, "dead/../../../3/other?x=1"};
  auto s = apple(store);
  ASSERT_TRUE(s);
  // Longer than the 64 bytes APNs allows for a collapse id, so the sender has to cut it: 80
  // characters go in and 64 arrive.
  std::string collapse(80, 'c');
  // A badge of -1 leaves "badge" out of the body, and true adds the default sound. The next test
  // passes 3 and false and gets the opposite.
  s->sendToUser("u@x.test", "Alice", "Lunch?", "/mailbox/u@x.test/inbox/7", collapse, -1, true);
  auto log = received()["apns"];
  ASSERT_EQ(log.size(), 2u) << log.dump();
  const auto& r = log[0];
  EXPECT_EQ(r["method"], "POST");
  EXPECT_EQ(r["path"], "/3/device/" + token);
  // APNs accepts provider requests over HTTP/2 only, so falling back to 1.1 would be a failure.
  EXPECT_EQ(r["version"], "2");
  EXPECT_TRUE(r["authorization"].get<std::string>().starts_with("bearer ")) << r.dump();
  ASSERT_FALSE(r["jwt"].is_null()) << "signature did not verify";
  // Header and claims are compared as exact text, so key order and the absence of spaces matter,
  // not just the values.
  EXPECT_EQ(r["jwt"]["header"], R"({"alg":"ES256","kid":"KEY123"})");
  EXPECT_EQ(r["jwt"]["claims"], R"({"iat":1800000000,"iss":"TEAM456"})");
  EXPECT_EQ(r["topic"], "com.example.mail");
  EXPECT_EQ(r["collapse"], std::string(64, 'c'));
  EXPECT_EQ(r["priority"], "10");
  EXPECT_EQ(r["contentType"], "application/json");
  EXPECT_EQ(r["body"], R"({"aps":{"alert":{"title":"Alice","body":"Lunch?"},"sound":"default"},)"
                       R"("zq_url":"/mailbox/u@x.test/inbox/7"})");
  // A token holding path characters stays one segment of /3/device/.
  EXPECT_EQ(log[1]["path"], "/3/device/dead%2F%2E%2E%2F%2E%2E%2F%2E%2E%2F3%2Fother%3Fx%3D1");
  // The fake unescapes the segment again, which shows that the encoding loses nothing and the
  // service sees the stored token.
  EXPECT_EQ(log[1]["token"], "dead/../../../3/other?x=1");
}

TEST_F(PushSenders, AppleProviderTokenReusedFor50Minutes) {
  auto store = std::make_shared<MemoryStore>();
  store->tokens["u@x.test"] = {"tok-1"};
  auto s = apple(store);
  ASSERT_TRUE(s);
  s->sendToUser("u@x.test", "t", "b", "", "", 3, false);
  // One second short of the 50 minutes, so the second send must reuse the token. The two seconds
  // added after it bring the age to 50:01, and the third send signs a new one.
  clock_->advance(49min + 59s);
  s->sendToUser("u@x.test", "t", "b", "", "", 3, false);
  clock_->advance(2s);
  s->sendToUser("u@x.test", "t", "b", "", "", 3, false);
  auto log = received()["apns"];
  ASSERT_EQ(log.size(), 3u);
  // ECDSA signatures normally contain a random value, so equal headers mean the stored token was
  // sent again, not that the same claims were signed twice.
  EXPECT_EQ(log[0]["authorization"], log[1]["authorization"]);
  EXPECT_NE(log[1]["authorization"], log[2]["authorization"]);
  // The new issue time is 1800000000 + 2999 + 2 = 1800003001, the moment of the third send.
  EXPECT_EQ(log[2]["jwt"]["claims"], R"({"iat":1800003001,"iss":"TEAM456"})");
  EXPECT_EQ(log[0]["body"], R"({"aps":{"alert":{"title":"t","body":"b"},"badge":3}})");
  // An empty collapse id omits the header altogether instead of sending it blank.
  EXPECT_TRUE(log[0]["collapse"].is_null());
}

TEST_F(PushSenders, AppleStatuses) {
  auto store = std::make_shared<MemoryStore>();
  // The lengths matter for the log checks below. Tokens over 12 characters are shortened to their
  // first 8 and last 4, while "odd" is printed whole.
  const std::string gone = "0123456789abcdef0123gone", busy = "busy-token-00000001", odd = "odd";
  const std::string fine = "fine-token-000000002";
  store->tokens["u@x.test"] = {gone, busy, odd, fine};
  auto s = apple(store);
  ASSERT_TRUE(s);
  json::Value a = json::Value::object();
  a["apns"][gone] = {410, "{\"reason\":\"Unregistered\"}"};
  a["apns"][busy] = {429, ""};
  // The reply is longer than the log keeps. The expected line has exactly 300 characters between
  // "for odd: " and the newline, so a longer or shorter cut would not match.
  a["apns"][odd] = {400, std::string(500, 'x')};
  answer(a);
  log::Capture logs;
  s->sendToUser("u@x.test", "t", "b", "", "mail", -1, true);
  // Of the three error replies only the 410 removes a device. The 429 and the 400 leave theirs
  // registered.
  EXPECT_EQ(store->deleted, std::vector<std::string>{gone});
  EXPECT_TRUE(logs.contains("[apns] pruned unregistered token 01234567\u2026gone")) << logs.text();
  EXPECT_TRUE(logs.contains("[apns] 429 for token busy-tok\u20260001 \u2014 backing off")) << logs.text();
  EXPECT_TRUE(logs.contains("[apns] unexpected status 400 for odd: " + std::string(300, 'x') + "\n"))
      << logs.text();
  // All four devices were tried, so an error for one does not stop the loop over the rest.
  EXPECT_EQ(received()["apns"].size(), 4u);

  // The busy device is skipped for 60 s; the others still get pushes.
  answer(json::Value::object());
  // Still inside the back-off. The pruned device is gone and the busy one is skipped, so two
  // requests join the first four.
  clock_->advance(59s);
  s->sendToUser("u@x.test", "t", "b", "", "mail", -1, true);
  auto log = received()["apns"];
  ASSERT_EQ(log.size(), 6u);
  EXPECT_EQ(log[4]["token"], odd);
  EXPECT_EQ(log[5]["token"], fine);
  // Now 61 s after the 429, so the busy device is tried again and three requests bring the total
  // to nine.
  clock_->advance(2s);
  s->sendToUser("u@x.test", "t", "b", "", "mail", -1, true);
  log = received()["apns"];
  ASSERT_EQ(log.size(), 9u);
  EXPECT_EQ(log[6]["token"], busy);  // answered 200 now: the back-off is cleared
}

TEST_F(PushSenders, AndroidTokenExchangeAndMessage) {
  // Both PEM forms of the same RSA key have to work. Each round builds a new sender, so nothing
  // cached by the first can hide a failure of the second.
  for (const std::string& pem : {TestKeys::get().rsa_pkcs1, TestKeys::get().rsa_pkcs8}) {
    auto store = std::make_shared<MemoryStore>();
    store->tokens["u@x.test"] = {"droid-1"};
    auto s = android(store, pem);
    ASSERT_TRUE(s);
    s->sendToUser("u@x.test", "Alice", "Lunch?", "/mailbox/u@x.test/inbox/7", "mail", true);
  }
  auto log = received();
  // One exchange per sender, because the access token is cached in the sender and not shared
  // between them.
  ASSERT_EQ(log["oauth"].size(), 2u) << log.dump();
  const auto& o = log["oauth"][0];
  EXPECT_EQ(o["contentType"], "application/x-www-form-urlencoded");
  EXPECT_EQ(o["grant"], "urn:ietf:params:oauth:grant-type:jwt-bearer");
  // Checks the raw form body, where the colons of the grant type must be percent-encoded. The
  // "grant" field above holds the decoded value.
  EXPECT_TRUE(o["body"].get<std::string>().starts_with(
      "grant_type=urn%3Aietf%3Aparams%3Aoauth%3Agrant-type%3Ajwt-bearer&assertion="));
  ASSERT_FALSE(o["jwt"].is_null()) << "assertion signature did not verify";
  EXPECT_EQ(o["jwt"]["header"], R"({"alg":"RS256","typ":"JWT"})");
  // The assertion is valid for one hour: 1800000000 + 3600 = 1800003600. The audience is the token
  // address itself.
  EXPECT_EQ(o["jwt"]["claims"], R"({"aud":")" + oauth_url() +
                                    R"(","exp":1800003600,"iat":1800000000,"iss":"pusher@demo-project.example",)"
                                    R"("scope":"https://www.googleapis.com/auth/firebase.messaging"})");
  ASSERT_EQ(log["fcm"].size(), 2u);
  const auto& m = log["fcm"][0];
  EXPECT_EQ(m["project"], "demo-project");
  EXPECT_EQ(m["authorization"], "Bearer access-1");
  EXPECT_EQ(m["contentType"], "application/json");
  // The single tag argument appears three times, as collapse key, notification tag and "zq_tag".
  // The final true becomes "default_sound".
  EXPECT_EQ(m["body"], R"({"message":{"token":"droid-1","notification":{"title":"Alice","body":"Lunch?"},)"
                       R"("android":{"collapse_key":"mail","notification":{"channel_id":"mailquill_suite_events",)"
                       R"("tag":"mail","default_sound":true}},"data":{"zq_url":"/mailbox/u@x.test/inbox/7",)"
                       R"("zq_tag":"mail"}}})");
}

TEST_F(PushSenders, AndroidAccessTokenReusedFor55Minutes) {
  auto store = std::make_shared<MemoryStore>();
  store->tokens["u@x.test"] = {"droid-1"};
  auto s = android(store, TestKeys::get().rsa_pkcs1);
  ASSERT_TRUE(s);
  s->sendToUser("u@x.test", "t", "b", "", "", false);
  // At 54:59 the access token is still reused, and at 55:01 it is replaced. Three messages thus
  // need two exchanges, which the fake answers with "access-1" and "access-2".
  clock_->advance(54min + 59s);
  s->sendToUser("u@x.test", "t", "b", "", "", false);
  clock_->advance(2s);
  s->sendToUser("u@x.test", "t", "b", "", "", false);
  auto log = received();
  EXPECT_EQ(log["oauth"].size(), 2u);
  ASSERT_EQ(log["fcm"].size(), 3u);
  EXPECT_EQ(log["fcm"][1]["authorization"], "Bearer access-1");
  EXPECT_EQ(log["fcm"][2]["authorization"], "Bearer access-2");
  // No URL and no tag: no data, no collapse key, no tag.
  EXPECT_EQ(log["fcm"][0]["body"], R"({"message":{"token":"droid-1","notification":{"title":"t","body":"b"},)"
                                   R"("android":{"notification":{"channel_id":"mailquill_suite_events",)"
                                   R"("default_sound":false}}}})");
}

TEST_F(PushSenders, AndroidStatuses) {
  auto store = std::make_shared<MemoryStore>();
  const std::string gone404 = "gone-404-token-0001", unreg = "unregistered-0002", bad = "bad-request-0003";
  const std::string busy = "busy-429-token-0004", down = "down-503-token-0005";
  store->tokens["u@x.test"] = {gone404, unreg, bad, busy, down};
  auto s = android(store, TestKeys::get().rsa_pkcs8);
  ASSERT_TRUE(s);
  json::Value a = json::Value::object();
  a["fcm"][gone404] = {404, "{}"};
  // FCM can report a dead token with a 400 too, so the sender has to look at the error code in the
  // body. The next device also gets a 400, but with another reason, and must be kept.
  a["fcm"][unreg] = {400, R"({"error":{"details":[{"errorCode":"UNREGISTERED"}]}})"};
  a["fcm"][bad] = {400, R"({"error":{"status":"INVALID_ARGUMENT"}})"};
  a["fcm"][busy] = {429, ""};
  a["fcm"][down] = {503, ""};
  answer(a);
  log::Capture logs;
  s->sendToUser("u@x.test", "t", "b", "", "mail", true);
  // Both forms of "unregistered" prune, in the order in which the tokens are stored.
  EXPECT_EQ(store->deleted, (std::vector<std::string>{gone404, unreg}));
  EXPECT_TRUE(logs.contains("[fcm] pruned unregistered token gone-404\u20260001")) << logs.text();
  EXPECT_TRUE(logs.contains("[fcm] unexpected status 400 for bad-requ\u20260003: "
                            R"({"error":{"status":"INVALID_ARGUMENT"}})"))
      << logs.text();
  EXPECT_TRUE(logs.contains("[fcm] 429 for token busy-429\u20260004 \u2014 backing off"));
  EXPECT_TRUE(logs.contains("[fcm] 503 for token down-503\u20260005 \u2014 backing off"));
  // Both the 429 and the 503 device are still backing off after 30 s. With two tokens pruned, one
  // device is left to send to: 5 + 1 = 6.
  clock_->advance(30s);
  s->sendToUser("u@x.test", "t", "b", "", "mail", true);
  auto log = received()["fcm"];
  ASSERT_EQ(log.size(), 6u);  // only the 400 device again
  // An FCM message carries its device token in the body and not in the path, so the body is
  // searched.
  EXPECT_NE(log[5]["body"].get<std::string>().find(bad), std::string::npos);
}

TEST_F(PushSenders, AndroidRefusedTokenExchangeIsLogged) {
  auto store = std::make_shared<MemoryStore>();
  store->tokens["u@x.test"] = {"droid-1"};
  auto s = android(store, TestKeys::get().rsa_pkcs1);
  ASSERT_TRUE(s);
  json::Value a = json::Value::object();
  // This pair sits directly under "oauth", since the exchange concerns no single device. The 400
  // characters are cut to 300 in the log line.
  a["oauth"] = {401, std::string(400, 'z')};
  answer(a);
  log::Capture logs;
  s->sendToUser("u@x.test", "t", "b", "", "mail", true);
  EXPECT_TRUE(logs.contains("[fcm] oauth token: oauth token exchange: 401 " + std::string(300, 'z') + "\n"))
      << logs.text();
  // Without an access token no message request may be attempted.
  EXPECT_EQ(received()["fcm"].size(), 0u);
}

TEST_F(PushSenders, ChatScopesOnBothSenders) {
  auto store = std::make_shared<MemoryStore>();
  store->tokens["u@x.test"] = {"own-dm", "own-none"};
  // Expected per service: the first channel push skips "own-dm" and reaches "own-none" through the
  // account's "all". The dm push reaches both. After the account changes to "dm", the last channel
  // push reaches neither. That makes three requests in all.
  store->scope["own-dm"] = "dm";
  store->account_scope["u@x.test"] = "all";
  auto a = apple(store);
  auto f = android(store, TestKeys::get().rsa_pkcs1);
  ASSERT_TRUE(a && f);
  a->sendToUserScoped("u@x.test", "channel", "Bob \u00b7 #general", "hi", "/chat?conv=7", "chat-7", -1, true);
  f->sendToUserScoped("u@x.test", "channel", "Bob \u00b7 #general", "hi", "/chat?conv=7", "chat-7", true);
  a->sendToUserScoped("u@x.test", "dm", "Bob", "hi", "/chat?conv=8", "chat-8", -1, true);
  f->sendToUserScoped("u@x.test", "dm", "Bob", "hi", "/chat?conv=8", "chat-8", true);
  // Changed while the same senders stay in use, so a sender that remembered the account scope from
  // an earlier push would fail here.
  store->account_scope["u@x.test"] = "dm";
  a->sendToUserScoped("u@x.test", "channel", "x", "y", "", "chat-9", -1, true);
  f->sendToUserScoped("u@x.test", "channel", "x", "y", "", "chat-9", true);
  auto log = received();
  std::vector<std::string> apple_tokens, android_bodies;
  for (auto& r : log["apns"]) apple_tokens.push_back(r["token"]);
  EXPECT_EQ(apple_tokens, (std::vector<std::string>{"own-none", "own-dm", "own-none"}));
  ASSERT_EQ(log["fcm"].size(), 3u);
  EXPECT_NE(log["fcm"][0]["body"].get<std::string>().find("own-none"), std::string::npos);
  EXPECT_NE(log["fcm"][1]["body"].get<std::string>().find("own-dm"), std::string::npos);
}

TEST_F(PushSenders, NotifyEntryPointsRunAsTrackedTasks) {
  auto store = std::make_shared<MemoryStore>();
  store->tokens["u@x.test"] = {"ios-1"};
  // Installs the sender the free Notify functions use for the whole process, so it has to be
  // removed again before the test ends.
  apns::Install(apple(store));
  fcm::Install(nullptr);
  apns::NotifyNewMail("u@x.test", "Quarterly report", "", 42);
  apns::NotifyChat("u@x.test", "Bob", "Bob", "see you", 7, 0, "dm");
  apns::NotifyChat("u@x.test", "Bob", "general", "see you", 7, 42, "channel");
  fcm::NotifyNewMail("u@x.test", "ignored", "", 1);  // no Android sender: nothing
  // The Notify functions return before their requests are done, so the log is complete only after
  // this wait.
  ASSERT_TRUE(Tasks().wait_idle(30s));
  apns::Install(nullptr);
  auto log = received()["apns"];
  ASSERT_EQ(log.size(), 3u);
  // Background pushes may arrive in any order, so they are compared without order. Multisets also
  // keep the count, which matters because "chat-7" is expected twice.
  std::multiset<std::string> bodies, collapses;
  for (auto& r : log) {
    bodies.insert(r["body"].get<std::string>());
    collapses.insert(r["collapse"].get<std::string>());
  }
  EXPECT_EQ(collapses, (std::multiset<std::string>{"chat-7", "chat-7", "mail"}));
  // With an empty title the mail push falls back to "MailQuill".
  EXPECT_TRUE(bodies.count(R"({"aps":{"alert":{"title":"MailQuill","body":"Quarterly report"},"sound":"default"},)"
                           R"("zq_url":"/mailbox/u@x.test/inbox/42"})"));
  EXPECT_TRUE(bodies.count(R"({"aps":{"alert":{"title":"Bob","body":"see you"},"sound":"default"},)"
                           R"("zq_url":"/chat?conv=7"})"));
  EXPECT_TRUE(bodies.count("{\"aps\":{\"alert\":{\"title\":\"Bob \u00b7 #general\",\"body\":\"see you\"},"
                           R"("sound":"default"},"zq_url":"/chat?conv=7\u0026thread=42"})"));
}

// ---- start-up ----

struct EnvGuard {
  std::vector<std::string> names;
  // Cleared at the start so that settings from the surrounding environment cannot affect the
  // expected lines.
  explicit EnvGuard(std::vector<std::string> n) : names(std::move(n)) {
    for (auto& x : names) ::unsetenv(x.c_str());
  }
  // Runs on an early return from a failed assertion too. It leaves the variables unset and does
  // not bring back earlier values.
  ~EnvGuard() {
    for (auto& x : names) ::unsetenv(x.c_str());
  }
};

// One walk through the start-up states, where each step changes a few variables and keeps the
// rest. The steps depend on their order: for example, the key id and team id set early serve every
// later Apple case.
TEST(PushConfigure, StartUpLines) {
  mq::test::TempDir dir;
  const auto& k = TestKeys::get();
  EnvGuard env({"APNS_KEY_PATH", "APNS_KEY_ID", "APNS_TEAM_ID", "APNS_TOPIC", "APNS_ENV", "APNS_HOST",
                "FCM_KEY_PATH", "FCM_OAUTH_URL", "FCM_BASE_URL"});
  // Both senders are removed first, so what Installed() reports afterwards comes from this run
  // alone. The capture is local, so each returned text holds only the lines of its own call.
  auto configure = [] {
    log::Capture logs;
    apns::Install(nullptr);
    fcm::Install(nullptr);
    apns::Configure();
    fcm::Configure();
    return logs.text();
  };
  std::string out = configure();
  EXPECT_NE(out.find("[apns] disabled: no APNS_KEY_PATH configured"), std::string::npos);
  EXPECT_NE(out.find("[fcm] disabled: no FCM_KEY_PATH configured"), std::string::npos);

  ::setenv("APNS_KEY_PATH", test::write(dir / "k.p8", k.ec_pkcs8).c_str(), 1);
  ::setenv("APNS_KEY_ID", "K", 1);
  ::setenv("APNS_TEAM_ID", "T", 1);
  json::Value sa = json::Value::object();
  // "client_email" is left out on purpose to reach the missing-field message. On the Apple side
  // the topic plays the same part.
  sa["project_id"] = "p";
  sa["private_key"] = k.rsa_pkcs8;
  ::setenv("FCM_KEY_PATH", test::write(dir / "sa.json", sa.dump()).c_str(), 1);
  out = configure();
  EXPECT_NE(out.find("[apns] disabled: apns: key path, key id, team id and topic are all required "
                     "(push will not be sent)"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("[fcm] disabled: fcm: key json missing project_id/private_key/client_email "
                     "(android push will not be sent)"),
            std::string::npos)
      << out;
  EXPECT_FALSE(apns::Installed());
  EXPECT_FALSE(fcm::Installed());

  ::setenv("APNS_TOPIC", "com.example", 1);
  ::setenv("APNS_KEY_PATH", test::write(dir / "rsa.p8", k.rsa_pkcs8).c_str(), 1);
  sa["client_email"] = "a@p.example";
  // The key types are swapped between the services. Both files are well-formed PKCS#8, so the
  // refusal has to come from the check of the key type.
  sa["private_key"] = k.ec_pkcs8;
  ::setenv("FCM_KEY_PATH", test::write(dir / "sa.json", sa.dump()).c_str(), 1);
  out = configure();
  EXPECT_NE(out.find("[apns] disabled: apns: key is not ECDSA (Apple .p8 keys are ES256) (push will not be sent)"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("[fcm] disabled: fcm: parse private key: private key is not RSA"), std::string::npos) << out;

  ::setenv("APNS_KEY_PATH", test::write(dir / "sec1.p8", k.ec_sec1).c_str(), 1);
  out = configure();
  // Only the prefix is compared, as the parser's own error text follows it. Apple keys must be
  // PKCS#8, so the SEC1 form of a good key is refused, while the Android side accepts PKCS#1 in
  // the next step.
  EXPECT_NE(out.find("[apns] disabled: apns: parse pkcs8: "), std::string::npos) << out;

  ::setenv("APNS_KEY_PATH", test::write(dir / "ok.p8", k.ec_pkcs8).c_str(), 1);
  ::setenv("APNS_ENV", "Sandbox", 1);
  sa["private_key"] = k.rsa_pkcs1;
  ::setenv("FCM_KEY_PATH", test::write(dir / "sa.json", sa.dump()).c_str(), 1);
  out = configure();
  // "Sandbox" with a capital counts as production. The value is matched exactly, and only the
  // lower-case form set further down selects the sandbox host.
  EXPECT_NE(out.find("[apns] enabled: topic=com.example env=production"), std::string::npos) << out;
  EXPECT_NE(out.find("[fcm] enabled: project=p account=a@p.example"), std::string::npos) << out;
  ASSERT_TRUE(apns::Installed());
  EXPECT_EQ(apns::Installed()->host(), apns::kProductionHost);
  ::setenv("APNS_ENV", "sandbox", 1);
  configure();
  EXPECT_EQ(apns::Installed()->host(), apns::kSandboxHost);
  ::setenv("APNS_HOST", "127.0.0.1:9", 1);
  configure();
  // An explicit host wins over APNS_ENV, which is still "sandbox" here.
  EXPECT_EQ(apns::Installed()->host(), "127.0.0.1:9");
  apns::Install(nullptr);
  fcm::Install(nullptr);
}

TEST(PushTexts, TokensTitlesAndAddresses) {
  // Twelve characters are the longest token shown whole. At thirteen the middle is dropped:
  // "0123456789abc" keeps "01234567" and "9abc".
  EXPECT_EQ(ShortToken("0123456789ab"), "0123456789ab");
  EXPECT_EQ(ShortToken("0123456789abc"), "01234567\u20269abc");
  // A chat name that is empty or equal to the sender's is treated as a direct chat, so the title
  // is not doubled.
  EXPECT_EQ(ChatTitle("Bob", "Bob"), "Bob");
  EXPECT_EQ(ChatTitle("Bob", ""), "Bob");
  EXPECT_EQ(ChatTitle("Bob", "general"), "Bob \u00b7 #general");
  EXPECT_EQ(ChatURL(7, 0), "/chat?conv=7");
  // The "&" is plain here and is escaped only when the address is written into a JSON body.
  EXPECT_EQ(ChatURL(7, 42), "/chat?conv=7&thread=42");
  EXPECT_EQ(MailTitle(""), "MailQuill");
  EXPECT_EQ(json::dump(fcm::fcmMessage("t", "a", "b", "", std::string(70, 'g'), false)["android"]["collapse_key"]),
            "\"" + std::string(64, 'g') + "\"");
}

// ---- the bounded push queue ----

// The number of threads of this process.
int process_threads() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("Threads:")) return std::stoi(line.substr(8));
  }
  return -1;
}

TEST(PushQueue, AFullQueueDropsAndLogsAtMostOnceAMinute) {
  TaskRunner tasks;
  auto clock = std::make_shared<FakeClock>(Time::from_unix(1800000000));
  // Room for two waiting pushes and one worker, so with the worker blocked the fourth offer is the
  // first to be refused.
  Queue q(tasks, 2, 1, clock);
  std::latch release(1);
  std::atomic<int> ran{0};
  // The one worker holds the first push until released; two more fill the
  // queue.
  ASSERT_TRUE(q.offer([&] {
    release.wait();
    ++ran;
  }));
  while (q.pending() != 0) std::this_thread::sleep_for(1ms);  // until the worker takes it
  // Safe to count on only because the loop above saw the first push leave the queue. Otherwise it
  // would still take one of the two places and the next offer could be refused.
  ASSERT_TRUE(q.offer([&] { ++ran; }));
  ASSERT_TRUE(q.offer([&] { ++ran; }));
  log::Capture logs;
  // The first drop is logged at once as "dropped 1". The second falls within the same minute and
  // is only counted. The third comes 61 s later and is logged together with it as "dropped 2".
  EXPECT_FALSE(q.offer([&] { ++ran; }));
  EXPECT_FALSE(q.offer([&] { ++ran; }));
  EXPECT_EQ(q.dropped(), 2u);
  clock->advance(61s);
  EXPECT_FALSE(q.offer([&] { ++ran; }));
  const std::string text = logs.text();
  EXPECT_NE(text.find("[push] chat queue full: dropped 1 pushes\n"), std::string::npos) << text;
  EXPECT_NE(text.find("[push] chat queue full: dropped 2 pushes\n"), std::string::npos) << text;
  // Searches past the second message to show that no third one was written.
  EXPECT_EQ(text.find("chat queue full", text.find("dropped 2 pushes") + 1), std::string::npos) << text;
  EXPECT_EQ(q.workers(), 1u);
  release.count_down();
  // The pushes refer to local variables of this test, so they must finish before it returns.
  ASSERT_TRUE(q.wait_idle(30s));
  // The three accepted pushes ran, and the three refused ones were discarded, not run late.
  EXPECT_EQ(ran.load(), 3);
  EXPECT_TRUE(tasks.wait_idle(30s));  // workers end once the queue is empty
  EXPECT_EQ(q.workers(), 0u);
}

TEST(PushQueue, StandInSeesEveryNoticeEvenWithoutASender) {
  apns::Install(nullptr);
  fcm::Install(nullptr);
  std::vector<Notice> seen;
  SetEntry([&](const Notice& n) { seen.push_back(n); });
  apns::NotifyChat("u@x.test", "Bob", "general", "hi", 7, 3, "channel");
  fcm::NotifyNewMail("u@x.test", "Report", "Ann", 9);
  // The lambda refers to the local vector, so it must be removed before that goes out of scope.
  SetEntry(nullptr);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].Sender, "apns");
  EXPECT_EQ(seen[0].Title, "Bob \u00b7 #general");
  EXPECT_EQ(seen[0].URL, "/chat?conv=7&thread=3");
  EXPECT_EQ(seen[0].Tag, "chat-7");
  EXPECT_EQ(seen[0].Kind, "channel");
  EXPECT_EQ(seen[1].Sender, "fcm");
  EXPECT_EQ(seen[1].Title, "Ann");
  EXPECT_EQ(seen[1].Tag, "mail");
  EXPECT_EQ(seen[1].URL, "/mailbox/u@x.test/inbox/9");
}

TEST_F(PushSenders, EveryMemberDeviceGetsOneChatPush) {
  auto store = std::make_shared<MemoryStore>();
  // Holds 30 accounts with two devices each, 60 tokens in all. Both services use the same store,
  // so each must match this set by itself, and a push sent twice would show as an extra entry.
  std::multiset<std::string> want;
  for (int i = 0; i < 30; ++i) {
    const std::string email = "m" + std::to_string(i) + "@x.test";
    store->tokens[email] = {"tok-a-" + std::to_string(i), "tok-b-" + std::to_string(i)};
    want.insert(store->tokens[email].begin(), store->tokens[email].end());
  }
  apns::Install(apple(store));
  fcm::Install(android(store, TestKeys::get().rsa_pkcs1));
  for (int i = 0; i < 30; ++i) {
    const std::string email = "m" + std::to_string(i) + "@x.test";
    apns::NotifyChat(email, "Bob", "general", "hello", 7, 0, "channel");
    fcm::NotifyChat(email, "Bob", "general", "hello", 7, 0, "channel");
  }
  // The queue is drained first and the background tasks after it. Only then are the senders
  // removed and the log read.
  EXPECT_TRUE(Pushes().wait_idle(60s));
  EXPECT_TRUE(Tasks().wait_idle(30s));
  apns::Install(nullptr);
  fcm::Install(nullptr);
  auto log = received();
  std::multiset<std::string> apple_tokens;
  for (auto& r : log["apns"]) apple_tokens.insert(r["token"].get<std::string>());
  EXPECT_EQ(apple_tokens, want);
  std::multiset<std::string> android_tokens;
  for (auto& r : log["fcm"]) {
    auto body = json::Value::parse(r["body"].get<std::string>());
    android_tokens.insert(body["message"]["token"].get<std::string>());
  }
  EXPECT_EQ(android_tokens, want);
}

// A push service that accepts connections and never answers: each push
// holds its worker until the sender's deadline. The queue's workers bound
// the threads whatever the number of recipients.
TEST_F(PushSenders, NeverAnsweringHostAddsAtMostTheWorkers) {
  // The zeroed address leaves the port at 0, so the system picks a free one and getsockname reads
  // it back.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // Nothing ever calls accept. The kernel completes connections from the backlog by itself, so a
  // sender connects and then waits for a TLS reply that does not come.
  ASSERT_EQ(::listen(fd, 1024), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const int port = ntohs(addr.sin_port);

  auto store = std::make_shared<MemoryStore>();
  for (int i = 0; i < 500; ++i) store->tokens["m" + std::to_string(i) + "@x.test"] = {"tok-" + std::to_string(i)};
  auto path = test::write(dir_ / "AuthKey.p8", TestKeys::get().ec_pkcs8);
  auto s = apns::Sender::NewSender(path, "KEY123", "TEAM456", "com.example.mail", "production",
                                   "127.0.0.1:" + std::to_string(port), clock_);
  ASSERT_TRUE(s) << s.error().message();
  (*s)->SetDevices(store);
  // Pushes left from earlier tests share this queue, and their workers would otherwise be counted
  // in "before" and distort the difference.
  ASSERT_TRUE(Pushes().wait_idle(30s));
  const int before = process_threads();
  apns::Install(*s);
  fcm::Install(nullptr);
  for (int i = 0; i < 500; ++i) {
    apns::NotifyChat("m" + std::to_string(i) + "@x.test", "Bob", "general", "hello", 7, 0, "channel");
  }
  // Every worker is busy with a push that never ends before its deadline.
  while (Pushes().workers() < kQueueWorkers) std::this_thread::sleep_for(5ms);
  const int during = process_threads();
  // Allows growth by the worker count and not by the 500 recipients, which is what one thread per
  // push would cost.
  EXPECT_LE(during - before, int(kQueueWorkers)) << before << " -> " << during;
  // Shows that pushes were still waiting at the time of the count, so the small number of threads
  // is not due to the work being finished.
  EXPECT_GT(Pushes().pending(), 0u);
  apns::Install(nullptr);
  // Refused connections end the rest quickly.
  ::close(fd);
  {
    log::Capture quiet;
    // The queue belongs to the whole process, so unfinished pushes would run on into the following
    // tests. The long limit leaves time for workers still held until their deadline.
    EXPECT_TRUE(Pushes().wait_idle(120s));
  }
}

}  // namespace
}  // namespace mq::push
