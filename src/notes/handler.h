// The notes page and the notes endpoints: notes and sheets, versions,
// shares, note labels, the sheet preview, note folders and pasted images.
//
// NotesHandler has no fields; the route table builds one and every request
// shares it (any number of threads at once). Every method acts for the
// request's effective mailbox (auth::GetEmail); in a delegated request every
// method that changes anything first requires the delegation permission
// "edit" (delegation::requireDelegationPerm) and stops when it is refused;
// reading needs no permission beyond the delegation. No method checks the
// request method. No live event is published: other open pages see changes
// when they reload.
//
// Replies: failures are error replies (http::writeError: the status, plain
// text, {"error":"..."} and a newline); "500 with the message" means the
// store error's own text. Successes are JSON objects and a newline, with the
// content type "application/json" where the method says "JSON type" and
// none of their own otherwise. An empty list is written as null.
//
// Request bodies are JSON objects read the way the pages' JSON is decoded:
// the first value of the body, keys without regard to case, unknown keys
// ignored, null as absent, a value of the wrong type (a fraction for an id,
// a number for a text) a decoding failure.
//
// Stored titles and bodies pass through the note sanitisers
// (notes/sanitize.h): a title or body over their input limit, or whose parse
// runs out of time, is answered 413 {"error":"note too large"}. Label names
// over 128 characters and editing-session ids over 64 are refused with 400
// {"error":"Invalid request"} (the columns' widths, on both engines).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "http/http.h"
#include "notes/folders.h"

namespace mq::notes {

inline constexpr size_t kMaxLabelNameChars = 128;
inline constexpr size_t kMaxSessionChars = 64;
// The largest pasted image (bytes of the file part).
inline constexpr size_t kMaxImageBytes = size_t(32) << 20;
inline constexpr std::string_view kImagePathPrefix = "/api/notes/image/";
inline constexpr std::string_view kDefaultLabelColor = "#6366f1";
inline constexpr std::string_view kSheetPreviewFallback =
    "<div class=\"zq-sheet-preview-fallback\">Sheet preview unavailable</div>";
// Rows of the sheet preview.
inline constexpr int64_t kSheetPreviewRows = 200;

// The folder tree of a flat folder list (name order kept): a folder whose
// parent is 0 or names no folder of the list is a root; every folder occurs
// exactly once (folders caught in a parent cycle become roots, so none is
// lost).
std::vector<FolderTreeEntry> buildFolderTree(const std::vector<NoteFolder>& folders);

struct NotesHandler {
  // GET /notes (query label, q, folder): the notes page in the page shell.
  // 500 "Failed to load notes" / "Failed to load folders" (logged).
  void Page(http::Request& req, http::Response& res);

  // Notes and sheets.
  void Create(http::Request& req, http::Response& res);        // ?folder_id; JSON type {"id","kind","success"}
  void Get(http::Request& req, http::Response& res);           // ?id; JSON type: the note
  void SheetPreview(http::Request& req, http::Response& res);  // ?id; text/html preview table
  void Update(http::Request& req, http::Response& res);        // JSON type {"success"}
  void Delete(http::Request& req, http::Response& res);        // ?id; {"success"}
  void Versions(http::Request& req, http::Response& res);      // ?id; JSON type {"versions"}
  void RestoreVersion(http::Request& req, http::Response& res);
  void Shares(http::Request& req, http::Response& res);  // ?id; JSON type {"shares","users"}
  void SetShares(http::Request& req, http::Response& res);
  void CreateLabel(http::Request& req, http::Response& res);  // JSON type {"id","slug","success"}
  void DeleteLabel(http::Request& req, http::Response& res);  // ?id; {"success"}

  // Folders (one tree per account, shared with the user files).
  void FoldersList(http::Request& req, http::Response& res);  // JSON type {"folders"}
  void FoldersCreate(http::Request& req, http::Response& res);
  void FoldersRename(http::Request& req, http::Response& res);
  void FoldersDelete(http::Request& req, http::Response& res);
  void FoldersTree(http::Request& req, http::Response& res);  // JSON type {"tree"}
  void FoldersMove(http::Request& req, http::Response& res);
  void FoldersDeleteTree(http::Request& req, http::Response& res);
  void NoteSetFolder(http::Request& req, http::Response& res);

  // The document import; 501 until it is built.
  void ImportFiles(http::Request& req, http::Response& res);

  // Pasted images: multipart upload of the field "file" (an image part of
  // at most kMaxImageBytes), served at kImagePathPrefix + id to its owner
  // only.
  void UploadImage(http::Request& req, http::Response& res);
  void ServeImage(http::Request& req, http::Response& res);
};

}  // namespace mq::notes
