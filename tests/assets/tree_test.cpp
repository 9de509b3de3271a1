// The compiled asset tree, the on-disk tree with its confinement, and the
// asset version.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "assets/assets.h"
#include "core/crypto.h"
#include "support/services.h"

namespace fs = std::filesystem;
using mq::assets::DirTree;
using mq::assets::TreeVersion;

namespace {

// Writing to an existing path replaces its contents, and the stream is closed on return, so a
// version taken right afterwards covers all the bytes.
void put_file(const fs::path& p, std::string_view data) {
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
}

// A fatal assertion cannot be used in a function that returns a value, so a failure is recorded
// here and the result is null.
std::shared_ptr<const mq::assets::Tree> dir_tree(const fs::path& p) {
  auto t = DirTree(p);
  EXPECT_TRUE(t.has_value()) << (t ? "" : t.error().message());
  return t ? *t : nullptr;
}

// Every file of a tree in walk order.
void files_of(const mq::assets::Tree& tree, const std::string& dir, std::vector<std::string>& out) {
  auto entries = tree.list(dir);
  // This leaves only the current call; the callers further up go on with their remaining entries.
  ASSERT_TRUE(entries.has_value()) << dir;
  for (const auto& e : *entries) {
    // At the top no slash is put in front, because a tree refuses paths that start with one.
    std::string rel = dir.empty() ? e.name : dir + "/" + e.name;
    if (e.is_dir) {
      // Entered at the folder's place in the listing, so its files come before later entries of
      // the parent.
      files_of(tree, rel, out);
    } else {
      out.push_back(rel);
    }
  }
}

// Changes the working folder for one test and restores it.
class InFolder {
 public:
  // The old folder is taken in the initializer, before the body switches; the other way round the
  // destructor would restore the wrong one. The working folder is shared by the whole process.
  explicit InFolder(const fs::path& p) : old_(fs::current_path()) { fs::current_path(p); }
  ~InFolder() { fs::current_path(old_); }

 private:
  fs::path old_;
};

}  // namespace

TEST(CompiledTree, HoldsTheStaticFolderByteForByte) {
  auto all = mq::assets::All();
  std::vector<std::string> files;
  files_of(*all, "", files);
  std::set<std::string> names(files.begin(), files.end());
  for (const char* must : {"favicon.svg", "notes-favicon.svg", "css/app.css", "css/tailwind-source.css",
                           "css/tailwind.css", "js/htmx.min.js", "js/marked.min.js", "sounds/ping.wav",
                           "vendor/zudirazav/index.html", "vendor/zudirazav/harness.html"}) {
    EXPECT_TRUE(names.count(must)) << must;
  }
  // Offsets and sizes of the packed index: each file equals its source.
  fs::path src = fs::path(MQ_SOURCE_DIR) / "web" / "static";
  for (const auto& f : files) {
    auto data = all->read(f);
    ASSERT_TRUE(data.has_value()) << f;
    // The bytes are compared only for files that the source folder has. The size check below runs
    // for each listed file.
    if (fs::exists(src / f)) {
      EXPECT_EQ(data->data(), mq::test::read_file(src / f)) << f;
    }
    auto st = all->stat(f);
    ASSERT_TRUE(st.has_value());
    EXPECT_EQ(st->size, data->data().size());
    // Files built into the program carry no time, unlike those on disk.
    EXPECT_FALSE(st->mod_time.has_value());
  }
}

TEST(CompiledTree, RefusesPathsThatAreNotCleanAndReportsMissingOnes) {
  auto all = mq::assets::All();
  // Paths are refused, not repaired: "css/../css/app.css" would lead to an existing file and is
  // still Invalid. That differs from NotFound, which is kept for clean paths without an entry.
  for (const char* bad : {"../css/app.css", "css/../css/app.css", "/css/app.css", "css//app.css", "./css/app.css",
                          "css/"}) {
    auto r = all->read(bad);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_TRUE(r.error().is(mq::ErrorKind::Invalid)) << bad;
  }
  auto missing = all->read("css/none.css");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().is(mq::ErrorKind::NotFound));
  // A folder is a folder, not a file; a file has no entries.
  auto css = all->stat("css");
  ASSERT_TRUE(css.has_value());
  EXPECT_TRUE(css->is_dir);
  // The name exists in both cases, but as the other kind, so read and list each fail.
  EXPECT_FALSE(all->read("css").has_value());
  EXPECT_FALSE(all->list("css/app.css").has_value());
}

TEST(CompiledTree, VendoredBundleIsRootedAtItsFolder) {
  auto z = mq::assets::VendoredZudirazav();
  auto entries = z->list("");
  ASSERT_TRUE(entries.has_value());
  std::vector<std::string> names;
  for (const auto& e : *entries) names.push_back(e.name);
  for (const char* must : {"index.html", "harness.html", "zudirazav.js", "zudirazav.wasm", "favicon.ico"}) {
    EXPECT_NE(std::find(names.begin(), names.end(), must), names.end()) << must;
  }
  // The same file reached through both roots must give the same bytes.
  EXPECT_EQ(z->read("index.html")->data(), mq::assets::All()->read("vendor/zudirazav/index.html")->data());
  // Counted from the bundle's folder, this would name a real file of the full tree. The next line
  // tries that file's full path, which means nothing below the new root.
  EXPECT_FALSE(z->read("../../css/app.css").has_value());
  EXPECT_FALSE(z->read("css/app.css").has_value());
}

