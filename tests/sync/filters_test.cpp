/*
 * Covers filters from the matching rules to their effects in the database. The first tests give
 * parsed JSON conditions and hand-built messages to the matcher, and check the parsers and the
 * slug and colour helpers, without a database. The engine tests store filters as rows, apply them
 * to one message or to the whole inbox, and read back labels, flags and queued jobs. Filters have
 * to be stored before the run that should see them. Failures inside a filter are logged while the
 * call still succeeds, so those tests capture the log.
 */
#include "sync/filters.h"

#include <gtest/gtest.h>

#include "core/log.h"
#include "db/db.h"
#include "filter_fixture.h"
#include "mail/store.h"

namespace mq::sync {
namespace {

using test::kMe;
using test::Msg;

FilterMessage Message(std::string fromAddress, std::string fromName = "", std::string subject = "",
                      std::vector<std::string> to = {}) {
  FilterMessage m;
  m.FromAddress = std::move(fromAddress);
  m.FromName = std::move(fromName);
  m.Subject = std::move(subject);
  m.To = std::move(to);
  return m;
}

std::vector<FilterCondition> Conds(const std::string& json) {
  auto c = parseConditions(json);
  EXPECT_TRUE(c) << c.error().message();
  // An empty list matches every message, so after a parse failure a row that wants true would
  // still match; the expectation above is what reports it.
  return c ? *c : std::vector<FilterCondition>{};
}

// ---- Matching (no database) ----

TEST(MatchesFilter, Rules) {
  const FilterMessage bob = Message("Bob@Shop.Example", "Bob Seller", "Your ORDER 42", {"Me@Home.Example", "x@y.z"});
  // Without a name the from text is the address alone. Only HTML is set, so body conditions fall
  // back to it; withBody adds a plain text that takes its place.
  FilterMessage bare = Message("news@list.example", "", "Weekly");
  bare.BodyHTML = "<p>Unsubscribe HERE</p>";
  FilterMessage withBody = bare;
  withBody.BodyText = "plain text";
  withBody.HasAttachments = true;
  struct {
    const char* name;
    // A reference, so the messages above have to outlive the table. The temporary in the last row
    // lives as long as the array because brace initialisation of an aggregate extends it.
    const FilterMessage& msg;
    const char* conditions;
    // not_contains negates contains: the empty value is found in any text, so contains with it
    // holds and not_contains with it fails.
    bool want;
  } cases[] = {
      {"empty list matches all", bob, "[]", true},
      {"null document matches all", bob, "null", true},
      {"OR within a field", bob,
       R"([{"field":"from","operator":"contains","value":"nobody"},{"field":"from","operator":"contains","value":"shop"}])",
       true},
      {"AND across fields", bob,
       R"([{"field":"from","operator":"contains","value":"shop"},{"field":"subject","operator":"contains","value":"invoice"}])",
       false},
      {"AND across fields, both hold", bob,
       R"([{"field":"from","operator":"contains","value":"nobody"},{"field":"subject","operator":"starts_with","value":"YOUR"},
           {"field":"from","operator":"ends_with","value":"EXAMPLE>"}])",
       true},
      {"from equals bare address misses a named sender", bob,
       R"([{"field":"from","operator":"equals","value":"bob@shop.example"}])", false},
      {"from equals the named form", bob,
       R"([{"field":"from","operator":"equals","value":"Bob Seller <BOB@shop.example>"}])", true},
      {"from equals bare address without a name", bare,
       R"([{"field":"from","operator":"equals","value":"NEWS@list.example"}])", true},
      {"to joined with comma", bob, R"([{"field":"to","operator":"equals","value":"me@home.example, x@y.z"}])", true},
      {"to of no addresses is empty", bare, R"([{"field":"to","operator":"equals","value":""}])", true},
      {"contains empty matches", bob, R"([{"field":"subject","operator":"contains","value":""}])", true},
      {"not_contains empty never matches", bob, R"([{"field":"subject","operator":"not_contains","value":""}])",
       false},
      {"equals empty only empty text", bob, R"([{"field":"subject","operator":"equals","value":""}])", false},
      {"not_contains", bob, R"([{"field":"subject","operator":"not_contains","value":"order 43"}])", true},
      {"body falls back to html", bare, R"([{"field":"body","operator":"contains","value":"<p>unsubscribe"}])", true},
      {"body prefers text", withBody, R"([{"field":"body","operator":"contains","value":"unsubscribe"}])", false},
      {"ingestion body is empty", bob, R"([{"field":"body","operator":"not_contains","value":"x"}])", true},
      {"has_attachment true", withBody, R"([{"field":"has_attachment","operator":"equals","value":"TRUE"}])", true},
      {"has_attachment other value selects none", withBody,
       R"([{"field":"has_attachment","operator":"equals","value":"yes"}])", false},
      {"has_attachment other operator matches all", bob,
       R"([{"field":"has_attachment","operator":"contains","value":"true"}])", true},
      {"unknown field", bob, R"([{"field":"cc","operator":"contains","value":""}])", false},
      {"field names are case-sensitive", bob, R"([{"field":"From","operator":"contains","value":""}])", false},
      {"unknown operator", bob, R"([{"field":"subject","operator":"matches","value":""}])", false},
      {"alternatives of a field around another field", bob,
       R"([{"field":"from","operator":"contains","value":"zzz"},{"field":"subject","operator":"contains","value":"order"},)"
       R"({"field":"from","operator":"contains","value":"bob@"}])",
       true},
      {"every field must hold, whichever comes first", bob,
       R"([{"field":"subject","operator":"contains","value":"order"},{"field":"from","operator":"contains","value":"zzz"},)"
       R"({"field":"subject","operator":"contains","value":"zzz"}])",
       false},
      {"non-ASCII case folding", Message("a@b", "ZOË MÜLLER"),
       R"([{"field":"from","operator":"starts_with","value":"zoë müller <"}])", true},
  };
  // Conditions are grouped by field name, not by position: one hit is enough within a field, and
  // each field named needs one. In "alternatives of a field around another field", from misses
  // zzz, subject finds order, and the later bob@ still satisfies from, so the filter matches. In
  // the row after it, subject has its hit but from has only zzz, so the result is false.
  for (const auto& c : cases) EXPECT_EQ(matchesFilter(Conds(c.conditions), c.msg), c.want) << c.name;
}

