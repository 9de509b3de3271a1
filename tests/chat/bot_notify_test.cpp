// Choosing the bots that hear a message, on both engines: the live stream
// registry, and NotifyBots over stored conversations, subscriptions and
// threads. Deliveries are observed where they land: the bots' live queues,
// or a real HTTPS receiver on loopback for webhook calls.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <map>
#include <set>
#include <thread>

#include "chat/bot_delivery.h"
#include "chat/bots.h"
#include "chat/chat_fixture.h"
#include "chat/webhook_guard.h"
#include "chat/webhook_receiver.h"
#include "config/config.h"
#include "core/log.h"
#include "support/services.h"

namespace mq::chat {
namespace {

using testing::kAlice;
using testing::ReceivedRequest;
using testing::ReceiverReply;
using testing::WebhookReceiver;

// The id is enough here, since these tests follow events only by number.
BotWebhookPayload event(int64_t id) {
  BotWebhookPayload p;
  p.MessageID = id;
  return p;
}

TEST(BotStreams, NewerRegistrationClosesTheOlderAndSurvivesItsUnregister) {
  const std::string addr = "relay-registry@bots.mailquill.invalid";
  int firstWakes = 0;
  auto first = registerBotStream(addr, [&] { ++firstWakes; });
  EXPECT_TRUE(HasBotStream(addr));
  EXPECT_TRUE(pushBotEvent(addr, event(1)));
  // One push gives one wake; closing the queue below adds the second.
  EXPECT_EQ(firstWakes, 1);

  auto second = registerBotStream(addr);
  EXPECT_TRUE(first->closed());
  EXPECT_EQ(firstWakes, 2) << "closing wakes the older stream's reader";
  EXPECT_FALSE(second->closed());
  EXPECT_EQ(first->drain().size(), 1u) << "what was queued stays readable after close";

  // The address now belongs to the second queue, so unregistering with the first one changes
  // nothing. This is what lets an older stream clean up late without cutting off its successor.
  unregisterBotStream(addr, first);
  EXPECT_TRUE(HasBotStream(addr));
  EXPECT_TRUE(pushBotEvent(addr, event(2)));
  EXPECT_EQ(second->size(), 1u);

  UnregisterBotStream(addr, second);
  EXPECT_FALSE(HasBotStream(addr));
  EXPECT_FALSE(second->closed()) << "unregistering does not close";
  // Without a registered queue the push reports false, although the second queue itself is still
  // open.
  EXPECT_FALSE(pushBotEvent(addr, event(3)));
}

TEST(BotStreams, QueueHoldsSixtyFourAndRefusesWhenClosed) {
  botStreamConn q;
  // The numbers 0 to 63 fill the queue. The next event is refused and does not push out the
  // oldest, as the front and back checked below show.
  for (int i = 0; i < 64; ++i) ASSERT_TRUE(q.push(event(i)));
  EXPECT_FALSE(q.push(event(64)));
  auto got = q.drain();
  ASSERT_EQ(got.size(), 64u);
  EXPECT_EQ(got.front().MessageID, 0);
  EXPECT_EQ(got.back().MessageID, 63);
  // Draining makes room again, and this event is the one still counted after the close.
  EXPECT_TRUE(q.push(event(65)));
  int wakes = 0;
  // Set after the push, so that only closing can raise the counter.
  q.setWake([&] { ++wakes; });
  q.close();
  q.close();
  EXPECT_EQ(wakes, 1) << "close is idempotent";
  EXPECT_FALSE(q.push(event(66)));
  EXPECT_EQ(q.size(), 1u);
}

TEST(BotStreams, ConcurrentPushAndCloseNeverFillAClosedQueue) {
  for (int round = 0; round < 50; ++round) {
    // Each round has its own address, so no round can meet a queue left under the same name.
    const std::string addr = "stress" + std::to_string(round) + "@bots.mailquill.invalid";
    auto q = registerBotStream(addr);
    std::atomic<bool> go{false};
    std::atomic<int> accepted{0};
    std::vector<std::thread> pushers;
    // Four threads with 40 tries each make 160 pushes against 64 places, so pushes can be refused
    // by a full queue as well as by a closed one.
    for (int t = 0; t < 4; ++t) {
      pushers.emplace_back([&] {
        while (!go) std::this_thread::yield();
        for (int i = 0; i < 40; ++i)
          if (pushBotEvent(addr, event(i))) ++accepted;
      });
    }
    // The pushers spin on this flag until all are created, which lets them start close together
    // and overlap with the closing thread.
    go = true;
    std::thread closer([&] {
      q->close();
      // After close every later push must fail.
      size_t frozen = q->size();
      // The pushers may still be running here, so any growth would mean that a closed queue took
      // an event.
      for (int i = 0; i < 20; ++i) EXPECT_EQ(q->size(), frozen);
    });
    closer.join();
    for (auto& t : pushers) t.join();
    EXPECT_LE(q->size(), 64u);
    // Nobody drains the queue, so each push that returned true must still be in it, and each
    // refused one must have left nothing.
    EXPECT_EQ(static_cast<size_t>(accepted.load()), q->size());
    UnregisterBotStream(addr, q);
  }
}

const std::string kSender = kAlice;

// A test creates bots, sends a message and asks which queues got it. The queues are read directly,
// so no stream reader is involved and nothing is taken out until heard() does it.
class NotifyBotsTest : public testing::ChatDbTest {
 protected:
  void SetUp() override {
    ChatDbTest::SetUp();
    cfg_.EncryptionKey = std::string(32, 'k');
  }
  void TearDown() override {
    // Deliveries still running use the queues, the address policy and the certificate setting, so
    // they have to finish before any of these is taken back.
    ASSERT_TRUE(tasks_.wait_idle(std::chrono::seconds(60)));
    for (auto& [addr, q] : streams_) UnregisterBotStream(addr, q);
    SetWebhookAddressPolicyForTest(nullptr);
    if (restore_ca_) {
      // An empty saved value means that the variable was unset or empty before, and it is then
      // removed.
      if (old_ca_.empty()) ::unsetenv("SSL_CERT_FILE");
      else ::setenv("SSL_CERT_FILE", old_ca_.c_str(), 1);
    }
    ChatDbTest::TearDown();
  }

