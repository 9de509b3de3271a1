// The notes store on both engines: the version rule, the access rule, shares,
// labels and the list.
#include <gtest/gtest.h>

#include <thread>

#include "db/db_fixture.h"
#include "notes/notes.h"

namespace mq::notes {
namespace {

using test::DbTest;

// Drives the notes store through its own functions, then reads the tables back with plain SQL to
// see what was really stored. The fixture wraps the calls that need a transaction, so a test step
// is one committed or failed unit. Tests that look at timestamps first push the stored times back
// to kOld, and anything different afterwards was written by the step under test. Expected results
// sit in tables of cases for the version and access rules, and in step-by-step scripts for shares,
// labels and listing. The bodies are shared by both engines, so the SQL in them must suit both or
// branch on is_sqlite().
const Time kOld = Time::from_unix(1600000000);  // 2020-09-13, long before any save

class NotesStore : public DbTest {
 protected:
  void SetUp() override {
    DbTest::SetUp();
    // A fatal assertion inside DbTest::SetUp() leaves only that function, so without this check
    // add_user() would go on with a half-built fixture.
    if (HasFatalFailure()) return;
    for (const char* u : {"a@x.test", "b@x.test", "c@x.test", "d@x.test"}) ASSERT_TRUE(add_user(u));
  }

