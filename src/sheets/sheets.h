// Sheet bodies and their previews, and the conversion of workbooks to CSV.
//
// A sheet body (of a note or a user file of kind "sheet") is text in one of
// two forms: "xlsx:b64:" followed by the padded standard Base64 form of a
// whole XLSX workbook, or CSV text (any other text, the empty text
// included). The prefix test is exact and case-sensitive.
//
// All functions are pure (no storage, no logging) and thread-safe.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"
#include "sheets/xlsx.h"

namespace mq::sheets {

inline constexpr std::string_view kXlsxBodyPrefix = "xlsx:b64:";

// The bytes of a body: the decoded workbook of the XLSX form, or the body
// itself. nullopt when an XLSX-form body is not valid padded standard
// Base64.
std::optional<std::string> DecodeSheetBody(std::string_view body);

// Preview pieces (exact texts).
inline constexpr std::string_view kPreviewTableOpen =
    "<table class=\"zq-sheet-preview\" style=\"border-collapse:collapse;font-size:12px;\">";
inline constexpr std::string_view kPreviewTableClose = "</table>";
inline constexpr std::string_view kPreviewEmptyTable = "<table class=\"zq-sheet-preview\"></table>";

// An HTML table of a body's rows, at most `limit` rows (0 or less: all)
// followed by an ellipsis row when rows were cut off. Empty bytes give the
// empty table element; the XLSX form shows the first sheet (sheetRowsToHTML),
// the CSV form goes through csvToPreviewTable.
// Errors: "malformed sheet body" (bad Base64), the workbook's open and read
// errors.
Result<std::string> sheetXlsxPreview(std::string_view body, int64_t limit);

// CSV text as a preview table, read by a tolerant byte parser: a double
// quote anywhere in a field starts quoted mode, "" inside quotes is one
// quote, LF, CR and CR LF end rows outside quotes, blank lines are skipped.
// Cut rows end with an "&hellip;" row. Never fails.
std::string csvToPreviewTable(std::string_view csv, int64_t limit);

// The first sheet of an open workbook as a preview table; "(empty sheet)"
// for a sheet without rows, the empty table element for a workbook without
// sheets, a "…" row when rows were cut off. Reads no further than limit + 1
// rows. The workbook is released afterwards. Errors: the sheet's read
// errors.
Result<std::string> sheetRowsToHTML(std::unique_ptr<Workbook> wb, int64_t limit);

// A workbook's sheet as CSV (WriteCsvRecord): display texts, trailing blank
// rows and each row's trailing cells that are empty after trimming dropped.
// `sheet` names the sheet; empty means the first.
// Errors: "open xlsx: <cause>", "workbook has no sheets",
// "sheet %q not found", "read sheet %q: <cause>" (e.g. "sheet too large").
Result<std::string> XlsxToCsv(std::string_view bytes, std::string_view sheet = {},
                              const XlsxLimits& limits = {});

}  // namespace mq::sheets
