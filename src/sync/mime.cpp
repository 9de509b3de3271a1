/*
 * Turns one raw message into its text, HTML, inline images and files. The strict path bounds the
 * source with precheck, has GMime build the part tree while on_warning records structural faults,
 * then lets Walker sort the leaves into a ParsedBody. Any failure on that path discards its
 * result, and parseEmailBody starts again on the raw bytes with ManualWalker, which splits lines
 * itself and recovers text and HTML only. Both paths count parts across the whole message and keep
 * the first non-empty body of each kind. GMime must be initialised before its other calls, so the
 * public entry points that reach it call ensure_gmime first.
 */
#include "sync/mime.h"

#include <gmime/gmime.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <unordered_set>

#include "core/crypto.h"
#include "core/log.h"
#include "core/text.h"
#include "mime/gmime.h"

namespace mq::sync {

using namespace mq::text;

namespace {

// Owns one GObject reference.
template <class T>
struct Ref {
  T* p = nullptr;
  // Takes over the caller's reference without adding one, so pass it the result of a GMime
  // constructor, not a borrowed pointer such as the one g_mime_multipart_get_part returns.
  explicit Ref(T* v = nullptr) : p(v) {}
  ~Ref() {
    if (p != nullptr) g_object_unref(p);
  }
  // A copy would release the same reference a second time.
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  T* get() const { return p; }
  explicit operator bool() const { return p != nullptr; }
};

// For strings GMime allocates and hands over. g_free accepts null, so callers may wrap the result
// first and test p afterwards.
struct GFree {
  char* p;
  ~GFree() { g_free(p); }
};

// True when the bytes can be kept as they are: UTF-8, its ASCII subset, or no charset named. The
// bytes are not checked against that claim.
bool plain_charset(std::string_view charset) {
  return charset.empty() || equal_fold(charset, "utf-8") || equal_fold(charset, "us-ascii") ||
         equal_fold(charset, "utf8") || equal_fold(charset, "ascii");
}

// Opens a converter to UTF-8 only to see whether iconv has one. iconv reports failure as the
// handle -1, not null, and an opened handle has to be closed again.
bool charset_known(const std::string& charset) {
  iconv_t cd = g_mime_iconv_open("UTF-8", charset.c_str());
  if (cd == reinterpret_cast<iconv_t>(-1)) return false;
  g_mime_iconv_close(cd);
  return true;
}

// Copies the bytes out because the array still belongs to the stream. The explicit length keeps
// NUL bytes inside binary attachments.
std::string byte_array(GMimeStream* mem) {
  GByteArray* a = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(mem));
  if (a == nullptr || a->len == 0) return {};
  return std::string(reinterpret_cast<const char*>(a->data), a->len);
}

// Writes `write` into memory, through a charset filter to UTF-8 when
// `charset` is non-empty. Whatever was written before a failure is kept.
template <class F>
std::string write_through(const std::string& charset, F&& write) {
  Ref<GMimeStream> mem(g_mime_stream_mem_new());
  GMimeStream* out = mem.get();
  Ref<GMimeStream> filtered;
  if (!charset.empty()) {
    GMimeFilter* f = g_mime_filter_charset_new(charset.c_str(), "UTF-8");
    // Without a filter the bytes still reach `mem`, only unconverted.
    if (f != nullptr) {
      filtered.p = g_mime_stream_filter_new(mem.get());
      g_mime_stream_filter_add(GMIME_STREAM_FILTER(filtered.get()), f);
      // The filter stream holds its own reference to the filter, so the one from the constructor
      // is dropped here.
      g_object_unref(f);
      out = filtered.get();
    }
  }
  write(out);
  // A charset filter can hold back bytes until it is flushed; reading the array before this could
  // lose the end of the text.
  g_mime_stream_flush(out);
  return byte_array(mem.get());
}

// ---- Raw parameter values ----------------------------------------------------

// GMime decodes encoded words inside parameter values with every charset it
// knows; file names must only be decoded for UTF-8, ISO-8859-1 and US-ASCII.
// This reads the value of parameter `key` as written in the raw field value;
// nullopt when it is absent or written in RFC 2231 form (GMime's value is
// right for those).
std::optional<std::string> raw_param(std::string_view value, std::string_view key) {
  // `i` is shared with the lambda, which moves it just past the next semicolon outside quotes. For
  // `attachment; filename="a;b.txt"` the first call stops after `attachment;`, the name before `=`
  // trims to `filename`, and the quoted branch returns `a;b.txt` with its semicolon intact.
  size_t i = 0;
  auto skip_to_next = [&] {
    bool quoted = false;
    for (; i < value.size(); ++i) {
      char c = value[i];
      // A backslash inside quotes covers the next character, so an escaped quote does not end the
      // quoted string.
      if (quoted && c == '\\') {
        ++i;
      } else if (c == '"') {
        quoted = !quoted;
      } else if (c == ';' && !quoted) {
        ++i;
        return true;
      }
    }
    return false;
  };
  if (!skip_to_next()) return std::nullopt;  // past the type itself
  while (i < value.size()) {
    size_t eq = value.find_first_of("=;", i);
    if (eq == std::string_view::npos) return std::nullopt;
    // A segment without `=` has no value; the search resumes after its semicolon so that it is not
    // joined to the next parameter's name.
    if (value[eq] == ';') {
      i = eq + 1;
      continue;
    }
    std::string_view name = trim(value.substr(i, eq - i));
    i = eq + 1;
    while (i < value.size() && (value[i] == ' ' || value[i] == '\t' || value[i] == '\r' || value[i] == '\n')) ++i;
    // The whole name has to match, so `filename*` or `filename*0` is passed over when `filename`
    // is asked for; this is how the RFC 2231 forms end in nullopt.
    if (equal_fold(name, key)) {
      std::string out;
      if (i < value.size() && value[i] == '"') {
        for (++i; i < value.size() && value[i] != '"'; ++i) {
          if (value[i] == '\\' && i + 1 < value.size()) ++i;
          // Line breaks from header folding are dropped, while the blanks that follow them stay in
          // the value.
          if (value[i] != '\r' && value[i] != '\n') out += value[i];
        }
      } else {
        size_t end = value.find(';', i);
        std::string_view v = trim(value.substr(i, end == std::string_view::npos ? value.size() - i : end - i));
        for (char c : v)
          if (c != '\r' && c != '\n') out += c;
      }
      return out;
    }
    // `i` stands at the start of the value here, so the quote tracking begins in the right state
    // and a semicolon inside this value is not taken for its end.
    if (!skip_to_next()) return std::nullopt;
  }
  return std::nullopt;
}

std::string raw_header(GMimeObject* o, const char* field) {
  GMimeHeaderList* list = g_mime_object_get_header_list(o);
  if (list == nullptr) return {};
  GMimeHeader* h = g_mime_header_list_get_header(list, field);
  if (h == nullptr) return {};
  const char* raw = g_mime_header_get_raw_value(h);
  return raw != nullptr ? raw : "";
}

// A file-name parameter of the Content-Type or Content-Disposition field,
// decoded with decodeMIMEFilename; empty when missing.
std::string name_param(GMimeObject* o, const char* field, const char* gmime_value, const char* key) {
  if (gmime_value == nullptr || *gmime_value == '\0') return {};
  std::string raw = raw_header(o, field);
  // The raw value matters only when the field holds an encoded word, since only then can GMime
  // have decoded one with a charset that file names do not allow. In other cases GMime's value is
  // used, with its quoting and RFC 2231 forms already resolved.
  if (raw.find("=?") != std::string::npos) {
    if (auto v = raw_param(raw, key)) return decodeMIMEFilename(*v);
  }
  return decodeMIMEFilename(gmime_value);
}

std::string type_param(GMimeObject* o, GMimeContentType* type, const char* key) {
  if (type == nullptr) return {};
  return name_param(o, "Content-Type", g_mime_content_type_get_parameter(type, key), key);
}

std::string disposition_param(GMimeObject* o, const char* key) {
  GMimeContentDisposition* d = g_mime_object_get_content_disposition(o);
  if (d == nullptr) return {};
  return name_param(o, "Content-Disposition", g_mime_content_disposition_get_parameter(d, key), key);
}

// ---- Checks before GMime reads the source -----------------------------------

size_t header_block_size(std::string_view raw) {
  size_t crlf = raw.find("\r\n\r\n");
  size_t lf = raw.find("\n\n");
  if (crlf == std::string_view::npos && lf == std::string_view::npos) return raw.size();
  // npos is the largest size_t, so the minimum is the separator that exists, or the earlier one
  // when both do.
  return std::min(crlf, lf);
}

// Counts the delimiter lines of every boundary the source declares. Each
// opens a part, so more than kMaxMimeParts of them means a structure beyond
// the bound; GMime would otherwise build every one of them first.
Status precheck(std::string_view raw) {
  // Has to run before the parser: the limits in Walker apply only once GMime has already built the
  // whole tree.
  if (header_block_size(raw) > kMaxMimeHeaderBlock) return fail("read header: header block larger than 1 MiB");
  std::unordered_set<std::string_view> boundaries;
  static constexpr std::string_view kKey = "boundary=";
  // Searches for `=` and then looks back for the word, over the entire source, because nested
  // multiparts declare their boundaries inside the body. The same text in a plain body is
  // collected too, which can only raise the count.
  for (size_t i = 0; i + kKey.size() <= raw.size();) {
    const char* hit = static_cast<const char*>(memchr(raw.data() + i, '=', raw.size() - i));
    if (hit == nullptr) break;
    size_t eq = static_cast<size_t>(hit - raw.data());
    i = eq + 1;
    // The length test comes first: with fewer than eight bytes before the `=`, the subtraction in
    // substr would wrap around.
    if (eq < kKey.size() - 1 || !equal_fold(raw.substr(eq - (kKey.size() - 1), kKey.size() - 1), "boundary"))
      continue;
    size_t start = eq + 1;
    size_t end;
    if (start < raw.size() && raw[start] == '"') {
      ++start;
      end = raw.find('"', start);
    } else {
      end = raw.find_first_of("; \t\r\n", start);
    }
    if (end == std::string_view::npos) end = raw.size();
    if (end > start) boundaries.insert(raw.substr(start, end - start));
    // Checked inside the loop so that the set itself stays bounded. Its entries are views into
    // `raw` and copy nothing.
    if (boundaries.size() > kMaxMimeParts) return fail("multipart walk: more than 1000 multipart boundaries");
  }
  if (boundaries.empty()) return ok();
  size_t delimiters = 0;
  for (size_t pos = 0; pos < raw.size();) {
    size_t nl = raw.find('\n', pos);
    std::string_view line = raw.substr(pos, nl == std::string_view::npos ? raw.size() - pos : nl - pos);
    pos = nl == std::string_view::npos ? raw.size() : nl + 1;
    if (line.size() < 3 || line[0] != '-' || line[1] != '-') continue;
    std::string_view rest = line.substr(2);
    while (!rest.empty() && (rest.back() == '\r' || rest.back() == ' ' || rest.back() == '\t')) rest.remove_suffix(1);
    // Only opening delimiters match: for boundary `b`, the line `--b` leaves `b`, while the
    // closing `--b--` leaves `b--`, which is not in the set unless declared as a boundary itself.
    if (boundaries.contains(rest) && ++delimiters > kMaxMimeParts)
      return fail("multipart walk: more than 1000 parts");
  }
  return ok();
}

// ---- The GMime walk -----------------------------------------------------------

struct Warnings {
  std::string first;
  bool truncated = false;
};

// Called by GMime during the parse, with `data` pointing at the Warnings of
// parseEmailBodyWithMessage. Setting `first` makes that parse fail, so moving a code between the
// named cases and the default decides whether such messages go to the fallback.
void on_warning(gint64 offset, GMimeParserWarning code, const gchar* item, gpointer data) {
  auto* w = static_cast<Warnings*>(data);
  const char* what = nullptr;
  switch (code) {
    case GMIME_WARN_MALFORMED_MULTIPART: what = "multipart without parts"; break;
    case GMIME_WARN_TRUNCATED_MESSAGE:
      // Also reported for a header block without body; only a multipart
      // is broken by it (checked after the parse).
      w->truncated = true;
      return;
    case GMIME_CRIT_MULTIPART_WITHOUT_BOUNDARY: what = "multipart without boundary"; break;
    case GMIME_CRIT_NESTING_OVERFLOW: what = "nesting too deep"; break;
    case GMIME_CRIT_PART_WITHOUT_HEADERS_OR_CONTENT: what = "part without headers or content"; break;
    default: return;  // tolerated: the reader reads such messages
  }
  // The earliest fault is the one reported; later ones are often its consequences.
  if (!w->first.empty()) return;
  w->first = "multipart walk: " + std::string(what);
  // `item` comes from the message and may hold arbitrary bytes, and this text ends up in the log.
  if (item != nullptr && *item != '\0') w->first += " (" + to_valid_utf8(item) + ")";
  if (offset >= 0) w->first += " at offset " + std::to_string(offset);
}

// Visits the tree depth first, in message order, which is what makes "first body wins" in leaf
// well defined. The first error stops the walk, and `out` is then dropped by the caller.
class Walker {
 public:
  ParsedBody out;

