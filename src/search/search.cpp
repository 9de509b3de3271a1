/*
 * Turns the text of the search box into SQL fragments in two stages. Parse repairs the encoding,
 * splits the text into tokens and files each under an operator or as free text. BuildSQL then
 * writes joins, conditions and their arguments side by side so that placeholders and values line
 * up. For the trigram index it adds a candidate statement whose MATCH text comes from
 * TrigramMatch. A caller that wants the rare trigrams chosen first runs TrigramCountSQL with
 * TrigramCountArgs over Trigrams() and passes the counts in.
 */
#include "search/search.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>

#include "core/text.h"

namespace mq::search {
namespace {

// The code point at s[i] and its length. Search text has been made valid
// UTF-8 before it gets here; a stray byte would count as U+FFFD.
size_t decode(std::string_view s, size_t i, uint32_t* cp) {
  if (size_t n = text::decode_utf8(s, i, cp)) return n;
  *cp = 0xFFFD;
  // One byte and not zero, so that loops advancing by the result always end.
  return 1;
}

using text::is_space;

// Scans forward only; `end` remembers the position after the last code point that is not a space.
// For "  a b " begin is 2 and end is 5, which gives "a b". Text of spaces alone gives an empty
// view. The result points into s and lives no longer than its bytes.
std::string_view trim_space(std::string_view s) {
  size_t begin = 0;
  while (begin < s.size()) {
    uint32_t cp;
    size_t n = decode(s, begin, &cp);
    if (!is_space(cp)) break;
    begin += n;
  }
  size_t end = begin;
  for (size_t i = begin; i < s.size();) {
    uint32_t cp;
    size_t n = decode(s, i, &cp);
    i += n;
    if (!is_space(cp)) end = i;
  }
  return s.substr(begin, end - begin);
}

// Quotes are dropped and merely switch splitting off, so they may start inside a token: from:"Ann
// Lee" hi gives "from:Ann Lee" and "hi". An unclosed quote runs to the end of the text. Splitting
// happens at the plain space alone, so a tab stays inside its token.
std::vector<std::string> tokenize(std::string_view s) {
  std::vector<std::string> tokens;
  std::string cur;
  bool quoted = false;
  for (char c : s) {
    if (c == '"') {
      quoted = !quoted;
    } else if (c == ' ' && !quoted) {
      if (!cur.empty()) tokens.push_back(std::move(cur));
      // A moved-from string has an unspecified value; clearing it makes the next token start
      // empty.
      cur.clear();
    } else {
      cur += c;
    }
  }
  if (!cur.empty()) tokens.push_back(std::move(cur));
  return tokens;
}

// Digits only, exactly s.size() of them.
std::optional<int> digits(std::string_view s) {
  int v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    // Callers pass two or four characters, so the int cannot overflow.
    v = v * 10 + (c - '0');
  }
  return v;
}

// "YYYY-MM-DD" (midnight UTC) or "YYYY-MM-DDTHH:MM:SS" (UTC).
std::optional<Time> parse_date(std::string_view s) {
  // These two lengths make the fixed positions below valid: s[7] lies within 10 bytes, s[16]
  // within 19. A short form such as "2024-5-1" has 8 and is refused.
  if (s.size() != 10 && s.size() != 19) return std::nullopt;
  if (s[4] != '-' || s[7] != '-') return std::nullopt;
  auto y = digits(s.substr(0, 4)), mo = digits(s.substr(5, 2)), d = digits(s.substr(8, 2));
  if (!y || !mo || !d) return std::nullopt;
  std::chrono::year_month_day ymd{std::chrono::year(*y), std::chrono::month(unsigned(*mo)),
                                  std::chrono::day(unsigned(*d))};
  // Refuses days the calendar lacks, such as 2023-02-29 or month 13.
  if (!ymd.ok()) return std::nullopt;
  int h = 0, mi = 0, se = 0;
  if (s.size() == 19) {
    if (s[10] != 'T' || s[13] != ':' || s[16] != ':') return std::nullopt;
    auto hh = digits(s.substr(11, 2)), mm = digits(s.substr(14, 2)), ss = digits(s.substr(17, 2));
    if (!hh || !mm || !ss || *hh > 23 || *mm > 59 || *ss > 59) return std::nullopt;
    h = *hh, mi = *mm, se = *ss;
  }
  auto tp = std::chrono::sys_days(ymd) + std::chrono::hours(h) + std::chrono::minutes(mi) +
            std::chrono::seconds(se);
  return Time{std::chrono::time_point_cast<Micros>(tp), 0};
}

// The keyword table shared by is: and label:. Returns false for a value
// that is not in it.
bool apply_keyword(ParsedQuery& q, const std::string& value) {
  // Flags add up while Label is replaced: is:unread is:starred sets both flags, is:sent
  // label:inbox ends with "inbox". The comparisons are exact, so callers pass the value
  // lower-cased.
  if (value == "unread") q.IsUnread = true;
  else if (value == "read") q.IsRead = true;
  else if (value == "starred") q.IsStarred = true;
  else if (value == "sent" || value == "inbox" || value == "trash" || value == "spam" ||
           value == "drafts" || value == "all-mail")
    q.Label = value;
  else if (value == "all") q.Label = "all-mail";
  else return false;
  return true;
}

}  // namespace

