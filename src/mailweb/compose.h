// The compose window and the two endpoints that send what it wrote:
//
//   /compose                 the window (pages/compose.html), prefilled from
//                            a mailto link or query parameters; for a reply
//                            or forward the page script loads the message
//   /api/compose             send now through the SMTP sender
//   /api/compose/schedule    store as a pending scheduled e-mail
//   /api/compose/scheduled[/cancel|/reschedule], /mailbox/<any>/outbox
//                            the outbox: the mailbox's scheduled e-mails
//                            that have not gone out (sent later by the
//                            scheduled-send worker, scheduler/scheduler.h)
//
// Every route acts on the request's effective mailbox (auth::GetEmail): a
// delegate writes as the delegator, whose stored password is used. Send and
// Schedule call the delegation guard for "send" before anything else.
// Neither endpoint publishes a live event.
//
// Request bodies: a multipart form (Content-Type beginning exactly with
// "multipart/form-data") with the text fields to, cc, bcc, subject, body,
// html (and schedule_at) and the files, or one JSON object with those keys.
// The route's body limit (64 MiB) bounds both; a multipart form keeps up to
// 64 MiB of parts in memory, values included, and spills larger files; each
// file is at most 50 MiB. Send reads JSON through the size-limited reader
// (25 MiB, 413 beyond it); Schedule's JSON has only the route's limit.
//
// Errors are the plain-text JSON error replies ({"error":"..."}), except
// the page's template failure (plain text). Send answers {"success":true};
// Schedule {"id":n,"scheduled_at":"<RFC 3339 to the second, in the offset
// the request used>","success":true}.
//
// A send that fails leaves nothing behind (no Sent copy, no contacts). A
// successful send files the raw message in the Sent folder in a background
// task of `tasks` (it owns its copies of the message and password; its
// failure is logged only) and saves each To address as a contact (failures,
// such as an existing contact, are ignored) before answering.
//
// Built once with the route table; methods may run on many threads at once;
// fields are set before the first request and must outlive the handler.
#pragma once

#include <cstring>  // ctemplate uses strlen without including it
#include <ctemplate/template_dictionary.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "core/result.h"
#include "core/tasks.h"
#include "core/text.h"
#include "core/time.h"
#include "http/http.h"
#include "mail/scheduled.h"
#include "mailweb/reembed.h"
#include "smtp/sender.h"
#include "web/funcs.h"

namespace mq::mailweb {

// Limits of a compose request.
inline constexpr size_t kComposeMultipartMemory = 64u << 20;  // parts held in memory
inline constexpr size_t kComposeMaxFile = 50u << 20;           // one file
inline constexpr int64_t kComposeMaxJSON = 25 << 20;           // a JSON send body

// One compose request; every field is text.
struct ComposeRequest {
  std::string To, Cc, Bcc, Subject, Body, HTML, ScheduleAt;
  // The uploaded files in form order (multipart only).
  std::vector<smtp::Attachment> Attachments;
};

// Whether a multipart parse error is one of its size limits: not the error
// of reading a closed body, and containing "message too large", "field too
// large" (our parser's name for an oversized value) or "request body too
// large".
bool isMaxSizeError(const Error& e);

// A multipart compose form. Errors carry the 400 answer's text:
//   "attachment upload failed (max 64MB)"               a size limit
//   "attachment data did not arrive intact — please retry (transport
//    error, not a size limit)"                          any other parse error
//                                                       (logged with the
//                                                       declared length)
//   "file too large (max 50MB): <name as sent>"
//   "failed to read attachment"
// Attachment names are the last element of the client's name ("/" and "\"
// separate); the type is the part's Content-Type, else
// application/octet-stream.
Result<ComposeRequest> parseComposeMultipart(http::Request& req);

// The request of Send: multipart as above, anything else one JSON object of
// at most kComposeMaxJSON bytes. nullopt after the reply was written: 400
// with the multipart error text or "invalid request", 413 {"error":"request
// body too large"} from the size-limited reader.
std::optional<ComposeRequest> parseComposeRequest(http::Request& req, http::Response& res);

// Tabs, line feeds, carriage returns and blanks removed at both ends.
std::string_view trim(std::string_view s);
// A recipient field split at commas, each piece trimmed, empty pieces
// dropped, invalid UTF-8 replaced by U+FFFD. Not validated, not de-duplicated.
std::vector<std::string> splitAndTrim(std::string_view field);

// Values of a mailto link or of the compose window's query parameters.
struct MailtoPrefill {
  std::string To, Cc, Bcc, Subject, Body;
  friend bool operator==(const MailtoPrefill&, const MailtoPrefill&) = default;
};

// "mailto:a@x,b@x?cc=c@x&subject=Hi&body=..." (the scheme in any case and a
// leading "//" are optional). Addresses are path-decoded ("+" stays) and
// joined with ", "; query values are query-decoded ("+" is a blank); `to`
// values are appended to the addresses, cc, bcc, subject and body replaced
// by a later occurrence; other keys and pieces that do not decode are
// skipped.
MailtoPrefill parseMailtoURL(std::string_view link);

// The window's prefill: the `mailto` parameter through parseMailtoURL, then
// each non-empty to, cc, bcc, subject, body parameter (every "+" made a
// blank after the query decoding) replacing its value.
MailtoPrefill parseMailtoPrefill(const text::Query& query);

// Files a sent message in the Sent folder; sync::AppendToSent by default.
using ComposeSentAppender = std::function<Status(const std::string& email, const std::string& password,
                                                 const config::Config& cfg, const std::string& raw)>;

struct ComposeHandler {
  config::Config& cfg;
  smtp::Sender sender;
  TaskRunner* tasks = nullptr;         // auth::DefaultTaskRunner() when null
  ComposeSentAppender appendSent;      // sync::AppendToSent when null
  std::shared_ptr<Clock> clock;        // system_clock() when null

