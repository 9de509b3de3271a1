// What the Apple and Android senders share: texts and addresses of the two
// notifications, the shortened device tokens of log lines, the per-device
// back-off and the tracked tasks notifications run in.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/tasks.h"
#include "core/time.h"
#include "push/devices.h"

namespace mq::push {

// Tokens longer than 12 bytes as their first 8 bytes, "…" and last 4.
std::string ShortToken(std::string_view token);

// New mail: the sender display, or "MailQuill" when it is empty.
std::string MailTitle(std::string_view sender_display);
std::string MailURL(std::string_view email, int64_t message_id);  // "/mailbox/<email>/inbox/<id>"
// Chat: the sender name, then " · #" and the conversation name when that
// is not empty and differs from the sender name.
std::string ChatTitle(std::string_view sender, std::string_view conversation);
// "/chat?conv=<id>", with "&thread=<root>" when the root id is 1 or more.
std::string ChatURL(int64_t conversation_id, int64_t thread_root_id);

// Whether a device of `scope` gets a message of conversation kind `kind`.
bool ScopeAdmits(std::string_view scope, std::string_view kind);

// Device tokens skipped until a time. Not locked: the sender's lock guards it.
class Backoff {
 public:
  bool active(const std::string& token, const Time& now) const;
  void set(const std::string& token, const Time& until) { until_[token] = until; }
  void clear(const std::string& token) { until_.erase(token); }

 private:
  std::map<std::string, Time> until_;
};

// The tokens of `email` a push goes to, in the store's order. With a
// conversation kind (chat) only devices whose own scope, or else the
// account's, admits that kind. A failed listing is logged as
// "[<tag>] list devices for <email>: <error>" and sends to nobody.
std::vector<std::string> Recipients(DeviceStore& devices, std::string_view email, const std::string_view* kind,
                                    std::string_view tag);

// A setting read from the environment ("" when unset).
std::string Env(const char* name);

// The one installed sender of a kind, per process.
template <class S>
class Installed {
 public:
  std::shared_ptr<S> get() const {
    std::lock_guard lk(mu_);
    return sender_;
  }
  void set(std::shared_ptr<S> s) {
    std::lock_guard lk(mu_);
    sender_ = std::move(s);
  }

 private:
  mutable std::mutex mu_;
  std::shared_ptr<S> sender_;
};

// Background tasks of the notify calls, so that shutdown and tests can
// wait for them.
TaskRunner& Tasks();

}  // namespace mq::push
