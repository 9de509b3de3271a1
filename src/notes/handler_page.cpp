// The notes page.
#include "accounts/labels.h"
#include "accounts/settings.h"
#include "auth/auth.h"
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
  std::string notes_json = json::dump(listOrNull(p.Notes));
  std::string labels_json = json::dump(listOrNull(p.NoteLabels));
  std::string folders_json = json::dump(listOrNull(p.Folders));
  rec.FillContent = [&](ctemplate::TemplateDictionary& d) {
    d.SetValue("NOTES_JSON", notes_json);
    d.SetValue("NOTE_LABELS_JSON", labels_json);
    d.SetValue("NOTE_FOLDERS_JSON", folders_json);
  };
  pages::renderAppShell(res, req, "notes", &rec);
}

}  // namespace mq::notes
