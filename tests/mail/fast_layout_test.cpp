// The SQLite statements over the mail layout (link-row copies, sort time,
// trigram index) against the plain statements on the same randomised
// mailbox (written by the mail functions and the synchronisation's INBOX
// repair): every label page and total in both directions, every unread
// count, every neighbour pair and a table of searches must be identical,
// with the text indexer behind, partly caught up, in step with and ahead of
// the writes.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <cstdio>
#include <random>
#include <set>
#include <tuple>

#include "core/json.h"
#include "db/schema.h"
#include "mail/internal.h"
#include "mail/lists.h"
#include "mail/messages.h"
#include "mail/search_index.h"
#include "mail/spam.h"
#include "mail/store.h"
#include "mail/sync_state.h"
#include "mail_fixture.h"
#include "search/search.h"
#include "sync/cleanup.h"

namespace mq::mail {
namespace {

using test::kMe;
using test::minutes;
using Ids = std::vector<int64_t>;
using Pair = std::pair<int64_t, int64_t>;

using test::plain;
using test::result_text;

std::string page_text(const Result<MessagePage>& p) {
  if (!p) return "error: " + p.error().message();
  json::Value items = json::Value::array();
  for (const auto& it : p->Items) {
    json::Value j;
    to_json(j, it);
    items.push_back(std::move(j));
  }
  return "total " + std::to_string(p->Total) + " " + json::dump(items);
}

// Field by field, times with their offsets: pages equal here have equal
// texts, so the texts are built only for pages that differ in some field
// (most of the run's time went into building texts of equal pages).
bool same_time(const std::optional<Time>& a, const std::optional<Time>& b) {
  if (a.has_value() != b.has_value()) return false;
  return !a || (a->utc == b->utc && a->offset_seconds == b->offset_seconds);
}
bool same_label(const models::Label& a, const models::Label& b) {
  static_assert(sizeof(models::Label) == 168, "a new label field: compare it here");
  return std::tie(a.ID, a.Email, a.Name, a.Slug, a.Color, a.IsSystem, a.IsHidden, a.SortOrder, a.ParentID,
                  a.UnreadCount) == std::tie(b.ID, b.Email, b.Name, b.Slug, b.Color, b.IsSystem, b.IsHidden,
                                             b.SortOrder, b.ParentID, b.UnreadCount);
}
bool same_item(const MessageListItem& a, const MessageListItem& b) {
  static_assert(sizeof(MessageListItem) == 368, "a new list field: compare it here");
  return std::tie(a.ID, a.Email, a.MessageID, a.ThreadID, a.Subject, a.FromAddress, a.FromName, a.ToAddress,
                  a.CcAddress, a.Size, a.HasAttachments, a.IsRead, a.IsStarred, a.IsAnswered, a.IsForwarded,
                  a.IsDraft, a.IsArchived, a.SpamScore, a.IsSpam) ==
             std::tie(b.ID, b.Email, b.MessageID, b.ThreadID, b.Subject, b.FromAddress, b.FromName, b.ToAddress,
                      b.CcAddress, b.Size, b.HasAttachments, b.IsRead, b.IsStarred, b.IsAnswered, b.IsForwarded,
                      b.IsDraft, b.IsArchived, b.SpamScore, b.IsSpam) &&
         same_time(a.Date, b.Date) && same_time(a.InternalDate, b.InternalDate) &&
         std::equal(a.Labels.begin(), a.Labels.end(), b.Labels.begin(), b.Labels.end(), same_label);
}

// Two pages (or errors) have the same text.
::testing::AssertionResult same_page(const Result<MessagePage>& a, const Result<MessagePage>& b) {
  if (a && b && a->Total == b->Total &&
      std::equal(a->Items.begin(), a->Items.end(), b->Items.begin(), b->Items.end(), same_item))
    return ::testing::AssertionSuccess();
  const std::string ta = page_text(a), tb = page_text(b);
  if (ta == tb) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "pages differ:\n  " << ta << "\n  " << tb;
}

// Pieces of subjects, bodies and names: mixed case, non-ASCII letters, LIKE
// wildcards and backslashes, so that the index and LIKE must agree on them.
const std::vector<std::string> kPieces = {
    "Budget",     "budget",   "QUARTERLY", "quarterly report", "Quarterly Report", "Grüße",  "grüße",
    "ÄRGER",      "ärger",    "日本語",    "100%",             "50% off",          "a_b",    "axb",
    "c:\\temp",   "path\\to", "invoice",   "Re:",              "Meeting",          "meeting", "über",
    "naïve",      "ab",       "a",         "zz top",           "Plan B",           "plan",   "déjà vu"};
const std::vector<std::string> kSenders = {"alice@example.test", "Bob@Example.TEST", "carol_x@example.test",
                                           "dan%@example.test", "éva@example.test"};
const std::vector<std::string> kNames = {"Alice Adams", "BOB", "Carol", "Dan 100%", "Éva Ünal", ""};
const std::vector<std::string> kSlugs = {"inbox", "sent", "drafts", "spam", "trash", "work", "play", "old", "older"};
const std::vector<std::string> kViews = {"inbox", "starred", "all-mail", "trash", "spam", "sent",
                                         "drafts", "work",    "play",     "old",   "older"};
const std::vector<std::string> kSearches = {
    "budget",       "BUDGET",        "quarterly report", "\"Quarterly Report\"", "QuArTeRlY",  "grüße",
    "GRÜSSE",       "Grüße",         "ärger",            "ÄRGER",               "日本語",     "本",
    "100%",         "%",             "_",                "a_b",                 "c:\\temp",   "\\",
    "a",            "ab",            "re",               "from:alice",          "from:BOB",   "from:éva",
    "from:_x",      "from:dan%",     "to:carol",         "to:example",          "subject:plan", "subject:Re:",
    "subject:über", "meeting is:unread", "invoice label:work", "plan is:starred", "naïve has:attachment",
    "déjà vu",      "zz top",        "axb",              "to:x from:alice budget", "after:2024-05-01 invoice",
    "nothing-matches-this"};

// The indexer's position when the results are compared. Each test builds the
// same mailbox and replays the writes up to its position (one process each,
// so they run side by side).
enum class Indexer { NothingIndexed, Behind, PartlyCaughtUp, InStep, Ahead };

class FastLayout : public test::MailTest {
 protected:
  void SetUp() override {
    MailTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(db::sqliteMailLayout());
    // Bulk writes of 5 to 29 ids span several statements.
    detail::id_slice() = 7;
    add_label("Work", "work");
    add_label("Play", "play");
    int64_t old = add_label("Old", "old", label("trash"));
    add_label("Older", "older", old);
  }
  void TearDown() override {
    detail::id_slice() = detail::kIdSlice;
    db::setSQLiteMailLayout(true);
    MailTest::TearDown();
  }

