// Turning the raw source of a message into what is stored for it: the plain
// text body, the HTML body, inline images and file attachments.
//
// parseEmailBody never fails. It walks the message with GMime; when the walk
// reports an error it logs that and falls back to a small line-based parser
// (manualWalkPart) that recovers the two texts only, so the inline images and
// file attachments of such a message are lost.
//
// The walk reports an error for: a top-level header block over 1 MiB, a
// leaf with a Content-Transfer-Encoding GMime does not know, a text part
// whose charset the converter cannot open, a multipart without boundary or
// without its closing delimiter (and the other structural warnings of the
// GMime parser), nesting deeper than kMaxMimeDepth levels and more than
// kMaxMimeParts entities. The fallback stops descending at the same limits,
// so hostile input ends in bounded time, stack and memory.
//
// Leaf rules of the walk (the first that matches applies; types lower case):
//   text/html + disposition attachment  -> file (attachmentFilename), kept even empty
//   text/html                           -> HTML body when none non-empty yet
//   text/plain + disposition attachment -> file (attachmentFilename), kept even empty
//   text/plain                          -> text body when none non-empty yet
//   text/calendar                       -> file "invite.ics" (or its names),
//                                          content id "METHOD:<METHOD>", kept when non-empty
//   image/* with a Content-ID           -> inline image, kept even empty
//   disposition attachment              -> file, kept when non-empty
//   anything else                       -> dropped
// A message/rfc822 part is a leaf. Thread-safe.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.h"

typedef struct _GMimeObject GMimeObject;
typedef struct _GMimeContentType GMimeContentType;

namespace mq::sync {

inline constexpr int kMaxMimeDepth = 64;        // multipart levels below the top
inline constexpr size_t kMaxMimeParts = 1000;   // entities of one message
inline constexpr size_t kMaxMimeHeaderBlock = 1u << 20;

struct InlineImage {
  std::string ContentID;    // without angle brackets
  std::string ContentType;  // lower case, no parameters
  std::string Filename;     // may be empty
  std::string Data;         // decoded bytes
};

struct FileAttachment {
  std::string ContentType;  // lower case, no parameters
  std::string Filename;     // may be empty
  std::string ContentID;    // "METHOD:<method>" for calendar parts, else empty
  std::string Data;         // decoded bytes
};

struct ParsedBody {
  std::string Text;
  std::string HTML;
  std::vector<InlineImage> InlineImages;
  std::vector<FileAttachment> Files;
};

// The walk, falling back to manualWalkPart (texts only) on any walk error.
ParsedBody parseEmailBody(std::string_view raw);

// The GMime walk alone; its first error instead of a partial result.
Result<ParsedBody> parseEmailBodyWithMessage(std::string_view raw);

// File name of a text part that is an attachment: the disposition's
// "filename", else the type's "name" (both through decodeMIMEFilename), else
// "attachment".
std::string attachmentFilename(GMimeObject* part, GMimeContentType* type);

// Decodes RFC 2047 encoded words in UTF-8, ISO-8859-1 and US-ASCII. A text
// holding a word in any other charset, or whose decoding fails or comes out
// empty, is returned unchanged.
std::string decodeMIMEFilename(std::string_view text);

// --- The line-based fallback -------------------------------------------------

struct ManualBody {
  std::string Text;
  std::string HTML;
};

// Text and HTML of a whole source; logs each non-text part it skips.
ManualBody manualWalkPart(std::string_view raw);
// Header block and body, split at the first "\r\n\r\n", else "\n\n"; with
// neither, everything is header block.
std::pair<std::string_view, std::string_view> manualSplitPart(std::string_view raw);
// The values of every field `name` (any case), unfolded and trimmed, joined
// with nothing between them.
std::string manualHeader(std::string_view header, std::string_view name);
// The parts between "--boundary" lines; preamble and epilogue dropped; a
// final part without closing delimiter is kept when non-empty. At most
// `max_parts` parts are returned.
std::vector<std::string> manualSplitMultipart(std::string_view body, std::string_view boundary,
                                              size_t max_parts = static_cast<size_t>(-1));
// "base64" (white space ignored; invalid input returned unchanged),
// "quoted-printable"; anything else unchanged.
std::string manualDecodeTransfer(std::string_view bytes, std::string_view encoding);
// To UTF-8; unchanged for utf-8, us-ascii, an empty or unknown charset.
std::string manualDecodeCharset(std::string_view bytes, std::string_view charset);

}  // namespace mq::sync
