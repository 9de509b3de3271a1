#include "notes/folders.h"

#include <unordered_map>

#include "core/text.h"
#include "notes/internal.h"
#include "notes/notes.h"
#include "notes/user_files_table.h"

namespace mq::notes {

void to_json(json::Value& j, const NoteFolder& f) {
  j = json::Value::object();
  j["id"] = f.ID;
  j["email"] = f.Email;
  j["name"] = f.Name;
  j["parent_id"] = f.ParentID;
  j["note_count"] = f.NoteCount;
  j["file_count"] = f.FileCount;
  j["created_at"] = rfc3339(f.CreatedAt);
}

void to_json(json::Value& j, const FolderTreeEntry& e) {
  to_json(j, e.Folder);
  j["children"] = json::Value::array();
  for (const auto& c : e.Children) {
    json::Value cj;
    to_json(cj, c);
    j["children"].push_back(std::move(cj));
  }
}

bool isDuplicateErr(const Error& e) { return db::is_unique_violation(e); }

namespace {

constexpr const char* kNameRequired = "folder name required";
constexpr const char* kNameTooLong = "folder name too long (max 128)";
constexpr const char* kNameTaken = "folder name already exists";
constexpr const char* kParentNotFound = "parent folder not found";
constexpr const char* kFolderNotFound = "folder not found";

// The name rule of create and rename; returns the trimmed name.
Result<std::string> check_name(std::string_view email, std::string_view name, int64_t ignore_id) {
  std::string trimmed(text::trim(name));
  if (trimmed.empty()) return fail(kNameRequired, ErrorKind::Invalid);
  if (trimmed.size() > kMaxFolderNameBytes) return fail(kNameTooLong, ErrorKind::Invalid);
  auto taken = folderNameTaken(email, trimmed, ignore_id);
  if (!taken) return fail(taken.error());
  if (*taken) return fail(kNameTaken, ErrorKind::Conflict);
  return trimmed;
}

// True when the owner has a folder with that id.
Result<bool> owns_folder(db::Executor& ex, std::string_view email, int64_t id) {
  auto r = ex.query_row("SELECT COUNT(*) FROM note_folders WHERE id = ? AND email = ?", {id, email});
  if (!r) return fail(r.error());
  return r->int64(0) > 0;
}

// Runs `update` (an UPDATE of the owner's folder `id`) in a transaction.
// A zero row count is "folder not found" only when the folder is not there:
// MariaDB counts changed rows, so writing the values it holds touches none.
Status update_folder(std::string_view email, int64_t id, std::string_view sql, const db::Args& args) {
  auto pool = db::open_pool();
  if (!pool) return fail(pool.error());
  return db::with_tx(**pool, [&](db::Tx& tx) -> Status {
    auto r = tx.exec(sql, args);
    if (!r) {
      if (isDuplicateErr(r.error())) return fail(kNameTaken, ErrorKind::Conflict);
      return fail(r.error());
    }
    if (r->rows_affected > 0) return ok();
    auto there = owns_folder(tx, email, id);
    if (!there) return fail(there.error());
    if (!*there) return fail(kFolderNotFound, ErrorKind::NotFound);
    return ok();
  });
}

// Detaches the owner's notes and files from the folders of `ids` and deletes
// those folders: three statements. "folder not found" when `id` itself was
// not among the deleted.
Status delete_set(db::Tx& tx, std::string_view email, int64_t id, const std::set<int64_t>& ids) {
  db::Args args{email};
  for (int64_t f : ids) args.emplace_back(f);
  const std::string in = "(" + detail::placeholders(ids.size()) + ")";
  if (auto r = tx.exec("UPDATE notes SET folder_id = NULL WHERE email = ? AND folder_id IN " + in, args); !r)
    return fail(r.error());
  if (auto r = tx.exec("UPDATE user_files SET folder_id = NULL WHERE email = ? AND folder_id IN " + in, args); !r)
    return fail(r.error());
  // Whether the chosen folder is there, before the cascade of a parent
  // removes it from under the delete's count.
  auto there = owns_folder(tx, email, id);
  if (!there) return fail(there.error());
  auto r = tx.exec("DELETE FROM note_folders WHERE email = ? AND id IN " + in, args);
  if (!r) return fail(r.error());
  if (!*there || r->rows_affected == 0) return fail(kFolderNotFound, ErrorKind::NotFound);
  return ok();
}

}  // namespace

Result<std::vector<NoteFolder>> GetNoteFolders(std::string_view email) {
  if (auto s = EnsureUserFilesTable(); !s) return fail(s.error());
  auto pool = db::open_pool();
  if (!pool) return fail(pool.error());
  auto rows = (*pool)->query(
      "SELECT f.id, f.email, f.name, f.parent_id, f.created_at, "
      "(SELECT COUNT(*) FROM notes n WHERE n.email = ? AND n.folder_id = f.id), "
      "(SELECT COUNT(*) FROM user_files u WHERE u.email = ? AND u.folder_id = f.id) "
      "FROM note_folders f WHERE f.email = ? ORDER BY f.name",
      {email, email, email});
  if (!rows) return fail(rows.error());
  std::vector<NoteFolder> out;
  out.reserve(rows->size());
  for (const auto& row : *rows) {
    NoteFolder f;
    std::optional<int64_t> parent;
    std::optional<Time> created;
    int64_t notes = 0, files = 0;
    if (auto s = row.scan(f.ID, f.Email, f.Name, parent, created, notes, files); !s) return fail(s.error());
    f.ParentID = parent.value_or(0);
    f.CreatedAt = created.value_or(Time{});
    f.NoteCount = static_cast<int>(notes);
    f.FileCount = static_cast<int>(files);
    out.push_back(std::move(f));
  }
  return out;
}

Result<bool> folderNameTaken(std::string_view email, std::string_view name, int64_t ignore_id) {
  auto pool = db::open_pool();
  if (!pool) return fail(pool.error());
  auto r = (*pool)->query_row(
      "SELECT COUNT(*) FROM note_folders WHERE email = ? AND lower(name) = lower(?) AND id <> ?",
      {email, name, ignore_id});
  if (!r) return fail(r.error());
  return r->int64(0) > 0;
}

Result<int64_t> CreateNoteFolder(std::string_view email, std::string_view name, int64_t parent_id) {
  auto trimmed = check_name(email, name, 0);
  if (!trimmed) return fail(trimmed.error());
  auto pool = db::open_pool();
  if (!pool) return fail(pool.error());
  if (parent_id != 0) {
    auto there = owns_folder(**pool, email, parent_id);
    if (!there) return fail(there.error());
    if (!*there) return fail(kParentNotFound, ErrorKind::NotFound);
  }
  auto r = (*pool)->exec("INSERT INTO note_folders (email, name, parent_id) VALUES (?, ?, ?)",
                         {email, *trimmed, parent_id ? db::Value(parent_id) : db::Value()});
  if (!r) {
    if (isDuplicateErr(r.error())) return fail(kNameTaken, ErrorKind::Conflict);
    return fail(r.error());
  }
  return r->last_insert_id;
}

Status RenameNoteFolder(std::string_view email, int64_t id, std::string_view name) {
  auto trimmed = check_name(email, name, id);
  if (!trimmed) return fail(trimmed.error());
  return update_folder(email, id, "UPDATE note_folders SET name = ? WHERE id = ? AND email = ?", {*trimmed, id, email});
}

Status MoveNoteFolder(std::string_view email, int64_t id, int64_t new_parent_id) {
  if (new_parent_id == id) return fail("cannot move a folder into itself", ErrorKind::Invalid);
  if (new_parent_id != 0) {
    auto below = folderDescendants(email, id);
    if (!below) return fail(below.error());
    if (below->contains(new_parent_id)) return fail("cannot move a folder into its own subfolder", ErrorKind::Invalid);
    auto pool = db::open_pool();
    if (!pool) return fail(pool.error());
    auto there = owns_folder(**pool, email, new_parent_id);
    if (!there) return fail(there.error());
    if (!*there) return fail(kParentNotFound, ErrorKind::NotFound);
  }
  return update_folder(email, id, "UPDATE note_folders SET parent_id = ? WHERE id = ? AND email = ?",
                       {new_parent_id ? db::Value(new_parent_id) : db::Value(), id, email});
}

Status SetNoteFolder(std::string_view email, int64_t note_id, int64_t folder_id) {
  auto pool = db::open_pool();
  if (!pool) return fail(pool.error());
  if (folder_id != 0) {
    auto there = owns_folder(**pool, email, folder_id);
    if (!there) return fail(there.error());
    if (!*there) return fail(kFolderNotFound, ErrorKind::NotFound);
  }
  return db::with_tx(**pool, [&](db::Tx& tx) -> Status {
    const std::string owner = detail::owner_is("email");
    auto r = tx.exec("UPDATE notes SET folder_id = ? WHERE id = ? AND " + owner,
                     {folder_id ? db::Value(folder_id) : db::Value(), note_id, email});
    if (!r) return fail(r.error());
    if (r->rows_affected > 0) return ok();
    // Nothing changed: the note may already sit there.
    auto mine = tx.query_row("SELECT COUNT(*) FROM notes WHERE id = ? AND " + owner, {note_id, email});
    if (!mine) return fail(mine.error());
    if (mine->int64(0) > 0) return ok();
    auto any = tx.query_row("SELECT COUNT(*) FROM notes WHERE id = ?", {note_id});
    if (!any || any->int64(0) == 0) return fail(kNoteNotFound, ErrorKind::NotFound);
    return fail(kNotAuthorized);
  });
}

Result<std::set<int64_t>> folderDescendants(db::Executor& ex, std::string_view email, int64_t id) {
  auto rows = ex.query("SELECT id, parent_id FROM note_folders WHERE email = ?", {email});
  if (!rows) return fail(rows.error());
  std::unordered_map<int64_t, std::vector<int64_t>> children;
  for (const auto& row : *rows) children[row.int64(1)].push_back(row.int64(0));
  std::set<int64_t> seen{id};
  std::vector<int64_t> stack{id};
  while (!stack.empty()) {
    int64_t cur = stack.back();
    stack.pop_back();
    auto it = children.find(cur);
    if (it == children.end()) continue;
    for (int64_t c : it->second)
      if (seen.insert(c).second) stack.push_back(c);
  }
  return seen;
}

Result<std::set<int64_t>> folderDescendants(std::string_view email, int64_t id) {
  auto pool = db::open_pool();
  if (!pool) return fail(pool.error());
  return folderDescendants(**pool, email, id);
}

Status DeleteNoteFolderTree(std::string_view email, int64_t id) {
  if (auto s = EnsureUserFilesTable(); !s) return s;
  auto pool = db::open_pool();
  if (!pool) return fail(pool.error());
  return db::with_tx(**pool, [&](db::Tx& tx) -> Status {
    auto ids = folderDescendants(tx, email, id);
    if (!ids) return fail(ids.error());
    return delete_set(tx, email, id, *ids);
  });
}

Status DeleteNoteFolder(db::Tx& tx, int64_t id, std::string_view email) {
  if (!userFilesTableEnsured(db::current())) {
    if (db::is_sqlite()) {
      // The caller holds the write lock: create it on this transaction.
      for (const char* stmt : userFilesTableDDL(true))
        if (auto r = tx.exec(stmt); !r) return fail(r.error());
    } else if (auto s = EnsureUserFilesTable(); !s) {
      return s;
    }
  }
  auto ids = folderDescendants(tx, email, id);
  if (!ids) return fail(ids.error());
  return delete_set(tx, email, id, *ids);
}

}  // namespace mq::notes
