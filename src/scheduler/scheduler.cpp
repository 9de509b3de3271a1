/*
 * Claims due scheduled mails and sends them one after another. processDue claims the rows under a
 * single timestamp and hands that stamp back when it renews each claim just before the send. send
 * turns a stored row into an SMTP message, and the Status it returns decides whether the row is
 * marked sent or failed. The copy for the Sent folder is filed by a background task started after
 * the SMTP step, so its outcome cannot change that mark.
 */
#include "scheduler/scheduler.h"

#include <fmt/format.h>

#include <utility>
#include <vector>

#include "accounts/users.h"
#include "auth/hooks.h"
#include "core/crypto.h"
#include "core/log.h"
#include "core/text.h"
#include "db/switch.h"
#include "mailweb/reembed.h"
#include "sync/imap_ops.h"

namespace mq::scheduler {

// An empty list gives "[]". Entries are not quoted, so an entry holding a space looks like two.
std::string listText(const std::vector<std::string>& list) {
  std::string out = "[";
  for (size_t i = 0; i < list.size(); ++i) {
    if (i) out += ' ';
    out += list[i];
  }
  out += ']';
  return out;
}

// Owner, password and attachments are all resolved before the SMTP session starts, so an error in
// the stored data leaves nothing sent.
Status Worker::send(const mail::ScheduledEmail& e) {
  auto user = accounts::GetUser(e.Email);
  if (!user) return fail(user.error().wrap("get user"));
  // The lookup worked but found no user; the check above covers a lookup that failed.
  if (!user->has_value()) return fail("user not found: " + e.Email);
  auto password = cfg.DecryptPassword((*user)->EncryptedPassword);
  if (!password) return fail(password.error().wrap("decrypt password"));

  smtp::OutgoingMessage msg;
  msg.From = e.Email;
  msg.Username = e.Email;
  msg.To = e.To;
  msg.Cc = e.Cc;
  msg.Bcc = e.Bcc;
  msg.Subject = e.Subject;
  msg.BodyText = e.BodyText;
  msg.BodyHTML = e.BodyHTML;
  msg.Password = *password;

  if (!e.AttachmentsJSON.empty()) {
    auto list = mail::DecodeScheduledAttachments(e.AttachmentsJSON);
    if (!list) return fail(list.error().wrap("decode scheduled attachments"));
    msg.Attachments.reserve(list->size());
    for (auto& a : *list) {
      auto bytes = crypto::base64_decode(a.DataB64);
      // One undecodable entry fails the whole mail, so it does not go out with an attachment
      // missing. The file name is still intact here because it is moved out further down.
      if (!bytes) return fail(bytes.error().wrap("decode attachment " + a.Filename));
      msg.Attachments.push_back({std::move(a.Filename), std::move(a.ContentType), smtp::ContentOf(std::move(*bytes)), ""});
    }
  }

  // The stored HTML may quote images of the owner's mail by their address
  // on this server; recipients get them as inline parts, as in a direct send.
  if (msg.BodyHTML.find("/api/attachments/") != std::string::npos) {
    mailweb::ReembedResult quoted = mailweb::reembedAttachmentImages(e.Email, msg.BodyHTML);
    if (quoted.error) {
      // A partly rewritten body would mix inline parts and server links.
      log::printf("[scheduler] email #{}: reembed attachment images: {}", e.ID, quoted.error->message());
    } else if (!quoted.parts.empty()) {
      // The rewritten HTML and its inline parts belong together and are taken in one step; without
      // parts the stored body stays as it is.
      msg.BodyHTML = std::move(quoted.html);
      for (auto& p : quoted.parts) msg.Attachments.push_back(std::move(p));
    }
  }

  auto raw = sender.SendGetRaw(msg, sendLimit);
  if (!raw) return fail(raw.error());

  // The mail has been handed over by now. Nothing below returns an error, since processDue would
  // then mark a sent mail as failed.
  if (!raw->empty()) {
    SentAppender append = appendSent;
    if (!append) {
      append = [](const std::string& em, const std::string& pw, const config::Config& c, const std::string& r) {
        return sync::AppendToSent(em, pw, c, r);
      };
    }
    TaskRunner& runner = tasks ? *tasks : auth::DefaultTaskRunner();
    // The task holds this pointer, not a copy, so the config must outlive the spawned tasks. The
    // other values are copied or moved in, because e and msg may be gone when the task runs.
    const config::Config* c = &cfg;
    runner.spawn("append scheduled mail to Sent",
                 [append = std::move(append), id = e.ID, email = e.Email, pw = std::move(*password), c,
                  r = std::move(*raw)](std::stop_token) {
                   if (auto st = append(email, pw, *c, r); !st) {
                     log::printf("[scheduler] email #{}: failed to append to Sent: {}", id, st.error().message());
                   }
                 });
  }
  return ok();
}

void Worker::processDue(std::stop_token) {
  // Tested once, before any row is claimed; a flag set later does not stop the pass.
  if (db::InMaintenance()) return;
  const std::shared_ptr<Clock> now = clock ? clock : system_clock();

  // Claims abandoned by a worker that ended (or hung) go back first; a claim
  // another worker is still sending under is left alone.
  if (auto n = mail::RequeueStaleScheduled(); !n) {
    // Not a reason to end the pass: due rows can still be claimed, and the next pass tries the
    // requeue again.
    log::printf("[scheduler] failed to requeue stale jobs: {}", n.error().message());
  } else if (*n > 0) {
    log::printf("[scheduler] requeued {} stale scheduled emails", *n);
  }

  const Time stamp = now->now();
  auto claimed = mail::ClaimDueScheduledEmails(stamp);
  if (!claimed) {
    log::printf("[scheduler] error claiming jobs: {}", claimed.error().message());
    return;
  }
  for (const auto& e : *claimed) {
    // All claims date from the start of the pass, but the sends are sequential: with five rows of
    // up to 10 minutes each, the last could wait 40 minutes. Renewing restarts its age right
    // before the send.
    auto mine = mail::RenewScheduledClaim(e.ID, stamp, now->now());
    // Whether the claim still holds is unknown here, so the row is neither sent nor marked.
    if (!mine) {
      log::printf("[scheduler] email #{}: claim renewal failed: {}", e.ID, mine.error().message());
      continue;
    }
    if (!*mine) {
      log::printf("[scheduler] email #{}: claim lost, skipped", e.ID);
      continue;
    }
    log::printf("[scheduler] processing scheduled email #{}: to={} subject={}", e.ID, listText(e.To),
                text::quote(e.Subject));
    if (auto st = send(e); !st) {
      log::printf("[scheduler] email #{} failed: {}", e.ID, st.error().message());
      if (auto m = mail::MarkScheduledFailed(e.ID, st.error().message()); !m) {
        log::printf("[scheduler] failed to mark email #{} as failed: {}", e.ID, m.error().message());
      }
      continue;
    }
    if (auto m = mail::MarkScheduledSent(e.ID); !m) {
      log::printf("[scheduler] failed to mark email #{} as sent: {}", e.ID, m.error().message());
    }
    log::printf("[scheduler] email #{} sent successfully", e.ID);
  }
}

}  // namespace mq::scheduler
