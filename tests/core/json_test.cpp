/*
 * Pins the exact bytes the JSON writer produces and what the reader accepts. String escaping is
 * checked twice: random strings are compared with a simple reference function, and fixed cases
 * spell out the expected text. The rest covers key order, number format, nullable wrappers,
 * omitted empty fields and lenient reading of a first value. Comparisons are on whole output
 * strings, so a change in spacing or escape style fails here too.
 */
#include "core/json.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "core/text.h"

namespace mq::json {
namespace {

// The writer's string escaping one byte at a time, as first written: the
// reference the run-at-a-time writer must match byte for byte.
std::string reference_quote(std::string_view s) {
  static const char* hex = "0123456789abcdef";
  std::string out = "\"";
  // Broken bytes are replaced before the loop, so the loop meets only well-formed sequences and
  // can copy multi-byte text one byte at a time.
  std::string valid = text::to_valid_utf8(s);
  for (size_t i = 0; i < valid.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(valid[i]);
    // Each continue in the switch moves the for loop on to the next byte; only the default case
    // reaches the checks below.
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
    if (c < 0x20) {
      out += "\\u00";
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 0xf]);
      continue;
    }
    // U+2028 and U+2029 are E2 80 A8 and E2 80 A9. A near miss such as E2 80 A7 fails the last
    // comparison, and its bytes are copied unchanged.
    if (c == 0xE2 && i + 2 < valid.size() && static_cast<unsigned char>(valid[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(valid[i + 2]) == 0xA8 || static_cast<unsigned char>(valid[i + 2]) == 0xA9)) {
      out += static_cast<unsigned char>(valid[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
      // Skips the two continuation bytes; the loop's own increment steps over the lead byte.
      i += 2;
      continue;
    }
    out.push_back(static_cast<char>(c));
  }
  return out + "\"";
}

TEST(JsonWriter, StringEscapingMatchesTheByteAtATimeForm) {
  // Pieces chosen to meet every branch, glued at random: specials, the
  // separators and their near misses, multi-byte text and broken sequences.
  const std::vector<std::string> pieces = {
      "a", "plain text ", "\"", "\\", "<", ">", "&", "\n", "\r", "\t", std::string(1, '\0'), "\x01", "\x1f",
      "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xA7", "\xE2\x82\xAC", "\xE2", "\xE2\x80", "\xC3\xA9", "\xF0\x9F\x98\x80",
      "\xFF", "\x80", "\xC3", "\xED\xA0\x80", "\xF4\x90\x80\x80"};
  // The fixed seed makes each run build the same strings, so a failure can be repeated.
  std::mt19937 rng(20261217);
  for (int round = 0; round < 5000; ++round) {
    std::string s;
    // Zero to eleven pieces, so the empty string is covered. Neighbouring pieces can also join
    // into new text: a lone C3 followed by a lone 80 becomes the valid character U+00C0.
    const int n = int(rng() % 12);
    for (int k = 0; k < n; ++k) s += pieces[rng() % pieces.size()];
    ASSERT_EQ(quote_string(s), reference_quote(s)) << ::testing::PrintToString(s);
    Value v = s;
    // The same text must come out alike when it travels through a Value instead of the direct
    // quoting call.
    ASSERT_EQ(dump(v), reference_quote(s));
  }
}

TEST(JsonWriter, EscapesHtmlSeparatorsAndInvalidUtf8) {
  struct Case { std::string in, want; };
  // The length arguments keep the bytes after the embedded NUL. In the invalid case, FF and FE
  // each get their own replacement character, EF BF BD, rather than one for the pair.
  const Case cases[] = {
      {"<a href=\"x\">&</a>", R"("\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e")"},
      {"line\u2028sep\u2029", R"("line\u2028sep\u2029")"},
      {std::string("bad\xff\xfe", 5), "\"bad\xEF\xBF\xBD\xEF\xBF\xBD\""},
      {std::string("nul\0x", 5), R"("nul\u0000x")"},
      {"tab\tnl\n", R"("tab\tnl\n")"},
      {"é ü 日本", "\"é ü 日本\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(dump(Value(c.in)), c.want) << c.in;
    EXPECT_EQ(quote_string(c.in), c.want);
  }
}

TEST(JsonWriter, RecordsKeepOrderMapsSortKeys) {
  Value rec = Value::object();
  rec["zeta"] = 1;
  rec["alpha"] = 2;
  EXPECT_EQ(dump(rec), R"({"zeta":1,"alpha":2})");
  Map m = Map::object();
  m["zeta"] = 1;
  m["alpha"] = 2;
  m["Beta"] = 3;
  // Sorting is by byte value, so the capital B (0x42) comes before the small a (0x61).
  EXPECT_EQ(dump(m), R"({"Beta":3,"alpha":2,"zeta":1})");
}

TEST(JsonWriter, FloatsShortestRoundTrip) {
  struct Case { double in; const char* want; };
  // Whole numbers print without a decimal point, and exponents carry a sign and at least two
  // digits, as in 1e-07.
  const Case cases[] = {{1.0, "1"}, {0.1, "0.1"}, {2.5, "2.5"}, {-3.0, "-3"},
                        {1e21, "1e+21"}, {1e-7, "1e-07"}, {123456.789, "123456.789"}};
  for (const auto& c : cases) EXPECT_EQ(dump(Value(c.in)), c.want) << c.in;
}

TEST(JsonWriter, NullablesRawAndOmitEmpty) {
  EXPECT_EQ(dump(null_time(std::nullopt)), R"({"Time":"0001-01-01T00:00:00Z","Valid":false})");
  EXPECT_EQ(dump(null_int(7)), R"({"Int64":7,"Valid":true})");
  EXPECT_EQ(dump(null_string(std::nullopt)), R"({"String":"","Valid":false})");
  // Raw text loses its spaces but keeps its key order, b before a; text that does not parse is
  // written as null.
  EXPECT_EQ(dump(raw(" { \"b\" : [1, 2] , \"a\":null } ")), R"({"b":[1,2],"a":null})");
  EXPECT_EQ(dump(raw("{broken")), "null");
  Value o = Value::object();
  put_omitempty(o, "s", "");
  put_omitempty(o, "n", 0);
  put_omitempty(o, "b", false);
  put_omitempty(o, "l", Value::array());
  put_omitempty(o, "kept", "x");
  EXPECT_EQ(dump(o), R"({"kept":"x"})");
  EXPECT_EQ(dump(Value::array()), "[]");
}

TEST(JsonReader, FirstValueAndCaseInsensitiveKeys) {
  auto v = parse_first(R"({"Email":"a@b","REMEMBER":true,"extra":1} trailing garbage)");
  ASSERT_TRUE(v) << v.error().message();
  EXPECT_EQ(get_string(*v, "email"), "a@b");
  EXPECT_EQ(get_bool(*v, "remember"), true);
  // A missing key gives no value, which callers can tell from a stored false. The next line shows
  // that a string is not converted to a number.
  EXPECT_FALSE(get_bool(*v, "missing").has_value());
  EXPECT_FALSE(get_int(*v, "email").has_value());
  EXPECT_FALSE(parse_first("").has_value());
  EXPECT_FALSE(parse_first("{\"a\":").has_value());
}

}  // namespace
}  // namespace mq::json
