/*
 * Stores and looks up which mailbox may be used by whom, and turns the stored permission text into
 * answers. The query functions take the shared pool, run their SQL with bound parameters and hand
 * database errors back to the caller. Permissions stay JSON text in the table and in the returned
 * structs; they are parsed only where a decision depends on them. Writes that leave a delegate
 * without "edit" also remove the push devices that delegate registered on the mailbox, so the two
 * tables must be changed together.
 */
#include "delegation/delegation.h"

#include <algorithm>

#include "db/db.h"

namespace mq::delegation {

void to_json(json::Value& j, const Delegation& d) {
  j = json::Value::object();
  j["id"] = d.ID;
  j["delegator_email"] = d.DelegatorEmail;
  j["delegate_email"] = d.DelegateEmail;
  // The column already holds JSON, so it goes in raw; assigned as a plain string it would come out
  // as quoted text instead of an array.
  j["permissions"] = json::raw(d.Permissions);
}

void to_json(json::Value& j, const DelegatedAccount& a) {
  j = json::Value::object();
  j["email"] = a.Email;
  j["displayName"] = a.DisplayName;
  j["permissions"] = json::raw(a.Permissions);
}

// The lenient reader: ["read", 5] gives just "read" here, while ReadPermissionList refuses the
// whole list.
std::vector<std::string> ParsePermissions(std::string_view stored) {
  std::vector<std::string> out;
  // The last argument turns exceptions off, so malformed or empty text comes back as a discarded
  // value, which the next line tests.
  json::Value v = json::Value::parse(stored.begin(), stored.end(), nullptr, false);
  if (v.is_discarded() || !v.is_array()) return out;
  for (const auto& e : v) {
    if (e.is_string()) out.push_back(e.get<std::string>());
  }
  return out;
}

// The strict reader. The optional keeps a valid empty list apart from unusable text: [] gives an
// empty vector, ["read", 5] gives nullopt.
std::optional<std::vector<std::string>> ReadPermissionList(std::string_view stored) {
  json::Value v = json::Value::parse(stored.begin(), stored.end(), nullptr, false);
  if (v.is_discarded() || !v.is_array()) return std::nullopt;
  std::vector<std::string> out;
  out.reserve(v.size());
  for (const auto& e : v) {
    if (!e.is_string()) return std::nullopt;
    out.push_back(e.get<std::string>());
  }
  return out;
}

bool Grants(const std::vector<std::string>& perms, std::string_view perm) {
  return std::find(perms.begin(), perms.end(), perm) != perms.end();
}

// Entries are replaced one by one without merging, so compose, reply, read becomes send, send,
// read. A second run over that result returns false.
bool RewriteLegacyPermissions(std::vector<std::string>& perms) {
  bool changed = false;
  for (auto& p : perms) {
    if (p == "compose" || p == "reply") {
      p = kPermSend;
      changed = true;
    }
  }
  return changed;
}

std::string emailDomain(std::string_view email) {
  auto at = email.rfind('@');
  if (at == std::string_view::npos) return "";
  return std::string(email.substr(at + 1));
}

Result<std::vector<Delegation>> GetDelegations(std::string_view email) {
  auto p = db::open_pool();
  if (!p) return fail(p.error());
  auto rows = (*p)->query(
      "SELECT id, delegator_email, delegate_email, permissions FROM delegations "
      "WHERE delegator_email = ? OR delegate_email = ?",
      {email, email});
  if (!rows) return fail(rows.error());
  std::vector<Delegation> out;
  out.reserve(rows->size());
  for (const auto& row : *rows) {
    Delegation d;
    if (auto s = row.scan(d.ID, d.DelegatorEmail, d.DelegateEmail, d.Permissions); !s) return fail(s.error());
    out.push_back(std::move(d));
  }
  return out;
}

// Push devices the delegate registered on the delegator's mailbox go when
// the delegation no longer lets the delegate register them.
static Status dropDelegateDevices(db::Pool& pool, std::string_view delegator, std::string_view delegate) {
  // Both columns must match, so devices on this mailbox that someone else registered stay.
  // Deleting no row is not an error.
  auto r = pool.exec("DELETE FROM push_devices WHERE email = ? AND registered_by = ?", {delegator, delegate});
  if (!r) return fail(r.error());
  return ok();
}

Result<int64_t> CreateDelegation(std::string_view delegator, std::string_view delegate,
                                 std::string_view permissions) {
  auto p = db::open_pool();
  if (!p) return fail(p.error());
  auto r = (*p)->exec(
      "INSERT INTO delegations (delegator_email, delegate_email, permissions) VALUES (?, ?, ?) "
      "ON DUPLICATE KEY UPDATE permissions = VALUES(permissions)",
      {delegator, delegate, permissions});
  if (!r) return fail(r.error());
  // The insert may have replaced an older list that held "edit", so the devices are checked for an
  // existing pair as well as a new one. Text that cannot be parsed counts as having no "edit".
  if (!Grants(ParsePermissions(permissions), kPermEdit)) {
    if (auto st = dropDelegateDevices(**p, delegator, delegate); !st) return fail(st.error());
  }
  // The engines' last insert id is not the row's id when the pair existed
  // (SQLite keeps the previous insert's id): read the row's own id.
  auto row = (*p)->query_row("SELECT id FROM delegations WHERE delegator_email = ? AND delegate_email = ?",
                             {delegator, delegate});
  // The delegation is already stored at this point, so a read-back that yields no row falls back
  // to the insert's id instead of reporting failure.
  if (!row) return r->last_insert_id;
  int64_t id = 0;
  if (auto s = row->scan(id); !s) return fail(s.error());
  return id;
}

Status UpdateDelegation(std::string_view delegator, std::string_view delegate, std::string_view permissions) {
  auto p = db::open_pool();
  if (!p) return fail(p.error());
  auto r = (*p)->exec("UPDATE delegations SET permissions = ? WHERE delegator_email = ? AND delegate_email = ?",
                      {permissions, delegator, delegate});
  if (!r) return fail(r.error());
  // This depends on the new list alone; the old one is not read, and the cleanup runs even if the
  // update matched no row.
  if (!Grants(ParsePermissions(permissions), kPermEdit)) return dropDelegateDevices(**p, delegator, delegate);
  return ok();
}

Status DeleteDelegation(std::string_view delegator, std::string_view delegate) {
  auto p = db::open_pool();
  if (!p) return fail(p.error());
  auto r = (*p)->exec("DELETE FROM delegations WHERE delegator_email = ? AND delegate_email = ?",
                      {delegator, delegate});
  if (!r) return fail(r.error());
  // With the pair gone no permission is left to check, so the devices are dropped unconditionally.
  return dropDelegateDevices(**p, delegator, delegate);
}

Result<std::optional<std::string>> HasDelegation(std::string_view delegator, std::string_view delegate) {
  auto p = db::open_pool();
  if (!p) return fail(p.error());
  auto rows = (*p)->query(
      "SELECT permissions FROM delegations WHERE delegator_email = ? AND delegate_email = ?",
      {delegator, delegate});
  if (!rows) return fail(rows.error());
  // No row is a normal answer, returned as an empty optional inside a successful result, so
  // callers must test the result first and the optional second.
  if (rows->empty()) return std::optional<std::string>{};
  std::string perms;
  if (auto s = rows->rows.front().scan(perms); !s) return fail(s.error());
  return std::optional<std::string>(std::move(perms));
}

Result<bool> HasDelegationRead(std::string_view delegator, std::string_view delegate) {
  auto found = HasDelegation(delegator, delegate);
  if (!found) return fail(found.error());
  if (!found->has_value()) return false;
  // The first dereference opens the result, the second the optional; both were checked above.
  auto perms = ReadPermissionList(**found);
  return perms && Grants(*perms, kPermRead);
}

Result<std::vector<std::string>> GetDelegators(std::string_view delegate) {
  auto p = db::current();
  // Having no pool is not an error here, unlike in the other queries, which return the failure of
  // open_pool.
  if (!p) return std::vector<std::string>{};
  auto rows = p->query("SELECT delegator_email, permissions FROM delegations WHERE delegate_email = ?",
                       {delegate});
  if (!rows) return fail(rows.error());
  std::vector<std::string> out;
  for (const auto& row : *rows) {
    std::string who, perms;
    if (auto s = row.scan(who, perms); !s) return fail(s.error());
    // The filter runs here because the permissions are JSON text that the SQL does not look into.
    if (Grants(ParsePermissions(perms), kPermRead)) out.push_back(std::move(who));
  }
  return out;
}

// No permission filter applies, so delegations without "read" are listed too, with their stored
// list for the caller to judge.
Result<std::vector<DelegatedAccount>> GetDelegatedAccounts(std::string_view email) {
  auto p = db::open_pool();
  if (!p) return fail(p.error());
  auto rows = (*p)->query(
      "SELECT d.delegator_email, COALESCE(u.display_name, ''), d.permissions "
      "FROM delegations d LEFT JOIN users u ON u.email = d.delegator_email "
      "WHERE d.delegate_email = ?",
      {email});
  if (!rows) return fail(rows.error());
  std::vector<DelegatedAccount> out;
  out.reserve(rows->size());
  for (const auto& row : *rows) {
    DelegatedAccount a;
    if (auto s = row.scan(a.Email, a.DisplayName, a.Permissions); !s) return fail(s.error());
    out.push_back(std::move(a));
  }
  return out;
}

}  // namespace mq::delegation