TEST(FilterDocuments, TypedReading) {
  // The null element is read as a condition with empty members rather than refused, so the list
  // has two entries. Keys ignore case, but field names given as values do not: "From" matches
  // nothing in the table above.
  auto c = parseConditions(R"([{"Field":"from","operator":"contains","value":"x","extra":5}, null])");
  ASSERT_TRUE(c) << c.error().message();
  ASSERT_EQ(c->size(), 2u);
  EXPECT_EQ((*c)[0].Field, "from");  // keys without regard to case, other members ignored
  EXPECT_EQ((*c)[1].Field, "");
  auto a = parseActions(R"([{"type":"archive"},{"type":"label","value":"Work"}])");
  ASSERT_TRUE(a) << a.error().message();
  ASSERT_EQ(a->size(), 2u);
  EXPECT_EQ((*a)[0].Value, "");
  EXPECT_EQ((*a)[1].Value, "Work");
  // In turn: a member of the wrong type, an object in place of a list, an element that is no
  // object, an empty document, and text after the list. Each fails the whole document.
  for (const char* bad : {R"([{"value":5}])", R"({"field":"from"})", "[1]", "", "[{\"type\":\"label\"}] x"}) {
    EXPECT_FALSE(parseConditions(bad)) << bad;
    EXPECT_FALSE(parseActions(bad)) << bad;
  }
  // Only the members of the document's own shape are checked.
  EXPECT_TRUE(parseConditions(R"([{"type":["label"]}])"));
  EXPECT_FALSE(parseActions(R"([{"type":["label"]}])"));
}

