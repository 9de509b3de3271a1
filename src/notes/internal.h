// Helpers shared by the notes and folders stores (not part of the module's API).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "db/db.h"

namespace mq::notes::detail {

// Ids bound in one IN list at most: below SQLite's 32766 variables and
// MariaDB's 65535 placeholders. Longer lists go in slices.
inline constexpr size_t kMaxPlaceholders = 30000;

// "?, ?, ?" with n marks (n > 0).
inline std::string placeholders(size_t n) {
  std::string s;
  s.reserve(n * 3);
  for (size_t i = 0; i < n; ++i) s += i ? ", ?" : "?";
  return s;
}

// "<column> = ?" matching the caller as owner ignoring letter case. The
// MariaDB columns compare without case already (utf8mb4_unicode_ci); SQLite
// compares bytes unless told (NOCASE folds ASCII, as the owner test does).
inline std::string owner_is(std::string_view column) {
  std::string s(column);
  s += db::is_sqlite() ? " = ? COLLATE NOCASE" : " = ?";
  return s;
}

}  // namespace mq::notes::detail
