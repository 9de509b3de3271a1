// The mailto helper download: ZIP archives written by libzip into memory.
#include "mailweb/mailto_helper.h"

#include <zip.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <system_error>
#include <vector>

#include "core/files.h"

namespace mq::mailweb {

namespace mailto_helper_detail {

namespace fs = std::filesystem;

constexpr std::string_view kAppPrefix = "MailQuill Mailto Helper.app/";
// Unix file type "regular file" in the upper half of the external attributes.
constexpr zip_uint32_t kUnixRegularFile = 0100000;
// An archive without entries: its end-of-central-directory record alone.
// libzip writes nothing at all when an archive has no entries.
constexpr char kEmptyZip[22] = {'P', 'K', 5, 6};

fs::path env_or(const char* name, const fs::path& fallback) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return fallback;
  return fs::path(v);
}

// One archive being written into memory. Entry data must live until
// finish(), so the writer keeps it.
class MemZip {
 public:
  MemZip() {
    zip_error_t err;
    zip_error_init(&err);
    src_ = zip_source_buffer_create(nullptr, 0, 0, &err);
    if (src_ != nullptr) {
      zip_source_keep(src_);
      za_ = zip_open_from_source(src_, ZIP_TRUNCATE, &err);
    }
    zip_error_fini(&err);
  }
  ~MemZip() {
    if (za_ != nullptr) zip_discard(za_);
    if (src_ != nullptr) zip_source_free(src_);
  }
  MemZip(const MemZip&) = delete;
  MemZip& operator=(const MemZip&) = delete;

  bool ok() const { return za_ != nullptr; }

  // Adds a deflated entry; its index, or -1.
  zip_int64_t add(const std::string& name, std::string data) {
    if (za_ == nullptr) return -1;
    const std::string& kept = data_.emplace_back(std::move(data));
    zip_source_t* s = zip_source_buffer(za_, kept.data(), kept.size(), 0);
    if (s == nullptr) return -1;
    zip_int64_t idx = zip_file_add(za_, name.c_str(), s, ZIP_FL_ENC_UTF_8);
    if (idx < 0) {
      zip_source_free(s);
      return -1;
    }
    if (zip_set_file_compression(za_, static_cast<zip_uint64_t>(idx), ZIP_CM_DEFLATE, 0) != 0) return -1;
    ++entries_;
    return idx;
  }

  zip_t* archive() { return za_; }

  // Writes the central directory and returns the archive's bytes.
  Result<std::string> finish() {
    if (za_ == nullptr) return fail("zip open");
    if (entries_ == 0) {
      zip_discard(za_);
      za_ = nullptr;
      return std::string(kEmptyZip, sizeof kEmptyZip);
    }
    if (zip_close(za_) != 0) return fail("zip close");
    za_ = nullptr;
    data_.clear();
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_source_stat(src_, &st) != 0 || !(st.valid & ZIP_STAT_SIZE)) return fail("zip stat");
    if (zip_source_open(src_) != 0) return fail("zip read");
    std::string out(static_cast<size_t>(st.size), '\0');
    zip_int64_t n = out.empty() ? 0 : zip_source_read(src_, out.data(), out.size());
    zip_source_close(src_);
    if (n < 0 || static_cast<zip_uint64_t>(n) != st.size) return fail("zip read");
    return out;
  }

 private:
  zip_source_t* src_ = nullptr;
  zip_t* za_ = nullptr;
  std::deque<std::string> data_;
  size_t entries_ = 0;
};

// A folder's entries sorted by name; nullopt when it cannot be read.
std::optional<std::vector<fs::directory_entry>> sorted_entries(const fs::path& dir) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return std::nullopt;
  std::vector<fs::directory_entry> out;
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return std::nullopt;
    out.push_back(*it);
  }
  if (ec) return std::nullopt;
  std::sort(out.begin(), out.end(),
            [](const auto& a, const auto& b) { return a.path().filename().string() < b.path().filename().string(); });
  return out;
}

// A folder of its own, not a link to one.
bool is_folder(const fs::directory_entry& e) {
  std::error_code ec;
  return e.is_directory(ec) && !e.is_symlink(ec);
}

uint32_t le32(const std::string& b, size_t at) {
  uint32_t v = 0;
  for (size_t i = 0; i < 4; ++i) v |= uint32_t{static_cast<unsigned char>(b[at + i])} << (8 * i);
  return v;
}
uint16_t le16(const std::string& b, size_t at) {
  return static_cast<uint16_t>(static_cast<unsigned char>(b[at]) | (static_cast<unsigned char>(b[at + 1]) << 8));
}

