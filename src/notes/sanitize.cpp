#include "notes/sanitize.h"

#include <array>
#include <optional>
#include <unordered_map>
#include <vector>

#include "core/text.h"
#include "web/sanitize.h"

namespace mq::notes {

namespace sanitize_detail {

// The escapes the sanitisers write; a cut never falls inside one.
constexpr std::array<std::string_view, 5> kEscapes = {"&amp;", "&lt;", "&gt;", "&#39;", "&#34;"};

bool is_blank_line(std::string_view line) {
  for (char c : line) {
    if (c != ' ' && c != '\t' && c != '\r') return false;
  }
  return true;
}

// Skips indentation and container markers (">" of block quotes, "-", "*",
// "+" and "1." / "1)" list markers followed by a blank) at the front of a
// line; returns the offset of what follows.
size_t skip_containers(std::string_view line) {
  size_t i = 0;
  for (;;) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    if (i >= line.size()) return i;
    char c = line[i];
    if (c == '>') {
      ++i;
      continue;
    }
    if ((c == '-' || c == '*' || c == '+') && i + 1 < line.size() && (line[i + 1] == ' ' || line[i + 1] == '\t')) {
      i += 2;
      continue;
    }
    if (c >= '0' && c <= '9') {
      size_t j = i;
      while (j < line.size() && j - i < 9 && line[j] >= '0' && line[j] <= '9') ++j;
      if (j + 1 < line.size() && (line[j] == '.' || line[j] == ')') && (line[j + 1] == ' ' || line[j + 1] == '\t')) {
        i = j + 2;
        continue;
      }
    }
    return i;
  }
}

struct Fence {
  char ch = 0;
  size_t len = 0;
};

// The fence a line opens, if it is one: three or more ` or ~ (a backtick
// fence's info string holds no backtick).
std::optional<Fence> opening_fence(std::string_view line) {
  size_t i = skip_containers(line);
  if (i >= line.size() || (line[i] != '`' && line[i] != '~')) return std::nullopt;
  const char ch = line[i];
  size_t j = i;
  while (j < line.size() && line[j] == ch) ++j;
  if (j - i < 3) return std::nullopt;
  if (ch == '`' && line.find('`', j) != std::string_view::npos) return std::nullopt;
  return Fence{ch, j - i};
}

bool closes_fence(std::string_view line, const Fence& f) {
  size_t i = skip_containers(line);
  size_t j = i;
  while (j < line.size() && line[j] == f.ch) ++j;
  if (j - i < f.len) return false;
  return is_blank_line(line.substr(j));
}

void append_escaped_lt(std::string& out, std::string_view s) {
  size_t start = 0;
  for (size_t i; (i = s.find('<', start)) != std::string_view::npos; start = i + 1) {
    out.append(s, start, i - start);
    out += "&lt;";
  }
  out.append(s, start);
}

size_t run_at(std::string_view s, size_t i, char ch) {
  size_t j = i;
  while (j < s.size() && s[j] == ch) ++j;
  return j - i;
}

// Inline code spans of one paragraph (lines without a blank line or a
// fence between them). A span closes at the first later run of exactly its
// opening length; the runs of each length are listed once, with a cursor
// that only moves forward (openers are met left to right), so the scan stays
// linear whatever the text holds.
void escape_code_spans(std::string& out, std::string_view para) {
  const size_t n = para.size();
  struct Runs {
    std::vector<size_t> starts;
    size_t next = 0;
  };
  std::unordered_map<size_t, Runs> by_length;
  for (size_t i = para.find('`'); i != std::string_view::npos; i = para.find('`', i)) {
    size_t len = run_at(para, i, '`');
    by_length[len].starts.push_back(i);
    i += len;
  }
  if (by_length.empty()) {
    out.append(para);
    return;
  }
  size_t i = 0;
  while (i < n) {
    size_t tick = para.find_first_of("`\\", i);
    if (tick == std::string_view::npos) {
      out.append(para, i);
      return;
    }
    out.append(para, i, tick - i);
    if (para[tick] == '\\') {
      // A backslash escapes the next character (a backtick becomes text).
      size_t len = tick + 1 < n ? 2 : 1;
      out.append(para, tick, len);
      i = tick + len;
      continue;
    }
    const size_t len = run_at(para, tick, '`');
    const size_t body = tick + len;
    size_t close = std::string_view::npos;
    if (auto it = by_length.find(len); it != by_length.end()) {
      Runs& r = it->second;
      while (r.next < r.starts.size() && r.starts[r.next] < body) ++r.next;
      if (r.next < r.starts.size()) close = r.starts[r.next];
    }
    out.append(para, tick, len);
    if (close == std::string_view::npos) {
      i = body;
      continue;
    }
    append_escaped_lt(out, para.substr(body, close - body));
    out.append(para, close, len);
    i = close + len;
  }
}

// Cuts a sanitised title to `max` characters, never inside an escape.
std::string cut_title(std::string s, size_t max) {
  size_t chars = 0, i = 0;
  while (i < s.size() && chars < max) {
    ++i;
    while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) ++i;
    ++chars;
  }
  if (i >= s.size()) return s;
  // An escape is at most five bytes: look back for its "&".
  size_t from = i >= 4 ? i - 4 : 0;
  size_t amp = s.rfind('&', i - 1);
  if (amp != std::string::npos && amp >= from) {
    for (auto e : kEscapes) {
      if (std::string_view(s).substr(amp).starts_with(e) && amp + e.size() > i) {
        i = amp;
        break;
      }
    }
  }
  s.resize(i);
  return s;
}

