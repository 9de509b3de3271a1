// Account rows (`users`) and the administrator's counting queries.
//
// Free functions over the process-wide pool, one statement each (the mapping
// dump one query); safe to call from any thread. Counters (password epoch,
// last INBOX UID, administrator flag) change inside the database, so
// concurrent callers never lose an update. Errors come back unchanged from the
// database unless said otherwise.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "models/user.h"

namespace mq::accounts {

// The user with that address; nullopt (no error) when there is none.
Result<std::optional<models::User>> GetUser(std::string_view email);

// Every user, oldest `created_at` first. Stops at the first unreadable row and
// returns only the error.
Result<std::vector<models::User>> GetAllUsers();

// Creates the user as administrator exactly when no user exists yet, the
// test and the insert being one statement, so two first sign-ins at once
// cannot both become administrator. Answers the administrator flag given.
Result<bool> CreateUserFirstIsAdmin(std::string_view email, std::string_view displayName,
                                    std::string_view encryptedPassword);

// Inserts a user; every other column takes its default (UIDs and epoch 0,
// both times now). An address that exists fails with the engine's
// duplicate-key error and changes nothing. An address or display name longer
// than 255 characters is refused (ErrorKind::Invalid) before any write.
Status CreateUser(std::string_view email, std::string_view displayName, std::string_view encryptedPassword,
                  bool isAdmin);

// Number of stored messages per owner; owners without messages are absent.
Result<std::map<std::string, int64_t>> GetUserMessageCounts();

// Stores a new encrypted password, raises the password epoch by one and sets
// `updated_at`, in one statement; then revokes all the user's session records
// (a failed revocation is only logged). Success also when no row matches.
Status UpdateUserPassword(std::string_view email, std::string_view encryptedPassword);

// The stored password epoch; 0 (no error) when there is no such user.
Result<int64_t> PasswordEpoch(std::string_view email);

// Negates the administrator flag. Success also when no row matches.
Status ToggleUserAdmin(std::string_view email);

// Raises `last_sync_uid` to `uid` when that is larger; it never decreases.
Status UpdateUserSyncUID(std::string_view email, int64_t uid);

// The stored `last_sync_uid`; 0 (no error) when there is no such user.
Result<int64_t> GetLastSyncUID(std::string_view email);

// Current mailbox mappings of the user, one entry per folder, by folder name.
Result<std::vector<models::MailboxCount>> GetMailboxMessageCounts(std::string_view email);

// Every label of the user with its number of message links (0 when none),
// ordered by sort order, then name.
Result<std::vector<models::LabelCount>> GetLabelCounts(std::string_view email);

// Receives one batch of mappings. The vector is reused for the next batch:
// copy what you keep. An error ends the dump and is returned by it.
using MappingBatchFn = std::function<Status(const std::vector<models::MailboxMapping>&)>;
inline constexpr size_t kMappingBatchSize = 1000;

// Streams every mailbox mapping of the user (current or not), by message id,
// in batches of 1000 and a last smaller one; no rows, no call. Holds one pool
// connection for the whole walk, so `fn` must not wait for another connection
// of a single-connection pool.
Status GetMailboxMappings(std::string_view email, const MappingBatchFn& fn);

}  // namespace mq::accounts
