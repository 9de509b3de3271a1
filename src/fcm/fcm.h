// The Android push sender: the same notifications as the Apple sender to
// the Android devices registered in push_devices, through the cloud
// messaging service's HTTP v1 interface with an OAuth 2.0 access token
// obtained by the JWT bearer grant (RS256) of a service-account key.
// Optional: Configure installs a sender only when the key file is usable.
//
// Settings: FCM_KEY_PATH (the service-account key file), FCM_OAUTH_URL
// (the token endpoint) and FCM_BASE_URL (scheme and host of the messaging
// service); the last two default to the public addresses.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "core/json.h"
#include "core/result.h"
#include "core/time.h"
#include "push/devices.h"
#include "push/notify.h"
#include "push/signing.h"

namespace mq::fcm {

inline constexpr const char* kOAuthURL = "https://oauth2.googleapis.com/token";
inline constexpr const char* kBaseURL = "https://fcm.googleapis.com";
inline constexpr const char* kScope = "https://www.googleapis.com/auth/firebase.messaging";
inline constexpr const char* kChannelID = "mailquill_suite_events";

// The first PEM block as a PKCS#1 RSA key, else as PKCS#8 holding an RSA
// key. Errors: "no PEM block in private_key", the PKCS#8 parse error,
// "private key is not RSA".
Result<push::Key> parseRSAPrivatePEM(std::string_view pem);

// The message object of one push (tag cut to 64 bytes).
json::Value fcmMessage(std::string_view token, std::string_view title, std::string_view body,
                       std::string_view url, std::string_view tag, bool sound);

class Sender {
 public:
  // Errors, first that applies: "fcm: read key: ...", "fcm: parse key json:
  // ...", "fcm: key json missing project_id/private_key/client_email",
  // "fcm: parse private key: ...". Empty URLs take the public defaults.
  static Result<std::shared_ptr<Sender>> NewSender(std::string_view key_path, std::string_view oauth_url = "",
                                                   std::string_view base_url = "",
                                                   std::shared_ptr<Clock> clock = system_clock());

  void SetDevices(std::shared_ptr<push::DeviceStore> devices);
  const std::string& project() const { return project_; }
  const std::string& account() const { return email_; }

  // The cached access token while it has more than 5 of its 60 minutes
  // left, else one exchange (a failure keeps the old cache).
  Result<std::string> oauthToken();
  Result<std::string> mintOAuth();
  void send(const std::string& token, std::string_view title, std::string_view body, std::string_view url,
            std::string_view tag, bool sound);
  void sendToUser(std::string_view email, std::string_view title, std::string_view body, std::string_view url,
                  std::string_view tag, bool sound);
  void sendToUserScoped(std::string_view email, std::string_view kind, std::string_view title,
                        std::string_view body, std::string_view url, std::string_view tag, bool sound);

 private:
  Sender() = default;
  void deliver(std::string_view email, const std::string_view* kind, std::string_view title,
               std::string_view body, std::string_view url, std::string_view tag, bool sound);
  std::mutex mu_;
  std::string email_;
  push::Key priv_key_;
  std::string project_;
  std::string oauth_url_, fcm_host_;
  std::shared_ptr<Clock> clock_;
  std::string auth_tok_;
  Time auth_exp_;
  push::Backoff backoff_;
  std::shared_ptr<push::DeviceStore> devices_;  // guarded by mu_
};

void Configure();
std::shared_ptr<Sender> Installed();
void Install(std::shared_ptr<Sender> sender);
void SetDevices(std::shared_ptr<push::DeviceStore> devices);

// The two entry points, as the Apple sender's (through the push queue).
void NotifyNewMail(std::string_view email, std::string_view subject, std::string_view sender_display,
                   int64_t message_id);
void NotifyChat(std::string_view email, std::string_view sender_name, std::string_view conversation_name,
                std::string_view preview, int64_t conversation_id, int64_t thread_root_id,
                std::string_view kind);

}  // namespace mq::fcm
