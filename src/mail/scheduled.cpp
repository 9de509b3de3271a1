#include "mail/scheduled.h"

#include "mail/internal.h"

namespace mq::mail {
namespace {

// A stored list; null, an empty text or anything that does not decode as an
// array of strings reads as empty.
std::vector<std::string> decode_recipients(const std::optional<std::string>& text) {
  std::vector<std::string> out;
  if (!text) return out;
  auto v = nlohmann::json::parse(*text, nullptr, false);
  if (v.is_discarded() || !v.is_array()) return out;
  for (const auto& e : v) {
    if (!e.is_string()) return {};
    out.push_back(e.get<std::string>());
  }
  return out;
}

json::Value recipients_json(const std::vector<std::string>& list) {
  if (list.empty()) return nullptr;
  json::Value arr = json::Value::array();
  for (const auto& a : list) arr.push_back(a);
  return arr;
}

// The stored form of a list: its JSON text, "null" when empty.
std::string encode_recipients(const std::vector<std::string>& list) { return json::dump(recipients_json(list)); }

void fill(ScheduledEmail& e, const std::optional<std::string>& to, const std::optional<std::string>& cc,
          const std::optional<std::string>& bcc, const std::optional<std::string>& text,
          const std::optional<std::string>& html, const std::optional<std::string>& attachments) {
  e.To = decode_recipients(to);
  e.Cc = decode_recipients(cc);
  e.Bcc = decode_recipients(bcc);
  e.BodyText = text.value_or("");
  e.BodyHTML = html.value_or("");
  e.AttachmentsJSON = attachments.value_or("");
}

constexpr const char* kClaimColumns =
    "id, email, to_recipients, cc_recipients, bcc_recipients, subject, body_text, body_html, attachments_json, "
    "scheduled_at";

Result<int64_t> affected(std::string_view sql, const db::Args& args) {
  auto p = detail::pool();
  if (!p) return fail(p.error());
  auto r = (*p)->exec(sql, args);
  if (!r) return fail(r.error());
  return r->rows_affected;
}

}  // namespace

void to_json(json::Value& j, const ScheduledEmail& e) {
  j = json::Value::object();
  j["id"] = e.ID;
  j["email"] = e.Email;
  j["to"] = recipients_json(e.To);
  j["cc"] = recipients_json(e.Cc);
  j["bcc"] = recipients_json(e.Bcc);
  j["subject"] = e.Subject;
  j["body_text"] = e.BodyText;
  j["body_html"] = e.BodyHTML;
  json::put_omitempty(j, "attachments_json", e.AttachmentsJSON);
  j["scheduled_at"] = rfc3339(e.ScheduleAt);
  j["status"] = e.Status;
  json::put_omitempty(j, "error", e.Error);
  j["created_at"] = rfc3339(e.CreatedAt);
  j["sent_at"] = json::null_time(e.SentAt);
}

void to_json(json::Value& j, const ScheduledAttachmentJSON& a) {
  j = json::Value::object();
  j["filename"] = a.Filename;
  j["contentType"] = a.ContentType;
  j["dataB64"] = a.DataB64;
}

std::string EncodeScheduledAttachments(const std::vector<ScheduledAttachmentJSON>& list) {
  if (list.empty()) return "";
  json::Value arr = json::Value::array();
  for (const auto& a : list) {
    json::Value v;
    to_json(v, a);
    arr.push_back(std::move(v));
  }
  return json::dump(arr);
}

Result<std::vector<ScheduledAttachmentJSON>> DecodeScheduledAttachments(std::string_view text) {
  std::vector<ScheduledAttachmentJSON> out;
  if (text.empty()) return out;
  auto v = nlohmann::json::parse(text, nullptr, false);
  if (v.is_discarded()) return fail("json: invalid attachments text");
  if (v.is_null()) return out;
  if (!v.is_array()) return fail(std::string("json: cannot unmarshal ") + v.type_name() + " into attachments");
  for (const auto& e : v) {
    if (!e.is_object()) return fail(std::string("json: cannot unmarshal ") + e.type_name() + " into an attachment");
    json::Value item = e;
    ScheduledAttachmentJSON a;
    a.Filename = json::get_string(item, "filename").value_or("");
    a.ContentType = json::get_string(item, "contentType").value_or("");
    a.DataB64 = json::get_string(item, "dataB64").value_or("");
    out.push_back(std::move(a));
  }
  return out;
}

Result<int64_t> CreateScheduledEmail(const std::string& email, const std::vector<std::string>& to,
                                     const std::vector<std::string>& cc, const std::vector<std::string>& bcc,
                                     const std::string& subject, const std::string& bodyText,
                                     const std::string& bodyHTML, Time sendAt, const std::string& attachmentsJSON) {
  auto p = detail::pool();
  if (!p) return wrap(p.error(), "create scheduled email");
  auto r = (*p)->exec(
      "INSERT INTO scheduled_emails (email, to_recipients, cc_recipients, bcc_recipients, subject, body_text, "
      "body_html, attachments_json, scheduled_at, status) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, 'pending')",
      {email, encode_recipients(to), encode_recipients(cc), encode_recipients(bcc), subject, bodyText, bodyHTML,
       attachmentsJSON, sendAt});
  if (!r) return wrap(r.error(), "create scheduled email");
  return r->last_insert_id;
}

Result<std::vector<ScheduledEmail>> GetScheduledEmails(const std::string& email) {
  auto p = detail::pool();
  if (!p) return fail(p.error());
  std::vector<ScheduledEmail> out;
  auto st = (*p)->each(std::string("SELECT ") + kClaimColumns +
                           ", status, error, created_at, sent_at FROM scheduled_emails "
                           "WHERE email = ? AND status IN ('pending', 'failed') ORDER BY scheduled_at ASC, id ASC",
                       {email}, [&](const db::Row& row) -> Status {
                         ScheduledEmail e;
                         std::optional<std::string> to, cc, bcc, text, html, attachments, error;
                         std::optional<Time> created;
                         auto s = row.scan(e.ID, e.Email, to, cc, bcc, e.Subject, text, html, attachments,
                                           e.ScheduleAt, e.Status, error, created, e.SentAt);
                         if (!s) return s;
                         fill(e, to, cc, bcc, text, html, attachments);
                         e.Error = error.value_or("");
                         e.CreatedAt = created.value_or(Time{});
                         out.push_back(std::move(e));
                         return ok();
                       });
  if (!st) return fail(st.error());
  return out;
}

Result<std::vector<ScheduledEmail>> ClaimDueScheduledEmails() {
  return ClaimDueScheduledEmails(system_clock()->now());
}

Result<std::vector<ScheduledEmail>> ClaimDueScheduledEmails(Time claimedAt) {
  const Time stamp = claimedAt.in_utc().whole_seconds();
  auto p = detail::pool();
  if (!p) return fail(p.error());
  auto tx = (*p)->begin();
  if (!tx) return fail(tx.error());
  auto rows = tx->query(std::string("SELECT ") + kClaimColumns +
                        " FROM scheduled_emails WHERE status = 'pending' AND scheduled_at <= NOW() "
                        "ORDER BY scheduled_at ASC, id ASC FOR UPDATE");
  if (!rows) return fail(rows.error());
  std::vector<ScheduledEmail> out;
  out.reserve(rows->size());
  for (const db::Row& row : *rows) {
    ScheduledEmail e;
    std::optional<std::string> to, cc, bcc, text, html, attachments;
    if (auto s = row.scan(e.ID, e.Email, to, cc, bcc, e.Subject, text, html, attachments, e.ScheduleAt); !s)
      return fail(s.error());
    fill(e, to, cc, bcc, text, html, attachments);
    out.push_back(std::move(e));
  }
  if (out.empty()) {
    if (auto s = tx->rollback(); !s) return fail(s.error());
    return out;
  }
  auto stmt = tx->prepare("UPDATE scheduled_emails SET status = 'sending', claimed_at = ? WHERE id = ?");
  if (!stmt) return fail(stmt.error());
  for (const auto& e : out) {
    if (auto r = stmt->exec({stamp, e.ID}); !r) return fail(r.error());
  }
  if (auto s = tx->commit(); !s) return fail(s.error());
  return out;
}

Result<bool> RenewScheduledClaim(int64_t id, Time stamp, Time now) {
  const Time from = stamp.in_utc().whole_seconds();
  const Time to = now.in_utc().whole_seconds();
  auto n = affected(
      "UPDATE scheduled_emails SET claimed_at = ? WHERE id = ? AND status = 'sending' AND claimed_at = ?",
      {to, id, from});
  if (!n) return fail(n.error());
  if (*n > 0) return true;
  if (to != from) return false;
  // MariaDB/MySQL count changed rows only: a renewal within the claim's own
  // second matched but changed nothing.
  auto p = detail::pool();
  if (!p) return fail(p.error());
  auto same = (*p)->query_row(
      "SELECT COUNT(*) FROM scheduled_emails WHERE id = ? AND status = 'sending' AND claimed_at = ?", {id, from});
  if (!same) return fail(same.error());
  return same->int64(0) > 0;
}

Status MarkScheduledSent(int64_t id) {
  return detail::exec("UPDATE scheduled_emails SET status = 'sent', sent_at = NOW(), error = NULL WHERE id = ?",
                      {id});
}

Status MarkScheduledFailed(int64_t id, const std::string& errorText) {
  return detail::exec("UPDATE scheduled_emails SET status = 'failed', error = ? WHERE id = ?", {errorText, id});
}

Status CancelScheduledEmail(int64_t id, const std::string& email) {
  auto n = affected("UPDATE scheduled_emails SET status = 'cancelled' WHERE id = ? AND email = ? AND status = 'pending'",
                    {id, email});
  if (!n) return fail(n.error());
  if (*n == 0) return fail("scheduled email not found or cannot be cancelled");
  return ok();
}

Status RescheduleScheduledEmail(int64_t id, const std::string& email, Time sendAt) {
  auto n = affected(
      "UPDATE scheduled_emails SET scheduled_at = ?, status = 'pending', error = NULL "
      "WHERE id = ? AND email = ? AND status IN ('pending', 'failed')",
      {sendAt, id, email});
  if (!n) return fail(n.error());
  if (*n > 0) return ok();
  // MariaDB/MySQL count changed rows only: a pending row given the time it
  // already has matched but changed nothing, and is no failure.
  auto p = detail::pool();
  if (!p) return fail(p.error());
  auto same = (*p)->query_row(
      "SELECT COUNT(*) FROM scheduled_emails WHERE id = ? AND email = ? AND status = 'pending' AND scheduled_at = ? "
      "AND error IS NULL",
      {id, email, sendAt});
  if (!same) return fail(same.error());
  if (same->int64(0) > 0) return ok();
  return fail("scheduled email not found");
}

Result<int64_t> RequeueStaleScheduled() {
  return affected(
      "UPDATE scheduled_emails SET status = 'pending', claimed_at = NULL WHERE status = 'sending' "
      "AND (claimed_at IS NULL OR claimed_at < DATE_SUB(NOW(), INTERVAL 15 MINUTE))",
      {});
}

Result<int64_t> CleanupOldScheduledEmails(int days) {
  return affected(
      "DELETE FROM scheduled_emails WHERE status IN ('sent', 'cancelled') "
      "AND created_at < DATE_SUB(NOW(), INTERVAL ? DAY)",
      {days});
}

}  // namespace mq::mail
