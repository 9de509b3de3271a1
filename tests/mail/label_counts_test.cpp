// The per-label counters of the SQLite mail layout against the plain counting
// statements: after every single write of a random run (the user's
// operations, delegated ones on the owner's mailbox, synchronisation
// ingestion, the INBOX repair's demotion and inbox-label clean-up, removal,
// and raw writes the functions never make), the unread
// counts and inbox totals of both owners equal the plain statements' results,
// and every counters row equals a COUNT over the link rows.
//
// SQLite only: MariaDB has no counters and runs the plain statements.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "accounts/labels.h"
#include "db/schema.h"
#include "mail/feedback.h"
#include "mail/internal.h"
#include "mail/lists.h"
#include "mail/messages.h"
#include "mail/store.h"
#include "mail/sync_state.h"
#include "mail/trash.h"
#include "mail_fixture.h"
#include "sync/cleanup.h"
#include "sync/cleanup.h"
#include "sync/ingest.h"

namespace mq::mail {
namespace {

using test::kMe;
using test::kOther;
using Ids = std::vector<int64_t>;

using test::plain;
using test::result_text;

const std::vector<std::string> kSlugs = {"inbox", "sent", "drafts", "spam", "trash", "work", "play", "old"};
const std::vector<std::string> kFolders = {"INBOX", "Sent", "Junk", "Trash", "Archive", "Work"};

class LabelCounts : public test::MailTest {
 protected:
  void SetUp() override {
    MailTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(db::sqliteMailLayout());
    // Bulk writes of up to 12 ids span several statements.
    detail::id_slice() = 3;
    for (const auto& owner : {kMe, kOther}) {
      add_label("Work", "work", std::nullopt, 0, owner);
      add_label("Play", "play", std::nullopt, 0, owner);
      add_label("Old", "old", label("trash", owner), 0, owner);  // below Trash: counts like any label
    }
  }
  void TearDown() override {
    detail::id_slice() = detail::kIdSlice;
    db::setSQLiteMailLayout(true);
    MailTest::TearDown();
  }

  int pick(int n) { return int(rng_() % uint64_t(n)); }
  const std::string& owner() { return pick(4) == 0 ? kOther : kMe; }
  Ids& ids(const std::string& o) { return o == kMe ? mine_ : others_; }
  int64_t live(const std::string& o) {
    Ids& v = ids(o);
    if (v.empty()) add_random(o);
    return v[size_t(pick(int(v.size())))];
  }
  Ids some(const std::string& o, int n) {
    Ids out;
    for (int i = 0; i < n; ++i) out.push_back(live(o));
    return out;
  }
  int64_t some_label(const std::string& o) { return label(kSlugs[size_t(pick(int(kSlugs.size())))], o); }
  void forget(const std::string& o, const Ids& gone) {
    std::erase_if(ids(o), [&](int64_t id) { return std::find(gone.begin(), gone.end(), id) != gone.end(); });
  }

  void add_random(const std::string& o) {
    test::Msg m;
    m.owner = o;
    m.labels.clear();
    for (int i = 0, n = pick(3); i <= n; ++i) {
      const std::string& s = kSlugs[size_t(pick(int(kSlugs.size())))];
      if (std::find(m.labels.begin(), m.labels.end(), s) == m.labels.end()) m.labels.push_back(s);
    }
    m.read = pick(2);
    m.archived = pick(5) == 0;
    m.flags = pick(10) != 0;
    ids(o).push_back(add(m));
  }

  // A message stored by the synchronisation's header ingestion; a second
  // sighting in another folder takes the existing-message path.
  void ingest(const std::string& o) {
    imap::Message msg;
    msg.uid = uint32_t(++uid_);
    if (pick(2)) msg.flags.push_back("\\Seen");
    if (pick(5) == 0) msg.flags.push_back("\\Flagged");
    imap::Envelope env;
    int n = pick(3) == 0 && seen_ > 0 ? pick(seen_) : seen_++;  // an earlier Message-ID: already stored
    env.message_id = "<sync-" + std::to_string(n) + "@example.test>";
    env.subject = "synced " + std::to_string(n);
    env.from = {imap::Address{"Sender", "sender", "example.test"}};
    env.to = {imap::Address{"", "me", "example.test"}};
    msg.envelope = env;
    msg.internal_date = test::minutes(n);
    auto tx = pool().begin();
    ASSERT_TRUE(tx) << tx.error().message();
    auto r = sync::processMessageHeaders(*tx, o, kFolders[size_t(pick(int(kFolders.size())))], &msg);
    ASSERT_TRUE(r) << r.error().message();
    ASSERT_TRUE(tx->commit());
    if (r->created) ids(o).push_back(r->id);
  }

