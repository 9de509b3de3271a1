// Stored spam verdicts and the user's own spam / not-spam classifications.
//
// Process-wide pool, owner first, one statement each, any thread. The
// upserts rely on the unique key (owner, message): concurrent writers of one
// message end with one row holding the last write.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/result.h"
#include "db/db.h"
#include "mail/models.h"

namespace mq::mail {

// The reason stored when the user reports a message as spam.
inline constexpr const char* kUserReportReason = "User reported as spam";

// Inserts or replaces score, verdict, reasons (compact JSON array; nullopt
// stores the literal null) and junk flag; computed_at becomes now.
Status UpsertSpamScore(const std::string& email, int64_t messageID, int score, bool isSpam,
                       const std::optional<std::vector<std::string>>& reasons, bool inJunkFolder);
Status UpsertSpamScore(db::Executor& ex, const std::string& email, int64_t messageID, int score, bool isSpam,
                       const std::optional<std::vector<std::string>>& reasons, bool inJunkFolder);
// Score 0, not spam, reasons "[]", not in junk; an existing row keeps
// computed_at.
Status ResetSpamScore(const std::string& email, int64_t messageID);
// The user's spam report: spam, score at least 100, the user-report reason.
// A new row is marked in junk; an existing row keeps its junk flag and
// computed_at.
Status MarkSpamScore(const std::string& email, int64_t messageID);
// Inserts or replaces the classification ("spam"/"ham") and source
// ("user"/"filter"/"heuristic"); created_at stays.
Status AddSpamLearning(const std::string& email, int64_t messageID, const std::string& classification,
                       const std::string& source);
// Whether a classification with source "user" exists.
Result<bool> HasUserClassification(const std::string& email, int64_t messageID);
// The forms taking an executor run on it (a transaction in progress).
Result<bool> HasUserClassification(db::Executor& ex, const std::string& email, int64_t messageID);
// The row; nullopt when absent. NULL reasons read as "".
Result<std::optional<SpamScore>> GetSpamScore(const std::string& email, int64_t messageID);
Result<std::optional<SpamScoreRow>> GetSpamScoreRow(const std::string& email, int64_t messageID);
// The rows of the listed messages that have one, in one query; an empty
// list gives an empty map without a query.
Result<std::map<int64_t, SpamScoreRow>> BatchGetSpamScores(const std::string& email,
                                                           const std::vector<int64_t>& messageIDs);

}  // namespace mq::mail