  // A bot subscribed to conv; with a stream registered unless told not to.
  std::string bot(const std::string& name, int64_t conv, bool mentionOnly, const std::string& url = "",
                  bool stream = true) {
    // The bot's address comes from its creation and is what the tests compare; after a failure it
    // is empty. Only a subscription is added, so a direct conversation needs its participant row
    // separately.
    auto created = CreateChatBot(cfg_, name, url, "secret", "admin@example.test");
    EXPECT_TRUE(created) << created.error().message();
    if (!created) return "";
    auto sub = SetChatBotSubscription(created->Email, conv, mentionOnly);
    EXPECT_TRUE(sub) << sub.error().message();
    if (stream) streams_[created->Email] = registerBotStream(created->Email);
    return created->Email;
  }

  // Stores a message and runs NotifyBots for it; returns the message.
  ChatMessage send(const ChatConversation& conv, const std::string& body, int64_t root = 0,
                   const std::string& sender = kSender, const std::string& kind = "human") {
    ChatMessage m;
    // The row is stored first because the choice of bots looks into stored threads; the struct
    // must repeat the same values, since NotifyBots gets it and not the row.
    m.ID = msg(conv.ID, sender, root, body, kind);
    m.ConversationID = conv.ID;
    m.SenderEmail = sender;
    m.SenderKind = kind;
    m.BodyMD = body;
    m.ThreadRootID = root;
    BotDelivery d(cfg_, tasks_);
    d.NotifyBots(m, conv);
    // Waiting here means that queues and webhook counts are final when send() returns, so a check
    // for "nothing arrived" needs no delay.
    EXPECT_TRUE(tasks_.wait_idle(std::chrono::seconds(60)));
    return m;
  }