  // Passes an empty kind and folder 0; the kind reads back as "note". Creation also writes the
  // first version, with an empty session, so a fresh note already has one row in note_versions. On
  // failure the test is marked failed but runs on with id 0.
  int64_t create(const std::string& owner, const std::string& title, const std::string& body = "body",
                 const std::vector<int64_t>& labels = {}) {
    auto id = CreateNoteKind(owner, title, body, "", 0, labels);
    EXPECT_TRUE(id) << id.error().message();
    return id.value_or(0);
  }
  // The labels argument has three meanings: nullopt leaves the links as they are, an empty vector
  // removes them, and a filled one replaces them. They count only when the caller owns the note.
  Status save(int64_t id, const std::string& email, const std::string& title, const std::string& body,
              const std::string& session, std::optional<std::vector<int64_t>> labels = std::nullopt) {
    return db::with_tx(pool(), [&](db::Tx& tx) { return UpdateNote(tx, id, email, title, body, session, labels); });
  }
  Status restore(int64_t id, const std::string& email, int64_t version) {
    return db::with_tx(pool(), [&](db::Tx& tx) { return RestoreNoteVersion(tx, id, email, version); });
  }
  Status share(int64_t id, const std::string& email, std::vector<NoteShare> shares) {
    return db::with_tx(pool(), [&](db::Tx& tx) { return SetNoteShares(tx, id, email, shares); });
  }
  // (session, title) of every version, oldest first.
  std::vector<std::pair<std::string, std::string>> versions(int64_t id) {
    std::vector<std::pair<std::string, std::string>> out;
    // Sorts by id and not by created_at, because age() gives all versions of a note the same time
    // and would leave their order open.
    auto rows = pool().query("SELECT session, title FROM note_versions WHERE note_id = ? ORDER BY id", {id});
    EXPECT_TRUE(rows);
    // EXPECT_TRUE does not stop the function, so the rows need their own guard before they are
    // read.
    if (rows)
      for (const auto& r : *rows) out.emplace_back(r.text(0), r.text(1));
    return out;
  }
  // A failed query gives an empty list here. Callers index with .at(), which then throws instead
  // of reading past the end.
  std::vector<int64_t> version_ids(int64_t id) {
    std::vector<int64_t> out;
    if (auto rows = pool().query("SELECT id FROM note_versions WHERE note_id = ? ORDER BY id", {id}))
      for (const auto& r : *rows) out.push_back(r.int64(0));
    return out;
  }
  // The query must take the note id as its single parameter and have the time in its first column.
  // A missing row fails the test and prints the SQL.
  Time time_of(const std::string& sql, int64_t id) {
    auto r = pool().query_row(sql, {id});
    EXPECT_TRUE(r) << sql;
    return r ? r->time(0).value_or(Time{}) : Time{};
  }
  // Moves the note's updated_at and every version's created_at far back.
  void age(int64_t id) {
    // A save right after creation could store the same time as the creation did. With the old
    // value in place, "was it written?" becomes a plain comparison with kOld.
    ASSERT_TRUE(pool().exec("UPDATE notes SET updated_at = ? WHERE id = ?", {kOld, id}));
    ASSERT_TRUE(pool().exec("UPDATE note_versions SET created_at = ? WHERE note_id = ?", {kOld, id}));
  }
  // Folds a Status and the value-carrying results into one string, so the access test can compare
  // calls of different return types with "ok" or an exact error text.
  template <class R>
  static std::string outcome(const R& r) {
    return r ? "ok" : r.error().message();
  }
  std::string title_of(int64_t id) {
    auto r = pool().query_row("SELECT title FROM notes WHERE id = ?", {id});
    return r ? r->text(0) : "<none>";
  }
};

// ---- Version rule -------------------------------------------------------------

struct SaveStep {
  // An empty session never matches an earlier one: two such saves in a row make two versions.
  std::string session;
  std::string title;      // for a restore: unused
  // Counts from the oldest version at the time of the step, so 0 is the one written by the
  // creation.
  int restore_of = -1;    // index of the version to restore, -1: a save
};
struct VersionCase {
  std::string name;
  std::vector<SaveStep> steps;
  std::vector<std::pair<std::string, std::string>> left;  // (session, title), oldest first
  bool note_moved;          // updated_at of the note changed by the last step
  bool newest_moved;        // created_at of the newest version is new
};

// A save replaces the newest version when both carry the same non-empty session, and appends
// otherwise. Saving t1, t2, t3 under A appends (A, t1) and then overwrites it twice, leaving (A,
// t3) after the creation's version. With A, B, A the last save finds B newest and appends, though
// A occurs earlier. A byte-equal save writes nothing even under a new session, while a restore
// appends even if the content is unchanged.
TEST_P(NotesStore, VersionRuleOverSaveSequences) {
  const std::vector<VersionCase> cases = {
      {"byte-equal save writes nothing", {{"A", "t"}}, {{"", "t"}}, false, false},
      {"three saves of one session keep one version", {{"A", "t1"}, {"A", "t2"}, {"A", "t3"}},
       {{"", "t"}, {"A", "t3"}}, true, true},
      {"A then B then A make three", {{"A", "t1"}, {"B", "t2"}, {"A", "t3"}},
       {{"", "t"}, {"A", "t1"}, {"B", "t2"}, {"A", "t3"}}, true, true},
      {"two saves without session make two", {{"", "t1"}, {"", "t2"}}, {{"", "t"}, {"", "t1"}, {"", "t2"}}, true, true},
      {"restore appends a restore version", {{"A", "t1"}, {"", "", 0}},
       {{"", "t"}, {"A", "t1"}, {"restore", "t"}}, true, true},
      {"restore of the content it holds still appends", {{"", "", 0}}, {{"", "t"}, {"restore", "t"}}, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int64_t id = create("a@x.test", "t", "body");
    for (const auto& step : c.steps) {
      // Ageing before each step, not once per case, makes the two time checks below speak of the
      // last step alone. It also shows that a version reused by its session gets a fresh
      // created_at.
      age(id);
      if (step.restore_of >= 0) {
        ASSERT_TRUE(restore(id, "a@x.test", version_ids(id).at(step.restore_of)));
      } else {
        // The body stays "body" throughout, so the title alone decides whether a save is
        // byte-equal.
        ASSERT_TRUE(save(id, "a@x.test", step.title, "body", step.session));
      }
    }
    EXPECT_EQ(versions(id), c.left);
    // The note row and its newest version must agree, whichever path wrote them.
    EXPECT_EQ(title_of(id), c.left.back().second);
    EXPECT_EQ(time_of("SELECT updated_at FROM notes WHERE id = ?", id) != kOld, c.note_moved);
    EXPECT_EQ(time_of("SELECT created_at FROM note_versions WHERE note_id = ? ORDER BY id DESC LIMIT 1", id) != kOld,
              c.newest_moved);
  }
}

TEST_P(NotesStore, FailingVersionInsertLeavesTheNoteAsItWas) {
  int64_t id = create("a@x.test", "before", "old body");
  // The trigger makes the version insert fail inside the transaction, and each engine has its own
  // syntax for raising an error. It has to come after create(), which inserts a version itself.
  const char* trigger =
      is_sqlite() ? "CREATE TRIGGER nv_fail BEFORE INSERT ON note_versions BEGIN SELECT RAISE(ABORT, 'boom'); END"
                  : "CREATE TRIGGER nv_fail BEFORE INSERT ON note_versions FOR EACH ROW "
                    "SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'boom'";
  ASSERT_TRUE(pool().exec(trigger));
  // The empty session forces an insert. A save that reused a version of its own session could
  // update that row and never reach the trigger.
  auto s = save(id, "a@x.test", "after", "new body", "");
  auto r = restore(id, "a@x.test", version_ids(id).at(0));
  // Dropped before the assertions, since a failing ASSERT returns at once and would leave the
  // trigger in the database.
  ASSERT_TRUE(pool().exec("DROP TRIGGER nv_fail"));
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().message().find("boom"), std::string::npos) << s.error().message();
  EXPECT_FALSE(r);
  auto row = pool().query_row("SELECT title, body FROM notes WHERE id = ?", {id});
  ASSERT_TRUE(row);
  // Title and body must both be the old ones: the change to the note has to roll back together
  // with the failed insert.
  EXPECT_EQ(row->text(0), "before");
  EXPECT_EQ(row->text(1), "old body");
  EXPECT_EQ(versions(id).size(), 1u);
}

// Ten threads save under a session that has no version yet. If two of them both saw the creation's
// version as newest, both would append and the count would exceed two, so reading the newest
// version and writing must be serialised per note.
TEST_P(NotesStore, ConcurrentSavesOfOneNewSessionLeaveOneVersion) {
  int64_t id = create("a@x.test", "t", "body");
  // Threads may outnumber the free connections; a long wait lets them queue, so a timeout is not
  // mistaken for a failed save.
  pool().set_max_wait(std::chrono::milliseconds(60000));
  std::vector<std::thread> threads;
  std::atomic<int> failed{0};
  for (int i = 0; i < 10; ++i)
    threads.emplace_back([&, i] {
      // Each thread writes a different body, so none of the saves is byte-equal to the created
      // note. Failures go into an atomic and are asserted once after the join.
      if (!save(id, "a@x.test", "t", "body " + std::to_string(i), "S")) ++failed;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(failed.load(), 0);
  auto v = versions(id);
  // One version from the creation and one shared by the ten saves.
  ASSERT_EQ(v.size(), 2u);
  EXPECT_EQ(v[1].first, "S");
  // The surviving version holds what the note holds.
  auto note = pool().query_row("SELECT body FROM notes WHERE id = ?", {id});
  auto last = pool().query_row("SELECT body FROM note_versions WHERE note_id = ? ORDER BY id DESC LIMIT 1", {id});
  ASSERT_TRUE(note && last);
  EXPECT_EQ(note->text(0), last->text(0));
}

// ---- Access rule --------------------------------------------------------------

struct AccessCase {
  std::string name;
  std::string caller;
  std::vector<NoteShare> shares;  // set by the owner a@x.test
  // The three rights are separate: a caller may edit without owning, but sharing and deleting stay
  // with the owner.
  bool reads, owns, edits;
};

TEST_P(NotesStore, AccessRuleAcrossOperations) {
  const std::vector<AccessCase> cases = {
      {"owner in other letter case", "A@X.test", {}, true, true, true},
      {"read-only share to the caller", "b@x.test", {{0, "b@x.test", false, {}}}, true, false, false},
      {"read-only share to everyone", "c@x.test", {{0, "*", false, {}}}, true, false, false},
      {"read-only share plus editable everyone", "b@x.test", {{0, "b@x.test", false, {}}, {0, "*", true, {}}}, true,
       false, true},
      {"stranger", "d@x.test", {{0, "b@x.test", true, {}}}, false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int64_t id = create("a@x.test", "t", "body");
    ASSERT_TRUE(share(id, "a@x.test", c.shares));

    auto note = GetNote(c.caller, id);
    ASSERT_EQ(bool(note), c.reads);
    if (note) {
      EXPECT_EQ(note->IsOwner, c.owns);
      EXPECT_EQ(note->CanEdit, c.edits);
      EXPECT_EQ(note->Shared, !c.shares.empty());
      // The owner's address is given only to callers who are not the owner. The list leaves it
      // empty for both, as checked further down.
      EXPECT_EQ(note->OwnerEmail, c.owns ? "" : "a@x.test");
      EXPECT_EQ(note->VersionCount, 1);
    } else {
      // A stranger gets the same error as for a note that does not exist, while the operations
      // below answer kNotAuthorized.
      EXPECT_EQ(note.error().message(), db::kNoRows);
    }

    auto list = GetNotes(c.caller, "", "");
    ASSERT_TRUE(list);
    auto it = std::find_if(list->begin(), list->end(), [&](const Note& n) { return n.ID == id; });
    ASSERT_EQ(it != list->end(), c.reads);
    if (it != list->end()) {
      EXPECT_EQ(it->IsOwner, c.owns);
      EXPECT_EQ(it->CanEdit, c.edits);
      EXPECT_EQ(it->OwnerEmail, "");
    }

    auto expect = [](bool allowed) { return allowed ? std::string("ok") : std::string(kNotAuthorized); };
    EXPECT_EQ(outcome(GetNoteVersions(c.caller, id)), expect(c.reads));
    EXPECT_EQ(outcome(GetNoteShares(c.caller, id)), expect(c.owns));
    EXPECT_EQ(outcome(save(id, c.caller, "changed", "body", "")), expect(c.edits));
    // Index 0 is still the creation's version, whether the save before it was accepted or refused.
    EXPECT_EQ(outcome(restore(id, c.caller, version_ids(id).at(0))), expect(c.edits));
    EXPECT_EQ(outcome(DeleteNote(c.caller, id)), expect(c.owns));
    // The note is gone exactly when the caller owned it, so refused deletes must leave the row
    // alone.
    EXPECT_EQ(title_of(id) == "<none>", c.owns);
  }
}

// The calls differ on an unknown id: deleting succeeds, saving answers kNoteNotFound, and the rest
// pass on the database's "no rows" error.
TEST_P(NotesStore, MissingNoteErrors) {
  const int64_t missing = 987654;
  EXPECT_TRUE(DeleteNote("a@x.test", missing));
  auto s = save(missing, "a@x.test", "t", "b", "");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), kNoteNotFound);
  for (const Error& e : {GetNote("a@x.test", missing).error(), GetNoteVersions("a@x.test", missing).error(),
                         GetNoteShares("a@x.test", missing).error(), restore(missing, "a@x.test", 1).error(),
                         share(missing, "a@x.test", {}).error()})
    EXPECT_EQ(e.message(), db::kNoRows);
  // A version of another note is not this note's.
  int64_t one = create("a@x.test", "one"), two = create("a@x.test", "two");
  // The version id exists but belongs to the other note, so the lookup has to match on the note id
  // as well.
  auto r = restore(one, "a@x.test", version_ids(two).at(0));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), db::kNoRows);
}

// ---- Shares -------------------------------------------------------------------

TEST_P(NotesStore, SharesAreReplacedAsAWholeSet) {
  int64_t id = create("a@x.test", "t");
  ASSERT_TRUE(share(id, "a@x.test",
                    {{0, " Bob@X.test ", false, {}}, {0, "bob@x.test", true, {}}, {0, "", true, {}},
                     {0, "*", true, {}}, {0, "A@x.test", false, {}}}));
  auto got = GetNoteShares("a@x.test", id);
  ASSERT_TRUE(got);
  std::vector<std::pair<std::string, bool>> seen;
  for (const auto& s : *got) {
    EXPECT_EQ(s.NoteID, id);
    seen.emplace_back(s.SharedWith, s.CanEdit);
  }
  EXPECT_EQ(seen, (std::vector<std::pair<std::string, bool>>{{"*", true}, {"a@x.test", false}, {"bob@x.test", false}}));

  // An empty set is a valid replacement and ends all sharing of the note.
  ASSERT_TRUE(share(id, "a@x.test", {}));
  EXPECT_EQ(count("note_shares"), 0);
  // Only the owner replaces them.
  auto other = share(id, "b@x.test", {{0, "b@x.test", true, {}}});
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().message(), kNotAuthorized);
}

