// Chat message rendering: Markdown to safe HTML, attachment references to
// images and download links, and the mentions in a message.
//
// Messages are stored twice, as Markdown (body_md) and as the HTML pages show
// (body_html). The send paths and the start-up re-renders build body_html
// with RenderAndSanitize and then RenderAttachmentRefs; bot delivery reads
// the mentions with ExtractMentions.
//
// The Markdown renderer and the chat policy are built once and shared
// read-only; every function here is safe from any number of threads (the
// Markdown library itself runs under cmark::global_lock()).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mq::chat {

// What an attachment lookup knows of one attachment id.
struct AttachmentInfo {
  bool IsImage = false;
  std::string Filename;
  int64_t Size = 0;  // bytes
  std::string ContentType;
  int64_t Width = 0;  // pixels, 0 when not known
  int64_t Height = 0;
  friend bool operator==(const AttachmentInfo&, const AttachmentInfo&) = default;
};

// Attachment id to its information, or nothing.
using AttachmentLookup = std::function<std::optional<AttachmentInfo>(int64_t id)>;

// CommonMark with the GitHub-style tables, strikethrough (as del), bare web
// and e-mail links and task lists (disabled checkboxes); every line break in
// a paragraph becomes a br; column alignment is written as a style
// attribute (text-align:...). Raw HTML is never passed through: the library
// writes a comment in its place, and link targets it deems unsafe come out
// empty. Not sanitised: only RenderAndSanitize should call it. nullopt when
// the conversion fails.
std::optional<std::string> RenderMarkdown(std::string_view md);

// RenderMarkdown, then the chat policy (web::chat_policy()): the HTML to
// store. When the conversion fails, the source with every "<" written as
// "&lt;", through the same policy.
std::string RenderAndSanitize(std::string_view md);

// Replaces every "[attachment:N]" (N: one or more decimal digits) in the
// HTML text, code blocks included; no sanitising follows. N not above 0 or
// beyond 64 bits leaves the reference as typed, and so does a reference
// inside a tag (an attribute value). An image answer becomes
//   <img src="/api/chat/attachments/N" alt="NAME" width="W" height="H"
//   class="chat-attachment" loading="lazy">
// (width and height only when both are above 0); anything else, no answer
// and no lookup included, a link
//   <a href="/api/chat/attachments/N" class="chat-attachment-link"
//   download>NAME (SIZE)</a>
// labelled with the file name or "attachment N", the size (humanSize) only
// when above 0. File names are escaped with htmlEscAttachment.
std::string RenderAttachmentRefs(std::string_view html, const AttachmentLookup& lookup);

// "&", "<", ">", '"' and "'" as "&amp;", "&lt;", "&gt;", "&#34;" and "&#39;".
std::string htmlEscAttachment(std::string_view s);

// "%d B" below 1024, "%.1f KB" (of 1024) below 1,048,576, "%.1f MB" (of
// 1,048,576) from there on.
std::string humanSize(int64_t bytes);

// The distinct names mentioned in a text, lower-cased (full Unicode), in
// order of first appearance: each white-space separated word, stripped at
// both ends of . , ! ? ; : ( ) [ ] < > " and ', that then starts with "@" and
// has at least one character after it yields that rest.
std::vector<std::string> ExtractMentions(std::string_view md);

}  // namespace mq::chat
