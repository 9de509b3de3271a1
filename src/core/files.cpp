/*
 * Reads and writes files and folders, on POSIX with owner-only modes, and turns system errors into
 * text that names the operation and the path. Atomic writing is built from two other functions
 * here: write_private fills a temporary neighbour, then rename_replace puts it in the target's
 * place. FileReader serves reads at given offsets instead: open checks the file and hands out a
 * shared read-only object, which closes its descriptor when the last owner lets go. The Windows
 * branches set no modes.
 */
#include "core/files.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <algorithm>
#include <fstream>
#include <mutex>
#include <sstream>

#ifdef _WIN32
#include <io.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace mq::files {

namespace {
// Takes the error number as an argument because later calls, such as closing a descriptor, may
// overwrite errno. ENOENT alone becomes NotFound, so callers can tell a missing file from other
// failures.
Error os_error(std::string_view op, const std::filesystem::path& p, int err) {
  return Error(std::string(op) + " " + p.string() + ": " + std::strerror(err),
               err == ENOENT ? ErrorKind::NotFound : ErrorKind::Other);
}
}  // namespace

Status write_private(const std::filesystem::path& path, std::string_view data) {
#ifdef _WIN32
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) return fail(os_error("open", path, errno));
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
  if (!out.flush()) return fail(os_error("write", path, errno));
  return ok();
#else
  // O_TRUNC empties an existing file right away, so a failure further down leaves it incomplete.
  // Use write_private_atomic where the old contents must survive that.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return fail(os_error("open", path, errno));
  // An existing file keeps its old mode through O_CREAT: set it explicitly.
  if (::fchmod(fd, 0600) != 0) {
    int e = errno;
    ::close(fd);
    return fail(os_error("chmod", path, e));
  }
  size_t done = 0;
  while (done < data.size()) {
    // write may accept fewer bytes than asked, so the loop goes on from done; a call interrupted
    // by a signal is simply repeated.
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return fail(os_error("write", path, e));
    }
    done += static_cast<size_t>(n);
  }
  // Some file systems report a delayed write error only on close, so its result counts as well.
  if (::close(fd) != 0) return fail(os_error("close", path, errno));
  return ok();
#endif
}

Status rename_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
  std::error_code ec;
  std::filesystem::rename(from, to, ec);
  if (ec) return fail("rename " + from.string() + " " + to.string() + ": " + ec.message());
  return ok();
}

Status write_private_atomic(const std::filesystem::path& path, std::string_view data) {
  std::filesystem::path tmp = path;
  // Appends to the file name, so "dbconfig.json" becomes "dbconfig.json.tmp" in the same folder.
  // That keeps both names on one file system, which rename needs.
  tmp += ".tmp";
  if (auto s = write_private(tmp, data); !s) return s;
  return rename_replace(tmp, path);
}

Status create_private(const std::filesystem::path& path) {
#ifdef _WIN32
  std::error_code ec;
  if (std::filesystem::exists(path, ec)) return ok();
  return write_private(path, "");
#else
  // O_EXCL makes the existence check and the creation one step. A file that is already there
  // counts as success and keeps its contents and mode.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    if (errno == EEXIST) return ok();
    return fail(os_error("create", path, errno));
  }
  ::close(fd);
  return ok();
#endif
}

Result<std::string> read_all(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail(os_error("open", path, errno));
  std::ostringstream ss;
  // An empty file sets the fail bit on ss, not on in, so it passes the check below and gives an
  // empty string.
  ss << in.rdbuf();
  if (in.bad()) return fail(os_error("read", path, errno));
  return ss.str();
}

