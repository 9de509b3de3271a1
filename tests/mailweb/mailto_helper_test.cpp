// The mailto helper download over folders built here: both archives read
// back with libzip (and the DOS time fields from the raw headers), the
// replies' headers, and the refusals.
#include "mailweb/mailto_helper.h"

#include <gtest/gtest.h>
#include <zip.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/os.h"
#include "support/services.h"

namespace mq::mailweb {
namespace {

namespace fs = std::filesystem;

// The stream is a temporary, so it is flushed and closed at the end of the statement and the file
// is complete before a test asks for a download. Binary mode keeps "\r\n" exactly as given.
void write(const fs::path& p, const std::string& data) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << data;
}

// Puts two bytes together low byte first, as zip headers store them: 0x50 0x4b gives 0x4b50. The
// casts through unsigned char keep bytes from 0x80 up from being sign-extended into the high half.
// There is no bounds check, so `at + 1` must lie inside `b`.
uint16_t u16(const std::string& b, size_t at) {
  return static_cast<uint16_t>(static_cast<unsigned char>(b[at]) | (static_cast<unsigned char>(b[at + 1]) << 8));
}
// Low half first again: 50 4b 05 06 gives 0x4b50 | 0x0605 << 16 = 0x06054b50. The high half is
// widened before the shift so that its top bit cannot land in a signed int.
uint32_t u32(const std::string& b, size_t at) { return u16(b, at) | (uint32_t{u16(b, at + 2)} << 16); }

struct Entry {
  std::string name;
  std::string data;
  uint16_t method = 0;
  time_t mtime = 0;
  uint8_t opsys = 0;
  uint32_t attributes = 0;
  uint32_t dos_time = 0;  // time | date << 16, from the central and local headers
  // Set when the local header has its signature and the same time and date as the central one, so
  // a check of dos_time covers both copies.
  bool local_matches = false;
  size_t extra = 0;  // extra-field bytes (where a time could also hide), central and local
};

// Every entry in archive order, read with libzip, plus the DOS time fields
// that libzip only hands out converted.
std::vector<Entry> ReadZip(const std::string& bytes) {
  std::vector<Entry> out;
  zip_error_t err;
  zip_error_init(&err);
  // The 0 tells libzip not to free the buffer. It reads straight from `bytes`, which therefore has
  // to outlive the archive handle.
  zip_source_t* src = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &err);
  EXPECT_NE(src, nullptr);
  // ZIP_CHECKCONS adds libzip's stricter consistency checks, so headers that contradict each other
  // fail here instead of being tolerated.
  zip_t* za = zip_open_from_source(src, ZIP_RDONLY | ZIP_CHECKCONS, &err);
  EXPECT_NE(za, nullptr) << zip_error_strerror(&err);
  zip_error_fini(&err);
  if (za == nullptr) {
    // A successful open hands the source over to the archive; after a failed one it still belongs
    // to the caller and must be freed here.
    zip_source_free(src);
    return out;
  }
  const zip_int64_t n = zip_get_num_entries(za, 0);
  for (zip_int64_t i = 0; i < n; ++i) {
    Entry e;
    zip_stat_t st;
    zip_stat_index(za, static_cast<zip_uint64_t>(i), 0, &st);
    e.name = st.name;
    e.method = st.comp_method;
    e.mtime = st.mtime;
    zip_file_get_external_attributes(za, static_cast<zip_uint64_t>(i), 0, &e.opsys, &e.attributes);
    zip_file_t* f = zip_fopen_index(za, static_cast<zip_uint64_t>(i), 0);
    EXPECT_NE(f, nullptr);
    // The buffer gets its full size first because zip_fread writes into it directly. An empty
    // entry skips the read and keeps an empty string.
    e.data.resize(st.size);
    if (st.size > 0) {
      EXPECT_EQ(zip_fread(f, e.data.data(), st.size), static_cast<zip_int64_t>(st.size));
    }
    zip_fclose(f);
    out.push_back(std::move(e));
  }
  // Closes the archive without writing anything and releases the source with it. Names and data
  // were copied into `out`, so nothing there points into libzip memory.
  zip_discard(za);

  // The central directory (no archive comment) and each local header.
  const size_t end = bytes.size() - 22;
  EXPECT_EQ(u32(bytes, end), 0x06054b50u);
  // The end record is 22 bytes when it carries no comment, and its offset 16 holds the start of
  // the central directory.
  size_t at = u32(bytes, end + 16);
  // libzip numbers entries in central directory order, so walking the records alongside `out`
  // pairs each one with its own entry.
  for (auto& e : out) {
    EXPECT_EQ(u32(bytes, at), 0x02014b50u);
    // Time sits at offset 12 and date at 14, so one 32-bit read takes both, with the date in the
    // upper half.
    e.dos_time = u32(bytes, at + 12);
    const size_t local = u32(bytes, at + 42);
    // The same two fields are at offset 10 in a local header, which has a shorter fixed part.
    e.local_matches = u32(bytes, local) == 0x04034b50u && u32(bytes, local + 10) == e.dos_time;
    e.extra = u16(bytes, at + 30) + u16(bytes, local + 28);
    // A record is 46 fixed bytes plus name, extra field and comment. For "install.bat" with
    // neither of the last two, the step is 46 + 11 = 57.
    at += 46 + u16(bytes, at + 28) + u16(bytes, at + 30) + u16(bytes, at + 32);
  }
  return out;
}