  Status walk(GMimeObject* o, int depth) {
    if (depth > kMaxMimeDepth) return fail("multipart walk: nesting deeper than 64 levels");
    // Containers count as well as leaves, so a multipart holding two texts uses three of the
    // allowed parts.
    if (++parts_ > kMaxMimeParts) return fail("multipart walk: more than 1000 parts");
    if (GMIME_IS_MULTIPART(o)) {
      GMimeMultipart* mp = GMIME_MULTIPART(o);
      int n = g_mime_multipart_get_count(mp);
      for (int i = 0; i < n; ++i) {
        GMimeObject* child = g_mime_multipart_get_part(mp, i);
        if (child == nullptr) continue;
        if (auto s = walk(child, depth + 1); !s) return s;
      }
      return ok();
    }
    return leaf(o);
  }

 private:
  Status leaf(GMimeObject* o) {
    GMimeContentType* ct = g_mime_object_get_content_type(o);
    // A part without a Content-Type is plain text by the MIME rules.
    std::string type = "text/plain";
    if (ct != nullptr) {
      GFree mt{g_mime_content_type_get_mime_type(ct)};
      if (mt.p != nullptr) type = to_lower(trim(mt.p));
    }
    std::string disposition;
    if (GMimeContentDisposition* d = g_mime_object_get_content_disposition(o)) {
      const char* v = g_mime_content_disposition_get_disposition(d);
      if (v != nullptr) disposition = to_lower(trim(v));
    }

    // GMime answers DEFAULT for an encoding name it does not recognise. An absent or blank header
    // passes, but an unknown name fails the whole message rather than storing undecoded bytes as
    // its content.
    const char* cte = g_mime_object_get_header(o, "Content-Transfer-Encoding");
    if (cte != nullptr && !trim(cte).empty() && GMIME_IS_PART(o) &&
        g_mime_content_encoding_from_string(std::string(trim(cte)).c_str()) == GMIME_CONTENT_ENCODING_DEFAULT)
      return fail("unknown transfer encoding " + quote(trim(cte)));

    std::string charset;
    // Only text is converted to UTF-8; other types must keep their exact bytes. An unknown charset
    // is an error here, whereas manualDecodeCharset returns the text unconverted.
    if (type.starts_with("text/") && ct != nullptr) {
      const char* cs = g_mime_content_type_get_parameter(ct, "charset");
      if (cs != nullptr) charset = std::string(trim(cs));
      if (plain_charset(charset)) charset.clear();
      if (!charset.empty() && !charset_known(charset)) return fail("unknown charset " + quote(charset));
    }
    std::string data = body(o, charset);

    const bool attachment = disposition == "attachment";
    if (type == "text/html" || type == "text/plain") {
      if (attachment) {
        out.Files.push_back({type, attachmentFilename(o, ct), "", std::move(data)});
      } else {
        std::string& slot = type == "text/html" ? out.HTML : out.Text;
        // Empty parts do not take the slot: with plain parts "", "hi" and "bye", Text becomes "hi"
        // and "bye" is dropped.
        if (slot.empty()) slot = std::move(data);
      }
      return ok();
    }
    // Tested before the general attachment rule, so an invitation is kept whatever its
    // disposition, as long as it has content.
    if (type == "text/calendar") {
      if (data.empty()) return ok();
      std::string name = disposition_param(o, "filename");
      if (name.empty()) name = "invite.ics";
      // This name, whether defaulted or sent, is generic, so a name on the Content-Type takes
      // precedence over it.
      if (name == "invite.ics") {
        std::string n = type_param(o, ct, "name");
        if (!n.empty()) name = n;
      }
      std::string cid;
      // The calendar method travels in the third value of the file entry, which other files leave
      // empty: `method=request` gives `METHOD:REQUEST`.
      if (const char* m = ct != nullptr ? g_mime_content_type_get_parameter(ct, "method") : nullptr) {
        std::string method = to_upper(trim(m));
        if (!method.empty()) cid = "METHOD:" + method;
      }
      out.Files.push_back({type, std::move(name), std::move(cid), std::move(data)});
      return ok();
    }
    // An image with a Content-ID counts as inline even when its disposition is attachment. The
    // angle brackets are stripped, so `<logo@x>` is kept as `logo@x`.
    if (const char* cid = g_mime_object_get_header(o, "Content-ID"); cid != nullptr && type.starts_with("image/")) {
      std::string_view id = cid;
      while (!id.empty() && (id.front() == '<' || id.front() == '>')) id.remove_prefix(1);
      while (!id.empty() && (id.back() == '<' || id.back() == '>')) id.remove_suffix(1);
      std::string name = disposition_param(o, "filename");
      if (name.empty()) name = type_param(o, ct, "name");
      out.InlineImages.push_back({std::string(id), type, std::move(name), std::move(data)});
      return ok();
    }
    // The remaining types need both the attachment disposition and data. Unlike
    // attachmentFilename, this branch may leave the name empty.
    if (attachment && !data.empty()) {
      std::string name = disposition_param(o, "filename");
      if (name.empty()) name = type_param(o, ct, "name");
      out.Files.push_back({type, std::move(name), "", std::move(data)});
    }
    return ok();
  }

