// The unread badge engine of one suite app process: it keeps the app's count
// (unread inbox mail, unread chat, today's events) in a Tracker, refreshes it
// from the target's "/api/counts" on a timer and on live events, reacts to
// the live events of the hosted event client (new-mail notifications, chat
// flashing), and hands every change to a presenter and to the window flasher.
//
// Threads:
//   - The engine's own loop task runs the refreshes.
//   - HandleSSE, TriggerRefresh and the Tracker may be called from any task,
//     before, during and after Start/Stop. Before Start (and after Stop)
//     HandleSSE does nothing.
//   - The function fields are set before Start and never changed after it:
//     Start publishes the tracker under the engine's lock, so a task that
//     sees the tracker also sees every field.
//   - Stop ends the loop, cuts a request in flight and waits for running
//     HandleSSE and focus calls to return: once Stop has returned, the engine
//     calls no presenter, flasher, notifier or focus function any more.
//   - OnChange (and with it the presenter) runs on whichever task changed the
//     count, outside every lock.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

#include "core/json.h"
#include "core/result.h"
#include "core/time.h"
#include "httpclient/httpclient.h"
#include "integration/badge.h"
#include "suite/core.h"
#include "suite/identity.h"
#include "suite/notify.h"
#include "webview/app.h"

namespace mq::badges {

// Count and flash state. Thread-safe; OnChange runs outside the lock, on the
// task that made the change (two changes on two tasks may report in either
// order).
class Tracker {
 public:
  using ChangeFn = std::function<void(int count, bool flash_on)>;
  explicit Tracker(ChangeFn on_change = {}) : OnChange(std::move(on_change)) {}

  // The count becomes n (negative: 0). True, with OnChange called, when the
  // count changed.
  bool Set(int n);
  // Set(count + d), clamped at 0 (and at the largest int).
  bool Increment(int d);
  // Starts flashing: false when already flashing; otherwise true, and
  // OnChange with a fresh reading.
  bool Flash();
  // Stops flashing (OnChange with a fresh reading); nothing when not flashing.
  void Focus();

  int count() const;
  bool flashing() const;

  const ChangeFn OnChange;  // may be empty

 private:
  bool apply(int64_t n);
  mutable std::mutex mu_;
  int count_ = 0;
  bool flash_on_ = false;
};

// A periodic tick source of the loop. The factory starts it; on_tick is
// called each period (from any task) until Stop, which waits until no call
// of on_tick runs any more.
class Ticker {
 public:
  virtual ~Ticker() = default;
  virtual void Stop() = 0;
};
using TickerFactory =
    std::function<std::unique_ptr<Ticker>(std::chrono::milliseconds period, std::function<void()> on_tick)>;

// Ticks on a thread of its own, waiting through `sleeper` (null: real waiting).
std::unique_ptr<Ticker> SleeperTicker(std::chrono::milliseconds period, std::function<void()> on_tick,
                                      std::shared_ptr<Sleeper> sleeper = nullptr);

// One HTTP exchange (httpclient::Do in the product).
using HTTPDo = std::function<Result<httpclient::Response>(const httpclient::Request&)>;

// The refresh period of an app: 60 s for "calendar", 300 s for every other.
std::chrono::milliseconds RefreshPeriod(std::string_view slug);

// Forgets the process-wide notification-setting cache (tests).
void ResetNotificationCache();

class Engine {
 public:
  Engine() = default;
  ~Engine();  // Stop
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  std::string AppSlug;                        // "mail", "calendar", "notes", "contacts", "chat"
  std::function<std::string()> Token;         // the session token; "" when signed out
  std::string BaseURL;                        // the target; request paths are appended
  std::string CoreToken;                      // the local core's access token; "" for a hosted instance
  std::shared_ptr<integration::Presenter> Presenter;  // null: nothing shown
  std::shared_ptr<badges::Tracker> Tracker;   // null: Start makes one (below)
  std::function<void(bool on)> Flash;         // may be empty
  std::function<bool()> Focused;              // may be empty
  std::function<void(const std::string& title, const std::string& body, const std::string& url)>
      NotifyMail;                             // may be empty
  std::function<std::string()> Email;         // the signed-in address; may be empty
  std::function<bool()> NotificationsEnabled;  // empty: fetchNotificationsEnabled

  // Seams (set before Start): "now" of the settings cache, the loop's ticker,
  // the HTTP client.
  std::shared_ptr<Clock> clock = system_clock();
  TickerFactory ticker;  // empty: SleeperTicker with real waiting
  HTTPDo http = httpclient::Do;

  // Fills the defaults (NotificationsEnabled; a Tracker whose OnChange sets
  // the presenter, logging "[badges:<slug>] set <n>: <error>" on failure,
  // then calls Flash(flashOn and slug is "chat") when Flash is set), makes
  // the tracker visible and starts the loop: Refresh at once, then on every
  // tick (RefreshPeriod) and refresh request, until Stop. Only the first
  // call does anything; after Stop nothing.
  void Start();
  // Ends the loop (waiting for it) and waits for running HandleSSE and focus
  // calls. Once: later calls wait for the first and return. Before Start it
  // only marks the engine stopped, so a later Start does nothing.
  void Stop();

  // Queues one refresh without blocking; dropped when one is queued already,
  // before Start and after Stop.
  void TriggerRefresh();
  void triggerRefresh();

  // Fetches the counts now, on the calling task: GET BaseURL + "/api/counts"
  // with the session cookie, the suite marker "X-ZQ-App: suite",
  // "X-Core-Token" when there is one, 10 s (the settings request likewise).
  // Logs
  // "[badges:<slug>] refresh skipped: no session token", "... counts fetch:
  // <error>", "... counts status <n>" (count unchanged; an undecodable body
  // too), and "... count=<n>" after a change or for a count above 0. Notes
  // and contacts discard the answer.
  void Refresh();

