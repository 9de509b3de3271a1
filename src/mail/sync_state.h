// Small stores the synchronisation and the page shell lean on: the
// per-folder synchronisation cursor (sync_state), the current INBOX mappings
// and their demotion, the per-user archive-enforcement baseline, saved
// searches, the inbox label id, today's remaining calendar events and the
// clean-up of expired sign-in challenges.
//
// Free functions over the process-wide pool (taken at every call), owner's
// address first. A missing row is an empty result, not an error. List reads
// stop at the first row that cannot be read and return only that error.
//
// The cursor writes also come in a form that runs on a given executor, so
// that ingestion can write its checkpoint in the transaction of the rows it
// covers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"
#include "core/result.h"
#include "core/time.h"
#include "db/db.h"

namespace date {
class time_zone;
}

namespace mq::mail {

// One row of sync_state per (owner, IMAP folder).
struct SyncState {
  std::string Email;
  std::string Mailbox;
  int64_t HighestUID = 0;                    // never lowered by the upserts
  std::optional<int64_t> LowestUnsyncedUID;  // resume point of an unfinished fresh run
  std::optional<int64_t> UIDValidity;        // UIDVALIDITY at the last write
  int64_t HighestModseq = 0;                 // read back; nothing writes it
  std::optional<Time> LastSyncedAt;          // time of the last cursor write
  bool IsIdling = false;                     // the folder's IDLE or polling loop runs
};
// Keys email, mailbox, highest_uid, lowest_unsynced_uid {Int64,Valid},
// uid_validity {Int64,Valid}, highest_modseq, last_synced_at {Time,Valid},
// is_idling.
json::Value ToJSON(const SyncState& s);

// Every cursor row of the owner, in the engine's row order.
Result<std::vector<SyncState>> GetSyncState(const std::string& email);
// The folder's row; nullopt (no error) when absent.
Result<std::optional<SyncState>> GetSyncStateForMailbox(const std::string& email, const std::string& mailbox);
Result<std::optional<SyncState>> GetSyncStateForMailbox(db::Executor& ex, const std::string& email,
                                                        const std::string& mailbox);
// Inserts or updates the row: highest_uid becomes the larger of stored and
// given, uid_validity the given value, last_synced_at now;
// lowest_unsynced_uid is kept (NULL for a new row).
Status UpsertSyncState(const std::string& email, const std::string& mailbox, int64_t highestUID,
                       int64_t uidValidity);
// As UpsertSyncState, and lowest_unsynced_uid becomes the given value
// (NULL when absent).
Status UpsertSyncStateFull(const std::string& email, const std::string& mailbox, int64_t highestUID,
                           std::optional<int64_t> lowestUnsyncedUID, int64_t uidValidity);
Status UpsertSyncStateFull(db::Executor& ex, const std::string& email, const std::string& mailbox,
                           int64_t highestUID, std::optional<int64_t> lowestUnsyncedUID, int64_t uidValidity);
// After the server changed a folder's UIDVALIDITY: the cursor starts again
// (highest_uid 0, lowest_unsynced_uid NULL, the new validity) and every
// mapping of the folder loses its old UID (uid 0, not current) so that no
// old UID can name a message of the new numbering. One transaction.
Status ResetMailboxForNewValidity(const std::string& email, const std::string& mailbox, int64_t uidValidity);
// Sets is_idling on an existing row; no row is created.
Status SetIdling(const std::string& email, const std::string& mailbox, bool idling);

// One current INBOX mapping.
struct MessageMailboxID {
  int64_t MessageID = 0;
  int64_t UID = 0;
};
// The owner's current "INBOX" mappings with a UID above 0.
Result<std::vector<MessageMailboxID>> GetCurrentINBOXMappings(const std::string& email);
// Demotes the owner's current "INBOX" mappings of the listed messages, 500
// ids per statement, without a transaction: the first failing statement ends
// the call and the slices before it stay applied.
Status DemoteMessageIDsFromINBOX(const std::string& email, const std::vector<int64_t>& messageIDs);
inline constexpr size_t kDemoteSliceSize = 500;

// INBOX UIDs the archive enforcement leaves in place, taken once per owner.
struct ArchiveEnforcementSnapshot {
  std::vector<int64_t> ExemptUIDs;  // exempt_uids
  std::string RecordedAt;           // recorded_at: RFC 3339 text
  // uid_validity: the INBOX UIDVALIDITY the UIDs belong to; absent in
  // baselines taken before it was kept (and then not written).
  std::optional<int64_t> UIDValidity;
};
// Stored in app_meta under "archive_enforcement_baseline:" + owner.
Result<std::optional<ArchiveEnforcementSnapshot>> GetArchiveEnforcementBaseline(const std::string& email);
// Inserts or replaces the owner's baseline.
Status SetArchiveEnforcementBaseline(const std::string& email, const ArchiveEnforcementSnapshot& snap);

struct SavedSearch {
  int64_t ID = 0;
  std::string Email;
  std::string Name;
  std::string Query;
};
json::Value ToJSON(const SavedSearch& s);  // id, email, name, query
// The owner's saved searches in creation order.
Result<std::vector<SavedSearch>> GetSavedSearches(const std::string& email);
Result<int64_t> CreateSavedSearch(const std::string& email, const std::string& name, const std::string& query);
// Deletes the search when it belongs to the owner; another id is no error.
Status DeleteSavedSearch(const std::string& email, int64_t id);

// The id of the owner's label with slug "inbox"; nullopt when there is none
// or the read fails.
std::optional<int64_t> InboxLabelID(const std::string& email);

// Events of the calendars the owner owns or that are shared with the owner,
// leaving out calendars switched off in the owner's display settings, that
// start no later than 23:59:59 of now's date (in now's offset) and end no
// earlier than now.
Result<int64_t> CountTodaysUpcomingEvents(const std::string& email, const Time& now);
// The same with the day and its end taken in `zone` (null: as above). On a
// day the zone's clocks change, 23:59:59 has another offset than the morning,
// which the single-offset form above cannot know.
Result<int64_t> CountTodaysUpcomingEvents(const std::string& email, const Time& now, const date::time_zone* zone);

// Deletes sign-in challenges created more than five minutes before `now`.
Status CleanExpiredChallenges(const Time& now);
Status CleanExpiredChallenges();

}  // namespace mq::mail
