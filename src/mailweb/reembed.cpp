// Quoted attachment images turned into inline parts.
#include "mailweb/reembed.h"

#include <fmt/format.h>

#include <chrono>
#include <map>

#include "mail/attachments.h"
#include "mail/messages.h"

namespace mq::mailweb {

namespace reembed_detail {

constexpr std::string_view kAttachmentPath = "/api/attachments/";

bool is_digit(char c) { return c >= '0' && c <= '9'; }

int64_t system_unix_nanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The decimal id of a digit run; nullopt past the 64-bit range.
std::optional<int64_t> parse_id(std::string_view digits) {
  int64_t v = 0;
  for (char c : digits) {
    int d = c - '0';
    // Tests before multiplying, so v never overflows. With v = 922337203685477580 the digit 7
    // still fits, since (INT64_MAX - 7) / 10 equals v; for the digit 8 the quotient is one less
    // and the id is refused.
    if (v > (INT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

}  // namespace reembed_detail

// One pass from left to right. Every match first flushes the text before it, then adds either a
// cid reference or the match itself.
ReembedResult reembedAttachmentImages(const std::string& email, std::string_view html,
                                      const std::function<int64_t()>& unixNanos) {
  namespace d = reembed_detail;
  ReembedResult out;
  std::string rewritten;
  std::map<int64_t, std::string> cids;  // id -> content id given in this call
  size_t copied = 0;                    // html[0, copied) is in `rewritten`
  size_t pos = 0;
  while ((pos = html.find(d::kAttachmentPath, pos)) != std::string_view::npos) {
    size_t digits = pos + d::kAttachmentPath.size();
    size_t end = digits;
    while (end < html.size() && d::is_digit(html[end])) ++end;
    if (end == digits) {  // the path without an id: not a match
      // Nothing is appended and `copied` stays put, so this text goes out with the next flush.
      pos = digits;
      continue;
    }
    std::string_view number = html.substr(digits, end - digits);
    const std::string_view match = html.substr(pos, end - pos);
    // From here the match counts as consumed, so each branch below must append exactly one
    // replacement or the text is lost.
    rewritten.append(html.substr(copied, pos - copied));
    copied = end;
    pos = end;

    auto id = d::parse_id(number);
    if (!id) {
      out.error = Error(fmt::format("attachment {} not loadable: id out of range", number));
      rewritten.append(match);
      continue;
    }
    // Only embedded ids are remembered; a repeated id that failed is looked up again.
    if (auto it = cids.find(*id); it != cids.end()) {
      rewritten.append("cid:").append(it->second);
      continue;
    }
    auto att = mail::GetAttachmentContent(*id);
    if (!att) {
      out.error = Error(fmt::format("attachment {} not loadable: {}", *id, att.error().message()));
      rewritten.append(match);
      continue;
    }
    // The attachment was read by id alone, so its message must be found in this mailbox before a
    // part is made. A read error here is also reported as not owned.
    auto owner = mail::GetMessage(email, att->MessageID);
    if (!owner || !owner->has_value()) {
      out.error = Error(fmt::format("attachment {} not owned by {}", *id, email));
      rewritten.append(match);
      continue;
    }
    const int64_t nanos = unixNanos ? unixNanos() : d::system_unix_nanos();
    std::string cid = fmt::format("mailquill-quote-{}-{}", *id, nanos);
    smtp::Attachment part;
    part.Filename = att->Filename;
    part.ContentType = att->ContentType.empty() ? "image/png" : att->ContentType;
    part.Content = smtp::ContentOf(std::move(att->Content));
    part.ContentID = cid;
    out.parts.push_back(std::move(part));
    rewritten.append("cid:").append(cid);
    // Moves cid away, so it has to follow the last use.
    cids.emplace(*id, std::move(cid));
  }
  // Without parts the input is returned directly; `rewritten` still lacks the text after the last
  // match.
  if (out.parts.empty()) {
    out.html = std::string(html);
  } else {
    rewritten.append(html.substr(copied));
    out.html = std::move(rewritten);
  }
  return out;
}

}  // namespace mq::mailweb
