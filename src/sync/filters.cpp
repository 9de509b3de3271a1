/*
 * Turns stored rules into changes on a message. A filter's JSON is parsed into conditions and
 * actions, the conditions are tested against the message's lower-cased texts, and on a match the
 * actions run in turn as SQL on the executor passed in. Parse errors travel inside LoadedFilter
 * and are logged when the filter is applied, so one broken filter does not stop the others. The
 * inbox run loads the filters once, reads stored messages into batches, and applies each batch
 * through an executor that wraps its statements in one transaction.
 */
#include "sync/filters.h"

#include <glib.h>

#include <map>
#include <optional>

#include "core/json.h"
#include "core/log.h"
#include "core/text.h"
#include "mail/filters.h"
#include "mail/jobs.h"
#include "mail/trash.h"

namespace mq::sync {

namespace {

// Lower-cases Unicode letters of valid UTF-8 (ASCII only otherwise), so
// that "MÜLLER" and "müller" compare equal.
std::string lower(std::string_view s) {
  bool ascii = true;
  for (unsigned char c : s) ascii = ascii && c < 0x80;
  // g_utf8_strdown needs valid UTF-8, so broken text falls back to to_lower. Validation with an
  // explicit length also refuses embedded NUL bytes, which would otherwise cut the copy made from
  // the C string below.
  if (ascii || !g_utf8_validate(s.data(), gssize(s.size()), nullptr)) return text::to_lower(s);
  gchar* down = g_utf8_strdown(s.data(), gssize(s.size()));
  std::string out(down);
  g_free(down);
  return out;
}

// Reads the string members named in `fields` (keys matched without regard to
// case) of each object of a JSON array. null stands for an empty list, an
// empty object or an empty string.
template <class T, size_t N>
Result<std::vector<T>> parse_array(std::string_view text, const std::array<std::pair<const char*, std::string T::*>, N>& fields) {
  // With exceptions turned off, a syntax error yields a discarded value, tested next. For example
  // [{"type":"archive"}, null] read as actions gives two items: the first with an empty Value, the
  // second with both members empty.
  json::Value doc = json::Value::parse(text.begin(), text.end(), nullptr, false);
  if (doc.is_discarded()) return fail("json: invalid document");
  std::vector<T> out;
  if (doc.is_null()) return out;
  if (!doc.is_array()) return fail("json: cannot read " + std::string(doc.type_name()) + " as a list");
  for (const auto& el : doc) {
    T item;
    if (el.is_null()) {
      out.push_back(std::move(item));
      continue;
    }
    if (!el.is_object()) return fail("json: cannot read " + std::string(el.type_name()) + " as an object");
    for (const auto& [name, member] : fields) {
      const json::Value* v = json::find_ci(el, name);
      if (v == nullptr || v->is_null()) continue;
      if (!v->is_string())
        return fail("json: cannot read " + std::string(v->type_name()) + " as the string " + name);
      item.*member = v->get<std::string>();
    }
    out.push_back(std::move(item));
  }
  return out;
}

std::string field_text(const std::string& field, const FilterMessage& m) {
  if (field == "from") {
    // With a display name present the text begins with that name, so starts_with is tested against
    // the name first, and equals must spell out the whole form name <address>.
    if (!m.FromName.empty()) return lower(m.FromName) + " <" + lower(m.FromAddress) + ">";
    return lower(m.FromAddress);
  }
  if (field == "to") {
    std::string joined;
    for (const auto& a : m.To) {
      if (!joined.empty()) joined += ", ";
      joined += a;
    }
    return lower(joined);
  }
  if (field == "subject") return lower(m.Subject);
  if (field == "body") return lower(m.BodyText.empty() ? m.BodyHTML : m.BodyText);
  return "";
}

// The lower-cased texts of a message's fields, each made on first use and
// kept for every filter run on the message.
class FieldTexts {
 public:
  explicit FieldTexts(const FilterMessage& m) : m_(m) {}
  const FilterMessage& message() const { return m_; }
  // nullptr for a field without text.
  const std::string* get(const std::string& field) {
    size_t i = 0;
    if (field == "from") i = 0;
    else if (field == "to") i = 1;
    else if (field == "subject") i = 2;
    else if (field == "body") i = 3;
    else return nullptr;
    // The pointer handed out refers into this array, so it stays good as long as the object does;
    // a slot is not rewritten once filled.
    if (!texts_[i]) texts_[i] = field_text(field, m_);
    return &*texts_[i];
  }

