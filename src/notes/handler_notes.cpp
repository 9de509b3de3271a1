// The note, version, share and label endpoints and the sheet preview.
#include <algorithm>

#include "auth/auth.h"
#include "db/db.h"
#include "delegation/guard.h"
#include "notes/handler.h"
#include "notes/handler_internal.h"
#include "notes/notes.h"
#include "notes/sanitize.h"
#include "sheets/sheets.h"

namespace mq::notes {

namespace handler_notes_detail {

using namespace handler_detail;

constexpr std::string_view kInvalidRequest = "Invalid request";
constexpr std::string_view kInvalidID = "Invalid ID";

// Accepts exactly seven bytes: "#" and six hexadecimal digits in either case. "#1a2B3c" passes,
// while "#fff" fails on its size. The size test comes first, so c[0] is not read from an empty
// string.
bool valid_color(std::string_view c) {
  if (c.size() != 7 || c[0] != '#') return false;
  return std::all_of(c.begin() + 1, c.end(), [](char ch) {
    return (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f') || (ch >= 'A' && ch <= 'F');
  });
}

// A sanitiser failure (input over its limit, parse out of time).
void too_large(http::Response& res) { http::writeError(res, 413, kNoteTooLarge); }

// Whether `folder_id` is one of the owner's folders.
Result<bool> owns_folder(const std::string& email, int64_t folder_id) {
  // Reads the owner's whole folder list and scans it for the id. A failed read comes back as an
  // error rather than as false, so that Create can answer 500 for it and 400 for a folder that is
  // not in the list.
  auto folders = GetNoteFolders(email);
  if (!folders) return fail(folders.error());
  return std::any_of(folders->begin(), folders->end(), [&](const NoteFolder& f) { return f.ID == folder_id; });
}

}  // namespace handler_notes_detail

using namespace handler_notes_detail;

// The checks on the request come before the single write at the end: permission, parsing,
// sanitising, then the folder. A request refused by one of them stores nothing.
void NotesHandler::Create(http::Request& req, http::Response& res) {
  if (!delegation::requireDelegationPerm(res, req, delegation::kPermEdit)) return;
  const std::string email = auth::GetEmail(req);
  auto body = Body::parse(req.body());
  if (!body) return http::writeError(res, 400, kInvalidRequest);
  std::string title = body->text("title");
  std::string text = body->text("body");
  std::string kind = body->text("kind");
  auto label_ids = body->ids("label_ids");
  // The fields are read first and checked here together, before any of them is used.
  if (body->bad()) return http::writeError(res, 400, kInvalidRequest);
  // An unknown or missing kind becomes a plain note. This has to come before sanitising, because
  // sanitizeNoteBody is told the kind.
  if (kind != "note" && kind != "sheet") kind = "note";

  auto clean_title = SanitizeNoteTitle(title);
  if (!clean_title) return too_large(res);
  auto clean_body = sanitizeNoteBody(text, kind);
  if (!clean_body) return too_large(res);
  // Tested on the sanitised text, so input that sanitising reduces to blanks counts as empty too.
  // The default title goes in only when both are blank: a note with a body keeps its blank title.
  if (trimSpace(*clean_title).empty() && trimSpace(*clean_body).empty()) {
    *clean_title = kind == "sheet" ? "Untitled sheet" : "Untitled note";
  }

  // The folder comes from the query string, not from the JSON body. No value counts as 0, which
  // means no folder and skips the ownership check; CreateNoteKind then stores NULL.
  const int64_t folder_id = queryInt(req, "folder_id").value_or(0);
  if (folder_id != 0) {
    auto owned = owns_folder(email, folder_id);
    if (!owned) return http::writeError(res, 500, owned.error().message());
    if (!*owned) return http::writeError(res, 400, "Folder not found");
  }

  // A label list that was not sent becomes an empty one. Ids that are not the caller's own labels
  // are passed over by link_labels without an error.
  auto id = CreateNoteKind(email, *clean_title, *clean_body, kind, folder_id, label_ids.value_or(std::vector<int64_t>{}));
  if (!id) return http::writeError(res, 500, id.error().message());
  json::Map m;
  m["id"] = *id;
  m["kind"] = kind;
  m["success"] = true;
  http::writeJSON(res, 200, m);
}

void NotesHandler::Get(http::Request& req, http::Response& res) {
  auto id = queryInt(req, "id");
  if (!id) return http::writeError(res, 400, kInvalidID);
  // GetNote finds no row both for an unknown id and for a note the caller may not read, so the 404
  // does not tell the two apart.
  auto note = GetNote(auth::GetEmail(req), *id);
  if (!note) return http::writeError(res, 404, "Note not found");
  json::Value v;
  to_json(v, *note);
  http::writeJSON(res, 200, v);
}

void NotesHandler::SheetPreview(http::Request& req, http::Response& res) {
  auto id = queryInt(req, "id");
  if (!id) return http::writeError(res, 400, kInvalidID);
  auto note = GetNote(auth::GetEmail(req), *id);
  if (!note) return http::writeError(res, 404, "Note not found");
  if (note->Kind != "sheet") return http::writeError(res, 400, "Not a sheet");
  // A body that gives no preview is not an error for the client: the status stays 200 and the
  // fallback text is sent instead.
  auto html = sheets::sheetXlsxPreview(note->Body, kSheetPreviewRows);
  res.set_status(200);
  res.set_header("Content-Type", "text/html; charset=utf-8");
  res.set_body(html ? std::move(*html) : std::string(kSheetPreviewFallback));
}

// Title and body are optional here: a field that is left out keeps its stored value. GetNote tests
// the right to read; the right to edit is tested later by UpdateNote, under its row lock.
void NotesHandler::Update(http::Request& req, http::Response& res) {
  if (!delegation::requireDelegationPerm(res, req, delegation::kPermEdit)) return;
  const std::string email = auth::GetEmail(req);
  auto body = Body::parse(req.body());
  if (!body) return http::writeError(res, 400, kInvalidRequest);
  const int64_t id = body->integer("id");
  auto title = body->str("title");
  auto text = body->str("body");
  const std::string session = body->text("session");
  auto label_ids = body->ids("label_ids");
  const std::string encoding = body->text("encoding");
  if (body->bad() || charCount(session) > kMaxSessionChars) return http::writeError(res, 400, kInvalidRequest);
  if (id == 0) return http::writeError(res, 400, "ID required");

  auto note = GetNote(email, id);
  if (!note) return http::writeError(res, 404, "Note not found");

  // The stored title stands unless a new one was sent. When neither title nor body is sent,
  // UpdateNote finds both equal to the row and writes no version, so a request can change the
  // labels alone.
  std::string new_title = note->Title;
  if (title) {
    auto clean = SanitizeNoteTitle(*title);
    if (!clean) return too_large(res);
    new_title = std::move(*clean);
  }
  std::string new_body = note->Body;
  if (text) {
    if (encoding == "xlsx" && text->starts_with(sheets::kXlsxBodyPrefix)) {
      // The whole workbook as the spreadsheet component saved it: stored
      // as sent once its Base64 is known to be sound.
      if (!sheets::DecodeSheetBody(*text)) return http::writeError(res, 400, "Malformed sheet payload");
      new_body = std::move(*text);
    } else {
      // The stored kind decides how the body is sanitised, as an update does not change a note's
      // kind.
      auto clean = sanitizeNoteBody(*text, note->Kind);
      if (!clean) return too_large(res);
      new_body = std::move(*clean);
    }
  }

  // UpdateNote holds a row lock across its checks and writes the note, its version and its label
  // links, which must be saved together. label_ids stays optional on the way: an absent list
  // leaves the links alone, an empty one from the owner removes them.
  auto st = db::with_tx(*db::current(), [&](db::Tx& tx) {
    return UpdateNote(tx, id, email, new_title, new_body, session, label_ids);
  });
  if (!st) {
    // Errors are told apart by their text, so the 403 depends on the store returning
    // kNotAuthorized in its message.
    if (containsText(st.error(), kNotAuthorized)) {
      return http::writeError(res, 403, "You can view but not edit this note");
    }
    return http::writeError(res, 500, st.error().message());
  }
  jsonSuccess(res);
}

void NotesHandler::Delete(http::Request& req, http::Response& res) {
  if (!delegation::requireDelegationPerm(res, req, delegation::kPermEdit)) return;
  auto id = queryInt(req, "id");
  if (!id) return http::writeError(res, 400, kInvalidID);
  // DeleteNote reports success for an id that does not exist, so repeating a delete gives the same
  // answer as the first one.
  if (auto st = DeleteNote(auth::GetEmail(req), *id); !st) {
    if (containsText(st.error(), kNotAuthorized)) return http::writeError(res, 403, "Only the note owner can delete it");
    return http::writeError(res, 500, st.error().message());
  }
  bareSuccess(res);
}

void NotesHandler::Versions(http::Request& req, http::Response& res) {
  auto id = queryInt(req, "id");
  if (!id) return http::writeError(res, 400, kInvalidID);
  auto versions = GetNoteVersions(auth::GetEmail(req), *id);
  if (!versions) return http::writeError(res, 500, versions.error().message());
  json::Map m;
  m["versions"] = listOrNull(*versions);
  http::writeJSON(res, 200, m);
}

void NotesHandler::RestoreVersion(http::Request& req, http::Response& res) {
  if (!delegation::requireDelegationPerm(res, req, delegation::kPermEdit)) return;
  const std::string email = auth::GetEmail(req);
  auto body = Body::parse(req.body());
  if (!body) return http::writeError(res, 400, kInvalidRequest);
  const int64_t note_id = body->integer("note_id");
  const int64_t version_id = body->integer("version_id");
  if (body->bad()) return http::writeError(res, 400, kInvalidRequest);
  // A restore both updates the note and adds a version; the transaction keeps the two together.
  auto st = db::with_tx(*db::current(),
                        [&](db::Tx& tx) { return RestoreNoteVersion(tx, note_id, email, version_id); });
  if (!st) return http::writeError(res, 500, st.error().message());
  jsonSuccess(res);
}

void NotesHandler::Shares(http::Request& req, http::Response& res) {
  auto id = queryInt(req, "id");
  if (!id) return http::writeError(res, 400, kInvalidID);
  const std::string email = auth::GetEmail(req);
  // The owner test is inside GetNoteShares, so this call has to come before the user list is read:
  // anyone but the owner gets the 403 and no list of accounts.
  auto shares = GetNoteShares(email, *id);
  if (!shares) {
    if (containsText(shares.error(), kNotAuthorized)) {
      return http::writeError(res, 403, "Only the note owner can manage sharing");
    }
    return http::writeError(res, 500, shares.error().message());
  }
  auto users = GetSharableNoteUsers(email);
  if (!users) return http::writeError(res, 500, users.error().message());
  json::Map m;
  m["shares"] = listOrNull(*shares);
  m["users"] = stringsOrNull(*users);
  http::writeJSON(res, 200, m);
}

// The list sent replaces the stored one whole. A share missing from it is removed, and without a
// "shares" field the list is empty, so all shares of the note go.
void NotesHandler::SetShares(http::Request& req, http::Response& res) {
  if (!delegation::requireDelegationPerm(res, req, delegation::kPermEdit)) return;
  const std::string email = auth::GetEmail(req);
  auto body = Body::parse(req.body());
  if (!body) return http::writeError(res, 400, kInvalidRequest);
  const int64_t id = body->integer("id");
  std::vector<NoteShare> shares;
  if (const json::Value* list = body->field("shares")) {
    if (!list->is_array()) {
      body->mark_bad();
    } else {
      for (const auto& e : *list) {
        // A null entry becomes a default share, which SetNoteShares then skips because its
        // SharedWith is empty.
        if (e.is_null()) {
          shares.emplace_back();
          continue;
        }
        // Reading stops here, since the whole request is refused below anyway.
        if (!e.is_object()) {
          body->mark_bad();
          break;
        }
        NoteShare s;
        // A missing or null value keeps the default of the field; a value of the wrong type makes
        // the whole request bad, not just this entry.
        if (const json::Value* w = json::find_ci(e, "shared_with"); w && !w->is_null()) {
          if (w->is_string()) {
            s.SharedWith = w->get<std::string>();
          } else {
            body->mark_bad();
          }
        }
        if (const json::Value* c = json::find_ci(e, "can_edit"); c && !c->is_null()) {
          if (c->is_boolean()) {
            s.CanEdit = c->get<bool>();
          } else {
            body->mark_bad();
          }
        }
        shares.push_back(std::move(s));
      }
    }
  }
  if (body->bad()) return http::writeError(res, 400, kInvalidRequest);
  if (id == 0) return http::writeError(res, 400, "ID required");
  // SetNoteShares deletes the old rows before it inserts the new ones. Outside a transaction, a
  // failed insert would leave the note with only part of its shares.
  auto st = db::with_tx(*db::current(), [&](db::Tx& tx) { return SetNoteShares(tx, id, email, shares); });
  if (!st) {
    if (containsText(st.error(), kNotAuthorized)) {
      return http::writeError(res, 403, "Only the note owner can manage sharing");
    }
    return http::writeError(res, 500, st.error().message());
  }
  jsonSuccess(res);
}

void NotesHandler::CreateLabel(http::Request& req, http::Response& res) {
  if (!delegation::requireDelegationPerm(res, req, delegation::kPermEdit)) return;
  auto body = Body::parse(req.body());
  if (!body) return http::writeError(res, 400, kInvalidRequest);
  const std::string name = body->text("name");
  std::string color = body->text("color");
  if (body->bad() || charCount(name) > kMaxLabelNameChars) return http::writeError(res, 400, kInvalidRequest);
  // Trimming serves this test only: the name is stored with its outer blanks as sent.
  if (trimSpace(name).empty()) return http::writeError(res, 400, "Name required");
  // Filled in before the check below, so the default colour has to pass valid_color as well.
  if (color.empty()) color = kDefaultLabelColor;
  if (!valid_color(color)) return http::writeError(res, 400, "Invalid color");
  const std::string slug = noteSlugify(name);
  auto id = CreateNoteLabel(auth::GetEmail(req), name, slug, color);
  if (!id) {
    const std::string& msg = id.error().message();
    // A clash is known only from the engine's message: MariaDB says "Duplicate", SQLite "UNIQUE
    // constraint failed". CreateNoteLabel passes that text on unchanged; rewording it there would
    // turn this 409 into a 500.
    if (msg.find("Duplicate") != std::string::npos || msg.find("UNIQUE constraint failed") != std::string::npos) {
      return http::writeError(res, 409, "Label already exists");
    }
    return http::writeError(res, 500, msg);
  }
  json::Map m;
  m["id"] = *id;
  m["slug"] = slug;
  m["success"] = true;
  http::writeJSON(res, 200, m);
}

void NotesHandler::DeleteLabel(http::Request& req, http::Response& res) {
  if (!delegation::requireDelegationPerm(res, req, delegation::kPermEdit)) return;
  auto id = queryInt(req, "id");
  if (!id) return http::writeError(res, 400, kInvalidID);
  // The delete matches on both id and caller, and an id that matches no row still ends in success.
  if (auto st = DeleteNoteLabel(auth::GetEmail(req), *id); !st) return http::writeError(res, 500, st.error().message());
  bareSuccess(res);
}

void NotesHandler::ImportFiles(http::Request&, http::Response& res) { http::writeError(res, 501, "not implemented"); }

}  // namespace mq::notes
