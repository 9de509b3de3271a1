// Webhook delivery against a real HTTPS receiver on loopback (the test CA
// trusted through SSL_CERT_FILE). The address policy seam admits 127.0.0.1
// for these tests only; the rebinding test closes it again. Waits between
// attempts go through a fake timer that records them and fires at once.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>

#include "chat/bot_delivery.h"
#include "chat/webhook_guard.h"
#include "chat/webhook_receiver.h"
#include "config/config.h"
#include "core/crypto.h"
#include "core/log.h"
#include "support/services.h"

namespace mq::chat {
namespace {

using testing::ReceivedRequest;
using testing::ReceiverReply;
using testing::WebhookReceiver;

// Drives bot webhook delivery end to end and checks what reached the receiver, which waits were
// asked for and what was logged. deliver() builds a BotDelivery from the fixture's config, runner
// and timer, queues one delivery and blocks until the runner is idle, so the assertions after it
// read settled state. Tests that call SendBotWebhook directly see the result of a single attempt,
// without the retry layer. The address policy, the resolver and SSL_CERT_FILE outlive a single
// test, so SetUp installs what it needs and TearDown puts things back. The timer and payload tests
// need no receiver and stand outside the fixture.
class RecordingTimer : public BotRetryTimer {
 public:
  bool after(TaskRunner&, std::chrono::milliseconds d, std::function<void()> fn) override {
    {
      // The lock covers only the push. If fn leads back into after() on this thread, as a retry of
      // a retry does, holding the non-recursive mutex across fn() would deadlock.
      std::lock_guard lock(mu_);
      waits_.push_back(d);
    }
    if (fire) fn();
    return true;
  }
  // Atomic because the test thread may clear it while pool threads are reading it.
  std::atomic<bool> fire{true};  // false: waits are recorded, never ended
  std::vector<std::chrono::milliseconds> waits() const {
    // Returns a copy taken under the lock, so the caller compares a fixed list even if another
    // thread still appends.
    std::lock_guard lock(mu_);
    return waits_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::chrono::milliseconds> waits_;
};

bool admit_loopback_v4(const WebhookIP& ip) { return WebhookIPText(ip) != "127.0.0.1" && isBlockedWebhookIP(ip); }

class WebhookDelivery : public ::testing::Test {
 protected:
  void SetUp() override {
    auto ca = test::required_env("MQ_TEST_CA_FILE");
    auto cert = test::required_env("MQ_TEST_SERVER_CERT");
    auto key = test::required_env("MQ_TEST_SERVER_KEY");
    // Must come before the dereferences below. A fatal failure in SetUp skips the test body, while
    // TearDown still runs.
    ASSERT_TRUE(ca && cert && key);
    cert_ = *cert;
    key_ = *key;
    // Remembered so that TearDown can restore it; old_ca_ stays empty when the variable was not
    // set.
    if (const char* old = std::getenv("SSL_CERT_FILE")) old_ca_ = old;
    ::setenv("SSL_CERT_FILE", ca->c_str(), 1);
    SetWebhookAddressPolicyForTest(admit_loopback_v4);
    // The same cfg_ encrypts the secret in bot() and is handed to BotDelivery, so the stored
    // secret can be read back at delivery.
    cfg_.EncryptionKey = std::string(32, 'k');
  }
  void TearDown() override {
    // nullptr brings back the normal rule. Without this the loopback exception would leak into
    // later tests of the same process.
    SetWebhookAddressPolicyForTest(nullptr);
    SetWebhookResolverForTest(nullptr);
    if (old_ca_.empty()) ::unsetenv("SSL_CERT_FILE");
    else ::setenv("SSL_CERT_FILE", old_ca_.c_str(), 1);
  }

  // Handed out by pointer because the receiver's threads hold its address, so it must not move.
  // Leaving the test's scope destroys it, which stops it and joins those threads.
  std::unique_ptr<WebhookReceiver> receiver(WebhookReceiver::Responder r) {
    return std::make_unique<WebhookReceiver>(cert_, key_, std::move(r));
  }

