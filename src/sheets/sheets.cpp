/*
 * Renders sheet bodies as HTML preview tables and converts workbooks to CSV. A preview body is
 * decoded first, then goes either through the CSV byte parser or through a workbook whose rows
 * arrive by callback; both paths build rows with the same escaping helper. The CSV export takes
 * the same row callback but trims blank cells and rows instead of limiting them. Output grows in
 * one local string, and a read error discards whatever was built so far.
 */
#include "sheets/sheets.h"

#include "core/crypto.h"
#include "core/text.h"
#include "sheets/csv.h"

namespace mq::sheets {

namespace preview_detail {

constexpr std::string_view kCellOpen = "<td style=\"border:1px solid #e5e7eb;padding:2px 6px;white-space:nowrap\">";
constexpr std::string_view kXlsxEllipsisRow = "<tr><td colspan=\"64\" style=\"padding:2px 6px;color:#999\">…</td></tr>";
constexpr std::string_view kCsvEllipsisRow =
    "<tr><td colspan=\"64\" style=\"padding:2px 6px;color:#999\">&hellip;</td></tr>";
constexpr std::string_view kEmptySheetRow = "<tr><td style=\"padding:2px 6px;color:#999\">(empty sheet)</td></tr>";

// text::html_escape's mapping, appended in place (one call per cell).
void append_escaped(std::string* out, std::string_view s) {
  // Works byte by byte: the five escaped characters are ASCII, so the bytes of multi-byte UTF-8
  // characters pass through unchanged.
  for (char c : s) {
    switch (c) {
      case '&': out->append("&amp;"); break;
      case '<': out->append("&lt;"); break;
      case '>': out->append("&gt;"); break;
      case '"': out->append("&#34;"); break;
      case '\'': out->append("&#39;"); break;
      default: out->push_back(c);
    }
  }
}

void append_row(std::string* out, const std::vector<std::string>& cells) {
  out->append("<tr>");
  for (const auto& c : cells) {
    out->append(kCellOpen);
    append_escaped(out, c);
    out->append("</td>");
  }
  out->append("</tr>");
}

// Empty after trimming white space of every kind (U+00A0 included).
bool blank_text(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    // The step is the byte length of the space found, since U+00A0 takes two bytes in UTF-8; 0
    // means other text.
    size_t n = text::space_at(s, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

bool row_blank(const std::vector<std::string>& row) {
  for (const auto& c : row) {
    if (!blank_text(c)) return false;
  }
  return true;
}

}  // namespace preview_detail

std::optional<std::string> DecodeSheetBody(std::string_view body) {
  if (!body.starts_with(kXlsxBodyPrefix)) return std::string(body);
  auto bytes = crypto::base64_decode(body.substr(kXlsxBodyPrefix.size()));
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

std::string csvToPreviewTable(std::string_view csv, int64_t limit) {
  using namespace preview_detail;
  std::string out(kPreviewTableOpen);
  std::vector<std::string> row;
  std::string field;
  int64_t written = 0;
  bool cut = false;
  auto end_row = [&] {
    // The last field of a row has no comma after it, so it is added here. The clear gives the
    // moved-from string a known empty state before reuse.
    row.push_back(std::move(field));
    field.clear();
    // Only a lone empty field counts as a blank line; "," gives two empty cells and is shown. The
    // limit is tested when a further non-blank row turns up, so with limit 2, "a\n\nb\n" shows
    // both rows without an ellipsis, while "a\n\nb\nc" adds one in place of c.
    if (!(row.size() == 1 && row[0].empty()) && !cut) {
      if (limit > 0 && written >= limit) {
        out.append(kCsvEllipsisRow);
        cut = true;
      } else {
        append_row(&out, row);
        ++written;
      }
    }
    row.clear();
  };
  bool quoted = false;
  const size_t n = csv.size();
  for (size_t i = 0; i < n && !cut; ++i) {
    char c = csv[i];
    if (quoted) {
      if (c == '"') {
        // A doubled quote consumes two bytes and stays in quoted mode. Quotes may open mid-field:
        // a"b,c"d becomes the single cell ab,cd.
        if (i + 1 < n && csv[i + 1] == '"') {
          field.push_back('"');
          ++i;
        } else {
          quoted = false;
        }
      } else {
        field.push_back(c);
      }
      continue;
    }
    switch (c) {
      case ',':
        row.push_back(std::move(field));
        field.clear();
        break;
      case '\n':
        end_row();
        break;
      case '\r':
        end_row();
        if (i + 1 < n && csv[i + 1] == '\n') ++i;
        break;
      case '"':
        quoted = true;
        break;
      default:
        field.push_back(c);
    }
  }
  // Flushes a last row that has no line break. After a final line break both are empty and nothing
  // is added; "a," still has a in the row, so its empty second cell is kept.
  if (!cut && (!field.empty() || !row.empty())) end_row();
  out.append(kPreviewTableClose);
  return out;
}

Result<std::string> sheetRowsToHTML(std::unique_ptr<Workbook> wb, int64_t limit) {
  using namespace preview_detail;
  if (!wb || wb->sheets().empty()) return std::string(kPreviewEmptyTable);
  std::string out(kPreviewTableOpen);
  int64_t written = 0;
  bool any = false;
  auto st = wb->ReadRows(wb->sheets().front(), [&](std::vector<std::string>& row) {
    // Set before the limit test, so it records that the sheet has rows at all, not that one was
    // written.
    any = true;
    if (limit > 0 && written >= limit) {
      out.append(kXlsxEllipsisRow);
      return false;
    }
    append_row(&out, row);
    ++written;
    return true;
  });
  wb.reset();
  if (!st) return std::unexpected(st.error());
  if (!any) out.append(kEmptySheetRow);
  out.append(kPreviewTableClose);
  return out;
}

Result<std::string> sheetXlsxPreview(std::string_view body, int64_t limit) {
  auto bytes = DecodeSheetBody(body);
  if (!bytes) return fail("malformed sheet body", ErrorKind::Invalid);
  if (bytes->empty()) return std::string(kPreviewEmptyTable);
  // Tests the original body, because the decoded bytes no longer carry the prefix.
  if (!body.starts_with(kXlsxBodyPrefix)) return csvToPreviewTable(*bytes, limit);
  auto wb = OpenWorkbook(std::move(*bytes));
  if (!wb) return std::unexpected(wb.error());
  return sheetRowsToHTML(std::move(*wb), limit);
}

Result<std::string> XlsxToCsv(std::string_view bytes, std::string_view sheet, const XlsxLimits& limits) {
  auto wb = OpenWorkbook(std::string(bytes), limits);
  if (!wb) return wrap(wb.error(), "open xlsx");
  const auto& sheets = (*wb)->sheets();
  if (sheets.empty()) return fail("workbook has no sheets", ErrorKind::Invalid);
  // Points into the workbook's own sheet list, so the workbook must outlive its use, including in
  // the error text below.
  const SheetInfo* pick = &sheets.front();
  if (!sheet.empty()) {
    pick = nullptr;
    for (const auto& s : sheets) {
      // The scan doesn't stop at a match, so among equal names the last one wins.
      if (s.name == sheet) pick = &s;
    }
    if (!pick) return fail("sheet " + text::quote(sheet) + " not found", ErrorKind::NotFound);
  }
  std::string out;
  // CSV is shorter than its sheet's XML as a rule: room for that much up
  // front spares the copies of a growing text (pages never written cost
  // nothing).
  out.reserve(static_cast<size_t>((*wb)->PartSize(*pick) / 2));
  size_t pending_blank = 0;  // blank rows kept only when a later row follows
  auto st = (*wb)->ReadRows(*pick, [&](std::vector<std::string>& row) {
    if (preview_detail::row_blank(row)) {
      ++pending_blank;
      return true;
    }
    // Blank rows before or between filled rows become empty lines, keeping later rows at their
    // positions; those after the last filled row are never flushed.
    out.append(pending_blank, '\n');
    pending_blank = 0;
    // Only the tail is cut: "a", "", "b", " " keeps three cells, so b stays in its column. At
    // least one cell remains, as blank rows returned earlier.
    size_t keep = row.size();
    while (keep > 0 && preview_detail::blank_text(row[keep - 1])) --keep;
    row.resize(keep);
    WriteCsvRecord(&out, row);
    return true;
  });
  if (!st) return wrap(st.error(), "read sheet " + text::quote(pick->name));
  return out;
}

}  // namespace mq::sheets
