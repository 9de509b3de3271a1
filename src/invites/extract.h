// Reading the meeting invitation of one message on demand: the stored
// invitation row, else the calendar part stored with the message, else
// (when the caller allows it) the raw message fetched again from the mail
// server. What is read is stored (the row, and after a fetch the calendar
// part as the attachment "invite.ics"), so later requests are answered from
// the database.
//
// Only the owner's own message is ever read: a message id of another user
// yields neither that user's calendar part nor their invitation.
//
// Threads: any thread; no lock is taken here. A fetch opens its own mail
// server connection (through `RawFetch`). Callers that must not fetch a
// message twice at once serialise around the call (the invitation loader
// holds the message's keyed lock; nothing here takes that lock).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "config/config.h"
#include "core/result.h"
#include "mail/invites.h"

namespace mq::invites {

// Reads a message's complete source from the mail server without marking
// it read. The default is the IMAP fetch (sync::DumpMessageRaw); tests count
// or fail calls. Must be thread-safe.
using RawFetch = std::function<Result<std::string>(const std::string& email, const std::string& password,
                                                   const config::Config& cfg, int64_t messageID)>;
RawFetch ImapRawFetch();

// The invitation of (email, message):
//   1. the stored row, as it is (a failing read: "GetInviteForMessage: <cause>");
//   2. else the first stored text/calendar part, parsed and stored as the
//      row (failures logged with "[invite]", going on to 3);
//   3. else, when `fetchAllowed`, `password` non-empty and `cfg` given: the
//      raw message (a failing fetch: "DumpMessageRaw: <cause>"), its first
//      text/calendar part stored as "invite.ics" with content id
//      "METHOD:<method>" and parsed into the row (a failing row write:
//      "upsert invite: <cause>");
//   4. else nullopt. A message without calendar part, or one that does not
//      parse, is nullopt without error.
// `fetch` null: ImapRawFetch().
Result<std::optional<mail::MessageInvite>> EnsureMessageInvite(const std::string& email, const std::string& password,
                                                               const config::Config* cfg, int64_t messageID,
                                                               bool fetchAllowed, const RawFetch& fetch = {});

struct ExtractedCalendar {
  std::string text;        // the calendar part's bytes
  std::string methodHint;  // always empty: the calendar's own METHOD decides
  bool found = false;
};
// The first text/calendar part (type compared without case) of a raw
// message, read with the message body reader (sync/mime.h). A message the
// reader cannot walk has none.
ExtractedCalendar extractCalendarPart(std::string_view raw);

// The `method` parameter of a Content-Type value, trimmed and upper case;
// "" when absent or the value does not parse.
std::string calendarMethodOf(std::string_view contentType);

}  // namespace mq::invites
