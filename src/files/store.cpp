/*
 * Stores uploads as files named by their hash, with a row pointing at them, and documents and
 * sheets as text inside the row. An upload is read once to hash and measure it, and a second time
 * to copy it unless matching content is already in place; the row is inserted last, so it does not
 * point at content still being written. Reads by id pass through read_one and scan_file, which
 * depend on one column order. Updates pass through update_matched, which tells an unchanged row
 * from a missing one. Equal uploads share one file, which is why deleting a row leaves the bytes
 * alone.
 */
#include "files/store.h"

#include <openssl/evp.h>

#include <atomic>
#include <fstream>
#include <memory>
#include <system_error>
#include <vector>

#include "core/crypto.h"
#include "core/files.h"
#include "core/text.h"
#include "db/db.h"
#include "notes/user_files_table.h"

namespace mq::files {
namespace {

// Bounds the memory used by both passes over an upload. Content of 150000 bytes arrives as pieces
// of 65536, 65536 and 18928.
constexpr size_t kPiece = 64 * 1024;

// Atomic because a test may set it while other threads upload. store_content loads it once per
// copy, so a change takes effect with the next copy.
std::atomic<int64_t> g_write_fault{-1};  // -1: no fault

// The owner test of this store: letter case ignored on both engines (the
// MariaDB column compares without case; SQLite is told to fold ASCII).
std::string owner_eq() { return db::is_sqlite() ? "email = ? COLLATE NOCASE" : "email = ?"; }

// scan_file reads these by position, 0 to 10, and read_one appends body as 11. A column added or
// moved here has to change there too.
constexpr const char* kColumns =
    "id, email, name, ext, kind, size, content_type, folder_id, created_at, updated_at, storage_path";

// `with_body` must agree with the query, since column 11 exists only when body was selected.
// IsOwner, Shared and CanEdit stay false here; the caller fills them.
Result<UserFile> scan_file(const db::Row& r, bool with_body) {
  UserFile f;
  f.ID = r.int64(0);
  f.Email = r.text(1);
  f.Name = r.text(2);
  f.Ext = r.text(3);
  f.Kind = r.text(4);
  f.Size = r.int64(5);
  f.ContentType = r.text(6);
  f.FolderID = r.int64(7);
  f.CreatedAt = r.time(8).value_or(Time{});
  f.UpdatedAt = r.time(9).value_or(Time{});
  f.StoragePath = r.text(10);
  if (with_body) f.Body = r.text(11);
  return f;
}

// `where` becomes part of the SQL text, so it may hold only fixed text with ? marks; values belong
// in `args`.
Result<UserFile> read_one(const std::string& where, const db::Args& args, bool with_body) {
  if (auto s = notes::EnsureUserFilesTable(); !s) return fail(s.error());
  auto pool = db::open_pool();
  if (!pool) return fail(pool.error());
  std::string sql = std::string("SELECT ") + kColumns + (with_body ? ", body" : "") + " FROM user_files WHERE " + where;
  auto row = (*pool)->query_row(sql, args);
  if (!row) {
    if (db::is_no_rows(row.error())) return fail(kFileNotFound, ErrorKind::NotFound);
    return fail(row.error());
  }
  return scan_file(*row, with_body);
}

// Streaming SHA-256.
class Sha256 {
 public:
  Sha256() : ctx_(EVP_MD_CTX_new(), EVP_MD_CTX_free) { EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr); }
  void update(std::string_view d) { EVP_DigestUpdate(ctx_.get(), d.data(), d.size()); }
  // Finishes the digest, so call it once, after the last update. The 32 bytes of SHA-256 become 64
  // hex characters.
  std::string hex() {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_DigestFinal_ex(ctx_.get(), md, &n);
    return crypto::hex_encode(std::string_view(reinterpret_cast<const char*>(md), n));
  }