  // The decoded body; a read error keeps what was read before it.
  static std::string body(GMimeObject* o, const std::string& charset) {
    // Writing the content wrapper undoes the transfer encoding; the charset step in write_through
    // then works on the decoded bytes.
    if (GMIME_IS_PART(o)) {
      GMimeDataWrapper* content = g_mime_part_get_content(GMIME_PART(o));
      if (content == nullptr) return {};
      return write_through(charset, [&](GMimeStream* s) { g_mime_data_wrapper_write_to_stream(content, s); });
    }
    // An attached message is written out whole, headers included, and without a charset because
    // its own parts declare theirs.
    if (GMIME_IS_MESSAGE_PART(o)) {
      GMimeMessage* m = g_mime_message_part_get_message(GMIME_MESSAGE_PART(o));
      if (m == nullptr) return {};
      return write_through("", [&](GMimeStream* s) { g_mime_object_write_to_stream(GMIME_OBJECT(m), nullptr, s); });
    }
    return {};
  }

  size_t parts_ = 0;
};

// ---- The fallback ---------------------------------------------------------------

std::string media_type(std::string_view value, std::string* boundary) {
  // `boundary` is left untouched when the value is empty or does not parse, so the caller must
  // pass in an empty string.
  std::string v(trim(value));
  if (v.empty()) return {};
  Ref<GMimeContentType> ct(g_mime_content_type_parse(nullptr, v.c_str()));
  if (!ct) return {};
  GFree mt{g_mime_content_type_get_mime_type(ct.get())};
  if (boundary != nullptr) {
    const char* b = g_mime_content_type_get_parameter(ct.get(), "boundary");
    *boundary = b != nullptr ? b : "";
  }
  return mt.p != nullptr ? to_lower(trim(mt.p)) : std::string();
}

// Use one object per message: the part count covers the whole recursion, and reuse would carry it
// over to the next message.
class ManualWalker {
 public:
  ManualBody walk(std::string_view raw, int depth) {
    if (++parts_ > kMaxMimeParts) return {};
    auto [header, body] = manualSplitPart(raw);
    std::string boundary;
    std::string ctype = manualHeader(header, "content-type");
    std::string type = media_type(ctype, &boundary);
    if (type.starts_with("multipart/")) {
      // Without a boundary the body cannot be split, so all of it is handed back as text rather
      // than lost.
      if (boundary.empty()) return {std::string(trim(body)), {}};
      ManualBody out;
      if (depth >= kMaxMimeDepth) return out;
      for (const std::string& part : manualSplitMultipart(body, boundary, kMaxMimeParts)) {
        if (parts_ >= kMaxMimeParts) break;
        if (trim(part).empty()) continue;
        ManualBody got = walk(part, depth + 1);
        if (out.Text.empty() && !got.Text.empty()) out.Text = std::move(got.Text);
        if (out.HTML.empty() && !got.HTML.empty()) out.HTML = std::move(got.HTML);
        // Both kinds are found, and since later parts could not replace them, the rest need not be
        // decoded.
        if (!out.Text.empty() && !out.HTML.empty()) break;
      }
      return out;
    }
    if (type.starts_with("text/")) {
      // The transfer encoding comes off first, because the charset describes the decoded bytes.
      // Any text type other than HTML is returned as Text.
      std::string data = manualDecodeTransfer(body, manualHeader(header, "content-transfer-encoding"));
      Ref<GMimeContentType> ct(g_mime_content_type_parse(nullptr, ctype.c_str()));
      const char* cs = ct ? g_mime_content_type_get_parameter(ct.get(), "charset") : nullptr;
      if (cs != nullptr && !trim(cs).empty()) data = manualDecodeCharset(data, trim(cs));
      if (type == "text/html") return {{}, std::move(data)};
      return {std::move(data), {}};
    }
    log::printf("[sync] parseEmailBodyManual: skipping non-text part {} ({} bytes) — attachments not recovered by "
                "fallback parser",
                quote(type), body.size());
    return {};
  }

