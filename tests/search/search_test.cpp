/*
 * Checks how text typed in the search box becomes a database query, without opening a database:
 * results are compared as text and values. Parse fills a ParsedQuery, BuildSQL turns it into
 * joins, conditions and arguments, and the trigram functions build a full-text MATCH that narrows
 * the candidates. Two rules run through the SQL tests: typed text reaches the statement only as
 * bound arguments, and the index, with or without counts, never changes the where conditions.
 * Fixed tables give exact results, and a loop over random boxes checks the rules on odd mixtures.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "core/time.h"
#include "search/search.h"

namespace mq::search {
namespace {

// Takes seconds since the Unix epoch, so expected dates do not depend on the parser under test.
Time utc(int64_t unix) { return Time::from_unix(unix); }

// Makes the argument's type part of the compared text: a string appears in single quotes, a time
// after "t:". A date bound as a string would therefore fail the comparison.
std::string show(const Arg& a) {
  if (auto* s = std::get_if<std::string>(&a)) return "'" + *s + "'";
  return "t:" + rfc3339(std::get<Time>(a));
}

// Keeps the order, because arguments are matched to placeholders by position alone.
std::vector<std::string> show(const std::vector<Arg>& args) {
  std::vector<std::string> out;
  for (const auto& a : args) out.push_back(show(a));
  return out;
}

TEST(SearchParse, ReadsOperatorsPhrasesAndFreeText) {
  struct Case {
    const char* box;
    ParsedQuery want;
  };
  // Sets only the fields a case names and leaves the others at their defaults. As the loop below
  // compares them all, a field filled by mistake fails the case too.
  auto q = [](auto&& fill) { ParsedQuery p; fill(p); return p; };
  // A key takes its value even after a space ("from: alice"), and a key with nothing behind it is
  // dropped. Repeated keys keep the last value, also across spellings: "is:sent is:drafts" gives
  // the label drafts. Flags add up instead. Dates are read as UTC and need two-digit months, days
  // and hours, so 2024-3-1 is dropped, and so is a time ending in Z. Runs of spaces shrink to one
  // outside quotes but stay inside them, even when the quote is never closed.
  const Case cases[] = {
      {"", {}},
      {" \t\n\u00a0\u3000 ", {}},
      {"from:alice subject:\"quarterly report\" budget",
       q([](auto& p) { p.From = "alice"; p.Subject = "quarterly report"; p.Fulltext = "budget"; })},
      {"from: alice", q([](auto& p) { p.From = "alice"; })},
      {"budget from:", q([](auto& p) { p.Fulltext = "budget"; })},
      {"FROM:Alice IS:UNREAD", q([](auto& p) { p.From = "Alice"; p.IsUnread = true; })},
      {"to:bob@example.test", q([](auto& p) { p.To = "bob@example.test"; })},
      // Unknown values of is:, has:, after: are dropped, not free text.
      {"is:urgent has:pdf after:yesterday before:2024-02-30", {}},
      {"has:Attachments", q([](auto& p) { p.HasAttachment = true; })},
      {"has:attachment", q([](auto& p) { p.HasAttachment = true; })},
      {"label:Work", q([](auto& p) { p.Label = "work"; })},
      {"label:inbox", q([](auto& p) { p.Label = "inbox"; })},
      {"is:inbox", q([](auto& p) { p.Label = "inbox"; })},
      {"label:all", q([](auto& p) { p.Label = "all-mail"; })},
      {"is:all-mail", q([](auto& p) { p.Label = "all-mail"; })},
      {"label:unread label:Starred is:read",
       q([](auto& p) { p.IsUnread = true; p.IsStarred = true; p.IsRead = true; })},
      {"is:sent is:drafts", q([](auto& p) { p.Label = "drafts"; })},
      {"from:a from:b subject:x subject:y", q([](auto& p) { p.From = "b"; p.Subject = "y"; })},
      {"before:2024-03-31 after:2024-03-01T08:30:00",
       q([](auto& p) { p.Before = utc(1711843200); p.After = utc(1709281800); })},
      {"after:2024-3-1 before:2024-03-01T8:30:00 after:2024-03-01T08:30:00Z", {}},
      // Colon without a known key: free text exactly as typed.
      {":foo note:x", q([](auto& p) { p.Fulltext = ":foo note:x"; })},
      {"note: x y", q([](auto& p) { p.Fulltext = "note: x y"; })},
      {"re:\"a b\"", q([](auto& p) { p.Fulltext = "re:a b"; })},
      // Quotes only group; the quoted and unquoted forms agree.
      {"\"quarterly report\"", q([](auto& p) { p.Fulltext = "quarterly report"; })},
      {"quarterly   report", q([](auto& p) { p.Fulltext = "quarterly report"; })},
      {"\"unclosed phrase  here", q([](auto& p) { p.Fulltext = "unclosed phrase  here"; })},
      {"a\tb", q([](auto& p) { p.Fulltext = "a\tb"; })},
      {"subject:\"re: hello\"", q([](auto& p) { p.Subject = "re: hello"; })},
      {"100%  a_b", q([](auto& p) { p.Fulltext = "100% a_b"; })},
      {"bad\xff" "byte", q([](auto& p) { p.Fulltext = "bad\uFFFDbyte"; })},
  };
  // Compares field by field, so that a failure names the field as well as the box. The last check
  // asks whether HasFilters agrees for two queries with the same content.
  for (const auto& c : cases) {
    ParsedQuery got = Parse(c.box);
    EXPECT_EQ(got.Fulltext, c.want.Fulltext) << c.box;
    EXPECT_EQ(got.From, c.want.From) << c.box;
    EXPECT_EQ(got.To, c.want.To) << c.box;
    EXPECT_EQ(got.Subject, c.want.Subject) << c.box;
    EXPECT_EQ(got.Label, c.want.Label) << c.box;
    EXPECT_EQ(got.IsUnread, c.want.IsUnread) << c.box;
    EXPECT_EQ(got.IsRead, c.want.IsRead) << c.box;
    EXPECT_EQ(got.IsStarred, c.want.IsStarred) << c.box;
    EXPECT_EQ(got.HasAttachment, c.want.HasAttachment) << c.box;
    EXPECT_EQ(got.After, c.want.After) << c.box;
    EXPECT_EQ(got.Before, c.want.Before) << c.box;
    EXPECT_EQ(got.HasFilters(), c.want.HasFilters()) << c.box;
  }
}

TEST(SearchParse, HasFiltersIsFalseOnlyForAnEmptyQuery) {
  EXPECT_FALSE(Parse("").HasFilters());
  EXPECT_FALSE(Parse("   ").HasFilters());
  // The operator is known but its value is not, so nothing remains to filter by and the caller
  // sees an empty query.
  EXPECT_FALSE(Parse("is:urgent").HasFilters());
  // Each box sets one field only, so a field forgotten in HasFilters would show up as its own
  // failure.
  for (const char* box : {"x", "from:a", "to:a", "subject:a", "label:a", "is:unread", "is:read",
                          "is:starred", "has:attachment", "after:2024-01-01", "before:2024-01-01"})
    EXPECT_TRUE(Parse(box).HasFilters()) << box;
}

TEST(SearchSQL, FragmentsAndArgumentsComeInPlaceholderOrder) {
  struct Case {
    const char* box;
    std::string joins;
    std::string where;
    std::vector<std::string> args;
  };
  const std::string owner = "m.email = ?";
  // The line break and tabs belong to the expected text, since fragments are compared exactly.
  // Each join carries its own placeholder for the owner's address.
  const std::string label_joins =
      "JOIN message_labels ml_label ON m.id = ml_label.message_id AND ml_label.email = ?\n\t\t"
      "JOIN labels l_label ON ml_label.label_id = l_label.id";
  const std::string flags_join = "JOIN message_flags mf_flags ON m.id = mf_flags.message_id AND mf_flags.email = ?";
  // Free text is looked for in four columns, so one term needs four arguments with the same value.
  const std::string full =
      "(m.subject LIKE ? ESCAPE '!' OR m.from_address LIKE ? ESCAPE '!' OR m.from_name LIKE ? ESCAPE '!' "
      "OR m.body_text LIKE ? ESCAPE '!')";
  const std::string from = "(m.from_address LIKE ? ESCAPE '!' OR m.from_name LIKE ? ESCAPE '!')";
  // A message with no archived value counts as not archived; in SQL a comparison with NULL is not
  // true, hence the second half of the condition.
  const std::string unread = "mf_flags.is_read = FALSE AND (mf_flags.is_archived = FALSE OR mf_flags.is_archived IS NULL)";
  const std::string read = "mf_flags.is_read = TRUE AND (mf_flags.is_archived = FALSE OR mf_flags.is_archived IS NULL)";
  const std::string me = "'me@example.test'";
  // Arguments follow the statement from left to right, joins before conditions. In the starred and
  // label case that is the address for the label join, the flags join and the owner, then 'work',
  // four times '%x%' and once '%bob%': nine in all. Unread and read together share one flags join.
  // With ! as the escape character, a typed % becomes !%, _ becomes !_ and ! becomes !!, so "100%"
  // is bound as '%100!%%' when it stands alone.
  const Case cases[] = {
      {"from:alice subject:\"quarterly report\" budget", "",
       owner + " AND " + full + " AND " + from + " AND m.subject LIKE ? ESCAPE '!'",
       {me, "'%budget%'", "'%budget%'", "'%budget%'", "'%budget%'", "'%alice%'", "'%alice%'",
        "'%quarterly report%'"}},
      {"x is:starred label:Work to:bob", label_joins + "\n\t\t" + flags_join,
       owner + " AND l_label.slug = ? AND mf_flags.is_starred = TRUE AND " + full + " AND m.to_address LIKE ? ESCAPE '!'",
       {me, me, me, "'work'", "'%x%'", "'%x%'", "'%x%'", "'%x%'", "'%bob%'"}},
      {"is:unread is:read", flags_join, owner + " AND " + unread + " AND " + read, {me, me}},
      {"label:all", "", owner, {me}},
      {"is:all-mail has:attachment", "", owner + " AND m.has_attachments = TRUE", {me}},
      {"after:2024-03-01T08:30:00 before:2024-03-31", "", owner + " AND m.date >= ? AND m.date <= ?",
       {me, "t:2024-03-01T08:30:00Z", "t:2024-03-31T00:00:00Z"}},
      // Wildcards and quotes typed by the user are data, never SQL.
      {"100% a_b x!y", "", owner + " AND " + full,
       {me, "'%100!% a!_b x!!y%'", "'%100!% a!_b x!!y%'", "'%100!% a!_b x!!y%'", "'%100!% a!_b x!!y%'"}},
      {"subject:\"'; DROP TABLE messages; --\"", "", owner + " AND m.subject LIKE ? ESCAPE '!'",
       {me, "'%'; DROP TABLE messages; --%'"}},
  };
  for (const auto& c : cases) {
    SQLParts p = Parse(c.box).BuildSQL("me@example.test");
    EXPECT_EQ(p.joins, c.joins) << c.box;
    EXPECT_EQ(p.where, c.where) << c.box;
    EXPECT_EQ(show(p.args), c.args) << c.box;
  }
  // Both spellings must give the same query as a whole, not just the same label.
  EXPECT_EQ(Parse("label:inbox"), Parse("is:inbox"));
}

TEST(SearchSQL, RandomBoxesAlwaysBindOneArgumentPerPlaceholder) {
  // Operators, values, quotes, wildcards and broken bytes are mixed so that pieces also join into
  // half-finished operators. The question mark is among them because one that leaked into the SQL
  // would upset the placeholder count.
  const std::vector<std::string> parts = {"from:", "to:", "subject:", "label:", "is:", "has:", "after:", "before:",
                                          "unread", "read", "starred", "all", "attachment", "2024-01-02",
                                          "2024-01-02T03:04:05", "\"", " ", "  ", "\t", ":", "x", "?", "%", "_",
                                          "'", ";", "\xff", "\xe2\x80\xa8", "Inbox", "work"};
  // The fixed seed gives the same sequence of boxes on each run, so a failure can be repeated.
  std::mt19937 rng(7);
  for (int i = 0; i < 2000; ++i) {
    std::string box;
    // Between 0 and 11 pieces, so the empty box occurs as well.
    int n = int(rng() % 12);
    for (int k = 0; k < n; ++k) box += parts[rng() % parts.size()];
    ParsedQuery q = Parse(box);
    SQLParts p = q.BuildSQL("me@example.test");
    auto placeholders = std::count(p.joins.begin(), p.joins.end(), '?') + std::count(p.where.begin(), p.where.end(), '?');
    // Placeholders are the only question marks: user text never reaches the SQL.
    ASSERT_EQ(size_t(placeholders), p.args.size()) << box;
    // The first quote in the conditions must be the one that opens the escape clause. Without a
    // text term both searches find nothing and agree on that.
    ASSERT_EQ(p.where.find('\''), p.where.find("'!'")) << box;
    // With the trigram index, user text still reaches SQL only as arguments.
    SQLParts indexed = q.BuildSQL("me@example.test", true);
    EXPECT_EQ(indexed.where, p.where) << box;
    // The whole MATCH expression is one argument, however many terms and trigrams it holds;
    // without candidates there is none.
    EXPECT_EQ(indexed.candidate_args.size(), indexed.candidates.empty() ? 0u : 1u) << box;
    EXPECT_EQ(size_t(std::count(indexed.candidates.begin(), indexed.candidates.end(), '?')),
              indexed.candidate_args.size())
        << box;
    // Any counts leave the conditions alone and keep a MATCH when there was one.
    TrigramCounts counts{std::vector<int64_t>(q.Trigrams().size()), 1};
    // The limit is 1, so a random 0 marks a trigram as rare and a 1 as common. Over many boxes
    // this covers terms with some, all or no rare trigrams.
    for (auto& n : counts.rows) n = int64_t(rng() % 2);
    SQLParts chosen = q.BuildSQL("me@example.test", true, &counts);
    EXPECT_EQ(chosen.where, p.where) << box;
    // Counts may change the value of the bound MATCH expression, but not the SQL around it.
    EXPECT_EQ(chosen.candidates, indexed.candidates) << box;
    EXPECT_EQ(chosen.candidate_args.size(), indexed.candidate_args.size()) << box;
  }
}

TEST(SearchSQL, TrigramMatchNeedsEveryTrigramOfEachLongEnoughTerm) {
  struct Case {
    const char* box;
    const char* match;
  };
  // A term of n characters gives n - 2 trigrams, spaces included: "abab ab" has seven characters
  // and five trigrams. Characters count, not bytes, so the four of "日本語x" give two. In the last
  // but one case "Al" is too short and its column group is left out, while the other two are
  // joined with AND.
  const Case cases[] = {
      {"", ""},
      {"ab", ""},                      // too short for a trigram
      {"is:unread label:work", ""},    // no text term
      {"Abc", R"({subject from_address from_name body_text} : ("abc"))"},
      {"abab ab", R"({subject from_address from_name body_text} : ("aba" AND "bab" AND "ab " AND "b a" AND " ab"))"},
      {"ÄBc", R"({subject from_address from_name body_text} : ("Äbc"))"},  // ASCII folding only
      {"日本語x", R"({subject from_address from_name body_text} : ("日本語" AND "本語x"))"},
      {"from:Al to:BOB@x subject:100%",
       R"({to_address} : ("bob" AND "ob@" AND "b@x") AND {subject} : ("100" AND "00%"))"},
      {"from:a_b\\c", R"({from_address from_name} : ("a_b" AND "_b\" AND "b\c"))"},
  };
  for (const auto& c : cases) EXPECT_EQ(Parse(c.box).TrigramMatch(), c.match) << c.box;

  ParsedQuery quoted;
  // Set directly, because Parse would take the quote as grouping. Inside a quoted full-text string
  // a quote is written twice, so a"b becomes "a""b".
  quoted.Subject = "a\"b";
  EXPECT_EQ(quoted.TrigramMatch(), R"({subject} : ("a""b"))");
  ParsedQuery invalid;
  invalid.Fulltext = "ab\xff";
  // The broken byte does not count as a character, so no trigram is left. Parse would have
  // replaced it, which is why the field is filled by hand.
  EXPECT_EQ(invalid.TrigramMatch(), "");
  // A long term: the trigrams of its first characters only.
  ParsedQuery long_term;
  long_term.Subject = "abcdefghijklmnopqrstuvwxyz0123";
  std::vector<Trigram> grams = long_term.Trigrams();
  // The 30 characters would give 28 trigrams, but a term stops at 16. The last one, pqr, starts at
  // the sixteenth letter, so the first 18 characters are covered.
  ASSERT_EQ(grams.size(), 16u);
  EXPECT_EQ(grams.front().gram, "abc");
  EXPECT_EQ(grams.back().gram, "pqr");

  SQLParts none = Parse("ab is:unread").BuildSQL("me@example.test", true);
  // Two characters give no trigram, so the index cannot help and the LIKE conditions do all the
  // work.
  EXPECT_TRUE(none.candidates.empty());
  SQLParts some = Parse("invoice").BuildSQL("me@example.test", true);
  EXPECT_NE(some.candidates.find("messages_fts MATCH ?"), std::string::npos);
  ASSERT_EQ(some.candidate_args.size(), 1u);
  EXPECT_EQ(std::get<std::string>(some.candidate_args[0]), Parse("invoice").TrigramMatch());
}

TEST(SearchSQL, CountsKeepTheTwoRarestTrigramsOfEachTermWithARareOne) {
  // Counting stops at this limit, so a count equal to it means "at least this many" and the
  // trigram is not treated as rare.
  constexpr int64_t L = 100;  // the count limit
  struct Case {
    const char* box;
    std::vector<int64_t> counts;  // one per trigram, term by term
    const char* match;
  };
  // Of the counts 40, 7 and 7 the two sevens win, giving voi and oic. Zero is the rarest of all:
  // from 0, 9 and 2 the trigrams nvo and ice stay, written in the order of the term. With bob@x at
  // the limit throughout and 5 and 60 for 100%, only the subject group remains.
  const Case cases[] = {
      // invoice: inv nvo voi oic ice
      {"invoice", {L, 40, 7, 7, L}, R"({subject from_address from_name body_text} : ("voi" AND "oic"))"},
      {"invoice", {L, L, 3, L, L}, R"({subject from_address from_name body_text} : ("voi"))"},
      {"invoice", {L, 0, 9, L, 2}, R"({subject from_address from_name body_text} : ("nvo" AND "ice"))"},
      // Nothing known to be rare: every trigram, as without counts.
      {"invoice", {L, L, L, L, L},
       R"({subject from_address from_name body_text} : ("inv" AND "nvo" AND "voi" AND "oic" AND "ice"))"},
      // A term of common trigrams only is left to its LIKE when another is rare.
      {"from:bob@x subject:100%", {L, L, L, 5, 60}, R"({subject} : ("100" AND "00%"))"},
      {"from:bob@x subject:100%", {L, 1, L, L, 60}, R"({from_address from_name} : ("ob@") AND {subject} : ("00%"))"},
      // Terms under three characters have no trigram to count.
      {"to:ab from:alice", {L, L, 4}, R"({from_address from_name} : ("ice"))"},
  };
  for (const auto& c : cases) {
    ParsedQuery q = Parse(c.box);
    // Guards the table itself: counts belong to trigrams by position, and a wrong number of them
    // would be ignored rather than used.
    ASSERT_EQ(q.Trigrams().size(), c.counts.size()) << c.box;
    TrigramCounts counts{c.counts, L};
    EXPECT_EQ(q.TrigramMatch(&counts), c.match) << c.box;
    SQLParts parts = q.BuildSQL("me@example.test", true, &counts);
    ASSERT_EQ(parts.candidate_args.size(), 1u) << c.box;
    EXPECT_EQ(std::get<std::string>(parts.candidate_args[0]), c.match) << c.box;
    // Leaving trigrams out can only let more candidates through, and the unchanged LIKE conditions
    // still decide which of them match.
    EXPECT_EQ(parts.where, q.BuildSQL("me@example.test").where) << c.box;
  }
  // Counts that do not belong to the query are not used.
  TrigramCounts wrong{{1, 1}, L};
  // Two counts cannot belong to the five trigrams of "invoice", so the result is the same as
  // without counts.
  EXPECT_EQ(Parse("invoice").TrigramMatch(&wrong), Parse("invoice").TrigramMatch());
}

TEST(SearchSQL, TrigramCountStatementBindsEveryTrigramAsOneQuotedString) {
  ParsedQuery q;
  // The fields are filled directly so that quotes stay in the text. To has two characters and
  // therefore adds nothing to the expected list, which otherwise follows the order of free text,
  // from and subject.
  q.Fulltext = "Bob";
  q.From = "a\"b\"c";
  q.To = "xy";
  q.Subject = "Q\"Z";
  const std::vector<Trigram> want = {{"subject from_address from_name body_text", "bob"},
                                     {"from_address from_name", "a\"b"},
                                     {"from_address from_name", "\"b\""},
                                     {"from_address from_name", "b\"c"},
                                     {"subject", "q\"z"}};
  ASSERT_EQ(q.Trigrams(), want);
  std::string sql = TrigramCountSQL(want.size(), 77);
  std::vector<Arg> args = TrigramCountArgs(want);
  // The statement is built from the number of trigrams and the limit only, so its placeholders
  // have to match the arguments made separately from the list.
  EXPECT_EQ(size_t(std::count(sql.begin(), sql.end(), '?')), args.size());
  // No quote in the statement means that no quoted trigram was written into it.
  EXPECT_EQ(sql.find('"'), std::string::npos);
  EXPECT_NE(sql.find("LIMIT 77"), std::string::npos);
  // The third trigram is a b between two quotes. Each of them is doubled and one more pair goes
  // around the whole, which makes three quotes on either side.
  EXPECT_EQ(std::get<std::string>(args[2]), R"({from_address from_name} : """b""")");
  EXPECT_EQ(std::get<std::string>(args[4]), R"({subject} : "q""z")");
}

}  // namespace
}  // namespace mq::search
