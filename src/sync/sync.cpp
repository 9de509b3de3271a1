#include "sync/sync.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "accounts/labels.h"
#include "accounts/sessions.h"
#include "auth/hooks.h"
#include "auth/token.h"
#include "core/log.h"
#include "db/db.h"
#include "mail/store.h"
#include "mail/sync_state.h"
#include "sync/cleanup.h"
#include "sync/conn_cache.h"
#include "sync/idle.h"
#include "sync/ingest.h"
#include "sync/names.h"
#include "sync/progress.h"
#include "sync/reconcile.h"

namespace mq::sync {

namespace {

// Messages the reader may run ahead of ingestion: enough to keep reading
// through a commit of a first fill.
constexpr size_t kQueueSize = 2000;
constexpr int kLogEvery = 200;
// The longest a first fill keeps one transaction open (see the fetch loop).
constexpr std::chrono::milliseconds kFillHoldLimit{1000};

Error stopped_error() { return Error("sync stopped", ErrorKind::Other); }

// A message read from the server, with what ingestion derives from it
// (made on the reader thread).
struct Fetched {
  imap::Message m;
  HeaderIngest::Fields f;
};

// Messages from the reader thread to ingestion; push waits while full. The
// consumer takes everything queued at once, and each side wakes the other
// only when it may be waiting (queue was empty, or full), so a fetch costs
// a few wake-ups per queue-full rather than two per message.
class MessageQueue {
 public:
  // False when the consumer gave up (the message is dropped).
  bool push(Fetched&& m) {
    std::unique_lock lk(mu_);
    not_full_.wait(lk, [&] { return q_.size() < kQueueSize || abandoned_; });
    if (abandoned_) return false;
    q_.push_back(std::move(m));
    if (q_.size() == 1) not_empty_.notify_one();
    return true;
  }
  // Moves every queued message into `out` (emptied first); false once the
  // producer closed the queue and it is empty.
  bool pop_all(std::deque<Fetched>& out) {
    out.clear();
    std::unique_lock lk(mu_);
    not_empty_.wait(lk, [&] { return !q_.empty() || closed_; });
    if (q_.empty()) return false;
    const bool was_full = q_.size() >= kQueueSize;
    out.swap(q_);
    if (was_full) not_full_.notify_one();
    return true;
  }
  void close() {
    std::lock_guard lk(mu_);
    closed_ = true;
    not_empty_.notify_all();
  }
  void abandon() {
    std::lock_guard lk(mu_);
    abandoned_ = true;
    q_.clear();
    not_full_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable not_full_, not_empty_;
  std::deque<Fetched> q_;
  bool closed_ = false;
  bool abandoned_ = false;
};

// One FETCH (by sequence number) or UID FETCH of the header items on a
// reader thread, which also makes each message's fields for `ingest`;
// `each` runs on the calling thread for every message, in the server's
// order. `each` returning an error stops the consumption (the
// rest of the response is read and dropped) and is returned in `consumer`.
struct FetchOutcome {
  Status fetch = ok();     // the FETCH command's own result
  Status consumer = ok();  // the first error of `each`
};

FetchOutcome fetch_into(imap::Client& client, bool by_uid, const HeaderIngest& ingest, const imap::NumSet& set,
                        const std::function<Status(Fetched&)>& each) {
  MessageQueue queue;
  FetchOutcome out;
  std::thread reader([&] {
    auto handler = [&](imap::Message&& m) {
      HeaderIngest::Fields f = ingest.fields(m);
      queue.push(Fetched{std::move(m), std::move(f)});
    };
    out.fetch = by_uid ? client.uid_fetch(set, imap::FetchItems::headers(), handler)
                       : client.fetch(set, imap::FetchItems::headers(), handler);
    queue.close();
  });
  std::deque<Fetched> taken;
  bool failed = false;
  while (!failed && queue.pop_all(taken)) {
    for (auto& m : taken) {
      if (auto s = each(m); !s) {
        out.consumer = s;
        queue.abandon();
        failed = true;
        break;
      }
    }
  }
  reader.join();
  return out;
}

// The open ingestion transaction of a folder run: rows go in batches, each
// committed with the cursor checkpoint that covers it.
class Batch {
 public:
  explicit Batch(std::string email, std::string mailbox) : email_(std::move(email)), mailbox_(std::move(mailbox)) {}

