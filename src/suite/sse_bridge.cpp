/*
 * Takes each event on the publisher's thread, decides whether it deserves a notification and a
 * flash, and passes it on to the pages. Event encodes the payload first, lets newMail or chat
 * queue a notification, asks shouldFlash, and emits last. The queue and the two flags busy_ and
 * stopping_ are shared with the sender thread under mu_, and one condition variable serves the
 * sender and Drain alike. The application pointer is atomic instead, so Event can read it without
 * that lock.
 */
#include "suite/sse_bridge.h"

#include <cmath>
#include <limits>

#include "accounts/settings.h"
#include "core/log.h"
#include "core/text.h"

namespace mq::suite {

namespace sse_bridge_detail {

// A string member of an object; "" when missing or not a string.
std::string str_of(const json::Value& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Accepts just a JSON true: a number 1 or the string "true" counts as false, like a missing
// member.
bool is_true(const json::Value& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_boolean() && it->get<bool>();
}

// The pointer leads into `obj` and is valid only while that object lives unchanged. A member
// holding null gives a non-null pointer.
const json::Value* member(const json::Value& obj, const char* key) {
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

// The `sender_email` of the payload's message record.
std::string sender_email(const json::Value& data) {
  const json::Value* msg = member(data, "message");
  return msg != nullptr && msg->is_object() ? str_of(*msg, "sender_email") : std::string();
}

// An event without a sender address is not taken as the user's own, so it can still notify. The
// comparison is exact, including letter case.
bool own_message(const std::string& email, const json::Value& data) {
  const std::string sender = sender_email(data);
  return !sender.empty() && sender == email;
}

// Looks the window up by name at each flash instead of keeping it, so a window that is gone yields
// null, which flashWindowEx accepts.
class WebviewTarget : public BridgeApp {
 public:
  explicit WebviewTarget(webview::App& app) : app_(app) {}
  void Emit(std::string_view name, json::Value args) override { app_.Emit(name, std::move(args)); }
  Status Flash(std::string_view name, bool on) override {
    auto w = app_.FindWindow(name);
    return flashWindowEx(w.get(), on);
  }

 private:
  webview::App& app_;
};

}  // namespace sse_bridge_detail

namespace sbd = sse_bridge_detail;

std::shared_ptr<BridgeApp> WebviewBridgeApp(webview::App& app) { return std::make_shared<sbd::WebviewTarget>(app); }

Status flashWindowEx(webview::Window* window, bool on) {
  if (window == nullptr) return ok();
  window->SetUrgent(on);
  return ok();
}

void flashMainWindowReason(BridgeApp& app, std::string_view reason) {
  if (auto st = app.Flash("main", true); !st) log::printf("[desktop] flash ({}): {}", reason, st.error().message());
}

int64_t zqSSEInt(const json::Value* value) {
  if (value == nullptr) return 0;
  // Tested before the signed case, because an unsigned value above the int64_t maximum would turn
  // negative when read as signed; it gives 0 here.
  if (value->is_number_unsigned()) {
    const auto u = value->get<uint64_t>();
    return u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) ? 0 : static_cast<int64_t>(u);
  }
  if (value->is_number_integer()) return value->get<int64_t>();
  if (value->is_number_float()) {
    // Truncation turns 12.9 into 12 and -3.7 into -3. The range test must come before the cast,
    // since converting a double that does not fit is undefined behaviour.
    const double d = std::trunc(value->get<double>());
    // 2^63 is exact as a double; anything at or beyond it does not fit.
    if (!std::isfinite(d) || d >= 9223372036854775808.0 || d < -9223372036854775808.0) return 0;
    return static_cast<int64_t>(d);
  }
  return 0;
}

int64_t zqSSEInt(const json::Value& value) { return zqSSEInt(&value); }

// The thread starts in the body, when the mutex, queue and flags it uses have all been
// initialised.
sseBridge::sseBridge(Options options) : opts_(std::move(options)) {
  sender_ = std::thread([this] { run(); });
}

sseBridge::~sseBridge() {
  {
    // The flag is set under the lock so the sender cannot miss the wake-up between testing its
    // condition and going to sleep. A send in progress is finished before the join returns; sends
    // still queued are discarded, so call Drain first if they matter.
    std::lock_guard lk(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  sender_.join();
}

void sseBridge::SetApp(std::shared_ptr<BridgeApp> app) { app_.store(std::move(app)); }

bool sseBridge::viewing(int64_t conversation) const {
  return (opts_.viewing != nullptr ? *opts_.viewing : processChatViewing()).active(conversation);
}

void sseBridge::Event(const std::string& email, const std::string& type, const json::Value& data) {
  // This copy keeps the application object alive for the whole event, even if SetApp replaces it
  // meanwhile.
  std::shared_ptr<BridgeApp> app = app_.load();
  if (!app) return;
  json::Value arg = json::Value::object();
  arg["data"] = data;
  arg["email"] = email;
  // Encoded before anything else, so a payload that cannot be encoded causes no notification, no
  // flash and no desktop event.
  auto encoded = sse::EncodeData(arg);
  if (!encoded) {
    log::printf("[desktop] sse bridge marshal {}: {}", type, "json: unsupported value: a number that is not finite");
    return;
  }
  if (type == "new_message") newMail(email, data);
  if (type == "chat_message") chat(email, data);
  // Decided apart from the notification: the window flashes even when no notifier is available.
  if ((type == "new_message" || type == "chat_message") && shouldFlash(email, type, data)) {
    flashMainWindowReason(*app, type);
  }
  app->Emit("zq:sse:" + type, json::Value::array({*encoded}));
}

// Falls back step by step for the title, from fromName to from to a fixed text. A missing or
// non-numeric id still gives a link, ending in "/inbox/0".
void sseBridge::newMail(const std::string& email, const json::Value& data) {
  if (!data.is_object()) return;
  if (sbd::is_true(data, "isSpam") || sbd::is_true(data, "isRead")) return;
  if (!accounts::GetUserNotificationsEnabled(email)) return;
  std::string title = sbd::str_of(data, "fromName");
  if (title.empty()) title = sbd::str_of(data, "from");
  if (title.empty()) title = "New message";
  std::string body = sbd::str_of(data, "subject");
  if (body.empty()) body = "(no subject)";
  const std::string url =
      "/mailbox/" + text::query_escape(email) + "/inbox/" + std::to_string(zqSSEInt(sbd::member(data, "id")));
  log::printf("[desktop] notify: new mail for {} from {} subject {} → toast", email, text::quote(title),
              text::quote(body));
  // Fetched now and carried in the queued entry, so the sender thread uses the notifier that was
  // current when the event came.
  auto notifier = opts_.notifier ? opts_.notifier() : nullptr;
  if (!notifier) {
    log::line("[desktop] notify: no NotifyService available");
    return;
  }
  enqueue(Send{false, std::move(notifier), std::move(title), std::move(body), url});
}

void sseBridge::chat(const std::string& email, const json::Value& data) {
  if (!data.is_object()) return;
  if (sbd::own_message(email, data)) return;
  if (!accounts::GetUserNotificationsEnabled(email)) return;
  const std::string kind = sbd::str_of(data, "kind");
  if (!accounts::ChatNotifiesKind(email, kind)) return;
  const int64_t conv = zqSSEInt(sbd::member(data, "conversation_id"));
  // An id of 0 stands for a missing or unusable one and is never checked against the open
  // conversation, so such a message still notifies.
  if (conv > 0 && viewing(conv)) return;

  std::string sender = sbd::str_of(data, "sender_name");
  if (sender.empty()) {
    const std::string addr = sbd::sender_email(data);
    if (auto at = addr.find('@'); at != std::string::npos && at > 0) sender = addr.substr(0, at);
  }
  if (sender.empty()) sender = "New chat message";
  const std::string conv_name = sbd::str_of(data, "conv_name");
  const std::string where = conv_name.empty() ? "Chat" : conv_name;
  // A direct message is titled with the sender alone; other kinds add the place, as in "ann ·
  // Chat" when the conversation has no name.
  std::string title = kind == "dm" ? sender : sender + " \u00B7 " + where;
  std::string body = sbd::str_of(data, "preview");
  if (body.empty()) body = "(message)";
  std::string url = "/chat?conv=" + std::to_string(conv);
  const json::Value* msg = sbd::member(data, "message");
  const json::Value* root = msg != nullptr && msg->is_object() ? sbd::member(*msg, "thread_root_id") : nullptr;
  // The payload's own id is used only if the message record lacks the member; one that is present
  // but null counts as 0 and adds no thread. Conversation 7 with thread 12 gives
  // "/chat?conv=7&thread=12".
  if (root == nullptr) root = sbd::member(data, "thread_root_id");
  if (int64_t thread = zqSSEInt(root); thread > 0) url += "&thread=" + std::to_string(thread);

  log::printf("[desktop] notify: chat message for {} from {} in {} → toast", email, text::quote(sender),
              text::quote(where));
  auto notifier = opts_.notifier ? opts_.notifier() : nullptr;
  if (!notifier) {
    log::line("[desktop] notify: no NotifyService available");
    return;
  }
  enqueue(Send{true, std::move(notifier), std::move(title), std::move(body), std::move(url)});
}

// Repeats the conditions of newMail and chat, so a change to one side usually belongs in the
// other. They differ for a payload that is not an object: it flashes but raises no notification.
bool sseBridge::shouldFlash(const std::string& email, const std::string& type, const json::Value& data) const {
  if (!accounts::GetUserNotificationsEnabled(email)) return false;
  if (!data.is_object()) return true;
  if (type == "chat_message") {
    if (sbd::own_message(email, data)) return false;
    const int64_t conv = zqSSEInt(sbd::member(data, "conversation_id"));
    if (conv > 0 && viewing(conv)) return false;
    return accounts::ChatNotifiesKind(email, sbd::str_of(data, "kind"));
  }
  if (type == "new_message") return !(sbd::is_true(data, "isSpam") || sbd::is_true(data, "isRead"));
  return false;
}

void sseBridge::enqueue(Send send) {
  bool dropped = false;
  {
    std::lock_guard lk(mu_);
    // The entry being sent has already left the queue and does not count towards the limit. With
    // 64 waiting, the front one goes and the new one is added, so the size stays 64.
    if (queue_.size() >= kQueueLimit) {
      queue_.pop_front();
      dropped = true;
    }
    queue_.push_back(std::move(send));
  }
  // Wakes everyone because Drain waits on the same variable; waking just one thread could pick a
  // Drain caller and leave the sender asleep.
  cv_.notify_all();
  if (dropped) log::printf("[desktop] notify: {} notifications waiting, dropped the oldest", kQueueLimit);
}

void sseBridge::Drain() {
  std::unique_lock lk(mu_);
  // An empty queue is not enough, as the last entry is taken out before it is sent; busy_ covers
  // that gap.
  cv_.wait(lk, [this] { return queue_.empty() && !busy_; });
}

void sseBridge::run() {
  std::unique_lock lk(mu_);
  for (;;) {
    cv_.wait(lk, [this] { return stopping_ || !queue_.empty(); });
    // Checked before the queue, so a stop wins over entries still waiting.
    if (stopping_) return;
    Send s = std::move(queue_.front());
    queue_.pop_front();
    busy_ = true;
    // The send runs without the lock, so publishers can go on queueing however long it takes.
    lk.unlock();
    auto st = s.chat ? s.notifier->NotifyChat(s.title, s.body, s.url)
                     : s.notifier->NotifyNewMail(s.title, s.body, s.url);
    if (!st) log::printf("[desktop] notify: send failed: {}", st.error().message());
    // Released before busy_ is cleared, so once Drain returns the sender no longer holds that
    // notifier, and its destructor cannot run under the lock.
    s.notifier.reset();
    lk.lock();
    busy_ = false;
    cv_.notify_all();
  }
}

}  // namespace mq::suite
