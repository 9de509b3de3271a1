// Mail composed now and sent later (table scheduled_emails).
//
// The compose endpoints create, list, cancel and reschedule rows; the
// scheduled-send worker claims the due rows, sends them and records the
// outcome, puts back rows whose claim was abandoned, and prunes old rows.
//
// Row states: "pending" -> "sending" (claim) -> "sent" or "failed";
// "pending" -> "cancelled" (owner); "pending"/"failed" -> "pending" with a
// new time (owner). A failed row is sent again only after a reschedule and is
// never pruned.
//
// Stored forms: recipient columns hold compact JSON arrays of strings, an
// empty list the JSON literal null (a text that does not decode reads as an
// empty list); attachments_json holds a JSON array of ScheduledAttachmentJSON,
// or the empty text when there are none (NULL reads as empty).
//
// Process-wide pool, any thread. The claim is one write transaction that
// locks its rows on MariaDB/MySQL (FOR UPDATE), so several server processes on
// one database never take the same row; each claimed row is stamped with its
// claim time (claimed_at), which RequeueStaleScheduled reads.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/result.h"
#include "core/time.h"

namespace mq::mail {

// A claim older than this is taken as abandoned by its worker.
inline constexpr std::chrono::minutes kScheduledClaimTimeout{15};

struct ScheduledEmail {
  int64_t ID = 0;
  std::string Email;
  std::vector<std::string> To;
  std::vector<std::string> Cc;
  std::vector<std::string> Bcc;
  std::string Subject;
  std::string BodyText;
  std::string BodyHTML;
  std::string AttachmentsJSON;  // "" when none
  Time ScheduleAt;
  std::string Status;
  std::string Error;  // "" when NULL
  Time CreatedAt;
  std::optional<Time> SentAt;
};

// {"id","email","to","cc","bcc" (each null when empty),"subject","body_text",
// "body_html","attachments_json" (left out when empty),"scheduled_at","status",
// "error" (left out when empty),"created_at","sent_at":{"Time","Valid"}};
// times as RFC 3339 text.
void to_json(json::Value& j, const ScheduledEmail& e);

// One stored attachment.
struct ScheduledAttachmentJSON {
  std::string Filename;
  std::string ContentType;
  std::string DataB64;  // standard Base64, padded
  friend bool operator==(const ScheduledAttachmentJSON&, const ScheduledAttachmentJSON&) = default;
};
// {"filename","contentType","dataB64"}
void to_json(json::Value& j, const ScheduledAttachmentJSON& a);

// The attachments_json text for a list: "" when the list is empty, else the
// compact JSON array.
std::string EncodeScheduledAttachments(const std::vector<ScheduledAttachmentJSON>& list);
// Reads an attachments_json text; "" is an empty list. Keys are matched
// without regard to case; an invalid text is an error "json: ...".
Result<std::vector<ScheduledAttachmentJSON>> DecodeScheduledAttachments(std::string_view text);

// Inserts a "pending" row. Error: "create scheduled email: ...".
Result<int64_t> CreateScheduledEmail(const std::string& email, const std::vector<std::string>& to,
                                     const std::vector<std::string>& cc, const std::vector<std::string>& bcc,
                                     const std::string& subject, const std::string& bodyText,
                                     const std::string& bodyHTML, Time sendAt, const std::string& attachmentsJSON);

// The owner's "pending" and "failed" rows, by send time (then id).
Result<std::vector<ScheduledEmail>> GetScheduledEmails(const std::string& email);

// Claims every due row of every owner ("pending", scheduled_at not after
// the database's now), earliest first, in one write transaction: each
// becomes "sending" with claimed_at = `claimedAt` floored to the second
// (the claim's stamp, see RenewScheduledClaim). The records carry id,
// owner, recipients, subject, bodies, attachments and send time (no status,
// error, creation or sent time). Any error rolls the whole claim back.
Result<std::vector<ScheduledEmail>> ClaimDueScheduledEmails(Time claimedAt);
// The same, stamped with the system clock.
Result<std::vector<ScheduledEmail>> ClaimDueScheduledEmails();

// Renews the claim of a row before it is sent: when the row is still
// "sending" with claimed_at equal to `stamp` (the claim's, floored to the
// second), claimed_at becomes `now` floored to the second and the answer is
// true. False when another worker has taken the row over in between (put
// back as abandoned, claimed again, sent): the caller must leave it alone.
Result<bool> RenewScheduledClaim(int64_t id, Time stamp, Time now);

// "sent", sent_at now, error NULL. A missing id is no error.
Status MarkScheduledSent(int64_t id);
// "failed" with the error text. A missing id is no error.
Status MarkScheduledFailed(int64_t id, const std::string& errorText);

// The owner's "pending" row becomes "cancelled". Anything else changes
// nothing and fails with "scheduled email not found or cannot be cancelled".
Status CancelScheduledEmail(int64_t id, const std::string& email);
// The owner's "pending" or "failed" row gets the new time, "pending" and no
// error. Anything else changes nothing and fails with
// "scheduled email not found".
Status RescheduleScheduledEmail(int64_t id, const std::string& email, Time sendAt);

// Puts back to "pending" the "sending" rows whose claim was abandoned:
// claimed more than kScheduledClaimTimeout ago, or never stamped (rows of an
// older version). A row another worker claimed recently is left alone, so
// this is safe on every round. Returns the number of rows changed.
Result<int64_t> RequeueStaleScheduled();

// Deletes "sent" and "cancelled" rows created more than `days` days ago;
// "pending" and "failed" rows stay. Returns the number of rows deleted.
Result<int64_t> CleanupOldScheduledEmails(int days);

}  // namespace mq::mail
