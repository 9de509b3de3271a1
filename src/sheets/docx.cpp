/*
 * Unpacks the main part of a ZIP package, parses it as XML and writes its paragraphs and tables
 * out as Markdown. DocxToMarkdown first turns the relationships part into a map from id to target,
 * then walks the direct children of the body in document order and sends each to write_para or
 * write_table. Both append to one output string and draw their text from para_text, which joins
 * the pieces of run_text. Blocks end with their own line breaks, and the surplus is trimmed once
 * at the end.
 */
#include "sheets/docx.h"

#include <fmt/format.h>
#include <pugixml.hpp>

#include <cstring>
#include <unordered_map>

#include "core/text.h"

namespace mq::sheets {

namespace docx_detail {

using Rels = std::unordered_map<std::string, std::string>;

constexpr const char* kMissingPart = "not a .docx file (missing word/document.xml)";
constexpr const char* kPartTooLarge = "not a .docx file (entry too large)";

// Gives the part after the last colon, so w:p becomes p. The view points into the parsed document
// and is valid only while that lives.
std::string_view lname(const pugi::xml_node& n) {
  const char* name = n.name();
  const char* colon = std::strrchr(name, ':');
  return colon ? std::string_view(colon + 1) : std::string_view(name);
}
std::string_view lname(const pugi::xml_attribute& a) {
  const char* name = a.name();
  const char* colon = std::strrchr(name, ':');
  return colon ? std::string_view(colon + 1) : std::string_view(name);
}

// Looks at direct children only. Without a match the result is an empty node, which pugixml treats
// as having no children or attributes, so calls can be chained without a test in between.
pugi::xml_node child(const pugi::xml_node& n, std::string_view local) {
  for (pugi::xml_node c = n.first_child(); c; c = c.next_sibling()) {
    if (c.type() == pugi::node_element && lname(c) == local) return c;
  }
  return {};
}

// The optional flag tells an absent attribute from one with an empty value; both return an empty
// string.
std::string attr(const pugi::xml_node& n, std::string_view local, bool* found = nullptr) {
  for (pugi::xml_attribute a = n.first_attribute(); a; a = a.next_attribute()) {
    if (lname(a) == local) {
      if (found) *found = true;
      return a.value();
    }
  }
  if (found) *found = false;
  return {};
}

// All character data directly inside an element.
void append_text(const pugi::xml_node& n, std::string* out) {
  for (pugi::xml_node c = n.first_child(); c; c = c.next_sibling()) {
    if (c.type() == pugi::node_pcdata || c.type() == pugi::node_cdata) out->append(c.value());
  }
}

// Trims white space of every kind from both ends.
std::string_view trim_space(std::string_view s) {
  size_t b = 0;
  while (b < s.size()) {
    size_t n = text::space_at(s, b);
    if (n == 0) break;
    b += n;
  }
  size_t e = s.size();
  while (e > b) {
    // Step back over one UTF-8 sequence and test it.
    size_t k = e - 1;
    while (k > b && (static_cast<unsigned char>(s[k]) & 0xC0) == 0x80 && e - k < 4) --k;
    size_t n = text::space_at(s, k);
    // The space must end exactly at e. U+00A0 is two bytes: k steps back to the first, n is 2, and
    // both go. On malformed bytes the lengths disagree and trimming stops.
    if (n == 0 || k + n != e) {
      break;
    }
    e = k;
  }
  return s.substr(b, e - b);
}

// A toggle such as <w:b/>: on when present and its val is not 0/false/off.
bool on_off(const pugi::xml_node& props, std::string_view local) {
  if (!props) return false;
  pugi::xml_node n = child(props, local);
  if (!n) return false;
  bool found = false;
  // Letter case does not matter, and a value that is present but empty still counts as on.
  std::string v = text::to_lower(attr(n, "val", &found));
  if (!found) return true;
  return !(v == "0" || v == "false" || v == "off");
}

std::string run_text(const pugi::xml_node& run) {
  std::string s;
  if (child(run, "br")) {
    s = "\n";
  } else if (child(run, "tab")) {
    s = "\t";
  } else {
    for (pugi::xml_node c = run.first_child(); c; c = c.next_sibling()) {
      if (c.type() == pugi::node_element && lname(c) == "t") append_text(c, &s);
    }
  }
  pugi::xml_node rpr = child(run, "rPr");
  bool bold = on_off(rpr, "b");
  bool italic = on_off(rpr, "i");
  if (!bold && !italic) return s;
  // Markdown emphasis has to touch its text, so the blanks at the ends of a marked run are
  // dropped: a bold " big " becomes **big**.
  std::string_view t = trim_space(s);
  // Markers around nothing would print as stray asterisks (or a rule).
  if (t.empty()) return s;
  const char* mark = bold && italic ? "***" : bold ? "**" : "*";
  return std::string(mark) + std::string(t) + mark;
}

// Reads direct children: a run adds its text, a hyperlink adds [label](target), and other elements
// add nothing. A null rels, as cell_text passes, or an unknown id gives the target "#".
std::string para_text(const pugi::xml_node& para, const Rels* rels) {
  std::string out;
  for (pugi::xml_node c = para.first_child(); c; c = c.next_sibling()) {
    if (c.type() != pugi::node_element) continue;
    std::string_view name = lname(c);
    if (name == "r") {
      out += run_text(c);
    } else if (name == "hyperlink") {
      std::string label;
      for (pugi::xml_node r = c.first_child(); r; r = r.next_sibling()) {
        if (r.type() == pugi::node_element && lname(r) == "r") label += run_text(r);
      }
      std::string target;
      if (rels) {
        auto it = rels->find(attr(c, "id"));
        if (it != rels->end()) target = it->second;
      }
      if (target.empty()) target = "#";
      std::string_view l = trim_space(label);
      // A link without visible text shows its target as the label, since an empty label would
      // leave nothing to click.
      if (l.empty()) l = target;
      out += "[" + std::string(l) + "](" + target + ")";
    }
  }
  return out;
}

// After the optional "heading" prefix the first character alone decides: "Heading 3" gives 3, a
// bare "2" gives 2, and "Heading7" gives 0, which means no heading.
int heading_level(std::string_view style) {
  std::string s(text::trim(text::to_lower(style)));
  if (s == "title") return 1;
  if (s == "subtitle") return 2;
  std::string_view rest = s;
  if (rest.starts_with("heading")) rest.remove_prefix(7);
  rest = text::trim(rest);
  if (!rest.empty() && rest[0] >= '1' && rest[0] <= '6') return rest[0] - '0';
  return 0;
}

// The order of the tests matters: a blank paragraph is one line break whatever its style, and a
// numbered heading stays a heading because the style is checked before the numbering.
void write_para(const pugi::xml_node& p, const Rels& rels, std::string* out) {
  std::string text = para_text(p, &rels);
  if (trim_space(text).empty()) {
    out->push_back('\n');
    return;
  }
  pugi::xml_node ppr = child(p, "pPr");
  std::string style = ppr ? attr(child(ppr, "pStyle"), "val") : std::string();
  if (int level = heading_level(style); level > 0) {
    out->append(static_cast<size_t>(level), '#');
    out->push_back(' ');
    out->append(text);
    out->append("\n\n");
    return;
  }
  pugi::xml_node numpr = ppr ? child(ppr, "numPr") : pugi::xml_node();
  if (!numpr) {
    out->append(text);
    out->append("\n\n");
    return;
  }
  int64_t ilvl = 0;
  if (pugi::xml_node lv = child(numpr, "ilvl")) {
    ilvl = text::parse_int64(text::trim(attr(lv, "val"))).value_or(0);
  }
  // Depths other than 0, 1 and 2, negative ones included, are treated as 2, so the indent is four
  // blanks at most.
  size_t levels = (ilvl == 0 || ilvl == 1 || ilvl == 2) ? static_cast<size_t>(ilvl) : 2;
  out->append(levels * 2, ' ');
  // The style name picks the marker. Each numbered item is written as "1. ", as Markdown renderers
  // count the items themselves.
  out->append(text::to_lower(style).find("number") != std::string::npos ? "1. " : "- ");
  out->append(text);
  // A single line break keeps neighbouring items in one tight list.
  out->push_back('\n');
}

// A Markdown table row must fit on one line, so line breaks inside the cell collapse to blanks and
// its paragraphs are joined by a blank.
std::string cell_text(const pugi::xml_node& tc) {
  std::string out;
  bool first = true;
  for (pugi::xml_node c = tc.first_child(); c; c = c.next_sibling()) {
    if (c.type() != pugi::node_element) continue;
    std::string raw = para_text(c, nullptr);
    // Runs of white space as single blanks, ends trimmed.
    std::string collapsed;
    bool blank = false;
    for (size_t i = 0; i < raw.size();) {
      if (size_t n = text::space_at(raw, i)) {
        blank = true;
        i += n;
        continue;
      }
      // The blank is written only once another character follows and something precedes it, which
      // trims both ends: " a \n b " becomes "a b".
      if (blank && !collapsed.empty()) collapsed.push_back(' ');
      blank = false;
      collapsed.push_back(raw[i]);
      ++i;
    }
    if (!first) out.push_back(' ');
    first = false;
    out += collapsed;
  }
  std::string escaped;
  for (char ch : out) {
    if (ch == '|') escaped += "\\|";
    else escaped.push_back(ch);
  }
  return escaped;
}

// Rows are collected before anything is written, because the column count is known only after the
// widest row.
void write_table(const pugi::xml_node& tbl, std::string* out) {
  std::vector<std::vector<std::string>> rows;
  size_t cols = 0;
  for (pugi::xml_node tr = tbl.first_child(); tr; tr = tr.next_sibling()) {
    if (tr.type() != pugi::node_element || lname(tr) != "tr") continue;
    std::vector<std::string> cells;
    for (pugi::xml_node tc = tr.first_child(); tc; tc = tc.next_sibling()) {
      if (tc.type() == pugi::node_element && lname(tc) == "tc") cells.push_back(cell_text(tc));
    }
    cols = std::max(cols, cells.size());
    rows.push_back(std::move(cells));
  }
  if (rows.empty()) return;
  for (size_t r = 0; r < rows.size(); ++r) {
    auto& cells = rows[r];
    // Adds empty cells to short rows: cells a and b in a table of three columns print as "| a | b
    // |  |".
    cells.resize(cols);
    out->append("| ");
    for (size_t i = 0; i < cells.size(); ++i) {
      if (i) out->append(" | ");
      out->append(cells[i]);
    }
    out->append(" |\n");
    if (r == 0) {
      out->push_back('|');
      for (size_t i = 0; i < cols; ++i) out->append(" --- |");
      out->push_back('\n');
    }
  }
  // The blank line ends the table; without it a following paragraph would be taken for another
  // row.
  out->push_back('\n');
}

// Builds the map from Id to Target. A repeated id keeps its last target, and a missing Target is
// stored empty, which para_text turns into "#".
Rels parse_rels(const std::string& doc) {
  Rels rels;
  pugi::xml_document x;
  // A damaged part gives what was read before the damage.
  x.load_buffer(doc.data(), doc.size(), pugi::parse_default, pugi::encoding_utf8);
  // Iterative walk: the tree may be deep.
  pugi::xml_node n = x.first_child();
  while (n) {
    if (n.type() == pugi::node_element && lname(n) == "Relationship") {
      std::string id = attr(n, "Id");
      if (!id.empty()) rels[id] = attr(n, "Target");
    }
    // Goes down first, then sideways, and otherwise climbs until an ancestor has a next sibling.
    // Climbing past the document leaves n empty and ends the loop.
    if (n.first_child()) {
      n = n.first_child();
      continue;
    }
    while (n && !n.next_sibling()) n = n.parent();
    if (n) n = n.next_sibling();
  }
  return rels;
}

}  // namespace docx_detail

Result<std::string> DocxToMarkdown(std::string_view bytes, uint64_t max_entry) {
  using namespace docx_detail;
  auto zip = ZipArchive::open(bytes);
  if (!zip) return fail(kMissingPart, ErrorKind::Invalid);
  auto read_part = [&](const char* name) -> Result<std::string> {
    auto r = zip->read(name, max_entry);
    // The size error is recognised by its message text, so kEntryTooLarge must stay the exact
    // message that read returns.
    if (!r && r.error().message() == kEntryTooLarge) return fail(kPartTooLarge, ErrorKind::Invalid);
    return r;
  };
  auto doc = read_part("word/document.xml");
  if (!doc) {
    if (doc.error().is(ErrorKind::NotFound)) return fail(kMissingPart, ErrorKind::Invalid);
    return std::unexpected(doc.error());
  }
  Rels rels;
  // A package may lack this part, and its links then point to "#". A part that is present but
  // cannot be read fails the conversion.
  if (zip->has("word/_rels/document.xml.rels")) {
    auto r = read_part("word/_rels/document.xml.rels");
    if (!r) return std::unexpected(r.error());
    rels = parse_rels(*r);
  }

  pugi::xml_document x;
  // The in-place load parses inside doc's own buffer and the nodes point into it, so doc must
  // outlive x and stay unchanged. The extra flag keeps text that is nothing but white space, such
  // as a run holding the single blank between two words.
  pugi::xml_parse_result res =
      x.load_buffer_inplace(doc->data(), doc->size(), pugi::parse_default | pugi::parse_ws_pcdata_single,
                            pugi::encoding_utf8);
  if (!res) {
    return fail(fmt::format("parse document.xml: {} at offset {}", res.description(), res.offset),
                ErrorKind::Invalid);
  }
  pugi::xml_node root = x.document_element();
  pugi::xml_node body = root ? child(root, "body") : pugi::xml_node();
  std::string out;
  // An empty body node has no children, so a document without a body ends up as "(empty
  // document)".
  for (pugi::xml_node n = body.first_child(); n; n = n.next_sibling()) {
    if (n.type() != pugi::node_element) continue;
    std::string_view name = lname(n);
    if (name == "p") write_para(n, rels, &out);
    else if (name == "tbl") write_table(n, &out);
  }
  std::string_view t = trim_space(out);
  if (t.empty()) return std::string("(empty document)");
  return std::string(t);
}

}  // namespace mq::sheets
