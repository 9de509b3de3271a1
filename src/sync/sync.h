// Full synchronisation of a user's IMAP account into the database, and the
// synchronisation of one folder's message headers.
//
// FullSync: one IMAP connection; system labels; LIST "" "*"; the INBOX
// repairs of reconcile.h (EXAMINE INBOX, reconciliation without catch-up,
// archive enforcement, UNSELECT: nothing another client flagged \Deleted is
// expunged); every selectable folder outside "Shared/" gets a label (under its parent's label
// when that exists) and its headers synchronised; parents are linked in a
// second pass; the inbox labels are repaired at the end. Progress goes to
// the process tracker (progress.h). Failures of single folders are logged
// and recorded there; the run still succeeds.
//
// syncMailbox: STATUS, then from the folder's cursor (sync_state) one of
// three modes: fresh (no cursor, or the server's UIDVALIDITY changed: the
// cursor and the folder's old UIDs are reset first), resumption of an
// interrupted fresh run, or incremental above the highest UID taken.
// Headers are fetched on a reader thread and handed to ingestion through a
// bounded queue. Ingestion writes in transactions of
// `checkpoint_interval` messages (`first_sync_interval` while a folder is
// filled for the first time); each commits together with the cursor
// checkpoint that covers its rows, so a cursor never runs ahead of its
// rows, and a run cut off (stop token, lost connection, failed commit)
// leaves the rows and the cursor of its last commit. A fetch that ends in
// an error (a lost connection, a refusal) commits the rows taken with the
// cursor that covers them and fails the folder with the fetch's error. A
// message that fails to store is logged and skipped alone.
//
// Ingestion lock: runs of ingestion for one address never overlap. FullSync
// takes the user's lock before it connects and holds it to its end;
// everything else that ingests (the new-mail check, the Sent append, an
// INBOX catch-up) takes LockIngestion(email) around its syncMailbox or
// processMessageHeaders calls, which expect the caller to hold it.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "config/config.h"
#include "core/keyed_lock.h"
#include "core/result.h"
#include "core/time.h"
#include "imap/client.h"

namespace mq::sync {

struct SyncOptions {
  // Messages per ingestion transaction (and cursor checkpoint) of an
  // incremental run and of the new messages after a resumption; held new
  // messages are written out at this interval in every mode.
  int checkpoint_interval = 200;
  // Messages per transaction while a folder is filled for the first time (a
  // fresh run, the older messages of a resumption): rounded down to a
  // multiple of checkpoint_interval, never below it. Fewer commits copy the
  // index pages a first sync touches fewer times; a run cut off repeats at
  // most this many messages.
  int first_sync_interval = 5000;
  // Hold each transaction's new messages and write them together (see
  // HeaderIngest); false stores each message as it comes. Same rows and ids.
  bool batched = true;
};

// Connects to cfg.IMAPHost:IMAPPort (implicit TLS when cfg.IMAPTLS,
// verified; plain otherwise; never STARTTLS) and logs in with the address
// and password. Connect time-out 30 s; a read idle for 120 s fails. The
// connect or login error is returned as it is.
Result<std::unique_ptr<imap::Client>> connectIMAP(const std::string& email, const std::string& password,
                                                  const config::Config& cfg);

// The per-user ingestion lock; empty when `stop` was requested while waiting.
std::optional<KeyedLocks::Guard> LockIngestion(const std::string& email, std::stop_token stop = {});

// Errors: "imap connect: ...", "ensure system labels: ...",
// "list mailboxes: ...", "sync stopped" when `stop` ended the run early.
Status FullSync(const std::string& email, const std::string& password, const config::Config& cfg,
                std::stop_token stop = {}, const SyncOptions& options = {});

// Whether an error of FullSync means the mail server could not be reached
// or the connection was lost (kind Unavailable or Timeout): such a run is
// worth starting again; a refused login or certificate is not.
bool ConnectionLost(const Error& e);

// How FullSyncUntilDone starts an interrupted run again.
struct RetryPolicy {
  // Wait before the first new start; doubled after each further failure up
  // to `max_delay`.
  std::chrono::milliseconds first_delay{std::chrono::seconds(30)};
  std::chrono::milliseconds max_delay{std::chrono::minutes(15)};
  std::shared_ptr<Sleeper> sleeper = real_sleeper();
  // Whether the user still wants the mailbox kept in step; empty: a live
  // session (a session record not revoked, younger than its token's life).
  std::function<bool(const std::string& email)> wanted;
};

// FullSync, started again after back-off while it fails with a lost
// connection (ConnectionLost), the user is still wanted and no newer
// FullSyncUntilDone for the address has begun. Each new start resumes from
// the folders' checkpoints. Returns the last run's result ("sync stopped"
// when `stop` ended a wait).
Status FullSyncUntilDone(const std::string& email, const std::string& password, const config::Config& cfg,
                         std::stop_token stop = {}, const SyncOptions& options = {},
                         const RetryPolicy& retry = {});

// Synchronises one folder on a logged-in connection; the caller holds the
// user's ingestion lock. Errors: "status <mailbox>: ...",
// "get sync_state: ...", "select <mailbox>: ...", a failed final cursor
// write, "commit: ..." and "sync stopped".
Status syncMailbox(imap::Client& client, const std::string& email, const std::string& mailbox,
                   std::stop_token stop = {}, const SyncOptions& options = {});

// Compares the server's message count with the stored mappings of the folder
// (current or not) and logs the result; repairs nothing.
Status verifyMailboxCount(imap::Client& client, const std::string& email, const std::string& mailbox);

// Installs the synchronisation behind sign-in and re-authentication
// (FullSyncUntilDone with the default policy).
void InstallAuthHooks();

}  // namespace mq::sync
