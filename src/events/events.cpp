/*
 * Builds the JSON payloads of live mail, calendar and sync events, and fans a calendar change out
 * to the people who see that calendar. The builders keep no state: each fills a fresh object from
 * its arguments, with labelJSON nested inside newMessagePayload. The state held here is one
 * audience slot, read and replaced under audience_mu. The shorter broadcastCalendarEventChange
 * takes the process hub and a reference to the installed audience, then forwards to the longer
 * one, which looks up the owner, collects the shares and hands the payload to the hub for each
 * address.
 */
#include "events/events.h"

#include <fmt/format.h>

#include <mutex>

#include "core/log.h"
#include "sse/hub.h"
#include "sse/relay.h"

namespace mq::events {

namespace events_detail {

class NoCalendarAudience : public CalendarAudience {
 public:
  Result<std::string> CalendarOwner(int64_t) override { return fail("calendar data not available"); }
  Result<std::vector<std::string>> ShareRecipients(int64_t) override { return std::vector<std::string>{}; }
};

// Guards the pointer in audience_slot, not the audience behind it; look-ups run after the lock is
// released.
std::mutex audience_mu;
std::shared_ptr<CalendarAudience>& audience_slot() {
  // Built on first use, so code running during static initialisation in another unit still finds a
  // constructed slot holding the default.
  static std::shared_ptr<CalendarAudience> slot = std::make_shared<NoCalendarAudience>();
  return slot;
}

}  // namespace events_detail

json::Value labelJSON(const models::Label& l) {
  json::Value j = json::Value::object();
  j["id"] = l.ID;
  j["name"] = l.Name;
  j["slug"] = l.Slug;
  j["color"] = l.Color;
  return j;
}

json::Value newMessagePayload(const NewMessage& m) {
  json::Value j = json::Value::object();
  j["id"] = m.ID;
  j["subject"] = m.Subject;
  j["from"] = m.From;
  j["fromName"] = m.FromName;
  j["email"] = m.Email;
  j["internalDate"] = rfc3339_seconds(m.InternalDate);
  j["isRead"] = m.IsRead;
  j["isStarred"] = m.IsStarred;
  j["hasAttachments"] = false;
  json::Value labels = json::Value::array();
  for (const auto& l : m.Labels) labels.push_back(labelJSON(l));
  j["labels"] = std::move(labels);
  // Null and 0 stay distinct: a stored score of 0 is sent as 0, a missing one as null. Both arms
  // are wrapped in json::Value because the conditional operator needs a common type.
  j["spamScore"] = m.SpamScore ? json::Value(*m.SpamScore) : json::Value(nullptr);
  j["isSpam"] = m.IsSpam;
  j["isArchived"] = m.IsArchived;
  return j;
}

json::Value labelsChangedIds(std::string_view action, const std::optional<std::vector<int64_t>>& ids,
                             std::string_view email) {
  json::Value j = json::Value::object();
  j["action"] = action;
  // An empty vector gives [] while nullopt gives null, so callers must choose between them
  // deliberately.
  if (ids) {
    json::Value list = json::Value::array();
    for (int64_t id : *ids) list.push_back(id);
    j["messageIds"] = std::move(list);
  } else {
    j["messageIds"] = nullptr;
  }
  j["email"] = email;
  return j;
}

json::Value labelsChangedLabel(std::string_view action, std::string_view label, std::string_view email) {
  json::Value j = json::Value::object();
  j["action"] = action;
  j["label"] = label;
  j["email"] = email;
  return j;
}

json::Value labelsChangedLabelId(std::string_view action, int64_t labelId, std::string_view email) {
  json::Value j = json::Value::object();
  j["action"] = action;
  j["labelId"] = labelId;
  j["email"] = email;
  return j;
}

json::Value labelsChangedBatchEnd(std::string_view email) {
  json::Value j = json::Value::object();
  j["email"] = email;
  return j;
}

json::Value syncProgressPayload(int64_t newCount, std::string_view email) {
  json::Value j = json::Value::object();
  j["new_count"] = newCount;
  j["email"] = email;
  return j;
}

json::Value imapAuthFailedPayload(std::string_view email) {
  json::Value j = json::Value::object();
  j["email"] = email;
  j["error"] = kImapAuthFailedText;
  return j;
}

json::Value calendarEventChangedPayload(int64_t calendarId, std::string_view action) {
  json::Value j = json::Value::object();
  j["calendar_id"] = calendarId;
  j["action"] = action;
  return j;
}

void SetCalendarAudience(std::shared_ptr<CalendarAudience> audience) {
  std::lock_guard lock(events_detail::audience_mu);
  // The old audience loses the slot's reference while the lock is held, so its destructor must not
  // call back into these two functions.
  events_detail::audience_slot() =
      audience ? std::move(audience) : std::make_shared<events_detail::NoCalendarAudience>();
}

std::shared_ptr<CalendarAudience> GetCalendarAudience() {
  std::lock_guard lock(events_detail::audience_mu);
  // Returns a copy of the pointer, which keeps the audience alive for a caller even if another is
  // installed meanwhile.
  return events_detail::audience_slot();
}

std::vector<std::string> broadcastCalendarEventChange(sse::Hub& hub, CalendarAudience& audience,
                                                      int64_t calendarId, std::string_view action) {
  auto owner = audience.CalendarOwner(calendarId);
  if (!owner) {
    log::printf("[calendar] Failed to get owner for calendar {}: {}", calendarId, owner.error().message());
    return {};
  }
  std::vector<std::string> to{*owner};
  if (auto shares = audience.ShareRecipients(calendarId)) {
    for (auto& addr : *shares) {
      // With owner "a" and shares "", "a", "b", "b", the list becomes "a", "b", "b".
      if (addr.empty() || addr == *owner) continue;
      to.push_back(std::move(addr));
    }
  }
  const json::Value payload = calendarEventChangedPayload(calendarId, action);
  const std::string type(kCalendarEventChanged);
  for (const auto& addr : to) hub.Broadcast(addr, type, payload);
  log::printf("[calendar] Broadcast calendar_event_changed ({}) to {} users for calendar {}", action, to.size(),
              calendarId);
  return to;
}

std::vector<std::string> broadcastCalendarEventChange(int64_t calendarId, std::string_view action) {
  auto audience = GetCalendarAudience();
  return broadcastCalendarEventChange(sse::process_hub(), *audience, calendarId, action);
}

}  // namespace mq::events