 private:
  size_t parts_ = 0;
};

bool allowed_word_charset(std::string_view cs) {
  // `utf-8*en` is compared as `utf-8`.
  if (size_t star = cs.find('*'); star != std::string_view::npos) cs = cs.substr(0, star);  // RFC 2231 language
  return equal_fold(cs, "utf-8") || equal_fold(cs, "iso-8859-1") || equal_fold(cs, "us-ascii");
}

}  // namespace

// ---- Public ------------------------------------------------------------------------

std::string decodeMIMEFilename(std::string_view text) {
  if (text.find("=?") == std::string_view::npos) return std::string(text);
  // Every encoded word must be in one of the three charsets.
  for (size_t i = text.find("=?"); i != std::string_view::npos; i = text.find("=?", i + 2)) {
    // In `=?utf-8?B?YQ==?=`, i is 0 and q1 is 7; the encoding letter is at 8, its closing `?` at
    // 9, and the search for the end starts at 10 and finds 14. Starting there keeps a payload that
    // begins with `=` from being read as the terminator.
    size_t q1 = text.find('?', i + 2);
    if (q1 == std::string_view::npos || q1 + 2 >= text.size() || text[q1 + 2] != '?') continue;
    // Setting this bit lowers an ASCII letter, so B and Q match in either case.
    char enc = static_cast<char>(text[q1 + 1] | 0x20);
    if (enc != 'b' && enc != 'q') continue;
    size_t end = text.find("?=", q1 + 3);
    if (end == std::string_view::npos) continue;
    // One word in another charset leaves the entire name undecoded; it is not decoded in part.
    if (!allowed_word_charset(text.substr(i + 2, q1 - (i + 2)))) return std::string(text);
    i = end;
  }
  mime::ensure_gmime();
  std::string in(text);
  GFree decoded{g_mime_utils_header_decode_text(nullptr, in.c_str())};
  if (decoded.p == nullptr || *decoded.p == '\0') return in;
  return decoded.p;
}