std::string ContainsPattern(std::string_view text) {
  std::string p = "%";
  // Going byte by byte is correct for UTF-8, as the three escaped characters are ASCII and do not
  // occur inside a longer sequence. "50%_off" becomes "%50!%!_off%".
  for (char c : text) {
    if (c == '%' || c == '_' || c == '!') p += '!';
    p += c;
  }
  p += '%';
  return p;
}

// A Label of "all-mail" counts as a filter although BuildSQL adds no condition for it, so such a
// search runs over the whole mailbox. A new filter field has to be added here too.
bool ParsedQuery::HasFilters() const {
  return !Fulltext.empty() || !From.empty() || !To.empty() || !Subject.empty() || !Label.empty() ||
         IsUnread || IsRead || IsStarred || HasAttachment || After.has_value() || Before.has_value();
}

// An operator holds one value, so a second from: replaces the first, while free words pile up in
// typing order. For example, from:bob "big deal" is:unread gives From "bob", Fulltext "big deal"
// and IsUnread.
ParsedQuery Parse(std::string_view input) {
  ParsedQuery q;
  // s is a view into this string, which must stay alive and unchanged until tokenize has copied
  // the tokens.
  std::string valid = text::to_valid_utf8(input);
  std::string_view s = trim_space(valid);
  if (s.empty()) return q;

  std::vector<std::string> tokens = tokenize(s);
  std::vector<std::string> free;
  for (size_t i = 0; i < tokens.size(); ++i) {
    const std::string& tok = tokens[i];
    // The first colon splits, so subject:re:plan has the value "re:plan".
    size_t colon = tok.find(':');
    if (colon == std::string::npos) {
      free.push_back(tok);
      continue;
    }
    std::string key = text::to_lower(std::string_view(tok).substr(0, colon));
    std::string value = tok.substr(colon + 1);
    bool took_next = false;
    // "from: bob" reads like "from:bob": an empty value takes the next token whole, even one that
    // looks like an operator. With no token left the value stays empty. tok still refers to the
    // earlier token after the increment.
    if (value.empty() && i + 1 < tokens.size()) {
      value = tokens[++i];
      took_next = true;
    }
    if (key == "is") {
      // The result is ignored on purpose of the rule that unknown words after is: are dropped;
      // label: keeps them as a slug instead.
      apply_keyword(q, text::to_lower(value));
    } else if (key == "from") {
      q.From = value;
    } else if (key == "to") {
      q.To = value;
    } else if (key == "subject") {
      q.Subject = value;
    } else if (key == "has") {
      std::string v = text::to_lower(value);
      if (v == "attachment" || v == "attachments") q.HasAttachment = true;
    } else if (key == "after" || key == "before") {
      // An unreadable date is dropped and leaves an earlier value of the same operator in place.
      if (auto t = parse_date(value)) (key == "after" ? q.After : q.Before) = *t;
    } else if (key == "label") {
      std::string v = text::to_lower(value);
      // label:unread sets the flag, whereas label:Work becomes the slug "work".
      if (!apply_keyword(q, v)) q.Label = v;
    } else if (took_next) {
      // An unknown key followed by a separate word: both stay free text as typed.
      free.push_back(tok);
      free.push_back(value);
    } else {
      // Text that merely contains a colon, such as "10:30", stays in one piece.
      free.push_back(tok);
    }
  }
  // The tokens become one string that BuildSQL matches as a single substring: big "red car" looks
  // for "big red car", with the words adjacent and in this order.
  for (size_t i = 0; i < free.size(); ++i) {
    if (i) q.Fulltext += ' ';
    q.Fulltext += free[i];
  }
  return q;
}

