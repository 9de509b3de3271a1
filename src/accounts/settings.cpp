#include "accounts/settings.h"

#include <algorithm>
#include <array>
#include <map>
#include <optional>

#include "accounts/internal.h"
#include "core/text.h"

namespace mq::accounts {
namespace {

constexpr std::array<std::string_view, 5> kChatSounds{"off", "pop", "ping", "chime", "ding"};

Status settings_exec(std::string_view sql, const db::Args& args) {
  auto p = detail::pool();
  if (!p) return std::unexpected(p.error());
  if (auto r = (*p)->exec(sql, args); !r) return std::unexpected(r.error());
  return ok();
}

bool is_upload_type_char(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

}  // namespace

std::string NormalizeChatSound(std::string_view sound) {
  if (std::find(kChatSounds.begin(), kChatSounds.end(), sound) != kChatSounds.end()) return std::string(sound);
  return "ping";
}

std::string NormalizeChatNotifyScope(std::string_view scope) { return scope == "dm" ? "dm" : "all"; }

std::string NormalizeSortOrder(std::string_view order) { return order == "asc" ? "asc" : "desc"; }

models::UserSettings DefaultUserSettings(std::string_view email) {
  models::UserSettings s;
  s.Email = std::string(email);
  s.DarkMode = true;
  s.NotificationsEnabled = true;
  s.ChatSound = "ping";
  s.ChatNotifyScope = "all";
  s.SortOrder = "desc";
  return s;
}

Result<std::optional<models::UserSettings>> GetUserSettings(std::string_view email) {
  auto p = detail::pool();
  if (!p) return std::unexpected(p.error());
  auto rows = (*p)->query(
      "SELECT email, dark_mode, signature, calendar_new_tab, contacts_new_tab, notifications_enabled, chat_sound, "
      "sort_order, chat_notify_scope, chat_upload_types FROM user_settings WHERE email = ?",
      {email});
  if (!rows) return std::unexpected(rows.error());
  if (rows->empty()) {
    if (auto r = (*p)->exec("INSERT IGNORE INTO user_settings (email, dark_mode) VALUES (?, TRUE)", {email}); !r)
      return std::unexpected(r.error());
    return std::optional<models::UserSettings>(DefaultUserSettings(email));
  }
  models::UserSettings s;
  std::optional<bool> dark, calendar, contacts, notifications;
  std::optional<std::string> signature, sound, sort, scope, types;
  if (auto st = rows->rows.front().scan(s.Email, dark, signature, calendar, contacts, notifications, sound, sort,
                                        scope, types);
      !st)
    return std::unexpected(st.error());
  s.DarkMode = dark.value_or(false);
  s.Signature = signature.value_or("");
  s.CalendarNewTab = calendar.value_or(false);
  s.ContactsNewTab = contacts.value_or(false);
  s.NotificationsEnabled = notifications.value_or(true);
  s.ChatSound = NormalizeChatSound(sound.value_or(""));
  s.ChatNotifyScope = NormalizeChatNotifyScope(scope.value_or(""));
  s.ChatUploadTypes = NormalizeChatUploadTypes(types.value_or(""));
  s.SortOrder = NormalizeSortOrder(sort.value_or(""));
  return std::optional<models::UserSettings>(std::move(s));
}

bool GetUserNotificationsEnabled(std::string_view email, Error* error) {
  auto s = GetUserSettings(email);
  if (!s) {
    if (error) *error = s.error();
    return true;
  }
  if (!*s) return true;
  return (*s)->NotificationsEnabled;
}

std::vector<bool> GetUsersNotificationsEnabled(const std::vector<std::string>& emails) {
  constexpr size_t kChunk = 500;
  std::vector<std::optional<bool>> found(emails.size());
  auto p = detail::pool();
  for (size_t start = 0; p && start < emails.size(); start += kChunk) {
    const size_t end = std::min(emails.size(), start + kChunk);
    std::string sql = "SELECT email, notifications_enabled FROM user_settings WHERE email IN (";
    db::Args args;
    for (size_t i = start; i < end; ++i) {
      sql += i == start ? "?" : ", ?";
      args.push_back(emails[i]);
    }
    sql += ")";
    auto rows = (*p)->query(sql, args);
    if (!rows) break;
    std::map<std::string, std::optional<bool>, std::less<>> byEmail;
    for (const auto& row : rows->rows) {
      std::string email;
      std::optional<bool> on;
      if (row.scan(email, on)) byEmail.emplace(std::move(email), on);
    }
    for (size_t i = start; i < end; ++i) {
      if (auto it = byEmail.find(emails[i]); it != byEmail.end()) found[i] = it->second.value_or(true);
    }
  }
  std::vector<bool> out(emails.size());
  for (size_t i = 0; i < emails.size(); ++i) out[i] = found[i] ? *found[i] : GetUserNotificationsEnabled(emails[i]);
  return out;
}

Status UpdateUserSettingsNotifying(std::string_view email, bool darkMode, std::string_view signature,
                                   bool calendarNewTab, bool contactsNewTab, bool notificationsEnabled,
                                   std::string_view sortOrder) {
  std::string sound = "ping";
  if (auto s = GetUserSettings(email); s && *s) sound = (*s)->ChatSound;
  return updateUserSettingsFull(email, darkMode, signature, calendarNewTab, contactsNewTab, notificationsEnabled,
                                sound, sortOrder);
}

Status updateUserSettingsFull(std::string_view email, bool darkMode, std::string_view signature,
                              bool calendarNewTab, bool contactsNewTab, bool notificationsEnabled,
                              std::string_view chatSound, std::string_view sortOrder) {
  const std::string sort = NormalizeSortOrder(sortOrder);
  const std::string sound = NormalizeChatSound(chatSound);
  // The update half binds its values again: no VALUES(column) references.
  return settings_exec(
      "INSERT INTO user_settings (email, dark_mode, signature, calendar_new_tab, contacts_new_tab, "
      "notifications_enabled, chat_sound, sort_order) VALUES (?, ?, ?, ?, ?, ?, ?, ?) "
      "ON DUPLICATE KEY UPDATE dark_mode = ?, signature = ?, calendar_new_tab = ?, contacts_new_tab = ?, "
      "notifications_enabled = ?, chat_sound = ?, sort_order = ?",
      {email, darkMode, signature, calendarNewTab, contactsNewTab, notificationsEnabled, sound, sort,  //
       darkMode, signature, calendarNewTab, contactsNewTab, notificationsEnabled, sound, sort});
}

Status UpdateUserSettingsChatSound(std::string_view email, std::string_view sound) {
  const std::string v = NormalizeChatSound(sound);
  return settings_exec(
      "INSERT INTO user_settings (email, dark_mode, chat_sound) VALUES (?, TRUE, ?) "
      "ON DUPLICATE KEY UPDATE chat_sound = ?",
      {email, v, v});
}

Status UpdateUserSettingsChatNotifyScope(std::string_view email, std::string_view scope) {
  const std::string v = NormalizeChatNotifyScope(scope);
  return settings_exec(
      "INSERT INTO user_settings (email, dark_mode, chat_notify_scope) VALUES (?, TRUE, ?) "
      "ON DUPLICATE KEY UPDATE chat_notify_scope = ?",
      {email, v, v});
}

Status UpdateUserSettingsChatUploadTypes(std::string_view email, std::string_view types) {
  const std::string v = NormalizeChatUploadTypes(types);
  return settings_exec(
      "INSERT INTO user_settings (email, dark_mode, chat_upload_types) VALUES (?, TRUE, ?) "
      "ON DUPLICATE KEY UPDATE chat_upload_types = ?",
      {email, v, v});
}

bool ChatNotifiesKind(std::string_view email, std::string_view kind) {
  std::string scope = "all";
  if (auto s = GetUserSettings(email); s && *s) scope = (*s)->ChatNotifyScope;
  if (scope == "dm") return kind == "dm";
  return true;
}

std::string NormalizeChatUploadTypes(std::string_view types) {
  const std::string lowered = text::to_lower(text::trim(types));
  if (lowered.empty() || lowered == "*") return lowered;
  std::vector<std::string> kept;
  size_t i = 0;
  while (i < lowered.size()) {
    auto is_sep = [](char c) { return c == ',' || c == ' ' || c == ';'; };
    while (i < lowered.size() && is_sep(lowered[i])) ++i;
    size_t j = i;
    while (j < lowered.size() && !is_sep(lowered[j])) ++j;
    std::string_view item = text::trim(std::string_view(lowered).substr(i, j - i));
    i = j;
    if (!item.empty() && item.front() == '.') item.remove_prefix(1);
    if (item.empty()) continue;
    if (item == "*") return "*";
    if (!std::all_of(item.begin(), item.end(), is_upload_type_char)) continue;
    if (std::find(kept.begin(), kept.end(), item) == kept.end()) kept.emplace_back(item);
  }
  std::string out;
  for (const auto& k : kept) {
    if (!out.empty()) out.push_back(',');
    out += k;
  }
  return out;
}

std::optional<std::vector<std::string>> ChatUploadTypesList(std::string_view types) {
  if (types.empty() || types == "*") return std::nullopt;
  return text::split(types, ',');
}

bool ChatUploadAllowed(std::string_view types, std::string_view filename) {
  if (types == "*") return true;
  const std::string_view list = types.empty() ? kDefaultChatUploadTypes : types;
  const size_t dot = filename.rfind('.');
  if (dot == std::string_view::npos) return false;
  const std::string_view after = filename.substr(dot + 1);
  if (after.find('/') != std::string_view::npos || after.find('\\') != std::string_view::npos) return false;
  if (after.empty()) return false;
  const std::string ext = text::to_lower(after);
  for (const auto& item : text::split(list, ','))
    if (item == ext) return true;
  return false;
}

}  // namespace mq::accounts
