/*
 * Checks how messages and what hangs on them are stored and found again: headers, flags, mailbox
 * mappings, labels and spam scores. The tests add messages through the shared mail fixture, call
 * one store function after another on them, and read the result back through the store or by
 * direct SQL. Many repeat a call as kOther on a message of kMe, because the owner is part of the
 * key: such a read finds nothing, and such a write succeeds but changes nothing. Where the engines
 * differ, as in column lengths, the test branches on is_sqlite().
 */
#include <gtest/gtest.h>

#include <algorithm>

#include <sstream>

#include "core/log.h"
#include "mail/lists.h"
#include "mail/messages.h"
#include "mail/spam.h"
#include "mail/store.h"
#include "mail_fixture.h"

namespace mq::mail {
namespace {

using test::kMe;
using test::kOther;
using test::Msg;

// The two fixtures add nothing to MailTest. They exist because GoogleTest groups and instantiates
// tests by fixture name, which keeps the spam tests a suite of their own.
class MessageStore : public test::MailTest {};
class SpamRows : public test::MailTest {};

// Callers use the number of returned lines as a count of log entries; a line that holds the text
// twice still counts once.
std::vector<std::string> lines_with(const std::string& log, std::string_view needle) {
  std::vector<std::string> out;
  std::istringstream in(log);
  for (std::string l; std::getline(in, l);)
    if (l.find(needle) != std::string::npos) out.push_back(l);
  return out;
}

// Keeps the order of the items, so the comparisons below check sorting too.
std::vector<int64_t> ids_of(const std::vector<MessageListItem>& items) {
  std::vector<int64_t> out;
  for (const auto& i : items) out.push_back(i.ID);
  return out;
}

// Empty header arguments must become NULL rather than empty strings, and a new message must be
// marked as having no body yet. The recipient list passed as "[]" stays "[]", so "no recipients"
// and "header not given" remain different values.
TEST_P(MessageStore, InsertKeepsEmptyHeadersNullAndBodiesUnfetched) {
  auto id = InsertMessage(kMe, "", "", "", "", "a@example.test", "", "[]", "", "", std::nullopt, 99, std::nullopt);
  ASSERT_TRUE(id) << id.error().message();
  auto r = pool().query_row(
      "SELECT message_id IS NULL, subject IS NULL, reply_to IS NULL, from_name IS NULL, bcc_address, "
      "body_text IS NULL, body_html IS NULL, body_fetched, to_address, cc_address IS NULL, size, date IS NULL "
      "FROM messages WHERE id = ?",
      {*id});
  ASSERT_TRUE(r) << r.error().message();
  // These indexes are the IS NULL columns of the SELECT above; 4, 7, 8 and 10 hold plain values
  // and are checked one by one below. A column added in the middle of the SELECT shifts them all.
  for (size_t i : {0, 1, 2, 3, 5, 6, 9, 11}) EXPECT_TRUE(r->boolean(i)) << "column " << i;
  EXPECT_EQ(r->text(4), "[]");
  EXPECT_FALSE(r->boolean(7));
  EXPECT_EQ(r->text(8), "[]");
  EXPECT_EQ(r->int64(10), 99);
}

// Two ways to recognise a message already stored: by Message-ID, or, for mail without one, by
// sender, subject and date. Both answer 0 when nothing matches, which is a normal result and not
// an error.
TEST_P(MessageStore, LookupsFindOneStoredMessagePerRealMessage) {
  Time date = test::minutes(5);
  int64_t with_id = add({.subject = "Report", .date = date, .from = "bob@example.test", .message_id = "<m1@x>"});
  int64_t without_id = add({.subject = "Report", .date = date, .from = "carol@example.test"});
  // Same Message-ID under another owner. Its row has its own id, so the look-up for kMe below
  // fails if the owner is not part of the condition.
  add({.subject = "Report", .date = date, .from = "bob@example.test", .message_id = "<m1@x>", .owner = kOther});

  EXPECT_EQ(GetMessageByEmailAndMessageID(kMe, "<m1@x>"), with_id);
  EXPECT_EQ(GetMessageByEmailAndMessageID(kMe, "<missing@x>"), 0);
  EXPECT_EQ(GetMessageByEmailAndMessageID("nobody@example.test", "<m1@x>"), 0);

  EXPECT_EQ(GetMessageByDedupKey(kMe, "carol@example.test", "Report", date), without_id);
  // Same sender, subject and date, but it carries a Message-ID: never merged.
  EXPECT_EQ(GetMessageByDedupKey(kMe, "bob@example.test", "Report", date), 0);
  // The date compares as a time, to the second, whatever its offset.
  EXPECT_EQ(GetMessageByDedupKey(kMe, "carol@example.test", "Report",
                                 date.with_offset(7200).add(std::chrono::milliseconds(400))),
            without_id);
  // One full second is already a different message, while the 400 milliseconds above were ignored.
  EXPECT_EQ(GetMessageByDedupKey(kMe, "carol@example.test", "Report", date.add(std::chrono::seconds(1))), 0);
  EXPECT_EQ(GetMessageByDedupKey(kMe, "carol@example.test", "Other", date), 0);
}

// Real mail carries dates before 1970 and after 2038 (broken clients, old
// archives, the epoch for a missing date); both engines keep them.
TEST_P(MessageStore, DatesOutsideTheTimestampRangeAreStoredListedAndReadBack) {
  // The parse result is dereferenced without a check, so the texts in the table must be valid RFC
  // 3339.
  auto utc = [](const char* text) { return *parse_rfc3339(text); };
  // The rows cover each combination the sort has to handle: only a Date header (moon), both dates
  // (eve, epoch, later) and only an internal date (far). "eve" lies one second before the epoch,
  // where a time stored as an unsigned or zero-means-missing number would go wrong.
  struct Case {
    const char* subject;
    std::optional<const char*> date, internal;
  } cases[] = {
      {"moon", "1969-07-20T20:17:00Z", std::nullopt},
      {"eve", "1969-12-31T23:59:59Z", "1969-12-31T12:00:00Z"},
      {"epoch", "1970-01-01T00:00:00Z", "1970-01-01T00:00:00Z"},
      {"later", "2040-01-01T00:00:00Z", "2040-02-29T12:30:00Z"},
      {"far", std::nullopt, "2099-12-31T23:59:59Z"},
  };
  std::vector<int64_t> ids;
  for (const Case& c : cases) {
    auto id = InsertMessage(kMe, "", "", "", c.subject, "dates@example.test", "", "[]", "", "",
                            c.date ? std::optional<Time>(utc(*c.date)) : std::nullopt, 10,
                            c.internal ? std::optional<Time>(utc(*c.internal)) : std::nullopt);
    ASSERT_TRUE(id) << c.subject << ": " << id.error().message();
    ASSERT_TRUE(InsertMessageFlags(kMe, *id, false, false, false, false, false));
    // The sorted list further down is asked for the inbox view, so each message needs this link to
    // appear in it.
    ASSERT_TRUE(InsertMessageLabel(kMe, *id, label("inbox")));
    ids.push_back(*id);
  }
  for (size_t i = 0; i < ids.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.subject);
    auto m = GetMessage(kMe, ids[i]);
    // The outer value says that the query worked, the inner one that a message was found.
    ASSERT_TRUE(m && *m);
    json::Value j;
    to_json(j, **m);
    // The JSON both engines answer, so their read-backs are equal.
    EXPECT_EQ(j["date"]["Valid"], c.date.has_value());
    if (c.date) {
      // The text must come back exactly as it went in, with the Z suffix, so a shift by a session
      // time zone would show up here.
      EXPECT_EQ(j["date"]["Time"], *c.date);
    }
    EXPECT_EQ(j["internal_date"]["Valid"], c.internal.has_value());
    if (c.internal) {
      EXPECT_EQ(j["internal_date"]["Time"], *c.internal);
    }
  }
  // Message time order: the internal date when set, else the Date header.
  auto page = GetMessageListSorted(kMe, "inbox", 1, 50, "asc");
  ASSERT_TRUE(page) << page.error().message();
  std::vector<std::string> order;
  for (const auto& m : page->Items) order.push_back(m.Subject);
  EXPECT_EQ(order, (std::vector<std::string>{"moon", "eve", "epoch", "later", "far"}));
  // Messages without Message-ID are found again by their pre-1970 date.
  EXPECT_EQ(GetMessageByDedupKey(kMe, "dates@example.test", "eve", utc("1969-12-31T23:59:59Z")), ids[1]);
  EXPECT_EQ(GetMessageByDedupKey(kMe, "dates@example.test", "epoch", utc("1970-01-01T00:00:00Z")), ids[2]);
}

// Hostile mail with headers longer than their MariaDB columns is stored (cut
// there, whole on SQLite) and found again by the same Message-ID.
TEST_P(MessageStore, OverlongHeadersAreStoredAndFoundAgain) {
  std::string name;
  // Each character takes two bytes in UTF-8, so the name is 2000 bytes long. That makes a cut by
  // characters visible: 255 characters are 510 bytes, and a cut by bytes would give another
  // length.
  for (int i = 0; i < 1000; ++i) name += "\xC3\x84";  // Ä: 1000 characters
  std::string message_id = "<" + std::string(690, 'm') + "@x.test>";  // 700
  std::string reply = std::string(590, 'r') + "@x.test";             // 597
  std::string from = std::string(600, 'f') + "@x.test";              // 607
  // Must exist before the inserts, since the checks below read the log lines that the cutting
  // writes.
  log::Capture cap;
  auto id = InsertMessage(kMe, message_id, message_id, reply, "long", from, name, "[]", "", reply,
                          test::minutes(1), 10, test::minutes(1));
  ASSERT_TRUE(id) << id.error().message();
  auto without_id = InsertMessage(kMe, "", "", "", "no id", from, name, "[]", "", "", test::minutes(2), 10,
                                  std::nullopt);
  ASSERT_TRUE(without_id) << without_id.error().message();

  // Reads one column of the first message. The name goes straight into the SQL text, because a
  // column can't be a bound parameter.
  auto stored = [&](const char* col) { return value(std::string("SELECT ") + col + " FROM messages WHERE id = ?", {*id}); };
  if (is_sqlite()) {
    EXPECT_EQ(stored("message_id"), message_id);
    EXPECT_EQ(stored("from_name"), name);
    EXPECT_EQ(stored("reply_to"), reply);
    // Nothing is shortened on SQLite, so no line about a cut may appear either.
    EXPECT_FALSE(cap.contains("cut to")) << cap.text();
  } else {
    // These values are plain ASCII, so 512 characters are also 512 bytes and substr gives the
    // expected text.
    EXPECT_EQ(stored("message_id"), message_id.substr(0, 512));
    EXPECT_EQ(stored("thread_id"), message_id.substr(0, 512));
    EXPECT_EQ(stored("from_name"), name.substr(0, 510));  // 255 two-byte characters
    EXPECT_EQ(stored("in_reply_to"), reply.substr(0, 512));
    EXPECT_EQ(stored("reply_to"), reply.substr(0, 512));
    EXPECT_EQ(stored("from_address"), from.substr(0, 512));
    // One line per cut value, naming its column: six for the first message,
    // sender address and name for the second.
    std::string log = cap.text();
    // The second message has none of these four headers, so each column is logged once. Starting
    // the search text at "messages." keeps reply_to from also matching the in_reply_to line.
    for (const char* col : {"message_id", "thread_id", "in_reply_to", "reply_to"})
      EXPECT_EQ(lines_with(log, std::string("[db] messages.") + col + ": ").size(), 1u) << col << "\n" << log;
    // Both messages carry the same long sender, hence two lines each for address and name.
    EXPECT_EQ(lines_with(log, "[db] messages.from_address: value of 607 characters cut to 512").size(), 2u) << log;
    EXPECT_EQ(lines_with(log, "[db] messages.from_name: value of 1000 characters cut to 255").size(), 2u) << log;
  }

  // The next sync finds both again, without logging the look-ups.
  log::Capture lookups;
  // The caller passes the full header, while MariaDB holds only its first 512 characters. The
  // look-up therefore has to shorten its key in the same way as the insert; otherwise each sync
  // would store the message again.
  EXPECT_EQ(GetMessageByEmailAndMessageID(kMe, message_id), *id);
  EXPECT_EQ(GetMessageByDedupKey(kMe, from, "no id", test::minutes(2)), *without_id);
  EXPECT_EQ(lookups.text(), "");
  // The match is for equality after the cut, not by prefix: the first 400 characters of the stored
  // id find nothing.
  EXPECT_EQ(GetMessageByEmailAndMessageID(kMe, message_id.substr(0, 400)), 0);

  // A header refresh with the long name is stored too.
  ASSERT_TRUE(UpdateMessageHeaders(kMe, *id, "new", name));
  EXPECT_EQ(stored("from_name"), is_sqlite() ? name : name.substr(0, 510));
}

// add() has already written the flags row, so a second insert breaks the unique key, and the
// caller can recognise this with is_unique_violation. Later changes go through the pull-forward
// update, which can set a flag but not clear one.
TEST_P(MessageStore, FlagsArePulledForwardNeverCleared) {
  int64_t id = add({.read = true});
  auto dup = InsertMessageFlags(kMe, id, false, false, false, false, false);
  ASSERT_FALSE(dup);
  EXPECT_TRUE(db::is_unique_violation(dup.error())) << dup.error().message();

  // Gives the six flags as a string of 0 and 1 in SELECT order. A failed query gives an empty
  // string, which no comparison below accepts.
  auto flags = [&] {
    auto r = pool().query_row(
        "SELECT is_read, is_starred, is_answered, is_forwarded, is_draft, is_archived FROM message_flags "
        "WHERE message_id = ?",
        {id});
    std::string out;
    for (size_t i = 0; r && i < 6; ++i) out += r->boolean(i) ? '1' : '0';
    return out;
  };
  EXPECT_EQ(flags(), "100000");
  ASSERT_TRUE(UpdateMessageFlagsPullForward(kMe, id, false, false, false, false));
  EXPECT_EQ(flags(), "100000");
  // Passes read 0, starred 1, answered 0, forwarded 1 over the stored 100000. The result 110100 is
  // the two combined: read survives the 0, and starred and forwarded are added.
  ASSERT_TRUE(UpdateMessageFlagsPullForward(kMe, id, false, true, false, true));
  EXPECT_EQ(flags(), "110100");
  ASSERT_TRUE(UpdateMessageFlagsPullForward(kOther, id, true, true, true, true));
  EXPECT_EQ(flags(), "110100");
}

// A mapping ties a message to a mailbox with a UID and can be current or demoted. Demoting keeps
// the row, so the message stays known in that mailbox and can be made current again.
TEST_P(MessageStore, MailboxMappingsAreDemotedAndMadeCurrent) {
  int64_t id = add({});
  ASSERT_TRUE(InsertMessageMailbox(kMe, id, "Archive", 7));
  // A second insert for the same mailbox replaces the UID, 7 by 9, instead of adding another
  // mapping.
  ASSERT_TRUE(InsertMessageMailbox(kMe, id, "Archive", 9));
  EXPECT_EQ(GetMessageMailboxes(kMe, id), (std::vector<MessageMailbox>{{"Archive", 9}}));
  EXPECT_EQ(IsMessageMailboxCurrent(kMe, id, "Archive"), true);

  // A new INBOX mapping without a UID; a demoted one comes back with its UID.
  ASSERT_TRUE(MarkMailboxMappingCurrent(kMe, id, "INBOX"));
  ASSERT_TRUE(InsertMessageMailbox(kMe, id, "Junk", 42));
  // UID 41 belongs to no mapping here; it is ignored and does not stop 42 from being demoted.
  ASSERT_TRUE(DemoteMailboxMappings(kMe, "Junk", {41, 42}));
  EXPECT_EQ(IsMessageMailboxCurrent(kMe, id, "Junk"), false);
  EXPECT_EQ(IsMessageMailboxMapped(kMe, id, "Junk"), true);
  ASSERT_TRUE(MarkMailboxMappingCurrent(kMe, id, "Junk"));
  EXPECT_EQ(IsMessageMailboxCurrent(kMe, id, "Junk"), true);

  // After this call INBOX is the only current mapping, as when a message has been moved there.
  ASSERT_TRUE(DemoteOtherMailboxMappings(kMe, id, "INBOX"));
  EXPECT_EQ(IsMessageMailboxCurrent(kMe, id, "INBOX"), true);
  EXPECT_EQ(IsMessageMailboxCurrent(kMe, id, "Archive"), false);
  EXPECT_EQ(IsMessageMailboxCurrent(kMe, id, "Junk"), false);

  auto maps = GetMessageMailboxes(kMe, id);
  ASSERT_TRUE(maps);
  // The list is sorted here because the test does not rely on the order in which mappings are
  // returned. It includes the demoted ones, and INBOX shows UID 0 because it was mapped without
  // one.
  std::sort(maps->begin(), maps->end(), [](auto& a, auto& b) { return a.Mailbox < b.Mailbox; });
  EXPECT_EQ(*maps, (std::vector<MessageMailbox>{{"Archive", 9}, {"INBOX", 0}, {"Junk", 42}}));

  // An empty UID list changes nothing; other owners see nothing.
  ASSERT_TRUE(DemoteMailboxMappings(kMe, "INBOX", {}));
  EXPECT_EQ(IsMessageMailboxCurrent(kMe, id, "INBOX"), true);
  EXPECT_EQ(IsMessageMailboxMapped(kOther, id, "INBOX"), false);
  // The Junk mapping is demoted at this point, so the count covers mappings that are not current
  // as well.
  EXPECT_EQ(GetMessageMailboxCount(kMe, "Junk"), 1);
  EXPECT_EQ(GetMessageMailboxCount(kMe, "Sent"), 0);
  EXPECT_EQ(GetMessageMailboxCount(kOther, "Junk"), 0);
}

TEST_P(MessageStore, DemotionTakesMoreUidsThanOneStatementMayBind) {
  // 70,000 UIDs: above MariaDB's 65,535 parameters and SQLite's 32,766.
  int64_t first = add({});
  int64_t last = add({.message_id = "<last@example.test>"});
  ASSERT_TRUE(InsertMessageMailbox(kMe, first, "Archive", 1));
  ASSERT_TRUE(InsertMessageMailbox(kMe, last, "Archive", 70000));
  // The list runs from 70000 down to 1, so the two mapped messages sit at its very ends. If the
  // list is split into several statements, both the first and the last part have to be carried out
  // for the test to pass.
  std::vector<int64_t> uids;
  for (int64_t u = 70000; u >= 1; --u) uids.push_back(u);
  ASSERT_TRUE(DemoteMailboxMappings(kMe, "Archive", uids));
  EXPECT_EQ(IsMessageMailboxCurrent(kMe, first, "Archive"), false);
  EXPECT_EQ(IsMessageMailboxCurrent(kMe, last, "Archive"), false);
}

TEST_P(MessageStore, ArchivedStateAndLabelLinks) {
  int64_t id = add({.labels = {"inbox"}});
  // This message has no flags row, which must read as "not archived" and not as an error.
  int64_t no_flags = add({.flags = false});
  EXPECT_EQ(IsMessageArchived(kMe, no_flags), false);
  EXPECT_EQ(IsMessageArchived(kMe, id), false);
  ASSERT_TRUE(SetMessageArchived(kMe, id, true));
  EXPECT_EQ(IsMessageArchived(kMe, id), true);
  // The call for the other owner reports success, yet the message must stay archived.
  ASSERT_TRUE(SetMessageArchived(kOther, id, false));
  EXPECT_EQ(IsMessageArchived(kMe, id), true);

  int64_t spam = label("spam");
  ASSERT_TRUE(InsertMessageLabel(kMe, id, spam));
  ASSERT_TRUE(InsertMessageLabel(kMe, id, spam));  // an existing link is no error
  // The first message accounts for two of these links, inbox and spam. A second row for the
  // repeated spam link would make the count four.
  EXPECT_EQ(count("message_labels"), 3);
  EXPECT_EQ(HasLabel(kMe, id, "spam"), true);
  EXPECT_EQ(HasLabel(kMe, id, "trash"), false);
  EXPECT_EQ(HasLabel(kOther, id, "spam"), false);
  // HasLabel takes the slug, HasMessageLabel the numeric label id; both must agree on the same
  // link.
  EXPECT_EQ(HasMessageLabel(kMe, id, spam), true);
  ASSERT_TRUE(RemoveMessageLabel(kMe, id, spam));
  EXPECT_EQ(HasMessageLabel(kMe, id, spam), false);
  // Removing one label must leave the others on the message.
  EXPECT_EQ(HasLabel(kMe, id, "inbox"), true);
  ASSERT_TRUE(RemoveAllMessageLabels(kOther, id));
  EXPECT_EQ(HasLabel(kMe, id, "inbox"), true);
  ASSERT_TRUE(RemoveAllMessageLabels(kMe, id));
  EXPECT_EQ(HasLabel(kMe, id, "inbox"), false);
}

TEST_P(MessageStore, HeadersAreRefreshed) {
  int64_t id = add({.subject = "old"});
  ASSERT_TRUE(UpdateMessageHeaders(kMe, id, "new subject", "New Name"));
  // Succeeds without touching the row, as the subject read below is still the one set by kMe.
  ASSERT_TRUE(UpdateMessageHeaders(kOther, id, "hijack", "x"));
  EXPECT_EQ(value("SELECT subject FROM messages WHERE id = ?", {id}), "new subject");
  EXPECT_EQ(value("SELECT from_name FROM messages WHERE id = ?", {id}), "New Name");
}

TEST_P(MessageStore, FolderLabelsAreMadeOnceUnderTheirParent) {
  ASSERT_TRUE(EnsureMailboxLabel(kMe, "Projects", "projects", ""));
  ASSERT_TRUE(EnsureMailboxLabel(kMe, "Projects/Alpha", "projects-alpha", "projects"));
  // A parent slug that does not exist is no error: the label is made, only without a parent.
  ASSERT_TRUE(EnsureMailboxLabel(kMe, "Orphan", "orphan", "no-such-parent"));
  int64_t projects = label("projects");
  EXPECT_EQ(value("SELECT CAST(parent_id AS CHAR) FROM labels WHERE email = ? AND slug = 'projects-alpha'", {kMe}),
            std::to_string(projects));
  // A NULL parent reads as an empty string here.
  EXPECT_EQ(value("SELECT parent_id FROM labels WHERE email = ? AND slug = 'orphan'", {kMe}), "");
  EXPECT_EQ(value("SELECT color FROM labels WHERE email = ? AND slug = 'projects'", {kMe}), "#6366f1");
  EXPECT_EQ(value("SELECT sort_order FROM labels WHERE email = ? AND slug = 'projects'", {kMe}), "100");
  EXPECT_EQ(value("SELECT is_system FROM labels WHERE email = ? AND slug = 'projects'", {kMe}), "0");

  // An existing slug keeps its name and colour; a user's label of another
  // name keeps its place; one of the folder's name gets its parent.
  ASSERT_TRUE(EnsureMailboxLabel(kMe, "Renamed", "projects", ""));
  EXPECT_EQ(value("SELECT name FROM labels WHERE email = ? AND slug = 'projects'", {kMe}), "Projects");
  add_label("My Beta", "projects-beta");
  add_label("Projects/Gamma", "projects-gamma");
  ASSERT_TRUE(EnsureMailboxLabel(kMe, "Projects/Beta", "projects-beta", "projects"));
  ASSERT_TRUE(EnsureMailboxLabel(kMe, "Projects/Gamma", "projects-gamma", "projects"));
  EXPECT_EQ(value("SELECT parent_id FROM labels WHERE email = ? AND slug = 'projects-beta'", {kMe}), "");
  EXPECT_EQ(value("SELECT CAST(parent_id AS CHAR) FROM labels WHERE email = ? AND slug = 'projects-gamma'", {kMe}),
            std::to_string(projects));
  // A folder whose slug is its parent's never becomes its own parent.
  ASSERT_TRUE(EnsureMailboxLabel(kMe, "Projects", "projects", "projects"));
  EXPECT_EQ(value("SELECT parent_id FROM labels WHERE email = ? AND slug = 'projects'", {kMe}), "");
  // None of the labels made above for kMe may be counted for the other owner.
  EXPECT_EQ(value("SELECT COUNT(*) FROM labels WHERE email = ?", {kOther}), "7");
}

// Each message differs from a plain inbox message in one or two points, so each view has something
// to leave out. Results come newest first, and the id given as the starting point is itself
// excluded.
TEST_P(MessageStore, NewMessagesSinceFollowTheView) {
  int64_t a = add({.labels = {"inbox"}});
  // Archived and starred at once: it must be missing from inbox and from starred, but still appear
  // in all-mail.
  int64_t archived = add({.labels = {"inbox"}, .starred = true, .archived = true});
  int64_t starred = add({.labels = {"sent"}, .starred = true});
  // Without a flags row a message is in none of the views, not even all-mail.
  int64_t no_flags = add({.labels = {"inbox"}, .flags = false});
  int64_t b = add({.labels = {"inbox"}});
  add({.labels = {"inbox"}, .owner = kOther});
  // The score is 40 with the spam mark set, so the two are stored independently. The message keeps
  // its place in inbox, because that view goes by label and not by spam mark.
  ASSERT_TRUE(UpsertSpamScore(kMe, b, 40, true, std::vector<std::string>{"x"}, false));

  auto inbox = GetNewMessagesSince(kMe, "inbox", 0, 50);
  ASSERT_TRUE(inbox) << inbox.error().message();
  EXPECT_EQ(ids_of(*inbox), (std::vector<int64_t>{b, a}));
  ASSERT_EQ(inbox->front().Labels.size(), 1u);
  EXPECT_EQ(inbox->front().Labels[0].Slug, "inbox");
  EXPECT_EQ(inbox->front().SpamScore, 40);
  EXPECT_TRUE(inbox->front().IsSpam);
  // A message without a score row has no score at all, which is different from a score of 0.
  EXPECT_FALSE(inbox->back().SpamScore.has_value());

  EXPECT_EQ(ids_of(*GetNewMessagesSince(kMe, "inbox", a, 50)), (std::vector<int64_t>{b}));
  EXPECT_EQ(ids_of(*GetNewMessagesSince(kMe, "all-mail", 0, 50)), (std::vector<int64_t>{b, starred, archived, a}));
  // The limit keeps the newest messages: of b, starred, archived and a, the first two remain.
  EXPECT_EQ(ids_of(*GetNewMessagesSince(kMe, "all-mail", 0, 2)), (std::vector<int64_t>{b, starred}));
  EXPECT_EQ(ids_of(*GetNewMessagesSince(kMe, "starred", 0, 50)), (std::vector<int64_t>{starred}));
  EXPECT_EQ(ids_of(*GetNewMessagesSince(kMe, "sent", 0, 50)), (std::vector<int64_t>{starred}));
  (void)no_flags;

  // An unknown slug is an error that names it, not an empty list, so a mistyped view can be told
  // from a view without new mail.
  auto missing = GetNewMessagesSince(kMe, "nope", 0, 50);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "label not found: nope");
}

