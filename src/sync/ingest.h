// Header ingestion: one message fetched from one IMAP folder (envelope,
// flags, UID, size, internal date; no body) becomes stored rows.
//
// A message is already stored when the owner has a row with its Message-ID,
// or, failing that, a row without Message-ID with the same sender address,
// subject and date. A new message gets its row, flags, the folder's label,
// the trash label inside the trash tree and its folder mapping, then the
// filters (see filtersApplyToMailbox) and the spam scorer see it. A stored
// one gets the folder mapping, the folder's label (the inbox label only
// when the message is not archived, in Archive/Junk, trash or spam, or a
// copy in Sent not addressed to the owner), the fetched subject and sender
// name, and the read/starred/answered/forwarded flags that IMAP adds (never
// clears; draft untouched).
//
// Every statement runs on the executor given: the caller's transaction. The
// caller holds the owner's ingestion lock (see sync.h) from the look-up until
// the transaction commits, so no other run can store the same message.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/result.h"
#include "db/db.h"
#include "imap/client.h"
#include "sync/hooks.h"

namespace mq::sync {

struct IngestResult {
  int64_t id = 0;        // the new message's id; 0 for a message already stored
  bool created = false;  // true when a new message was inserted
};

// A JSON array of {"name","address"} objects in envelope order; "[]" when empty.
std::string addressListJSON(const std::vector<imap::Address>& addresses);

// Ingestion for one folder of one owner; keeps the label ids it looked up.
//
// Two ways to feed it. processMessageHeaders stores one message at once.
// add/flush hold new messages back and write them together: each run of
// new messages becomes multi-row INSERTs per table (messages, flags, link
// rows, mappings), in pieces of a few fixed sizes so the statements stay
// prepared, each piece inside a savepoint, ids taken in fetch order (on MariaDB
// through INSERT ... RETURNING, 10.5 and later; older servers store each
// message in turn), then the filters and the scorer see each message in
// order. Two look-ups per batch tell which messages are stored already; a
// message whose Message-ID an earlier message of the batch has is that
// message, as it would be once the earlier one is stored. A message the
// look-ups cannot settle exactly (a possible match by sender, subject and
// date; a key the engine's collation might match otherwise) and a group
// whose statements fail go through the single look-ups one by one (so a
// failing message still fails alone). The rows, their ids and the logs are
// those of storing each message in turn; only the ids of link rows the hooks
// add come after the group's own link rows. Call flush before
// processMessageHeaders when both are used on one object.
class HeaderIngest {
 public:
  HeaderIngest(std::string email, std::string mailbox, std::shared_ptr<IngestHooks> hooks = GetIngestHooks());
  // `batched`: hold new messages for flush.
  HeaderIngest(std::string email, std::string mailbox, std::shared_ptr<IngestHooks> hooks, bool batched);

  // Stores one message through `ex`. Errors: "insertMessage: ..." and
  // "insertMessageFlags: ..."; every other failure is logged and passed over.
  Result<IngestResult> processMessageHeaders(db::Executor& ex, const imap::Message* msg);

  // What ingestion derives from a message before storing it (addresses as
  // JSON, the date, the look-up keys, the flags).
  struct Fields {
    std::string fromAddress, fromName, replyTo, toJSON, ccJSON;
    std::string key;  // the Message-ID as looked up ("" without one)
    std::optional<Time> date;
    bool dedupable = false;  // sender, subject and date: the dedup look-up applies
    bool read = false, starred = false, answered = false, draft = false, forwarded = false;
  };
  // Reads nothing but `msg`: may run on another thread than the one storing
  // (the one reading the messages from the server).
  Fields fields(const imap::Message& msg) const;

  // Takes one message (stored at once, or held until flush); a message that
  // fails to store is logged ("error processing message uid=...").
  void add(db::Executor& ex, imap::Message&& msg);
  // The same with the message's fields made beforehand by fields().
  void add(db::Executor& ex, imap::Message&& msg, Fields&& f);
  // Writes what add holds, through the same executor; call before the
  // transaction commits. "sync stopped" when `stop` was requested while
  // the hooks ran and messages were left (the caller rolls back, as it
  // would have before the next message).
  Status flush(db::Executor& ex, std::stop_token stop = {});
  size_t pending() const { return pending_.size(); }

 private:
  Result<IngestResult> store(db::Executor& ex, const imap::Message& msg, const Fields& f);
  int64_t find_stored(db::Executor& ex, const imap::Message& msg, const Fields& f);
  Result<IngestResult> store_new(db::Executor& ex, const imap::Message& msg, const Fields& f);
  void store_found(db::Executor& ex, const imap::Message& msg, const Fields& f, int64_t id);
  // store, logging a failure; the row stored or found (0 after a failure).
  int64_t store_logged(db::Executor& ex, const imap::Message& msg, const Fields& f);
  std::optional<std::string> fold(const std::string& key) const;
  Status stored_ids(db::Executor& ex, const std::vector<std::string>& keys,
                    std::unordered_map<std::string, int64_t>& out);
  Status stored_dates_without_id(db::Executor& ex, const std::vector<Time>& dates, std::unordered_set<int64_t>& out);
  Status write_group(db::Executor& ex, const std::vector<imap::Message>& msgs, const std::vector<Fields>& fs,
                     size_t from, size_t to, std::vector<int64_t>& ids);
  void run_hooks(db::Executor& ex, int64_t id, const imap::Message& msg, const Fields& f);
  std::optional<int64_t> label_id(db::Executor& ex, const std::string& slug);
  void stampTrashLabel(db::Executor& ex, int64_t messageID);
  bool inbox_excluded(db::Executor& ex, int64_t id, const std::string& toJSON);

  std::string email_;
  std::string mailbox_;
  std::string slug_;
  bool under_trash_;
  bool filters_apply_;
  bool batched_;
  bool sqlite_;
  bool groups_ = true;  // multi-row writes possible on this engine
  bool returning_checked_ = false;
  std::shared_ptr<IngestHooks> hooks_;
  std::map<std::string, std::optional<int64_t>> labels_;
  std::vector<imap::Message> pending_;
  std::vector<Fields> pending_fields_;  // one per held message
  db::Args group_args_;                 // write_group's arguments
};

// One message, as HeaderIngest does it.
Result<IngestResult> processMessageHeaders(db::Executor& ex, const std::string& email, const std::string& mailbox,
                                           const imap::Message* msg);

}  // namespace mq::sync
