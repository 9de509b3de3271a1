// Chat Markdown and the HTML stored for it: one table shared by the renderer
// tests and the start-up re-render test.
#pragma once

#include <string>
#include <vector>

namespace mq::test {

// One row of the table. The renderer test compares the output with an exact string match, so the
// newlines, the attribute order and the trailing "\n" in `html` all count.
struct MarkdownCase {
  // Printed when a row fails in the renderer test; it takes no part in the comparison.
  const char* name;
  // Rows are also joined with blank lines into one long document by the thread test, so a new row
  // changes that input too.
  std::string md;
  // The text after both rendering and sanitising. What a removed element leaves behind belongs
  // here: the script block row still starts with the "\n" that stood after the block.
  std::string html;
};

// Being inline, the function gives all including files one and the same table. The reference stays
// valid until the program exits.
inline const std::vector<MarkdownCase>& chat_markdown_cases() {
  // Built on the first call. C++ makes that initialisation thread-safe, and the const table needs
  // no lock afterwards.
  static const std::vector<MarkdownCase> cases = {
      {"a single line break is a br", "line one\nline two", "<p>line one<br>\nline two</p>\n"},
      {"task items are disabled checkboxes", "- [x] done\n- [ ] open",
       "<ul>\n<li><input type=\"checkbox\" checked=\"\" disabled=\"\"> done</li>\n"
       "<li><input type=\"checkbox\" disabled=\"\"> open</li>\n</ul>\n"},
      {"column alignment kept as style", "| a | b |\n|---|--:|\n| 1 | 2 |",
       "<table>\n<thead>\n<tr>\n<th>a</th>\n<th style=\"text-align: right\">b</th>\n</tr>\n</thead>\n"
       "<tbody>\n<tr>\n<td>1</td>\n<td style=\"text-align: right\">2</td>\n</tr>\n</tbody>\n</table>\n"},
      {"links to other schemes lose their link",
       "[x](javascript:alert(1)) [y](vbscript:msgbox(1)) [z](data:text/html,hi) [w](file:///etc/passwd) "
       "[v](JaVaScRiPt:alert(1))",
       "<p>x y z w v</p>\n"},
      {"mailto and https links get nofollow", "[mail](mailto:ann@example.com) [web](https://example.com/a?b=1&c=2)",
       "<p><a href=\"mailto:ann@example.com\" rel=\"nofollow\">mail</a> "
       "<a href=\"https://example.com/a?b=1&amp;c=2\" rel=\"nofollow\">web</a></p>\n"},
      {"bare addresses and URLs are linked", "write to ann@example.com or see https://example.com/x",
       "<p>write to <a href=\"mailto:ann@example.com\" rel=\"nofollow\">ann@example.com</a> or see "
       "<a href=\"https://example.com/x\" rel=\"nofollow\">https://example.com/x</a></p>\n"},
      {"raw inline HTML leaves its text", "raw <b>word</b>", "<p>raw word</p>\n"},
      {"inline image with a handler is gone", "a <img src=x onerror=alert(1)> b", "<p>a  b</p>\n"},
      {"HTML block script is gone", "<script>alert(1)</script>\n\nafter", "\n<p>after</p>\n"},
      {"strikethrough is del", "~~gone~~", "<p><del>gone</del></p>\n"},
      {"code classes kept only when plain", "```js\nlet a = 1 < 2;\n```\n\n```c++\nint x;\n```",
       "<pre><code class=\"language-js\">let a = 1 &lt; 2;\n</code></pre>\n<pre><code>int x;\n</code></pre>\n"},
      {"special characters escaped", "a < b & c \"q\" 'a'", "<p>a &lt; b &amp; c \"q\" 'a'</p>\n"},
      {"link title and image kept", "[t](https://e.com \"the title\") ![pic](/p.png)",
       "<p><a href=\"https://e.com\" title=\"the title\" rel=\"nofollow\">t</a> <img src=\"/p.png\" alt=\"pic\"></p>\n"},
  };
  return cases;
}

}  // namespace mq::test
