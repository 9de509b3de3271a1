// Files saved by a real office suite (made once and committed in testdata/):
// a workbook imported from CSV with the suite's own detected formats, a
// two-sheet workbook with custom formats, a formula error and shared
// strings, and a document with headings, runs, lists, a link and a table.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "sheets/docx.h"
#include "sheets/sheets.h"

namespace mq::sheets {
namespace {

std::string office_file(const std::string& name) {
  std::ifstream in(std::string(MQ_SHEETS_TESTDATA) + "/" + name, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(OfficeFiles, WorkbooksReadAsTheSuiteShowsThem) {
  struct Case {
    const char* file;
    const char* sheet;
    std::string csv;
  };
  const Case cases[] = {
      // Formats the suite chose on CSV import: ISO dates, 0.00%, a boolean
      // format, General; a quoted comma and a line break inside a cell.
      {"budget.xlsx", "",
       "Item,Date,Amount,Share,Count,Done,Note\n"
       "Rent,2025-03-14,1234.5,12.50%,42,TRUE,\"has, comma\"\n"
       "Caf\u00e9 \u2615,2024-02-29,-7.25,100.00%,1000000,FALSE,\"two\nlines\"\n"
       "Total,,1227.25,,3.14159\n"},
      // Custom codes (dd mmm yyyy, hh:mm, 0.00E+00, 0.0%, 0.000), shared
      // strings used twice, error cells the suite stored with t="e".
      {"ledger.xlsx", "",
       "Day,Time,Mass,Rate,Ratio,Sum\n"
       "31 Dec 1999,08:05,1.23E+05,6.3%,0.333,#VALUE!\n"
       "04 Jul 2026,,Rent,Rent,1,#VALUE!\n"},
      {"ledger.xlsx", "Notes", "Second sheet,7\n"},
  };
  for (const auto& c : cases) {
    auto csv = XlsxToCsv(office_file(c.file), c.sheet);
    ASSERT_TRUE(csv) << c.file << ": " << csv.error().message();
    EXPECT_EQ(*csv, c.csv) << c.file << " " << c.sheet;
  }
}

TEST(OfficeFiles, DocumentReadsAsMarkdown) {
  auto md = DocxToMarkdown(office_file("doc.docx"));
  ASSERT_TRUE(md) << md.error().message();
  // List paragraphs of the suite's "List Paragraph"-like styles are bullets
  // (only a style naming "number" is ordered); a table cell with properties
  // begins with a blank.
  EXPECT_EQ(*md,
            "# Team minutes\n\n"
            "Met on **Tuesday** to plan the *spring* release. See [the plan](https://example.org/plan).\n\n"
            "## Decisions\n\n"
            "- Ship in April\n- Keep the old importer\n- Write notes\n- Send invites\n"
            "|  Owner |  Task |\n| --- | --- |\n|  Ana |  Docs |\n|  Ben |  Tests, builds |\n\n"
            "\u00dcn\u00efc\u00f6d\u00e9 and a last line.");
}

}  // namespace
}  // namespace mq::sheets