TEST(FilterLabels, SlugAndColour) {
  struct {
    const char* name;
    const char* slug;
  } slugs[] = {{"  Work  ", "work"}, {"Clients / ACME_2024!", "clients-acme-2024"}, {"--x--", "x"},
               {"!!!", ""},          {"Spam", "spam"},                          {"Café Ümlaut", "caf-mlaut"}};
  // Letters are lowered, each run of characters outside a-z and 0-9 becomes one hyphen, and
  // hyphens at the ends go. In "Café Ümlaut" the é, the space and the Ü form a single run, which
  // gives caf-mlaut.
  for (const auto& s : slugs) EXPECT_EQ(slugifyLabel(s.name), s.slug) << s.name;
  // The index comes from the sum of the code points, here 87 + 111 + 114 + 107.
  EXPECT_EQ(filterLabelColor("Work"), "#d946ef");  // 419 mod 15 = 14
  EXPECT_EQ(filterLabelColor(""), "#ef4444");
  EXPECT_EQ(filterLabelColor("\xff"), kFilterLabelPalette[0xFFFD % 15]);  // undecodable byte reads as U+FFFD
  // One code point, 233, gives index 8; adding up its two UTF-8 bytes, 195 + 169 = 364, would give
  // 4.
  EXPECT_EQ(filterLabelColor("é"), kFilterLabelPalette[0xE9 % 15]);
}

// ---- Engine on both databases ----

class FilterEngine : public test::FilterTest {
 protected:
  // Matching looks at m while the actions change the stored message id, so the two need not agree;
  // tests fill in just the parts of m that their conditions read.
  Status apply(int64_t id, const FilterMessage& m) { return ApplyFilters(kMe, id, m); }
};

TEST_P(FilterEngine, LabelActionCreatesOrReusesLabels) {
  const int64_t id = add({});
  // Labels are found by slug. "Work" is created, " SPAM " lands on the existing spam label, and
  // "work" reuses the label made two actions earlier, which keeps its first spelling.
  add_filter("work", R"([{"field":"from","operator":"contains","value":"ALICE"}])",
             R"([{"type":"label","value":"Work"},{"type":"label","value":" SPAM "},{"type":"label","value":"work"}])");
  ASSERT_TRUE(apply(id, Message("alice@example.test")));
  EXPECT_EQ(slugs(id), (std::set<std::string>{"inbox", "spam", "work"}));
  EXPECT_EQ(value("SELECT color FROM labels WHERE email = ? AND slug = 'work'", {kMe}), "#d946ef");
  EXPECT_EQ(value("SELECT name FROM labels WHERE email = ? AND slug = 'work'", {kMe}), "Work");
  EXPECT_EQ(value("SELECT COUNT(*) FROM labels WHERE email = ? AND slug IN ('work', 'spam')", {kMe}), "2");
  EXPECT_EQ(value("SELECT COUNT(*) FROM labels WHERE email = ?", {test::kOther}), "7");
}

TEST_P(FilterEngine, NamesWithAnEmptySlugShareOneLabel) {
  const int64_t first = add({});
  const int64_t second = add({});
  add_filter("odd", "[]", R"([{"type":"label","value":"!!!"}])");
  ASSERT_TRUE(apply(first, Message("x@y.example")));
  ASSERT_TRUE(pool().exec("UPDATE filters SET actions = ? WHERE email = ?",
                          {db::Blob{R"([{"type":"label","value":"???"}])"}, kMe}));
  ASSERT_TRUE(apply(second, Message("x@y.example")));
  EXPECT_EQ(value("SELECT COUNT(*) FROM labels WHERE email = ? AND slug = ''", {kMe}), "1");
  EXPECT_EQ(value("SELECT name FROM labels WHERE email = ? AND slug = ''", {kMe}), "!!!");
  EXPECT_EQ(slugs(first), slugs(second));
}

