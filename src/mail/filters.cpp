/*
 * Stores and lists an owner's mail filters, treating conditions and actions as opaque texts that
 * are neither parsed nor checked here. Updates and deletes match on id and owner together, so
 * another owner's filter id changes nothing.
 */
#include "mail/filters.h"

#include "mail/internal.h"

namespace mq::mail {

void to_json(json::Value& j, const Filter& f) {
  j = json::Value::object();
  j["id"] = f.ID;
  j["email"] = f.Email;
  j["name"] = f.Name;
  j["is_active"] = f.IsActive;
  // Both fields hold stored JSON text. Assigned as plain strings they would appear in the output
  // as quoted text, hence json::raw.
  j["conditions"] = json::raw(f.Conditions);
  j["actions"] = json::raw(f.Actions);
  j["sort_order"] = f.SortOrder;
}

Result<std::vector<Filter>> GetFilters(const std::string& email) {
  auto p = detail::pool();
  if (!p) return fail(p.error());
  std::vector<Filter> out;
  // Filters with equal sort_order come in no defined order.
  auto st = (*p)->each(
      "SELECT id, email, name, is_active, conditions, actions, sort_order FROM filters WHERE email = ? "
      "ORDER BY sort_order",
      {email}, [&](const db::Row& row) -> Status {
        Filter f;
        std::optional<bool> active;
        std::optional<int> sort;
        db::Blob conditions, actions;
        if (auto s = row.scan(f.ID, f.Email, f.Name, active, conditions, actions, sort); !s) return s;
        // A NULL flag counts as active and a NULL sort order as 0.
        f.IsActive = active.value_or(true);
        f.Conditions = std::move(conditions.bytes);
        f.Actions = std::move(actions.bytes);
        f.SortOrder = sort.value_or(0);
        out.push_back(std::move(f));
        return ok();
      });
  if (!st) return fail(st.error());
  return out;
}

Result<int64_t> CreateFilter(const std::string& email, const std::string& name, bool active,
                             const std::string& conditions, const std::string& actions, int sortOrder) {
  auto p = detail::pool();
  if (!p) return fail(p.error());
  auto r = (*p)->exec(
      "INSERT INTO filters (email, name, is_active, conditions, actions, sort_order) VALUES (?, ?, ?, ?, ?, ?)",
      {email, name, active, db::Blob{conditions}, db::Blob{actions}, sortOrder});
  if (!r) return fail(r.error());
  return r->last_insert_id;
}

Status DeleteFilterForUser(const std::string& email, int64_t id) {
  return detail::exec("DELETE FROM filters WHERE id = ? AND email = ?", {id, email});
}

// Touches the flag alone, so switching a filter on or off needs none of its other fields.
Status UpdateFilterActiveForUser(const std::string& email, int64_t id, bool active) {
  return detail::exec("UPDATE filters SET is_active = ? WHERE id = ? AND email = ?", {active, id, email});
}

// Replaces every editable field; callers must pass unchanged values too. The id and owner are
// bound last, after the five new values, following the placeholders.
Status UpdateFilterForUser(const std::string& email, int64_t id, const std::string& name, bool active,
                           const std::string& conditions, const std::string& actions, int sortOrder) {
  return detail::exec(
      "UPDATE filters SET name = ?, is_active = ?, conditions = ?, actions = ?, sort_order = ? "
      "WHERE id = ? AND email = ?",
      {name, active, db::Blob{conditions}, db::Blob{actions}, sortOrder, id, email});
}

}  // namespace mq::mail
