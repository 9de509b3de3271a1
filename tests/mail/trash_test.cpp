/*
 * Checks how messages are removed for good, by emptying the trash or by purging listed ids, and
 * how the id sets behind the mail views are chosen. Tests build a small mailbox, run one removal
 * or query, then count what is left across the tables that refer to a message. Attachment content
 * can be shared between messages, so some tests follow its ownership when the message that stored
 * it goes. Two tests repeat the removals with 70,000 messages, where passing one bound parameter
 * per id would become a problem.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "mail/attachments.h"
#include "mail/lists.h"
#include "mail/trash.h"
#include "mail_fixture.h"

namespace mq::mail {
namespace {

using test::kMe;
using test::kOther;
using Ids = std::vector<int64_t>;

// Takes a copy and returns it in order, for comparing results whose order the tests do not fix.
Ids sorted(Ids v) {
  std::sort(v.begin(), v.end());
  return v;
}

class Trash : public test::MailTest {
 protected:
  // A failed call is recorded and read as an empty list, so the comparison that follows also fails
  // instead of touching a missing value.
  Ids ids(const Result<Ids>& r) {
    EXPECT_TRUE(r) << r.error().message();
    return sorted(r.value_or(Ids{}));
  }
  // Every row that hangs on a message, one per table the removal clears.
  void add_side_rows(int64_t msg, const std::string& owner = kMe) {
    ASSERT_TRUE(pool().exec("INSERT INTO message_mailboxes (email, message_id, mailbox, uid) VALUES (?, ?, 'INBOX', ?)",
                            {owner, msg, msg}));
    ASSERT_TRUE(pool().exec(
        "INSERT INTO spam_scores (email, message_id, score, is_spam, reasons, in_junk_folder) VALUES (?, ?, 5, FALSE, "
        "'[]', FALSE)",
        {owner, msg}));
    ASSERT_TRUE(pool().exec(
        "INSERT INTO spam_learning (email, message_id, classification, source) VALUES (?, ?, 'ham', 'user')",
        {owner, msg}));
    // The text includes the message id, so each message gets content of its own. Equal bytes would
    // be stored once and shared, and the row counts would no longer be the same for each message.
    ASSERT_TRUE(InsertAttachment(owner, msg, "own.txt", "text/plain", "", "own bytes " + std::to_string(msg)));
  }
  // Adds up the rows in seven side tables plus the message itself. A message with one label and
  // one set of side rows gives 8; a fully removed one gives 0. No owner filter is applied, so
  // leftovers under another owner count too.
  int64_t rows_of(const Ids& msgs) {
    int64_t n = 0;
    for (const char* table : {"message_labels", "message_flags", "message_mailboxes", "message_inline_images",
                              "attachments", "spam_scores", "spam_learning"}) {
      for (int64_t id : msgs)
        n += pool().query_row(std::string("SELECT COUNT(*) FROM ") + table + " WHERE message_id = ?", {id})->int64(0);
    }
    for (int64_t id : msgs) n += pool().query_row("SELECT COUNT(*) FROM messages WHERE id = ?", {id})->int64(0);
    return n;
  }
  // Adds n messages of the owner linked to the label, with flags rows, in
  // multi-row statements.
  void bulk(int n, int64_t label_id) {
    const int per = 1000;
    // Each statement carries at most 1,000 rows with one bound value per row, so 70,000 messages
    // take 70 statements.
    for (int from = 0; from < n; from += per) {
      int k = std::min(per, n - from);
      std::string sql = "INSERT INTO messages (email, subject, from_address) VALUES ";
      db::Args args;
      for (int i = 0; i < k; ++i) {
        sql += i ? ",(?, 'bulk', 'x@example.test')" : "(?, 'bulk', 'x@example.test')";
        args.emplace_back(kMe);
      }
      ASSERT_TRUE(pool().exec(sql, args));
    }
    // Finds the new messages by owner and subject instead of by id. Call bulk once per test
    // database, since a second call would select the earlier messages again.
    ASSERT_TRUE(pool().exec(
        "INSERT INTO message_labels (email, message_id, label_id) SELECT email, id, ? FROM messages "
        "WHERE email = ? AND subject = 'bulk'",
        {label_id, kMe}));
    ASSERT_TRUE(pool().exec(
        "INSERT INTO message_flags (email, message_id) SELECT email, id FROM messages WHERE email = ? AND "
        "subject = 'bulk'",
        {kMe}));
  }
};

TEST_P(Trash, EmptyingTakesTheSubtreeAndKeepsTrash) {
  int64_t trash = label("trash");
  int64_t a = add_label("A", "a", trash);
  int64_t b = add_label("B", "b", a);
  int64_t keep_label = add_label("Keep", "keep");
  int64_t in_trash = add({.labels = {"trash"}});
  // Also carries a label outside the trash. Being under a trash label is enough for removal,
  // whatever other labels the message has.
  int64_t in_a = add({.labels = {"a", "keep"}});
  int64_t in_b = add({.labels = {"b"}});
  int64_t twice = add({.labels = {"trash", "a"}});
  int64_t inbox = add({.labels = {"inbox"}});
  int64_t theirs = add({.labels = {"trash"}, .owner = kOther});

  auto subtree = labelSubtreeIDs(kMe, "trash");
  ASSERT_TRUE(subtree);
  // Compared without sorting, so the order is part of the check: the root first, then child and
  // grandchild.
  EXPECT_EQ(*subtree, (Ids{trash, a, b}));
  EXPECT_EQ(ids(GetTrashMessageIDs(kMe)), (Ids{in_trash, in_a, in_b, twice}));

  auto removed = EmptyTrash(kMe);
  ASSERT_TRUE(removed) << removed.error().message();
  EXPECT_EQ(removed->size(), 4u);  // the message under two trash labels once
  EXPECT_EQ(sorted(*removed), (Ids{in_trash, in_a, in_b, twice}));

  // One of the three labels is left. The next check shows it is trash itself, so a and b were
  // deleted along with their messages.
  EXPECT_EQ(value("SELECT COUNT(*) FROM labels WHERE id IN (?, ?, ?)", {trash, a, b}), "1");
  EXPECT_EQ(value("SELECT COUNT(*) FROM labels WHERE id IN (?, ?)", {trash, keep_label}), "2");
  EXPECT_EQ(rows_of({in_trash, in_a, in_b, twice}), 0);
  EXPECT_EQ(ids(GetAllMessageIDsByLabel(kMe, "all-mail")), (Ids{inbox}));
  EXPECT_EQ(ids(GetTrashMessageIDs(kOther)), (Ids{theirs}));
}

TEST_P(Trash, EmptyTrashWithNothingToDo) {
  add({.labels = {"inbox"}});
  // An empty trash is a success with an empty list, and the inbox message survives.
  auto removed = EmptyTrash(kMe);
  ASSERT_TRUE(removed) << removed.error().message();
  EXPECT_TRUE(removed->empty());
  EXPECT_EQ(count("messages"), 1);

  // A user without any labels has no trash at all.
  ASSERT_TRUE(add_user("bare@example.test"));
  EXPECT_TRUE(ids(GetTrashMessageIDs("bare@example.test")).empty());
  auto none = EmptyTrash("bare@example.test");
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_TRUE(none->empty());
  EXPECT_TRUE(ids(GetSpamMessageIDs("bare@example.test")).empty());
}

TEST_P(Trash, PurgeRemovesEveryRowOfTheListedMessagesOnly) {
  int64_t gone = add({.labels = {"inbox", "spam"}});
  int64_t gone2 = add({.labels = {"sent"}});
  int64_t stays = add({.labels = {"inbox"}});
  int64_t theirs = add({.labels = {"inbox"}, .owner = kOther});
  for (int64_t m : {gone, gone2, stays}) add_side_rows(m);
  add_side_rows(theirs, kOther);
  // Gives one message a second mapping row, so the removal has to clear several rows for the same
  // message in one table.
  ASSERT_TRUE(pool().exec("INSERT INTO message_mailboxes (email, message_id, mailbox, uid) VALUES (?, ?, 'Archive', 9)",
                          {kMe, gone}));

  ASSERT_TRUE(PurgeMessages(kMe, {}));
  // Mixes in another user's message and an id that does not exist. Neither makes the call fail,
  // and the listed messages that belong to kMe still go.
  ASSERT_TRUE(PurgeMessages(kMe, {gone, gone2, theirs, 999999}));

  EXPECT_EQ(rows_of({gone, gone2}), 0);
  EXPECT_EQ(rows_of({stays}), 8);
  EXPECT_EQ(rows_of({theirs}), 8);  // another owner's id in the list is left alone
}

TEST_P(Trash, RemovalKeepsContentThatAnotherMessageShows) {
  for (bool by_trash : {false, true}) {
    SCOPED_TRACE(by_trash ? "EmptyTrash" : "PurgeMessages");
    // Both passes share one database, so the second has to clear what the first left behind.
    ASSERT_TRUE(pool().exec("DELETE FROM messages"));
    ASSERT_TRUE(pool().exec("DELETE FROM message_inline_images"));
    ASSERT_TRUE(pool().exec("DELETE FROM attachments"));
    int64_t first = add({.subject = "stored it", .labels = {by_trash ? "trash" : "inbox"}});
    int64_t second = add({.subject = "links it"});
    int64_t third = add({.subject = "links it too"});
    int64_t pdf = *InsertAttachment(kMe, first, "report.pdf", "application/pdf", "", "%PDF shared");
    // Equal bytes return the existing id even under another file name. The third message is linked
    // before the second, so that choosing the new owner by link order would give a different
    // answer from choosing the lowest message id.
    ASSERT_EQ(*InsertAttachment(kMe, third, "r.pdf", "application/pdf", "", "%PDF shared"), pdf);
    ASSERT_EQ(*InsertAttachment(kMe, second, "r.pdf", "application/pdf", "", "%PDF shared"), pdf);
    int64_t only = *InsertAttachment(kMe, first, "only.txt", "text/plain", "", "nobody else");

    if (by_trash) ASSERT_TRUE(EmptyTrash(kMe));
    else ASSERT_TRUE(PurgeMessages(kMe, {first}));

    auto content = GetAttachmentContent(pdf);
    ASSERT_TRUE(content) << content.error().message();
    EXPECT_EQ(content->Content, "%PDF shared");
    EXPECT_EQ(content->MessageID, second);  // the lowest message that still links it
    for (int64_t m : {second, third}) {
      auto list = GetAttachments(m);
      ASSERT_TRUE(list);
      ASSERT_EQ(list->size(), 1u);
      // The name comes from the stored attachment, so both messages show "report.pdf" although
      // they linked it as "r.pdf".
      EXPECT_EQ((*list)[0].Filename, "report.pdf");
    }
    EXPECT_FALSE(GetAttachmentContent(only));
    EXPECT_EQ(count("attachments"), 1);
    // One link row for each of the two remaining messages; the removed message's own link is gone.
    EXPECT_EQ(count("message_inline_images"), 2);

    // When the last carrier goes, the content goes with it.
    ASSERT_TRUE(PurgeMessages(kMe, {second, third}));
    EXPECT_EQ(count("attachments"), 0);
  }
}

TEST_P(Trash, RemovalSucceedsWhenTheHeirOwnsAPartOfTheSameName) {
  int64_t first = add({});
  int64_t second = add({});
  int64_t old_version = *InsertAttachment(kMe, first, "plan.pdf", "application/pdf", "", "version 1");
  int64_t new_version = *InsertAttachment(kMe, second, "plan.pdf", "application/pdf", "", "version 2");
  // The second message now owns one "plan.pdf" and links another with different content. Matching
  // goes by content, so this returns the first message's attachment and not its own.
  ASSERT_EQ(*InsertAttachment(kMe, second, "plan.pdf", "application/pdf", "", "version 1"), old_version);

  // The remaining carrier of version 1 already owns a part with that name, and the purge must
  // still succeed. The checks below cover version 2 and the message count; they do not say what
  // becomes of version 1.
  ASSERT_TRUE(PurgeMessages(kMe, {first}));
  auto own = GetAttachmentContent(new_version);
  ASSERT_TRUE(own) << own.error().message();
  EXPECT_EQ(own->Content, "version 2");
  EXPECT_EQ(own->MessageID, second);
  EXPECT_EQ(count("messages"), 1);
}

TEST_P(Trash, ViewIdSets) {
  int64_t inbox = add({.labels = {"inbox"}});
  int64_t archived = add({.labels = {"inbox"}, .archived = true});
  int64_t starred = add({.labels = {"sent"}, .starred = true});
  // Starred but archived: missing from the starred set, yet counted in all-mail.
  add({.labels = {"sent"}, .starred = true, .archived = true});
  int64_t spam = add({.labels = {"spam"}});
  add_label("Junk", "junk", label("spam"));
  add({.labels = {"junk"}});                        // below spam: not in the spam set
  add({.labels = {"inbox"}, .flags = false});       // no flags row: in no view
  add({.labels = {"inbox"}, .starred = true, .owner = kOther});

  EXPECT_EQ(ids(GetAllMessageIDsByLabel(kMe, "starred")), (Ids{starred}));
  // Unlike starred, a plain label set keeps archived messages.
  EXPECT_EQ(ids(GetAllMessageIDsByLabel(kMe, "inbox")), (Ids{inbox, archived}));
  // The six are inbox, archived, starred, starred and archived, spam, and junk. Spam counts here.
  EXPECT_EQ(ids(GetAllMessageIDsByLabel(kMe, "all-mail")).size(), 6u);  // not the one without flags
  // An unknown label reads as an empty set, whereas MarkAllReadInLabel reports it as an error.
  EXPECT_TRUE(ids(GetAllMessageIDsByLabel(kMe, "no-such-label")).empty());
  EXPECT_EQ(ids(GetSpamMessageIDs(kMe)), (Ids{spam}));
}

TEST_P(Trash, MarkAllReadInLabel) {
  int64_t a = add({.labels = {"inbox"}});
  int64_t b = add({.labels = {"inbox"}, .archived = true});
  int64_t other = add({.labels = {"sent"}});
  int64_t theirs = add({.labels = {"inbox"}, .owner = kOther});
  const std::string read = "SELECT is_read FROM message_flags WHERE message_id = ?";

  // Archived messages with the label are marked too; other labels and other users are not.
  ASSERT_TRUE(MarkAllReadInLabel(kMe, "inbox", true));
  EXPECT_EQ(value(read, {a}), "1");
  EXPECT_EQ(value(read, {b}), "1");
  EXPECT_EQ(value(read, {other}), "0");
  EXPECT_EQ(value(read, {theirs}), "0");
  ASSERT_TRUE(MarkAllReadInLabel(kMe, "inbox", false));
  EXPECT_EQ(value(read, {a}), "0");

  auto missing = MarkAllReadInLabel(kMe, "nope", true);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "label not found: nope");
  // The failed call must leave the flags as they were. They were unread beforehand because the
  // previous call reset them.
  EXPECT_EQ(value("SELECT COUNT(*) FROM message_flags WHERE is_read = TRUE", {}), "0");
}

TEST_P(Trash, SeedMessagesByMarkerAndSender) {
  // The marker and the sender address both match without regard to case. The marker must open the
  // subject, and the sender must be the mailbox owner.
  int64_t seed = add({.subject = "[e2e-auto] lower-case marker", .from = "ME@Example.TEST"});
  int64_t seed2 = add({.subject = "[E2E-AUTO]", .from = kMe});
  add({.subject = "[E2E-AUTO] from someone else", .from = "alice@example.test"});
  add({.subject = "Re: [E2E-AUTO] not at the start", .from = kMe});
  add({.subject = "[E2E-AUTO] theirs", .from = kOther, .owner = kOther});
  EXPECT_EQ(ids(GetE2ESeedMessageIDs(kMe)), (Ids{seed, seed2}));
}

TEST_P(Trash, LargeTrashEmpties) {
  // More ids than SQLite's default limit of 32,766 parameters in one statement, so binding them
  // all at once would fail there.
  constexpr int kMany = 70000;
  auto t0 = std::chrono::steady_clock::now();
  bulk(kMany, label("trash"));
  // Prints how long the setup took; no check depends on it.
  fprintf(stderr, "TIMING bulk %lld ms\n", (long long)std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now()-t0).count());
  int64_t inbox = add({.labels = {"inbox"}});
  auto removed = EmptyTrash(kMe);
  ASSERT_TRUE(removed) << removed.error().message();
  EXPECT_EQ(removed->size(), size_t(kMany));
  EXPECT_EQ(count("messages"), 1);
  // Counts the whole table: the one row left belongs to the inbox message added after the bulk
  // insert.
  EXPECT_EQ(count("message_flags"), 1);
  EXPECT_EQ(ids(GetAllMessageIDsByLabel(kMe, "all-mail")), (Ids{inbox}));
}

TEST_P(Trash, LargePurgeSucceeds) {
  constexpr int kMany = 70000;
  bulk(kMany, label("inbox"));
  auto all = GetAllMessageIDsByLabel(kMe, "inbox");
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), size_t(kMany));
  // Here the caller passes the full id list, whereas EmptyTrash finds its messages itself, so this
  // exercises the size of the argument.
  ASSERT_TRUE(PurgeMessages(kMe, *all));
  EXPECT_EQ(count("messages"), 0);
  EXPECT_EQ(count("message_labels"), 0);
}

MQ_DB_ENGINES(Trash);

}  // namespace
}  // namespace mq::mail
