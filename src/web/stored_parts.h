// The content-id rewriting's view of the stored message parts.
#pragma once

#include "web/links.h"

namespace mq::web {

// Every part linked to a message, read from the attachment data of the
// process-wide database (mail::GetInlineAttachments). Stateless; one shared
// instance serves every thread. Give it to TemplateFuncs::Deps::parts.
const InlineParts& StoredInlineParts();

}  // namespace mq::web
