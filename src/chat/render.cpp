/*
 * Builds the HTML of chat messages and reads the mentions out of their Markdown. RenderAndSanitize
 * converts through RenderMarkdown and passes the result, or an escaped copy of the source when
 * conversion fails, through the chat policy. RenderAttachmentRefs then works on that finished HTML
 * and relies on its raw angle brackets belonging to tags. Conversions run one at a time under the
 * Markdown library's global lock, sharing one list of extensions; the other steps here work on
 * their arguments and take no such lock.
 */
#include "chat/render.h"

#include <cmark-gfm-core-extensions.h>
#include <cmark-gfm-extension_api.h>
#include <cmark-gfm.h>
#include <fmt/format.h>

#include <mutex>
#include <set>

#include "core/cmark_lock.h"
#include "core/text.h"
#include "web/sanitize.h"

namespace mq::chat {

namespace render_detail {

// Given to both the parser and the HTML writer, since some flags act on parsing (UTF-8 validation)
// and others on output (hard breaks, table styles). CMARK_OPT_UNSAFE is absent, which is what
// keeps raw HTML out of the result.
constexpr int kMarkdownOptions =
    CMARK_OPT_HARDBREAKS | CMARK_OPT_TABLE_PREFER_STYLE_ATTRIBUTES | CMARK_OPT_VALIDATE_UTF8;

// The extensions every conversion attaches, found once. Only touched under
// the library's lock.
struct MarkdownRenderer {
  std::vector<cmark_syntax_extension*> extensions;
  bool complete = false;
};

// The caller must hold cmark::global_lock(), because the first call registers extensions in the
// library's global tables. The outcome is kept for the life of the process: if one extension is
// not found, complete stays false and every later RenderMarkdown returns nullopt.
const MarkdownRenderer& renderer_locked() {
  static const MarkdownRenderer r = [] {
    MarkdownRenderer m;
    cmark_gfm_core_extensions_ensure_registered();
    m.complete = true;
    for (const char* name : {"table", "strikethrough", "autolink", "tasklist"}) {
      cmark_syntax_extension* ext = cmark_find_syntax_extension(name);
      if (ext == nullptr) {
        m.complete = false;
        continue;
      }
      m.extensions.push_back(ext);
    }
    return m;
  }();
  return r;
}

// Owns the library's objects of one conversion.
struct Conversion {
  cmark_parser* parser = nullptr;
  cmark_node* doc = nullptr;
  char* html = nullptr;
  // Each pointer may still be null, so every early return in RenderMarkdown frees just what had
  // been created by then.
  ~Conversion() {
    if (html != nullptr) cmark_get_default_mem_allocator()->free(html);
    if (doc != nullptr) cmark_node_free(doc);
    if (parser != nullptr) cmark_parser_free(parser);
  }
};

constexpr std::string_view kMentionStrip = ".,!?;:()[]<>\"'";
constexpr std::string_view kRefOpen = "[attachment:";

}  // namespace render_detail

std::optional<std::string> RenderMarkdown(std::string_view md) {
  using namespace render_detail;
  std::lock_guard lock(cmark::global_lock());
  const MarkdownRenderer& r = renderer_locked();
  if (!r.complete) return std::nullopt;
  // Declared after the lock and so destroyed before it is released: the library's objects are
  // freed while the lock is still held. The returned string is copied from c.html before that
  // happens.
  Conversion c;
  c.parser = cmark_parser_new(kMarkdownOptions);
  if (c.parser == nullptr) return std::nullopt;
  for (cmark_syntax_extension* ext : r.extensions) {
    if (cmark_parser_attach_syntax_extension(c.parser, ext) == 0) return std::nullopt;
  }
  cmark_parser_feed(c.parser, md.data(), md.size());
  c.doc = cmark_parser_finish(c.parser);
  if (c.doc == nullptr) return std::nullopt;
  // The extension list belongs to the parser, so the parser has to live until rendering is done.
  c.html = cmark_render_html(c.doc, kMarkdownOptions, cmark_parser_get_syntax_extensions(c.parser));
  if (c.html == nullptr) return std::nullopt;
  return std::string(c.html);
}

std::string RenderAndSanitize(std::string_view md) {
  if (auto html = RenderMarkdown(md)) return web::chat_policy().sanitize(*html);
  std::string escaped;
  escaped.reserve(md.size());
  for (char ch : md) {
    // With every "<" escaped, the policy finds no tag in the source: "a <b>" becomes "a &lt;b>".
    if (ch == '<') {
      escaped += "&lt;";
    } else {
      escaped += ch;
    }
  }
  return web::chat_policy().sanitize(escaped);
}

std::string htmlEscAttachment(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  // One pass over the source, so the "&" of an entity just written is not escaped again. Quotes
  // are covered because the result also goes into a double-quoted attribute.
  for (char ch : s) {
    switch (ch) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out += ch;
    }
  }
  return out;
}

