// Progress of the latest full synchronisation of each user in this process,
// for the administrator's sync-progress view and resync guard. Memory only;
// a user's record is replaced by each new run and kept after it ends.
//
// Every operation takes the user's address (and the folder name); one on a
// user without a record, or a folder without a row, does nothing.
// Thread-safe: writers take the write lock, Snapshot and IsActive the read
// lock.
#pragma once

#include <date/tz.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/time.h"

namespace mq::sync {

struct MailboxSnapshot {
  std::string Mailbox;
  int64_t Total = 0;
  int64_t Synced = 0;
  std::string Phase;  // "pending", "syncing", "done", "error"
  std::string LastError;
};

struct UserProgressSnapshot {
  std::string Email;
  bool Active = false;
  std::string Phase;  // "discovery", "syncing", "cleanup", "done", "error"
  Time StartedAt;
  Time FinishedAt;  // the zero time while active
  double DurationSec = 0;
  std::string LastError;
  std::vector<MailboxSnapshot> Mailboxes;  // announcement order
  int64_t TotalMessages = 0;
  int64_t SyncedMessages = 0;
  double Pct = 0;
};

// Keys email, active, phase, startedAt, finishedAt, durationSec, lastError
// (left out when empty), mailboxes (null when none), totalMessages,
// syncedMessages, pct. Times in `zone` (nullptr: the server's local zone)
// with its offset.
json::Value ToJSON(const UserProgressSnapshot& s, const date::time_zone* zone = nullptr);
json::Value ToJSON(const MailboxSnapshot& m);

class ProgressTracker {
 public:
  explicit ProgressTracker(std::shared_ptr<Clock> clock = system_clock()) : clock_(std::move(clock)) {}

  void Start(const std::string& email);
  // Ends the run: phase "done", or "error" with the error's text.
  void Finish(const std::string& email, const std::optional<std::string>& error);
  // (Re)announces a folder: a fresh row (total, 0 synced, "pending"); the
  // name keeps its first place in the order. False when the user has no record.
  bool AddMailbox(const std::string& email, const std::string& mailbox, int64_t total);
  void SetSyncedToTotal(const std::string& email, const std::string& mailbox);
  void Inc(const std::string& email, const std::string& mailbox);
  void SetPhase(const std::string& email, const std::string& mailbox, const std::string& phase);
  void SetUserPhase(const std::string& email, const std::string& phase);
  void MailboxError(const std::string& email, const std::string& mailbox, const std::string& error);

  std::optional<UserProgressSnapshot> Snapshot(const std::string& email) const;
  bool IsActive(const std::string& email) const;

 private:
  struct MailboxProgress {
    std::string Mailbox;
    int64_t Total = 0;
    int64_t Synced = 0;
    std::string Phase;
    std::string LastError;
  };
  struct UserProgress {
    bool Active = false;
    std::string Phase;
    Time StartedAt;
    Time FinishedAt;
    std::string LastError;
    std::map<std::string, MailboxProgress> Mailboxes;
    std::vector<std::string> Order;
  };
  MailboxProgress* row(const std::string& email, const std::string& mailbox);

  std::shared_ptr<Clock> clock_;
  mutable std::shared_mutex mu_;
  std::map<std::string, UserProgress> users_;
};

// The one tracker of the process.
ProgressTracker& Progress();

}  // namespace mq::sync