 private:
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx_;
};

// Calls fn with each piece of the content, in order.
template <class Fn>
Status for_each_piece(const UploadContent& c, Fn&& fn) {
  // An empty path selects the in-memory bytes. When these are empty too, fn is never called, and
  // the upload gets the hash of empty content and size 0.
  if (c.path.empty()) {
    for (size_t off = 0; off < c.bytes.size(); off += kPiece)
      if (auto s = fn(c.bytes.substr(off, kPiece)); !s) return s;
    return ok();
  }
  std::ifstream in(c.path, std::ios::binary);
  if (!in) return fail("open " + c.path.string() + ": cannot read");
  std::vector<char> buf(kPiece);
  while (in) {
    in.read(buf.data(), std::streamsize(buf.size()));
    // The last read usually comes up short and puts the stream in a failed state, yet its bytes
    // count. They are passed on before the loop tests the stream again.
    auto got = size_t(in.gcount());
    if (got == 0) break;
    if (auto s = fn(std::string_view(buf.data(), got)); !s) return s;
  }
  // Reaching the end of the file also stops the loop; only bad() marks a real read error.
  if (in.bad()) return fail("read " + c.path.string() + ": failed");
  return ok();
}

// Copies the content to `tmp` (0600), then renames it to `path`.
Status store_content(const UploadContent& c, const std::filesystem::path& tmp, const std::filesystem::path& path) {
  auto cleanup = [&] {
    std::error_code ec;
    std::filesystem::remove(tmp, ec);
  };
  // Creating the file with its private mode first means no content is written under wider
  // permissions. The stream below truncates it and keeps that mode.
  if (auto s = create_private(tmp); !s) return s;
  {
    // The inner scope closes the stream before the rename.
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    if (!out) {
      cleanup();
      return fail("open " + tmp.string() + ": cannot write");
    }
    int64_t budget = g_write_fault.load();
    auto st = for_each_piece(c, [&](std::string_view piece) -> Status {
      if (budget >= 0) {
        // With a fault at 100000 bytes, the first piece of 65536 passes and leaves 34464; the
        // second writes just those and fails, leaving a partial file to clean up.
        if (int64_t(piece.size()) > budget) {
          out.write(piece.data(), std::streamsize(budget));
          out.flush();
          return fail("injected failure");
        }
        budget -= int64_t(piece.size());
      }
      out.write(piece.data(), std::streamsize(piece.size()));
      if (!out) return fail("write " + tmp.string() + ": failed");
      return ok();
    });
    if (st) {
      // The stream buffers, so a full disk may show only at this flush. It has to be checked
      // before the rename gives the file its final name.
      out.flush();
      if (!out) st = fail("write " + tmp.string() + ": failed");
    }
    if (!st) {
      // Closed before removal, because some platforms refuse to delete an open file.
      out.close();
      cleanup();
      return st;
    }
  }
  if (auto s = rename_replace(tmp, path); !s) {
    cleanup();
    return s;
  }
  return ok();
}

Result<int64_t> insert_row(const std::string& sql, const db::Args& args) {
  auto pool = db::open_pool();
  if (!pool) return fail(pool.error());
  auto r = (*pool)->exec(sql, args);
  if (!r) return fail(r.error());
  return r->last_insert_id;
}

// Runs an update of one row; when it changes nothing, the row is looked up
// with `exists_where` in the same transaction to tell "already so" from
// "file not found".
Status update_matched(const std::string& update, const db::Args& args, const std::string& exists_where,
                      const db::Args& exists_args) {
  auto pool = db::open_pool();
  if (!pool) return fail(pool.error());
  return db::with_tx(**pool, [&](db::Tx& tx) -> Status {
    auto r = tx.exec(update, args);
    if (!r) return fail(r.error());
    if (r->rows_affected > 0) return ok();
    // `exists_where` must select the same row as the update. UpdateUserFileDocAnyOwner repeats its
    // kind test there, so the id of an upload ends as "file not found" rather than success.
    auto n = tx.query_row("SELECT COUNT(*) FROM user_files WHERE " + exists_where, exists_args);
    if (!n) return fail(n.error());
    if (n->int64(0) == 0) return fail(kFileNotFound, ErrorKind::NotFound);
    return ok();
  });
}

// Creates `dir` and its missing parents, each owner-only (0700).
Status make_private_dirs(const std::filesystem::path& dir) {
  std::vector<std::filesystem::path> missing;
  std::error_code ec;
  // Climbs to the nearest existing ancestor, collecting the deepest folder first. If only "a"
  // exists, "a/b/c" collects a/b/c and then a/b, and the reverse loop below creates a/b first.
  for (auto p = dir; !p.empty() && !std::filesystem::exists(p, ec); p = p.parent_path()) {
    missing.push_back(p);
    // The parent of a root is the root itself, so without this the climb would not end.
    if (p == p.parent_path()) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    // A folder that another upload created in the meantime is no error here.
    std::filesystem::create_directory(*it, ec);
    if (!ec) std::filesystem::permissions(*it, std::filesystem::perms::owner_all, ec);
    if (ec && !std::filesystem::is_directory(*it)) return fail(ec.message());
  }
  if (!std::filesystem::is_directory(dir, ec)) return fail(dir.string() + ": not a directory");
  return ok();
}

// "No folder" is stored as NULL. ListUserFilesWithShares accepts both NULL and 0 at the top level.
db::Value folder_value(int64_t folder_id) { return folder_id ? db::Value(folder_id) : db::Value(); }

}  // namespace

