// MySQL-dialect statements rewritten for SQLite, and the time forms of the
// driver layer.
#include <re2/re2.h>

#include <array>
#include <functional>

#include "core/text.h"
#include "sqlitedb/sqlitedb.h"

namespace mq::sqlitedb {
namespace {

constexpr const char* kNowText = "strftime('%Y-%m-%dT%H:%M:%SZ','now'";

struct Patterns {
  RE2 tsdiff{R"((?i)TIMESTAMPDIFF\s*\(\s*(SECOND|MINUTE|HOUR|DAY)\s*,)"};
  RE2 backtick{R"(`([a-zA-Z_][a-zA-Z0-9_]*)`)"};
  RE2 insert_ignore{R"((?i)\bINSERT\s+IGNORE\s+INTO\b)"};
  RE2 on_dup{R"((?i)\bON\s+DUPLICATE\s+KEY\s+UPDATE\b)"};
  RE2 multi_delete{R"((?is)DELETE\s+([a-zA-Z_][a-zA-Z0-9_]*)\s+FROM\s+([a-zA-Z_][a-zA-Z0-9_]*)\s+([a-zA-Z_][a-zA-Z0-9_]*)\s*(.*)$)"};
  RE2 date_sub{R"((?i)DATE_SUB\s*\(\s*NOW\s*\(\s*\)\s*,\s*INTERVAL\s+(\?|\d+)\s+(DAY|MINUTE|HOUR|SECOND|MONTH|YEAR)S?\s*\))"};
  RE2 now_minus{R"((?i)NOW\s*\(\s*\)\s*-\s*INTERVAL\s+(\d+)\s+(DAY|MINUTE|HOUR|SECOND|MONTH|YEAR)S?)"};
  RE2 now{R"((?i)\bNOW\s*\(\s*\))"};
  RE2 greatest{R"((?i)\bGREATEST\s*\()"};
  RE2 for_update{R"((?i)\s+FOR\s+UPDATE\s*$)"};
  RE2 truncate{R"((?i)\bTRUNCATE\s+TABLE\s+)"};
  RE2 values_ref{R"((?i)\bVALUES\s*\(\s*([a-zA-Z_][a-zA-Z0-9_]*)\s*\))"};
  RE2 upsert_set{R"((?i)\bON\s+CONFLICT\s+DO\s+UPDATE\s+SET\b)"};
  RE2 time_like{R"(^\d{4}-\d{2}-\d{2}[T ]\d{2}:\d{2}:\d{2})"};
};

const Patterns& patterns() {
  static const Patterns p;
  return p;
}

using Groups = std::array<std::string_view, 5>;

// Replaces every non-overlapping match at or after `from` with fn(groups);
// groups[0] is the whole match.
std::string replace_all(const std::string& in, const RE2& re, const std::function<std::string(const Groups&)>& fn,
                        size_t from = 0) {
  int n = std::min(re.NumberOfCapturingGroups() + 1, 5);
  std::array<re2::StringPiece, 5> m{};
  Groups g{};
  std::string out;
  size_t pos = from;
  size_t copied = 0;
  bool any = false;
  while (pos <= in.size() &&
         re.Match(in, pos, in.size(), RE2::UNANCHORED, m.data(), n)) {
    any = true;
    for (int i = 0; i < 5; ++i) g[size_t(i)] = std::string_view(m[size_t(i)].data(), m[size_t(i)].size());
    size_t start = size_t(g[0].data() - in.data());
    size_t end = start + g[0].size();
    out.append(in, copied, start - copied);
    out += fn(g);
    copied = end;
    pos = end == start ? end + 1 : end;
  }
  if (!any) return in;
  out.append(in, copied, std::string::npos);
  return out;
}

std::string sv(std::string_view s) { return std::string(s); }

}  // namespace

bool mayNeedRewrite(std::string_view sql) {
  std::string l = text::to_lower(sql);
  static constexpr std::array<std::string_view, 14> words = {
      "insert ignore", "on duplicate", "greatest", "least",    "timestampdiff", "power(",   "now()",
      "for update",    "truncate",     "values(",  "values (", "date_sub",      "interval", "`"};
  for (std::string_view w : words)
    if (l.find(w) != std::string::npos) return true;
  return l.starts_with("delete ") && l.find(" from ") != std::string::npos;
}

std::string unitWords(std::string_view unit) {
  std::string u = text::to_upper(unit);
  if (u == "HOUR") return "hours";
  if (u == "YEAR") return "years";
  if (u == "MONTH") return "months";
  if (u == "MINUTE") return "minutes";
  if (u == "SECOND") return "seconds";
  return "days";
}

std::string rewrite(std::string_view sql_in) {
  if (!mayNeedRewrite(sql_in)) return std::string(sql_in);
  const Patterns& p = patterns();
  std::string s(sql_in);

  // 1. TIMESTAMPDIFF(SECOND, ...) -> TIMESTAMPDIFF('SECOND', ...)
  // (Built by appending: GCC 12 warns falsely about "literal" + string
  // once the lambda is inlined into the Release build.)
  s = replace_all(s, p.tsdiff, [](const Groups& g) {
    std::string out = "TIMESTAMPDIFF('";
    out += sv(g[1]);
    out += "',";
    return out;
  });
  // 2. `name` -> "name"
  s = replace_all(s, p.backtick, [](const Groups& g) {
    std::string out = "\"";
    out += sv(g[1]);
    out += '"';
    return out;
  });
  // 3. INSERT IGNORE INTO -> INSERT OR IGNORE INTO
  s = replace_all(s, p.insert_ignore, [](const Groups&) { return std::string("INSERT OR IGNORE INTO"); });
  // 4. ON DUPLICATE KEY UPDATE -> ON CONFLICT DO UPDATE SET
  s = replace_all(s, p.on_dup, [](const Groups&) { return std::string("ON CONFLICT DO UPDATE SET"); });
  // 5. DELETE a FROM t a ... -> DELETE FROM t WHERE rowid IN (SELECT a.rowid FROM t a ...)
  s = replace_all(s, p.multi_delete, [](const Groups& g) {
    if (g[1] != g[3]) return sv(g[0]);
    return "DELETE FROM " + sv(g[2]) + " WHERE rowid IN (SELECT " + sv(g[1]) + ".rowid FROM " + sv(g[2]) + " " +
           sv(g[1]) + " " + sv(text::trim(g[4])) + ")";
  });
  // 6. DATE_SUB(NOW(), INTERVAL n UNIT)
  s = replace_all(s, p.date_sub, [](const Groups& g) {
    std::string word = unitWords(g[2]);
    if (g[1] == "?") return std::string(kNowText) + ",'-' || ? || ' " + word + "')";
    return std::string(kNowText) + ",'-" + sv(g[1]) + " " + word + "')";
  });
  // 7. NOW() - INTERVAL n UNIT (digits only)
  s = replace_all(s, p.now_minus, [](const Groups& g) {
    return std::string(kNowText) + ",'-" + sv(g[1]) + " " + unitWords(g[2]) + "')";
  });
  // 8. NOW()
  s = replace_all(s, p.now, [](const Groups&) { return std::string(kNowText) + ")"; });
  // 9. GREATEST( -> max(
  s = replace_all(s, p.greatest, [](const Groups&) { return std::string("max("); });
  // 10. trailing FOR UPDATE is dropped
  s = replace_all(s, p.for_update, [](const Groups&) { return std::string(); });
  // 11. TRUNCATE TABLE -> DELETE FROM
  s = replace_all(s, p.truncate, [](const Groups&) { return std::string("DELETE FROM "); });
  // 12. VALUES(col) -> excluded.col, only inside the upsert clause: before it,
  // VALUES (x) is an insert's row (VALUES (NULL) must stay a NULL).
  re2::StringPiece m;
  if (p.upsert_set.Match(s, 0, s.size(), RE2::UNANCHORED, &m, 1)) {
    size_t from = size_t(m.data() - s.data()) + m.size();
    s = replace_all(s, p.values_ref, [](const Groups& g) { return "excluded." + sv(g[1]); }, from);
  }
  return s;
}

bool isTimeColumn(std::optional<std::string_view> decl) {
  if (!decl) return true;
  std::string_view t = text::trim(decl->substr(0, decl->find('(')));
  if (t.empty()) return true;
  for (std::string_view name : {"DATETIME", "TIMESTAMP", "DATE", "TIME"}) {
    if (text::equal_fold(t, name)) return true;
  }
  return false;
}

bool looksLikeTime(std::string_view s) {
  return s.size() >= 19 && RE2::PartialMatch(s, patterns().time_like);
}

// Accepted forms, anything after them makes the text fail:
//   date T time [fraction] [Z | +hh:mm | -hh:mm]
//   date space time [fraction] (no zone; UTC)
// The time of day is required; the values are read by the one database
// time reader.
std::optional<Time> parseTimeArg(std::string_view s) {
  if (s.size() < 19 || (s[10] != 'T' && s[10] != ' ')) return std::nullopt;
  if (s[10] == ' ' && s.find_first_of("Zz+-", 19) != std::string_view::npos) return std::nullopt;
  auto t = parse_db_time(s);
  if (!t) return std::nullopt;
  return *t;
}

db::Args normalizeArgs(const db::Args& args) {
  db::Args out;
  out.reserve(args.size());
  for (const auto& a : args) {
    if (a.is_time()) out.emplace_back(sqlite_text(std::get<Time>(a.storage())));
    else out.push_back(a);
  }
  return out;
}

}  // namespace mq::sqlitedb
