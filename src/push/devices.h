// Push device registrations (`push_devices`): the tokens phone apps
// register so that new mail and chat messages reach them, the chat scope of
// each device, and the device stores the Apple and Android senders read.
//
// Chat scopes: "all" (every chat message may notify) and "dm" (only direct
// messages). A device's effective scope is its own scope when set, else the
// account's chat scope from the user settings. Choosing "all" for a device
// stores no own scope.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace mq::push {

// Inserts the token, or moves an existing token to this owner with the new
// platform and name; created_at and the device's chat scope stay.
// `registered_by` is the delegate who registered it on `email`'s mailbox
// ("" = the owner); removing or narrowing that delegation removes the row.
Status UpsertPushDevice(std::string_view email, std::string_view platform, std::string_view token,
                        std::string_view device_name, std::string_view registered_by = {});

// The longest device token a registration accepts.
inline constexpr size_t kMaxDeviceToken = 512;
// Deletes the token whoever owns it (pruning of dead tokens only).
Status DeletePushDevice(std::string_view token);
// Deletes the token only when `email` owns it; no match is no error.
Status DeletePushDeviceOf(std::string_view email, std::string_view token);
// "dm" stays "dm"; every other value clears the device's own scope. A token
// of another owner changes nothing.
Status SetPushDeviceChatScope(std::string_view email, std::string_view token, std::string_view scope);
// The device's own scope; "" when none or no such row.
Result<std::string> PushDeviceChatScope(std::string_view token);
Result<std::string> PushDeviceChatScopeOf(std::string_view email, std::string_view token);
// The owner's tokens of one platform, in registration order.
Result<std::vector<std::string>> PushTokensFor(std::string_view email);         // "ios"
Result<std::vector<std::string>> AndroidPushTokensFor(std::string_view email);  // "android"

// What a push sender reads of the registrations.
class DeviceStore {
 public:
  virtual ~DeviceStore() = default;
  // "all" or "dm": the account's chat scope.
  virtual std::string AccountChatScope(std::string_view email) = 0;
  // The device's own scope; "" when none (also on a read failure).
  virtual std::string ChatScopeFor(std::string_view token) = 0;
  virtual Status DeletePushToken(std::string_view token) = 0;
  // The owner's tokens of the sender's platform, in registration order.
  virtual Result<std::vector<std::string>> TokensFor(std::string_view email) = 0;
};

// The Apple sender's store: "ios" tokens.
class PushStore : public DeviceStore {
 public:
  std::string AccountChatScope(std::string_view email) override;
  std::string ChatScopeFor(std::string_view token) override;
  Status DeletePushToken(std::string_view token) override;
  Result<std::vector<std::string>> TokensFor(std::string_view email) override { return PushTokensFor(email); }
};

// The Android sender's store: "android" tokens.
class AndroidPushStore : public PushStore {
 public:
  Result<std::vector<std::string>> TokensFor(std::string_view email) override {
    return AndroidPushTokensFor(email);
  }
};

}  // namespace mq::push
