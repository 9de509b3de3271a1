#include "web/stored_parts.h"

#include "mail/attachments.h"

namespace mq::web {

namespace {

class Stored final : public InlineParts {
 public:
  Result<std::vector<InlinePart>> GetInlineAttachments(int64_t message_id) const override {
    // Ids and content ids only: the parts' bytes are never read here.
    auto list = mail::GetInlinePartRefs(message_id);
    if (!list) return fail(list.error());
    std::vector<InlinePart> out;
    out.reserve(list->size());
    for (auto& a : *list) out.push_back({a.ID, std::move(a.ContentID)});
    return out;
  }
};

}  // namespace

const InlineParts& StoredInlineParts() {
  static const Stored parts;
  return parts;
}

}  // namespace mq::web