  // The bots whose queues got message `id` (queues drained).
  std::set<std::string> heard(int64_t id) {
    std::set<std::string> out;
    // Every queue is emptied, including events with other ids, so a second call for the same
    // message finds nothing.
    for (auto& [addr, q] : streams_)
      for (const auto& p : q->drain())
        if (p.MessageID == id) out.insert(addr);
    return out;
  }

  // Builds only the struct; the id must come from a conversation already stored, or subscriptions
  // and messages would not match it.
  ChatConversation conversation(int64_t id, const std::string& kind, const std::string& name) {
    ChatConversation c;
    c.ID = id;
    c.Kind = kind;
    c.Name = name;
    return c;
  }

  std::unique_ptr<WebhookReceiver> receiver() {
    auto ca = test::required_env("MQ_TEST_CA_FILE");
    auto cert = test::required_env("MQ_TEST_SERVER_CERT");
    auto key = test::required_env("MQ_TEST_SERVER_KEY");
    // Without the certificate files there is no receiver, and nothing has been changed yet.
    if (!ca || !cert || !key) return nullptr;
    if (const char* old = std::getenv("SSL_CERT_FILE")) old_ca_ = old;
    // Set only when the variable is about to change, so tests that use no receiver leave it alone
    // in TearDown.
    restore_ca_ = true;
    ::setenv("SSL_CERT_FILE", ca->c_str(), 1);
    SetWebhookAddressPolicyForTest(
        [](const WebhookIP& ip) { return WebhookIPText(ip) != "127.0.0.1" && isBlockedWebhookIP(ip); });
    return std::make_unique<WebhookReceiver>(*cert, *key,
                                             [](const ReceivedRequest&, int) { return ReceiverReply{204}; });
  }

