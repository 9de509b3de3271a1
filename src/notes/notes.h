// Notes and sheets: the notes of each account with their version history,
// the account's note labels with their links, and the shares through which an
// owner lets other accounts (or every account, "*") read or edit a note.
//
// Free functions over the process-wide pool (db::current(), taken at every
// call); no state of their own, safe from any number of threads at once.
// Transactions go through db::with_tx; the functions documented as running
// "inside the caller's transaction" take that db::Tx and issue every
// statement on it, so the caller decides what commits together.
//
// Access rule for a note and a caller (the request's effective account):
//  - owner: the note's email equals the caller's ignoring ASCII letter case;
//  - reader: the owner, or a share of the note to the caller's address or
//    to "*" (compared by the database's string comparison; shares are stored
//    in lower case);
//  - editor: the owner, or such a share with can_edit (a read-only share to
//    the caller plus an editable share to "*" allow editing);
//  - only the owner deletes the note, files it, changes its labels and lists
//    or replaces its shares.
//
// Errors: database errors come back unchanged. The texts "note not found"
// (kind NotFound) and "not authorized" are exact; the HTTP layer recognises
// the latter by its text. Operations defined to report a missing row with the
// database layer's no-row error return db::kNoRows ("sql: no rows in result
// set", kind NotFound).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/result.h"
#include "core/time.h"
#include "db/db.h"

