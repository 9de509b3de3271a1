/*
 * Builds tiny Word documents as strings, packs them into archives, converts them with
 * DocxToMarkdown and compares the whole Markdown text. The para, run, styled and list helpers
 * nest: list returns paragraph properties that para wraps, and run returns the content para holds.
 * Most bodies go through MakeDocx, while tests that need their own or missing parts name them
 * through MakeZip. Because outputs are compared byte for byte, a change to blank lines, indents or
 * markers in the converter shows up here.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sheets/docx.h"
#include "sheets/zip_builder.h"

namespace mq::sheets {
namespace {

using testing::MakeDocx;
using testing::MakeZip;

// The properties must come before the content in w:p, and w:pPr is left out when ppr is empty, so
// para("") gives a bare paragraph with nothing in it.
std::string para(const std::string& inner, const std::string& ppr = "") {
  return "<w:p>" + (ppr.empty() ? "" : "<w:pPr>" + ppr + "</w:pPr>") + inner + "</w:p>";
}
// The text goes in unescaped, so a caller who wants < must write &lt;, as the "escaped text" case
// does. xml:space="preserve" marks outer blanks as significant, which the trimming cases depend
// on.
std::string run(const std::string& text, const std::string& rpr = "") {
  return "<w:r>" + (rpr.empty() ? "" : "<w:rPr>" + rpr + "</w:rPr>") + "<w:t xml:space=\"preserve\">" + text +
         "</w:t></w:r>";
}
std::string styled(const std::string& style) { return "<w:pStyle w:val=\"" + style + "\"/>"; }
// The level counts from 0: level 1 indents the item by two blanks. The bullet or number comes from
// the style name, since numId is 1 for both kinds.
std::string list(const std::string& style, int level) {
  return styled(style) + "<w:numPr><w:ilvl w:val=\"" + std::to_string(level) + "\"/><w:numId w:val=\"1\"/></w:numPr>";
}

// rId5 is the one relationship these bodies can resolve. The case using rId9 relies on that id
// being absent here.
const std::string kLinkRels =
    "<Relationship Id=\"rId5\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/"
    "hyperlink\" Target=\"https://example.test/page\" TargetMode=\"External\"/>";

struct DocCase {
  const char* name;
  std::string body;
  std::string want;
};

TEST(DocxToMarkdown, ParagraphsRunsAndLinks) {
  // Ordinary paragraphs are parted by an empty line, list items by a single line break. Levels 7
  // and -1 both count as 2, so y gets four blanks, while x shows none because it opens the output.
  // Bold and italic runs are trimmed inside their markers and not merged: **bold**, ***both*** and
  // *it* stand directly side by side, which gives the long rows of asterisks. A run holding a
  // break yields the break alone and loses its text.
  const std::vector<DocCase> cases = {
      {"all paragraphs empty", para("") + para(run("  ")), "(empty document)"},
      {"title", para(run("Hello"), styled("Title")), "# Hello"},
      {"headings", para(run("Sub"), styled("Subtitle")) + para(run("Two"), styled("Heading2")) +
                       para(run("Three"), styled("3")) + para(run("Seven"), styled("Heading7")),
       "## Sub\n\n## Two\n\n### Three\n\nSeven"},
      {"bullet then numbered",
       para(run("first"), list("ListBullet", 0)) + para(run("second"), list("ListNumber", 1)),
       "- first\n  1. second"},
      {"deep list level counts as two", para(run("x"), list("ListBullet", 7)) + para(run("y"), list("ListBullet", -1)),
       "- x\n    - y"},
      {"plain paragraphs", para(run("one")) + para(run("two")), "one\n\ntwo"},
      {"bold and italic trimmed", para(run("a ") + run(" bold ", "<w:b/>") + run(" both ", "<w:b/><w:i/>") +
                                       run(" it", "<w:i/>")),
       "a **bold*****both****it*"},
      {"toggles switched off",
       para(run("x", "<w:b w:val=\"0\"/>") + run("y", "<w:b w:val=\"false\"/>") + run("z", "<w:i w:val=\"OFF\"/>") +
            run("w", "<w:b w:val=\"1\"/>")),
       "xyz**w**"},
      {"break and tab", para(run("a") + "<w:r><w:br/><w:t>dropped</w:t></w:r>" + run("b") + "<w:r><w:tab/></w:r>" +
                             run("c")),
       "a\nb\tc"},
      {"empty bold run prints no markers", para(run("a") + "<w:r><w:rPr><w:b/></w:rPr></w:r>" + run("b")), "ab"},
      {"hyperlink without text uses its target", para("<w:hyperlink r:id=\"rId5\"></w:hyperlink>"),
       "[https://example.test/page](https://example.test/page)"},
      {"hyperlink with text", para("<w:hyperlink r:id=\"rId5\">" + run(" site ", "<w:b/>") + "</w:hyperlink>"),
       "[**site**](https://example.test/page)"},
      {"unknown relationship", para("<w:hyperlink r:id=\"rId9\">" + run("x") + "</w:hyperlink>"), "[x](#)"},
      {"other children skipped",
       para("<w:bookmarkStart w:id=\"0\"/>" + run("kept") + "<w:proofErr/>") + "<w:sectPr><w:t>no</w:t></w:sectPr>",
       "kept"},
      {"escaped text", para(run("a &lt;b&gt; &amp; c")), "a <b> & c"},
  };
  for (const auto& c : cases) {
    auto md = DocxToMarkdown(MakeDocx(c.body, kLinkRels));
    // A failed conversion ends the test here, because reading *md without a value is undefined.
    // The comparison below lets the loop go on, so one run reports each differing case.
    ASSERT_TRUE(md.has_value()) << c.name << ": " << md.error().message();
    EXPECT_EQ(*md, c.want) << c.name;
  }
}

TEST(DocxToMarkdown, Tables) {
  // A cell with a w:tcPr element is expected to start with an extra blank, so "one" prints as "|
  // one |" while "A" prints as "| A |".
  auto cell = [](const std::string& inner, bool props = false) {
    return "<w:tc>" + std::string(props ? "<w:tcPr><w:tcW w:w=\"100\"/></w:tcPr>" : "") + inner + "</w:tc>";
  };
  // The rows hold three, two and one cells. The first sets the width, so the others are filled up
  // to three columns with empty cells. Inside a cell a pipe is escaped, runs of blanks shrink to
  // one, and two paragraphs join with a blank: x and y become "x y". The link in the last row
  // prints # as its target although rId5 is in kLinkRels.
  std::string table = "<w:tbl><w:tblPr/><w:tr>" + cell(para(run("A"))) + cell(para(run("B|C"))) +
                      cell(para(run("  many   blanks "))) + "</w:tr><w:tr>" + cell(para(run("one")), true) +
                      cell(para(run("x")) + para(run("y"))) + "</w:tr><w:tr>" +
                      cell(para("<w:hyperlink r:id=\"rId5\">" + run("L") + "</w:hyperlink>")) + "</w:tr></w:tbl>";
  auto md = DocxToMarkdown(MakeDocx(para(run("before")) + table + para(run("after")), kLinkRels));
  ASSERT_TRUE(md.has_value()) << md.error().message();
  EXPECT_EQ(*md,
            "before\n\n"
            "| A | B\\|C | many blanks |\n"
            "| --- | --- | --- |\n"
            "|  one | x y |  |\n"
            "| [L](#) |  |  |\n"
            "\n"
            "after");
  // A table without rows writes nothing.
  EXPECT_EQ(DocxToMarkdown(MakeDocx("<w:tbl><w:tblPr/></w:tbl>" + para(run("x")))).value(), "x");
}

TEST(DocxToMarkdown, PrefixesDoNotMatter) {
  // The same namespaces are bound to doc and rel here instead of the usual w and r, so names have
  // to match without regard to their prefix, attributes such as doc:val and rel:id included.
  std::string doc =
      "<?xml version=\"1.0\"?><doc:document xmlns:doc=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\" "
      "xmlns:rel=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships\"><doc:body>"
      "<doc:p><doc:pPr><doc:pStyle doc:val=\"Heading1\"/></doc:pPr><doc:r><doc:t>Head</doc:t></doc:r></doc:p>"
      "<doc:p><doc:hyperlink rel:id=\"L1\"><doc:r><doc:rPr><doc:i/></doc:rPr><doc:t>go</doc:t></doc:r>"
      "</doc:hyperlink></doc:p></doc:body></doc:document>";
  // The relationship carries neither Type nor TargetMode, so Id and Target must be enough to
  // resolve the link.
  std::string rels =
      "<pr:Relationships xmlns:pr=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
      "<pr:Relationship Id=\"L1\" Target=\"https://example.test/\"/></pr:Relationships>";
  auto md = DocxToMarkdown(MakeZip({{"word/document.xml", doc}, {"word/_rels/document.xml.rels", rels}}));
  ASSERT_TRUE(md.has_value()) << md.error().message();
  EXPECT_EQ(*md, "# Head\n\n[*go*](https://example.test/)");
}

TEST(DocxToMarkdown, Errors) {
  // Plain text, empty input and an archive lacking the main part must all give this one message.
  const std::string missing = "not a .docx file (missing word/document.xml)";
  EXPECT_EQ(DocxToMarkdown("plain text, no archive").error().message(), missing);
  EXPECT_EQ(DocxToMarkdown("").error().message(), missing);
  EXPECT_EQ(DocxToMarkdown(MakeZip({{"word/other.xml", "<x/>"}})).error().message(), missing);

  auto bad = DocxToMarkdown(MakeZip({{"word/document.xml", "<w:document><w:body><w:p></w:body>"}}));
  ASSERT_FALSE(bad.has_value());
  // The text after the prefix is the XML parser's own reason, so the test pins the prefix alone.
  EXPECT_TRUE(bad.error().message().starts_with("parse document.xml: ")) << bad.error().message();

  // Broken relationships are read up to the damage.
  std::string rels = "<Relationships><Relationship Id=\"rId5\" Target=\"https://a.test/\"/><Relationship";
  // The hyperlink has no text, so the output shows its target twice. That proves rId5 was taken
  // from the complete element before the cut-off one.
  auto md = DocxToMarkdown(MakeZip({{"word/document.xml", "<w:document><w:body>" +
                                                              para("<w:hyperlink r:id=\"rId5\"/>") +
                                                              "</w:body></w:document>"},
                                    {"word/_rels/document.xml.rels", rels}}));
  ASSERT_TRUE(md.has_value()) << md.error().message();
  EXPECT_EQ(*md, "[https://a.test/](https://a.test/)");
}

TEST(DocxToMarkdown, HostileParts) {
  // A part inflating past the cap.
  std::string body;
  while (body.size() < (1200u << 10)) body += para(run("padding text padding text"));
  std::string docx = MakeDocx(body);
  // Keeps the archive itself far below the cap, so the error that follows can come from the
  // inflated size alone. The body is at least 1,228,800 bytes: above 1 << 20 (1,048,576) and below
  // 2 << 20 (2,097,152), hence one failure and one success.
  ASSERT_LT(docx.size(), 100u << 10);
  EXPECT_EQ(DocxToMarkdown(docx, 1 << 20).error().message(), "not a .docx file (entry too large)");
  EXPECT_TRUE(DocxToMarkdown(docx, 2 << 20).has_value());

  // Deep nesting parses (or fails) without exhausting the stack.
  std::string deep;
  // Opening and closing tags balance, so the document is well formed and the test demands success,
  // with the empty nest adding nothing to "x".
  for (int i = 0; i < 100000; ++i) deep += "<w:sdt>";
  for (int i = 0; i < 100000; ++i) deep += "</w:sdt>";
  auto md = DocxToMarkdown(MakeDocx(para(run("x")) + deep));
  ASSERT_TRUE(md.has_value()) << md.error().message();
  EXPECT_EQ(*md, "x");
}

}  // namespace
}  // namespace mq::sheets
