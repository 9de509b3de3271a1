// Direct conversations and the rules on user pairs: any user may open a
// direct conversation with any other; the pair is approved automatically
// the first time and stays allowed unless an administrator revokes it.
//
// Free functions over the process-wide pool (db::current(), taken at every
// call); no state, no locks, no transactions, no logging: database errors
// come back unchanged. Every operation on a pair sorts it first (byte-wise,
// the smaller address as user_a), so a pair has at most one "internal" rule
// whichever side asks; only rules of kind "internal" are read or written.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "chat/models.h"
#include "core/result.h"

namespace mq::chat {

// Records that `requester` opened the pair: inserts an "approved" rule
// decided by "auto" now unless the pair has one, then turns a "requested"
// rule of the pair into "approved" by "auto" now. "approved" and "revoked"
// rules stay as they are. Returns the first failing statement's error.
Status RecordChatDMPair(std::string_view first, std::string_view second, std::string_view requester);

// Whether the pair may write to each other: only a "revoked" rule blocks.
struct ChatDMPermission {
  bool Allowed = true;  // true also when the lookup failed
  Status Lookup;  // the lookup's outcome: its error when it failed
};
ChatDMPermission ChatDMAllowed(std::string_view first, std::string_view second);

// Sets the rule's status, decided_by and decided_at (now). The status is
// not checked here.
Status DecideChatDMRule(int64_t ruleID, std::string_view status, std::string_view decidedBy);

// The rules, all or those whose status is exactly `status` (when not
// empty), newest first (created_at, then id, descending).
Result<std::vector<ChatDMRule>> ListChatDMRules(std::string_view status);

// The id of the pair's direct conversation: a "dm" in which both addresses
// have a participant row and which has exactly two participants; without
// one, a new "dm" created by `requester` with both added (kind "human",
// role "member") in one statement. The addresses differ (callers refuse a
// conversation with oneself). Not atomic: a failing participant insert
// leaves the new conversation without members, and two first openings at
// once may create two conversations (either is returned later).
Result<int64_t> EnsureChatDMConversation(std::string_view requester, std::string_view other);

// Users other than `self` whose address or display name contains `query`
// as LIKE patterns do (typed "%" and "_" act as wildcards; the engine's case
// rules apply; an empty query matches everyone), by address ascending, at
// most `limit`. DisplayName falls back to the address. Bots have no users
// row and never appear.
Result<std::vector<ChatDMCandidate>> ListChatDMCandidates(std::string_view self, std::string_view query, int limit);

}  // namespace mq::chat
