/*
 * Checks how a stored sheet body becomes an HTML preview table. A body is either CSV text or
 * "xlsx:b64:" followed by a Base64 workbook; DecodeSheetBody strips and decodes the second form,
 * and sheetXlsxPreview renders both. The expected HTML is put together from the constants and the
 * td and tr helpers and compared whole, so any change to the renderer's markup or styles must be
 * repeated in them.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <string>
#include <vector>

#include "core/crypto.h"
#include "sheets/sheets.h"
#include "sheets/zip_builder.h"

namespace mq::sheets {
namespace {

using testing::MakeXlsx;
using testing::SheetXml;
using testing::SheetList;

const std::string kOpen = "<table class=\"zq-sheet-preview\" style=\"border-collapse:collapse;font-size:12px;\">";
// Unlike kOpen this has no style attribute. It is expected when there is no sheet to show: an
// empty body, a bare prefix or a workbook without sheets.
const std::string kEmptyTable = "<table class=\"zq-sheet-preview\"></table>";
const std::string kCsvMore = "<tr><td colspan=\"64\" style=\"padding:2px 6px;color:#999\">&hellip;</td></tr>";
// The same ellipsis as in kCsvMore, but as UTF-8 bytes instead of an HTML entity. The comparison
// is bytewise, so the two constants can't be swapped.
const std::string kXlsxMore = "<tr><td colspan=\"64\" style=\"padding:2px 6px;color:#999\">\xE2\x80\xA6</td></tr>";
const std::string kEmptySheet = "<tr><td style=\"padding:2px 6px;color:#999\">(empty sheet)</td></tr>";

// The caller passes text that is already escaped, so each test spells out the entities it expects.
std::string td(const std::string& escaped) {
  return "<td style=\"border:1px solid #e5e7eb;padding:2px 6px;white-space:nowrap\">" + escaped + "</td>";
}
std::string tr(const std::vector<std::string>& escaped_cells) {
  std::string s = "<tr>";
  for (const auto& c : escaped_cells) s += td(c);
  return s + "</tr>";
}
std::string body_of(const std::string& xlsx) { return "xlsx:b64:" + crypto::base64_encode(xlsx); }

TEST(DecodeSheetBody, PrefixAndBase64) {
  struct Case {
    const char* name;
    std::string body;
    bool ok;
    std::string bytes;
  };
  // Without the exact prefix a body comes back unchanged and can't fail, even when it is just one
  // character short. After the prefix, decoding is strict: padding is required and the URL
  // alphabet's - and _ are rejected.
  const std::vector<Case> cases = {
      {"prefix alone", "xlsx:b64:", true, ""},
      {"valid base64", "xlsx:b64:aGVsbG8=", true, "hello"},
      {"prefix is case-sensitive (CSV form)", "XLSX:b64:aGVsbG8=", true, "XLSX:b64:aGVsbG8="},
      {"CSV text", "a,b\n", true, "a,b\n"},
      {"empty body", "", true, ""},
      {"short of the prefix", "xlsx:b64", true, "xlsx:b64"},
      {"missing padding", "xlsx:b64:aGVsbG8", false, ""},
      {"character outside the alphabet", "xlsx:b64:aGVs*G8=", false, ""},
      {"URL alphabet", "xlsx:b64:-_-_", false, ""},
  };
  for (const auto& c : cases) {
    auto got = DecodeSheetBody(c.body);
    ASSERT_EQ(got.has_value(), c.ok) << c.name;
    if (c.ok) {
      EXPECT_EQ(*got, c.bytes) << c.name;
    }
  }
}

TEST(SheetPreview, EmptyAndMalformedBodies) {
  EXPECT_EQ(sheetXlsxPreview("", 100).value(), kEmptyTable);
  EXPECT_EQ(sheetXlsxPreview("xlsx:b64:", 100).value(), kEmptyTable);
  // Two kinds of failure are told apart: bad Base64 gives a fixed message, while decodable bytes
  // that aren't a workbook fail later, when they are opened.
  auto bad = sheetXlsxPreview("xlsx:b64:not base64!", 100);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "malformed sheet body");
  // Valid Base64 of bytes that are no workbook: the open error comes back.
  EXPECT_FALSE(sheetXlsxPreview("xlsx:b64:aGVsbG8=", 100).has_value());
}

std::string csv_lines(int n) {
  std::string s;
  for (int i = 1; i <= n; ++i) s += fmt::format("r{},x\n", i);
  return s;
}
// Mirrors csv_lines, so the two must change together: row i is "ri,x" there and cells ri and x
// here.
std::string csv_rows_html(int n) {
  std::string s;
  for (int i = 1; i <= n; ++i) s += tr({fmt::format("r{}", i), "x"});
  return s;
}

TEST(SheetPreview, CsvRowLimit) {
  // The "more" row appears only if a row beyond the limit exists: 150 lines show 100 rows and the
  // marker, exactly 100 lines show no marker.
  EXPECT_EQ(sheetXlsxPreview(csv_lines(150), 100).value(), kOpen + csv_rows_html(100) + kCsvMore + "</table>");
  EXPECT_EQ(sheetXlsxPreview(csv_lines(100), 100).value(), kOpen + csv_rows_html(100) + "</table>");
  // Blank lines are not rows and do not count toward the limit.
  EXPECT_EQ(csvToPreviewTable("\n" + csv_lines(100) + "\n\n", 100), kOpen + csv_rows_html(100) + "</table>");
  // A limit of 0 means no limit, so all 150 rows appear.
  EXPECT_EQ(csvToPreviewTable(csv_lines(150), 0), kOpen + csv_rows_html(150) + "</table>");
}

TEST(SheetPreview, CsvParsing) {
  struct Case {
    const char* name;
    std::string csv;
    std::string rows;  // between the table tags
  };
  // In ab"c,d"e the quote opens in mid-field, so the comma is data and the result is one cell,
  // abc,de. A line holding just "" is a single empty field and counts as blank, whereas "a," has
  // two fields and stays a row with an empty second cell.
  const std::vector<Case> cases = {
      {"doubled quotes", "\"say \"\"hi\"\"\",b\n", tr({"say &#34;hi&#34;", "b"})},
      {"quoted line break stays one cell", "\"one\ntwo\",b\n", tr({"one\ntwo", "b"})},
      {"blank lines skipped", "a\n\n\nb\n", tr({"a"}) + tr({"b"})},
      {"CR line ends", "a\rb\r", tr({"a"}) + tr({"b"})},
      {"CR LF line ends", "a,b\r\nc\r\n", tr({"a", "b"}) + tr({"c"})},
      {"markup escaped", "<b>&'\n", tr({"&lt;b&gt;&amp;&#39;"})},
      {"rows not padded", "a,b,c\nd\n", tr({"a", "b", "c"}) + tr({"d"})},
      {"last row without line end", "a,b", tr({"a", "b"})},
      {"trailing comma", "a,", tr({"a", ""})},
      {"quote inside a field opens quoting", "ab\"c,d\"e\n", tr({"abc,de"})},
      {"only blank lines", "\n\r\n\r", ""},
      {"quoted empty line is blank", "\"\"\na\n", tr({"a"})},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(csvToPreviewTable(c.csv, 100), kOpen + c.rows + "</table>") << c.name;
  }
}

const std::string kRel = "http://schemas.openxmlformats.org/officeDocument/2006/relationships";

TEST(SheetPreview, WorkbookFirstSheetOnly) {
  // The text a&lt;b is read from the XML as a<b and must be escaped again on output. The values 99
  // and 98 would show if a later sheet leaked in.
  SheetList spec = {
      {"First", SheetXml("<row r=\"1\"><c r=\"A1\" t=\"inlineStr\"><is><t>a&lt;b</t></is></c>"
                         "<c r=\"C1\"><v>2</v></c></row><row r=\"2\"/><row r=\"4\"><c r=\"B4\"><v>1.5</v></c></row>")},
      {"Second", SheetXml("<row r=\"1\"><c r=\"A1\"><v>99</v></c></row>")},
      {"Third", SheetXml("<row r=\"1\"><c r=\"A1\"><v>98</v></c></row>")},
  };
  auto html = sheetXlsxPreview(body_of(MakeXlsx(spec)), 100);
  ASSERT_TRUE(html.has_value()) << html.error().message();
  // The empty row element gives an empty tr, the missing row 3 too; cells
  // are padded up to the last present one.
  EXPECT_EQ(*html, kOpen + tr({"a&lt;b", "", "2"}) + "<tr></tr><tr></tr>" + tr({"", "1.5"}) + "</table>");
}

TEST(SheetPreview, WorkbookLimitsAndEmptyForms) {
  std::string rows;
  for (int i = 1; i <= 5; ++i) rows += fmt::format("<row r=\"{}\"><c r=\"A{}\"><v>{}</v></c></row>", i, i, i);
  SheetList five{{"S", SheetXml(rows)}};
  EXPECT_EQ(sheetXlsxPreview(body_of(MakeXlsx(five)), 3).value(),
            kOpen + tr({"1"}) + tr({"2"}) + tr({"3"}) + kXlsxMore + "</table>");
  EXPECT_EQ(sheetXlsxPreview(body_of(MakeXlsx(five)), 5).value(),
            kOpen + tr({"1"}) + tr({"2"}) + tr({"3"}) + tr({"4"}) + tr({"5"}) + "</table>");

  // A sheet without rows gives the styled table with a notice, but a workbook without sheets gives
  // the bare table.
  SheetList empty_sheet{{"S", SheetXml("")}};
  EXPECT_EQ(sheetXlsxPreview(body_of(MakeXlsx(empty_sheet)), 100).value(), kOpen + kEmptySheet + "</table>");

  SheetList no_sheets;
  EXPECT_EQ(sheetXlsxPreview(body_of(MakeXlsx(no_sheets)), 100).value(), kEmptyTable);
}

TEST(SheetPreview, PreviewStopsReadingAfterTheLimit) {
  // Rows past the limit + 1 are never read: a broken tail does not matter.
  std::string rows;
  for (int i = 1; i <= 3; ++i) rows += fmt::format("<row r=\"{}\"><c><v>{}</v></c></row>", i, i);
  // This workbook has no shared strings, so index 7 in row 9 fails once it is read. With limit 2
  // the reader needs row 3 to know that more follows and must stop there.
  std::string sheet = SheetXml(rows + "<row r=\"9\"><c t=\"s\"><v>7</v></c></row>");
  SheetList spec{{"S", sheet}};
  EXPECT_EQ(sheetXlsxPreview(body_of(MakeXlsx(spec)), 2).value(),
            kOpen + tr({"1"}) + tr({"2"}) + kXlsxMore + "</table>");
  // Limit 0 reads to the end and so reaches the bad row, which proves that the first call really
  // stopped early.
  auto whole = sheetXlsxPreview(body_of(MakeXlsx(spec)), 0);
  ASSERT_FALSE(whole.has_value());
  EXPECT_EQ(whole.error().message(), "shared string index out of range");
}

}  // namespace
}  // namespace mq::sheets