  ChatBot bot(const std::string& url, const std::string& plainSecret) {
    ChatBot b;
    b.ID = 7;
    b.ChatUserEmail = "helper@bots.mailquill.invalid";
    b.Name = "Helper";
    b.WebhookURL = url;
    // The bot carries its secret in encrypted form, as delivery expects to find it. ASSERT cannot
    // be used in a function that returns a value, so a failed encryption is recorded and the plain
    // text is used to carry on.
    auto stored = cfg_.EncryptPassword(plainSecret);
    EXPECT_TRUE(stored) << stored.error().message();
    b.Secret = stored ? *stored : plainSecret;
    return b;
  }

  // Every field is fixed, so two calls give equal payloads and a test can rebuild the expected
  // body instead of keeping the one it sent.
  static BotWebhookPayload payload() {
    ChatMessage m;
    m.ID = 42;
    m.ConversationID = 3;
    m.SenderEmail = "alice@example.test";
    m.SenderKind = "human";
    m.BodyMD = "hi @helper <b>&</b>";
    m.CreatedAt = *parse_rfc3339("2026-05-01T10:20:30.5Z");
    ChatConversation c;
    c.ID = 3;
    c.Kind = "channel";
    c.Name = "general";
    return MakeBotWebhookPayload(m, c, {"helper"});
  }

  // Delivers and waits until the pool and the timers are done.
  void deliver(const ChatBot& b, const BotWebhookPayload& p) {
    // Lives until the wait below is over, so the object is still there while its delivery and
    // retries run.
    BotDelivery d(cfg_, tasks_, timer_);
    d.deliverBotWebhook(b, p);
    // On a timeout this returns from the helper only; the calling test goes on to its own checks.
    ASSERT_TRUE(tasks_.wait_idle(std::chrono::seconds(60)));
  }