// Sets the DOS time and date of every entry to 0, in the central directory
// and in each local header. libzip cannot store that date itself: it keeps
// times as time_t, and DOS date 0 comes back as 1980. Only the archives
// written here go through this (no comment, no ZIP64); anything unexpected
// is an error.
bool zero_dos_times(std::string& zip) {
  if (zip.size() < 22) return false;
  const size_t end = zip.size() - 22;
  if (le32(zip, end) != 0x06054b50u) return false;
  const size_t count = le16(zip, end + 10);
  size_t at = le32(zip, end + 16);
  for (size_t i = 0; i < count; ++i) {
    if (at + 46 > end || le32(zip, at) != 0x02014b50u) return false;
    const size_t local = le32(zip, at + 42);
    if (local + 30 > zip.size() || le32(zip, local) != 0x04034b50u) return false;
    std::fill_n(zip.begin() + static_cast<std::ptrdiff_t>(at + 12), 4, '\0');
    std::fill_n(zip.begin() + static_cast<std::ptrdiff_t>(local + 10), 4, '\0');
    at += 46 + le16(zip, at + 28) + le16(zip, at + 30) + le16(zip, at + 32);
  }
  return true;
}

std::string slashes(std::string s) {
  std::replace(s.begin(), s.end(), '\\', '/');
  return s;
}

// Adds every file below `dir` in name order; false on any failure.
bool add_tree(MemZip& z, const fs::path& root, const fs::path& dir) {
  auto entries = sorted_entries(dir);
  if (!entries) return false;
  for (const auto& e : *entries) {
    if (is_folder(e)) {
      if (!add_tree(z, root, e.path())) return false;
      continue;
    }
    auto data = files::read_all(e.path());
    if (!data) return false;
    std::error_code ec;
    auto mtime = fs::last_write_time(e.path(), ec);
    if (ec) return false;
    auto perms = fs::status(e.path(), ec).permissions();
    if (ec) return false;
    std::string name = std::string(kAppPrefix) + slashes(e.path().lexically_relative(root).generic_string());
    zip_int64_t idx = z.add(name, std::move(*data));
    if (idx < 0) return false;
    auto sys = std::chrono::file_clock::to_sys(mtime);
    auto secs = std::chrono::time_point_cast<std::chrono::seconds>(sys).time_since_epoch().count();
    auto mode = static_cast<zip_uint32_t>(perms) & 07777;
    if (zip_file_set_mtime(z.archive(), static_cast<zip_uint64_t>(idx), static_cast<time_t>(secs), 0) != 0 ||
        zip_file_set_external_attributes(z.archive(), static_cast<zip_uint64_t>(idx), 0, ZIP_OPSYS_UNIX,
                                         (kUnixRegularFile | mode) << 16) != 0) {
      return false;
    }
  }
  return true;
}

void send_zip(http::Response& res, std::string bytes, std::string_view filename) {
  res.set_status(200);
  res.set_header("Content-Type", "application/zip");
  res.set_header("Content-Disposition", "attachment; filename=\"" + std::string(filename) + "\"");
  res.set_header("Content-Length", std::to_string(bytes.size()));
  res.set_body(std::move(bytes));
}

}  // namespace mailto_helper_detail

std::filesystem::path mailtoHelperDir() {
  return mailto_helper_detail::env_or("MAILQUILL_MAILTO_HELPER_DIR",
                                      std::filesystem::path("scripts") / "mailto-helper" / "windows");
}

std::filesystem::path helperAppBundle() {
  return mailto_helper_detail::env_or("MAILQUILL_MAILTO_HELPER_APP",
                                      std::filesystem::path("scripts") / "mailto-helper" / "MailQuill Mailto Helper.app");
}

Result<std::string> buildWindowsHelperZip(const std::filesystem::path& dir) {
  using namespace mailto_helper_detail;
  auto entries = sorted_entries(dir);
  if (!entries) return fail("windows helper bundle not found", ErrorKind::NotFound);
  MemZip z;
  if (!z.ok()) return fail("zip failed");
  for (const auto& e : *entries) {
    if (is_folder(e)) continue;
    auto data = files::read_all(e.path());
    if (!data) return fail("windows helper bundle not readable");
    zip_int64_t idx = z.add(e.path().filename().string(), std::move(*data));
    if (idx < 0) return fail("zip failed");
    // Name and method only: no mode here, no time below (libzip stamps
    // both otherwise).
    if (zip_file_set_external_attributes(z.archive(), static_cast<zip_uint64_t>(idx), 0, ZIP_OPSYS_DOS, 0) != 0) {
      return fail("zip failed");
    }
  }
  auto out = z.finish();
  if (!out || !zero_dos_times(*out)) return fail("zip failed");
  return out;
}

Result<std::string> buildMacHelperZip(const std::filesystem::path& bundle) {
  using namespace mailto_helper_detail;
  MemZip z;
  if (!z.ok()) return fail("zip failed");
  if (!add_tree(z, bundle, bundle)) return fail("helper bundle not found", ErrorKind::NotFound);
  auto out = z.finish();
  if (!out) return fail("zip failed");
  return out;
}

void MailtoHelperHandler::Download(http::Request& req, http::Response& res) {
  const bool windows = req.query().get("os") == "windows";
  auto zip = windows ? buildWindowsHelperZip(mailtoHelperDir()) : buildMacHelperZip(helperAppBundle());
  if (!zip) {
    return http::writeError(res, zip.error().is(ErrorKind::NotFound) ? 404 : 500, zip.error().message());
  }
  mailto_helper_detail::send_zip(res, std::move(*zip),
                                 windows ? "MailQuill Mailto Helper (Windows).zip" : "MailQuill Mailto Helper.app.zip");
}

}  // namespace mq::mailweb
