// The outgoing message and its MIME writer.
//
// The writer is pure: its only inputs besides the message are the clock and
// the random source of `Sources`, so tests pin every byte. It writes:
//   - a header block (From, To, Cc, Subject, Date, Message-ID, MIME-Version;
//     never Bcc), every value cleaned of CR, LF and NUL;
//   - a single-part quoted-printable text or HTML body when there is exactly
//     one body and no part; otherwise multipart/mixed holding the body (a
//     multipart/alternative when both bodies are set), then the inline images
//     taken out of the HTML body, then the attachments, each in base64.
// Every line break of the result is CR LF.
//
// Threads: every function may run on many threads at once; a message is
// used by one thread.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace date {
class time_zone;
}

namespace mq::smtp {

// The bytes of one attachment, read once, to their end, when the message is
// built. An empty function means no bytes.
using ContentSource = std::function<Result<std::string>()>;

// A source handing out `bytes` (moved out on the first read).
ContentSource ContentOf(std::string bytes);

struct Attachment {
  std::string Filename;
  std::string ContentType;  // empty: application/octet-stream
  ContentSource Content;
  // Non-empty marks an inline part that the HTML body refers to as
  // "cid:" followed by this id.
  std::string ContentID;
};

// One send request. It is used for one send only: building the message
// replaces BodyHTML (embedded images become cid: references) and puts the
// images in front of Attachments.
struct OutgoingMessage {
  std::string From;              // envelope sender and From header
  std::vector<std::string> To;   // RCPT and the To header
  std::vector<std::string> Cc;   // RCPT and the Cc header
  std::vector<std::string> Bcc;  // RCPT only
  std::string Subject;
  std::string BodyText;
  std::string BodyHTML;
  std::vector<Attachment> Attachments;
  std::string Username;  // AUTH PLAIN user; no AUTH when it or Password is empty
  std::string Password;
};

// Where the writer's time and randomness come from.
struct Sources {
  std::function<int64_t()> unix_nanos;                // Unix time in nanoseconds
  std::function<std::string(size_t)> random_bytes;  // cryptographic random bytes
  const date::time_zone* zone = nullptr;             // zone of the Date header; null: the machine's
};

// The system clock, OpenSSL's random source and the machine's zone.
Sources system_sources();

// Builds the whole message (see the file comment). Errors: the error of an
// attachment source that cannot be read, as it is.
Result<std::string> buildMessage(OutgoingMessage& msg, const Sources& src);

// The multipart/mixed form of `msg` (embedded images already taken out and
// placed in msg.Attachments) under `header`, the common header block.
Result<std::string> buildMultipartMessage(const OutgoingMessage& msg, std::string_view header,
                                          const Sources& src);

// "<time-hex.random-hex@domain>": the domain is From's part after "@" when
// From holds exactly one "@", else "localhost".
std::string generateMessageID(std::string_view from, const Sources& src);

// Every CR LF becomes LF, then every LF becomes CR LF (a lone CR stays).
std::string normalizeCRLF(std::string_view s);

// Quoted-printable with lines of at most 75 characters plus a soft break;
// CR LF, lone CR and lone LF each become CR LF.
std::string quotedPrintableEncode(std::string_view s);

// Takes every base64 data: image out of `html` in order of appearance,
// appending one inline Attachment per decodable image (content id
// "mailquill-inline-<n>-<unix nanos>", n counting every image from 1) and
// replacing it by "cid:<id>". Undecodable images stay as they are (their
// number is used up). Returns the rewritten HTML.
std::string extractDataURIs(std::string_view html, std::vector<Attachment>& images, const Sources& src);

// Deletes every CR, LF and NUL.
std::string StripHeaderUnsafe(std::string_view s);

// `address` as an RFC 5322 angle address, its local part quoted when it
// holds characters outside the atom set: "<a.b@x>", "<\"a b\"@x>".
std::string formatAddress(std::string_view address);

// The inner (multipart/alternative) boundary for an outer boundary.
std::string innerBoundary(std::string_view outer);

}  // namespace mq::smtp
