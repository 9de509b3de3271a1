// The settings endpoints and page.
#include "mailweb/settings.h"

#include <optional>

#include "accounts/labels.h"
#include "accounts/settings.h"
#include "auth/auth.h"
#include "core/json.h"
#include "pages/shell.h"
#include "web/funcs.h"
#include "web/sanitize.h"

namespace mq::mailweb {

namespace settings_detail {

// The update body: every key optional; nullopt = absent (or null).
struct SettingsUpdate {
  // Being present is kept apart from the value: a body with dark_mode set to false gives an
  // engaged optional holding false, which has to be written, while a key left out stays nullopt
  // and leaves the stored value alone.
  std::optional<bool> dark_mode, calendar_new_tab, contacts_new_tab, notifications_enabled;
  std::optional<std::string> chat_sound, chat_notify_scope, chat_upload_types, sort_order;
  std::string signature;  // empty counts as absent
};

// False means the key holds the wrong JSON type. An absent or null key returns true and leaves out
// untouched, so the && chain in read_update goes on to the next key. Any T other than bool takes
// the string branch.
template <class T>
bool read_opt(const json::Value& obj, std::string_view key, std::optional<T>& out) {
  const json::Value* v = json::find_ci(obj, key);
  if (v == nullptr || v->is_null()) return true;
  // Nothing is converted between types: the string "true" or the number 1 for a bool key refuses
  // the body.
  if constexpr (std::is_same_v<T, bool>) {
    if (!v->is_boolean()) return false;
  } else {
    if (!v->is_string()) return false;
  }
  out = v->get<T>();
  return true;
}

// Reads the whole body before UpdateSettings writes anything, so one key of the wrong type refuses
// the request with the record unchanged. A top-level null is an update without keys; an array,
// string or number gives nullopt.
std::optional<SettingsUpdate> read_update(const std::string& text) {
  auto v = json::parse_first(text);
  if (!v || !(v->is_object() || v->is_null())) return std::nullopt;
  SettingsUpdate u;
  if (v->is_null()) return u;
  std::optional<std::string> sig;
  // Stops at the first key that does not fit; what u holds by then is dropped with it. A new
  // setting needs its read here, besides its field above and its write in UpdateSettings.
  bool ok = read_opt(*v, "dark_mode", u.dark_mode) && read_opt(*v, "calendar_new_tab", u.calendar_new_tab) &&
            read_opt(*v, "contacts_new_tab", u.contacts_new_tab) &&
            read_opt(*v, "notifications_enabled", u.notifications_enabled) &&
            read_opt(*v, "chat_sound", u.chat_sound) && read_opt(*v, "chat_notify_scope", u.chat_notify_scope) &&
            read_opt(*v, "chat_upload_types", u.chat_upload_types) && read_opt(*v, "sort_order", u.sort_order) &&
            read_opt(*v, "signature", sig);
  if (!ok) return std::nullopt;
  u.signature = sig.value_or("");
  return u;
}

// The first column is both the scope and the path segment after "/settings/"; the second is the
// title shown on the back link. Mail has no row because its scope is the empty string.
constexpr std::string_view kAppNames[][2] = {
    {"chat", "Chat"}, {"calendar", "Calendar"}, {"notes", "Notes"}, {"contacts", "Contacts"}};

std::string_view app_name(std::string_view scope) {
  for (const auto& [key, name] : kAppNames) {
    if (key == scope) return name;
  }
  return "";
}

constexpr std::string_view kSounds[][2] = {
    {"off", "Off"}, {"ping", "Ping"}, {"ding", "Ding"}, {"chime", "Chime"}, {"pop", "Pop"}};

// The keyboard help of the mail settings: the shell's list without the
// message view's j / k and the mark-all shortcut.
constexpr std::string_view kShortcuts[][2] = {
    {"Focus search", "/"}, {"Compose", "c"},     {"Next message", "j"}, {"Prev message", "k"},
    {"Open message", "Enter"}, {"Archive", "e"}, {"Delete", "#"},       {"Star", "s"},
    {"Reply", "r"},            {"Back / close", "Esc"}, {"This help", "?"}};

// A ctemplate section stays hidden until it is shown, so the off state needs no call.
void show_if(ctemplate::TemplateDictionary* d, const char* section, bool on) {
  if (on) d->ShowSection(section);
}

// The controls of the scope's sections, preset from the record (none
// without one).
void fill_controls(ctemplate::TemplateDictionary& dict, std::string_view scope,
                   const std::optional<models::UserSettings>& s) {
  // Used by the chat and the mail switch alike; without a record it is off.
  const bool notify = s && s->NotificationsEnabled;
  if (scope == "chat") {
    auto* chat = dict.AddSectionDictionary("CHAT");
    show_if(chat, "NOTIFY_ON", notify);
    const std::string sound = s ? s->ChatSound : "ping";
    // Each dictionary added repeats the SOUND section once. A stored sound that is not in kSounds
    // leaves every option unselected.
    for (const auto& [value, name] : kSounds) {
      auto* o = chat->AddSectionDictionary("SOUND");
      o->SetValue("VALUE", std::string(value));
      o->SetValue("NAME", std::string(name));
      show_if(o, "SELECTED", value == sound);
    }
    chat->SetValue("UPLOAD_TYPES", s ? s->ChatUploadTypes : "");
    return;
  }
  // The chat scope has returned by now. Mail gets all the switches below, "calendar" and
  // "contacts" only their own tab switch, and "notes" just the dark mode one.
  auto* general = dict.AddSectionDictionary("GENERAL");
  show_if(general, "DARK_ON", s && s->DarkMode);
  const bool mail = scope.empty();
  if (mail) {
    auto* n = general->AddSectionDictionary("MAIL_NOTIFY");
    show_if(n, "NOTIFY_ON", notify);
  }
  if (mail || scope == "calendar") {
    auto* c = general->AddSectionDictionary("CAL_TAB");
    show_if(c, "CAL_TAB_ON", s && s->CalendarNewTab);
  }
  if (mail || scope == "contacts") {
    auto* c = general->AddSectionDictionary("CONTACTS_TAB");
    show_if(c, "CONTACTS_TAB_ON", s && s->ContactsNewTab);
  }
  if (!mail) return;
  auto* m = dict.AddSectionDictionary("MAIL");
  // The editor holds the signature as markup: what it shows is sanitised
  // first, so a stored signature cannot run script in the page.
  const std::string sig = s ? web::document_policy().sanitize(s->Signature) : "";
  // The policy works on markup, so it has to run before jsonStr turns the text into a JSON string.
  m->SetValue("SIGNATURE_JSON", web::TemplateFuncs::jsonStr(sig).text);
  for (const auto& [what, key] : kShortcuts) {
    auto* r = m->AddSectionDictionary("SHORTCUT");
    r->SetValue("WHAT", std::string(what));
    r->SetValue("KEY", std::string(key));
  }
}

}  // namespace settings_detail

// No key is the beginning of another, so the order of the table does not matter.
// "/settings/calendar/x" gives scope "calendar" and back link "/calendar".
SettingsApp parseSettingsApp(std::string_view path) {
  for (const auto& [key, name] : settings_detail::kAppNames) {
    std::string prefix = "/settings/" + std::string(key);
    if (path.starts_with(prefix)) return {std::string(key), "/" + std::string(key)};
  }
  return {};
}

void SettingsHandler::GetSettings(http::Request& req, http::Response& res) {
  auto s = accounts::GetUserSettings(auth::GetSessionEmail(req));
  if (!s || !*s) return http::writeError(res, 500, "Failed to load settings");
  json::Value j;
  to_json(j, **s);
  http::writeJSON(res, 200, j);
}

void SettingsHandler::UpdateSettings(http::Request& req, http::Response& res) {
  const std::string email = auth::GetSessionEmail(req);
  auto u = settings_detail::read_update(req.body());
  if (!u) return http::writeError(res, 400, "Invalid request");

  if (u->chat_sound && !accounts::UpdateUserSettingsChatSound(email, *u->chat_sound)) {
    return http::writeError(res, 500, "Failed to update");
  }
  if (u->chat_notify_scope && !accounts::UpdateUserSettingsChatNotifyScope(email, *u->chat_notify_scope)) {
    return http::writeError(res, 500, "Failed to update");
  }
  if (u->chat_upload_types && !accounts::UpdateUserSettingsChatUploadTypes(email, *u->chat_upload_types)) {
    return http::writeError(res, 500, "Failed to update");
  }

  // The optionals are tested for presence, not for their value: {"dark_mode":false} makes this
  // true, {"chat_sound":"ding"} alone does not.
  const bool merged = u->dark_mode || u->calendar_new_tab || u->contacts_new_tab || u->notifications_enabled ||
                      u->sort_order || !u->signature.empty();
  if (!merged) {
    res.set_status(200);
    res.set_header("Content-Type", "text/plain; charset=utf-8");
    res.set_body("{\"success\":true}\n");
    return;
  }
  // Has to come after the chat writes: the full write below passes s.ChatSound back, and a record
  // read earlier would put the old sound over the one just stored.
  auto cur = accounts::GetUserSettings(email);
  if (!cur || !*cur) return http::writeError(res, 500, "Failed to load settings");
  models::UserSettings s = std::move(**cur);
  // updateUserSettingsFull takes all its values at once, so keys the body left out keep what was
  // loaded. With {"sort_order":"asc"} only SortOrder is replaced and the other values go back as
  // read.
  if (u->dark_mode) s.DarkMode = *u->dark_mode;
  if (!u->signature.empty()) s.Signature = u->signature;
  if (u->calendar_new_tab) s.CalendarNewTab = *u->calendar_new_tab;
  if (u->contacts_new_tab) s.ContactsNewTab = *u->contacts_new_tab;
  if (u->notifications_enabled) s.NotificationsEnabled = *u->notifications_enabled;
  if (u->sort_order) s.SortOrder = accounts::NormalizeSortOrder(*u->sort_order);
  if (!accounts::updateUserSettingsFull(email, s.DarkMode, s.Signature, s.CalendarNewTab, s.ContactsNewTab,
                                        s.NotificationsEnabled, s.ChatSound, s.SortOrder)) {
    return http::writeError(res, 500, "Failed to update");
  }
  json::Value j = json::Value::object();
  j["success"] = true;
  http::writeJSON(res, 200, j);
}

void SettingsHandler::Page(http::Request& req, http::Response& res) {
  const SettingsApp app = parseSettingsApp(req.path());
  pages::PageRecord rec;
  // A failed load does not stop the page: rec.Settings then stays without a record and
  // fill_controls falls back to its defaults.
  if (auto s = accounts::GetUserSettings(auth::GetSessionEmail(req)); s && *s) {
    rec.DarkMode = (*s)->DarkMode;
    rec.Settings = std::move(**s);
  }
  // The labels come from the effective account (GetEmail), the settings above from the session
  // user; under delegation the two can differ.
  if (auto labels = accounts::GetLabels(auth::GetEmail(req))) rec.Labels = std::move(*labels);
  rec.AppScope = app.Scope;
  // Captures copies of app and the settings, so the callback does not depend on rec.Settings
  // staying as it is while the shell renders.
  rec.FillContent = [app, settings = rec.Settings](ctemplate::TemplateDictionary& dict) {
    dict.SetValue("APP_SCOPE", app.Scope);
    if (!app.BackURL.empty()) {
      auto* back = dict.AddSectionDictionary("BACK");
      back->SetValue("BACK_URL", app.BackURL);
      back->SetValue("APP_NAME", std::string(settings_detail::app_name(app.Scope)));
    }
    settings_detail::fill_controls(dict, app.Scope, settings);
  };
  pages::renderAppShell(res, req, "settings", &rec);
}

}  // namespace mq::mailweb