 private:
  const FilterMessage& m_;
  std::array<std::optional<std::string>, 4> texts_;
};

// lower() into a reused buffer: ASCII text, the usual case, without an
// allocation per condition.
void lower_into(std::string& out, std::string_view s) {
  bool ascii = true;
  for (unsigned char ch : s) ascii = ascii && ch < 0x80;
  if (!ascii) {
    out = lower(s);
    return;
  }
  out.assign(s);
  for (char& ch : out) {
    if (ch >= 'A' && ch <= 'Z') ch = char(ch - 'A' + 'a');
  }
}

bool condition_matches(const FilterCondition& c, FieldTexts& texts) {
  thread_local std::string value;
  lower_into(value, c.Value);
  if (c.Field == "has_attachment") {
    // has_attachment compares no text: equals with true wants an attachment, equals with any other
    // value wants none, and another operator leaves the condition fulfilled.
    if (c.Operator != "equals") return true;
    return (value == "true") == texts.message().HasAttachments;
  }
  const std::string* field = texts.get(c.Field);
  // Field names are compared exactly, so "From" or an unknown name ends here; its group cannot
  // hold and the whole filter does not match.
  if (field == nullptr) return false;
  const std::string& t = *field;
  if (c.Operator == "equals") return t == value;
  // An empty value is found in every text, so contains holds and not_contains fails for it.
  if (c.Operator == "contains") return t.find(value) != std::string::npos;
  if (c.Operator == "not_contains") return t.find(value) == std::string::npos;
  if (c.Operator == "starts_with") return t.starts_with(value);
  if (c.Operator == "ends_with") return t.ends_with(value);
  return false;
}

// The code points of a UTF-8 text; a byte that starts no valid sequence
// counts as U+FFFD.
int64_t code_point_sum(std::string_view s) {
  int64_t sum = 0;
  for (size_t i = 0; i < s.size();) {
    uint32_t cp = 0;
    size_t n = text::decode_utf8(s, i, &cp);
    sum += n ? cp : 0xFFFD;
    i += n ? n : 1;
  }
  return sum;
}

// The answer has two levels: an error means that the query failed, an empty optional that the
// account has no such label. Callers must test both before using the id.
Result<std::optional<int64_t>> label_by_slug(db::Executor& ex, const std::string& email, std::string_view slug) {
  auto rows = ex.query("SELECT id FROM labels WHERE email = ? AND slug = ? LIMIT 1", {email, slug});
  if (!rows) return fail(rows.error());
  if (rows->empty()) return std::optional<int64_t>{};
  return std::optional<int64_t>{rows->rows[0].int64(0)};
}

Result<bool> has_label(db::Executor& ex, const std::string& email, int64_t messageID, int64_t labelID) {
  auto rows = ex.query("SELECT COUNT(*) FROM message_labels WHERE email = ? AND message_id = ? AND label_id = ?",
                       {email, messageID, labelID});
  if (!rows) return fail(rows.error());
  return !rows->empty() && rows->rows[0].int64(0) > 0;
}

Status run(db::Executor& ex, std::string_view sql, const db::Args& args) {
  // The statement's result is dropped, so an UPDATE or DELETE that touches no row counts as
  // success too.
  auto r = ex.exec(sql, args);
  if (!r) return fail(r.error());
  return ok();
}

Status attach(db::Executor& ex, const std::string& email, int64_t messageID, int64_t labelID) {
  return run(ex, "INSERT IGNORE INTO message_labels (email, message_id, label_id) VALUES (?, ?, ?)",
             {email, messageID, labelID});
}

// The column name is pasted into the SQL text because a placeholder cannot stand for an
// identifier; pass only literals from the code, as the callers here do.
Status set_flag(db::Executor& ex, const std::string& email, int64_t messageID, const char* column) {
  return run(ex, std::string("UPDATE message_flags SET ") + column + " = TRUE WHERE email = ? AND message_id = ?",
             {email, messageID});
}

// Labels are found by slug, not by name: "Work Mail" and "work-mail" both give work-mail, so the
// second reuses the label of the first with its name and colour.
Status action_label(db::Executor& ex, const std::string& email, int64_t messageID, const std::string& name) {
  const std::string slug = slugifyLabel(name);
  auto found = label_by_slug(ex, email, slug);
  if (!found) return fail(found.error().wrap("lookup label " + slug));
  std::optional<int64_t> id = *found;
  if (!id) {
    // Counts characters, not bytes: 255 times "ü" passes although it takes 510 bytes.
    if (g_utf8_strlen(name.data(), gssize(name.size())) > 255)
      return fail(Error("label name longer than 255 characters", ErrorKind::Invalid).wrap("create label " + slug));
    if (auto s = run(ex, "INSERT INTO labels (email, name, slug, color, parent_id) VALUES (?, ?, ?, ?, NULL)",
                     {email, name, slug, filterLabelColor(name)});
        !s)
      return fail(s.error().wrap("create label " + slug));
    auto again = label_by_slug(ex, email, slug);
    if (!again) return fail(again.error().wrap("label " + slug + " not found after create"));
    if (!*again) return fail("label " + slug + " not found after create: " + db::kNoRows);
    id = *again;
  }
  return attach(ex, email, messageID, *id);
}

// Acts only while the message carries the inbox label. A second archive action, or one after
// move_to_trash has removed the labels, ends early without touching flags or queueing a job.
Status action_archive(db::Executor& ex, const std::string& email, int64_t messageID) {
  auto inbox = label_by_slug(ex, email, "inbox");
  if (!inbox) return fail(inbox.error().wrap("lookup inbox label"));
  if (!*inbox) return ok();
  auto carries = has_label(ex, email, messageID, **inbox);
  if (!carries) return fail(carries.error().wrap("check inbox label"));
  if (!*carries) return ok();
  if (auto s = run(ex, "DELETE FROM message_labels WHERE email = ? AND message_id = ? AND label_id = ?",
                   {email, messageID, **inbox});
      !s)
    return fail(s.error().wrap("remove inbox label"));
  // Spam stays where it is on the server: only read, not archived.
  if (auto spam = label_by_slug(ex, email, "spam"); spam && *spam) {
    if (auto is = has_label(ex, email, messageID, **spam); is && *is) return set_flag(ex, email, messageID, "is_read");
  }
  if (auto s = set_flag(ex, email, messageID, "is_read"); !s) return fail(s.error().wrap("mark read"));
  if (auto s = set_flag(ex, email, messageID, "is_archived"); !s) return fail(s.error().wrap("set archived"));
  (void)mail::EnqueueOutbox(ex, email, mail::kOpMoveToArchive, std::vector<int64_t>{messageID}, false);
  return ok();
}

Status action_trash(db::Executor& ex, const std::string& email, int64_t messageID) {
  // Clearing every label also takes away inbox and spam, so a successful run leaves trash as the
  // message's one label.
  if (auto s = run(ex, "DELETE FROM message_labels WHERE email = ? AND message_id = ?", {email, messageID}); !s)
    return fail(s.error().wrap("remove labels"));
  auto trash = label_by_slug(ex, email, "trash");
  if (!trash) return fail(trash.error().wrap("lookup trash label"));
  if (!*trash) return fail("trash label not found");
  if (auto s = attach(ex, email, messageID, **trash); !s) return fail(s.error().wrap("insert trash label"));
  (void)mail::EnqueueOutbox(ex, email, mail::kOpMoveToTrash, std::vector<int64_t>{messageID}, false);
  return ok();
}

// Attaches the starred label, while mark_starred sets the is_starred flag; the two are separate
// records. The label is expected to exist and is not created here, unlike in action_label.
Status action_important(db::Executor& ex, const std::string& email, int64_t messageID) {
  auto starred = label_by_slug(ex, email, "starred");
  if (!starred) return fail(starred.error().wrap("lookup starred label"));
  if (!*starred) return fail("starred label not found");
  return attach(ex, email, messageID, **starred);
}

}  // namespace

Result<std::vector<FilterCondition>> parseConditions(std::string_view text) {
  // Maps each JSON name to the member it fills, and parse_array walks this table; a new member
  // needs an entry here and a larger array size.
  static constexpr std::array<std::pair<const char*, std::string FilterCondition::*>, 3> kFields{{
      {"field", &FilterCondition::Field}, {"operator", &FilterCondition::Operator}, {"value", &FilterCondition::Value}}};
  return parse_array<FilterCondition>(text, kFields);
}

Result<std::vector<FilterAction>> parseActions(std::string_view text) {
  static constexpr std::array<std::pair<const char*, std::string FilterAction::*>, 2> kFields{
      {{"type", &FilterAction::Type}, {"value", &FilterAction::Value}}};
  return parse_array<FilterAction>(text, kFields);
}

namespace {

// Fields in the order of their first condition; one field's conditions are
// alternatives, every field must hold.
bool matches_with(const std::vector<FilterCondition>& conditions, FieldTexts& texts) {
  // For the conditions from=A, subject=B, from=C the first pass tests A and, if that fails, C; the
  // second tests B, and the third is skipped. The result is (A or C) and B. An empty list never
  // enters the loop and matches.
  const size_t n = conditions.size();
  for (size_t i = 0; i < n; ++i) {
    const std::string& field = conditions[i].Field;
    bool first = true;
    for (size_t j = 0; j < i && first; ++j) first = conditions[j].Field != field;
    if (!first) continue;  // the field's group was decided at its first condition
    bool any = false;
    for (size_t k = i; k < n && !any; ++k) {
      if (conditions[k].Field == field) any = condition_matches(conditions[k], texts);
    }
    if (!any) return false;
  }
  return true;
}

}  // namespace

bool matchesFilter(const std::vector<FilterCondition>& conditions, const FilterMessage& msg) {
  FieldTexts texts(msg);
  return matches_with(conditions, texts);
}

std::string slugifyLabel(std::string_view name) {
  // "Été 2024!" becomes t-2024: the leading é adds nothing as the result is still empty, the
  // second é and the space share one dash, and the dash from the exclamation mark is stripped at
  // the end. Letters outside ASCII are bytes beyond a-z, so they act as separators.
  const std::string low = lower(text::trim(name));
  std::string out;
  for (char c : low) {
    const bool keep = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    if (keep) out += c;
    else if (!out.empty() && out.back() != '-') out += '-';
  }
  while (!out.empty() && out.back() == '-') out.pop_back();
  return out;
}

std::string_view filterLabelColor(std::string_view name) {
  // The sum is never negative, so the remainder is a valid index from 0 to 14. For "Ab" it is 65 +
  // 98 = 163, and 163 % 15 = 13 picks #a855f7. The same name gives the same colour every time.
  return kFilterLabelPalette[size_t(code_point_sum(name) % int64_t(kFilterLabelPalette.size()))];
}

Status executeAction(db::Executor& ex, const std::string& email, int64_t messageID, const FilterAction& action) {
  const std::string& t = action.Type;
  if (t == "label") return action_label(ex, email, messageID, action.Value);
  if (t == "archive") return action_archive(ex, email, messageID);
  if (t == "mark_read") return set_flag(ex, email, messageID, "is_read");
  if (t == "mark_starred") return set_flag(ex, email, messageID, "is_starred");
  if (t == "move_to_trash") return action_trash(ex, email, messageID);
  if (t == "mark_important") return action_important(ex, email, messageID);
  return fail("unknown action type: " + t);
}

Result<std::vector<LoadedFilter>> LoadFilters(db::Executor& ex, const std::string& email) {
  auto filters = mail::GetFilters(ex, email);
  if (!filters) return fail(filters.error());
  std::vector<LoadedFilter> out;
  out.reserve(filters->size());
  for (auto& f : *filters) {
    // Both documents must be parsed before the filter is moved into the list, as the move may
    // leave its strings empty. A parse error is stored with the filter rather than returned, and
    // inactive filters are parsed as well.
    auto conditions = parseConditions(f.Conditions);
    auto actions = parseActions(f.Actions);
    out.push_back({std::move(f), std::move(conditions), std::move(actions)});
  }
  return out;
}

void ApplyLoadedFilters(db::Executor& ex, const std::string& email, int64_t messageID, const FilterMessage& msg,
                        const std::vector<LoadedFilter>& filters) {
  // Actions change flags and labels only, never the texts matched here.
  FieldTexts texts(msg);
  for (const auto& lf : filters) {
    const mail::Filter& f = lf.Filter;
    // Tested first, so an inactive filter with a broken document logs nothing.
    if (!f.IsActive) continue;
    if (!lf.Conditions) {
      log::printf("[filters] {}: failed to parse conditions for filter {}: {}", email, f.ID,
                  lf.Conditions.error().message());
      continue;
    }
    if (!matches_with(*lf.Conditions, texts)) continue;
    // Checked after the match, so unreadable actions are reported only for messages that the
    // conditions select.
    if (!lf.Actions) {
      log::printf("[filters] {}: failed to parse actions for filter {}: {}", email, f.ID,
                  lf.Actions.error().message());
      continue;
    }
    for (const auto& a : *lf.Actions) {
      if (auto s = executeAction(ex, email, messageID, a); !s)
        log::printf("[filters] {}: action {} failed for message {}: {}", email, a.Type, messageID,
                    s.error().message());
    }
  }
}

Status ApplyFilters(db::Executor& ex, const std::string& email, int64_t messageID, const FilterMessage& msg) {
  auto filters = LoadFilters(ex, email);
  if (!filters) return fail(filters.error().wrap("load filters"));
  ApplyLoadedFilters(ex, email, messageID, msg, *filters);
  return ok();
}

Status ApplyFilters(const std::string& email, int64_t messageID, const FilterMessage& msg) {
  auto pool = db::open_pool();
  if (!pool) return fail(pool.error().wrap("load filters"));
  return ApplyFilters(**pool, email, messageID, msg);
}

FilterMessage filterMessageFromStored(const mail::Message& m) {
  FilterMessage fm;
  fm.FromAddress = m.FromAddress;
  fm.FromName = m.FromName;
  if (!m.ToAddress.empty() && m.ToAddress != "[]") {
    json::Value doc = json::Value::parse(m.ToAddress, nullptr, false);
    // A list that does not parse leaves To empty; the field text is then empty, which a
    // not_contains condition with a non-empty value accepts. Entries that are not objects or have
    // no address are passed over.
    if (!doc.is_discarded() && doc.is_array()) {
      for (const auto& el : doc) {
        if (!el.is_object()) continue;
        if (auto a = json::get_string(el, "address")) fm.To.push_back(*a);
      }
    }
  }
  fm.Subject = m.Subject;
  fm.BodyText = m.BodyText;
  fm.BodyHTML = m.BodyHTML;
  fm.HasAttachments = m.HasAttachments;
  return fm;
}

namespace {

// Messages whose filter statements share one transaction in an inbox run:
// one commit (and on SQLite one lock round) per slice instead of one per
// statement, with the write lock held for a slice at most.
constexpr int kRunSlice = 200;

// The statements of a run's slice: a transaction begun at the first
// statement (a slice without matches opens none); when it cannot begin,
// the statements run on the pool one by one.
class RunSliceExecutor : public db::Executor {
 public:
  RunSliceExecutor(db::Pool& pool, const std::string& email) : pool_(pool), email_(email) {}
  // Commits rather than rolls back, so changes are also kept on an early exit from the scope;
  // after an explicit finish() there is nothing left to commit.
  ~RunSliceExecutor() override { finish(); }
  Result<db::ExecResult> exec(std::string_view sql, const db::Args& args) override { return target().exec(sql, args); }
  Status each(std::string_view sql, const db::Args& args, const db::RowFn& fn) override {
    return target().each(sql, args, fn);
  }
  // Commits the slice's transaction, if one was begun.
  void finish() {
    if (tx_) {
      if (auto s = tx_->commit(); !s)
        log::printf("[filters] {}: commit of a filter run's changes failed: {}", email_, s.error().message());
      tx_.reset();
    }
    unbatched_ = false;
  }

