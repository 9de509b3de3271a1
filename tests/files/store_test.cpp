// The user-files store on both engines: the upload name rule, stored
// content on disk, documents, and the changing operations.
#include <gtest/gtest.h>

#include <fstream>

#include "core/crypto.h"
#include "core/files.h"
#include "files/files_fixture.h"
#include "notes/folders.h"

namespace mq::files {
namespace {

using testing::FilesTest;

// Only a dot in the last path part counts, with either slash as separator. The extension is
// lowercased, and 32 characters still fit while 40 leave the whole string as the name. A leading
// dot is special: ".profile" keeps its full name and also yields the extension "profile".
TEST(UploadNameRule, SplitsTheLastExtension) {
  struct Case {
    std::string in, name, ext;
  } cases[] = {
      {"Report.PDF", "Report", "pdf"},
      {"archive.tar.gz", "archive.tar", "gz"},
      {"README", "README", ""},
      {".profile", ".profile", "profile"},
      {"dir.d/file", "dir.d/file", ""},
      {"dir.d\\file", "dir.d\\file", ""},
      {"x." + std::string(40, 'a'), "x." + std::string(40, 'a'), ""},
      {"x." + std::string(32, 'B'), "x", std::string(32, 'b')},
  };
  for (const auto& c : cases) EXPECT_EQ(splitUploadName(c.in), (UploadName{c.name, c.ext})) << c.in;
}

class UserFileStore : public FilesTest {};

TEST_P(UserFileStore, UploadsStoreRowsAndOneFilePerContent) {
  const std::string bytes = "hello world";
  // The name on disk is the content's SHA-256 in hex plus the stored extension. With the same
  // bytes in all seven uploads, a.txt and b.TXT meet in one file, and README and the overlong
  // extension meet in the bare hash. That makes seven rows but five files.
  const std::string hash = crypto::sha256_hex(bytes);
  struct Case {
    std::string filename, name, ext, disk;
  } cases[] = {
      {"Report.PDF", "Report", "pdf", hash + ".pdf"},
      {"archive.tar.gz", "archive.tar", "gz", hash + ".gz"},
      {"README", "README", "", hash},
      {".profile", ".profile", "profile", hash + ".profile"},
      {"a.txt", "a", "txt", hash + ".txt"},
      {"b.TXT", "b", "txt", hash + ".txt"},
      {"long." + std::string(40, 'e'), "long." + std::string(40, 'e'), "", hash},
  };
  for (const auto& c : cases) {
    int64_t id = upload("a@x.test", c.filename, bytes);
    auto f = GetUserFile("a@x.test", id);
    ASSERT_TRUE(f) << c.filename;
    EXPECT_EQ(f->Name, c.name) << c.filename;
    EXPECT_EQ(f->Ext, c.ext) << c.filename;
    EXPECT_EQ(f->Kind, "file");
    EXPECT_EQ(f->Size, int64_t(bytes.size()));
    EXPECT_EQ(std::filesystem::path(f->StoragePath).filename(), c.disk) << c.filename;
    EXPECT_EQ(f->Body, "");
    EXPECT_EQ(ReadUserFileContent(*f).value_or("<error>"), bytes);
    // Stored files are readable and writable by their owner only, and the folders below are closed
    // to others in the same way.
    EXPECT_EQ(::mq::files::mode_of(f->StoragePath), 0600u);
  }
  EXPECT_EQ(count("user_files"), 7);
  EXPECT_EQ(stored(), (std::set<std::string>{hash + ".pdf", hash + ".gz", hash, hash + ".profile", hash + ".txt"}));
  EXPECT_EQ(::mq::files::mode_of(userFilesDir(cfg)), 0700u);
  EXPECT_EQ(::mq::files::mode_of(cfg.AttachmentDir), 0700u);  // a missing parent made on the way
}

TEST_P(UserFileStore, SpilledUploadIsCopiedFromItsFile) {
  std::string big(300 * 1024, 'x');
  // The letters repeat every 182 bytes, so swapping or repeating 4 KiB blocks during the copy
  // would change the hash, which a plain run of 'x' would hide.
  for (size_t i = 0; i < big.size(); i += 7) big[i] = char('a' + i % 26);
  auto src = dir->path() / "spill";
  ASSERT_TRUE(write_private(src, big));
  // The content argument has two parts, bytes in memory and a path. Here the bytes are empty and
  // the path is set; the other direct uploads do the reverse.
  auto id = CreateUserFileUpload(cfg, "a@x.test", "big.bin", "application/x", 0, {{}, src});
  ASSERT_TRUE(id) << id.error().message();
  auto f = GetUserFile("a@x.test", *id);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->Size, int64_t(big.size()));
  EXPECT_EQ(std::filesystem::path(f->StoragePath).filename(), crypto::sha256_hex(big) + ".bin");
  EXPECT_EQ(ReadUserFileContent(*f).value_or(""), big);
}

TEST_P(UserFileStore, FailedWriteLeavesNothingAndShortFileIsReplaced) {
  const std::string bytes(200 * 1024, 'q');
  const std::string name = crypto::sha256_hex(bytes) + ".bin";
  // The fault is set at half the content's size. The failed upload must leave neither a row nor a
  // partial file in the storage folder.
  setStoreWriteFaultForTest(100 * 1024);
  auto id = CreateUserFileUpload(cfg, "a@x.test", "x.bin", "", 0, {bytes, {}});
  ASSERT_FALSE(id);
  EXPECT_TRUE(id.error().message().starts_with("write file: ")) << id.error().message();
  EXPECT_EQ(count("user_files"), 0);
  EXPECT_TRUE(stored().empty());
  // The fault setting outlives the call, so it has to be cleared before the upload that should
  // succeed.
  setStoreWriteFaultForTest(std::nullopt);

  // A truncated file already under the content's name (an earlier crash).
  ASSERT_TRUE(write_private(userFilesDir(cfg) / name, bytes.substr(0, 10)));
  // A file with the right name is not proof of the right content: the one on disk holds 10 of
  // 204800 bytes. The upload has to replace it, and the single entry in stored() shows that no
  // working file stays behind.
  int64_t ok_id = upload("a@x.test", "x.bin", bytes);
  auto f = GetUserFile("a@x.test", ok_id);
  ASSERT_TRUE(f);
  EXPECT_EQ(ReadUserFileContent(*f).value_or(""), bytes);
  EXPECT_EQ(stored(), std::set<std::string>{name});
}

TEST_P(UserFileStore, StorageFolderThatIsAFileFails) {
  // The parent must exist first, so that a plain file can take the place of the storage folder and
  // make its creation fail.
  ASSERT_TRUE(std::filesystem::create_directories(cfg.AttachmentDir));
  ASSERT_TRUE(write_private(userFilesDir(cfg), "not a folder"));
  auto id = CreateUserFileUpload(cfg, "a@x.test", "a.txt", "", 0, {"abc", {}});
  ASSERT_FALSE(id);
  EXPECT_TRUE(id.error().message().starts_with("create storage dir: ")) << id.error().message();
  EXPECT_EQ(count("user_files"), 0);
}

TEST_P(UserFileStore, MissingContentIsNotFound) {
  int64_t id = upload("a@x.test", "gone.txt", "abc");
  auto f = GetUserFile("a@x.test", id);
  ASSERT_TRUE(f);
  // Removes the content behind the store's back; the row still points to it. The read must report
  // NotFound so that callers can tell this from other failures.
  std::filesystem::remove(f->StoragePath);
  auto r = ReadUserFileContent(*f);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::NotFound);
  // A record without a storage path, as documents have, gets its own message rather than NotFound
  // for a file.
  UserFile d;
  EXPECT_EQ(outcome(ReadUserFileContent(d)), "no stored content");
}

