// The database side of the user's spam and not-spam feedback on one
// message: labels, flags, the classification and the stored verdict. The
// sender filters, the IMAP jobs and the folder mappings are the caller's.
//
// Process-wide pool, owner first; callers pass the owner's own message (read
// with GetMessage first). Each
// step is its own statement (no transaction): every step runs even when an
// earlier one failed, and the first error is returned. Label and flag writes
// go through the message functions, so the SQLite list layout and its
// per-label counters stay exact. Callers that must not race a rescoring hold
// the message's lock around the call.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/result.h"

namespace mq::mail {

// The owner's "spam" and "inbox" labels (nullopt where the owner has none),
// looked up once for several messages. A failing look-up counts as none.
struct FeedbackLabels {
  std::optional<int64_t> Spam;
  std::optional<int64_t> Inbox;
};
FeedbackLabels LookupFeedbackLabels(const std::string& email);

// Spam: the spam label on, the inbox label off, read, archived, the user's
// "spam" classification and the pinned score (MarkSpamScore).
Status FileAsSpam(const std::string& email, int64_t messageID, const FeedbackLabels& labels);

// Not spam: the user's "ham" classification, the score reset
// (ResetSpamScore), the spam label off, the inbox label on and the archived
// flag cleared. The read flag stays.
Status FileAsNotSpam(const std::string& email, int64_t messageID, const FeedbackLabels& labels);

}  // namespace mq::mail
