// Note folders: one tree per account that holds its notes and its user
// files (both name their folder by folder_id; 0 / NULL = no folder).
//
// Free functions over the process-wide pool, safe from any thread; no locks.
// A folder name is trimmed of surrounding white space, must not be empty or
// longer than 128 bytes, and is unique per owner across the whole tree
// ignoring letter case (the engine's lower(); on SQLite only ASCII folds).
// Notes and files are never deleted by a folder operation: deleting folders
// leaves what sat in them at the top level.
//
// Where a "not found" is decided from the rows an update touched, a zero
// count is followed by a look-up of the row by id and owner in the same
// transaction, so writing the values a row already holds succeeds on
// MariaDB (which counts changed rows).
//
// Error texts (exact): "folder name required", "folder name too long (max
// 128)", "folder name already exists", "parent folder not found", "folder not
// found", "note not found", "not authorized", "cannot move a folder into
// itself", "cannot move a folder into its own subfolder". Database errors come
// back unchanged.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/result.h"
#include "core/time.h"
#include "db/db.h"

namespace mq::notes {

inline constexpr size_t kMaxFolderNameBytes = 128;

struct NoteFolder {
  int64_t ID = 0;
  std::string Email;
  std::string Name;
  int64_t ParentID = 0;  // 0: top level
  int NoteCount = 0;     // the owner's notes directly in the folder
  int FileCount = 0;     // the owner's user files directly in the folder
  Time CreatedAt;
};

// A folder with its subfolders (built by the tree endpoint).
struct FolderTreeEntry {
  NoteFolder Folder;
  std::vector<FolderTreeEntry> Children;
};

// {"id","email","name","parent_id","note_count","file_count","created_at"}
void to_json(json::Value& j, const NoteFolder& f);
// The folder's keys at the top level, then "children" ([] when none).
void to_json(json::Value& j, const FolderTreeEntry& e);

// All folders of the owner by name, with direct note and file counts.
// Creates the user_files table first when this pool has not done so.
Result<std::vector<NoteFolder>> GetNoteFolders(std::string_view email);

// True when another folder of the owner (not `ignore_id`; 0 = none) has the
// name ignoring case.
Result<bool> folderNameTaken(std::string_view email, std::string_view name, int64_t ignore_id);

// Creates a folder under `parent_id` (0 = top level); returns its id.
Result<int64_t> CreateNoteFolder(std::string_view email, std::string_view name, int64_t parent_id);
// Renames the owner's folder; the name test comes first, so a missing folder
// with a taken name reports "folder name already exists".
Status RenameNoteFolder(std::string_view email, int64_t id, std::string_view name);
// Re-parents the owner's folder (0 = top level); never forms a cycle.
Status MoveNoteFolder(std::string_view email, int64_t id, int64_t new_parent_id);
// Files the owner's note in the owner's folder, or takes it out (0).
Status SetNoteFolder(std::string_view email, int64_t note_id, int64_t folder_id);

// The id and every folder of the owner below it, from one query; always
// holds `id` itself. A cycle in stored data ends the walk, never hangs it.
Result<std::set<int64_t>> folderDescendants(std::string_view email, int64_t id);
Result<std::set<int64_t>> folderDescendants(db::Executor& ex, std::string_view email, int64_t id);

// Deletes the folder and every folder below it, detaching the owner's notes
// and files from all of them, in one transaction. "folder not found" (and
// nothing changed) when the owner has no such folder.
Status DeleteNoteFolderTree(std::string_view email, int64_t id);

// The same effect inside the caller's transaction. Callers run
// EnsureUserFilesTable before they begin it: on MariaDB table creation
// cannot run inside a transaction (when it has not run, it runs here on
// another connection; on SQLite it runs on `tx`).
Status DeleteNoteFolder(db::Tx& tx, int64_t id, std::string_view email);

// True when the error is a unique-key violation ("Duplicate" on MariaDB,
// "UNIQUE constraint failed" on SQLite).
bool isDuplicateErr(const Error& e);

}  // namespace mq::notes