Result<std::string> checked(const web::Policy& p, std::string_view text) {
  auto r = p.sanitize_checked(text);
  if (!r) return fail(kNoteTooLarge, ErrorKind::Invalid);
  return r;
}

}  // namespace sanitize_detail

using namespace sanitize_detail;

size_t charCount(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

std::string_view trimSpace(std::string_view s) {
  while (!s.empty()) {
    size_t n = text::space_at(s, 0);
    if (n == 0) break;
    s.remove_prefix(n);
  }
  while (!s.empty()) {
    // The start of the last character (at most four bytes back).
    size_t start = s.size() - 1;
    while (start > 0 && s.size() - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    size_t n = text::space_at(s, start);
    if (n == 0 || start + n != s.size()) break;
    s.remove_suffix(n);
  }
  return s;
}

std::string escapeMarkdownCode(std::string_view md) {
  std::string out;
  out.reserve(md.size() + 16);
  std::optional<Fence> fence;
  size_t para_start = std::string_view::npos;  // start of the pending paragraph
  auto flush = [&](size_t end) {
    if (para_start != std::string_view::npos) escape_code_spans(out, md.substr(para_start, end - para_start));
    para_start = std::string_view::npos;
  };
  size_t pos = 0;
  while (pos < md.size()) {
    size_t nl = md.find('\n', pos);
    size_t end = nl == std::string_view::npos ? md.size() : nl + 1;
    std::string_view line = md.substr(pos, end - pos);
    std::string_view content = nl == std::string_view::npos ? line : line.substr(0, line.size() - 1);
    if (fence) {
      if (closes_fence(content, *fence)) {
        out.append(line);
        fence.reset();
      } else {
        append_escaped_lt(out, line);
      }
    } else if (auto f = opening_fence(content)) {
      flush(pos);
      append_escaped_lt(out, line);  // the info string is code too
      fence = f;
    } else if (is_blank_line(content)) {
      flush(pos);
      out.append(line);
    } else if (para_start == std::string_view::npos) {
      para_start = pos;
    }
    pos = end;
  }
  flush(md.size());
  return out;
}

Result<std::string> SanitizeNoteTitle(std::string_view title) {
  if (trimSpace(title).empty()) return std::string(trimSpace(title));
  auto r = checked(web::strict_policy(), title);
  if (!r) return r;
  std::string t(trimSpace(*r));
  if (charCount(t) > kMaxTitleChars) t = std::string(trimSpace(cut_title(std::move(t), kMaxTitleChars)));
  return t;
}

Result<std::string> sanitizeNoteBody(std::string_view body, std::string_view kind) {
  if (trimSpace(body).empty()) return std::string(body);
  // The code rule only lengthens the text: what is over the limit already
  // is refused before it runs.
  if (body.size() > web::note_policy().limits().max_input_bytes) return fail(kNoteTooLarge, ErrorKind::Invalid);
  std::string coded;
  if (kind == "sheet") {
    coded.reserve(body.size());
    append_escaped_lt(coded, body);
  } else {
    coded = escapeMarkdownCode(body);
  }
  return checked(web::note_policy(), coded);
}

std::string noteSlugify(std::string_view name) {
  std::string lower = text::utf8_lower(trimSpace(name));
  std::string out;
  out.reserve(lower.size());
  for (char c : lower) {
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      out += c;
    } else if (c == ' ' || c == '_') {
      out += '-';
    }
  }
  if (out.empty()) return "label";
  return out;
}

}  // namespace mq::notes