  int pick(int n) { return int(rng_() % uint64_t(n)); }
  std::string text(int lo, int hi) {
    std::string s;
    for (int i = 0, n = lo + pick(hi - lo + 1); i < n; ++i) (s += i ? " " : "") += kPieces[size_t(pick(int(kPieces.size())))];
    return s;
  }
  std::optional<Time> some_time() {
    if (pick(10) == 0) return std::nullopt;
    return minutes(pick(400));  // few distinct times: many ties broken by id
  }
  int64_t live() { return ids_[size_t(pick(int(ids_.size())))]; }
  Ids some(int n) {
    Ids out;
    for (int i = 0; i < n; ++i) out.push_back(live());
    return out;
  }

  void add_random() {
    test::Msg m;
    m.subject = text(1, 4);
    m.date = some_time();
    if (pick(2)) m.internal_date = some_time();
    if (!m.date && !m.internal_date && pick(2)) m.date = minutes(pick(400));
    m.labels.clear();
    for (int i = 0, n = pick(3); i <= n; ++i) {
      std::string s = kSlugs[size_t(pick(int(kSlugs.size())))];
      if (std::find(m.labels.begin(), m.labels.end(), s) == m.labels.end()) m.labels.push_back(s);
    }
    m.read = pick(2);
    m.starred = pick(6) == 0;
    m.archived = pick(6) == 0;
    m.from = kSenders[size_t(pick(int(kSenders.size())))];
    m.from_name = kNames[size_t(pick(int(kNames.size())))];
    m.to = R"([{"name":"","address":")" + kSenders[size_t(pick(int(kSenders.size())))] + "\"}]";
    if (pick(3)) m.body = text(3, 12);
    m.flags = pick(12) != 0;
    int64_t id = add(m);
    ids_.push_back(id);
    if (pick(8) == 0) {
      ASSERT_TRUE(MarkSpamScore(kMe, id));
    }
  }

