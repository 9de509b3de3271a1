#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sheets/csv.h"

namespace mq::sheets {
namespace {

struct WriteCase {
  std::vector<std::string> fields;
  std::string want;
};

TEST(CsvWriter, QuotesOnlyWhatNeedsIt) {
  const std::vector<WriteCase> cases = {
      {{"a", "b c", ""}, "a,b c,\n"},
      {{"x,y"}, "\"x,y\"\n"},
      {{"say \"hi\""}, "\"say \"\"hi\"\"\"\n"},
      {{"two\nlines", "cr\rhere"}, "\"two\nlines\",\"cr\rhere\"\n"},
      {{" lead", "\tlead", "\xC2\xA0nbsp", "\xE3\x80\x80ideographic"},
       "\" lead\",\"\tlead\",\"\xC2\xA0nbsp\",\"\xE3\x80\x80ideographic\"\n"},
      {{"trail "}, "trail \n"},
      {{"\\.", "\\.x", "a\\."}, "\"\\.\",\\.x,a\\.\n"},
      {{}, "\n"},
      {{""}, "\n"},
      // Not white space: a zero-width space and an invalid byte.
      {{"\xE2\x80\x8Bzw", "\xFFz"}, "\xE2\x80\x8Bzw,\xFFz\n"},
  };
  for (const auto& c : cases) {
    std::string out;
    WriteCsvRecord(&out, c.fields);
    EXPECT_EQ(out, c.want) << ::testing::PrintToString(c.fields);
  }
}

struct NormalizeCase {
  const char* name;
  std::string in;
  std::string want;
};

TEST(NormalizeCsv, LenientReadAndCanonicalWrite) {
  const std::vector<NormalizeCase> cases = {
      {"empty file", "", ""},
      {"only line ends", "\n\r\n\n", ""},
      {"ragged rows keep their lengths", "a,b,c\nd\ne,f\n", "a,b,c\nd\ne,f\n"},
      {"needless quotes dropped", "\"a\",\"b\"\n", "a,b\n"},
      {"CR LF ends records", "a,b\r\nc,d\r\n", "a,b\nc,d\n"},
      {"last record without a line end", "a,b\nc", "a,b\nc\n"},
      {"empty lines skipped", "a\n\n\r\nb\n", "a\nb\n"},
      {"a blank line is not empty", "a\n \nb", "a\n\" \"\nb\n"},
      {"lone CR is data", "a\rb,c\n", "\"a\rb\",c\n"},
      {"quote inside an unquoted field kept", "ab\"c,d\n", "\"ab\"\"c\",d\n"},
      {"doubled quote in quoted field", "\"say \"\"hi\"\"\",x\n", "\"say \"\"hi\"\"\",x\n"},
      {"stray quote in quoted field kept", "\"a\"b\",c\n", "\"a\"\"b\",c\n"},
      {"quoted line break stays in the field", "\"one\ntwo\",x\n", "\"one\ntwo\",x\n"},
      {"quoted CR LF reads as LF", "\"one\r\ntwo\"\r\n", "\"one\ntwo\"\n"},
      {"unclosed quote runs to the end", "a,\"b,c\nd\n", "a,\"b,c\nd\n\"\n"},
      {"trailing comma is an empty field", "a,\n", "a,\n"},
      {"comma at the very end", "a,", "a,\n"},
      {"field beginning with a blank", " x,y\n", "\" x\",y\n"},
      {"field beginning with U+00A0", "\xC2\xA0x\n", "\"\xC2\xA0x\"\n"},
      {"backslash dot alone", "\\.\n\\.,a\n", "\"\\.\"\n\"\\.\",a\n"},
      {"quoted empty field", "\"\",a\n", ",a\n"},
      {"record of one quoted empty field", "\"\"\nb\n", "\nb\n"},
  };
  for (const auto& c : cases) {
    auto got = normalizeCsv(c.in);
    ASSERT_TRUE(got.has_value()) << c.name;
    EXPECT_EQ(*got, c.want) << c.name;
  }
}

TEST(NormalizeCsv, OutputReadsBackToTheSameRecords) {
  const std::string in = "a,\"b\nc\",\" d\"\r\n\"e\"\"f\",\\.,\xC2\xA0g\nh\"i,,\n";
  auto once = normalizeCsv(in);
  ASSERT_TRUE(once.has_value());
  EXPECT_EQ(ReadCsvLenient(*once), ReadCsvLenient(in));
  auto twice = normalizeCsv(*once);
  ASSERT_TRUE(twice.has_value());
  EXPECT_EQ(*twice, *once);
}

}  // namespace
}  // namespace mq::sheets
