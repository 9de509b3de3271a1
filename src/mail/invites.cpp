/*
 * Keeps the invitation found in a message and mirrors it into a calendar. UpsertInviteForMessage
 * writes the event's columns and SetInviteRSVP the answer, so a newer version of the event does
 * not erase the reply; GetInviteForMessage reads both back. For the calendar copy, the id from
 * EnsureInvitesCalendar can be passed to UpsertCalendarEventByUID, which finds its event again by
 * the text of InviteEventKey, as DeleteCalendarEventByUID does. ProbeBlocked and MarkProbed share
 * one app_meta key per owner and message.
 */
#include "mail/invites.h"

#include "core/text.h"
#include "db/db.h"
#include "db/varchar.h"
#include "mail/internal.h"

namespace mq::mail {

namespace {

// Stores a missing time as NULL; GetInviteForMessage turns NULL back into the zero time.
std::optional<Time> or_null(const Time& t) {
  if (t.is_zero()) return std::nullopt;
  return t;
}

// Returns column 0 of the first row. The two layers keep a failed query (an error) apart from a
// query that found nothing (nullopt), and callers have to test both.
Result<std::optional<int64_t>> first_id(db::Executor& ex, std::string_view sql, const db::Args& args) {
  auto rows = ex.query(sql, args);
  if (!rows) return fail(rows.error());
  if (rows->empty()) return std::optional<int64_t>{};
  return std::optional<int64_t>{rows->rows[0].int64(0)};
}

}  // namespace

void to_json(json::Value& j, const MessageInvite& m) {
  j = json::Value::object();
  j["id"] = m.ID;
  j["message_id"] = m.MessageID;
  j["method"] = m.Method;
  j["uid"] = m.UID;
  j["sequence"] = m.Sequence;
  json::put_omitempty(j, "recurrence_id", m.RecurrenceID);
  j["summary"] = m.Summary;
  json::put_omitempty(j, "location", m.Location);
  json::put_omitempty(j, "description", m.Description);
  j["organizer_email"] = m.OrganizerEmail;
  json::put_omitempty(j, "organizer_name", m.OrganizerName);
  if (!m.Attendees.empty()) {
    json::Value list = json::Value::array();
    for (const auto& a : m.Attendees) {
      json::Value aj;
      ics::to_json(aj, a);
      list.push_back(std::move(aj));
    }
    j["attendees"] = std::move(list);
  }
  j["start_at"] = rfc3339(m.StartAt);
  j["end_at"] = rfc3339(m.EndAt);
  j["all_day"] = m.AllDay;
  json::put_omitempty(j, "rrule", m.RRule);
  json::put_omitempty(j, "status", m.Status);
  json::put_omitempty(j, "rsvp_status", m.RSVPStatus);
  j["replied_at"] = rfc3339(m.RepliedAt);
}

// Uid "a1" alone gives "INVITE:a1", and with recurrence id "r2" it gives "INVITE:a1|r2", so a
// changed occurrence gets an event of its own beside the series. Stored events are found by this
// exact text, so a change of format would cut them off from later updates and deletions.
std::string InviteEventKey(const std::string& uid, const std::string& recurrenceID) {
  std::string key = "INVITE:" + uid;
  if (!recurrenceID.empty()) key += "|" + recurrenceID;
  return key;
}

std::string InviteProbeKey(const std::string& email, int64_t messageID) {
  return "invite_probe:" + email + ":" + std::to_string(messageID);
}

// Filtering on the owner as well as the message makes another account's message look like one
// without an invitation. Should a message have several rows, the lowest id wins.
Result<std::optional<MessageInvite>> GetInviteForMessage(const std::string& email, int64_t messageID) {
  auto p = detail::pool();
  if (!p) return fail(p.error());
  auto rows = (*p)->query(
      "SELECT id, email, message_id, method, uid, sequence, recurrence_id, summary, location, description, "
      "organizer_email, organizer_name, attendees, start_at, end_at, is_all_day, rrule, status, rsvp_status, "
      "replied_at FROM message_invites WHERE email = ? AND message_id = ? ORDER BY id LIMIT 1",
      {email, messageID});
  if (!rows) return fail(rows.error());
  if (rows->empty()) return std::optional<MessageInvite>{};
  MessageInvite m;
  std::optional<std::string> description, attendees;
  std::optional<Time> start, end, replied;
  std::optional<bool> all_day;
  std::optional<int64_t> sequence;
  auto s = rows->rows[0].scan(m.ID, m.Email, m.MessageID, m.Method, m.UID, sequence, m.RecurrenceID, m.Summary,
                              m.Location, description, m.OrganizerEmail, m.OrganizerName, attendees, start, end,
                              all_day, m.RRule, m.Status, m.RSVPStatus, replied);
  if (!s) return fail(s.error());
  m.Sequence = int(sequence.value_or(0));
  m.Description = description.value_or("");
  if (attendees && !attendees->empty()) {
    // A list that fails to decode is dropped so that the rest of the invitation can still be
    // shown.
    if (auto list = ics::AttendeesFromJSON(*attendees)) m.Attendees = std::move(*list);
  }
  m.StartAt = start.value_or(Time{});
  m.EndAt = end.value_or(Time{});
  m.AllDay = all_day.value_or(false);
  m.RepliedAt = replied.value_or(Time{});
  return std::optional<MessageInvite>{std::move(m)};
}

// The event array holds the fifteen values from method to status in column order. Both statements
// reuse it, so a new column has to be added at the same place in the array, the insert, its
// duplicate-key list and the SQLite update.
Status UpsertInviteForMessage(const std::string& email, int64_t messageID, const ics::Event& ev) {
  // Calendar texts are outside input: cut to their columns on MariaDB/MySQL
  // (SQLite keeps them whole) rather than lose the row.
  const db::Args event{db::FitVarchar(ev.Method, db::kInvitesMethod),
                       db::FitVarchar(ev.UID, db::kInvitesUID),
                       ev.Sequence,
                       db::FitVarchar(ev.RecurrenceID, db::kInvitesRecurrenceID),
                       db::FitVarchar(ev.Summary, db::kInvitesSummary),
                       db::FitVarchar(ev.Location, db::kInvitesLocation),
                       ev.Description,
                       ev.OrganizerEmail,
                       db::FitVarchar(ev.OrganizerName, db::kInvitesOrganizerName),
                       ics::AttendeesToJSON(ev.Attendees),
                       or_null(ev.StartAt),
                       or_null(ev.EndAt),
                       ev.AllDay,
                       db::FitVarchar(ev.RRule, db::kInvitesRRule),
                       db::FitVarchar(ev.Status, db::kInvitesStatus)};
  // The insert names owner and message first, so their values go before the event's, making
  // seventeen in all.
  db::Args insert_args{email, messageID};
  insert_args.insert(insert_args.end(), event.begin(), event.end());
  constexpr const char* kInsert =
      "INSERT INTO message_invites (email, message_id, method, uid, sequence, recurrence_id, summary, location, "
      "description, organizer_email, organizer_name, attendees, start_at, end_at, is_all_day, rrule, status) "
      "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";
  // The duplicate-key list leaves out rsvp_status and replied_at, which is how an earlier answer
  // survives a repeated upsert.
  if (!db::is_sqlite()) {
    return detail::exec(
        std::string(kInsert) +
            " ON DUPLICATE KEY UPDATE method = VALUES(method), uid = VALUES(uid), sequence = VALUES(sequence), "
            "recurrence_id = VALUES(recurrence_id), summary = VALUES(summary), location = VALUES(location), "
            "description = VALUES(description), organizer_email = VALUES(organizer_email), "
            "organizer_name = VALUES(organizer_name), attendees = VALUES(attendees), start_at = VALUES(start_at), "
            "end_at = VALUES(end_at), is_all_day = VALUES(is_all_day), rrule = VALUES(rrule), status = VALUES(status)",
        insert_args);
  }
  // The SQLite table has no unique key on (owner, message) to upsert on:
  // update the row when there is one, else insert, under the write lock.
  auto p = detail::pool();
  if (!p) return fail(p.error());
  return db::with_tx(**p, [&](db::Tx& tx) -> Status {
    // Here owner and message stand in the WHERE clause at the end of the statement, so they are
    // bound after the event's values.
    db::Args update_args = event;
    update_args.emplace_back(email);
    update_args.emplace_back(messageID);
    auto updated = tx.exec(
        "UPDATE message_invites SET method = ?, uid = ?, sequence = ?, recurrence_id = ?, summary = ?, location = ?, "
        "description = ?, organizer_email = ?, organizer_name = ?, attendees = ?, start_at = ?, end_at = ?, "
        "is_all_day = ?, rrule = ?, status = ? WHERE email = ? AND message_id = ?",
        update_args);
    if (!updated) return fail(updated.error());
    // SQLite counts matched rows even when no value changes, so storing an identical event again
    // still ends here and adds no second row.
    if (updated->rows_affected > 0) return ok();
    auto inserted = tx.exec(kInsert, insert_args);
    if (!inserted) return fail(inserted.error());
    return ok();
  });
}

// Touches only the two answer columns. The invitation has to be stored first, since without a row
// nothing is recorded and the call still succeeds.
Status SetInviteRSVP(const std::string& email, int64_t messageID, const std::string& status, Time at) {
  return detail::exec("UPDATE message_invites SET rsvp_status = ?, replied_at = ? WHERE email = ? AND message_id = ?",
                      {status, at, email, messageID});
}

Result<CalendarPart> GetCalendarAttachmentForMessage(const std::string& email, int64_t messageID) {
  auto p = detail::pool();
  if (!p) return fail(p.error());
  // The attachment is selected by message id alone, so the join to messages is what enforces the
  // owner.
  auto rows = (*p)->query(
      "SELECT a.content, a.content_id FROM attachments a JOIN messages m ON m.id = a.message_id "
      "WHERE a.message_id = ? AND m.email = ? AND LOWER(a.content_type) = 'text/calendar' ORDER BY a.id LIMIT 1",
      {messageID, email});
  if (!rows) return fail(rows.error());
  CalendarPart out;
  if (rows->empty()) return out;
  std::optional<db::Blob> content;
  std::optional<std::string> cid;
  if (auto s = rows->rows[0].scan(content, cid); !s) return fail(s.error());
  if (content) out.Text = std::move(content->bytes);
  // Trimming and upper-casing come before the prefix test so that it ignores case and outer
  // spaces: " method:request" becomes "REQUEST". A content id without the prefix is returned
  // whole, in upper case.
  out.Method = text::to_upper(text::trim(cid.value_or("")));
  if (out.Method.starts_with("METHOD:")) out.Method.erase(0, 7);
  return out;
}

// Looks the calendar up by name first, so the usual call only reads. A calendar renamed by its
// owner is no longer found, and the next call creates a new one.
Result<int64_t> EnsureInvitesCalendar(const std::string& email) {
  auto p = detail::pool();
  if (!p) return fail(p.error());
  constexpr const char* kFind = "SELECT id FROM calendars WHERE email = ? AND name = ?";
  auto found = first_id(**p, kFind, {email, kInvitesCalendarName});
  if (!found) return fail(found.error());
  if (*found) return **found;
  auto inserted = (*p)->exec("INSERT INTO calendars (email, name, color) VALUES (?, ?, ?)",
                             {email, kInvitesCalendarName, kInvitesCalendarColor});
  if (inserted) return inserted->last_insert_id;
  // Another request created it at the same moment.
  auto again = first_id(**p, kFind, {email, kInvitesCalendarName});
  // If the second lookup finds no calendar either, the insert failed for some other reason, and
  // its original error is the one returned.
  if (again && *again) return **again;
  return fail(inserted.error());
}

// The key sits in recurrence_rule and is searched within one calendar only, so the same invitation
// can have a separate copy in another calendar.
Result<int64_t> UpsertCalendarEventByUID(int64_t calendarID, const std::string& uid, const std::string& recurrenceID,
                                         const std::string& title, const std::string& description,
                                         const std::string& location, Time start, Time end, bool allDay,
                                         const std::string& creatorEmail) {
  auto p = detail::pool();
  if (!p) return fail(p.error());
  const std::string key = InviteEventKey(uid, recurrenceID);
  auto found = first_id(**p, "SELECT id FROM calendar_events WHERE calendar_id = ? AND recurrence_rule = ? LIMIT 1",
                        {calendarID, key});
  if (!found) return fail(found.error());
  if (!*found) {
    auto r = (*p)->exec(
        "INSERT INTO calendar_events (calendar_id, title, description, location, start_at, end_at, is_all_day, "
        "recurrence_rule, created_by) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
        {calendarID, title, description, location, start, end, allDay, key, creatorEmail});
    if (!r) return fail(r.error());
    return r->last_insert_id;
  }
  // Updates by the id just found. The key and the creator are not in the list: the key already
  // matched, and the creator belongs to the first insert.
  auto r = (*p)->exec(
      "UPDATE calendar_events SET title = ?, description = ?, location = ?, start_at = ?, end_at = ?, is_all_day = ? "
      "WHERE id = ?",
      {title, description, location, start, end, allDay, **found});
  if (!r) return fail(r.error());
  return **found;
}

// Uid and recurrence id must be the ones the event was created with. Deleting a series by its uid
// alone leaves its exceptions in place, because their keys carry a suffix and the comparison is
// exact.
Status DeleteCalendarEventByUID(int64_t calendarID, const std::string& uid, const std::string& recurrenceID) {
  return detail::exec("DELETE FROM calendar_events WHERE calendar_id = ? AND recurrence_rule = ?",
                      {calendarID, InviteEventKey(uid, recurrenceID)});
}

// Tests only that the marker exists, not its value, so a probe that found nothing blocks a repeat
// as well. An unreadable marker lets the caller probe again rather than skip the message.
bool ProbeBlocked(const std::string& email, int64_t messageID) {
  auto p = detail::pool();
  if (!p) return false;
  auto rows = (*p)->query("SELECT 1 FROM app_meta WHERE k = ?", {InviteProbeKey(email, messageID)});
  return rows && !rows->empty();
}

// Nothing is returned because a lost marker costs no more than another probe.
void MarkProbed(const std::string& email, int64_t messageID, bool found) {
  (void)detail::exec("INSERT IGNORE INTO app_meta (k, v) VALUES (?, ?)",
                     {InviteProbeKey(email, messageID), std::string(found ? "1" : "0")});
}

}  // namespace mq::mail