  Status sql(const std::string& text, const db::Args& args) {
    auto r = pool().exec(text, args);
    if (!r) return fail(r.error());
    return ok();
  }

  // One random write; returns what it did for the failure message.
  std::string random_write() {
    const std::string& o = owner();
    int64_t id = live(o);
    bool on = pick(2);
    Status s = ok();
    std::string what;
    switch (pick(26)) {
      case 0: what = "mark read"; s = MarkMessageRead(o, id, on); break;
      case 1: what = "bulk mark read"; s = BulkMarkRead(o, some(o, 1 + pick(12)), on); break;
      case 2: what = "archive"; s = ArchiveMessage(o, id); break;
      case 3: what = "unarchive"; s = SetMessageArchived(o, id, false); break;
      case 4: what = "bulk archive"; s = BulkArchiveMessages(o, some(o, 1 + pick(12))); break;
      case 5: what = "add label"; s = InsertMessageLabel(o, id, some_label(o)); break;
      case 6: what = "remove label"; s = RemoveMessageLabel(o, id, some_label(o)); break;
      case 7: what = "bulk add label"; s = BulkAddLabel(o, some(o, 1 + pick(12)), some_label(o)); break;
      case 8: what = "bulk remove label"; s = BulkRemoveLabel(o, some(o, 1 + pick(12)), some_label(o)); break;
      case 9: what = "move to trash"; s = DeleteMessage(o, id); break;
      case 10: what = "bulk move to trash"; s = BulkDeleteMessages(o, some(o, 1 + pick(12))); break;
      case 11: {
        what = "purge";
        Ids gone = some(o, 1 + pick(3));
        s = PurgeMessages(o, gone);
        forget(o, gone);
        break;
      }
      case 12: {
        what = "empty trash";
        if (pick(4)) return "skip";
        auto gone = EmptyTrash(o);
        if (!gone) s = fail(gone.error());
        else forget(o, *gone);
        add_label("Old", "old", label("trash", o), 0, o);  // emptying removed the labels below Trash
        break;
      }
      case 13:
        what = "mark label read";
        s = MarkAllReadInLabel(o, kSlugs[size_t(pick(int(kSlugs.size())))], on);
        break;
      case 14: what = "sync flags pull-forward"; s = UpdateMessageFlagsPullForward(o, id, on, pick(2), false, false); break;
      case 15: what = "sync ingest"; ingest(o); break;
      case 16: what = "store"; add_random(o); break;
      case 17: {
        // Flags rows removed and written again; the link rows lose and regain
        // their copies.
        what = "flags row deleted / inserted";
        if (on) s = sql("DELETE FROM message_flags WHERE email = ? AND message_id = ?", {o, id});
        else s = InsertMessageFlags(o, id, pick(2), false, false, false, false);
        if (!s && db::is_unique_violation(s.error())) s = ok();
        break;
      }
      case 18: {
        what = "message row deleted";
        s = sql("DELETE FROM messages WHERE id = ?", {id});
        forget(o, {id});
        break;
      }
      case 19: {
        // Values the functions never write: NULL and 2 count nowhere.
        what = "odd flag values";
        static const std::vector<db::Value> kOdd = {db::Value(), int64_t(2), int64_t(0), int64_t(1)};
        s = sql("UPDATE message_flags SET is_read = ?, is_archived = ? WHERE email = ? AND message_id = ?",
                {kOdd[size_t(pick(4))], kOdd[size_t(pick(4))], o, id});
        // Now and then the row moves to another message of the owner as well.
        if (s && pick(3) == 0)
          s = sql("UPDATE OR IGNORE message_flags SET message_id = ?, is_archived = 1 - is_archived "
                  "WHERE email = ? AND message_id = ?",
                  {live(o), o, id});
        break;
      }
      case 20: {
        // A link row moved to another label or another owner, and the
        // sync's multi-table delete form.
        what = "link row moved / deleted";
        switch (pick(3)) {
          case 0:
            s = sql("UPDATE OR IGNORE message_labels SET label_id = ? WHERE email = ? AND message_id = ?",
                    {some_label(o), o, id});
            break;
          case 1:
            s = sql("UPDATE OR IGNORE message_labels SET email = ? WHERE email = ? AND message_id = ?",
                    {o == kMe ? kOther : kMe, o, id});
            break;
          default:
            s = sql("DELETE ml FROM message_labels ml WHERE ml.email = ? AND ml.label_id = ?", {o, some_label(o)});
            break;
        }
        break;
      }
      case 21: {
        // A user label tree whose lower levels hold unread mail, deleted
        // from its top: the links of every level go with it.
        what = "parent label deleted with its children";
        const std::string tag = "Tree " + std::to_string(++trees_);
        auto parent = accounts::CreateLabelForUser(o, tag, "", std::nullopt);
        if (!parent) return "create parent: " + parent.error().message();
        auto child = accounts::CreateLabelForUser(o, tag + "/Leaf", "", *parent);
        if (!child) return "create child: " + child.error().message();
        auto grandchild = accounts::CreateLabelForUser(o, tag + "/Leaf/Deep", "", *child);
        if (!grandchild) return "create grandchild: " + grandchild.error().message();
        for (int64_t l : {*child, *child, *grandchild}) {
          test::Msg m;
          m.owner = o;
          m.labels = {"inbox"};
          m.archived = pick(4) == 0;
          int64_t mid = add(m);
          ids(o).push_back(mid);
          if (auto st = InsertMessageLabel(o, mid, l); !st) return "link: " + st.error().message();
          if (auto st = InsertMessageLabel(o, live(o), l); !st) return "link: " + st.error().message();
        }
        expect_counters_exact("before the tree's deletion");
        s = accounts::DeleteLabel(o, *parent);
        break;
      }
      case 22: what = "spam report"; s = FileAsSpam(o, id, LookupFeedbackLabels(o)); break;
      case 23: what = "not spam"; s = FileAsNotSpam(o, id, LookupFeedbackLabels(o)); break;
      case 24: {
        // The bulk form: the labels looked up once for every id.
        what = "bulk not spam";
        const FeedbackLabels labels = LookupFeedbackLabels(o);
        for (int64_t m : some(o, 1 + pick(6))) {
          s = FileAsNotSpam(o, m, labels);
          if (!s) break;
        }
        break;
      }
      default: {
        what = "link inserted before its flags row";
        auto m = InsertMessage(o, "", "", "", "early link", "a@example.test", "A", "[]", "[]", "", test::minutes(5),
                               10, std::nullopt);
        if (!m) return "insert: " + m.error().message();
        s = InsertMessageLabel(o, *m, some_label(o));
        if (s) s = InsertMessageFlags(o, *m, on, false, false, false, false);
        ids(o).push_back(*m);
        break;
      }
    }
    if (HasFatalFailure()) return what;
    EXPECT_TRUE(s) << what << ": " << s.error().message();
    return what;
  }