TEST_P(FilterEngine, ArchiveMovesOutOfInboxAndQueuesOneJob) {
  const int64_t plain = add({});
  const int64_t spam = add({.labels = {"inbox", "spam"}});
  const int64_t elsewhere = add({.labels = {"sent"}});
  add_filter("archive", "[]", R"([{"type":"archive"}])");
  for (int64_t id : {plain, spam, elsewhere}) ASSERT_TRUE(apply(id, Message("x@y.example")));

  EXPECT_EQ(slugs(plain), std::set<std::string>{});
  EXPECT_TRUE(flag(plain, "is_read"));
  EXPECT_TRUE(flag(plain, "is_archived"));
  // Spam leaves the inbox read, but is neither archived nor moved.
  EXPECT_EQ(slugs(spam), std::set<std::string>{"spam"});
  EXPECT_TRUE(flag(spam, "is_read"));
  EXPECT_FALSE(flag(spam, "is_archived"));
  // Not in the inbox: untouched.
  EXPECT_FALSE(flag(elsewhere, "is_read"));
  EXPECT_FALSE(flag(elsewhere, "is_archived"));
  EXPECT_EQ(jobs(), std::vector<std::string>{"move_to_archive:[" + std::to_string(plain) + "]"});
}

TEST_P(FilterEngine, MoveToTrashReplacesAllLabels) {
  const int64_t work = add_label("Work", "work");
  const int64_t id = add({.labels = {"inbox", "starred"}});
  ASSERT_TRUE(mail::InsertMessageLabel(kMe, id, work));
  add_filter("trash", R"([{"field":"subject","operator":"equals","value":"HELLO"}])",
             R"([{"type":"move_to_trash"},{"type":"mark_read"},{"type":"mark_starred"},{"type":"mark_important"}])");
  FilterMessage m = Message("x@y.example");
  m.Subject = "Hello";
  ASSERT_TRUE(apply(id, m));
  // inbox and work are gone, and starred is linked by mark_important, which runs after the move.
  // mark_starred sets the flag alone: the tests that use it without mark_important expect no
  // starred label.
  EXPECT_EQ(slugs(id), (std::set<std::string>{"trash", "starred"}));
  EXPECT_TRUE(flag(id, "is_read"));
  EXPECT_TRUE(flag(id, "is_starred"));
  EXPECT_EQ(jobs(), std::vector<std::string>{"move_to_trash:[" + std::to_string(id) + "]"});
}

TEST_P(FilterEngine, FailuresAreLoggedAndTheRestRuns) {
  const int64_t id = add({});
  // true is no string, so the conditions cannot be parsed and the filter is skipped; it does not
  // fall back to matching everything.
  add_filter("bad conditions", R"([{"field":"from","operator":"contains","value":true}])",
             R"([{"type":"label","value":"Never"}])");
  add_filter("bad actions", "[]", R"([{"type":"label","value":{"name":"x"}}])");
  // A failing action does not end its filter: forward is unknown, yet label A after it is still
  // applied.
  const int64_t unknown = add_filter("unknown first", "[]", R"([{"type":"forward"},{"type":"label","value":"A"}])");
  add_filter("inactive", "[]", R"([{"type":"label","value":"Off"}])", false);
  add_filter("later", "[]", R"([{"type":"label","value":"B"}])");
  add_filter("no match", R"([{"field":"subject","operator":"contains","value":"zzz"}])",
             R"([{"type":"label","value":"C"}])");
  // Has to exist before the run, as ApplyFilters reports success and the failures show up in the
  // log.
  log::Capture logs;
  ASSERT_TRUE(apply(id, Message("x@y.example")));
  EXPECT_EQ(slugs(id), (std::set<std::string>{"inbox", "a", "b"}));
  EXPECT_TRUE(logs.contains("[filters] " + kMe + ": failed to parse conditions for filter "));
  EXPECT_TRUE(logs.contains("[filters] " + kMe + ": failed to parse actions for filter "));
  EXPECT_TRUE(logs.contains("[filters] " + kMe + ": action forward failed for message " + std::to_string(id) +
                            ": unknown action type: forward"))
      << logs.text() << unknown;
}

