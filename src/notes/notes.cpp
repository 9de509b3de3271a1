/*
 * Stores notes with their versions, labels and shares, and turns them into JSON. UpdateNote,
 * RestoreNoteVersion and SetNoteShares run in the caller's transaction: they lock the note's row,
 * then check rights, then write. The other store functions open the pool themselves. A note is
 * readable by its owner and through a share to the reader's address or "*"; a share with can_edit
 * also allows changing title and body, while deleting, relabelling and sharing stay with the
 * owner. Note and label rows pass through scan_note and scan_label, so the SELECT lists must keep
 * the column order these expect.
 */
#include "notes/notes.h"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "core/text.h"
#include "notes/internal.h"

namespace mq::notes {

// ---- JSON -------------------------------------------------------------------

void to_json(json::Value& j, const NoteLabel& l) {
  j = json::Value::object();
  j["id"] = l.ID;
  j["email"] = l.Email;
  j["name"] = l.Name;
  j["slug"] = l.Slug;
  j["color"] = l.Color;
  // Only GetNoteLabels fills in this count; on the labels inside a note it keeps its initial
  // value.
  j["note_count"] = l.NoteCount;
}

void to_json(json::Value& j, const Note& n) {
  j = json::Value::object();
  j["id"] = n.ID;
  j["email"] = n.Email;
  j["title"] = n.Title;
  j["body"] = n.Body;
  j["kind"] = n.Kind;
  j["folder_id"] = n.FolderID;
  // A note without labels has no "labels" key at all, so a reader of the JSON must not expect an
  // empty list.
  if (!n.Labels.empty()) j["labels"] = n.Labels;
  j["created_at"] = rfc3339(n.CreatedAt);
  j["updated_at"] = rfc3339(n.UpdatedAt);
  json::put_omitempty(j, "version_count", n.VersionCount);
  j["shared"] = n.Shared;
  json::put_omitempty(j, "owner_email", n.OwnerEmail);
  j["can_edit"] = n.CanEdit;
  j["is_owner"] = n.IsOwner;
}

void to_json(json::Value& j, const NoteVersion& v) {
  j = json::Value::object();
  j["id"] = v.ID;
  j["note_id"] = v.NoteID;
  j["title"] = v.Title;
  j["body"] = v.Body;
  j["session"] = v.Session;
  j["created_at"] = rfc3339(v.CreatedAt);
}

void to_json(json::Value& j, const NoteShare& s) {
  j = json::Value::object();
  j["note_id"] = s.NoteID;
  j["shared_with"] = s.SharedWith;
  j["can_edit"] = s.CanEdit;
  j["created_at"] = rfc3339(s.CreatedAt);
}

namespace {

using detail::owner_is;

// The columns every note reader selects, in this order: the row and its
// version count.
constexpr const char* kNoteColumns =
    "n.id, n.email, n.title, n.body, n.kind, n.folder_id, n.created_at, n.updated_at, "
    "(SELECT COUNT(*) FROM note_versions v WHERE v.note_id = n.id)";
// Whether a share lets the caller (bound once) edit the note.
constexpr const char* kEditableShare =
    "EXISTS (SELECT 1 FROM note_shares s WHERE s.note_id = n.id AND s.shared_with IN (?, '*') AND s.can_edit = 1)";
// The list adds the share count and the pin.
constexpr const char* kListExtra = "(SELECT COUNT(*) FROM note_shares c WHERE c.note_id = n.id), n.pinned";

// Reads kNoteColumns (9 columns) into `n`; IsOwner follows the access rule,
// CanEdit is set for the owner only.
Status scan_note(const db::Row& row, std::string_view caller, Note& n) {
  // These columns may be NULL, so they are read into optionals and replaced by defaults below: a
  // NULL folder becomes 0, and a NULL or empty kind becomes "note".
  std::optional<std::string> body, kind;
  std::optional<int64_t> folder;
  std::optional<Time> created, updated;
  int64_t versions = 0;
  // The targets follow the order of kNoteColumns. Columns a query adds after them start at index 9
  // and are read by the caller.
  if (auto s = row.scan(n.ID, n.Email, n.Title, body, kind, folder, created, updated, versions); !s) return s;
  n.Body = body.value_or("");
  n.Kind = kind && !kind->empty() ? *kind : "note";
  n.FolderID = folder.value_or(0);
  n.CreatedAt = created.value_or(Time{});
  n.UpdatedAt = updated.value_or(Time{});
  n.VersionCount = static_cast<int>(versions);
  // Letter case is ignored here, in line with owner_is in the queries; otherwise a row found as
  // the caller's own could be taken for a shared one.
  n.IsOwner = text::equal_fold(n.Email, caller);
  n.CanEdit = n.IsOwner;
  return ok();
}

// `first` is the index of the label's id in the row. It is 0 where the label columns stand alone
// and 1 in fill_labels, whose rows begin with the note id.
Result<NoteLabel> scan_label(const db::Row& row, size_t first) {
  NoteLabel l;
  l.ID = row.int64(first);
  l.Email = row.text(first + 1);
  l.Name = row.text(first + 2);
  l.Slug = row.text(first + 3);
  l.Color = row.text(first + 4);
  // Callers treat this failure differently: fill_labels skips the row, while GetNoteLabels and
  // noteLabelsForNote fail as a whole.
  if (row[first].is_null()) return fail("note label row without id");
  return l;
}

// Labels of the listed notes, in name order per note: one statement per
// slice of ids. A failing statement leaves the notes without labels.
void fill_labels(db::Pool& pool, std::vector<Note>& notes) {
  if (notes.empty()) return;
  // Maps a note's id to its place in `notes`, so the link rows may arrive in any order of notes.
  std::unordered_map<int64_t, size_t> at;
  at.reserve(notes.size());
  for (size_t i = 0; i < notes.size(); ++i) at.emplace(notes[i].ID, i);
  std::vector<std::vector<NoteLabel>> found(notes.size());
  // SQLite orders names by their bytes: sorting each note's few labels here
  // gives the same order without the engine sorting every link row.
  const bool sort_here = db::is_sqlite();
  // With 70000 notes this runs three statements, for 30000, 30000 and 10000 ids. A note's id falls
  // in one slice only, so its labels all come from one statement and their order holds.
  for (size_t start = 0; start < notes.size(); start += detail::kMaxPlaceholders) {
    size_t end = std::min(notes.size(), start + detail::kMaxPlaceholders);
    db::Args args;
    args.reserve(end - start);
    for (size_t i = start; i < end; ++i) args.emplace_back(notes[i].ID);
    auto sql = "SELECT m.note_id, l.id, l.email, l.name, l.slug, l.color FROM note_label_map m "
               "JOIN note_labels l ON l.id = m.label_id WHERE m.note_id IN (" +
               detail::placeholders(end - start) + ")" + (sort_here ? "" : " ORDER BY l.name");
    auto st = pool.each(sql, args, [&](const db::Row& row) -> Status {
      auto it = at.find(row.int64(0));
      if (it == at.end()) return ok();
      if (auto l = scan_label(row, 1)) found[it->second].push_back(std::move(*l));
      return ok();  // a link row that cannot be read is skipped
    });
    // The labels are still only in `found` here, so notes from earlier slices that did succeed
    // stay without labels too.
    if (!st) return;
  }
  for (size_t i = 0; i < notes.size(); ++i) {
    if (sort_here)
      std::stable_sort(found[i].begin(), found[i].end(),
                       [](const NoteLabel& a, const NoteLabel& b) { return a.Name < b.Name; });
    notes[i].Labels = std::move(found[i]);
  }
}

// The note's owner, read FOR UPDATE so that concurrent writers of one note
// queue here and each then sees what the previous one committed.
Result<db::Row> lock_note(db::Tx& tx, int64_t id, const char* columns) {
  // `columns` is pasted into the SQL, so it must be fixed text from the code, as the callers pass.
  // It also sets the positions in the row: "email, title, body" puts the title at index 1.
  return tx.query_row(std::string("SELECT ") + columns + " FROM notes WHERE id = ? FOR UPDATE", {id});
}

// True when a share of the note to the caller or "*" lets them edit.
Result<bool> editable_share(db::Executor& ex, int64_t id, std::string_view email) {
  // Up to two kinds of share can match, one to the caller and one to "*". Either with can_edit is
  // enough, so a view-only share to the caller does not cancel an editable one to everyone.
  auto r = ex.query_row(
      "SELECT COUNT(*) FROM note_shares WHERE note_id = ? AND shared_with IN (?, '*') AND can_edit = 1", {id, email});
  if (!r) return fail(r.error());
  return r->int64(0) > 0;
}

// Links the note to those of `label_ids` that are `owner`'s note labels.
Status link_labels(db::Tx& tx, int64_t note_id, std::string_view owner, const std::vector<int64_t>& label_ids) {
  for (int64_t lid : label_ids) {
    // The SELECT yields no row for an unknown id or another account's label, so nothing is linked
    // and no error arises. IGNORE passes over a row that would break a unique key.
    auto r = tx.exec(
        "INSERT IGNORE INTO note_label_map (note_id, label_id) SELECT ?, id FROM note_labels WHERE id = ? AND email = ?",
        {note_id, lid, owner});
    if (!r) return fail(r.error());
  }
  return ok();
}

Status insert_version(db::Tx& tx, int64_t note_id, std::string_view title, std::string_view body,
                      std::string_view session) {
  auto r = tx.exec("INSERT INTO note_versions (note_id, title, body, session) VALUES (?, ?, ?, ?)",
                   {note_id, title, body, session});
  if (!r) return fail(r.error());
  return ok();
}

}  // namespace

// ---- Notes ------------------------------------------------------------------

Result<std::vector<Note>> GetNotes(std::string_view email, std::string_view label_slug, std::string_view search) {
  auto pool = db::open_pool();
  if (!pool) return fail(pool.error());
  std::string sql = std::string("SELECT ") + kNoteColumns + ", " + kListExtra + " FROM notes n WHERE (" +
                    owner_is("n.email") + " OR n.id IN (SELECT note_id FROM note_shares WHERE shared_with IN (?, '*')))";
  // The arguments follow the question marks in the text: first the owner test, then the share
  // test. Each filter below must add its text and its arguments together.
  db::Args args{email, email};
  if (!label_slug.empty()) {
    // The slug is not tied to the caller: a note shared with them is also found through a label
    // its owner put on it.
    sql += " AND n.id IN (SELECT m.note_id FROM note_label_map m JOIN note_labels l ON l.id = m.label_id "
           "WHERE l.slug = ?)";
    args.emplace_back(label_slug);
  }
  if (!search.empty()) {
    // Finds the search text anywhere in the title or body; the pattern is bound once for each of
    // the two.
    std::string pattern = "%" + std::string(search) + "%";
    sql += " AND (n.title LIKE ? OR n.body LIKE ?)";
    args.emplace_back(pattern);
    args.emplace_back(pattern);
  }
  // Ordered here rather than by the engine: a sort of the whole rows,
  // bodies and all, costs the engine more than the list itself.
  struct Listed {
    bool pinned;
    Note note;
  };
  std::vector<Listed> listed;
  auto st = (*pool)->each(sql, args, [&](const db::Row& row) -> Status {
    // Index 10 is the pin and index 9 the share count, the two columns of kListExtra after the
    // nine that scan_note reads.
    Listed l{row.boolean(10), {}};
    if (auto s = scan_note(row, email, l.note); !s) return s;
    l.note.Shared = row.int64(9) > 0;
    listed.push_back(std::move(l));
    return ok();
  });
  if (!st) return fail(st.error());
  // Edit rights of a reader who is not the owner, from one look-up of the
  // caller's editable shares (a failed look-up leaves them off).
  if (auto editable = (*pool)->query(
          "SELECT note_id FROM note_shares WHERE shared_with IN (?, '*') AND can_edit = 1", {email})) {
    // Gathers the ids once, so the rights of the whole list cost one query instead of one per
    // note. Owners already have CanEdit from scan_note.
    std::unordered_set<int64_t> ids;
    for (const auto& row : *editable) ids.insert(row.int64(0));
    if (!ids.empty())
      for (auto& l : listed)
        if (!l.note.IsOwner && ids.contains(l.note.ID)) l.note.CanEdit = true;
  }
  // Pinned first, then the most recently updated (ties: the newer note).
  std::sort(listed.begin(), listed.end(), [](const Listed& a, const Listed& b) {
    // A pinned note comes first even if it is older. Among notes with the same pin state the later
    // UpdatedAt wins, and for equal times the higher id, so the order is fully determined.
    if (a.pinned != b.pinned) return a.pinned;
    if (a.note.UpdatedAt != b.note.UpdatedAt) return a.note.UpdatedAt > b.note.UpdatedAt;
    return a.note.ID > b.note.ID;
  });
  std::vector<Note> out;
  out.reserve(listed.size());
  for (auto& l : listed) out.push_back(std::move(l.note));
  // Runs after the sort, because fill_labels works with positions in `out`.
  fill_labels(**pool, out);
  return out;
}

Result<std::vector<Note>> GetNotesInFolder(std::string_view email, int64_t folder_id, std::string_view label_slug,
                                           std::string_view search) {
  auto all = GetNotes(email, label_slug, search);
  if (!all) return all;
  // Filters the caller's full list, so access, search and order are those of GetNotes. A note
  // without a folder has FolderID 0.
  std::erase_if(*all, [&](const Note& n) { return n.FolderID != folder_id; });
  return all;
}

Result<Note> GetNote(std::string_view email, int64_t id) {
  auto pool = db::open_pool();
  if (!pool) return fail(pool.error());
  // The first email belongs to kEditableShare, which stands in the SELECT list and so comes before
  // the id; the other two serve the owner and share tests. Access is part of the WHERE, so a note
  // the caller may not read gives no row.
  auto row = (*pool)->query_row(
      std::string("SELECT ") + kNoteColumns + ", " + kEditableShare + " FROM notes n WHERE n.id = ? AND (" +
          owner_is("n.email") +
          " OR EXISTS (SELECT 1 FROM note_shares r WHERE r.note_id = n.id AND r.shared_with IN (?, '*')))",
      {email, id, email, email});
  if (!row) return fail(row.error());
  Note n;
  if (auto s = scan_note(*row, email, n); !s) return fail(s.error());
  // scan_note gave edit rights to the owner only; for another reader they come from column 9, the
  // kEditableShare result.
  if (!n.IsOwner) {
    n.OwnerEmail = n.Email;
    n.CanEdit = row->boolean(9);
  }
  auto labels = noteLabelsForNote(n.ID);
  if (!labels) return fail(labels.error());
  n.Labels = std::move(*labels);
  // A failed count is not an error: the note is returned with Shared left at its initial value.
  if (auto c = (*pool)->query_row("SELECT COUNT(*) FROM note_shares WHERE note_id = ?", {n.ID}))
    n.Shared = c->int64(0) > 0;
  return n;
}

Result<int64_t> CreateNoteKind(std::string_view email, std::string_view title, std::string_view body,
                               std::string_view kind, int64_t folder_id, const std::vector<int64_t>& label_ids) {
  auto pool = db::open_pool();
  if (!pool) return fail(pool.error());
  int64_t id = 0;
  // The note, its first version and its label links are written in one transaction, so a note
  // cannot be left without a version when a later step fails.
  auto st = db::with_tx(**pool, [&](db::Tx& tx) -> Status {
    // A folder_id of 0 is stored as NULL, which scan_note reads back as 0.
    auto r = tx.exec("INSERT INTO notes (email, title, body, kind, folder_id) VALUES (?, ?, ?, ?, ?)",
                     {email, title, body, kind.empty() ? std::string_view("note") : kind,
                      folder_id ? db::Value(folder_id) : db::Value()});
    if (!r) return fail(r.error());
    id = r->last_insert_id;
    if (auto s = insert_version(tx, id, title, body, ""); !s) return s;
    return link_labels(tx, id, email, label_ids);
  });
  if (!st) return fail(st.error());
  return id;
}

Status UpdateNote(db::Tx& tx, int64_t id, std::string_view email, std::string_view title, std::string_view body,
                  std::string_view session, const std::optional<std::vector<int64_t>>& label_ids) {
  auto note = lock_note(tx, id, "email, title, body");
  if (!note) {
    // Only a missing row becomes kNoteNotFound; other database errors go on unchanged.
    if (db::is_no_rows(note.error())) return fail(kNoteNotFound, ErrorKind::NotFound);
    return fail(note.error());
  }
  const std::string owner = note->text(0);
  const bool is_owner = text::equal_fold(owner, email);
  if (!is_owner) {
    // Checked after the row is locked and in the same transaction as the writes.
    auto may = editable_share(tx, id, email);
    if (!may) return fail(may.error());
    if (!*may) return fail(kNotAuthorized);
  }

  // An unchanged title and body leave updated_at and the history alone, so saving the same text
  // again or changing only labels adds no version.
  if (note->text(1) != title || note->text(2) != body) {
    auto u = tx.exec("UPDATE notes SET title = ?, body = ?, updated_at = NOW() WHERE id = ?", {title, body, id});
    if (!u) return fail(u.error());
    bool overwritten = false;
    // Successive saves of one session share one version. If session A saves twice, B once and A
    // again, A's second save overwrites its first, B adds a version, and A adds another because
    // the newest is now B's.
    if (!session.empty()) {
      auto last = tx.query("SELECT id, session FROM note_versions WHERE note_id = ? ORDER BY id DESC LIMIT 1 FOR UPDATE",
                           {id});
      if (!last) return fail(last.error());
      if (!last->empty() && last->rows.front().text(1) == session) {
        auto o = tx.exec("UPDATE note_versions SET title = ?, body = ?, created_at = NOW() WHERE id = ?",
                         {title, body, last->rows.front().int64(0)});
        if (!o) return fail(o.error());
        overwritten = true;
      }
    }
    if (!overwritten) {
      if (auto s = insert_version(tx, id, title, body, session); !s) return s;
    }
  }

  // An absent list keeps the links. A list from an editor who is not the owner is ignored without
  // an error, while their text changes still count.
  if (label_ids && is_owner) {
    // The links are replaced, not merged: a note with labels 1 and 2 that is sent 2 and 3 loses
    // both and then gets 2 and 3.
    if (auto d = tx.exec("DELETE FROM note_label_map WHERE note_id = ?", {id}); !d) return fail(d.error());
    // Passes the owner as stored in the note, not as the caller spelled it: link_labels compares
    // with a plain "=", which on SQLite minds letter case.
    if (auto s = link_labels(tx, id, owner, *label_ids); !s) return s;
  }
  return ok();
}

Status RestoreNoteVersion(db::Tx& tx, int64_t id, std::string_view email, int64_t version_id) {
  auto note = lock_note(tx, id, "email");
  if (!note) return fail(note.error());
  // An editable share is enough to restore, just as it is to change the text in UpdateNote.
  if (!text::equal_fold(note->text(0), email)) {
    auto may = editable_share(tx, id, email);
    if (!may) return fail(may.error());
    if (!*may) return fail(kNotAuthorized);
  }
  // The note id is part of the condition, so a version of some other note cannot be copied into
  // this one.
  auto v = tx.query_row("SELECT title, body FROM note_versions WHERE id = ? AND note_id = ?", {version_id, id});
  if (!v) return fail(v.error());
  std::string title = v->text(0), body = v->text(1);
  auto u = tx.exec("UPDATE notes SET title = ?, body = ?, updated_at = NOW() WHERE id = ?", {title, body, id});
  if (!u) return fail(u.error());
  // A restore adds to the history and removes nothing: going back to the third of five versions
  // gives a sixth with the third's text.
  return insert_version(tx, id, title, body, kRestoreSession);
}

Status DeleteNote(std::string_view email, int64_t id) {
  auto pool = db::open_pool();
  if (!pool) return fail(pool.error());
  // Uses query rather than query_row, so a missing note shows as an empty result and counts as
  // already deleted instead of failing.
  auto owner = (*pool)->query("SELECT email FROM notes WHERE id = ?", {id});
  if (!owner) return fail(owner.error());
  if (owner->empty()) return ok();
  // Shares are not looked at: even a reader with edit rights cannot delete the note.
  if (!text::equal_fold(owner->rows.front().text(0), email)) return fail(kNotAuthorized);
  auto d = (*pool)->exec("DELETE FROM notes WHERE id = ?", {id});
  if (!d) return fail(d.error());
  return ok();
}

Result<std::vector<NoteVersion>> GetNoteVersions(std::string_view email, int64_t id) {
  auto pool = db::open_pool();
  if (!pool) return fail(pool.error());
  // The email is bound first because the EXISTS test stands before the WHERE. A view-only share is
  // enough to read the history.
  auto note = (*pool)->query_row(
      "SELECT n.email, EXISTS (SELECT 1 FROM note_shares s WHERE s.note_id = n.id AND s.shared_with IN (?, '*')) "
      "FROM notes n WHERE n.id = ?",
      {email, id});
  if (!note) return fail(note.error());
  if (!text::equal_fold(note->text(0), email) && !note->boolean(1)) return fail(kNotAuthorized);
  // Newest first by id. A version that UpdateNote overwrote keeps its id, and with it its place,
  // though its created_at has moved on.
  auto rows = (*pool)->query(
      "SELECT id, note_id, title, body, session, created_at FROM note_versions WHERE note_id = ? ORDER BY id DESC",
      {id});
  if (!rows) return fail(rows.error());
  std::vector<NoteVersion> out;
  out.reserve(rows->size());
  for (const auto& row : *rows) {
    NoteVersion v;
    std::optional<std::string> body, session;
    std::optional<Time> created;
    if (auto s = row.scan(v.ID, v.NoteID, v.Title, body, session, created); !s) return fail(s.error());
    v.Body = body.value_or("");
    v.Session = session.value_or("");
    v.CreatedAt = created.value_or(Time{});
    out.push_back(std::move(v));
  }
  return out;
}

// ---- Labels -----------------------------------------------------------------

Result<std::vector<NoteLabel>> GetNoteLabels(std::string_view email) {
  auto pool = db::open_pool();
  if (!pool) return fail(pool.error());
  // The count is a subquery rather than a join, so a label without notes is still listed, with 0.
  auto rows = (*pool)->query(
      "SELECT l.id, l.email, l.name, l.slug, l.color, "
      "(SELECT COUNT(*) FROM note_label_map m WHERE m.label_id = l.id) FROM note_labels l "
      "WHERE l.email = ? ORDER BY l.name",
      {email});
  if (!rows) return fail(rows.error());
  std::vector<NoteLabel> out;
  out.reserve(rows->size());
  for (const auto& row : *rows) {
    auto l = scan_label(row, 0);
    if (!l) return fail(l.error());
    // Column 5 follows the five that scan_label reads from index 0.
    l->NoteCount = static_cast<int>(row.int64(5));
    out.push_back(std::move(*l));
  }
  return out;
}

Result<int64_t> CreateNoteLabel(std::string_view email, std::string_view name, std::string_view slug,
                                std::string_view color) {
  auto pool = db::open_pool();
  if (!pool) return fail(pool.error());
  // An error is passed on as it is, because CreateLabel looks in its message for a duplicate.
  auto r = (*pool)->exec("INSERT INTO note_labels (email, name, slug, color) VALUES (?, ?, ?, ?)",
                         {email, name, slug, color});
  if (!r) return fail(r.error());
  return r->last_insert_id;
}

Status DeleteNoteLabel(std::string_view email, int64_t id) {
  auto pool = db::open_pool();
  if (!pool) return fail(pool.error());
  // No match, whether the id is unknown or the label belongs to another account, deletes nothing
  // and still returns ok.
  auto r = (*pool)->exec("DELETE FROM note_labels WHERE id = ? AND email = ?", {id, email});
  if (!r) return fail(r.error());
  return ok();
}

Result<std::vector<NoteLabel>> noteLabelsForNote(int64_t note_id) {
  auto pool = db::open_pool();
  if (!pool) return fail(pool.error());
  // There is no access test here, so the caller must have settled that first, as GetNote does by
  // selecting the note for its reader.
  auto rows = (*pool)->query(
      "SELECT l.id, l.email, l.name, l.slug, l.color FROM note_label_map m JOIN note_labels l ON l.id = m.label_id "
      "WHERE m.note_id = ? ORDER BY l.name",
      {note_id});
  if (!rows) return fail(rows.error());
  std::vector<NoteLabel> out;
  out.reserve(rows->size());
  for (const auto& row : *rows) {
    auto l = scan_label(row, 0);
    if (!l) return fail(l.error());
    out.push_back(std::move(*l));
  }
  return out;
}

// ---- Shares -----------------------------------------------------------------

Result<std::vector<NoteShare>> GetNoteShares(std::string_view email, int64_t id) {
  auto pool = db::open_pool();
  if (!pool) return fail(pool.error());
  // Unlike DeleteNote, a missing note is an error here, distinct from kNotAuthorized for a note of
  // someone else.
  auto note = (*pool)->query_row("SELECT email FROM notes WHERE id = ?", {id});
  if (!note) return fail(note.error());
  if (!text::equal_fold(note->text(0), email)) return fail(kNotAuthorized);
  auto rows = (*pool)->query(
      "SELECT note_id, shared_with, can_edit, created_at FROM note_shares WHERE note_id = ? ORDER BY shared_with",
      {id});
  if (!rows) return fail(rows.error());
  std::vector<NoteShare> out;
  out.reserve(rows->size());
  for (const auto& row : *rows) {
    NoteShare s;
    std::optional<bool> edit;
    std::optional<Time> created;
    if (auto st = row.scan(s.NoteID, s.SharedWith, edit, created); !st) return fail(st.error());
    s.CanEdit = edit.value_or(false);
    s.CreatedAt = created.value_or(Time{});
    out.push_back(std::move(s));
  }
  return out;
}

Status SetNoteShares(db::Tx& tx, int64_t id, std::string_view email, const std::vector<NoteShare>& shares) {
  auto note = lock_note(tx, id, "email");
  if (!note) return fail(note.error());
  if (!text::equal_fold(note->text(0), email)) return fail(kNotAuthorized);
  // The old shares go first, so the new list can name the same accounts again.
  if (auto d = tx.exec("DELETE FROM note_shares WHERE note_id = ?", {id}); !d) return fail(d.error());
  std::unordered_set<std::string> seen;
  for (const NoteShare& s : shares) {
    // Targets are compared trimmed and in lower case, and the first of equal ones wins: " * " with
    // edit rights followed by "*" without gives a single row for "*" with edit rights.
    std::string target = text::to_lower(text::trim(s.SharedWith));
    if (target.empty() || !seen.insert(target).second) continue;
    auto r = tx.exec("INSERT INTO note_shares (note_id, shared_with, can_edit) VALUES (?, ?, ?)",
                     {id, target, s.CanEdit});
    if (!r) return fail(r.error());
  }
  return ok();
}

Result<std::vector<std::string>> GetSharableNoteUsers(std::string_view email) {
  auto pool = db::open_pool();
  if (!pool) return fail(pool.error());
  // Leaves out the caller, who needs no share to their own notes.
  auto rows = (*pool)->query("SELECT email FROM users WHERE email <> ? ORDER BY email", {email});
  if (!rows) return fail(rows.error());
  std::vector<std::string> out;
  out.reserve(rows->size());
  for (const auto& row : *rows) out.push_back(row.text(0));
  return out;
}

}  // namespace mq::notes
