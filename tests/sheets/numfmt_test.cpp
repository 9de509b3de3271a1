#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sheets/numfmt.h"

namespace mq::sheets {
namespace {

struct FmtCase {
  const char* code;
  double v;
  const char* want;
};

TEST(NumberFormat, CodesAsASpreadsheetShowsThem) {
  const std::vector<FmtCase> cases = {
      // General and what falls back to it.
      {"General", 1.0 / 3, "0.3333333333"},
      {"", -2.5, "-2.5"},
      {"# ?/?", 0.5, "0.5"},              // fractions
      {"[<100]0;0.00", 5, "5"},           // conditions
      {"@", 12, "12"},                    // text format
      // Fixed decimals, optional decimals, grouping, scaling, percent.
      {"0", 2.5, "3"},
      {"0.0", -0.04, "0.0"},              // rounds to zero: no minus sign
      {"0.##", 1.5, "1.5"},
      {"000", 7, "007"},
      {"#,##0", -999.6, "-1,000"},
      {"#,##0,", 1234567, "1,235"},
      {"0.0%", 0.0005, "0.1%"},
      {"0.00E+00", -0.5, "-5.00E-01"},
      {"0E+0", 12000, "1E+4"},
      // Sections: positive;negative;zero;text.
      {"0.00;(0.00)", -3, "(3.00)"},
      {"0;-0;\"zero\"", 0, "zero"},
      {"0;[Red]\"minus \"0", -4, "minus 4"},
      // Literal text around numbers.
      {"\"USD \"#,##0.00", 1234.5, "USD 1,234.50"},
      {"[$\xE2\x82\xAC-407] #,##0", 5, "\xE2\x82\xAC 5"},
      {"0\" pcs\"", 3, "3 pcs"},
      {"\\$0", 3, "$3"},
      {"0_);(0)", 3, "3 "},
      // Dates and times (serial 45000.25 is 2023-03-15 06:00, a Wednesday).
      {"yyyy-mm-dd", 45000.25, "2023-03-15"},
      {"d mmmm yyyy", 45000.25, "15 March 2023"},
      {"dddd, mmm d", 45000.25, "Wednesday, Mar 15"},
      {"ddd mmmmm", 45000.25, "Wed M"},
      {"h:mm a/p", 45000.25, "6:00 a"},
      {"hh:mm:ss", 0.999999, "00:00:00"},  // rounds to the next day
      {"h:mm:ss.00", 0.5000001, "12:00:00.01"},
      {"m", 45000, "3"},                     // alone: a month
      {"h m", 0.5 + 5.0 / 1440, "12 5"},     // after an hour: minutes
      {"m:ss", 125.0 / 86400, "2:05"},       // before seconds: minutes
      {"[mm]:ss", 3725.0 / 86400, "62:05"},
      {"yy\"Q\"m", 45000, "23Q3"},
      {"yyyy-mm-dd", -1, "-1"},             // negative dates: General
  };
  for (const auto& c : cases) {
    auto f = NumberFormat::Parse(c.code);
    EXPECT_EQ(f->Format(c.v, false), c.want) << c.code << " with " << c.v;
  }
}

TEST(NumberFormat, GeneralKeepsTenSignificantDigits) {
  const std::vector<std::pair<double, const char*>> cases = {
      {0, "0"},           {100, "100"},           {-12345678901234, "-12345678901234"},
      {0.1, "0.1"},       {2.0 / 3, "0.6666666667"}, {9.99999999999, "10"},
      {123456.7890123, "123456.789"}, {1e15, "1E+15"}, {1.5e-12, "1.5E-12"},
      {-1.23456789012e-5, "-0.0000123456789"},
  };
  for (const auto& [v, want] : cases) EXPECT_EQ(FormatGeneral(v), want) << v;
}

TEST(NumberFormat, BuiltinIds) {
  EXPECT_EQ(BuiltinNumFmt(14), "mm-dd-yy");
  EXPECT_EQ(BuiltinNumFmt(22), "m/d/yy h:mm");
  EXPECT_EQ(BuiltinNumFmt(47), "mmss.0");
  EXPECT_EQ(BuiltinNumFmt(0), "");
  EXPECT_EQ(BuiltinNumFmt(163), "");
}

}  // namespace
}  // namespace mq::sheets