// The name on the disposition wins over the one on the Content-Type, and the last resort is a
// fixed word, so the result is not empty.
std::string attachmentFilename(GMimeObject* part, GMimeContentType* type) {
  std::string name = disposition_param(part, "filename");
  if (name.empty()) name = type_param(part, type, "name");
  return name.empty() ? "attachment" : name;
}

Result<ParsedBody> parseEmailBodyWithMessage(std::string_view raw) {
  mime::ensure_gmime();
  if (auto s = precheck(raw); !s) return fail(s.error());

  Warnings warnings;
  GMimeParserOptions* options = g_mime_parser_options_new();
  // GMime keeps the address of `warnings`, so it has to outlive the parse.
  g_mime_parser_options_set_warning_callback(options, on_warning, &warnings);
  // The stream reads the caller's bytes in place.
  Ref<GMimeStream> stream(g_mime_stream_mem_new_with_buffer(raw.data(), raw.size()));
  Ref<GMimeParser> parser(g_mime_parser_new_with_stream(stream.get()));
  Ref<GMimeMessage> message(g_mime_parser_construct_message(parser.get(), options));
  g_mime_parser_options_free(options);
  if (!message) return fail("read message: not a MIME message");
  // GMime can return a message even after reporting a structural fault, so success of the parse
  // alone is not enough.
  if (!warnings.first.empty()) return fail(warnings.first);

  GMimeObject* top = g_mime_message_get_mime_part(message.get());
  if (warnings.truncated && top != nullptr && GMIME_IS_MULTIPART(top))
    return fail("multipart walk: missing closing delimiter");
  Walker w;
  if (top != nullptr) {
    if (auto s = w.walk(top, 0); !s) return fail(s.error());
  }
  // `out` is a member, which a plain return would copy, attachments included.
  return std::move(w.out);
}

