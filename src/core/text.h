// Small text helpers shared by every module: quoting for messages, query
// strings, integer and boolean parsing, UTF-8 repair, case folding.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace mq::text {

// %q: the text in double quotes with \", \\, \n, \t, \r and \xNN / \uNNNN
// escapes; printable Unicode is kept as it is.
std::string quote(std::string_view s);

// Integer from text: optional sign, digits only, 64-bit range; nullopt else.
std::optional<int64_t> parse_int64(std::string_view s);

// Environment booleans: exactly "true", "1" or "yes".
bool is_true(std::string_view s);

// Decodes the UTF-8 sequence at s[i] (i < s.size()) into *cp and returns its
// length; 0 when it is not a valid sequence (bad lead or continuation byte,
// cut short, overlong, a surrogate or above U+10FFFF).
size_t decode_utf8(std::string_view s, size_t i, uint32_t* cp);
// White space of every kind: ASCII blanks (\t \n \v \f \r and space), NEL,
// NBSP and the Unicode space separators (U+1680, U+2000-U+200A, U+2028,
// U+2029, U+202F, U+205F, U+3000).
bool is_space(uint32_t cp);
// Length of the white-space character at s[i], or 0 (also for an invalid
// sequence and past the end).
size_t space_at(std::string_view s, size_t i);

// Replaces each invalid UTF-8 sequence by U+FFFD.
std::string to_valid_utf8(std::string_view s);
bool is_valid_utf8(std::string_view s);

std::string_view trim(std::string_view s);  // ASCII white space
std::string to_lower(std::string_view s);   // ASCII only
std::string to_upper(std::string_view s);   // ASCII only
// Full Unicode lower-casing of valid UTF-8 ("ÜBER" -> "über", "ΑΒΓ" ->
// "αβγ"); any other input (an invalid byte, a NUL) is lower-cased in ASCII
// only and keeps its other bytes.
std::string utf8_lower(std::string_view s);
bool equal_fold(std::string_view a, std::string_view b);  // ASCII case-insensitive
std::vector<std::string> split(std::string_view s, char sep);
// Splits at the first `n - 1` separators (the last part keeps the rest).
std::vector<std::string> split_n(std::string_view s, char sep, size_t n);

// Escapes &, <, >, " and ' for HTML text and quoted attribute values.
std::string html_escape(std::string_view s);

// Percent-decoding; `plus_is_space` for query strings. nullopt on a bad escape.
std::optional<std::string> url_decode(std::string_view s, bool plus_is_space);
// Query escaping: space as '+', unreserved kept, the rest %XX.
std::string query_escape(std::string_view s);
// Path segment escaping: space as %20.
std::string path_escape(std::string_view s);

// A parsed query string: pairs in order; get() returns the first value.
class Query {
 public:
  Query() = default;
  static Query parse(std::string_view raw);  // bad pairs are skipped
  std::string get(std::string_view key) const;  // "" when absent
  bool has(std::string_view key) const;
  std::vector<std::string> all(std::string_view key) const;
  void add(std::string key, std::string value);
  void set(std::string key, std::string value);
  std::string encode() const;  // keys in byte order
  const std::vector<std::pair<std::string, std::string>>& pairs() const { return pairs_; }

 private:
  std::vector<std::pair<std::string, std::string>> pairs_;
};

}  // namespace mq::text
