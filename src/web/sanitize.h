// Allow-list HTML sanitiser over gumbo, and the policies the pages use.
//
// A Policy lists the elements it keeps and, per element, the attributes it
// keeps and how their values are checked. Sanitising parses the input as a
// fragment in a body context and writes it back with our own serialiser:
//   - an element not on the list is removed and its content kept; frame,
//     frameset, iframe, noembed, noframes, noscript, nostyle, object, script,
//     style and title are removed with their content; comments are removed;
//   - an attribute not allowed on that element is removed; one allowed with a
//     pattern stays only when the whole value matches it;
//   - URL attributes keep only http, https and mailto URLs and URLs without a
//     scheme, written back in a normalised (percent-encoded) form;
//   - a, img and font elements left without attributes are removed, content
//     kept (a policy may name more such elements);
//   - text and attribute values are escaped on output.
// Only elements of the HTML namespace can be kept, so the output never holds
// SVG or MathML.
//
// Two options, off unless a policy turns them on: every a element that keeps
// an href gets "nofollow" in its rel attribute; and an empty URL value counts
// as no URL at all (a link whose target was blanked out by whoever wrote the
// markup loses its href, and with it, being bare, its tag).
//
// The work is bounded (Limits): input beyond max_input_bytes is cut off at a
// character boundary before parsing; elements nested deeper than max_depth
// lose their tags (their text stays); a parse that runs longer than
// max_parse_time (gumbo is quadratic on some pathological nestings) is
// abandoned. sanitize() then falls back to the whole input escaped as text;
// sanitize_checked() reports these cases as errors instead, for callers that
// store the result.
//
// Policies are immutable once built; sanitize() may run on any number of
// threads at once.
#pragma once

#include <chrono>
#include <cstddef>
#include <initializer_list>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <optional>
#include <vector>

#include "core/result.h"

namespace re2 {
class RE2;
}

namespace mq::web {

// How one allowed attribute's value is checked.
class AttrRule {
 public:
  static AttrRule any();
  // The whole value must match (RE2 syntax; anchors are added).
  static AttrRule pattern(std::string_view re);
  // The URL rule (see file comment).
  static AttrRule url();

  enum class Kind { Any, Pattern, Url };
  Kind kind() const { return kind_; }
  const re2::RE2* regex() const { return re_.get(); }

 private:
  Kind kind_ = Kind::Any;
  std::shared_ptr<const re2::RE2> re_;
};

struct SanitizeOptions {
  // Remote images stay unloaded: an img src that is absolute or
  // scheme-relative is dropped, srcset is dropped, and a style attribute
  // that could load something (url(), image-set() and the like) is dropped.
  bool block_remote_images = false;
};

class Policy {
 public:
  struct Limits {
    size_t max_input_bytes = 8 << 20;
    int max_depth = 256;  // element nesting kept in the output
    std::chrono::milliseconds max_parse_time{3000};
  };

  Policy() = default;

  Policy& allow_elements(std::initializer_list<std::string_view> names);
  // Allows `attrs` with `rule` on each of `elements`.
  Policy& allow_attrs(std::initializer_list<std::string_view> attrs, const AttrRule& rule,
                      std::initializer_list<std::string_view> elements);
  Policy& set_limits(Limits limits);
  // Style values keep only the declarations of a property allow-list that
  // cannot lift the content out of its box or over the page: position only
  // static or relative, no offsets, no negative margins, no z-index, no
  // transform, nothing that runs code (expression, behavior, javascript:),
  // no url() and the like while remote images are blocked. Declarations
  // holding CSS escapes or comments are dropped. An attribute left empty is
  // removed.
  Policy& set_style_filter(bool on);
  // Every kept id and name value gets `prefix` in front, and a link to a
  // fragment of the same document ("#x") is rewritten to match, so that the
  // markup cannot shadow the page's own names.
  Policy& set_id_prefix(std::string prefix);
  // Text is written with quotes escaped too, so the output is safe inside an
  // attribute value as well.
  Policy& set_quote_text(bool on);
  // Every a element with a kept href gets "nofollow" added to its rel
  // attribute (to a kept value, never twice; written last).
  Policy& set_link_nofollow(bool on);
  // An empty URL value (after trimming white space) is dropped like a
  // refused one instead of passing as an empty relative URL.
  Policy& set_empty_url_is_none(bool on);
  // These elements, too, are removed (content kept) when none of their
  // attributes survives.
  Policy& drop_when_bare(std::initializer_list<std::string_view> names);

  // HTML text in, sanitised HTML text out. Never fails: malformed markup is
  // read the way a browser reads it.
  std::string sanitize(std::string_view html, const SanitizeOptions& options = {}) const;
  // The same, but input over max_input_bytes or a parse over max_parse_time
  // is an error (ErrorKind::Invalid) instead of being cut or escaped.
  Result<std::string> sanitize_checked(std::string_view html,
                                       const SanitizeOptions& options = {}) const;

  bool allows_element(std::string_view name) const { return elements_.count(std::string(name)) > 0; }
  const Limits& limits() const { return limits_; }

 private:
  friend class Serializer;
  std::set<std::string, std::less<>> elements_;
  // element -> attribute -> rule
  std::map<std::string, std::map<std::string, AttrRule, std::less<>>, std::less<>> attrs_;
  Limits limits_;
  bool style_filter_ = false;
  bool quote_text_ = false;
  bool link_nofollow_ = false;
  bool empty_url_is_none_ = false;
  std::string id_prefix_;
  std::set<std::string, std::less<>> drop_bare_ = {"a", "img", "font"};
};

// The prefix of id and name values in mail bodies.
inline constexpr std::string_view kMailIdPrefix = "mq-msg-";

// The declarations of a style value that the style filter keeps, as
// written, joined with ";" ("" when none).
std::string filter_style(std::string_view css, bool block_remote);

// The mail policy: received message bodies.
const Policy& mail_policy();
// The document policy: rich-text documents users write.
const Policy& document_policy();
// The chat policy: the allow-list for content users write, with the chat
// additions (task-list checkboxes, table-cell alignment, code classes),
// nofollow links and empty URLs dropped.
const Policy& chat_policy();
// The strict policy: no element, no attribute; any HTML becomes its escaped
// text, quotes included.
const Policy& strict_policy();
// The note policy: bodies of notes and CSV sheets (Markdown with some HTML).
// 39 elements; href on a and src on img by the URL rule; alt and class
// (letters, digits, white space, "_" and "-") on img and on the 24 block
// and list elements, a and img; numeric width and height on img; on input
// only type "checkbox", checked and disabled. A bare a, img or input is
// removed. Text is written with quotes escaped. Input up to 40 MiB.
const Policy& note_policy();
inline constexpr size_t kNotePolicyMaxInput = size_t(40) << 20;

// The URL rule on its own: the normalised URL, or nullopt when refused.
std::optional<std::string> clean_url(std::string_view value);

}  // namespace mq::web
