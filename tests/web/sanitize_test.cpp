#include "web/sanitize.h"

#include <gtest/gtest.h>
#include <gumbo.h>

#include <algorithm>
#include <functional>
#include <thread>
#include <tuple>

#include "core/text.h"
#include "web/attack_corpus.h"

namespace mq::web {
namespace {

struct Case {
  const char* name;
  const Policy& policy;
  std::string in;
  std::string want;
};

TEST(Sanitize, PolicyRules) {
  const Policy& mail = mail_policy();
  const Policy& doc = document_policy();
  const Case cases[] = {
      {"script dropped with its content", mail, "<p>a<script>alert(1)</script>b</p>", "<p>ab</p>"},
      {"unknown element keeps its text", mail, "<blink>text</blink>", "text"},
      {"dangerous elements lose their content", mail,
       "<style>p{}</style><title>t</title><noscript>n</noscript><nostyle>s</nostyle>"
       "<iframe>i</iframe><object>o</object>x",
       "x"},
      {"comment dropped", mail, "a<!-- c -->b", "ab"},
      // Written raw, a control character would read back as U+FFFD.
      {"control characters written as references", mail, "<p title=\"a&#23;b\">c&#1;d&#127;&#13;</p>",
       "<p title=\"a&#23;b\">c&#1;d&#127;&#13;</p>"},
      {"unrewritten cid image disappears", mail, "<img src=\"cid:part1@x\">", ""},
      {"image keeps its other attributes", mail, "<img src=\"cid:part1@x\" alt=\"logo\">",
       "<img alt=\"logo\">"},
      {"javascript link loses href and element", mail, "<a href=\"javascript:alert(1)\">click</a>",
       "click"},
      {"percent width kept", mail, "<table width=\"100%\"><tr><td>x</td></tr></table>",
       "<table width=\"100%\"><tbody><tr><td>x</td></tr></tbody></table>"},
      {"pixel width dropped", mail, "<table width=\"100px\"><tr><td>x</td></tr></table>",
       "<table><tbody><tr><td>x</td></tr></tbody></table>"},
      {"target _blank in capitals kept", mail, "<a href=\"https://e.com/\" target=\"_BLANK\">x</a>",
       "<a href=\"https://e.com/\" target=\"_BLANK\">x</a>"},
      {"other target dropped", mail, "<a href=\"/x\" target=\"_top\">x</a>", "<a href=\"/x\">x</a>"},
      {"event attribute dropped", mail, "<p onclick=\"x()\" class=\"c\">t</p>", "<p class=\"c\">t</p>"},
      {"br takes no attributes", mail, "a<br class=\"x\">b", "a<br>b"},
      {"font without attributes unwrapped", mail, "<font>plain</font>", "plain"},
      {"font with colour kept", mail, "<font color=\"red\" onclick=\"x\">c</font>",
       "<font color=\"red\">c</font>"},
      {"colspan digits only", mail, "<table><tr><td colspan=\"2\" rowspan=\"2x\">c</td></tr></table>",
       "<table><tbody><tr><td colspan=\"2\">c</td></tr></tbody></table>"},
      {"border must be a number", mail,
       "<table border=\"1.5e2\" cellpadding=\"1px\" cellspacing=\"-.5\"></table>",
       "<table border=\"1.5e2\" cellspacing=\"-.5\"></table>"},
      {"rel of words kept, other rel dropped", mail,
       "<a href=\"/a\" rel=\"noopener noreferrer\">a</a><a href=\"/b\" rel=\"a;b\">b</a>",
       "<a href=\"/a\" rel=\"noopener noreferrer\">a</a><a href=\"/b\">b</a>"},
      {"allowed style declarations kept as written in mail", mail,
       "<span style=\"color:red; font-size: 12px\">s</span>", "<span style=\"color:red;font-size: 12px\">s</span>"},
      {"svg link is not an html link", mail, "<svg><a href=\"http://x/\">t</a></svg>", "t"},
      {"text escaped", mail, "a &lt; b &amp; c > d", "a &lt; b &amp; c &gt; d"},
      {"attribute value escaped", mail, "<p title='a\"b<c&#39;'>t</p>",
       "<p title=\"a&#34;b&lt;c&#39;\">t</p>"},
      {"unclosed markup closed", mail, "<div><p><b>x", "<div><p><b>x</b></p></div>"},
      // Read again, a heading start tag closes a heading that is the
      // innermost open element: the inner heading loses its tags.
      {"heading foster parented into a heading", mail, "<h2><table><h2 id=\"i\">x</h2></table>y</h2>",
       "<h2>x<table></table>y</h2>"},
      {"heading in a heading once the element between goes", mail,
       "<h1><section><h3 class=\"c\">t</h3></section>after</h1>", "<h1>tafter</h1>"},
      {"heading in a kept element of a heading stays", mail, "<h1><span><h2>x</h2></span>y</h1>",
       "<h1><span><h2>x</h2></span>y</h1>"},
      // ... and one opened in a paragraph would close the paragraph.
      {"heading in a paragraph once the element between goes", mail, "<p><button><h2>x</h2></button>y</p>",
       "<p>xy</p>"},
      {"heading in a table cell of a heading stays", mail, "<h1><table><tr><td><h2>x</h2></td></tr></table></h1>",
       "<h1><table><tbody><tr><td><h2>x</h2></td></tr></tbody></table></h1>"},
      // ... as does a list item's in an open list item, even with a div
      // between.
      {"list item foster parented into a list item", mail, "<li>x<table><li>y</li></table></li>",
       "<li>xy<table></table></li>"},
      {"list item in a list stays", mail, "<li>x<ul><li>y</li></ul></li>", "<li>x<ul><li>y</li></ul></li>"},
      {"leading blank line of pre kept", doc, "<pre>\n\ncode</pre>", "<pre>\n\ncode</pre>"},
      {"newline after pre kept through an unwrapped element", mail, "<pre><blink>\n\nx</blink></pre>",
       "<pre>\n\n\nx</pre>"},
      {"document style of allowed declarations kept", doc,
       "<p style=\"color: #ff0000; font-size: 14px;\">x</p>",
       "<p style=\"color: #ff0000; font-size: 14px;\">x</p>"},
      {"document style with another property dropped whole", doc,
       "<p style=\"color: red; position: absolute\">x</p>", "<p>x</p>"},
      {"document align keyword dropped", doc, "<p align=\"center\">x</p><div align=\"2\">y</div>",
       "<p>x</p><div align=\"2\">y</div>"},
      {"document has no images", doc, "<img src=\"https://e.com/a.png\" alt=\"a\">t", "t"},
      {"document link kept", doc, "<a href=\"https://e.com/\" title=\"t\">l</a>",
       "<a href=\"https://e.com/\">l</a>"},
      {"strict keeps only text", strict_policy(), "<b>bold</b> &amp; <i onclick=x>it</i><script>s</script>",
       "bold &amp; it"},
      {"strict escapes quotes, safe inside an attribute", strict_policy(), "a \"b\" 'c' <d>",
       "a &#34;b&#34; &#39;c&#39; "},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.policy.sanitize(c.in), c.want) << c.name;
    EXPECT_EQ(c.policy.sanitize(c.want), c.want) << c.name << " (read again)";
  }
}

// A message must not draw over the page (a fake "session expired" screen)
// nor lift its content out of its own box.
TEST(Sanitize, MailStyleFilter) {
  struct Case {
    const char* in;
    const char* want;  // "" = the attribute is dropped
  } cases[] = {
      {"color: red; background-color:#fff", "color: red;background-color:#fff"},
      {"position:fixed;top:0;left:0;width:100%;height:100%;z-index:9999;background:white",
       "width:100%;height:100%;background:white"},
      {"position: absolute; top: 0", ""},
      {"POSITION : Fixed", ""},
      {"position: sticky", ""},
      {"position: relative; top: -900px; left: 0", "position: relative"},
      {"position: static", "position: static"},
      {"inset: 0; z-index: 10", ""},
      {"margin-top: -2000px; padding: 4px", "padding: 4px"},
      {"margin: 0 -1em", ""},
      {"margin: 0 auto; margin-left: 10px", "margin: 0 auto;margin-left: 10px"},
      {"transform: translateY(-1000px)", ""},
      {"width: expression(alert(1))", ""},
      {"behavior: url(x.htc)", ""},
      {"-moz-binding: url(x.xml#b)", ""},
      {"background: url(javascript:alert(1))", ""},
      {"posi\\74ion: fixed", ""},
      {"position/**/: fixed", ""},
      {"color: red !important", "color: red !important"},
      {"position: fixed !important", ""},
      {"color", ""},
  };
  for (const auto& c : cases) {
    std::string in = std::string("<div style=\"") + c.in + "\">x</div>";
    std::string want = *c.want ? std::string("<div style=\"") + c.want + "\">x</div>" : "<div>x</div>";
    EXPECT_EQ(mail_policy().sanitize(in), want) << c.in;
  }
  // Remote loads go while images are blocked; without the block they stay.
  SanitizeOptions block;
  block.block_remote_images = true;
  EXPECT_EQ(mail_policy().sanitize("<p style=\"background: url(https://e.com/a.png); color: red\">p</p>", block),
            "<p style=\"color: red\">p</p>");
  EXPECT_EQ(mail_policy().sanitize("<p style=\"background: url(https://e.com/a.png)\">p</p>"),
            "<p style=\"background: url(https://e.com/a.png)\">p</p>");
  // The document policy keeps its own whole-value rule.
  EXPECT_EQ(document_policy().sanitize("<p style=\"color: red\">x</p>"), "<p style=\"color: red\">x</p>");
}

// Ids of a message cannot shadow the page's names; in-message links follow.
TEST(Sanitize, MailIdsArePrefixedAndFragmentLinksFollow) {
  EXPECT_EQ(mail_policy().sanitize("<h2 id=\"top\">T</h2><a href=\"#top\">up</a><div id=\"\">e</div>"
                                   "<a href=\"https://e.com/#top\">out</a><a href=\"#\">self</a>"),
            "<h2 id=\"mq-msg-top\">T</h2><a href=\"#mq-msg-top\">up</a><div>e</div>"
            "<a href=\"https://e.com/#top\">out</a><a href=\"#\">self</a>");
  // Sanitised output read again stays the same.
  std::string once = mail_policy().sanitize("<div id=\"ZQ_DESKTOP\"><a href=\"#ZQ_DESKTOP\">x</a></div>");
  EXPECT_EQ(once, "<div id=\"mq-msg-ZQ_DESKTOP\"><a href=\"#mq-msg-ZQ_DESKTOP\">x</a></div>");
  EXPECT_EQ(mail_policy().sanitize(once), once);
  // Documents are the user's own and keep no ids at all.
  EXPECT_EQ(document_policy().sanitize("<p id=\"x\">p</p>"), "<p>p</p>");
}

TEST(Sanitize, UrlRule) {
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"http://example.com/a?b=1#c", "http://example.com/a?b=1#c"},
      {"  https://example.com/  ", "https://example.com/"},
      {"HTTPS://Example.com/", "https://Example.com/"},
      {"mailto:a@b.example", "mailto:a@b.example"},
      {"/rel/path?x=1#frag", "/rel/path?x=1#frag"},
      {"#anchor", "#anchor"},
      {"//example.com/x", "//example.com/x"},
      {"http://[::1]:8080/", "http://[::1]:8080/"},
      {"http://x/\xC3\xA4", "http://x/%C3%A4"},
      {"http://x/?a=[1]|2", "http://x/?a=%5B1%5D%7C2"},
      {"http://x/#a#b", "http://x/#a%23b"},
      {"\\\\evil.example/x", "%5C%5Cevil.example/x"},
      {"http://example.com/a b", std::nullopt},
      {"http://x/\ttab", std::nullopt},
      {"http://x/\nline", std::nullopt},
      {"javascript:alert(1)", std::nullopt},
      {"JavaScript:alert(1)", std::nullopt},
      {"data:image/png;base64,AAAA", std::nullopt},
      {"cid:part1@x", std::nullopt},
      {"ftp://x/", std::nullopt},
      {"http://x/%zz", std::nullopt},
      {"http://x:port/", std::nullopt},
      {"\x01javascript:alert(1)", std::nullopt},
  };
  for (const auto& [in, want] : cases) {
    EXPECT_EQ(clean_url(in), want) << text::quote(in);
  }
}

