#include "web/sanitize.h"

#include <array>

#include <fmt/format.h>

#include <gumbo.h>
#include <re2/re2.h>


#include <algorithm>
#include <cctype>
#include <csetjmp>
#include <cstdlib>
#include <cstring>
#include <set>

#include "core/text.h"
#include "http/url.h"

namespace mq::web {

// ---------------------------------------------------------------------------
// Attribute rules

AttrRule AttrRule::any() { return AttrRule(); }

AttrRule AttrRule::pattern(std::string_view re) {
  AttrRule r;
  r.kind_ = Kind::Pattern;
  RE2::Options opts;
  opts.set_log_errors(false);
  auto compiled = std::make_shared<const RE2>(re, opts);
  if (!compiled->ok()) std::abort();  // a policy with a broken pattern is a build defect
  r.re_ = std::move(compiled);
  return r;
}

AttrRule AttrRule::url() {
  AttrRule r;
  r.kind_ = Kind::Url;
  return r;
}

Policy& Policy::allow_elements(std::initializer_list<std::string_view> names) {
  for (auto n : names) elements_.emplace(n);
  return *this;
}

Policy& Policy::allow_attrs(std::initializer_list<std::string_view> attrs, const AttrRule& rule,
                            std::initializer_list<std::string_view> elements) {
  for (auto e : elements) {
    auto& m = attrs_[std::string(e)];
    for (auto a : attrs) m.insert_or_assign(std::string(a), rule);
  }
  return *this;
}

Policy& Policy::set_limits(Limits limits) {
  limits_ = limits;
  return *this;
}

// ---------------------------------------------------------------------------
// URLs

namespace {

bool is_html_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

bool is_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Length of "scheme:" at the front of s, or 0 when s has no scheme.
size_t scheme_length(std::string_view s) {
  if (s.empty() || !std::isalpha(static_cast<unsigned char>(s[0]))) return 0;
  for (size_t i = 1; i < s.size(); ++i) {
    char c = s[i];
    if (c == ':') return i + 1;
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return 0;
  }
  return 0;
}

void append_pct(std::string& out, unsigned char c) {
  static const char* hex = "0123456789ABCDEF";
  out.push_back('%');
  out.push_back(hex[c >> 4]);
  out.push_back(hex[c & 15]);
}

}  // namespace

std::optional<std::string> clean_url(std::string_view value) {
  while (!value.empty() && is_html_space(value.front())) value.remove_prefix(1);
  while (!value.empty() && is_html_space(value.back())) value.remove_suffix(1);
  for (char c : value) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') return std::nullopt;
  }

  // Where the authority ends (IP literals keep their brackets only there).
  size_t scheme = scheme_length(value);
  size_t auth_end = 0;
  if (value.substr(scheme).starts_with("//")) {
    auth_end = value.find_first_of("/?#", scheme + 2);
    if (auth_end == std::string_view::npos) auth_end = value.size();
  }

  // Percent-encode what RFC 3986 doesn't allow, so that links with raw
  // non-ASCII text or stray characters survive in a form every browser reads
  // the same way. A '%' that doesn't start an escape makes the URL invalid.
  std::string enc;
  enc.reserve(value.size() + 16);
  bool seen_hash = false;
  for (size_t i = 0; i < value.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(value[i]);
    if (c == '%') {
      if (i + 2 >= value.size() || !is_hex(value[i + 1]) || !is_hex(value[i + 2])) {
        return std::nullopt;
      }
      enc.push_back('%');
      continue;
    }
    bool bad = c < 0x21 || c >= 0x7f || std::strchr("\"<>\\^`{|}", c) != nullptr;
    if ((c == '[' || c == ']') && i >= auth_end) bad = true;
    if (c == '#') {
      if (seen_hash) bad = true;
      seen_hash = true;
    }
    if (bad) {
      append_pct(enc, c);
    } else {
      enc.push_back(static_cast<char>(c));
    }
  }

