// The standalone event bridge: which live events raise a notification, what
// it says and where it leads, when the main window flashes, and what the
// pages receive. The owner's settings are real rows (SQLite); the
// notification service and the application are recorders.
#include "suite/sse_bridge.h"

#include <gtest/gtest.h>

#include <cmath>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <vector>

#include "accounts/settings.h"
#include "core/log.h"
#include "db/db_fixture.h"

namespace mq::suite {
namespace {

constexpr const char* kAlice = "alice@example.org";
constexpr const char* kBob = "bob@example.org";

// One recorded call to the notifier. The defaulted equality compares all four members, so a case
// that expects a chat notice fails on a mail notice with the same text.
struct Sent {
  bool chat;
  std::string title, body, url;
  bool operator==(const Sent&) const = default;
};

// Lets a failed EXPECT_EQ print the notice as readable text; without it gtest would show the
// object's raw bytes.
std::ostream& operator<<(std::ostream& os, const Sent& s) {
  return os << (s.chat ? "chat" : "mail") << " {" << s.title << " | " << s.body << " | " << s.url << "}";
}

// The bridge sends from a sender of its own, so the recorded list and the hold flag are guarded by
// mu.
class RecordingNotifier : public Notifier {
 public:
  Status NotifyNewMail(const std::string& t, const std::string& b, const std::string& u) override {
    return record({false, t, b, u});
  }
  Status NotifyChat(const std::string& t, const std::string& b, const std::string& u) override {
    return record({true, t, b, u});
  }
  // Returns a copy taken under the lock, so a test can index the result while further sends are
  // still being recorded.
  std::vector<Sent> sent() {
    std::lock_guard lk(mu);
    return sent_;
  }
  // While held, every send waits for release().
  void hold() {
    std::lock_guard lk(mu);
    held = true;
  }
  void release() {
    {
      std::lock_guard lk(mu);
      held = false;
    }
    // The flag is already false and the mutex free here, so a woken send passes its check without
    // blocking on this thread.
    cv.notify_all();
  }
  // Makes each send report an error. A test sets it before it publishes, because this write
  // doesn't take the lock.
  bool fail = false;

 private:
  // Both notifier methods end here. The send is stored before the failure is returned, so sent()
  // counts attempts, not successes.
  Status record(Sent s) {
    std::unique_lock lk(mu);
    // The predicate lets a send through at once when nothing is held, and sends it back to waiting
    // after a spurious wake-up.
    cv.wait(lk, [this] { return !held; });
    sent_.push_back(std::move(s));
    if (fail) return mq::fail("server gone");
    return ok();
  }
  std::mutex mu;
  std::condition_variable cv;
  bool held = false;
  std::vector<Sent> sent_;
};

// Emit and Flash write under mu, but the tests read the vectors directly. That works because they
// look only once their Event calls have returned.
class RecordingApp : public BridgeApp {
 public:
  void Emit(std::string_view name, json::Value args) override {
    std::lock_guard lk(mu);
    emitted.emplace_back(std::string(name), std::move(args));
  }
  Status Flash(std::string_view name, bool on) override {
    std::lock_guard lk(mu);
    // Recorded before the failure check, so a refused flash still counts. Window name and state
    // are joined, for example "main:on".
    flashes.push_back(std::string(name) + (on ? ":on" : ":off"));
    if (flash_fails) return fail("no such window handle");
    return ok();
  }
  std::mutex mu;
  std::vector<std::pair<std::string, json::Value>> emitted;
  std::vector<std::string> flashes;
  bool flash_fails = false;
};

json::Value J(std::string_view text) { return json::Value::parse(text); }

class Bridge : public test::DbTest {
 protected:
  void SetUp() override {
    DbTest::SetUp();
    // A failed ASSERT in the base SetUp returns only from that function, so the failure has to be
    // checked for here before users are added to a database that may not exist.
    if (HasFatalFailure()) return;
    ASSERT_TRUE(add_user(kAlice));
    ASSERT_TRUE(add_user(kBob));
    sseBridge::Options o;
    // Reads with_service at each call, not once at construction, so a test can take the service
    // away from a bridge that already exists.
    o.notifier = [this] { return with_service ? notifier : nullptr; };
    // The bridge gets a plain pointer to the fixture's stamp, so the stamp must outlive the
    // bridge.
    o.viewing = &stamp;
    bridge = std::make_unique<sseBridge>(std::move(o));
    // Without this hand-over every event would be dropped, as EventsBeforeTheHandOverAreDropped
    // shows.
    bridge->SetApp(app);
  }
  void TearDown() override {
    // The bridge reads settings rows, so it has to be gone before the base class takes the
    // database down.
    bridge.reset();
    DbTest::TearDown();
  }
  // Publishes one event and waits for its sends.
  void publish(const std::string& type, const json::Value& data, const std::string& owner = kAlice) {
    bridge->Event(owner, type, data);
    // Sends finish later than Event returns. Without this wait a test could look at sent() before
    // the notice has arrived.
    bridge->Drain();
  }
  // A failed ASSERT leaves only this helper, not the test that called it; the failure is still
  // reported.
  void notifications_off(const std::string& who) {
    ASSERT_TRUE(accounts::UpdateUserSettingsNotifying(who, true, "", false, false, false, "desc"));
  }