// ---------------------------------------------------------------------------
// Every output of the attack corpus, read back the way a browser reads it,
// holds only what its policy allows.

struct Seen {
  std::string element;
  std::vector<std::pair<std::string, std::string>> attrs;
  int depth = 0;
};

std::vector<Seen> reparse(const std::string& html) {
  GumboOptions o = kGumboDefaultOptions;
  o.fragment_context = GUMBO_TAG_BODY;
  GumboOutput* out = gumbo_parse_with_options(&o, html.data(), html.size());
  std::vector<Seen> seen;
  std::function<void(const GumboNode*, int)> walk = [&](const GumboNode* n, int depth) {
    if (n->type != GUMBO_NODE_ELEMENT && n->type != GUMBO_NODE_TEMPLATE) return;
    const GumboElement& e = n->v.element;
    if (depth > 0) {
      Seen s;
      s.element = e.tag == GUMBO_TAG_UNKNOWN ? "?" : gumbo_normalized_tagname(e.tag);
      if (e.tag_namespace != GUMBO_NAMESPACE_HTML) s.element = "foreign:" + s.element;
      for (unsigned i = 0; i < e.attributes.length; ++i) {
        const auto* a = static_cast<const GumboAttribute*>(e.attributes.data[i]);
        s.attrs.emplace_back(a->name, a->value);
      }
      s.depth = depth;
      seen.push_back(std::move(s));
    }
    for (unsigned i = 0; i < e.children.length; ++i) {
      walk(static_cast<const GumboNode*>(e.children.data[i]), depth + 1);
    }
  };
  walk(out->root, 0);
  gumbo_destroy_output(&o, out);
  return seen;
}

