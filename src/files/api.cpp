/*
 * Serves the HTTP interface of a user's files: docs and sheets, whose content is the record's
 * body, and uploads, whose content lies at a storage path. Handlers that change something check
 * the delegation's edit right, decode the JSON record, settle access to the file, and then store
 * and answer. Reads by id mostly go through fileFromID, edits through enforceFileEdit, and both
 * rest on FileShareAccess. Helpers such as readRecord and enforceFileEdit have already written the
 * answer when they report failure, so the handler must return without writing another.
 */
#include "files/api.h"

#include <utility>
#include <variant>
#include <vector>

#include "auth/auth.h"
#include "core/text.h"
#include "delegation/guard.h"
#include "files/handlers.h"
#include "files/shares.h"
#include "notes/folders.h"
#include "notes/notes.h"
#include "pages/shell.h"
#include "sheets/csv.h"
#include "sheets/docx.h"
#include "sheets/params.h"
#include "sheets/sheets.h"
#include "web/sanitize.h"

namespace mq::files {

namespace api_detail {

constexpr const char* kInvalidRequest = "Invalid request";
constexpr const char* kFileNotFoundText = "File not found";
constexpr const char* kReadOnlyText = "Read-only: shared by the owner without edit rights";
constexpr const char* kNotSharingOwner = "Only the file owner can manage sharing";
constexpr std::string_view kDownloadPrefix = "/api/files/download/";

// One key of a request record and where its value goes.
using FieldTarget = std::variant<int64_t*, std::string*, bool*>;
// Pairs a key with a non-owning pointer, which has to stay valid through the decodeFields call.
// The pointer's type decides which JSON type is accepted.
struct Field {
  std::string_view key;
  FieldTarget target;
};

// Reads the record's fields from `v` (an object, or null for an empty
// record). A missing key or null leaves the target as it is; a value of
// another type fails the record.
bool decodeFields(const json::Value& v, std::initializer_list<Field> fields) {
  // An empty record leaves the targets at their initial values; handlers that need an id then
  // refuse it through their id == 0 check.
  if (v.is_null()) return true;
  if (!v.is_object()) return false;
  for (const auto& f : fields) {
    const json::Value* x = json::find_ci(v, f.key);
    if (x == nullptr || x->is_null()) continue;
    // One generic lambda handles the three pointer types, with the branch picked at compile time;
    // the last else is the bool case. A new type in FieldTarget needs a branch of its own.
    bool good = std::visit(
        [&](auto* t) {
          using T = std::remove_pointer_t<decltype(t)>;
          if constexpr (std::is_same_v<T, int64_t>) {
            // Values above INT64_MAX are refused because the conversion would wrap:
            // 9223372036854775808 would come out negative. A number written as 1.0 is a float and
            // is refused too.
            if (x->is_number_integer() && !(x->is_number_unsigned() && x->get<uint64_t>() > uint64_t(INT64_MAX))) {
              *t = x->get<int64_t>();
              return true;
            }
            return false;
          } else if constexpr (std::is_same_v<T, std::string>) {
            if (!x->is_string()) return false;
            *t = x->get<std::string>();
            return true;
          } else {
            if (!x->is_boolean()) return false;
            *t = x->get<bool>();
            return true;
          }
        },
        f.target);
    // Stops at the first bad field, with earlier targets already written, so callers must not use
    // them after a false.
    if (!good) return false;
  }
  return true;
}

// readJSONBodyMax into the fields; false after answering (413 from the
// reader, else 400 "Invalid request").
bool readRecord(const http::Request& req, http::Response& res, int64_t max, std::initializer_list<Field> fields) {
  auto body = readJSONBodyMax(req, res, max);
  if (!body) {
    if (!bodyAnswered(body.error())) http::writeError(res, 400, kInvalidRequest);
    return false;
  }
  if (!decodeFields(*body, fields)) {
    http::writeError(res, 400, kInvalidRequest);
    return false;
  }
  return true;
}

// Called before the body is read. On false the callers return without writing, leaving the answer
// to the guard.
bool requireEdit(http::Response& res, const http::Request& req) {
  return delegation::requireDelegationPerm(res, req, delegation::kPermEdit);
}

// The first query value of `key` as a 64-bit integer.
std::optional<int64_t> queryInt(const http::Request& req, std::string_view key) {
  return text::parse_int64(req.query().get(key));
}

// The name with a trailing ".<ext>" removed (case-sensitive).
std::string stripExt(std::string name, std::string_view ext) {
  // Without this check the suffix would be a bare "." and "draft." would lose its dot.
  if (ext.empty()) return name;
  const std::string suffix = "." + std::string(ext);
  // With ext "docx", "plan.docx" becomes "plan", "plan.DOCX" stays, and ".docx" becomes empty, so
  // callers have to handle an empty result.
  if (name.size() >= suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
    name.resize(name.size() - suffix.size());
  return name;
}

// 200 {"success":true}.
void writeSuccess(http::Response& res) {
  json::Value v = json::Value::object();
  v["success"] = true;
  http::writeJSON(res, 200, v);
}

// Text and the response headers of a bare-text error.
void bareError(http::Response& res, int status, std::string_view message) {
  res.set_header("Content-Type", "text/plain; charset=utf-8");
  res.set_header("X-Content-Type-Options", "nosniff");
  res.set_status(status);
  res.set_body(std::string(message) + "\n");
}

struct ExtType {
  std::string_view ext;
  std::string_view type;
};
// Extensions must be in lower case here, since contentTypeForName lowers the name's extension
// before comparing.
constexpr ExtType kContentTypes[] = {
    {"md", "text/plain; charset=utf-8"},
    {"markdown", "text/plain; charset=utf-8"},
    {"txt", "text/plain; charset=utf-8"},
    {"csv", "text/csv"},
    {"pdf", "application/pdf"},
    {"zip", "application/zip"},
    {"png", "image/png"},
    {"gif", "image/gif"},
    {"jpg", "image/jpeg"},
    {"jpeg", "image/jpeg"},
    {"docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
    {"xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
};

}  // namespace api_detail

void bareTextError(http::Response& res, int status, std::string_view message) {
  api_detail::bareError(res, status, message);
}

// Settles access before loading the record. No access gives the same NotFound error whether the
// file is missing or merely not shared with this address. IsOwner, CanEdit and Shared are then
// filled in for the viewer: level 2 sets CanEdit, level 1 clears it.
Result<UserFile> fileFromID(std::string_view email, int64_t id) {
  int level = FileShareAccess(email, id);
  if (level == 0) return fail(kFileNotFound, ErrorKind::NotFound);
  auto f = GetUserFileAnyOwner(id);
  if (!f) return f;
  f->IsOwner = text::equal_fold(f->Email, email);
  f->CanEdit = level == 2;
  f->Shared = DocHasShares(id);
  return f;
}

// Answers 404 at level 0 and 403 at level 1; nullopt means that the answer is written. Unlike
// fileFromID it does not work out Shared. The returned Email is the file owner's, not the
// caller's, and handlers pass it on to the storage calls.
std::optional<UserFile> enforceFileEdit(const http::Request& req, http::Response& res, int64_t id) {
  const std::string email = auth::GetEmail(req);
  int level = FileShareAccess(email, id);
  if (level == 0) {
    http::writeError(res, 404, api_detail::kFileNotFoundText);
    return std::nullopt;
  }
  if (level == 1) {
    http::writeError(res, 403, api_detail::kReadOnlyText);
    return std::nullopt;
  }
  // Loads without an owner filter because the caller may be a share recipient editing somebody
  // else's file.
  auto f = GetUserFileAnyOwner(id);
  if (!f) {
    http::writeError(res, 404, api_detail::kFileNotFoundText);
    return std::nullopt;
  }
  f->IsOwner = text::equal_fold(f->Email, email);
  f->CanEdit = true;
  // Moves the record out of the Result, which saves copying a possibly large body.
  return std::move(*f);
}

// Prepares a name for the quoted filename of Content-Disposition. A quote would end the quoted
// text, a backslash would escape the next character, and a line break would end the header line,
// so these and the other control bytes are dropped: a"b\c becomes abc.
std::string sanitizeFilename(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (char c : name) {
    // Compared as unsigned, since with a signed char the bytes of UTF-8 letters would be negative,
    // fall below 0x20 and be dropped.
    auto u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\' || u < 0x20 || u == 0x7f) continue;
    out.push_back(c);
  }
  return out;
}

std::string downloadName(const UserFile& f) { return f.Ext.empty() ? f.Name : f.Name + "." + f.Ext; }

// Scans backwards to the last dot and gives up at a slash, so a dot in a directory name does not
// count: "a.b/c" has no extension, "x/Report.PDF" gives "pdf". No extension, or one missing from
// the table, yields application/octet-stream.
std::string contentTypeForName(std::string_view filename) {
  std::string ext;
  for (size_t i = filename.size(); i-- > 0;) {
    if (filename[i] == '/') break;
    if (filename[i] == '.') {
      ext = text::to_lower(filename.substr(i + 1));
      break;
    }
  }
  for (const auto& e : api_detail::kContentTypes)
    if (e.ext == ext) return std::string(e.type);
  return "application/octet-stream";
}

// Create, Update and Convert pass doc bodies through here before storing them, and Download sends
// the stored body as it is. New code that stores a doc body needs the same call.
std::string SanitizeDocHTML(std::string_view html) { return web::document_policy().sanitize(html); }

void FilesHandler::Page(http::Request& req, http::Response& res) {
  if (auth::GetEmail(req).empty()) return http::redirect(req, res, "/login", 303);
  pages::renderAppShell(res, req, "files");
}

void FilesHandler::List(http::Request& req, http::Response& res) {
  const std::string email = auth::GetEmail(req);
  // A missing or unparsable folder is passed on as 0.
  int64_t folder = api_detail::queryInt(req, "folder").value_or(0);
  auto files = ListUserFilesWithShares(email, folder);
  if (!files) return http::writeError(res, 500, "Failed to list files");
  json::Value v = json::Value::object();
  json::Value list = json::Value::array();
  // Goes to the underlying array to reserve space once, instead of letting it grow with each
  // push_back.
  list.get_ref<json::Value::array_t&>().reserve(files->size());
  for (const auto& f : *files) list.push_back(f);
  v["files"] = std::move(list);
  // Stays null both when there are no folders and when the look-up fails, so a folder error does
  // not cost the caller the file list.
  v["folders"] = nullptr;
  if (auto folders = notes::GetNoteFolders(email); folders && !folders->empty()) v["folders"] = *folders;
  http::writeJSON(res, 200, v);
}

void FilesHandler::Get(http::Request& req, http::Response& res) {
  auto id = api_detail::queryInt(req, "id");
  if (!id) return http::writeError(res, 400, "Invalid ID");
  auto f = fileFromID(auth::GetEmail(req), *id);
  if (!f) return http::writeError(res, 404, api_detail::kFileNotFoundText);
  http::writeJSON(res, 200, json::Value(*f));
}

// Finds the content first and writes the success headers afterwards, so a failure to open an
// upload can still be answered with an error status.
void FilesHandler::Download(http::Request& req, http::Response& res) {
  std::string_view rest = req.path();
  // "/api/files/download/42" leaves "42" to parse.
  if (rest.starts_with(api_detail::kDownloadPrefix)) rest.remove_prefix(api_detail::kDownloadPrefix.size());
  auto id = text::parse_int64(rest);
  if (!id) return http::writeError(res, 400, "Invalid ID");
  auto f = fileFromID(auth::GetEmail(req), *id);
  if (!f) return api_detail::bareError(res, 404, api_detail::kFileNotFoundText);

  std::shared_ptr<const FileReader> reader;
  std::string body;
  if (f->Kind == "doc") {
    body = std::move(f->Body);
  } else if (f->Kind == "sheet") {
    auto bytes = sheets::DecodeSheetBody(f->Body);
    // A sheet body that decodes is sent as the decoded bytes; one that does not is sent as the
    // stored text.
    body = bytes ? std::move(*bytes) : std::move(f->Body);
  } else {
    // An upload without a storage path, or whose stored file is gone, answers 410: the record
    // exists but its content does not. Other failures to open it answer 500.
    if (f->StoragePath.empty()) return api_detail::bareError(res, 410, "File content missing");
    auto r = FileReader::open(f->StoragePath);
    if (!r) {
      if (r.error().kind() == ErrorKind::NotFound) return api_detail::bareError(res, 410, "File content missing");
      return api_detail::bareError(res, 500, "Read failed");
    }
    reader = std::move(*r);
  }
  res.set_header("Content-Type", f->ContentType.empty() ? "application/octet-stream" : f->ContentType);
  res.set_header("Content-Disposition", "attachment; filename=\"" + sanitizeFilename(downloadName(*f)) + "\"");
  res.set_header("X-Content-Type-Options", "nosniff");
  res.set_status(200);
  if (reader) {
    std::vector<http::FilePiece> pieces;
    // An empty upload gets no piece at all rather than one of length zero. The size has to be read
    // here, before reader is moved away in the next statement.
    if (reader->size() > 0) pieces.push_back({"", 0, reader->size()});
    res.file_pieces(std::move(reader), std::move(pieces));
    return;
  }
  res.set_body(std::move(body));
}

void FilesHandler::Create(http::Request& req, http::Response& res) {
  if (!api_detail::requireEdit(res, req)) return;
  std::string name, kind, body;
  int64_t folder = 0;
  if (!api_detail::readRecord(req, res, kMaxJSONBody,
                              {{"name", &name}, {"kind", &kind}, {"body", &body}, {"folder_id", &folder}}))
    return;
  const std::string email = auth::GetEmail(req);
  if (kind == "doc") body = SanitizeDocHTML(body);
  // Replaces the requested folder by what ownFolderOrNone returns for this address, so the raw
  // folder_id never reaches storage.
  auto own = ownFolderOrNone(email, folder);
  if (!own) return http::writeError(res, 500, "Storage error");
  // Name and kind are not checked in this handler; a refusal by CreateUserFileDoc supplies the
  // text of the 400.
  auto id = CreateUserFileDoc(email, name, kind, body, *own);
  if (!id) return http::writeError(res, 400, id.error().message());
  json::Value v = json::Value::object();
  v["id"] = *id;
  v["success"] = true;
  http::writeJSON(res, 200, v);
}

// Saves the body first and renames second, as two separate writes. The checks on access, lease and
// sheet payload come before both, so a refused request changes nothing.
void FilesHandler::Update(http::Request& req, http::Response& res) {
  if (!api_detail::requireEdit(res, req)) return;
  int64_t id = 0;
  std::string name, body, encoding;
  if (!api_detail::readRecord(req, res, kMaxJSONBody,
                              {{"id", &id}, {"name", &name}, {"body", &body}, {"encoding", &encoding}}))
    return;
  if (id == 0) return http::writeError(res, 400, api_detail::kInvalidRequest);
  auto f = enforceFileEdit(req, res, id);
  if (!f) return;
  // Needs the loaded record, so it follows enforceFileEdit; it must pass before anything is
  // written.
  if (!enforceDocLease(req, res, *f)) return;
  if (f->Kind == "doc") body = SanitizeDocHTML(body);
  // A body announced as xlsx has to decode before it may replace the stored one. The decoded bytes
  // are thrown away and the text is stored as received.
  if (f->Kind == "sheet" && encoding == "xlsx" && !sheets::DecodeSheetBody(body))
    return http::writeError(res, 400, "Malformed sheet payload");
  if (!UpdateUserFileDocAnyOwner(id, body)) return http::writeError(res, 500, "Save failed");
  std::string n(text::trim(name));
  // A blank name means no rename. The name is compared again after its extension is removed: for a
  // file "Plan" with extension "md", the name "Plan.md" becomes "Plan" and nothing is renamed.
  if (!n.empty() && n != f->Name) {
    n = api_detail::stripExt(std::move(n), f->Ext);
    // The body is already stored at this point, which is why the error text says that the save
    // went through.
    if (!n.empty() && n != f->Name && !RenameUserFile(f->Email, id, n))
      return http::writeError(res, 500, "Saved, but rename failed");
  }
  api_detail::writeSuccess(res);
}

void FilesHandler::Rename(http::Request& req, http::Response& res) {
  if (!api_detail::requireEdit(res, req)) return;
  int64_t id = 0;
  std::string name;
  if (!api_detail::readRecord(req, res, kMaxJSONBody, {{"id", &id}, {"name", &name}})) return;
  if (id == 0) return http::writeError(res, 400, api_detail::kInvalidRequest);
  auto f = enforceFileEdit(req, res, id);
  if (!f) return;
  std::string n = api_detail::stripExt(std::string(text::trim(name)), f->Ext);
  // Tested after the extension is removed, so ".md" for an md file is refused just like a blank
  // name.
  if (n.empty()) return http::writeError(res, 400, "Name required");
  if (!RenameUserFile(f->Email, id, n)) return http::writeError(res, 500, "Rename failed");
  api_detail::writeSuccess(res);
}

void FilesHandler::Delete(http::Request& req, http::Response& res) {
  if (!api_detail::requireEdit(res, req)) return;
  int64_t id = 0;
  if (!api_detail::readRecord(req, res, kMaxJSONBody, {{"id", &id}})) return;
  if (id == 0) return http::writeError(res, 400, api_detail::kInvalidRequest);
  auto f = enforceFileEdit(req, res, id);
  if (!f) return;
  // Edit access through a share got the caller this far; deleting also takes ownership. SetFolder
  // adds the same check.
  if (!f->IsOwner) return http::writeError(res, 403, "Only the owner can delete this file");
  if (!DeleteUserFile(f->Email, id)) return http::writeError(res, 500, "Delete failed");
  api_detail::writeSuccess(res);
}

void FilesHandler::SetFolder(http::Request& req, http::Response& res) {
  if (!api_detail::requireEdit(res, req)) return;
  int64_t file_id = 0, folder_id = 0;
  if (!api_detail::readRecord(req, res, kMaxJSONBody, {{"file_id", &file_id}, {"folder_id", &folder_id}})) return;
  if (file_id == 0) return http::writeError(res, 400, api_detail::kInvalidRequest);
  auto f = enforceFileEdit(req, res, file_id);
  if (!f) return;
  if (!f->IsOwner) return http::writeError(res, 403, "Only the owner can move this file");
  // A missing folder_id is passed on as 0, and a refusal's message becomes the text of the 400.
  if (auto s = SetUserFileFolder(f->Email, file_id, folder_id); !s)
    return http::writeError(res, 400, s.error().message());
  api_detail::writeSuccess(res);
}

// Turns an upload into a new doc or sheet with a new id, which the answer carries, and then
// deletes the upload. The file is looked up with GetUserFile under the caller's own address, not
// through the share-aware fileFromID.
void FilesHandler::Convert(http::Request& req, http::Response& res) {
  if (!api_detail::requireEdit(res, req)) return;
  int64_t id = 0;
  std::string kind;
  if (!api_detail::readRecord(req, res, kMaxJSONBody, {{"id", &id}, {"kind", &kind}})) return;
  if (id == 0) return http::writeError(res, 400, api_detail::kInvalidRequest);
  const std::string email = auth::GetEmail(req);
  auto f = GetUserFile(email, id);
  if (!f) return http::writeError(res, 404, api_detail::kFileNotFoundText);
  if (f->Kind != "file") return http::writeError(res, 400, "Only uploads can be converted");
  auto bytes = ReadUserFileContent(*f);
  if (!bytes) return http::writeError(res, 500, "Read failed");

  // Lowered so that ".CSV" matches; a file without an extension gives "." and ends in the last
  // branch.
  const std::string ext = "." + text::to_lower(f->Ext);
  std::string body;
  if (ext == ".md" || ext == ".txt" || ext == ".markdown") {
    if (kind != "doc") return http::writeError(res, 400, ".md/.txt convert to doc");
    body = std::move(*bytes);
  } else if (ext == ".csv") {
    if (kind != "sheet") return http::writeError(res, 400, ".csv converts to sheet");
    auto csv = sheets::normalizeCsv(*bytes);
    if (!csv) return http::writeError(res, 400, "invalid CSV");
    body = std::move(*csv);
  } else if (ext == ".docx") {
    if (kind != "doc") return http::writeError(res, 400, ".docx converts to doc");
    auto md = sheets::DocxToMarkdown(*bytes);
    if (!md) return http::writeError(res, 400, md.error().message());
    body = std::move(*md);
  } else if (ext == ".xlsx") {
    if (kind != "sheet") return http::writeError(res, 400, ".xlsx converts to sheet");
    auto csv = sheets::XlsxToCsv(*bytes);
    if (!csv) return http::writeError(res, 400, csv.error().message());
    body = std::move(*csv);
  } else {
    return http::writeError(res, 400, "This file type cannot be converted (use .md .txt .docx .csv .xlsx)");
  }
  // Each branch above has pinned kind to the one value that fits the extension, so here it is
  // either "doc" or "sheet". Text taken over from .md, .txt and .docx uploads is sanitised at this
  // single point.
  if (kind == "doc") body = SanitizeDocHTML(body);
  // The new file is created before the upload is deleted, so a failed creation leaves the upload
  // in place. Name and folder carry over.
  auto nid = CreateUserFileDoc(email, f->Name, kind, body, f->FolderID);
  if (!nid) return http::writeError(res, 500, "Create failed");
  (void)DeleteUserFile(email, id);
  json::Value v = json::Value::object();
  v["id"] = *nid;
  v["kind"] = kind;
  v["success"] = true;
  http::writeJSON(res, 200, v);
}

void FilesHandler::FileSheetPreview(http::Request& req, http::Response& res) {
  auto id = sheets::parseIDParam(req);
  if (!id) return http::writeError(res, 400, "Invalid ID");
  auto f = fileFromID(auth::GetEmail(req), *id);
  if (!f) return http::writeError(res, 404, api_detail::kFileNotFoundText);
  if (f->Kind != "sheet") return http::writeError(res, 400, "Not a sheet");
  // Renders at most kFilePreviewRows rows. If that fails, the answer is still 200, with the empty
  // table as its body.
  auto html = sheets::sheetXlsxPreview(f->Body, kFilePreviewRows);
  res.set_header("Content-Type", "text/html; charset=utf-8");
  res.set_status(200);
  res.set_body(html ? std::move(*html) : std::string(sheets::kPreviewEmptyTable));
}

void FilesHandler::Shares(http::Request& req, http::Response& res) {
  auto id = api_detail::queryInt(req, "id");
  if (!id) return http::writeError(res, 400, "Invalid ID");
  const std::string email = auth::GetEmail(req);
  auto shares = GetFileShares(email, *id);
  if (!shares) {
    const std::string& m = shares.error().message();
    // The 403 depends on the wording of the error from GetFileShares. If "not authorized"
    // disappears from that message, the same case is answered with 500.
    if (m.find("not authorized") != std::string::npos) return http::writeError(res, 403, api_detail::kNotSharingOwner);
    return http::writeError(res, 500, m);
  }
  auto users = notes::GetSharableNoteUsers(email);
  if (!users) return http::writeError(res, 500, users.error().message());
  json::Value v = json::Value::object();
  // An empty share list is sent as null, whereas users is an array even when empty; clients see
  // both forms.
  v["shares"] = nullptr;
  if (!shares->empty()) v["shares"] = *shares;
  v["users"] = json::Value::array();
  for (const auto& u : *users) v["users"].push_back(u);
  http::writeJSON(res, 200, v);
}

void FilesHandler::SetShares(http::Request& req, http::Response& res) {
  if (!api_detail::requireEdit(res, req)) return;
  // No limit of its own: the route's body limit bounds the body.
  auto body = readJSONBodyMax(req, res, INT64_MAX);
  int64_t id = 0;
  std::vector<FileShare> list;
  // Only id is decoded here, since Field has no list type; the shares array is walked by hand
  // below. A null body passes but leaves id at 0 and is refused later.
  bool good = body && api_detail::decodeFields(*body, {{"id", &id}});
  if (good && body->is_object()) {
    const json::Value* shares = json::find_ci(*body, "shares");
    if (shares != nullptr && !shares->is_null()) {
      if (!shares->is_array()) good = false;
      // The good flag in the condition skips the loop when shares is not an array and ends it at
      // the first malformed entry, so a partly read list never reaches SetFileShares.
      for (size_t i = 0; good && i < shares->size(); ++i) {
        FileShare s;
        good = api_detail::decodeFields((*shares)[i], {{"shared_with", &s.SharedWith}, {"can_edit", &s.CanEdit}});
        list.push_back(std::move(s));
      }
    }
  }
  if (!good || id == 0) return http::writeError(res, 400, api_detail::kInvalidRequest);
  // An absent or null "shares" arrives here as an empty list.
  if (auto s = SetFileShares(auth::GetEmail(req), id, list); !s) {
    const std::string& m = s.error().message();
    // Matches on the error text as Shares does, but other failures answer 400 here instead of 500.
    if (m.find("not authorized") != std::string::npos) return http::writeError(res, 403, api_detail::kNotSharingOwner);
    return http::writeError(res, 400, m);
  }
  api_detail::writeSuccess(res);
}

// The files:: prefix is needed in these three: an unqualified name would find the member itself,
// and the call would recurse without end.
void FilesHandler::LeaseState(http::Request& req, http::Response& res) { files::LeaseState(req, res); }
void FilesHandler::LeaseAcquire(http::Request& req, http::Response& res) { files::LeaseAcquire(req, res); }
void FilesHandler::LeaseRelease(http::Request& req, http::Response& res) { files::LeaseRelease(req, res); }

}  // namespace mq::files