TEST(CompiledTree, TailwindSetMatchesTheTreeCopy) {
  std::string css = mq::assets::TailwindCSS();
  EXPECT_FALSE(css.empty());
  EXPECT_EQ(css, mq::assets::All()->read("css/tailwind.css")->data());
}

// The version is the first 16 hex digits of SHA-256 over path + bytes of
// each file in walk order; folders are walked when reached by name, so
// "css/app.css" comes before "css.x" although "/" sorts after ".".
TEST(AssetVersion, HashesPathsAndBytesInWalkOrder) {
  mq::test::TempDir dir;
  put_file(dir / "css.x", "X");
  put_file(dir / "css/app.css", "body{}");
  put_file(dir / "B.txt", "upper");
  put_file(dir / "a.txt", "");
  fs::create_directories(dir / "empty");
  // Names are ordered by byte value, so "B.txt" comes before "a.txt". The empty file adds its path
  // alone, the empty folder nothing, and no separator stands between path and bytes.
  std::string fed = std::string("B.txtupper") + "a.txt" + "css/app.cssbody{}" + "css.xX";
  std::string want = mq::crypto::sha256_hex(fed).substr(0, 16);
  auto tree = dir_tree(dir.path());
  EXPECT_EQ(TreeVersion(*tree), want);
  EXPECT_EQ(TreeVersion(*tree), want) << "stable across calls";
}

TEST(AssetVersion, ChangesForAByteARenameAndAnAddedEmptyFile) {
  mq::test::TempDir dir;
  put_file(dir / "js/app.js", "let a = 1;\n");
  put_file(dir / "favicon.svg", "<svg/>");
  auto tree = dir_tree(dir.path());
  const std::string base = TreeVersion(*tree);
  ASSERT_EQ(base.size(), 16u);
  EXPECT_EQ(base.find_first_not_of("0123456789abcdef"), std::string::npos);

  // The new text has the same length, so only reading the bytes can reveal the change.
  put_file(dir / "js/app.js", "let a = 2;\n");
  std::string changed = TreeVersion(*tree);
  EXPECT_NE(changed, base);
  put_file(dir / "js/app.js", "let a = 1;\n");
  // The file was written anew, so its time may have moved; the time is not part of the hash.
  EXPECT_EQ(TreeVersion(*tree), base) << "same bytes, same version";

  // No byte of the contents changes here, only the path that is hashed. The rename is undone
  // afterwards so that the next step starts from the base state again.
  fs::rename(dir / "js/app.js", dir / "js/main.js");
  std::string renamed = TreeVersion(*tree);
  EXPECT_NE(renamed, base);
  fs::rename(dir / "js/main.js", dir / "js/app.js");

  put_file(dir / "js/zz-empty.js", "");
  // With no bytes to add, the new path alone has to change the hash.
  EXPECT_NE(TreeVersion(*tree), base);
  fs::remove(dir / "js/zz-empty.js");

  fs::create_directories(dir / "js/empty-folder");
  EXPECT_EQ(TreeVersion(*tree), base) << "a folder with no files contributes nothing";
}

TEST(AssetVersion, SameFilesOnDiskAndCompiledGiveTheSameVersion) {
  // Copy the compiled tree to disk: the two must hash alike.
  mq::test::TempDir dir;
  auto all = mq::assets::All();
  std::vector<std::string> files;
  files_of(*all, "", files);
  for (const auto& f : files) put_file(dir / f, all->read(f)->data());
  // This holds only while both kinds of tree list their entries in the same order, and while
  // neither sizes nor times enter the hash.
  EXPECT_EQ(TreeVersion(*dir_tree(dir.path())), TreeVersion(*all));
}

namespace {
// A tree whose second file cannot be read.
class FailingTree : public mq::assets::Tree {
 public:
  // Fails for each path, so the walk has to get by with list and read.
  mq::Result<mq::assets::EntryInfo> stat(std::string_view) const override {
    return mq::fail("unused", mq::ErrorKind::NotFound);
  }
  mq::Result<std::vector<mq::assets::EntryInfo>> list(std::string_view dir) const override {
    if (!dir.empty()) return mq::fail("no folders");
    // Three files at the top level. The third can be read, which makes it show up in the hash if
    // the walk goes on after the failure.
    return std::vector<mq::assets::EntryInfo>{{"a", false, false, 1, {}}, {"b", false, false, 1, {}}, {"c", false, false, 1, {}}};
  }
  mq::Result<mq::assets::FileData> read(std::string_view path) const override {
    if (path == "b") return mq::fail("read b: input/output error");
    return mq::assets::FileData::owned(std::string(path) == "a" ? "A" : "C");
  }
};
}  // namespace

