/*
 * Runs the statements on push_devices, each through a helper that opens the pool and hands any
 * failure back as an error. Upserts conflict on device_token, so a token has one row whichever
 * account holds it; the functions that also take an email for an existing row add it to the WHERE
 * clause, and another owner's token then matches nothing. A device's own chat scope is stored as
 * "dm" or NULL, and NULL is read back as "". PushStore offers the same functions to the senders.
 */
#include "push/devices.h"

#include "accounts/settings.h"
#include "db/db.h"

namespace mq::push {

namespace {

// Ordering by id keeps a re-registered token in its old place, since an upsert updates the
// existing row. One row that fails to scan fails the whole list, so a caller doesn't get a partial
// one.
Result<std::vector<std::string>> tokens(std::string_view email, const char* platform) {
  auto p = db::open_pool();
  if (!p) return fail(p.error());
  auto rows = (*p)->query("SELECT device_token FROM push_devices WHERE email = ? AND platform = ? ORDER BY id",
                          {email, platform});
  if (!rows) return fail(rows.error());
  std::vector<std::string> out;
  for (const auto& r : *rows) {
    std::string t;
    if (auto s = r.scan(t); !s) return fail(s.error());
    out.push_back(std::move(t));
  }
  return out;
}

// A missing row and a NULL scope both come back as "", so callers cannot tell them apart; only a
// database failure is an error.
Result<std::string> scope_query(std::string_view sql, const db::Args& args) {
  auto p = db::open_pool();
  if (!p) return fail(p.error());
  auto rows = (*p)->query(sql, args);
  if (!rows) return fail(rows.error());
  if (rows->empty()) return std::string();
  std::optional<std::string> scope;
  if (auto s = rows->rows.front().scan(scope); !s) return fail(s.error());
  return scope.value_or("");
}

// The result of the statement is dropped, which is why a delete or update that matches no row
// still returns ok.
Status exec(std::string_view sql, const db::Args& args) {
  auto p = db::open_pool();
  if (!p) return fail(p.error());
  auto r = (*p)->exec(sql, args);
  if (!r) return fail(r.error());
  return ok();
}

}  // namespace

Status UpsertPushDevice(std::string_view email, std::string_view platform, std::string_view token,
                        std::string_view device_name, std::string_view registered_by) {
  if (db::is_sqlite()) {
    // excluded.registered_by already went through NULLIF in VALUES, so an owner's registration
    // ("") resets an earlier delegate to NULL. The other branch binds raw values again and must
    // repeat the NULLIF: five arguments for the insert, then four for the update, without the
    // token because it is the key that matched.
    return exec(
        "INSERT INTO push_devices (email, platform, device_token, device_name, last_seen_at, registered_by) "
        "VALUES (?, ?, ?, ?, strftime('%Y-%m-%dT%H:%M:%SZ','now'), NULLIF(?, '')) "
        "ON CONFLICT(device_token) DO UPDATE SET email=excluded.email, platform=excluded.platform, "
        "device_name=excluded.device_name, last_seen_at=strftime('%Y-%m-%dT%H:%M:%SZ','now'), "
        "registered_by=excluded.registered_by",
        {email, platform, token, device_name, registered_by});
  }
  // The new values are bound a second time instead of VALUES(col), which
  // newer servers deprecate.
  return exec(
      "INSERT INTO push_devices (email, platform, device_token, device_name, last_seen_at, registered_by) "
      "VALUES (?, ?, ?, ?, NOW(3), NULLIF(?, '')) "
      "ON DUPLICATE KEY UPDATE email=?, platform=?, device_name=?, last_seen_at=NOW(3), "
      "registered_by=NULLIF(?, '')",
      {email, platform, token, device_name, registered_by, email, platform, device_name, registered_by});
}

Status DeletePushDevice(std::string_view token) {
  return exec("DELETE FROM push_devices WHERE device_token = ?", {token});
}

Status DeletePushDeviceOf(std::string_view email, std::string_view token) {
  return exec("DELETE FROM push_devices WHERE device_token = ? AND email = ?", {token, email});
}

Status SetPushDeviceChatScope(std::string_view email, std::string_view token, std::string_view scope) {
  // "dm" is written as it is; "all" becomes "" here and NULL through NULLIF.
  std::string_view normal = scope == "dm" ? "dm" : "";
  return exec("UPDATE push_devices SET chat_notify_scope = NULLIF(?, '') WHERE device_token = ? AND email = ?",
              {normal, token, email});
}

Result<std::string> PushDeviceChatScope(std::string_view token) {
  return scope_query("SELECT chat_notify_scope FROM push_devices WHERE device_token = ?", {token});
}

Result<std::string> PushDeviceChatScopeOf(std::string_view email, std::string_view token) {
  return scope_query("SELECT chat_notify_scope FROM push_devices WHERE device_token = ? AND email = ?",
                     {token, email});
}

Result<std::vector<std::string>> PushTokensFor(std::string_view email) { return tokens(email, "ios"); }
Result<std::vector<std::string>> AndroidPushTokensFor(std::string_view email) { return tokens(email, "android"); }

// Asks about the "channel" kind as the test for everything beyond direct messages. The answer is
// never "", so it can end the fallback from a device without its own scope.
std::string PushStore::AccountChatScope(std::string_view email) {
  return accounts::ChatNotifiesKind(email, "channel") ? "all" : "dm";
}

std::string PushStore::ChatScopeFor(std::string_view token) {
  auto s = PushDeviceChatScope(token);
  return s ? *s : "";
}

Status PushStore::DeletePushToken(std::string_view token) { return DeletePushDevice(token); }

}  // namespace mq::push