  auto parsed = http::parse_url(enc);
  if (!parsed) return std::nullopt;
  if (auth_end > 0) {
    // A port must be digits (the parser would read "host:name/" as an
    // empty port and a path).
    std::string_view hostport = value.substr(scheme + 2, auth_end - scheme - 2);
    if (size_t at = hostport.rfind('@'); at != std::string_view::npos) hostport.remove_prefix(at + 1);
    if (size_t br = hostport.rfind(']'); br != std::string_view::npos) hostport.remove_prefix(br + 1);
    if (size_t colon = hostport.find(':'); colon != std::string_view::npos) {
      for (char c : hostport.substr(colon + 1)) {
        if (!std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;
      }
    }
  }
  if (!parsed->scheme.empty()) {
    std::string s = text::to_lower(parsed->scheme);
    if (s != "http" && s != "https" && s != "mailto") return std::nullopt;
    std::copy(s.begin(), s.end(), enc.begin());
  }
  return enc;
}

namespace {

// True when a cleaned img source would be fetched from another host.
bool is_remote(std::string_view url) { return scheme_length(url) > 0 || url.starts_with("//"); }

// True when a style attribute's declarations could fetch something. CSS
// comments and escapes are undone first ("u\72l(" is "url(").
bool css_may_load(std::string_view css) {
  std::string plain;
  plain.reserve(css.size());
  for (size_t i = 0; i < css.size(); ++i) {
    char c = css[i];
    if (c == '/' && i + 1 < css.size() && css[i + 1] == '*') {
      size_t end = css.find("*/", i + 2);
      if (end == std::string_view::npos) break;
      i = end + 1;
      continue;
    }
    if (c == '\\' && i + 1 < css.size()) {
      size_t j = i + 1;
      unsigned cp = 0;
      int digits = 0;
      while (j < css.size() && digits < 6 && is_hex(css[j])) {
        cp = cp * 16 + static_cast<unsigned>(std::isdigit(static_cast<unsigned char>(css[j]))
                                                  ? css[j] - '0'
                                                  : (std::tolower(static_cast<unsigned char>(css[j])) - 'a' + 10));
        ++j;
        ++digits;
      }
      if (digits > 0) {
        if (j < css.size() && is_html_space(css[j])) ++j;
        plain.push_back(cp < 0x80 ? static_cast<char>(cp) : '?');
        i = j - 1;
      } else {
        plain.push_back(css[j]);
        i = j;
      }
      continue;
    }
    if (is_html_space(c)) continue;
    plain.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  }
  for (std::string_view f : {"url(", "image(", "image-set(", "cross-fade(", "element(", "src("}) {
    if (plain.find(f) != std::string::npos) return true;
  }
  return false;
}

// ---------------------------------------------------------------------------
// Parsing with bounded memory and time

constexpr std::string_view kDropWithContent[] = {"frame",   "frameset", "iframe", "noembed",
                                                 "noframes", "noscript", "nostyle", "object",
                                                 "script",  "style",    "title"};

bool drops_content(std::string_view name) {
  return std::find(std::begin(kDropWithContent), std::end(kDropWithContent), name) !=
         std::end(kDropWithContent);
}

bool is_void(std::string_view name) {
  static constexpr std::string_view v[] = {"area", "base",  "br",   "col",   "embed",
                                           "hr",   "img",   "input", "keygen", "link",
                                           "meta", "param", "source", "track", "wbr"};
  return std::find(std::begin(v), std::end(v), name) != std::end(v);
}

// Gumbo allocates every node, vector and buffer through these callbacks. An
// arena makes the whole tree go in one step (gumbo's own destroy recurses
// over the tree) and lets us abandon a parse midway: the allocator jumps out
// when the time or memory budget is spent, and nothing of gumbo's state
// outlives the arena.
constexpr size_t kBlockSize = 256 * 1024;
constexpr size_t kSpareBlocks = 8;  // kept per thread between parses (2 MB)

// Blocks of finished parses, reused so that each parse does not fault in
// fresh pages.
struct SpareBlocks {
  std::vector<char*> blocks;
  ~SpareBlocks() {
    for (char* b : blocks) std::free(b);
  }
};
thread_local SpareBlocks spare_blocks;

struct ParseContext {
  std::vector<char*> blocks;  // kBlockSize each
  std::vector<char*> large;   // single allocations above kBlockSize
  char* cur = nullptr;
  size_t left = 0;
  size_t total = 0;
  size_t max_total = 0;
  unsigned calls = 0;
  std::chrono::steady_clock::time_point deadline;
  std::jmp_buf abort_to;

  ParseContext() {
    blocks.reserve(64);
    large.reserve(16);
  }

  ~ParseContext() {
    for (char* b : blocks) {
      if (spare_blocks.blocks.size() < kSpareBlocks) {
        spare_blocks.blocks.push_back(b);
      } else {
        std::free(b);
      }
    }
    for (char* b : large) std::free(b);
  }

