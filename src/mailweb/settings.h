// The signed-in user's settings as JSON (/api/settings: GET reads, any other
// method updates the keys the body names) and the settings page of each app
// inside the shell.
//
// Settings are never part of delegated access: every operation reads and
// writes the session user's own record, also when the request names a
// delegated mailbox.
//
// Update: the chat keys (chat_sound, chat_notify_scope, chat_upload_types)
// are each written alone, normalised; when any of dark_mode,
// calendar_new_tab, contacts_new_tab, notifications_enabled, sort_order is
// present or the signature is not empty, the stored record is merged with
// them and written in one upsert (the chat scope and upload types are left
// alone by it) and the answer is JSON; otherwise {"success":true} goes out
// as plain text. A failing write answers 500 "Failed to update" and keeps
// the writes before it.
//
// Built once with the route table; thread-safe.
#pragma once

#include <string>
#include <string_view>

#include "http/http.h"

namespace mq::mailweb {

// The app scope of a settings path and its back link: "/settings/chat..."
// gives {"chat","/chat"}, likewise calendar, notes and contacts; any other
// path is the mail settings: {"",""}.
struct SettingsApp {
  std::string Scope;
  std::string BackURL;
};
SettingsApp parseSettingsApp(std::string_view path);

struct SettingsHandler {
  // The settings page of the path's app (template "settings_content").
  void Page(http::Request& req, http::Response& res);
  // The record (created with the defaults on first read) and a newline;
  // 500 {"error":"Failed to load settings"}.
  void GetSettings(http::Request& req, http::Response& res);
  // See above; 400 {"error":"Invalid request"} for a body that does not read.
  void UpdateSettings(http::Request& req, http::Response& res);
};

}  // namespace mq::mailweb