bool may_load(std::string_view style) {
  std::string s = text::to_lower(style);
  return s.find("url") != std::string::npos || s.find("image") != std::string::npos ||
         s.find('\\') != std::string::npos;
}

TEST(Sanitize, MarkupTheParserNestsAsNoTagsCanReadsAgainTheSame) {
  // Found by fuzzing: the parser rebuilt a link around a list holding
  // another link, and moved a list item out of a table into a list item.
  // Written as built, both came back different when read again (a link's
  // and a list item's start tags close the open one).
  const std::string inputs[] = {
      "<a href><ul>/<li><<ul>\x9a""<li>T<ul><ul>/aa>\xdb""\x97""<table>\x8d""f=/<li>\xa3""\xa3""<div><ul>/><a href=>ul",
      "<li class=M>a<table><li class=M>b</li></table></li>",
  };
  for (const std::string& in : inputs) {
    for (const Policy* p : {&mail_policy(), &document_policy(), &chat_policy()}) {
      std::string once = p->sanitize(in);
      EXPECT_EQ(p->sanitize(once), once) << in;
    }
  }
}

TEST(Sanitize, AttackCorpusLeavesOnlyAllowedMarkup) {
  struct Mode {
    const char* name;
    const Policy& policy;
    bool block_images;
  };
  const Mode modes[] = {{"mail", mail_policy(), false},
                        {"mail without images", mail_policy(), true},
                        {"document", document_policy(), false},
                        {"strict", strict_policy(), false}};
  const std::vector<std::string> implied = {"tbody"};  // the parser adds it inside tables
  for (const auto& v : test::attack_corpus()) {
    std::string in = test::with_server(v.html, "127.0.0.1:9");
    for (const auto& m : modes) {
      SanitizeOptions opts;
      opts.block_remote_images = m.block_images;
      std::string out = m.policy.sanitize(in, opts);
      SCOPED_TRACE(std::string(m.name) + " / " + v.name + ": " + out);
      for (const auto& s : reparse(out)) {
        EXPECT_TRUE(m.policy.allows_element(s.element)) << s.element;
        for (const auto& [name, value] : s.attrs) {
          EXPECT_FALSE(name.starts_with("on")) << name;
          if (name == "href" || name == "src") {
            EXPECT_EQ(clean_url(value), value) << name;
          }
          if (m.block_images) {
            EXPECT_NE(name, "srcset");
            if (name == "src") {
              EXPECT_EQ(value.find("//"), std::string::npos) << value;
            }
            if (name == "style") {
              EXPECT_FALSE(may_load(value)) << value;
            }
          }
        }
      }
      // Writing the output back through the policy changes nothing.
      EXPECT_EQ(m.policy.sanitize(out, opts), out);
    }
  }
}