// Covers the three starting points of a user report, a score above 100, one below and none, and
// then what a later classification does to an earlier one.
TEST_P(SpamRows, UserReportsNeverLowerAScoreAndClassificationsReplace) {
  int64_t high = add({}), low = add({}), fresh = add({}), reset = add({});
  ASSERT_TRUE(UpsertSpamScore(kMe, high, 250, false, std::vector<std::string>{"a"}, false));
  ASSERT_TRUE(UpsertSpamScore(kMe, low, 30, false, std::nullopt, true));
  // Reasons given as nullopt are stored as the JSON text null, whereas a reset below stores an
  // empty array.
  EXPECT_EQ(GetSpamScore(kMe, low).value()->Reasons, "null");
  for (int64_t id : {high, low, fresh}) ASSERT_TRUE(MarkSpamScore(kMe, id));

  // A report lifts the score to at least 100: 250 stays 250, 30 becomes 100, and a missing row is
  // created with 100. An existing row keeps its junk folder mark, so high stays false, while the
  // new row gets true. The old reasons are replaced in each case.
  struct Want { int64_t id; int score; bool junk; };
  for (const Want& w : {Want{high, 250, false}, Want{low, 100, true}, Want{fresh, 100, true}}) {
    auto s = GetSpamScore(kMe, w.id);
    ASSERT_TRUE(s && *s) << w.id;
    EXPECT_EQ((*s)->Score, w.score) << w.id;
    EXPECT_TRUE((*s)->IsSpam);
    EXPECT_EQ((*s)->InJunkFolder, w.junk) << w.id;
    EXPECT_EQ((*s)->Reasons, R"(["User reported as spam"])");
  }

  // There was no score for this message, so the reset has to create the row and not just update
  // one.
  ASSERT_TRUE(ResetSpamScore(kMe, reset));
  auto r = GetSpamScoreRow(kMe, reset);
  ASSERT_TRUE(r && *r);
  EXPECT_EQ((*r)->Score, 0);
  EXPECT_EQ((*r)->Reasons, "[]");
  EXPECT_FALSE((*r)->IsSpam);
  // No row for this owner is a successful result holding nothing, not an error.
  EXPECT_EQ(GetSpamScore(kOther, reset).value(), std::nullopt);

  // A decision by the filter is recorded but does not count as the user's own. The user's ham then
  // overwrites it, so one row remains for the message.
  ASSERT_TRUE(AddSpamLearning(kMe, reset, "spam", "filter"));
  EXPECT_EQ(HasUserClassification(kMe, reset), false);
  ASSERT_TRUE(AddSpamLearning(kMe, reset, "ham", "user"));
  EXPECT_EQ(HasUserClassification(kMe, reset), true);
  EXPECT_EQ(count("spam_learning"), 1);
  EXPECT_EQ(value("SELECT classification FROM spam_learning WHERE message_id = ?", {reset}), "ham");
}