  config::Config cfg_;
  TaskRunner tasks_;
  // Shared so that the recorded waits can still be read after the BotDelivery in deliver() is
  // gone.
  std::shared_ptr<RecordingTimer> timer_ = std::make_shared<RecordingTimer>();
  std::string cert_, key_, old_ca_;
};

// Pending waits count as work of the runner: wait_idle() returns only after they have fired, and
// stop() discards them.
TEST(BotRetryTimerReal, FiresInDueOrderAndDropsWaitsOnStop) {
  auto timer = real_bot_retry_timer();
  std::mutex mu;
  std::vector<std::string> fired;
  auto note = [&](std::string what) {
    // what is copied because the closure outlives this call; mu and fired are taken by reference
    // and live to the end of the test.
    return [&, what] {
      std::lock_guard lock(mu);
      fired.push_back(what);
    };
  };
  {
    TaskRunner tasks;
    // A later wait that is due sooner must not sit behind the earlier one.
    ASSERT_TRUE(timer->after(tasks, std::chrono::milliseconds(300), note("late")));
    ASSERT_TRUE(timer->after(tasks, std::chrono::milliseconds(20), note("soon")));
    ASSERT_TRUE(tasks.wait_idle(std::chrono::seconds(30)));
    // Due order, not call order: 20 ms comes before 300 ms although it was asked for second.
    EXPECT_EQ(fired, (std::vector<std::string>{"soon", "late"}));
    // The timer thread ended with its last wait and starts again for a new one.
    ASSERT_TRUE(timer->after(tasks, std::chrono::milliseconds(1), note("again")));
    ASSERT_TRUE(tasks.wait_idle(std::chrono::seconds(30)));
    EXPECT_EQ(fired.back(), "again");
  }
  TaskRunner tasks;
  ASSERT_TRUE(timer->after(tasks, std::chrono::hours(1), note("never")));
  // Has to finish within 10 s although the wait has an hour to go, so stop() cannot be sitting it
  // out.
  EXPECT_TRUE(tasks.stop(std::chrono::seconds(10)));
  // Still "soon", "late" and "again"; "never" did not run.
  EXPECT_EQ(fired.size(), 3u);
  // After stop() a new wait is refused through the return value, which tells the caller that fn
  // will not run.
  EXPECT_FALSE(timer->after(tasks, std::chrono::milliseconds(1), note("refused")));
}

TEST(BotWebhookPayload, KeysInOrderMentionsNullWhenEmpty) {
  ChatMessage m;
  m.ID = 9;
  m.ThreadRootID = 5;
  m.SenderEmail = "bob@example.test";
  m.SenderKind = "human";
  m.BodyMD = "reply";
  m.ReplyCount = 0;
  m.CreatedAt = *parse_rfc3339("2026-05-01T10:20:30Z");
  ChatConversation dm;
  dm.ID = 12;
  dm.Kind = "dm";
  json::Value j = MakeBotWebhookPayload(m, dm, {});
  EXPECT_EQ(json::dump(j),
            R"({"event":"chat.message","message_id":9,"conversation_id":12,"conversation_name":"","thread_root_id":5,)"
            R"("sender":{"email":"bob@example.test","kind":"human"},"body_md":"reply","mentions":null,"reply_count":0,)"
            R"("created_at":"2026-05-01T10:20:30Z",)"
            R"("context_api":"/api/chat/messages?conversation_id=12\u0026thread_id=5"})");
  m.ThreadRootID = 0;
  json::Value root = MakeBotWebhookPayload(m, dm, {"a", "b"});
  // A message without a thread root is its own root: ThreadRootID 0 turns into the message ID, 9.
  EXPECT_EQ(root["thread_root_id"], 9);
  EXPECT_EQ(json::dump(root["mentions"]), R"(["a","b"])");
}

TEST_F(WebhookDelivery, SuccessIsOneSignedCall) {
  auto rx = receiver([](const ReceivedRequest&, int) { return ReceiverReply{204}; });
  log::Capture logs;
  deliver(bot(rx->url(), "t0p-secret"), payload());
  auto got = rx->requests();
  ASSERT_EQ(got.size(), 1u);
  const auto& r = got[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.target, "/hook");
  EXPECT_EQ(r.headers.at("content-type"), "application/json");
  EXPECT_EQ(r.headers.at("x-mailquill-event"), "chat.message");
  json::Value expected = payload();
  EXPECT_EQ(r.body, json::dump(expected));
  // Computed over the bytes that arrived and with the plain secret, so it fails if the body is
  // serialised again after signing or if the encrypted form is used as the key.
  std::string want = "sha256=" + crypto::hex_encode(crypto::hmac_sha256("t0p-secret", r.body));
  EXPECT_EQ(r.headers.at("x-mailquill-signature"), want);
  EXPECT_EQ(r.headers.at("x-hub-signature-256"), want);
  // The headers map has lower-cased names, so the spelling on the wire has to be checked in
  // header_names.
  for (const char* name : {"Content-Type", "X-Mailquill-Event", "X-Mailquill-Signature", "X-Hub-Signature-256"})
    EXPECT_NE(std::find(r.header_names.begin(), r.header_names.end(), name), r.header_names.end()) << name;
  EXPECT_TRUE(timer_->waits().empty());
  EXPECT_FALSE(logs.contains("failed"));
  EXPECT_FALSE(logs.contains("t0p-secret"));
}

TEST_F(WebhookDelivery, FailuresAreRetriedThreeTimesThenLogged) {
  struct Case {
    const char* name;
    int status;
  };
  for (const Case& c : {Case{"server error", 500}, Case{"not found", 404}, Case{"redirect without location", 302}}) {
    SCOPED_TRACE(c.name);
    // A fresh timer for each case; otherwise the waits of the earlier cases would still be in the
    // list.
    timer_ = std::make_shared<RecordingTimer>();
    auto rx = receiver([&](const ReceivedRequest&, int) { return ReceiverReply{c.status}; });
    log::Capture logs;
    deliver(bot(rx->url(), "s"), payload());
    EXPECT_EQ(rx->count(), 3u);
    using std::chrono::milliseconds;
    // Each failed attempt n asks for a wait of n times 2000 ms, the third one included, so three
    // attempts leave three waits. The failure is logged after the last of them.
    EXPECT_EQ(timer_->waits(), (std::vector<milliseconds>{milliseconds(2000), milliseconds(4000), milliseconds(6000)}));
    EXPECT_TRUE(logs.contains("[chat] bot webhook failed after 3 attempts: bot=Helper url=" + rx->url()))
        << logs.text();
  }
}

TEST_F(WebhookDelivery, LaterAttemptSucceeding) {
  // The index counts requests from 0: the first attempt gets 503, the second 200, which leaves one
  // wait of 2000 ms.
  auto rx = receiver([](const ReceivedRequest&, int i) { return ReceiverReply{i == 0 ? 503 : 200}; });
  log::Capture logs;
  deliver(bot(rx->url(), "s"), payload());
  EXPECT_EQ(rx->count(), 2u);
  EXPECT_EQ(timer_->waits(), (std::vector<std::chrono::milliseconds>{std::chrono::milliseconds(2000)}));
  EXPECT_FALSE(logs.contains("failed"));
}

TEST_F(WebhookDelivery, RefusedTargetAndUnreadableSecretStopBeforeAnyCall) {
  auto rx = receiver([](const ReceivedRequest&, int) { return ReceiverReply{204}; });
  {
    log::Capture logs;
    auto b = bot("http://127.0.0.1:" + std::to_string(rx->port()) + "/hook", "s");
    deliver(b, payload());
    EXPECT_TRUE(logs.contains("[chat] bot Helper webhook blocked: webhook_url must use https (got \"http\")"))
        << logs.text();
  }
  {
    log::Capture logs;
    auto b = bot(rx->url(), "s");
    // Set after bot(), which would have encrypted it into a readable secret.
    b.Secret = "not:a:secret";
    deliver(b, payload());
    EXPECT_TRUE(logs.contains("[chat] bot Helper webhook secret unreadable: ")) << logs.text();
  }
  EXPECT_EQ(rx->count(), 0u);
  // Neither refusal counts as a failed attempt, so no retry is scheduled.
  EXPECT_TRUE(timer_->waits().empty());
}

TEST_F(WebhookDelivery, PoolIsBoundedAndAFullQueueDrops) {
  auto rx = receiver([](const ReceivedRequest&, int) {
    ReceiverReply held;
    held.hold = true;
    return held;
  });
  auto b = bot(rx->url(), "s");
  b.Secret = "plain-legacy-secret";  // no decryption per delivery
  log::Capture logs;
  {
    BotDelivery d(cfg_, tasks_, timer_);
    // One delivery for each worker. Waiting for all of them to arrive proves the queue is empty
    // again before it is filled, so the limit can be tested exactly.
    for (size_t i = 0; i < kBotWebhookWorkers; ++i) d.deliverBotWebhook(b, payload());
    // Every worker now waits on a held answer.
    ASSERT_TRUE(rx->wait_count(kBotWebhookWorkers, std::chrono::seconds(30)));
    // Fills the queue to its limit without a drop; the single delivery after it is the one too
    // many.
    for (size_t i = 0; i < kBotWebhookQueueLimit; ++i) d.deliverBotWebhook(b, payload());
    EXPECT_FALSE(logs.contains("dropped"));
    d.deliverBotWebhook(b, payload());
    EXPECT_TRUE(logs.contains("[chat] bot Helper webhook dropped: delivery queue full")) << logs.text();
    EXPECT_EQ(rx->count(), kBotWebhookWorkers);
  }
  // Ends the held exchanges; everything left fails fast once, its retry
  // dropped.
  timer_->fire = false;
  // fire has to be false by now. Otherwise each queued delivery would go through all its attempts
  // against a closed port.
  rx->stop();
  ASSERT_TRUE(tasks_.wait_idle(std::chrono::seconds(120)));
}

TEST_F(WebhookDelivery, RedirectsAreFollowedByHand) {
  struct Case {
    int status;
    std::string method;  // of the second request
    bool body;
  };
  // 301, 302 and 303 turn the POST into a GET without a body; 307 and 308 repeat method and body
  // unchanged.
  for (const Case& c : {Case{301, "GET", false}, Case{302, "GET", false}, Case{303, "GET", false},
                       Case{307, "POST", true}, Case{308, "POST", true}}) {
    SCOPED_TRACE(c.status);
    auto rx = receiver([&](const ReceivedRequest& r, int) {
      // A relative Location, which has to be resolved against the address of the first request to
      // reach this receiver again.
      if (r.target == "/hook") return ReceiverReply{c.status, "/moved?x=1"};
      return ReceiverReply{200};
    });
    auto res = SendBotWebhook(rx->url(), R"({"a":1})", "sha256=ab");
    ASSERT_TRUE(res) << res.error().message();
    EXPECT_EQ(*res, 200);
    auto got = rx->requests();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[1].target, "/moved?x=1");
    EXPECT_EQ(got[1].method, c.method);
    EXPECT_EQ(got[1].body, c.body ? R"({"a":1})" : "");
    // The signature header goes along on every kind of hop, even where the body was dropped.
    EXPECT_EQ(got[1].headers.count("x-mailquill-signature"), 1u);
  }
}

TEST_F(WebhookDelivery, RedirectToPrivateAddressFailsTheAttempt) {
  auto rx = receiver([](const ReceivedRequest&, int) { return ReceiverReply{302, "https://10.1.2.3/inside"}; });
  auto res = SendBotWebhook(rx->url(), "{}", "sha256=ab");
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().message(),
            "webhook redirect to non-public target blocked: webhook_url host \"10.1.2.3\" resolves to non-public "
            "address 10.1.2.3");
  EXPECT_EQ(rx->count(), 1u);

