// The JSON routes and the single-message actions.
#include <fmt/format.h>

#include "accounts/users.h"
#include "auth/auth.h"
#include "core/log.h"
#include "core/text.h"
#include "delegation/guard.h"
#include "events/events.h"
#include "mail/jobs.h"
#include "mail/lists.h"
#include "mail/messages.h"
#include "mail/store.h"
#include "mailweb/mailbox.h"
#include "mailweb/plain.h"
#include "sse/hub.h"
#include "web/links.h"
#include "web/sanitize.h"
#include "web/stored_parts.h"

namespace mq::mailweb {

namespace api_detail {

// The body of a posted poll: {"mailbox": string, "afterId": integer}, keys
// in any case. A body that is not such an object does not decode.
bool decode_since(const std::string& body, std::string& mailbox, int64_t& after) {
  // An absent or null member leaves the caller's variable as it was, so the values set before the
  // call are the defaults. On a false return mailbox may already have been written, so the caller
  // must drop both values, as MessagesSince does by answering 400.
  auto v = json::parse_first(body);
  if (!v || !v->is_object()) return false;
  if (const auto* mb = json::find_ci(*v, "mailbox"); mb && !mb->is_null()) {
    if (!mb->is_string()) return false;
    mailbox = mb->get<std::string>();
  }
  if (const auto* a = json::find_ci(*v, "afterId"); a && !a->is_null()) {
    // A quoted number such as "12" fails the whole body here, while the query form of the same
    // request parses its text.
    if (!a->is_number_integer()) return false;
    after = a->get<int64_t>();
  }
  return true;
}

// The status stays 200, so a client can tell this failure from a result only by the "error" key.
// MessageHeaders uses it for a failed fetch and SearchAPI for a failed search.
void answer_json_error_200(http::Response& res, const std::string& message) {
  json::Value j = json::Value::object();
  j["error"] = message;
  http::writeJSON(res, 200, j);
}

}  // namespace api_detail

// Takes the same two values from a JSON body on POST and from the query string on any other
// method; both forms then share the defaults and the lookup.
void MailboxHandler::MessagesSince(http::Request& req, http::Response& res) {
  const std::string email = auth::GetEmail(req);
  if (email.empty()) {
    res.set_header("Content-Type", "application/json");
    res.set_status(401);
    res.set_body(R"({"error":"Not authenticated"})");
    return;
  }
  std::string mailbox;
  int64_t after = 0;
  if (req.method() == "POST") {
    if (!api_detail::decode_since(req.body(), mailbox, after)) return http::writeError(res, 400, "Bad request");
  } else {
    mailbox = req.query().get("mailbox");
    // Unlike the POST form, a missing or unreadable afterId is no error here: "abc" becomes 0, the
    // same as leaving it out.
    after = text::parse_int64(req.query().get("afterId")).value_or(0);
  }
  // Covers a missing name as well as one sent empty, in either form.
  if (mailbox.empty()) mailbox = "inbox";
  auto rows = mail::GetNewMessagesSince(email, mailbox, after, kPageSize);
  // The client's slug can be in the error text: always written as JSON.
  if (!rows) return http::writeError(res, 500, rows.error().message());
  json::Value list = json::Value::array();
  for (const auto& m : *rows) list.push_back(msgJSON(m));
  json::Value body = json::Value::object();
  body["messages"] = std::move(list);
  // The number of entries in this answer, not a total for the mailbox.
  body["count"] = rows->size();
  http::writeJSON(res, 200, body);
}

// Loads one message, lets the refetch work on it, cleans its HTML and answers with the whole
// message. A failed lookup and an absent message give the same 404.
void MailboxHandler::MessageJSON(http::Request& req, http::Response& res) {
  const std::string email = auth::GetEmail(req);
  auto id = text::parse_int64(req.query().get("id"));
  if (!id) return http::writeError(res, 400, "Invalid message ID");
  auto msg = mail::GetMessage(email, *id);
  if (!msg || !*msg) return http::writeError(res, 404, "Message not found");
  mail::Message m = std::move(**msg);
  // Must stay ahead of the HTML step below, so that an HTML body filled in here is rewritten and
  // sanitized like a stored one.
  applyBodyRefetch(m, email, ViewKind::JSON);
  if (!m.BodyHTML.empty()) {
    // The cid references are rewritten first and the sanitizer runs last, so the policy also
    // judges the rewritten links and nothing is added to the HTML after it.
    m.BodyHTML = web::mail_policy().sanitize(web::rewriteCIDRefs(web::StoredInlineParts(), m.ID, m.BodyHTML));
  }
  json::Value j;
  to_json(j, m);
  http::writeJSON(res, 200, j);
}

// Answers from the stored headers when there are any; otherwise it fetches the block with the
// account's decrypted password, stores it for the next call and answers with it.
void MailboxHandler::MessageHeaders(http::Request& req, http::Response& res) {
  const std::string email = auth::GetEmail(req);
  auto id = text::parse_int64(req.query().get("id"));
  if (!id) return http::writeError(res, 400, "Invalid message ID");
  auto msg = mail::GetMessage(email, *id);
  if (!msg || !*msg) return http::writeError(res, 404, "Message not found");
  auto answer = [&res](const std::string& headers) {
    json::Value j = json::Value::object();
    j["headers"] = headers;
    http::writeJSON(res, 200, j);
  };
  auto cached = mail::GetRawHeaders(email, *id);
  // A failed read of the stored headers is logged and handled as a miss, so the request goes on to
  // the fetch. An empty string counts as a miss too.
  if (!cached) {
    log::printf("[mailbox] {}: GetRawHeaders error for msg {}: {}", email, *id, cached.error().message());
  } else if (!cached->empty()) {
    return answer(*cached);
  }
  auto user = accounts::GetUser(email);
  if (!user || !*user) return http::writeError(res, 500, "User not found");
  auto password = cfg.DecryptPassword((*user)->EncryptedPassword);
  if (!password) return http::writeError(res, 500, "Password decrypt failed");
  // A fetcher set on the handler takes precedence over the process-wide one.
  MailFetcher* f = fetcher ? fetcher : &ImapFetcher();
  const config::Config& c = cfg;
  const int64_t mid = *id;
  // The task owns copies of the address, password and id, but holds the fetcher as a bare pointer
  // and the configuration by reference; those two must live as long as the task can run.
  auto block = gated().run<std::string>(
      "message headers fetch", [f, &c, email, pw = std::move(*password), mid]() { return f->Headers(email, pw, c, mid); });
  if (!block) return api_detail::answer_json_error_200(res, block.error().message());
  // Failing to store the block costs a later request another fetch; this one still gets its
  // headers.
  if (auto st = mail::SetRawHeaders(email, *id, *block); !st) {
    log::printf("[mailbox] {}: SetRawHeaders cache error for msg {}: {}", email, *id, st.error().message());
  }
  answer(*block);
}

void MailboxHandler::SearchAPI(http::Request& req, http::Response& res) {
  const std::string email = auth::GetEmail(req);
  const std::string q = req.query().get("q");
  const int page = parsePage(req);
  // The order is fixed to "desc"; the client chooses just the text and the page.
  auto found = mail::SearchMessagesSorted(email, q, page, kPageSize, "desc");
  if (!found) return api_detail::answer_json_error_200(res, found.error().message());
  json::Value list = json::Value::array();
  for (const auto& m : found->Items) {
    json::Value j;
    to_json(j, m);
    list.push_back(std::move(j));
  }
  json::Value body = json::Value::object();
  body["messages"] = std::move(list);
  // The total comes from the search result and not from the list's length, so a client can work
  // out the number of pages from it and per_page.
  body["total"] = found->Total;
  body["page"] = page;
  body["per_page"] = kPageSize;
  http::writeJSON(res, 200, body);
}

namespace api_detail {

// After the database change of an action: the IMAP job (a failure to queue
// is not reported) and the labels_changed event.
void after_action(sse::Hub& hub, const std::string& email, const char* op, int64_t id, bool value,
                  std::string_view action) {
  // Callers get here only once their database change has succeeded. A queueing failure does not
  // stop the event below, since open clients must still learn of that change.
  if (auto st = mail::EnqueueOutbox(email, op, std::vector<int64_t>{id}, value); !st) {
    log::printf("[mailbox] {}: enqueue {} for msg {} failed: {}", email, op, id, st.error().message());
  }
  hub.Broadcast(email, std::string(events::kLabelsChanged),
                events::labelsChangedIds(action, std::vector<int64_t>{id}, email));
}

// Empty when the id is missing or not a number, which each action answers with 400. The account is
// not checked here; the actions pass the email along with the id to the mail calls.
std::optional<int64_t> action_id(const http::Request& req) { return text::parse_int64(req.query().get("id")); }

}  // namespace api_detail

// The guard is handed the response, so a refusal ends the handler with nothing more written. The
// same holds for the other actions below.
void MailboxHandler::ToggleStar(http::Request& req, http::Response& res) {
  if (!delegation::requireDelegationPerm(res, req, delegation::kPermEdit)) return;
  const std::string email = auth::GetEmail(req);
  auto id = api_detail::action_id(req);
  if (!id) return plainError(res, 400, "Invalid ID");
  auto msg = mail::GetMessage(email, *id);
  if (!msg || !*msg) return plainError(res, 404, "Message not found");
  // The new state is the opposite of the row just read, and this one value feeds the database, the
  // job and the reply: an unstarred message gives true, a set_flagged job with true, and the
  // filled star.
  const bool starred = !(*msg)->IsStarred;
  if (!mail::ToggleMessageStarred(email, *id, starred)) return plainError(res, 500, "Failed to update");
  api_detail::after_action(eventHub(), email, "set_flagged", *id, starred, "star");
  res.set_status(200);
  res.set_header("Content-Type", "text/html; charset=utf-8");
  res.set_body(starred ? "⭐" : "☆");
}

void MailboxHandler::ArchiveMessage(http::Request& req, http::Response& res) {
  if (!delegation::requireDelegationPerm(res, req, delegation::kPermEdit)) return;
  const std::string email = auth::GetEmail(req);
  auto id = api_detail::action_id(req);
  if (!id) return plainError(res, 400, "Invalid ID");
  if (!mail::ArchiveMessage(email, *id)) return plainError(res, 500, "Failed to archive");
  // A move has no on or off state, so false merely fills the flag argument.
  api_detail::after_action(eventHub(), email, "move_to_archive", *id, false, "archive");
  res.set_status(200);
}

void MailboxHandler::DeleteMessageHandler(http::Request& req, http::Response& res) {
  if (!delegation::requireDelegationPerm(res, req, delegation::kPermEdit)) return;
  const std::string email = auth::GetEmail(req);
  auto id = api_detail::action_id(req);
  if (!id) return plainError(res, 400, "Invalid ID");
  if (!mail::DeleteMessage(email, *id)) return plainError(res, 500, "Failed to delete");
  // The job moves the message to the trash on the server, while the event calls the action
  // "delete".
  api_detail::after_action(eventHub(), email, "move_to_trash", *id, false, "delete");
  res.set_status(200);
}

void MailboxHandler::MarkRead(http::Request& req, http::Response& res) {
  if (!delegation::requireDelegationPerm(res, req, delegation::kPermEdit)) return;
  const std::string email = auth::GetEmail(req);
  auto id = api_detail::action_id(req);
  if (!id) return plainError(res, 400, "Invalid ID");
  // Exactly "true" marks as read; a missing value, "1" or "TRUE" marks as unread. The bulk route
  // differs: there a missing state means read.
  const bool read = req.query().get("read") == "true";
  if (!mail::MarkMessageRead(email, *id, read)) return plainError(res, 500, "Failed to update");
  api_detail::after_action(eventHub(), email, "set_seen", *id, read, "mark_read");
  res.set_status(200);
}

}  // namespace mq::mailweb
