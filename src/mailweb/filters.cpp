// The filter endpoints and the filters page.
#include "mailweb/filters.h"

#include <cstdint>
#include <vector>

#include "accounts/labels.h"
#include "accounts/settings.h"
#include "auth/auth.h"
#include "core/json.h"
#include "core/text.h"
#include "delegation/guard.h"
#include "mail/filters.h"
#include "mail/lists.h"
#include "pages/shell.h"
#include "sync/filters.h"

namespace mq::mailweb {

namespace filters_detail {

// Serves the filter endpoints and the filters page on top of the mail store and the filter engine.
// A create or update body is read twice: a JSON parse checks the types and takes name and flag,
// then a small scanner cuts the two filter documents out of the same text as unaltered bytes. The
// scanner checks little itself, so the parse has to come first. Handlers that change something
// test the delegation permission before reading input, and report success only after the store
// call has succeeded.
bool json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Returns s.size() when only white space is left, so callers compare the index with the size
// before they read s[i].
size_t skip_space(std::string_view s, size_t i) {
  while (i < s.size() && json_space(s[i])) ++i;
  return i;
}

// The index after the string that starts at s[i] ('"'); npos when it does
// not end.
size_t skip_string(std::string_view s, size_t i) {
  for (++i; i < s.size(); ++i) {
    // Steps over the character after a backslash, so an escaped quote does not end the string. For
    // the six bytes "a\"b" starting at 0 the scan passes the inner quote at 3 and returns 6.
    if (s[i] == '\\') ++i;
    else if (s[i] == '"') return i + 1;
  }
  return std::string_view::npos;
}

// The index after the value that starts at s[i]; npos when it does not end.
size_t skip_value(std::string_view s, size_t i) {
  if (i >= s.size()) return std::string_view::npos;
  if (s[i] == '"') return skip_string(s, i);
  if (s[i] == '{' || s[i] == '[') {
    // Braces and brackets share one counter, which is enough because the text has already been
    // parsed as valid JSON. For {"a":[1]} the depth goes 1, 2, 1, 0 and the result is 9, just past
    // the last brace.
    int depth = 0;
    while (i < s.size()) {
      const char c = s[i];
      if (c == '"') {
        // Strings are jumped as a whole; otherwise a brace or bracket inside quoted text would
        // change the depth and cut the value at the wrong place.
        i = skip_string(s, i);
        if (i == std::string_view::npos) return i;
        continue;
      }
      if (c == '{' || c == '[') ++depth;
      else if ((c == '}' || c == ']') && --depth == 0) return i + 1;
      ++i;
    }
    return std::string_view::npos;
  }
  // A number or a literal.
  size_t j = i;
  while (j < s.size() && s[j] != ',' && s[j] != '}' && s[j] != ']' && !json_space(s[j])) ++j;
  // A number or literal may run to the end of the text, so reaching s.size() counts as a proper
  // end here, unlike in strings and containers.
  return j;
}

// The create and update body; documents as the bytes sent.
struct FilterBody {
  std::string name;
  std::optional<bool> active;  // absent or null
  std::optional<std::string> conditions, actions;  // absent or null
};

// Gives nullopt for text that does not parse, a body that is not an object, or a member of the
// wrong type. Missing or null members keep their defaults, and the callers decide which of them
// are required.
std::optional<FilterBody> read_filter_body(const std::string& text) {
  auto v = json::parse_first(text);
  if (!v || !v->is_object()) return std::nullopt;
  FilterBody b;
  if (const json::Value* n = json::find_ci(*v, "name"); n && !n->is_null()) {
    if (!n->is_string()) return std::nullopt;
    b.name = n->get<std::string>();
  }
  if (const json::Value* a = json::find_ci(*v, "is_active"); a && !a->is_null()) {
    if (!a->is_boolean()) return std::nullopt;
    b.active = a->get<bool>();
  }
  for (auto [key, out] : {std::pair{"conditions", &b.conditions}, std::pair{"actions", &b.actions}}) {
    const json::Value* d = json::find_ci(*v, key);
    // Leaves the optional empty, which is how Create and Update tell a missing document from one
    // that was sent.
    if (d == nullptr || d->is_null()) continue;
    // The parsed value only proves that the member is present; what is kept is the client's own
    // text, found by the same key rules.
    auto span = rawJSONMember(text, key);
    if (!span) return std::nullopt;
    *out = std::string(*span);
  }
  return b;
}

std::optional<int64_t> query_id(const http::Request& req) { return text::parse_int64(req.query().get("id")); }

void write_success(http::Response& res) {
  json::Value j = json::Value::object();
  j["success"] = true;
  http::writeJSON(res, 200, j);
}

}  // namespace filters_detail

// Walks the top-level members once, noting each decoded key with the span of its value, and picks
// the match afterwards. The result is a view into the caller's text and is valid only while that
// text lives; read_filter_body copies it at once.
std::optional<std::string_view> rawJSONMember(std::string_view s, std::string_view key) {
  using namespace filters_detail;
  constexpr auto npos = std::string_view::npos;
  size_t i = skip_space(s, 0);
  if (i >= s.size() || s[i] != '{') return std::nullopt;
  std::vector<std::pair<std::string, std::string_view>> members;
  ++i;
  for (;;) {
    i = skip_space(s, i);
    if (i >= s.size() || s[i] != '"') break;
    const size_t kend = skip_string(s, i);
    if (kend == npos) return std::nullopt;
    json::Value k = json::Value::parse(s.substr(i, kend - i), nullptr, false);
    if (!k.is_string()) return std::nullopt;
    i = skip_space(s, kend);
    if (i >= s.size() || s[i] != ':') return std::nullopt;
    i = skip_space(s, i + 1);
    const size_t vend = skip_value(s, i);
    if (vend == npos) return std::nullopt;
    members.emplace_back(k.get<std::string>(), s.substr(i, vend - i));
    i = skip_space(s, vend);
    // Anything but a comma ends the walk, so text after the object is not looked at.
    if (i >= s.size() || s[i] != ',') break;
    ++i;
  }
  // As the reader finds members: the exact key, else the first key equal
  // without regard to case; a repeated key holds its last value.
  auto last_of = [&](const std::string& name) -> std::optional<std::string_view> {
    // The loop runs to the end without a break so that a later duplicate replaces an earlier one.
    std::optional<std::string_view> found;
    for (const auto& [k, v] : members) {
      if (k == name) found = v;
    }
    return found;
  };
  if (auto exact = last_of(std::string(key))) return exact;
  for (const auto& [k, v] : members) {
    // Looks the spelling up again instead of returning v, to get its last value. With Name:1,
    // NAME:2, Name:3 and the key name, the first match is Name and the result is 3.
    if (text::equal_fold(k, key)) return last_of(k);
  }
  return std::nullopt;
}

void FilterHandler::List(http::Request& req, http::Response& res) {
  auto filters = mail::GetFilters(auth::GetEmail(req));
  if (!filters) return http::writeError(res, 500, "Failed to load filters");
  // Starts as null and becomes an array with the first push_back.
  json::Value list = nullptr;
  for (const auto& f : *filters) {
    json::Value j;
    to_json(j, f);
    list.push_back(std::move(j));
  }
  http::writeJSON(res, 200, list);
}

void FilterHandler::Create(http::Request& req, http::Response& res) {
  if (!delegation::requireDelegationPerm(res, req, delegation::kPermEdit)) return;
  const std::string email = auth::GetEmail(req);
  auto body = filters_detail::read_filter_body(req.body());
  // Both documents are checked before the name, so a body lacking both a document and a name
  // answers "Invalid request".
  if (!body || !body->conditions || !body->actions) return http::writeError(res, 400, "Invalid request");
  if (body->name.empty()) return http::writeError(res, 400, "Name required");
  const bool active = body->active.value_or(false);
  auto id = mail::CreateFilter(email, body->name, active, *body->conditions, *body->actions, 0);
  if (!id) return http::writeError(res, 500, "Failed to create filter");
  // Keys in byte order.
  json::Value out = json::Value::object();
  out["actions"] = json::raw(*body->actions);
  out["conditions"] = json::raw(*body->conditions);
  out["id"] = *id;
  out["is_active"] = active;
  out["name"] = body->name;
  http::writeJSON(res, 201, out);
}

void FilterHandler::Update(http::Request& req, http::Response& res) {
  if (!delegation::requireDelegationPerm(res, req, delegation::kPermEdit)) return;
  const std::string email = auth::GetEmail(req);
  auto id = filters_detail::query_id(req);
  if (!id) return http::writeError(res, 400, "Invalid id");
  auto body = filters_detail::read_filter_body(req.body());
  if (!body) return http::writeError(res, 400, "Invalid request");
  // The switch-only form: {"is_active":false} changes just the flag, and documents sent along with
  // it are ignored. With a non-empty name the request falls through to the full replacement and
  // needs both documents.
  if (body->active && body->name.empty()) {
    if (!mail::UpdateFilterActiveForUser(email, *id, *body->active)) {
      return http::writeError(res, 500, "Failed to update filter");
    }
    return filters_detail::write_success(res);
  }
  if (!body->conditions || !body->actions) return http::writeError(res, 400, "Invalid request");
  if (!mail::UpdateFilterForUser(email, *id, body->name, body->active.value_or(false), *body->conditions,
                                 *body->actions, 0)) {
    return http::writeError(res, 500, "Failed to update filter");
  }
  filters_detail::write_success(res);
}

void FilterHandler::Delete(http::Request& req, http::Response& res) {
  if (!delegation::requireDelegationPerm(res, req, delegation::kPermEdit)) return;
  const std::string email = auth::GetEmail(req);
  auto id = filters_detail::query_id(req);
  if (!id) return http::writeError(res, 400, "Invalid id");
  if (!mail::DeleteFilterForUser(email, *id)) return http::writeError(res, 500, "Failed to delete filter");
  filters_detail::write_success(res);
}

void FilterHandler::RunOnInbox(http::Request& req, http::Response& res) {
  if (!delegation::requireDelegationPerm(res, req, delegation::kPermEdit)) return;
  auto run = sync::RunFiltersOnInbox(auth::GetEmail(req));
  if (!run) return http::writeError(res, 500, "Failed to run filters: " + run.error().message());
  json::Map out;
  // The number of messages looked at is called Total in the run's result and processed in the
  // answer.
  out["matched"] = run->Matched;
  out["processed"] = run->Total;
  out["success"] = true;
  http::writeJSON(res, 200, out);
}

void FiltersPageHandler::Page(http::Request& req, http::Response& res) {
  const std::string email = auth::GetEmail(req);
  pages::PageRecord rec;
  if (auto labels = accounts::GetLabels(email)) rec.Labels = std::move(*labels);
  if (auto counts = mail::GetUnreadCounts(email)) {
    // Labels without an entry in the map keep the count they were loaded with; if loading the
    // labels failed, the loop has nothing to do.
    for (auto& l : rec.Labels) {
      if (auto it = counts->find(l.ID); it != counts->end()) l.UnreadCount = static_cast<int>(it->second);
    }
  }
  rec.TotalUnread = mail::GetTotalUnread(email).value_or(0);
  rec.TotalRead = mail::GetTotalRead(email).value_or(0);
  // Settings belong to the signed-in user, not the mailbox shown, so a delegate keeps their own
  // appearance. The second test covers a look-up that succeeds but finds no settings.
  if (auto s = accounts::GetUserSettings(auth::GetSessionEmail(req)); s && *s) {
    rec.DarkMode = (*s)->DarkMode;
    rec.Settings = std::move(**s);
  }
  pages::renderAppShell(res, req, "filters", &rec);
}

}  // namespace mq::mailweb
