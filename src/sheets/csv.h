// CSV text as sheets store it: one writer shared by every producer of sheet
// bodies, and the lenient reader that imported CSV files pass through.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace mq::sheets {

// Appends one record: fields separated by commas, then LF. A field is
// enclosed in double quotes (inner quotes doubled) when it holds a comma, a
// double quote, CR or LF, begins with a white-space character (Unicode
// White_Space, e.g. a blank, a tab or U+00A0), or is exactly "\.". An empty
// record is a bare LF.
void WriteCsvRecord(std::string* out, std::span<const std::string> fields);

// Reads CSV leniently, one record per line:
//  - a field that begins with a double quote is quoted: inside it `""` is
//    one quote, a quote followed by a comma, a line end or the end of the
//    text closes it, and any other quote is kept; a quote never closed runs
//    to the end of the text (line breaks included);
//  - a quote inside an unquoted field is kept;
//  - CR LF and LF end records (CR LF inside a quoted field reads as LF); a
//    lone CR is data;
//  - empty lines are skipped; records may differ in length.
std::vector<std::vector<std::string>> ReadCsvLenient(std::string_view text);
// The same reader one record at a time: reads the record at *pos into *rec
// and advances *pos; false (and *rec empty) when no record is left.
bool NextCsvRecord(std::string_view text, size_t* pos, std::vector<std::string>* rec);

// Imported CSV in the stored form: ReadCsvLenient, then every record
// written back with WriteCsvRecord. A text without records gives "". Never
// fails today (the reader tolerates everything); the result type leaves
// room for limits.
Result<std::string> normalizeCsv(std::string_view bytes);

}  // namespace mq::sheets
