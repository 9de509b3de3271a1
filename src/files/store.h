// The user-files store: an account's uploads (kind "file"), documents
// ("doc") and sheets ("sheet"). Uploads keep their bytes on disk under
// <AttachmentDir>/user_files (0700), one file per content and extension named
// "<sha256>[.<ext>]" (0600); documents and sheets keep their text in the row.
//
// Free functions over the process-wide pool, safe from any thread; no locks.
// Every create and every read by id first makes sure the user_files table
// exists (notes::EnsureUserFilesTable).
//
// Stored content: an upload is hashed and copied in pieces (never held whole
// in memory when it arrives as a file), written under a temporary name in the
// storage folder and renamed into place, so a failed write never leaves a
// file under the content's name. A file already under that name is reused
// when its size matches the content, and replaced the same way otherwise
// (a short file left by an earlier failure). Deleting a row never removes
// stored bytes.
//
// "file not found" of the four changing operations is decided from matched
// rows: when an update changes nothing, the row is looked up by its key, so
// writing the values already stored succeeds on MariaDB too.
//
// On MariaDB/MySQL names and content types are cut to their VARCHAR columns
// (db::FitVarchar); SQLite keeps them whole.
//
// Error texts (exact): "file not found", "no stored content", "name required",
// "folder not found", "kind must be doc or sheet", "create storage dir: <cause>",
// "write file: <cause>". Database errors come back unchanged.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "config/config.h"
#include "core/json.h"
#include "core/result.h"
#include "core/time.h"
#include "db/varchar.h"

namespace mq::files {

inline constexpr db::VarcharColumn kUserFilesName{"user_files.name", 512};
inline constexpr db::VarcharColumn kUserFilesContentType{"user_files.content_type", 255};
// An extension longer than this is no extension (the column holds 32).
inline constexpr size_t kMaxExtChars = 32;

inline constexpr const char* kFileNotFound = "file not found";

struct UserFile {
  int64_t ID = 0;
  std::string Email;
  std::string Name;
  std::string Ext;
  std::string Kind;
  int64_t Size = 0;
  std::string ContentType;
  int64_t FolderID = 0;  // 0: no folder
  std::string Body;      // docs and sheets
  std::string StoragePath;  // never serialised
  bool IsOwner = false;  // filled for the calling account, not stored
  bool Shared = false;
  bool CanEdit = false;
  Time CreatedAt;
  Time UpdatedAt;
};

// {"id","email","name","ext","kind","size","content_type","folder_id",
//  "body" (left out when empty),"is_owner","shared","can_edit","created_at",
//  "updated_at"}. The storage path is never written.
void to_json(json::Value& j, const UserFile& f);

// Name and extension of an uploaded file name. The extension is the text
// after the last dot, lower-cased, unless a '/' or '\' comes after that dot
// (then there is none) or it is longer than kMaxExtChars (then there is none
// and the name keeps it). The name is the file name without its last dot and
// extension (case unchanged), or the whole file name when that leaves nothing.
struct UploadName {
  std::string Name;
  std::string Ext;
  friend bool operator==(const UploadName&, const UploadName&) = default;
};
UploadName splitUploadName(std::string_view filename);

// The content of an upload: the bytes, or a file to copy (a multipart
// part spilled to disk) when `path` is set.
struct UploadContent {
  std::string_view bytes;
  std::filesystem::path path;
};

// The folder of stored upload content: <AttachmentDir>/user_files.
std::filesystem::path userFilesDir(const config::Config& cfg);

// Stores the content, then inserts the row; returns the new id. When the
// row insert fails the stored bytes stay (a later upload reuses them).
Result<int64_t> CreateUserFileUpload(const config::Config& cfg, std::string_view email, std::string_view filename,
                                     std::string_view content_type, int64_t folder_id, const UploadContent& content);

// A document ("doc", ext "zqdoc", text/markdown) or sheet ("sheet", ext
// "zqsheet", text/csv). The name is trimmed and loses a trailing
// ".<ext>" (case-sensitive); blank becomes "Untitled document" / "Untitled sheet".
Result<int64_t> CreateUserFileDoc(std::string_view email, std::string_view name, std::string_view kind,
                                  std::string_view body, int64_t folder_id);

// The owner's row with storage path and body.
Result<UserFile> GetUserFile(std::string_view email, int64_t id);
// The row with storage path and body, whoever owns it.
Result<UserFile> GetUserFileAnyOwner(int64_t id);
// The row with storage path, without body.
Result<UserFile> GetUserFileViewer(int64_t id);

// The whole stored content. "no stored content" without a storage path; a
// missing file gives an error of kind NotFound (other read failures do not).
Result<std::string> ReadUserFileContent(const UserFile& f);

// Sets body, size and updated_at of the doc or sheet with that id.
Status UpdateUserFileDocAnyOwner(int64_t id, std::string_view body);
// Trims the name ("name required" when blank); sets name and updated_at.
Status RenameUserFile(std::string_view email, int64_t id, std::string_view name);
// Deletes the owner's row (its shares go with it; bytes, lease and sheet
// log stay).
Status DeleteUserFile(std::string_view email, int64_t id);
// Files the owner's file in one of the owner's folders, or none (0).
Status SetUserFileFolder(std::string_view email, int64_t id, int64_t folder_id);

// `folder_id` when it names one of the account's folders, else 0 (no
// folder): a folder id from a request is never stored unchecked.
Result<int64_t> ownFolderOrNone(std::string_view email, int64_t folder_id);

// Test seam: when set, writing stored content fails once this many bytes
// have been written ("write file: injected failure"). Not for production use.
void setStoreWriteFaultForTest(std::optional<size_t> after_bytes);

}  // namespace mq::files