  // One random write of the kinds the mail functions and the sync make.
  void random_write() {
    int64_t id = live();
    bool on = pick(2);
    Status s = ok();
    switch (pick(15)) {
      case 0: s = MarkMessageRead(kMe, id, on); break;
      case 1: s = ToggleMessageStarred(kMe, id, on); break;
      case 2: s = on ? ArchiveMessage(kMe, id) : SetMessageArchived(kMe, id, false); break;
      case 3:
        if (on) s = InsertMessageFlags(kMe, id, pick(2), pick(2), false, false, false);
        else if (auto r = pool().exec("DELETE FROM message_flags WHERE message_id = ?", {id}); !r) s = fail(r.error());
        if (!s && db::is_unique_violation(s.error())) s = ok();
        break;
      case 4: s = InsertMessageLabel(kMe, id, label(kSlugs[size_t(pick(int(kSlugs.size())))])); break;
      case 5: s = RemoveMessageLabel(kMe, id, label(kSlugs[size_t(pick(int(kSlugs.size())))])); break;
      case 6: {
        auto r = pool().exec("UPDATE messages SET date = ?, internal_date = ? WHERE id = ?",
                             {some_time(), pick(3) ? db::Value(some_time()) : db::Value(), id});
        if (!r) s = fail(r.error());
        break;
      }
      case 7: {
        auto r = pool().exec("DELETE FROM messages WHERE id = ?", {id});
        if (!r) s = fail(r.error());
        std::erase(ids_, id);
        break;
      }
      case 8: {
        Ids many = some(5 + pick(25));
        switch (pick(5)) {
          case 0: s = BulkMarkRead(kMe, many, on); break;
          case 1: s = BulkArchiveMessages(kMe, many); break;
          case 2: s = BulkDeleteMessages(kMe, many); break;
          case 3: s = BulkAddLabel(kMe, many, label(kSlugs[size_t(pick(int(kSlugs.size())))])); break;
          default: s = BulkRemoveLabel(kMe, many, label(kSlugs[size_t(pick(int(kSlugs.size())))])); break;
        }
        break;
      }
      case 9: s = SetMessageBody(kMe, id, text(2, 10), "<p>html</p>"); break;
      case 10: s = UpdateMessageHeaders(kMe, id, text(1, 3), kNames[size_t(pick(int(kNames.size())))]); break;
      case 11: add_random(); break;
      case 12: {
        auto r = pool().exec("UPDATE messages SET from_address = ?, to_address = ? WHERE id = ?",
                             {kSenders[size_t(pick(int(kSenders.size())))],
                              R"([{"address":")" + text(1, 1) + "\"}]", id});
        if (!r) s = fail(r.error());
        break;
      }
      case 13: {
        // A flags row moved to another message, its read state changed in
        // the same write or not: both messages' link rows follow.
        auto r = pool().exec("UPDATE OR IGNORE message_flags SET message_id = ?, is_read = " +
                                 std::string(on ? "1 - is_read" : "is_read") + " WHERE message_id = ?",
                             {ids_[size_t(pick(int(ids_.size())))], id});
        if (!r) s = fail(r.error());
        break;
      }
      default: s = DeleteMessage(kMe, id); break;
    }
    ASSERT_TRUE(s) << s.error().message();
  }

