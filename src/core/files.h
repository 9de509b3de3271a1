// Small file-system wrappers that keep OS calls (modes, renames) in one
// place, so the rest of the code stays portable.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "core/result.h"

namespace mq::files {

// Writes `data` to `path`, creating or truncating it, readable and writable
// by the owner only (0600 on POSIX; the default ACL elsewhere).
Status write_private(const std::filesystem::path& path, std::string_view data);

// Creates `path` empty, owner-only (0600 on POSIX), unless it exists; an
// existing file is left as it is.
Status create_private(const std::filesystem::path& path);

// Creates the folder `path` with its missing parents, each folder it creates
// owner-only (0700 on POSIX). With `tighten_existing`, an existing `path`
// that group or others may use is set to owner-only as well. Errors: a
// folder cannot be made, `path` exists and is not a folder.
Status create_private_dirs(const std::filesystem::path& path, bool tighten_existing);

// Renames `from` over `to`, replacing an existing file.
Status rename_replace(const std::filesystem::path& from, const std::filesystem::path& to);

// Writes through `path` + ".tmp" (owner-only) and renames it over `path`.
// Nothing after a failed step runs; the error is returned.
Status write_private_atomic(const std::filesystem::path& path, std::string_view data);

// Reads a whole file. Error kind NotFound when it does not exist.
Result<std::string> read_all(const std::filesystem::path& path);

// Permission bits of a file (POSIX mode & 0777; 0 where unknown).
unsigned mode_of(const std::filesystem::path& path);

// A regular file open for reading at any offset; closed when the last owner
// lets go. Reads see the file that was opened even when its name is later
// given to another. Thread-safe: reads do not move a shared position.
class FileReader {
 public:
  // Errors: NotFound when missing, Invalid when not a regular file.
  static Result<std::shared_ptr<const FileReader>> open(const std::filesystem::path& path);
  ~FileReader();
  FileReader(const FileReader&) = delete;
  FileReader& operator=(const FileReader&) = delete;

  // The size when it was opened.
  uint64_t size() const { return size_; }
  // Reads up to `n` bytes at `offset`; 0 at the end of the file.
  Result<size_t> read_at(uint64_t offset, char* out, size_t n) const;

 private:
  FileReader(int fd, uint64_t size, std::filesystem::path path) : fd_(fd), size_(size), path_(std::move(path)) {}
  int fd_;
  uint64_t size_;
  std::filesystem::path path_;
};

}  // namespace mq::files
