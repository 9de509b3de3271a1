// The scheduled-send worker's work: one pass over the due scheduled e-mails
// (mail/scheduled.h) and the send of one of them. The loop around it (a
// pass every 10 s, the first 10 s after start, the put-back of abandoned
// claims at start, stop) is the shared queue worker of server/queue_workers.h.
//
// A pass: nothing while the maintenance flag is set (db::InMaintenance);
// otherwise abandoned claims go back to "pending" (RequeueStaleScheduled),
// every due row is claimed, stamped with the clock's now, and the claimed
// rows are sent one after another, earliest first. Before each send the
// row's claim is renewed (RenewScheduledClaim); a row whose claim another
// worker has taken over meanwhile is skipped and left to that worker. A send
// gets kSendLimit for its whole SMTP session, well below the claim timeout,
// so a row being sent is never taken as abandoned. The outcome marks the row
// sent or failed (error text); nothing is retried. Every step is logged with
// the "[scheduler]" tag.
//
// A sent message is filed in the owner's Sent folder by a task of `tasks`
// that owns its copies of the raw message and password; the pass does not
// wait for it and its failure is logged only. No contact is saved.
//
// Threads: a Worker is used by one pass at a time (the queue worker's loop);
// its fields are set before the first pass.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>

#include "config/config.h"
#include "core/result.h"
#include "core/tasks.h"
#include "core/time.h"
#include "mail/scheduled.h"
#include "smtp/sender.h"

namespace mq::scheduler {

// The whole SMTP session of one scheduled send.
inline constexpr std::chrono::minutes kSendLimit{10};

// Files a sent message in the Sent folder; sync::AppendToSent by default.
using SentAppender = std::function<Status(const std::string& email, const std::string& password,
                                          const config::Config& cfg, const std::string& raw)>;

struct Worker {
  const config::Config& cfg;
  smtp::Sender sender;
  std::shared_ptr<Clock> clock;         // system_clock() when null
  TaskRunner* tasks = nullptr;          // auth::DefaultTaskRunner() when null
  SentAppender appendSent;              // sync::AppendToSent when null
  std::chrono::milliseconds sendLimit = kSendLimit;

  // One pass (see the file comment). A pass is not interrupted: once its
  // rows are claimed it sends them all, whatever `stop` says (rows left
  // "sending" by an ended process wait for the claim timeout).
  void processDue(std::stop_token stop = {});

  // Sends one claimed row. Errors:
  //   "get user: <cause>", "user not found: <owner>",
  //   "decrypt password: <cause>",
  //   "decode scheduled attachments: <cause>" (the attachments text),
  //   "decode attachment <file name>: <cause>" (one entry's data),
  //   the SMTP sender's error as it is.
  // Attachments go in stored order with their stored content type; quoted
  // images of the sender's own mail in the HTML body become inline parts,
  // as in a direct send.
  Status send(const mail::ScheduledEmail& e);
};

// The Go-like list form of the log line: "[a b]".
std::string listText(const std::vector<std::string>& list);

}  // namespace mq::scheduler