TEST_P(FilterEngine, LaterFiltersSeeEarlierEffectsInSortThenIdOrder) {
  const int64_t id = add({});
  // Same sort order: id order. The archive filter runs after the one that
  // moved the message to the spam label, so nothing is archived.
  add_filter("to spam", "[]", R"([{"type":"label","value":"spam"}])", true, 0);
  add_filter("archive", "[]", R"([{"type":"archive"}])", true, 0);
  // Added last but runs first, as -1 sorts before 0.
  add_filter("first of all", "[]", R"([{"type":"mark_starred"}])", true, -1);
  ASSERT_TRUE(apply(id, Message("x@y.example")));
  EXPECT_EQ(slugs(id), std::set<std::string>{"spam"});
  EXPECT_FALSE(flag(id, "is_archived"));
  EXPECT_TRUE(flag(id, "is_starred"));
  // In the opposite order the archive filter would have met an inbox message without the spam
  // label, archived it and queued a move.
  EXPECT_TRUE(jobs().empty());
}

TEST_P(FilterEngine, MissingSystemLabels) {
  ASSERT_TRUE(pool().exec("DELETE FROM labels WHERE email = ? AND slug IN ('trash', 'starred', 'inbox')", {kMe}));
  const int64_t id = add({.labels = {}});
  // Without an inbox label archive has nothing to do, which is no failure, whereas move_to_trash
  // and mark_important need their labels and are reported. mark_read comes last and still takes
  // effect.
  add_filter("all", "[]", R"([{"type":"archive"},{"type":"move_to_trash"},{"type":"mark_important"},{"type":"mark_read"}])");
  log::Capture logs;
  ASSERT_TRUE(apply(id, Message("x@y.example")));
  EXPECT_TRUE(logs.contains("action move_to_trash failed for message " + std::to_string(id) + ": trash label not found"));
  EXPECT_TRUE(logs.contains("action mark_important failed for message " + std::to_string(id) +
                            ": starred label not found"));
  EXPECT_FALSE(logs.contains("action archive failed"));
  EXPECT_TRUE(flag(id, "is_read"));
  EXPECT_FALSE(flag(id, "is_archived"));
  EXPECT_TRUE(jobs().empty());
}

TEST_P(FilterEngine, RunsInsideTheCallersTransaction) {
  const int64_t id = add({});
  auto tx = pool().begin();
  ASSERT_TRUE(tx) << tx.error().message();
  // Written in the transaction only: a read on another connection would not see it.
  ASSERT_TRUE(tx->exec(
      "INSERT INTO filters (email, name, is_active, conditions, actions, sort_order) VALUES (?, 'f', TRUE, ?, ?, 0)",
      {kMe, db::Blob{"[]"}, db::Blob{R"([{"type":"label","value":"Tx"},{"type":"archive"}])"}}));
  // This overload works on the given transaction, so the results are read through the pool after
  // the commit.
  ASSERT_TRUE(ApplyFilters(*tx, kMe, id, Message("x@y.example")));
  ASSERT_TRUE(tx->commit());
  EXPECT_EQ(slugs(id), std::set<std::string>{"tx"});
  EXPECT_EQ(jobs().size(), 1u);
}

