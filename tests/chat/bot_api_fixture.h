// The fixture of the bot API tests: the whole application on both engines
// (three users signed in, the first an administrator) and, in front of it,
// a chat handler of the test on the four bot API routes (with the real
// API-key middleware and the routes' body limits), whose clock, draft registry and event streams run on a fake
// clock and hand-stepped tickers. Bots and their keys come from the bot
// administration endpoints; a recording tap sits on the process hub and a
// recording stand-in takes the pushes.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "chat/bot_delivery.h"
#include "chat/bot_drafts.h"
#include "chat/bot_events.h"
#include "chat/conversations.h"
#include "chat/handler.h"
#include "core/json.h"
#include "core/time.h"
#include "push/queue.h"
#include "roster_fixture.h"
#include "sse/hub.h"

namespace mq::chat::testing {

using namespace std::chrono_literals;

// A ticker the test steps: every wait of the loop blocks until tick().
class HandTicker : public Sleeper {
 public:
  bool sleep_for(std::chrono::milliseconds d, std::stop_token stop) override {
    std::unique_lock lock(mu_);
    delays_.push_back(d);
    ++entered_;
    cv_.notify_all();
    cv_.wait(lock, stop, [&] { return permits_ > 0; });
    if (stop.stop_requested()) return false;
    --permits_;
    return true;
  }
  // Lets one round of the loop run and waits until it waits again.
  bool tick() {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, 20s, [&] { return entered_ > 0; })) return false;
    const int before = entered_;
    ++permits_;
    cv_.notify_all();
    return cv_.wait_for(lock, 20s, [&] { return entered_ > before; });
  }
  std::vector<std::chrono::milliseconds> delays() {
    std::lock_guard lock(mu_);
    return delays_;
  }

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  int entered_ = 0;
  int permits_ = 0;
  std::vector<std::chrono::milliseconds> delays_;
};

struct BotSeen {
  std::string email, type;
  json::Value data;
};

class BotTap : public sse::Tap {
 public:
  void Event(const std::string& email, const std::string& type, const json::Value& data) override {
    std::lock_guard lk(mu);
    seen.push_back({email, type, data});
  }
  std::vector<BotSeen> of(const std::string& type) {
    std::lock_guard lk(mu);
    std::vector<BotSeen> out;
    for (const auto& e : seen)
      if (e.type == type) out.push_back(e);
    return out;
  }
  // The types in order of the events to `email` (test markers left out).
  std::vector<std::string> types_to(const std::string& email) {
    std::lock_guard lk(mu);
    std::vector<std::string> out;
    for (const auto& e : seen)
      if (e.email == email) out.push_back(e.type);
    return out;
  }
  void clear() {
    std::lock_guard lk(mu);
    seen.clear();
  }
  std::mutex mu;
  std::vector<BotSeen> seen;
};

struct TestBot {
  std::string email, key, name;
};

// A bot's event stream read byte by byte.
class BotEventReader {
 public:
  BotEventReader(uint16_t port, const std::string& key, const std::string& query) : conn_(port, 40000) {
    conn_.send("GET /api/chat/bot/events" + query + " HTTP/1.1\r\nHost: 127.0.0.1\r\nX-API-Key: " + key + "\r\n\r\n");
    head = conn_.read_head();
  }
  // The bytes up to and including `marker` since the last call; nullopt
  // with a failure when the stream ends first.
  std::optional<std::string> until(std::string_view marker) {
    while (true) {
      if (auto at = buf_.find(marker); at != std::string::npos) {
        std::string out = buf_.substr(0, at + marker.size());
        buf_.erase(0, at + marker.size());
        return out;
      }
      auto chunk = conn_.read_chunk();
      if (!chunk || chunk->empty()) {
        ADD_FAILURE() << "the stream ended before " << marker << "; read: " << buf_;
        return std::nullopt;
      }
      buf_ += *chunk;
    }
  }
  // Reads until the server ends the stream; true when it did.
  bool ends() {
    while (true) {
      auto chunk = conn_.read_chunk();
      if (!chunk || chunk->empty()) return true;
      buf_ += *chunk;
    }
  }
  void close() { conn_.close(); }

  std::optional<mq::test::RawResponse> head;

 private:
  mq::test::Conn conn_;
  std::string buf_;
};

