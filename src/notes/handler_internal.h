// Pieces the notes endpoints share (not part of the module's API).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/text.h"
#include "http/http.h"

namespace mq::notes::handler_detail {

// The fields of a JSON request body: keys without regard to case, unknown
// keys ignored, null as absent; a value of the wrong type marks the body
// bad (a decoding failure).
class Body {
 public:
  // nullopt when the body holds no JSON object (null reads as {}).
  static std::optional<Body> parse(std::string_view text) {
    auto v = json::parse_first(text);
    if (!v) return std::nullopt;
    if (v->is_null()) return Body(json::Value::object());
    if (!v->is_object()) return std::nullopt;
    return Body(std::move(*v));
  }

  // nullopt when absent.
  std::optional<std::string> str(std::string_view key) {
    const json::Value* v = field(key);
    if (!v) return std::nullopt;
    if (!v->is_string()) {
      bad_ = true;
      return std::nullopt;
    }
    return v->get<std::string>();
  }
  std::string text(std::string_view key) { return str(key).value_or(""); }

  int64_t integer(std::string_view key) { return integer_of(field(key)); }

  bool boolean(std::string_view key) {
    const json::Value* v = field(key);
    if (!v) return false;
    if (!v->is_boolean()) {
      bad_ = true;
      return false;
    }
    return v->get<bool>();
  }

  // A list of 64-bit integers; nullopt when absent (null included).
  std::optional<std::vector<int64_t>> ids(std::string_view key) {
    const json::Value* v = field(key);
    if (!v) return std::nullopt;
    if (!v->is_array()) {
      bad_ = true;
      return std::nullopt;
    }
    std::vector<int64_t> out;
    out.reserve(v->size());
    for (const auto& e : *v) out.push_back(e.is_null() ? 0 : integer_of(&e));
    return out;
  }

  // The raw member (nullptr when absent or null).
  const json::Value* field(std::string_view key) const {
    const json::Value* f = json::find_ci(v_, key);
    return f && !f->is_null() ? f : nullptr;
  }

  int64_t integer_of(const json::Value* v) {
    if (!v) return 0;
    if (v->is_number_integer() && !(v->is_number_unsigned() && v->get<uint64_t>() > uint64_t(INT64_MAX))) {
      return v->get<int64_t>();
    }
    bad_ = true;
    return 0;
  }
  void mark_bad() { bad_ = true; }

  // True when some field had the wrong type.
  bool bad() const { return bad_; }

 private:
  explicit Body(json::Value v) : v_(std::move(v)) {}
  json::Value v_;
  bool bad_ = false;
};

// The query parameter as a decimal integer; nullopt when it is not one.
inline std::optional<int64_t> queryInt(const http::Request& req, std::string_view key) {
  return text::parse_int64(req.query().get(key));
}

// A list as JSON; null when it is empty.
template <class T>
json::Value listOrNull(const std::vector<T>& items) {
  if (items.empty()) return nullptr;
  json::Value a = json::Value::array();
  for (const auto& it : items) {
    json::Value j;
    to_json(j, it);
    a.push_back(std::move(j));
  }
  return a;
}

inline json::Value stringsOrNull(const std::vector<std::string>& items) {
  if (items.empty()) return nullptr;
  json::Value a = json::Value::array();
  for (const auto& s : items) a.push_back(s);
  return a;
}

// {"success":true}, JSON type.
inline void jsonSuccess(http::Response& res) {
  json::Map m;
  m["success"] = true;
  http::writeJSON(res, 200, m);
}

// {"success":true} with no content type of its own.
inline void bareSuccess(http::Response& res) {
  json::Map m;
  m["success"] = true;
  res.set_status(200);
  res.set_body(json::dump(m) + "\n");
}

inline bool containsText(const Error& e, std::string_view what) {
  return e.message().find(what) != std::string::npos;
}

}  // namespace mq::notes::handler_detail