  // The INBOX repair: some mail mapped to INBOX or Archive, some of it
  // demoted from INBOX, then the inbox labels brought into line. Its own
  // random stream, so that the other writes stay the same.
  void inbox_repair() {
    auto pick_r = [&](int n) { return int(repair_rng_() % uint64_t(n)); };
    auto any = [&] { return ids_[size_t(pick_r(int(ids_.size())))]; };
    // Inbox mail is in INBOX, or the clean-up would empty the inbox view.
    ASSERT_TRUE(pool().exec("INSERT IGNORE INTO message_mailboxes (email, message_id, mailbox, uid, is_current) "
                            "SELECT email, message_id, 'INBOX', message_id, TRUE FROM message_labels "
                            "WHERE email = ? AND label_id = ?",
                            {kMe, label("inbox")}));
    for (int i = 0, n = 3 + pick_r(20); i < n; ++i) {
      ASSERT_TRUE(pool().exec("INSERT IGNORE INTO message_mailboxes (email, message_id, mailbox, uid, is_current) "
                              "VALUES (?, ?, ?, ?, TRUE)",
                              {kMe, any(), pick_r(4) == 0 ? "Archive" : "INBOX", int64_t(1000000 + ++repair_uid_)}));
    }
    Ids demoted;
    for (int i = 0, n = 1 + pick_r(10); i < n; ++i) demoted.push_back(any());
    ASSERT_TRUE(DemoteMessageIDsFromINBOX(kMe, demoted));
    sync::cleanupInboxLabels(kMe);
  }

  void random_writes(int n, const std::function<void()>& between = {}) {
    for (int i = 0; i < n; ++i) {
      random_write();
      if (HasFatalFailure()) return;
      if (i % 15 == 14) inbox_repair();
      if (HasFatalFailure()) return;
      if (between) between();
    }
  }

