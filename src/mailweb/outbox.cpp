// The outbox: list, cancel and reschedule of the mailbox's scheduled
// e-mails, and the outbox page and fragment.
#include <memory>

#include "accounts/labels.h"
#include "accounts/settings.h"
#include "auth/auth.h"
#include "config/config.h"
#include "core/log.h"
#include "core/text.h"
#include "delegation/guard.h"
#include "mail/lists.h"
#include "mailweb/compose.h"
#include "pages/pages.h"
#include "pages/shell.h"
#include "web/templates.h"

namespace mq::mailweb {

namespace outbox_detail {

using Dict = ctemplate::TemplateDictionary;

// The pointer and length are passed together because a string_view need not end in a zero byte.
// ctemplate copies the bytes, so callers may pass temporaries such as the result of
// std::to_string.
void put(Dict* d, const char* key, std::string_view v) { d->SetValue(key, ctemplate::TemplateString(v.data(), v.size())); }

std::string joined(const std::vector<std::string>& list) {
  std::string out;
  for (const auto& a : list) {
    if (!out.empty()) out += ", ";
    out += a;
  }
  return out;
}

// Built at the first call and then shared by the page and the fragment. The display zone is
// therefore read once, and a later change to it does not reach these functions.
const web::TemplateFuncs& funcs() {
  static const web::TemplateFuncs shared(web::TemplateFuncs::Deps{config::DisplayTZ(), system_clock()});
  return shared;
}

// The fragment's own set; nullptr when the template does not parse (the
// fragment then answers its template error).
const web::TemplateSet* fragment_set() {
  // The lambda runs once, even when several requests arrive first together. A failed parse is
  // remembered too: the null pointer stays for the life of the process and the template is not
  // tried again.
  static const std::unique_ptr<web::TemplateSet> set = []() -> std::unique_ptr<web::TemplateSet> {
    auto s = std::make_unique<web::TemplateSet>();
    if (auto st = s->add("outbox_content", pages::loadTemplate("partials/outbox.html")); !st) {
      log::line("outbox_frag: " + st.error().message());
      return nullptr;
    }
    s->freeze();
    return s;
  }();
  return set.get();
}

// The reschedule request: {"id": integer, "schedule_at": text}; keys in any
// case, null or absent values keep their zero value.
bool read_reschedule(const json::Value& v, int64_t& id, std::string& at) {
  // A JSON null body passes with id 0 and an empty time; the handler then refuses it at the time
  // check.
  if (v.is_null()) return true;
  if (!v.is_object()) return false;
  if (const json::Value* f = json::find_ci(v, "id"); f != nullptr && !f->is_null()) {
    if (!f->is_number_integer()) return false;
    // Checked before the signed read, which would wrap: 9223372036854775808 is one past the limit
    // and would turn negative.
    if (f->is_number_unsigned() && f->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) return false;
    id = f->get<int64_t>();
  }
  if (const json::Value* f = json::find_ci(v, "schedule_at"); f != nullptr && !f->is_null()) {
    if (!f->is_string()) return false;
    at = f->get<std::string>();
  }
  return true;
}

}  // namespace outbox_detail

// Fills the same dictionary keys for the full page and the fragment, so both show the same cards.
// A new key set here reaches both.
void fillOutboxContent(ctemplate::TemplateDictionary& dict, const std::string& email,
                       const std::vector<mail::ScheduledEmail>& rows, const web::TemplateFuncs& f) {
  namespace d = outbox_detail;
  d::put(&dict, "EMAIL", email);
  d::put(&dict, "COUNT", std::to_string(rows.size()));
  // COUNT is already set to 0 here; the EMPTY section takes the place of the cards.
  if (rows.empty()) {
    dict.ShowSection("EMPTY");
    return;
  }
  for (const auto& r : rows) {
    auto* card = dict.AddSectionDictionary("CARD");
    d::put(card, "ID", std::to_string(r.ID));
    d::put(card, "TO", d::joined(r.To));
    d::put(card, "SUBJECT", r.Subject);
    d::put(card, "SEND_TIME", f.formatDate(r.ScheduleAt));
    d::put(card, "BODY_TEXT", r.BodyText);
    // Only the exact status "failed" gives the failed card; every other status, known or new, is
    // shown as waiting.
    if (r.Status == "failed") {
      card->ShowSection("FAILED");
    } else {
      card->ShowSection("WAITING");
    }
    // Independent of the status, so a waiting card can also carry an error text.
    if (!r.Error.empty()) card->SetValueAndShowSection("ERROR", ctemplate::TemplateString(r.Error), "HAS_ERROR");
  }
}

// Fails without rendering when the set could not be built; OutboxFragment turns this and any
// render error into its 500 reply.
Result<std::string> renderOutboxFragment(const ctemplate::TemplateDictionary& dict) {
  const web::TemplateSet* set = outbox_detail::fragment_set();
  if (set == nullptr) return fail("outbox_frag: template not parsed");
  return set->render("outbox_content", dict);
}

void ComposeHandler::ListScheduled(http::Request& req, http::Response& res) {
  auto rows = mail::GetScheduledEmails(auth::GetEmail(req));
  if (!rows) return http::writeError(res, 500, "Failed to list scheduled emails");
  // An empty outbox is answered as JSON null, not as an empty array, so a client has to accept
  // both null and an array.
  if (rows->empty()) return http::writeJSON(res, 200, json::Value(nullptr));
  json::Value out = json::Value::array();
  for (const auto& r : *rows) {
    json::Value v;
    mail::to_json(v, r);
    out.push_back(std::move(v));
  }
  http::writeJSON(res, 200, out);
}

void ComposeHandler::CancelScheduled(http::Request& req, http::Response& res) {
  // When the guard refuses, the handler leaves without writing anything itself; the guard was
  // handed the response.
  if (!delegation::requireDelegationPerm(res, req, delegation::kPermSend)) return;
  auto id = text::parse_int64(req.query().get("id"));
  if (!id) return http::writeError(res, 400, "Invalid ID");
  // The mailbox goes along with the id. Any failure is answered as 400 with the error's own text.
  if (auto st = mail::CancelScheduledEmail(*id, auth::GetEmail(req)); !st) {
    return http::writeError(res, 400, st.error().message());
  }
  json::Value out = json::Value::object();
  out["success"] = true;
  http::writeJSON(res, 200, out);
}

void ComposeHandler::RescheduleScheduled(http::Request& req, http::Response& res) {
  if (!delegation::requireDelegationPerm(res, req, delegation::kPermSend)) return;
  int64_t id = 0;
  std::string at_text;
  auto body = json::parse_first(req.body());
  if (!body || !outbox_detail::read_reschedule(*body, id, at_text)) {
    return http::writeError(res, 400, "Invalid request");
  }
  // RFC 3339 proper: the date and the time joined by "T".
  std::optional<Time> at;
  // The size test must come first, as it guards the index. In "2030-01-02T10:00:00Z" the character
  // at index 10 is the "T"; with a space there the text is refused before parsing. An absent
  // schedule_at is empty and ends in the same 400.
  if (at_text.size() >= 11 && at_text[10] == 'T') {
    if (auto t = parse_rfc3339(at_text)) at = *t;
  }
  if (!at) return http::writeError(res, 400, "Invalid schedule time format");
  // The handler's own clock is used when one is set, otherwise the system clock. A time equal to
  // now is refused as well.
  const Time now = (clock ? clock : system_clock())->now();
  if (!(*at > now)) return http::writeError(res, 400, "Schedule time must be in the future");
  if (auto st = mail::RescheduleScheduledEmail(id, auth::GetEmail(req), *at); !st) {
    return http::writeError(res, 400, st.error().message());
  }
  json::Map out;
  out["success"] = true;
  out["scheduled_at"] = rfc3339_seconds(*at);
  http::writeJSON(res, 200, out);
}

void ComposeHandler::OutboxPage(http::Request& req, http::Response& res) {
  const std::string email = auth::GetEmail(req);
  std::vector<mail::ScheduledEmail> rows;
  // A failed read is not reported: the rows stay empty and the page shows the empty outbox. The
  // labels, counts and settings below are optional in the same way.
  if (auto r = mail::GetScheduledEmails(email)) rows = std::move(*r);
  pages::PageRecord rec;
  if (auto labels = accounts::GetLabels(email)) rec.Labels = std::move(*labels);
  if (auto counts = mail::GetUnreadCounts(email)) {
    for (auto& l : rec.Labels) {
      // A label without an entry in the counts keeps the UnreadCount it was loaded with.
      if (auto it = counts->find(l.ID); it != counts->end()) l.UnreadCount = static_cast<int>(it->second);
    }
  }
  rec.TotalUnread = mail::GetTotalUnread(email).value_or(0);
  rec.TotalRead = mail::GetTotalRead(email).value_or(0);
  // Two tests are needed: the read may fail, or succeed without holding settings. DarkMode is
  // taken before the settings are moved out on the next line, and that order must stay.
  if (auto s = accounts::GetUserSettings(email); s && *s) {
    rec.DarkMode = (*s)->DarkMode;
    rec.Settings = std::move(**s);
  }
  // Captures email and rows by reference, so the callback must not be run after this method
  // returns.
  rec.FillContent = [&email, &rows](ctemplate::TemplateDictionary& dict) {
    fillOutboxContent(dict, email, rows, outbox_detail::funcs());
  };
  pages::renderAppShell(res, req, "outbox", &rec);
}

void ComposeHandler::OutboxFragment(http::Request& req, http::Response& res) {
  const std::string email = auth::GetEmail(req);
  std::vector<mail::ScheduledEmail> rows;
  if (auto r = mail::GetScheduledEmails(email)) rows = std::move(*r);
  ctemplate::TemplateDictionary dict("outbox_frag");
  fillOutboxContent(dict, email, rows, outbox_detail::funcs());
  auto html = renderOutboxFragment(dict);
  // The dictionary is filled before the template set is looked at, so a template that did not
  // parse shows up only here, as a plain-text 500.
  if (!html) {
    res.set_status(500);
    res.set_header("Content-Type", "text/plain; charset=utf-8");
    res.mutable_body() = "Template error";
    return;
  }
  res.set_status(200);
  res.set_header("Content-Type", "text/html; charset=utf-8");
  res.mutable_body() = std::move(*html);
}

}  // namespace mq::mailweb
