/*
 * Builds ZIP, XLSX and DOCX files in memory and returns them as byte strings. The XLSX path turns
 * sheets into entries and relationships, writes the workbook and relationship parts from those
 * lists, and packs everything through MakeZip, which the DOCX path uses too. Sheet rows and
 * document bodies are inserted as raw text, so a test can supply broken XML, while names and ids
 * go through pugixml and are escaped. SetDeclaredSize works afterwards on finished archive bytes.
 * A failure that is detected here aborts the process instead of returning an error.
 */
#include "sheets/zip_builder.h"

#include <pugixml.hpp>
#include <zip.h>

#include <sstream>

#include <cstdio>
#include <cstdlib>

#include "sheets/xlsx.h"

namespace mq::sheets::testing {

namespace zip_builder_detail {

[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "zip builder: %s\n", what);
  std::abort();
}

}  // namespace zip_builder_detail
using zip_builder_detail::die;

// Writes the archive into a growable libzip buffer source, then reads that source back into a
// string. The entries must stay alive and unchanged until zip_close, because libzip refers to
// their data without copying it and reads it only then.
std::string MakeZip(const std::vector<ZipEntry>& entries) {
  zip_error_t err;
  zip_error_init(&err);
  zip_source_t* out = zip_source_buffer_create(nullptr, 0, 0, &err);
  if (!out) die("buffer source");
  // zip_close releases the archive's own reference to the source. This extra one keeps the buffer
  // alive for reading back, and zip_source_free drops it at the end.
  zip_source_keep(out);
  zip_t* za = zip_open_from_source(out, ZIP_TRUNCATE, &err);
  if (!za) die("open");
  for (const auto& e : entries) {
    zip_source_t* s = zip_source_buffer(za, e.data.data(), e.data.size(), 0);
    if (!s) die("entry source");
    // With the overwrite flag, a repeated name replaces the earlier entry instead of failing.
    zip_int64_t idx = zip_file_add(za, e.name.c_str(), s, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
    if (idx < 0) die("add");
    if (e.store) zip_set_file_compression(za, static_cast<zip_uint64_t>(idx), ZIP_CM_STORE, 0);
  }
  // Compression and writing happen here, so the size of the output is not known before this call.
  if (zip_close(za) != 0) die("close");
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_source_stat(out, &st) != 0) die("stat");
  std::string bytes(st.size, '\0');
  if (zip_source_open(out) != 0) die("reopen");
  zip_int64_t got = zip_source_read(out, bytes.data(), bytes.size());
  if (got != static_cast<zip_int64_t>(bytes.size())) die("read back");
  zip_source_close(out);
  zip_source_free(out);
  zip_error_fini(&err);
  return bytes;
}

// Finds the headers by signature and name, then overwrites four bytes in each in little-endian
// order: a size of 300 (0x12C) is stored as 2C 01 00 00. The entry's data and its compressed size
// stay as they were.
void SetDeclaredSize(std::string* zip, const std::string& name, uint32_t size) {
  auto put32 = [&](size_t at) {
    for (int i = 0; i < 4; ++i) (*zip)[at + static_cast<size_t>(i)] = static_cast<char>((size >> (8 * i)) & 0xFF);
  };
  auto get16 = [&](size_t at) {
    // Going through unsigned char keeps a byte of 0x80 or more from being sign-extended and
    // spoiling the length.
    return static_cast<size_t>(static_cast<unsigned char>((*zip)[at])) |
           (static_cast<size_t>(static_cast<unsigned char>((*zip)[at + 1])) << 8);
  };
  int patched = 0;
  // 46 is the fixed length of a central header, the longer of the two kinds. The bound keeps the
  // furthest fixed-field access, at i + 29, inside the string.
  for (size_t i = 0; i + 46 < zip->size(); ++i) {
    if (zip->compare(i, 4, "PK\x03\x04") == 0 && get16(i + 26) == name.size() &&
        zip->compare(i + 30, name.size(), name) == 0) {
      // In a local header the inflated size is at offset 22, the name length at 26 and the name at
      // 30. In a central header they are at 24, 28 and 46.
      put32(i + 22);
      ++patched;
    } else if (zip->compare(i, 4, "PK\x01\x02") == 0 && get16(i + 28) == name.size() &&
               zip->compare(i + 46, name.size(), name) == 0) {
      put32(i + 24);
      ++patched;
    }
  }
  // One local and one central header must match. An absent name gives 0, and a chance match inside
  // stored data would push the count above 2.
  if (patched != 2) die("entry headers not found");
}

namespace zip_builder_detail {

const char* const kMainNs = "http://schemas.openxmlformats.org/spreadsheetml/2006/main";
const char* const kRelNs = "http://schemas.openxmlformats.org/officeDocument/2006/relationships";
const char* const kPackageRelNs = "http://schemas.openxmlformats.org/package/2006/relationships";

// Raw format adds no indentation or line breaks, so text nodes keep exactly their own characters.
// pugixml puts an XML declaration in front.
std::string to_text(const pugi::xml_document& doc) {
  std::ostringstream out;
  doc.save(out, "", pugi::format_raw);
  return out.str();
}

}  // namespace zip_builder_detail

