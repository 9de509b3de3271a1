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
// add/flush hold new messages back and write them together: on SQLite a run
// of new messages becomes one multi-row INSERT per table (messages, flags,
// link rows, mappings) inside a savepoint, ids taken in fetch order, then
// the filters and the scorer see each message in order. A message already
// stored, one without Message-ID, or a group whose statements fail goes
// through processMessageHeaders one by one (so a failing message still fails
// alone). The rows, their ids and the logs are those of storing each
// message in turn; only the ids of link rows the hooks add come after the
// group's own link rows. On MariaDB add stores each message at once. Call
// flush before processMessageHeaders when both are used on one object.
class HeaderIngest {
 public:
  HeaderIngest(std::string email, std::string mailbox, std::shared_ptr<IngestHooks> hooks = GetIngestHooks());
  // `batched`: hold new messages for flush (only honoured on SQLite).
  HeaderIngest(std::string email, std::string mailbox, std::shared_ptr<IngestHooks> hooks, bool batched);

  // Stores one message through `ex`. Errors: "insertMessage: ..." and
  // "insertMessageFlags: ..."; every other failure is logged and passed over.
  Result<IngestResult> processMessageHeaders(db::Executor& ex, const imap::Message* msg);

  // Takes one message (stored at once, or held until flush); a message that
  // fails to store is logged ("error processing message uid=...").
  void add(db::Executor& ex, imap::Message&& msg);
  // Writes what add holds, through the same executor; call before the
  // transaction commits. "sync stopped" when `stop` was requested while
  // the hooks ran and messages were left (the caller rolls back, as it
  // would have before the next message).
  Status flush(db::Executor& ex, std::stop_token stop = {});
  size_t pending() const { return pending_.size(); }

 private:
  struct Fields;
  Fields fields(const imap::Message& msg) const;
  Result<IngestResult> store(db::Executor& ex, const imap::Message& msg, const Fields& f);
  void store_logged(db::Executor& ex, const imap::Message& msg, const Fields& f);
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
  std::shared_ptr<IngestHooks> hooks_;
  std::map<std::string, std::optional<int64_t>> labels_;
  std::vector<imap::Message> pending_;
};

// One message, as HeaderIngest does it.
Result<IngestResult> processMessageHeaders(db::Executor& ex, const std::string& email, const std::string& mailbox,
                                           const imap::Message* msg);

}  // namespace mq::sync
