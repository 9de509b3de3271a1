/*
 * Checks that parseIDParam reads a signed 64-bit id from the query string, wherever it stands, and
 * reports failure otherwise.
 */
#include <gtest/gtest.h>

#include "sheets/params.h"

namespace mq::sheets {
namespace {

TEST(ParseIDParam, ReadsTheIdQueryParameter) {
  struct Case {
    const char* query;
    bool ok;
    int64_t id;
  };
  // INT64_MAX is accepted and one more overflows. Digits must fill the value: 4x and an encoded
  // leading blank (%20) fail.
  const Case cases[] = {
      {"id=42", true, 42},          {"x=1&id=-7", true, -7},  {"id=9223372036854775807", true, INT64_MAX},
      {"", false, 0},               {"id=", false, 0},        {"id=4x", false, 0},
      {"id=9223372036854775808", false, 0}, {"id=%201", false, 0},
  };
  for (const auto& c : cases) {
    http::Request req;
    req.set_target(std::string("/api/files/preview?") + c.query);
    auto got = parseIDParam(req);
    ASSERT_EQ(got.has_value(), c.ok) << c.query;
    if (c.ok) {
      EXPECT_EQ(*got, c.id) << c.query;
    }
  }
}

}  // namespace
}  // namespace mq::sheets