// Names are trimmed before the kind's own extension is cut, so " Budget.zqsheet " becomes
// "Budget". The cut is case-sensitive, which is why "Plan.ZQDOC" stays whole. A blank name falls
// back to a default chosen by kind.
TEST_P(UserFileStore, DocumentNames) {
  struct Case {
    std::string name, kind, want, outcome;
  } cases[] = {
      {"Plan.zqdoc", "doc", "Plan", "ok"},
      {"Plan.ZQDOC", "doc", "Plan.ZQDOC", "ok"},
      {"  ", "doc", "Untitled document", "ok"},
      {"", "sheet", "Untitled sheet", "ok"},
      {" Budget.zqsheet ", "sheet", "Budget", "ok"},
      {"x", "pdf", "", "kind must be doc or sheet"},
  };
  for (const auto& c : cases) {
    auto id = CreateUserFileDoc("a@x.test", c.name, c.kind, "# Body", 0);
    ASSERT_EQ(outcome(id), c.outcome) << c.name;
    // The expected failure has been compared by now and there is no id to look up.
    if (!id) continue;
    auto f = GetUserFileAnyOwner(*id);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->Name, c.want);
    EXPECT_EQ(f->Ext, c.kind == "doc" ? "zqdoc" : "zqsheet");
    EXPECT_EQ(f->ContentType, c.kind == "doc" ? "text/markdown" : "text/csv");
    EXPECT_EQ(f->Body, "# Body");
    // The size of a document is the byte length of its body, 6 for "# Body". The text lives in the
    // row, so there is no storage path.
    EXPECT_EQ(f->Size, 6);
    EXPECT_EQ(f->StoragePath, "");
    EXPECT_EQ(GetUserFileViewer(*id).value_or(UserFile{}).Body, "");
  }
}

TEST_P(UserFileStore, OverlongNamesFitTheirColumns) {
  const std::string longname(600, 'n');
  auto d = CreateUserFileDoc("a@x.test", longname, "doc", "", 0);
  ASSERT_TRUE(d) << d.error().message();
  auto u = CreateUserFileUpload(cfg, "a@x.test", longname + ".txt", std::string(300, 't'), 0, {"z", {}});
  ASSERT_TRUE(u) << u.error().message();
  ASSERT_TRUE(RenameUserFile("a@x.test", *d, longname + "x"));
  // SQLite does not enforce declared column lengths and keeps all 601 characters, the 600 plus the
  // added "x". On the other engine the store must cut names to 512 and content types to 255, so
  // that the statements succeed instead of failing on the column.
  const size_t want = is_sqlite() ? 601 : 512;
  EXPECT_EQ(GetUserFileAnyOwner(*d).value_or(UserFile{}).Name.size(), want);
  auto f = GetUserFileAnyOwner(*u).value_or(UserFile{});
  EXPECT_EQ(f.Name.size(), is_sqlite() ? 600u : 512u);
  EXPECT_EQ(f.ContentType.size(), is_sqlite() ? 300u : 255u);
}

