// Mailbox delegation queries: who may act for whom, with which permissions.
//
// Free functions over the process-wide pool, one statement each, safe from
// any thread. Addresses are compared as stored: exactly on SQLite, by the
// column's case-insensitive collation on MariaDB/MySQL. Errors come back
// unchanged from the database.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/result.h"

namespace mq::delegation {

// Permission names. A delegation grants what its stored list names (exact
// match); "read" is what makes a request act for the delegator at all.
inline constexpr std::string_view kPermRead = "read";
inline constexpr std::string_view kPermEdit = "edit";
inline constexpr std::string_view kPermSend = "send";

// One row of the delegations table.
struct Delegation {
  int64_t ID = 0;
  std::string DelegatorEmail;
  std::string DelegateEmail;
  std::string Permissions;  // the stored JSON array, verbatim
};
// {"id":..., "delegator_email":..., "delegate_email":..., "permissions":<stored JSON verbatim>}
void to_json(json::Value& j, const Delegation& d);

// A mailbox that delegated to the asking user.
struct DelegatedAccount {
  std::string Email;        // the delegator
  std::string DisplayName;  // the delegator's display name; "" when none
  std::string Permissions;  // the stored JSON array, verbatim
};
// {"email":..., "displayName":..., "permissions":<stored JSON verbatim>}
void to_json(json::Value& j, const DelegatedAccount& a);

// The stored permission list (raw JSON text) of the delegation from
// `delegator` to `delegate`; nullopt (no error) when there is none.
Result<std::optional<std::string>> HasDelegation(std::string_view delegator, std::string_view delegate);

// Whether `delegate` holds the "read" permission of `delegator`: the
// delegation exists and its stored list, read strictly (ReadPermissionList),
// names "read". No delegation, or a stored text that is not a JSON array of
// texts, is false without an error; database errors are returned.
Result<bool> HasDelegationRead(std::string_view delegator, std::string_view delegate);

// The delegators of every delegation to `delegate` whose permission list
// contains "read". An empty list (no error) while no database pool is open.
Result<std::vector<std::string>> GetDelegators(std::string_view delegate);

// Every delegation to `email`, with the delegator's display name; no defined
// order.
Result<std::vector<DelegatedAccount>> GetDelegatedAccounts(std::string_view email);

// Every delegation in which `email` is the delegator or the delegate; no
// defined order.
Result<std::vector<Delegation>> GetDelegations(std::string_view email);

// Stores the delegation from `delegator` to `delegate` with the permission
// list `permissions` (JSON text). When the pair exists its permissions are
// replaced instead (one statement, so two concurrent creates end as one
// row). Returns the row's id, for a new and for an existing pair.
Result<int64_t> CreateDelegation(std::string_view delegator, std::string_view delegate,
                                 std::string_view permissions);

// Replaces the permissions of the pair; no error when the pair does not exist.
Status UpdateDelegation(std::string_view delegator, std::string_view delegate, std::string_view permissions);

// Deletes the pair; no error when it does not exist.
Status DeleteDelegation(std::string_view delegator, std::string_view delegate);

// The text after the last "@" of an address; "" when there is no "@" or
// nothing follows it.
std::string emailDomain(std::string_view email);

// Rewrites the legacy names "compose" and "reply" to "send" in place (other
// names, duplicates included, are kept). True when something changed.
bool RewriteLegacyPermissions(std::vector<std::string>& perms);

// A stored permission list read strictly: a JSON array whose entries are all
// texts (an empty array included); nullopt for anything else.
std::optional<std::vector<std::string>> ReadPermissionList(std::string_view stored);

// Whether the list names `perm` (exact match).
bool Grants(const std::vector<std::string>& perms, std::string_view perm);

// A stored permission list read as a list of names: a JSON array of texts;
// anything else (empty, unreadable, not an array) gives an empty list, and
// entries that are not texts are skipped.
std::vector<std::string> ParsePermissions(std::string_view stored);

}  // namespace mq::delegation
