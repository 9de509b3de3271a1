// The invitation endpoints and the loader behind the message views'
// invitation card.
//
//   /api/invites/get?id=<message id>   {"invite": <invitation> | null}
//   /api/invites/rsvp?id=&action=      records the answer, mirrors the
//       meeting into the user's "Invites" calendar (or removes it on
//       decline), publishes calendar_event_changed "invite_rsvp" to the
//       user, and mails an iCalendar REPLY to the organizer (unless that is
//       the user), filing the sent message in Sent in the background:
//       {"success": true, "rsvp": <status>, "reply_sent": bool
//        [, "reply_error": text]}
// Error answers: {"error": ...} through http::writeError: 400 "Invalid ID",
// 400 "Invalid action", 404 "No calendar invite on this message", 500
// "User not found", 500 "Password decrypt failed"; a delegated RSVP without
// "send" is refused by the delegation guard (403). Get never fails beyond a
// bad id: every failure of the loader gives null.
//
// Probing: a message without stored invitation whose subject or body holds
// one of kProbeFragments is fetched once from the mail server to look for a
// calendar part. The marker "invite_probe:<owner>:<id>" ("1" found, "0" not)
// records a probe that reached the mail server; a probe whose fetch failed
// writes none, so a later view tries again. The check, the fetch and the
// marker run as one hold of the message's keyed lock (sync::LockMessage), so
// two first views of a message fetch it once.
//
// One handler is built with the route table and another for the message
// views (which run the loader behind their mail-server gate and time
// limit). Methods may run on many threads at once; fields are set before
// the first request and must outlive the handler.
#pragma once

#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "config/config.h"
#include "core/tasks.h"
#include "core/time.h"
#include "http/http.h"
#include "invites/extract.h"
#include "mail/invites.h"
#include "mailweb/mailbox.h"
#include "smtp/sender.h"

namespace mq::sse {
class Hub;
}

namespace mq::invites {

// Lower-case fragments of a message's text that make it worth a probe: nine
// words, then the join-link prefixes (host and join path) of nine online
// meeting services. Matched as plain substrings of the lower-cased text.
extern const std::array<std::string_view, 18> kProbeFragments;

// Files a sent message in the Sent folder; the default is sync::AppendToSent.
using SentAppender =
    std::function<Status(const std::string& email, const std::string& password, const config::Config& cfg,
                         const std::string& raw)>;

class InviteHandler : public mailweb::InviteSource {
 public:
  InviteHandler(config::Config& cfg, smtp::Sender sender) : cfg(cfg), sender(std::move(sender)) {}

  config::Config& cfg;
  smtp::Sender sender;
  RawFetch fetchRaw;                  // ImapRawFetch() when null
  SentAppender appendSent;            // sync::AppendToSent when null
  TaskRunner* tasks = nullptr;        // auth::DefaultTaskRunner() when null
  sse::Hub* hub = nullptr;            // sse::process_hub() when null
  std::shared_ptr<Clock> clock;       // system_clock() when null

  void Get(http::Request& req, http::Response& res);
  void RSVP(http::Request& req, http::Response& res);

  // The invitation of the owner's message, or nullopt (also for any
  // failure, which is logged). With `probe`, a message whose text holds a
  // probe fragment and has not been probed is read from the mail server.
  std::optional<mail::MessageInvite> loadInvite(const std::string& email, int64_t messageID, bool probe) override;

  // "accept"/"accepted" -> "accepted", "decline"/"declined" -> "declined",
  // "tentative" -> "tentative" (trimmed, any case); "" for anything else.
  static std::string statusFromAction(std::string_view action);
};

// The description of an invitation's calendar copy: "Attendees:\n", one line
// "- <name, else email> <<email>>" per attendee and a blank line, then the
// invitation's description; without attendees the description alone.
std::string inviteEventDescription(const mail::MessageInvite& inv);

// Whether the calendar copy's key ("INVITE:<uid>[|<recurrence id>]") and its
// parts fit their columns whole; a key that does not is never written (a cut
// key could name another meeting's copy).
bool inviteKeyFits(const std::string& uid, const std::string& recurrenceID);

}  // namespace mq::invites