// Random soups of tags that make parsers reparent, foster-parent and switch
// namespaces: the output still holds only allowed markup. (It need not read
// back unchanged: unwrapping can leave nestings, such as a div in a p, that
// markup cannot express.)
TEST(Sanitize, RandomMarkupSoupStaysWithinThePolicy) {
  const char* pieces[] = {
      "<div>", "</div>", "<table>", "</table>", "<tr>", "<td>", "</td>", "<caption>", "<a href='/x'>",
      "</a>", "<b>", "</b>", "<i>", "<p>", "</p>", "text", " ", "&amp;", "&lt;", "<svg>", "</svg>",
      "<math>", "<mi>", "<style>", "</style>", "<script>", "</script>", "<!--", "-->", "<img src=x onerror=alert(1)>",
      "<template>", "</template>", "<select>", "<option>", "<textarea>", "</textarea>", "<pre>", "\n",
      "<font color=red>", "</font>", "<ul>", "<li>", "<form>", "<noscript>", "</noscript>", "<xmp>",
      "<foreignObject>", "<desc>", "<title>", "<h1>", "<center>", "<br/>", "</br>", "<hr>", "<frameset>",
      "<a href=\"javascript:alert(1)\">", "<img src=\"//x/a.png\" srcset=\"a 1x\">", "<span style=\"x\">"};
  const Policy* policies[] = {&mail_policy(), &document_policy(), &strict_policy()};
  uint64_t seed = 0x9e3779b97f4a7c15ull;
  auto next = [&] {
    seed ^= seed << 13;
    seed ^= seed >> 7;
    seed ^= seed << 17;
    return seed;
  };
  for (int round = 0; round < 400; ++round) {
    std::string in;
    const int n = 5 + static_cast<int>(next() % 40);
    for (int i = 0; i < n; ++i) in += pieces[next() % std::size(pieces)];
    for (const Policy* p : policies) {
      std::string out = p->sanitize(in);
      SCOPED_TRACE(in + "\n  => " + out);
      for (const auto& el : reparse(out)) {
        EXPECT_TRUE(p->allows_element(el.element)) << el.element;
        for (const auto& [name, value] : el.attrs) EXPECT_FALSE(name.starts_with("on")) << name;
      }
    }
  }
}

