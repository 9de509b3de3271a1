#include "db/varchar.h"

#include "core/log.h"
#include "db/db.h"

namespace mq::db {

namespace {

bool continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// Characters of `s`, counted as Utf8Prefix counts them.
size_t utf8_chars(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size();) {
    size_t start = i++;
    if (!continuation(static_cast<unsigned char>(s[start])))
      while (i < s.size() && i - start < 4 && continuation(static_cast<unsigned char>(s[i]))) ++i;
    ++n;
  }
  return n;
}

std::string fit(std::string value, const VarcharColumn& column, bool log_cut) {
  if (is_sqlite() || value.size() <= column.chars) return value;  // bytes >= characters
  std::string_view prefix = Utf8Prefix(value, column.chars);
  if (prefix.size() == value.size()) return value;
  if (log_cut)
    log::printf("[db] {}: value of {} characters cut to {}", column.name, utf8_chars(value), column.chars);
  value.resize(prefix.size());
  return value;
}

}  // namespace

std::string_view Utf8Prefix(std::string_view s, size_t max_chars) {
  size_t i = 0, n = 0;
  while (i < s.size() && n < max_chars) {
    size_t start = i++;
    if (!continuation(static_cast<unsigned char>(s[start])))
      while (i < s.size() && i - start < 4 && continuation(static_cast<unsigned char>(s[i]))) ++i;
    ++n;
  }
  return s.substr(0, i);
}

std::string FitVarchar(std::string value, const VarcharColumn& column) { return fit(std::move(value), column, true); }

std::string FitVarcharQuiet(std::string value, const VarcharColumn& column) {
  return fit(std::move(value), column, false);
}

}  // namespace mq::db
