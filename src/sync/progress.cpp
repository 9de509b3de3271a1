/*
 * Keeps an in-memory record of each user's latest sync run and turns it into snapshots and JSON.
 * Start creates the record; AddMailbox then adds folder rows, which the other setters update, and
 * Finish closes the run. Snapshot copies a record under the shared lock and computes duration,
 * sums and percentage at that moment, so ToJSON can work on the copy without locking.
 */
#include "sync/progress.h"

#include <date/tz.h>

#include <chrono>
#include <mutex>

#include "core/zone.h"

namespace mq::sync {

namespace {


}  // namespace

json::Value ToJSON(const MailboxSnapshot& m) {
  json::Value v = json::Value::object();
  v["mailbox"] = m.Mailbox;
  v["total"] = m.Total;
  v["synced"] = m.Synced;
  v["phase"] = m.Phase;
  json::put_omitempty(v, "lastError", m.LastError);
  return v;
}

json::Value ToJSON(const UserProgressSnapshot& s, const date::time_zone* zone) {
  if (zone == nullptr) zone = machine_zone();
  json::Value v = json::Value::object();
  v["email"] = s.Email;
  v["active"] = s.Active;
  v["phase"] = s.Phase;
  v["startedAt"] = rfc3339(in_zone(s.StartedAt, zone));
  // Written during an active run too, when it still holds the zero time.
  v["finishedAt"] = rfc3339(in_zone(s.FinishedAt, zone));
  v["durationSec"] = s.DurationSec;
  json::put_omitempty(v, "lastError", s.LastError);
  if (s.Mailboxes.empty()) {
    v["mailboxes"] = nullptr;
  } else {
    json::Value list = json::Value::array();
    for (const auto& m : s.Mailboxes) list.push_back(ToJSON(m));
    v["mailboxes"] = std::move(list);
  }
  v["totalMessages"] = s.TotalMessages;
  v["syncedMessages"] = s.SyncedMessages;
  v["pct"] = s.Pct;
  return v;
}

void ProgressTracker::Start(const std::string& email) {
  std::unique_lock lk(mu_);
  // A fresh record drops the previous run's folders, error and finish time. Snapshot relies on
  // that zero finish time to measure a running sync against the clock.
  UserProgress p;
  p.Active = true;
  p.Phase = "discovery";
  p.StartedAt = clock_->now();
  users_[email] = std::move(p);
}

// Closes the user's run but leaves the folder rows as they are, so a folder can still read
// "syncing" afterwards.
void ProgressTracker::Finish(const std::string& email, const std::optional<std::string>& error) {
  std::unique_lock lk(mu_);
  auto it = users_.find(email);
  if (it == users_.end()) return;
  it->second.Active = false;
  it->second.FinishedAt = clock_->now();
  if (error) {
    it->second.Phase = "error";
    it->second.LastError = *error;
  } else {
    it->second.Phase = "done";
  }
}

bool ProgressTracker::AddMailbox(const std::string& email, const std::string& mailbox, int64_t total) {
  std::unique_lock lk(mu_);
  auto it = users_.find(email);
  if (it == users_.end()) return false;
  auto& u = it->second;
  // Must come before the assignment below, which creates the row. It keeps Order free of
  // duplicates and in step with Mailboxes, so the `at` in Snapshot finds every name.
  if (!u.Mailboxes.contains(mailbox)) u.Order.push_back(mailbox);
  u.Mailboxes[mailbox] = MailboxProgress{mailbox, total, 0, "pending", ""};
  return true;
}

// Takes no lock itself: the caller must hold mu_ exclusively, and keep it while using the pointer.
// Locking here would deadlock, as the setters already hold the mutex.
ProgressTracker::MailboxProgress* ProgressTracker::row(const std::string& email, const std::string& mailbox) {
  auto it = users_.find(email);
  if (it == users_.end()) return nullptr;
  auto m = it->second.Mailboxes.find(mailbox);
  return m == it->second.Mailboxes.end() ? nullptr : &m->second;
}

// Copies the total as it stands now; a later Inc counts on from there, so 10 of 10 becomes 11 of
// 10.
void ProgressTracker::SetSyncedToTotal(const std::string& email, const std::string& mailbox) {
  std::unique_lock lk(mu_);
  if (auto* m = row(email, mailbox)) m->Synced = m->Total;
}

void ProgressTracker::Inc(const std::string& email, const std::string& mailbox) {
  std::unique_lock lk(mu_);
  if (auto* m = row(email, mailbox)) ++m->Synced;
}

void ProgressTracker::SetPhase(const std::string& email, const std::string& mailbox, const std::string& phase) {
  std::unique_lock lk(mu_);
  if (auto* m = row(email, mailbox)) m->Phase = phase;
}

void ProgressTracker::SetUserPhase(const std::string& email, const std::string& phase) {
  std::unique_lock lk(mu_);
  auto it = users_.find(email);
  if (it != users_.end()) it->second.Phase = phase;
}

// Affects the folder row alone: the run stays active, and the user's own phase and error do not
// change.
void ProgressTracker::MailboxError(const std::string& email, const std::string& mailbox, const std::string& error) {
  std::unique_lock lk(mu_);
  if (auto* m = row(email, mailbox)) {
    m->Phase = "error";
    m->LastError = error;
  }
}

std::optional<UserProgressSnapshot> ProgressTracker::Snapshot(const std::string& email) const {
  std::shared_lock lk(mu_);
  auto it = users_.find(email);
  if (it == users_.end()) return std::nullopt;
  const auto& u = it->second;
  UserProgressSnapshot s;
  s.Email = email;
  s.Active = u.Active;
  s.Phase = u.Phase;
  s.StartedAt = u.StartedAt;
  s.FinishedAt = u.FinishedAt;
  s.LastError = u.LastError;
  // An unfinished run is measured up to now, so its duration grows between snapshots; a finished
  // one stays fixed.
  const Time end = u.FinishedAt.is_zero() ? clock_->now() : u.FinishedAt;
  s.DurationSec = std::chrono::duration<double>(end.utc - u.StartedAt.utc).count();
  for (const auto& name : u.Order) {
    const auto& m = u.Mailboxes.at(name);
    s.Mailboxes.push_back(MailboxSnapshot{m.Mailbox, m.Total, m.Synced, m.Phase, m.LastError});
    s.TotalMessages += m.Total;
    s.SyncedMessages += m.Synced;
  }
  // Weighted by messages, not folders: 200 of 200 and 25 of 50 give 225 / 250, or 90. With no
  // messages announced it stays 0, avoiding a division by zero.
  if (s.TotalMessages > 0) s.Pct = double(s.SyncedMessages) / double(s.TotalMessages) * 100;
  // Inc has no upper bound, so 12 of 10 shows as 120 during the run and as 100 once it has ended.
  if (!s.Active && s.Pct > 100) s.Pct = 100;
  return s;
}

bool ProgressTracker::IsActive(const std::string& email) const {
  std::shared_lock lk(mu_);
  auto it = users_.find(email);
  return it != users_.end() && it->second.Active;
}

// Built on first use, which C++ makes thread-safe, and runs on the system clock.
ProgressTracker& Progress() {
  static ProgressTracker tracker;
  return tracker;
}

}  // namespace mq::sync
