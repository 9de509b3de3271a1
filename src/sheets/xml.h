// A small pull reader for the XML parts of an XLSX workbook: start tags with
// their attributes, end tags and text, one token at a time, over a buffer the
// caller keeps alive or over a stream read in pieces (so a large part is
// never held whole: only the token being read and one piece are in memory). It checks what a workbook part needs to be read safely:
// tags balance, attributes are quoted, entities are the five predefined ones
// or character references, and nesting stays below kMaxDepth. Comments,
// processing instructions and a DOCTYPE are skipped; no entity declared in a
// DOCTYPE is ever expanded. Names are reported by their local part (the part
// after a namespace prefix), so prefixes do not matter.
//
// Not thread-safe; one reader per part. Errors are sticky: after Error every
// call returns Error again with the same message.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace mq::sheets::xml {

inline constexpr size_t kMaxDepth = 256;

enum class Token { Start, End, Text, Eof, Error };

// Fills up to `n` bytes at `buf`; 0 at the end of the stream.
using Source = std::function<Result<size_t>(char* buf, size_t n)>;

class Reader {
 public:
  // Over a whole document the caller keeps alive.
  explicit Reader(std::string_view doc) : doc_(doc), eof_(true) {}
  // Over a stream, read in pieces of kChunk bytes.
  explicit Reader(Source src) : src_(std::move(src)) {}
  static constexpr size_t kChunk = 64 * 1024;

  // The next token. A self-closing element gives Start and then End.
  // Eof only at the end of a balanced document; anything else is Error.
  Token next();

  // Local name of the element of the last Start or End.
  std::string_view name() const { return name_; }
  // Decoded value of the attribute of the last Start with this local name
  // ("" when absent); `found` tells absent from empty.
  std::string attr(std::string_view local, bool* found = nullptr) const;
  // The same into *out (reusing its storage); false when absent.
  bool attr_into(std::string_view local, std::string* out) const;
  // Decoded text of the last Text token (character data or CDATA). Valid
  // until the next call.
  std::string_view text() const { return text_; }
  // Depth of open elements (the element of the last Start counts).
  size_t depth() const { return stack_.size(); }
  const std::string& error() const { return error_; }
  // The stream's own error when that is what stopped the reader.
  const Error* source_error() const { return source_failed_ ? &source_error_ : nullptr; }

  // Skips the content of the element whose Start was just read, up to and
  // including its End. False on an error.
  bool skip_element();
  // Appends the decoded text of the `t` elements inside the element whose
  // Start was just read to *out (rich-text runs included, phonetic runs
  // "rPh" left out), consuming through its End. False on an error.
  bool read_t_text(std::string* out);
  // Appends all decoded text inside the element whose Start was just read
  // (nested elements' included), consuming through its End.
  bool read_text(std::string* out);

 private:
  struct RawAttr {
    std::string_view local;
    std::string_view raw;
  };
  Token fail(std::string msg);
  bool decode(std::string_view raw, std::string* out);
  // Makes the buffer hold the whole token at pos_ (or everything up to the
  // end of the stream). False on a stream error.
  bool load_token();
  // Whether the token at pos_ is complete in the buffer; *scan and *quote
  // carry the search state across refills.
  bool token_complete(size_t* scan, char* quote) const;
  bool refill(size_t* scan);

  Source src_;
  std::unique_ptr<char[]> chunk_;
  std::string buf_;
  std::string_view doc_;
  size_t pos_ = 0;
  bool eof_ = false;
  bool source_failed_ = false;
  Error source_error_;
  std::vector<std::string> stack_;  // qualified names of open elements
  std::vector<RawAttr> attrs_;
  std::string_view name_;
  std::string_view text_;
  std::string text_buf_;
  bool pending_end_ = false;
  bool seen_root_ = false;
  std::string error_;
};

// The local part of a qualified name.
std::string_view local_name(std::string_view qname);

}  // namespace mq::sheets::xml