  config::Config cfg_;
  TaskRunner tasks_;
  std::map<std::string, std::shared_ptr<botStreamConn>> streams_;
  std::string old_ca_;
  bool restore_ca_ = false;
};

TEST_P(NotifyBotsTest, ChannelSubscriptionsMentionsAndThreads) {
  auto general = conversation(channel("general", kSender), "channel", "general");
  auto scout = bot("Scout", general.ID, true);
  auto owl = bot("Night Owl", general.ID, true);
  auto echo = bot("Echo", general.ID, false);

  // Scout matches in spite of the mixed case, Night Owl is not named, and Echo hears every message
  // of the channel.
  auto mentioned = send(general, "Hey @sCoUt, look at this");
  EXPECT_EQ(heard(mentioned.ID), (std::set<std::string>{scout, echo}));

  struct Step {
    const char* what;
    std::string body;
    int64_t root;
    std::set<std::string> expected;
  };
  // The first step has no mention of its own: Scout hears it because the root of the thread named
  // it. "@Night" alone does not reach Night Owl. The last step has root 0, so only its own text
  // can have reached the bot.
  const Step steps[] = {
      {"a later reply in the mentioned thread", "thanks", mentioned.ID, {scout, echo}},
      {"an unrelated root", "nothing to see", 0, {echo}},
      {"a mention word of a two-word name", "@Night are you up", 0, {echo}},
      {"the whole two-word name in the thread", "@Night Owl are you up", 0, {owl, echo}},
  };
  for (const auto& s : steps) {
    auto m = send(general, s.body, s.root);
    EXPECT_EQ(heard(m.ID), s.expected) << s.what;
  }

  // Both Scout, though named, and the sender Echo stay silent, since the sender's kind rules out
  // all bots.
  auto fromBot = send(general, "@Scout I am a bot", 0, echo, "bot");
  EXPECT_TRUE(heard(fromBot.ID).empty()) << "bots never hear bots";
}

TEST_P(NotifyBotsTest, PayloadCarriesTheMessage) {
  auto general = conversation(channel("general", kSender), "channel", "general");
  auto echo = bot("Echo", general.ID, false);
  auto root = send(general, "root");
  // Built by hand and not with send(), because the comparison needs a known CreatedAt.
  ChatMessage reply;
  reply.ID = msg(general.ID, kSender, root.ID, "hi @Echo and @x");
  reply.ConversationID = general.ID;
  reply.SenderEmail = kSender;
  reply.SenderKind = "human";
  reply.BodyMD = "hi @Echo and @x";
  reply.ThreadRootID = root.ID;
  reply.CreatedAt = *parse_rfc3339("2026-05-01T10:20:30Z");
  // Removes the event of the root, so that exactly one payload is left to compare.
  streams_[echo]->drain();
  BotDelivery(cfg_, tasks_).NotifyBots(reply, general);
  auto got = streams_[echo]->drain();
  ASSERT_EQ(got.size(), 1u);
  json::Value gotJSON = got[0];
  // "x" belongs to no bot and is still listed: the mentions come from the text, in lower case.
  json::Value wantJSON = MakeBotWebhookPayload(reply, general, {"echo", "x"});
  EXPECT_EQ(json::dump(gotJSON), json::dump(wantJSON));
  EXPECT_EQ(got[0].ThreadRootID, root.ID);
  EXPECT_EQ(got[0].ContextAPI, "/api/chat/messages?conversation_id=" + std::to_string(general.ID) +
                                   "&thread_id=" + std::to_string(root.ID));
}

TEST_P(NotifyBotsTest, DirectConversationBotHearsWhileParticipant) {
  auto dmc = conversation(dm(kSender), "dm", "");
  member(dmc.ID, kSender, "member");
  // The bot is set to hear mentions only, yet the first message has none; in a direct conversation
  // being a participant is enough.
  auto pal = bot("Pal", dmc.ID, true);
  member(dmc.ID, pal, "member", 0, "bot");
  auto first = send(dmc, "no mention at all");
  EXPECT_EQ(heard(first.ID), (std::set<std::string>{pal}));
  // Only the participant row goes and the subscription stays, so the silence after a direct
  // mention is due to the lost membership.
  ASSERT_TRUE(pool().exec("DELETE FROM chat_participants WHERE conversation_id = ? AND email = ?", {dmc.ID, pal}));
  auto second = send(dmc, "@Pal still there?");
  EXPECT_TRUE(heard(second.ID).empty());
}

TEST_P(NotifyBotsTest, StreamFirstThenWebhook) {
  // The receiver comes first, as it sets the trusted certificates and the address policy that the
  // later delivery depends on.
  auto rx = receiver();
  ASSERT_TRUE(rx);
  auto general = conversation(channel("general", kSender), "channel", "general");
  log::Capture logs;
  // Neither webhook nor stream: skipped without a delivery attempt.
  bot("Quiet", general.ID, false, "", false);
  auto relay = bot("Relay", general.ID, false, rx->url());

  auto m = send(general, "first");
  EXPECT_EQ(heard(m.ID), (std::set<std::string>{relay}));
  EXPECT_EQ(rx->count(), 0u) << "with a live stream no webhook is called";

  // The negative ids -1 to -64 cannot be taken for stored messages, and 64 of them fill the queue.
  for (int i = 0; i < 64; ++i) ASSERT_TRUE(pushBotEvent(relay, event(-1 - i)));
  // The full queue refuses the event, so this message goes to the webhook. The queue stays at 64
  // and the single request carries the new message's id.
  auto overflow = send(general, "one too many");
  EXPECT_EQ(streams_[relay]->size(), 64u);
  auto got = rx->requests();
  ASSERT_EQ(got.size(), 1u);
  auto body = json::parse_first(got[0].body);
  ASSERT_TRUE(body);
  EXPECT_EQ(json::get_int(*body, "message_id"), overflow.ID);
  // Having neither a stream nor a URL is a normal state for a bot and must leave no log line.
  EXPECT_FALSE(logs.contains("Quiet")) << logs.text();
}

MQ_DB_ENGINES(NotifyBotsTest);

}  // namespace
}  // namespace mq::chat