TEST_P(SpamRows, UpsertReplacesEverythingAndRenewsTheTime) {
  int64_t id = add({});
  ASSERT_TRUE(UpsertSpamScore(kMe, id, 10, false, std::vector<std::string>{}, false));
  // Moves the time far back. The two upserts run so close together that a computed_at left over
  // from the first could otherwise pass for a new one.
  ASSERT_TRUE(pool().exec("UPDATE spam_scores SET computed_at = ? WHERE message_id = ?",
                          {Time::from_unix(1577836800), id}));  // 2020-01-01
  ASSERT_TRUE(UpsertSpamScore(kMe, id, 77, true, std::vector<std::string>{"Bad \"link\"", "<b>"}, true));
  auto s = GetSpamScore(kMe, id);
  ASSERT_TRUE(s && *s);
  EXPECT_EQ((*s)->Score, 77);
  EXPECT_TRUE((*s)->IsSpam);
  EXPECT_TRUE((*s)->InJunkFolder);
  // The reasons are parsed before comparing, because quotes and angle brackets can be escaped in
  // more than one valid way.
  auto reasons = json::parse_first((*s)->Reasons);
  ASSERT_TRUE(reasons);
  EXPECT_EQ(*reasons, json::Value::array({"Bad \"link\"", "<b>"}));
  auto at = pool().query_row("SELECT computed_at FROM spam_scores WHERE message_id = ?", {id});
  ASSERT_TRUE(at);
  // The limit lies in November 2023, well after the 2020 time set above, so only a renewed stamp
  // passes. A NULL falls back to the zero time and fails as well.
  EXPECT_GT(at->time(0).value_or(Time{}).unix_seconds(), 1700000000);
  EXPECT_EQ(count("spam_scores"), 1);
}

// Messages without a score are left out of the map instead of appearing with 0, so callers have to
// look for a missing key. An empty id list gives an empty map and no error.
TEST_P(SpamRows, BatchReadReturnsOnlyMessagesWithARow) {
  int64_t a = add({}), b = add({}), c = add({});
  ASSERT_TRUE(UpsertSpamScore(kMe, b, 5, false, std::vector<std::string>{}, false));
  auto m = BatchGetSpamScores(kMe, {a, b, c});
  ASSERT_TRUE(m) << m.error().message();
  ASSERT_EQ(m->size(), 1u);
  EXPECT_EQ(m->at(b).Score, 5);
  EXPECT_TRUE(BatchGetSpamScores(kMe, {}).value().empty());
  EXPECT_TRUE(BatchGetSpamScores(kOther, {a, b, c}).value().empty());
}

// Each TEST_P suite needs its own instantiation, hence one line per fixture; a new fixture in this
// namespace needs one too.
MQ_DB_ENGINES(MessageStore);
MQ_DB_ENGINES(SpamRows);

}  // namespace
}  // namespace mq::mail
