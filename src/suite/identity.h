// App identities: the five apps of the suite are one program, and the app a
// process is comes from its executable's name or from the command line.
//
// Every function here is pure (no files, no environment) and thread-safe.
#pragma once

#include <string>
#include <string_view>

#include "core/result.h"

namespace mq::suite {

enum class App { Mail, Calendar, Notes, Contacts, Chat };

// The app's key: "mail", "calendar", "notes", "contacts" or "chat".
std::string_view Key(App app);

// One record per app, built once and never changed.
struct Identity {
  suite::App App;
  std::string Name;        // display name: "MailQuill", "CalendarQuill", ...
  std::string ShortName;   // "Mail", "Calendar", ...
  std::string Slug;        // lower-case key: log file name, start route, update service
  std::string StartRoute;  // the app's start page
  std::string SingleID;    // the single-instance lock's identifier: build prefix + "." + slug
};

// The identity of `app` (a reference into the fixed table).
const Identity& IdentityOf(App app);

// The reverse-domain prefix of the single-instance identifiers (a build
// setting).
std::string_view SingleIDPrefix();

// Surrounding white space is trimmed and the text lower-cased; a trailing
// "quill" is removed once; then "" and "mail" are mail, "calendar",
// "note"/"notes", "contact"/"contacts" and "chat" the others. Anything else
// fails (kind Invalid) with `unknown app "<input>" (want
// mail|calendar|notes|contacts|chat)`, quoting the input as given.
Result<App> ParseApp(std::string_view text);

// The app named by an executable path ("C:\Apps\ChatQuill.exe",
// "/opt/mq/ContactQuill"): the file name after the last "/" or "\",
// lower-cased, without its extension, through ParseApp. Never fails: a
// name ParseApp refuses is mail.
App FromExeName(std::string_view path);

}  // namespace mq::suite