namespace {

// The trigrams of a term used at most: those of its first 18 code points
// narrow the candidates as well as more would, and bound the statements.
constexpr size_t kTrigramsPerTerm = 16;

// The first kTrigramsPerTerm distinct code-point trigrams of the term
// lower-cased in ASCII; none when it has fewer than three code points or is
// not valid UTF-8 (the index then cannot narrow the rows for it).
std::vector<std::string> trigrams_of(std::string_view term) {
  // Giving no trigrams for such a term costs speed alone: the candidates get wider, and its LIKE
  // condition still tests them.
  if (term.find('\0') != std::string_view::npos || text::to_valid_utf8(term) != term) return {};
  std::string lower = text::to_lower(term);
  std::vector<size_t> starts;
  for (size_t i = 0; i < lower.size();) {
    starts.push_back(i);
    uint32_t cp;
    i += decode(lower, i, &cp);
  }
  if (starts.size() < 3) return {};
  // The end offset closes the last trigram. "abcd" has the starts 0, 1, 2, 3 and then 4, so k
  // takes 0 and 1 and yields "abc" and "bcd".
  starts.push_back(lower.size());
  std::vector<std::string> grams;
  for (size_t k = 0; k + 3 < starts.size() && grams.size() < kTrigramsPerTerm; ++k) {
    std::string g = lower.substr(starts[k], starts[k + 3] - starts[k]);
    // Repeats do not use up the limit: "aaaaab" yields just "aaa" and "aab". With so few entries a
    // linear search is enough.
    if (std::find(grams.begin(), grams.end(), g) == grams.end()) grams.push_back(std::move(g));
  }
  return grams;
}

// A trigram as an FTS5 string: in double quotes, inner ones doubled.
std::string quote_gram(std::string_view gram) {
  // Quoting keeps characters such as * or - from being read as FTS5 syntax; a"b becomes "a""b".
  std::string out = "\"";
  for (char c : gram) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

// The index columns of each text term, in the order Trigrams() lists them.
struct TermColumns {
  const char* columns;
  const std::string ParsedQuery::*term;
};
// The columns must cover those of the matching LIKE conditions in BuildSQL, or a row that matches
// in an unlisted column would be missing from the candidates. Each list must also differ from its
// neighbours, because TrigramMatch tells terms apart by it.
constexpr TermColumns kTermColumns[] = {
    {"subject from_address from_name body_text", &ParsedQuery::Fulltext},
    {"from_address from_name", &ParsedQuery::From},
    {"to_address", &ParsedQuery::To},
    {"subject", &ParsedQuery::Subject},
};

// The rare trigrams of a term kept at most: intersecting more rare lists
// rarely narrows the candidates further.
constexpr size_t kRarePerTerm = 2;

}  // namespace

// The LIMIT sits in an inner select; beside COUNT(*) it would apply to the single result row and
// the whole list would be read. At least one trigram is required, since zero would leave a bare
// "SELECT ".
std::string TrigramCountSQL(size_t trigrams, int64_t limit) {
  std::string sql = "SELECT ";
  for (size_t i = 0; i < trigrams; ++i) {
    if (i) sql += ", ";
    sql += std::string("(SELECT COUNT(*) FROM (SELECT 1 FROM ") + kTextIndex + " WHERE " + kTextIndex +
           " MATCH ? LIMIT " + std::to_string(limit) + "))";
  }
  return sql;
}

std::vector<Arg> TrigramCountArgs(const std::vector<Trigram>& trigrams) {
  std::vector<Arg> args;
  args.reserve(trigrams.size());
  // One argument per placeholder, in the same order, for example {subject} : "abc". The braces
  // restrict the match to those columns.
  for (const Trigram& t : trigrams) args.emplace_back("{" + t.columns + "} : " + quote_gram(t.gram));
  return args;
}

std::vector<Trigram> ParsedQuery::Trigrams() const {
  std::vector<Trigram> out;
  // Duplicates are removed within one term only; the same trigram in from: and subject: is listed
  // twice, each with its own columns. TrigramCounts relies on this order.
  for (const auto& tc : kTermColumns)
    for (std::string& g : trigrams_of(this->*tc.term)) out.push_back({tc.columns, std::move(g)});
  return out;
}

std::string ParsedQuery::TrigramMatch(const TrigramCounts* counts) const {
  std::vector<Trigram> all = Trigrams();
  if (all.empty()) return {};
  // Counts are used when there is one per trigram and at least one lies below the limit. Were all
  // at the limit, no trigram would be picked and the empty result would read as "no text term to
  // look up".
  bool choose = counts && counts->rows.size() == all.size() &&
                std::any_of(counts->rows.begin(), counts->rows.end(), [&](int64_t n) { return n < counts->limit; });
  std::string out;
  // all[begin, end) are the trigrams of one term.
  for (size_t begin = 0; begin < all.size();) {
    size_t end = begin;
    while (end < all.size() && all[end].columns == all[begin].columns) ++end;
    // With limit 1024 and counts 1024, 40, 7 and 300 for one term, the first is left out, sorting
    // gives 7, 40, 300, the cut keeps 7 and 40, and the last sort restores term order: 40, then 7.
    std::vector<size_t> picked;
    for (size_t i = begin; i < end; ++i)
      if (!choose || counts->rows[i] < counts->limit) picked.push_back(i);
    if (choose) {
      // The rarest first; the earlier trigram of equal counts.
      std::stable_sort(picked.begin(), picked.end(),
                       [&](size_t a, size_t b) { return counts->rows[a] < counts->rows[b]; });
      if (picked.size() > kRarePerTerm) picked.resize(kRarePerTerm);
      std::sort(picked.begin(), picked.end());
    }
    // Leaving a term out can widen the candidates but not lose a match, because the parts are
    // joined with AND. One part looks like {subject} : ("abc" AND "bcd").
    if (!picked.empty()) {
      if (!out.empty()) out += " AND ";
      out += "{" + all[begin].columns + "} : (";
      for (size_t k = 0; k < picked.size(); ++k) {
        if (k) out += " AND ";
        out += quote_gram(all[picked[k]].gram);
      }
      out += ')';
    }
    begin = end;
  }
  return out;
}

SQLParts ParsedQuery::BuildSQL(std::string_view email, bool trigramIndex, const TrigramCounts* counts) const {
  std::vector<std::string> joins;
  std::vector<std::string> conds;
  // Kept apart from the condition arguments because the joins come first in the finished
  // statement, whatever order the blocks below run in. Each block must add its placeholders and
  // arguments together.
  std::vector<Arg> join_args;
  std::vector<Arg> cond_args;

  conds.push_back("m.email = ?");
  cond_args.emplace_back(std::string(email));

  // Parse already turns "all" into "all-mail"; the extra test serves queries whose fields were
  // filled directly.
  if (!Label.empty() && Label != "all-mail" && Label != "all") {
    joins.push_back("JOIN message_labels ml_label ON m.id = ml_label.message_id AND ml_label.email = ?");
    joins.push_back("JOIN labels l_label ON ml_label.label_id = l_label.id");
    join_args.emplace_back(std::string(email));
    conds.push_back("l_label.slug = ?");
    cond_args.emplace_back(Label);
  }

  // One join serves all three flags. It is an inner join, so a message without a message_flags row
  // for this owner passes none of them. Unread and read together contradict each other and find
  // nothing.
  if (IsUnread || IsRead || IsStarred) {
    const std::string a = "mf_flags";
    joins.push_back("JOIN message_flags " + a + " ON m.id = " + a + ".message_id AND " + a + ".email = ?");
    join_args.emplace_back(std::string(email));
    if (IsUnread)
      conds.push_back(a + ".is_read = FALSE AND (" + a + ".is_archived = FALSE OR " + a + ".is_archived IS NULL)");
    if (IsRead)
      conds.push_back(a + ".is_read = TRUE AND (" + a + ".is_archived = FALSE OR " + a + ".is_archived IS NULL)");
    if (IsStarred) conds.push_back(a + ".is_starred = TRUE");
  }

  if (!Fulltext.empty()) {
    conds.push_back(
        "(m.subject LIKE ? ESCAPE '!' OR m.from_address LIKE ? ESCAPE '!' OR m.from_name LIKE ? ESCAPE '!' "
        "OR m.body_text LIKE ? ESCAPE '!')");
    std::string p = ContainsPattern(Fulltext);
    // One copy per LIKE above; a further column there needs another copy here and a place in
    // kTermColumns.
    for (int k = 0; k < 4; ++k) cond_args.emplace_back(p);
  }
  if (!From.empty()) {
    conds.push_back("(m.from_address LIKE ? ESCAPE '!' OR m.from_name LIKE ? ESCAPE '!')");
    std::string p = ContainsPattern(From);
    cond_args.emplace_back(p);
    cond_args.emplace_back(p);
  }
  if (!To.empty()) {
    conds.push_back("m.to_address LIKE ? ESCAPE '!'");
    cond_args.emplace_back(ContainsPattern(To));
  }
  if (!Subject.empty()) {
    conds.push_back("m.subject LIKE ? ESCAPE '!'");
    cond_args.emplace_back(ContainsPattern(Subject));
  }
  if (HasAttachment) conds.push_back("m.has_attachments = TRUE");
  if (After) {
    conds.push_back("m.date >= ?");
    cond_args.emplace_back(*After);
  }
  // A plain date means midnight UTC, so before:2024-05-01 admits a mail dated exactly 00:00:00
  // that day and none later.
  if (Before) {
    conds.push_back("m.date <= ?");
    cond_args.emplace_back(*Before);
  }

  SQLParts out;
  for (size_t i = 0; i < joins.size(); ++i) {
    if (i) out.joins += "\n\t\t";
    out.joins += joins[i];
  }
  for (size_t i = 0; i < conds.size(); ++i) {
    if (i) out.where += " AND ";
    out.where += conds[i];
  }
  out.args = std::move(join_args);
  out.args.insert(out.args.end(), cond_args.begin(), cond_args.end());
  if (trigramIndex) {
    std::string match = TrigramMatch(counts);
    // A search for "ab" alone has no trigram; candidates then stays empty and the conditions do
    // all the work.
    if (!match.empty()) {
      // Three disjoint parts: indexed rows that match and are not queued,
      // rows above the watermark, queued rows. One statement reads them, so
      // they agree with each other whatever the indexer does meanwhile.
      const std::string wm = std::string("(SELECT watermark FROM ") + kTextIndexState + " WHERE id = 1)";
      // A queued row may differ from its index entry, so it is not looked up there but enters
      // untested through the last part. UNION ALL removes no duplicates, so the NOT IN is what
      // keeps a matching queued row from appearing twice.
      out.candidates = std::string("SELECT rowid AS id FROM ") + kTextIndex + " WHERE " + kTextIndex +
                       " MATCH ? AND rowid <= " + wm + " AND rowid NOT IN (SELECT message_id FROM " +
                       kTextIndexPending + ") UNION ALL SELECT id FROM messages WHERE id > " + wm +
                       " UNION ALL SELECT message_id FROM " + kTextIndexPending;
      out.candidate_args.emplace_back(std::move(match));
    }
  }
  return out;
}

}  // namespace mq::search
