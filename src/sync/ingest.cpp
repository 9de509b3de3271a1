/*
 * Turns fetched message headers into database rows for one owner and one mailbox: the message, its
 * flags, its labels and its mailbox mapping. add() derives the fields and, in batched mode, only
 * holds the message; flush() then settles the held messages with two look-ups, writes runs of new
 * ones with multi-row statements and sends the rest through the single path. That path is
 * find_stored, then store_found or store_new, and processMessageHeaders takes it at once whatever
 * the mode. The object keeps the held messages, the label ids found so far and the argument buffer
 * between calls. In batched mode nothing reaches the database before flush().
 */
#include "sync/ingest.h"

#include <chrono>
#include <cstdio>
#include <map>
#include <unordered_map>
#include <unordered_set>

#include "core/json.h"
#include "core/log.h"
#include "core/text.h"
#include "db/schema.h"
#include "db/varchar.h"
#include "mail/date.h"
#include "sync/names.h"

namespace mq::sync {

namespace {

// Empty text is stored as NULL. The look-up by sender, subject and date depends on this, since it
// asks for rows whose message_id IS NULL and would pass over an empty string.
db::Value null_if_empty(const std::string& s) { return s.empty() ? db::Value() : db::Value(s); }

// Message times are kept to the second on both engines.
std::optional<Time> to_second(std::optional<Time> t) {
  if (!t) return t;
  return t->whole_seconds();
}

std::string address_of(const imap::Address& a) { return a.address(); }

// Reads the first column of the first row as a number. No row and a NULL both give 0, so an id
// look-up can take 0 as "not found", while a failed query stays an error.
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

// Linking a label twice is harmless: IGNORE drops the row when the link already exists. The same
// MariaDB-style text is handed to the executor for both engines.
Status insert_label(db::Executor& ex, const std::string& email, int64_t id, int64_t label) {
  return exec(ex, "INSERT IGNORE INTO message_labels (email, message_id, label_id) VALUES (?, ?, ?)",
              {email, id, label});
}

// When the row already exists, the mapping takes the new UID and becomes current again, so a
// message that returns to a mailbox reuses its old mapping.
Status insert_mapping(db::Executor& ex, const std::string& email, int64_t id, const std::string& mailbox,
                      int64_t uid) {
  return exec(ex,
              "INSERT INTO message_mailboxes (email, message_id, mailbox, uid, is_current) VALUES (?, ?, ?, ?, TRUE) "
              "ON DUPLICATE KEY UPDATE uid = VALUES(uid), is_current = TRUE",
              {email, id, mailbox, uid});
}

// Only current mappings count here, unlike the check in store_found, which also counts those the
// message has left behind.
Result<bool> current_in(db::Executor& ex, const std::string& email, int64_t id, const char* mailbox) {
  auto n = scalar(ex,
                  "SELECT COUNT(*) FROM message_mailboxes WHERE email = ? AND message_id = ? AND mailbox = ? "
                  "AND is_current = TRUE",
                  {email, id, mailbox});
  if (!n) return fail(n.error());
  return *n > 0;
}

// The owner is matched on the label as well as on the link, because a slug identifies a label only
// together with its owner.
Result<bool> has_label(db::Executor& ex, const std::string& email, int64_t id, const char* slug) {
  auto n = scalar(ex,
                  "SELECT COUNT(*) FROM message_labels ml JOIN labels l ON l.id = ml.label_id "
                  "WHERE ml.email = ? AND ml.message_id = ? AND l.email = ? AND l.slug = ?",
                  {email, id, email, slug});
  if (!n) return fail(n.error());
  return *n > 0;
}

}  // namespace

// The result is stored in to_address and cc_address, and inbox_excluded searches the To text for
// the owner's address. An empty list still gives a JSON array rather than NULL.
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

// Batched unless told otherwise, so whoever uses add() on such an object has to call flush() for
// the messages to be stored.
HeaderIngest::HeaderIngest(std::string email, std::string mailbox, std::shared_ptr<IngestHooks> hooks)
    : HeaderIngest(std::move(email), std::move(mailbox), std::move(hooks), true) {}

// What depends on the mailbox name alone is worked out once here. The initialisers read the member
// mailbox_, not the parameter, which has been moved from by then; mailbox_ must therefore stay
// declared before slug_, under_trash_ and filters_apply_.
HeaderIngest::HeaderIngest(std::string email, std::string mailbox, std::shared_ptr<IngestHooks> hooks, bool batched)
    : email_(std::move(email)),
      mailbox_(std::move(mailbox)),
      slug_(mailboxSlug(mailbox_)),
      under_trash_(underTrashMailbox(mailbox_)),
      filters_apply_(filtersApplyToMailbox(mailbox_)),
      batched_(batched),
      sqlite_(db::is_sqlite()),
      hooks_(hooks ? std::move(hooks) : std::make_shared<IngestHooks>()) {
  // The hooks may supply a separate object for this owner's run, which then replaces them for the
  // life of this ingest; a null answer keeps the ones given.
  if (auto run = hooks_->ForRun(email_)) hooks_ = std::move(run);
}

std::optional<int64_t> HeaderIngest::label_id(db::Executor& ex, const std::string& slug) {
  // Labels are created before a folder is synchronised; one look-up per
  // slug and run is enough.
  if (auto it = labels_.find(slug); it != labels_.end()) return it->second;
  auto rows = ex.query("SELECT id FROM labels WHERE email = ? AND slug = ? LIMIT 1", {email_, slug});
  // A failed query is not remembered, so the next message asks again.
  if (!rows) {
    log::printf("[sync] {}: getLabelBySlug({}) error: {}", email_, slug, rows.error().message());
    return std::nullopt;
  }
  // A slug without a label is remembered too, as an empty value. A label created after that is not
  // seen by this object.
  std::optional<int64_t> id;
  if (!rows->empty()) id = rows->rows[0].int64(0);
  labels_[slug] = id;
  return id;
}

// The trash label comes on top of the label of the folder itself, so a message in a sub-folder of
// the trash carries both. A failure is logged and the message stays stored.
void HeaderIngest::stampTrashLabel(db::Executor& ex, int64_t messageID) {
  if (!under_trash_) return;
  auto trash = label_id(ex, "trash");
  if (!trash) return;
  if (auto s = insert_label(ex, email_, messageID, *trash); !s)
    log::printf("[sync] {}: stampTrashLabel({}) error: {}", email_, mailbox_, s.error().message());
}

// Decides whether a stored message that turns up in the inbox for the first time must go without
// the inbox label, because it is archived, trashed, junk, or the owner's own sent mail. The first
// reason found ends the checks.
bool HeaderIngest::inbox_excluded(db::Executor& ex, int64_t id, const std::string& toJSON) {
  // A failing check counts as not holding.
  auto archived = scalar(ex, "SELECT is_archived FROM message_flags WHERE email = ? AND message_id = ?", {email_, id});
  // A message without a flags row reads as 0 here, which means not archived.
  if (archived && *archived != 0) return true;
  if (auto r = current_in(ex, email_, id, "Archive"); r && *r) return true;
  if (auto r = has_label(ex, email_, id, "trash"); r && *r) return true;
  // Mail in Sent is kept out of the inbox only when the To list lacks the owner's address, so a
  // message the owner sent to themselves still gets the inbox label. Both sides are lower-cased
  // before the search.
  if (auto r = current_in(ex, email_, id, "Sent"); r && *r) {
    if (text::to_lower(toJSON).find(text::to_lower(email_)) == std::string::npos) return true;
  }
  if (auto r = current_in(ex, email_, id, "Junk"); r && *r) return true;
  if (auto r = has_label(ex, email_, id, "spam"); r && *r) return true;
  return false;
}

// Derives the values that the single path and the batch path share, so both compare and store the
// same ones. It touches no database and can run before the message is moved into the held list.
HeaderIngest::Fields HeaderIngest::fields(const imap::Message& msg) const {
  static const imap::Envelope kNoEnvelope;
  // A message fetched without an envelope is read as one with an empty envelope: no addresses, no
  // subject, no Message-ID.
  const imap::Envelope& env = msg.envelope ? *msg.envelope : kNoEnvelope;
  Fields f;
  f.fromAddress = env.from.empty() ? "" : address_of(env.from[0]);
  f.fromName = env.from.empty() ? "" : env.from[0].name;
  f.replyTo = env.reply_to.empty() ? "" : address_of(env.reply_to[0]);
  f.toJSON = addressListJSON(env.to);
  f.ccJSON = addressListJSON(env.cc);
  // The key is fitted to the column in the same way as the stored value; an overlong Message-ID
  // compared in full would not match its own row.
  if (!env.message_id.empty()) f.key = db::FitVarcharQuiet(env.message_id, db::kMessagesMessageID);
  f.date = mail::ParseMailDate(env.date_text);
  // The server's internal date stands in when the Date header cannot be parsed. If that is missing
  // as well, the date stays empty and the message cannot be matched by date.
  if (!f.date) f.date = msg.internal_date;
  // Reduced to whole seconds before use, because the duplicate check compares dates for equality,
  // both in SQL and as Unix seconds in flush().
  f.date = to_second(f.date);
  // All three values are required, since matching on a missing one would merge unrelated messages.
  // A Message-ID does not rule this match out; see find_stored.
  f.dedupable = !f.fromAddress.empty() && !env.subject.empty() && f.date.has_value();
  f.read = msg.has_flag("\\Seen");
  f.starred = msg.has_flag("\\Flagged");
  f.answered = msg.has_flag("\\Answered");
  f.draft = msg.has_flag("\\Draft");
  f.forwarded = msg.has_flag("$Forwarded");
  return f;
}

// Stores at once and leaves held messages alone. A null message gives the default result, and so
// does one that was already stored; only a new row yields an id with the flag set.
Result<IngestResult> HeaderIngest::processMessageHeaders(db::Executor& ex, const imap::Message* msg) {
  if (msg == nullptr) return IngestResult{};
  return store(ex, *msg, fields(*msg));
}

// Runs for new messages only, once their rows exist, as the hooks are given the row id. Filters
// come before spam scoring, and the failure of either is logged without undoing the stored
// message.
void HeaderIngest::run_hooks(db::Executor& ex, int64_t id, const imap::Message& msg, const Fields& f) {
  static const imap::Envelope kNoEnvelope;
  const imap::Envelope& env = msg.envelope ? *msg.envelope : kNoEnvelope;
  if (filters_apply_) {
    FilterMessage fm;
    fm.FromAddress = f.fromAddress;
    fm.FromName = f.fromName;
    for (const auto& a : env.to) fm.To.push_back(address_of(a));
    fm.Subject = env.subject;
    if (auto s = hooks_->ApplyFilters(ex, email_, id, fm); !s)
      log::printf("[sync] {}: applyFilters error: {}", email_, s.error().message());
  }
  if (auto s = hooks_->ScoreSpamDuringSync(ex, email_, id, mailbox_, f.fromAddress, env.subject, msg); !s)
    log::printf("[sync] {}: scoreSpamDuringSync error: {}", email_, s.error().message());
}

// Steps 2 and 3: the id of the stored message this one is, 0 for none.
int64_t HeaderIngest::find_stored(db::Executor& ex, const imap::Message& msg, const Fields& f) {
  static const imap::Envelope kNoEnvelope;
  const imap::Envelope& env = msg.envelope ? *msg.envelope : kNoEnvelope;
  int64_t existing = 0;
  if (!env.message_id.empty()) {
    // Without table statistics SQLite picks an (email, ...) index here and
    // reads every message of the owner; the unary plus leaves it the
    // Message-ID index. Same rows on both engines.
    auto r = scalar(ex,
                    db::is_sqlite() ? "SELECT id FROM messages WHERE +email = ? AND message_id = ? LIMIT 1"
                                    : "SELECT id FROM messages WHERE email = ? AND message_id = ? LIMIT 1",
                    {email_, f.key});
    // A failed look-up counts as no match, so the search goes on with sender, subject and date,
    // and the message may end up stored as new.
    if (!r) log::printf("[sync] {}: lookup by message_id error: {}", email_, r.error().message());
    else existing = *r;
  }
  // This is also tried for a message whose Message-ID matched nothing. It can then only join a row
  // stored without a Message-ID, never one that has a different one.
  if (existing <= 0 && !f.fromAddress.empty() && !env.subject.empty() && f.date) {
    auto r = scalar(ex,
                    "SELECT id FROM messages WHERE email = ? AND message_id IS NULL AND from_address = ? "
                    "AND subject = ? AND date = ? LIMIT 1",
                    {email_, db::FitVarcharQuiet(f.fromAddress, db::kMessagesFromAddress), env.subject, *f.date});
    if (!r) log::printf("[sync] {}: dedup lookup error: {}", email_, r.error().message());
    else existing = *r;
  }
  return existing;
}

Result<IngestResult> HeaderIngest::store(db::Executor& ex, const imap::Message& msg, const Fields& f) {
  const int64_t existing = find_stored(ex, msg, f);
  if (existing > 0) {
    store_found(ex, msg, f, existing);
    return IngestResult{};
  }
  return store_new(ex, msg, f);
}

// The message row comes first because the others need its id, and the hooks come last so that they
// find flags, labels and mapping in place. Only a failed message or flags insert is returned as an
// error; label and mapping failures are logged.
Result<IngestResult> HeaderIngest::store_new(db::Executor& ex, const imap::Message& m, const Fields& f) {
  const imap::Message* msg = &m;
  static const imap::Envelope kNoEnvelope;
  const imap::Envelope& env = msg->envelope ? *msg->envelope : kNoEnvelope;
  const std::string& fromAddress = f.fromAddress;
  const std::string& fromName = f.fromName;
  const std::string& replyTo = f.replyTo;
  const std::string& toJSON = f.toJSON;
  const std::string& ccJSON = f.ccJSON;
  const std::optional<Time>& date = f.date;
  const bool read = f.read, starred = f.starred, answered = f.answered, draft = f.draft, forwarded = f.forwarded;
  const int64_t uid = msg->uid;

  // thread_id starts out as the message's own Message-ID. The bodies are stored as NULL and Bcc as
  // an empty list, since only headers are handled here; an unknown size becomes 0.
  auto ins = ex.exec(
      "INSERT INTO messages (email, message_id, thread_id, in_reply_to, subject, from_address, from_name, "
      "to_address, cc_address, bcc_address, reply_to, date, size, body_text, body_html, internal_date) "
      "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, '[]', ?, ?, ?, NULL, NULL, ?)",
      {email_, null_if_empty(db::FitVarchar(env.message_id, db::kMessagesMessageID)),
       null_if_empty(db::FitVarchar(env.message_id, db::kMessagesThreadID)),
       null_if_empty(db::FitVarchar(env.in_reply_to, db::kMessagesInReplyTo)), null_if_empty(env.subject),
       null_if_empty(db::FitVarchar(fromAddress, db::kMessagesFromAddress)),
       null_if_empty(db::FitVarchar(fromName, db::kMessagesFromName)), toJSON, ccJSON,
       null_if_empty(db::FitVarchar(replyTo, db::kMessagesReplyTo)), date, int64_t(msg->size.value_or(0)),
       to_second(msg->internal_date)});
  if (!ins) return fail(ins.error().wrap("insertMessage"));
  const int64_t id = ins->last_insert_id;
  if (auto s = exec(ex,
                    "INSERT INTO message_flags (email, message_id, is_read, is_starred, is_answered, is_forwarded, "
                    "is_draft, is_archived) VALUES (?, ?, ?, ?, ?, ?, ?, FALSE)",
                    {email_, id, read, starred, answered, forwarded, draft});
      !s)
    return fail(s.error().wrap("insertMessageFlags"));
  // When the folder has no label, the message is stored without one and is still mapped to its
  // mailbox.
  if (auto label = label_id(ex, slug_)) {
    if (auto s = insert_label(ex, email_, id, *label); !s)
      log::printf("[sync] {}: insertMessageLabel({}) error: {}", email_, slug_, s.error().message());
  }
  stampTrashLabel(ex, id);
  if (auto s = insert_mapping(ex, email_, id, mailbox_, uid); !s)
    log::printf("[sync] {}: insertMessageMailbox error: {}", email_, s.error().message());
  run_hooks(ex, id, *msg, f);
  return IngestResult{id, true};
}

// Brings a stored message up to date with a copy seen in this mailbox. The steps are independent:
// each failure is logged and the next step still runs. No hooks are run, as the message is not
// new.
void HeaderIngest::store_found(db::Executor& ex, const imap::Message& m, const Fields& f, int64_t id) {
  const imap::Message* msg = &m;
  static const imap::Envelope kNoEnvelope;
  const imap::Envelope& env = msg->envelope ? *msg->envelope : kNoEnvelope;
  const std::string& fromName = f.fromName;
  const std::string& toJSON = f.toJSON;
  const bool read = f.read, starred = f.starred, answered = f.answered, forwarded = f.forwarded;
  const int64_t uid = msg->uid;

  // Starts as true so that a failed check adds no label. The count must be taken before
  // insert_mapping, after which it would be at least 1, and it includes mappings that are no
  // longer current.
  bool mapped_before = true;
  if (auto r = scalar(ex, "SELECT COUNT(*) FROM message_mailboxes WHERE email = ? AND message_id = ? AND mailbox = ?",
                      {email_, id, mailbox_});
      !r)
    log::printf("[sync] {}: isMapped error: {}", email_, r.error().message());
  else
    mapped_before = *r > 0;
  if (auto s = insert_mapping(ex, email_, id, mailbox_, uid); !s)
    log::printf("[sync] {}: insertMessageMailbox error: {}", email_, s.error().message());
  // The folder's label is given only on the first sight of the message in this mailbox. Otherwise
  // each synchronisation would bring back a label that has since been removed in the database.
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
  // Outside the check above, so a message in the trash tree gets its trash label back each time it
  // is seen there.
  stampTrashLabel(ex, id);
  // Only subject and sender name follow the latest fetch; the addresses, date and size keep the
  // values of the first insert.
  if (auto s = exec(ex, "UPDATE messages SET subject = ?, from_name = ? WHERE email = ? AND id = ?",
                    {env.subject, db::FitVarchar(fromName, db::kMessagesFromName), email_, id});
      !s)
    log::printf("[sync] {}: updateMessageHeaders error: {}", email_, s.error().message());
  // Flags are only switched on here. With read set and starred not set, is_read becomes TRUE and
  // is_starred keeps its value, so a flag missing on the server does not clear one in the
  // database. With none of the four set, the statement is skipped.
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
}

// Unlike store(), this gives the id of an already stored message as well. A failure is logged and
// returned as 0, which flush() keeps as "row not known".
int64_t HeaderIngest::store_logged(db::Executor& ex, const imap::Message& msg, const Fields& f) {
  if (const int64_t existing = find_stored(ex, msg, f); existing > 0) {
    store_found(ex, msg, f, existing);
    return existing;
  }
  auto r = store_new(ex, msg, f);
  if (!r) {
    log::printf("[sync] {}: {} error processing message uid={}: {}", email_, mailbox_, msg.uid, r.error().message());
    return 0;
  }
  return r->id;
}

void HeaderIngest::add(db::Executor& ex, imap::Message&& msg) {
  // The fields must be taken before the message is moved on.
  Fields f = fields(msg);
  add(ex, std::move(msg), std::move(f));
}

void HeaderIngest::add(db::Executor& ex, imap::Message&& msg, Fields&& f) {
  if (batched_) {
    // The two lists grow together, so one index names a message in one and its fields in the
    // other. flush() relies on that.
    pending_.push_back(std::move(msg));
    pending_fields_.push_back(std::move(f));
    return;
  }
  store_logged(ex, msg, f);
}

namespace {

// "(?, ?), (?, ?)": n copies of one row's placeholders.
std::string rows_of(std::string_view row, size_t n) {
  std::string out;
  // Counts a separator for each copy, slightly more than needed: two copies of a 6-character row
  // reserve 16 and use 14. Callers must pass n above 0, or the statement would end without rows.
  out.reserve((row.size() + 2) * n);
  for (size_t i = 0; i < n; ++i) {
    if (i) out += ", ";
    out += row;
  }
  return out;
}

// Upper bound for the values in one IN list; with the owner's address a look-up carries at most
// 401 arguments. A batch of 1000 keys is asked in lists of 400, 400 and 200.
constexpr size_t kLookupChunk = 400;

// Rows per multi-row write, largest first; a run of new messages is cut
// into these sizes.
constexpr size_t kGroupSizes[] = {256, 128, 64, 32, 16, 8, 4, 2, 1};

// Multi-row INSERT ... RETURNING: MariaDB 10.5 and later.
bool returning_supported(db::Executor& ex) {
  auto rows = ex.query("SELECT VERSION()");
  // Whatever cannot be recognised as a suitable MariaDB counts as unsupported, and flush() then
  // falls back to storing one by one.
  if (!rows || rows->empty()) return false;
  const std::string v = rows->rows[0].text(0);
  if (v.find("MariaDB") == std::string::npos) return false;
  int major = 0, minor = 0;
  // Only the leading numbers are read: "10.5-MariaDB" gives 10 and 5 and passes. A major number
  // above 10 passes whatever its minor is.
  if (std::sscanf(v.c_str(), "%d.%d", &major, &minor) != 2) return false;
  return major > 10 || (major == 10 && minor >= 5);
}

}  // namespace

// Message-IDs as the engine compares them. SQLite compares bytes. MariaDB's
// column collation ignores case and trailing spaces (and more outside
// ASCII): a printable ASCII key is lower-cased and cut before its trailing
// spaces; any other key has no folded form and is left to the single
// look-ups, which ask the engine itself.
std::optional<std::string> HeaderIngest::fold(const std::string& key) const {
  if (sqlite_) return key;
  std::string out;
  out.reserve(key.size());
  for (char c : key) {
    // Bytes outside ASCII end here whether char is signed or not: as negative values they are
    // below 0x20, as positive ones above 0x7e. A printable key such as "<Ab1> " folds to "<ab1>".
    if (c < 0x20 || c > 0x7e) return std::nullopt;
    out += (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c;
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

// The stored messages of the owner among the batch's Message-IDs, by folded
// key: the id, or -1 when the engine might pick one of several rows (or a
// row whose key has no folded form answered, which leaves every key of that
// look-up to the single path).
Status HeaderIngest::stored_ids(db::Executor& ex, const std::vector<std::string>& keys,
                                std::unordered_map<std::string, int64_t>& out) {
  for (size_t at = 0; at < keys.size(); at += kLookupChunk) {
    const size_t n = std::min(kLookupChunk, keys.size() - at);
    db::Args args;
    args.reserve(n + 1);
    args.emplace_back(email_);
    for (size_t i = 0; i < n; ++i) args.emplace_back(keys[at + i]);
    auto rows = ex.query(std::string(sqlite_ ? "SELECT id, message_id FROM messages WHERE +email = ?"
                                             : "SELECT id, message_id FROM messages WHERE email = ?") +
                             " AND message_id IN (" + rows_of("?", n) + ")",
                         args);
    if (!rows) return fail(rows.error());
    for (const auto& row : *rows) {
      auto k = fold(row.text(1));
      if (!k) {
        // It is unknown which of the asked keys the engine matched with this row, so all of them
        // are marked, replacing ids already noted.
        for (size_t i = 0; i < n; ++i)
          if (auto fk = fold(keys[at + i])) out[*fk] = -1;
        continue;
      }
      const int64_t id = row.int64(0);
      // Two different rows under one folded key make the answer ambiguous, hence -1. The mark
      // lasts, since any later id differs from -1 and sets it again. The same row coming back in a
      // second chunk, when the batch repeats a key, changes nothing.
      auto [it, fresh] = out.emplace(*k, id);
      if (!fresh && it->second != id) it->second = -1;
    }
  }
  return ok();
}

// The dates (whole seconds) among `dates` that a stored message of the owner
// without Message-ID has.
Status HeaderIngest::stored_dates_without_id(db::Executor& ex, const std::vector<Time>& dates,
                                             std::unordered_set<int64_t>& out) {
  // Only the date is compared, which is deliberately coarse: a hit proves no duplicate, it just
  // sends the message to the single look-up, where sender and subject are compared too.
  for (size_t at = 0; at < dates.size(); at += kLookupChunk) {
    const size_t n = std::min(kLookupChunk, dates.size() - at);
    db::Args args;
    args.reserve(n + 1);
    args.emplace_back(email_);
    for (size_t i = 0; i < n; ++i) args.emplace_back(dates[at + i]);
    auto rows = ex.query(
        "SELECT date FROM messages WHERE email = ? AND message_id IS NULL AND date IN (" + rows_of("?", n) + ")",
        args);
    if (!rows) return fail(rows.error());
    for (const auto& row : *rows)
      if (auto t = row.time(0)) out.insert(t->unix_seconds());
  }
  return ok();
}

// One multi-row statement per table for messages[from, to), all new, in a
// savepoint: rolled back as a whole when any statement fails. `ids` gets
// the new ids in order: on SQLite from the last id (AUTOINCREMENT hands one
// statement's rows consecutive ids, and the write transaction keeps every
// other writer out), on MariaDB from RETURNING, whatever the lock mode.
Status HeaderIngest::write_group(db::Executor& ex, const std::vector<imap::Message>& msgs,
                                 const std::vector<Fields>& fs, size_t from, size_t to, std::vector<int64_t>& ids) {
  static const imap::Envelope kNoEnvelope;
  const size_t n = to - from;
  ids.clear();
  if (auto r = ex.exec("SAVEPOINT ingest_group"); !r) return fail(r.error());
  // Rolling back to a savepoint leaves it open, so it is released as well before the next group
  // reuses the name. The outcome of both statements is ignored in favour of the error that led
  // here.
  auto undo = [&](const Error& e) -> Status {
    (void)ex.exec("ROLLBACK TO SAVEPOINT ingest_group");
    (void)ex.exec("RELEASE SAVEPOINT ingest_group");
    return fail(e);
  };

  // The argument list keeps its storage from group to group.
  db::Args& args = group_args_;
  args.clear();
  // Values go in the order of the placeholders in the insert below, 13 for each message, so a
  // group of 256 binds 3328. A column added to one place must be added to the other, and to
  // store_new.
  for (size_t i = from; i < to; ++i) {
    const imap::Message& m = msgs[i];
    const Fields& f = fs[i];
    const imap::Envelope& env = m.envelope ? *m.envelope : kNoEnvelope;
    args.emplace_back(email_);
    args.emplace_back(null_if_empty(db::FitVarchar(env.message_id, db::kMessagesMessageID)));
    args.emplace_back(null_if_empty(db::FitVarchar(env.message_id, db::kMessagesThreadID)));
    args.emplace_back(null_if_empty(db::FitVarchar(env.in_reply_to, db::kMessagesInReplyTo)));
    args.emplace_back(null_if_empty(env.subject));
    args.emplace_back(null_if_empty(db::FitVarchar(f.fromAddress, db::kMessagesFromAddress)));
    args.emplace_back(null_if_empty(db::FitVarchar(f.fromName, db::kMessagesFromName)));
    args.emplace_back(f.toJSON);
    args.emplace_back(f.ccJSON);
    args.emplace_back(null_if_empty(db::FitVarchar(f.replyTo, db::kMessagesReplyTo)));
    args.emplace_back(f.date);
    args.emplace_back(int64_t(m.size.value_or(0)));
    args.emplace_back(to_second(m.internal_date));
  }
  const std::string insert =
      "INSERT INTO messages (email, message_id, thread_id, in_reply_to, subject, from_address, from_name, "
      "to_address, cc_address, bcc_address, reply_to, date, size, body_text, body_html, internal_date) VALUES " +
      rows_of("(?, ?, ?, ?, ?, ?, ?, ?, ?, '[]', ?, ?, ?, NULL, NULL, ?)", n);
  if (sqlite_) {
    auto ins = ex.exec(insert, args);
    if (!ins) return undo(ins.error().wrap("insertMessage"));
    // The ids are worked out from the row count, so a missing row would shift them onto the wrong
    // messages.
    if (ins->rows_affected != int64_t(n)) return undo(Error("insertMessage: fewer rows than messages"));
    // With a last id of 110 and 4 rows, the first is 107 and the group gets 107 to 110.
    const int64_t first = ins->last_insert_id - int64_t(n) + 1;
    for (size_t i = 0; i < n; ++i) ids.push_back(first + int64_t(i));
  } else {
    auto ins = ex.query(insert + " RETURNING id", args);
    if (!ins) return undo(ins.error().wrap("insertMessage"));
    for (const auto& row : *ins) ids.push_back(row.int64(0));
    if (ids.size() != n) return undo(Error("insertMessage: fewer rows than messages"));
  }

  args.clear();
  for (size_t i = from; i < to; ++i) {
    const Fields& f = fs[i];
    args.insert(args.end(), {email_, ids[i - from], f.read, f.starred, f.answered, f.forwarded, f.draft});
  }
  if (auto r = ex.exec("INSERT INTO message_flags (email, message_id, is_read, is_starred, is_answered, is_forwarded, "
                       "is_draft, is_archived) VALUES " +
                           rows_of("(?, ?, ?, ?, ?, ?, ?, FALSE)", n),
                       args);
      !r)
    return undo(r.error().wrap("insertMessageFlags"));

  // The folder's label, then the trash label inside the trash tree, message
  // by message; on SQLite the link rows come with their copies of the
  // message's sort time and flags, so the copy trigger has nothing to
  // rewrite.
  const std::optional<int64_t> folder = label_id(ex, slug_);
  // If both turn out to be the same label, INSERT IGNORE drops the second link.
  const std::optional<int64_t> trash = under_trash_ ? label_id(ex, "trash") : std::nullopt;
  if (folder || trash) {
    Result<db::ExecResult> r = db::ExecResult{};
    if (sqlite_) {
      // x holds one row for each label, and a missing label is NULL and drops out in the join. The
      // id range names exactly this group because its ids are consecutive. The first form also
      // reads message_flags, so the flags must have been inserted before.
      const char* sql =
          db::sqliteMailLayout()
              ? "INSERT IGNORE INTO message_labels (email, message_id, label_id, sort_time, has_flags, is_read, "
                "is_archived) SELECT m.email, m.id, x.label_id, m.sort_time, 1, f.is_read, f.is_archived "
                "FROM messages m JOIN message_flags f ON f.email = m.email AND f.message_id = m.id "
                "JOIN (SELECT ? AS label_id, 0 AS k UNION ALL SELECT ?, 1) x ON x.label_id IS NOT NULL "
                "WHERE m.id BETWEEN ? AND ? ORDER BY m.id, x.k"
              : "INSERT IGNORE INTO message_labels (email, message_id, label_id) SELECT m.email, m.id, x.label_id "
                "FROM messages m JOIN (SELECT ? AS label_id, 0 AS k UNION ALL SELECT ?, 1) x "
                "ON x.label_id IS NOT NULL WHERE m.id BETWEEN ? AND ? ORDER BY m.id, x.k";
      r = ex.exec(sql, {folder, trash, ids.front(), ids.back()});
    } else {
      args.clear();
      // Counts the rows actually bound, one or two for each message. It cannot be 0, as at least
      // one label exists in this branch.
      size_t links = 0;
      for (int64_t id : ids)
        for (const auto& label : {folder, trash})
          if (label) {
            args.insert(args.end(), {email_, id, *label});
            ++links;
          }
      r = ex.exec("INSERT IGNORE INTO message_labels (email, message_id, label_id) VALUES " + rows_of("(?, ?, ?)", links),
                  args);
    }
    if (!r) return undo(r.error().wrap("insertMessageLabel"));
  }

  args.clear();
  for (size_t i = from; i < to; ++i) args.insert(args.end(), {email_, ids[i - from], mailbox_, int64_t(msgs[i].uid)});
  if (auto r = ex.exec("INSERT INTO message_mailboxes (email, message_id, mailbox, uid, is_current) VALUES " +
                           rows_of("(?, ?, ?, ?, TRUE)", n) +
                           " ON DUPLICATE KEY UPDATE uid = VALUES(uid), is_current = TRUE",
                       args);
      !r)
    return undo(r.error().wrap("insertMessageMailbox"));
  // Keeps the group's rows as part of the surrounding transaction, if there is one. If the release
  // fails, the group is undone like any other failure.
  if (auto r = ex.exec("RELEASE SAVEPOINT ingest_group"); !r) return undo(r.error());
  return ok();
}

// Decides for each held message, in order, what storing it alone would find
// (steps 2 and 3), from two look-ups for the whole batch and what the batch
// itself holds before it:
//   New    nothing stored: written with the run of new messages around it;
//   Found  the stored message (or an earlier one of the batch) it is, by
//          Message-ID: mapped onto that one;
//   Alone  anything the look-ups cannot settle exactly (a possible match by
//          sender, subject and date; a key the engine might match
//          differently; an earlier message of the batch whose row is not
//          known): stored through the single look-ups, after what comes
//          before it is written.
Status HeaderIngest::flush(db::Executor& ex, std::stop_token stop) {
  if (pending_.empty()) return ok();
  // The held messages are taken out first, so the object is empty again however this call ends,
  // and what a stop leaves unstored is not tried by the next flush(). A stop is also the only
  // error returned from here; database errors are logged.
  std::vector<imap::Message> msgs = std::move(pending_);
  std::vector<Fields> fs = std::move(pending_fields_);
  pending_.clear();
  pending_fields_.clear();
  const size_t total = msgs.size();

  // Asked once for each object, and not on SQLite, which takes its ids from the last insert.
  // Without support, groups_ stays false and later batches go one by one too.
  if (!returning_checked_) {
    returning_checked_ = true;
    if (!sqlite_ && !returning_supported(ex)) {
      log::printf("[sync] {}: the database has no INSERT ... RETURNING; storing messages one by one", email_);
      groups_ = false;
    }
  }

  std::vector<std::optional<std::string>> folded(total);
  std::vector<std::string> keys;
  std::vector<Time> dates;
  for (size_t i = 0; i < total; ++i) {
    const Fields& f = fs[i];
    if (!f.key.empty()) {
      folded[i] = fold(f.key);
      // A key without a folded form is not looked up here; its message becomes Alone below.
      if (folded[i]) keys.push_back(f.key);
    }
    // Messages with a Message-ID are included, because find_stored tries the date match for them
    // as well.
    if (f.dedupable) dates.push_back(*f.date);
  }
  std::unordered_map<std::string, int64_t> stored;
  std::unordered_set<int64_t> dates_without_id;
  bool looked_up = groups_;
  // If either look-up fails, its partial answer is not used and the whole batch takes the single
  // path.
  if (looked_up) {
    if (auto s = stored_ids(ex, keys, stored); !s) {
      log::printf("[sync] {}: lookup by message_id error: {}", email_, s.error().message());
      looked_up = false;
    } else if (auto d = stored_dates_without_id(ex, dates, dates_without_id); !d) {
      log::printf("[sync] {}: dedup lookup error: {}", email_, d.error().message());
      looked_up = false;
    }
  }

  // Stop as the next message would have: never before the first one.
  size_t done = 0;
  auto stop_here = [&] { return done > 0 && stop.stop_requested(); };

  // The row each message of the batch became (0: not known), the first
  // message of the batch with each folded key, the dates of the batch's
  // messages without Message-ID.
  std::vector<int64_t> row(total, 0);
  std::unordered_map<std::string, size_t> first_with;
  std::unordered_set<int64_t> batch_dates_without_id;

  // The run is the half-open range from group_from to group_to and is empty when the two are
  // equal.
  size_t group_from = 0, group_to = 0;  // the run of new messages waiting
  // A run is written in pieces of kGroupSizes rows (largest first), so the
  // multi-row statements come in a few shapes that the connection keeps
  // prepared instead of one new text per run length.
  auto write = [&]() -> Status {
    while (group_from < group_to) {
      // A run of 23 new messages is written as 16, 4, 2 and 1. As 1 is among the sizes, each pass
      // moves forward.
      const size_t left = group_to - group_from;
      size_t n = 1;
      for (size_t size : kGroupSizes)
        if (size <= left) {
          n = size;
          break;
        }
      const size_t to = group_from + n;
      std::vector<int64_t> ids;
      Status w = write_group(ex, msgs, fs, group_from, to, ids);
      if (!w)
        log::printf("[sync] {}: {} writing {} messages at once failed, storing them one by one: {}", email_,
                    mailbox_, n, w.error().message());
      for (size_t i = group_from; i < to; ++i) {
        if (stop_here()) return fail("sync stopped");
        // After a failed group the savepoint has removed its rows, so storing the messages singly
        // creates no duplicates. store_logged runs the hooks itself for new messages, which is why
        // they are called only in the first branch.
        if (w) {
          row[i] = ids[i - group_from];
          run_hooks(ex, row[i], msgs[i], fs[i]);
        } else {
          row[i] = store_logged(ex, msgs[i], fs[i]);
        }
        ++done;
      }
      group_from = to;
    }
    return ok();
  };

  enum class Kind { New, Found, Alone };
  for (size_t i = 0; i < total; ++i) {
    const Fields& f = fs[i];
    Kind kind = Kind::New;
    std::optional<size_t> earlier;  // Found: the earlier message of the batch
    int64_t found = 0;              // Found: the stored row
    // Without usable look-ups, or with a key that cannot be folded, nothing can be said about the
    // message here.
    if (!looked_up || (!f.key.empty() && !folded[i])) {
      kind = Kind::Alone;
    } else {
      bool settled = false;
      if (!f.key.empty()) {
        // The batch is asked before the stored rows: the look-ups ran before anything was written
        // and know nothing of rows this batch adds. The earlier message's row number is read
        // later, once it has been written.
        if (auto it = first_with.find(*folded[i]); it != first_with.end()) {
          kind = Kind::Found;
          earlier = it->second;
          settled = true;
        } else if (auto st = stored.find(*folded[i]); st != stored.end()) {
          // An entry of -1 means several candidates, and the choice is left to the engine in
          // find_stored.
          kind = st->second > 0 ? Kind::Found : Kind::Alone;
          found = st->second;
          settled = true;
        }
      }
      // An equal second is enough to give up the group write. Two messages without Message-ID from
      // the same second but with different subjects are still both stored, the second one through
      // the single path.
      if (!settled && f.dedupable) {
        const int64_t day = f.date->unix_seconds();
        if (dates_without_id.contains(day) || batch_dates_without_id.contains(day)) kind = Kind::Alone;
      }
    }
    // Registered only after the decision, so that a message does not match itself. emplace keeps
    // the first index when a key comes up again.
    if (!f.key.empty() && folded[i]) first_with.emplace(*folded[i], i);
    // Only messages without Message-ID are noted, since the match by date considers only rows that
    // have none.
    if (f.key.empty() && f.dedupable) batch_dates_without_id.insert(f.date->unix_seconds());

    if (kind == Kind::New) {
      if (group_from == group_to) group_from = group_to = i;
      group_to = i + 1;
      continue;
    }
    // The waiting run has to be in the database first: the single look-ups must see its rows, and
    // the message found may be one of them.
    if (auto s = write(); !s) return s;
    group_from = group_to = i + 1;
    if (stop_here()) return fail("sync stopped");
    if (earlier) {
      found = row[*earlier];
      // The earlier message could not be stored, so there is no row to map onto, and this one is
      // looked up and stored by itself.
      if (found <= 0) kind = Kind::Alone;
    }
    if (kind == Kind::Found) {
      store_found(ex, msgs[i], fs[i], found);
      row[i] = found;
    } else {
      row[i] = store_logged(ex, msgs[i], fs[i]);
    }
    ++done;
  }
  // Writes the run that reaches the end of the batch, which no later message would trigger.
  return write();
}

// For a single message outside a run. The object lives for this call only, so label ids are looked
// up anew each time, and no flush() is needed because the message is stored directly.
Result<IngestResult> processMessageHeaders(db::Executor& ex, const std::string& email, const std::string& mailbox,
                                           const imap::Message* msg) {
  HeaderIngest ingest(email, mailbox);
  return ingest.processMessageHeaders(ex, msg);
}

}  // namespace mq::sync