  std::shared_ptr<RecordingNotifier> notifier = std::make_shared<RecordingNotifier>();
  std::shared_ptr<RecordingApp> app = std::make_shared<RecordingApp>();
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>(Time::from_unix(1800000000));
  // Built from clock, so it must stay declared after it. The bridge is declared last and is
  // therefore destroyed before the things it points to.
  ChatViewingStamp stamp{clock};
  bool with_service = true;
  std::unique_ptr<sseBridge> bridge;
};

// Builds an unread, non-spam mail with id 7. The extra text is appended as further members before
// the closing brace, so mail(R"("isRead":true)") is the same mail marked read.
json::Value mail(std::string_view extra = "") {
  std::string text = R"({"id":7,"fromName":"Alice Example","from":"alice@example.org","subject":"Lunch")";
  if (!extra.empty()) text += std::string(",") + std::string(extra);
  return J(text + "}");
}

// The table fixes the fallbacks. The title goes from fromName to from to "New message", and an
// empty or absent subject becomes "(no subject)". A value of the wrong type counts as absent:
// fromName 5 is skipped, the id "7" becomes 0, and isRead "true" doesn't mark the mail as read.
// The owner's address is escaped in the path, so "@" becomes "%40".
TEST_P(Bridge, NewMailNotificationsFlashesAndTheDesktopEvent) {
  struct Case {
    const char* name;
    json::Value payload;
    std::optional<Sent> sent;  // nullopt: no notification and no flash
  } cases[] = {
      {"full", mail(), Sent{false, "Alice Example", "Lunch", "/mailbox/alice%40example.org/inbox/7"}},
      {"from when no name", J(R"({"id":7,"fromName":"","from":"a@b.c","subject":"S"})"),
       Sent{false, "a@b.c", "S", "/mailbox/alice%40example.org/inbox/7"}},
      {"neither name nor address, no subject", J(R"({"id":7,"fromName":5,"subject":""})"),
       Sent{false, "New message", "(no subject)", "/mailbox/alice%40example.org/inbox/7"}},
      {"fractional id is truncated", J(R"({"id":7.9})"),
       Sent{false, "New message", "(no subject)", "/mailbox/alice%40example.org/inbox/7"}},
      {"id as a string is 0", J(R"({"id":"7"})"),
       Sent{false, "New message", "(no subject)", "/mailbox/alice%40example.org/inbox/0"}},
      {"no id", J(R"({})"), Sent{false, "New message", "(no subject)", "/mailbox/alice%40example.org/inbox/0"}},
      {"read", mail(R"("isRead":true)"), std::nullopt},
      {"spam", mail(R"("isSpam":true)"), std::nullopt},
      {"read as text is not read", mail(R"("isRead":"true")"),
       Sent{false, "Alice Example", "Lunch", "/mailbox/alice%40example.org/inbox/7"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The recorders are shared by all cases and never emptied, so each case checks growth from its
    // own starting counts.
    const size_t sent_before = notifier->sent().size();
    const size_t flashes_before = app->flashes.size();
    const size_t emitted_before = app->emitted.size();
    publish("new_message", c.payload);
    auto sent = notifier->sent();
    if (c.sent) {
      ASSERT_EQ(sent.size(), sent_before + 1);
      EXPECT_EQ(sent.back(), *c.sent);
      EXPECT_EQ(app->flashes.size(), flashes_before + 1);
    } else {
      EXPECT_EQ(sent.size(), sent_before);
      EXPECT_EQ(app->flashes.size(), flashes_before);
    }
    // Checked outside the branch above: read and spam mail raise no notice but still reach the
    // pages.
    ASSERT_EQ(app->emitted.size(), emitted_before + 1);
    EXPECT_EQ(app->emitted.back().first, "zq:sse:new_message");
    // The argument is compared as dumped text, so the order of these two assignments is part of
    // the expectation: data first, then email.
    json::Value arg = json::Value::object();
    arg["data"] = c.payload;
    arg["email"] = kAlice;
    EXPECT_EQ(app->emitted.back().second, json::Value::array({json::dump(arg)}));
  }
  EXPECT_EQ(app->flashes.front(), "main:on");
}

// The payload has "z" before "a" to show that members keep their incoming order and aren't sorted.
// The argument is an array holding one string, which itself contains JSON, hence the doubled
// escaping.
TEST_P(Bridge, TheDesktopEventIsTheJSONTextWithDataBeforeEmail) {
  publish("unread_counts", J(R"({"z":1,"a":[true,null]})"));
  ASSERT_EQ(app->emitted.size(), 1u);
  EXPECT_EQ(app->emitted[0].first, "zq:sse:unread_counts");
  EXPECT_EQ(app->emitted[0].second, J(R"(["{\"data\":{\"z\":1,\"a\":[true,null]},\"email\":\"alice@example.org\"}"])"));
  // Other types neither notify nor flash.
  EXPECT_TRUE(notifier->sent().empty());
  EXPECT_TRUE(app->flashes.empty());
}

// Sender and subject are logged in quoted form. The tab that JSON's \t stands for comes out as a
// backslash and a "t", and inner quotes get a backslash, so a subject can't break up the log line.
TEST_P(Bridge, TheNewMailLogLineQuotesSenderAndSubject) {
  log::Capture cap;
  publish("new_message", J(R"({"id":1,"fromName":"Eve \"E\"","subject":"a\tb"})"));
  EXPECT_TRUE(cap.contains(R"([desktop] notify: new mail for alice@example.org from "Eve \"E\"" subject "a\tb" → toast)"))
      << cap.text();
}

// Builds a message from Bob outside any thread. The extra members come last and repeat keys
// already present; the cases rely on the last one winning. An extra "message" replaces the whole
// inner object, so anything it leaves out, such as id, is gone. The doubled braces are fmt's
// escape for a literal brace.
json::Value chat(std::string_view kind, int64_t conv, std::string_view extra = "") {
  std::string text = fmt::format(
      R"({{"conversation_id":{},"kind":"{}","sender_name":"Bob Builder","preview":"hello there","conv_name":"general",)"
      R"("thread_root_id":0,"reply_count":0,"message":{{"id":90,"sender_email":"bob@example.org","thread_root_id":0}})",
      conv, kind);
  if (!extra.empty()) text += std::string(",") + std::string(extra);
  return J(text + "}");
}

TEST_P(Bridge, ChatNotificationTitlesBodiesAndAddresses) {
  struct Case {
    const char* name;
    json::Value payload;
    Sent sent;
  } cases[] = {
      {"channel", chat("channel", 5), {true, "Bob Builder \u00B7 general", "hello there", "/chat?conv=5"}},
      {"dm: the sender alone", chat("dm", 6), {true, "Bob Builder", "hello there", "/chat?conv=6"}},
      {"channel without a name", chat("channel", 5, R"("conv_name":"")"),
       {true, "Bob Builder \u00B7 Chat", "hello there", "/chat?conv=5"}},
      {"no preview", chat("channel", 5, R"("preview":"")"),
       {true, "Bob Builder \u00B7 general", "(message)", "/chat?conv=5"}},
      {"sender from the address", chat("dm", 6, R"("sender_name":"")"), {true, "bob", "hello there", "/chat?conv=6"}},
      {"address without an at sign", chat("dm", 6, R"("sender_name":"","message":{"sender_email":"bob"})"),
       {true, "New chat message", "hello there", "/chat?conv=6"}},
      {"address with nothing before the at sign",
       chat("dm", 6, R"("sender_name":"","message":{"sender_email":"@example.org"})"),
       {true, "New chat message", "hello there", "/chat?conv=6"}},
      {"thread reply", chat("channel", 5, R"("message":{"sender_email":"bob@example.org","thread_root_id":41.0})"),
       {true, "Bob Builder \u00B7 general", "hello there", "/chat?conv=5&thread=41"}},
      {"conversation id as text", chat("channel", 5, R"("conversation_id":"5")"),
       {true, "Bob Builder \u00B7 general", "hello there", "/chat?conv=0"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t before = notifier->sent().size();
    publish("chat_message", c.payload);
    auto sent = notifier->sent();
    ASSERT_EQ(sent.size(), before + 1);
    EXPECT_EQ(sent.back(), c.sent);
  }
  // One flash and one event per case, so the fallbacks change only the wording, never whether the
  // window flashes.
  EXPECT_EQ(app->flashes.size(), std::size(cases));
  EXPECT_EQ(app->emitted.size(), std::size(cases));
}

// The window is half open: a stamp 29 s old silences conversation 5 and one exactly 30 s old no
// longer does. The last case has a fresh stamp, but for conversation 8, so it silences nothing in
// 5.
TEST_P(Bridge, TheViewedConversationIsSilentForThirtySeconds) {
  struct Case {
    const char* name;
    int64_t stamped;
    int seconds_ago;
    bool notifies;
  } cases[] = {
      {"29 s ago", 5, 29, false},
      {"30 s ago", 5, 30, true},
      {"another conversation", 8, 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case stamps anew and then moves the shared clock, so the stamp is exactly seconds_ago
    // old whatever earlier cases added.
    stamp.mark(c.stamped);
    clock->advance(std::chrono::seconds(c.seconds_ago));
    const size_t before = notifier->sent().size();
    const size_t flashes = app->flashes.size();
    publish("chat_message", chat("channel", 5));
    EXPECT_EQ(notifier->sent().size(), before + (c.notifies ? 1 : 0));
    EXPECT_EQ(app->flashes.size(), flashes + (c.notifies ? 1 : 0));
    // Asked directly, the flash decision must agree with what the event just did.
    EXPECT_EQ(bridge->shouldFlash(kAlice, "chat_message", chat("channel", 5)), c.notifies);
  }
}

TEST_P(Bridge, SettingsAndOwnMessagesSilenceButTheEventStillReachesThePages) {
  // Alice's own message.
  publish("chat_message", chat("channel", 5), kBob);
  EXPECT_TRUE(notifier->sent().empty());
  EXPECT_TRUE(app->flashes.empty());

  // Scope "dm": channels are silent, direct messages are not.
  ASSERT_TRUE(accounts::UpdateUserSettingsChatNotifyScope(kAlice, "dm"));
  publish("chat_message", chat("channel", 5));
  EXPECT_TRUE(notifier->sent().empty());
  EXPECT_TRUE(app->flashes.empty());
  publish("chat_message", chat("dm", 6));
  ASSERT_EQ(notifier->sent().size(), 1u);
  EXPECT_EQ(app->flashes.size(), 1u);

  // Notifications off: nothing is shown and nothing flashes.
  notifications_off(kAlice);
  publish("chat_message", chat("dm", 6));
  publish("new_message", mail());
  // A payload that isn't an object flashes when notifications are on, as the next test shows; with
  // them off it doesn't.
  publish("new_message", J("[1,2]"));
  EXPECT_EQ(notifier->sent().size(), 1u);
  EXPECT_EQ(app->flashes.size(), 1u);
  // All six published events arrived, although only one of them raised a notice.
  EXPECT_EQ(app->emitted.size(), 6u);
}

// A string and a list are valid JSON, so they reach the pages, but they have no members to build a
// notice from. The flash doesn't depend on those members.
TEST_P(Bridge, PayloadsThatAreNotObjectsFlashOnly) {
  publish("new_message", J(R"("7")"));
  publish("chat_message", J("[1]"));
  EXPECT_TRUE(notifier->sent().empty());
  EXPECT_EQ(app->flashes.size(), 2u);
  EXPECT_EQ(app->emitted.size(), 2u);
}

TEST_P(Bridge, APayloadThatIsNotJSONOnlyLogs) {
  log::Capture cap;
  json::Value bad = mail();
  // JSON has no form for NaN, so the payload can't be written as text. That failure ends the event
  // before any notice, flash or emit.
  bad["id"] = std::numeric_limits<double>::quiet_NaN();
  publish("new_message", bad);
  EXPECT_TRUE(cap.contains("[desktop] sse bridge marshal new_message: ")) << cap.text();
  EXPECT_FALSE(cap.contains("notify:")) << cap.text();
  EXPECT_TRUE(notifier->sent().empty());
  EXPECT_TRUE(app->flashes.empty());
  EXPECT_TRUE(app->emitted.empty());
}

// The provider now returns null. Only the notice is lost; flash and event don't depend on the
// service.
TEST_P(Bridge, WithoutAServiceTheWindowStillFlashes) {
  with_service = false;
  log::Capture cap;
  publish("new_message", mail());
  EXPECT_TRUE(cap.contains("[desktop] notify: no NotifyService available")) << cap.text();
  EXPECT_EQ(app->flashes.size(), 1u);
  EXPECT_EQ(app->emitted.size(), 1u);
}

// Both recorders fail for the same event. Each failure gets its own log line, and neither keeps
// the event from the pages.
TEST_P(Bridge, FailuresAreLoggedAndTheEventGoesOn) {
  notifier->fail = true;
  app->flash_fails = true;
  log::Capture cap;
  publish("new_message", mail());
  EXPECT_TRUE(cap.contains("[desktop] notify: send failed: server gone")) << cap.text();
  EXPECT_TRUE(cap.contains("[desktop] flash (new_message): no such window handle")) << cap.text();
  EXPECT_EQ(app->emitted.size(), 1u);
}

// Uses a second bridge on the same recorders. The counts of 1 at the end show that the early event
// was dropped and not kept for replay when the application arrived.
TEST_P(Bridge, EventsBeforeTheHandOverAreDropped) {
  sseBridge::Options o;
  o.notifier = [this] { return notifier; };
  o.viewing = &stamp;
  sseBridge fresh(o);
  fresh.Event(kAlice, "new_message", mail());
  fresh.Drain();
  EXPECT_TRUE(notifier->sent().empty());
  fresh.SetApp(app);
  fresh.Event(kAlice, "new_message", mail());
  fresh.Drain();
  EXPECT_EQ(notifier->sent().size(), 1u);
  EXPECT_EQ(app->emitted.size(), 1u);
  EXPECT_EQ(app->flashes.size(), 1u);
}

TEST_P(Bridge, ASlowServiceNeverHoldsThePublisherAndKeepsTheNewest) {
  notifier->hold();
  log::Capture cap;
  // The first send is taken by the sender and waits; 64 more fill the queue
  // and each further one pushes out the oldest waiting.
  for (int i = 1; i <= 70; ++i) bridge->Event(kAlice, "new_message", J(fmt::format(R"({{"id":{}}})", i)));
  // All 70 events reached the pages while the service was still held, so Event doesn't wait for a
  // send.
  EXPECT_EQ(app->emitted.size(), 70u);
  // Must come before Drain, which waits for the sends and would never return while they are held.
  notifier->release();
  bridge->Drain();
  auto sent = notifier->sent();
  // 1 taken before the queue filled, then the newest 64.
  ASSERT_GE(sent.size(), 64u);
  // Usually 65: id 1 was taken early and ids 2 to 6 were pushed out. It is 64 if the sender took
  // its first notice only after the last event was queued.
  ASSERT_LE(sent.size(), 65u);
  EXPECT_EQ(sent.back().url, "/mailbox/alice%40example.org/inbox/70");
  // Counted from the end, so it holds in both cases: the newest 64 of 70 begin at id 70 - 64 + 1 =
  // 7.
  EXPECT_EQ(sent[sent.size() - 64].url, "/mailbox/alice%40example.org/inbox/7");
  EXPECT_TRUE(cap.contains("[desktop] notify: 64 notifications waiting, dropped the oldest")) << cap.text();
}

// TEST_P bodies don't run until they are instantiated; this runs the suite on SQLite alone.
INSTANTIATE_TEST_SUITE_P(SQLite, Bridge, ::testing::Values(test::Engine::SQLite), test::EngineName);

// Fractions are cut towards zero, so -7.9 gives -7 and not -8. Numbers outside int64_t give 0 and
// neither wrap nor stick at the limit: 9223372036854775807 still fits, 18446744073709551615
// doesn't. Text gives 0 even when it looks like a number.
TEST(BridgeValues, IdsFromPayloadValues) {
  struct Case {
    json::Value value;
    int64_t want;
  } cases[] = {
      {J("7"), 7},
      {J("-3"), -3},
      {J("7.9"), 7},
      {J("-7.9"), -7},
      {J(R"("7")"), 0},
      {J(R"("7.5")"), 0},
      {J("true"), 0},
      {J("null"), 0},
      {J("9223372036854775807"), std::numeric_limits<int64_t>::max()},
      {J("18446744073709551615"), 0},
      {J("1e300"), 0},
      {json::Value(std::nan("")), 0},
  };
  for (const auto& c : cases) EXPECT_EQ(zqSSEInt(c.value), c.want) << json::dump(c.value);
  EXPECT_EQ(zqSSEInt(nullptr), 0);
}

// Pins the edge to the microsecond: active at 29,999,999 µs, over one microsecond later, at
// exactly 30 s. A fresh stamp has no active conversation, and marking 6 doesn't bring 5 back.
TEST(BridgeValues, ChatViewingStamp) {
  auto clock = std::make_shared<FakeClock>(Time::from_unix(1800000000));
  ChatViewingStamp s(clock);
  EXPECT_FALSE(s.active(5));
  s.mark(5);
  EXPECT_TRUE(s.active(5));
  EXPECT_FALSE(s.active(6));
  clock->advance(std::chrono::microseconds(29999999));
  EXPECT_TRUE(s.active(5));
  clock->advance(std::chrono::microseconds(1));
  EXPECT_FALSE(s.active(5));
  s.mark(6);
  EXPECT_TRUE(s.active(6));
  EXPECT_FALSE(s.active(5));
}

TEST(BridgeValues, FlashingNoWindowIsNoError) { EXPECT_TRUE(flashWindowEx(nullptr, true)); }

}  // namespace
}  // namespace mq::suite
