/*
 * Turns an XLSX archive held in memory into rows of display text. OpenWorkbook follows the package
 * relationships to the workbook part, then loads the sheet list, date system, shared strings and
 * cell formats. ReadRows later streams one worksheet through xml::Reader and looks up strings and
 * formats by index for each cell, so those tables must keep the order of the file. Failures travel
 * back as Error values: XML errors are prefixed with the part's name, archive errors are passed on
 * as they are.
 */
#include "sheets/xlsx.h"

#include <algorithm>
#include <charconv>
#include <unordered_map>

#include "core/text.h"
#include "sheets/numfmt.h"
#include "sheets/xml.h"

namespace mq::sheets {

namespace xlsx_detail {

constexpr int64_t kMaxColumns = 16384;   // A..XFD
constexpr int64_t kMaxRows = 1048576;

struct Rel {
  std::string target;
  std::string type;
};

std::string_view dir_of(std::string_view part) {
  size_t slash = part.rfind('/');
  return slash == std::string_view::npos ? std::string_view() : part.substr(0, slash + 1);
}

// A relationship target resolved against the folder of its source part.
std::string resolve_target(std::string_view base_dir, std::string_view target) {
  // A leading slash means the path starts at the archive root, so base_dir is left out. With base
  // xl/worksheets/, the target ../styles.xml loses the worksheets segment and becomes
  // xl/styles.xml. A .. with nothing left to drop is ignored.
  std::string joined = target.starts_with("/") ? std::string(target.substr(1)) : std::string(base_dir) + std::string(target);
  std::vector<std::string> parts;
  for (auto& seg : text::split(joined, '/')) {
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(seg);
  }
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out.push_back('/');
    out += parts[i];
  }
  return out;
}

// Relationships sit in a _rels folder beside their part: xl/workbook.xml gives
// xl/_rels/workbook.xml.rels.
std::string rels_part_of(std::string_view part) {
  size_t slash = part.rfind('/');
  std::string_view dir = slash == std::string_view::npos ? std::string_view() : part.substr(0, slash + 1);
  std::string_view base = slash == std::string_view::npos ? part : part.substr(slash + 1);
  return std::string(dir) + "_rels/" + std::string(base) + ".rels";
}

Error xml_error(std::string_view part, const xml::Reader& r) {
  // When the byte source failed, the parser's message is only a follow-up, so the source's own
  // error is returned without the parse prefix.
  if (const Error* e = r.source_error()) return *e;
  return Error("parse " + std::string(part) + ": " + r.error(), ErrorKind::Invalid);
}

// The lambda holds a bare pointer, so the ZipStream must outlive the Reader built on it. Callers
// declare the stream first, so it is destroyed last.
xml::Source stream_source(ZipStream* s) {
  return [s](char* buf, size_t n) { return s->read(buf, n); };
}

// Fills *rels (an out-parameter: GCC 12 warns falsely about a map inside
// std::expected in the Release build).
Status parse_rels(std::string_view part, std::string_view doc, std::string_view base_dir,
                  std::unordered_map<std::string, Rel>* rels) {
  xml::Reader r(doc);
  for (;;) {
    xml::Token t = r.next();
    if (t == xml::Token::Eof) break;
    if (t == xml::Token::Error) return std::unexpected(xml_error(part, r));
    if (t == xml::Token::Start && r.name() == "Relationship") {
      std::string id = r.attr("Id");
      if (id.empty()) continue;
      if (r.attr("TargetMode") == "External") continue;
      (*rels)[id] = Rel{resolve_target(base_dir, r.attr("Target")), r.attr("Type")};
    }
  }
  return ok();
}

// Only the end of the type URI is compared, because transitional and strict workbooks use
// different namespaces for the same relationship. The slash in the suffix makes it match a whole
// last segment.
bool ends_with_type(std::string_view type, std::string_view suffix) {
  return type.size() >= suffix.size() && type.substr(type.size() - suffix.size()) == suffix;
}

// Succeeds only when the whole trimmed text is a number. A partial match such as 12x returns false
// but has already stored 12 in *out, so callers must set their fallback after the failure.
bool parse_int(std::string_view s, int64_t* out) {
  s = text::trim(s);
  if (s.empty()) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), *out);
  return ec == std::errc() && p == s.data() + s.size();
}

}  // namespace xlsx_detail