  Result<db::Executor*> executor() {
    if (tx_) return static_cast<db::Executor*>(&*tx_);
    auto pool = db::open_pool();
    if (!pool) return fail(pool.error());
    auto tx = (*pool)->begin();
    if (!tx) return fail(tx.error().wrap("begin"));
    tx_ = std::move(*tx);
    if (db::is_sqlite()) {
      // A first sync touches index pages all over the file. A page cache of
      // 64 MiB keeps them in memory between commits instead of reading them
      // back from the WAL, and a checkpoint every 32 MiB of WAL (not every
      // 4 MiB; 128 MiB while a folder is filled first, see end_fill) copies
      // each page once rather than once per few commits and syncs the files
      // less often. The connection keeps both settings when it goes back to
      // the pool; neither changes what is stored.
      (void)tx_->exec("PRAGMA cache_size = -65536");
      (void)tx_->exec(filling_ ? "PRAGMA wal_autocheckpoint = 32768" : "PRAGMA wal_autocheckpoint = 8192");
    }
    return static_cast<db::Executor*>(&*tx_);
  }

  // Writes the cursor in the open transaction and commits. A failing
  // cursor write is returned in `cursor` (the rows still commit); a failing
  // commit is the result.
  Status commit(int64_t highest, std::optional<int64_t> lowest, int64_t validity, Status* cursor) {
    auto ex = executor();
    if (!ex) return fail(ex.error());
    Status w = mail::UpsertSyncStateFull(**ex, email_, mailbox_, highest, lowest, validity);
    if (cursor) *cursor = w;
    return finish();
  }
  // Commits the rows without touching the cursor.
  Status commit_rows() {
    if (!tx_) return ok();
    return finish();
  }
  void rollback() {
    if (tx_) (void)tx_->rollback();
    tx_.reset();
  }
  // While a folder is filled for the first time its commits let the WAL
  // grow to 128 MiB before it is copied into the database; end_fill copies
  // the rest once and sets the usual bound again (on the connection the
  // pool hands out next, which is the one the fill's commits used unless
  // another task took it meanwhile: a connection left with the larger bound
  // still checkpoints, only later).
  void begin_fill() { filling_ = db::is_sqlite(); }
  void end_fill() {
    if (!filling_) return;
    filling_ = false;
    auto pool = db::open_pool();
    if (!pool) return;
    auto conn = (*pool)->acquire();
    if (!conn) return;
    (void)conn->exec("PRAGMA wal_autocheckpoint = 8192");
    (void)conn->exec("PRAGMA wal_checkpoint(PASSIVE)");
  }

 private:
  Status finish() {
    Status s = tx_->commit();
    tx_.reset();
    if (!s) return fail(s.error().wrap("commit"));
    return ok();
  }
  std::string email_, mailbox_;
  std::optional<db::Tx> tx_;
  bool filling_ = false;
};

std::optional<int64_t> lowest_unsynced(uint32_t lowest_seen) {
  if (lowest_seen < 2) return std::nullopt;
  return int64_t(lowest_seen) - 1;
}

// A folder filled for the first time, from here to the end of the scope.
struct Filling {
  Batch& b;
  explicit Filling(Batch& batch) : b(batch) { b.begin_fill(); }
  ~Filling() { b.end_fill(); }
};

// Sends CLOSE when the folder run ends, whatever the way out.
struct Closer {
  imap::Client& c;
  ~Closer() { (void)c.close(); }
};

class MailboxRun {
 public:
  MailboxRun(imap::Client& c, std::string email, std::string mailbox, std::stop_token stop, const SyncOptions& opts)
      : c_(c),
        email_(std::move(email)),
        mailbox_(std::move(mailbox)),
        stop_(stop),
        interval_(std::max(1, opts.checkpoint_interval)),
        fill_interval_(std::max(interval_, opts.first_sync_interval / interval_ * interval_)),
        ingest_(email_, mailbox_, GetIngestHooks(), opts.batched),
        batch_(email_, mailbox_) {}