void setStoreWriteFaultForTest(std::optional<size_t> after_bytes) {
  g_write_fault.store(after_bytes ? int64_t(*after_bytes) : -1);
}

void to_json(json::Value& j, const UserFile& f) {
  // The value must already be an object before its key storage can be reserved; 14 counts the keys
  // below, body included.
  j = json::Value::object();
  // The record's keys at once (lists hold thousands of records).
  j.get_ref<json::Value::object_t&>().reserve(14);
  j["id"] = f.ID;
  j["email"] = f.Email;
  j["name"] = f.Name;
  j["ext"] = f.Ext;
  j["kind"] = f.Kind;
  j["size"] = f.Size;
  j["content_type"] = f.ContentType;
  j["folder_id"] = f.FolderID;
  if (!f.Body.empty()) j["body"] = f.Body;
  j["is_owner"] = f.IsOwner;
  j["shared"] = f.Shared;
  j["can_edit"] = f.CanEdit;
  j["created_at"] = rfc3339(f.CreatedAt);
  j["updated_at"] = rfc3339(f.UpdatedAt);
}

// Examples: "Report.PDF" gives "Report" and "pdf"; "notes." gives "notes" and no extension; ".env"
// would leave an empty name, so it keeps ".env" with extension "env".
UploadName splitUploadName(std::string_view filename) {
  size_t dot = std::string_view::npos;
  for (size_t i = filename.size(); i-- > 0;) {
    char c = filename[i];
    if (c == '/' || c == '\\') break;
    if (c == '.') {
      dot = i;
      break;
    }
  }
  if (dot == std::string_view::npos || filename.size() - dot - 1 > kMaxExtChars) return {std::string(filename), ""};
  UploadName out{std::string(filename.substr(0, dot)), text::to_lower(filename.substr(dot + 1))};
  if (out.Name.empty()) out.Name = std::string(filename);
  return out;
}

std::filesystem::path userFilesDir(const config::Config& cfg) {
  return std::filesystem::path(cfg.AttachmentDir) / "user_files";
}

Result<int64_t> CreateUserFileUpload(const config::Config& cfg, std::string_view email, std::string_view filename,
                                     std::string_view content_type, int64_t folder_id, const UploadContent& content) {
  if (auto s = notes::EnsureUserFilesTable(); !s) return fail(s.error());

  Sha256 sha;
  int64_t size = 0;
  // The first pass only hashes and counts, because the hash decides the file name and must be
  // known before anything is written.
  if (auto s = for_each_piece(content, [&](std::string_view piece) -> Status {
        sha.update(piece);
        size += int64_t(piece.size());
        return ok();
      });
      !s)
    return fail("write file: " + s.error().message());
  const std::string hash = sha.hex();
  const UploadName un = splitUploadName(filename);

  const auto dir = userFilesDir(cfg);
  if (auto s = make_private_dirs(dir); !s) return fail("create storage dir: " + s.error().message());
  // The same bytes under two extensions are stored twice. splitUploadName stops at a path
  // separator, so Ext holds none and the joined name stays directly in `dir`.
  auto path = dir / (un.Ext.empty() ? hash : hash + "." + un.Ext);

  std::error_code ec;
  auto have = std::filesystem::file_size(path, ec);
  if (ec || have != uint64_t(size)) {
    // The random part keeps simultaneous uploads of the same content out of each other's temporary
    // file. Using the same folder keeps the rename within one directory.
    auto tmp = dir / ("." + hash + "." + crypto::random_hex(6) + ".tmp");
    if (auto s = store_content(content, tmp, path); !s) return fail("write file: " + s.error().message());
  }

  return insert_row(
      "INSERT INTO user_files (email, name, ext, kind, content_type, size, storage_path, content_hash, body, folder_id) "
      "VALUES (?, ?, ?, 'file', ?, ?, ?, ?, NULL, ?)",
      {email, db::FitVarchar(un.Name, kUserFilesName), un.Ext,
       db::FitVarchar(std::string(content_type), kUserFilesContentType), size, path.string(), hash,
       folder_value(folder_id)});
}