class BotAPIHTTP : public RosterHTTP {
 protected:
  void SetUp() override {
    RosterHTTP::SetUp();
    if (HasFatalFailure()) return;
    clock = std::make_shared<FakeClock>(Time::from_unix(1800000000));
    draftTicker = std::make_shared<HandTicker>();
    pingTicker = std::make_shared<HandTicker>();
    drafts = std::make_unique<BotDraftRegistry>(BotDraftRegistry::Options{clock, draftTicker});
    streams = std::make_unique<BotEventStreams>(BotEventStreams::Options{clock, pingTicker, kBotEventsPing});
    handler.reset(new ChatHandler{cfg});
    handler->clock = clock;
    handler->botDrafts = drafts.get();
    handler->botEvents = streams.get();
    ChatHandler* h = handler.get();
    auto route = [this, h](const std::string& path, void (ChatHandler::*method)(http::Request&, http::Response&)) {
      add_route(path, services->APIKeyAuth(
                          [h, method](http::Request& req, http::Response& res) { (h->*method)(req, res); }));
    };
    route("/api/chat/bot/send", &ChatHandler::BotSend);
    route("/api/chat/bot/messages", &ChatHandler::BotMessages);
    route("/api/chat/bot/events", &ChatHandler::BotEventsSSE);
    route("/api/chat/bot/stream", &ChatHandler::BotStream);
    tap = std::make_shared<BotTap>();
    sse::process_hub().SetTap(tap);
    push::SetEntry([this](const push::Notice& n) {
      std::lock_guard lk(pushMu);
      pushes.push_back(n);
    });
  }
  void TearDown() override {
    push::SetEntry(nullptr);
    sse::process_hub().SetTap(nullptr);
    RosterHTTP::TearDown();
    handler.reset();
    streams.reset();
    drafts.reset();
  }

  // A channel owned by bob with carol as a member.
  int64_t channel(const std::string& name) {
    auto id = CreateChatChannel(name, name, "", false, bob);
    EXPECT_TRUE(id) << id.error().message();
    if (!id) return 0;
    EXPECT_TRUE(InviteToChatConversation(*id, carol, "human", "member"));
    return *id;
  }
  // A bot made by the administrator, put into `conv` when above 0.
  TestBot bot(const std::string& name, int64_t conv = 0, bool mentionOnly = false) {
    json::Value body{{"name", name}, {"mention_only", mentionOnly}};
    if (conv > 0) body["invite_conversation_id"] = conv;
    auto r = post(ta, "/api/chat/admin/bots/create", body);
    EXPECT_EQ(r.status, 200) << r.body;
    auto v = parsed(r);
    if (!v.contains("bot_email")) return {};
    return {v["bot_email"].get<std::string>(), v["api_key"].get<std::string>(), name};
  }
  // A message stored as if sent; root 0 makes a root.
  int64_t stored(int64_t conv, const std::string& sender, const std::string& md, int64_t root = 0,
                 const std::string& kind = "human") {
    ChatMessage m;
    m.ConversationID = conv;
    m.SenderEmail = sender;
    m.SenderKind = kind;
    m.BodyMD = md;
    m.BodyHTML = "<p>" + md + "</p>";
    m.ThreadRootID = root;
    auto id = InsertChatMessage(m);
    EXPECT_TRUE(id) << id.error().message();
    return id ? *id : 0;
  }

  mq::test::RawResponse with_key(const std::string& key, const std::string& method, const std::string& target,
                                 const std::string& body = "") {
    return call(method, target, {{"X-API-Key", key}, {"Content-Type", "application/json"}}, body);
  }
  mq::test::RawResponse bot_post(const TestBot& b, const std::string& path, const json::Value& body) {
    return with_key(b.key, "POST", path, json::dump(body));
  }
  mq::test::RawResponse stream(const TestBot& b, json::Value body) { return bot_post(b, "/api/chat/bot/stream", body); }

  std::vector<push::Notice> pushed() {
    std::lock_guard lk(pushMu);
    return pushes;
  }

  std::shared_ptr<FakeClock> clock;
  std::shared_ptr<HandTicker> draftTicker, pingTicker;
  std::unique_ptr<BotDraftRegistry> drafts;
  std::unique_ptr<BotEventStreams> streams;
  std::unique_ptr<ChatHandler> handler;
  std::shared_ptr<BotTap> tap;
  std::mutex pushMu;
  std::vector<push::Notice> pushes;
};

}  // namespace mq::chat::testing
