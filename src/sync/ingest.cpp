#include "sync/ingest.h"

#include <chrono>
#include <map>

#include "core/json.h"
#include "core/log.h"
#include "core/text.h"
#include "mail/date.h"
#include "sync/names.h"

namespace mq::sync {

namespace {

db::Value null_if_empty(const std::string& s) { return s.empty() ? db::Value() : db::Value(s); }

// Message times are kept to the second on both engines.
std::optional<Time> to_second(std::optional<Time> t) {
  if (!t) return t;
  return Time{std::chrono::floor<std::chrono::seconds>(t->utc), t->offset_seconds};
}

std::string address_of(const imap::Address& a) { return a.address(); }

Result<int64_t> scalar(db::Executor& ex, std::string_view sql, const db::Args& args) {
  auto rows = ex.query(sql, args);
  if (!rows) return fail(rows.error());
  if (rows->empty()) return int64_t{0};
  std::optional<int64_t> v;
  if (auto s = rows->rows[0].scan(v); !s) return fail(s.error());
  return v.value_or(0);
}

Status exec(db::Executor& ex, std::string_view sql, const db::Args& args) {
  auto r = ex.exec(sql, args);
  if (!r) return fail(r.error());
  return ok();
}

Status insert_label(db::Executor& ex, const std::string& email, int64_t id, int64_t label) {
  return exec(ex, "INSERT IGNORE INTO message_labels (email, message_id, label_id) VALUES (?, ?, ?)",
              {email, id, label});
}

Status insert_mapping(db::Executor& ex, const std::string& email, int64_t id, const std::string& mailbox,
                      int64_t uid) {
  return exec(ex,
              "INSERT INTO message_mailboxes (email, message_id, mailbox, uid, is_current) VALUES (?, ?, ?, ?, TRUE) "
              "ON DUPLICATE KEY UPDATE uid = VALUES(uid), is_current = TRUE",
              {email, id, mailbox, uid});
}

Result<bool> current_in(db::Executor& ex, const std::string& email, int64_t id, const char* mailbox) {
  auto n = scalar(ex,
                  "SELECT COUNT(*) FROM message_mailboxes WHERE email = ? AND message_id = ? AND mailbox = ? "
                  "AND is_current = TRUE",
                  {email, id, mailbox});
  if (!n) return fail(n.error());
  return *n > 0;
}

Result<bool> has_label(db::Executor& ex, const std::string& email, int64_t id, const char* slug) {
  auto n = scalar(ex,
                  "SELECT COUNT(*) FROM message_labels ml JOIN labels l ON l.id = ml.label_id "
                  "WHERE ml.email = ? AND ml.message_id = ? AND l.email = ? AND l.slug = ?",
                  {email, id, email, slug});
  if (!n) return fail(n.error());
  return *n > 0;
}

}  // namespace

std::string addressListJSON(const std::vector<imap::Address>& addresses) {
  json::Value list = json::Value::array();
  for (const auto& a : addresses) {
    json::Value o = json::Value::object();
    o["name"] = a.name;
    o["address"] = address_of(a);
    list.push_back(std::move(o));
  }
  return json::dump(list);
}

HeaderIngest::HeaderIngest(std::string email, std::string mailbox, std::shared_ptr<IngestHooks> hooks)
    : email_(std::move(email)),
      mailbox_(std::move(mailbox)),
      slug_(mailboxSlug(mailbox_)),
      under_trash_(underTrashMailbox(mailbox_)),
      filters_apply_(filtersApplyToMailbox(mailbox_)),
      hooks_(hooks ? std::move(hooks) : std::make_shared<IngestHooks>()) {}

std::optional<int64_t> HeaderIngest::label_id(db::Executor& ex, const std::string& slug) {
  // Labels are created before a folder is synchronised; one look-up per
  // slug and run is enough.
  if (auto it = labels_.find(slug); it != labels_.end()) return it->second;
  auto rows = ex.query("SELECT id FROM labels WHERE email = ? AND slug = ? LIMIT 1", {email_, slug});
  if (!rows) {
    log::printf("[sync] {}: getLabelBySlug({}) error: {}", email_, slug, rows.error().message());
    return std::nullopt;
  }
  std::optional<int64_t> id;
  if (!rows->empty()) id = rows->rows[0].int64(0);
  labels_[slug] = id;
  return id;
}

void HeaderIngest::stampTrashLabel(db::Executor& ex, int64_t messageID) {
  if (!under_trash_) return;
  auto trash = label_id(ex, "trash");
  if (!trash) return;
  if (auto s = insert_label(ex, email_, messageID, *trash); !s)
    log::printf("[sync] {}: stampTrashLabel({}) error: {}", email_, mailbox_, s.error().message());
}

bool HeaderIngest::inbox_excluded(db::Executor& ex, int64_t id, const std::string& toJSON) {
  // A failing check counts as not holding.
  auto archived = scalar(ex, "SELECT is_archived FROM message_flags WHERE email = ? AND message_id = ?", {email_, id});
  if (archived && *archived != 0) return true;
  if (auto r = current_in(ex, email_, id, "Archive"); r && *r) return true;
  if (auto r = has_label(ex, email_, id, "trash"); r && *r) return true;
  if (auto r = current_in(ex, email_, id, "Sent"); r && *r) {
    if (text::to_lower(toJSON).find(text::to_lower(email_)) == std::string::npos) return true;
  }
  if (auto r = current_in(ex, email_, id, "Junk"); r && *r) return true;
  if (auto r = has_label(ex, email_, id, "spam"); r && *r) return true;
  return false;
}

Result<IngestResult> HeaderIngest::processMessageHeaders(db::Executor& ex, const imap::Message* msg) {
  if (msg == nullptr) return IngestResult{};
  static const imap::Envelope kNoEnvelope;
  const imap::Envelope& env = msg->envelope ? *msg->envelope : kNoEnvelope;

  const std::string fromAddress = env.from.empty() ? "" : address_of(env.from[0]);
  const std::string fromName = env.from.empty() ? "" : env.from[0].name;
  const std::string replyTo = env.reply_to.empty() ? "" : address_of(env.reply_to[0]);
  const std::string toJSON = addressListJSON(env.to);
  const std::string ccJSON = addressListJSON(env.cc);
  std::optional<Time> date = mail::ParseMailDate(env.date_text);
  if (!date) date = msg->internal_date;
  date = to_second(date);
  const bool read = msg->has_flag("\\Seen");
  const bool starred = msg->has_flag("\\Flagged");
  const bool answered = msg->has_flag("\\Answered");
  const bool draft = msg->has_flag("\\Draft");
  const bool forwarded = msg->has_flag("$Forwarded");
  const int64_t uid = msg->uid;

  int64_t existing = 0;
  if (!env.message_id.empty()) {
    // Without table statistics SQLite picks an (email, ...) index here and
    // reads every message of the owner; the unary plus leaves it the
    // Message-ID index. Same rows on both engines.
    auto r = scalar(ex,
                    db::is_sqlite() ? "SELECT id FROM messages WHERE +email = ? AND message_id = ? LIMIT 1"
                                    : "SELECT id FROM messages WHERE email = ? AND message_id = ? LIMIT 1",
                    {email_, env.message_id});
    if (!r) log::printf("[sync] {}: lookup by message_id error: {}", email_, r.error().message());
    else existing = *r;
  }
  if (existing <= 0 && !fromAddress.empty() && !env.subject.empty() && date) {
    auto r = scalar(ex,
                    "SELECT id FROM messages WHERE email = ? AND message_id IS NULL AND from_address = ? "
                    "AND subject = ? AND date = ? LIMIT 1",
                    {email_, fromAddress, env.subject, *date});
    if (!r) log::printf("[sync] {}: dedup lookup error: {}", email_, r.error().message());
    else existing = *r;
  }

  if (existing <= 0) {
    auto ins = ex.exec(
        "INSERT INTO messages (email, message_id, thread_id, in_reply_to, subject, from_address, from_name, "
        "to_address, cc_address, bcc_address, reply_to, date, size, body_text, body_html, internal_date) "
        "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, '[]', ?, ?, ?, NULL, NULL, ?)",
        {email_, null_if_empty(env.message_id), null_if_empty(env.message_id), null_if_empty(env.in_reply_to),
         null_if_empty(env.subject), null_if_empty(fromAddress), null_if_empty(fromName), toJSON, ccJSON,
         null_if_empty(replyTo), date, int64_t(msg->size.value_or(0)), to_second(msg->internal_date)});
    if (!ins) return fail(ins.error().wrap("insertMessage"));
    const int64_t id = ins->last_insert_id;
    if (auto s = exec(ex,
                      "INSERT INTO message_flags (email, message_id, is_read, is_starred, is_answered, is_forwarded, "
                      "is_draft, is_archived) VALUES (?, ?, ?, ?, ?, ?, ?, FALSE)",
                      {email_, id, read, starred, answered, forwarded, draft});
        !s)
      return fail(s.error().wrap("insertMessageFlags"));
    if (auto label = label_id(ex, slug_)) {
      if (auto s = insert_label(ex, email_, id, *label); !s)
        log::printf("[sync] {}: insertMessageLabel({}) error: {}", email_, slug_, s.error().message());
    }
    stampTrashLabel(ex, id);
    if (auto s = insert_mapping(ex, email_, id, mailbox_, uid); !s)
      log::printf("[sync] {}: insertMessageMailbox error: {}", email_, s.error().message());
    if (filters_apply_) {
      FilterMessage fm;
      fm.FromAddress = fromAddress;
      fm.FromName = fromName;
      for (const auto& a : env.to) fm.To.push_back(address_of(a));
      fm.Subject = env.subject;
      if (auto s = hooks_->ApplyFilters(ex, email_, id, fm); !s)
        log::printf("[sync] {}: applyFilters error: {}", email_, s.error().message());
    }
    if (auto s = hooks_->ScoreSpamDuringSync(ex, email_, id, mailbox_, fromAddress, env.subject, *msg); !s)
      log::printf("[sync] {}: scoreSpamDuringSync error: {}", email_, s.error().message());
    return IngestResult{id, true};
  }

  const int64_t id = existing;
  bool mapped_before = true;
  if (auto r = scalar(ex, "SELECT COUNT(*) FROM message_mailboxes WHERE email = ? AND message_id = ? AND mailbox = ?",
                      {email_, id, mailbox_});
      !r)
    log::printf("[sync] {}: isMapped error: {}", email_, r.error().message());
  else
    mapped_before = *r > 0;
  if (auto s = insert_mapping(ex, email_, id, mailbox_, uid); !s)
    log::printf("[sync] {}: insertMessageMailbox error: {}", email_, s.error().message());
  if (auto label = label_id(ex, slug_); label && !mapped_before) {
    if (slug_ == "inbox") {
      if (!inbox_excluded(ex, id, toJSON)) {
        if (auto s = insert_label(ex, email_, id, *label); !s)
          log::printf("[sync] {}: insertMessageLabel(inbox) error: {}", email_, s.error().message());
      }
    } else if (auto s = insert_label(ex, email_, id, *label); !s) {
      log::printf("[sync] {}: insertMessageLabel({}) error: {}", email_, slug_, s.error().message());
    }
  }
  stampTrashLabel(ex, id);
  if (auto s = exec(ex, "UPDATE messages SET subject = ?, from_name = ? WHERE email = ? AND id = ?",
                    {env.subject, fromName, email_, id});
      !s)
    log::printf("[sync] {}: updateMessageHeaders error: {}", email_, s.error().message());
  if (read || starred || answered || forwarded) {
    if (auto s = exec(ex,
                      "UPDATE message_flags SET is_read = CASE WHEN ? THEN TRUE ELSE is_read END, "
                      "is_starred = CASE WHEN ? THEN TRUE ELSE is_starred END, "
                      "is_answered = CASE WHEN ? THEN TRUE ELSE is_answered END, "
                      "is_forwarded = CASE WHEN ? THEN TRUE ELSE is_forwarded END "
                      "WHERE email = ? AND message_id = ?",
                      {read, starred, answered, forwarded, email_, id});
        !s)
      log::printf("[sync] {}: updateFlags error: {}", email_, s.error().message());
  }
  return IngestResult{};
}

Result<IngestResult> processMessageHeaders(db::Executor& ex, const std::string& email, const std::string& mailbox,
                                           const imap::Message* msg) {
  HeaderIngest ingest(email, mailbox);
  return ingest.processMessageHeaders(ex, msg);
}

}  // namespace mq::sync