  // GET /compose?reply=&forward=&replyall=1|reply_all=1&mailto=&to=&...:
  // 303 to /login without a mailbox; 500 "Template error: ..." as text.
  void Page(http::Request& req, http::Response& res);
  // See the file comment. 400 "No recipients" for an empty To list; 500
  // "User not found", "Failed to decrypt password", "Failed to send: <the
  // sender's error>".
  void Send(http::Request& req, http::Response& res);
  // 400 "Invalid request" (JSON), "Invalid schedule time format. Use ISO
  // 8601." (RFC 3339 with an offset required), "Schedule time must be in
  // the future", "No recipients"; 500 "Failed to schedule: <cause>".
  void Schedule(http::Request& req, http::Response& res);

  // ---- the outbox: the mailbox's pending and failed scheduled e-mails ----
  // GET /api/compose/scheduled: a JSON array of the rows by send time (see
  // mail::to_json), null when there are none. 500 "Failed to list scheduled
  // emails". No delegation permission needed.
  void ListScheduled(http::Request& req, http::Response& res);
  // POST /api/compose/scheduled/cancel?id=N: the "send" guard first; 400
  // "Invalid ID", "scheduled email not found or cannot be cancelled" (also
  // for failed rows: only pending ones can be cancelled), or a database
  // error's text; {"success":true}.
  void CancelScheduled(http::Request& req, http::Response& res);
  // POST /api/compose/scheduled/reschedule {"id":N,"schedule_at":"RFC 3339"}:
  // the "send" guard first; 400 "Invalid request", "Invalid schedule time
  // format", "Schedule time must be in the future", "scheduled email not
  // found" (no pending or failed row of the mailbox), or a database error's
  // text. The row becomes pending at the new time with no error;
  // {"scheduled_at":"<to the second, in the request's offset>","success":true}.
  void RescheduleScheduled(http::Request& req, http::Response& res);
  // /mailbox/<any>/outbox: the shell with "outbox_content".
  void OutboxPage(http::Request& req, http::Response& res);
  // The same content alone (htmx): 500 "Template error" as plain text when
  // it cannot be rendered.
  void OutboxFragment(http::Request& req, http::Response& res);
};

// The outbox content ("outbox_content" of partials/outbox.html) for the
// rows of `email`: cards in list order (To addresses joined by ", ", send
// time through formatDate, error with its tooltip, two-line text preview;
// a failed card has no Delete button, since only pending rows can be
// cancelled), the count, the empty state and the reschedule dialog.
void fillOutboxContent(ctemplate::TemplateDictionary& dict, const std::string& email,
                       const std::vector<mail::ScheduledEmail>& rows, const web::TemplateFuncs& funcs);
// Renders "outbox_content" alone (the "outbox_frag" set).
Result<std::string> renderOutboxFragment(const ctemplate::TemplateDictionary& dict);

// The page title: "Forward" with a forward id, else "Reply All" / "Reply"
// with a reply id, else "New Message".
std::string composeTitle(std::string_view replyID, std::string_view forwardID, bool replyAll);

// The send time of a schedule request: RFC 3339 with "Z" or an offset,
// fraction allowed. Error "Invalid schedule time format. Use ISO 8601.".
Result<Time> parseScheduleTime(std::string_view text);

}  // namespace mq::mailweb
