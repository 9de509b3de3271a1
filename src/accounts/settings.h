// Per-account settings (`user_settings`): read with defaults (creating the
// row on first read), saves, and the two questions other areas ask: does a
// chat message of a kind notify the account, and may a file name be uploaded
// to chat.
//
// Every stored choice is checked against its fixed list on the way in and on
// the way out, so an unknown value reads as the default. Each read and each
// save is one statement on the process-wide pool; safe from any thread.
// Errors come back unchanged from the database; nothing is logged here.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "models/settings.h"

namespace mq::accounts {

// The upload types allowed when the account's list is empty (20 extensions).
inline constexpr std::string_view kDefaultChatUploadTypes =
    "png,jpg,jpeg,gif,webp,pdf,txt,md,csv,xls,xlsx,doc,docx,ppt,pptx,zip,rar,7z,json,xml";

// The settings of an account without a row: dark mode and notifications on,
// chat sound "ping", scope "all", sort "desc", everything else empty or off.
models::UserSettings DefaultUserSettings(std::string_view email);

// The account's settings. Without a row, creates one (address and dark mode
// on; a row made meanwhile by another request is kept) and returns the
// defaults. A failed read or insert returns the error. Never returns nullopt
// on success; the optional mirrors "settings or nothing" for callers.
Result<std::optional<models::UserSettings>> GetUserSettings(std::string_view email);

// Whether new-mail notifications are on. True when the settings cannot be
// read; the read error, if any, is stored in `*error`.
bool GetUserNotificationsEnabled(std::string_view email, Error* error = nullptr);
// GetUserNotificationsEnabled of each address, in order: one read per 500
// addresses for those whose settings row matches exactly; every other
// address (no row yet, a row that cannot be read, a failed read) goes
// through GetUserNotificationsEnabled itself, with the same result and the
// same row creation.
std::vector<bool> GetUsersNotificationsEnabled(const std::vector<std::string>& emails);

// The settings form: saves everything but the chat settings, keeping the
// stored chat sound ("ping" when it cannot be read). A sort order other than
// exactly "asc" is stored as "desc".
Status UpdateUserSettingsNotifying(std::string_view email, bool darkMode, std::string_view signature,
                                   bool calendarNewTab, bool contactsNewTab, bool notificationsEnabled,
                                   std::string_view sortOrder);

// Writes the seven form columns with one insert-or-update; the chat upload
// types and the chat scope stay as they are. Sound and sort order are
// normalised first.
Status updateUserSettingsFull(std::string_view email, bool darkMode, std::string_view signature,
                              bool calendarNewTab, bool contactsNewTab, bool notificationsEnabled,
                              std::string_view chatSound, std::string_view sortOrder);

// Single saves: each normalises its value and sets only its own column
// (inserting the row with dark mode on when missing).
Status UpdateUserSettingsChatSound(std::string_view email, std::string_view sound);
Status UpdateUserSettingsChatNotifyScope(std::string_view email, std::string_view scope);
Status UpdateUserSettingsChatUploadTypes(std::string_view email, std::string_view types);

// Whether a chat message of `kind` ("dm", "channel", ...) notifies the
// account: every kind with scope "all", only "dm" with scope "dm". Scope
// "all" when the settings cannot be read.
bool ChatNotifiesKind(std::string_view email, std::string_view kind);

// The fixed lists: anything else (also empty) becomes the default.
std::string NormalizeChatSound(std::string_view sound);       // default "ping"
std::string NormalizeChatNotifyScope(std::string_view scope);  // "dm" or "all"
std::string NormalizeSortOrder(std::string_view order);        // "asc" or "desc"

// Upload type list: lower-cased, split at commas, spaces and semicolons, one
// leading "." dropped per item, only [a-z0-9]+ items kept once each, joined
// by ","; "*" anywhere gives "*"; nothing kept gives "".
std::string NormalizeChatUploadTypes(std::string_view types);

// The extensions of a normalised list; nullopt for "" and "*" (no list).
std::optional<std::vector<std::string>> ChatUploadTypesList(std::string_view types);

// Whether `filename` may be uploaded under the normalised list (the default
// list when empty; "*" allows everything). The extension is the text after
// the last "." with no "/" or "\" after it, compared in lower case; a name
// without one, or with an empty one, is refused.
bool ChatUploadAllowed(std::string_view types, std::string_view filename);

}  // namespace mq::accounts
