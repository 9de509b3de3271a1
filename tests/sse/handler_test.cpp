// The event stream over real HTTP on loopback. The sign-in layer is stood
// in for by FakeSessions below (a test implementation of SessionSource):
// the cookie value names the signed-in user (and the mailbox the request
// acts for), and a token stays valid until the test revokes it.
#include "sse/handler.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/log.h"
#include "http/client.h"
#include "http/server.h"

namespace mq::sse {
namespace {

using namespace std::chrono_literals;

class FakeSessions : public SessionSource {
 public:
  std::string Email(const http::Request& req) const override {
    std::lock_guard lock(mu_);
    auto token = req.cookie("authToken");
    if (!token) return "";
    if (auto it = acting_.find(*token); it != acting_.end()) return it->second;
    auto it = users_.find(*token);
    return it == users_.end() ? "" : it->second;
  }
  std::string SessionEmail(const http::Request& req) const override {
    std::lock_guard lock(mu_);
    auto token = req.cookie("authToken");
    if (!token) return "";
    auto it = users_.find(*token);
    return it == users_.end() ? "" : it->second;
  }
  Result<std::vector<std::string>> Delegators(const std::string& email) const override {
    std::lock_guard lock(mu_);
    if (fail_delegators_) return fail("sql: database is locked");
    auto it = delegators_.find(email);
    return it == delegators_.end() ? std::vector<std::string>{} : it->second;
  }
  std::function<bool()> Verifier(const http::Request& req) const override {
    std::string token = req.cookie("authToken").value_or("");
    return [this, token] {
      std::lock_guard lock(mu_);
      return !revoked_.contains(token);
    };
  }

  void sign_in(const std::string& token, const std::string& email) {
    std::lock_guard lock(mu_);
    users_[token] = email;
  }
  // Requests with `token` act for the delegated mailbox `mailbox`.
  void act_for(const std::string& token, const std::string& mailbox) {
    std::lock_guard lock(mu_);
    acting_[token] = mailbox;
  }
  void revoke(const std::string& token) {
    std::lock_guard lock(mu_);
    revoked_.insert(token);
  }
  void delegate(const std::string& delegate, std::vector<std::string> delegators) {
    std::lock_guard lock(mu_);
    delegators_[delegate] = std::move(delegators);
  }
  void fail_delegators() {
    std::lock_guard lock(mu_);
    fail_delegators_ = true;
  }

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::string> users_;
  std::map<std::string, std::string> acting_;
  std::set<std::string> revoked_;
  std::map<std::string, std::vector<std::string>> delegators_;
  bool fail_delegators_ = false;
};

// Reads a stream frame by frame, whatever chunks the server sent them in.
class StreamReader {
 public:
  StreamReader(uint16_t port, const std::string& target, const std::string& token)
      : conn_(port, 5000) {
    std::string req = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    if (!token.empty()) req += "Cookie: authToken=" + token + "\r\n";
    req += "\r\n";
    conn_.send(req);
    head_ = conn_.read_head();
  }
  const std::optional<test::RawResponse>& head() const { return head_; }

  // The next frame including its closing empty line; "" at the end of the
  // stream or on a time-out.
  std::string next() {
    while (true) {
      if (auto end = buf_.find("\n\n"); end != std::string::npos) {
        std::string f = buf_.substr(0, end + 2);
        buf_.erase(0, end + 2);
        return f;
      }
      auto chunk = conn_.read_chunk();
      if (!chunk || chunk->empty()) {
        ended_ = true;
        return "";
      }
      buf_ += *chunk;
    }
  }
  bool ended() const { return ended_; }
  void close() { conn_.close(); }

