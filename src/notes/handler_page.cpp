// The notes page.
#include "accounts/labels.h"
#include "accounts/settings.h"
#include "auth/auth.h"
#include "core/crypto.h"
#include "core/log.h"
#include "notes/handler.h"
#include "notes/handler_internal.h"
#include "notes/notes.h"
#include "pages/shell.h"

namespace mq::notes {

namespace handler_page_detail {

// The page record: what the page shell shows and what the page script
// starts from.
struct NotesPage {
  std::string Email;
  std::vector<Note> Notes;
  std::vector<NoteLabel> NoteLabels;
  std::vector<models::Label> Labels;
  std::vector<NoteFolder> Folders;
  int64_t FolderID = 0;
  std::string LabelSlug;
  std::string Search;
  bool DarkMode = false;
  bool IsAdmin = false;
  std::optional<models::UserSettings> Settings;
};

// The notes list is the bulk of the page (every note with its body): it is
// written once, straight into its place in the rendered page, instead of
// being copied through the template dictionaries. The template gets this
// marker, unguessable from outside, in its place.
const std::string& notesMarker() {
  static const std::string m = "__zqNotesJSON_" + crypto::random_hex(16) + "__";
  return m;
}

// The JSON of the list (null when empty), in one buffer of about its size.
std::string notesJSON(const std::vector<Note>& notes) {
  if (notes.empty()) return "null";
  size_t guess = 2;
  for (const auto& n : notes) guess += n.Title.size() + n.Body.size() + 400 + 160 * n.Labels.size();
  std::string out;
  out.reserve(guess + guess / 8);
  out += '[';
  for (size_t i = 0; i < notes.size(); ++i) {
    if (i > 0) out += ',';
    json::Value j;
    to_json(j, notes[i]);
    out += json::dump(j);
  }
  out += ']';
  return out;
}

}  // namespace handler_page_detail

void NotesHandler::Page(http::Request& req, http::Response& res) {
  using handler_detail::listOrNull;
  handler_page_detail::NotesPage p;
  p.Email = auth::GetEmail(req);
  if (p.Email.empty()) return http::redirect(req, res, "/login", 303);
  p.IsAdmin = auth::GetIsAdmin(req);
  const auto& q = req.query();
  p.LabelSlug = q.get("label");
  p.Search = q.get("q");
  p.FolderID = text::parse_int64(q.get("folder")).value_or(0);

  auto notes = p.FolderID <= 0 ? GetNotes(p.Email, p.LabelSlug, p.Search)
                               : GetNotesInFolder(p.Email, p.FolderID, p.LabelSlug, p.Search);
  if (!notes) {
    log::printf("[notes] GetNotes failed for {}: {}", p.Email, notes.error().message());
    return http::writeError(res, 500, "Failed to load notes");
  }
  p.Notes = std::move(*notes);
  auto folders = GetNoteFolders(p.Email);
  if (!folders) {
    log::printf("[notes] GetNoteFolders failed for {}: {}", p.Email, folders.error().message());
    return http::writeError(res, 500, "Failed to load folders");
  }
  p.Folders = std::move(*folders);
  if (auto labels = GetNoteLabels(p.Email)) p.NoteLabels = std::move(*labels);
  if (auto labels = accounts::GetLabels(p.Email)) p.Labels = std::move(*labels);
  if (auto s = accounts::GetUserSettings(p.Email); s && s->has_value()) {
    p.Settings = **s;
    p.DarkMode = p.Settings->DarkMode;
  }

  pages::PageRecord rec;
  rec.Labels = std::move(p.Labels);
  rec.DarkMode = p.DarkMode;
  rec.Settings = std::move(p.Settings);
  rec.LabelSlug = p.LabelSlug;
  rec.NoteLabels.reserve(p.NoteLabels.size());
  for (const auto& l : p.NoteLabels) {
    rec.NoteLabels.push_back(pages::NoteLabel{l.ID, l.Name, l.Slug, l.Color, l.NoteCount});
  }
  // The page globals are our JSON writer's output (<, > and & escaped), so
  // they go into the script unescaped.
  const std::string& marker = handler_page_detail::notesMarker();
  std::string labels_json = json::dump(listOrNull(p.NoteLabels));
  std::string folders_json = json::dump(listOrNull(p.Folders));
  rec.FillContent = [&](ctemplate::TemplateDictionary& d) {
    d.SetValue("NOTES_JSON", marker);
    d.SetValue("NOTE_LABELS_JSON", labels_json);
    d.SetValue("NOTE_FOLDERS_JSON", folders_json);
  };
  pages::renderAppShell(res, req, "notes", &rec);
  if (res.status() != 200) return;
  std::string& page = res.mutable_body();
  const size_t at = page.find(marker);
  if (at == std::string::npos) return;
  page.replace(at, marker.size(), handler_page_detail::notesJSON(p.Notes));
}

}  // namespace mq::notes
