/*
 * Checks the path of a chat message from Markdown to the HTML that is shown. RenderMarkdown turns
 * the text into HTML without raw tags, RenderAndSanitize adds the cleaning step and gives the
 * stored form, and RenderAttachmentRefs then replaces [attachment:N] in that HTML, asking a lookup
 * callback about each file. Size formatting, escaping and mention extraction are tested by
 * themselves. Most checks compare whole strings, so a change of attribute order or whitespace
 * fails them.
 */
#include "chat/render.h"

#include <gtest/gtest.h>

#include <map>
#include <thread>

#include "chat/markdown_cases.h"

namespace mq::chat {
namespace {

// EXPECT_EQ lets the loop go on after a mismatch, so one run reports all failing rows by name.
TEST(RenderAndSanitize, MarkdownToStoredHTML) {
  for (const auto& c : test::chat_markdown_cases()) {
    EXPECT_EQ(RenderAndSanitize(c.md), c.html) << c.name;
  }
}

TEST(RenderAndSanitize, RendererLeavesRawHTMLToTheSanitiser) {
  // Never the library's unsafe mode: raw HTML is only a comment.
  auto raw = RenderMarkdown("x <b onclick=\"y\">z</b>\n\n<div>block</div>");
  // Calls the first step alone. Its output still holds the placeholder comments, which the table's
  // expected HTML no longer shows.
  ASSERT_TRUE(raw);
  EXPECT_EQ(raw->find("<b"), std::string::npos) << *raw;
  EXPECT_EQ(raw->find("<div"), std::string::npos) << *raw;
  EXPECT_NE(raw->find("<!-- raw HTML omitted -->"), std::string::npos) << *raw;
}

// Stored HTML goes into JSON replies: it must be valid UTF-8 whatever came in.
TEST(RenderAndSanitize, InvalidBytesBecomeReplacementCharacters) {
  // The explicit length of 9 keeps the zero byte in the input. 0xFF and the zero byte each become
  // U+FFFD (EF BF BD), while the valid pair C3 A4 passes unchanged. The expected literal is split
  // before "c" because a hex escape would otherwise take that letter as another digit.
  EXPECT_EQ(RenderAndSanitize(std::string("a\xFF b\0c \xC3\xA4", 9)), "<p>a\xEF\xBF\xBD b\xEF\xBF\xBD" "c \xC3\xA4</p>\n");
}

TEST(RenderAndSanitize, SameOutputOnManyThreadsAtOnce) {
  std::string all;
  for (const auto& c : test::chat_markdown_cases()) all += c.md + "\n\n";
  const std::string want = RenderAndSanitize(all);
  // One slot for each thread, so the threads write without a lock. The comparisons wait until
  // after the joins.
  std::vector<std::string> got(16);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < got.size(); ++i) {
    threads.emplace_back([&, i] {
      for (int round = 0; round < 20; ++round) {
        std::string out = RenderAndSanitize(all);
        if (out != want) {
          // Keeps the first wrong output and stops, so a later correct round cannot overwrite it.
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

// Builds lookup answers. A width or height of 0 stands for a size that is not known.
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
  // Each id stands for one case: 7 has both dimensions, while 8 lacks a height and so loses both
  // attributes. 12 has neither name nor size and falls back to its id as the label. 13 and 14 need
  // escaping, in an attribute and in link text.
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
  // An id outside the map, such as 404, gives no value; the reference then still becomes a link,
  // labelled with the id.
  AttachmentLookup lookup = [&](int64_t id) -> std::optional<AttachmentInfo> {
    auto it = files.find(id);
    if (it == files.end()) return std::nullopt;
    return it->second;
  };
  // Ids are read as numbers, so 009 links to 9. Zero stays as typed, and so does
  // 9223372036854775808, one more than an int64_t can hold. In the nested case the outer reference
  // fails at the second bracket, and the search goes on to find the inner one.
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
      // inside a tag: the attribute keeps its text, the text after it is replaced
      {"<img src=\"/x.png\" alt=\"[attachment:9] a&gt;b\">[attachment:12]<a title=\"[attachment:9]\">",
       "<img src=\"/x.png\" alt=\"[attachment:9] a&gt;b\"><a href=\"/api/chat/attachments/12\" "
       "class=\"chat-attachment-link\" download>attachment 12</a><a title=\"[attachment:9]\">"},
      {"[attachment:[attachment:12]]",
       "[attachment:<a href=\"/api/chat/attachments/12\" class=\"chat-attachment-link\" download>attachment 12</a>]"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(RenderAttachmentRefs(in, lookup), want) << in;

  // An empty lookup is allowed and gives the same link as an unknown id.
  EXPECT_EQ(RenderAttachmentRefs("[attachment:7]", nullptr),
            "<a href=\"/api/chat/attachments/7\" class=\"chat-attachment-link\" download>attachment 7</a>");
}

TEST(RenderAttachmentRefs, AfterRenderingAMessage) {
  AttachmentLookup lookup = [](int64_t id) -> std::optional<AttachmentInfo> {
    if (id != 3) return std::nullopt;
    return file(true, "cat.png", 0, 2, 1);
  };
  // The order matters: references are replaced in HTML that is already sanitised, so the tags
  // added here do not go through the sanitiser.
  EXPECT_EQ(RenderAttachmentRefs(RenderAndSanitize("look [attachment:3]"), lookup),
            "<p>look <img src=\"/api/chat/attachments/3\" alt=\"cat.png\" width=\"2\" height=\"1\" "
            "class=\"chat-attachment\" loading=\"lazy\"></p>\n");
  // In an image's alt text the reference stays text: the tag stays whole.
  EXPECT_EQ(RenderAttachmentRefs(RenderAndSanitize("![see \\[attachment:3\\]](/x.png)"), lookup),
            "<p><img src=\"/x.png\" alt=\"see [attachment:3]\"></p>\n");
}

TEST(AttachmentHelpers, SizesAndEscaping) {
  // The unit is chosen before rounding: 1048575 is still below one MB, and 1023.999 KB prints as
  // 1024.0 KB. MB is the largest unit shown, so 1181116006 bytes give 1126.4 MB.
  const std::pair<int64_t, std::string> sizes[] = {
      {0, "0 B"},          {1023, "1023 B"},        {1024, "1.0 KB"},         {1536, "1.5 KB"},
      {1048575, "1024.0 KB"}, {1048576, "1.0 MB"}, {3145728, "3.0 MB"},     {1181116006, "1126.4 MB"},
  };
  for (const auto& [n, want] : sizes) EXPECT_EQ(humanSize(n), want) << n;
  // An existing "&amp;" is escaped again, so a name must pass through this function only once.
  EXPECT_EQ(htmlEscAttachment("a&b<c>d\"e'f&amp;"), "a&amp;b&lt;c&gt;d&#34;e&#39;f&amp;amp;");
}

TEST(ExtractMentions, NamesInOrderOfFirstAppearance) {
  using V = std::vector<std::string>;
  // Names are lowered before duplicates are dropped, so three spellings give one "ann". A lone @
  // gives nothing, and x@y is no mention because a letter stands before the @.
  EXPECT_EQ(ExtractMentions("@Ann, @ann! (@ANN) @ x@y @bob.smith @"), (V{"ann", "bob.smith"}));
  // Lowering covers letters beyond ASCII: both spellings become the same name, and the final full
  // stop is not part of it.
  EXPECT_EQ(ExtractMentions("hi @\xC3\x9C" "ber and @\xC3\xBC" "BER."), (V{"\xC3\xBC" "ber"}));
  // A second @ inside a name is kept, as in "a@b". The bytes E3 80 80 are the ideographic space
  // U+3000, which separates names as a plain space does.
  EXPECT_EQ(ExtractMentions("\"@a@b\"\t@c.\n'@d'\xE3\x80\x80@e"), (V{"a@b", "c", "d", "e"}));
  // Brackets and a full stop may stand directly before the @, but a letter may not, so email@host
  // is skipped.
  EXPECT_EQ(ExtractMentions("[@bot]: <@x> email@host .@y"), (V{"bot", "x", "y"}));
  EXPECT_EQ(ExtractMentions(""), V{});
}

}  // namespace
}  // namespace mq::chat
