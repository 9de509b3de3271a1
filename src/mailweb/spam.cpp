// The spam feedback endpoints.
#include "mailweb/spam.h"

#include <optional>

#include "auth/auth.h"
#include "core/json.h"
#include "core/log.h"
#include "core/text.h"
#include "delegation/guard.h"
#include "events/events.h"
#include "mail/feedback.h"
#include "mail/filters.h"
#include "mail/jobs.h"
#include "mail/messages.h"
#include "mail/store.h"
#include "mailweb/members.h"
#include "mailweb/plain.h"
#include "sse/hub.h"
#include "sse/relay.h"
#include "sync/spam_sync.h"

namespace mq::mailweb {

namespace spam_detail {

// A sender filter's conditions as a list of objects; null or empty text
// reads as an empty list, anything else that is not such a list as nullopt.
std::optional<std::vector<json::Map>> condition_list(const std::string& doc) {
  // Empty text is handled before the parser, which would report it as malformed rather than as an
  // empty list.
  if (doc.empty()) return std::vector<json::Map>{};
  // The last argument turns exceptions off, so malformed text comes back as a discarded value and
  // is tested for on the next line.
  json::Map v = json::Map::parse(doc, nullptr, false);
  if (v.is_discarded()) return std::nullopt;
  if (v.is_null()) return std::vector<json::Map>{};
  if (!v.is_array()) return std::nullopt;
  std::vector<json::Map> out;
  for (auto& el : v) {
    // One element that is not an object rejects the whole list. Dropping it instead would lose it
    // for good when the caller writes the list back.
    if (!el.is_object()) return std::nullopt;
    out.push_back(std::move(el));
  }
  return out;
}

// Compares "value" byte for byte and ignores the field and operator of the condition. Senders
// arrive lower-cased from extractEmailAddress.
bool has_value(const std::vector<json::Map>& conditions, const std::string& sender) {
  for (const auto& c : conditions) {
    auto it = c.find("value");
    if (it != c.end() && it->is_string() && it->get<std::string>() == sender) return true;
  }
  return false;
}

// The members of each object in byte order.
std::string dump_list(const std::vector<json::Map>& list) {
  json::Map arr = json::Map::array();
  for (const auto& c : list) arr.push_back(c);
  return json::dump(arr);
}

json::Map condition(const char* op, const std::string& sender) {
  json::Map c = json::Map::object();
  c["field"] = "from";
  c["operator"] = op;
  c["value"] = sender;
  return c;
}

// Gives a list of two actions, label "spam" and then archive, as the JSON text a filter stores.
std::string spam_actions() {
  json::Map label = json::Map::object();
  label["type"] = "label";
  label["value"] = "spam";
  json::Map archive = json::Map::object();
  archive["type"] = "archive";
  return json::dump(json::Map::array({label, archive}));
}

std::string allowed_actions() {
  json::Map label = json::Map::object();
  label["type"] = "label";
  label["value"] = "inbox";
  return json::dump(json::Map::array({label}));
}

// Appends the sender's condition to the first filter of that name unless a
// condition already names it; creates the filter (active, position 0)
// when there is none. Errors are ignored.
void add_sender(const std::string& email, const char* name, const char* op, const std::string& actions,
                const std::string& sender) {
  // The actions argument serves only a filter created here; an existing one is written back with
  // its own actions, active flag and position, so a filter the user switched off stays off.
  auto filters = mail::GetFilters(email);
  if (filters) {
    for (const auto& f : *filters) {
      if (f.Name != name) continue;
      auto list = condition_list(f.Conditions);
      // Unreadable conditions are left as they are: writing a fresh list would replace whatever
      // the filter holds now.
      if (!list) {
        log::printf("[spam] {}: filter {} has unreadable conditions, sender {} not added", email, f.ID, sender);
        return;
      }
      // Keeps repeated feedback on one sender from growing the list.
      if (has_value(*list, sender)) return;
      list->push_back(condition(op, sender));
      (void)mail::UpdateFilterForUser(email, f.ID, f.Name, f.IsActive, dump_list(*list), f.Actions, f.SortOrder);
      return;
    }
  }
  (void)mail::CreateFilter(email, name, true, dump_list({condition(op, sender)}), actions, 0);
}

std::optional<int64_t> query_message_id(const http::Request& req) {
  return text::parse_int64(req.query().get("id"));
}

// {"message_ids":[...]} (key in any case); nullopt when unreadable.
std::optional<std::vector<int64_t>> read_ids(const std::string& text) {
  // An absent or null "message_ids" gives an empty list and a value of the wrong type gives
  // nullopt; BulkNotSpam answers both with the same 400.
  auto v = json::parse_first(text);
  if (!v || !v->is_object()) return std::nullopt;
  std::vector<int64_t> ids;
  const json::Value* list = json::find_ci(*v, "message_ids");
  if (list == nullptr || list->is_null()) return ids;
  if (!list->is_array()) return std::nullopt;
  for (const auto& e : *list) {
    int64_t id = 0;
    // One entry that does not read as an integer refuses the whole request, so no part of the list
    // is processed.
    if (!members::as_int64(e, id)) return std::nullopt;
    ids.push_back(id);
  }
  return ids;
}

void publish(const std::string& email, const char* action, const std::vector<int64_t>& ids) {
  sse::process_hub().Broadcast(email, std::string(events::kLabelsChanged), events::labelsChangedIds(action, ids, email));
}

void answer_ham(http::Response& res, const std::vector<int64_t>& ids) {
  json::Map out;
  out["classification"] = "ham";
  out["messageIds"] = ids;
  out["success"] = true;
  http::writeJSON(res, 200, out);
}

}  // namespace spam_detail

std::string extractEmailAddress(std::string_view from) {
  std::string_view s = from;
  // Searching from the right passes over a "<" inside the display name. For Shop, a space and A@B
  // in angle brackets, lt is 5 and gt is 9, so three characters from index 6 are taken and the
  // result is "a@b". Without a ">" after the last "<" the whole text is used.
  if (size_t lt = s.rfind('<'); lt != std::string_view::npos) {
    if (size_t gt = s.find('>', lt + 1); gt != std::string_view::npos) s = s.substr(lt + 1, gt - lt - 1);
  }
  return text::to_lower(text::trim(s));
}

bool usableSender(std::string_view address) { return !address.empty() && address.find('@') != std::string_view::npos; }

void removeFromSpamSenders(const std::string& email, const std::string& sender) {
  auto filters = mail::GetFilters(email);
  if (!filters) return;
  for (const auto& f : *filters) {
    if (f.Name != kSpamSendersFilter) continue;
    auto list = spam_detail::condition_list(f.Conditions);
    // An unreadable filter is passed over and the next one of that name is tried, whereas
    // add_sender stops at it.
    if (!list) continue;
    const size_t before = list->size();
    std::erase_if(*list, [&](const json::Map& c) {
      auto it = c.find("value");
      return it != c.end() && it->is_string() && it->get<std::string>() == sender;
    });
    // The first readable filter decides: if the sender is not in it, nothing is written and later
    // filters of the same name are not searched.
    if (list->size() == before) return;
    // Without conditions the filter would match every message.
    if (list->empty()) (void)mail::DeleteFilterForUser(email, f.ID);
    else (void)mail::UpdateFilterForUser(email, f.ID, f.Name, f.IsActive, spam_detail::dump_list(*list), f.Actions,
                                         f.SortOrder);
    log::printf("[spam] {}: removed sender {} from Spam Senders filter", email, sender);
    return;
  }
}

void markHamMessages(const std::string& email, const std::vector<int64_t>& ids) {
  // Looked up once for the account and reused for every id in the loop.
  const mail::FeedbackLabels labels = mail::LookupFeedbackLabels(email);
  for (int64_t id : ids) {
    auto m = mail::GetMessage(email, id);
    if (!m || !*m) continue;
    const std::string sender = extractEmailAddress((*m)->FromAddress);
    {
      // The inner block ends the lock right after the classification write, so the filter edits,
      // mapping changes and queueing below run without holding it.
      auto lock = sync::LockMessage(email, id);
      (void)mail::FileAsNotSpam(email, id, labels);
    }
    // A sender without an "@" skips only the filter changes; the message itself is still filed and
    // moved.
    if (usableSender(sender)) {
      removeFromSpamSenders(email, sender);
      if (!text::equal_fold(sender, email)) {
        spam_detail::add_sender(email, kAllowedSendersFilter, "equals", spam_detail::allowed_actions(), sender);
      }
    }
    // The other mailbox mappings are demoted before INBOX is marked current. A failure of either
    // step is logged and the move is queued all the same.
    if (auto s = mail::DemoteOtherMailboxMappings(email, id, "INBOX"); !s) {
      log::printf("[spam] {}: demote other mappings for {}: {}", email, id, s.error().message());
    }
    if (auto s = mail::MarkMailboxMappingCurrent(email, id, "INBOX"); !s) {
      log::printf("[spam] {}: mark INBOX current for {}: {}", email, id, s.error().message());
    }
    (void)mail::EnqueueOutbox(email, mail::kOpMoveToInbox, std::vector<int64_t>{id}, false);
  }
}

void SpamHandler::MarkSpam(http::Request& req, http::Response& res) {
  // On refusal the handler returns without adding anything to the response.
  if (!delegation::requireDelegationPerm(res, req, delegation::kPermEdit)) return;
  const std::string email = auth::GetEmail(req);
  auto id = spam_detail::query_message_id(req);
  if (!id) return plainError(res, 400, "Invalid message ID");
  auto m = mail::GetMessage(email, *id);
  if (!m || !*m) return plainError(res, 404, "Message not found");
  const std::string sender = extractEmailAddress((*m)->FromAddress);
  // Checked before the first write, so a message whose sender cannot be used is left entirely
  // unchanged. The not-spam path files such a message anyway.
  if (!usableSender(sender)) return plainError(res, 400, "Could not determine sender email");

  // "contains" also matches a longer From text that holds the address, while the allowed list uses
  // "equals".
  spam_detail::add_sender(email, kSpamSendersFilter, "contains", spam_detail::spam_actions(), sender);
  {
    // Held for the filing alone and released before the server move is queued.
    auto lock = sync::LockMessage(email, *id);
    (void)mail::FileAsSpam(email, *id, mail::LookupFeedbackLabels(email));
  }
  (void)mail::EnqueueOutbox(email, mail::kOpMoveToJunk, std::vector<int64_t>{*id}, false);

  spam_detail::publish(email, "spam", {*id});
  json::Map out;
  out["classification"] = "spam";
  out["messageId"] = *id;
  out["success"] = true;
  http::writeJSON(res, 200, out);
}

void SpamHandler::MarkHam(http::Request& req, http::Response& res) {
  if (!delegation::requireDelegationPerm(res, req, delegation::kPermEdit)) return;
  const std::string email = auth::GetEmail(req);
  auto id = spam_detail::query_message_id(req);
  if (!id) return plainError(res, 400, "Invalid message ID");
  // There is no 404 here: an id without a message is skipped inside markHamMessages, and the event
  // and the answer still go out.
  markHamMessages(email, {*id});
  spam_detail::publish(email, "ham", {*id});
  spam_detail::answer_ham(res, {*id});
}

void SpamHandler::BulkNotSpam(http::Request& req, http::Response& res) {
  if (!delegation::requireDelegationPerm(res, req, delegation::kPermEdit)) return;
  const std::string email = auth::GetEmail(req);
  auto ids = spam_detail::read_ids(req.body());
  // Past this point the ids are echoed as sent, including repeated ones and those markHamMessages
  // skipped.
  if (!ids || ids->empty()) return http::writeError(res, 400, "No message IDs provided");
  markHamMessages(email, *ids);
  spam_detail::publish(email, "ham", *ids);
  spam_detail::answer_ham(res, *ids);
}

}  // namespace mq::mailweb
