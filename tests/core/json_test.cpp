#include "core/json.h"

#include <gtest/gtest.h>

namespace mq::json {
namespace {

TEST(JsonWriter, EscapesHtmlSeparatorsAndInvalidUtf8) {
  struct Case { std::string in, want; };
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
  EXPECT_EQ(dump(m), R"({"Beta":3,"alpha":2,"zeta":1})");
}

TEST(JsonWriter, FloatsShortestRoundTrip) {
  struct Case { double in; const char* want; };
  const Case cases[] = {{1.0, "1"}, {0.1, "0.1"}, {2.5, "2.5"}, {-3.0, "-3"},
                        {1e21, "1e+21"}, {1e-7, "1e-07"}, {123456.789, "123456.789"}};
  for (const auto& c : cases) EXPECT_EQ(dump(Value(c.in)), c.want) << c.in;
}

TEST(JsonWriter, NullablesRawAndOmitEmpty) {
  EXPECT_EQ(dump(null_time(std::nullopt)), R"({"Time":"0001-01-01T00:00:00Z","Valid":false})");
  EXPECT_EQ(dump(null_int(7)), R"({"Int64":7,"Valid":true})");
  EXPECT_EQ(dump(null_string(std::nullopt)), R"({"String":"","Valid":false})");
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
  EXPECT_FALSE(get_bool(*v, "missing").has_value());
  EXPECT_FALSE(get_int(*v, "email").has_value());
  EXPECT_FALSE(parse_first("").has_value());
  EXPECT_FALSE(parse_first("{\"a\":").has_value());
}

}  // namespace
}  // namespace mq::json