  // The copies on the link rows against the rows they copy.
  void expect_exact_copies(const std::string& stage) {
    auto r = pool().query_row(
        "SELECT COUNT(*) FROM message_labels ml WHERE "
        "ml.sort_time IS NOT (SELECT COALESCE(m.internal_date, m.date) FROM messages m WHERE m.id = ml.message_id) "
        "OR ml.has_flags IS NOT EXISTS (SELECT 1 FROM message_flags f WHERE f.message_id = ml.message_id "
        "AND f.email = ml.email) "
        "OR ml.is_read IS NOT (SELECT f.is_read FROM message_flags f WHERE f.message_id = ml.message_id "
        "AND f.email = ml.email) "
        "OR ml.is_archived IS NOT (SELECT f.is_archived FROM message_flags f WHERE f.message_id = ml.message_id "
        "AND f.email = ml.email)");
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->int64(0), 0) << stage << ": link rows with stale copies";
  }

  // Every page of a view in both directions (and a few short pages), then
  // every neighbour pair.
  void compare_view(const std::string& stage, const std::string& slug) {
    SCOPED_TRACE(stage + ", view " + slug);
    Ids order;  // the plain list, newest first
    for (const char* dir : {"desc", "asc"}) {
      for (int page = 1;; ++page) {
        auto fast = GetMessageListSorted(kMe, slug, page, 100, dir);
        auto slow = plain([&] { return GetMessageListSorted(kMe, slug, page, 100, dir); });
        ASSERT_TRUE(same_page(fast, slow)) << dir << " page " << page;
        ASSERT_TRUE(slow);
        if (std::string(dir) == "desc")
          for (const auto& it : slow->Items) order.push_back(it.ID);
        if (slow->Items.empty()) break;
      }
    }
    for (int page : {1, 2, 3, 1000}) {
      ASSERT_TRUE(same_page(GetMessageListSorted(kMe, slug, page, 7, "desc"),
                            plain([&] { return GetMessageListSorted(kMe, slug, page, 7, "desc"); })))
          << "page " << page;
    }
    // Neighbours are the adjacent messages of the list, except that a
    // message without a time has none and is nobody's neighbour (it is not
    // before or after any time); those come last in the newest-first list.
    std::set<int64_t> timeless;
    auto none = pool().query("SELECT id FROM messages WHERE COALESCE(internal_date, date) IS NULL");
    ASSERT_TRUE(none);
    for (const auto& r : none->rows) timeless.insert(r.int64(0));
    auto timed = [&](size_t i) { return i < order.size() && !timeless.contains(order[i]); };
    for (size_t i = 0; i < order.size(); ++i) {
      Pair want{0, 0};
      if (timed(i)) want = {timed(i + 1) ? order[i + 1] : 0, i > 0 ? order[i - 1] : 0};
      auto fast = GetMessageNeighbors(kMe, slug, order[i]);
      ASSERT_EQ(result_text(fast), ::testing::PrintToString(want)) << "neighbours of " << order[i];
      if (i % 50 == 0 || !timed(i + 1)) {
        ASSERT_EQ(result_text(plain([&] { return GetMessageNeighbors(kMe, slug, order[i]); })), result_text(fast));
      }
    }
    // Messages outside the view, and one that does not exist.
    Ids outside = some(6);
    outside.push_back(987654321);
    for (int64_t id : outside) {
      if (std::find(order.begin(), order.end(), id) != order.end()) continue;
      ASSERT_EQ(result_text(GetMessageNeighbors(kMe, slug, id)),
                result_text(plain([&] { return GetMessageNeighbors(kMe, slug, id); })))
          << "neighbours of " << id << " outside the view";
    }
  }

  void compare_search(const std::string& stage, const std::string& q) {
    SCOPED_TRACE(stage + ", search " + q);
    Ids hits;
    for (int page = 1;; ++page) {
      auto fast = SearchMessagesSorted(kMe, q, page, 250, "desc");
      auto slow = plain([&] { return SearchMessagesSorted(kMe, q, page, 250, "desc"); });
      ASSERT_TRUE(same_page(fast, slow)) << "page " << page;
      ASSERT_TRUE(slow);
      for (const auto& it : slow->Items) hits.push_back(it.ID);
      if (slow->Items.size() < 250) break;
    }
    auto asc = SearchMessagesSorted(kMe, q, 2, 40, "asc");
    ASSERT_TRUE(same_page(asc, plain([&] { return SearchMessagesSorted(kMe, q, 2, 40, "asc"); })));
    Ids probe = some(3);
    for (size_t i = 0; i < hits.size(); i += 1 + hits.size() / 8) probe.push_back(hits[i]);
    for (int64_t id : probe)
      ASSERT_EQ(result_text(GetMessageNeighborsSearch(kMe, q, id)),
                result_text(plain([&] { return GetMessageNeighborsSearch(kMe, q, id); })))
          << "neighbours of " << id;
  }

  void compare_all(const std::string& stage) {
    auto started = std::chrono::steady_clock::now();
    struct Report {
      std::string stage;
      std::chrono::steady_clock::time_point started;
      ~Report() {
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
        std::fprintf(stderr, "compared: %s (%lld ms)\n", stage.c_str(), (long long)ms.count());
      }
    } report{stage, started};
    expect_exact_copies(stage);
    for (const auto& slug : kViews) {
      compare_view(stage, slug);
      if (HasFatalFailure()) return;
    }
    // Starred read by walking all mail in time order (as a long view is).
    detail::flags_driven_limit() = 0;
    compare_view(stage + ", starred walked in time order", "starred");
    detail::flags_driven_limit() = 2000;
    if (HasFatalFailure()) return;
    ASSERT_EQ(result_text(GetUnreadCounts(kMe)), result_text(plain([] { return GetUnreadCounts(kMe); }))) << stage;
    ASSERT_EQ(result_text(GetTotalUnread(kMe)), result_text(plain([] { return GetTotalUnread(kMe); }))) << stage;
    ASSERT_EQ(result_text(GetTotalRead(kMe)), result_text(plain([] { return GetTotalRead(kMe); }))) << stage;
    for (const auto& q : kSearches) {
      compare_search(stage, q);
      if (HasFatalFailure()) return;
    }
  }

  void run(Indexer at) {
    for (int i = 0; i < 1200; ++i) {
      add_random();
      if (HasFatalFailure()) return;
    }
    // Another owner's mail must stay out of every result.
    add({.subject = "budget invoice plan", .labels = {"inbox"}, .owner = test::kOther});
    if (at == Indexer::NothingIndexed) return compare_all("nothing indexed");

    auto done = IndexMessageText(std::stop_token{}, 300);
    ASSERT_TRUE(done) << done.error().message();
    EXPECT_EQ(*done, int64_t(ids_.size()) + 1);
    random_writes(150);
    if (HasFatalFailure()) return;
    EXPECT_GT(pending(), 0);
    if (at == Indexer::Behind) return compare_all("indexer behind");

    for (int i = 0; i < 2; ++i) ASSERT_TRUE(IndexMessageTextBatch(5));
    if (at == Indexer::PartlyCaughtUp) {
      EXPECT_GT(pending() + (*pool().query_row("SELECT MAX(id) FROM messages")).int64(0) - watermark(), 0);
      return compare_all("indexer partly caught up");
    }

    random_writes(150, [&] { ASSERT_TRUE(IndexMessageTextBatch(2)); });
    if (HasFatalFailure()) return;
    if (at == Indexer::InStep) return compare_all("indexer in step");

    ASSERT_TRUE(IndexMessageText(std::stop_token{}, 300));
    ASSERT_TRUE(OptimizeMessageTextIndex());
    EXPECT_EQ(pending(), 0);
    EXPECT_EQ(watermark(), (*pool().query_row("SELECT MAX(id) FROM messages")).int64(0));
    ASSERT_TRUE(pool().exec("INSERT INTO messages_fts (messages_fts, rank) VALUES ('integrity-check', 0)"));
    compare_all("indexer ahead");
  }

  int64_t pending() { return pool().query_row("SELECT COUNT(*) FROM messages_fts_pending")->int64(0); }
  int64_t watermark() { return pool().query_row("SELECT watermark FROM messages_fts_state")->int64(0); }

  std::mt19937_64 rng_{20261217};
  std::mt19937_64 repair_rng_{45};
  Ids ids_;
  int repair_uid_ = 0;
};