  Status freshSync(uint32_t uidNext, uint32_t messages, uint32_t uidValidity);
  Status resumeSync(int64_t highestUID, int64_t lowestUnsyncedUID, uint32_t uidNext, uint32_t uidValidity);
  Status incrementalSync(int64_t highestUID, uint32_t uidNext, uint32_t uidValidity);

 private:
  // Ingests one message in the open batch (taking it over).
  Status ingest(Fetched& x) {
    if (stop_.stop_requested()) return fail(stopped_error());
    auto ex = batch_.executor();
    if (!ex) return fail(ex.error());
    ingest_.add(**ex, std::move(x.m), std::move(x.f));
    Progress().Inc(email_, mailbox_);
    return ok();
  }
  // Writes the messages ingestion holds back; before every commit.
  Status flush() {
    if (ingest_.pending() == 0) return ok();
    auto ex = batch_.executor();
    if (!ex) return fail(ex.error());
    if (auto s = ingest_.flush(**ex, stop_); !s) return fail(stopped_error());
    return ok();
  }
  Status commit(int64_t highest, std::optional<int64_t> lowest, int64_t validity, Status* cursor) {
    if (auto s = flush(); !s) return s;
    return batch_.commit(highest, lowest, validity, cursor);
  }
  Status commit_rows() {
    if (auto s = flush(); !s) return s;
    return batch_.commit_rows();
  }
  Status give_up(const Status& s) {
    batch_.rollback();
    return s;
  }
  // A fetch cut short (a lost connection, a server refusal): `save` commits
  // what was taken with the cursor that covers it, and the folder ends as
  // failed with the fetch's error, so the next run resumes from there.
  Status cut_short(const Status& fetch, const std::function<Status()>& save, int taken) {
    if (auto s = save(); !s)
      log::printf("[sync] {}: {} could not keep the messages taken before the failure: {}", email_, mailbox_,
                  s.error().message());
    log::printf("[sync] {}: {} failed — {} message headers taken before: {}", email_, mailbox_, taken,
                fetch.error().message());
    return fetch;
  }

