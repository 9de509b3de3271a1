/*
 * Takes one job off a queue, carries out its mail operation and writes the outcome back.
 * processOne claims the job and hands it to execute, which loads the account, decrypts its
 * password and picks the IMAP call by the job's op string. A failure comes back as a Status, whose
 * text processOne logs and stores with the job.
 */
#include "sync/outbox.h"

#include <chrono>

#include "accounts/users.h"
#include "core/log.h"
#include "db/switch.h"
#include "sync/imap_ops.h"

namespace mq::sync {

Status execute(const mail::OutboxJob& job, const config::Config& cfg) {
  auto user = accounts::GetUser(job.Email);
  // The lookup has two layers: an error means it failed, an empty optional means no such user.
  // Both must be ruled out before the double dereference below.
  if (!user) return fail(user.error().wrap("get user"));
  if (!user->has_value()) return fail("user not found: " + job.Email);
  auto password = cfg.DecryptPassword((*user)->EncryptedPassword);
  if (!password) return fail(password.error().wrap("decrypt password"));
  const std::string& email = job.Email;
  const std::string& op = job.Op;
  const auto& ids = job.MessageIDs;
  if (op == mail::kOpMoveToTrash) return IMAPMoveToTrash(email, *password, cfg, ids);
  if (op == mail::kOpMoveToArchive) return IMAPMoveToArchive(email, *password, cfg, ids);
  if (op == mail::kOpMoveToJunk) return IMAPMoveToJunk(email, *password, cfg, ids);
  if (op == mail::kOpMoveToInbox) return IMAPMoveToInbox(email, *password, cfg, ids);
  if (op == mail::kOpSetSeen) return imapStoreFlag(email, *password, cfg, ids, job.BoolVal, "\\Seen");
  if (op == mail::kOpSetFlagged) return imapStoreFlag(email, *password, cfg, ids, job.BoolVal, "\\Flagged");
  if (op == mail::kOpEmptyTrash) return IMAPEmptyTrash(email, *password, cfg);
  if (op == mail::kOpPurgeMessages) return IMAPPurgeMessages(email, *password, cfg, ids);
  return fail("unknown op: " + op);
}

void processOne(const config::Config& cfg, Sleeper& sleeper, std::stop_token stop) {
  // Tested before the claim, so a round that finds the flag set takes no job.
  if (db::InMaintenance()) return;
  auto claimed = mail::ClaimNextOutboxJob();
  if (!claimed) {
    log::printf("[outbox] error claiming job: {}", claimed.error().message());
    (void)sleeper.sleep_for(std::chrono::seconds(2), stop);
    return;
  }
  // An empty claim means no job to run. No pause follows here, unlike after a claim error, so
  // pacing is up to the caller.
  if (!*claimed) return;
  const mail::OutboxJob& job = **claimed;
  log::printf("[outbox] processing job #{}: {} for {} ({} messages, bool={})", job.ID, job.Op, job.Email,
              job.MessageIDs.size(), job.BoolVal);
  if (auto r = execute(job, cfg); !r) {
    log::printf("[outbox] job #{} failed: {}", job.ID, r.error().message());
    if (auto m = mail::MarkOutboxFailed(job.ID, r.error().message()); !m) {
      log::printf("[outbox] failed to mark job #{} as failed: {}", job.ID, m.error().message());
    }
    return;
  }
  if (auto m = mail::MarkOutboxDone(job.ID); !m) {
    log::printf("[outbox] failed to mark job #{} as done: {}", job.ID, m.error().message());
  }
  log::printf("[outbox] job #{} completed", job.ID);
}

}  // namespace mq::sync
