// File shares on both engines: the replace rules, access levels and the
// listing of visible files.
#include <gtest/gtest.h>

#include "files/files_fixture.h"
#include "files/leases.h"
#include "files/shares.h"
#include "notes/folders.h"

namespace mq::files {
namespace {

using testing::FilesTest;

class FileShares : public FilesTest {
 protected:
  // Flattens the shares into one string in the order GetFileShares returns them, so a comparison
  // checks order as well as content. On failure it gives the error message instead, which then
  // shows up in the failed comparison.
  std::string shares_of(int64_t id) {
    auto r = GetFileShares("a@x.test", id);
    if (!r) return r.error().message();
    std::string s;
    for (const auto& x : *r) s += x.SharedWith + (x.CanEdit ? "=edit " : "=read ");
    return s;
  }
};

// The cases run in order against one file, and each starts from the list the one before left. The
// first shows addresses trimmed and lowercased, and the two entries for b merged into one that
// keeps edit. In the third, c stays on read although its entry precedes the unknown user, so a
// refused request changes nothing. The fourth drops the owner's own address and the empty one, and
// removes b because a request replaces the whole list.
TEST_P(FileShares, ReplaceRules) {
  int64_t id = doc("a@x.test", "Plan");
  struct Case {
    std::vector<FileShare> req;
    std::string outcome, after;
  } cases[] = {
      {{{0, "  B@X.Test ", true}, {0, "b@x.test", false}, {0, "c@x.test", false}}, "ok", "b@x.test=edit c@x.test=read "},
      {{{0, "*", true}}, "wildcard sharing is not available for files", "b@x.test=edit c@x.test=read "},
      {{{0, "c@x.test", true}, {0, "nobody@x.test", true}}, "unknown user: nobody@x.test",
       "b@x.test=edit c@x.test=read "},
      {{{0, "A@x.test", true}, {0, "", true}, {0, "c@x.test", true}}, "ok", "c@x.test=edit "},
      {{}, "ok", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(outcome(SetFileShares("a@x.test", id, c.req)), c.outcome);
    EXPECT_EQ(shares_of(id), c.after);
  }
  // The last case emptied the list, so b has no share here. For a missing file even the usual
  // owner gets the not-found message.
  EXPECT_EQ(outcome(SetFileShares("b@x.test", id, {})), "not authorized");
  EXPECT_EQ(outcome(GetFileShares("b@x.test", id)), "not authorized");
  EXPECT_EQ(outcome(GetFileShares("a@x.test", 999999)), kFileNotFound);
}

TEST_P(FileShares, AccessLevels) {
  int64_t id = doc("a@x.test", "Plan");
  ASSERT_TRUE(SetFileShares("A@X.TEST", id, {{0, "b@x.test", false}}));  // the owner in other letter case
  // The levels are 2 for the owner or an editor, 1 for a reader and 0 for no access. A file that
  // does not exist also gives 0, not an error.
  EXPECT_EQ(FileShareAccess("a@x.test", id), 2);
  EXPECT_EQ(FileShareAccess("A@x.Test", id), 2);
  EXPECT_EQ(FileShareAccess("b@x.test", id), 1);
  EXPECT_EQ(FileShareAccess("c@x.test", id), 0);
  EXPECT_EQ(FileShareAccess("a@x.test", 999999), 0);
  EXPECT_TRUE(DocHasShares(id));
  ASSERT_TRUE(SetFileShares("a@x.test", id, {{0, "b@x.test", true}}));
  EXPECT_EQ(FileShareAccess("b@x.test", id), 2);
  EXPECT_EQ(outcome(GetFileShares("A@X.test", id)), "ok");

  // Deleting the file drops its shares; its lease and sheet log stay.
  ASSERT_TRUE(AcquireFileLease(id, "a@x.test"));
  // A row has to exist before the delete, or the count of the log below would prove nothing.
  ASSERT_TRUE(pool().exec("INSERT INTO sheet_ops (file_id, seq, author, command, params) VALUES (?, 1, ?, 'set', '{}')",
                          {id, "a@x.test"}));
  ASSERT_TRUE(DeleteUserFile("a@x.test", id));
  EXPECT_EQ(count("file_shares"), 0);
  EXPECT_FALSE(DocHasShares(id));
  EXPECT_EQ(count("doc_leases"), 1);
  EXPECT_EQ(count("sheet_ops"), 1);
}

TEST_P(FileShares, ListingShowsOwnAndSharedFiles) {
  auto top = notes::CreateNoteFolder("b@x.test", "Top", 0);
  // value_or(0) avoids reading a failed result here; the ASSERT below then stops the test.
  auto sub = notes::CreateNoteFolder("b@x.test", "Sub", top.value_or(0));
  auto other = notes::CreateNoteFolder("b@x.test", "Other", 0);
  auto foreign = notes::CreateNoteFolder("a@x.test", "A's", 0);
  ASSERT_TRUE(top && sub && other && foreign);
  int64_t loose = doc("b@x.test", "loose");
  int64_t in_top = doc("b@x.test", "in top", "doc", *top);
  int64_t in_sub = doc("b@x.test", "in sub", "sheet", *sub);
  int64_t ro = doc("a@x.test", "shared ro");
  int64_t rw = doc("a@x.test", "shared rw", "doc", *foreign);
  // Never shared, so this file must be missing from every listing for b.
  doc("a@x.test", "private");
  ASSERT_TRUE(SetFileShares("a@x.test", ro, {{0, "b@x.test", false}}));
  ASSERT_TRUE(SetFileShares("a@x.test", rw, {{0, "b@x.test", true}, {0, "c@x.test", false}}));
  // Gives b's own file a share as well, so the Shared flag can be checked from the owner's side.
  ASSERT_TRUE(SetFileShares("b@x.test", loose, {{0, "c@x.test", false}}));

  // Collects ids into a set, so order is ignored here and has its own test. It uses EXPECT because
  // gtest's ASSERT macros need a function that returns void.
  auto ids = [&](int64_t folder) {
    std::set<int64_t> out;
    auto r = ListUserFilesWithShares("b@x.test", folder);
    EXPECT_TRUE(r);
    if (r)
      for (const auto& f : *r) out.insert(f.ID);
    return out;
  };
  // Files shared with b appear whatever folder is asked for; the folder only filters b's own
  // files. Both 0 and -1 select those outside any folder, and Top also brings in the file from its
  // subfolder Sub.
  EXPECT_EQ(ids(0), (std::set<int64_t>{loose, ro, rw}));
  EXPECT_EQ(ids(-1), (std::set<int64_t>{loose, ro, rw}));
  EXPECT_EQ(ids(*top), (std::set<int64_t>{in_top, in_sub, ro, rw}));
  EXPECT_EQ(ids(*sub), (std::set<int64_t>{in_sub, ro, rw}));
  EXPECT_EQ(ids(*other), (std::set<int64_t>{ro, rw}));
  EXPECT_EQ(ids(*foreign), (std::set<int64_t>{ro, rw}));

  auto list = ListUserFilesWithShares("b@x.test", 0);
  ASSERT_TRUE(list);
  for (const auto& f : *list) {
    EXPECT_EQ(f.Body, "");
    EXPECT_EQ(f.StoragePath, "");
    if (f.ID == loose) { EXPECT_TRUE(f.IsOwner && f.Shared && f.CanEdit); }
    if (f.ID == ro) { EXPECT_TRUE(!f.IsOwner && f.Shared && !f.CanEdit); }
    // A shared file keeps the folder id its owner gave it, even though that folder is not the
    // viewer's.
    if (f.ID == rw) { EXPECT_TRUE(!f.IsOwner && f.Shared && f.CanEdit && f.FolderID == *foreign); }
  }
}

TEST_P(FileShares, ListingOrdersNewestFirstThenById) {
  int64_t a = doc("a@x.test", "a"), b = doc("a@x.test", "b"), c = doc("a@x.test", "c");
  const Time same = Time::from_unix(1700000000);
  // Without a WHERE clause all three files get the same time, which forces the tie. Then a moves
  // 100 seconds ahead and must come first although it was created first, while c precedes b
  // because equal times fall back to the higher id.
  ASSERT_TRUE(pool().exec("UPDATE user_files SET updated_at = ?", {same}));
  ASSERT_TRUE(pool().exec("UPDATE user_files SET updated_at = ? WHERE id = ?", {Time::from_unix(1700000100), a}));
  auto list = ListUserFilesWithShares("a@x.test", 0);
  ASSERT_TRUE(list);
  std::vector<int64_t> got;
  for (const auto& f : *list) got.push_back(f.ID);
  EXPECT_EQ(got, (std::vector<int64_t>{a, c, b}));
}

MQ_DB_ENGINES(FileShares);

}  // namespace
}  // namespace mq::files
