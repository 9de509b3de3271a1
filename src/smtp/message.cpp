/*
 * Turns an outgoing message into the finished mail text. buildMessage drives it: it moves embedded
 * images out of the HTML into attachments, makes the Message-ID and the date, writes the common
 * headers, then either encodes a lone body itself or hands over to buildMultipartMessage. The
 * clock in Sources is read in a fixed order, once per image found, once for the Message-ID, once
 * for the date and twice for the boundary, so moving a step changes the output under a scripted
 * clock. Building uses the message up, because images are taken out and attachment sources are
 * read.
 */
#include "smtp/message.h"

#include <openssl/evp.h>
#include <re2/re2.h>

#include <chrono>

#include <date/date.h>
#include <date/tz.h>
#include <fmt/format.h>

#include "core/crypto.h"
#include "core/os.h"
#include "core/zone.h"

namespace mq::smtp {
namespace {

// The "=" of a soft break comes on top, which makes 76, the longest line quoted-printable allows.
constexpr size_t kQPLine = 75;
// A multiple of 3, so full lines carry no padding and all lines join into one base64 text.
constexpr size_t kBase64LineInput = 57;  // 76 characters of base64

const RE2& dataURIPattern() {
  // Group 1 is the image type, group 2 the optional file name, which ends at the next semicolon,
  // and group 3 the base64 text, which may be broken by white space.
  static const RE2 re(R"(data:(image/[a-zA-Z+]+)(?:;filename=([^;]+))?;base64,([A-Za-z0-9+/=\s]+))");
  return re;
}
// Compiled at start-up, before the first message needs it.
[[maybe_unused]] const RE2& kCompiledAtStart = dataURIPattern();

bool isAtext(unsigned char c) {
  if (c >= 0x80) return true;  // UTF-8 local parts pass as they are
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-/=?^_`{|}~").find(static_cast<char>(c)) != std::string_view::npos;
}

std::string dateHeader(int64_t nanos, const date::time_zone* zone) {
  using namespace std::chrono;
  // Rounds down for times before 1970 too: -1 ns gives second -1, where plain division would give
  // 0.
  sys_seconds secs{seconds(nanos >= 0 ? nanos / 1'000'000'000 : (nanos - 999'999'999) / 1'000'000'000)};
  if (zone == nullptr) zone = machine_zone();
  int offset = 0;
  // The offset in force at that very instant, so daylight saving follows the message's date. With
  // no zone at all it stays 0 and the header says +0000.
  if (zone != nullptr) offset = static_cast<int>(zone->get_info(secs).offset.count());
  auto local = secs + seconds(offset);
  // The offset is already added, so the day, the weekday and the time of day below are all local
  // ones.
  auto day = floor<days>(local);
  year_month_day ymd{day};
  hh_mm_ss<seconds> tod{local - day};
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  weekday wd{day};
  // The sign is printed on its own and the digits come from the magnitude: -12600 seconds give 3
  // hours and 30 minutes, written -0330.
  int off = offset < 0 ? -offset : offset;
  return fmt::format("{}, {:02d} {} {:04d} {:02d}:{:02d}:{:02d} {}{:02d}{:02d}", kDays[wd.c_encoding()],
                     static_cast<unsigned>(ymd.day()), kMonths[static_cast<unsigned>(ymd.month()) - 1],
                     static_cast<int>(ymd.year()), tod.hours().count(), tod.minutes().count(),
                     tod.seconds().count(), offset < 0 ? '-' : '+', off / 3600, (off % 3600) / 60);
}

void appendQPPart(std::string& out, std::string_view content_type, std::string_view body) {
  out += "Content-Type: ";
  out += content_type;
  out += "\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n";
  out += quotedPrintableEncode(normalizeCRLF(body));
  // This break ends the body, so the delimiter that follows starts on a line of its own.
  out += "\r\n";
}

// Standard padded base64, 76 characters and CR LF a line.
void appendBase64Lines(std::string& out, std::string_view bytes) {
  // Rounds up: 58 bytes make (58 + 56) / 57 = 2 lines. Empty input makes none.
  size_t lines = (bytes.size() + kBase64LineInput - 1) / kBase64LineInput;
  size_t start = out.size();
  // A full line takes 76 characters and CR LF. The extra byte is for the NUL that EVP_EncodeBlock
  // writes after its output, which the CR of each line then overwrites.
  out.resize(start + lines * 78 + 1);
  char* w = out.data() + start;
  for (size_t i = 0; i < bytes.size(); i += kBase64LineInput) {
    size_t n = std::min(kBase64LineInput, bytes.size() - i);
    int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(w),
                                  reinterpret_cast<const unsigned char*>(bytes.data() + i), static_cast<int>(n));
    w += written;
    *w++ = '\r';
    *w++ = '\n';
  }
  // Cuts off the spare byte and what a short last line left unused: 58 bytes reserve 157 and keep
  // 78 + 6 = 84.
  out.resize(static_cast<size_t>(w - out.data()));
}

}  // namespace

ContentSource ContentOf(std::string bytes) {
  // std::function must be copyable, so the bytes sit behind a shared pointer. Copies of the source
  // share them, and a read through one copy takes them from all.
  auto held = std::make_shared<std::string>(std::move(bytes));
  return [held]() -> Result<std::string> { return std::move(*held); };
}

Sources system_sources() {
  Sources s;
  s.unix_nanos = [] {
    return static_cast<int64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                    std::chrono::system_clock::now().time_since_epoch())
                                    .count());
  };
  s.random_bytes = [](size_t n) { return crypto::random_bytes(n); };
  s.zone = nullptr;
  return s;
}

std::string StripHeaderUnsafe(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    // The rest is kept and closes up, so a value with a line break stays on one header line: "a",
    // CR, LF, "b" becomes "ab".
    if (c != '\r' && c != '\n' && c != '\0') out.push_back(c);
  }
  return out;
}

std::string formatAddress(std::string_view address) {
  // Splits at the last "@", so an earlier one falls into the local part and forces quotes: a@b@x
  // becomes <"a@b"@x>.
  size_t at = address.rfind('@');
  std::string_view local = at == std::string_view::npos ? address : address.substr(0, at);
  std::string_view domain = at == std::string_view::npos ? std::string_view() : address.substr(at + 1);
  bool quote = local.empty();
  for (size_t i = 0; i < local.size() && !quote; ++i) {
    unsigned char c = static_cast<unsigned char>(local[i]);
    if (isAtext(c)) continue;
    // A dot needs no quotes between two other characters. At either end, or after another dot as
    // in a..b, it does.
    if (c == '.' && i > 0 && local[i - 1] != '.' && i + 1 < local.size()) continue;
    quote = true;
  }
  std::string out = "<";
  if (quote) {
    out += '"';
    for (char c : local) {
      // Inside quotes only these two characters would end or alter the string, so they get a
      // backslash.
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    out += '"';
  } else {
    out += local;
  }
  out += '@';
  out += domain;
  out += '>';
  return out;
}

std::string normalizeCRLF(std::string_view s) {
  std::string out;
  out.reserve(s.size() + s.size() / 32);
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    // Text that already uses CR LF comes out unchanged, so a second pass does no harm.
    if (c == '\r' && i + 1 < s.size() && s[i + 1] == '\n') continue;  // the LF that follows writes CR LF
    if (c == '\n') {
      out += "\r\n";
    } else {
      out += c;
    }
  }
  return out;
}

std::string quotedPrintableEncode(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size() + s.size() / 16 + 8);
  size_t count = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char b = static_cast<unsigned char>(s[i]);
    if (b == '\r' || b == '\n') {
      // Steps over the LF of a pair, so CR LF counts as one break and not two.
      if (b == '\r' && i + 1 < s.size() && s[i + 1] == '\n') ++i;
      out += "\r\n";
      count = 0;
      continue;
    }
    bool literal;
    // Printable ASCII stands for itself except "=", which starts an escape: "a=b" becomes "a=3Db".
    if (b >= 33 && b <= 126 && b != '=') {
      literal = true;
    } else if (b == ' ' || b == '\t') {
      // A space or tab at the end of a line or of the text is escaped, since mail systems may
      // strip it there: "b " becomes "b=20".
      bool last = i + 1 == s.size();
      literal = !last && s[i + 1] != '\r' && s[i + 1] != '\n';
    } else {
      literal = false;
    }
    size_t len = literal ? 1 : 3;
    // Breaks before the whole unit, so an escape is never split: at 72 characters "=3D" still
    // fits, at 73 it moves to the next line.
    if (count + len > kQPLine) {
      out += "=\r\n";
      count = 0;
    }
    if (literal) {
      out += static_cast<char>(b);
    } else {
      out += '=';
      out += kHex[b >> 4];
      out += kHex[b & 0xF];
    }
    count += len;
  }
  return out;
}

std::string generateMessageID(std::string_view from, const Sources& src) {
  int64_t nanos = src.unix_nanos();
  std::string random = crypto::hex_encode(src.random_bytes(16));
  std::string_view domain = "localhost";
  size_t at = from.find('@');
  if (at != std::string_view::npos && from.find('@', at + 1) == std::string_view::npos) {
    domain = from.substr(at + 1);
  }
  // %x of a signed value: a minus sign and the magnitude.
  std::string time_hex = nanos < 0 ? fmt::format("-{:x}", -static_cast<uint64_t>(nanos))
                                   : fmt::format("{:x}", static_cast<uint64_t>(nanos));
  return fmt::format("<{}.{}@{}>", time_hex, random, domain);
}

std::string extractDataURIs(std::string_view html, std::vector<Attachment>& images, const Sources& src) {
  const RE2& re = dataURIPattern();
  std::string out;
  out.reserve(html.size());
  // The groups are views into html, and their addresses give the offsets below, so html must stay
  // unchanged during the loop.
  re2::StringPiece input(html.data(), html.size());
  re2::StringPiece groups[4];
  size_t pos = 0;
  int counter = 0;
  while (pos <= html.size() &&
         re.Match(input, pos, html.size(), RE2::UNANCHORED, groups, 4)) {
    size_t start = static_cast<size_t>(groups[0].data() - html.data());
    size_t end = start + groups[0].size();
    // Copies the text between the previous match and this one as it stands.
    out.append(html.substr(pos, start - pos));
    ++counter;
    // Made before decoding, so an image that fails to decode still uses up a number and a clock
    // reading.
    std::string id = fmt::format("mailquill-inline-{}-{}", counter, src.unix_nanos());
    std::string text;
    text.reserve(groups[3].size());
    for (char c : groups[3]) {
      // Base64 in HTML is often wrapped, so these are dropped before decoding.
      if (c != ' ' && c != '\r' && c != '\n') text += c;
    }
    auto decoded = crypto::base64_decode(text);
    if (!decoded) {
      out.append(html.substr(start, end - start));
    } else {
      // With the clock at 5, a first image data:image/png;base64,QUJD becomes
      // cid:mailquill-inline-1-5, and the attachment holds the three bytes ABC.
      out += "cid:";
      out += id;
      Attachment a;
      // A null data pointer means the optional name was not in the URI; the id then serves as the
      // file name.
      a.Filename = groups[2].data() != nullptr ? std::string(groups[2].data(), groups[2].size()) : id;
      a.ContentType = std::string(groups[1].data(), groups[1].size());
      a.Content = ContentOf(std::move(*decoded));
      a.ContentID = id;
      images.push_back(std::move(a));
    }
    if (end == pos && end == start) {  // an empty match cannot happen, but never loop on one
      if (end < html.size()) out += html[end];
      pos = end + 1;
    } else {
      pos = end;
    }
  }
  if (pos < html.size()) out.append(html.substr(pos));
  return out;
}

std::string innerBoundary(std::string_view outer) {
  size_t dash = outer.rfind('-');
  // The part after the last dash is swapped for a counter. The outer boundary must hold a dash, as
  // the one from buildMultipartMessage does, or every candidate would start with it and none would
  // be accepted.
  std::string_view base = dash == std::string_view::npos ? outer : outer.substr(0, dash);
  for (int n = 1;; ++n) {
    std::string inner = fmt::format("{}-{}", base, n);
    // Neither boundary may be a prefix of the other, since readers match a delimiter by the start
    // of its line. For an outer boundary ending in -12, 1 is refused because -1 begins it, and 2
    // is taken.
    if (!inner.starts_with(outer) && !outer.starts_with(inner)) return inner;
  }
}

Result<std::string> buildMultipartMessage(const OutgoingMessage& msg, std::string_view header, const Sources& src) {
  int64_t first = src.unix_nanos();
  int64_t second = src.unix_nanos();
  // The last part is the second reading modulo 1000: readings of 5000000001 and 5000000123 give
  // mailquill-5000000001-123.
  std::string boundary = fmt::format("mailquill-{}-{}", first, second % 1000);
  // Read every part first: its size sets the buffer, and a part that cannot
  // be read fails the build before anything is written.
  std::vector<std::string> contents;
  contents.reserve(msg.Attachments.size());
  // A byte takes at most three characters in quoted-printable, hence the factor. The total is an
  // estimate for the buffer; the string still grows if it falls short.
  size_t total = header.size() + msg.BodyText.size() * 3 + msg.BodyHTML.size() * 3 + 1024;
  for (const Attachment& a : msg.Attachments) {
    std::string bytes;
    if (a.Content) {
      auto r = a.Content();
      if (!r) return std::unexpected(r.error());
      bytes = std::move(*r);
    }
    total += bytes.size() / 57 * 78 + 78 + 512 + a.Filename.size() * 2;
    // Added for an attachment without a source too, so contents[i] belongs to msg.Attachments[i]
    // in the loop below.
    contents.push_back(std::move(bytes));
  }
  std::string out;
  out.reserve(total);
  // A message with large attachments is tens of megabytes written once:
  // huge pages spare most of the page faults, which otherwise cost more
  // than the encoding.
  os::advise_large_buffer(out.data(), out.capacity());
  out += header;
  out += "Content-Type: multipart/mixed; boundary=\"";
  out += boundary;
  out += "\"\r\n\r\n";
  const std::string delimiter = "--" + boundary + "\r\n";
  if (!msg.BodyText.empty() || !msg.BodyHTML.empty()) {
    out += delimiter;
    if (!msg.BodyText.empty() && !msg.BodyHTML.empty()) {
      std::string inner = innerBoundary(boundary);
      out += "Content-Type: multipart/alternative; boundary=\"";
      out += inner;
      out += "\"\r\n\r\n";
      out += "--" + inner + "\r\n";
      // Plain text goes first because readers of multipart/alternative prefer the last form they
      // can show, here the HTML.
      appendQPPart(out, "text/plain; charset=utf-8", msg.BodyText);
      out += "--" + inner + "\r\n";
      appendQPPart(out, "text/html; charset=utf-8", msg.BodyHTML);
      out += "--" + inner + "--\r\n";
    } else if (!msg.BodyHTML.empty()) {
      appendQPPart(out, "text/html; charset=utf-8", msg.BodyHTML);
    } else {
      appendQPPart(out, "text/plain; charset=utf-8", msg.BodyText);
    }
  }
  for (size_t i = 0; i < msg.Attachments.size(); ++i) {
    const Attachment& a = msg.Attachments[i];
    out += delimiter;
    out += "Content-Type: ";
    std::string type = StripHeaderUnsafe(a.ContentType);
    // Tested after cleaning, so a type made only of removed characters also gets the default.
    out += type.empty() ? "application/octet-stream" : type;
    out += "\r\n";
    if (!a.ContentID.empty()) {
      out += "Content-Disposition: inline; filename=\"" + StripHeaderUnsafe(a.Filename) + "\"\r\n";
      // The id stands in angle brackets here and without them in the HTML's cid: reference.
      out += "Content-ID: <" + StripHeaderUnsafe(a.ContentID) + ">\r\n";
    } else {
      out += "Content-Disposition: attachment; filename=\"" + StripHeaderUnsafe(a.Filename) + "\"\r\n";
    }
    out += "Content-Transfer-Encoding: base64\r\n\r\n";
    appendBase64Lines(out, contents[i]);
    // Frees the raw bytes as soon as they are encoded, which clear() would not do, so memory does
    // not hold every attachment twice at the end.
    std::string().swap(contents[i]);
  }
  out += "--" + boundary + "--\r\n";
  return out;
}

Result<std::string> buildMessage(OutgoingMessage& msg, const Sources& src) {
  if (!msg.BodyHTML.empty()) {
    std::vector<Attachment> parts;
    // The new text is complete before the assignment, so the view of the old body stays valid
    // throughout the call.
    msg.BodyHTML = extractDataURIs(msg.BodyHTML, parts, src);
    if (!parts.empty()) {
      // The images go first and the caller's attachments follow in their own order.
      for (Attachment& a : msg.Attachments) parts.push_back(std::move(a));
      msg.Attachments = std::move(parts);
    }
  }
  std::string message_id = generateMessageID(msg.From, src);
  std::string date = dateHeader(src.unix_nanos(), src.zone);

  auto join = [](const std::vector<std::string>& list) {
    std::string s;
    for (size_t i = 0; i < list.size(); ++i) {
      if (i > 0) s += ", ";
      s += list[i];
    }
    // Cleaned after joining, so one pass covers the entire list. Recipients are written as given,
    // without formatAddress.
    return StripHeaderUnsafe(s);
  };
  std::string header;
  header += "From: " + formatAddress(msg.From) + "\r\n";
  header += "To: " + join(msg.To) + "\r\n";
  if (!msg.Cc.empty()) header += "Cc: " + join(msg.Cc) + "\r\n";
  header += "Subject: " + StripHeaderUnsafe(msg.Subject) + "\r\n";
  header += "Date: " + date + "\r\n";
  header += "Message-ID: " + message_id + "\r\n";
  header += "MIME-Version: 1.0\r\n";

  // The comparison is true when exactly one body is set. It runs after the images were taken out,
  // so an HTML body that held a decodable image has attachments by now and goes to the multipart
  // form.
  if (msg.Attachments.empty() && msg.BodyHTML.empty() != msg.BodyText.empty()) {
    const bool html = !msg.BodyHTML.empty();
    std::string out = header;
    out += html ? "Content-Type: text/html; charset=utf-8\r\n" : "Content-Type: text/plain; charset=utf-8\r\n";
    out += "Content-Transfer-Encoding: quoted-printable\r\n\r\n";
    out += quotedPrintableEncode(normalizeCRLF(html ? msg.BodyHTML : msg.BodyText));
    return out;
  }
  return buildMultipartMessage(msg, header, src);
}

}  // namespace mq::smtp