TEST(Sanitize, RemoteImagesBlockedOnlyWhenAsked) {
  const std::string in =
      "<img src=\"https://e.com/a.png\" srcset=\"https://e.com/b.png 2x\" alt=\"a\">"
      "<img src=\"/api/attachments/3\">"
      "<p style=\"color:red\">r</p><p style=\"background:URL(https://e.com/c.png)\">u</p>";
  EXPECT_EQ(mail_policy().sanitize(in),
            "<img src=\"https://e.com/a.png\" srcset=\"https://e.com/b.png 2x\" alt=\"a\">"
            "<img src=\"/api/attachments/3\">"
            "<p style=\"color:red\">r</p><p style=\"background:URL(https://e.com/c.png)\">u</p>");
  SanitizeOptions block;
  block.block_remote_images = true;
  EXPECT_EQ(mail_policy().sanitize(in, block),
            "<img alt=\"a\"><img src=\"/api/attachments/3\"><p style=\"color:red\">r</p><p>u</p>");
}

// ---------------------------------------------------------------------------
// Limits

TEST(Sanitize, DeepNestingLosesTagsBeyondTheLimitButKeepsText) {
  std::string in;
  for (int i = 0; i < 3000; ++i) in += "<div>";
  in += "deep";
  std::string out = mail_policy().sanitize(in);
  EXPECT_NE(out.find("deep"), std::string::npos);
  int max_depth = 0;
  for (const auto& s : reparse(out)) max_depth = std::max(max_depth, s.depth);
  EXPECT_EQ(max_depth, mail_policy().limits().max_depth);
}

TEST(Sanitize, ParseThatRunsTooLongIsAbandoned) {
  Policy p = mail_policy();
  Policy::Limits limits;
  limits.max_parse_time = std::chrono::milliseconds(20);
  p.set_limits(limits);
  // Gumbo checks the whole open-element stack at each of these start tags.
  std::string in;
  for (int i = 0; i < 100000; ++i) in += "<div>";
  in += "<b>x</b>";
  auto checked = p.sanitize_checked(in);
  ASSERT_FALSE(checked);
  EXPECT_TRUE(checked.error().is(ErrorKind::Invalid));
  std::string out = p.sanitize(in);
  EXPECT_TRUE(out.starts_with("&lt;div&gt;&lt;div&gt;")) << out.substr(0, 40);
  EXPECT_TRUE(out.ends_with("&lt;b&gt;x&lt;/b&gt;"));
}

