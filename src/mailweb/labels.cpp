// The label endpoints.
#include "mailweb/labels.h"

#include <cstdint>
#include <optional>
#include <string>

#include "accounts/labels.h"
#include "auth/auth.h"
#include "core/json.h"
#include "core/log.h"
#include "core/text.h"
#include "delegation/guard.h"
#include "events/events.h"
#include "mail/lists.h"
#include "mailweb/members.h"
#include "pages/shell.h"
#include "sse/hub.h"
#include "sse/relay.h"

namespace mq::mailweb {

namespace labels_detail {

// The label request bodies: {"id","name","color","parent_id"}, keys in any
// case. A member of the wrong type makes the body unreadable; null reads as
// absent.
struct LabelBody {
  // Stays 0 for an absent, null or literal 0 id alike; Update and Delete refuse that value.
  int64_t id = 0;
  std::string name;
  std::string color;
  std::optional<int64_t> parent;  // absent or null
};

std::optional<LabelBody> read_label_body(const std::string& text) {
  auto v = json::parse_first(text);
  // A body of plain null is accepted and reads like an empty object, so Create answers it with
  // "Name is required" and not "Invalid request".
  if (!v || !(v->is_object() || v->is_null())) return std::nullopt;
  LabelBody b;
  if (v->is_null()) return b;
  std::optional<int64_t> id;
  // The first member of the wrong type ends the chain and rejects the whole body, so no handler
  // works with a half-read one.
  if (!members::integer(*v, "id", id) || !members::text(*v, "name", b.name) ||
      !members::text(*v, "color", b.color) || !members::integer(*v, "parent_id", b.parent)) {
    return std::nullopt;
  }
  b.id = id.value_or(0);
  return b;
}

// The view may point into c, so the string has to outlive its use; the handlers pass a member of a
// body that lives until they return.
std::string_view color_or_default(const std::string& c) {
  return c.empty() ? accounts::kDefaultLabelColor : std::string_view(c);
}

// Zero and negative numbers mean no parent, the same as leaving the member out: parent_id 0 gives
// nullopt, 12 gives 12.
std::optional<int64_t> parent_of(const LabelBody& b) {
  if (b.parent && *b.parent > 0) return b.parent;
  return std::nullopt;
}

// An injected hub takes precedence; without one, events go through the hub shared by the process.
sse::Hub& hub_of(sse::Hub* h) { return h ? *h : sse::process_hub(); }

void write_success(http::Response& res) {
  json::Value j = json::Value::object();
  j["success"] = true;
  http::writeJSON(res, 200, j);
}

}  // namespace labels_detail


void LabelHandler::List(http::Request& req, http::Response& res) {
  auto labels = accounts::GetLabels(auth::GetEmail(req));
  if (!labels) return http::writeError(res, 500, "Failed to load labels");
  // Begins as an array, so an account without labels gets an empty list rather than null.
  json::Value list = json::Value::array();
  for (const auto& l : *labels) {
    json::Value j;
    to_json(j, l);
    list.push_back(std::move(j));
  }
  json::Value body = json::Value::object();
  body["labels"] = std::move(list);
  http::writeJSON(res, 200, body);
}

void LabelHandler::Create(http::Request& req, http::Response& res) {
  if (!delegation::requireDelegationPerm(res, req, delegation::kPermEdit)) return;
  const std::string email = auth::GetEmail(req);
  auto body = labels_detail::read_label_body(req.body());
  if (!body) return http::writeError(res, 400, "Invalid request");
  if (body->name.empty()) return http::writeError(res, 400, "Name is required");
  auto id = accounts::CreateLabelForUser(email, body->name, labels_detail::color_or_default(body->color),
                                         labels_detail::parent_of(*body));
  if (!id) return http::writeError(res, 500, "Failed to create label: " + id.error().message());
  // Sent only after the store has accepted the label, so listeners that reload on the event can
  // find it. It goes to the effective account, which is the mailbox owner's when a delegate makes
  // the change.
  labels_detail::hub_of(hub).Broadcast(email, std::string(events::kLabelsChanged),
                        events::labelsChangedLabel("label_create", body->name, email));
  json::Map out;
  out["id"] = *id;
  out["success"] = true;
  http::writeJSON(res, 200, out);
}

void LabelHandler::Update(http::Request& req, http::Response& res) {
  if (!delegation::requireDelegationPerm(res, req, delegation::kPermEdit)) return;
  const std::string email = auth::GetEmail(req);
  auto body = labels_detail::read_label_body(req.body());
  if (!body) return http::writeError(res, 400, "Invalid request");
  if (body->id == 0 || body->name.empty()) return http::writeError(res, 400, "ID and name are required");
  // Omitted members are not left as they were: {"id":7,"name":"Work"} passes the default colour
  // and no parent to the store. A client that wants to keep either has to send it again.
  if (auto st = accounts::UpdateLabel(email, body->id, body->name, labels_detail::color_or_default(body->color),
                                      labels_detail::parent_of(*body));
      !st) {
    return http::writeError(res, 500, "Failed to update label: " + st.error().message());
  }
  labels_detail::hub_of(hub).Broadcast(email, std::string(events::kLabelsChanged),
                        events::labelsChangedLabelId("label_update", body->id, email));
  labels_detail::write_success(res);
}

void LabelHandler::Delete(http::Request& req, http::Response& res) {
  if (!delegation::requireDelegationPerm(res, req, delegation::kPermEdit)) return;
  const std::string email = auth::GetEmail(req);
  std::string text = req.query().get("id");
  // The body is consulted only when the query gives no id. A malformed query id such as abc is
  // refused below, even if the body holds a good one.
  if (text.empty()) {
    auto body = labels_detail::read_label_body(req.body());
    // An unreadable body and one without an id both become "0", which the check below turns into
    // "Invalid label ID".
    text = std::to_string(body ? body->id : 0);
  }
  auto id = text::parse_int64(text);
  if (!id || *id == 0) return http::writeError(res, 400, "Invalid label ID");
  if (auto st = accounts::DeleteLabel(email, *id); !st) {
    return http::writeError(res, 500, "Failed to delete label: " + st.error().message());
  }
  // The event identifies the label by its id, as for an update, whereas creation announces the
  // name.
  labels_detail::hub_of(hub).Broadcast(email, std::string(events::kLabelsChanged),
                        events::labelsChangedLabelId("label_delete", *id, email));
  labels_detail::write_success(res);
}

void LabelHandler::SidebarTree(http::Request& req, http::Response& res) {
  pages::AppShellData data;
  data.Email = auth::GetEmail(req);
  if (auto labels = accounts::GetLabels(data.Email)) data.Labels = std::move(*labels);
  if (auto counts = mail::GetUnreadCounts(data.Email)) {
    // Joins the counts to the labels by id; when the count look-up fails the tree is still drawn,
    // with the labels as loaded.
    for (auto& l : data.Labels) {
      if (auto it = counts->find(l.ID); it != counts->end()) l.UnreadCount = static_cast<int>(it->second);
    }
  }
  // The fragment shows no totals, so they are not counted here.
  data.CurrentLabelSlug = req.query().get("current");
  res.set_status(200);
  res.set_header("Content-Type", "text/html; charset=utf-8");
  // The handler's own shell is used when set, otherwise the default one.
  const pages::AppShell& s = shell ? *shell : pages::DefaultShell();
  auto html = s.SidebarTreeFragment(data);
  if (!html) {
    log::printf("[labels] sidebar tree render error: {}", html.error().message());
    return;
  }
  res.set_body(std::move(*html));
}

// Needs no edit permission because it only reads. The two totals are fetched separately, and a
// failed one is reported as 0 without affecting the other.
void LabelHandler::Counts(http::Request& req, http::Response& res) {
  const std::string email = auth::GetEmail(req);
  json::Map out;
  out["total_unread"] = mail::GetTotalUnread(email).value_or(0);
  out["total_read"] = mail::GetTotalRead(email).value_or(0);
  http::writeJSON(res, 200, out);
}

}  // namespace mq::mailweb