// Does not report failure to the caller: an unreadable message gives whatever text the fallback
// finds, possibly none, and no files or inline images.
ParsedBody parseEmailBody(std::string_view raw) {
  auto walked = parseEmailBodyWithMessage(raw);
  if (walked) return std::move(*walked);
  log::printf("[sync] parseEmailBody: MIME reader failed: {}; using the manual fallback parser",
              walked.error().message());
  ManualBody m = manualWalkPart(raw);
  ParsedBody out;
  out.Text = std::move(m.Text);
  out.HTML = std::move(m.HTML);
  return out;
}

ManualBody manualWalkPart(std::string_view raw) {
  mime::ensure_gmime();
  return ManualWalker().walk(raw, 0);
}

// Both halves are views into `raw`, which must outlive them. Without a blank line everything
// counts as header and the body is empty.
std::pair<std::string_view, std::string_view> manualSplitPart(std::string_view raw) {
  if (size_t i = raw.find("\r\n\r\n"); i != std::string_view::npos) return {raw.substr(0, i), raw.substr(i + 4)};
  if (size_t i = raw.find("\n\n"); i != std::string_view::npos) return {raw.substr(0, i), raw.substr(i + 2)};
  return {raw, {}};
}

// Unfolds as it reads: `Content-Type: text/html;` followed by ` charset=x` gives `text/html;
// charset=x`. The name is compared without regard to case, and a missing field gives an empty
// string.
std::string manualHeader(std::string_view header, std::string_view name) {
  std::string out;
  bool matching = false;
  size_t pos = 0;
  while (pos <= header.size()) {
    size_t nl = header.find('\n', pos);
    std::string_view line = header.substr(pos, nl == std::string_view::npos ? header.size() - pos : nl - pos);
    // One past the end is what stops the loop, since its condition still admits pos == size.
    pos = nl == std::string_view::npos ? header.size() + 1 : nl + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) continue;
    if (line[0] == ' ' || line[0] == '\t') {
      if (matching) {
        out += ' ';
        out += trim(line);
      }
      continue;
    }
    size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) {
      // A malformed line ends the current field, so indented lines after it are not appended to
      // the value.
      matching = false;
      continue;
    }
    matching = equal_fold(line.substr(0, colon), name);
    if (matching) out += trim(line.substr(colon + 1));
  }
  return out;
}

