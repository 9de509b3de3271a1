/*
 * Builds workbooks in memory and checks XlsxToCsv on them: number formats in both date systems,
 * cell types, trimming, sheet choice, malformed input and size limits. MakeXlsx takes the sheets
 * and optionally shared strings, styles and the 1904 flag; tests needing a damaged archive use
 * MakeZip or alter the bytes afterwards. Error prefixes matter throughout: "open xlsx: " marks
 * faults found while opening the workbook, "read sheet" those found once a sheet's rows are read.
 * The last test uses openSheetReader directly to look at sheet order and part names.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <string>
#include <vector>

#include "sheets/sheets.h"
#include "sheets/xlsx.h"
#include "sheets/zip_builder.h"

namespace mq::sheets {
namespace {

using testing::MakeXlsx;
using testing::MakeZip;
using testing::RelsXml;
using testing::RelType;
using testing::SheetXml;
using testing::WorkbookXml;
using testing::SheetList;

// Cells point to these entries by position, from 0 to 3, so reordering them breaks the tests.
// Entry 1 joins its two runs to "Bold and more" and leaves out the phonetic text; entries 2 and 3
// hold a comma and a line break to force CSV quoting.
const std::string kSST = R"(<?xml version="1.0" encoding="UTF-8"?>
<sst xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main" count="4" uniqueCount="4">
  <si><t>plain</t></si>
  <si><r><rPr><b/></rPr><t>Bold</t></r><r><t xml:space="preserve"> and more</t></r><rPh sb="0" eb="1"><t>phonetic</t></rPh></si>
  <si><t>with, comma</t></si>
  <si><t>two
lines</t></si>
</sst>)";

// Cell formats by index: 0 General, 1 date (14), 2 percent (10), 3 thousands
// (3), 4 thousands with decimals (4), 5 scientific (11), 6 custom date and
// time, 7 fixed decimals (2), 8 date and time (22), 9 AM/PM time (18),
// 10 custom thousands with three decimals, 11 minutes and tenths (47),
// 12 elapsed hours (46). The cell style formats must not count.
const std::string kStyles = R"(<?xml version="1.0" encoding="UTF-8"?>
<styleSheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main">
  <numFmts count="2">
    <numFmt numFmtId="164" formatCode="yyyy\-mm\-dd hh:mm"/>
    <numFmt numFmtId="165" formatCode="#,##0.000"/>
  </numFmts>
  <cellStyleXfs count="2"><xf numFmtId="14"/><xf numFmtId="10"/></cellStyleXfs>
  <cellXfs count="13">
    <xf numFmtId="0"/><xf numFmtId="14" applyNumberFormat="1"/><xf numFmtId="10"/><xf numFmtId="3"/>
    <xf numFmtId="4"/><xf numFmtId="11"/><xf numFmtId="164"/><xf numFmtId="2"/><xf numFmtId="22"/>
    <xf numFmtId="18"/><xf numFmtId="165"/><xf numFmtId="47"/><xf numFmtId="46"/>
  </cellXfs>
</styleSheet>)";

// The style is an index into cellXfs of kStyles, not a number format id. The value goes in as
// text, so the test controls the exact digits stored in the file.
std::string num(const char* ref, int style, const char* v) {
  return fmt::format("<c r=\"{}\" s=\"{}\"><v>{}</v></c>", ref, style, v);
}

// One stored number, the style it is shown with and the text expected in each date system.
struct DisplayCase {
  int style;
  const char* value;
  const char* want;
  const char* want1904;  // nullptr: same as want
};

TEST(XlsxToCsv, DisplayTextsOfNumbersInBothDateSystems) {
  // The 1904 system starts 1,462 days later, so serial 45000 moves from 03-15-23 to 03-16-27. The
  // 1900 system counts a 29 February 1900 that never existed, which is why 60 shows as 02-29-00
  // and 61 as 03-01-00. Times are fractions of a day: 0.000625 * 86400 is 54 seconds, shown as
  // 0054.0, and 1.5 days are 36 elapsed hours.
  const std::vector<DisplayCase> cases = {
      {0, "42", "42", nullptr},
      {0, "-7", "-7", nullptr},
      {0, "0.30000000000000004", "0.3", nullptr},
      {0, "1234.56789012345", "1234.56789", nullptr},
      {0, "123456789012", "123456789012", nullptr},
      {0, "1E+20", "1E+20", nullptr},
      {0, "0.000001234", "0.000001234", nullptr},
      {1, "45000", "03-15-23", "03-16-27"},
      {1, "60", "02-29-00", "03-01-04"},
      {1, "61", "03-01-00", "03-02-04"},
      {2, "0.1234", "12.34%", nullptr},
      {3, "1234567.4", "1,234,567", nullptr},
      {4, "-1234.5", "-1,234.50", nullptr},
      {5, "12345", "1.23E+04", nullptr},
      {5, "0.000123", "1.23E-04", nullptr},
      {6, "45000.75", "2023-03-15 18:00", "2027-03-16 18:00"},
      {7, "3.14159", "3.14", nullptr},
      {8, "45000.5", "3/15/23 12:00", "3/16/27 12:00"},
      {9, "0.75", "6:00 PM", nullptr},
      {9, "0", "12:00 AM", nullptr},
      {10, "1234.5", "1,234.500", nullptr},
      {11, "0.000625", "0054.0", nullptr},
      {12, "1.5", "36:00:00", nullptr},
      {99, "2.5", "2.5", nullptr},  // a style index past the list: General
  };
  for (bool d1904 : {false, true}) {
    std::string rows;
    for (size_t i = 0; i < cases.size(); ++i) {
      // Each case gets its own row in column A, so output line i + 1 belongs to case i.
      rows += fmt::format("<row r=\"{}\">{}</row>", i + 1, num(fmt::format("A{}", i + 1).c_str(), cases[i].style, cases[i].value));
    }
    auto csv = XlsxToCsv(MakeXlsx({{"S", SheetXml(rows)}}, "", kStyles, d1904));
    ASSERT_TRUE(csv.has_value()) << csv.error().message();
    std::string want;
    for (const auto& c : cases) {
      // The 1904 text applies only where a case gives one; times of day and plain numbers are the
      // same in both systems.
      std::string w = d1904 && c.want1904 ? c.want1904 : c.want;
      // Grouped numbers contain commas, so the CSV field is quoted: 1,234,567 becomes "1,234,567".
      // No expected text here holds a quote, a line break or a leading blank, so the comma is the
      // one thing to check.
      if (w.find(',') != std::string::npos) w = "\"" + w + "\"";
      want += w + "\n";
    }
    EXPECT_EQ(*csv, want) << (d1904 ? "1904" : "1900");
  }
}

TEST(XlsxToCsv, CellTypesAndTrimming) {
  std::string rows =
      // Shared strings (rich runs joined, phonetic run left out), a formula
      // string, an inline string with runs, booleans and an error.
      "<row r=\"1\"><c r=\"A1\" t=\"s\"><v>0</v></c><c r=\"B1\" t=\"s\"><v>1</v></c>"
      "<c r=\"C1\" t=\"str\"><f>A1&amp;\"x\"</f><v>plainx</v></c>"
      "<c r=\"D1\" t=\"inlineStr\"><is><r><t>in</t></r><r><t>line</t></r></is></c></row>"
      "<row r=\"2\"><c r=\"A2\" t=\"b\"><v>1</v></c><c r=\"B2\" t=\"b\"><v>0</v></c>"
      "<c r=\"C2\" t=\"e\"><v>#DIV/0!</v></c><c r=\"D2\"/><c r=\"E2\" t=\"inlineStr\"><is><t> </t></is></c></row>"
      // Quoting: a comma and a line break; a cell beginning with a blank.
      "<row r=\"3\"><c r=\"A3\" t=\"s\"><v>2</v></c><c r=\"B3\" t=\"s\"><v>3</v></c>"
      "<c r=\"C3\" t=\"inlineStr\"><is><t xml:space=\"preserve\"> lead</t></is></c></row>"
      // A blank row between rows stays (as an empty record), a missing row too.
      "<row r=\"4\"><c r=\"A4\" t=\"inlineStr\"><is><t>  </t></is></c></row>"
      "<row r=\"6\"><c r=\"C6\"><v>5</v></c></row>"
      // Three trailing blank rows: dropped.
      "<row r=\"7\"><c r=\"A7\" t=\"inlineStr\"><is><t> </t></is></c><c r=\"B7\"/></row>"
      "<row r=\"8\"/>"
      "<row r=\"9\"><c r=\"D9\" t=\"inlineStr\"><is><t>\xC2\xA0</t></is></c></row>";
  auto csv = XlsxToCsv(MakeXlsx({{"Data", SheetXml(rows)}}, kSST));
  ASSERT_TRUE(csv.has_value()) << csv.error().message();
  // Blank cells at the end of a row are cut, so row 2 stops after the error value although D2 and
  // E2 exist. The two empty lines are row 4, which holds blanks alone, and row 5, which is absent.
  // C6 keeps its column through two leading commas. Row 9 holds a no-break space, which counts as
  // blank too, so rows 7 to 9 vanish.
  EXPECT_EQ(*csv,
            "plain,Bold and more,plainx,inline\n"
            "TRUE,FALSE,#DIV/0!\n"
            "\"with, comma\",\"two\nlines\",\" lead\"\n"
            "\n"
            "\n"
            ",,5\n");
}

TEST(XlsxToCsv, SheetChoiceAndEmptyForms) {
  SheetList spec{{"One", SheetXml("<row r=\"1\"><c r=\"A1\"><v>1</v></c></row>")},
                 {"Two", SheetXml("<row r=\"1\"><c r=\"A1\"><v>2</v></c></row>")}};
  std::string wb = MakeXlsx(spec);
  // Without a name the first sheet is taken; an unknown name is an error and doesn't fall back to
  // it.
  EXPECT_EQ(XlsxToCsv(wb).value(), "1\n");
  EXPECT_EQ(XlsxToCsv(wb, "Two").value(), "2\n");
  EXPECT_EQ(XlsxToCsv(wb, "Three").error().message(), "sheet \"Three\" not found");

  // A sheet without rows is a success with empty text, while a workbook without sheets is an
  // error.
  EXPECT_EQ(XlsxToCsv(MakeXlsx({{"S", SheetXml("")}})).value(), "");
  EXPECT_EQ(XlsxToCsv(MakeXlsx({})).error().message(), "workbook has no sheets");
}

TEST(XlsxToCsv, ArchiveErrors) {
  EXPECT_EQ(XlsxToCsv("this is not a zip file at all").error().message(), "open xlsx: not a zip archive");
  // For empty input just the prefix is pinned, so the reason after it may be worded differently
  // from the one for other non-archives.
  auto empty = XlsxToCsv("");
  ASSERT_FALSE(empty.has_value());
  EXPECT_TRUE(empty.error().message().starts_with("open xlsx: ")) << empty.error().message();
  EXPECT_EQ(XlsxToCsv(MakeZip({{"hello.txt", "hi"}})).error().message(), "open xlsx: missing " + std::string(kWorkbookPart));
  // A sheet whose part is missing fails when it is read.
  std::string wb = MakeZip({
      {std::string(kWorkbookPart), WorkbookXml({{"S", "rId1"}})},
      {std::string(kWorkbookRelsPart), RelsXml({{"rId1", RelType("worksheet"), "worksheets/gone.xml"}})},
  });
  // The workbook and its relationships are sound, so opening succeeds and the absent part is
  // noticed when the sheet is read. The relative target worksheets/gone.xml shows up in the
  // message as a full part name.
  EXPECT_EQ(XlsxToCsv(wb).error().message(), "read sheet \"S\": missing " + std::string(kWorksheetsFolder) + "gone.xml");
}

TEST(XlsxToCsv, MalformedXmlIsAnErrorNotACrash) {
  // These elements are never closed, so the sheet is malformed however deep the parser goes, and
  // an error is the right result in any case.
  std::string deep;
  for (int i = 0; i < 5000; ++i) deep += "<a>";
  struct Case {
    const char* name;
    // Full XML of the three parts. Each case breaks one of them and leaves shared and styles empty
    // unless they are what is being tested.
    std::string sheet, shared, styles;
    std::string want_prefix;
  };
  // A broken sheet is reported under the sheet's name and part, but broken shared strings or
  // styles already fail the opening, so those cases carry their own prefix.
  const std::string sheet_err = "read sheet \"S\": parse " + std::string(kWorksheetsFolder) + "sheet1.xml: ";
  const std::string ok_sheet = SheetXml("<row><c><v>1</v></c></row>");
  // An entity counts as unknown even when the document type declares it, so nested declarations
  // can't blow up the text. &#xD800; is half of a surrogate pair and therefore no valid XML
  // character.
  const std::vector<Case> cases = {
      {"unclosed element", SheetXml("<row><c><v>1</v></c>"), "", "", sheet_err},
      {"mismatched end tag", SheetXml("<row><c><v>1</c></v></row>"), "", "", sheet_err},
      {"truncated tag", "<worksheet><sheetData><row r=\"1", "", "", sheet_err},
      {"unknown entity", SheetXml("<row><c t=\"str\"><v>&bogus;</v></c></row>"), "", "", sheet_err},
      {"declared entity is not expanded",
       "<!DOCTYPE w [<!ENTITY a \"aaaaaaaaaa\"><!ENTITY b \"&a;&a;&a;&a;\">]>" +
           SheetXml("<row><c t=\"str\"><v>&b;</v></c></row>"),
       "", "", sheet_err},
      {"unquoted attribute", SheetXml("<row r=1><c><v>1</v></c></row>"), "", "", sheet_err},
      {"deep nesting", SheetXml("<row><c>" + deep + "</c></row>"), "", "", sheet_err},
      {"two roots", ok_sheet + "<worksheet/>", "", "", sheet_err},
      {"broken shared strings", ok_sheet, "<sst><si><t>x</si></sst>", "",
       "open xlsx: parse xl/sharedStrings.xml: "},
      {"broken styles", ok_sheet, "", "<styleSheet><cellXfs><xf numFmtId=\"0\"></cellXfs>",
       "open xlsx: parse xl/styles.xml: "},
      {"bad character reference", SheetXml("<row><c t=\"str\"><v>&#xD800;</v></c></row>"), "", "", sheet_err},
  };
  for (const auto& c : cases) {
    auto got = XlsxToCsv(MakeXlsx({{"S", c.sheet}}, c.shared, c.styles));
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_TRUE(got.error().message().starts_with(c.want_prefix)) << c.name << ": " << got.error().message();
    // Requires some text after the prefix, so an error that loses the parser's reason fails the
    // test.
    EXPECT_GT(got.error().message().size(), c.want_prefix.size()) << c.name;
  }
}

TEST(XlsxToCsv, CellReferencesOutOfRange) {
  // Each reference breaks a sheet limit: XFD is the last column (16,384) and XFE the next one,
  // AAAA has a letter too many, and 1,048,576 is the last row.
  for (const char* ref : {"XFE1", "AAAA1", "A1048577"}) {
    SheetList spec{{"S", SheetXml(fmt::format("<row><c r=\"{}\"><v>1</v></c></row>", ref))}};
    EXPECT_EQ(XlsxToCsv(MakeXlsx(spec)).error().message(), "read sheet \"S\": cell reference out of range") << ref;
  }
  // The last valid column must still work, which guards the check against being one too strict.
  // The row is padded from A to XFD, hence the 16,383 commas.
  SheetList last{{"S", SheetXml("<row r=\"1\"><c r=\"XFD1\"><v>1</v></c></row>")}};
  auto csv = XlsxToCsv(MakeXlsx(last));
  ASSERT_TRUE(csv.has_value()) << csv.error().message();
  EXPECT_EQ(csv->size(), 16384u + 1);  // 16383 commas, "1", LF
}

TEST(XlsxHostile, EntryInflatingPastTheCapFails) {
  // 2 MiB of one repeated row deflates to a few kilobytes.
  std::string rows;
  const std::string one = "<row><c t=\"inlineStr\"><is><t>xxxxxxxxxxxxxxxxxxxxxxxx</t></is></c></row>";
  while (rows.size() < (2u << 20)) rows += one;
  std::string wb = MakeXlsx({{"S", SheetXml(rows)}});
  // The archive stays below 200 KiB, so the 1 MiB cap can't be hit by its packed size. What counts
  // is the size after inflating, at least 2 MiB.
  ASSERT_LT(wb.size(), 200u << 10);
  XlsxLimits limits;
  limits.max_entry_bytes = 1 << 20;
  EXPECT_EQ(XlsxToCsv(wb, "", limits).error().message(), "open xlsx: entry too large");
  // Within the cap it reads.
  limits.max_entry_bytes = 4 << 20;
  EXPECT_TRUE(XlsxToCsv(wb, "", limits).has_value());
}

TEST(XlsxHostile, EntryLyingAboutItsSizeStopsAtTheCap) {
  std::string rows;
  const std::string one = "<row><c t=\"inlineStr\"><is><t>yyyyyyyyyyyyyyyyyyyyyyyy</t></is></c></row>";
  while (rows.size() < (2u << 20)) rows += one;
  std::string wb = MakeXlsx({{"S", SheetXml(rows)}});
  // The entry now claims 1,000 bytes but inflates to at least 2 MiB, so the cap can't rest on the
  // declared size and must also hold while data is inflated.
  testing::SetDeclaredSize(&wb, std::string(kWorksheetsFolder) + "sheet1.xml", 1000);
  XlsxLimits limits;
  limits.max_entry_bytes = 1 << 20;
  auto csv = XlsxToCsv(wb, "", limits);
  ASSERT_FALSE(csv.has_value());
  // Compared with the test above, the error moves from opening to reading the sheet, because the
  // small declared size lets the workbook open.
  EXPECT_EQ(csv.error().message(), "read sheet \"S\": entry too large");
}

TEST(XlsxHostile, SheetTextPastItsCapFails) {
  // One 64 KiB shared string referenced 100 times: a tiny sheet whose text
  // would be 6.4 MB.
  std::string big(64 << 10, 'x');
  std::string sst = "<sst><si><t>" + big + "</t></si></sst>";
  std::string rows;
  for (int i = 0; i < 100; ++i) rows += "<row><c t=\"s\"><v>0</v></c></row>";
  std::string wb = MakeXlsx({{"Big", SheetXml(rows)}}, sst);
  XlsxLimits limits;
  // The text adds up to 100 * 65,536 = 6,553,600 bytes: over this 1 MiB cap, under the 8 MiB one
  // below. The entries themselves are small, so the cap on entry size wouldn't stop this.
  limits.max_sheet_text_bytes = 1 << 20;
  EXPECT_EQ(XlsxToCsv(wb, "", limits).error().message(), "read sheet \"Big\": sheet too large");
  limits.max_sheet_text_bytes = 8 << 20;
  EXPECT_TRUE(XlsxToCsv(wb, "", limits).has_value());
}

TEST(XlsxHostile, RowsWithOneCellInTheLastColumnCountTheirPadding) {
  // Each row is a few bytes of XML but pads to 16,384 cells.
  std::string rows;
  for (int i = 1; i <= 1000; ++i) rows += fmt::format("<row r=\"{}\"><c r=\"XFD{}\"><v>1</v></c></row>", i, i);
  std::string wb = MakeXlsx({{"Wide", SheetXml(rows)}});
  XlsxLimits limits;
  // 1,048,576 / 16,384 = 64, so the 1,000 rows go far past the cap, but only if padding cells are
  // counted. The digits alone come to 1,000 bytes and would pass.
  limits.max_sheet_text_bytes = 1 << 20;  // 64 such rows
  EXPECT_EQ(XlsxToCsv(wb, "", limits).error().message(), "read sheet \"Wide\": sheet too large");
}

TEST(XlsxReader, WorkbookOrderComesFromTheWorkbookPart) {
  // MakeXlsx numbers the parts against the sheet order.
  SheetList spec{{"A", SheetXml("<row><c><v>1</v></c></row>")},
                 {"B", SheetXml("<row><c><v>2</v></c></row>")},
                 {"C", SheetXml("<row><c><v>3</v></c></row>")}};
  auto wb = openSheetReader(MakeXlsx(spec));
  ASSERT_TRUE(wb.has_value()) << wb.error().message();
  const auto& sheets = (*wb)->sheets();
  ASSERT_EQ(sheets.size(), 3u);
  EXPECT_EQ(sheets[0].name, "A");
  // A is first in the workbook but stored as sheet3.xml, so a reader that sorted by part name
  // would return the sheets backwards.
  EXPECT_EQ(sheets[0].part, std::string(kWorksheetsFolder) + "sheet3.xml");
  std::vector<std::string> got;
  // Reads each sheet through its own entry. The result 1, 2, 3 shows that names, parts and
  // contents stay paired, not just that the names are in order.
  for (const auto& s : sheets) {
    ASSERT_TRUE((*wb)->ReadRows(s, [&](std::vector<std::string>& row) {
      got.push_back(row.empty() ? "" : row[0]);
      return true;
    }));
  }
  EXPECT_EQ(got, (std::vector<std::string>{"1", "2", "3"}));
}

}  // namespace
}  // namespace mq::sheets