 private:
  test::Conn conn_;
  std::optional<test::RawResponse> head_;
  std::string buf_;
  bool ended_ = false;
};

std::string frame(const std::string& type, const std::string& data) {
  return "event: " + type + "\ndata: " + data + "\n\n";
}

const std::string kConnected = "retry: 3000\nevent: connected\ndata: {\"type\":\"connected\"}\n\n";

struct CatchUpCall {
  std::string email, mailbox;
  int64_t after = 0;
  int limit = 0;
};

class SSEHandlerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sessions_->sign_in("tok-alice", "alice@x.test");
    sessions_->sign_in("tok-bob", "bob@x.test");
    start();
  }
  void TearDown() override {
    if (server_) server_->stop(1000ms);
  }

  // Runs the handler on the fake clock unless `opt` brings its own.
  void start(TaskRunner* runner = nullptr, SSEHandler::Options opt = {}, bool fake_clock = true) {
    if (fake_clock) opt.clock = clock_;
    handler_ = std::make_unique<SSEHandler>(
        hub_, sessions_,
        [this](const std::string& email, const std::string& mailbox, int64_t after,
               int limit) -> Result<std::vector<MissedMessage>> {
          std::lock_guard lock(mu_);
          calls_.push_back({email, mailbox, after, limit});
          if (mailbox == "no-such-label") return fail("label not found: no-such-label");
          std::vector<MissedMessage> out;
          for (int64_t id = newest_; id > after && int(out.size()) < limit; --id) {
            MissedMessage m;
            m.id = id;
            m.subject = "Subject " + std::to_string(id);
            out.push_back(m);
          }
          return out;
        },
        runner, opt);
    server_ = std::make_unique<http::Server>(handler_->handler());
    auto port = server_->start();
    ASSERT_TRUE(port) << port.error().message();
    port_ = *port;
  }

