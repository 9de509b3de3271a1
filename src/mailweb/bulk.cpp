// The bulk message actions.
#include "mailweb/bulk.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "auth/auth.h"
#include "core/json.h"
#include "delegation/guard.h"
#include "events/events.h"
#include "mail/jobs.h"
#include "mail/messages.h"
#include "mailweb/members.h"
#include "sse/hub.h"
#include "sse/relay.h"

namespace mq::mailweb {

namespace bulk_detail {

// {"message_ids":[...],"is_read":b,"label_id":n}, keys in any case; null
// reads as absent, a member of the wrong type makes the body unreadable.
struct BulkBody {
  std::vector<int64_t> ids;
  // Kept optional so that an absent state can be told from an explicit false; MarkRead turns the
  // absent one into true.
  std::optional<bool> read;
  // Zero stands for no label, so a body that sends 0 is refused by the label routes just like one
  // that leaves it out.
  int64_t label = 0;
};

std::optional<BulkBody> read_bulk_body(const std::string& text) {
  auto v = json::parse_first(text);
  if (!v || !(v->is_object() || v->is_null())) return std::nullopt;
  BulkBody b;
  // A body of plain null is readable but empty, so run_bulk answers "No message IDs provided" and
  // not "Invalid request".
  if (v->is_null()) return b;
  if (const json::Value* ids = json::find_ci(*v, "message_ids"); ids && !ids->is_null()) {
    if (!ids->is_array()) return std::nullopt;
    b.ids.reserve(ids->size());
    for (const auto& e : *ids) {
      int64_t id = 0;
      // One unreadable element rejects the whole list, so an action never runs on part of what was
      // sent.
      if (!members::as_int64(e, id)) return std::nullopt;
      b.ids.push_back(id);
    }
  }
  if (const json::Value* r = json::find_ci(*v, "is_read"); r && !r->is_null()) {
    if (!r->is_boolean()) return std::nullopt;
    b.read = r->get<bool>();
  }
  if (const json::Value* l = json::find_ci(*v, "label_id"); l && !l->is_null()) {
    if (!members::as_int64(*l, b.label)) return std::nullopt;
  }
  return b;
}

// The routes fill this by position, so reordering the fields would silently swap texts of the same
// type. The pointers are not owned and must outlive the call.
struct BulkAction {
  bool needs_label = false;
  const char* failure;     // the 500 text's prefix
  const char* job;         // nullptr: database only
  const char* event;       // labels_changed action
  const char* count_key;   // the answer's count
};

// The shared steps of the five routes; `change` applies the database side.
void run_bulk(http::Request& req, http::Response& res, const BulkAction& a,
              const std::function<Status(const std::string&, const BulkBody&)>& change,
              bool job_flag_from_body = false) {
  // Permission comes before the body is even read, so a caller without it learns nothing about
  // whether the body was valid.
  if (!delegation::requireDelegationPerm(res, req, delegation::kPermEdit)) return;
  const std::string email = auth::GetEmail(req);
  auto body = read_bulk_body(req.body());
  if (!body) return http::writeError(res, 400, "Invalid request");
  if (body->ids.empty()) return http::writeError(res, 400, "No message IDs provided");
  if (a.needs_label && body->label == 0) return http::writeError(res, 400, "label_id is required");
  // Nothing is queued or published until the database change has succeeded; a failure returns here
  // with its cause in the text.
  if (auto st = change(email, *body); !st) {
    return http::writeError(res, 500, std::string(a.failure) + st.error().message());
  }
  // The flag uses the same default of true as the database change in MarkRead, so server and
  // database get the same state. The moves pass false.
  if (a.job != nullptr) {
    // A failed queueing leaves the server as it was until a later action.
    (void)mail::EnqueueOutbox(email, a.job, body->ids, job_flag_from_body ? body->read.value_or(true) : false);
  }
  sse::process_hub().Broadcast(email, std::string(events::kLabelsChanged),
                               events::labelsChangedIds(a.event, body->ids, email));
  json::Map out;
  // Counts list entries, not changed rows: ids [7,7,9] answer 3, because duplicates are not
  // removed.
  out[a.count_key] = static_cast<int64_t>(body->ids.size());
  out["success"] = true;
  http::writeJSON(res, 200, out);
}

}  // namespace bulk_detail

using bulk_detail::BulkBody;
using bulk_detail::run_bulk;

void BulkHandler::Archive(http::Request& req, http::Response& res) {
  run_bulk(req, res, {false, "Failed to archive: ", mail::kOpMoveToArchive, "archive", "archived"},
           [](const std::string& email, const BulkBody& b) { return mail::BulkArchiveMessages(email, b.ids); });
}

// The ids go to the trash on the server; the database side is BulkDeleteMessages.
void BulkHandler::Delete(http::Request& req, http::Response& res) {
  run_bulk(req, res, {false, "Failed to delete: ", mail::kOpMoveToTrash, "delete", "deleted"},
           [](const std::string& email, const BulkBody& b) { return mail::BulkDeleteMessages(email, b.ids); });
}

// The one route that sends the body's state on to the job; without the last argument every job
// would carry false, even when marking as read.
void BulkHandler::MarkRead(http::Request& req, http::Response& res) {
  run_bulk(
      req, res, {false, "Failed to mark read: ", mail::kOpSetSeen, "mark_read", "updated"},
      [](const std::string& email, const BulkBody& b) { return mail::BulkMarkRead(email, b.ids, b.read.value_or(true)); },
      /*job_flag_from_body=*/true);
}

// With no job named, run_bulk skips the queue but still publishes the event. The label is known to
// be non-zero when the lambda runs.
void BulkHandler::AddLabel(http::Request& req, http::Response& res) {
  run_bulk(req, res, {true, "Failed to add label: ", nullptr, "label_add", "updated"},
           [](const std::string& email, const BulkBody& b) { return mail::BulkAddLabel(email, b.ids, b.label); });
}

// Mirrors AddLabel, down to the "updated" key; clients tell the two apart by the event's action.
void BulkHandler::RemoveLabel(http::Request& req, http::Response& res) {
  run_bulk(req, res, {true, "Failed to remove label: ", nullptr, "label_remove", "updated"},
           [](const std::string& email, const BulkBody& b) { return mail::BulkRemoveLabel(email, b.ids, b.label); });
}

}  // namespace mq::mailweb