TEST(Sanitize, OversizedInputIsCutAtACharacterBoundary) {
  Policy p = mail_policy();
  Policy::Limits limits;
  limits.max_input_bytes = 10;
  p.set_limits(limits);
  const std::string in = "<b>abcd\xC3\xA4\xC3\xA4</b>";  // byte 10 is inside the second "ä"
  EXPECT_EQ(p.sanitize(in), "<b>abcd\xC3\xA4</b>");
  auto checked = p.sanitize_checked(in);
  ASSERT_FALSE(checked);
  EXPECT_TRUE(checked.error().is(ErrorKind::Invalid));
}

// Markup a Markdown renderer could emit, and what the chat policy keeps of it.
TEST(ChatPolicy, AttributeRules) {
  const std::pair<std::string, std::string> cases[] = {
      // table-cell alignment, whole value only
      {"<table><tr><th style=\"TEXT-ALIGN: Center;\">h</th><td style=\"text-align:left\">d</td></tr></table>",
       "<table><tbody><tr><th style=\"TEXT-ALIGN: Center;\">h</th><td style=\"text-align:left\">d</td></tr></tbody></table>"},
      {"<table><tr><th style=\"color:red\">h</th><td style=\"text-align:right; color:red\">d</td></tr></table>",
       "<table><tbody><tr><th>h</th><td>d</td></tr></tbody></table>"},
      {"<p style=\"text-align:right\">p</p>", "<p>p</p>"},
      // task-list checkboxes
      {"<input type=\"checkbox\" checked=\"\" disabled=\"\">", "<input type=\"checkbox\" checked=\"\" disabled=\"\">"},
      {"<input type=\"text\" value=\"v\" name=\"n\">", "<input>"},
      {"<input type=\"CHECKBOX\">", "<input>"},
      // class: letters, digits, blanks, _ and - on a few elements
      {"<pre class=\"x\"><code class=\"language-js\">c</code></pre>", "<pre class=\"x\"><code class=\"language-js\">c</code></pre>"},
      {"<code class=\"language-c++\">c</code>", "<code>c</code>"},
      {"<p class=\"lead\">p</p>", "<p>p</p>"},
      // id: anything holding a name character; on a, div and span as class
      {"<p id=\"x.1:y\">p</p><h2 id=\"!a!\">h</h2><h3 id=\"!!\">g</h3>", "<p id=\"x.1:y\">p</p><h2 id=\"!a!\">h</h2><h3>g</h3>"},
      {"<span id=\"top-1\">s</span><div id=\"a.b\">d</div>", "<span id=\"top-1\">s</span><div>d</div>"},
      // lang: two to twenty letters in a row somewhere
      {"<p lang=\"en\">a</p><p lang=\"x-1ab\">b</p><p lang=\"e\">c</p><p lang=\"1-2\">d</p>",
       "<p lang=\"en\">a</p><p lang=\"x-1ab\">b</p><p>c</p><p>d</p>"},
      // dir: rtl or ltr in any case
      {"<p dir=\"RTL\">a</p><p dir=\"auto\">b</p>", "<p dir=\"RTL\">a</p><p>b</p>"},
      // title: letters, digits, blanks and - _ ' , [ ] ! . / \ ( )
      {"<abbr title=\"Über, [1] (it's) a/b\\c!\">a</abbr><abbr title=\"a<b\">b</abbr><abbr title='x\"y'>c</abbr>",
       "<abbr title=\"Über, [1] (it&#39;s) a/b\\c!\">a</abbr><abbr>b</abbr><abbr>c</abbr>"},
      // datetime: an ISO 8601 date, optionally with time, fraction and zone
      {"<time datetime=\"2024-05-01\">a</time><time datetime=\"2024-05-01T10:20:30.5+02:00\">b</time>"
       "<del datetime=\"2024-05-01T10:20Z\">c</del>",
       "<time datetime=\"2024-05-01\">a</time><time datetime=\"2024-05-01T10:20:30.5+02:00\">b</time>"
       "<del datetime=\"2024-05-01T10:20Z\">c</del>"},
      {"<time datetime=\"yesterday\">a</time><ins datetime=\"2024-05-01T10:20:30Zjunk\">b</ins>",
       "<time>a</time><ins>b</ins>"},
      // numbers and lists
      {"<meter value=\"-1.5e3\" max=\"abc\">m</meter><ol type=\"A\"><li value=\"3x\">i</li></ol>",
       "<meter value=\"-1.5e3\">m</meter><ol type=\"A\"><li>i</li></ol>"},
      {"<table><tr><td scope=\"ROWgroup\" colspan=\"2\">a</td><td scope=\"x\" nowrap=\"whatever\">b</td></tr></table>",
       "<table><tbody><tr><td scope=\"ROWgroup\" colspan=\"2\">a</td><td nowrap=\"whatever\">b</td></tr></tbody></table>"},
      // images: any alt, title and size; the URL rule on src
      {"<img src=\"/a.png\" width=\"50%\" height=\"abc\" alt=\"any <thing>\" onerror=\"x()\">",
       "<img src=\"/a.png\" width=\"50%\" height=\"abc\" alt=\"any &lt;thing&gt;\">"},
      {"<img src=\"javascript:x\" alt=\"a\"><img src=\"data:image/png;base64,AA\">", "<img alt=\"a\">"},
      // links: nofollow on every kept href; no URL, no link
      {"<a href=\"/x\" rel=\"nofollow\">a</a><a href=\"https://e.com/\" rel=\"opener\">b</a>",
       "<a href=\"/x\" rel=\"nofollow\">a</a><a href=\"https://e.com/\" rel=\"nofollow\">b</a>"},
      {"<a href=\"\">a</a> <a href=\"  \">b</a> <a href=\"vbscript:x\">c</a> <a href=\"file:///etc/passwd\">d</a>",
       "a b c d"},
      {"<a id=\"top\" href=\"\">a</a>", "<a id=\"top\">a</a>"},
      {"<div class=\"x\">d</div><form><button>b</button></form><svg><a href=\"/y\">s</a></svg>",
       "<div class=\"x\">d</div>bs"},
  };
  for (const auto& [in, want] : cases) {
    EXPECT_EQ(chat_policy().sanitize(in), want) << in;
    EXPECT_EQ(chat_policy().sanitize(want), want) << want << " (read again)";
  }
}

