/*
 * Turns JSON trees into text and reads values back out of them. Both dump() overloads go through
 * one recursive template, which sends strings and keys to append_escaped() and floats to
 * append_double(), each adding to the same output string. On the reading side parse_first() yields
 * a tree, and the typed getters find their member through find_ci() before checking its type.
 * Nothing here keeps state between calls.
 */
#include "core/json.h"

#include <array>

#include <charconv>
#include <cmath>
#include <cstring>
#include <sstream>

#include "core/text.h"

// The one compiled copy of the JSON types' members (see json.h).
template class nlohmann::basic_json<>;
// The header declares both types as extern templates, so other sources only refer to these
// members. Dropping either instantiation leaves those references unresolved at link time.
template class nlohmann::basic_json<nlohmann::ordered_map>;

namespace mq::json {
namespace {

// Bytes that cannot be written as they are: controls, the quote, the
// backslash, <, > and &, and 0xE2, the lead byte of U+2028 and U+2029.
constexpr std::array<bool, 256> kJsonSpecial = [] {
  std::array<bool, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = true;
  for (unsigned char c : {'"', '\\', '<', '>', '&'}) t[c] = true;
  t[0xE2] = true;
  return t;
}();

// Writes runs of ordinary bytes in one piece (a string is mostly such bytes).
void append_escaped(std::string& out, std::string_view s) {
  static const char* hex = "0123456789abcdef";
  out.push_back('"');
  // Must outlive the loop, because `s` is pointed at it when the input needs repair.
  std::string fixed;
  bool ascii = true;  // the common case, valid without decoding
  for (char c : s) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
  if (!ascii && !text::is_valid_utf8(s)) {
    fixed = text::to_valid_utf8(s);
    s = fixed;
  }
  const size_t n = s.size();
  size_t start = 0;  // first byte not yet written
  for (size_t i = 0; i < n; ++i) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (!kJsonSpecial[c]) continue;
    // 0xE2 also starts many ordinary characters. Only E2 80 A8 and E2 80 A9 are replaced; for
    // others, such as the euro sign E2 82 AC, `start` stays put and the bytes go out with the
    // current run.
    if (c == 0xE2) {
      if (i + 2 < n && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
          (static_cast<unsigned char>(s[i + 2]) == 0xA8 || static_cast<unsigned char>(s[i + 2]) == 0xA9)) {
        out.append(s, start, i - start);
        out += static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
        // Skips the two continuation bytes; the loop's own ++i then lands on `start`, the first
        // byte after the character.
        i += 2;
        start = i + 1;
      }
      continue;
    }
    // The run before the special byte has to go out before its escape, and `start` moves past the
    // byte so that it is not written raw as well.
    out.append(s, start, i - start);
    start = i + 1;
    switch (c) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '<': out += "\\u003c"; continue;
      case '>': out += "\\u003e"; continue;
      case '&': out += "\\u0026"; continue;
      default: break;
    }
    out += "\\u00";
    out.push_back(hex[c >> 4]);
    out.push_back(hex[c & 0xf]);
  }
  out.append(s, start, n - start);
  out.push_back('"');
}

// Picks plain notation for zero and for magnitudes from 1e-6 up to but not including 1e21, and
// exponents outside that range. So 3.0 prints as 3, 0.000001 stays plain and 1e21 prints as 1e+21.
// Without a precision, to_chars gives the shortest digits that read back to the same double; the
// range limit keeps the plain form well within the 64 bytes.
void append_double(std::string& out, double d) {
  if (!std::isfinite(d)) {  // JSON has no such numbers
    out += "null";
    return;
  }
  char buf[64];
  double a = std::fabs(d);
  std::to_chars_result r;
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  } else {
    r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  }
  std::string s(buf, r.ptr);
  // Exponents print with at least two digits ("1e-07", "1e+21").
  if (auto e = s.find('e'); e != std::string::npos) {
    // Skips the e and its sign, so what is left is the exponent's digits alone.
    size_t digits = e + 2;
    if (s.size() - digits < 2) s.insert(digits, "0");
  }
  out += s;
}

// Works for both Value and Map; members come out in the order the container iterates. With indent
// 2, {"a":[1]} puts the key after 2 spaces, the 1 after 4, the closing bracket after 2 and the
// closing brace at column 0. Recursion goes as deep as the value is nested.
template <class J>
void write(std::string& out, const J& v, int indent, int depth) {
  auto newline = [&](int d) {
    // An indent of 0 still breaks lines, only without leading spaces; negative values alone give
    // the compact form.
    if (indent < 0) return;
    out.push_back('\n');
    out.append(static_cast<size_t>(indent * d), ' ');
  };
  switch (v.type()) {
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded: out += "null"; break;
    case nlohmann::json::value_t::boolean: out += v.template get<bool>() ? "true" : "false"; break;
    case nlohmann::json::value_t::number_integer: out += std::to_string(v.template get<int64_t>()); break;
    case nlohmann::json::value_t::number_unsigned: out += std::to_string(v.template get<uint64_t>()); break;
    case nlohmann::json::value_t::number_float: append_double(out, v.template get<double>()); break;
    case nlohmann::json::value_t::string: append_escaped(out, v.template get_ref<const std::string&>()); break;
    case nlohmann::json::value_t::binary: out += "null"; break;
    case nlohmann::json::value_t::array: {
      // Returning early keeps an empty list on one line even when pretty-printing; empty objects
      // do the same.
      if (v.empty()) { out += "[]"; break; }
      out.push_back('[');
      bool first = true;
      for (const auto& e : v) {
        if (!first) out.push_back(',');
        first = false;
        newline(depth + 1);
        write(out, e, indent, depth + 1);
      }
      newline(depth);
      out.push_back(']');
      break;
    }
    case nlohmann::json::value_t::object: {
      if (v.empty()) { out += "{}"; break; }
      out.push_back('{');
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out.push_back(',');
        first = false;
        newline(depth + 1);
        append_escaped(out, it.key());
        out.push_back(':');
        if (indent >= 0) out.push_back(' ');
        write(out, it.value(), indent, depth + 1);
      }
      newline(depth);
      out.push_back('}');
      break;
    }
  }
}

}  // namespace

