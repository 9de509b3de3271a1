// The Apple push sender: new-mail and chat notifications to the iOS devices
// registered in push_devices, over HTTP/2 with token-based provider
// authentication (ES256). Optional: Configure installs a sender only when
// its settings are complete and the key is usable, and logs why otherwise;
// every notify call does nothing while no sender is installed.
//
// Settings: APNS_KEY_PATH (a PKCS#8 ".p8" EC key), APNS_KEY_ID,
// APNS_TEAM_ID, APNS_TOPIC, APNS_ENV ("sandbox" selects the sandbox host)
// and APNS_HOST (host[:port]; when set it replaces both public hosts).
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "core/result.h"
#include "core/time.h"
#include "push/devices.h"
#include "push/notify.h"
#include "push/signing.h"

namespace mq::apns {

inline constexpr const char* kProductionHost = "api.push.apple.com";
inline constexpr const char* kSandboxHost = "api.sandbox.push.apple.com";

// An ES256 provider token: header {"alg":"ES256","kid":...}, claims
// {"iat":<unix seconds>,"iss":<team>}; error "apns: sign: ...".
Result<std::string> MintProviderToken(const push::Key& key, std::string_view key_id, std::string_view team_id,
                                      const Time& now);

class Sender {
 public:
  // Errors, first that applies: "apns: key path, key id, team id and topic
  // are all required", "apns: read key: ...", "apns: no PEM block in key
  // file", "apns: parse pkcs8: ...", "apns: key is not ECDSA (Apple .p8
  // keys are ES256)". `host_override` (host[:port]) replaces the public
  // host when not empty.
  static Result<std::shared_ptr<Sender>> NewSender(std::string_view key_path, std::string_view key_id,
                                                   std::string_view team_id, std::string_view topic,
                                                   std::string_view env, std::string_view host_override = "",
                                                   std::shared_ptr<Clock> clock = system_clock());

  // The device store; without one no device is ever found.
  void SetDevices(std::shared_ptr<push::DeviceStore> devices);
  const std::string& host() const { return host_; }

  // The cached provider token while it has more than 5 of its 55 minutes
  // left, else a fresh one (a failure keeps the old cache).
  Result<std::string> authToken();
  // One push to one device; failures are logged, never returned. A
  // negative badge means none.
  void send(const std::string& token, std::string_view title, std::string_view body, std::string_view url,
            std::string_view collapse_id, int badge, bool sound);
  void sendToUser(std::string_view email, std::string_view title, std::string_view body, std::string_view url,
                  std::string_view collapse_id, int badge, bool sound);
  // As sendToUser, skipping devices whose scope does not admit `kind`.
  void sendToUserScoped(std::string_view email, std::string_view kind, std::string_view title,
                        std::string_view body, std::string_view url, std::string_view collapse_id, int badge,
                        bool sound);

 private:
  Sender() = default;
  void deliver(std::string_view email, const std::string_view* kind, std::string_view title,
               std::string_view body, std::string_view url, std::string_view collapse_id, int badge, bool sound);
  std::mutex mu_;
  push::Key key_;
  std::string key_id_, team_id_, topic_, host_;
  std::shared_ptr<Clock> clock_;
  std::string auth_tok_;
  Time auth_exp_;
  push::Backoff backoff_;
  std::shared_ptr<push::DeviceStore> devices_;  // guarded by mu_
};

// Reads the settings and installs the sender, or logs why push is off.
void Configure();
// The installed sender (nullptr when none); Install(nullptr) removes it.
std::shared_ptr<Sender> Installed();
void Install(std::shared_ptr<Sender> sender);
// Hands the device store to the installed sender (no-op without one).
void SetDevices(std::shared_ptr<push::DeviceStore> devices);

// The two entry points: each hands its push to the bounded push queue
// (push::Submit, push/queue.h) and returns at once; nothing is queued
// while no sender is installed.
void NotifyNewMail(std::string_view email, std::string_view subject, std::string_view sender_display,
                   int64_t message_id);
void NotifyChat(std::string_view email, std::string_view sender_name, std::string_view conversation_name,
                std::string_view preview, int64_t conversation_id, int64_t thread_root_id,
                std::string_view kind);

}  // namespace mq::apns