  imap::Client& c_;
  std::string email_, mailbox_;
  std::stop_token stop_;
  int interval_;       // messages per write-out (and commit outside a first fill)
  int fill_interval_;  // messages per commit while a folder is filled first
  HeaderIngest ingest_;
  Batch batch_;
};

Status MailboxRun::freshSync(uint32_t uidNext, uint32_t messages, uint32_t uidValidity) {
  std::optional<int64_t> opening;
  if (int64_t(uidNext) - 1 > 0) opening = int64_t(uidNext) - 1;
  if (auto s = mail::UpsertSyncStateFull(email_, mailbox_, 0, opening, uidValidity); !s) return s;
  if (auto sel = c_.examine(mailbox_); !sel) return fail(sel.error().wrap("select " + mailbox_));
  Closer closer{c_};
  Filling filling{batch_};
  log::printf("[sync] {}: {} fetching headers for {} messages...", email_, mailbox_, messages);
  Progress().SetPhase(email_, mailbox_, "syncing");

  uint32_t highest = 0, lowest = 0;
  int processed = 0;
  // A fill transaction also ends after a second: other writers of the
  // database (a chat message, a flag change) wait for it, for at most the
  // database's busy time-out.
  auto open_since = std::chrono::steady_clock::now();
  auto out = fetch_into(c_, false, ingest_, imap::NumSet::all(), [&](Fetched& m) -> Status {
    const uint32_t uid = m.m.uid;
    if (auto s = ingest(m); !s) return s;
    highest = std::max(highest, uid);
    if (uid > 0 && (lowest == 0 || uid < lowest)) lowest = uid;
    if (++processed % interval_ != 0) return ok();
    if (processed % fill_interval_ != 0 && std::chrono::steady_clock::now() - open_since < kFillHoldLimit) {
      return flush();
    }
    Status cursor = ok();
    if (auto s = commit(highest, lowest_unsynced(lowest), uidValidity, &cursor); !s) return s;
    open_since = std::chrono::steady_clock::now();
    if (!cursor) log::printf("[sync] {}: {} checkpoint error: {}", email_, mailbox_, cursor.error().message());
    if (processed % kLogEvery == 0)
      log::printf("[sync] {}: {} checkpoint at {}/{} (highest={}, lowest_unsynced={})", email_, mailbox_,
                  processed, messages, highest, lowest_unsynced(lowest).value_or(0));
    return ok();
  });
  if (!out.consumer) return give_up(out.consumer);
  if (!out.fetch) {
    log::printf("[sync] {}: {} Fetch error: {}", email_, mailbox_, out.fetch.error().message());
    // Messages come in ascending order: everything from the lowest UID seen
    // up to the highest is stored, as at a checkpoint.
    return cut_short(out.fetch, [&]() -> Status {
      if (highest == 0) return commit_rows();
      return commit(highest, lowest_unsynced(lowest), uidValidity, nullptr);
    }, processed);
  }
  Progress().SetPhase(email_, mailbox_, "done");
  Progress().SetSyncedToTotal(email_, mailbox_);
  Status cursor = ok();
  if (auto s = commit(highest, std::nullopt, uidValidity, &cursor); !s) return s;
  if (!cursor) return cursor;
  log::printf("[sync] {}: {} complete — synced {} message headers (highest_uid={})", email_, mailbox_, processed,
              highest);
  return ok();
}

Status MailboxRun::resumeSync(int64_t highestUID, int64_t lowestUnsyncedUID, uint32_t uidNext, uint32_t uidValidity) {
  log::printf("[sync] {}: {} phase 1 — filling older messages (UID 1:{})", email_, mailbox_, lowestUnsyncedUID);
  if (auto sel = c_.examine(mailbox_); !sel) return fail(sel.error().wrap("select " + mailbox_));
  Closer closer{c_};

  // Phase 1 takes UIDs 1..lowestUnsyncedUID in ascending order, so what is
  // still missing after a checkpoint lies above the messages taken, not
  // below them: the checkpoints keep the resume point until the phase is
  // over, and an interrupted phase starts again from UID 1.
  uint32_t lowest = 0;
  int filled = 0;
  std::optional<Filling> filling;
  filling.emplace(batch_);
  auto open_since = std::chrono::steady_clock::now();
  auto out = fetch_into(c_, true, ingest_, imap::NumSet::range(1, static_cast<uint32_t>(lowestUnsyncedUID)),
                        [&](Fetched& m) -> Status {
                          const uint32_t uid = m.m.uid;
                          if (auto s = ingest(m); !s) return s;
                          if (uid > 0 && (lowest == 0 || uid < lowest)) lowest = uid;
                          if (++filled % interval_ != 0) return ok();
                          if (filled % fill_interval_ != 0 &&
                              std::chrono::steady_clock::now() - open_since < kFillHoldLimit) {
                            return flush();
                          }
                          {
                            Status cursor = ok();
                            if (auto s = commit(highestUID, lowestUnsyncedUID, uidValidity, &cursor); !s)
                              return s;
                            open_since = std::chrono::steady_clock::now();
                            if (!cursor)
                              log::printf("[sync] {}: {} resume checkpoint error: {}", email_, mailbox_,
                                          cursor.error().message());
                            if (filled % kLogEvery == 0)
                              log::printf("[sync] {}: {} resume checkpoint — {} older messages (lowest_unsynced={})",
                                          email_, mailbox_, filled, lowestUnsyncedUID);
                          }
                          return ok();
                        });
  if (!out.consumer) return give_up(out.consumer);
  if (!out.fetch) {
    log::printf("[sync] {}: {} phase1 UidFetch error: {}", email_, mailbox_, out.fetch.error().message());
    // The cursor keeps the resume point: the phase starts again from UID 1.
    return cut_short(out.fetch, [&] { return commit_rows(); }, filled);
  }
  if (auto s = commit_rows(); !s) return s;
  filling.reset();

  int64_t highest = highestUID;
  if (highestUID < int64_t(uidNext) - 1) {
    log::printf("[sync] {}: {} phase 2 — fetching new messages (UID {}:{})", email_, mailbox_, highestUID + 1,
                uidNext - 1);
    if (auto sel = c_.examine(mailbox_); !sel) return fail(sel.error().wrap("select " + mailbox_ + " (phase2)"));
    int fresh = 0;
    auto out2 = fetch_into(c_, true, ingest_,
                           imap::NumSet::range(static_cast<uint32_t>(highestUID + 1), uidNext - 1),
                           [&](Fetched& m) -> Status {
                             const uint32_t uid = m.m.uid;
                             if (auto s = ingest(m); !s) return s;
                             highest = std::max<int64_t>(highest, uid);
                             // Rows only: the cursor moves at the end of the phase.
                             if (++fresh % interval_ == 0) return commit_rows();
                             return ok();
                           });
    if (!out2.consumer) return give_up(out2.consumer);
    if (!out2.fetch) {
      log::printf("[sync] {}: {} phase2 UidFetch error: {}", email_, mailbox_, out2.fetch.error().message());
      return cut_short(out2.fetch, [&] { return commit_rows(); }, filled + fresh);
    }
    log::printf("[sync] {}: {} phase 2 — {} new messages", email_, mailbox_, fresh);
  }
  Progress().SetPhase(email_, mailbox_, "done");
  Status cursor = ok();
  if (auto s = commit(highest, std::nullopt, uidValidity, &cursor); !s) return s;
  if (!cursor) return cursor;
  log::printf("[sync] {}: {} resume complete — {} older messages filled", email_, mailbox_, filled);
  return ok();
}

Status MailboxRun::incrementalSync(int64_t highestUID, uint32_t uidNext, uint32_t uidValidity) {
  if (highestUID >= int64_t(uidNext) - 1) {
    log::printf("[sync] {}: {} already up to date", email_, mailbox_);
    Progress().SetSyncedToTotal(email_, mailbox_);
    Progress().SetPhase(email_, mailbox_, "done");
    return mail::UpsertSyncStateFull(email_, mailbox_, highestUID, std::nullopt, uidValidity);
  }
  if (auto sel = c_.examine(mailbox_); !sel) return fail(sel.error().wrap("select " + mailbox_));
  Closer closer{c_};
  Progress().SetPhase(email_, mailbox_, "syncing");
  int64_t highest = highestUID;
  int taken = 0;
  auto out = fetch_into(c_, true, ingest_, imap::NumSet::range(static_cast<uint32_t>(highestUID + 1), uidNext - 1),
                        [&](Fetched& m) -> Status {
                          const uint32_t uid = m.m.uid;
                          if (auto s = ingest(m); !s) return s;
                          highest = std::max<int64_t>(highest, uid);
                          if (++taken % interval_ == 0) {
                            Status cursor = ok();
                            if (auto s = commit(highest, std::nullopt, uidValidity, &cursor); !s) return s;
                            if (!cursor)
                              log::printf("[sync] {}: {} checkpoint error: {}", email_, mailbox_,
                                          cursor.error().message());
                            if (taken % kLogEvery == 0)
                              log::printf("[sync] {}: {} incremental checkpoint at {} messages (uid={})", email_,
                                          mailbox_, taken, highest);
                          }
                          return ok();
                        });
  if (!out.consumer) return give_up(out.consumer);
  if (!out.fetch) {
    log::printf("[sync] {}: {} UidFetch error (may be empty range): {}", email_, mailbox_,
                out.fetch.error().message());
    return cut_short(out.fetch, [&]() -> Status {
      if (highest <= highestUID) return commit_rows();
      return commit(highest, std::nullopt, uidValidity, nullptr);
    }, taken);
  }
  Progress().SetPhase(email_, mailbox_, "done");
  Progress().SetSyncedToTotal(email_, mailbox_);
  Status cursor = ok();
  if (auto s = commit(highest, std::nullopt, uidValidity, &cursor); !s) return s;
  if (!cursor) return cursor;
  log::printf("[sync] {}: {} incremental sync done — {} new messages", email_, mailbox_, taken);
  return ok();
}

KeyedLocks& ingestion_locks() {
  static KeyedLocks locks;
  return locks;
}

std::mutex g_retry_mu;
std::map<std::string, uint64_t> g_generations;  // newest FullSyncUntilDone per address

uint64_t begin_generation(const std::string& email) {
  std::lock_guard lk(g_retry_mu);
  return ++g_generations[email];
}
bool superseded(const std::string& email, uint64_t gen) {
  std::lock_guard lk(g_retry_mu);
  return g_generations[email] != gen;
}

bool live_session(const std::string& email) {
  const Time now = auth::Now();
  return accounts::HasLiveSession(email, now.add(-std::chrono::seconds(auth::kWebTokenTTL)),
                                  now.add(-std::chrono::seconds(auth::kAppTokenTTL)));
}

class AuthSyncHooks : public auth::SyncHooks {
 public:
  Status FullSync(const config::Config& cfg, std::string_view email, std::string_view password,
                  std::stop_token stop) override {
    return sync::FullSyncUntilDone(std::string(email), std::string(password), cfg, stop);
  }
  // Called after the stored password changed: connections logged in with
  // the old one go too.
  void StopIdleLoop(std::string_view email, std::chrono::milliseconds wait) override {
    sync::DropConnections(std::string(email));
    sync::stopIdleLoop(std::string(email), wait);
  }
  void SignedOut(std::string_view email) override { sync::DropConnections(std::string(email)); }
};

}  // namespace

Result<std::unique_ptr<imap::Client>> connectIMAP(const std::string& email, const std::string& password,
                                                  const config::Config& cfg) {
  imap::Options o;
  o.host = cfg.IMAPHost;
  o.port = cfg.IMAPPort;
  o.security = cfg.IMAPTLS ? imap::Security::ImplicitTLS : imap::Security::Plain;
  o.connect_timeout = std::chrono::seconds(30);
  o.read_timeout = std::chrono::seconds(120);
  return imap::connect_and_login(o, email, password);
}

std::optional<KeyedLocks::Guard> LockIngestion(const std::string& email, std::stop_token stop) {
  return ingestion_locks().lock(email, stop);
}

Status syncMailbox(imap::Client& client, const std::string& email, const std::string& mailbox,
                   std::stop_token stop, const SyncOptions& options) {
  log::printf("[sync] {}: syncing mailbox {}", email, mailbox);
  auto status = client.status(mailbox);
  if (!status) return fail(status.error().wrap("status " + mailbox));
  const uint32_t messages = status->messages.value_or(0);
  if (messages == 0) {
    log::printf("[sync] {}: {} empty, skipping", email, mailbox);
    Progress().AddMailbox(email, mailbox, 0);
    Progress().SetPhase(email, mailbox, "done");
    return ok();
  }
  uint32_t uidNext = status->uid_next.value_or(0);
  if (uidNext == 0) uidNext = 1;
  const uint32_t uidValidity = status->uid_validity.value_or(0);
  log::printf("[sync] {}: {} has {} messages, uidNext={}, uidValidity={}", email, mailbox, messages, uidNext,
              uidValidity);
  Progress().AddMailbox(email, mailbox, messages);
  Progress().SetUserPhase(email, "syncing");

  auto cursor = mail::GetSyncStateForMailbox(email, mailbox);
  if (!cursor) return fail(cursor.error().wrap("get sync_state"));
  std::optional<mail::SyncState> state = *cursor;
  if (state && state->UIDValidity.value_or(0) != 0 && uidValidity != 0 && *state->UIDValidity != uidValidity) {
    log::printf("[sync] {}: {} UID validity changed ({} -> {}), re-syncing", email, mailbox, *state->UIDValidity,
                uidValidity);
    // The old numbering means nothing now: start the cursor again from 0
    // and take the old UIDs off the folder's mappings, so that later runs
    // do not start above the old highest UID and no old UID names a
    // message of the new numbering.
    if (auto s = mail::ResetMailboxForNewValidity(email, mailbox, uidValidity); !s)
      return fail(s.error().wrap("reset sync_state"));
    state.reset();
  }

  MailboxRun run(client, email, mailbox, stop, options);
  Status result = ok();
  if (state && !state->LowestUnsyncedUID && state->HighestUID > 0) {
    log::printf("[sync] {}: {} incremental sync from UID {}", email, mailbox, state->HighestUID + 1);
    result = run.incrementalSync(state->HighestUID, uidNext, uidValidity);
  } else if (state && state->LowestUnsyncedUID && *state->LowestUnsyncedUID > 0) {
    log::printf("[sync] {}: {} resuming from checkpoint, filling older from UID {}", email, mailbox,
                *state->LowestUnsyncedUID);
    result = run.resumeSync(state->HighestUID, *state->LowestUnsyncedUID, uidNext, uidValidity);
  } else {
    log::printf("[sync] {}: {} fresh sync, fetching every message oldest first", email, mailbox);
    result = run.freshSync(uidNext, messages, uidValidity);
  }
  if (!result) return result;
  if (auto s = verifyMailboxCount(client, email, mailbox); !s)
    log::printf("[sync] {}: {} count verification failed: {}", email, mailbox, s.error().message());
  return ok();
}

Status verifyMailboxCount(imap::Client& client, const std::string& email, const std::string& mailbox) {
  auto status = client.status(mailbox);
  if (!status) return fail(status.error());
  const int64_t imap_count = status->messages.value_or(0);
  if (imap_count <= 0) return ok();
  auto stored = mail::GetMessageMailboxCount(email, mailbox);
  if (!stored) return fail(stored.error());
  if (*stored == imap_count)
    log::printf("[sync] {}: {} count matches IMAP ({})", email, mailbox, imap_count);
  else
    log::printf("[sync] {}: {} count mismatch: IMAP={}, DB={} (diff={})", email, mailbox, imap_count, *stored,
                imap_count - *stored);
  return ok();
}

Status FullSync(const std::string& email, const std::string& password, const config::Config& cfg,
                std::stop_token stop, const SyncOptions& options) {
  // One run per address at a time: a second run waits here and starts its
  // progress record only after the first ended.
  auto lock = LockIngestion(email, stop);
  if (!lock) return fail(stopped_error());
  auto conn = connectIMAP(email, password, cfg);
  if (!conn) return fail(conn.error().wrap("imap connect"));
  imap::Client& c = **conn;

  ProgressTracker& tracker = Progress();
  tracker.Start(email);
  auto finish = [&](Status s) -> Status {
    tracker.Finish(email, s ? std::nullopt : std::optional<std::string>(s.error().message()));
    (void)c.logout();
    return s;
  };
  log::printf("[sync] {}: connected to IMAP", email);

  if (auto s = accounts::EnsureSystemLabels(email); !s) return finish(fail(s.error().wrap("ensure system labels")));
  auto list = c.list("", "*");
  if (!list) return finish(fail(list.error().wrap("list mailboxes")));
  log::printf("[sync] {}: found {} mailboxes", email, list->size());

  for (const auto& box : *list)
    if (box.selectable() && !isSharedMailbox(box.name)) tracker.AddMailbox(email, box.name, 0);
  tracker.SetUserPhase(email, "syncing");

  // The INBOX against the server: mail other clients took out of it, then
  // mail archived here that is still in it. This run holds the ingestion
  // lock, so the repairs must not take it again. UNSELECT, not CLOSE:
  // enforcement may leave INBOX selected read-write, and CLOSE would then
  // expunge what another client only flagged \Deleted.
  if (auto inbox = c.examine("INBOX"); inbox) {
    reconcileINBOXPresence(email, c, *inbox, false, IngestionLock::CallerHolds);
    enforceArchiveOnIMAP(email, c, IngestionLock::CallerHolds);
    if (auto s = c.unselect(); !s)
      log::printf("[sync] {}: leaving INBOX: {}", email, s.error().message());
  }

  // The first folder that failed; the run ends failed with its cause. A
  // lost connection ends the pass at once: every later folder would fail
  // the same way, and the run is started again from the checkpoints.
  std::optional<Error> first_failure;
  int failed = 0;
  for (const auto& box : *list) {
    if (!box.selectable()) continue;
    if (stop.stop_requested()) return finish(fail(stopped_error()));
    if (isSharedMailbox(box.name)) {
      log::printf("[sync] {}: skipping shared mailbox {}", email, box.name);
      continue;
    }
    if (auto s = mail::EnsureMailboxLabel(email, box.name, mailboxSlug(box.name), parentMailboxSlug(box.name)); !s)
      log::printf("[sync] {}: WARN ensureMailboxLabel({}): {}", email, box.name, s.error().message());
    if (auto s = syncMailbox(c, email, box.name, stop, options); !s) {
      if (stop.stop_requested()) return finish(fail(stopped_error()));
      log::printf("[sync] {}: ERROR syncing mailbox {}: {}", email, box.name, s.error().message());
      tracker.MailboxError(email, box.name, s.error().message());
      ++failed;
      if (!first_failure) first_failure = s.error().wrap("mailbox " + box.name);
      if (ConnectionLost(s.error())) {
        log::printf("[sync] {}: connection lost — full sync interrupted", email);
        return finish(fail(first_failure->wrap("sync interrupted")));
      }
    }
  }

  for (const auto& box : *list) {
    if (!box.selectable() || isSharedMailbox(box.name)) continue;
    std::string parent = parentMailboxSlug(box.name);
    if (parent.empty()) continue;
    if (auto s = mail::EnsureMailboxLabel(email, box.name, mailboxSlug(box.name), parent); !s)
      log::printf("[sync] {}: WARN ensureMailboxLabel parent-pass({}): {}", email, box.name, s.error().message());
  }

  tracker.SetUserPhase(email, "cleanup");
  cleanupInboxLabels(email);
  if (first_failure) {
    log::printf("[sync] {}: full sync failed — {} mailbox(es) not synchronised", email, failed);
    return finish(fail(*first_failure));
  }
  log::printf("[sync] {}: full sync complete", email);
  return finish(ok());
}

bool ConnectionLost(const Error& e) { return e.is(ErrorKind::Unavailable) || e.is(ErrorKind::Timeout); }

Status FullSyncUntilDone(const std::string& email, const std::string& password, const config::Config& cfg,
                         std::stop_token stop, const SyncOptions& options, const RetryPolicy& retry) {
  const uint64_t gen = begin_generation(email);
  auto wanted = [&] { return retry.wanted ? retry.wanted(email) : live_session(email); };
  const auto first = std::max(retry.first_delay, std::chrono::milliseconds(0));
  auto delay = first;
  for (;;) {
    Status s = FullSync(email, password, cfg, stop, options);
    if (s || stop.stop_requested() || !ConnectionLost(s.error())) return s;
    if (superseded(email, gen)) return s;
    if (!wanted()) {
      log::printf("[sync] {}: full sync failed ({}) — no live session, not retrying", email, s.error().message());
      return s;
    }
    log::printf("[sync] {}: full sync failed ({}) — retrying in {}", email, s.error().message(),
                format_duration(delay));
    auto sleeper = retry.sleeper ? retry.sleeper : real_sleeper();
    if (!sleeper->sleep_for(delay, stop)) return fail(stopped_error());
    if (superseded(email, gen) || !wanted()) return s;
    delay = std::min(delay * 2, std::max(retry.max_delay, first));
  }
}

void InstallAuthHooks() { auth::SetSyncHooks(std::make_shared<AuthSyncHooks>()); }

}  // namespace mq::sync