namespace mq::notes {

inline constexpr const char* kNotAuthorized = "not authorized";
inline constexpr const char* kNoteNotFound = "note not found";
// The session recorded on the version a restore appends.
inline constexpr const char* kRestoreSession = "restore";

// A note label (separate from the mail labels).
struct NoteLabel {
  int64_t ID = 0;
  std::string Email;
  std::string Name;
  std::string Slug;  // unique per owner
  std::string Color;
  int NoteCount = 0;  // links to the label; 0 where a reader does not count
};

// A note or a sheet as a caller sees it. `pinned` is not part of it.
struct Note {
  int64_t ID = 0;
  std::string Email;  // the owner
  std::string Title;
  std::string Body;
  std::string Kind;      // "note" or "sheet"
  int64_t FolderID = 0;  // 0: no folder
  std::vector<NoteLabel> Labels;
  Time CreatedAt;
  Time UpdatedAt;
  int VersionCount = 0;
  bool Shared = false;     // the note has at least one share
  std::string OwnerEmail;  // set by GetNote for readers who are not the owner
  bool CanEdit = false;
  bool IsOwner = false;
};

struct NoteVersion {
  int64_t ID = 0;  // version order is id order
  int64_t NoteID = 0;
  std::string Title;
  std::string Body;
  std::string Session;  // "" first version / no session, "restore" for restores
  Time CreatedAt;
};

struct NoteShare {
  int64_t NoteID = 0;
  std::string SharedWith;  // lower-case address or "*"
  bool CanEdit = false;
  Time CreatedAt;
};

// {"id","email","name","slug","color","note_count"}
void to_json(json::Value& j, const NoteLabel& l);
// {"id","email","title","body","kind","folder_id","labels" (left out when
//  empty),"created_at","updated_at","version_count" (left out when 0),
//  "shared","owner_email" (left out when empty),"can_edit","is_owner"}
void to_json(json::Value& j, const Note& n);
// {"id","note_id","title","body","session","created_at"}
void to_json(json::Value& j, const NoteVersion& v);
// {"note_id","shared_with","can_edit","created_at"}
void to_json(json::Value& j, const NoteShare& s);

// The notes the caller may read, pinned first, then the most recently
// updated. `label_slug` ("" = any) keeps the notes linked to a label of that
// slug, whoever owns the label; `search` ("" = none) keeps the notes whose
// title or body is LIKE "%" + search + "%" ("%" and "_" keep their meaning).
// Flags, counts and labels (in name order, note_count 0) are filled;
// OwnerEmail stays empty. When reading the labels fails the notes come back
// without labels.
Result<std::vector<Note>> GetNotes(std::string_view email, std::string_view label_slug, std::string_view search);

// GetNotes narrowed to the notes whose folder is `folder_id`, whoever owns them.
Result<std::vector<Note>> GetNotesInFolder(std::string_view email, int64_t folder_id, std::string_view label_slug,
                                           std::string_view search);

// One note the caller may read with labels, version count and flags;
// OwnerEmail is the owner's address for a reader who is not the owner.
// db::kNoRows when the note does not exist or the caller may not read it.
Result<Note> GetNote(std::string_view email, int64_t id);

// In one transaction: the note (kind "note" when empty, no folder when 0),
// its first version (session "") and links to those of `label_ids` that are
// the owner's note labels (others are skipped). Returns the new id.
Result<int64_t> CreateNoteKind(std::string_view email, std::string_view title, std::string_view body,
                               std::string_view kind, int64_t folder_id, const std::vector<int64_t>& label_ids);

// Saves title and body, inside the caller's transaction. "note not found",
// "not authorized" without edit right. Title and body byte-equal to the
// stored ones write nothing. Otherwise the note takes them with updated_at
// now, and the version rule applies: a non-empty session equal (exactly) to
// the newest version's session overwrites that version (created_at now);
// any other save appends a version. The note row is read FOR UPDATE first,
// so concurrent saves of one note run one after the other.
// `label_ids`: nullopt keeps the links; a list (empty too) replaces them
// when the caller is the owner and is ignored without an error otherwise.
Status UpdateNote(db::Tx& tx, int64_t id, std::string_view email, std::string_view title, std::string_view body,
                  std::string_view session, const std::optional<std::vector<int64_t>>& label_ids);

// Copies version `version_id` of the note back into it and appends a
// version with session "restore" (even when the content is unchanged),
// inside the caller's transaction. db::kNoRows for a missing note or a
// version that is not the note's; "not authorized" without edit right.
Status RestoreNoteVersion(db::Tx& tx, int64_t id, std::string_view email, int64_t version_id);

// Deletes the caller's own note with its versions, shares and label links.
// "not authorized" for another owner's note; success when there is no note.
Status DeleteNote(std::string_view email, int64_t id);

// Every version of a note the caller may read, newest first. db::kNoRows
// for a missing note, "not authorized" for one the caller may not read.
Result<std::vector<NoteVersion>> GetNoteVersions(std::string_view email, int64_t id);

// The caller's note labels by name, each with the number of its links.
Result<std::vector<NoteLabel>> GetNoteLabels(std::string_view email);
// Inserts a label; a slug the owner already has fails with the engine's
// unique-key error ("Duplicate" / "UNIQUE constraint failed").
Result<int64_t> CreateNoteLabel(std::string_view email, std::string_view name, std::string_view slug,
                                std::string_view color);
// Deletes the caller's label (its links go with it); success when there is none.
Status DeleteNoteLabel(std::string_view email, int64_t id);
// The labels linked to a note, by name, note_count 0. No access check.
Result<std::vector<NoteLabel>> noteLabelsForNote(int64_t note_id);

// The shares of the caller's own note by address. db::kNoRows for a missing
// note, "not authorized" for another owner's.
Result<std::vector<NoteShare>> GetNoteShares(std::string_view email, int64_t id);

// Replaces every share of the caller's own note, inside the caller's
// transaction. Targets are trimmed and lower-cased; empty ones and repeats
// are skipped (the first entry for a target decides can_edit); "*" and the
// owner's own address are stored like any other. NoteID and CreatedAt of the
// entries are ignored; an empty list removes all shares. db::kNoRows for a
// missing note, "not authorized" for another owner's.
Status SetNoteShares(db::Tx& tx, int64_t id, std::string_view email, const std::vector<NoteShare>& shares);

// Every account's address except the caller's, ascending.
Result<std::vector<std::string>> GetSharableNoteUsers(std::string_view email);

}  // namespace mq::notes
