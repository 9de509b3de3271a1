/*
 * A pull parser that hands out Start, End and Text tokens one at a time and checks nesting as it
 * goes. next() lets load_token gather one whole token, with refill pulling chunks from the source
 * when needed, and then parses it at pos_. The names on stack_ give the depth, which skip_element,
 * read_text and read_t_text watch to see where their element ends. text_ and the raw attribute
 * values may point into the buffer, so they hold only until the following call of next(). The
 * first error is kept and ends the reading.
 */
#include "sheets/xml.h"

#include <cstdint>
#include <algorithm>
#include <cstring>

namespace mq::sheets::xml {

namespace xml_detail {

bool is_name_char(char c) {
  return !(c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '>' || c == '/' || c == '=' ||
           c == '<' || c == '"' || c == '\'');
}
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// The first byte holds the top bits and each later byte six more: U+20AC becomes E2 82 AC. decode
// has already ruled out zero, surrogates and values above 10FFFF.
void append_utf8(std::string* out, uint32_t cp) {
  if (cp < 0x80) {
    out->push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out->push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out->push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

}  // namespace xml_detail

// Drops the namespace prefix, so r:id is found as id whatever prefix the document chose.
std::string_view local_name(std::string_view qname) {
  size_t colon = qname.rfind(':');
  return colon == std::string_view::npos ? qname : qname.substr(colon + 1);
}

// Clears *out first, so an absent attribute leaves it empty. The const_cast is needed because
// decode can record an error, though next() has already decoded these values once as a check.
bool Reader::attr_into(std::string_view local, std::string* out) const {
  out->clear();
  for (const auto& a : attrs_) {
    if (a.local == local) {
      if (a.raw.find('&') == std::string_view::npos) out->assign(a.raw);
      else const_cast<Reader*>(this)->decode(a.raw, out);
      return true;
    }
  }
  return false;
}

Token Reader::fail(std::string msg) {
  if (error_.empty()) error_ = std::move(msg);
  return Token::Error;
}

// Appends to *out without clearing it; after a failure the part decoded so far stays there.
bool Reader::decode(std::string_view raw, std::string* out) {
  size_t i = 0;
  while (i < raw.size()) {
    size_t amp = raw.find('&', i);
    if (amp == std::string_view::npos) {
      out->append(raw.substr(i));
      break;
    }
    out->append(raw.substr(i, amp - i));
    size_t semi = raw.find(';', amp);
    // The highest code point, written #x10FFFF, puts the semicolon 9 places after the ampersand,
    // so 12 leaves room for a few leading zeros while a stray ampersand is rejected.
    if (semi == std::string_view::npos || semi - amp > 12) {
      fail("invalid character entity");
      return false;
    }
    std::string_view ent = raw.substr(amp + 1, semi - amp - 1);
    if (ent == "amp") out->push_back('&');
    else if (ent == "lt") out->push_back('<');
    else if (ent == "gt") out->push_back('>');
    else if (ent == "quot") out->push_back('"');
    else if (ent == "apos") out->push_back('\'');
    else if (ent.size() >= 2 && ent[0] == '#') {
      uint32_t cp = 0;
      bool hex = ent[1] == 'x';
      std::string_view digits = ent.substr(hex ? 2 : 1);
      if (digits.empty()) {
        fail("invalid character entity &" + std::string(ent) + ";");
        return false;
      }
      for (char c : digits) {
        uint32_t d;
        if (c >= '0' && c <= '9') d = static_cast<uint32_t>(c - '0');
        else if (hex && c >= 'a' && c <= 'f') d = static_cast<uint32_t>(c - 'a' + 10);
        else if (hex && c >= 'A' && c <= 'F') d = static_cast<uint32_t>(c - 'A' + 10);
        else {
          fail("invalid character entity &" + std::string(ent) + ";");
          return false;
        }
        // For #x41 this gives 4, then 4*16+1=65, the letter A. Testing the limit after each digit
        // keeps cp small enough that the next step cannot overflow 32 bits.
        cp = cp * (hex ? 16 : 10) + d;
        if (cp > 0x10FFFF) {
          fail("invalid character entity &" + std::string(ent) + ";");
          return false;
        }
      }
      if (cp == 0 || (cp >= 0xD800 && cp <= 0xDFFF)) {
        fail("invalid character entity &" + std::string(ent) + ";");
        return false;
      }
      xml_detail::append_utf8(out, cp);
    } else {
      fail("invalid character entity &" + std::string(ent) + ";");
      return false;
    }
    i = semi + 1;
  }
  return true;
}

std::string Reader::attr(std::string_view local, bool* found) const {
  for (const auto& a : attrs_) {
    if (a.local == local) {
      if (found) *found = true;
      std::string out;
      if (a.raw.find('&') == std::string_view::npos) return std::string(a.raw);
      // The value was checked when the tag was read.
      const_cast<Reader*>(this)->decode(a.raw, &out);
      return out;
    }
  }
  if (found) *found = false;
  return {};
}

// Tells whether buf_ holds the whole token that starts at pos_. *scan marks how far earlier calls
// have searched and *quote the quote still open there, so a long tag or text is not searched again
// from its start after each refill.
bool Reader::token_complete(size_t* scan, char* quote) const {
  const size_t n = buf_.size();
  if (pos_ >= n) return false;
  std::string_view b = buf_;
  if (b[pos_] != '<') {
    if (b.find('<', *scan) != std::string_view::npos) return true;
    *scan = n;
    return false;
  }
  // Enough to tell the kind of markup apart ("<![CDATA[" is the longest).
  if (n - pos_ < 9) return false;
  auto find_end = [&](std::string_view term, size_t skip) {
    // After a miss the search resumes just before the end of the buffer, so a terminator split
    // between two chunks is found: for a comment's three-byte end, the last two bytes are looked
    // at again.
    size_t from = std::max(*scan, pos_ + skip);
    if (b.find(term, from) != std::string_view::npos) return true;
    *scan = std::max(pos_ + skip, n - (term.size() - 1));
    return false;
  };
  std::string_view rest = b.substr(pos_);
  if (rest.starts_with("<!--")) return find_end("-->", 4);
  if (rest.starts_with("<![CDATA[")) return find_end("]]>", 9);
  if (rest.starts_with("<?")) return find_end("?>", 2);
  if (rest.starts_with("<!")) {
    // The bracket count is not kept between calls, so a declaration is searched from its start
    // each time.
    int brackets = 0;
    for (size_t i = pos_ + 2; i < n; ++i) {
      char c = b[i];
      if (c == '[') ++brackets;
      else if (c == ']') --brackets;
      else if (c == '>' && brackets <= 0) return true;
    }
    return false;
  }
  for (size_t i = std::max(*scan, pos_ + 1); i < n; ++i) {
    char c = b[i];
    if (*quote) {
      if (c == *quote) *quote = 0;
    } else if (c == '"' || c == '\'') {
      *quote = c;
    } else if (c == '>') {
      return true;
    }
  }
  *scan = n;
  return false;
}

bool Reader::refill(size_t* scan) {
  // Drops the bytes already parsed, so buf_ keeps only the current token and what was read beyond
  // it. scan must shift by the same amount.
  if (pos_ > 0) {
    buf_.erase(0, pos_);
    *scan -= std::min(*scan, pos_);
    pos_ = 0;
  }
  if (!chunk_) chunk_ = std::make_unique<char[]>(kChunk);
  auto got = src_(chunk_.get(), kChunk);
  if (!got) {
    source_failed_ = true;
    source_error_ = got.error();
    fail(got.error().message());
    return false;
  }
  buf_.append(chunk_.get(), std::min(*got, kChunk));
  // A read of zero bytes marks the end. doc_ is set again because erasing and appending change the
  // buffer it views.
  if (*got == 0) eof_ = true;
  doc_ = buf_;
  return true;
}

bool Reader::load_token() {
  size_t scan = pos_;
  char quote = 0;
  // At the end of the source an unfinished token is let through; next() then misses its terminator
  // and reports the error.
  while (!eof_) {
    if (token_complete(&scan, &quote)) return true;
    if (!refill(&scan)) return false;
  }
  return true;
}

Token Reader::next() {
  if (!error_.empty()) return Token::Error;
  // The self-closing tag was already reported as Start and this is its End, with name_ unchanged.
  // Callers thus see an empty element the same way in both spellings.
  if (pending_end_) {
    pending_end_ = false;
    attrs_.clear();
    stack_.pop_back();
    return Token::End;
  }
  for (;;) {
    if (!load_token()) return Token::Error;
    const size_t n = doc_.size();
    if (pos_ >= n) {
      if (!stack_.empty()) return fail("unexpected end of document inside <" + stack_.back() + ">");
      return Token::Eof;
    }
    if (doc_[pos_] != '<') {
      size_t lt = doc_.find('<', pos_);
      if (lt == std::string_view::npos) lt = n;
      std::string_view raw = doc_.substr(pos_, lt - pos_);
      pos_ = lt;
      if (stack_.empty()) {
        for (char c : raw) {
          // Outside the root only blanks and the three bytes of a UTF-8 byte order mark are
          // allowed.
          if (!xml_detail::is_blank(c) && c != '\xEF' && c != '\xBB' && c != '\xBF') {
            return fail("text outside the root element");
          }
        }
        continue;
      }
      if (raw.find('&') == std::string_view::npos) {
        text_ = raw;
      } else {
        text_buf_.clear();
        if (!decode(raw, &text_buf_)) return Token::Error;
        text_ = text_buf_;
      }
      return Token::Text;
    }
    // Markup.
    std::string_view rest = doc_.substr(pos_);
    // Plain start and end tags first: they are nearly every token.
    const char second = rest.size() > 1 ? rest[1] : '\0';
    const bool special = second == '!' || second == '?';
    if (special && rest.starts_with("<!--")) {
      size_t end = doc_.find("-->", pos_ + 4);
      if (end == std::string_view::npos) return fail("unterminated comment");
      pos_ = end + 3;
      continue;
    }
    if (special && rest.starts_with("<![CDATA[")) {
      size_t end = doc_.find("]]>", pos_ + 9);
      if (end == std::string_view::npos) return fail("unterminated CDATA section");
      if (stack_.empty()) return fail("CDATA outside the root element");
      // CDATA is passed on without decoding entities. Text interrupted by CDATA or a comment
      // arrives as several Text tokens, which is why the readers below append.
      text_ = doc_.substr(pos_ + 9, end - pos_ - 9);
      pos_ = end + 3;
      return Token::Text;
    }
    if (special && rest.starts_with("<?")) {
      size_t end = doc_.find("?>", pos_ + 2);
      if (end == std::string_view::npos) return fail("unterminated processing instruction");
      pos_ = end + 2;
      continue;
    }
    if (special && rest.starts_with("<!")) {
      // DOCTYPE and other declarations: skipped, brackets balanced.
      int brackets = 0;
      size_t i = pos_ + 2;
      for (; i < n; ++i) {
        char c = doc_[i];
        if (c == '[') ++brackets;
        else if (c == ']') --brackets;
        else if (c == '>' && brackets <= 0) break;
      }
      if (i >= n) return fail("unterminated declaration");
      pos_ = i + 1;
      continue;
    }
    if (second == '/') {
      size_t i = pos_ + 2;
      size_t start = i;
      while (i < n && xml_detail::is_name_char(doc_[i])) ++i;
      std::string_view qname = doc_.substr(start, i - start);
      while (i < n && xml_detail::is_blank(doc_[i])) ++i;
      if (i >= n || doc_[i] != '>') return fail("malformed end tag");
      // Open and close names are compared with their prefixes, while name_ keeps only the local
      // part.
      if (stack_.empty() || stack_.back() != qname) {
        return fail("element <" + (stack_.empty() ? std::string() : stack_.back()) + "> closed by </" +
                    std::string(qname) + ">");
      }
      pos_ = i + 1;
      stack_.pop_back();
      name_ = local_name(qname);
      attrs_.clear();
      return Token::End;
    }
    // Start tag.
    size_t i = pos_ + 1;
    size_t start = i;
    while (i < n && xml_detail::is_name_char(doc_[i])) ++i;
    std::string_view qname = doc_.substr(start, i - start);
    if (qname.empty()) return fail("malformed start tag");
    if (stack_.empty() && seen_root_) return fail("more than one root element");
    attrs_.clear();
    for (;;) {
      size_t before = i;
      while (i < n && xml_detail::is_blank(doc_[i])) ++i;
      if (i >= n) return fail("unterminated start tag <" + std::string(qname) + ">");
      char c = doc_[i];
      if (c == '>') {
        ++i;
        break;
      }
      if (c == '/') {
        if (i + 1 >= n || doc_[i + 1] != '>') return fail("malformed start tag <" + std::string(qname) + ">");
        i += 2;
        pending_end_ = true;
        break;
      }
      // No blank was skipped, so this attribute is glued to the name or value before it, which XML
      // does not allow.
      if (i == before) return fail("malformed start tag <" + std::string(qname) + ">");
      size_t an = i;
      while (i < n && xml_detail::is_name_char(doc_[i])) ++i;
      std::string_view aname = doc_.substr(an, i - an);
      while (i < n && xml_detail::is_blank(doc_[i])) ++i;
      if (aname.empty() || i >= n || doc_[i] != '=') return fail("malformed attribute in <" + std::string(qname) + ">");
      ++i;
      while (i < n && xml_detail::is_blank(doc_[i])) ++i;
      if (i >= n || (doc_[i] != '"' && doc_[i] != '\'')) return fail("unquoted attribute in <" + std::string(qname) + ">");
      char q = doc_[i++];
      size_t close = doc_.find(q, i);
      if (close == std::string_view::npos) return fail("unterminated attribute in <" + std::string(qname) + ">");
      std::string_view raw = doc_.substr(i, close - i);
      if (raw.find('<') != std::string_view::npos) return fail("'<' in attribute value");
      // Decoded only as a check; the raw view is stored, and attr or attr_into decodes it again on
      // request.
      if (raw.find('&') != std::string_view::npos) {
        std::string scratch;
        if (!decode(raw, &scratch)) return Token::Error;
      }
      attrs_.push_back({local_name(aname), raw});
      i = close + 1;
    }
    pos_ = i;
    // Checked before the push, so the stack does not grow past kMaxDepth.
    if (stack_.size() >= kMaxDepth) return fail("elements nested too deeply");
    stack_.emplace_back(qname);
    seen_root_ = true;
    name_ = local_name(qname);
    return Token::Start;
  }
}

bool Reader::skip_element() {
  // Must be called right after a Start token: depth then counts the element itself, and the first
  // End that leaves the stack below it is the element's own.
  size_t depth = stack_.size();
  for (;;) {
    Token t = next();
    if (t == Token::Error) return false;
    if (t == Token::Eof) return false;
    if (t == Token::End && stack_.size() < depth) return true;
  }
}

// Joins the text of nested elements as well. The element's End token is consumed here, so the
// caller's loop does not see it.
bool Reader::read_text(std::string* out) {
  size_t depth = stack_.size();
  for (;;) {
    Token t = next();
    if (t == Token::Error || t == Token::Eof) return false;
    if (t == Token::Text) out->append(text_);
    if (t == Token::End && stack_.size() < depth) return true;
  }
}

// Joins the t elements inside the current element and leaves out those inside rPh. A run holding
// foo followed by a phonetic run holding bar gives foo.
bool Reader::read_t_text(std::string* out) {
  size_t depth = stack_.size();
  size_t skip_at = 0;  // depth of a phonetic run being skipped, or 0
  size_t in_t = 0;     // depth of the `t` element being read, or 0
  for (;;) {
    Token t = next();
    switch (t) {
      case Token::Error:
      case Token::Eof:
        return false;
      case Token::Text:
        if (skip_at == 0 && in_t != 0) out->append(text_);
        break;
      case Token::Start:
        // The stack size includes the element just opened. With si at depth 2, r at 3 and t at 4,
        // in_t becomes 4; the End of t leaves 3, which is below it, and clears the mark.
        if (skip_at == 0 && name_ == "rPh") skip_at = stack_.size();
        else if (in_t == 0 && name_ == "t") in_t = stack_.size();
        break;
      case Token::End:
        if (skip_at != 0 && stack_.size() < skip_at) skip_at = 0;
        if (in_t != 0 && stack_.size() < in_t) in_t = 0;
        if (stack_.size() < depth) return true;
        break;
    }
  }
}

}  // namespace mq::sheets::xml
