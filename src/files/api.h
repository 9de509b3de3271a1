// The files area over HTTP: the files page, the standalone viewer page and
// the JSON endpoints that list, upload, read, download, create, save,
// rename, delete, move, convert, preview and share user files.
//
// Conventions of every endpoint:
// - It acts for the request's effective account (auth::GetEmail) and checks
//   no method. One that changes anything (upload, create, update, rename,
//   delete, set-folder, convert, set-shares) first requires the delegation
//   permission "edit" (delegation::requireDelegationPerm).
// - Errors are http::writeError (JSON {"error"} as plain text); the viewer
//   page, and the download once its id has parsed, answer bare text (the
//   message and a newline, plain text, nosniff). Successes: http::writeJSON.
// - JSON bodies go through readJSONBody (1 MiB; set-shares has no limit of
//   its own): keys matched without regard to case, a missing key reads as
//   empty or 0, a value of the wrong type makes the body invalid.
// - Reading needs an access level above 0 (files/shares.h); changing needs
//   level 2, and delete and move need the owner.
//
// The object holds only the configuration and is shared by every request.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "config/config.h"
#include "files/store.h"
#include "http/http.h"

namespace mq::files {

// The body limit of the upload route (the HTTP layer answers 413 beyond).
inline constexpr size_t kUploadBodyLimit = size_t(1) << 30;
// The largest part an upload stores.
inline constexpr size_t kMaxUploadPartBytes = 104857600;
// The rows of the sheet preview endpoint.
inline constexpr int64_t kFilePreviewRows = 100;

// The record of `id` for a reader: error "file not found" at access level 0,
// else the whole record (body included) whoever owns it, with IsOwner (owner
// equal to `email` ignoring case), CanEdit (level 2) and Shared filled.
Result<UserFile> fileFromID(std::string_view email, int64_t id);

// The record of `id` for a change by the request's account: nullopt after
// answering 404 "File not found" (no access, unreadable) or 403
// "Read-only: shared by the owner without edit rights" (level 1).
std::optional<UserFile> enforceFileEdit(const http::Request& req, http::Response& res, int64_t id);

// The name without double quotes, backslashes and control characters (a
// Content-Disposition value can then neither be closed early nor split).
std::string sanitizeFilename(std::string_view name);
// "<name>.<ext>", or the name alone without an extension.
std::string downloadName(const UserFile& f);
// The content type of a file name by its last dot-extension (lower-cased;
// a '/' ends the search): see the table in api.cpp; "application/octet-stream"
// for any other.
std::string contentTypeForName(std::string_view filename);

// A bare-text error: the message and a newline, plain text, nosniff.
void bareTextError(http::Response& res, int status, std::string_view message);

// A document body through the document sanitiser policy.
std::string SanitizeDocHTML(std::string_view html);

class SheetRelayStreams;

struct FilesHandler {
  config::Config& Cfg;
  // The relay streams (null: process_sheet_relay(), files/relay.h).
  std::shared_ptr<SheetRelayStreams> Relay = nullptr;

  // The app shell for "files" (files_content); 303 to /login without an account.
  void Page(http::Request& req, http::Response& res);
  // ?id=: pages/file.html as "viewer" (bare-text errors; frame-src 'self'
  // blob: added to the page's Content-Security-Policy).
  void ViewerPage(http::Request& req, http::Response& res);
  // ?folder=: {"files":[...],"folders":[...]|null}.
  void List(http::Request& req, http::Response& res);
  // multipart, parts "files" and field "folder_id": {"outcomes":[...]}.
  void Upload(http::Request& req, http::Response& res);
  // ?id=: the record with its body.
  void Get(http::Request& req, http::Response& res);
  // /api/files/download/<id>: the content as an attachment.
  void Download(http::Request& req, http::Response& res);
  // {name, kind, body, folder_id}: {"id","success":true}.
  void Create(http::Request& req, http::Response& res);
  // {id, name, body, encoding}: {"success":true}.
  void Update(http::Request& req, http::Response& res);
  // {id, name}.
  void Rename(http::Request& req, http::Response& res);
  // {id}.
  void Delete(http::Request& req, http::Response& res);
  // {file_id, folder_id}.
  void SetFolder(http::Request& req, http::Response& res);
  // {id, kind}: {"id","kind","success":true}.
  void Convert(http::Request& req, http::Response& res);
  // ?id=: {"shares":[...]|null,"users":[...]} for the owner.
  void Shares(http::Request& req, http::Response& res);
  // {id, shares:[{shared_with, can_edit}]}: {"success":true}.
  void SetShares(http::Request& req, http::Response& res);
  // ?id=: the sheet's preview table (text/html).
  void FileSheetPreview(http::Request& req, http::Response& res);
  // {id, commands:[{seq, id, params}]}: the commands numbered, stored and
  // passed to the sheet's relay streams: {"success":true,"acked":n}, n the
  // last number stored or 0. Each `params` is kept as the exact bytes of
  // its value (null is the text "null"); a command without params or with
  // an empty id is skipped, and so are "selection.set" and
  // "selection.move"; the client's seq is ignored. A params text over 65536
  // bytes answers 413 "Command too large" and stores none of the commands.
  // Errors: 400 "Invalid request" (no JSON, id 0), 404 "File not found",
  // 403 "Read-only: editors only", 400 "Not a sheet", 500 "Relay failed".
  void SheetRelayPost(http::Request& req, http::Response& res);
  // ?id=&after=: the sheet's relay stream (files/relay.h). Errors: 400
  // "Invalid ID", 404 "File not found", 400 "Not a sheet".
  void SheetRelayStream(http::Request& req, http::Response& res);
  // The lease endpoints (files/handlers.h).
  void LeaseState(http::Request& req, http::Response& res);
  void LeaseAcquire(http::Request& req, http::Response& res);
  void LeaseRelease(http::Request& req, http::Response& res);
};

}  // namespace mq::files
