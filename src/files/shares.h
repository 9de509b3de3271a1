// File shares: an owner gives named accounts read-only or edit access to one
// of its user files, and the access level every file endpoint checks.
//
// Access levels (FileShareAccess):
//   0  no access: unknown file, neither owner nor share target, or a failure
//   1  read-only: a share row (file, account) with can_edit false
//   2  edit: the owner (letter case ignored), or a share row with can_edit true
// The share row is matched on shared_with equal to the account as given
// (targets are stored trimmed and lower-cased). There is no wildcard target.
//
// Free functions over the process-wide pool, safe from any thread.
// Error texts (exact): "not authorized", "wildcard sharing is not available
// for files", "unknown user: <target>". Database errors come back unchanged.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/result.h"
#include "core/time.h"
#include "files/store.h"

namespace mq::files {

struct FileShare {
  int64_t FileID = 0;
  std::string SharedWith;
  bool CanEdit = false;
  Time CreatedAt{};
};

// {"file_id","shared_with","can_edit","created_at"}
void to_json(json::Value& j, const FileShare& s);

// Creates file_shares when missing, after user_files (its foreign key needs
// it on MariaDB). Runs once per pool, like notes::EnsureUserFilesTable.
Status EnsureFileSharesTable();

int FileShareAccess(std::string_view email, int64_t file_id);
// True when the file has at least one share; false on any failure.
bool DocHasShares(int64_t file_id);
// The file's shares by target; only for its owner ("not authorized").
Result<std::vector<FileShare>> GetFileShares(std::string_view email, int64_t file_id);
// Replaces the file's shares in one transaction (the old ones stay on any
// failure). Reads SharedWith and CanEdit of each entry: targets trimmed and
// lower-cased; blanks, repeats (the first decides) and the owner skipped;
// "*" and addresses with no account refused.
Status SetFileShares(std::string_view email, int64_t file_id, const std::vector<FileShare>& shares);

// The files the account sees: its own at the top level (folder_id <= 0:
// those without a folder) or in the folder and its descendants, plus every
// file shared with it in every view. Newest updated_at first, equal times by
// id, newest first. No bodies; IsOwner, Shared and CanEdit filled for the
// account.
Result<std::vector<UserFile>> ListUserFilesWithShares(std::string_view email, int64_t folder_id);

}  // namespace mq::files
