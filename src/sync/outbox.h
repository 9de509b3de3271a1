// The IMAP job worker's round: takes one due job of the IMAP job queue
// (mail/jobs.h), signs in as its owner with the stored password, runs the
// operation its op names (imap_ops.h) and records the outcome, so that a
// failed job is retried by the queue's back-off.
//
// One round runs one job at most; rounds of one process never overlap (the
// queue worker's loop calls them one after another). A job has no time
// limit: a round ends when its IMAP operation ends, whatever `stop` says.
#pragma once

#include <stop_token>

#include "config/config.h"
#include "core/result.h"
#include "core/time.h"
#include "mail/jobs.h"

namespace mq::sync {

// One round: nothing while the maintenance flag is set; otherwise claims the
// next due job. A failed claim is logged ("[outbox] error claiming job: ...")
// and followed by a 2-second pause through `sleeper`, cut short by `stop`.
// The job's outcome marks it done or failed (the error text); every step is
// logged with the "[outbox]" tag.
void processOne(const config::Config& cfg, Sleeper& sleeper, std::stop_token stop = {});

// Runs one claimed job: loads its owner ("get user: ...", "user not found:
// <email>"), decrypts the stored IMAP password ("decrypt password: ..."),
// then the operation of its op, names compared exactly: move_to_trash,
// move_to_archive, move_to_junk, move_to_inbox, set_seen (\Seen, BoolVal
// adds), set_flagged (\Flagged), empty_trash, purge_messages. Any other op:
// "unknown op: <op>".
Status execute(const mail::OutboxJob& job, const config::Config& cfg);

}  // namespace mq::sync
