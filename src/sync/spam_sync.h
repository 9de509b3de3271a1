// Spam scoring of synchronised mail: the verdict of the scorer (spam/scorer.h)
// stored in the message's spam_scores row and turned into labels.
//
// Outcome: from score 50 the spam label goes on and the inbox label off; a
// spam verdict (80 and more) also sets the archived flag. Nothing is queued
// for the IMAP server. Senders the owner allowed (a filter named
// "Allow: <address or part>", or any active filter with a condition
// from equals <address>) are stored with score 0 and an allow reason. A
// message the user classified by hand is never rescored.
//
// Errors are logged ("[sync]") and go no further. Any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>

#include "core/keyed_lock.h"
#include "core/result.h"
#include "db/db.h"
#include "imap/client.h"
#include "sync/filters.h"
#include "sync/hooks.h"

namespace mq::sync {

inline constexpr const char* kAllowFilterReason = "Allow filter (from equals) \u2014 exempt";
// Score from which a message leaves the inbox for the spam label.
inline constexpr int kSpamLabelScore = 50;

// The domain of the owner's address when it has exactly one "@"; else "".
std::string ownDomain(const std::string& email);

// Scores a message that ingestion just stored, from its envelope and flags
// (`msg` may be null: no envelope, no flags), stores the row and applies the
// outcome, all on `ex`.
void scoreSpamDuringSync(db::Executor& ex, const std::string& email, int64_t messageID, const std::string& mailbox,
                         const std::string& fromAddress, const std::string& subject, const imap::Message* msg);

// Scores a stored message again from its complete header block (the bytes up
// to the first blank line) once its body has been fetched, unless the user
// classified it or its sender is allowed. Takes the message's lock (see
// LockMessage) for the whole check-and-write: call it without holding that
// lock.
void rescoreSpamFromRawHeaders(const std::string& email, int64_t messageID, const std::string& mailbox,
                               const std::string& fromAddress, const std::string& subject,
                               const std::string& rawHeaderBlock);

// Whether an active filter of the owner allows the sender; a failing filter
// read allows nobody.
bool senderAllowedByFilter(db::Executor& ex, const std::string& email, const std::string& sender);
bool senderAllowedByFilter(const std::string& email, const std::string& sender);
// The same test on filters loaded beforehand.
bool senderAllowed(const std::vector<LoadedFilter>& filters, const std::string& sender);

// Labels (and the archived flag) after a score; errors are ignored.
void applySpamOutcome(db::Executor& ex, const std::string& email, int64_t messageID, int score, bool isSpam);
void applySpamOutcome(const std::string& email, int64_t messageID, int score, bool isSpam);

// The per-message lock: held while a message's body is stored, while it is
// rescored and while the user's spam classification is written, so that a
// classification is never overwritten by a rescoring running meanwhile.
// Not re-entrant. Empty when `stop` is requested while waiting.
std::optional<KeyedLocks::Guard> LockMessage(const std::string& email, int64_t messageID, std::stop_token stop = {});

// The filters and the spam scorer as ingestion hooks.
class FilterSpamHooks : public IngestHooks {
 public:
  Status ApplyFilters(db::Executor& ex, const std::string& email, int64_t messageID,
                      const FilterMessage& msg) override;
  Status ScoreSpamDuringSync(db::Executor& ex, const std::string& email, int64_t messageID,
                             const std::string& mailbox, const std::string& fromAddress, const std::string& subject,
                             const imap::Message& msg) override;
  // Per folder run: the filters read once, the spam and inbox label ids kept.
  std::shared_ptr<IngestHooks> ForRun(const std::string& email) override;
};

// Installs FilterSpamHooks for every later synchronisation.
void InstallFilterSpamHooks();

}  // namespace mq::sync
