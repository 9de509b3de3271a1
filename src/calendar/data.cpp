#include "calendar/data.h"

#include <chrono>
#include <optional>

#include "db/db.h"

namespace mq::calendar {

namespace data_detail {

// The first instant at or after `t` on a whole second.
Time ceil_seconds(const Time& t) {
  Time floored = t.whole_seconds();
  if (floored.utc < t.utc) floored = floored.add(std::chrono::seconds(1));
  return floored;
}

Status exec_status(std::string_view sql, const db::Args& args) {
  auto p = db::open_pool();
  if (!p) return fail(p.error());
  auto r = (*p)->exec(sql, args);
  if (!r) return fail(r.error());
  return ok();
}

class TablesAudience : public events::CalendarAudience {
 public:
  Result<std::string> CalendarOwner(int64_t calendarId) override { return GetCalendarOwner(calendarId); }
  Result<std::vector<std::string>> ShareRecipients(int64_t calendarId) override {
    auto shares = GetCalendarShares(calendarId);
    if (!shares) return fail(shares.error());
    std::vector<std::string> out;
    out.reserve(shares->size());
    for (auto& s : *shares) out.push_back(std::move(s.SharedWithEmail));
    return out;
  }
};

}  // namespace data_detail

void to_json(json::Value& j, const Calendar& c) {
  j = json::Value::object();
  j["id"] = c.ID;
  j["email"] = c.Email;
  j["name"] = c.Name;
  j["color"] = c.Color;
  j["is_default"] = c.IsDefault;
  j["timezone"] = c.Timezone;
  j["sort_order"] = c.SortOrder;
  j["is_shared"] = c.IsShared;
  j["owner_email"] = c.OwnerEmail;
  j["owner_name"] = c.OwnerName;
  j["color_override"] = c.ColorOverride;
  j["is_enabled"] = c.IsEnabled;
  j["permissions"] = c.Permissions;
}

void to_json(json::Value& j, const CalendarEvent& e) {
  j = json::Value::object();
  j["id"] = e.ID;
  j["calendar_id"] = e.CalendarID;
  j["title"] = e.Title;
  j["description"] = e.Description;
  j["location"] = e.Location;
  j["start_at"] = rfc3339(e.StartAt.in_utc());
  j["end_at"] = rfc3339(e.EndAt.in_utc());
  j["is_all_day"] = e.IsAllDay;
  j["recurrence_rule"] = e.RecurrenceRule;
  j["created_by"] = e.CreatedBy;
  j["calendar_name"] = e.CalendarName;
  j["calendar_color"] = e.CalendarColor;
}

void to_json(json::Value& j, const CalendarShare& s) {
  j = json::Value::object();
  j["id"] = s.ID;
  j["calendar_id"] = s.CalendarID;
  j["calendar_name"] = s.CalendarName;
  j["shared_with_email"] = s.SharedWithEmail;
  j["can_create"] = s.CanCreate;
  j["can_read"] = s.CanRead;
  j["can_update"] = s.CanUpdate;
  j["can_delete"] = s.CanDelete;
}

void to_json(json::Value& j, const SharableUser& u) {
  j = json::Value::object();
  j["Email"] = u.Email;
  j["DisplayName"] = u.DisplayName;
}

Result<std::vector<Calendar>> GetCalendars(const std::string& viewer) {
  auto p = db::open_pool();
  if (!p) return fail(p.error());
  // Own calendars, then those shared with the viewer; the viewer's setting
  // of each joined when there is one.
  auto rows = (*p)->query(
      "SELECT c.id AS id, c.email AS email, c.name AS name, c.color AS color, c.is_default AS is_default, "
      "c.timezone AS timezone, COALESCE(cds.sort_order, c.sort_order) AS display_order, 0 AS is_shared, "
      "'' AS owner_email, '' AS owner_name, cds.color_override AS color_override, cds.is_enabled AS is_enabled "
      "FROM calendars c "
      "LEFT JOIN calendar_display_settings cds ON cds.calendar_id = c.id AND cds.user_email = ? "
      "WHERE c.email = ? "
      "UNION "
      "SELECT c.id, c.email, c.name, c.color, c.is_default, c.timezone, COALESCE(cds.sort_order, c.sort_order), 1, "
      "c.email, COALESCE(NULLIF(u.display_name, ''), c.email), cds.color_override, cds.is_enabled "
      "FROM calendar_shares s "
      "JOIN calendars c ON c.id = s.calendar_id "
      "LEFT JOIN users u ON u.email = c.email "
      "LEFT JOIN calendar_display_settings cds ON cds.calendar_id = c.id AND cds.user_email = ? "
      "WHERE s.shared_with_email = ? "
      "ORDER BY is_shared, display_order, id",
      {viewer, viewer, viewer, viewer});
  if (!rows) return fail(rows.error());
  std::vector<Calendar> out;
  out.reserve(rows->size());
  for (const db::Row& row : rows->rows) {
    Calendar c;
    std::optional<std::string> timezone, override_color, owner_email, owner_name;
    std::optional<bool> is_default, enabled;
    std::optional<int64_t> order;
    int64_t shared = 0;
    if (auto s = row.scan(c.ID, c.Email, c.Name, c.Color, is_default, timezone, order, shared, owner_email,
                          owner_name, override_color, enabled);
        !s)
      return fail(s.error());
    c.IsDefault = is_default.value_or(false);
    c.Timezone = timezone.value_or("");
    c.SortOrder = order.value_or(0);
    c.IsShared = shared != 0;
    if (c.IsShared) {
      c.Email = viewer;
      c.OwnerEmail = owner_email.value_or("");
      c.OwnerName = owner_name.value_or("");
    }
    c.ColorOverride = override_color.value_or("");
    c.IsEnabled = enabled.value_or(true);
    out.push_back(std::move(c));
  }
  return out;
}

Status ShareCalendar(int64_t calendarID, const std::string& recipient, bool canCreate, bool canRead, bool canUpdate,
                     bool canDelete) {
  return data_detail::exec_status(
      "INSERT INTO calendar_shares (calendar_id, shared_with_email, can_create, can_read, can_update, can_delete) "
      "VALUES (?, ?, ?, ?, ?, ?) ON DUPLICATE KEY UPDATE can_create = VALUES(can_create), "
      "can_read = VALUES(can_read), can_update = VALUES(can_update), can_delete = VALUES(can_delete)",
      {calendarID, recipient, canCreate, canRead, canUpdate, canDelete});
}

Status UnshareCalendar(int64_t calendarID, const std::string& recipient) {
  return data_detail::exec_status("DELETE FROM calendar_shares WHERE calendar_id = ? AND shared_with_email = ?",
                                  {calendarID, recipient});
}

Result<std::vector<CalendarShare>> GetCalendarShares(int64_t calendarID) {
  auto p = db::open_pool();
  if (!p) return fail(p.error());
  auto rows = (*p)->query(
      "SELECT s.id, s.calendar_id, c.name, s.shared_with_email, s.can_create, s.can_read, s.can_update, "
      "s.can_delete FROM calendar_shares s JOIN calendars c ON c.id = s.calendar_id WHERE s.calendar_id = ? "
      "ORDER BY s.shared_with_email, s.id",
      {calendarID});
  if (!rows) return fail(rows.error());
  std::vector<CalendarShare> out;
  out.reserve(rows->size());
  for (const db::Row& row : rows->rows) {
    CalendarShare s;
    std::optional<bool> create, read, update, del;
    if (auto st = row.scan(s.ID, s.CalendarID, s.CalendarName, s.SharedWithEmail, create, read, update, del); !st)
      return fail(st.error());
    s.CanCreate = create.value_or(false);
    s.CanRead = read.value_or(true);
    s.CanUpdate = update.value_or(false);
    s.CanDelete = del.value_or(false);
    out.push_back(std::move(s));
  }
  return out;
}

Status UpdateCalendarDisplaySettings(int64_t calendarID, const std::string& viewer, const std::string& colorOverride,
                                     bool enabled) {
  return data_detail::exec_status(
      "INSERT INTO calendar_display_settings (calendar_id, user_email, color_override, is_enabled) "
      "VALUES (?, ?, ?, ?) ON DUPLICATE KEY UPDATE color_override = VALUES(color_override), "
      "is_enabled = VALUES(is_enabled)",
      {calendarID, viewer, colorOverride, enabled});
}

Result<std::string> GetCalendarOwner(int64_t calendarID) {
  auto p = db::open_pool();
  if (!p) return fail(p.error());
  auto row = (*p)->query_row("SELECT email FROM calendars WHERE id = ?", {calendarID});
  if (!row) return fail(row.error());
  std::string owner;
  if (auto s = row->scan(owner); !s) return fail(s.error());
  return owner;
}

Result<int64_t> CreateCalendar(const std::string& owner, const std::string& name, const std::string& color) {
  auto p = db::open_pool();
  if (!p) return fail(p.error());
  auto r = (*p)->exec("INSERT INTO calendars (email, name, color) VALUES (?, ?, ?)", {owner, name, color});
  if (!r) return fail(r.error());
  return r->last_insert_id;
}

Status DeleteCalendar(int64_t calendarID) {
  return data_detail::exec_status("DELETE FROM calendars WHERE id = ?", {calendarID});
}

Result<std::vector<SharableUser>> GetSharableUsers(const std::string& email) {
  auto p = db::open_pool();
  if (!p) return fail(p.error());
  auto rows = (*p)->query(
      "SELECT email, COALESCE(NULLIF(display_name, ''), email) FROM users WHERE email <> ? "
      "ORDER BY display_name, email",
      {email});
  if (!rows) return fail(rows.error());
  std::vector<SharableUser> out;
  out.reserve(rows->size());
  for (const db::Row& row : rows->rows) {
    SharableUser u;
    if (auto s = row.scan(u.Email, u.DisplayName); !s) return fail(s.error());
    out.push_back(std::move(u));
  }
  return out;
}

Result<std::vector<CalendarEvent>> GetCalendarEvents(const std::string& viewer, Time start, Time end) {
  auto p = db::open_pool();
  if (!p) return fail(p.error());
  // Stored times are whole seconds: rounding the bounds inwards keeps the
  // comparison exact on both engines whatever fraction a bound carries.
  const Time lo = data_detail::ceil_seconds(start);
  const Time hi = end.whole_seconds();
  // The readable calendars first: their ids as a list in the event read let
  // both engines take one short index range per calendar (MariaDB walks each
  // calendar's whole index under a sub-select).
  auto readable = (*p)->query(
      "SELECT id FROM calendars WHERE email = ? "
      "UNION SELECT calendar_id FROM calendar_shares WHERE shared_with_email = ? AND can_read = 1",
      {viewer, viewer});
  if (!readable) return fail(readable.error());
  if (readable->size() == 0) return std::vector<CalendarEvent>{};
  std::string ids;
  db::Args idArgs;
  for (const db::Row& row : readable->rows) {
    ids += ids.empty() ? "?" : ", ?";
    idArgs.emplace_back(row.int64(0));
  }
  // An event is in the window when it starts at or after its start and ends
  // at or before its end. Read as two branches, each a short index range per
  // calendar: events starting inside the window on (calendar_id, start_at),
  // and events stored ending before they start (which may start after the
  // window and still end inside it) through their own small partial index
  // (on MariaDB, which has none, a generated column holding only their start,
  // with its own index). One bound per column would walk half a calendar's
  // history.
  const std::string columns =
      "SELECT e.id, e.calendar_id, e.title, e.description, e.location, e.start_at, e.end_at, e.is_all_day, "
      "e.recurrence_rule, e.created_by, c.name, c.color, cds.color_override "
      "FROM calendar_events e "
      "JOIN calendars c ON c.id = e.calendar_id "
      "LEFT JOIN calendar_display_settings cds ON cds.calendar_id = e.calendar_id AND cds.user_email = ? "
      "WHERE e.calendar_id IN (" + ids + ") AND (cds.is_enabled IS NULL OR cds.is_enabled <> 0) ";
  const std::string inverted = db::is_sqlite() ? "AND e.end_at < e.start_at AND e.start_at > ? " : "AND e.inverted_start > ? ";
  const std::string sql = columns + "AND e.start_at >= ? AND e.start_at <= ? AND e.end_at <= ? UNION ALL " + columns +
                          inverted + "AND e.start_at >= ? AND e.end_at <= ? ORDER BY 6, 1";  // start_at, id
  db::Args args;
  args.reserve(2 * idArgs.size() + 8);
  for (const auto& branch : {db::Args{lo, hi, hi}, db::Args{hi, lo, hi}}) {
    args.emplace_back(viewer);
    args.insert(args.end(), idArgs.begin(), idArgs.end());
    args.insert(args.end(), branch.begin(), branch.end());
  }
  auto rows = (*p)->query(sql, args);
  if (!rows) return fail(rows.error());
  std::vector<CalendarEvent> out;
  out.reserve(rows->size());
  for (const db::Row& row : rows->rows) {
    CalendarEvent e;
    std::optional<std::string> description, location, rule, override_color;
    std::optional<bool> all_day;
    if (auto s = row.scan(e.ID, e.CalendarID, e.Title, description, location, e.StartAt, e.EndAt, all_day, rule,
                          e.CreatedBy, e.CalendarName, e.CalendarColor, override_color);
        !s)
      return fail(s.error());
    e.Description = description.value_or("");
    e.Location = location.value_or("");
    e.RecurrenceRule = rule.value_or("");
    e.IsAllDay = all_day.value_or(false);
    if (override_color && !override_color->empty()) e.CalendarColor = std::move(*override_color);
    out.push_back(std::move(e));
  }
  return out;
}

Result<int64_t> CreateCalendarEvent(int64_t calendarID, const std::string& title, const std::string& description,
                                    const std::string& location, bool allDay, Time start, Time end,
                                    const std::string& creator) {
  auto p = db::open_pool();
  if (!p) return fail(p.error());
  auto r = (*p)->exec(
      "INSERT INTO calendar_events (calendar_id, title, description, location, start_at, end_at, is_all_day, "
      "recurrence_rule, created_by) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
      {calendarID, title, description, location, start.whole_seconds(), end.whole_seconds(), allDay,
       std::string(), creator});
  if (!r) return fail(r.error());
  return r->last_insert_id;
}

Status DeleteCalendarEvent(int64_t eventID) {
  return data_detail::exec_status("DELETE FROM calendar_events WHERE id = ?", {eventID});
}

Result<int64_t> GetCalendarIDForEvent(int64_t eventID) {
  auto p = db::open_pool();
  if (!p) return fail(p.error());
  auto row = (*p)->query_row("SELECT calendar_id FROM calendar_events WHERE id = ?", {eventID});
  if (!row) return fail(row.error());
  int64_t id = 0;
  if (auto s = row->scan(id); !s) return fail(s.error());
  return id;
}

std::shared_ptr<events::CalendarAudience> DataAudience() {
  static const auto audience = std::make_shared<data_detail::TablesAudience>();
  return audience;
}

}  // namespace mq::calendar
