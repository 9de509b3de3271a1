// Display text of numeric workbook cells: a number as a spreadsheet shows it
// under a cell's number format.
//
// What is understood:
//  - General: an integer without decimals, other numbers with at most 10
//    significant digits and no trailing zeros (very large or small numbers
//    in the form 1.5E+20).
//  - Number codes: fixed decimals ("0.00", optional "#" decimals), thousands
//    separators ("#,##0"), percent, scientific ("0.00E+00"), literal text
//    around the number (quoted, backslash-escaped, "$", "-", blanks ...), a
//    trailing comma scaling by a thousand, up to four sections
//    (positive;negative;zero;text).
//  - Date and time codes: y, m, d, h, s with their lengths, "m" after an
//    hour or before a second meaning minutes, AM/PM and A/P, elapsed [h],
//    [m], [s], fractions of a second ("ss.0"), literal text and sections.
//  - The built-in format ids 0-4, 9-11, 14-22, 37-40 and 45-49.
// Anything else (fractions, conditions, a malformed code) falls back to
// General. Colours and locale tags in brackets are ignored.
//
// Thread-safe: a parsed format is immutable.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace mq::sheets {

// The code of a built-in number format id; "" for ids without one
// (General included).
std::string_view BuiltinNumFmt(int id);

// General display of a number.
std::string FormatGeneral(double v);

class NumberFormat {
 public:
  // Parses a format code once; an empty or unknown code is General.
  static std::shared_ptr<const NumberFormat> Parse(std::string_view code);

  // The display text of v. `date1904`: serial day 0 is 1904-01-01 instead
  // of the 1900 system's 1899-12-31 (with its 1900-02-29).
  std::string Format(double v, bool date1904) const;

  bool is_general() const;

  struct Impl;
  explicit NumberFormat(std::unique_ptr<Impl> impl);
  ~NumberFormat();

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace mq::sheets