  // Whether the user wants notifications: "notifications_enabled" of
  // "/api/settings", cached process-wide per app slug for 5 minutes
  // (failures cached as true). No token function or an empty token: true,
  // nothing asked or cached. The cache's lock is not held during the request.
  bool fetchNotificationsEnabled();

  // A GET of `path` under BaseURL as the suite windows send it (session
  // cookie, app marker, core token), bounded and cut by Stop.
  Result<httpclient::Response> suiteGet(std::string_view path, const std::string& token);

  // Reacts to one live event whose payload is a JSON object:
  // "connected" and (for this user) "labels_changed" request a refresh; in
  // mail, "new_message" for this user and not spam counts one up and raises
  // the notification; in chat, every "chat_*" requests a refresh and a
  // "chat_message" from someone else flashes an unfocused window; in
  // calendar, "calendar_event_changed" requests a refresh. Safe from any
  // task; does nothing before Start and after Stop.
  void HandleSSE(const std::string& type, const json::Value& payload);

  // True when the payload's "email" is missing, not a string or blank, when
  // Email is empty or blank, or when the payload's "email" equals the
  // trimmed Email() ignoring case.
  bool eventIsForUser(const json::Value& payload) const;

  // The new-mail notification of a "new_message" payload: title "fromName
  // (from)", "fromName", "from" or "New message"; body the subject or "(no
  // subject)"; address "/mailbox/<email>/inbox/<id>". Nothing without
  // NotifyMail, for a read message, with notifications off or without an
  // address.
  void toastNewMail(const json::Value& payload);

  // The window's set-focus event: `foreground` tells whether the window is
  // now really the active one (then the flash is cleared and a refresh
  // requested). Logs with "[suite:<slug>]". Nothing before Start or after
  // Stop.
  void focusEvent(bool foreground);

  // The first caller gets true (the wiring of startBadgeEngine claims the
  // engine with it); every later caller false.
  bool claimWiring() { return !wired_.exchange(true); }

  bool started() const;
  bool stopped() const;

 private:
  // Holds off Stop while a HandleSSE or focus call runs; empty when the
  // engine is not live.
  std::shared_ptr<badges::Tracker> enter();
  void leave();
  void loop();

  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool started_ = false;
  bool stopped_ = false;
  bool refresh_pending_ = false;
  bool tick_pending_ = false;
  int inflight_ = 0;
  std::shared_ptr<badges::Tracker> live_;  // published by Start
  std::stop_source stop_;
  std::thread loop_;
  std::mutex stop_mu_;  // one Stop at a time
  std::atomic<bool> wired_{false};
};

// What the engine reads of the suite proxy.
struct ProxyView {
  std::string target;                  // the proxy's target address
  std::function<std::string()> token;  // the proxy's Token
  std::function<std::string()> email;  // the e-mail of the proxy's Session; "" when none
};

// The engine of `app` on `proxy`: slug, BaseURL = target, Token = the
// proxy's. CoreToken: the discovery record's token (`load_info`, empty:
// suite::LoadInfo) when the target is "http://127.0.0.1:<the record's
// port>", followed by nothing or a path; else empty. Not started.
std::shared_ptr<Engine> newBadgeEngine(suite::App app, const ProxyView& proxy,
                                       std::function<Result<std::optional<suite::Info>>()> load_info = {});

// The window as the wiring sees it (a seam over the desktop layer).
class BadgeWindow {
 public:
  virtual ~BadgeWindow() = default;
  // The native handle (the X11 window id); 0 when none.
  virtual uint64_t Handle() = 0;
  virtual void ApplyIcon(std::string_view png) = 0;
  // The taskbar count of the window.
  virtual std::shared_ptr<integration::Presenter> Badge(const suite::Identity& id) = 0;
  virtual Status Flash(bool on) = 0;
  virtual bool Focused() = 0;
  virtual Status SetAUMID(const std::string& aumid) = 0;
  // Subscribes to the window's set-focus event; `handler` gets whether the
  // window is then really the active one. The desktop layer's window calls
  // it on a task of its own, never on the GTK thread (the presenter waits
  // for that thread).
  virtual void OnFocus(std::function<void(bool foreground)> handler) = 0;
};

// The desktop layer's window: X11 id, applyWindowIconPNG, LinuxBadge,
// flashWindowEx, Focused, setWindowAUMID and event 1235 (the window became
// active).
std::shared_ptr<BadgeWindow> WebviewBadgeWindow(std::shared_ptr<webview::Window> window);

struct WiringOptions {
  // The process's notification service; empty: suite::ProcessNotifier.
  std::function<std::shared_ptr<suite::Notifier>()> notifier;
};

// Wires and starts `engine` for the app's main window: on the first call
// for the engine only (later calls, and calls without engine or window, do
// nothing). Sets the window's icon, the presenter (a badge for mail, chat
// and calendar; nothing shown without a handle or for the other apps),
// Flash, Focused, Email, NotifyMail; Start; the window's app id
// "Orvane.MailQuillSuite." + Name; the focus subscription. Safe to call from
// several tasks at once.
void startBadgeEngine(const std::shared_ptr<Engine>& engine, suite::App app, std::shared_ptr<BadgeWindow> window,
                      const ProxyView& proxy, const WiringOptions& options = {});
void startBadgeEngine(const std::shared_ptr<Engine>& engine, suite::App app,
                      std::shared_ptr<webview::Window> window, const ProxyView& proxy);

}  // namespace mq::badges
