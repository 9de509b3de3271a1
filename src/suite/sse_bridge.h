// The standalone desktop's event bridge: the event hub's observer that turns
// live events into native notifications, flashes the main window, and hands
// every event to the pages as the desktop event "zq:sse:<type>" with the
// JSON text {"data": payload, "email": owner}.
//
// Threads: Event runs on the publisher's thread (request handlers, sync
// workers, chat delivery) and only reads settings and queues: the
// notifications go out in order on the bridge's own sender thread, so a slow
// or silent notification server never holds up a publisher. At most
// kQueueLimit sends wait; a further one drops the oldest waiting one (logged).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "core/json.h"
#include "core/result.h"
#include "sse/hub.h"
#include "suite/notify.h"
#include "webview/app.h"

namespace mq::suite {

// What the bridge needs of the desktop application.
class BridgeApp {
 public:
  virtual ~BridgeApp() = default;
  // Sends the desktop event to every page; `args` is a JSON array.
  virtual void Emit(std::string_view name, json::Value args) = 0;
  // flashWindowEx(window named `name`, on); no window is no error.
  virtual Status Flash(std::string_view name, bool on) = 0;
};

// The webview application as the bridge sees it (the application must
// outlive the returned object).
std::shared_ptr<BridgeApp> WebviewBridgeApp(webview::App& app);

// Draws attention to a window: the window manager's urgency hint, which the
// layer clears when the window becomes active. A null window does nothing
// and is no error.
Status flashWindowEx(webview::Window* window, bool on);

// flashWindowEx on the window "main"; an error is logged as
// "[desktop] flash (<reason>): <cause>".
void flashMainWindowReason(BridgeApp& app, std::string_view reason);

// A payload value as an id: integers as they are, doubles truncated toward
// zero (0 when not finite or out of range), everything else (strings
// included, and a missing value) 0.
int64_t zqSSEInt(const json::Value* value);
int64_t zqSSEInt(const json::Value& value);

class sseBridge : public sse::Tap {
 public:
  static constexpr size_t kQueueLimit = 64;

  struct Options {
    // The process-wide notifier when unset.
    std::function<std::shared_ptr<Notifier>()> notifier = ProcessNotifier;
    // The process-wide stamp when null.
    ChatViewingStamp* viewing = nullptr;
  };

  sseBridge() : sseBridge(Options{}) {}
  explicit sseBridge(Options options);
  ~sseBridge() override;
  sseBridge(const sseBridge&) = delete;
  sseBridge& operator=(const sseBridge&) = delete;

  // Hands over the application, once; events before it are dropped.
  void SetApp(std::shared_ptr<BridgeApp> app);

  void Event(const std::string& email, const std::string& type, const json::Value& data) override;

  // The flash rule for a "new_message" or "chat_message" event.
  bool shouldFlash(const std::string& email, const std::string& type, const json::Value& data) const;

  // Waits until every queued send has been made (tests, shutdown).
  void Drain();

 private:
  struct Send {
    bool chat = false;
    std::shared_ptr<Notifier> notifier;
    std::string title, body, url;
  };
  bool viewing(int64_t conversation) const;
  void newMail(const std::string& email, const json::Value& data);
  void chat(const std::string& email, const json::Value& data);
  void enqueue(Send send);
  void run();

  Options opts_;
  std::atomic<std::shared_ptr<BridgeApp>> app_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Send> queue_;
  bool busy_ = false;
  bool stopping_ = false;
  std::thread sender_;
};

}  // namespace mq::suite
