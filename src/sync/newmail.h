// The new-mail check: INBOX messages above the last UID handled become
// stored rows, live events, phone pushes and stored bodies.
//
// One pass (checkNewMessages), on a connection whose INBOX the caller has
// just selected (read-write), holding the owner's ingestion lock throughout
// (taken here; a pass and a full synchronisation, or two passes of one
// owner on two connections, never ingest at once):
//   1. The last handled UID: the INBOX sync_state row's highest_uid, else
//      users.last_sync_uid, else 0. When the row's UIDVALIDITY differs from
//      the selection's, the stored INBOX UIDs name other messages: the
//      cursor and the folder's mappings are reset first
//      (ResetMailboxForNewValidity) and the pass starts from UID 1, so mail
//      already stored is found again by its Message-ID (mapped, no event)
//      and mail that is new gets its events.
//   2. UID SEARCH last+1:UIDNEXT ("uid search: ..."); nothing found: nothing
//      written, nothing published.
//   3. The first 200 UIDs in the server's order, one UID FETCH of ENVELOPE
//      FLAGS UID INTERNALDATE RFC822.SIZE ("uid fetch: ..."); messages come
//      in the order the responses arrive.
//   4. Each message with an envelope is counted and stored in a transaction
//      of its own; a newly stored one is published (new_message), pushed to
//      both push services when it is unread, not archived, not spam and the
//      owner's notifications are on, and its body is fetched and stored on
//      this connection before the next message.
//   5. The last UID handled is raised (users.last_sync_uid and the INBOX
//      sync_state row, never lowered). It stops before the first message
//      that failed to store, so the next pass tries it again; a UID that
//      failed in 3 passes in a row is passed over with the line
//      "[sync] <email>: giving up on INBOX uid=<uid> after 3 failed stores".
//   6. When a message was counted: labels_changed {"email"}, then
//      sync_progress {"new_count","email"}.
//
// The connection stays on INBOX and logged in.
#pragma once

#include <cstdint>
#include <functional>
#include <stop_token>
#include <string>
#include <vector>

#include "core/result.h"
#include "imap/client.h"

namespace mq::sync {

// The most messages one pass takes.
inline constexpr size_t kNewMailBatch = 200;

struct NewMailPass {
  int counted = 0;       // messages with an envelope taken in the pass (new_count)
  uint32_t searched_to = 0;  // the UIDNEXT the search ran up to
  // Messages were left for another pass (more than kNewMailBatch found).
  bool more = false;
};

// Errors: "uid search: ...", "uid fetch: ...", "sync stopped" when `stop`
// was requested while waiting for the ingestion lock.
Result<NewMailPass> checkNewMessages(const std::string& email, imap::Client& client,
                                     const imap::SelectInfo& status, std::stop_token stop = {});

// What a push of one new message receives: address, subject ("(no subject)"
// when empty), sender (the From name, else its address, else "New message")
// and message id.
using NewMailPusher = std::function<void(const std::string& email, const std::string& subject,
                                         const std::string& sender, int64_t messageID)>;
// Replaces the two push services' NotifyNewMail (tests); an empty list
// restores them. Process-wide, thread-safe.
void SetNewMailPushers(std::vector<NewMailPusher> pushers);

}  // namespace mq::sync