bool ParseCellRef(std::string_view ref, int64_t* col, int64_t* row) {
  size_t i = 0;
  int64_t c = 0;
  // Letters are base-26 digits from A=1 to Z=26: AB gives 1, then 1*26+2=28, so the zero-based
  // column is 27. Four letters are still summed; even AAAA is 18279, past the 16384 columns that
  // the caller checks for.
  while (i < ref.size() && i < 4) {
    char ch = ref[i];
    if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 32);
    if (ch < 'A' || ch > 'Z') break;
    c = c * 26 + (ch - 'A' + 1);
    ++i;
  }
  if (i == 0) return false;
  // True is returned so that the caller reports a column out of range; false would make it fall
  // back to the next free column.
  if (i < ref.size() && ((ref[i] >= 'A' && ref[i] <= 'Z') || (ref[i] >= 'a' && ref[i] <= 'z'))) {
    // More than three letters: past any sheet.
    *col = INT64_MAX;
    if (row) *row = 0;
    return true;
  }
  int64_t r = 0;
  size_t digits = 0;
  for (; i < ref.size(); ++i) {
    char ch = ref[i];
    if (ch < '0' || ch > '9') return false;
    // The cap leaves room for one more step: ten times it plus 9 is still below INT64_MAX.
    if (r > INT64_MAX / 10 - 10) r = INT64_MAX / 10 - 10;  // saturate; checked by the caller
    r = r * 10 + (ch - '0');
    ++digits;
  }
  if (digits == 0) return false;
  *col = c - 1;
  if (row) *row = r;
  return true;
}

struct Workbook::Impl {
  std::string bytes;
  std::unique_ptr<ZipArchive> zip;
  XlsxLimits limits;
  std::vector<std::string> shared;
  // One entry per xf under cellXfs, in file order; a cell's s attribute is an index into it.
  // general is used when a cell has no usable index.
  std::vector<std::shared_ptr<const NumberFormat>> xf_formats;
  std::shared_ptr<const NumberFormat> general = NumberFormat::Parse("");
};

// Constructor and destructor are defined here because unique_ptr needs the complete Impl to delete
// it.
Workbook::Workbook() : impl_(std::make_unique<Impl>()) {}
Workbook::~Workbook() = default;

Result<std::unique_ptr<Workbook>> openSheetReader(std::string_view bytes) {
  return OpenWorkbook(std::string(bytes));
}