// Text before the first delimiter and after the closing one is ignored. At most `max_parts` parts
// are returned, empty ones included in the count.
std::vector<std::string> manualSplitMultipart(std::string_view body, std::string_view boundary, size_t max_parts) {
  std::vector<std::string> parts;
  const std::string delim = "--" + std::string(boundary);
  const std::string close = delim + "--";
  bool inside = false;
  std::string current;
  size_t pos = 0;
  while (pos < body.size() && parts.size() < max_parts) {
    size_t nl = body.find('\n', pos);
    std::string_view raw_line = body.substr(pos, nl == std::string_view::npos ? body.size() - pos : nl - pos);
    pos = nl == std::string_view::npos ? body.size() : nl + 1;
    std::string_view line = raw_line;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line == delim) {
      if (inside) parts.push_back(std::move(current));
      // Also puts the moved-from string back into a known empty state before the next part is
      // collected.
      current.clear();
      inside = true;
      continue;
    }
    if (!inside) continue;
    if (line.starts_with(close)) {
      parts.push_back(std::move(current));
      return parts;
    }
    // The line goes in with its CR, and the newline removed by the split is put back, so a nested
    // part can be split again in the same way.
    current += raw_line;
    current += '\n';
  }
  // A message cut off before its closing delimiter still yields the last part.
  if (inside && !current.empty() && parts.size() < max_parts) parts.push_back(std::move(current));
  return parts;
}