Result<int64_t> CreateUserFileDoc(std::string_view email, std::string_view name, std::string_view kind,
                                  std::string_view body, int64_t folder_id) {
  if (auto s = notes::EnsureUserFilesTable(); !s) return fail(s.error());
  if (kind != "doc" && kind != "sheet") return fail("kind must be doc or sheet", ErrorKind::Invalid);
  const bool doc = kind == "doc";
  const std::string ext = doc ? "zqdoc" : "zqsheet";
  std::string n(text::trim(name));
  const std::string suffix = "." + ext;
  // " Plan.zqdoc " becomes "Plan" for a doc, while a sheet of that name keeps the suffix. A bare
  // ".zqdoc" is left empty and gets the default name below.
  if (n.size() >= suffix.size() && n.compare(n.size() - suffix.size(), suffix.size(), suffix) == 0)
    n.resize(n.size() - suffix.size());
  if (n.empty()) n = doc ? "Untitled document" : "Untitled sheet";
  // The empty storage_path marks a row without bytes on disk; ReadUserFileContent answers it with
  // "no stored content".
  return insert_row(
      "INSERT INTO user_files (email, name, ext, kind, content_type, size, storage_path, content_hash, body, folder_id) "
      "VALUES (?, ?, ?, ?, ?, ?, '', '', ?, ?)",
      {email, db::FitVarchar(std::move(n), kUserFilesName), ext, kind, doc ? "text/markdown" : "text/csv",
       int64_t(body.size()), body, folder_value(folder_id)});
}

// Another account's file gives the same "file not found" as an unknown id, so the answer does not
// reveal that it exists.
Result<UserFile> GetUserFile(std::string_view email, int64_t id) {
  return read_one("id = ? AND " + owner_eq(), {id, email}, true);
}
// There is no owner test in this read or the next, so the caller must settle access first, for
// example with FileShareAccess.
Result<UserFile> GetUserFileAnyOwner(int64_t id) { return read_one("id = ?", {id}, true); }
Result<UserFile> GetUserFileViewer(int64_t id) { return read_one("id = ?", {id}, false); }

Result<std::string> ReadUserFileContent(const UserFile& f) {
  if (f.StoragePath.empty()) return fail("no stored content");
  return read_all(f.StoragePath);
}

// The kind test keeps text from being written into an upload's row, and size is set along with
// body so the two agree. Access is for the caller to check.
Status UpdateUserFileDocAnyOwner(int64_t id, std::string_view body) {
  return update_matched(
      "UPDATE user_files SET body = ?, size = ?, updated_at = NOW() WHERE id = ? AND kind IN ('doc', 'sheet')",
      {body, int64_t(body.size()), id}, "id = ? AND kind IN ('doc', 'sheet')", {id});
}

Status RenameUserFile(std::string_view email, int64_t id, std::string_view name) {
  std::string n(text::trim(name));
  if (n.empty()) return fail("name required", ErrorKind::Invalid);
  const std::string where = "id = ? AND " + owner_eq();
  // Only the name changes; ext keeps its value, whatever ending the new name has.
  return update_matched("UPDATE user_files SET name = ?, updated_at = NOW() WHERE " + where,
                        {db::FitVarchar(std::move(n), kUserFilesName), id, email}, where, {id, email});
}

Status DeleteUserFile(std::string_view email, int64_t id) {
  auto pool = db::open_pool();
  if (!pool) return fail(pool.error());
  auto r = (*pool)->exec("DELETE FROM user_files WHERE id = ? AND " + owner_eq(), {id, email});
  if (!r) return fail(r.error());
  // A DELETE counts the rows it removed, so 0 already means no such file for this owner and needs
  // no second look-up.
  if (r->rows_affected == 0) return fail(kFileNotFound, ErrorKind::NotFound);
  return ok();
}

Result<int64_t> ownFolderOrNone(std::string_view email, int64_t folder_id) {
  if (folder_id == 0) return int64_t(0);
  if (auto s = notes::EnsureUserFilesTable(); !s) return fail(s.error());
  auto pool = db::open_pool();
  if (!pool) return fail(pool.error());
  auto n = (*pool)->query_row("SELECT COUNT(*) FROM note_folders WHERE id = ? AND " + owner_eq(), {folder_id, email});
  if (!n) return fail(n.error());
  // An unknown or foreign folder quietly becomes 0 here, whereas SetUserFileFolder refuses it with
  // an error.
  return n->int64(0) == 0 ? int64_t(0) : folder_id;
}

Status SetUserFileFolder(std::string_view email, int64_t id, int64_t folder_id) {
  auto pool = db::open_pool();
  if (!pool) return fail(pool.error());
  // The folder is checked before the file, so when both are unknown the answer is "folder not
  // found". Moving to 0 needs no check.
  if (folder_id != 0) {
    auto n = (*pool)->query_row("SELECT COUNT(*) FROM note_folders WHERE id = ? AND " + owner_eq(), {folder_id, email});
    if (!n) return fail(n.error());
    if (n->int64(0) == 0) return fail("folder not found", ErrorKind::NotFound);
  }
  const std::string where = "id = ? AND " + owner_eq();
  // updated_at is not set by this statement, unlike in a rename or a body update.
  return update_matched("UPDATE user_files SET folder_id = ? WHERE " + where, {folder_value(folder_id), id, email},
                        where, {id, email});
}

}  // namespace mq::files