std::string RelType(const std::string& kind) { return std::string(zip_builder_detail::kRelNs) + "/" + kind; }

std::string WorkbookXml(const std::vector<WorkbookSheet>& sheets, bool date1904) {
  using namespace zip_builder_detail;
  pugi::xml_document doc;
  auto root = doc.append_child("workbook");
  root.append_attribute("xmlns") = kMainNs;
  root.append_attribute("xmlns:r") = kRelNs;
  // Written before the sheet list because the spreadsheet schema fixes the order of the workbook's
  // children.
  if (date1904) root.append_child("workbookPr").append_attribute("date1904") = "1";
  auto list = root.append_child("sheets");
  for (size_t i = 0; i < sheets.size(); ++i) {
    auto sheet = list.append_child("sheet");
    sheet.append_attribute("name") = sheets[i].name.c_str();
    sheet.append_attribute("sheetId") = std::to_string(i + 1).c_str();
    sheet.append_attribute("r:id") = sheets[i].rel_id.c_str();
  }
  return to_text(doc);
}

std::string RelsXml(const std::vector<Relationship>& rels) {
  using namespace zip_builder_detail;
  pugi::xml_document doc;
  auto root = doc.append_child("Relationships");
  root.append_attribute("xmlns") = kPackageRelNs;
  for (const auto& r : rels) {
    auto rel = root.append_child("Relationship");
    rel.append_attribute("Id") = r.id.c_str();
    rel.append_attribute("Type") = r.type.c_str();
    rel.append_attribute("Target") = r.target.c_str();
  }
  return to_text(doc);
}

std::string SheetXml(const std::string& rows) {
  using namespace zip_builder_detail;
  // The rows go in as written (tests pass broken XML on purpose): the
  // envelope is written around a marker that the rows then replace.
  static const std::string marker = "ROWS-GO-HERE";
  pugi::xml_document doc;
  auto root = doc.append_child("worksheet");
  root.append_attribute("xmlns") = kMainNs;
  root.append_attribute("xmlns:r") = kRelNs;
  // The marker holds no character that XML escapes, so it comes out unchanged and the search for
  // it below succeeds.
  root.append_child("sheetData").append_child(pugi::node_pcdata).set_value(marker.c_str());
  std::string text = to_text(doc);
  text.replace(text.find(marker), marker.size(), rows);
  return text;
}

// Each sheet is tied together by one id, used both in the workbook's list and in the
// relationships. With two sheets, the first gets id rId10 and part sheet2.xml, the second rId11
// and sheet1.xml.
std::string MakeXlsx(const SheetList& sheets, const std::string& shared_strings, const std::string& styles,
                     bool date1904) {
  std::vector<WorkbookSheet> listed;
  std::vector<Relationship> rels;
  std::vector<ZipEntry> entries;
  for (size_t i = 0; i < sheets.size(); ++i) {
    // Parts numbered against the sheet order, to prove order comes from the
    // workbook and not from part names.
    std::string part = "sheet" + std::to_string(sheets.size() - i) + ".xml";
    // Starting at 10 keeps the sheet ids apart from rId1 and rId2, which the shared strings and
    // styles use below.
    const std::string id = "rId" + std::to_string(i + 10);
    listed.push_back({sheets[i].first, id});
    rels.push_back({id, RelType("worksheet"), "worksheets/" + part});
    entries.push_back({std::string(kWorksheetsFolder) + part, sheets[i].second});
  }
  if (!shared_strings.empty()) {
    rels.push_back({"rId1", RelType("sharedStrings"), "sharedStrings.xml"});
    entries.push_back({"xl/sharedStrings.xml", shared_strings});
  }
  if (!styles.empty()) {
    // This target starts at the package root, while the others are relative to the workbook's
    // folder, so both forms of path have to be resolved by the importer.
    rels.push_back({"rId2", RelType("styles"), "/xl/styles.xml"});
    entries.push_back({"xl/styles.xml", styles});
  }
  entries.push_back({std::string(kWorkbookPart), WorkbookXml(listed, date1904)});
  entries.push_back({std::string(kWorkbookRelsPart), RelsXml(rels)});
  entries.push_back({"_rels/.rels", RelsXml({{"rId1", RelType("officeDocument"), std::string(kWorkbookPart)}})});
  return MakeZip(entries);
}

// Both arguments are pasted in unescaped. The body may use the w and r prefixes, which the
// envelope declares, and the relationships part is left out when its text is empty.
std::string MakeDocx(const std::string& body, const std::string& rels) {
  std::vector<ZipEntry> entries;
  entries.push_back({"word/document.xml",
                     "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
                     "<w:document xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\" "
                     "xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships\">"
                     "<w:body>" +
                         body + "</w:body></w:document>"});
  if (!rels.empty()) {
    entries.push_back({"word/_rels/document.xml.rels",
                       "<?xml version=\"1.0\"?><Relationships "
                       "xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">" +
                           rels + "</Relationships>"});
  }
  return MakeZip(entries);
}

}  // namespace mq::sheets::testing
