// Builds ZIP archives in memory for the importer tests, from small XML
// texts written in the tests themselves.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace mq::sheets::testing {

struct ZipEntry {
  std::string name;
  std::string data;
  bool store = false;  // no compression
};

// The archive bytes; aborts the test program on a libzip failure.
std::string MakeZip(const std::vector<ZipEntry>& entries);

// Rewrites the inflated size that the local and central headers of entry
// `name` declare (an archive that lies about its sizes).
void SetDeclaredSize(std::string* zip, const std::string& name, uint32_t size);

// A workbook: sheets in order (name, worksheet XML), with optional shared
// strings and styles parts ("" for none) and the 1904 date system.
using SheetList = std::vector<std::pair<std::string, std::string>>;
std::string MakeXlsx(const SheetList& sheets, const std::string& shared_strings = "",
                     const std::string& styles = "", bool date1904 = false);

// The parts of a workbook, written by the XML library: the workbook listing
// its sheets (name and relationship id) and a relationships part.
struct WorkbookSheet {
  std::string name;
  std::string rel_id;
};
struct Relationship {
  std::string id;
  std::string type;  // RelType("...")
  std::string target;
};
std::string WorkbookXml(const std::vector<WorkbookSheet>& sheets, bool date1904 = false);
std::string RelsXml(const std::vector<Relationship>& rels);
// The office-document relationship type of this kind ("styles", ...).
std::string RelType(const std::string& kind);

// A worksheet part holding these <row> elements inside <sheetData>.
std::string SheetXml(const std::string& rows);

// A document whose <w:body> holds `body`, with an optional relationships part.
std::string MakeDocx(const std::string& body, const std::string& rels = "");

}  // namespace mq::sheets::testing
