/*
 * Decides when a stored message body has to be read again from the mail server, and holds the
 * defaults and small conversions the handler's methods share. applyBodyRefetch asks needs_refetch,
 * loads the user, decrypts the password and runs the fetch through gated(), which applies a gate
 * and a time limit. A failure at any of these steps leaves the caller's message as it was. A null
 * handler field selects a process-wide default, resolved at each call.
 */
#include "mailweb/mailbox.h"

#include <fmt/format.h>

#include <future>
#include <memory>

#include "accounts/settings.h"
#include "accounts/users.h"
#include "auth/hooks.h"
#include "core/log.h"
#include "core/text.h"
#include "events/events.h"
#include "mail/attachments.h"
#include "sse/relay.h"
#include "web/funcs.h"

namespace mq::mailweb {

namespace mailbox_detail {

class Imap final : public MailFetcher {
 public:
  Result<sync::BodyTexts> Body(const std::string& email, const std::string& password, const config::Config& cfg,
                               int64_t messageID) override {
    return sync::FetchMessageBody(email, password, cfg, messageID);
  }
  Result<std::string> Headers(const std::string& email, const std::string& password, const config::Config& cfg,
                              int64_t messageID) override {
    return sync::FetchMessageHeaders(email, password, cfg, messageID);
  }
};

// Whether the stored body must be fetched again (see the header).
bool needs_refetch(const mail::Message& m) {
  // The order matters: a body never fetched is always due, and one with both texts empty is left
  // to the sync module's own decision. Only then is a short HTML body judged: 150 bytes without
  // attachments goes on to the count below, while 200 bytes is accepted.
  if (!m.BodyFetched) return true;
  if (m.BodyText.empty() && m.BodyHTML.empty()) return sync::ShouldRefetchEmptyBody(m.ID);
  if (!m.BodyHTML.empty() && m.BodyHTML.size() < kSuspectHTMLBytes && !m.HasAttachments) {
    // A failed count gives false, so a database error does not set off a fetch.
    auto n = mail::GetAttachmentCount(m.ID);
    return n && *n == 0;
  }
  return false;
}

}  // namespace mailbox_detail

MailFetcher& ImapFetcher() {
  static mailbox_detail::Imap fetcher;
  return fetcher;
}

auth::CheckGate& FetchGate() {
  // Built on first use and shared by every handler without a gate of its own, so the limit of 8
  // holds across them all.
  static auth::CheckGate gate(8, 0);
  return gate;
}

const web::TemplateFuncs& MailboxHandler::templateFuncs() const {
  if (funcs) return *funcs;
  static const web::TemplateFuncs shared(web::TemplateFuncs::Deps{config::DisplayTZ(), system_clock()});
  return shared;
}

GatedRunner MailboxHandler::gated() const {
  return GatedRunner{gate ? *gate : FetchGate(), tasks ? *tasks : auth::DefaultTaskRunner(), fetchLimit};
}

sse::Hub& MailboxHandler::eventHub() const { return hub ? *hub : sse::process_hub(); }

void MailboxHandler::applyBodyRefetch(mail::Message& m, const std::string& email, ViewKind kind) {
  if (!mailbox_detail::needs_refetch(m)) return;
  const bool page = kind == ViewKind::Page;
  auto user = accounts::GetUser(email);
  // Covers both a failed lookup and an account that does not exist; the log line tells them apart.
  if (!user || !*user) {
    if (page) {
      log::printf("[mailbox] {}: GetUser error fetching body for msg {}: {}", email, m.ID,
                  user ? std::string("user not found") : user.error().message());
    }
    return;
  }
  auto password = cfg.DecryptPassword((*user)->EncryptedPassword);
  if (!password) {
    if (page) log::printf("[mailbox] {}: decrypt password error for msg {}: {}", email, m.ID, password.error().message());
    return;
  }
  MailFetcher* f = fetcher ? fetcher : &ImapFetcher();
  // The fetch may still run after the wait below has ended, so the task copies email and id and
  // takes over the password. It holds the configuration by reference and the fetcher by pointer,
  // so both must outlive it.
  const config::Config& c = cfg;
  const int64_t id = m.ID;
  auto got = gated().run<sync::BodyTexts>(
      "message body refetch", [f, &c, email, pw = std::move(*password), id]() { return f->Body(email, pw, c, id); });
  if (!got) {
    if (kind == ViewKind::Page) {
      log::printf("[mailbox] {}: FetchMessageBody error for msg {}: {}", email, m.ID, got.error().message());
    } else if (kind == ViewKind::Fragment) {
      log::printf("[mailbox] {}: FetchMessageBody (fragment) error for msg {}: {}", email, m.ID,
                  got.error().message());
    }
    return;
  }
  // Updates only the caller's copy; storing the body is the fetcher's part.
  m.BodyText = std::move(got->Text);
  m.BodyHTML = std::move(got->HTML);
  m.BodyFetched = true;
}

std::string MailboxHandler::resolveListSort(const http::Request& req, const std::string& email) {
  // An explicit value decides without reading the settings: "ASC" or "up" gives "desc".
  if (std::string s = req.query().get("sort"); !s.empty()) return s == "asc" ? "asc" : "desc";
  auto settings = accounts::GetUserSettings(email);
  if (settings && *settings && (*settings)->SortOrder == "asc") return "asc";
  return "desc";
}

int parsePage(const http::Request& req) {
  auto n = text::parse_int64(req.query().get("page"));
  if (!n || *n < 1) return 1;
  // The cap keeps the cast to int in range: 3000000000 becomes 1000000000.
  if (*n > 1000000000) return 1000000000;
  return static_cast<int>(*n);
}

json::Value msgJSON(const mail::MessageListItem& m) {
  json::Value j = json::Value::object();
  j["id"] = m.ID;
  j["subject"] = m.Subject;
  j["fromAddress"] = m.FromAddress;
  j["fromName"] = m.FromName;
  auto when = web::TemplateFuncs::coalesceDate({m.InternalDate, m.Date});
  j["internalDate"] = when ? json::Value(rfc3339_seconds(*when)) : json::Value(nullptr);
  j["isRead"] = m.IsRead;
  j["isStarred"] = m.IsStarred;
  j["isArchived"] = m.IsArchived;
  j["hasAttachments"] = m.HasAttachments;
  j["spamScore"] = m.SpamScore ? json::Value(*m.SpamScore) : json::Value(nullptr);
  j["isSpam"] = m.IsSpam;
  json::Value labels = json::Value::array();
  for (const auto& l : m.Labels) labels.push_back(events::labelJSON(l));
  j["labels"] = std::move(labels);
  return j;
}

}  // namespace mq::mailweb
