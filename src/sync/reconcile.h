// Two repairs that keep the stored INBOX and the server's INBOX in
// agreement, on a connection the caller has logged in and uses for nothing
// else meanwhile:
//
// reconcileINBOXPresence: mail that left the server's INBOX behind the
// app's back (moved or expunged by another client) loses its current INBOX
// mapping (the row and its UID stay) and, through cleanupInboxLabels, its
// inbox label; "labels_changed" {"external_move"} names it.
//
// enforceArchiveOnIMAP: mail still in the server's INBOX whose stored copy
// lost the inbox label (archived here) is moved to the archive mailbox
// (resolveArchiveMailbox), except the UIDs of the baseline taken at the
// first run for the owner (mail already in that state then) and mail
// carrying the spam label; "labels_changed" {"archive_enforced"} names it.
//
// Both do nothing while the owner's move jobs are queued (HasPendingMoveOps),
// and nothing while the INBOX's UIDVALIDITY on the server differs from the
// one its synchronisation cursor holds: the stored UIDs then name other
// messages, and only the folder's synchronisation may reset them. The
// baseline carries the UIDVALIDITY it was taken under and is taken afresh
// under another one; that run moves nothing.
//
// Neither repair expunges anything besides the mail it moves, and neither
// fails its caller: failures are logged ("[sync] <email>: reconcile: ...",
// "... enforce: ...") and the next run tries again.
#pragma once

#include <optional>
#include <string>

#include "imap/client.h"

namespace mq::sync {

// Who holds the owner's ingestion lock while a repair synchronises folders
// (the catch-up): the caller already (a full synchronisation, which holds
// it for its whole run; the lock is not re-entrant), or nobody yet (an IDLE
// cycle or a poll: the catch-up takes LockIngestion itself).
enum class IngestionLock { CallerHolds, TakeIt };

// INBOX must be selected by the caller; `inbox` is that selection's status
// (nullopt: returns 0). With `catchUp` every folder is synchronised after
// the demotion (reconcileCatchUpSync), so moved mail has its new mapping
// and label when this returns. Returns the number of messages repaired; 0
// when there was nothing to do or a step failed.
int reconcileINBOXPresence(const std::string& email, imap::Client& client,
                           const std::optional<imap::SelectInfo>& inbox, bool catchUp,
                           IngestionLock lock = IngestionLock::TakeIt);

// Selects INBOX read-write and files archived mail on the server. When it
// returns without moving anything, INBOX may stay selected read-write: the
// caller leaves it with UNSELECT (never CLOSE, which would expunge mail
// another client flagged \Deleted).
void enforceArchiveOnIMAP(const std::string& email, imap::Client& client,
                          IngestionLock lock = IngestionLock::TakeIt);

// LIST "" "*" and syncMailbox for each selectable folder outside "Shared/",
// in list order; no labels created, no progress run started. Failures are
// logged and the next folder follows.
void reconcileCatchUpSync(const std::string& email, imap::Client& client,
                          IngestionLock lock = IngestionLock::TakeIt);

}  // namespace mq::sync