  // Waits until the hub lists `n` streams under `email`.
  bool wait_streams(const std::string& email, size_t n) {
    for (int i = 0; i < 500; i++) {
      if (hub_.streams(email) == n) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }

  std::unique_ptr<StreamReader> open(const std::string& target, const std::string& token = "tok-alice") {
    auto r = std::make_unique<StreamReader>(port_, target, token);
    EXPECT_TRUE(r->head());
    return r;
  }

  Hub hub_;
  std::shared_ptr<FakeSessions> sessions_ = std::make_shared<FakeSessions>();
  std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>(Time::from_unix(1700000000));
  std::unique_ptr<SSEHandler> handler_;
  std::unique_ptr<http::Server> server_;
  uint16_t port_ = 0;
  std::mutex mu_;
  std::vector<CatchUpCall> calls_;
  int64_t newest_ = 0;
};

TEST_F(SSEHandlerTest, OpensWithHeadersAndTheConnectedFrame) {
  auto s = open("/api/events");
  ASSERT_TRUE(s->head());
  EXPECT_EQ(s->head()->status, 200);
  EXPECT_EQ(s->head()->header("Content-Type"), "text/event-stream");
  EXPECT_EQ(s->head()->header("Cache-Control"), "no-cache");
  EXPECT_EQ(s->head()->header("X-Accel-Buffering"), "no");
  std::string first = s->next();
  EXPECT_EQ(first, kConnected);
  EXPECT_EQ(first.size(), 57u);
  EXPECT_TRUE(wait_streams("alice@x.test", 1));
}

TEST_F(SSEHandlerTest, WithoutSignedInAddressAnswers401AndOpensNoStream) {
  for (const std::string token : {"", "tok-unknown"}) {
    auto r = test::fetch(port_, "GET", "/api/events",
                         token.empty() ? std::vector<std::pair<std::string, std::string>>{}
                                       : std::vector<std::pair<std::string, std::string>>{
                                             {"Cookie", "authToken=" + token}});
    ASSERT_TRUE(r) << token;
    EXPECT_EQ(r->status, 401);
    EXPECT_EQ(r->body, "Unauthorized\n");
    EXPECT_EQ(r->header("Content-Type"), "text/plain; charset=utf-8");
  }
  EXPECT_EQ(handler_->open_streams(), 0u);
}

TEST_F(SSEHandlerTest, EventsForTheUserAndEveryDelegatorArriveOnOneStream) {
  sessions_->delegate("alice@x.test", {"boss@x.test", "", "alice@x.test", "team@x.test"});
  auto s = open("/api/events");
  ASSERT_EQ(s->next(), kConnected);
  ASSERT_TRUE(wait_streams("alice@x.test", 1));
  // A delegation naming the user's own address does not list the stream twice.
  EXPECT_EQ(hub_.streams("alice@x.test"), 1u);
  EXPECT_EQ(hub_.streams(""), 0u);

  hub_.Broadcast("alice@x.test", "labels_changed", json::Value{{"n", 1}});
  hub_.Broadcast("boss@x.test", "new_message", json::Value{{"id", 7}, {"subject", "<b>&"}});
  hub_.Broadcast("team@x.test", "chat_message", json::Value{{"n", 3}});
  hub_.Broadcast("bob@x.test", "labels_changed", json::Value{{"n", 4}});  // someone else's
  hub_.Broadcast("alice@x.test", "sync_progress", nullptr);
  EXPECT_EQ(s->next(), frame("labels_changed", R"({"n":1})"));
  EXPECT_EQ(s->next(), frame("new_message", R"({"id":7,"subject":"\u003cb\u003e\u0026"})"));
  EXPECT_EQ(s->next(), frame("chat_message", R"({"n":3})"));
  EXPECT_EQ(s->next(), frame("sync_progress", "null"));
}

TEST_F(SSEHandlerTest, StreamActingForADelegatedMailboxCarriesThatMailboxOnly) {
  // alice delegated her mailbox to bob; carol delegated hers to alice only.
  sessions_->delegate("bob@x.test", {"alice@x.test"});
  sessions_->delegate("alice@x.test", {"carol@x.test"});
  sessions_->sign_in("tok-bob-as-alice", "bob@x.test");
  sessions_->act_for("tok-bob-as-alice", "alice@x.test");
  auto s = open("/api/events", "tok-bob-as-alice");
  ASSERT_EQ(s->next(), kConnected);
  ASSERT_TRUE(wait_streams("alice@x.test", 1));
  EXPECT_EQ(hub_.streams("carol@x.test"), 0u);

  hub_.Broadcast("carol@x.test", "new_message", json::Value{{"n", 1}});
  hub_.Broadcast("alice@x.test", "new_message", json::Value{{"n", 2}});
  EXPECT_EQ(s->next(), frame("new_message", R"({"n":2})"));
}

TEST_F(SSEHandlerTest, DelegatorLookupFailureLimitsTheStreamToItsOwnAddress) {
  sessions_->delegate("alice@x.test", {"boss@x.test"});
  sessions_->fail_delegators();
  log::Capture logs;
  auto s = open("/api/events");
  ASSERT_EQ(s->next(), kConnected);
  EXPECT_TRUE(wait_streams("alice@x.test", 1));
  EXPECT_EQ(hub_.streams("boss@x.test"), 0u);
  EXPECT_TRUE(logs.contains("[sse] Failed to load delegators for alice@x.test: sql: database is locked"));
}

TEST_F(SSEHandlerTest, CatchUpReplaysNewestFirstUpToFifty) {
  newest_ = 160;  // 60 messages newer than 100
  log::Capture logs;
  auto s = open("/api/events?lastId=100");
  ASSERT_EQ(s->next(), kConnected);
  for (int64_t id = 160; id > 110; --id) {
    std::string f = s->next();
    ASSERT_EQ(f.rfind("event: new_message\ndata: {\"id\":" + std::to_string(id) + ",", 0), 0u) << f;
  }
  hub_.Broadcast("alice@x.test", "marker", nullptr);
  EXPECT_EQ(s->next(), frame("marker", "null"));  // exactly 50 replayed

  std::lock_guard lock(mu_);
  ASSERT_EQ(calls_.size(), 1u);
  EXPECT_EQ(calls_[0].email, "alice@x.test");
  EXPECT_EQ(calls_[0].mailbox, "inbox");
  EXPECT_EQ(calls_[0].after, 100);
  EXPECT_EQ(calls_[0].limit, 50);
  EXPECT_TRUE(logs.contains("[sse] Catch-up: sent 50 missed messages to alice@x.test (lastId=100)"));
}

TEST_F(SSEHandlerTest, NoCatchUpWithoutAUsableLastIdOrOnFailure) {
  newest_ = 10;
  struct Case {
    std::string query;
    bool called;
  };
  const std::vector<Case> cases = {
      {"", false},           {"?lastId=0", false},   {"?lastId=-5", false},
      {"?lastId=abc", false}, {"?lastId=", false},   {"?mailbox=no-such-label&lastId=3", true},
      {"?lastId=99999999999999999999", false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.query);
    {
      std::lock_guard lock(mu_);
      calls_.clear();
    }
    log::Capture logs;
    auto s = open("/api/events" + tc.query);
    ASSERT_EQ(s->next(), kConnected);
    ASSERT_TRUE(wait_streams("alice@x.test", 1));
    hub_.Broadcast("alice@x.test", "marker", nullptr);
    EXPECT_EQ(s->next(), frame("marker", "null"));
    {
      std::lock_guard lock(mu_);
      EXPECT_EQ(calls_.size(), tc.called ? 1u : 0u);
    }
    EXPECT_FALSE(logs.contains("Catch-up"));
    s->close();
    ASSERT_TRUE(wait_streams("alice@x.test", 0));
  }
}

TEST_F(SSEHandlerTest, CatchUpUsesTheNamedMailbox) {
  newest_ = 13;
  auto s = open("/api/events?mailbox=work&lastId=12abc");
  ASSERT_EQ(s->next(), kConnected);
  EXPECT_EQ(s->next().rfind("event: new_message\ndata: {\"id\":13,", 0), 0u);
  std::lock_guard lock(mu_);
  ASSERT_EQ(calls_.size(), 1u);
  EXPECT_EQ(calls_[0].mailbox, "work");
  EXPECT_EQ(calls_[0].after, 12);
}

TEST(SSEHandlerRetire, ResponseDroppedBeforeTheStreamStartedIsRetired) {
  // The HTTP layer may drop a response without starting its stream (the
  // client left while the handler ran): the stream must not stay registered.
  Hub hub;
  SSEHandler::Options opt;
  opt.clock = std::make_shared<FakeClock>(Time::from_unix(1700000000));
  SSEHandler h(hub, std::make_shared<FakeSessions>(), nullptr, nullptr, opt);
  {
    http::Request req;
    req.set_target("/api/events");
    http::Response res;
    h.HandleSSE(res, req, "a@x.test", nullptr);
    EXPECT_EQ(hub.streams("a@x.test"), 1u);
  }
  hub.Broadcast("a@x.test", "x", nullptr);  // nowhere to go; must not crash
  log::Capture logs;
  h.tick();
  EXPECT_EQ(hub.streams("a@x.test"), 0u);
  EXPECT_EQ(h.open_streams(), 0u);
  EXPECT_TRUE(logs.contains("[sse] Client a@x.test-1700000000000000000 disconnected"));
}

TEST(MissedMessageJSON, KeysAndForms) {
  MissedMessage m;
  m.id = 42;
  m.subject = "Hi <you>";
  m.from = "ann@x.test";
  m.from_name = "Ann";
  m.internal_date = Time::from_unix(1700000000, 3600);
  m.is_read = true;
  m.has_attachments = true;
  m.labels = {{3, "Work", "work", "#ff0000"}};
  EXPECT_EQ(json::dump(MissedMessageJSON(m, "me@x.test")),
            R"({"id":42,"subject":"Hi \u003cyou\u003e","from":"ann@x.test","fromName":"Ann","email":"me@x.test",)"
            R"("internalDate":"2023-11-14T23:13:20+01:00","isRead":true,"isStarred":false,"isSpam":false,)"
            R"("isArchived":false,"hasAttachments":true,"labels":[{"id":3,"name":"Work","slug":"work","color":"#ff0000"}]})");
  MissedMessage bare;
  bare.id = 1;
  auto v = MissedMessageJSON(bare, "me@x.test");
  EXPECT_EQ(v["internalDate"], "");
  EXPECT_EQ(json::dump(v["labels"]), "[]");
}

TEST(ParseLastID, ReadsLeadingDecimal) {
  const std::vector<std::pair<std::string, int64_t>> cases = {
      {"", 0},       {"0", 0},   {"17", 17},   {"+17", 17},         {"-3", -3},
      {"12abc", 12}, {"abc", 0}, {" 5", 0},    {"-", 0},            {"9223372036854775807", 9223372036854775807},
      {"9223372036854775808", 0},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(ParseLastID(in), want) << in;
}

TEST_F(SSEHandlerTest, HeartbeatEveryIntervalByTheClock) {
  auto s = open("/api/events");
  ASSERT_EQ(s->next(), kConnected);
  ASSERT_TRUE(wait_streams("alice@x.test", 1));

  clock_->advance(14s);
  handler_->tick();  // not due yet
  hub_.Broadcast("alice@x.test", "marker", nullptr);
  EXPECT_EQ(s->next(), frame("marker", "null"));

  clock_->advance(1s);
  handler_->tick();
  EXPECT_EQ(s->next(), ": heartbeat\n\n");
  handler_->tick();  // the same instant: nothing more
  clock_->advance(15s);
  handler_->tick();
  EXPECT_EQ(s->next(), ": heartbeat\n\n");
  hub_.Broadcast("alice@x.test", "marker", nullptr);
  EXPECT_EQ(s->next(), frame("marker", "null"));
}

TEST_F(SSEHandlerTest, HeartbeatFromThePeriodicTask) {
  server_->stop(1000ms);
  TaskRunner runner;
  SSEHandler::Options opt;
  opt.clock = system_clock();
  opt.heartbeat = 40ms;
  opt.scan = 10ms;
  start(&runner, opt, /*fake_clock=*/false);
  auto s = open("/api/events");
  ASSERT_EQ(s->next(), kConnected);
  EXPECT_EQ(s->next(), ": heartbeat\n\n");
  EXPECT_EQ(s->next(), ": heartbeat\n\n");
  s->close();
  EXPECT_TRUE(wait_streams("alice@x.test", 0));
  server_->stop(1000ms);
  server_.reset();
  runner.stop(1000ms);
}

TEST_F(SSEHandlerTest, EndedSessionGetsAuthExpiredAndTheStreamEnds) {
  auto s = open("/api/events");
  auto other = open("/api/events", "tok-bob");
  ASSERT_EQ(s->next(), kConnected);
  ASSERT_EQ(other->next(), kConnected);
  ASSERT_TRUE(wait_streams("alice@x.test", 1));

  log::Capture logs;
  sessions_->revoke("tok-alice");  // sign-out, password change or expiry elsewhere
  clock_->advance(15s);
  handler_->tick();
  EXPECT_EQ(s->next(), frame("auth_expired", R"({"type":"auth_expired"})"));
  EXPECT_EQ(s->next(), "");  // no heartbeat in that tick, and the response ends
  EXPECT_TRUE(s->ended());
  EXPECT_TRUE(wait_streams("alice@x.test", 0));
  EXPECT_TRUE(logs.contains("[sse] Client alice@x.test-1700000000000000000: session expired, closing stream"));
  EXPECT_FALSE(logs.contains("disconnected"));

  // The other user's stream goes on.
  EXPECT_EQ(other->next(), ": heartbeat\n\n");
  hub_.Broadcast("alice@x.test", "new_message", nullptr);
  hub_.Broadcast("bob@x.test", "new_message", nullptr);
  EXPECT_EQ(other->next(), frame("new_message", "null"));
}

TEST_F(SSEHandlerTest, TwoStreamsOfOneUserAndClosingOne) {
  // Both open at the same clock instant: they must still be told apart.
  auto a = open("/api/events");
  auto b = open("/api/events");
  ASSERT_EQ(a->next(), kConnected);
  ASSERT_EQ(b->next(), kConnected);
  ASSERT_TRUE(wait_streams("alice@x.test", 2));
  hub_.Broadcast("alice@x.test", "x", json::Value{{"n", 1}});
  EXPECT_EQ(a->next(), frame("x", R"({"n":1})"));
  EXPECT_EQ(b->next(), frame("x", R"({"n":1})"));

  log::Capture logs;
  a->close();
  ASSERT_TRUE(wait_streams("alice@x.test", 1));
  for (int i = 0; i < 200 && !logs.contains("disconnected"); i++) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(logs.contains("[sse] Client alice@x.test-1700000000000000000 disconnected"));
  hub_.Broadcast("alice@x.test", "x", json::Value{{"n", 2}});
  EXPECT_EQ(b->next(), frame("x", R"({"n":2})"));
  EXPECT_EQ(handler_->open_streams(), 1u);
}

TEST_F(SSEHandlerTest, ServerStopEndsOpenStreams) {
  auto s = open("/api/events");
  ASSERT_EQ(s->next(), kConnected);
  ASSERT_TRUE(wait_streams("alice@x.test", 1));
  server_->stop(1000ms);
  EXPECT_EQ(s->next(), "");
  EXPECT_TRUE(wait_streams("alice@x.test", 0));
  EXPECT_EQ(handler_->open_streams(), 0u);
}

TEST_F(SSEHandlerTest, SlowReaderLosesEventsButNeverBlocksPublishers) {
  // Nobody reads this stream: publishing far more than fits must return at
  // once, and the wire queue stays bounded.
  auto s = open("/api/events");
  ASSERT_TRUE(wait_streams("alice@x.test", 1));
  std::string big(16 * 1024, 'x');
  for (int i = 0; i < 1000; i++) hub_.Broadcast("alice@x.test", "chat_stream_chunk", json::Value{{"t", big}});
  EXPECT_EQ(hub_.streams("alice@x.test"), 1u);
}

// One account cannot hold every connection with streams: a stream beyond
// its cap closes that account's oldest, never another user's. A delegate's
// stream on another mailbox counts against the delegate.
TEST_F(SSEHandlerTest, AnAccountsStreamsAreCappedOldestFirst) {
  server_->stop(1000ms);
  SSEHandler::Options opt;
  opt.max_per_account = 3;
  start(nullptr, opt);
  sessions_->sign_in("tok-bob-for-alice", "bob@x.test");
  sessions_->act_for("tok-bob-for-alice", "alice@x.test");
  std::vector<std::unique_ptr<StreamReader>> alice;
  for (int i = 0; i < 3; ++i) {
    alice.push_back(open("/api/events"));
    EXPECT_EQ(alice.back()->next(), kConnected);
  }
  auto bob = open("/api/events", "tok-bob");
  EXPECT_EQ(bob->next(), kConnected);
  auto delegate = open("/api/events", "tok-bob-for-alice");
  EXPECT_EQ(delegate->next(), kConnected);
  EXPECT_EQ(handler_->open_streams(), 5u);

  auto fourth = open("/api/events");
  EXPECT_EQ(fourth->next(), kConnected);
  EXPECT_EQ(alice[0]->next(), "");
  EXPECT_TRUE(alice[0]->ended());
  for (int i = 0; i < 500 && handler_->open_streams() != 5; ++i) {
    handler_->tick();  // retires what has gone
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(handler_->open_streams(), 5u);
  // Still live: the newer ones, bob's own and the delegate's.
  hub_.Broadcast("alice@x.test", "new_message", json::Value{{"id", 1}});
  for (auto* r : {alice[1].get(), alice[2].get(), fourth.get(), delegate.get()}) {
    EXPECT_NE(r->next().find("event: new_message"), std::string::npos);
  }
}

}  // namespace
}  // namespace mq::sse
