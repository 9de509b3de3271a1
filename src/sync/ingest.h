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
class HeaderIngest {
 public:
  HeaderIngest(std::string email, std::string mailbox, std::shared_ptr<IngestHooks> hooks = GetIngestHooks());

  // Stores one message through `ex`. Errors: "insertMessage: ..." and
  // "insertMessageFlags: ..."; every other failure is logged and passed over.
  Result<IngestResult> processMessageHeaders(db::Executor& ex, const imap::Message* msg);

 private:
  std::optional<int64_t> label_id(db::Executor& ex, const std::string& slug);
  void stampTrashLabel(db::Executor& ex, int64_t messageID);
  bool inbox_excluded(db::Executor& ex, int64_t id, const std::string& toJSON);

  std::string email_;
  std::string mailbox_;
  std::string slug_;
  bool under_trash_;
  bool filters_apply_;
  std::shared_ptr<IngestHooks> hooks_;
  std::map<std::string, std::optional<int64_t>> labels_;
};

// One message, as HeaderIngest does it.
Result<IngestResult> processMessageHeaders(db::Executor& ex, const std::string& email, const std::string& mailbox,
                                           const imap::Message* msg);

}  // namespace mq::sync