// The unit is chosen before rounding: 1536 gives "1.5 KB", while 1048575 is still below the MB
// limit and gives "1024.0 KB".
std::string humanSize(int64_t bytes) {
  if (bytes < 1024) return fmt::format("{} B", bytes);
  if (bytes < 1048576) return fmt::format("{:.1f} KB", static_cast<double>(bytes) / 1024.0);
  return fmt::format("{:.1f} MB", static_cast<double>(bytes) / 1048576.0);
}

std::string RenderAttachmentRefs(std::string_view html, const AttachmentLookup& lookup) {
  using namespace render_detail;
  std::string out;
  size_t pos = 0;
  // Whether the scan is inside a tag. The input is sanitised HTML, where
  // text and attribute values carry "<" and ">" only escaped: a raw "<"
  // opens a tag and the next raw ">" closes it.
  bool in_tag = false;
  for (size_t at; (at = html.find(kRefOpen, pos)) != std::string_view::npos;) {
    // Only the last bracket since pos matters, and with none the earlier state holds. Nothing is
    // missed between rounds, as the skipped opening, digits and "]" contain no angle bracket.
    if (size_t mark = html.substr(pos, at - pos).find_last_of("<>"); mark != std::string_view::npos) {
      in_tag = html[pos + mark] == '<';
    }
    // In "a [attachment:7] b" the opening is at 2, digits is 14, end is 15 and scanning resumes at
    // 16.
    size_t digits = at + kRefOpen.size();
    size_t end = digits;
    while (end < html.size() && html[end] >= '0' && html[end] <= '9') ++end;
    std::optional<int64_t> id;
    if (end > digits && end < html.size() && html[end] == ']') id = text::parse_int64(html.substr(digits, end - digits));
    // A reference inside an attribute value (an image's alt text) stays as
    // typed: markup there would break the tag open.
    if (!id || *id <= 0 || in_tag) {
      // Not a reference (or one to leave as typed): go on after its opening.
      out.append(html, pos, digits - pos);
      // Skips the opening alone, so in "[attachment:[attachment:5]" the second opening is still
      // found and replaced.
      pos = digits;
      continue;
    }
    out.append(html, pos, at - pos);
    pos = end + 1;
    const std::string url = fmt::format("/api/chat/attachments/{}", *id);
    std::optional<AttachmentInfo> info;
    // Calling an empty std::function would throw, hence the test. The lookup runs once per
    // reference, repeated ids included.
    if (lookup) info = lookup(*id);
    if (info && info->IsImage) {
      out += "<img src=\"" + url + "\" alt=\"" + htmlEscAttachment(info->Filename) + "\"";
      if (info->Width > 0 && info->Height > 0) out += fmt::format(" width=\"{}\" height=\"{}\"", info->Width, info->Height);
      out += " class=\"chat-attachment\" loading=\"lazy\">";
      continue;
    }
    std::string label = info && !info->Filename.empty() ? htmlEscAttachment(info->Filename)
                                                         : fmt::format("attachment {}", *id);
    if (info && info->Size > 0) label += " (" + humanSize(info->Size) + ")";
    out += "<a href=\"" + url + "\" class=\"chat-attachment-link\" download>" + label + "</a>";
  }
  // When a reference ends the text, pos equals the size and nothing is added.
  out.append(html, pos);
  return out;
}

std::vector<std::string> ExtractMentions(std::string_view md) {
  using namespace render_detail;
  std::vector<std::string> names;
  std::set<std::string, std::less<>> seen;
  size_t i = 0;
  while (i < md.size()) {
    size_t sp;
    while (i < md.size() && (sp = text::space_at(md, i)) > 0) i += sp;
    size_t start = i;
    while (i < md.size() && text::space_at(md, i) == 0) ++i;
    std::string_view word = md.substr(start, i - start);
    while (!word.empty() && kMentionStrip.find(word.front()) != std::string_view::npos) word.remove_prefix(1);
    while (!word.empty() && kMentionStrip.find(word.back()) != std::string_view::npos) word.remove_suffix(1);
    // Also drops the empty word left by trailing white space or by pure punctuation, and a lone
    // "@".
    if (word.size() < 2 || word.front() != '@') continue;
    std::string name = text::utf8_lower(word.substr(1));
    if (seen.insert(name).second) names.push_back(std::move(name));
  }
  return names;
}

}  // namespace mq::chat