TEST_P(NotesStore, SharableUsersAreEveryoneButTheCaller) {
  auto users = GetSharableNoteUsers("b@x.test");
  ASSERT_TRUE(users);
  EXPECT_EQ(*users, (std::vector<std::string>{"a@x.test", "c@x.test", "d@x.test"}));
}

// ---- Labels -------------------------------------------------------------------

TEST_P(NotesStore, LabelLinksFollowTheOwnersSaves) {
  auto work = CreateNoteLabel("a@x.test", "Work", "work", "#111111");
  auto home = CreateNoteLabel("a@x.test", "Home", "home", "#222222");
  auto foreign = CreateNoteLabel("b@x.test", "Theirs", "theirs", "#333333");
  ASSERT_TRUE(work && home && foreign);
  // The names differ, so it is the slug that collides within one owner's labels.
  auto dup = CreateNoteLabel("a@x.test", "Work again", "work", "");
  ASSERT_FALSE(dup);
  EXPECT_TRUE(db::is_unique_violation(dup.error())) << dup.error().message();

  // Another owner's label id is skipped at creation.
  int64_t id = create("a@x.test", "t", "body", {*work, *foreign});
  auto names = [&] {
    std::vector<std::string> out;
    if (auto l = noteLabelsForNote(id))
      for (const auto& x : *l) out.push_back(x.Name);
    return out;
  };
  EXPECT_EQ(names(), std::vector<std::string>{"Work"});

  ASSERT_TRUE(share(id, "a@x.test", {{0, "b@x.test", true, {}}}));
  // The title does change here, which shows that the editor's save is carried out and just its
  // label list is passed over.
  ASSERT_TRUE(save(id, "b@x.test", "t2", "body", "", std::vector<int64_t>{}));  // an editor's ids are ignored
  EXPECT_EQ(names(), std::vector<std::string>{"Work"});
  ASSERT_TRUE(save(id, "a@x.test", "t3", "body", ""));  // absent keeps them
  EXPECT_EQ(names(), std::vector<std::string>{"Work"});
  // Title and body equal the stored ones, so no version is due, but the labels must still be
  // applied. A shortcut for byte-equal saves must not skip them.
  ASSERT_TRUE(save(id, "a@x.test", "t3", "body", "", std::vector<int64_t>{*work, *home}));  // unchanged text, new labels
  EXPECT_EQ(names(), (std::vector<std::string>{"Home", "Work"}));
  ASSERT_TRUE(save(id, "a@x.test", "t4", "body", "", std::vector<int64_t>{}));  // empty removes them
  EXPECT_TRUE(names().empty());

  ASSERT_TRUE(save(id, "a@x.test", "t4", "body", "", std::vector<int64_t>{*home}));
  auto labels = GetNoteLabels("a@x.test");
  ASSERT_TRUE(labels);
  ASSERT_EQ(labels->size(), 2u);
  EXPECT_EQ((*labels)[0].Slug, "home");
  EXPECT_EQ((*labels)[0].NoteCount, 1);
  EXPECT_EQ((*labels)[1].NoteCount, 0);

  ASSERT_TRUE(DeleteNoteLabel("b@x.test", *home));  // not theirs: nothing happens
  ASSERT_TRUE(DeleteNoteLabel("a@x.test", *home));
  // Deleting a label takes its links with it, though the note stays.
  EXPECT_EQ(count("note_label_map"), 0);
  // Deleting it a second time succeeds as well, like deleting a missing note.
  EXPECT_TRUE(DeleteNoteLabel("a@x.test", *home));
}

