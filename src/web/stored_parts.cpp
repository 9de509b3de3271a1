#include "web/stored_parts.h"

#include "mail/attachments.h"

namespace mq::web {

namespace {

class Stored final : public InlineParts {
 public:
  Result<std::vector<InlinePart>> GetInlineAttachments(int64_t message_id) const override {
    auto list = mail::GetInlineAttachments(message_id);
    if (!list) return fail(list.error());
    std::vector<InlinePart> out;
    out.reserve(list->size());
    for (const auto& a : *list) out.push_back({a.ID, a.ContentID});
    return out;
  }
};

}  // namespace

const InlineParts& StoredInlineParts() {
  static const Stored parts;
  return parts;
}

}  // namespace mq::web