TEST_P(FastLayout, EqualToPlainWithNothingIndexed) { run(Indexer::NothingIndexed); }
TEST_P(FastLayout, EqualToPlainWithTheIndexerBehind) { run(Indexer::Behind); }
TEST_P(FastLayout, EqualToPlainWithTheIndexerPartlyCaughtUp) { run(Indexer::PartlyCaughtUp); }
TEST_P(FastLayout, EqualToPlainWithTheIndexerInStep) { run(Indexer::InStep); }
TEST_P(FastLayout, EqualToPlainWithTheIndexerAhead) { run(Indexer::Ahead); }

TEST_P(FastLayout, IndexerQueuesChangedRowsAndIndexNarrowsTheCandidates) {
  int64_t a = add({.subject = "alpha report", .body = "nothing here"});
  int64_t b = add({.subject = "beta", .body = ""});
  auto batch = IndexMessageTextBatch(10);
  ASSERT_TRUE(batch) << batch.error().message();
  EXPECT_EQ(batch->indexed, 2);
  EXPECT_TRUE(batch->caught_up);
  EXPECT_EQ(watermark(), b);

  auto candidates = [&](const std::string& q) {
    search::SQLParts parts = search::Parse(q).BuildSQL(kMe, true);
    Ids out;
    if (parts.candidates.empty()) return Ids{-1};
    auto rows = pool().query(parts.candidates + " ORDER BY 1", {std::get<std::string>(parts.candidate_args[0])});
    EXPECT_TRUE(rows) << rows.error().message();
    for (const auto& r : rows.value_or(db::Rows{}).rows) out.push_back(r.int64(0));
    return out;
  };
  EXPECT_EQ(candidates("REPORT"), (Ids{a}));
  EXPECT_EQ(candidates("zebra"), Ids{});
  EXPECT_EQ(candidates("re"), (Ids{-1}));  // too short: no index condition

  // A body stored later and a new row: both covered before the indexer runs.
  ASSERT_TRUE(SetMessageBody(kMe, b, "Zebra crossing", ""));
  int64_t c = add({.subject = "zebra too"});
  EXPECT_EQ(pending(), 1);
  EXPECT_EQ(candidates("zebra"), (Ids{b, c}));
  EXPECT_EQ(SearchMessagesSorted(kMe, "zebra", 1, 50, "desc")->Total, 2);

  // Deleting an indexed row queues it; re-indexing drops its text.
  ASSERT_TRUE(pool().exec("DELETE FROM messages WHERE id = ?", {a}));
  EXPECT_EQ(pending(), 2);
  batch = IndexMessageTextBatch(10);
  ASSERT_TRUE(batch);
  EXPECT_EQ(batch->reindexed, 2);
  EXPECT_EQ(batch->indexed, 1);
  EXPECT_EQ(pending(), 0);
  EXPECT_EQ(candidates("zebra"), (Ids{b, c}));
  EXPECT_EQ(candidates("report"), Ids{});
  EXPECT_EQ(candidates("nothing"), Ids{});
  // Unchanged text queues nothing.
  ASSERT_TRUE(UpdateMessageHeaders(kMe, c, "zebra too", "Alice"));
  EXPECT_EQ(pending(), 0);
  ASSERT_TRUE(pool().exec("INSERT INTO messages_fts (messages_fts, rank) VALUES ('integrity-check', 0)"));
}

