// What header ingestion asks of the mail filters and the spam scorer.
//
// Ingestion writes a batch of messages inside one database transaction
// (see sync.h). Both calls run inside it and receive its executor `ex`:
// every statement they run, reads included, must go through `ex`. Another
// connection would wait for the transaction's write lock on SQLite (and
// would not see the message that was just inserted). They must not commit,
// roll back or keep `ex` after returning. An error is logged by ingestion
// and changes nothing else; the message stays stored.
//
// The defaults do nothing. The filter-and-spam module installs its own
// implementation at start-up with SetIngestHooks; the hooks in force are
// taken once per mailbox synchronisation. Called from several
// synchronisations at once (one per user): implementations are thread-safe.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/result.h"
#include "db/db.h"
#include "imap/client.h"

namespace mq::sync {

// What the filters see of a message at synchronisation time: headers only.
struct FilterMessage {
  std::string FromAddress;
  std::string FromName;
  std::vector<std::string> To;  // the addresses of the To list
  std::string Subject;
  std::string BodyText;  // empty during synchronisation
  std::string BodyHTML;  // empty during synchronisation
  bool HasAttachments = false;
};

class IngestHooks {
 public:
  virtual ~IngestHooks() = default;
  // Runs the owner's filters on a message just stored from `mailbox` (not
  // called for the sent, spam, drafts and trash folders).
  virtual Status ApplyFilters(db::Executor& /*ex*/, const std::string& /*email*/, int64_t /*messageID*/,
                              const FilterMessage& /*msg*/) {
    return ok();
  }
  // Scores a message just stored from any folder.
  virtual Status ScoreSpamDuringSync(db::Executor& /*ex*/, const std::string& /*email*/, int64_t /*messageID*/,
                                     const std::string& /*mailbox*/, const std::string& /*fromAddress*/,
                                     const std::string& /*subject*/, const imap::Message& /*msg*/) {
    return ok();
  }
  // Hooks for one folder run of one owner, asked once when the run starts
  // and used for all its messages (and nothing else), so that what they
  // read once (the owner's filters, label ids) is kept for the run; nullptr
  // (the default) uses these hooks as they are. A run is one transaction
  // chain of one thread holding the owner's ingestion lock.
  virtual std::shared_ptr<IngestHooks> ForRun(const std::string& /*email*/) { return nullptr; }
};

// Installs the hooks (nullptr restores the do-nothing defaults).
void SetIngestHooks(std::shared_ptr<IngestHooks> hooks);
std::shared_ptr<IngestHooks> GetIngestHooks();

}  // namespace mq::sync
