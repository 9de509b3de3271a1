// Operations on a whole set of one owner's messages: the id sets of the
// trash, the spam label and any view, marking a label read or unread,
// emptying the trash, purging messages completely and the seed messages.
//
// Free functions over the process-wide pool, owner first, any thread.
// Removal (EmptyTrash, PurgeMessages) runs in one transaction on one pooled
// connection and changes nothing when any statement fails. Content that a
// removed message stored first but a message that stays still links is
// handed to the lowest remaining linker, so no message loses a part it
// shows (unless that linker already owns a row of the same file name and
// content id, which the unique key keeps from changing hands). Id lists of any length are accepted: they are bound in slices that
// stay below every engine's placeholder limit.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/result.h"

namespace mq::mail {

// The subject marker of the owner's seed messages.
inline constexpr const char* kSeedMarker = "[E2E-AUTO]";

// Ids of the owner's messages linked to the Trash label or any label below
// it, each once; empty (no error) when there is no Trash label or the labels
// cannot be read.
Result<std::vector<int64_t>> GetTrashMessageIDs(const std::string& email);
// Ids of the owner's messages linked to the "spam" label itself; empty (no
// error) when it is missing or cannot be read.
Result<std::vector<int64_t>> GetSpamMessageIDs(const std::string& email);
// Ids of every message of a view that has a flags row: "starred" (starred,
// not archived), "all-mail", or the label with that slug (archived messages
// that carry it included). An unknown label gives an empty list. Engine's
// row order.
Result<std::vector<int64_t>> GetAllMessageIDsByLabel(const std::string& email, const std::string& slug);
// Sets is_read on the owner's flags rows of every message linked to the
// label; "label not found: <slug>" when the label is missing or its read
// fails.
Status MarkAllReadInLabel(const std::string& email, const std::string& slug, bool read);
// Removes every message of the trash and the owner's non-system labels below
// Trash (Trash itself stays); returns the removed message ids.
Result<std::vector<int64_t>> EmptyTrash(const std::string& email);
// Removes the owner's listed messages with their label links, flags,
// mailbox mappings, part links, parts, spam scores and spam learning rows.
// Ids of other owners' messages are left alone. An empty list runs nothing.
Status PurgeMessages(const std::string& email, const std::vector<int64_t>& messageIDs);
// Ids of the owner's messages whose subject begins with kSeedMarker and
// whose sender is the owner, both without regard to letter case.
Result<std::vector<int64_t>> GetE2ESeedMessageIDs(const std::string& email);

}  // namespace mq::mail