  void* alloc(size_t n) {
    n = (n + 15) & ~size_t(15);
    if (n > kBlockSize) {
      char* b = static_cast<char*>(std::malloc(n));
      if (b == nullptr) std::longjmp(abort_to, 1);
      large.push_back(b);
      total += n;
      return b;
    }
    if (n > left) {
      char* b;
      if (!spare_blocks.blocks.empty()) {
        b = spare_blocks.blocks.back();
        spare_blocks.blocks.pop_back();
      } else {
        b = static_cast<char*>(std::malloc(kBlockSize));
        if (b == nullptr) std::longjmp(abort_to, 1);
      }
      blocks.push_back(b);
      cur = b;
      left = kBlockSize;
      total += kBlockSize;
    }
    void* p = cur;
    cur += n;
    left -= n;
    return p;
  }
};

void* arena_alloc(void* userdata, size_t size) {
  auto* ctx = static_cast<ParseContext*>(userdata);
  if ((++ctx->calls & 255) == 0 &&
      (std::chrono::steady_clock::now() > ctx->deadline || ctx->total > ctx->max_total)) {
    std::longjmp(ctx->abort_to, 1);
  }
  return ctx->alloc(size);
}

void arena_free(void*, void*) {}

// No C++ object with a destructor may live in this frame: the allocator
// jumps back into it.
GumboOutput* parse_fragment(ParseContext* ctx, const char* data, size_t len) {
  GumboOptions options = kGumboDefaultOptions;
  options.allocator = arena_alloc;
  options.deallocator = arena_free;
  options.userdata = ctx;
  options.max_errors = 0;
  options.fragment_context = GUMBO_TAG_BODY;
  options.fragment_namespace = GUMBO_NAMESPACE_HTML;
  if (setjmp(ctx->abort_to) != 0) return nullptr;
  return gumbo_parse_with_options(&options, data, len);
}

// The element's lower-case name; `scratch` holds it when gumbo has no
// name of its own for the tag.
std::string_view element_name(const GumboNode* n, std::string& scratch) {
  const GumboElement& e = n->v.element;
  if (e.tag != GUMBO_TAG_UNKNOWN) return gumbo_normalized_tagname(e.tag);
  GumboStringPiece piece = e.original_tag;
  if (piece.data == nullptr || piece.length == 0) return {};
  gumbo_tag_from_original_text(&piece);
  scratch = text::to_lower(std::string_view(piece.data, piece.length));
  return scratch;
}

// The entity written for an escaped character; NUL is dropped. A control
// character other than tab, LF and FF is written as a character reference:
// written raw, the parser would read it back as U+FFFD (CR: as LF).
std::string_view replacement(char c) {
  static const std::array<std::string, 128> kControlRefs = [] {
    std::array<std::string, 128> refs;
    for (int b = 1; b < 128; ++b) refs[b] = fmt::format("&#{};", b);
    return refs;
  }();
  switch (c) {
    case '&': return "&amp;";
    case '<': return "&lt;";
    case '>': return "&gt;";
    case '"': return "&#34;";
    case '\'': return "&#39;";
    case '\0': return "";
    default: {
      auto b = static_cast<unsigned char>(c);
      return b < 0x20 || b == 0x7f ? std::string_view(kControlRefs[b]) : std::string_view();
    }
  }
}

// Appends s with each of the characters in `special` replaced.
void escape(std::string& out, std::string_view s, std::string_view special) {
  size_t start = 0;
  for (size_t i; (i = s.find_first_of(special, start)) != std::string_view::npos; start = i + 1) {
    out.append(s, start, i - start);
    out.append(replacement(s[i]));
  }
  out.append(s, start);
}

// The control characters but tab, LF and FF are escaped everywhere (a raw
// CR would read back as LF).
#define MQ_SANITIZE_CONTROLS "\x0d\x01\x02\x03\x04\x05\x06\x07\x08\x0b\x0e\x0f\x10\x11\x12\x13\x14\x15\x16\x17\x18\x19\x1a\x1b\x1c\x1d\x1e\x1f\x7f"
constexpr std::string_view kTextSpecial("&<>\0" MQ_SANITIZE_CONTROLS, 4 + 29);
constexpr std::string_view kAttrSpecial("&<>\"'\0" MQ_SANITIZE_CONTROLS, 6 + 29);
#undef MQ_SANITIZE_CONTROLS

void escape_text(std::string& out, std::string_view s, bool quotes) {
  escape(out, s, quotes ? kAttrSpecial : kTextSpecial);
}
void escape_attr(std::string& out, std::string_view s) { escape(out, s, kAttrSpecial); }

// Back to a character boundary so a cut never splits a UTF-8 sequence.
size_t utf8_cut(std::string_view s, size_t n) {
  if (n >= s.size()) return s.size();
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  return n;
}

}  // namespace

// Walks gumbo's tree without recursion and writes what the policy keeps.
class Serializer {
 public:
  Serializer(const Policy& p, const SanitizeOptions& o) : policy_(p), opts_(o) {}

  void run(const GumboNode* root, std::string& out) {
    struct Frame {
      const GumboVector* children;
      unsigned next;
      const std::string* close;  // tag to close after the children, or null
      int depth;
    };
    std::vector<Frame> stack;
    stack.push_back({&root->v.element.children, 0, nullptr, 0});
    std::string attrs;
    bool after_pre = false;
    std::string scratch;
    while (!stack.empty()) {
      Frame& top = stack.back();
      if (top.next >= top.children->length) {
        if (top.close != nullptr) {
          after_pre = false;
          out += "</";
          out += *top.close;
          out += '>';
        }
        stack.pop_back();
        continue;
      }
      const auto* n = static_cast<const GumboNode*>(top.children->data[top.next++]);
      const int depth = top.depth;
      switch (n->type) {
        case GUMBO_NODE_TEXT:
        case GUMBO_NODE_WHITESPACE:
        case GUMBO_NODE_CDATA:
          if (after_pre && n->v.text.text[0] != '\0') {
            if (n->v.text.text[0] == '\n') out += '\n';
            after_pre = false;
          }
          escape_text(out, n->v.text.text, policy_.quote_text_);
          break;
        case GUMBO_NODE_ELEMENT:
        case GUMBO_NODE_TEMPLATE: {
          std::string_view name = element_name(n, scratch);
          if (drops_content(name)) break;
          const std::string* kept = nullptr;
          if (n->v.element.tag_namespace == GUMBO_NAMESPACE_HTML && depth < policy_.limits_.max_depth) {
            auto it = policy_.elements_.find(name);
            if (it != policy_.elements_.end()) kept = &*it;
          }
          if (kept != nullptr) {
            attrs.clear();
            write_attrs(n, *kept, attrs);
            if (attrs.empty() && policy_.drop_bare_.count(name) > 0) kept = nullptr;
          }
          // The parser builds a heading right inside a heading or inside a
          // paragraph (one foster parented out of a table, or with the
          // element between them dropped), but a heading's start tag, read
          // again, first closes a paragraph open in button scope and then a
          // heading left as the innermost open element: written as it is,
          // the heading would pull what follows it out of the outer
          // element. Its tags go, its content stays where it is.
          if (kept != nullptr && is_heading(name) && heading_closes_an_open_element(stack)) kept = nullptr;
          // Likewise the parser can leave a link inside a link (one rebuilt
          // around a list the inner link stands in), but a link's start tag,
          // read again, first closes the open one. The inner link's tags go.
          if (kept != nullptr && name == "a" && link_is_open(stack)) kept = nullptr;
          // And a list item inside a list item (one foster parented out of a
          // table): read again, its start tag closes the open one.
          if (kept != nullptr && (name == "li" || name == "dd" || name == "dt") && list_item_is_open(stack, name)) {
            kept = nullptr;
          }
          if (kept != nullptr) {
            after_pre = false;
            out += '<';
            out += *kept;
            out += attrs;
            out += '>';
            if (is_void(name)) break;
            // A parser drops one newline right after <pre>: when the text that
            // follows starts with one, write one more so that it survives
            // being read again.
            after_pre = name == "pre";
          }
          stack.push_back({&n->v.element.children, 0, kept, kept != nullptr ? depth + 1 : depth});
          break;
        }
        default:  // comments, the document node
          break;
      }
    }
  }

