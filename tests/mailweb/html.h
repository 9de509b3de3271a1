// A parsed HTML document for assertions: elements by id, tag, class or
// attribute, their attributes and text (as the browser would read it).
#pragma once

#include <gumbo.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace mq::test {

// Parses a page with gumbo on construction and answers questions by walking the resulting tree
// depth first from its root. The finders pass a predicate to select, so matches come back in
// document order. The static helpers read a single node and accept null. Nodes point into the tree
// the object frees, so they must not outlive it, and a copy would free the tree twice.
class Html {
 public:
  explicit Html(const std::string& html) : out_(gumbo_parse(html.c_str())) {}
  ~Html() { gumbo_destroy_output(&kGumboDefaultOptions, out_); }
  Html(const Html&) = delete;
  Html& operator=(const Html&) = delete;

  using Node = const GumboNode*;

  std::vector<Node> select(const std::function<bool(Node)>& pred) const {
    std::vector<Node> found;
    std::function<void(Node)> walk = [&](Node n) {
      if (n->type != GUMBO_NODE_ELEMENT) return;
      if (pred(n)) found.push_back(n);
      for (unsigned i = 0; i < n->v.element.children.length; ++i) {
        walk(static_cast<Node>(n->v.element.children.data[i]));
      }
    };
    walk(out_->root);
    return found;
  }
  // The first match in document order, so a duplicate id goes unnoticed; null when nothing
  // matches, which the static helpers turn into a marker.
  Node byId(std::string_view id) const {
    auto v = select([&](Node n) { return attr(n, "id") == id; });
    return v.empty() ? nullptr : v[0];
  }
  std::vector<Node> withAttr(const char* name) const {
    return select([&](Node n) { return gumbo_get_attribute(&n->v.element.attributes, name) != nullptr; });
  }
  std::vector<Node> withClass(std::string_view cls) const {
    return select([&](Node n) { return hasClass(n, cls); });
  }
  std::vector<Node> tag(GumboTag t) const {
    return select([&](Node n) { return n->v.element.tag == t; });
  }
  std::vector<Node> meta(std::string_view name) const {
    return select([&](Node n) { return n->v.element.tag == GUMBO_TAG_META && attr(n, "name") == name; });
  }

  // The two markers tell a missing element from a missing attribute; an attribute present but
  // empty gives "".
  static std::string attr(Node n, const char* name) {
    if (n == nullptr) return "<no element>";
    const GumboAttribute* a = gumbo_get_attribute(&n->v.element.attributes, name);
    return a != nullptr ? a->value : "<absent>";
  }
  // Padding both sides makes the match a whole word: "swipe-content big" holds "big" but not
  // "swipe". Only plain spaces count as separators.
  static bool hasClass(Node n, std::string_view cls) {
    std::string c = " " + attr(n, "class") + " ";
    return c.find(" " + std::string(cls) + " ") != std::string::npos;
  }
  // All text below the node, white space as written.
  static std::string text(Node n) {
    if (n == nullptr) return "<no element>";
    std::string s;
    std::function<void(Node)> walk = [&](Node x) {
      if (x->type == GUMBO_NODE_TEXT || x->type == GUMBO_NODE_WHITESPACE) {
        s += x->v.text.text;
        return;
      }
      if (x->type != GUMBO_NODE_ELEMENT) return;
      for (unsigned i = 0; i < x->v.element.children.length; ++i) {
        walk(static_cast<Node>(x->v.element.children.data[i]));
      }
    };
    walk(n);
    return s;
  }
  // The text with runs of white space folded to one space, trimmed.
  static std::string squashed(Node n) {
    std::string in = text(n), out;
    bool space = false;
    for (char ch : in) {
      if (ch == ' ' || ch == '\n' || ch == '\t' || ch == '\r') {
        // Stays false until something is written, which drops leading space; a trailing run is
        // noted but not written. "  a \n b " gives "a b".
        space = !out.empty();
        continue;
      }
      if (space) out += ' ';
      space = false;
      out += ch;
    }
    return out;
  }

 private:
  GumboOutput* out_;
};

}  // namespace mq::test
