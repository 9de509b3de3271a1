// The live events of mail, calendar and synchronisation: their type names,
// one payload builder per type, and the calendar broadcast that reaches a
// calendar's owner and share recipients.
//
// Every publisher builds its payload here and hands it to Hub::Broadcast
// under the owner's address, so the keys and value types of one event type
// are the same wherever it comes from. Every payload carries "email" (the
// owner address), except calendar_event_changed. Message and label ids are
// JSON numbers, flags booleans, names, slugs and addresses strings.
//
// The builders are pure and thread-safe. broadcastCalendarEventChange reads
// the installed CalendarAudience; it blocks for as long as its two look-ups
// take, so callers run it as a background task.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/result.h"
#include "core/time.h"
#include "models/label.h"

namespace mq::sse {
class Hub;
}

namespace mq::events {

inline constexpr std::string_view kNewMessage = "new_message";
inline constexpr std::string_view kLabelsChanged = "labels_changed";
inline constexpr std::string_view kSyncProgress = "sync_progress";
inline constexpr std::string_view kImapAuthFailed = "imap_auth_failed";
inline constexpr std::string_view kCalendarEventChanged = "calendar_event_changed";

// {"id","name","slug","color"}: a label as events and the new-messages poll
// carry it.
json::Value labelJSON(const models::Label& l);

// What the new-mail check knows of one newly stored message.
struct NewMessage {
  int64_t ID = 0;
  std::string Subject;
  std::string From;      // first From address of the envelope; "" when none
  std::string FromName;  // its display name; "" when none
  std::string Email;     // owner
  Time InternalDate;     // as the server gave it (its own offset)
  bool IsRead = false;
  bool IsStarred = false;
  std::vector<models::Label> Labels;  // after filing, in the label query's order
  std::optional<int64_t> SpamScore;   // nullopt: no score stored
  bool IsSpam = false;
  bool IsArchived = false;
};

// The 13 keys of new_message: id, subject, from, fromName, email,
// internalDate (RFC 3339 to the second, own offset), isRead, isStarred,
// hasAttachments (always false), labels, spamScore (number or null), isSpam,
// isArchived.
json::Value newMessagePayload(const NewMessage& m);

// labels_changed, by the further key its action carries:
//   {"action","messageIds":[...],"email"}  archive, delete, mark_read, star,
//        label_add, label_remove, spam, ham, external_move, archive_enforced
//        (ids as the request gave them; nullopt writes null, as empty trash
//        does when the trash held nothing);
//   {"action","label":<slug or name>,"email"}  mark_read of a whole label,
//        label_create;
//   {"action","labelId":n,"email"}  label_update, label_delete;
//   {"email"}  the end of a new-mail batch.
json::Value labelsChangedIds(std::string_view action, const std::optional<std::vector<int64_t>>& ids,
                             std::string_view email);
json::Value labelsChangedLabel(std::string_view action, std::string_view label, std::string_view email);
json::Value labelsChangedLabelId(std::string_view action, int64_t labelId, std::string_view email);
json::Value labelsChangedBatchEnd(std::string_view email);

// {"new_count","email"}.
json::Value syncProgressPayload(int64_t newCount, std::string_view email);

inline constexpr std::string_view kImapAuthFailedText = "Mail server rejected the saved password. Please re-enter it.";
// {"email","error"} with the fixed text above.
json::Value imapAuthFailedPayload(std::string_view email);

// {"calendar_id","action"}; action "create", "delete" or "invite_rsvp".
json::Value calendarEventChangedPayload(int64_t calendarId, std::string_view action);

// Who sees a calendar's changes. The calendar data installs the real one;
// until then every owner look-up fails. Implementations must be
// thread-safe.
class CalendarAudience {
 public:
  virtual ~CalendarAudience() = default;
  // The calendar's owner address.
  virtual Result<std::string> CalendarOwner(int64_t calendarId) = 0;
  // The recipient address of each share of the calendar, in share order
  // (duplicates and empty texts as stored).
  virtual Result<std::vector<std::string>> ShareRecipients(int64_t calendarId) = 0;
};
// Installs the process-wide audience (nullptr restores the default).
void SetCalendarAudience(std::shared_ptr<CalendarAudience> audience);
std::shared_ptr<CalendarAudience> GetCalendarAudience();

// Publishes calendar_event_changed for one calendar: the owner first, then
// each share recipient in share order, skipping empty addresses and the
// owner's own (exact comparison); an address listed twice gets the event
// twice. A failed owner look-up logs "[calendar] Failed to get owner for
// calendar <id>: <cause>" and publishes nothing; a failed share look-up
// publishes to the owner alone. Logs the recipient count. Returns the
// addresses published to, in order.
std::vector<std::string> broadcastCalendarEventChange(sse::Hub& hub, CalendarAudience& audience,
                                                      int64_t calendarId, std::string_view action);
// The same with the process-wide hub and audience.
std::vector<std::string> broadcastCalendarEventChange(int64_t calendarId, std::string_view action);

}  // namespace mq::events