Status create_private_dirs(const std::filesystem::path& path, bool tighten_existing) {
  namespace fs = std::filesystem;
  if (path.empty()) return fail("mkdir: empty path");
#ifdef _WIN32
  (void)tighten_existing;
  std::error_code ec;
  fs::create_directories(path, ec);
  if (ec) return fail("mkdir " + path.string() + ": " + ec.message());
  if (!fs::is_directory(path, ec)) return fail("mkdir " + path.string() + ": not a folder");
  return ok();
#else
  // Each missing folder from the outermost down is made owner-only; the
  // umask can only take bits away from 0700.
  fs::path so_far;
  for (const auto& part : path) {
    so_far /= part;
    // Skips the root of an absolute path and the empty last part that a trailing slash produces.
    if (part.empty() || part == "/") continue;
    if (::mkdir(so_far.c_str(), 0700) != 0 && errno != EEXIST) return fail(os_error("mkdir", so_far, errno));
  }
  struct stat st {};
  // mkdir also reports EEXIST for a plain file, so the type of the final path still has to be
  // checked.
  if (::stat(path.c_str(), &st) != 0) return fail(os_error("mkdir", path, errno));
  if (!S_ISDIR(st.st_mode)) return fail(os_error("mkdir", path, ENOTDIR));
  // Acts only if group or others have some access, and only on the last folder, not its parents:
  // 0755 becomes 0700.
  if (tighten_existing && (st.st_mode & 077) != 0 && ::chmod(path.c_str(), st.st_mode & 0700) != 0)
    return fail(os_error("chmod", path, errno));
  return ok();
#endif
}

// 0 can mean a failed stat as well as a mode without any permission bits, and it is the fixed
// answer on Windows.
unsigned mode_of(const std::filesystem::path& path) {
#ifdef _WIN32
  (void)path;
  return 0;
#else
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return static_cast<unsigned>(st.st_mode & 0777);
#endif
}

Result<std::shared_ptr<const FileReader>> FileReader::open(const std::filesystem::path& path) {
#ifdef _WIN32
  int fd = ::_wopen(path.c_str(), _O_RDONLY | _O_BINARY);
  if (fd < 0) return fail(os_error("open", path, errno));
  struct _stat64 st {};
  if (::_fstat64(fd, &st) != 0) {
    int e = errno;
    ::_close(fd);
    return fail(os_error("stat", path, e));
  }
  if ((st.st_mode & _S_IFMT) != _S_IFREG) {
    ::_close(fd);
    return fail(Error("open " + path.string() + ": not a regular file", ErrorKind::Invalid));
  }
#else
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(os_error("open", path, errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    int e = errno;
    ::close(fd);
    return fail(os_error("stat", path, e));
  }
  // Opening a folder read-only succeeds on POSIX, so the type is checked here. Using fstat on the
  // descriptor ties type and size to the very file that will be read.
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return fail(Error("open " + path.string() + ": not a regular file", ErrorKind::Invalid));
  }
#endif
  return std::shared_ptr<const FileReader>(new FileReader(fd, static_cast<uint64_t>(st.st_size), path));
}

FileReader::~FileReader() {
#ifdef _WIN32
  ::_close(fd_);
#else
  ::close(fd_);
#endif
}

// May return fewer bytes than n, and 0 at the end of the file, so callers that need all n must
// loop. On Windows, seek and read share the descriptor's position and must stay under one lock;
// pread leaves the position alone and needs none.
Result<size_t> FileReader::read_at(uint64_t offset, char* out, size_t n) const {
#ifdef _WIN32
  // No positional read in the C runtime: one reader at a time.
  static std::mutex mu;
  std::lock_guard lock(mu);
  if (::_lseeki64(fd_, static_cast<__int64>(offset), SEEK_SET) < 0) return fail(os_error("seek", path_, errno));
  int got = ::_read(fd_, out, static_cast<unsigned>(std::min<size_t>(n, 1u << 30)));
  if (got < 0) return fail(os_error("read", path_, errno));
  return static_cast<size_t>(got);
#else
  while (true) {
    ssize_t got = ::pread(fd_, out, n, static_cast<off_t>(offset));
    if (got >= 0) return static_cast<size_t>(got);
    if (errno != EINTR) return fail(os_error("read", path_, errno));
  }
#endif
}

}  // namespace mq::files
