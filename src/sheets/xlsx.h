// Reading XLSX workbooks held in memory: the sheets in workbook order and
// each sheet's rows as display text (values with their number formats
// applied).
//
// Cell types: shared strings ("s", rich-text runs joined, phonetic runs left
// out), formula strings ("str"), inline strings ("inlineStr"), booleans
// ("b": TRUE/FALSE), errors ("e": the error text) and numbers ("n" or no
// type; shown through the cell's number format, see numfmt.h, in the
// workbook's 1900 or 1904 date system). A row's cells are padded with ""
// up to its last present cell; rows missing between present rows are given
// as empty rows.
//
// Limits (hostile archives): every part read is capped at
// kMaxZipEntryBytes inflated ("entry too large"); one sheet's display text
// at kMaxSheetTextBytes, counting each cell's text plus one byte per cell,
// padding cells included ("sheet too large"); cell references past column
// XFD or row 1,048,576 are errors; XML nesting is bounded. Worksheets and
// shared strings are inflated and parsed in pieces, so a sheet is never
// held whole: ReadRows keeps one row at a time.
//
// A Workbook is read by one thread at a time (the archive underneath keeps
// read state); separate Workbooks are independent.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "sheets/zip_archive.h"

namespace mq::sheets {

// Part names of a workbook package: the usual workbook part, its
// relationships and the folder of the worksheets (folder and name kept
// apart in the source).
inline constexpr std::string_view kWorkbookPart = "xl/" "workbook.xml";
inline constexpr std::string_view kWorkbookRelsPart = "xl/_rels/" "workbook.xml.rels";
inline constexpr std::string_view kWorksheetsFolder = "xl/" "worksheets/";

inline constexpr uint64_t kMaxSheetTextBytes = uint64_t{128} << 20;
inline constexpr const char* kSheetTooLarge = "sheet too large";

struct XlsxLimits {
  uint64_t max_entry_bytes = kMaxZipEntryBytes;
  uint64_t max_sheet_text_bytes = kMaxSheetTextBytes;
};

struct SheetInfo {
  std::string name;
  std::string part;  // the worksheet's path inside the archive
};

class Workbook {
 public:
  ~Workbook();

  const std::vector<SheetInfo>& sheets() const { return sheets_; }
  bool date1904() const { return date1904_; }

  // Calls `row` once per row in order, with the row's display texts (the
  // callback may move them away); returning false stops the reading early.
  // Errors: "missing <part>", "entry too large", "sheet too large", an XML
  // error of the worksheet, "cell reference out of range", "shared string
  // index out of range".
  Status ReadRows(const SheetInfo& sheet, const std::function<bool(std::vector<std::string>&)>& row) const;

  // The inflated size a sheet's part declares (capped at the entry limit);
  // 0 when unknown. A hint for buffers only.
  uint64_t PartSize(const SheetInfo& sheet) const;

  struct Impl;

 private:
  friend Result<std::unique_ptr<Workbook>> OpenWorkbook(std::string bytes, const XlsxLimits& limits);
  Workbook();
  std::unique_ptr<Impl> impl_;
  std::vector<SheetInfo> sheets_;
  bool date1904_ = false;
};

// Opens a workbook: the archive, its workbook part and relationships, the
// shared strings and the styles. Errors carry the cause without context
// ("not a zip archive", "entry too large", "missing " + kWorkbookPart,
// "parse xl/styles.xml: <XML error>", ...).
Result<std::unique_ptr<Workbook>> OpenWorkbook(std::string bytes, const XlsxLimits& limits = {});

// The same with the default limits.
Result<std::unique_ptr<Workbook>> openSheetReader(std::string_view bytes);

// Column index (0 = A) and row number (1-based) of a reference such as
// "XFD1048576"; false when it is not one. `row` may be null.
bool ParseCellRef(std::string_view ref, int64_t* col, int64_t* row);

}  // namespace mq::sheets
