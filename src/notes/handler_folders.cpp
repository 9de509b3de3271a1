// The folder endpoints and the folder tree.
#include <unordered_map>

#include "auth/auth.h"
#include "db/db.h"
#include "delegation/guard.h"
#include "notes/handler.h"
#include "notes/handler_internal.h"
#include "notes/notes.h"
#include "notes/sanitize.h"
#include "notes/user_files_table.h"

namespace mq::notes {

namespace handler_folders_detail {

using namespace handler_detail;

// Turns folder requests into calls on the folder store and shapes its results as JSON. The
// endpoints that change something test the edit permission before parsing the body, read the
// fields they need, reject missing or mistyped ones, then call the store and map its error text to
// a status. The two listing endpoints start from the same flat list; one sends it as it is, the
// other first nests it with buildFolderTree. No state is kept between requests.
constexpr std::string_view kNameTaken = "folder name already exists";
constexpr std::string_view kNameTakenReply = "A folder with that name already exists";
constexpr std::string_view kListFailed = "Failed to list folders";
constexpr std::string_view kIDRequired = "ID required";

// The `id` of a body; 0 when the body does not decode.
int64_t body_id(const http::Request& req, std::string_view key) {
  auto body = Body::parse(req.body());
  if (!body) return 0;
  int64_t id = body->integer(key);
  // integer() is what sets the bad flag, so the flag means something only after the read. A
  // missing key, null and {"id":"7"} all give 0, which callers refuse as no id.
  return body->bad() ? 0 : id;
}

}  // namespace handler_folders_detail

using namespace handler_folders_detail;

// Resolves parent ids to list indexes, cuts cycles, groups children, then assembles the entries.
// With ids 5 (parent 0), 7 (parent 5) and 9 (parent 42), n is 3 and parent becomes {3, 0, 3}: 5
// and 9 are roots and 7 hangs below 5.
std::vector<FolderTreeEntry> buildFolderTree(const std::vector<NoteFolder>& folders) {
  const size_t n = folders.size();
  std::unordered_map<int64_t, size_t> index;
  index.reserve(n);
  for (size_t i = 0; i < n; ++i) index.emplace(folders[i].ID, i);
  // parent[i]: the list index of the folder's parent, or n for a root.
  std::vector<size_t> parent(n, n);
  for (size_t i = 0; i < n; ++i) {
    if (folders[i].ParentID == 0) continue;
    auto it = index.find(folders[i].ParentID);
    // A folder that names itself as parent stays a root here, so the walk below meets only cycles
    // of two or more folders.
    if (it != index.end() && it->second != i) parent[i] = it->second;
  }
  // A folder caught in a parent cycle would hang below no root: the first
  // folder of each cycle (in name order) becomes a root instead.
  std::vector<int> state(n, 0);  // 0 unseen, 1 on the current walk, 2 reaches a root
  for (size_t i = 0; i < n; ++i) {
    std::vector<size_t> walk;
    size_t cur = i;
    // The walk ends at a root (n), at a folder settled by an earlier walk (2), or at one from this
    // walk (1), which means a new cycle. The test against n must come first, since state has no
    // element n.
    while (cur != n && state[cur] == 0) {
      state[cur] = 1;
      walk.push_back(cur);
      cur = parent[cur];
    }
    if (cur != n && state[cur] == 1) {
      // The walk closed a cycle through `cur`: cut it at its first folder.
      size_t first = cur;
      // Example: parents 0→2, 1→2, 2→1. The walk from 0 visits 0, 2, 1 and returns to 2; the
      // smallest index on the cycle is 1, so 1 becomes a root with 2 below it. Folder 0 only leads
      // into the cycle and keeps its parent.
      for (size_t k = parent[cur]; k != cur; k = parent[k]) first = std::min(first, k);
      parent[first] = n;
    }
    for (size_t w : walk) state[w] = 2;
  }
  // The extra slot n collects the roots. Filling by ascending index keeps the list's name order
  // among the roots and within every folder.
  std::vector<std::vector<size_t>> children(n + 1);
  for (size_t i = 0; i < n; ++i) children[parent[i]].push_back(i);

  // Built bottom-up without recursion: each entry is completed once all of
  // its children are.
  std::vector<FolderTreeEntry> built(n);
  std::vector<std::pair<size_t, size_t>> stack;  // (folder, next child)
  for (size_t root : children[n]) {
    stack.push_back({root, 0});
    while (!stack.empty()) {
      auto& [f, next] = stack.back();
      if (next < children[f].size()) {
        // The counter moves on before the push, so the parent resumes at its next child. The push
        // may reallocate the stack and leave f and next dangling, hence the immediate continue.
        stack.push_back({children[f][next++], 0});
        continue;
      }
      FolderTreeEntry& e = built[f];
      e.Folder = folders[f];
      e.Children.reserve(children[f].size());
      // Moving is possible because a folder has exactly one parent after the cut, so no entry is
      // taken twice.
      for (size_t c : children[f]) e.Children.push_back(std::move(built[c]));
      stack.pop_back();
    }
  }
  std::vector<FolderTreeEntry> roots;
  roots.reserve(children[n].size());
  for (size_t r : children[n]) roots.push_back(std::move(built[r]));
  return roots;
}

void NotesHandler::FoldersList(http::Request& req, http::Response& res) {
  auto folders = GetNoteFolders(auth::GetEmail(req));
  if (!folders) return http::writeError(res, 500, kListFailed);
  json::Map m;
  m["folders"] = listOrNull(*folders);
  http::writeJSON(res, 200, m);
}

void NotesHandler::FoldersCreate(http::Request& req, http::Response& res) {
  if (!delegation::requireDelegationPerm(res, req, delegation::kPermEdit)) return;
  auto body = Body::parse(req.body());
  std::string name;
  int64_t parent_id = 0;
  if (body) {
    name = trimSpace(body->text("name"));
    parent_id = body->integer("parent_id");
  }
  // Tested after both reads, because a wrong type in either field shows up only in bad(). An
  // absent parent_id is no error and means the top level.
  if (!body || body->bad() || name.empty()) return http::writeError(res, 400, "Name required");
  auto id = CreateNoteFolder(auth::GetEmail(req), name, parent_id);
  if (!id) {
    // The store reports a taken name only through its message, so kNameTaken must stay equal to
    // the text used there or the 409 turns into a 400.
    if (containsText(id.error(), kNameTaken)) return http::writeError(res, 409, kNameTakenReply);
    return http::writeError(res, 400, id.error().message());
  }
  json::Map m;
  m["id"] = *id;
  // The trimmed name goes back, so " Work " is reported as "Work".
  m["name"] = name;
  m["success"] = true;
  http::writeJSON(res, 200, m);
}

void NotesHandler::FoldersRename(http::Request& req, http::Response& res) {
  if (!delegation::requireDelegationPerm(res, req, delegation::kPermEdit)) return;
  auto body = Body::parse(req.body());
  int64_t id = 0;
  std::string name;
  if (body) {
    id = body->integer("id");
    name = trimSpace(body->text("name"));
  }
  if (!body || body->bad() || id == 0 || name.empty()) return http::writeError(res, 400, "ID and name required");
  if (auto st = RenameNoteFolder(auth::GetEmail(req), id, name); !st) {
    if (containsText(st.error(), kNameTaken)) return http::writeError(res, 409, kNameTakenReply);
    return http::writeError(res, 500, st.error().message());
  }
  bareSuccess(res);
}

void NotesHandler::FoldersDelete(http::Request& req, http::Response& res) {
  if (!delegation::requireDelegationPerm(res, req, delegation::kPermEdit)) return;
  const int64_t id = body_id(req, "id");
  if (id == 0) return http::writeError(res, 400, kIDRequired);
  const std::string email = auth::GetEmail(req);
  // Table creation cannot run inside the transaction on MariaDB.
  if (auto st = EnsureUserFilesTable(); !st) return http::writeError(res, 500, st.error().message());
  // DeleteNoteFolder works inside a transaction its caller supplies, unlike DeleteNoteFolderTree,
  // which runs its own.
  auto st = db::with_tx(*db::current(), [&](db::Tx& tx) { return DeleteNoteFolder(tx, id, email); });
  if (!st) return http::writeError(res, 500, st.error().message());
  bareSuccess(res);
}

void NotesHandler::FoldersTree(http::Request& req, http::Response& res) {
  auto folders = GetNoteFolders(auth::GetEmail(req));
  if (!folders) return http::writeError(res, 500, kListFailed);
  json::Map m;
  m["tree"] = listOrNull(buildFolderTree(*folders));
  http::writeJSON(res, 200, m);
}

void NotesHandler::FoldersMove(http::Request& req, http::Response& res) {
  if (!delegation::requireDelegationPerm(res, req, delegation::kPermEdit)) return;
  auto body = Body::parse(req.body());
  int64_t id = 0, parent_id = 0;
  if (body) {
    id = body->integer("id");
    parent_id = body->integer("parent_id");
  }
  // Only the id is required: a body without parent_id moves the folder to the top level.
  if (!body || body->bad() || id == 0) return http::writeError(res, 400, kIDRequired);
  if (auto st = MoveNoteFolder(auth::GetEmail(req), id, parent_id); !st) {
    return http::writeError(res, 400, st.error().message());
  }
  jsonSuccess(res);
}

void NotesHandler::FoldersDeleteTree(http::Request& req, http::Response& res) {
  if (!delegation::requireDelegationPerm(res, req, delegation::kPermEdit)) return;
  const int64_t id = body_id(req, "id");
  if (id == 0) return http::writeError(res, 400, kIDRequired);
  if (auto st = DeleteNoteFolderTree(auth::GetEmail(req), id); !st) {
    return http::writeError(res, 400, st.error().message());
  }
  jsonSuccess(res);
}

void NotesHandler::NoteSetFolder(http::Request& req, http::Response& res) {
  if (!delegation::requireDelegationPerm(res, req, delegation::kPermEdit)) return;
  auto body = Body::parse(req.body());
  int64_t note_id = 0, folder_id = 0;
  if (body) {
    note_id = body->integer("note_id");
    folder_id = body->integer("folder_id");
  }
  if (!body || body->bad() || note_id == 0) return http::writeError(res, 400, "note_id required");
  if (auto st = SetNoteFolder(auth::GetEmail(req), note_id, folder_id); !st) {
    // Ownership failures get a 403 with a fixed text; other store errors, such as a missing
    // folder, pass through with their own message. A folder_id of 0 takes the note out of its
    // folder.
    if (containsText(st.error(), kNotAuthorized)) return http::writeError(res, 403, "Only the note owner can move it");
    return http::writeError(res, 500, st.error().message());
  }
  bareSuccess(res);
}

}  // namespace mq::notes