// ---- Listing ------------------------------------------------------------------

TEST_P(NotesStore, ListOrderFiltersAndLabels) {
  int64_t old_pinned = create("a@x.test", "old pinned");
  int64_t newest = create("a@x.test", "newest");
  int64_t middle = create("a@x.test", "middle");
  // Creation times could coincide, so they are set by hand. The pinned note gets the oldest time
  // on purpose: it must still come first, with the others following newest first (two hours, then
  // one hour after kOld).
  ASSERT_TRUE(pool().exec("UPDATE notes SET pinned = TRUE, updated_at = ? WHERE id = ?", {kOld, old_pinned}));
  ASSERT_TRUE(pool().exec("UPDATE notes SET updated_at = ? WHERE id = ?", {kOld.add(std::chrono::hours(2)), newest}));
  ASSERT_TRUE(pool().exec("UPDATE notes SET updated_at = ? WHERE id = ?", {kOld.add(std::chrono::hours(1)), middle}));
  auto list = GetNotes("a@x.test", "", "");
  ASSERT_TRUE(list);
  std::vector<int64_t> order;
  for (const auto& n : *list) order.push_back(n.ID);
  EXPECT_EQ(order, (std::vector<int64_t>{old_pinned, newest, middle}));
  EXPECT_EQ(list->front().Kind, "note");
  EXPECT_EQ(list->front().VersionCount, 1);
  EXPECT_FALSE(list->front().Shared);
}

