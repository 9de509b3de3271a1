#include "imap/stream.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "core/text.h"

namespace mq::imap::detail {
namespace {

constexpr size_t kKeepHead = 1000;
constexpr size_t kKeepTail = 32;
constexpr size_t kLongestWord = 13;  // BODYSTRUCTURE

bool starts_with_fold(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && text::equal_fold(s.substr(0, prefix.size()), prefix);
}

bool is_blank(char c) { return c == ' ' || c == '\t'; }

std::string_view skip_blanks(std::string_view s) {
  while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
  return s;
}

bool atom_char(char c) {
  auto b = static_cast<unsigned char>(c);
  if (b <= 0x20 || b >= 0x7f) return false;
  return std::string_view("(){%*\"\\]").find(c) == std::string_view::npos;
}

// Whether `list` (the text after the word CAPABILITY, up to the end of the
// line or the closing bracket) holds at least one capability and nothing
// but atoms separated by spaces.
bool good_capability_atoms(std::string_view list) {
  size_t atoms = 0;
  for (size_t i = 0; i < list.size();) {
    if (list[i] == ' ') {
      ++i;
      continue;
    }
    size_t start = i;
    while (i < list.size() && list[i] != ' ') {
      if (!atom_char(list[i])) return false;
      ++i;
    }
    atoms += i > start;
  }
  return atoms > 0;
}

// A capability list that is empty or holds something other than atoms, as
// untagged data ("* CAPABILITY") or as the response code of a status line
// ("A1 OK [CAPABILITY] done"). The protocol asks for atoms, IMAP4rev1 among
// them; libetpan keeps an empty list as a missing one and then reads
// through it, and a list it fails to read part-way leaves its session in a
// state that later crashes.
bool bad_capability_list(std::string_view line, bool status_line) {
  size_t sp = line.find(' ');
  if (sp == std::string_view::npos) return false;
  std::string_view rest = line.substr(sp + 1);
  if (line.substr(0, sp) == "*" && starts_with_fold(rest, "CAPABILITY")) {
    std::string_view after = rest.substr(10);
    if (!after.empty() && after.front() != ' ') return false;  // another word
    return !good_capability_atoms(after);
  }
  if (!status_line) return false;
  size_t sp2 = rest.find(' ');
  if (sp2 == std::string_view::npos) return false;
  std::string_view code = rest.substr(sp2 + 1);
  if (!code.starts_with('[')) return false;
  code = skip_blanks(code.substr(1));  // "[ CAPABILITY" reads the same
  if (!starts_with_fold(code, "CAPABILITY")) return false;
  std::string_view after = code.substr(10);
  if (!after.empty() && after.front() != ' ' && after.front() != ']') return false;
  size_t close = after.find(']');
  if (close == std::string_view::npos) return true;
  return !good_capability_atoms(after.substr(0, close));
}

// What libetpan reads as an atom inside a response code: anything but the
// atom specials (eight-bit bytes pass).
bool code_atom_char(char c) {
  auto b = static_cast<unsigned char>(c);
  if (b <= 0x20 || b == 0x7f) return false;
  return std::string_view("(){%*\"\\]").find(c) == std::string_view::npos;
}

// Length of the run of code_atom_char at the start of `s`.
size_t code_atom_length(std::string_view s) {
  size_t n = 0;
  while (n < s.size() && code_atom_char(s[n])) ++n;
  return n;
}

// Length of the quoted string at the start of `s` (from its opening quote
// to its closing one), or 0 when it does not close.
size_t quoted_length(std::string_view s) {
  for (size_t i = 1; i < s.size(); ++i) {
    if (s[i] == '\\') {
      ++i;
    } else if (s[i] == '"') {
      return i + 1;
    }
  }
  return 0;
}

enum class ListCheck { Good, Bad, Cut };

// Checks the parenthesised list at the start of `list` item by item:
// PERMANENTFLAGS holds flags ("\*", "\Seen", "$Junk"), BADCHARSET charset
// names (atoms or quoted strings). Cut: the kept start of a longer line
// ends inside the list, and what is there is good.
ListCheck check_code_list(std::string_view list, bool flags, bool whole) {
  size_t i = 1;  // past "("
  for (;;) {
    while (i < list.size() && is_blank(list[i])) ++i;
    if (i == list.size()) return whole ? ListCheck::Bad : ListCheck::Cut;
    if (list[i] == ')') return ListCheck::Good;
    size_t len = 0;
    std::string_view rest = list.substr(i);
    if (flags && rest.front() == '\\') {
      len = rest.size() > 1 && rest[1] == '*' ? 2 : 1 + code_atom_length(rest.substr(1));
      if (len == 1) len = 0;
    } else if (!flags && rest.front() == '"') {
      len = quoted_length(rest);
    } else {
      len = code_atom_length(rest);
    }
    // A quoted name may run on past the kept head.
    if (len == 0) return !flags && !whole && rest.front() == '"' ? ListCheck::Cut : ListCheck::Bad;
    i += len;
    if (i == list.size()) return whole ? ListCheck::Bad : ListCheck::Cut;
    if (!is_blank(list[i]) && list[i] != ')') return ListCheck::Bad;
  }
}

// A response code whose parenthesised list libetpan cannot be trusted
// with: PERMANENTFLAGS or BADCHARSET with a list in a greeting (freeing the
// greeting crashes), or such a list that does not read as flags or charset
// names up to its ")". On a list that breaks off, the parser's error path
// frees a list it never made ("(%)", "( *)", left open) or loses the one it
// made ("(UTF-8 %)"). Real servers send neither.
// `line` has its blanks collapsed; `whole` is false when it holds only the
// start of a longer line.
bool bad_list_code(std::string_view line, bool status_line, bool greeting, bool whole) {
  if (!status_line) return false;
  size_t open_code = line.find('[');
  if (open_code == std::string_view::npos) return false;
  // The code follows the status word: "* OK [", "A1 NO [".
  size_t sp = line.find(' ');
  size_t sp2 = sp == std::string_view::npos ? sp : line.find(' ', sp + 1);
  if (sp2 == std::string_view::npos || open_code != sp2 + 1) return false;
  // libetpan skips blanks after the bracket too.
  std::string_view code = skip_blanks(line.substr(open_code + 1));
  bool flags = false;
  size_t name_len = 0;
  if (starts_with_fold(code, "PERMANENTFLAGS")) {
    name_len = 14;
    flags = true;
  } else if (starts_with_fold(code, "BADCHARSET")) {
    name_len = 10;
  } else {
    return false;
  }
  std::string_view after = skip_blanks(code.substr(name_len));
  if (after.empty() || after.front() != '(') return false;
  if (greeting) return true;
  return check_code_list(after, flags, whole) == ListCheck::Bad;
}

// Whether `line` (blanks collapsed) opens an untagged FETCH response:
// "* <number> FETCH".
bool fetch_line(std::string_view line) {
  if (!line.starts_with("* ")) return false;
  std::string_view rest = line.substr(2);
  size_t digits = 0;
  while (digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9') ++digits;
  if (digits == 0 || digits == rest.size() || rest[digits] != ' ') return false;
  std::string_view word = rest.substr(digits + 1);
  return starts_with_fold(word, "FETCH") && (word.size() == 5 || word[5] == ' ' || word[5] == '(');
}

// Whether `s`, a body section's text from past its "[" up to and with its
// "]", is one the protocol defines:
//   [part *("." part) ["." text] / text]   where text is HEADER,
//   HEADER.FIELDS[.NOT] (names), TEXT or, after a part, MIME.
// Blanks may stand between the words, as libetpan reads them.
bool readable_section(std::string_view s) {
  size_t i = 0;
  auto blanks = [&] {
    while (i < s.size() && s[i] == ' ') ++i;
  };
  auto word = [&](std::string_view w) {
    if (!starts_with_fold(s.substr(i), w)) return false;
    i += w.size();
    return true;
  };
  blanks();
  bool part = false;
  while (i < s.size() && s[i] >= '1' && s[i] <= '9') {
    part = true;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    if (i + 1 < s.size() && s[i] == '.' && s[i + 1] >= '1' && s[i + 1] <= '9') {
      ++i;
      continue;
    }
    break;
  }
  bool text = !part;
  if (part && i < s.size() && s[i] == '.') {
    ++i;
    text = true;
  }
  if (text) {
    blanks();
    if (word("HEADER.FIELDS")) {
      word(".NOT");
      blanks();
      if (i == s.size() || s[i] != '(') return false;
      ++i;
      size_t names = 0;
      for (;;) {
        blanks();
        if (i == s.size()) return false;
        if (s[i] == ')') break;
        size_t len = s[i] == '"' ? quoted_length(s.substr(i)) : code_atom_length(s.substr(i));
        if (len == 0) return false;
        i += len;
        ++names;
        if (i == s.size() || (s[i] != ' ' && s[i] != ')')) return false;
      }
      if (names == 0) return false;
      ++i;
    } else if (!word("HEADER") && !word("TEXT") && !(part && word("MIME"))) {
      // Only the whole message ("[]") goes without a word.
      if (part) return false;
    }
  }
  blanks();
  return i + 1 == s.size() && s[i] == ']';
}

}  // namespace

// ---------------------------------------------------------- EnvelopeCheck
//
// libetpan loses memory on every envelope it cannot read as the protocol
// defines: its error path frees the date twice and keeps the subject, and
// its fallback reader for servers that leave out address lists frees the
// strings it read with plain free(), which leaves entries for freed memory
// in its table of shared strings (a later string at the same address then
// leaks the entry's). So an envelope of any other form is refused before
// libetpan reads it.

void EnvelopeCheck::start() {
  // A bad envelope earlier on the line stays bad.
  bool was_bad = bad_;
  reset();
  bad_ = was_bad;
  active_ = true;
}

bool EnvelopeCheck::string_char(char c) {
  switch (tok_) {
    case Tok::None:
      if (c == 'N' || c == 'n') {
        tok_ = Tok::Nil;
        tok_len_ = 1;
      } else if (c == '"') {
        tok_ = Tok::Quoted;
      } else if (c == '{') {
        tok_ = Tok::Digits;
        tok_len_ = 0;
      } else {
        fail();
      }
      return false;
    case Tok::Nil:
      if ((c & ~0x20) != "NIL"[tok_len_]) {
        fail();
        return false;
      }
      if (++tok_len_ < 3) return false;
      tok_ = Tok::None;
      return true;
    case Tok::Quoted:
      if (c == '\\') {
        tok_ = Tok::Escaped;
      } else if (c == '"') {
        tok_ = Tok::None;
        return true;
      } else if (c == '\r') {
        fail();
      }
      return false;
    case Tok::Escaped:
      if (c == '\r') {
        fail();
      } else {
        tok_ = Tok::Quoted;
      }
      return false;
    case Tok::Digits:
      if (c >= '0' && c <= '9' && tok_len_ < 10) {
        ++tok_len_;
      } else if (c == '}' && tok_len_ > 0) {
        tok_ = Tok::Closed;
      } else {
        fail();
      }
      return false;
    case Tok::Closed:
      if (c == '\r') {
        tok_ = Tok::CR;
      } else {
        fail();
      }
      return false;
    case Tok::CR:
      fail();
      return false;
  }
  return false;
}

// A string ended: the next address field, or the envelope's next item.
void EnvelopeCheck::string_done() {
  if (field_ >= 0) {
    ++field_;
    need_blank_ = field_ < 4;
    blank_seen_ = false;
    return;
  }
  item_done();
}

void EnvelopeCheck::item_done() {
  ++item_;
  need_blank_ = item_ < 10;
  blank_seen_ = false;
}

void EnvelopeCheck::feed(char c) {
  if (!active_) return;
  if (tok_ != Tok::None) {
    if (string_char(c)) string_done();
    return;
  }
  // Inside an address: four strings, then its ")".
  if (field_ >= 0) {
    if (field_ == 4) {
      if (c == ')') {
        field_ = -1;
        ++addresses_;
      } else if (c != ' ') {
        fail();
      }
      return;
    }
    if (need_blank_) {
      if (c == ' ') {
        blank_seen_ = true;
        return;
      }
      if (!blank_seen_) return fail();
      need_blank_ = false;
    }
    if (string_char(c)) string_done();
    return;
  }
  // Inside an address list, between its addresses.
  if (list_ == 1) {
    if (c == '(') {
      field_ = 0;
      need_blank_ = false;
    } else if (c == ')' && addresses_ > 0) {
      list_ = 0;
      item_done();
    } else if (c != ' ') {
      fail();
    }
    return;
  }
  if (item_ == 10) {
    if (c == ')') {
      active_ = false;
    } else if (c != ' ') {
      fail();
    }
    return;
  }
  if (need_blank_) {
    if (c == ' ') {
      blank_seen_ = true;
      return;
    }
    if (!blank_seen_) return fail();
    need_blank_ = false;
  }
  if (item_ >= 2 && item_ <= 7) {
    // An address list: NIL or "(" addresses ")".
    if (c == '(') {
      list_ = 1;
      addresses_ = 0;
    } else if (c == 'N' || c == 'n') {
      tok_ = Tok::Nil;
      tok_len_ = 1;
    } else {
      fail();
    }
    return;
  }
  if (string_char(c)) string_done();
}

void EnvelopeCheck::line_end() {
  if (!active_) return;
  if (tok_ == Tok::Closed || tok_ == Tok::CR) {
    // The literal's content follows; the envelope goes on after it.
    tok_ = Tok::None;
    string_done();
    return;
  }
  fail();
}

// ---------------------------------------------------------------- Scanner

void Scanner::section_char(char c) {
  if (c == '\t') c = ' ';
  if (in_flags_) {
    // Flags are atoms. libetpan reads a quoted or literal flag as a string
    // it keeps in its global table of shared strings, then frees it with
    // plain free(): the table keeps an entry for memory that is gone, and
    // the next string given that address loses (leaks) the entry's
    // string. A quote glued to a flag ("\Seen\"x\"") is read the same way.
    if (c == ')') {
      in_flags_ = false;
    } else if (c == '"' || c == '{') {
      flags_bad_ = true;
      in_flags_ = false;
    }
    return;
  }
  if (quoted_) {
    if (escaped_) {
      escaped_ = false;
    } else if (c == '\\') {
      escaped_ = true;
    } else if (c == '"') {
      quoted_ = false;
    }
  } else if (c == '"') {
    quoted_ = true;
  }
  if (envelope_.active()) {
    envelope_.feed(c);
    return;
  }
  if (in_section_) {
    if (section_.size() == kKeepHead) {
      // Far longer than any section a server answers with.
      section_bad_ = true;
      in_section_ = false;
      return;
    }
    section_.push_back(c);
    if (c == ']' && !quoted_) {
      section_bad_ = section_bad_ || !readable_section(section_);
      in_section_ = false;
      section_.clear();
    }
    return;
  }
  // Words that open what the checks above read: "BODY" then "[" (a
  // section) or "(" (a body structure), "BODYSTRUCTURE", "ENVELOPE" then
  // "(", "FLAGS" then "(" (the flag list of untagged FLAGS data or of a
  // FETCH response); blanks may stand before the bracket. libetpan reads
  // the items of a list with or without blanks between them ("RFC822.SIZE
  // 44ENVELOPE (" is two items), so a word counts wherever it ends outside
  // a quoted string, not only at a word's start.
  if (body_word_ >= 4) {
    if (c == '[' && !quoted_) {
      in_section_ = true;
      body_word_ = 0;
      recent_.clear();
      return;
    }
    if (c == '(' && !quoted_) {
      structure_ = true;
      body_word_ = 0;
      recent_.clear();
      return;
    }
    if (c == ' ') {
      body_word_ = 5;
      return;
    }
    body_word_ = 0;
  }
  if (envelope_word_ >= 8) {
    if (c == '(' && envelope_word_ == 9 && !quoted_) {
      // libetpan needs a blank between the word and the envelope.
      envelope_.start();
      envelope_word_ = 0;
      recent_.clear();
      return;
    }
    envelope_word_ = c == ' ' ? 9 : 0;
  }
  if (flags_word_ >= 5) {
    if (c == '(' && !quoted_) {
      in_flags_ = true;
      flags_word_ = 0;
      recent_.clear();
      return;
    }
    flags_word_ = c == ' ' ? 6 : 0;
  }
  if (recent_.size() == kLongestWord) recent_.erase(0, 1);
  bool in_string = quoted_ || c == '"';
  recent_.push_back(in_string ? ' ' : c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c);
  auto ends_with = [this](std::string_view word) { return std::string_view(recent_).ends_with(word); };
  if (ends_with("BODYSTRUCTURE")) structure_ = true;
  if (ends_with("ENVELOPE")) envelope_word_ = 8;
  if (ends_with("FLAGS")) flags_word_ = 5;
  if (ends_with("BODY")) body_word_ = 4;
}

bool Scanner::feed(std::string_view bytes) {
  size_t i = 0;
  while (i < bytes.size()) {
    if (literal_left_ > 0) {
      size_t take = static_cast<size_t>(std::min<uint64_t>(literal_left_, bytes.size() - i));
      literal_left_ -= take;
      i += take;
      if (literal_left_ == 0) continuation_ = true;
      continue;
    }
    size_t nl = bytes.find('\n', i);
    size_t end = nl == std::string_view::npos ? bytes.size() : nl;
    std::string_view part = bytes.substr(i, end - i);
    line_len_ += part.size();
    if (line_len_ > limits_.max_line) {
      error_ = fmt::format("response line longer than {} bytes", limits_.max_line);
      return false;
    }
    // libetpan skips blanks and tabs before each token: the head keeps the
    // line as it reads it, without leading blanks and with each run of
    // blanks as one space, so that padding neither hides a word from the
    // checks of end_line() nor pushes it out of the head.
    for (size_t k = 0; k < part.size() && !head_cut_; ++k) {
      char c = part[k];
      if (is_blank(c)) {
        if (head_.empty() || head_.back() == ' ') continue;
        c = ' ';
      }
      if (head_.size() == kKeepHead) {
        head_cut_ = true;
      } else {
        head_.push_back(c);
      }
    }
    for (char c : part) section_char(c);
    if (part.size() >= kKeepTail) {
      tail_.assign(part.substr(part.size() - kKeepTail));
    } else {
      tail_.append(part);
      if (tail_.size() > kKeepTail) tail_.erase(0, tail_.size() - kKeepTail);
    }
    if (nl == std::string_view::npos) break;
    i = nl + 1;
    end_line();
    if (!error_.empty()) return false;
  }
  return true;
}

void Scanner::end_line() {
  if (!tail_.empty() && tail_.back() == '\r') tail_.pop_back();
  std::string head = head_;
  const bool whole = !head_cut_;
  if (whole && !head.empty() && head.back() == '\r') head.pop_back();
  if (!continuation_) {
    last_line_ = head;
    if (head.size() >= 2 && head[0] == '*' && head[1] == ' ') {
      ++responses_;
      if (responses_ > limits_.max_responses) {
        error_ = fmt::format("more than {} responses to one command", limits_.max_responses);
      }
      // "* <n> EXISTS|EXPUNGE|FETCH|RECENT" and "* VANISHED" change the mailbox.
      if (head.size() > 2 && ((head[2] >= '0' && head[2] <= '9') || head.compare(2, 8, "VANISHED") == 0)) {
        updates_ = true;
      }
    }
  }
  // A line ending in {n} or {n+} announces a literal of n bytes, except in
  // the free text of a status response ("NO no mailbox {5}") or a
  // continuation request, which hold no literals.
  bool text_line = false;
  if (!continuation_) {
    size_t sp = head.find(' ');
    std::string_view first(head.data(), sp == std::string::npos ? head.size() : sp);
    std::string_view second;
    if (sp != std::string::npos) {
      second = std::string_view(head).substr(sp + 1);
      second = second.substr(0, second.find(' '));
    }
    text_line = first == "+";
    for (std::string_view status : {"OK", "NO", "BAD", "BYE", "PREAUTH"}) {
      text_line = text_line || text::equal_fold(second, status);
    }
  }
  if (!continuation_ && whole && bad_capability_list(head, text_line)) {
    error_ = "unreadable capability list";
  }
  if (!continuation_ && bad_list_code(head, text_line, !greeted_, whole)) {
    error_ = "unreadable response code";
  }
  // A FETCH response goes on after each of its literals. libetpan drops a
  // body section it has read part of without freeing it ("BODY[HEADER.F",
  // "BODY[1.X]", one left open at the end of the line): real servers send
  // the sections the protocol defines, each closed on its line.
  if (!continuation_) fetch_ = fetch_line(head);
  if (fetch_ && (section_bad_ || in_section_)) error_ = "unreadable fetch section";
  // Data lines only: the free text of a status response is not parsed.
  if (flags_bad_ && !text_line) error_ = "unreadable flag list";
  // An envelope goes on past a literal announced at the line's end.
  envelope_.line_end();
  if (fetch_ && envelope_.bad()) error_ = "unreadable envelope";
  // The client asks for no body structure; libetpan reads the envelopes
  // inside one as it reads them on their own.
  if (fetch_ && structure_) error_ = "unrequested body structure";
  if (!fetch_ || !envelope_.active()) envelope_.reset();
  if (!continuation_) greeted_ = true;
  continuation_ = false;
  if (!text_line && !tail_.empty() && tail_.back() == '}') {
    size_t open = tail_.rfind('{');
    if (open != std::string::npos) {
      std::string_view num(tail_.data() + open + 1, tail_.size() - open - 2);
      if (!num.empty() && num.back() == '+') num.remove_suffix(1);
      bool digits = !num.empty() && num.size() <= 19;
      uint64_t n = 0;
      for (char c : num) {
        if (c < '0' || c > '9') {
          digits = false;
          break;
        }
        n = n * 10 + static_cast<uint64_t>(c - '0');
      }
      if (digits) {
        if (n > limits_.max_literal) {
          error_ = fmt::format("literal of {} bytes is over the limit of {} bytes", n, limits_.max_literal);
        }
        literal_left_ = n;
        if (n == 0) continuation_ = true;
      }
    }
  }
  line_len_ = 0;
  quoted_ = escaped_ = in_section_ = section_bad_ = in_flags_ = flags_bad_ = false;
  body_word_ = flags_word_ = envelope_word_ = 0;
  structure_ = false;
  recent_.clear();
  section_.clear();
  head_.clear();
  head_cut_ = false;
  tail_.clear();
}

// ---------------------------------------------------------------- Stream

Stream::Stream(std::unique_ptr<net::Transport> io, Limits limits) : io_(std::move(io)), scanner_(limits) {}

Stream::~Stream() = default;

Result<std::unique_ptr<Stream>> Stream::connect(const std::string& host, int port,
                                                std::chrono::milliseconds timeout,
                                                std::chrono::milliseconds read_timeout, Limits limits,
                                                Failure* why) {
  net::DialFailure dial = net::DialFailure::None;
  auto io = net::Transport::connect(host, port, timeout, read_timeout, &dial);
  if (why != nullptr) {
    switch (dial) {
      case net::DialFailure::None: *why = Failure::None; break;
      case net::DialFailure::HostNotFound: *why = Failure::HostNotFound; break;
      case net::DialFailure::Unreachable: *why = Failure::Unreachable; break;
      case net::DialFailure::Refused: *why = Failure::Refused; break;
      case net::DialFailure::Timeout: *why = Failure::Timeout; break;
      case net::DialFailure::Other: *why = Failure::Other; break;
    }
  }
  if (!io) return std::unexpected(io.error());
  return std::unique_ptr<Stream>(new Stream(std::move(*io), limits));
}

Status Stream::start_tls(const std::string& name, const std::string& ca_file, std::chrono::milliseconds timeout,
                         FailureDetail* why) {
  net::TLSFailure tls;
  Status s = io_->start_tls(name, ca_file, timeout, &tls);
  if (why != nullptr) {
    using Kind = net::TLSFailure::Kind;
    why->stage = s ? "" : "tls";
    switch (tls.kind) {
      case Kind::None: why->failure = Failure::None; break;
      case Kind::Timeout: why->failure = Failure::Timeout; break;
      case Kind::Handshake: why->failure = Failure::TLSHandshake; break;
      case Kind::Certificate: why->failure = Failure::Certificate; break;
      case Kind::Closed: why->failure = Failure::Closed; break;
      case Kind::Other: why->failure = Failure::Other; break;
    }
    if (tls.kind == Kind::Certificate) {
      why->cert_subject = tls.cert_subject;
      why->verify_reason = tls.verify_reason;
    }
  }
  return s;
}

bool Stream::has_pending() const { return !pending_.empty() || io_->tls_pending(); }

bool Stream::socket_readable() const { return io_->socket_readable(); }

Result<std::string> Stream::peek_greeting() {
  char buf[1024];
  // Read past what is already kept: a greeting split across reads (or cut
  // short by a hang-up) must wait for more bytes, not take back its start.
  // The scanner bounds the line's length.
  while (pending_.find('\n') == std::string::npos) {
    ssize_t n = read_transport(buf, sizeof buf);
    if (n < 0) return std::unexpected(io_->error());
    pending_.append(buf, static_cast<size_t>(n));
  }
  std::string line = pending_.substr(0, pending_.find('\n'));
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

ssize_t Stream::read(void* buf, size_t count) {
  if (io_->failed()) return -1;
  if (!pending_.empty()) {
    size_t n = std::min(count, pending_.size());
    std::memcpy(buf, pending_.data(), n);
    pending_.erase(0, n);
    return static_cast<ssize_t>(n);
  }
  return read_transport(buf, count);
}

ssize_t Stream::read_transport(void* buf, size_t count) {
  ssize_t n = io_->read(buf, count);
  if (n < 0) return -1;
  if (!scanner_.feed(std::string_view(static_cast<const char*>(buf), static_cast<size_t>(n)))) {
    io_->set_error(scanner_.error(), ErrorKind::Invalid);
    return -1;
  }
  return n;
}

ssize_t Stream::write(const void* buf, size_t count) {
  if (io_->failed()) return -1;
  scanner_.begin_command();
  return io_->write(buf, count);
}

// ---------------------------------------------------------------- libetpan glue

namespace {

Stream* of(mailstream_low* s) { return static_cast<Stream*>(s->data); }

// These run inside libetpan's C frames: nothing may throw through them.
ssize_t low_read(mailstream_low* s, void* buf, size_t count) noexcept {
  try {
    return of(s)->read(buf, count);
  } catch (...) {
    return -1;
  }
}
ssize_t low_write(mailstream_low* s, const void* buf, size_t count) noexcept {
  try {
    return of(s)->write(buf, count);
  } catch (...) {
    return -1;
  }
}
int low_close(mailstream_low*) { return 0; }
int low_get_fd(mailstream_low* s) { return of(s)->fd(); }
void low_free(mailstream_low* s) {
  delete of(s);
  s->data = nullptr;
  std::free(s);
}
void low_cancel(mailstream_low*) {}
struct mailstream_cancel* low_get_cancel(mailstream_low*) { return nullptr; }
carray* low_get_certificate_chain(mailstream_low*) { return nullptr; }
int low_setup_idle(mailstream_low*) { return -1; }
int low_unsetup_idle(mailstream_low*) { return -1; }
int low_interrupt_idle(mailstream_low*) { return -1; }

mailstream_low_driver kDriver = {
    low_read,  low_write,      low_close,       low_get_fd,     low_free,          low_cancel,
    low_get_cancel, low_get_certificate_chain, low_setup_idle, low_unsetup_idle, low_interrupt_idle,
};

}  // namespace

mailstream_low* Stream::into_low(std::unique_ptr<Stream> stream) {
  mailstream_low* low = mailstream_low_new(stream.get(), &kDriver);
  if (low != nullptr) stream.release();
  return low;
}

}  // namespace mq::imap::detail
