// The one JSON writer and the lenient reader of the house conventions.
//
// Writing: build a Value (records keep insertion order = declaration order;
// use Map for map-shaped replies, whose keys are kept in byte order) and call
// dump(). Strings escape <, >, & and U+2028/U+2029; invalid UTF-8 becomes
// U+FFFD; floats print the shortest round-trip digits, integral ones without
// ".0". Never build JSON by string concatenation.
//
// Reading: parse_first() reads the first JSON value of a body and ignores the
// rest; find_ci() and the get_* helpers match keys without regard to case.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"
#include "core/time.h"

// Nearly every source uses the two JSON types below. Their members are
// compiled once, in json.cpp, instead of again in each source (most of a
// source's build time and object size went to them).
extern template class nlohmann::basic_json<>;
extern template class nlohmann::basic_json<nlohmann::ordered_map>;

namespace mq::json {

using Value = nlohmann::ordered_json;  // records: declaration order
using Map = nlohmann::json;            // maps: keys in byte order

// Compact when indent < 0; otherwise pretty-printed with `indent` spaces.
// No trailing newline.
std::string dump(const Value& v, int indent = -1);
std::string dump(const Map& v, int indent = -1);

// A stored JSON fragment written back verbatim (compacted). An empty or
// invalid fragment becomes null.
Value raw(std::string_view fragment);

// Nullable column objects.
Value null_time(const std::optional<Time>& t);          // {"Time":..., "Valid":b}
Value null_int(const std::optional<int64_t>& v);        // {"Int64":n, "Valid":b}
Value null_string(const std::optional<std::string>& s); // {"String":"...", "Valid":b}

// Adds key only when the value is not empty ("", 0, false, empty list).
void put_omitempty(Value& obj, const std::string& key, const Value& v);

// Reads the first JSON value of `body` (anything after it is ignored).
Result<Value> parse_first(std::string_view body);

// Member lookup: exact key first, then the first key equal ignoring ASCII case.
// nullptr when absent or when obj is not an object.
const Value* find_ci(const Value& obj, std::string_view key);

// Typed lookups; nullopt when absent or of another type.
std::optional<std::string> get_string(const Value& obj, std::string_view key);
std::optional<int64_t> get_int(const Value& obj, std::string_view key);
std::optional<bool> get_bool(const Value& obj, std::string_view key);
std::optional<double> get_double(const Value& obj, std::string_view key);

// Escapes one string the way dump() does, quotes included.
std::string quote_string(std::string_view s);

}  // namespace mq::json