 private:
  void write_attrs(const GumboNode* n, const std::string& element, std::string& out) {
    auto rules = policy_.attrs_.find(element);
    if (rules == policy_.attrs_.end()) return;
    const GumboVector& list = n->v.element.attributes;
    // With nofollow links, rel is held back and written last, once it is
    // known whether the href stayed.
    const bool nofollow = policy_.link_nofollow_ && element == "a";
    bool kept_href = false;
    std::optional<std::string> kept_rel;
    for (unsigned i = 0; i < list.length; ++i) {
      const auto* a = static_cast<const GumboAttribute*>(list.data[i]);
      if (a->attr_namespace != GUMBO_ATTR_NAMESPACE_NONE) continue;
      auto rule = rules->second.find(std::string_view(a->name));
      if (rule == rules->second.end()) continue;
      std::string_view name = rule->first;
      std::string_view value = a->value;
      std::optional<std::string> url;
      switch (rule->second.kind()) {
        case AttrRule::Kind::Any:
          break;
        case AttrRule::Kind::Pattern:
          if (!RE2::FullMatch(value, *rule->second.regex())) continue;
          break;
        case AttrRule::Kind::Url:
          url = clean_url(value);
          if (!url) continue;
          if (url->empty() && policy_.empty_url_is_none_) continue;
          value = *url;
          break;
      }
      if (opts_.block_remote_images) {
        if (element == "img" && ((name == "src" && is_remote(value)) || name == "srcset")) continue;
        if (name == "style" && !policy_.style_filter_ && css_may_load(value)) continue;
      }
      std::string rewritten;
      if (name == "style" && policy_.style_filter_) {
        rewritten = filter_style(value, opts_.block_remote_images);
        if (rewritten.empty()) continue;
        value = rewritten;
      } else if (!policy_.id_prefix_.empty() && (name == "id" || name == "name")) {
        if (value.empty()) continue;
        // Already prefixed (sanitised output read again) stays as it is.
        if (!value.starts_with(policy_.id_prefix_)) {
          rewritten = policy_.id_prefix_ + std::string(value);
          value = rewritten;
        }
      } else if (!policy_.id_prefix_.empty() && name == "href" && value.size() > 1 && value[0] == '#' &&
                 !value.substr(1).starts_with(policy_.id_prefix_)) {
        rewritten = "#" + policy_.id_prefix_ + std::string(value.substr(1));
        value = rewritten;
      }
      if (nofollow && name == "rel") {
        kept_rel = std::string(value);
        continue;
      }
      if (name == "href") kept_href = true;
      write_attr(out, name, value);
    }
    if (nofollow && kept_href) {
      std::string rel(kept_rel ? text::trim(*kept_rel) : std::string_view());
      if (!has_token(rel, "nofollow")) rel += rel.empty() ? "nofollow" : " nofollow";
      write_attr(out, "rel", rel);
    } else if (kept_rel) {
      write_attr(out, "rel", *kept_rel);
    }
  }

  static bool is_heading(std::string_view name) {
    return name.size() == 2 && name[0] == 'h' && name[1] >= '1' && name[1] <= '6';
  }

  // Whether a heading's start tag written now would close an element the
  // output holds open: a p in button scope, or a heading as the innermost
  // open element. `frames` are the open elements, innermost last; those
  // without a close tag were unwrapped.
  template <class Frames>
  static bool heading_closes_an_open_element(const Frames& frames) {
    bool innermost = true;
    for (auto f = frames.rbegin(); f != frames.rend(); ++f) {
      if (f->close == nullptr) continue;
      std::string_view open = *f->close;
      if (open == "p" || (innermost && is_heading(open))) return true;
      innermost = false;
      for (std::string_view scope : {"applet", "button", "caption", "html", "marquee", "object", "table", "td",
                                     "template", "th"}) {
        if (open == scope) return false;
      }
    }
    return false;
  }