TEST(AssetVersion, AReadErrorEndsTheWalkWithWhatWasFed) {
  FailingTree tree;
  // "a" and its bytes, then the path "b" (fed before its bytes were read).
  EXPECT_EQ(TreeVersion(tree), mq::crypto::sha256_hex("aAb").substr(0, 16));
}

TEST(DiskTree, LinksStayInsideTheFolder) {
  mq::test::TempDir dir;
  put_file(dir / "outside/secret.txt", "secret");
  put_file(dir / "static/real.txt", "real");
  // Two links lead out, one to a file and one to a folder. The next two stay inside, and "loop"
  // points to the served folder itself, so following it would never end.
  fs::create_symlink(dir / "outside/secret.txt", dir / "static/leak.txt");
  fs::create_directory_symlink(dir / "outside", dir / "static/leakdir");
  fs::create_symlink("real.txt", dir / "static/alias.txt");
  fs::create_directory_symlink(".", dir / "static/loop");
  auto tree = dir_tree(dir / "static");

  EXPECT_FALSE(tree->read("leak.txt").has_value());
  EXPECT_FALSE(tree->read("leakdir/secret.txt").has_value());
  // Already the folder link itself is refused, not just the files behind it.
  EXPECT_FALSE(tree->stat("leakdir").has_value());
  EXPECT_EQ(tree->read("alias.txt")->data(), "real");

  auto entries = tree->list("");
  ASSERT_TRUE(entries.has_value());
  std::vector<std::string> names;
  for (const auto& e : *entries) names.push_back(e.name);
  // Links leading out are left out of the listing, while "loop" is listed because its target lies
  // inside.
  EXPECT_EQ(names, (std::vector<std::string>{"alias.txt", "loop", "real.txt"}));

  // The looping link is not entered by the walk; links out are not seen.
  EXPECT_EQ(TreeVersion(*tree), mq::crypto::sha256_hex("alias.txtrealreal.txtreal").substr(0, 16));
}

TEST(CurrentTree, TheWorkingFolderOverridesTheCompiledTreeWhole) {
  mq::test::TempDir dir;
  {
    // The inner block puts the old working folder back before the override is created.
    InFolder in(dir.path());
    EXPECT_EQ(mq::assets::AssetVersion(), TreeVersion(*mq::assets::All())) << "no folder: compiled tree";
  }
  put_file(dir / "web/static/only.txt", "disk");
  // Declared after the temporary folder, so it is destroyed first and the process has left that
  // folder by the time it goes away.
  InFolder in(dir.path());
  auto tree = mq::assets::CurrentTree();
  EXPECT_EQ(tree->read("only.txt")->data(), "disk");
  EXPECT_FALSE(tree->read("css/app.css").has_value()) << "no merging with the compiled tree";
  EXPECT_EQ(mq::assets::AssetVersion(), mq::crypto::sha256_hex("only.txtdisk").substr(0, 16));
  // Grows from four bytes to five, so the change is seen even if the file's time did not move.
  put_file(dir / "web/static/only.txt", "disk2");
  EXPECT_EQ(mq::assets::AssetVersion(), mq::crypto::sha256_hex("only.txtdisk2").substr(0, 16))
      << "a file of another size is hashed again";
}

// The folder's bytes are hashed again only when a file's size or time, or the
// set of files, changed: a rewrite that keeps both is not seen (the price of
// not reading a large folder at every page).
TEST(CurrentTree, TheFolderIsHashedAgainOnlyWhenASizeOrTimeChanged) {
  mq::test::TempDir dir;
  put_file(dir / "web/static/a.txt", "one");
  put_file(dir / "web/static/sub/b.txt", "two");
  InFolder in(dir.path());
  const std::string first = mq::assets::AssetVersion();
  EXPECT_EQ(first, mq::crypto::sha256_hex("a.txtonesub/b.txttwo").substr(0, 16));

  const auto file = dir / "web/static/sub/b.txt";
  // Taken before the rewrite, which sets a new time; putting it back leaves the contents as the
  // only difference.
  const auto when = std::filesystem::last_write_time(file);
  put_file(file, "TWO");
  std::filesystem::last_write_time(file, when);
  EXPECT_EQ(mq::assets::AssetVersion(), first) << "same size and time: the earlier hash is kept";

  // A full second is a step that coarse file times can show too. The hash now also picks up the
  // "TWO" written earlier.
  std::filesystem::last_write_time(file, when + std::chrono::seconds(1));
  EXPECT_EQ(mq::assets::AssetVersion(), mq::crypto::sha256_hex("a.txtonesub/b.txtTWO").substr(0, 16)) << "new time";

  put_file(dir / "web/static/c.txt", "");
  // "c.txt" sorts before the folder "sub", so its path lands between the two older files.
  EXPECT_EQ(mq::assets::AssetVersion(), mq::crypto::sha256_hex("a.txtonec.txtsub/b.txtTWO").substr(0, 16))
      << "a new empty file";
  std::filesystem::remove(dir / "web/static/c.txt");
  // No remaining file has changed here, so the removal itself has to be noticed. The value is that
  // of two steps before.
  EXPECT_EQ(mq::assets::AssetVersion(), mq::crypto::sha256_hex("a.txtonesub/b.txtTWO").substr(0, 16))
      << "a removed file";
}
