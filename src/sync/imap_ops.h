// Changes made on the user's IMAP server after the database has changed:
// moves to the trash, the archive, the junk folder and the inbox, a flag
// added or removed, the trash emptied, seeded test mail purged, and a sent
// message filed in the Sent folder.
//
// Every operation opens its own connection (connectIMAP), signs in with the
// owner's address and password and logs out on every way out; a connect or
// sign-in failure is "imap connect: <cause>". The move, flag and purge
// operations take message ids of the owner's rows and look their UIDs up in
// the mailbox mappings (current or not); with an empty id list they return
// at once without connecting. The operations share no state and may run on
// any thread, each on its own connection.
//
// Only mail the operation moves or purges is removed from a mailbox: a
// mailbox is left with UNSELECT (never CLOSE, which would also remove what
// another client flagged \Deleted), and the expunges after a copy and in the
// purge name their own UIDs (UID EXPUNGE) when the server offers UIDPLUS.
// Emptying the trash removes everything in it.
//
// Failures inside a mailbox are logged ("[sync] ...") and the operation goes
// on, except where a function below says it returns them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "core/result.h"
#include "imap/client.h"

namespace mq::sync {

// Moves every mapped UID of the messages to "Trash" (taken literally, never
// created), "Trash" itself included. A failed mailbox is logged; the call
// fails only when it cannot connect.
Status IMAPMoveToTrash(const std::string& email, const std::string& password, const config::Config& cfg,
                       const std::vector<int64_t>& messageIDs);
// Moves to resolveArchiveMailbox's folder, skipping that folder itself. None
// available: logged, nothing moved, success. The first mailbox whose move
// fails ends the call with "move <source> -> <dest>: <cause>".
Status IMAPMoveToArchive(const std::string& email, const std::string& password, const config::Config& cfg,
                         const std::vector<int64_t>& messageIDs);
// Moves to the first of "Junk", "Spam", "INBOX.Junk", "INBOX.Spam" that
// exists, else to a created "Junk" (a refused CREATE: logged, nothing moved).
// Failed mailboxes are logged.
Status IMAPMoveToJunk(const std::string& email, const std::string& password, const config::Config& cfg,
                      const std::vector<int64_t>& messageIDs);
// Moves to "INBOX", skipping "inbox" in any letter case. Failed mailboxes
// are logged.
Status IMAPMoveToInbox(const std::string& email, const std::string& password, const config::Config& cfg,
                       const std::vector<int64_t>& messageIDs);

// Adds (add) or removes the flag ("\\Seen", "\\Flagged") on every mapped UID
// above 0. A mailbox that cannot be selected, or whose store fails, is
// logged and the next one follows.
Status imapStoreFlag(const std::string& email, const std::string& password, const config::Config& cfg,
                     const std::vector<int64_t>& messageIDs, bool add, const std::string& flag);

// Deletes the sub-folders of the trash root (deepest first) and empties the
// root, which stays. The root is the selectable "Trash", else the first
// selectable "Deleted", else the first selectable "Deleted Items" or
// "Deleted Messages" (either in any letter case); sub-folders are those
// whose name begins with the root's name and "/". No root: success.
// Errors: "list mailboxes: ...", "expunge trash root: ...".
Status IMAPEmptyTrash(const std::string& email, const std::string& password, const config::Config& cfg);

// Removes the messages from the server (their mapped UIDs, and in INBOX,
// Sent, Junk, Spam, Trash and Archive every message whose Subject holds
// "[E2E-AUTO]" and whose From holds the owner's address), then deletes their
// rows (PurgeMessages), also when IMAP steps failed after the sign-in.
Status IMAPPurgeMessages(const std::string& email, const std::string& password, const config::Config& cfg,
                         const std::vector<int64_t>& messageIDs);

// Files the sent message in the Sent folder (findSentFolder) with \Seen and
// the current time, then synchronises that folder under the owner's
// ingestion lock, so the message is stored and mapped when this returns (a
// failed synchronisation is logged). No Sent folder: logged, success.
// Error: "imap append to <folder>: ...".
Status AppendToSent(const std::string& email, const std::string& password, const config::Config& cfg,
                    std::string_view raw);

// The shared move step on an open connection: moves the UIDs from `source`
// to `dest`, checks that none is left in the source, then marks the source
// mappings of these UIDs not current. An empty list does nothing. Errors:
// "select <source>: ...", "parse uid set: ..." (a UID of 0), "move failed:
// ..., copy fallback also failed: ...", "store deleted after copy: ...",
// "expunge after copy: ...", "verify move <source> -> <dest>: ...", and
// "move <source> -> <dest>: <n> UID(s) still present in source after move
// (stale UIDs?): [a b]" (mappings untouched). The source is left unselected.
Status imapMoveUIDs(imap::Client& client, const std::string& email, const std::string& source,
                    const std::string& dest, const std::vector<uint32_t>& uids);

// The UIDs of the list still in `mailbox`, which must be selected; error
// "uid search <mailbox>: ...".
Result<std::vector<uint32_t>> survivingUIDs(imap::Client& client, const std::string& mailbox,
                                            const std::vector<uint32_t>& uids);

// "Archive" or "Archives", whichever answers STATUS first, else a created
// "Archive"; "" when neither exists and CREATE fails (logged).
std::string resolveArchiveMailbox(imap::Client& client, const std::string& email);

// The first listed mailbox carrying "\\Sent" or named "Sent", "Sent Items"
// or "Sent Messages" in any letter case; "" when there is none.
std::string pickSentFolder(const std::vector<imap::MailboxInfo>& listed);
// LIST "" "*" (an error counts as what was listed) and pickSentFolder.
std::string findSentFolder(imap::Client& client);

// The trash root and its sub-folders of a listing as IMAPEmptyTrash picks
// them; sub-folders in listing order.
struct TrashLayout {
  std::string root;  // "" when there is none
  std::vector<std::string> subfolders;
};
TrashLayout pickTrashLayout(const std::vector<imap::MailboxInfo>& listed);

// Empties one mailbox: STATUS, and when it holds messages SELECT, STORE
// 1:* FLAGS.SILENT (\Deleted), EXPUNGE. Errors: "status <m>: ...",
// "select <m>: ...", "store deleted flag: ...", "expunge: ...".
Status expungeMailboxContents(imap::Client& client, const std::string& mailbox);
// expungeMailboxContents (a failure is logged) and DELETE; error
// "delete mailbox: ...".
Status expungeAndDeleteMailbox(imap::Client& client, const std::string& mailbox);

}  // namespace mq::sync