  // The INBOX repair: some of the owner's mail mapped to INBOX or Archive,
  // some of it demoted from INBOX, then the inbox labels brought into line
  // (labels dropped and healed, archived flags set). Its own random stream,
  // so that the other writes stay the same.
  void inbox_repair() {
    auto pick_r = [&](int n) { return int(repair_rng_() % uint64_t(n)); };
    const std::string& o = pick_r(4) == 0 ? kOther : kMe;
    Ids& v = ids(o);
    if (v.empty()) return;
    auto any = [&] { return v[size_t(pick_r(int(v.size())))]; };
    for (int i = 0, n = 2 + pick_r(6); i < n; ++i) {
      ASSERT_TRUE(pool().exec("INSERT IGNORE INTO message_mailboxes (email, message_id, mailbox, uid, is_current) "
                              "VALUES (?, ?, ?, ?, TRUE)",
                              {o, any(), pick_r(4) == 0 ? "Archive" : "INBOX", int64_t(++repair_uid_)}));
    }
    Ids demoted;
    for (int i = 0, n = 1 + pick_r(6); i < n; ++i) demoted.push_back(any());
    ASSERT_TRUE(DemoteMessageIDsFromINBOX(o, demoted));
    sync::cleanupInboxLabels(o);
  }

  // Counters rows against a COUNT over the link rows, zero rows included.
  void expect_counters_exact(const std::string& step) {
    auto r = pool().query(
        "SELECT email, label_id, SUM(u), SUM(ua), SUM(r) FROM ("
        "  SELECT email, label_id, (is_read = FALSE AND is_archived = FALSE) IS TRUE AS u, "
        "    (is_read = FALSE) IS TRUE AS ua, (is_read = TRUE AND is_archived = FALSE) IS TRUE AS r "
        "  FROM message_labels "
        "  UNION ALL SELECT email, label_id, -unread, -unread_all, -read_unarchived FROM message_label_counts) "
        "GROUP BY email, label_id HAVING SUM(u) <> 0 OR SUM(ua) <> 0 OR SUM(r) <> 0");
    ASSERT_TRUE(r) << r.error().message();
    for (const auto& row : r->rows)
      ADD_FAILURE() << step << ": counters of " << row.text(0) << " label " << row.int64(1) << " off by "
                    << row.int64(2) << "/" << row.int64(3) << "/" << row.int64(4);
    ASSERT_TRUE(r->empty());
  }