TEST_P(FilterEngine, RunOnInboxCountsAndUsesStoredMessages) {
  const int64_t a = add({.from = "boss@work.example", .from_name = ""});
  const int64_t b = add({.to = R"([{"name":"X","address":"list@lists.example"}])", .body = "weekly digest"});
  // Still carries the inbox label, so it counts toward Total although it is archived; the sent
  // message and the other owner's do not.
  const int64_t archived = add({.archived = true});
  add({.labels = {"sent"}});
  add({.owner = test::kOther});
  add_filter("boss", R"([{"field":"from","operator":"equals","value":"boss@work.example"}])",
             R"([{"type":"label","value":"Boss"}])");
  add_filter("digest",
             R"([{"field":"body","operator":"contains","value":"DIGEST"},{"field":"to","operator":"contains","value":"list@"}])",
             R"([{"type":"label","value":"Lists"}])");
  auto run = RunFiltersOnInbox(kMe);
  ASSERT_TRUE(run) << run.error().message();
  EXPECT_EQ(run->Total, 3);
  // Matched counts messages whose filter run went through, not those a filter applied to: the
  // archived one gains no label and is counted too.
  EXPECT_EQ(run->Matched, 3);
  EXPECT_EQ(slugs(a), (std::set<std::string>{"inbox", "boss"}));
  EXPECT_EQ(slugs(b), (std::set<std::string>{"inbox", "lists"}));
  EXPECT_EQ(slugs(archived), std::set<std::string>{"inbox"});
}

// The run writes its messages in slices of one transaction each: across
// several slices every message gets what its own filter run gives it, a
// failing action included.
TEST_P(FilterEngine, RunOnInboxOverSeveralSlicesAppliesEveryMessagesFilters) {
  constexpr int kCount = 450;
  std::vector<int64_t> ids;
  for (int i = 0; i < kCount; ++i) {
    ids.push_back(add({.from = i % 3 == 0 ? "boss@work.example" : "n" + std::to_string(i) + "@x.example",
                       .from_name = ""}));
  }
  add_filter("boss", R"([{"field":"from","operator":"equals","value":"boss@work.example"}])",
             R"([{"type":"label","value":"Boss"},{"type":"archive"}])");
  // The 300-character name makes the label action fail for each message; mark_starred after it
  // shows that the slice's transaction remains usable.
  add_filter("all", "[]",
             R"([{"type":"label","value":")" + std::string(300, 'L') + R"("},{"type":"mark_starred"}])");
  log::Capture logs;
  auto run = RunFiltersOnInbox(kMe);
  ASSERT_TRUE(run) << run.error().message();
  EXPECT_EQ(run->Total, kCount);
  EXPECT_EQ(run->Matched, kCount);
  // Filled in the order the messages were added, so the run has to queue its jobs in that order
  // across slices too.
  std::vector<std::string> want_jobs;
  for (int i = 0; i < kCount; ++i) {
    SCOPED_TRACE(i);
    const bool boss = i % 3 == 0;
    EXPECT_EQ(slugs(ids[i]), boss ? std::set<std::string>{"boss"} : std::set<std::string>{"inbox"});
    EXPECT_EQ(flag(ids[i], "is_archived"), boss);
    EXPECT_TRUE(flag(ids[i], "is_starred"));
    if (boss) want_jobs.push_back("move_to_archive:[" + std::to_string(ids[i]) + "]");
    // Stops at the first bad message rather than reporting up to 450 of them.
    if (HasFailure()) break;
  }
  EXPECT_EQ(jobs(), want_jobs);
  EXPECT_TRUE(logs.contains("label name longer than 255 characters")) << logs.text();
}

TEST_P(FilterEngine, RunOnInboxWithUnreadableFilterListCountsNothing) {
  add({});
  // The failed load of the filters is logged as an error of the message being processed: it stays
  // in Total, is left out of Matched, and the run itself succeeds.
  ASSERT_TRUE(pool().exec("DROP TABLE filters"));
  log::Capture logs;
  auto run = RunFiltersOnInbox(kMe);
  ASSERT_TRUE(run) << run.error().message();
  EXPECT_EQ(run->Total, 1);
  EXPECT_EQ(run->Matched, 0);
  EXPECT_TRUE(logs.contains("error applying filters to message")) << logs.text();
  EXPECT_TRUE(logs.contains("load filters: ")) << logs.text();
}

MQ_DB_ENGINES(FilterEngine);

}  // namespace
}  // namespace mq::sync
