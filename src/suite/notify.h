// Native notifications of a desktop process, through the session bus's
// notification server (org.freedesktop.Notifications, spoken with GDBus).
//
// NotifyService is the one notification service of a process: the pages call
// it by name ("NotifyService"), and the event bridge and the badge engine
// reach it as the process-wide Notifier. A click on a notification's default
// action emits "mailquill:notification-click" with the notification's in-app
// address to every page and brings the window "main" to the front.
//
// Threads: every method may be called from any thread. Bus calls run on the
// calling thread (never call them on the GTK thread: they wait for the
// server, up to the reply limit); the server's signals are handled on the
// service's own thread, which touches only the window manager and the event
// emitter of the application.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/result.h"
#include "core/time.h"
#include "webview/app.h"

namespace mq::suite {

// What the event bridge and the badge engine send through.
class Notifier {
 public:
  virtual ~Notifier() = default;
  virtual Status NotifyNewMail(const std::string& title, const std::string& body, const std::string& url) = 0;
  virtual Status NotifyChat(const std::string& title, const std::string& body, const std::string& url) = 0;
};

// The process-wide notifier; nullptr until one is published (senders then
// log "[desktop] notify: no NotifyService available" and skip).
std::shared_ptr<Notifier> ProcessNotifier();
void PublishNotifier(std::shared_ptr<Notifier> notifier);

// The conversation the user is looking at: stamped by the chat page when it
// opens a conversation and every 20 s while it stays open; a stamp younger
// than 30 s silences that conversation's notifications. Own lock; safe from
// any thread.
class ChatViewingStamp {
 public:
  explicit ChatViewingStamp(std::shared_ptr<Clock> clock = system_clock()) : clock_(std::move(clock)) {}
  void mark(int64_t conversation);
  // True when `conversation` is the stamped one and strictly less than 30 s
  // have passed since the stamp.
  bool active(int64_t conversation) const;

 private:
  std::shared_ptr<Clock> clock_;
  mutable std::mutex mu_;
  int64_t id_ = 0;
  Time at_;
};

// The process-wide stamp, and the two operations on it.
ChatViewingStamp& processChatViewing();
void markChatViewing(int64_t conversation);
bool chatViewingActive(int64_t conversation);

// The answer of the notification server to a shown notification.
struct NotificationResponse {
  std::string action;  // "DEFAULT_ACTION" for a click on the notification
  std::string url;     // the in-app address kept with it; "" when none
  std::optional<Error> error;
};

struct NotifyOptions {
  std::string app_name = "MailQuill";  // the app's display name
  std::string desktop_entry;           // hint "desktop-entry": the app's identity id
  // The bus of the notification server; empty: the session bus.
  std::string bus_address;
  std::chrono::milliseconds reply_limit{5000};  // each bus call
  std::chrono::milliseconds probe_limit{2000};  // the authorization probe
  // The process-wide stamp when null.
  ChatViewingStamp* viewing = nullptr;
};

class NotifyService : public Notifier, public std::enable_shared_from_this<NotifyService> {
 public:
  struct Impl;
  ~NotifyService() override;
  NotifyService(const NotifyService&) = delete;
  NotifyService& operator=(const NotifyService&) = delete;

  // Shows a notification with the identifier "mailquill-newmail-<url>"
  // (respectively "mailquill-chat-<url>"); a second one with the same
  // identifier replaces the first on the screen. Errors (no bus, no server,
  // no answer within the reply limit) are logged as "[desktop] send
  // notification: <cause>" (respectively "send chat notification") and
  // returned.
  Status NotifyNewMail(const std::string& title, const std::string& body, const std::string& url) override;
  Status NotifyChat(const std::string& title, const std::string& body, const std::string& url) override;
  // Whether a notification server answers (its server information within
  // the probe limit). This platform has no permission to ask for: both ask
  // the same question; a failure is logged ("[desktop] notification
  // authorization: <cause>", respectively "... authorization check: ...")
  // and answers false.
  bool RequestAuthorization();
  bool CheckAuthorization();
  void SetChatViewing(int64_t conversation);

  // The response handler: a click ("", "DEFAULT_ACTION" or the reverse-domain
  // default action id) emits "mailquill:notification-click" with the url
  // when there is one and focuses "main"; other actions are ignored; an
  // error is logged as "[desktop] notification response error: <cause>".
  void HandleResponse(const NotificationResponse& response);

  // Forgets the application: later clicks emit and focus nothing. Call it
  // before the application goes away.
  void DetachApp();

  // Notifications whose actions are still awaited (at most kKept; the
  // oldest is forgotten first).
  static constexpr size_t kKept = 256;
  size_t kept() const;

  // The page-facing service "NotifyService": NotifyNewMail, NotifyChat
  // (string title, body, url; an error rejects), RequestAuthorization,
  // CheckAuthorization (bool), SetChatViewing (integer id). The methods
  // hold the service only weakly: once it is gone they reject.
  webview::Service AsService();

 private:
  friend std::shared_ptr<NotifyService> NewNotifyService(webview::App* app, NotifyOptions options);
  explicit NotifyService(std::unique_ptr<Impl> impl);
  Status send(const std::string& identifier, const std::string& title, const std::string& body,
              const std::string& url);
  std::unique_ptr<Impl> impl_;
};

// The service of `app` (may be null: clicks then only log nothing and
// focus nothing). Connects to the bus and listens for the server's
// ActionInvoked and NotificationClosed signals for the life of the service.
// A bus that cannot be reached is no error here: every call then fails.
std::shared_ptr<NotifyService> NewNotifyService(webview::App* app, NotifyOptions options = {});

}  // namespace mq::suite