TEST_P(NotesStore, LabelSlugOfAnotherOwnerFindsTheSharedNote) {
  auto theirs = CreateNoteLabel("a@x.test", "Zeta", "work", "#123456");
  auto alpha = CreateNoteLabel("a@x.test", "Alpha", "alpha", "#654321");
  ASSERT_TRUE(theirs && alpha);
  int64_t id = create("a@x.test", "shared plan", "body", {*theirs, *alpha});
  create("a@x.test", "unlabelled");
  ASSERT_TRUE(share(id, "a@x.test", {{0, "b@x.test", false, {}}}));
  auto list = GetNotes("b@x.test", "work", "");
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ(list->front().ID, id);
  EXPECT_TRUE(list->front().Shared);
  // The slug picks the notes but does not narrow their labels, so both are returned.
  ASSERT_EQ(list->front().Labels.size(), 2u);  // in name order
  EXPECT_EQ(list->front().Labels[0].Name, "Alpha");
  EXPECT_EQ(list->front().Labels[1].Name, "Zeta");
  // NoteCount is filled by GetNoteLabels(); on a note's own labels it stays 0.
  EXPECT_EQ(list->front().Labels[1].NoteCount, 0);
  auto mine = GetNotes("b@x.test", "", "");
  ASSERT_TRUE(mine);
  EXPECT_EQ(mine->size(), 1u);
}

