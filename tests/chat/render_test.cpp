#include "chat/render.h"

#include <gtest/gtest.h>

#include <map>
#include <thread>

namespace mq::chat {
namespace {

struct MarkdownCase {
  const char* name;
  std::string md;
  std::string html;
};

const std::vector<MarkdownCase>& markdown_cases() {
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

TEST(RenderAndSanitize, MarkdownToStoredHTML) {
  for (const auto& c : markdown_cases()) {
    EXPECT_EQ(RenderAndSanitize(c.md), c.html) << c.name;
  }
}

TEST(RenderAndSanitize, RendererLeavesRawHTMLToTheSanitiser) {
  // Never the library's unsafe mode: raw HTML is only a comment.
  auto raw = RenderMarkdown("x <b onclick=\"y\">z</b>\n\n<div>block</div>");
  ASSERT_TRUE(raw);
  EXPECT_EQ(raw->find("<b"), std::string::npos) << *raw;
  EXPECT_EQ(raw->find("<div"), std::string::npos) << *raw;
  EXPECT_NE(raw->find("<!-- raw HTML omitted -->"), std::string::npos) << *raw;
}

TEST(RenderAndSanitize, SameOutputOnManyThreadsAtOnce) {
  std::string all;
  for (const auto& c : markdown_cases()) all += c.md + "\n\n";
  const std::string want = RenderAndSanitize(all);
  std::vector<std::string> got(16);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < got.size(); ++i) {
    threads.emplace_back([&, i] {
      for (int round = 0; round < 20; ++round) {
        std::string out = RenderAndSanitize(all);
        if (out != want) {
          got[i] = out;
          return;
        }
        got[i] = out;
      }
    });
  }
  for (auto& t : threads) t.join();
  for (const auto& g : got) EXPECT_EQ(g, want);
}

AttachmentInfo file(bool image, std::string name, int64_t size, int64_t width = 0, int64_t height = 0) {
  AttachmentInfo a;
  a.IsImage = image;
  a.Filename = std::move(name);
  a.Size = size;
  a.ContentType = image ? "image/png" : "application/octet-stream";
  a.Width = width;
  a.Height = height;
  return a;
}

TEST(RenderAttachmentRefs, ReplacesReferences) {
  const std::map<int64_t, AttachmentInfo> files = {
      {7, file(true, "a.png", 10, 640, 480)},
      {8, file(true, "b.gif", 10, 640, 0)},
      {9, file(false, "report.pdf", 1536)},
      {10, file(false, "small.txt", 1023)},
      {11, file(false, "big.zip", 3145728)},
      {12, file(false, "", 0)},
      {13, file(true, "x\"y<z>'.png", 0)},
      {14, file(false, "q\"<b>.txt", 1)},
  };
  AttachmentLookup lookup = [&](int64_t id) -> std::optional<AttachmentInfo> {
    auto it = files.find(id);
    if (it == files.end()) return std::nullopt;
    return it->second;
  };
  const std::pair<std::string, std::string> cases[] = {
      {"<p>[attachment:7]</p>",
       "<p><img src=\"/api/chat/attachments/7\" alt=\"a.png\" width=\"640\" height=\"480\" class=\"chat-attachment\" "
       "loading=\"lazy\"></p>"},
      {"[attachment:8]",
       "<img src=\"/api/chat/attachments/8\" alt=\"b.gif\" class=\"chat-attachment\" loading=\"lazy\">"},
      {"[attachment:9]",
       "<a href=\"/api/chat/attachments/9\" class=\"chat-attachment-link\" download>report.pdf (1.5 KB)</a>"},
      {"[attachment:10]",
       "<a href=\"/api/chat/attachments/10\" class=\"chat-attachment-link\" download>small.txt (1023 B)</a>"},
      {"[attachment:11]",
       "<a href=\"/api/chat/attachments/11\" class=\"chat-attachment-link\" download>big.zip (3.0 MB)</a>"},
      {"[attachment:12]",
       "<a href=\"/api/chat/attachments/12\" class=\"chat-attachment-link\" download>attachment 12</a>"},
      {"[attachment:404]",
       "<a href=\"/api/chat/attachments/404\" class=\"chat-attachment-link\" download>attachment 404</a>"},
      {"[attachment:13]",
       "<img src=\"/api/chat/attachments/13\" alt=\"x&#34;y&lt;z&gt;&#39;.png\" class=\"chat-attachment\" "
       "loading=\"lazy\">"},
      {"[attachment:14]",
       "<a href=\"/api/chat/attachments/14\" class=\"chat-attachment-link\" download>q&#34;&lt;b&gt;.txt (1 B)</a>"},
      {"<pre><code>[attachment:9]\n</code></pre>",
       "<pre><code><a href=\"/api/chat/attachments/9\" class=\"chat-attachment-link\" download>report.pdf (1.5 KB)</a>\n"
       "</code></pre>"},
      {"[attachment:009]",
       "<a href=\"/api/chat/attachments/9\" class=\"chat-attachment-link\" download>report.pdf (1.5 KB)</a>"},
      // left as typed
      {"[attachment:0] [attachment:00] [attachment:99999999999999999999] [attachment:9223372036854775808]",
       "[attachment:0] [attachment:00] [attachment:99999999999999999999] [attachment:9223372036854775808]"},
      {"[attachment:] [attachment:-1] [attachment:1x] [attachment:12 [attachment:9",
       "[attachment:] [attachment:-1] [attachment:1x] [attachment:12 [attachment:9"},
      {"[attachment:[attachment:12]]",
       "[attachment:<a href=\"/api/chat/attachments/12\" class=\"chat-attachment-link\" download>attachment 12</a>]"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(RenderAttachmentRefs(in, lookup), want) << in;

  EXPECT_EQ(RenderAttachmentRefs("[attachment:7]", nullptr),
            "<a href=\"/api/chat/attachments/7\" class=\"chat-attachment-link\" download>attachment 7</a>");
}

TEST(RenderAttachmentRefs, AfterRenderingAMessage) {
  AttachmentLookup lookup = [](int64_t id) -> std::optional<AttachmentInfo> {
    if (id != 3) return std::nullopt;
    return file(true, "cat.png", 0, 2, 1);
  };
  EXPECT_EQ(RenderAttachmentRefs(RenderAndSanitize("look [attachment:3]"), lookup),
            "<p>look <img src=\"/api/chat/attachments/3\" alt=\"cat.png\" width=\"2\" height=\"1\" "
            "class=\"chat-attachment\" loading=\"lazy\"></p>\n");
}

TEST(AttachmentHelpers, SizesAndEscaping) {
  const std::pair<int64_t, std::string> sizes[] = {
      {0, "0 B"},          {1023, "1023 B"},        {1024, "1.0 KB"},         {1536, "1.5 KB"},
      {1048575, "1024.0 KB"}, {1048576, "1.0 MB"}, {3145728, "3.0 MB"},     {1181116006, "1126.4 MB"},
  };
  for (const auto& [n, want] : sizes) EXPECT_EQ(humanSize(n), want) << n;
  EXPECT_EQ(htmlEscAttachment("a&b<c>d\"e'f&amp;"), "a&amp;b&lt;c&gt;d&#34;e&#39;f&amp;amp;");
}

TEST(ExtractMentions, NamesInOrderOfFirstAppearance) {
  using V = std::vector<std::string>;
  EXPECT_EQ(ExtractMentions("@Ann, @ann! (@ANN) @ x@y @bob.smith @"), (V{"ann", "bob.smith"}));
  EXPECT_EQ(ExtractMentions("hi @\xC3\x9C" "ber and @\xC3\xBC" "BER."), (V{"\xC3\xBC" "ber"}));
  EXPECT_EQ(ExtractMentions("\"@a@b\"\t@c.\n'@d'\xE3\x80\x80@e"), (V{"a@b", "c", "d", "e"}));
  EXPECT_EQ(ExtractMentions("[@bot]: <@x> email@host .@y"), (V{"bot", "x", "y"}));
  EXPECT_EQ(ExtractMentions(""), V{});
}

}  // namespace
}  // namespace mq::chat