  log::Capture logs;
  deliver(bot(rx->url(), "s"), payload());
  // One request from the direct call plus three attempts, each stopped at the redirect.
  EXPECT_EQ(rx->count(), 4u);
  EXPECT_TRUE(logs.contains("[chat] bot webhook failed after 3 attempts")) << logs.text();
}

TEST_F(WebhookDelivery, OneDeadlineCoversTheWholeExchange) {
  // The first hop answers at once; the second never does.
  auto rx = receiver([](const ReceivedRequest& r, int) {
    if (r.target == "/hook") return ReceiverReply{307, "/held"};
    ReceiverReply held;
    held.hold = true;
    return held;
  });
  auto start = std::chrono::steady_clock::now();
  auto res = SendBotWebhook(rx->url(), "{}", "sha256=ab");
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(res);
  EXPECT_TRUE(res.error().is(ErrorKind::Timeout)) << res.error().message();
  // A lower bound only, with 50 ms of slack for clock and scheduling differences.
  EXPECT_GE(took, kBotWebhookTimeout - std::chrono::milliseconds(50));
  // The held request counts too, because the receiver records a request before it asks for the
  // answer.
  EXPECT_EQ(rx->count(), 2u);
  rx->stop();
}

TEST_F(WebhookDelivery, NameThatRebindsToLoopbackIsRefusedAtConnect) {
  SetWebhookAddressPolicyForTest(nullptr);
  // The name check sees a public address; the client's own resolution of
  // "localhost" gives loopback, which the connect guard refuses.
  SetWebhookResolverForTest([](const std::string&) -> Result<std::vector<std::string>> {
    return std::vector<std::string>{"93.184.216.34"};
  });
  auto rx = receiver([](const ReceivedRequest&, int) { return ReceiverReply{204}; });
  std::string url = rx->url("localhost");
  // Shows that the name check passes, so the failure below must come from a later step.
  ASSERT_TRUE(ValidateWebhookURL(url));
  auto res = SendBotWebhook(url, "{}", "sha256=ab");
  ASSERT_FALSE(res);
  EXPECT_NE(res.error().message().find("blocked address"), std::string::npos) << res.error().message();

  log::Capture logs;
  deliver(bot(url, "s"), payload());
  EXPECT_TRUE(logs.contains("[chat] bot webhook failed after 3 attempts")) << logs.text();
  // Neither the direct call nor the three attempts got a request through.
  EXPECT_EQ(rx->count(), 0u);
}

}  // namespace
}  // namespace mq::chat