TEST_P(NotesStore, SearchKeepsItsWildcards) {
  create("a@x.test", "alpha beta");
  create("a@x.test", "alphabet");
  create("a@x.test", "other", "in the body: alpha");
  create("a@x.test", "gamma");
  struct Case {
    std::string search;
    size_t found;
  };
  // The text is matched anywhere in title or body, with % and _ acting as LIKE wildcards. "alph_ "
  // keeps its trailing blank and so finds "alpha beta" but not "alphabet". "a_p" matches the "alp"
  // of three notes, one of them through its body.
  for (const Case& c : {Case{"alpha%", 3}, Case{"alph_ ", 1}, Case{"a_p", 3}, Case{"bet", 2}, Case{"zzz", 0}}) {
    auto list = GetNotes("a@x.test", "", c.search);
    ASSERT_TRUE(list);
    EXPECT_EQ(list->size(), c.found) << c.search;
  }
}

// Note text that looks like a date-time is text and reads back as it was
// written (needs the SQLite driver's typed reading of text columns).
TEST_P(NotesStore, TitleThatLooksLikeATimeReadsBackByteForByte) {
  const std::string title = "2025-03-14 09:00:00";
  int64_t id = create("a@x.test", title, "2025-03-14T09:00:00Z");
  auto note = GetNote("a@x.test", id);
  ASSERT_TRUE(note) << note.error().message();
  EXPECT_EQ(note->Title, title);
  EXPECT_EQ(note->Body, "2025-03-14T09:00:00Z");
  auto list = GetNotes("a@x.test", "", "");
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ(list->front().Title, title);
  // Saving the same text again is byte-equal: no new version.
  ASSERT_TRUE(save(id, "a@x.test", title, "2025-03-14T09:00:00Z", "A"));
  // If reading altered the text, the save would see a difference and add a second version.
  EXPECT_EQ(versions(id).size(), 1u);
}

