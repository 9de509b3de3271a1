/*
 * Builds the texts and paths of notifications and picks the tokens a push goes to. Recipients
 * joins the parts: it lists the account's tokens from the store, settles one scope per device for
 * chat and keeps those ScopeAdmits lets through.
 */
#include "push/notify.h"

#include <cstdlib>

#include <fmt/format.h>

#include "core/log.h"
#include "core/text.h"

namespace mq::push {

std::string ShortToken(std::string_view token) {
  // Tokens come from the apps: control characters and the like are escaped.
  auto shown = [](std::string_view s) {
    std::string q = text::quote(s);
    return q.substr(1, q.size() - 2);
  };
  // Lengths count raw bytes, and escaping follows the cut, so no escape sequence is split. A
  // 13-byte token loses just its ninth byte.
  if (token.size() <= 12) return shown(token);
  return shown(token.substr(0, 8)) + "\u2026" + shown(token.substr(token.size() - 4));
}

std::string MailTitle(std::string_view sender_display) {
  return sender_display.empty() ? "MailQuill" : std::string(sender_display);
}

std::string MailURL(std::string_view email, int64_t message_id) {
  return fmt::format("/mailbox/{}/inbox/{}", email, message_id);
}

std::string ChatTitle(std::string_view sender, std::string_view conversation) {
  std::string t(sender);
  if (!conversation.empty() && conversation != sender) t += " \u00b7 #" + std::string(conversation);
  return t;
}

std::string ChatURL(int64_t conversation_id, int64_t thread_root_id) {
  if (thread_root_id >= 1) return fmt::format("/chat?conv={}&thread={}", conversation_id, thread_root_id);
  return fmt::format("/chat?conv={}", conversation_id);
}

// Only the pair of scope "dm" and another kind is refused; an empty or unknown scope admits
// everything.
bool ScopeAdmits(std::string_view scope, std::string_view kind) { return !(scope == "dm" && kind != "dm"); }

bool Backoff::active(const std::string& token, const Time& now) const {
  auto it = until_.find(token);
  // The end time itself no longer counts as active. Expired entries stay in the map until clear or
  // set touches them.
  return it != until_.end() && it->second > now;
}

std::vector<std::string> Recipients(DeviceStore& devices, std::string_view email, const std::string_view* kind,
                                    std::string_view tag) {
  auto tokens = devices.TokensFor(email);
  if (!tokens) {
    log::printf("[{}] list devices for {}: {}", tag, email, tokens.error().message());
    return {};
  }
  if (!kind) return std::move(*tokens);
  std::vector<std::string> out;
  for (auto& t : *tokens) {
    std::string scope = devices.ChatScopeFor(t);
    if (scope.empty()) scope = devices.AccountChatScope(email);
    if (ScopeAdmits(scope, *kind)) out.push_back(std::move(t));
  }
  return out;
}

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

TaskRunner& Tasks() {
  // Never deleted, so tasks still running at process exit do not meet a destroyed runner.
  static TaskRunner* runner = new TaskRunner();
  return *runner;
}

}  // namespace mq::push