// Working folder and environment variables belong to the whole process, so each test starts from a
// fresh folder and puts both back afterwards. Tests of this fixture cannot run side by side in one
// process.
class MailtoHelper : public ::testing::Test {
 protected:
  void SetUp() override {
    old_cwd_ = fs::current_path();
    fs::current_path(cwd_.path());
    set("MAILQUILL_MAILTO_HELPER_DIR", "");
    set("MAILQUILL_MAILTO_HELPER_APP", "");
  }
  void TearDown() override {
    // Leaves the temporary folder before the members are destroyed; otherwise cwd_ would be
    // removed while it is still the current folder.
    fs::current_path(old_cwd_);
    set("MAILQUILL_MAILTO_HELPER_DIR", "");
    set("MAILQUILL_MAILTO_HELPER_APP", "");
  }
  // ASSERT_TRUE needs a function returning void, and its failure leaves only this helper: the
  // calling test is marked failed but runs on.
  static void set(const char* name, const std::string& value) { ASSERT_TRUE(os::set_env(name, value)); }

  // Calls the handler directly, without server or routing, so only the query part of `target`
  // selects the bundle.
  http::Response download(const std::string& target) {
    http::Request req;
    req.set_method("GET");
    req.set_target(target);
    http::Response res;
    MailtoHelperHandler{}.Download(req, res);
    return res;
  }

  test::TempDir cwd_;  // the working folder during a test
  test::TempDir files_;
  fs::path old_cwd_;
};

TEST_F(MailtoHelper, WindowsArchiveHoldsTheFolderFilesFlatWithoutTimeOrMode) {
  const fs::path dir = files_ / "win";
  write(dir / "install.bat", "@echo off\r\n");
  write(dir / "MailQuillMailto.exe", std::string(5000, 'x'));
  write(dir / "a-readme.txt", "read me");
  write(dir / "sub" / "inner.txt", "left out");
  // A mode that is clearly not zero, so the attributes of 0 checked below show that it was dropped
  // and not merely absent.
  fs::permissions(dir / "install.bat", fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
  set("MAILQUILL_MAILTO_HELPER_DIR", dir.string());

  auto res = download("/api/mailto-helper/download?os=windows");
  ASSERT_EQ(res.status(), 200) << res.body();
  EXPECT_EQ(res.header("Content-Type"), "application/zip");
  EXPECT_EQ(res.header("Content-Disposition"), R"(attachment; filename="MailQuill Mailto Helper (Windows).zip")");
  EXPECT_EQ(res.header("Content-Length"), std::to_string(res.body().size()));

  auto entries = ReadZip(res.body());
  std::vector<std::string> names;
  for (const auto& e : entries) names.push_back(e.name);
  // The order is by byte value, not alphabetical: "M" (0x4d) comes before "a" (0x61). The file in
  // "sub" is missing because subfolders are not entered.
  EXPECT_EQ(names, (std::vector<std::string>{"MailQuillMailto.exe", "a-readme.txt", "install.bat"}));
  for (const auto& e : entries) {
    SCOPED_TRACE(e.name);
    EXPECT_EQ(e.method, ZIP_CM_DEFLATE);
    EXPECT_EQ(e.attributes, 0u);
    EXPECT_EQ(e.dos_time, 0u);
    EXPECT_TRUE(e.local_matches);
    EXPECT_EQ(e.extra, 0u);
  }
  // The name comparison above does not stop the test, so the count is asserted before entries are
  // indexed.
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].data, std::string(5000, 'x'));
  EXPECT_EQ(entries[2].data, "@echo off\r\n");
}

