// Quoted images of a reply or forward: the compose window keeps a quoted
// message's images as this server's /api/attachments/<id> addresses, which a
// recipient cannot open. Before sending, each such reference to an image of
// the sender's own mail becomes an inline part of the outgoing message.
//
// Used by the send endpoint and by the scheduled-send worker (which sends
// stored HTML later, and re-embeds it then).
//
// Threads: any number of calls at once; reads the process-wide pool.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "smtp/message.h"

namespace mq::mailweb {

struct ReembedResult {
  // The rewritten HTML when `parts` is non-empty; otherwise the input as it
  // was.
  std::string html;
  // One inline part per distinct attachment id embedded, in order of first
  // reference: Filename and ContentType of the stored row ("image/png" when
  // it has none), its stored bytes, ContentID "mailquill-quote-<id>-<unix
  // nanos>".
  std::vector<smtp::Attachment> parts;
  // The last reference that could not be embedded, if any:
  //   "attachment <id> not loadable: <cause>"  (no row, or a read error)
  //   "attachment <id> not owned by <email>"   (another mailbox's message)
  // Such a reference stays as it was. Callers that must not send a partly
  // rewritten message check this first.
  std::optional<Error> error;
};

// Replaces every "/api/attachments/<digits>" in `html` whose attachment
// belongs to a message of `email` by "cid:<content id>" (only the path and
// the digits; whatever precedes them in the attribute stays). A repeated id
// reuses its first content id. Text between matches is copied unchanged.
// `unixNanos` gives the time part of the content ids (the system clock when
// empty).
ReembedResult reembedAttachmentImages(const std::string& email, std::string_view html,
                                      const std::function<int64_t()>& unixNanos = {});

}  // namespace mq::mailweb
