// multipart/form-data: a streaming parser and the parsed form.
//
// The parser takes the body in pieces of any size (a boundary may be split
// across pieces), keeps plain fields and small files in memory and spills
// file parts to temporary files once the in-memory total would pass
// `memory_limit` (or `spill_threshold`). Everything is bounded by
// MultipartLimits. No Boost here.
#pragma once

#include <atomic>
#include <memory>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.h"
#include "http/http.h"

namespace mq::http {

// The disk space that spilled file parts of the whole process may hold at
// once. Thread-safe; shared by every parser that is given it.
class SpillSpace {
 public:
  explicit SpillSpace(uint64_t capacity) : capacity_(capacity) {}
  // Reserves n bytes; false (nothing reserved) when they would pass the cap.
  bool take(uint64_t n);
  void give(uint64_t n);
  uint64_t used() const { return used_.load(); }
  uint64_t capacity() const { return capacity_; }

 private:
  const uint64_t capacity_;
  std::atomic<uint64_t> used_{0};
};

struct MultipartLimits {
  size_t memory_limit = 32u << 20;     // bytes of parts kept in memory in total
  size_t max_parts = 1000;             // parts of one body
  size_t max_part_header = 16u << 10;  // header block of one part
  size_t max_value = 10u << 20;        // one plain (non-file) field
  // File parts go to a temporary file once the parts held in memory would
  // pass this (or memory_limit, whichever is lower).
  size_t spill_threshold = SIZE_MAX;
  std::filesystem::path temp_dir;      // "" = the system temporary folder
  // Where spilled bytes are counted; none = no process-wide cap.
  std::shared_ptr<SpillSpace> spill_space;
};

// One uploaded file. Either `data` holds it or `path` names a temporary file
// that the owning MultipartForm removes when it goes away.
struct FormFile {
  std::string field;         // the form field name
  std::string filename;      // base name as sent (text after the last / or \)
  std::string content_type;  // the part's Content-Type ("" when absent)
  Headers headers;           // all headers of the part
  size_t size = 0;
  std::string data;          // in memory when path is empty
  std::filesystem::path path;

  bool in_memory() const { return path.empty(); }
  // The whole content (reads the temporary file when spilled).
  Result<std::string> read() const;
};

class MultipartForm {
 public:
  MultipartForm() = default;
  ~MultipartForm();  // removes the temporary files
  MultipartForm(MultipartForm&&) noexcept;
  MultipartForm& operator=(MultipartForm&&) noexcept;
  MultipartForm(const MultipartForm&) = delete;
  MultipartForm& operator=(const MultipartForm&) = delete;

  // First value of a plain field; "" when absent.
  std::string value(std::string_view name) const;
  bool has_value(std::string_view name) const;
  std::vector<std::string> values(std::string_view name) const;
  // First file of that field; nullptr when absent.
  const FormFile* file(std::string_view field) const;
  std::vector<const FormFile*> files(std::string_view field) const;

  std::vector<std::pair<std::string, std::string>> fields;  // plain fields in order
  std::vector<FormFile> all_files;                          // files in order

 private:
  friend class MultipartParser;
  void remove_files();
  // Spilled bytes of this form, given back to space_ with the files.
  std::shared_ptr<SpillSpace> space_;
  uint64_t charged_ = 0;
};

class MultipartParser {
 public:
  MultipartParser(std::string boundary, MultipartLimits limits = {});
  ~MultipartParser();
  MultipartParser(const MultipartParser&) = delete;
  MultipartParser& operator=(const MultipartParser&) = delete;

  // Feeds the next piece of the body. After an error every later call
  // returns the same error.
  Status feed(std::string_view data);
  // Ends the body: errors when the final boundary was not seen. After a
  // success the form has been handed out and a later call is an error.
  Result<MultipartForm> finish();
  // Whether the error kept is that the process's spill space is full.
  bool out_of_space() const;

  // Whether a parse of the same body under `limits` would have failed on a
  // limit before reaching where this parse got (its end, or its own error),
  // and with which error; the checks run part by part as a parse of the
  // whole body in one piece makes them. A limit above this parser's own
  // counts as this parser's (what went past it was never kept); temp_dir
  // and spill_threshold play no part.
  Status check(const MultipartLimits& limits) const;

 private:
  struct State;
  std::unique_ptr<State> st_;
};

// The boundary parameter of a multipart/form-data Content-Type; nullopt when
// the type is another or the boundary is missing or invalid.
std::optional<std::string> multipart_boundary(std::string_view content_type);

// Parses a whole body (the parser fed in one piece).
Result<MultipartForm> parse_multipart(std::string_view content_type, std::string_view body,
                                      const MultipartLimits& limits = {});

// Parameters of a header value like `form-data; name="a"; filename="b"`:
// the first item (lower-cased) and the parameters (names lower-cased,
// quoted strings unescaped, RFC 5987 name*=utf-8''... decoded).
struct HeaderParams {
  std::string value;
  std::vector<std::pair<std::string, std::string>> params;
  std::string get(std::string_view name) const;
};
HeaderParams parse_header_params(std::string_view header);

}  // namespace mq::http