TEST_F(MailtoHelper, WindowsEmptyFolderAndUnreadableFile) {
  const fs::path dir = files_ / "win";
  fs::create_directories(dir);
  set("MAILQUILL_MAILTO_HELPER_DIR", dir.string());
  auto res = download("/api/mailto-helper/download?os=windows");
  ASSERT_EQ(res.status(), 200);
  // A folder that exists but holds nothing is not an error: the reply is a valid archive with no
  // entries.
  EXPECT_TRUE(ReadZip(res.body()).empty());
  EXPECT_EQ(res.header("Content-Length"), std::to_string(res.body().size()));

  write(dir / "ok.txt", "fine");
  // The link's target is never created, so opening it fails even for root, which could still read
  // a file whose read bits were cleared.
  fs::create_symlink(dir / "gone.txt", dir / "link.txt");
  res = download("/api/mailto-helper/download?os=windows");
  // One unreadable file fails the whole download, although ok.txt could be read; no partial
  // archive goes out.
  EXPECT_EQ(res.status(), 500);
  EXPECT_EQ(res.header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(res.body(), "{\"error\":\"windows helper bundle not readable\"}\n");
}

TEST_F(MailtoHelper, MacArchiveKeepsTreeTimeAndModeUnderTheAppName) {
  const fs::path app = files_ / "Some Other Name";
  write(app / "Contents" / "Info.plist", "<plist/>");
  write(app / "Contents" / "MacOS" / "helper", std::string(3000, 'h'));
  write(app / "Contents" / "Resources" / "icon.icns", "icon");
  // A folder without files gets no entry of its own, as the list of names below shows.
  fs::create_directories(app / "Contents" / "Empty");
  fs::permissions(app / "Contents" / "MacOS" / "helper", fs::perms(0755));
  fs::permissions(app / "Contents" / "Info.plist", fs::perms(0644));
  const auto when = std::chrono::sys_seconds(std::chrono::seconds(1700000001));  // odd: DOS keeps 2 s steps
  fs::last_write_time(app / "Contents" / "MacOS" / "helper",
                      std::chrono::file_clock::from_sys(when));
  set("MAILQUILL_MAILTO_HELPER_APP", app.string());

  // Any os but exactly "windows" gets the macOS bundle.
  for (const std::string q : {"?os=macos", "?os=Windows", ""}) {
    SCOPED_TRACE(q);
    auto res = download("/api/mailto-helper/download" + q);
    ASSERT_EQ(res.status(), 200) << res.body();
    EXPECT_EQ(res.header("Content-Type"), "application/zip");
    EXPECT_EQ(res.header("Content-Disposition"), R"(attachment; filename="MailQuill Mailto Helper.app.zip")");
    EXPECT_EQ(res.header("Content-Length"), std::to_string(res.body().size()));
    auto entries = ReadZip(res.body());
    std::vector<std::string> names;
    for (const auto& e : entries) names.push_back(e.name);
    // The folder on disk is called "Some Other Name", yet each path starts with the fixed app
    // name: only the part below the bundle folder is taken from disk.
    EXPECT_EQ(names, (std::vector<std::string>{"MailQuill Mailto Helper.app/Contents/Info.plist",
                                               "MailQuill Mailto Helper.app/Contents/MacOS/helper",
                                               "MailQuill Mailto Helper.app/Contents/Resources/icon.icns"}));
    ASSERT_EQ(entries.size(), 3u);
    for (const auto& e : entries) {
      EXPECT_EQ(e.method, ZIP_CM_DEFLATE) << e.name;
      EXPECT_EQ(e.opsys, ZIP_OPSYS_UNIX) << e.name;
    }
    // For Unix entries the upper 16 bits hold the file mode. The mask drops the file type, so
    // 0100755 becomes 0755.
    EXPECT_EQ((entries[0].attributes >> 16) & 07777, 0644u);
    EXPECT_EQ((entries[1].attributes >> 16) & 07777, 0755u);
    EXPECT_EQ(entries[1].data.size(), 3000u);
    // The odd second cannot be stored, so rounding down to 1700000000 or up to 1700000002 are both
    // accepted.
    EXPECT_LE(std::abs(static_cast<long long>(entries[1].mtime) - 1700000001LL), 1);
  }
}

TEST_F(MailtoHelper, MissingBundlesAnswer404FromTheWorkingFolderDefaults) {
  // Nothing in the working folder and the variables empty: both refused.
  auto win = download("/api/mailto-helper/download?os=windows");
  EXPECT_EQ(win.status(), 404);
  EXPECT_EQ(win.body(), "{\"error\":\"windows helper bundle not found\"}\n");
  auto mac = download("/api/mailto-helper/download?os=macos");
  EXPECT_EQ(mac.status(), 404);
  EXPECT_EQ(mac.body(), "{\"error\":\"helper bundle not found\"}\n");

  // The defaults are read relative to the working folder.
  write(cwd_ / "scripts" / "mailto-helper" / "windows" / "install.bat", "x");
  write(cwd_ / "scripts" / "mailto-helper" / "MailQuill Mailto Helper.app" / "Contents" / "Info.plist", "y");
  // The same request that gave 404 now succeeds, so the folder is looked up at download time and
  // not once at start.
  win = download("/api/mailto-helper/download?os=windows");
  ASSERT_EQ(win.status(), 200);
  ASSERT_EQ(ReadZip(win.body()).size(), 1u);
  mac = download("/api/mailto-helper/download?os=macos");
  ASSERT_EQ(mac.status(), 200);
  auto entries = ReadZip(mac.body());
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].name, "MailQuill Mailto Helper.app/Contents/Info.plist");

  // A bundle whose walk fails is refused as missing.
  set("MAILQUILL_MAILTO_HELPER_APP", (files_ / "nowhere").string());
  // The default bundle created above is still in place, so the 404 also shows that a set variable
  // is not replaced by the default when its path is missing.
  EXPECT_EQ(download("/api/mailto-helper/download?os=macos").status(), 404);
}

}  // namespace
}  // namespace mq::mailweb