TEST_P(NotesStore, NotesInFolderKeepsThatFolderOnly) {
  ASSERT_TRUE(pool().exec("INSERT INTO note_folders (email, name) VALUES ('a@x.test', 'F')"));
  // Reads the folder id without a filter, which works because the table holds just the row
  // inserted above.
  int64_t folder = pool().query_row("SELECT id FROM note_folders")->int64(0);
  auto in = CreateNoteKind("a@x.test", "in", "", "sheet", folder, {});
  ASSERT_TRUE(in);
  create("a@x.test", "out");
  auto list = GetNotesInFolder("a@x.test", folder, "", "");
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ(list->front().ID, *in);
  EXPECT_EQ(list->front().Kind, "sheet");
  EXPECT_EQ(list->front().FolderID, folder);
}

TEST_P(NotesStore, DeletingAUserRemovesTheirNotesData) {
  auto label = CreateNoteLabel("a@x.test", "L", "l", "#000000");
  ASSERT_TRUE(label);
  int64_t id = create("a@x.test", "t", "body", {*label});
  ASSERT_TRUE(save(id, "a@x.test", "t2", "body", ""));
  ASSERT_TRUE(share(id, "a@x.test", {{0, "b@x.test", false, {}}}));
  ASSERT_TRUE(pool().exec("INSERT INTO note_folders (email, name) VALUES ('a@x.test', 'F')"));
  // A bare SQL delete: no store function runs, so the database itself has to cascade from the user
  // to the six tables. Each of them has at least one row by now, otherwise its zero would prove
  // nothing.
  ASSERT_TRUE(pool().exec("DELETE FROM users WHERE email = 'a@x.test'"));
  for (const char* t : {"notes", "note_versions", "note_labels", "note_label_map", "note_shares", "note_folders"})
    EXPECT_EQ(count(t), 0) << t;
}

TEST_P(NotesStore, RecordsAsJSON) {
  int64_t id = create("a@x.test", "<T>", "b");
  auto note = GetNote("a@x.test", id);
  ASSERT_TRUE(note);
  // Fixed times make the exact text comparison possible; 1710406800 is 2024-03-14T09:00:00Z.
  note->CreatedAt = note->UpdatedAt = Time::from_unix(1710406800);
  json::Value j;
  to_json(j, *note);
  EXPECT_EQ(json::dump(j),
            "{\"id\":" + std::to_string(id) +
                ",\"email\":\"a@x.test\",\"title\":\"\\u003cT\\u003e\",\"body\":\"b\",\"kind\":\"note\","
                "\"folder_id\":0,\"created_at\":\"2024-03-14T09:00:00Z\",\"updated_at\":\"2024-03-14T09:00:00Z\","
                "\"version_count\":1,\"shared\":false,\"can_edit\":true,\"is_owner\":true}");
  note->Labels = {{3, "a@x.test", "Work", "work", "#111111", 0}};
  note->IsOwner = false;
  note->OwnerEmail = "a@x.test";
  to_json(j, *note);
  EXPECT_EQ(json::dump(j["labels"]),
            R"([{"id":3,"email":"a@x.test","name":"Work","slug":"work","color":"#111111","note_count":0}])");
  EXPECT_EQ(j["owner_email"], "a@x.test");
  NoteVersion v{5, id, "t", "b", "restore", Time::from_unix(0)};
  // Reuses j, so to_json must replace the whole value; leftover keys of the note would show in the
  // dump.
  to_json(j, v);
  EXPECT_EQ(json::dump(j), "{\"id\":5,\"note_id\":" + std::to_string(id) +
                               ",\"title\":\"t\",\"body\":\"b\",\"session\":\"restore\","
                               "\"created_at\":\"1970-01-01T00:00:00Z\"}");
  NoteShare s{7, "*", true, Time::from_unix(0)};
  to_json(j, s);
  EXPECT_EQ(json::dump(j), R"({"note_id":7,"shared_with":"*","can_edit":true,"created_at":"1970-01-01T00:00:00Z"})");
}

// Supplies the engine parameter; googletest does not run TEST_P bodies without an instantiation.
MQ_DB_ENGINES(NotesStore);

}  // namespace
}  // namespace mq::notes