std::string manualDecodeTransfer(std::string_view bytes, std::string_view encoding) {
  std::string enc = to_lower(trim(encoding));
  if (enc == "base64") {
    // Encoded bodies are wrapped into lines, so the blanks are removed before decoding. If
    // decoding fails, the input comes back unchanged.
    std::string compact;
    compact.reserve(bytes.size());
    for (char c : bytes)
      if (c != ' ' && c != '\t' && c != '\r' && c != '\n') compact += c;
    auto decoded = crypto::base64_decode(compact);
    return decoded ? std::move(*decoded) : std::string(bytes);
  }
  if (enc == "quoted-printable") {
    mime::ensure_gmime();
    // Decoding shrinks the text, as `=3D` becomes one byte, so the input size plus a small margin
    // is enough; the resize below cuts it to what was written.
    std::string out(bytes.size() + 4, '\0');
    int state = 0;
    guint32 save = 0;
    size_t n = g_mime_encoding_quoted_decode_step(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                                                   reinterpret_cast<unsigned char*>(out.data()), &state, &save);
    out.resize(n);
    return out.empty() ? std::string(bytes) : out;
  }
  return std::string(bytes);
}

// Falls back to the input bytes when the charset is unknown or the conversion yields nothing, so
// the result may not be UTF-8.
std::string manualDecodeCharset(std::string_view bytes, std::string_view charset) {
  std::string cs(trim(charset));
  if (cs.empty() || equal_fold(cs, "utf-8") || equal_fold(cs, "us-ascii")) return std::string(bytes);
  mime::ensure_gmime();
  if (!charset_known(cs)) return std::string(bytes);
  std::string out = write_through(cs, [&](GMimeStream* s) { g_mime_stream_write(s, bytes.data(), bytes.size()); });
  return out.empty() ? std::string(bytes) : out;
}

}  // namespace mq::sync