TEST_P(UserFileStore, ChangesAndTheirErrors) {
  auto folder = notes::CreateNoteFolder("a@x.test", "Work", 0);
  auto foreign = notes::CreateNoteFolder("b@x.test", "Theirs", 0);
  ASSERT_TRUE(folder && foreign);
  int64_t up = upload("a@x.test", "u.txt", "u");
  int64_t d = doc("a@x.test", "Doc");

  // Only documents have an editable body. For an upload the update reports not found and leaves
  // its size at 1.
  EXPECT_EQ(outcome(UpdateUserFileDocAnyOwner(up, "new")), kFileNotFound);
  EXPECT_EQ(GetUserFile("a@x.test", up)->Size, 1);
  EXPECT_EQ(outcome(UpdateUserFileDocAnyOwner(d, "new body")), "ok");
  // A database may report zero changed rows when an update writes equal values, and that must not
  // be taken for a missing file.
  EXPECT_EQ(outcome(UpdateUserFileDocAnyOwner(d, "new body")), "ok");  // the same values again
  EXPECT_EQ(GetUserFile("a@x.test", d)->Body, "new body");

  EXPECT_EQ(outcome(RenameUserFile("a@x.test", d, " Doc ")), "ok");  // the stored name
  EXPECT_EQ(outcome(RenameUserFile("a@x.test", d, "   ")), "name required");
  // Another account gets the same answer as for a file that does not exist, so the reply does not
  // reveal that it does. The owner is matched without regard to letter case.
  EXPECT_EQ(outcome(RenameUserFile("b@x.test", d, "Mine")), kFileNotFound);
  EXPECT_EQ(outcome(RenameUserFile("A@X.test", d, "Renamed")), "ok");
  EXPECT_EQ(GetUserFile("a@x.test", d)->Name, "Renamed");

  // The target folder must belong to the file's owner; an existing folder of someone else counts
  // as not found.
  EXPECT_EQ(outcome(SetUserFileFolder("a@x.test", d, *foreign)), "folder not found");
  EXPECT_EQ(outcome(SetUserFileFolder("a@x.test", d, *folder)), "ok");
  EXPECT_EQ(outcome(SetUserFileFolder("a@x.test", d, *folder)), "ok");
  EXPECT_EQ(GetUserFile("a@x.test", d)->FolderID, *folder);
  // Folder 0 means no folder and is stored as NULL, which the query below checks in the row
  // itself.
  EXPECT_EQ(outcome(SetUserFileFolder("a@x.test", d, 0)), "ok");
  auto null = pool().query_row("SELECT COUNT(*) FROM user_files WHERE id = ? AND folder_id IS NULL", {d});
  EXPECT_EQ(null->int64(0), 1);
  EXPECT_EQ(outcome(SetUserFileFolder("a@x.test", 999999, 0)), kFileNotFound);

  EXPECT_EQ(outcome(DeleteUserFile("b@x.test", up)), kFileNotFound);
  // The path has to be read before the delete, because the row that holds it is gone afterwards.
  auto f = GetUserFile("a@x.test", up);
  ASSERT_TRUE(f);
  EXPECT_EQ(outcome(DeleteUserFile("a@x.test", up)), "ok");
  EXPECT_EQ(outcome(GetUserFile("a@x.test", up)), kFileNotFound);
  // Deleting removes the row only. Rows with equal content and extension share one file on disk,
  // so another row may still need it.
  EXPECT_TRUE(std::filesystem::exists(f->StoragePath));
}

TEST_P(UserFileStore, JsonLeavesOutEmptyBodyAndStoragePath) {
  UserFile f;
  f.ID = 3;
  f.Email = "a@x.test";
  f.Name = "n";
  f.Kind = "file";
  // Set on purpose, to show that the path stays out of the JSON even when there is one.
  f.StoragePath = "/secret/path";
  json::Value j;
  to_json(j, f);
  // Comparing the whole text also fixes the key order and the year 1 form of an unset time. An
  // empty body has no key at all, and it appears once the body is filled.
  EXPECT_EQ(json::dump(j),
            R"({"id":3,"email":"a@x.test","name":"n","ext":"","kind":"file","size":0,"content_type":"",)"
            R"("folder_id":0,"is_owner":false,"shared":false,"can_edit":false,)"
            R"("created_at":"0001-01-01T00:00:00Z","updated_at":"0001-01-01T00:00:00Z"})");
  f.Body = "b";
  to_json(j, f);
  EXPECT_NE(json::dump(j).find(R"("body":"b")"), std::string::npos);
}

MQ_DB_ENGINES(UserFileStore);

}  // namespace
}  // namespace mq::files