  // Whether a link's start tag written now would find a link open in the
  // output: one not behind a table cell, caption or object (the parser's
  // markers for its list of open formatting elements).
  template <class Frames>
  static bool link_is_open(const Frames& frames) {
    for (auto f = frames.rbegin(); f != frames.rend(); ++f) {
      if (f->close == nullptr) continue;
      std::string_view open = *f->close;
      if (open == "a") return true;
      for (std::string_view marker : {"applet", "caption", "marquee", "object", "template", "td", "th"}) {
        if (open == marker) return false;
      }
    }
    return false;
  }

  // Whether an li (dd, dt) start tag written now would close an open one:
  // the parser looks through the open elements for one, stopping at the
  // first of its special elements other than address, div and p.
  template <class Frames>
  static bool list_item_is_open(const Frames& frames, std::string_view name) {
    static const std::set<std::string_view, std::less<>> special = {
        "applet", "area", "article", "aside", "blockquote", "body", "br", "button", "caption", "center", "col",
        "colgroup", "details", "dir", "dl", "embed", "fieldset", "figcaption", "figure", "footer", "form", "h1",
        "h2", "h3", "h4", "h5", "h6", "header", "hgroup", "hr", "html", "iframe", "img", "input", "listing",
        "main", "marquee", "menu", "nav", "object", "ol", "pre", "section", "select", "summary", "table", "tbody",
        "td", "template", "textarea", "tfoot", "th", "thead", "tr", "ul", "wbr", "xmp"};
    bool definition = name != "li";
    for (auto f = frames.rbegin(); f != frames.rend(); ++f) {
      if (f->close == nullptr) continue;
      std::string_view open = *f->close;
      if (definition ? (open == "dd" || open == "dt") : open == "li") return true;
      if (open == "li" || open == "dd" || open == "dt" || special.count(open) > 0) return false;
    }
    return false;
  }

  static void write_attr(std::string& out, std::string_view name, std::string_view value) {
    out += ' ';
    out += name;
    out += "=\"";
    escape_attr(out, value);
    out += '"';
  }

  // Whether the white-space separated list holds `token` (ASCII case
  // ignored).
  static bool has_token(std::string_view list, std::string_view token) {
    size_t i = 0;
    while (i < list.size()) {
      while (i < list.size() && is_html_space(list[i])) ++i;
      size_t start = i;
      while (i < list.size() && !is_html_space(list[i])) ++i;
      if (i > start && text::equal_fold(list.substr(start, i - start), token)) return true;
    }
    return false;
  }