Result<std::unique_ptr<Workbook>> OpenWorkbook(std::string bytes, const XlsxLimits& limits) {
  using namespace xlsx_detail;
  std::unique_ptr<Workbook> wb(new Workbook());
  Workbook::Impl& im = *wb->impl_;
  im.bytes = std::move(bytes);
  im.limits = limits;
  // Opened on im.bytes, not on the parameter, so the data lives as long as the archive that was
  // opened on it.
  auto zip = ZipArchive::open(im.bytes);
  if (!zip) return std::unexpected(zip.error());
  im.zip = std::make_unique<ZipArchive>(std::move(*zip));
  const ZipArchive& z = *im.zip;
  const uint64_t cap = limits.max_entry_bytes;

  // The workbook part, through the package relationships when present.
  std::string wb_part(kWorkbookPart);
  if (z.has("_rels/.rels")) {
    auto doc = z.read("_rels/.rels", cap);
    if (!doc) return std::unexpected(doc.error());
    std::unordered_map<std::string, Rel> rels;
    if (auto st = parse_rels("_rels/.rels", *doc, "", &rels); !st) return std::unexpected(st.error());
    for (const auto& [id, rel] : rels) {
      if (ends_with_type(rel.type, "/officeDocument") && z.has(rel.target)) {
        wb_part = rel.target;
        break;
      }
    }
  }
  auto wb_doc = z.read(wb_part, cap);
  if (!wb_doc) return std::unexpected(wb_doc.error());

  std::unordered_map<std::string, Rel> wb_rels;
  std::string wb_rels_part = rels_part_of(wb_part);
  // Sheets find their parts only through this map. If the relationships part is absent, the map
  // stays empty and the workbook opens with no sheets.
  if (z.has(wb_rels_part)) {
    auto doc = z.read(wb_rels_part, cap);
    if (!doc) return std::unexpected(doc.error());
    if (auto st = parse_rels(wb_rels_part, *doc, dir_of(wb_part), &wb_rels); !st) {
      return std::unexpected(st.error());
    }
  }

  {
    xml::Reader r(*wb_doc);
    for (;;) {
      xml::Token t = r.next();
      if (t == xml::Token::Eof) break;
      if (t == xml::Token::Error) return std::unexpected(xml_error(wb_part, r));
      if (t != xml::Token::Start) continue;
      if (r.name() == "workbookPr") {
        std::string v = text::to_lower(r.attr("date1904"));
        wb->date1904_ = v == "1" || v == "true";
      } else if (r.name() == "sheet") {
        SheetInfo info;
        info.name = r.attr("name");
        auto it = wb_rels.find(r.attr("id"));
        if (it != wb_rels.end()) {
          info.part = it->second.target;
        } else {
          continue;  // a sheet without a part has nothing to read
        }
        // Checked from the declared size, so an oversized sheet fails the opening before it is
        // inflated.
        if (z.declared_size(info.part) > static_cast<int64_t>(cap)) {
          return fail(kEntryTooLarge, ErrorKind::Invalid);
        }
        wb->sheets_.push_back(std::move(info));
      }
    }
  }

  // Shared strings and styles, where the relationships say (or where they
  // usually are).
  std::string ss_part, st_part;
  for (const auto& [id, rel] : wb_rels) {
    if (ends_with_type(rel.type, "/sharedStrings")) ss_part = rel.target;
    else if (ends_with_type(rel.type, "/styles")) st_part = rel.target;
  }
  if (ss_part.empty() && z.has("xl/sharedStrings.xml")) ss_part = "xl/sharedStrings.xml";
  if (st_part.empty() && z.has("xl/styles.xml")) st_part = "xl/styles.xml";

  if (!ss_part.empty() && z.has(ss_part)) {
    auto stream = z.open_stream(ss_part, cap);
    if (!stream) return std::unexpected(stream.error());
    xml::Reader r(stream_source(stream->get()));
    for (;;) {
      xml::Token t = r.next();
      if (t == xml::Token::Eof) break;
      if (t == xml::Token::Error) return std::unexpected(xml_error(ss_part, r));
      if (t == xml::Token::Start && r.name() == "si") {
        std::string s;
        if (!r.read_t_text(&s)) return std::unexpected(xml_error(ss_part, r));
        // Each si adds an entry, even when its text is empty, because cells refer to strings by
        // position.
        im.shared.push_back(std::move(s));
      }
    }
  }

  if (!st_part.empty() && z.has(st_part)) {
    auto doc = z.read(st_part, cap);
    if (!doc) return std::unexpected(doc.error());
    std::unordered_map<int64_t, std::string> custom;
    std::vector<int64_t> xf_ids;
    xml::Reader r(*doc);
    // Depth of the open cellXfs element, or 0 outside it. xf elements also occur under
    // cellStyleXfs, and counting those would shift the indexes that cells use.
    size_t in_cell_xfs = 0;
    for (;;) {
      xml::Token t = r.next();
      if (t == xml::Token::Eof) break;
      if (t == xml::Token::Error) return std::unexpected(xml_error(st_part, r));
      if (t == xml::Token::Start) {
        if (r.name() == "numFmt") {
          int64_t id;
          if (parse_int(r.attr("numFmtId"), &id)) custom[id] = r.attr("formatCode");
        } else if (r.name() == "cellXfs") {
          in_cell_xfs = r.depth();
        } else if (r.name() == "xf" && in_cell_xfs != 0 && r.depth() == in_cell_xfs + 1) {
          int64_t id = 0;
          // parse_int may have stored a partial number, so the fallback is set again. The entry is
          // still added to keep later indexes in place.
          if (!parse_int(r.attr("numFmtId"), &id)) id = 0;
          xf_ids.push_back(id);
        }
      } else if (t == xml::Token::End && r.name() == "cellXfs") {
        in_cell_xfs = 0;
      }
    }
    // Codes are resolved after the whole part is read, so numFmt elements may come before or after
    // cellXfs. Styles with the same id share one parsed format.
    std::unordered_map<int64_t, std::shared_ptr<const NumberFormat>> by_id;
    for (int64_t id : xf_ids) {
      auto it = by_id.find(id);
      if (it == by_id.end()) {
        std::string code;
        if (auto c = custom.find(id); c != custom.end()) code = c->second;
        else if (id >= 0 && id < 1000) code = std::string(BuiltinNumFmt(static_cast<int>(id)));
        it = by_id.emplace(id, NumberFormat::Parse(code)).first;
      }
      im.xf_formats.push_back(it->second);
    }
  }
  return wb;
}

