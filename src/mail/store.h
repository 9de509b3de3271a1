// What the synchronisation records about messages it sees on the IMAP
// server: the message row, its flags, label links and folder mappings, the
// two look-ups that keep one stored message per real message, the folder
// labels and the list of messages newer than a known id.
//
// All functions use the process-wide pool (taken at every call), take the
// owner's address first and touch only that owner's rows. Each is one
// statement (EnsureMailboxLabel up to three, GetNewMessagesSince four) with
// no transaction; they are safe to call from any thread. A missing row is an
// empty result, not an error, unless said otherwise.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/result.h"
#include "core/time.h"
#include "db/db.h"
#include "mail/models.h"

namespace mq::mail {

// Inserts a message row and returns its new id. Empty Message-ID, thread key,
// In-Reply-To, subject, sender address and name and Reply-To are stored as
// NULL; To/Cc JSON as given (empty text as NULL: a JSON column refuses it);
// bcc "[]"; bodies NULL; times to the second. On MariaDB/MySQL the header
// texts are cut to their columns (db/varchar.h), so an over-long header never
// loses the message; SQLite keeps them whole.
Result<int64_t> InsertMessage(const std::string& email, const std::string& messageID, const std::string& threadID,
                              const std::string& inReplyTo, const std::string& subject,
                              const std::string& fromAddress, const std::string& fromName,
                              const std::string& toJSON, const std::string& ccJSON, const std::string& replyTo,
                              std::optional<Time> date, int64_t size, std::optional<Time> internalDate);

// The id of one stored message with that Message-ID (cut as InsertMessage
// cuts it); 0 when none.
Result<int64_t> GetMessageByEmailAndMessageID(const std::string& email, const std::string& messageID);
// The id of one stored message without Message-ID whose sender address,
// subject and date (to the second) are equal; 0 when none.
Result<int64_t> GetMessageByDedupKey(const std::string& email, const std::string& fromAddress,
                                     const std::string& subject, const Time& date);
// The same on `ex` (a transaction sees its own uncommitted rows).
Result<int64_t> GetMessageByDedupKey(db::Executor& ex, const std::string& email, const std::string& fromAddress,
                                     const std::string& subject, const Time& date);

// Inserts the flags row (not archived). A second insert for the same message
// fails with the engine's duplicate-key error (db::is_unique_violation).
Status InsertMessageFlags(const std::string& email, int64_t messageID, bool read, bool starred, bool answered,
                          bool forwarded, bool draft);
// Links the message to the label; an existing link is no error.
Status InsertMessageLabel(const std::string& email, int64_t messageID, int64_t labelID);
// Sets each of the four flags that is true here; never clears one.
Status UpdateMessageFlagsPullForward(const std::string& email, int64_t messageID, bool read, bool starred,
                                     bool answered, bool forwarded);
// Overwrites subject and sender name (the name cut as InsertMessage cuts it).
Status UpdateMessageHeaders(const std::string& email, int64_t messageID, const std::string& subject,
                            const std::string& fromName);

// Maps the message to (folder, uid) as current; an existing mapping of the
// folder takes the uid and becomes current.
Status InsertMessageMailbox(const std::string& email, int64_t messageID, const std::string& mailbox, int64_t uid);
// Makes the folder's mapping current (created with uid 0; a stored uid stays).
Status MarkMailboxMappingCurrent(const std::string& email, int64_t messageID, const std::string& mailbox);
// Demotes every current mapping of the message in another folder.
Status DemoteOtherMailboxMappings(const std::string& email, int64_t messageID, const std::string& mailbox);
// Demotes the folder's mappings with those uids, bound in slices (any
// number of uids, on MariaDB too); an empty list runs nothing.
Status DemoteMailboxMappings(const std::string& email, const std::string& mailbox, const std::vector<int64_t>& uids);
// Whether a current mapping of the message in the folder exists.
Result<bool> IsMessageMailboxCurrent(const std::string& email, int64_t messageID, const std::string& mailbox);
// Whether any mapping, current or not, exists.
Result<bool> IsMessageMailboxMapped(const std::string& email, int64_t messageID, const std::string& mailbox);
// Every mapping of the message, current or not, in the engine's order.
Result<std::vector<MessageMailbox>> GetMessageMailboxes(const std::string& email, int64_t messageID);
// Number of the owner's mappings in the folder, current or not.
Result<int64_t> GetMessageMailboxCount(const std::string& email, const std::string& mailbox);

// The archived flag; false when the message has no flags row.
Result<bool> IsMessageArchived(const std::string& email, int64_t messageID);
Status SetMessageArchived(const std::string& email, int64_t messageID, bool archived);
// Whether the message is linked to the owner's label with that slug.
Result<bool> HasLabel(const std::string& email, int64_t messageID, const std::string& slug);
Result<bool> HasMessageLabel(const std::string& email, int64_t messageID, int64_t labelID);
Status RemoveMessageLabel(const std::string& email, int64_t messageID, int64_t labelID);
Status RemoveAllMessageLabels(const std::string& email, int64_t messageID);

// Makes sure a label exists for an IMAP folder: colour "#6366f1", not
// system, sort order 100, under the label of parentSlug when that exists. An
// existing label with the slug keeps its name, colour and order; it is put
// under the parent only when it has none yet and its name is the folder's.
Status EnsureMailboxLabel(const std::string& email, const std::string& folder, const std::string& slug,
                          const std::string& parentSlug);

// Messages of a view ("starred", "all-mail" or a label slug; "inbox" without
// archived mail) with id > afterID, newest id first, at most `limit`, with
// labels and spam fields (left empty when their reads fail). A slug without
// a label: "label not found: <slug>".
Result<std::vector<MessageListItem>> GetNewMessagesSince(const std::string& email, const std::string& slug,
                                                         int64_t afterID, int limit);

}  // namespace mq::mail