  const Policy& policy_;
  const SanitizeOptions& opts_;
};

Result<std::string> Policy::sanitize_checked(std::string_view html,
                                             const SanitizeOptions& options) const {
  if (html.size() > limits_.max_input_bytes) {
    return fail("html too large", ErrorKind::Invalid);
  }
  ParseContext ctx;
  ctx.deadline = std::chrono::steady_clock::now() + limits_.max_parse_time;
  ctx.max_total = 64 * html.size() + (16 << 20);
  GumboOutput* parsed = parse_fragment(&ctx, html.data(), html.size());
  if (parsed == nullptr) return fail("html too complex", ErrorKind::Invalid);
  std::string out;
  out.reserve(html.size());
  Serializer(*this, options).run(parsed->root, out);
  return out;
}

std::string Policy::sanitize(std::string_view html, const SanitizeOptions& options) const {
  html = html.substr(0, utf8_cut(html, limits_.max_input_bytes));
  auto r = sanitize_checked(html, options);
  if (r) return std::move(*r);
  std::string out;
  escape_text(out, text::to_valid_utf8(html), quote_text_);
  return out;
}

Policy& Policy::set_style_filter(bool on) {
  style_filter_ = on;
  return *this;
}

Policy& Policy::set_id_prefix(std::string prefix) {
  id_prefix_ = std::move(prefix);
  return *this;
}

Policy& Policy::set_quote_text(bool on) {
  quote_text_ = on;
  return *this;
}

Policy& Policy::set_link_nofollow(bool on) {
  link_nofollow_ = on;
  return *this;
}

Policy& Policy::set_empty_url_is_none(bool on) {
  empty_url_is_none_ = on;
  return *this;
}

Policy& Policy::drop_when_bare(std::initializer_list<std::string_view> names) {
  for (auto n : names) drop_bare_.emplace(n);
  return *this;
}

namespace {

// Properties a message may style itself with: text, colours, boxes in the
// normal flow, tables and lists.
const std::set<std::string, std::less<>>& allowed_properties() {
  static const std::set<std::string, std::less<>> names = {
      "background", "background-color", "background-image", "background-position", "background-repeat",
      "background-size", "border", "border-bottom", "border-bottom-color", "border-bottom-left-radius",
      "border-bottom-right-radius", "border-bottom-style", "border-bottom-width", "border-collapse",
      "border-color", "border-left", "border-left-color", "border-left-style", "border-left-width",
      "border-radius", "border-right", "border-right-color", "border-right-style", "border-right-width",
      "border-spacing", "border-style", "border-top", "border-top-color", "border-top-left-radius",
      "border-top-right-radius", "border-top-style", "border-top-width", "border-width", "box-sizing",
      "caption-side", "clear", "color", "direction", "display", "float", "font", "font-family", "font-size",
      "font-style", "font-variant", "font-weight", "height", "letter-spacing", "line-height", "list-style",
      "list-style-position", "list-style-type", "margin", "margin-bottom", "margin-left", "margin-right",
      "margin-top", "max-height", "max-width", "min-height", "min-width", "mso-line-height-rule", "opacity",
      "overflow", "overflow-wrap", "overflow-x", "overflow-y", "padding", "padding-bottom", "padding-left",
      "padding-right", "padding-top", "position", "table-layout", "text-align", "text-decoration",
      "text-indent", "text-transform", "unicode-bidi", "vertical-align", "visibility", "white-space", "width",
      "word-break", "word-spacing", "word-wrap"};
  return names;
}

// A negative length anywhere in a margin value ("-5px", "0 -1em").
bool negative_number(std::string_view v) {
  for (size_t i = 0; i + 1 < v.size(); ++i) {
    if (v[i] == '-' && (std::isdigit(static_cast<unsigned char>(v[i + 1])) || v[i + 1] == '.') &&
        (i == 0 || v[i - 1] == ' ' || v[i - 1] == '(' || v[i - 1] == ',')) {
      return true;
    }
  }
  return false;
}

}  // namespace

std::string filter_style(std::string_view css, bool block_remote) {
  std::string out;
  // Escapes and comments can spell anything: such a value is not read.
  if (css.find('\\') != std::string_view::npos || css.find("/*") != std::string_view::npos) return out;
  for (const auto& piece : text::split(css, ';')) {
    std::string_view decl = text::trim(piece);
    auto colon = decl.find(':');
    if (colon == std::string_view::npos) continue;
    std::string name = text::to_lower(text::trim(decl.substr(0, colon)));
    std::string_view value = text::trim(decl.substr(colon + 1));
    if (value.empty() || !allowed_properties().count(name)) continue;
    if (value.find_first_of("<>\"{}") != std::string_view::npos) continue;
    std::string low = text::to_lower(value);
    if (low.find("expression") != std::string::npos || low.find("javascript:") != std::string::npos ||
        low.find("behavior") != std::string::npos || low.find("-moz-binding") != std::string::npos) {
      continue;
    }
    if (block_remote && css_may_load(value)) continue;
    if (auto bang = low.find("!important"); bang != std::string::npos) low = std::string(text::trim(low.substr(0, bang)));
    if (name == "position" && low != "static" && low != "relative") continue;
    if (name.starts_with("margin") && negative_number(low)) continue;
    if (!out.empty()) out += ";";
    out += decl;  // as written
  }
  return out;
}

// ---------------------------------------------------------------------------
// The policies

namespace {

Policy build_mail_policy() {
  Policy p;
  p.allow_elements({"a",      "b",      "i",     "u",          "s",       "strong", "em",     "p",
                    "br",     "hr",     "ul",    "ol",         "li",      "dl",     "dt",     "dd",
                    "blockquote", "pre", "code",  "span",       "div",     "h1",     "h2",     "h3",
                    "h4",     "h5",     "h6",    "table",      "thead",   "tbody",  "tfoot",  "tr",
                    "td",     "th",     "caption", "img",      "figure",  "figcaption", "center",
                    "font",   "sub",    "sup",   "strike"});
  p.allow_attrs({"style", "class", "id", "dir", "align", "valign", "title"}, AttrRule::any(),
                {"a",      "b",      "i",     "u",          "s",       "strong", "em",     "p",
                 "hr",     "ul",     "ol",    "li",         "dl",      "dt",     "dd",
                 "blockquote", "pre", "code", "span",       "div",     "h1",     "h2",     "h3",
                 "h4",     "h5",     "h6",    "table",      "thead",   "tbody",  "tfoot",  "tr",
                 "td",     "th",     "caption", "img",      "figure",  "figcaption", "center",
                 "font",   "sub",    "sup",   "strike"});
  p.allow_attrs({"width", "height"}, AttrRule::pattern("[0-9]+[%]?"),
                {"table", "td", "th", "img", "hr", "div", "p", "figure", "caption"});
  p.allow_attrs({"colspan", "rowspan"}, AttrRule::pattern("[0-9]+"), {"td", "th"});
  p.allow_attrs({"border", "cellpadding", "cellspacing"},
                AttrRule::pattern(R"([-+]?[0-9]*\.?[0-9]+([eE][-+]?[0-9]+)?)"), {"table"});
  p.allow_attrs({"alt"}, AttrRule::any(), {"img", "figure"});
  p.allow_attrs({"face", "size", "color"}, AttrRule::any(), {"font"});
  p.allow_attrs({"href"}, AttrRule::url(), {"a"});
  p.allow_attrs({"target"}, AttrRule::pattern("(?i)_blank"), {"a"});
  p.allow_attrs({"rel"}, AttrRule::pattern(R"([\s\p{L}\p{N}_-]+)"), {"a"});
  p.allow_attrs({"src"}, AttrRule::url(), {"img"});
  p.allow_attrs({"srcset"}, AttrRule::any(), {"img"});
  p.set_style_filter(true);
  p.set_id_prefix(std::string(kMailIdPrefix));
  return p;
}

Policy build_document_policy() {
  Policy p;
  p.allow_elements({"p",  "br", "hr", "div", "span", "h1",     "h2",     "h3", "h4",
                    "h5", "h6", "strong", "b", "em", "i",      "u",      "s",  "strike",
                    "sub", "sup", "ul", "ol", "li", "blockquote", "pre", "code", "table",
                    "thead", "tbody", "tr", "td", "th", "a", "font"});
  p.allow_attrs({"align"}, AttrRule::pattern("[0-9]+"), {"p", "div", "td", "th", "table", "hr"});
  p.allow_attrs({"color", "face"}, AttrRule::any(), {"font"});
  p.allow_attrs({"href"}, AttrRule::url(), {"a"});
  constexpr const char* decl =
      R"((?:color|background-color|font-family|font-size|text-align)\s*:\s*[A-Za-z0-9 ,.%'"#()/-]+)";
  std::string style = std::string(decl) + "(?:;\\s*" + decl + ")*;?\\s*";
  p.allow_attrs({"style"}, AttrRule::pattern(style),
                {"span", "p", "div", "font", "td", "th", "h1", "h2", "h3", "h4", "h5", "h6", "ul",
                 "ol", "li", "blockquote", "pre", "strong", "b", "em", "i", "u", "s"});
  return p;
}

// Value rules of the chat policy.
namespace chat_rules {
constexpr std::string_view kParagraph = R"([\p{L}\p{N}\s\-_',\[\]!./\\()]*)";
constexpr std::string_view kNumberOrPercent = "[0-9]+%?";
constexpr std::string_view kDigits = "[0-9]+";
constexpr std::string_view kWords = R"([\p{L}\p{N}\s_-]+)";
constexpr std::string_view kNumber = R"([-+]?(?:[0-9]+\.?[0-9]*|\.[0-9]+)(?:[eE][-+]?[0-9]+)?)";
constexpr std::string_view kCellAlign = "center|justify|left|right|char";
constexpr std::string_view kCellValign = "baseline|bottom|middle|top";
constexpr std::string_view kISODate =
    R"([0-9]{4}-[0-9]{2}-[0-9]{2}(?:[T ][0-9]{2}:[0-9]{2}(?::[0-9]{2}(?:\.[0-9]+)?)?(?:Z|[+-][0-9]{2}:?[0-9]{2})?)?)";
}  // namespace chat_rules

// One row of the chat allow-list: these attributes on these elements (none
// listed: every allowed element), checked by the rule (no pattern: any
// value; "url": the URL rule).
struct ChatAttrRow {
  std::vector<std::string_view> attrs;
  std::string_view rule;
  std::vector<std::string_view> elements;
};

constexpr std::string_view kChatAny = "";
constexpr std::string_view kChatUrl = "url";

Policy build_chat_policy() {
  using namespace chat_rules;
  // The common allow-list for content users write.
  const std::vector<std::string_view> elements = {
      "article", "aside", "details", "figure", "section", "summary", "hgroup", "h1", "h2", "h3", "h4", "h5",
      "h6", "blockquote", "br", "div", "hr", "p", "span", "wbr", "a", "map", "area", "img", "abbr", "acronym",
      "cite", "code", "dfn", "em", "figcaption", "mark", "s", "samp", "strong", "sub", "sup", "var", "q",
      "time", "b", "i", "pre", "small", "strike", "tt", "u", "bdi", "bdo", "rp", "rt", "ruby", "del", "ins",
      "ol", "ul", "li", "dl", "dt", "dd", "table", "caption", "col", "colgroup", "thead", "tbody", "tfoot",
      "tr", "th", "td", "meter", "progress",
      // chat: task-list checkboxes
      "input"};
  const ChatAttrRow rows[] = {
      {{"dir"}, "(?i)rtl|ltr", {}},
      {{"lang"}, "(?s).*[a-zA-Z]{2,20}.*", {}},
      {{"id"}, R"((?s).*[a-zA-Z0-9:\-_.].*)", {}},
      {{"title"}, kParagraph, {}},
      {{"href"}, kChatUrl, {"a", "area"}},
      {{"cite"}, kChatUrl, {"blockquote", "q"}},
      {{"cite"}, kParagraph, {"del", "ins"}},
      {{"datetime"}, kISODate, {"time", "del", "ins"}},
      {{"open"}, "|open", {"details"}},
      {{"name"}, R"([\p{L}\p{N}_-]+)", {"map"}},
      {{"alt"}, kParagraph, {"area"}},
      {{"coords"}, R"(-?[0-9]+(?:,-?[0-9]+)*)", {"area"}},
      {{"rel"}, kWords, {"area"}},
      {{"shape"}, "default|circle|rect|poly", {"area"}},
      {{"usemap"}, R"(#[\p{L}\p{N}_-]+)", {"img"}},
      {{"align"}, "left|right|top|texttop|middle|absmiddle|baseline|bottom|absbottom", {"img"}},
      {{"alt"}, kParagraph, {"img"}},
      {{"width", "height"}, kNumberOrPercent, {"img"}},
      {{"src"}, kChatUrl, {"img"}},
      {{"type"}, "circle|disc|square|a|A|i|I|1", {"ol", "ul", "li"}},
      {{"value"}, kDigits, {"li"}},
      {{"width", "height"}, kNumberOrPercent, {"table"}},
      {{"summary"}, kParagraph, {"table"}},
      {{"align"}, kCellAlign, {"col", "colgroup"}},
      {{"valign"}, kCellValign, {"col", "colgroup"}},
      {{"width", "height"}, kNumberOrPercent, {"col", "colgroup"}},
      {{"span"}, kDigits, {"col", "colgroup"}},
      {{"align"}, kCellAlign, {"thead", "tbody", "tfoot", "tr"}},
      {{"valign"}, kCellValign, {"thead", "tbody", "tfoot", "tr"}},
      {{"abbr"}, kParagraph, {"td", "th"}},
      {{"align"}, kCellAlign, {"td", "th"}},
      {{"valign"}, kCellValign, {"td", "th"}},
      {{"colspan", "rowspan"}, kDigits, {"td", "th"}},
      {{"headers"}, kWords, {"td", "th"}},
      {{"width", "height"}, kNumberOrPercent, {"td", "th"}},
      {{"scope"}, "(?is).*(?:row|col).*", {"td", "th"}},
      {{"nowrap"}, kChatAny, {"td", "th"}},
      {{"value", "min", "max", "low", "high", "optimum"}, kNumber, {"meter"}},
      {{"value", "max"}, kNumber, {"progress"}},
      // Chat additions; where they name an attribute already listed for an
      // element, they replace its rule.
      {{"src"}, kChatUrl, {"img"}},
      {{"alt", "title", "width", "height"}, kChatAny, {"img"}},
      {{"type"}, "checkbox", {"input"}},
      {{"checked", "disabled"}, kChatAny, {"input"}},
      {{"style"}, R"((?i)text-align:\s*(?:left|center|right);?)", {"th", "td"}},
      {{"class"}, kWords, {"code", "pre", "span", "div", "a", "img"}},
      {{"id"}, kWords, {"a", "div", "span"}},
  };
  Policy p;
  for (auto e : elements) p.allow_elements({e});
  for (const auto& row : rows) {
    AttrRule rule = row.rule == kChatUrl   ? AttrRule::url()
                    : row.rule == kChatAny ? AttrRule::any()
                                           : AttrRule::pattern(row.rule);
    for (auto e : row.elements.empty() ? elements : row.elements) {
      for (auto a : row.attrs) p.allow_attrs({a}, rule, {e});
    }
  }
  p.set_link_nofollow(true);
  p.set_empty_url_is_none(true);
  return p;
}

Policy build_note_policy() {
  Policy p;
  p.allow_elements({"p",     "br",    "hr",    "h1",    "h2",     "h3",   "h4",   "h5",   "h6",  "ul",
                    "ol",    "li",    "blockquote", "pre", "code", "strong", "b",  "em",   "i",   "del",
                    "s",     "u",     "span",  "div",   "table",  "thead", "tbody", "tfoot", "tr", "td",
                    "th",    "sup",   "sub",   "dl",    "dt",     "dd",   "a",    "img",  "input"});
  constexpr std::string_view kWords = R"([\s\p{L}\p{N}_-]+)";
  p.allow_attrs({"href"}, AttrRule::url(), {"a"});
  p.allow_attrs({"src"}, AttrRule::url(), {"img"});
  p.allow_attrs({"alt"}, AttrRule::pattern(kWords), {"img"});
  p.allow_attrs({"width", "height"}, AttrRule::pattern("[0-9]+"), {"img"});
  p.allow_attrs({"type"}, AttrRule::pattern("checkbox"), {"input"});
  p.allow_attrs({"checked", "disabled"}, AttrRule::any(), {"input"});
  p.allow_attrs({"class"}, AttrRule::pattern(kWords),
                {"p",  "div", "span", "code", "pre", "h1",    "h2",    "h3",    "h4", "h5", "h6", "ul",
                 "ol", "li",  "blockquote", "table", "thead", "tbody", "tfoot", "tr", "td", "th", "a", "img"});
  p.drop_when_bare({"input"});
  p.set_quote_text(true);
  Policy::Limits limits;
  limits.max_input_bytes = kNotePolicyMaxInput;
  p.set_limits(limits);
  return p;
}

}  // namespace

const Policy& note_policy() {
  static const Policy p = build_note_policy();
  return p;
}

const Policy& chat_policy() {
  static const Policy p = build_chat_policy();
  return p;
}

const Policy& mail_policy() {
  static const Policy p = build_mail_policy();
  return p;
}

const Policy& document_policy() {
  static const Policy p = build_document_policy();
  return p;
}

const Policy& strict_policy() {
  static const Policy p = [] {
    Policy s;
    s.set_quote_text(true);
    return s;
  }();
  return p;
}

}  // namespace mq::web
