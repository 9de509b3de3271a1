// The folder store on both engines: the name rule, moves within the tree,
// filing notes, both deletes and the counts.
#include <gtest/gtest.h>

#include "db/db_fixture.h"
#include "db/schema.h"
#include "sqlitedb/sqlitedb.h"
#include "notes/folders.h"
#include "notes/notes.h"
#include "notes/user_files_table.h"

namespace mq::notes {
namespace {

using test::DbTest;

class FolderStore : public DbTest {
 protected:
  void SetUp() override {
    DbTest::SetUp();
    // A failed ASSERT in the base SetUp leaves that function but not this one, so without this
    // check the accounts would be added to a database that isn't ready.
    if (HasFatalFailure()) return;
    ASSERT_TRUE(add_user("a@x.test"));
    ASSERT_TRUE(add_user("b@x.test"));
    ASSERT_TRUE(EnsureUserFilesTable());
  }
  // Returns 0 after a recorded failure. The message is built when the check fails and not before,
  // so error() isn't asked of a good result.
  int64_t folder(const std::string& email, const std::string& name, int64_t parent = 0) {
    auto id = CreateNoteFolder(email, name, parent);
    EXPECT_TRUE(id) << name << ": " << id.error().message();
    return id.value_or(0);
  }
  int64_t note(const std::string& email, int64_t folder_id) {
    auto id = CreateNoteKind(email, "n", "b", "", folder_id, {});
    EXPECT_TRUE(id);
    return id.value_or(0);
  }
  // Inserted by plain SQL, with no check that the folder belongs to the owner; CountsAreDirectOnly
  // needs that to put a stranger's file in a folder. Folder 0 is bound as an empty value, not as
  // the number 0.
  int64_t file(const std::string& email, int64_t folder_id) {
    auto r = pool().exec("INSERT INTO user_files (email, name, folder_id) VALUES (?, ?, ?)",
                         {email, "f", folder_id ? db::Value(folder_id) : db::Value()});
    EXPECT_TRUE(r) << r.error().message();
    return r ? r->last_insert_id : 0;
  }
  // Gives -1 when the row can't be read, so a missing row can't pass for one that is filed
  // nowhere, which the tests expect as 0.
  int64_t folder_of(const std::string& table, int64_t id) {
    auto r = pool().query_row("SELECT folder_id FROM " + table + " WHERE id = ?", {id});
    return r ? r->int64(0, 0) : -1;
  }
  std::string name_of(int64_t id) {
    auto r = pool().query_row("SELECT name FROM note_folders WHERE id = ?", {id});
    return r ? r->text(0) : "<none>";
  }
  int64_t parent_of(int64_t id) {
    auto r = pool().query_row("SELECT parent_id FROM note_folders WHERE id = ?", {id});
    return r ? r->int64(0, 0) : -1;
  }
  // Turns an outcome into one string, so a single EXPECT_EQ covers success and the exact message,
  // and shows the real message when it fails.
  static std::string err(const Status& s) { return s ? "ok" : s.error().message(); }
  template <class T>
  static std::string err(const Result<T>& s) {
    return s ? "ok" : s.error().message();
  }
};

TEST_P(FolderStore, NameRule) {
  std::string multi;
  while (multi.size() < 128) multi += "é";  // 2 bytes each: 64 characters
  ASSERT_EQ(multi.size(), 128u);
  EXPECT_EQ(err(CreateNoteFolder("a@x.test", multi, 0)), "ok");
  // The limit counts bytes: this name has 65 characters but 129 bytes.
  EXPECT_EQ(err(CreateNoteFolder("a@x.test", multi + "x", 0)), "folder name too long (max 128)");
  EXPECT_EQ(err(CreateNoteFolder("a@x.test", "   ", 0)), "folder name required");

  // Blanks and tabs are trimmed at both ends before the name is stored or compared.
  int64_t work = folder("a@x.test", "  Work \t");
  EXPECT_EQ(name_of(work), "Work");
  int64_t other = folder("a@x.test", "Other");
  // A name is taken for the whole account, whatever the parent and whatever the case: "work" under
  // Other collides with "Work" at the top.
  EXPECT_EQ(err(CreateNoteFolder("a@x.test", "work", other)), "folder name already exists");
  EXPECT_EQ(err(CreateNoteFolder("a@x.test", "WORK", 0)), "folder name already exists");
  EXPECT_EQ(err(CreateNoteFolder("b@x.test", "Work", 0)), "ok");  // per owner
  EXPECT_EQ(err(CreateNoteFolder("a@x.test", "Sub", 999999)), "parent folder not found");

  EXPECT_EQ(err(RenameNoteFolder("a@x.test", work, "Work")), "ok");  // its own name
  EXPECT_EQ(err(RenameNoteFolder("a@x.test", work, " other ")), "folder name already exists");
  EXPECT_EQ(err(RenameNoteFolder("a@x.test", work, "Jobs ")), "ok");
  EXPECT_EQ(name_of(work), "Jobs");
  // The name is checked before the folder is looked up, so an unknown id with a taken name reports
  // the name, and with a free one the missing folder.
  EXPECT_EQ(err(RenameNoteFolder("a@x.test", 999999, "Other")), "folder name already exists");
  EXPECT_EQ(err(RenameNoteFolder("a@x.test", 999999, "Free")), "folder not found");
  EXPECT_EQ(err(RenameNoteFolder("a@x.test", work, "")), "folder name required");

  // The last argument is a folder to leave out of the search. "jobs" is taken when nothing is left
  // out, but free to the folder that already bears it; renaming a folder to its own name depends
  // on this.
  auto taken = folderNameTaken("a@x.test", "jobs", 0);
  ASSERT_TRUE(taken);
  EXPECT_TRUE(*taken);
  taken = folderNameTaken("a@x.test", "jobs", work);
  ASSERT_TRUE(taken);
  EXPECT_FALSE(*taken);
}

TEST_P(FolderStore, MovesWithinTheTree) {
  int64_t a = folder("a@x.test", "A");
  int64_t child = folder("a@x.test", "Child", a);
  int64_t grandchild = folder("a@x.test", "Grandchild", child);
  int64_t other = folder("a@x.test", "Other");
  int64_t theirs = folder("b@x.test", "Theirs");

  EXPECT_EQ(err(MoveNoteFolder("a@x.test", a, a)), "cannot move a folder into itself");
  EXPECT_EQ(err(MoveNoteFolder("a@x.test", a, grandchild)), "cannot move a folder into its own subfolder");
  // Another account's folder gets the same answer as one that doesn't exist.
  EXPECT_EQ(err(MoveNoteFolder("a@x.test", a, theirs)), "parent folder not found");
  // The update changes no value here, and that must not be mistaken for a missing folder.
  EXPECT_EQ(err(MoveNoteFolder("a@x.test", child, a)), "ok");  // where it already is
  EXPECT_EQ(err(MoveNoteFolder("a@x.test", 999999, other)), "folder not found");
  EXPECT_EQ(err(MoveNoteFolder("b@x.test", theirs, 0)), "ok");
  EXPECT_EQ(err(MoveNoteFolder("b@x.test", child, 0)), "folder not found");
  EXPECT_EQ(parent_of(child), a);

  EXPECT_EQ(err(MoveNoteFolder("a@x.test", child, other)), "ok");
  EXPECT_EQ(parent_of(child), other);
  EXPECT_EQ(err(MoveNoteFolder("a@x.test", child, 0)), "ok");
  EXPECT_EQ(parent_of(child), 0);

  // The set includes the starting folder, not just those below it.
  auto below = folderDescendants("a@x.test", child);
  ASSERT_TRUE(below);
  EXPECT_EQ(*below, (std::set<int64_t>{child, grandchild}));
  // The walk doesn't check that its start exists: an unknown id comes back alone.
  auto none = folderDescendants("a@x.test", 424242);
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, std::set<int64_t>{424242});
}

TEST_P(FolderStore, StoredCycleDoesNotHangTheWalk) {
  int64_t a = folder("a@x.test", "A");
  int64_t b = folder("a@x.test", "B", a);
  int64_t c = folder("a@x.test", "C", b);
  // Closes the loop by SQL, since MoveNoteFolder refuses such a move: A now hangs under C, C under
  // B and B under A. From B the walk reaches C, then A, then B again, where it has to stop.
  ASSERT_TRUE(pool().exec("UPDATE note_folders SET parent_id = ? WHERE id = ?", {c, a}));
  auto set = folderDescendants("a@x.test", b);
  ASSERT_TRUE(set);
  EXPECT_EQ(*set, (std::set<int64_t>{a, b, c}));
}

TEST_P(FolderStore, FilingNotes) {
  int64_t f = folder("a@x.test", "F");
  int64_t theirs_folder = folder("b@x.test", "G");
  int64_t mine = note("a@x.test", 0);
  int64_t theirs = note("b@x.test", 0);
  EXPECT_EQ(err(SetNoteFolder("a@x.test", mine, f)), "ok");
  EXPECT_EQ(folder_of("notes", mine), f);
  EXPECT_EQ(err(SetNoteFolder("a@x.test", mine, f)), "ok");  // where it already sits
  EXPECT_EQ(err(SetNoteFolder("a@x.test", theirs, f)), "not authorized");
  EXPECT_EQ(err(SetNoteFolder("a@x.test", 999999, f)), "note not found");
  // Filing checks both ends: the note must be the caller's, and so must the folder.
  EXPECT_EQ(err(SetNoteFolder("a@x.test", mine, theirs_folder)), "folder not found");
  EXPECT_EQ(err(SetNoteFolder("a@x.test", mine, 0)), "ok");
  EXPECT_EQ(folder_of("notes", mine), 0);
  EXPECT_EQ(err(SetNoteFolder("a@x.test", mine, 0)), "ok");
}

TEST_P(FolderStore, CountsAreDirectOnly) {
  int64_t top = folder("a@x.test", "Top");
  int64_t sub = folder("a@x.test", "Sub", top);
  note("a@x.test", top);
  note("a@x.test", top);
  note("a@x.test", sub);
  file("a@x.test", top);
  file("a@x.test", sub);
  file("a@x.test", sub);
  file("b@x.test", top);  // not the owner's: not counted
  auto list = GetNoteFolders("a@x.test");
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  const NoteFolder& s = (*list)[0];  // by name: Sub, Top
  const NoteFolder& t = (*list)[1];
  EXPECT_EQ(s.Name, "Sub");
  EXPECT_EQ(s.ParentID, top);
  EXPECT_EQ(s.NoteCount, 1);
  EXPECT_EQ(s.FileCount, 2);
  EXPECT_EQ(t.ParentID, 0);
  EXPECT_EQ(t.NoteCount, 2);
  EXPECT_EQ(t.FileCount, 1);
  EXPECT_FALSE(t.CreatedAt.is_zero());

  // Built by hand from the two rows to check the JSON form without going through buildFolderTree.
  FolderTreeEntry tree{t, {{s, {}}}};
  tree.Folder.CreatedAt = tree.Children[0].Folder.CreatedAt = Time::from_unix(0);
  json::Value j;
  to_json(j, tree);
  // A leaf carries an empty array, not null, so a reader can loop over children at any depth.
  EXPECT_EQ(json::dump(j["children"][0]["children"]), "[]");
  EXPECT_EQ(j["children"][0]["name"], "Sub");
  EXPECT_EQ(j["note_count"], 2);
  // Members keep the order they were written in; sorted by name, "children" would come before
  // "id".
  EXPECT_EQ(j.begin().key(), "id");
}

// Both deletes, on a tree of two levels below the chosen folder.
TEST_P(FolderStore, DeletesLeaveNoFolderOfTheSubtree) {
  // Both deletes must end in the same state, so one body runs for each. DeleteNoteFolder works in
  // the caller's transaction, DeleteNoteFolderTree is called without one.
  for (bool whole_tree : {true, false}) {
    SCOPED_TRACE(whole_tree ? "DeleteNoteFolderTree" : "DeleteNoteFolder");
    // Folder names are unique per account, so the first round's "Keep" would block the second.
    // Notes are left in place, which the count below allows for.
    ASSERT_TRUE(pool().exec("DELETE FROM note_folders"));
    int64_t top = folder("a@x.test", "Top");
    int64_t mid = folder("a@x.test", "Mid", top);
    int64_t low = folder("a@x.test", "Low", mid);
    int64_t keep = folder("a@x.test", "Keep");
    std::vector<int64_t> notes{note("a@x.test", top), note("a@x.test", mid), note("a@x.test", low)};
    std::vector<int64_t> files{file("a@x.test", top), file("a@x.test", low)};
    int64_t kept_note = note("a@x.test", keep);

    // Another owner's id: refused, nothing changes.
    Status refused = whole_tree ? DeleteNoteFolderTree("b@x.test", top)
                                : db::with_tx(pool(), [&](db::Tx& tx) { return DeleteNoteFolder(tx, top, "b@x.test"); });
    EXPECT_EQ(err(refused), "folder not found");
    EXPECT_EQ(count("note_folders"), 4);
    EXPECT_EQ(folder_of("notes", notes[2]), low);

    Status done = whole_tree ? DeleteNoteFolderTree("a@x.test", top)
                             : db::with_tx(pool(), [&](db::Tx& tx) { return DeleteNoteFolder(tx, top, "a@x.test"); });
    ASSERT_EQ(err(done), "ok");
    for (int64_t id : {top, mid, low}) EXPECT_EQ(name_of(id), "<none>");
    EXPECT_EQ(name_of(keep), "Keep");
    // Notes from all three levels move to the top, not just those of the chosen folder.
    for (int64_t n : notes) EXPECT_EQ(folder_of("notes", n), 0);
    for (int64_t f : files) EXPECT_EQ(folder_of("user_files", f), 0);
    EXPECT_EQ(folder_of("notes", kept_note), keep);
    // Four notes are made per round and none goes away: 4 after the first round, 8 after the
    // second.
    EXPECT_EQ(count("notes"), 4 * (whole_tree ? 1 : 2));  // notes are never deleted
    EXPECT_EQ(err(DeleteNoteFolderTree("a@x.test", top)), "folder not found");
  }
}

TEST_P(FolderStore, UserFilesTableIsMadeOncePerPool) {
  auto has_table = [](db::Pool& p) {
    return bool(p.query("SELECT COUNT(*) FROM user_files"));
  };
  // Made once for this pool: a table dropped behind its back stays gone.
  ASSERT_TRUE(pool().exec("DROP TABLE IF EXISTS file_shares"));
  // EnsureUserFilesTable must trust its record for this pool and not look again, so the table has
  // to be still missing after the call.
  ASSERT_TRUE(pool().exec("DROP TABLE user_files"));
  ASSERT_TRUE(EnsureUserFilesTable());
  EXPECT_FALSE(has_table(pool()));

  // A pool put in place later (as by the database switch) gets its own.
  std::unique_ptr<test::TempDir> dir;
  std::unique_ptr<test::ScratchMariaDb> scratch;
  // Declared after the directory and the scratch database, so it is destroyed before them.
  std::shared_ptr<db::Pool> next;
  if (is_sqlite()) {
    dir = std::make_unique<test::TempDir>();
    auto p = sqlitedb::Connect((dir->path() / "next.db").string());
    ASSERT_TRUE(p);
    next = *p;
  } else {
    scratch = test::ScratchMariaDb::create();
    ASSERT_TRUE(scratch);
    next = scratch->open();
  }
  db::install(next);
  {
    log::Capture quiet;
    if (is_sqlite())
      db::ensureSQLiteSchema();
    else
      db::ensureSchemaOn(*next);
  }
  // The schema set-up doesn't make this table, and the record belongs to the pool: the fixture's
  // pool being done says nothing about this one.
  EXPECT_FALSE(userFilesTableEnsured(next));
  // A folder delete inside a transaction makes the table it needs itself.
  ASSERT_TRUE(next->exec("INSERT INTO users (email) VALUES ('a@x.test')"));
  auto f = next->exec("INSERT INTO note_folders (email, name) VALUES ('a@x.test', 'F')");
  ASSERT_TRUE(f);
  auto deleted = db::with_tx(*next, [&](db::Tx& tx) { return DeleteNoteFolder(tx, f->last_insert_id, "a@x.test"); });
  auto made = EnsureUserFilesTable();
  // The fixture's pool goes back before the two results are asserted, since a failed ASSERT
  // returns at once and would leave the other pool installed.
  db::install(pool_ptr());
  ASSERT_TRUE(deleted) << deleted.error().message();
  ASSERT_TRUE(made) << made.error().message();
  EXPECT_TRUE(userFilesTableEnsured(next));
  EXPECT_TRUE(has_table(*next));
  // The shares table hangs on user_files and is there with it.
  EXPECT_TRUE(bool(next->query("SELECT COUNT(*) FROM file_shares")));
  // Files go with their owner.
  ASSERT_TRUE(next->exec("INSERT INTO user_files (email, name) VALUES ('a@x.test', 'f')"));
  ASSERT_TRUE(next->exec("DELETE FROM users WHERE email = 'a@x.test'"));
  auto left = next->query_row("SELECT COUNT(*) FROM user_files");
  ASSERT_TRUE(left);
  EXPECT_EQ(left->int64(0), 0);
  next->close();
  // The fixture's pool counts as done: give it its table back.
  for (const char* stmt : userFilesTableDDL(is_sqlite())) ASSERT_TRUE(pool().exec(stmt));
}

TEST_P(FolderStore, DuplicateErrorsAreRecognised) {
  // Duplicates are told by the message text, which differs by engine: the first form is MariaDB's,
  // the second SQLite's.
  EXPECT_TRUE(isDuplicateErr(Error("Error 1062: Duplicate entry 'x' for key 'y'")));
  EXPECT_TRUE(isDuplicateErr(Error("UNIQUE constraint failed: note_labels.email, note_labels.slug")));
  EXPECT_FALSE(isDuplicateErr(Error("database is locked")));
  ASSERT_TRUE(CreateNoteLabel("a@x.test", "L", "l", ""));
  // The same label twice brings a real error from the engine under test, so the fixed texts above
  // can't drift from what it reports.
  auto dup = CreateNoteLabel("a@x.test", "L", "l", "");
  ASSERT_FALSE(dup);
  EXPECT_TRUE(isDuplicateErr(dup.error())) << dup.error().message();
}

// A TEST_P body runs just for the parameters an instantiation supplies; this one supplies the
// engines.
MQ_DB_ENGINES(FolderStore);

}  // namespace
}  // namespace mq::notes
