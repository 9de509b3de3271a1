// The note sanitisers, the code rule and the label slug, in process.
#include <gtest/gtest.h>

#include <string>

#include "notes/sanitize.h"
#include "web/sanitize.h"

namespace mq::notes {
namespace {

// Checks the exact bytes that come out of the title and body sanitisers, the Markdown code escaper
// and the slug function, with no database involved. The title() and body() helpers unwrap a
// result, and on an error they record a failure and return "<error>", so the comparison fails too.
// In a body, markup inside Markdown code is turned into text before the tag policy can remove it.
// Much of the checking is done twice: output fed back in must come out unchanged, or text would
// shift a little with every save.
std::string title(std::string_view in) {
  auto r = SanitizeNoteTitle(in);
  EXPECT_TRUE(r) << in;
  return r ? *r : "<error>";
}

// The kind picks the treatment: a note keeps permitted tags and drops the rest, while a sheet has
// its markup escaped and keeps it as text.
std::string body(std::string_view in, std::string_view kind = "note") {
  auto r = sanitizeNoteBody(in, kind);
  EXPECT_TRUE(r) << in;
  return r ? *r : "<error>";
}

TEST(NoteSanitise, TitlesKeepTextOnly) {
  struct Case {
    const char* in;
    const char* out;
  };
  // Plain tags go and their text stays, but a script element goes with its content. "<3" opens no
  // tag and survives as text. References already present are not escaped again, so "&amp;" does
  // not grow into "&amp;amp;".
  const Case cases[] = {
      {"<b>Hi</b> & more", "Hi &amp; more"},
      {"  Plan  ", "Plan"},
      {"   ", ""},
      {"<script>alert(1)</script>Shopping", "Shopping"},
      {"It's \"done\" <3", "It&#39;s &#34;done&#34; &lt;3"},
      {"a &lt; b &amp; c", "a &lt; b &amp; c"},
      {"\xC2\xA0Spaced\xE3\x80\x80", "Spaced"},  // NBSP and the ideographic space trimmed
      {"</script><img src=x onerror=alert(1)>", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(title(c.in), c.out) << c.in;
    EXPECT_EQ(title(title(c.in)), title(c.in)) << c.in;
  }
}

TEST(NoteSanitise, LongTitlesAreCutOutsideEscapes) {
  // 511 letters and an ampersand: the escape would straddle the cut, so the
  // cut falls before it.
  std::string t = std::string(511, 'a') + "&bcd";
  std::string out = title(t);
  // Escaped, the text is 511 + 5 + 3 = 519 characters. A cut at 512 would keep a bare "&" of
  // "&amp;", so the whole reference is dropped.
  EXPECT_EQ(out, std::string(511, 'a'));
  // Multi-byte characters count as one each.
  std::string wide;
  for (int i = 0; i < 600; ++i) wide += "\xC3\xA9";  // é
  out = title(wide);
  EXPECT_EQ(charCount(out), kMaxTitleChars);
  // Each é takes two bytes, so 512 characters are 1024 bytes; a limit counted in bytes would keep
  // half of them.
  EXPECT_EQ(out.size(), 2 * kMaxTitleChars);
  // A cut that would leave a blank at the end is trimmed.
  out = title(std::string(511, 'b') + " c" + std::string(10, 'd'));
  // The blank is character 512, the last one inside the limit, and trimming after the cut leaves
  // 511.
  EXPECT_EQ(out, std::string(511, 'b'));
  // At most 512 characters survive untouched.
  EXPECT_EQ(title(std::string(512, 'z')), std::string(512, 'z'));
  EXPECT_EQ(title(out), out);
}

TEST(NoteSanitise, BodiesFollowTheNotePolicy) {
  struct Case {
    const char* in;
    const char* out;
  };
  // A refused attribute is dropped alone where the element still makes sense: width="50%" goes and
  // the image stays. An element left without a use goes entirely, such as an img without src or a
  // link with a javascript: address, whose text remains. Unknown tags like font lose the tag but
  // keep the text, whereas script and iframe lose their content too. Line ends become \n.
  const Case cases[] = {
      {"<b>Hi</b> & more", "<b>Hi</b> &amp; more"},
      {"before<script>alert(1)</script>after", "beforeafter"},
      {"<a href=\"javascript:alert(1)\">click</a>", "click"},
      {"<a href=\"https://x.test/\">ok</a>", "<a href=\"https://x.test/\">ok</a>"},
      {"<a href=\"mailto:a@x.test\" onclick=\"x()\">m</a>", "<a href=\"mailto:a@x.test\">m</a>"},
      {"<img src=\"/api/notes/image/7\" width=\"120\">", "<img src=\"/api/notes/image/7\" width=\"120\">"},
      {"<img src=\"/api/notes/image/7\" width=\"50%\" height=\"9\">", "<img src=\"/api/notes/image/7\" height=\"9\">"},
      {"<img src=\"x.png\" alt=\"a cat_1\">", "<img src=\"x.png\" alt=\"a cat_1\">"},
      {"<img src=\"x.png\" alt=\"a <cat>\">", "<img src=\"x.png\">"},
      {"<img onerror=\"x()\">", ""},
      {"<input type=\"checkbox\" checked> done", "<input type=\"checkbox\" checked=\"\"> done"},
      {"<input type=\"text\" value=\"x\">", ""},
      {"<p class=\"note big\" style=\"color:red\">x</p>", "<p class=\"note big\">x</p>"},
      {"<span class=\"a;b\">x</span>", "<span>x</span>"},
      {"<iframe src=\"https://x.test\">in</iframe>out", "out"},
      {"<font color=\"red\">t</font><center>c</center>", "tc"},
      {"<!-- note -->text", "text"},
      {"line1\r\nline2\rline3", "line1\nline2\nline3"},
      {"it's \"quoted\"", "it&#39;s &#34;quoted&#34;"},
      {"  \n\t ", "  \n\t "},  // blank: unchanged
      {"<del>x</del><sup>2</sup><dl><dt>t</dt><dd>d</dd></dl>", "<del>x</del><sup>2</sup><dl><dt>t</dt><dd>d</dd></dl>"},
  };
  for (const auto& c : cases) {
    const std::string out = body(c.in);
    EXPECT_EQ(out, c.out) << c.in;
    EXPECT_EQ(body(out), out) << "not stable: " << c.in;
  }
}

// Escapes the five characters the sanitisers write as references.
std::string five_escapes(std::string_view s) {
  std::string out;
  // Looks at single characters and does not recognise existing references. The source text must
  // therefore contain none, or the sanitiser would keep them while this function escaped them
  // twice.
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '\'': out += "&#39;"; break;
      case '"': out += "&#34;"; break;
      default: out += c;
    }
  }
  return out;
}

TEST(NoteSanitise, MarkdownChangesOnlyByTheFiveEscapes) {
  // Each "<" is followed by a blank, so it cannot open a tag and nothing is removed. That leaves
  // the escapes as the sole difference.
  const std::string md =
      "# Plan for Q3\n"
      "\n"
      "Some *emphasis*, **bold**, ~~gone~~ and a [link](https://x.test/?a=1&b=2 \"t\").\n"
      "\n"
      "> quoted line\n"
      "> > nested quote with a < b\n"
      "\n"
      "- item one\n"
      "  - nested item\n"
      "1. first\n"
      "2) second\n"
      "- [ ] open task\n"
      "- [x] done task\n"
      "\n"
      "| Col A | Col B |\n"
      "|:------|------:|\n"
      "| 1 > 0 | it's |\n"
      "\n"
      "```cpp\n"
      "if (a < b && c > d) return \"x\";\n"
      "```\n"
      "\n"
      "Inline `a < b` and ``x `y` z`` code.\n"
      "![cat](/api/notes/image/3)\n";
  const std::string out = body(md);
  EXPECT_EQ(out, five_escapes(md));
  EXPECT_EQ(body(out), out);
}

TEST(NoteSanitise, CodeStaysText) {
  struct Case {
    const char* name;
    const char* in;
    const char* out;
  };
  // Without the code rule, the "<script>" in backticks would open an element and swallow the text
  // after it. A fence of four backticks ignores a line of three and closes at five, and an
  // unclosed one runs to the end. A span may cross a line end but not a blank line. A lone or
  // backslash-escaped backtick opens no code, so the <b> after it stays a tag.
  const Case cases[] = {
      {"inline script", "Use `<script>` tags.\nNext line\n\nLast paragraph",
       "Use `&lt;script&gt;` tags.\nNext line\n\nLast paragraph"},
      {"fenced div", "```html\n<div class=\"x\">\n```\nafter <b>bold</b>",
       "```html\n&lt;div class=&#34;x&#34;&gt;\n```\nafter <b>bold</b>"},
      {"tilde fence", "~~~\n<style>p{}</style>\n~~~\nrest", "~~~\n&lt;style&gt;p{}&lt;/style&gt;\n~~~\nrest"},
      {"unclosed fence runs to the end", "```\n<title>\nmore\n", "```\n&lt;title&gt;\nmore\n"},
      {"longer closing fence", "````\n```\n<x>\n`````\n<b>y</b>", "````\n```\n&lt;x&gt;\n`````\n<b>y</b>"},
      {"fence in a quote", "> ```\n> <script>\n> ```\nok", "&gt; ```\n&gt; &lt;script&gt;\n&gt; ```\nok"},
      {"fence in a list", "- ```\n  <object>\n  ```\n- ok", "- ```\n  &lt;object&gt;\n  ```\n- ok"},
      {"double backticks", "``a ` <b> ``", "``a ` &lt;b&gt; ``"},
      {"span across lines", "`a\n<script>\nb` c", "`a\n&lt;script&gt;\nb` c"},
      {"no span across a blank line", "`a\n\n<b>x</b>`", "`a\n\n<b>x</b>`"},
      {"unmatched backtick", "it`s <b>x</b>", "it`s <b>x</b>"},
      {"escaped backtick", "\\`<b>x</b>`", "\\`<b>x</b>`"},
  };
  for (const auto& c : cases) {
    const std::string out = body(c.in);
    EXPECT_EQ(out, c.out) << c.name;
    EXPECT_EQ(body(out), out) << "not stable: " << c.name;
  }
}

// Backtick runs of 3,000 different lengths in one paragraph, none closed:
// each opener finds no closer without rescanning the paragraph (a rescan
// per opener would take billions of steps here).
TEST(NoteSanitise, CodeRuleStaysLinearOnUnclosedRuns) {
  std::string md;
  for (size_t len = 1; len <= 3000; ++len) md += std::string(len, '`') + "<x";
  // The "<x" after each run would turn into "&lt;x" if any run were taken as an opener with a
  // closer, so unchanged output proves that none was. The input holds 4,501,500 backticks.
  EXPECT_EQ(escapeMarkdownCode(md), md);
  // One length repeated closes pairwise.
  EXPECT_EQ(escapeMarkdownCode("`<a>` `<b>` `<c>"), "`&lt;a>` `&lt;b>` `<c>");
}

TEST(NoteSanitise, CsvSheetsKeepEveryRow) {
  const std::string csv = "name,tag\nx,<style>\ny,<b>bold</b>\nz,a & b\n";
  const std::string out = body(csv, "sheet");
  // Cells are text, so even tags a note may keep, like <b>, are escaped.
  EXPECT_EQ(out, "name,tag\nx,&lt;style&gt;\ny,&lt;b&gt;bold&lt;/b&gt;\nz,a &amp; b\n");
  EXPECT_EQ(body(out, "sheet"), out);
  // The same text as a note loses the style element and all after it.
  EXPECT_EQ(body(csv, "note"), "name,tag\nx,");
  // A workbook saved without its encoding passes unchanged.
  const std::string b64 = "xlsx:b64:UEsDBAoAAAAAAA+/AA==";
  // None of its characters is one of the five that get escaped.
  EXPECT_EQ(body(b64, "sheet"), b64);
}

TEST(NoteSanitise, OversizedInputIsAnErrorNotACut) {
  // One byte over the limit must give an error, since a silent cut would lose part of the note.
  std::string big(web::kNotePolicyMaxInput + 1, 'a');
  auto r = sanitizeNoteBody(big, "note");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), kNoteTooLarge);
  // The code rule's growth counts: 10 MiB of "<" in code becomes 40 MiB + .
  std::string code = "```\n" + std::string((10u << 20) + 1, '<');
  // "<" grows from one byte to the four of "&lt;", so 10,485,761 of them become 41,943,044 bytes.
  // The limit must be checked after the escaping, as the input alone is about 10 MiB.
  EXPECT_FALSE(sanitizeNoteBody(code, "note"));
  // Titles are cut to 512 characters, but input this large is refused before any cut.
  auto t = SanitizeNoteTitle(std::string((8u << 20) + 1, 't'));
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().message(), kNoteTooLarge);
}

TEST(NoteSanitise, LabelSlugs) {
  struct Case {
    const char* name;
    const char* slug;
  };
  // Blanks and underscores become hyphens, and other characters outside a-z and 0-9 are dropped
  // after lower-casing. In "My_label & Co" the "&" vanishes between two blanks, which leaves a
  // double hyphen. A typed hyphen and a tab are dropped as well, and accented letters disappear
  // instead of losing their accent. Outer blanks are trimmed first, and an empty result becomes
  // "label".
  const Case cases[] = {
      {"My_label & Co", "my-label--co"},
      {"!!!", "label"},
      {"", "label"},
      {"  Work  ", "work"},
      {"Q3-Plans 2024", "q3plans-2024"},
      {"Über Café", "ber-caf"},
      {"tab\there", "tabhere"},
  };
  for (const auto& c : cases) EXPECT_EQ(noteSlugify(c.name), c.slug) << c.name;
}

}  // namespace
}  // namespace mq::notes
