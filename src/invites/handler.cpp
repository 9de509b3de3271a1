/*
 * Serves the stored or freshly probed invitation of a message and records the user's answer to it.
 * Both endpoints go through one loader, which looks in the database first and, only when probing
 * is asked for, fetches the raw message under the message's lock and leaves a marker. Answering
 * loads without probing, then saves the status, updates the calendar copy, notifies the user's
 * listeners and mails the organizer, in that order. Failures of those steps are logged and do not
 * turn the answer into an HTTP error, and filing in Sent runs as a background task.
 */
#include "invites/handler.h"

#include <fmt/format.h>

#include "accounts/users.h"
#include "auth/auth.h"
#include "auth/hooks.h"
#include "core/log.h"
#include "core/text.h"
#include "db/db.h"
#include "db/varchar.h"
#include "delegation/guard.h"
#include "events/events.h"
#include "ics/calendar.h"
#include "mail/messages.h"
#include "sse/hub.h"
#include "sse/relay.h"
#include "sync/imap_ops.h"
#include "sync/spam_sync.h"

namespace mq::invites {

const std::array<std::string_view, 18> kProbeFragments = {
    "invitation",
    "invited",
    "updated meeting",
    "updated event",
    "canceled",
    "cancelled",
    "declined:",
    "accepted:",
    "tentative:",
    "zoom.us/j/",
    "teams.microsoft.com/l/meetup-join",
    "meet.google.com/",
    "webex.com/meet/",
    "gotomeeting.com/join/",
    "meet.jit.si/",
    "whereby.com/",
    "bluejeans.com/",
    "chime.aws/",
};

namespace handler_detail {

bool mentions_invitation(const mail::Message& m) {
  // The newline between the fields keeps a fragment from matching across a boundary, as no
  // fragment holds one: a subject ending in "invi" and a body starting with "ted" do not match.
  std::string hay = m.Subject;
  hay += '\n';
  hay += m.BodyHTML;
  hay += '\n';
  hay += m.BodyText;
  hay = text::to_lower(hay);
  for (std::string_view f : kProbeFragments) {
    if (hay.find(f) != std::string::npos) return true;
  }
  return false;
}

// The owner's IMAP password in clear; nullopt (logged) when the user cannot
// be read or the password not decrypted.
std::optional<std::string> owner_password(const config::Config& cfg, const std::string& email) {
  auto user = accounts::GetUser(email);
  if (!user || !*user) return std::nullopt;
  auto pw = cfg.DecryptPassword((*user)->EncryptedPassword);
  if (!pw) return std::nullopt;
  return std::move(*pw);
}

size_t utf8_chars(std::string_view s) {
  size_t n = 0;
  // Counts the bytes that are not UTF-8 continuation bytes. "é" is C3 A9: A9 masked with C0 is 80
  // and is skipped, so the result is 1 where size() gives 2.
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

std::string subject_prefix(const std::string& status) {
  if (status == "accepted") return "Accepted: ";
  if (status == "declined") return "Declined: ";
  return "Tentative: ";
}

}  // namespace handler_detail

std::string InviteHandler::statusFromAction(std::string_view action) {
  const std::string a = text::to_lower(text::trim(action));
  if (a == "accept" || a == "accepted") return "accepted";
  if (a == "decline" || a == "declined") return "declined";
  if (a == "tentative") return "tentative";
  return {};
}

std::string inviteEventDescription(const mail::MessageInvite& inv) {
  std::string out;
  if (!inv.Attendees.empty()) {
    out += "Attendees:\n";
    for (const auto& a : inv.Attendees) {
      out += "- ";
      out += a.Name.empty() ? a.Email : a.Name;
      out += " <" + a.Email + ">\n";
    }
    out += "\n";
  }
  out += inv.Description;
  return out;
}

bool inviteKeyFits(const std::string& uid, const std::string& recurrenceID) {
  using handler_detail::utf8_chars;
  if (utf8_chars(uid) > db::kInvitesUID.chars || utf8_chars(recurrenceID) > db::kInvitesRecurrenceID.chars) {
    return false;
  }
  // On MariaDB/MySQL a stored recurrence id at its column's full length may
  // be a cut one; its key could then name another occurrence.
  if (!db::is_sqlite() && utf8_chars(recurrenceID) == db::kInvitesRecurrenceID.chars) return false;
  // The key adds "INVITE:" and, with a recurrence id, a "|" to the parts, so two parts that fit
  // can still make a key that does not: a 10-character uid and an 8-character recurrence id give 7
  // + 10 + 1 + 8 = 26.
  return utf8_chars(mail::InviteEventKey(uid, recurrenceID)) <= db::kCalendarEventsRecurrenceRule.chars;
}

std::optional<mail::MessageInvite> InviteHandler::loadInvite(const std::string& email, int64_t messageID,
                                                            bool probe) {
  using namespace handler_detail;
  auto password = owner_password(cfg, email);
  if (!password) return std::nullopt;
  // Tried first without a fetch, so a known invitation costs neither the lock nor a server
  // connection. An error here is logged and does not end the search when probing is allowed.
  auto found = EnsureMessageInvite(email, *password, &cfg, messageID, false, fetchRaw);
  if (!found) {
    log::printf("[invite] {}: ensure msg {}: {}", email, messageID, found.error().message());
  } else if (*found) {
    return std::move(*found);
  }
  // An empty password makes EnsureMessageInvite return no invitation without fetching; going on
  // would record that as a finished probe.
  if (!probe || password->empty()) return std::nullopt;
  auto msg = mail::GetMessage(email, messageID);
  if (!msg || !*msg) return std::nullopt;
  if (!mentions_invitation(**msg)) return std::nullopt;

  // The marker check, the fetch and the marker write are one hold of the
  // message's lock: a second first view waits and then finds the marker.
  auto guard = sync::LockMessage(email, messageID);
  if (!guard) return std::nullopt;
  if (mail::ProbeBlocked(email, messageID)) {
    // The marker may come from a request that held the lock after the first lookup above, so the
    // database is asked again, still without fetching.
    auto stored = EnsureMessageInvite(email, *password, &cfg, messageID, false, fetchRaw);
    if (stored && *stored) return std::move(*stored);
    return std::nullopt;
  }
  auto probed = EnsureMessageInvite(email, *password, &cfg, messageID, true, fetchRaw);
  if (!probed) {
    // No marker: an unreachable mail server must not hide the invitation
    // for good.
    log::printf("[invite] {}: probe msg {}: {}", email, messageID, probed.error().message());
    return std::nullopt;
  }
  // Reached only without an error, so a message with no calendar part, or with one that does not
  // parse, is marked as not found.
  mail::MarkProbed(email, messageID, probed->has_value());
  return std::move(*probed);
}

void InviteHandler::Get(http::Request& req, http::Response& res) {
  auto id = text::parse_int64(req.query().get("id"));
  if (!id) return http::writeError(res, 400, "Invalid ID");
  auto inv = loadInvite(auth::GetEmail(req), *id, true);
  json::Value j = json::Value::object();
  if (inv) {
    json::Value v;
    mail::to_json(v, *inv);
    j["invite"] = std::move(v);
  } else {
    j["invite"] = nullptr;
  }
  http::writeJSON(res, 200, j);
}

void InviteHandler::RSVP(http::Request& req, http::Response& res) {
  using namespace handler_detail;
  if (!delegation::requireDelegationPerm(res, req, delegation::kPermSend)) return;
  auto id = text::parse_int64(req.query().get("id"));
  if (!id) return http::writeError(res, 400, "Invalid ID");
  const std::string status = statusFromAction(req.query().get("action"));
  if (status.empty()) return http::writeError(res, 400, "Invalid action");
  const std::string email = auth::GetEmail(req);
  // Loads without probing, so an answer works only on an invitation the database already holds as
  // a row or as a calendar part.
  auto inv = loadInvite(email, *id, false);
  if (!inv) return http::writeError(res, 404, "No calendar invite on this message");
  auto user = accounts::GetUser(email);
  if (!user || !*user) return http::writeError(res, 500, "User not found");
  auto password = cfg.DecryptPassword((*user)->EncryptedPassword);
  if (!password) return http::writeError(res, 500, "Password decrypt failed");

  const Time now = (clock ? clock : system_clock())->now();
  if (auto st = mail::SetInviteRSVP(email, *id, status, now); !st) {
    log::printf("[invite] {}: SetInviteRSVP msg {}: {}", email, *id, st.error().message());
  }

  auto cal = mail::EnsureInvitesCalendar(email);
  if (!cal) {
    log::printf("[invite] {}: EnsureInvitesCalendar: {}", email, cal.error().message());
  } else {
    if (!inviteKeyFits(inv->UID, inv->RecurrenceID)) {
      log::printf("[invite] {}: msg {}: invitation key of {} characters does not fit, calendar copy skipped", email,
                  *id, utf8_chars(mail::InviteEventKey(inv->UID, inv->RecurrenceID)));
    } else if (status == "declined") {
      if (auto st = mail::DeleteCalendarEventByUID(*cal, inv->UID, inv->RecurrenceID); !st) {
        log::printf("[invite] delete event: {}", st.error().message());
      }
    } else {
      // An invitation without an end gets one hour in the calendar copy: a start at 09:00 gives an
      // end at 10:00. The reply further down keeps the end as it was loaded.
      const Time end = inv->EndAt.is_zero() ? inv->StartAt.add(std::chrono::hours(1)) : inv->EndAt;
      auto up = mail::UpsertCalendarEventByUID(*cal, inv->UID, inv->RecurrenceID, inv->Summary,
                                               inviteEventDescription(*inv), inv->Location, inv->StartAt, end,
                                               inv->AllDay, email);
      if (!up) log::printf("[invite] upsert event: {}", up.error().message());
    }
    sse::Hub& h = hub ? *hub : sse::process_hub();
    h.Broadcast(email, std::string(events::kCalendarEventChanged),
                events::calendarEventChangedPayload(*cal, "invite_rsvp"));
  }

  json::Value out = json::Value::object();
  out["success"] = true;
  out["rsvp"] = status;
  // No reply is owed without an organizer address or when the user is the organizer; letter case
  // in the address does not make them two people.
  const bool due = !inv->OrganizerEmail.empty() && !text::equal_fold(inv->OrganizerEmail, email);
  if (due) {
    ics::Event ev;
    ev.UID = inv->UID;
    ev.Sequence = inv->Sequence;
    ev.RecurrenceID = inv->RecurrenceID;
    ev.Summary = inv->Summary;
    ev.Location = inv->Location;
    ev.OrganizerEmail = inv->OrganizerEmail;
    ev.OrganizerName = inv->OrganizerName;
    ev.StartAt = inv->StartAt;
    ev.EndAt = inv->EndAt;
    const std::string reply = ics::BuildReply(ev, email, text::to_upper(status), now);
    smtp::OutgoingMessage msg;
    msg.From = email;
    msg.To = {inv->OrganizerEmail};
    // The summary comes from the received calendar and ends up in a mail header, hence the
    // stripping.
    msg.Subject = smtp::StripHeaderUnsafe(subject_prefix(status) + inv->Summary);
    msg.BodyText = reply;
    msg.Attachments.push_back({"invite-reply.ics", "text/calendar; method=REPLY", smtp::ContentOf(reply), ""});
    msg.Username = email;
    msg.Password = *password;
    auto raw = sender.SendGetRaw(msg);
    if (!raw) {
      log::printf("[invite] {}: RSVP reply to {} failed: {}", email, inv->OrganizerEmail, raw.error().message());
      // The request still answers 200 with success true: the steps above have run, and only the
      // mail is reported as failed.
      out["reply_sent"] = false;
      out["reply_error"] = raw.error().message();
      return http::writeJSON(res, 200, out);
    }
    if (!raw->empty()) {
      SentAppender append = appendSent;
      if (!append) {
        append = [](const std::string& e, const std::string& p, const config::Config& c, const std::string& r) {
          return sync::AppendToSent(e, p, c, r);
        };
      }
      TaskRunner& runner = tasks ? *tasks : auth::DefaultTaskRunner();
      // The task may run after this call has returned, so it owns copies of the address, password
      // and message. The configuration is held by pointer and must outlive the task.
      config::Config* c = &cfg;
      runner.spawn("append RSVP reply to Sent",
                   [append = std::move(append), email, pw = *password, c, r = std::move(*raw)](std::stop_token) {
                     if (auto st = append(email, pw, *c, r); !st) {
                       log::printf("[invite] {}: append RSVP reply to Sent failed: {}", email, st.error().message());
                     }
                   });
    }
  }
  // With a reply owed, this point is reached only if sending succeeded, so true means sent and
  // false means none was due.
  out["reply_sent"] = due;
  http::writeJSON(res, 200, out);
}

}  // namespace mq::invites
