// The single-message read, body and header-block storage, and the user's
// operations on messages, one at a time or in bulk. Database only: callers
// queue the matching IMAP job themselves.
//
// Where mail lies: a message is in the inbox when it is linked to the
// owner's "inbox" label and not archived. Archiving sets the flag and drops
// the inbox link; moving to the trash drops the inbox link and adds a
// "trash" link; other labels stay.
//
// Process-wide pool, owner first; every statement changes only the owner's
// rows. The bulk operations run in one transaction each (all or nothing)
// and bind their id lists in slices of detail::kIdSlice, so a list of any
// length works on both engines; an empty list does nothing and succeeds.
// Updates that match nothing succeed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/result.h"
#include "mail/models.h"

namespace mq::mail {

// The owner's message with its flags and spam row (spam read errors are
// ignored); Labels stays empty. nullopt for a missing id or another owner's
// message, or a message without a flags row.
Result<std::optional<Message>> GetMessage(const std::string& email, int64_t messageID);
// Stores both bodies and marks the body fetched.
Status SetMessageBody(const std::string& email, int64_t messageID, const std::string& text,
                      const std::string& html);
// The stored header block; "" when null or when the message is missing.
Result<std::string> GetRawHeaders(const std::string& email, int64_t messageID);
Status SetRawHeaders(const std::string& email, int64_t messageID, const std::string& headers);

Status MarkMessageRead(const std::string& email, int64_t messageID, bool read);
// Sets the starred flag to `starred` (callers pass the negated current state).
Status ToggleMessageStarred(const std::string& email, int64_t messageID, bool starred);
Status ArchiveMessage(const std::string& email, int64_t messageID);
// Moves to the trash. Without a "trash" label nothing changes.
Status DeleteMessage(const std::string& email, int64_t messageID);

Status BulkArchiveMessages(const std::string& email, const std::vector<int64_t>& messageIDs);
// Without a "trash" label nothing changes.
Status BulkDeleteMessages(const std::string& email, const std::vector<int64_t>& messageIDs);
Status BulkMarkRead(const std::string& email, const std::vector<int64_t>& messageIDs, bool read);
// Links only the owner's messages to the label, and only when the label is
// the owner's; existing links stay single.
Status BulkAddLabel(const std::string& email, const std::vector<int64_t>& messageIDs, int64_t labelID);
Status BulkRemoveLabel(const std::string& email, const std::vector<int64_t>& messageIDs, int64_t labelID);

}  // namespace mq::mail
