// Read-only access to a ZIP archive held in memory (libzip), with a cap on
// how much one entry may inflate to: a few kilobytes of deflated data can
// otherwise ask for gigabytes.
//
// Not thread-safe; the bytes must outlive the archive.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "core/result.h"

namespace mq::sheets {

// Largest inflated size of one entry that the importers read.
inline constexpr uint64_t kMaxZipEntryBytes = uint64_t{256} << 20;

// One entry read in pieces, with the same cap as ZipArchive::read.
class ZipStream {
 public:
  ~ZipStream();
  ZipStream(const ZipStream&) = delete;
  ZipStream& operator=(const ZipStream&) = delete;
  // Up to n bytes into buf; 0 at the end. Errors: "entry too large" once
  // the entry inflates past its cap, "read <name>: <cause>" (a bad CRC is
  // reported with the last piece).
  Result<size_t> read(char* buf, size_t n);

 private:
  friend class ZipArchive;
  ZipStream() = default;
  void* file_ = nullptr;  // zip_file_t
  std::string name_;
  uint64_t cap_ = 0;
  uint64_t total_ = 0;
};

class ZipArchive {
 public:
  // Errors: "not a zip archive" and the like (libzip's message, lower case).
  static Result<ZipArchive> open(std::string_view bytes);

  ZipArchive(ZipArchive&&) noexcept;
  ZipArchive& operator=(ZipArchive&&) noexcept;
  ~ZipArchive();

  bool has(std::string_view name) const;
  // The inflated size the archive declares for an entry (a hint: the data
  // may inflate to more); -1 when the entry is missing, 0 when unknown.
  int64_t declared_size(std::string_view name) const;
  // The whole entry. Errors: NotFound "missing <name>"; "entry too large"
  // when the entry declares or inflates to more than `cap` bytes (reading
  // stops there); "read <name>: <cause>" (a bad CRC, broken data).
  Result<std::string> read(std::string_view name, uint64_t cap = kMaxZipEntryBytes) const;
  // The same entry as a stream (same errors, "entry too large" at once when
  // the declared size passes the cap). The archive must outlive the stream.
  Result<std::unique_ptr<ZipStream>> open_stream(std::string_view name, uint64_t cap = kMaxZipEntryBytes) const;

 private:
  struct Impl;
  explicit ZipArchive(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

inline constexpr const char* kEntryTooLarge = "entry too large";

}  // namespace mq::sheets
