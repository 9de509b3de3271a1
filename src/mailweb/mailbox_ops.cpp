// The mailbox-wide operations and saved searches.
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include "auth/auth.h"
#include "core/json.h"
#include "core/log.h"
#include "core/text.h"
#include "delegation/guard.h"
#include "events/events.h"
#include "mail/jobs.h"
#include "mail/messages.h"
#include "mail/sync_state.h"
#include "mail/trash.h"
#include "mailweb/bulk.h"
#include "sse/hub.h"
#include "sse/relay.h"

namespace mq::mailweb {

namespace mailbox_ops_detail {

// 405 {"error":"Method not allowed"} with `allow`, unless the method is one
// of `allowed`.
bool ops_method(http::Request& req, http::Response& res, std::initializer_list<std::string_view> allowed,
                std::string_view allow) {
  // False means the 405 has been written and the caller must return at once. The method is
  // compared exactly, and `allow` has to name the same methods as `allowed`, since nothing ties
  // the two together.
  for (auto m : allowed) {
    if (req.method() == m) return true;
  }
  res.set_header("Allow", allow);
  http::writeError(res, 405, "Method not allowed");
  return false;
}

// The changing routes: POST only, then the "edit" permission.
bool ops_changing(http::Request& req, http::Response& res) {
  // The method is checked first, so a GET is answered 405 whatever the caller's permissions are.
  // On false, callers return without writing anything more.
  if (!ops_method(req, res, {"POST"}, "POST")) return false;
  return delegation::requireDelegationPerm(res, req, delegation::kPermEdit);
}

std::string slug_of(const http::Request& req) {
  // A missing and an empty label both mean the inbox.
  std::string slug = req.query().get("label");
  return slug.empty() ? std::string("inbox") : slug;
}

// The ids as a JSON list, null when there are none.
json::Map ids_or_null(const std::vector<int64_t>& ids) {
  if (ids.empty()) return nullptr;
  json::Map list = json::Map::array();
  for (int64_t id : ids) list.push_back(id);
  return list;
}

// Passing nullopt sends the event without a list of ids; the account's email is both the address
// of the broadcast and part of its payload.
void publish_ids(const std::string& email, std::string_view action, const std::optional<std::vector<int64_t>>& ids) {
  sse::process_hub().Broadcast(email, std::string(events::kLabelsChanged), events::labelsChangedIds(action, ids, email));
}

}  // namespace mailbox_ops_detail

namespace opsd = mailbox_ops_detail;

void MailboxOpsHandler::MarkAllRead(http::Request& req, http::Response& res) {
  if (!opsd::ops_changing(req, res)) return;
  const std::string email = auth::GetEmail(req);
  const std::string slug = opsd::slug_of(req);
  // Only the exact value "false" marks messages unread; a missing value, "0" or "False" marks them
  // read.
  const bool read = req.query().get("read") != "false";
  if (auto st = mail::MarkAllReadInLabel(email, slug, read); !st) {
    return http::writeError(res, 500, "Failed: " + st.error().message());
  }
  // The update reports only success or failure, not which messages it touched, so the event names
  // the label instead of ids.
  sse::process_hub().Broadcast(email, std::string(events::kLabelsChanged),
                               events::labelsChangedLabel("mark_read", slug, email));
  json::Map out;
  out["success"] = true;
  http::writeJSON(res, 200, out);
}

void MailboxOpsHandler::EmptyTrash(http::Request& req, http::Response& res) {
  if (!opsd::ops_changing(req, res)) return;
  const std::string email = auth::GetEmail(req);
  // The ids of the deleted messages come back from the deletion itself and feed the log, the event
  // and the count in the answer. On failure the handler returns before the job is queued, so the
  // server's trash is left alone.
  auto ids = mail::EmptyTrash(email);
  if (!ids) return http::writeError(res, 500, "Failed to empty trash: " + ids.error().message());
  log::printf("[mailbox-ops] {}: emptied trash, deleted {} messages from DB", email, ids->size());
  // The job also empties the server's trash folders, so it goes even when
  // the database held nothing.
  (void)mail::EnqueueOutbox(email, mail::kOpEmptyTrash, std::nullopt, false);
  // Subscribers are told even when nothing was deleted; an empty result then goes out as no list
  // rather than an empty one.
  opsd::publish_ids(email, "delete", ids->empty() ? std::nullopt : std::optional<std::vector<int64_t>>(*ids));
  json::Map out;
  out["deleted"] = static_cast<int64_t>(ids->size());
  out["success"] = true;
  http::writeJSON(res, 200, out);
}

void MailboxOpsHandler::MoveSpamToTrash(http::Request& req, http::Response& res) {
  if (!opsd::ops_changing(req, res)) return;
  const std::string email = auth::GetEmail(req);
  // The list is read once and then drives the database change, the job and the event, so all three
  // concern the same messages even if more spam arrives meanwhile.
  auto ids = mail::GetSpamMessageIDs(email);
  if (!ids) return http::writeError(res, 500, "Failed to get spam messages: " + ids.error().message());
  json::Map out;
  // With no spam the answer is "moved" 0, and neither a job nor an event is produced, unlike
  // EmptyTrash.
  if (ids->empty()) {
    out["moved"] = 0;
    out["success"] = true;
    return http::writeJSON(res, 200, out);
  }
  // The database goes first: if it fails, no job is queued and no event is sent.
  if (auto st = mail::BulkDeleteMessages(email, *ids); !st) {
    return http::writeError(res, 500, "Failed to move spam to trash: " + st.error().message());
  }
  log::printf("[mailbox-ops] {}: moved {} spam messages to trash in DB", email, ids->size());
  (void)mail::EnqueueOutbox(email, mail::kOpMoveToTrash, *ids, false);
  opsd::publish_ids(email, "delete", *ids);
  out["moved"] = static_cast<int64_t>(ids->size());
  out["success"] = true;
  http::writeJSON(res, 200, out);
}

void MailboxOpsHandler::DeleteMessageWithIMAP(http::Request& req, http::Response& res) {
  if (!opsd::ops_changing(req, res)) return;
  const std::string email = auth::GetEmail(req);
  auto id = text::parse_int64(req.query().get("id"));
  if (!id) return http::writeError(res, 400, "Invalid ID");
  if (auto st = mail::DeleteMessage(email, *id); !st) {
    return http::writeError(res, 500, "Failed to delete: " + st.error().message());
  }
  (void)mail::EnqueueOutbox(email, mail::kOpMoveToTrash, std::vector<int64_t>{*id}, false);
  // A single deletion is published as a list of one, the same form the bulk operations use.
  opsd::publish_ids(email, "delete", std::vector<int64_t>{*id});
  // Success is the bare status with no JSON body, unlike the other operations here.
  res.set_status(200);
}

void MailboxOpsHandler::GetAllMessageIDs(http::Request& req, http::Response& res) {
  const std::string email = auth::GetEmail(req);
  auto ids = mail::GetAllMessageIDsByLabel(email, opsd::slug_of(req));
  if (!ids) return http::writeError(res, 500, "Failed: " + ids.error().message());
  json::Map out;
  // For a label without messages "ids" is null and "total" is 0, so a client must not assume an
  // array.
  out["ids"] = opsd::ids_or_null(*ids);
  out["total"] = static_cast<int64_t>(ids->size());
  http::writeJSON(res, 200, out);
}

void MailboxOpsHandler::E2ESeedCount(http::Request& req, http::Response& res) {
  auto ids = mail::GetE2ESeedMessageIDs(auth::GetEmail(req));
  if (!ids) return http::writeError(res, 500, "Failed: " + ids.error().message());
  json::Map out;
  out["count"] = static_cast<int64_t>(ids->size());
  http::writeJSON(res, 200, out);
}

void MailboxOpsHandler::PurgeE2ESeeds(http::Request& req, http::Response& res) {
  if (!opsd::ops_changing(req, res)) return;
  const std::string email = auth::GetEmail(req);
  // The same query as E2ESeedCount, so that route shows in advance how many messages a purge would
  // take.
  auto ids = mail::GetE2ESeedMessageIDs(email);
  if (!ids) return http::writeError(res, 500, "Failed: " + ids.error().message());
  json::Map out;
  // With no seeds nothing is queued, and the answer is still a success with "purged" 0.
  if (!ids->empty()) {
    // The job removes them from the server, then from the database.
    if (auto st = mail::EnqueueOutbox(email, mail::kOpPurgeMessages, *ids, false); !st) {
      // The job is the whole effect of this route, so failing to queue it has to be reported. The
      // handler itself deletes no rows and publishes no event.
      return http::writeError(res, 500, "Failed to queue purge: " + st.error().message());
    }
    log::printf("[mailbox-ops] {}: queued purge of {} E2E seeds", email, ids->size());
  }
  // Counts the messages handed to the job; they may still exist when the answer arrives.
  out["purged"] = static_cast<int64_t>(ids->size());
  out["success"] = true;
  http::writeJSON(res, 200, out);
}

void MailboxOpsHandler::ListSavedSearches(http::Request& req, http::Response& res) {
  auto list = mail::GetSavedSearches(auth::GetEmail(req));
  if (!list) return http::writeError(res, 500, "Failed to load saved searches");
  // An account without saved searches gets null, not an empty array.
  if (list->empty()) return http::writeJSON(res, 200, json::Value(nullptr));
  json::Value out = json::Value::array();
  for (const auto& s : *list) out.push_back(mail::ToJSON(s));
  http::writeJSON(res, 200, out);
}

void MailboxOpsHandler::CreateSavedSearch(http::Request& req, http::Response& res) {
  const std::string email = auth::GetEmail(req);
  auto v = json::parse_first(req.body());
  // A JSON null passes here and is treated as an object without members, so it ends at "Name and
  // query required" below; an array or a bare string is refused now.
  if (!v || !(v->is_object() || v->is_null())) return http::writeError(res, 400, "Invalid request");
  std::string name, query;
  // Each key is paired with the string it fills. A missing or null member leaves its string empty
  // for the check after the loop, while a wrong type stops here: {"name":5} is "Invalid request",
  // {"name":"a"} is "Name and query required".
  for (auto [key, out] : {std::pair{"name", &name}, std::pair{"query", &query}}) {
    const json::Value* m = v->is_object() ? json::find_ci(*v, key) : nullptr;
    if (m == nullptr || m->is_null()) continue;
    if (!m->is_string()) return http::writeError(res, 400, "Invalid request");
    *out = m->get<std::string>();
  }
  // Only emptiness is tested, so a name of one space is accepted.
  if (name.empty() || query.empty()) return http::writeError(res, 400, "Name and query required");
  auto id = mail::CreateSavedSearch(email, name, query);
  if (!id) return http::writeError(res, 500, "Failed to create saved search: " + id.error().message());
  json::Map out;
  // Returns the new id with the name and query as received, so the client can show the entry
  // without loading the list again.
  out["id"] = *id;
  out["name"] = name;
  out["query"] = query;
  http::writeJSON(res, 201, out);
}

void MailboxOpsHandler::DeleteSavedSearch(http::Request& req, http::Response& res) {
  // Calls ops_method directly because this route also takes DELETE, which ops_changing would
  // refuse.
  if (!opsd::ops_method(req, res, {"DELETE", "POST"}, "DELETE, POST")) return;
  auto id = text::parse_int64(req.query().get("id"));
  if (!id) return http::writeError(res, 400, "Invalid id");
  // The account's email goes along with the id, so the deletion is asked for on behalf of that
  // account.
  if (auto st = mail::DeleteSavedSearch(auth::GetEmail(req), *id); !st) {
    return http::writeError(res, 500, "Failed to delete");
  }
  json::Map out;
  out["success"] = true;
  http::writeJSON(res, 200, out);
}

}  // namespace mq::mailweb