// The two options on their own: other policies leave both off.
TEST(Sanitize, NofollowLinksAndEmptyUrlsAreOptions) {
  Policy p;
  p.allow_elements({"a"});
  p.allow_attrs({"href"}, AttrRule::url(), {"a"});
  p.allow_attrs({"rel"}, AttrRule::pattern(R"([\w\s-]+)"), {"a"});
  Policy on = p;
  on.set_link_nofollow(true).set_empty_url_is_none(true);
  const std::tuple<std::string, std::string, std::string> cases[] = {
      // input, with both options, without
      {"<a rel=\"noopener \" href=\"/x\">a</a>", "<a href=\"/x\" rel=\"noopener nofollow\">a</a>",
       "<a rel=\"noopener \" href=\"/x\">a</a>"},
      {"<a rel=\"NoFollow noopener\" href=\"/x\">a</a>", "<a href=\"/x\" rel=\"NoFollow noopener\">a</a>",
       "<a rel=\"NoFollow noopener\" href=\"/x\">a</a>"},
      {"<a rel=\"noopener\">a</a>", "<a rel=\"noopener\">a</a>", "<a rel=\"noopener\">a</a>"},
      {"<a href=\"\" rel=\"x\">a</a>", "<a rel=\"x\">a</a>", "<a href=\"\" rel=\"x\">a</a>"},
      {"<a href=\"\">a</a>", "a", "<a href=\"\">a</a>"},
  };
  for (const auto& [in, with, without] : cases) {
    EXPECT_EQ(on.sanitize(in), with) << in;
    EXPECT_EQ(p.sanitize(in), without) << in;
  }
  EXPECT_EQ(mail_policy().sanitize("<a href=\"/x\">a</a>"), "<a href=\"/x\">a</a>");
  EXPECT_EQ(document_policy().sanitize("<a href=\"/x\">a</a>"), "<a href=\"/x\">a</a>");
}

TEST(Sanitize, SharedPoliciesGiveTheSameResultOnManyThreads) {
  std::string in;
  for (const auto& v : test::attack_corpus()) in += test::with_server(v.html, "127.0.0.1:9");
  const std::string want = mail_policy().sanitize(in);
  std::vector<std::string> got(8);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < got.size(); ++i) {
    threads.emplace_back([&, i] { got[i] = mail_policy().sanitize(in); });
  }
  for (auto& t : threads) t.join();
  for (const auto& g : got) EXPECT_EQ(g, want);
}

}  // namespace
}  // namespace mq::web
