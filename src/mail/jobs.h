// The durable queue of IMAP jobs (table imap_outbox).
//
// A user's action changes the database at once and leaves the matching change
// on the IMAP server to a job here. Web handlers and filter actions enqueue;
// the IMAP job worker claims one job at a time, performs it and records the
// outcome; the synchronisation asks whether moves are still outstanding.
//
// Stored data that later code reads back (the one-time migration that
// rebuilds mailbox mappings replays finished move jobs): the op names below
// and the id list, a compact JSON array of decimal ids in the caller's order
// ("[3,1,2]"), or the JSON literal null when there is no list.
//
// Process-wide pool, any thread. On MariaDB/MySQL the claim locks its row
// (FOR UPDATE), so several server processes on one database never take the
// same job; on SQLite the claim's write transaction serialises claimers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "core/time.h"

namespace mq::mail {

// Operation names (column op, at most 32 characters).
inline constexpr const char* kOpSetSeen = "set_seen";
inline constexpr const char* kOpSetFlagged = "set_flagged";
inline constexpr const char* kOpMoveToTrash = "move_to_trash";
inline constexpr const char* kOpMoveToArchive = "move_to_archive";
inline constexpr const char* kOpMoveToJunk = "move_to_junk";
inline constexpr const char* kOpMoveToInbox = "move_to_inbox";
inline constexpr const char* kOpEmptyTrash = "empty_trash";
inline constexpr const char* kOpPurgeMessages = "purge_messages";

// Job states (column status).
inline constexpr const char* kJobPending = "pending";
inline constexpr const char* kJobProcessing = "processing";
inline constexpr const char* kJobDone = "done";
inline constexpr const char* kJobFailed = "failed";

// A failed job is retried until it has failed this many times.
inline constexpr int kMaxJobRetries = 5;

// One job. No JSON form. A claimed job carries ID, Email, Op, MessageIDs,
// BoolVal and Retries; the other fields are for readers of whole rows.
struct OutboxJob {
  int64_t ID = 0;
  std::string Email;
  std::string Op;
  std::vector<int64_t> MessageIDs;  // an absent list reads as empty
  bool BoolVal = false;
  std::string Status;
  int Retries = 0;
  std::string Error;
  Time CreatedAt;
  std::optional<Time> StartedAt;
  std::optional<Time> DoneAt;
};

// The stored form of an id list: "[1,2,3]", or "null" for nullopt.
std::string EncodeMessageIDs(const std::optional<std::vector<int64_t>>& ids);
// Reads a stored id list: an array of integers, or null (an empty list).
// Anything else is an error "json: ...".
Result<std::vector<int64_t>> DecodeMessageIDs(std::string_view text);

// Inserts a "pending" job (retries 0, created now). nullopt stores the JSON
// literal null (empty_trash has no list).
Status EnqueueOutbox(const std::string& email, const std::string& op,
                     const std::optional<std::vector<int64_t>>& messageIDs, bool boolVal);

// Claims the oldest eligible job of any owner, in one write transaction:
// a "pending" job, or a "failed" one with fewer than five failures whose
// back-off has passed (whole seconds since started_at at least
// min(5 * 2^retries, 300): 10, 20, 40, 80 s after failures 1 to 4). A failed
// job without started_at is never claimed. The job becomes "processing" with
// started_at now. nullopt when nothing is eligible. An id list that does not
// decode ends the claim with "unmarshal message_ids: ..." after the commit
// (the row stays "processing"); statement errors roll the claim back.
Result<std::optional<OutboxJob>> ClaimNextOutboxJob();

// "done", done_at now, error NULL. A missing id is no error.
Status MarkOutboxDone(int64_t id);
// "failed", error set, retries + 1; started_at keeps the failed attempt's
// time (the back-off counts from it). A missing id is no error.
Status MarkOutboxFailed(int64_t id, const std::string& errorText);

// Every "processing" job of every owner back to "pending", retries kept.
// Only at worker start, before the first claim: it also resets jobs that
// another process is working on. Returns the number of rows changed.
Result<int64_t> RequeueOrphanedJobs();

// Deletes "done" jobs finished more than `days` days ago; failed jobs stay.
// Returns the number of rows deleted.
Result<int64_t> CleanupOldOutboxJobs(int days);

// True while the owner has a move job (to archive, trash, junk or inbox)
// that is "pending", "processing" or "failed" with fewer than five failures.
// A failed count also answers true, so that callers wait rather than act on
// a stale state.
bool HasPendingMoveOps(const std::string& email);

}  // namespace mq::mail