// The ids a search's SQL parts select, in id order.
Ids found(const search::SQLParts& parts) {
  std::string from = parts.candidates.empty()
                         ? std::string("FROM messages m")
                         : "FROM (" + parts.candidates + ") c CROSS JOIN messages m ON m.id = c.id";
  if (!parts.joins.empty()) from += "\n\t\t" + parts.joins;
  db::Args args;
  for (const auto* list : {&parts.candidate_args, &parts.args})
    for (const auto& a : *list) std::visit([&](const auto& v) { args.emplace_back(v); }, a);
  auto rows = db::current()->query("SELECT m.id " + from + " WHERE " + parts.where + " ORDER BY m.id", args);
  EXPECT_TRUE(rows) << rows.error().message();
  Ids out;
  for (const auto& r : rows.value_or(db::Rows{}).rows) out.push_back(r.int64(0));
  return out;
}

// Matching only the rare trigrams of each term (whatever the counts say)
// selects what matching all of them does, and what the plain conditions do.
TEST_P(FastLayout, RareTrigramsSelectWhatEveryTrigramSelects) {
  for (int i = 0; i < 1200; ++i) {
    add_random();
    if (HasFatalFailure()) return;
  }
  add({.subject = "budget invoice plan", .labels = {"inbox"}, .owner = test::kOther});
  std::vector<std::string> searches = kSearches;
  for (const char* q : {"from:alice@example.test", "from:example.test", "to:carol_x@example", "from:Dan 100%",
                        "quarterly report budget", "grüße ärger", "subject:meeting from:carol", "plan b",
                        "to:bob subject:naïve déjà"})
    searches.push_back(q);
  // Long texts: a phrase of a stored body, and a box of thousands of characters.
  auto body = pool().query_row("SELECT body_text FROM messages WHERE LENGTH(body_text) > 40 ORDER BY id LIMIT 1");
  ASSERT_TRUE(body) << body.error().message();
  searches.push_back("\"" + body->text(0) + "\"");
  std::string many;
  while (many.size() < 4000) many += kPieces[size_t(pick(int(kPieces.size())))] + " ";
  searches.push_back(many + "from:" + many.substr(0, 60));

  auto compare = [&](const std::string& stage) {
    for (const auto& box : searches) {
      search::ParsedQuery q = search::Parse(box);
      Ids want = found(q.BuildSQL(kMe));
      if (box.front() == '"') {
        EXPECT_FALSE(want.empty()) << "phrase not found: " << box;
      }
      ASSERT_EQ(found(q.BuildSQL(kMe, true)), want) << stage << ", every trigram: " << box;
      std::vector<search::Trigram> grams = q.Trigrams();
      if (grams.empty()) continue;
      auto args = search::TrigramCountArgs(grams);
      db::Args bound;
      for (const auto& a : args) bound.emplace_back(std::get<std::string>(a));
      // Small limits leave few or no trigrams known to be rare.
      for (int64_t limit : {int64_t(1), int64_t(4), int64_t(30), search::kTrigramCountLimit}) {
        auto row = pool().query_row(search::TrigramCountSQL(grams.size(), limit), bound);
        ASSERT_TRUE(row) << row.error().message();
        search::TrigramCounts counts;
        counts.limit = limit;
        for (size_t i = 0; i < grams.size(); ++i) counts.rows.push_back(row->int64(i));
        ASSERT_EQ(found(q.BuildSQL(kMe, true, &counts)), want)
            << stage << ", limit " << limit << ": " << box << " as " << q.TrigramMatch(&counts);
      }
      // And through the list functions, which count up to the real limit.
      ASSERT_TRUE(same_page(SearchMessagesSorted(kMe, box, 1, 5000, "desc"),
                            plain([&] { return SearchMessagesSorted(kMe, box, 1, 5000, "desc"); })))
          << stage << ": " << box;
    }
  };

  for (int i = 0; i < 2; ++i) ASSERT_TRUE(IndexMessageTextBatch(300));
  random_writes(100);
  if (HasFatalFailure()) return;
  EXPECT_GT(pending(), 0);
  compare("indexer behind the writes");
  if (HasFatalFailure()) return;
  ASSERT_TRUE(IndexMessageText(std::stop_token{}, 300));
  EXPECT_EQ(pending(), 0);
  compare("indexer caught up");
}