  void expect_equal_to_plain(const std::string& step) {
    expect_counters_exact(step);
    for (const auto& o : {kMe, kOther}) {
      ASSERT_EQ(result_text(GetUnreadCounts(o)), result_text(plain([&] { return GetUnreadCounts(o); })))
          << step << ", " << o;
      ASSERT_EQ(result_text(GetTotalUnread(o)), result_text(plain([&] { return GetTotalUnread(o); })))
          << step << ", " << o;
      ASSERT_EQ(result_text(GetTotalRead(o)), result_text(plain([&] { return GetTotalRead(o); })))
          << step << ", " << o;
    }
  }

  std::mt19937_64 rng_{20261217};
  std::mt19937_64 repair_rng_{45};
  Ids mine_, others_;
  int uid_ = 0, seen_ = 0, repair_uid_ = 0, trees_ = 0;
};

TEST_P(LabelCounts, EqualToThePlainCountsAfterEveryWrite) {
  for (int i = 0; i < 60; ++i) {
    add_random(i % 4 ? kMe : kOther);
    if (HasFatalFailure()) return;
  }
  expect_equal_to_plain("after the first messages");
  for (int step = 1; step <= 700; ++step) {
    std::string what = random_write();
    if (HasFatalFailure()) return;
    expect_equal_to_plain("step " + std::to_string(step) + " (" + what + ")");
    if (HasFatalFailure()) return;
    if (step % 20 == 0) {
      inbox_repair();
      if (HasFatalFailure()) return;
      expect_equal_to_plain("step " + std::to_string(step) + " (INBOX demotion and inbox label clean-up)");
      if (HasFatalFailure()) return;
    }
  }
  // A label removed with its links, then an owner with everything.
  ASSERT_TRUE(pool().exec("DELETE FROM labels WHERE email = ? AND slug = 'work'", {kMe}));
  expect_equal_to_plain("label deleted");
  ASSERT_TRUE(pool().exec("DELETE FROM users WHERE email = ?", {kOther}));
  expect_equal_to_plain("owner deleted");
  // The run reached every kind of count.
  auto kinds = pool().query_row(
      "SELECT SUM(unread > 0), SUM(unread_all > unread), SUM(read_unarchived > 0) FROM message_label_counts");
  ASSERT_TRUE(kinds);
  EXPECT_GT(kinds->int64(0), 0);
  EXPECT_GT(kinds->int64(1), 0);
  EXPECT_GT(kinds->int64(2), 0);
}

// Archived unread mail counts in Spam and Trash themselves, not in other
// labels (a label below Trash included); the inbox totals leave it out.
TEST_P(LabelCounts, ArchivedMailCountsOnlyInSpamAndTrash) {
  for (const auto* slug : {"inbox", "spam", "trash", "old", "work"}) {
    add({.labels = {slug}, .read = false, .archived = true});
    add({.labels = {slug}, .read = false});
    add({.labels = {slug}, .read = true});
  }
  add({.labels = {"inbox"}, .read = true, .archived = true});
  add({.labels = {"inbox"}, .flags = false});
  std::map<int64_t, int64_t> want = {{label("inbox"), 1}, {label("spam"), 2}, {label("trash"), 2},
                                     {label("old"), 1},   {label("work"), 1}};
  EXPECT_EQ(result_text(GetUnreadCounts(kMe)), ::testing::PrintToString(want));
  EXPECT_EQ(result_text(GetTotalUnread(kMe)), "1");
  EXPECT_EQ(result_text(GetTotalRead(kMe)), "1");
  expect_equal_to_plain("fixed mailbox");
  // Another owner without mail, and without an inbox label.
  ASSERT_TRUE(pool().exec("DELETE FROM labels WHERE email = ? AND slug = 'inbox'", {kOther}));
  EXPECT_EQ(result_text(GetUnreadCounts(kOther)), "{}");
  EXPECT_EQ(result_text(GetTotalUnread(kOther)), "0");
}

// A link row inserted with copies already right is left as written; any
// copy that differs from the message or its flags row (or a flags row that
// is missing, or there while the row says it is not) is rewritten, and the
// counters follow.
TEST_P(LabelCounts, LinkRowsInsertedWithStaleCopiesAreCorrected) {
  struct Case {
    const char* name;
    bool flags, read, archived;  // the message's flags row
    bool right_time;             // the link row's sort time is the message's
    db::Value has_flags, is_read, is_archived;
  };
  const db::Value null;
  const std::vector<Case> cases = {
      {"right, with flags", true, false, false, true, 1, 0, 0},
      {"right, read", true, true, false, true, 1, 1, 0},
      {"right, archived", true, false, true, true, 1, 0, 1},
      {"right, without flags", false, false, false, true, 0, null, null},
      {"sort time off", true, false, false, false, 1, 0, 0},
      {"read off", true, true, false, true, 1, 0, 0},
      {"archived off", true, false, true, true, 1, 0, 0},
      {"read missing", true, false, false, true, 1, null, 0},
      {"flags claimed, none there", false, false, false, true, 1, null, null},
      {"flags there, not claimed", true, false, false, true, 0, null, null},
      {"no flags, read copied", false, false, false, true, 0, 0, null},
      {"no flags, archived copied", false, false, false, true, 0, null, 0},
      {"has_flags neither 0 nor 1", true, false, false, true, 2, 0, 0},
  };
  const int64_t work = label("work");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int64_t id = add({.labels = {}, .read = c.read, .archived = c.archived, .flags = c.flags});
    ASSERT_TRUE(pool().exec("INSERT INTO message_labels (email, message_id, label_id, sort_time, has_flags, is_read, "
                            "is_archived) SELECT m.email, m.id, ?, CASE WHEN ? THEN m.sort_time "
                            "ELSE '2001-02-03T04:05:06Z' END, ?, ?, ? FROM messages m WHERE m.id = ?",
                            {work, c.right_time, c.has_flags, c.is_read, c.is_archived, id}));
    auto stale = pool().query_row(
        "SELECT COUNT(*) FROM message_labels ml WHERE ml.message_id = ? AND ("
        "ml.sort_time IS NOT (SELECT m.sort_time FROM messages m WHERE m.id = ml.message_id) "
        "OR ml.has_flags IS NOT EXISTS (SELECT 1 FROM message_flags f WHERE f.message_id = ml.message_id "
        "AND f.email = ml.email) "
        "OR ml.is_read IS NOT (SELECT f.is_read FROM message_flags f WHERE f.message_id = ml.message_id "
        "AND f.email = ml.email) "
        "OR ml.is_archived IS NOT (SELECT f.is_archived FROM message_flags f WHERE f.message_id = ml.message_id "
        "AND f.email = ml.email))",
        {id});
    ASSERT_TRUE(stale) << stale.error().message();
    EXPECT_EQ(stale->int64(0), 0);
    expect_equal_to_plain(c.name);
  }
}

INSTANTIATE_TEST_SUITE_P(Engines, LabelCounts, ::testing::Values(test::Engine::SQLite), test::EngineName);

}  // namespace
}  // namespace mq::mail
