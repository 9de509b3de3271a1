/*
 * Builds the small pieces that mail queries share: one-shot statements on the pool, IN lists of
 * bound ids, and the reading of message rows. A list query selects kListColumns, turns each row
 * into an item with read_list_item, and then hands the items to decorate, which looks up labels
 * through labels_of and merges them back by message id. The column text and the reader match by
 * position only, so they have to change together. Helpers that take an Executor run their SQL on
 * it and can join the caller's transaction, while exec goes to the pool.
 */
#include "mail/internal.h"

#include <algorithm>
#include <span>

#include "accounts/labels.h"
#include "mail/spam.h"

namespace mq::mail::detail {

Result<std::shared_ptr<db::Pool>> pool() { return db::open_pool(); }

Status exec(std::string_view sql, const db::Args& args) {
  auto p = pool();
  if (!p) return fail(p.error());
  auto r = (*p)->exec(sql, args);
  if (!r) return fail(r.error());
  return ok();
}

// For n = 3 this writes five characters into six reserved. For n = 0 the result is empty, so
// exec_sliced and labels_of deal with an empty id list before they build any SQL.
std::string placeholders(size_t n) {
  std::string s;
  s.reserve(n * 2);
  for (size_t i = 0; i < n; ++i) {
    if (i) s += ',';
    s += '?';
  }
  return s;
}

std::atomic<size_t>& id_slice() {
  static std::atomic<size_t> size{kIdSlice};
  return size;
}

Status exec_sliced(db::Executor& ex, std::string_view sql, const db::Args& lead, const std::vector<int64_t>& ids,
                   const db::Args& tail) {
  // The text must contain {ids}, and only its first occurrence is replaced.
  const size_t at = sql.find("{ids}");
  // At least 1, because a step of 0 would never move the loop forward. With a step of 10000, 25000
  // ids run as slices of 10000, 10000 and 5000.
  const size_t step = std::max<size_t>(1, id_slice().load());
  for (size_t from = 0; from < ids.size(); from += step) {
    std::span<const int64_t> slice(ids.data() + from, std::min(step, ids.size() - from));
    std::string text(sql.substr(0, at));
    text += placeholders(slice.size());
    // 5 is the length of "{ids}".
    text += sql.substr(at + 5);
    // The arguments are rebuilt for each slice because placeholders bind by position: those before
    // the list, the ids, then those after it.
    db::Args args = lead;
    args.reserve(lead.size() + slice.size() + tail.size());
    for (int64_t id : slice) args.emplace_back(id);
    args.insert(args.end(), tail.begin(), tail.end());
    auto r = ex.exec(text, args);
    if (!r) return fail(r.error());
  }
  return ok();
}

void append_ids(db::Args& args, const std::vector<int64_t>& ids) {
  for (int64_t id : ids) args.emplace_back(id);
}

db::Value null_if_empty(const std::string& s) {
  if (s.empty()) return nullptr;
  return s;
}

Result<std::optional<int64_t>> label_id_by_slug(std::string_view email, std::string_view slug) {
  auto l = accounts::GetLabelBySlug(email, slug);
  if (!l) return fail(l.error());
  if (!*l) return std::optional<int64_t>{};
  return std::optional<int64_t>{(*l)->ID};
}

const char* const kListColumns =
    "m.id, m.email, m.message_id, m.thread_id, m.subject, m.from_address, m.from_name, m.to_address, "
    "m.cc_address, m.date, m.internal_date, m.size, m.has_attachments, mf.is_read, mf.is_starred, "
    "mf.is_answered, mf.is_forwarded, mf.is_draft, mf.is_archived";

// Columns read through an optional may be NULL and then become an empty text, 0 or false. The scan
// order is the column order of kListColumns.
Status read_list_item(const db::Row& row, MessageListItem& out) {
  std::optional<std::string> message_id, thread_id, subject, from_address, from_name, to, cc;
  std::optional<int64_t> size;
  std::optional<bool> has_att, read, starred, answered, forwarded, draft, archived;
  auto s = row.scan(out.ID, out.Email, message_id, thread_id, subject, from_address, from_name, to, cc, out.Date,
                    out.InternalDate, size, has_att, read, starred, answered, forwarded, draft, archived);
  if (!s) return s;
  out.MessageID = message_id.value_or("");
  out.ThreadID = thread_id.value_or("");
  out.Subject = subject.value_or("");
  out.FromAddress = from_address.value_or("");
  out.FromName = from_name.value_or("");
  // A recipient column can hold the JSON literal null as text, which counts as no recipients, just
  // like SQL NULL.
  auto recipients = [](const std::optional<std::string>& v) {
    return (!v || *v == "null") ? std::string() : *v;
  };
  out.ToAddress = recipients(to);
  out.CcAddress = recipients(cc);
  out.Size = size.value_or(0);
  out.HasAttachments = has_att.value_or(false);
  out.IsRead = read.value_or(false);
  out.IsStarred = starred.value_or(false);
  out.IsAnswered = answered.value_or(false);
  out.IsForwarded = forwarded.value_or(false);
  out.IsDraft = draft.value_or(false);
  out.IsArchived = archived.value_or(false);
  return ok();
}

std::atomic<int64_t>& flags_driven_limit() {
  static std::atomic<int64_t> limit{2000};
  return limit;
}

// The direction only chooses between two fixed words, so the caller's text never enters the SQL.
// The id breaks ties between equal times, which keeps the order stable from one query to the next.
std::string order_by(std::string_view direction) {
  const char* dir = direction == "asc" ? "ASC" : "DESC";
  return std::string("ORDER BY COALESCE(m.internal_date, m.date) ") + dir + ", m.id " + dir;
}

Result<std::map<int64_t, std::vector<models::Label>>> labels_of(db::Executor& ex, std::string_view email,
                                                                const std::vector<int64_t>& ids) {
  std::map<int64_t, std::vector<models::Label>> out;
  if (ids.empty()) return out;
  db::Args args{email};
  append_ids(args, ids);
  std::string sql =
      "SELECT ml.message_id, l.id, l.name, l.slug, l.color, l.is_system FROM message_labels ml "
      "JOIN labels l ON l.id = ml.label_id WHERE ml.email = ? AND ml.message_id IN (" +
      placeholders(ids.size()) + ")";
  auto st = ex.each(sql, args, [&](const db::Row& row) -> Status {
    int64_t mid = 0;
    models::Label l;
    std::optional<std::string> color;
    std::optional<bool> is_system;
    if (auto s = row.scan(mid, l.ID, l.Name, l.Slug, color, is_system); !s) return s;
    // The owner is not among the selected columns; it is the same for every row because the query
    // filters on it.
    l.Email = std::string(email);
    l.Color = color.value_or("");
    l.IsSystem = is_system.value_or(false);
    out[mid].push_back(std::move(l));
    return ok();
  });
  if (!st) return fail(st.error());
  return out;
}

Status decorate(db::Executor& ex, std::string_view email, std::vector<MessageListItem>& items, bool with_spam,
                bool ignore_label_error) {
  if (items.empty()) return ok();
  std::vector<int64_t> ids;
  ids.reserve(items.size());
  for (const auto& it : items) ids.push_back(it.ID);
  auto labels = labels_of(ex, email, ids);
  if (!labels) {
    // When label errors are ignored, the items keep their labels as they were and the spam step
    // still runs.
    if (!ignore_label_error) return fail(labels.error());
  } else {
    for (auto& it : items) {
      // The list is moved out of the map, which relies on each message id occurring once in items.
      if (auto f = labels->find(it.ID); f != labels->end()) it.Labels = std::move(f->second);
    }
  }
  if (with_spam) {
    auto spam = BatchGetSpamScores(std::string(email), ids);
    if (spam) {
      for (auto& it : items) {
        if (auto f = spam->find(it.ID); f != spam->end()) {
          it.SpamScore = f->second.Score;
          it.IsSpam = f->second.IsSpam;
        }
      }
    }
  }
  return ok();
}

}  // namespace mq::mail::detail