uint64_t Workbook::PartSize(const SheetInfo& sheet) const {
  int64_t n = impl_->zip->declared_size(sheet.part);
  if (n <= 0) return 0;
  return std::min(static_cast<uint64_t>(n), impl_->limits.max_entry_bytes);
}

// Works as a state machine: in_data, in_row and in_cell tell which level is open, and a start tag
// counts only where it belongs. A cell gathers its type, style and raw text and becomes display
// text at its end tag; the row is emitted at its own end tag. If the callback returns false, the
// result is ok and the rest of the sheet is not parsed.
Status Workbook::ReadRows(const SheetInfo& sheet, const std::function<bool(std::vector<std::string>&)>& emit) const {
  using namespace xlsx_detail;
  const Impl& im = *impl_;
  auto stream = im.zip->open_stream(sheet.part, im.limits.max_entry_bytes);
  if (!stream) return std::unexpected(stream.error());
  const uint64_t text_cap = im.limits.max_sheet_text_bytes;
  uint64_t text_bytes = 0;

  xml::Reader r(stream_source(stream->get()));
  std::vector<std::string> row;
  std::vector<std::string> empty;
  int64_t last_row = 0;  // number of the last row given
  bool in_data = false;
  bool in_row = false;
  int64_t next_col = 0;
  // The cell being read.
  bool in_cell = false;
  int64_t cell_col = 0;
  std::string cell_type, cell_style, cell_v, cell_is, ref;
  bool have_is = false;

  auto cell_text = [&](std::string* out) -> Status {
    const std::string& t = cell_type;
    if (t == "s") {
      int64_t idx;
      // A blank or non-numeric index gives an empty cell, while a number outside the table is an
      // error.
      if (!parse_int(cell_v, &idx)) {
        out->clear();
        return ok();
      }
      if (idx < 0 || static_cast<uint64_t>(idx) >= im.shared.size()) {
        return fail("shared string index out of range", ErrorKind::Invalid);
      }
      *out = im.shared[static_cast<size_t>(idx)];
    } else if (t == "inlineStr") {
      *out = have_is ? cell_is : cell_v;
    } else if (t == "str" || t == "e" || t == "d") {
      *out = cell_v;
    } else if (t == "b") {
      std::string_view v = text::trim(cell_v);
      *out = v.empty() ? "" : (v == "1" || v == "true") ? "TRUE" : "FALSE";
    } else {
      std::string_view v = text::trim(cell_v);
      if (v.empty()) {
        out->clear();
        return ok();
      }
      double d;
      auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), d);
      if (ec != std::errc() || p != v.data() + v.size()) {
        *out = cell_v;
        return ok();
      }
      const NumberFormat* f = im.general.get();
      int64_t s;
      if (!cell_style.empty() && parse_int(cell_style, &s) && s >= 0 &&
          static_cast<uint64_t>(s) < im.xf_formats.size()) {
        f = im.xf_formats[static_cast<size_t>(s)].get();
      }
      *out = f->Format(d, date1904_);
    }
    return ok();
  };

  for (;;) {
    xml::Token t = r.next();
    if (t == xml::Token::Eof) break;
    if (t == xml::Token::Error) return std::unexpected(xml_error(sheet.part, r));
    if (t == xml::Token::Start) {
      std::string_view name = r.name();
      if (!in_data) {
        if (name == "sheetData") in_data = true;
        continue;
      }
      if (!in_row && name == "row") {
        int64_t num;
        // Row numbers must rise. A missing, malformed or repeated one is replaced by last_row + 1,
        // and a jump is filled: after row 1, number 5 first emits empty rows 2, 3 and 4. The limit
        // is checked before the filling starts.
        if (!r.attr_into("r", &ref) || !parse_int(ref, &num) || num <= last_row) num = last_row + 1;
        if (num > kMaxRows) return fail("cell reference out of range", ErrorKind::Invalid);
        for (int64_t k = last_row + 1; k < num; ++k) {
          // The callback may have changed the vector, so it is emptied before each use.
          empty.clear();
          if (!emit(empty)) return ok();
        }
        last_row = num;
        in_row = true;
        row.clear();
        next_col = 0;
      } else if (in_row && !in_cell && name == "c") {
        in_cell = true;
        // Without a usable reference the cell goes right after the one before it. The row number
        // in a reference is only checked against the limit; it does not move the cell to another
        // row.
        cell_col = next_col;
        int64_t col, rnum;
        if (r.attr_into("r", &ref) && !ref.empty() && ParseCellRef(ref, &col, &rnum)) {
          if (col >= kMaxColumns || rnum > kMaxRows) return fail("cell reference out of range", ErrorKind::Invalid);
          cell_col = col;
        }
        // attr_into clears its target even when the attribute is absent, so no type or style
        // carries over from the cell before.
        r.attr_into("t", &cell_type);
        r.attr_into("s", &cell_style);
        cell_v.clear();
        cell_is.clear();
        have_is = false;
      } else if (in_cell && name == "v") {
        if (!r.read_text(&cell_v)) return std::unexpected(xml_error(sheet.part, r));
      } else if (in_cell && name == "is") {
        have_is = true;
        if (!r.read_t_text(&cell_is)) return std::unexpected(xml_error(sheet.part, r));
      } else if (in_cell) {
        // Skips the element with its contents, such as a formula in f, so that only v and is
        // supply text.
        if (!r.skip_element()) return std::unexpected(xml_error(sheet.part, r));
      }
    } else if (t == xml::Token::Text) {
      // Text outside <v> and <is> carries nothing.
    } else if (t == xml::Token::End) {
      std::string_view name = r.name();
      if (in_cell && name == "c") {
        in_cell = false;
        std::string value;
        if (auto st = cell_text(&value); !st) return st;
        // Counts the text, one byte for the cell and one for each padding cell. With 2 cells in
        // the row, abc at column index 5 costs 3+1+3=7. The check comes before the resize, so
        // padding beyond the limit is not allocated.
        uint64_t cost = value.size() + 1;
        if (cell_col >= static_cast<int64_t>(row.size())) cost += static_cast<uint64_t>(cell_col) - row.size();
        text_bytes += cost;
        if (text_bytes > text_cap) return fail(kSheetTooLarge, ErrorKind::Invalid);
        // A column already present is overwritten: the last cell with a given reference wins, and
        // a later cell may fill an earlier gap.
        if (cell_col < static_cast<int64_t>(row.size())) {
          row[static_cast<size_t>(cell_col)] = std::move(value);
        } else {
          row.resize(static_cast<size_t>(cell_col));
          row.push_back(std::move(value));
        }
        next_col = cell_col + 1;
      } else if (in_row && !in_cell && name == "row") {
        in_row = false;
        if (!emit(row)) return ok();
      } else if (in_data && !in_row && name == "sheetData") {
        in_data = false;
      }
    }
  }
  return ok();
}

}  // namespace mq::sheets
