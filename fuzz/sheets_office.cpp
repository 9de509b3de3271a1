// libFuzzer entry: the office-document importers. The input is read twice:
// as the bytes of an uploaded file, and as the XML parts of a workbook and
// of a document (separated by NUL bytes: worksheet or document body, shared
// strings or document relationships, styles), packed into an archive here so
// that the fuzzer's changes reach the XML readers past the ZIP checksums.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "sheets/docx.h"
#include "sheets/sheets.h"
#include "sheets/xlsx.h"
#include "sheets/zip_builder.h"

namespace mq::fuzzing::sheets_office {

void ReadWorkbook(const std::string& bytes) {
  mq::sheets::XlsxLimits limits;
  limits.max_entry_bytes = 1u << 20;
  limits.max_sheet_text_bytes = 1u << 20;
  auto wb = mq::sheets::OpenWorkbook(bytes, limits);
  if (wb) {
    for (const auto& sheet : (*wb)->sheets()) {
      size_t rows = 0;
      (void)(*wb)->ReadRows(sheet, [&](std::vector<std::string>&) { return ++rows < 200; });
    }
  }
  (void)mq::sheets::XlsxToCsv(bytes, {}, limits);
  (void)mq::sheets::sheetXlsxPreview(bytes, 20);
}

}  // namespace mq::fuzzing::sheets_office

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace mq::fuzzing::sheets_office;
  std::string_view in = mq::fuzzing::AsText(data, size);
  ReadWorkbook(std::string(in));
  (void)mq::sheets::DocxToMarkdown(in, 1u << 20);

  std::vector<std::string> parts(3);
  size_t k = 0;
  for (char c : in) {
    if (c == '\0' && k + 1 < parts.size()) ++k;
    else parts[k].push_back(c);
  }
  ReadWorkbook(mq::sheets::testing::MakeXlsx({{"Sheet1", parts[0]}}, parts[1], parts[2]));
  std::vector<mq::sheets::testing::ZipEntry> docx = {{"word/document.xml", parts[0]}};
  if (!parts[1].empty()) docx.push_back({"word/_rels/document.xml.rels", parts[1]});
  (void)mq::sheets::DocxToMarkdown(mq::sheets::testing::MakeZip(docx), 1u << 20);
  return 0;
}