std::string dump(const Value& v, int indent) {
  std::string out;
  write(out, v, indent, 0);
  return out;
}

std::string dump(const Map& v, int indent) {
  std::string out;
  write(out, v, indent, 0);
  return out;
}

std::string quote_string(std::string_view s) {
  std::string out;
  append_escaped(out, s);
  return out;
}

// The last argument turns exceptions off, so bad input comes back as a discarded value. The whole
// fragment must be one value: "1 2" becomes null here, while parse_first() would return 1.
Value raw(std::string_view fragment) {
  if (fragment.empty()) return nullptr;
  Value v = Value::parse(fragment.begin(), fragment.end(), nullptr, false);
  if (v.is_discarded()) return nullptr;
  return v;
}

Value null_time(const std::optional<Time>& t) {
  Value v = Value::object();
  // Both members are present even without a time; "Time" then holds the formatted default Time,
  // and readers must look at "Valid" first.
  v["Time"] = t ? rfc3339(*t) : rfc3339(Time{});
  v["Valid"] = t.has_value();
  return v;
}

Value null_int(const std::optional<int64_t>& i) {
  Value v = Value::object();
  v["Int64"] = i.value_or(0);
  v["Valid"] = i.has_value();
  return v;
}

Value null_string(const std::optional<std::string>& s) {
  Value v = Value::object();
  v["String"] = s.value_or("");
  v["Valid"] = s.has_value();
  return v;
}

// An empty value leaves `obj` untouched, so a member already stored under `key` stays. A non-empty
// one replaces it.
void put_omitempty(Value& obj, const std::string& key, const Value& v) {
  bool empty = v.is_null() || (v.is_string() && v.get_ref<const std::string&>().empty()) ||
               (v.is_number_integer() && v.get<int64_t>() == 0) ||
               (v.is_number_float() && v.get<double>() == 0.0) ||
               (v.is_boolean() && !v.get<bool>()) || ((v.is_array() || v.is_object()) && v.empty());
  if (!empty) obj[key] = v;
}

Result<Value> parse_first(std::string_view body) {
  size_t i = 0;
  while (i < body.size() && (body[i] == ' ' || body[i] == '\n' || body[i] == '\r' || body[i] == '\t')) ++i;
  // Caught before parsing so that an empty or blank body gets its own message.
  if (i == body.size()) return fail("unexpected end of JSON input", ErrorKind::Invalid);
  // Stream extraction stops after the first complete value.
  std::istringstream in{std::string(body.substr(i))};
  // The stream operator reports malformed input by throwing; the catch turns that into an Invalid
  // result.
  try {
    Value v;
    in >> v;
    return v;
  } catch (const nlohmann::json::exception& e) {
    return fail(std::string("invalid JSON: ") + e.what(), ErrorKind::Invalid);
  }
}

// With {"ID":1,"id":2}, "id" finds 2 by the exact match, while "Id" finds 1, the first in order.
// The pointer leads into `obj` and is good only while that object lives unchanged.
const Value* find_ci(const Value& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  if (auto it = obj.find(std::string(key)); it != obj.end()) return &*it;
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (text::equal_fold(it.key(), key)) return &it.value();
  }
  return nullptr;
}

std::optional<std::string> get_string(const Value& obj, std::string_view key) {
  const Value* v = find_ci(obj, key);
  // The type is checked on the one member find_ci() picked; another spelling of the key with the
  // right type is not tried.
  if (!v || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

std::optional<int64_t> get_int(const Value& obj, std::string_view key) {
  const Value* v = find_ci(obj, key);
  if (!v) return std::nullopt;
  if (v->is_number_integer()) return v->get<int64_t>();
  if (v->is_number_unsigned()) return static_cast<int64_t>(v->get<uint64_t>());
  if (v->is_number_float()) {
    double d = v->get<double>();
    // Accepts whole floats only: 3.0 gives 3, 3.5 gives nullopt. The bound lies just under the
    // int64_t limit of about 9.22e18, so the cast cannot overflow, and it also rejects infinities.
    if (d == std::floor(d) && std::fabs(d) < 9.2e18) return static_cast<int64_t>(d);
  }
  return std::nullopt;
}

std::optional<bool> get_bool(const Value& obj, std::string_view key) {
  const Value* v = find_ci(obj, key);
  if (!v || !v->is_boolean()) return std::nullopt;
  return v->get<bool>();
}

std::optional<double> get_double(const Value& obj, std::string_view key) {
  const Value* v = find_ci(obj, key);
  // Integers count as numbers too, so a stored 3 is returned as 3.0.
  if (!v || !v->is_number()) return std::nullopt;
  return v->get<double>();
}

}  // namespace mq::json
