// Strict readers of JSON request-body members shared by the mail endpoints:
// keys match without regard to case (json::find_ci), an absent or null
// member leaves the output as it was, and a member of another type makes
// the body unreadable (false).
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"

namespace mq::mailweb::members {

// A whole JSON number in the signed 64-bit range.
inline bool as_int64(const json::Value& v, int64_t& out) {
  if (v.is_number_unsigned()) {
    auto u = v.get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return false;
    out = static_cast<int64_t>(u);
    return true;
  }
  if (!v.is_number_integer()) return false;
  out = v.get<int64_t>();
  return true;
}

inline bool text(const json::Value& obj, std::string_view key, std::string& out) {
  const json::Value* v = json::find_ci(obj, key);
  if (v == nullptr || v->is_null()) return true;
  if (!v->is_string()) return false;
  out = v->get<std::string>();
  return true;
}

inline bool integer(const json::Value& obj, std::string_view key, int64_t& out) {
  const json::Value* v = json::find_ci(obj, key);
  return v == nullptr || v->is_null() || as_int64(*v, out);
}

inline bool integer(const json::Value& obj, std::string_view key, std::optional<int64_t>& out) {
  const json::Value* v = json::find_ci(obj, key);
  if (v == nullptr || v->is_null()) return true;
  int64_t n = 0;
  if (!as_int64(*v, n)) return false;
  out = n;
  return true;
}

}  // namespace mq::mailweb::members