// Trigram counts are kept until the indexer has done enough rows to change
// them noticeably; a fresh count agrees with the counting statement.
TEST_P(FastLayout, TrigramCountsAreCountedAgainAfterTheIndexerDidEnoughRows) {
  auto direct = [&](const std::vector<search::Trigram>& grams) {
    db::Args args;
    for (const auto& a : search::TrigramCountArgs(grams)) args.emplace_back(std::get<std::string>(a));
    auto row = pool().query_row(search::TrigramCountSQL(grams.size()), args);
    EXPECT_TRUE(row) << row.error().message();
    std::vector<int64_t> out;
    for (size_t i = 0; row && i < grams.size(); ++i) out.push_back(row->int64(i));
    return out;
  };
  auto cached = [&](const std::vector<search::Trigram>& grams) {
    auto counts = CountTrigrams(db::current(), grams);
    EXPECT_TRUE(counts) << counts.error().message();
    EXPECT_EQ(counts.value_or(search::TrigramCounts{}).limit, search::kTrigramCountLimit);
    return counts.value_or(search::TrigramCounts{}).rows;
  };
  for (int i = 0; i < 3; ++i) add({.subject = "Budget " + std::to_string(i), .from = "zed@example.test"});
  ASSERT_TRUE(IndexMessageText(std::stop_token{}, 100));
  const std::vector<search::Trigram> grams = search::Parse("budget from:zed@").Trigrams();
  // Counted in this database (what an earlier one left is dropped).
  std::vector<int64_t> first = cached(grams);
  EXPECT_EQ(first, direct(grams));
  EXPECT_EQ(first[0], 3);  // "bud"

  // A few more rows indexed: the kept counts stand (they only steer speed).
  const int64_t more = kTrigramCountRefreshRows;
  auto add_many = [&](int64_t n, const std::string& tag) {
    ASSERT_TRUE(pool().exec(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ?) "
        "INSERT INTO messages (email, message_id, subject, from_address, body_text) "
        "SELECT ?, '<' || ? || i || '@x>', 'budget ' || i, 'zed@example.test', '' FROM n",
        {n, kMe, tag}));
  };
  add_many(10, "few");
  ASSERT_TRUE(IndexMessageText(std::stop_token{}, 500));
  EXPECT_EQ(cached(grams), first);
  EXPECT_NE(direct(grams), first);
  // Enough rows: counted again, also the ones not asked for before.
  add_many(more, "many");
  ASSERT_TRUE(IndexMessageText(std::stop_token{}, 500));
  std::vector<int64_t> now = cached(grams);
  EXPECT_EQ(now, direct(grams));
  EXPECT_EQ(now[0], std::min<int64_t>(3 + 10 + more, search::kTrigramCountLimit));
  const std::vector<search::Trigram> other = search::Parse("subject:budget").Trigrams();
  EXPECT_EQ(cached(other), direct(other));
}

TEST_P(FastLayout, IndexerStopsOnTheStopTokenAndSkipsOtherEngines) {
  for (int i = 0; i < 30; ++i) add({.subject = "m" + std::to_string(i)});
  std::stop_source stop;
  stop.request_stop();
  auto none = IndexMessageText(stop.get_token(), 5);
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, 0);
  EXPECT_EQ(watermark(), 0);

  TaskRunner runner;
  StartSearchIndexer(runner, std::chrono::milliseconds(10), 1);
  for (int i = 0; i < 3000 && watermark() < 30; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_TRUE(runner.stop(std::chrono::seconds(30)));
  EXPECT_EQ(watermark(), 30);

  db::setSQLiteMailLayout(false);  // as on MariaDB
  auto skipped = IndexMessageTextBatch(5);
  ASSERT_TRUE(skipped);
  EXPECT_TRUE(skipped->caught_up);
  EXPECT_EQ(skipped->indexed, 0);
}

INSTANTIATE_TEST_SUITE_P(Engines, FastLayout, ::testing::Values(test::Engine::SQLite), test::EngineName);

}  // namespace
}  // namespace mq::mail
