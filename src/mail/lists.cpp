#include "mail/lists.h"

#include <deque>
#include <set>
#include <variant>

#include "db/schema.h"
#include "mail/internal.h"
#include "mail/search_index.h"
#include "search/search.h"

namespace mq::mail {

using detail::placeholders;

namespace {

constexpr const char* kBaseFrom =
    "FROM messages m JOIN message_flags mf ON mf.message_id = m.id AND mf.email = m.email";
constexpr const char* kMessageTime = "COALESCE(m.internal_date, m.date)";


// The rows of one list: FROM/JOIN text, WHERE conjunction and arguments in
// placeholder order, and the statement that counts them.
struct View {
  std::string from;
  std::string where;
  db::Args args;
  std::string count_sql;
  db::Args count_args;

  // The statements over the SQLite mail layout (db::sqliteMailLayout): label
  // views read the link rows' copies, starred and all-mail the messages in
  // sort-time order; the messages and flags rows are joined only for the
  // rows of the page. Plain: the statements above.
  enum class Fast { Plain, Links, Messages } fast = Fast::Plain;
  std::string email;
  std::vector<int64_t> labels;  // Links: the labels, each message once
  std::string link_cond;        // Links: extra condition on the link row (ml)
  std::string flags_cond;       // Messages: extra condition on the flags row (mf)
};

bool fast_layout() { return db::is_sqlite() && db::sqliteMailLayout(); }

// Label views read the link rows once through an IN list, so a message with
// several labels of a subtree is listed and counted once. Counts read only the
// flags and link rows: every flags row belongs to a message of its owner.
Result<View> view_for_slug(const std::string& email, const std::string& slug) {
  auto label = detail::label_id_by_slug(email, slug);
  if (!label) return fail(label.error());
  if (!*label) return fail("label not found: " + slug);
  View v;
  v.from = kBaseFrom;
  v.email = email;
  bool fast = fast_layout();
  if (slug == "starred" || slug == "all-mail") {
    std::string cond = slug == "starred" ? " AND mf.is_starred = TRUE AND mf.is_archived = FALSE" : "";
    v.where = "m.email = ?" + cond;
    v.args = {email};
    v.count_sql = "SELECT COUNT(*) FROM message_flags mf WHERE mf.email = ?" + cond;
    v.count_args = {email};
    if (fast) {
      v.fast = View::Fast::Messages;
      v.flags_cond = cond;
    }
    return v;
  }
  std::vector<int64_t> labels{**label};
  if (slug == "trash") {
    auto subtree = labelSubtreeIDs(email, slug);
    if (!subtree) return fail(subtree.error());
    if (!subtree->empty()) labels = std::move(*subtree);
  }
  std::string linked = "IN (SELECT ml.message_id FROM message_labels ml WHERE ml.email = ? AND ml.label_id IN (" +
                       placeholders(labels.size()) + "))";
  std::string cond = slug == "inbox" ? " AND mf.is_archived = FALSE" : "";
  v.where = "m.email = ?" + cond + " AND m.id " + linked;
  v.count_sql = "SELECT COUNT(*) FROM message_flags mf WHERE mf.email = ?" + cond + " AND mf.message_id " + linked;
  v.args = {email, email};
  detail::append_ids(v.args, labels);
  v.count_args = v.args;
  if (fast) {
    v.fast = View::Fast::Links;
    v.labels = std::move(labels);
    v.link_cond = slug == "inbox" ? " AND ml.is_archived = FALSE" : "";
  }
  return v;
}

// ---- Statements over the SQLite mail layout --------------------------------

// The link rows of one label that a Links view lists, as
// "SELECT ml.message_id AS page_id, ml.sort_time AS page_time ...".
std::string link_rows(const View& v, db::Args& args, int64_t label, const std::string& extra = "") {
  args.emplace_back(v.email);
  args.emplace_back(label);
  return "SELECT ml.message_id AS page_id, ml.sort_time AS page_time FROM message_labels ml INDEXED BY idx_ml_view "
         "WHERE ml.email = ? AND ml.label_id = ? AND ml.has_flags = 1" +
         v.link_cond + extra;
}

// The messages a Messages view lists, in sort-time order.
std::string message_rows(const View& v, db::Args& args, const std::string& extra = "") {
  args.emplace_back(v.email);
  return "SELECT m.id AS page_id, m.sort_time AS page_time FROM messages m INDEXED BY idx_msg_email_sort_time "
         "WHERE m.email = ? AND EXISTS (SELECT 1 FROM message_flags mf WHERE mf.message_id = m.id "
         "AND mf.email = m.email" +
         v.flags_cond + ")" + extra;
}

// The ids of page `page` of a fast view, in order: "SELECT page_id, page_time
// ... ORDER BY ... LIMIT ? OFFSET ?" (arguments appended).
std::string fast_page_ids(const View& v, db::Args& args, int page, int pageSize, const std::string& dir,
                          int64_t total) {
  const std::string order = " ORDER BY page_time " + dir + ", page_id " + dir + " LIMIT ? OFFSET ?";
  std::string sql;
  if (v.fast == View::Fast::Links) {
    // Several labels (a subtree): a merge of the labels' ordered rows in which
    // UNION drops the second link of a message (its copies are equal).
    for (size_t i = 0; i < v.labels.size(); ++i) {
      if (i) sql += " UNION ";
      sql += link_rows(v, args, v.labels[i]);
    }
  } else if (!v.flags_cond.empty() && total <= detail::flags_driven_limit().load()) {
    // A short filtered view (starred) is read from its flags rows and sorted;
    // a long one by walking the messages in order.
    args.emplace_back(v.email);
    sql = "SELECT m.id AS page_id, m.sort_time AS page_time FROM message_flags mf INDEXED BY idx_mf_email_starred "
          "CROSS JOIN messages m ON m.id = mf.message_id AND m.email = mf.email WHERE mf.email = ?" +
          v.flags_cond;
  } else {
    sql = message_rows(v, args);
  }
  args.emplace_back(int64_t(pageSize));
  args.emplace_back(int64_t(page - 1) * pageSize);
  return sql + order;
}

std::string fast_count(const View& v, db::Args& args) {
  if (v.fast != View::Fast::Links) {
    args = v.count_args;
    return v.count_sql;
  }
  args = {v.email};
  detail::append_ids(args, v.labels);
  std::string sql = v.labels.size() == 1 ? "SELECT COUNT(*)" : "SELECT COUNT(DISTINCT ml.message_id)";
  return sql + " FROM message_labels ml INDEXED BY idx_ml_view WHERE ml.email = ? AND ml.label_id IN (" +
         placeholders(v.labels.size()) + ") AND ml.has_flags = 1" + v.link_cond;
}

// The nearest row of a fast view before (cmp "<", dir "DESC") or after (">",
// "ASC") the pivot (the message's sort time and id).
std::string fast_neighbor(const View& v, db::Args& args, int64_t messageID, const char* cmp, const char* dir) {
  // The pivot's placeholders follow the rows' own.
  auto extra = [&](const char* time, const char* id) {
    return std::string(" AND (") + time + ", " + id + ") " + cmp +
           " ((SELECT p.sort_time FROM messages p WHERE p.email = ? AND p.id = ?), ?) ORDER BY " + time + " " + dir +
           ", " + id + " " + dir + " LIMIT 1";
  };
  auto pivot_args = [&] {
    args.emplace_back(v.email);
    args.emplace_back(messageID);
    args.emplace_back(messageID);
  };
  if (v.fast == View::Fast::Messages) {
    std::string sql = "SELECT page_id FROM (" + message_rows(v, args, extra("m.sort_time", "m.id")) + ")";
    pivot_args();
    return sql;
  }
  std::string sql;
  for (size_t i = 0; i < v.labels.size(); ++i) {
    if (i) sql += " UNION ALL ";
    sql += "SELECT * FROM (" + link_rows(v, args, v.labels[i], extra("ml.sort_time", "ml.message_id")) + ")";
    pivot_args();
  }
  return "SELECT page_id FROM (" + sql + ") ORDER BY page_time " + dir + ", page_id " + dir + " LIMIT 1";
}

db::Args to_db_args(const std::vector<search::Arg>& in) {
  db::Args out;
  out.reserve(in.size());
  for (const auto& a : in) std::visit([&](const auto& v) { out.emplace_back(v); }, a);
  return out;
}

// The FROM text of a search statement: driven from the trigram index's
// candidates when there are any, else from the messages.
std::string search_from(const search::SQLParts& parts, const std::string& rest) {
  std::string from = "FROM messages m";
  if (!parts.candidates.empty()) from = "FROM (" + parts.candidates + ") fts_c CROSS JOIN messages m ON m.id = fts_c.id";
  from += rest;
  if (!parts.joins.empty()) from += "\n\t\t" + parts.joins;
  return from;
}

db::Args search_args(const search::SQLParts& parts) {
  db::Args args = to_db_args(parts.candidate_args);
  db::Args rest = to_db_args(parts.args);
  args.insert(args.end(), rest.begin(), rest.end());
  return args;
}

// The SQL parts of a search. On the SQLite layout the trigram index is asked
// only for the rare trigrams of the terms, told by their counts in the index.
Result<search::SQLParts> search_parts(const std::shared_ptr<db::Pool>& pool, const search::ParsedQuery& q,
                                      const std::string& email) {
  if (!fast_layout()) return q.BuildSQL(email);
  std::vector<search::Trigram> grams = q.Trigrams();
  if (grams.size() < 2) return q.BuildSQL(email, true);
  auto counts = CountTrigrams(pool, grams);
  if (!counts) return fail(counts.error());
  return q.BuildSQL(email, true, &*counts);
}

View view_for_search(const search::SQLParts& parts) {
  View v;
  // Text conditions are tested on the message rows: read those first (CROSS
  // JOIN keeps that order on SQLite; MariaDB reads it as an inner join).
  v.from = search_from(parts, " CROSS JOIN message_flags mf ON mf.message_id = m.id AND mf.email = m.email");
  v.where = parts.where;
  v.args = search_args(parts);
  return v;
}

Result<std::vector<MessageListItem>> read_page(db::Executor& ex, const View& v, int page, int pageSize,
                                               const std::string& direction, int64_t total = 0) {
  if (page < 1) page = 1;
  const char* dir = direction == "asc" ? "ASC" : "DESC";
  db::Args args;
  std::string ids;
  if (v.fast != View::Fast::Plain) {
    ids = fast_page_ids(v, args, page, pageSize, dir, total);
  } else {
    args = v.args;
    args.emplace_back(int64_t(pageSize));
    args.emplace_back(int64_t(page - 1) * pageSize);
    ids = std::string("SELECT m.id AS page_id, ") + kMessageTime + " AS page_time " + v.from + " WHERE " + v.where +
          " " + detail::order_by(direction) + " LIMIT ? OFFSET ?";
  }
  // The view is sorted on (time, id) alone; only the page's rows are read
  // in full.
  std::string sql = std::string("SELECT ") + detail::kListColumns + " FROM (" + ids +
                    ") pg JOIN messages m ON m.id = pg.page_id "
                    "JOIN message_flags mf ON mf.message_id = m.id AND mf.email = m.email ORDER BY pg.page_time " +
                    dir + ", pg.page_id " + dir;
  std::vector<MessageListItem> items;
  auto st = ex.each(sql, args, [&](const db::Row& row) -> Status {
    MessageListItem it;
    if (auto s = detail::read_list_item(row, it); !s) return s;
    items.push_back(std::move(it));
    return ok();
  });
  if (!st) return fail(st.error());
  return items;
}

Result<int64_t> count(db::Executor& ex, const std::string& sql, const db::Args& args) {
  auto rows = ex.query(sql, args);
  if (!rows) return fail(rows.error());
  return rows->empty() ? 0 : rows->rows[0].int64(0);
}

Result<std::pair<int64_t, int64_t>> neighbors(db::Executor& ex, const View& v, const std::string& email,
                                              int64_t messageID) {
  const std::string pivot = "(SELECT COALESCE(p.internal_date, p.date) FROM messages p WHERE p.email = ? AND p.id = ?)";
  const std::string t = kMessageTime;
  auto one = [&](const char* cmp, const char* dir) -> Result<int64_t> {
    if (v.fast != View::Fast::Plain) {
      db::Args args;
      std::string sql = fast_neighbor(v, args, messageID, cmp, dir);
      auto rows = ex.query(sql, args);
      if (!rows) return fail(rows.error());
      return rows->empty() ? 0 : rows->rows[0].int64(0);
    }
    std::string sql = "SELECT m.id " + v.from + " WHERE " + v.where + " AND (" + t + " " + cmp + " " + pivot +
                      " OR (" + t + " = " + pivot + " AND m.id " + cmp + " ?)) ORDER BY " + t + " " + dir +
                      ", m.id " + dir + " LIMIT 1";
    db::Args args = v.args;
    for (int k = 0; k < 2; ++k) {
      args.emplace_back(email);
      args.emplace_back(messageID);
    }
    args.emplace_back(messageID);
    auto rows = ex.query(sql, args);
    if (!rows) return fail(rows.error());
    return rows->empty() ? 0 : rows->rows[0].int64(0);
  };
  auto older = one("<", "DESC");
  if (!older) return fail(older.error());
  auto newer = one(">", "ASC");
  if (!newer) return fail(newer.error());
  return std::pair<int64_t, int64_t>{*older, *newer};
}

}  // namespace

Result<MessagePage> GetMessageListSorted(const std::string& email, const std::string& slug, int page, int pageSize,
                                         const std::string& direction) {
  auto p = detail::pool();
  if (!p) return fail(p.error());
  auto v = view_for_slug(email, slug);
  if (!v) return fail(v.error());
  db::Args count_args;
  std::string count_sql = fast_count(*v, count_args);
  auto total = count(**p, count_sql, count_args);
  if (!total) return wrap(total.error(), "count error");
  auto items = read_page(**p, *v, page, pageSize, direction, *total);
  if (!items) return fail(items.error());
  if (auto s = detail::decorate(**p, email, *items, /*with_spam=*/true, /*ignore_label_error=*/false); !s)
    return fail(s.error());
  return MessagePage{std::move(*items), *total};
}

Result<MessagePage> SearchMessagesSorted(const std::string& email, const std::string& query, int page, int pageSize,
                                         const std::string& direction) {
  search::ParsedQuery q = search::Parse(query);
  if (!q.HasFilters()) return MessagePage{};
  auto p = detail::pool();
  if (!p) return fail(p.error());
  if (page < 1) page = 1;
  auto parts = search_parts(*p, q, email);
  if (!parts) return fail(parts.error());
  View v = view_for_search(*parts);
  auto items = read_page(**p, v, page, pageSize, direction);
  if (!items) return fail(items.error());
  if (auto s = detail::decorate(**p, email, *items, /*with_spam=*/false, /*ignore_label_error=*/false); !s)
    return fail(s.error());
  int64_t offset = int64_t(page - 1) * pageSize;
  int64_t total = offset + int64_t(items->size());
  if (int64_t(items->size()) >= pageSize) {
    auto n = count(**p, "SELECT COUNT(*) " + search_from(*parts, "") + " WHERE " + parts->where, search_args(*parts));
    if (!n) return fail(n.error());
    total = *n;
  }
  return MessagePage{std::move(*items), total};
}

Result<std::vector<models::Label>> GetMessageLabels(const std::string& email, int64_t messageID) {
  auto p = detail::pool();
  if (!p) return fail(p.error());
  auto m = detail::labels_of(**p, email, {messageID});
  if (!m) return fail(m.error());
  auto f = m->find(messageID);
  if (f == m->end()) return std::vector<models::Label>{};
  return std::move(f->second);
}

Result<std::map<int64_t, std::vector<models::Label>>> batchGetMessageLabels(
    const std::string& email, const std::vector<MessageListItem>& items) {
  auto p = detail::pool();
  if (!p) return fail(p.error());
  std::vector<int64_t> ids;
  ids.reserve(items.size());
  for (const auto& it : items) ids.push_back(it.ID);
  return detail::labels_of(**p, email, ids);
}

Result<std::map<int64_t, int64_t>> GetUnreadCounts(const std::string& email) {
  auto p = detail::pool();
  if (!p) return fail(p.error());
  std::map<int64_t, int64_t> out;
  auto add = [&](const db::Row& row) -> Status {
    int64_t label = 0, n = 0;
    if (auto s = row.scan(label, n); !s) return s;
    out[label] = n;
    return ok();
  };
  if (fast_layout()) {
    // The per-label counters kept over the link rows' copies: archived mail
    // counts in Spam and Trash (unread_all), elsewhere not (unread).
    auto st = (*p)->each(
        "SELECT label_id, n FROM (SELECT c.label_id, CASE WHEN c.label_id IN "
        "(SELECT id FROM labels WHERE email = ? AND slug IN ('spam', 'trash')) THEN c.unread_all ELSE c.unread END "
        "AS n FROM message_label_counts c WHERE c.email = ?) WHERE n > 0",
        {email, email}, add);
    if (!st) return fail(st.error());
    return out;
  }
  auto st = (*p)->each(
      // Driven from the unread flags rows (CROSS JOIN keeps that order on
      // SQLite; MariaDB reads it as an inner join).
      "SELECT ml.label_id, COUNT(*) FROM message_flags mf "
      "CROSS JOIN message_labels ml ON ml.message_id = mf.message_id AND ml.email = mf.email "
      "WHERE mf.email = ? AND mf.is_read = FALSE AND (mf.is_archived = FALSE OR ml.label_id IN "
      "(SELECT id FROM labels WHERE email = ? AND slug IN ('spam', 'trash'))) "
      "GROUP BY ml.label_id",
      {email, email}, add);
  if (!st) return fail(st.error());
  return out;
}

namespace {

Result<int64_t> inbox_total(const std::string& email, bool read) {
  auto p = detail::pool();
  if (!p) return fail(p.error());
  if (fast_layout())
    return count(**p,
                 std::string("SELECT COALESCE(SUM(c.") + (read ? "read_unarchived" : "unread") +
                     "), 0) FROM message_label_counts c WHERE c.email = ? AND c.label_id IN "
                     "(SELECT l.id FROM labels l WHERE l.email = ? AND l.slug = 'inbox')",
                 {email, email});
  return count(**p,
               "SELECT COUNT(*) FROM message_flags mf WHERE mf.email = ? AND mf.is_read = ? AND mf.is_archived = FALSE "
               "AND mf.message_id IN (SELECT ml.message_id FROM message_labels ml JOIN labels l ON l.id = ml.label_id "
               "WHERE ml.email = ? AND l.email = ? AND l.slug = 'inbox')",
               {email, read, email, email});
}

}  // namespace

Result<int64_t> GetTotalUnread(const std::string& email) { return inbox_total(email, false); }
Result<int64_t> GetTotalRead(const std::string& email) { return inbox_total(email, true); }

Result<std::pair<int64_t, int64_t>> GetMessageNeighbors(const std::string& email, const std::string& slug,
                                                        int64_t messageID) {
  auto p = detail::pool();
  if (!p) return fail(p.error());
  auto v = view_for_slug(email, slug);
  if (!v) return fail(v.error());
  return neighbors(**p, *v, email, messageID);
}

Result<std::pair<int64_t, int64_t>> GetMessageNeighborsSearch(const std::string& email, const std::string& query,
                                                              int64_t messageID) {
  search::ParsedQuery q = search::Parse(query);
  if (!q.HasFilters()) return std::pair<int64_t, int64_t>{0, 0};
  auto p = detail::pool();
  if (!p) return fail(p.error());
  auto parts = search_parts(*p, q, email);
  if (!parts) return fail(parts.error());
  return neighbors(**p, view_for_search(*parts), email, messageID);
}

Result<std::vector<int64_t>> labelSubtreeIDs(const std::string& email, const std::string& slug) {
  auto p = detail::pool();
  if (!p) return fail(p.error());
  auto root = detail::label_id_by_slug(email, slug);
  if (!root) return fail(root.error());
  if (!*root) return std::vector<int64_t>{};
  std::map<int64_t, std::vector<int64_t>> children;
  auto st = (*p)->each("SELECT id, parent_id FROM labels WHERE email = ? ORDER BY sort_order, name", {email},
                       [&](const db::Row& row) -> Status {
                         int64_t id = 0;
                         std::optional<int64_t> parent;
                         if (auto s = row.scan(id, parent); !s) return s;
                         if (parent) children[*parent].push_back(id);
                         return ok();
                       });
  if (!st) return fail(st.error());
  std::vector<int64_t> out{**root};
  std::set<int64_t> seen{**root};
  std::deque<int64_t> queue{**root};
  while (!queue.empty()) {
    int64_t id = queue.front();
    queue.pop_front();
    auto f = children.find(id);
    if (f == children.end()) continue;
    for (int64_t child : f->second) {
      if (!seen.insert(child).second) continue;
      out.push_back(child);
      queue.push_back(child);
    }
  }
  return out;
}

}  // namespace mq::mail