 private:
  db::Executor& target() {
    // unbatched_ remembers a failed begin, so it is tried once and not again for each statement,
    // until finish() resets it.
    if (!tx_ && !unbatched_) {
      auto t = pool_.begin();
      if (t) tx_.emplace(std::move(*t));
      else unbatched_ = true;
    }
    if (tx_) return *tx_;
    return pool_;
  }
  db::Pool& pool_;
  const std::string& email_;
  std::optional<db::Tx> tx_;
  bool unbatched_ = false;
};

}  // namespace

Result<InboxRun> RunFiltersOnInbox(const std::string& email) {
  auto ids = mail::GetAllMessageIDsByLabel(email, "inbox");
  if (!ids) return fail(ids.error().wrap("get inbox message ids"));
  InboxRun run;
  run.Total = int(ids->size());
  // The filters are read once for the whole run.
  auto pool = db::open_pool();
  // A pool error is stored as the filters' error, so it does not end the run here; it is logged
  // below for each message that loads.
  Result<std::vector<LoadedFilter>> filters =
      pool ? LoadFilters(**pool, email) : Result<std::vector<LoadedFilter>>(fail(pool.error()));
  // Each slice's messages are read first, then their filters run in the
  // slice's transaction: the run never holds a connection while it waits
  // for another (an in-memory SQLite pool has only one).
  std::vector<std::pair<int64_t, FilterMessage>> batch;
  auto apply_batch = [&] {
    // Messages enter the batch only if the filters loaded, which needs an open pool; a non-empty
    // batch therefore permits dereferencing both.
    if (batch.empty()) return;
    RunSliceExecutor slice(**pool, email);
    for (const auto& [id, fm] : batch) {
      ApplyLoadedFilters(slice, email, id, fm, *filters);
      ++run.Matched;
    }
    slice.finish();
    batch.clear();
  };
  for (int64_t id : *ids) {
    auto m = mail::GetMessage(email, id);
    // A message that is gone or unreadable still counts in Total but not in Matched.
    if (!m || !*m) {
      log::printf("[filters] {}: error loading message {} for filter run: {}", email, id,
                  m ? std::string("<nil>") : m.error().message());
      continue;
    }
    if (!filters) {
      log::printf("[filters] {}: error applying filters to message {}: {}", email, id,
                  filters.error().wrap("load filters").message());
      continue;
    }
    batch.emplace_back(id, filterMessageFromStored(**m));
    // If 450 messages all load, two slices of 200 run from here and the call after the loop takes
    // the last 50.
    if (batch.size() >= size_t(kRunSlice)) apply_batch();
  }
  apply_batch();
  return run;
}

}  // namespace mq::sync
