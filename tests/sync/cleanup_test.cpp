/*
 * Checks that cleanupInboxLabels brings a message's inbox label and archived flag into line with
 * its mailbox mappings. One test stores a table of messages with labels, mappings and flags, runs
 * the repair once for their owner and compares each message with its row; a text dump of labels
 * and flags then shows that a second run changes nothing. The other test covers an owner without
 * an inbox label. Mappings have to be written before the repair runs, since they are its input.
 */
#include "sync/cleanup.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mail/store.h"
#include "mail/mail_fixture.h"

namespace mq::sync {
namespace {

using test::kMe;
using test::kOther;
using test::Msg;

class InboxRepair : public test::MailTest {
 protected:
  // Every label link and flag of the database, in a stable order.
  std::string state() {
    std::string out;
    auto labels = pool().query(
        "SELECT ml.message_id, l.slug FROM message_labels ml JOIN labels l ON l.id = ml.label_id "
        "ORDER BY ml.message_id, l.slug");
    EXPECT_TRUE(labels);
    for (const auto& r : *labels) out += r.text(0) + ":" + r.text(1) + " ";
    auto flags = pool().query("SELECT message_id, is_archived FROM message_flags ORDER BY message_id");
    EXPECT_TRUE(flags);
    for (const auto& r : *flags) out += r.text(0) + "=" + r.text(1) + " ";
    return out;
  }
};

TEST_P(InboxRepair, BringsInboxLabelAndArchiveInLineWithMappings) {
  const std::string toMe = R"([{"name":"Me","address":"me@example.test"}])";
  const std::string toYou = R"([{"name":"You","address":"you@example.test"}])";
  struct Case {
    const char* what;
    std::vector<std::string> labels;
    std::vector<std::string> current;   // current mappings
    std::vector<std::string> demoted;   // mappings no longer current
    std::string to;
    // Without a flags row a message reads as not archived, yet the repair gives it no inbox label.
    // With archived set, a current INBOX mapping does not bring the label back either.
    bool flags_row, archived;
    bool want_inbox, want_archived;
  };
  // Spam and trash differ: a spam label costs the message its inbox label, while a trash label
  // lets an existing one stay but keeps a missing one from being added. INBOX together with
  // Archive also leaves the label as it was.
  const std::vector<Case> cases = {
      {"only in INBOX, label missing", {}, {"INBOX"}, {}, toYou, true, false, true, false},
      {"in INBOX with label", {"inbox"}, {"INBOX"}, {}, toYou, true, false, true, false},
      {"moved out of INBOX", {"inbox"}, {"Work"}, {"INBOX"}, toYou, true, false, false, false},
      {"no mapping at all", {"inbox"}, {}, {}, toYou, true, false, false, false},
      {"sent to myself, only in Sent", {"inbox"}, {"Sent"}, {}, toMe, true, false, true, false},
      {"sent to myself, only in Sent Items", {"inbox"}, {"Sent Items"}, {}, toMe, true, false, false, false},
      {"sent to someone else", {"inbox"}, {"Sent"}, {}, toYou, true, false, false, false},
      {"INBOX and Archive with label", {"inbox"}, {"INBOX", "Archive"}, {}, toYou, true, false, true, false},
      {"INBOX and Archive without label", {}, {"INBOX", "Archive"}, {}, toYou, true, false, false, false},
      {"INBOX with spam label", {"inbox", "spam"}, {"INBOX"}, {}, toYou, true, false, false, false},
      {"INBOX with trash label", {"inbox", "trash"}, {"INBOX"}, {}, toYou, true, false, true, false},
      {"INBOX with trash label, no inbox", {"trash"}, {"INBOX"}, {}, toYou, true, false, false, false},
      {"only in Archive", {"inbox"}, {"Archive"}, {}, toYou, true, false, false, true},
      {"Archive and demoted INBOX", {}, {"Archive"}, {"INBOX"}, toYou, true, false, false, true},
      {"INBOX but archived", {}, {"INBOX"}, {}, toYou, true, true, false, true},
      {"INBOX without flags row", {}, {"INBOX"}, {}, toYou, false, false, false, false},
  };
  std::vector<int64_t> ids;
  for (const auto& c : cases) {
    Msg m;
    m.subject = c.what;
    m.labels = c.labels;
    m.to = c.to;
    m.flags = c.flags_row;
    m.archived = c.archived;
    int64_t id = add(m);
    // Demotion is given owner, mailbox and UID but no message id, and UIDs restart at 1 for each
    // message. Inserting the current mappings first keeps them apart: in "moved out of INBOX" Work
    // takes 1 and the demoted INBOX takes 2, while the current INBOX mappings of other rows hold
    // 1.
    int64_t uid = 1;
    for (const auto& box : c.current) ASSERT_TRUE(mail::InsertMessageMailbox(kMe, id, box, uid++));
    for (const auto& box : c.demoted) {
      ASSERT_TRUE(mail::InsertMessageMailbox(kMe, id, box, uid));
      ASSERT_TRUE(mail::DemoteMailboxMappings(kMe, box, {uid++}));
    }
    ids.push_back(id);
  }
  // Another owner's message in the same shape is not touched.
  int64_t theirs = add(Msg{.labels = {}, .owner = kOther});
  // Like the first table row, this message would gain the label if the repair reached it.
  ASSERT_TRUE(mail::InsertMessageMailbox(kOther, theirs, "INBOX", 1));

  cleanupInboxLabels(kMe);
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    auto inbox = mail::HasLabel(kMe, ids[i], "inbox");
    ASSERT_TRUE(inbox);
    EXPECT_EQ(*inbox, c.want_inbox) << c.what;
    auto archived = mail::IsMessageArchived(kMe, ids[i]);
    ASSERT_TRUE(archived);
    EXPECT_EQ(*archived, c.want_archived) << c.what;
  }
  EXPECT_FALSE(*mail::HasLabel(kOther, theirs, "inbox"));

  const std::string once = state();
  cleanupInboxLabels(kMe);
  EXPECT_EQ(state(), once) << "a second repair changed something";
}

// The message lies in Archive alone, which in the table above ends as archived. Here the flag
// stays clear because the owner has no inbox label.
TEST_P(InboxRepair, OwnerWithoutInboxLabelIsLeftAlone) {
  ASSERT_TRUE(add_user("bare@example.test"));
  ASSERT_TRUE(pool().exec("INSERT INTO labels (email, name, slug) VALUES (?, 'Archive', 'archive')",
                          {std::string("bare@example.test")}));
  auto id = mail::InsertMessage("bare@example.test", "<m@x>", "<m@x>", "", "s", "a@x", "", "[]", "[]", "",
                                std::nullopt, 1, std::nullopt);
  ASSERT_TRUE(id);
  ASSERT_TRUE(mail::InsertMessageFlags("bare@example.test", *id, false, false, false, false, false));
  ASSERT_TRUE(mail::InsertMessageMailbox("bare@example.test", *id, "Archive", 1));
  cleanupInboxLabels("bare@example.test");
  EXPECT_FALSE(*mail::IsMessageArchived("bare@example.test", *id));
  // -1 means that the owner has no such label; an existing one gives its row id.
  EXPECT_EQ(spamLabelIDForHeal("bare@example.test"), -1);
  EXPECT_EQ(trashLabelIDForHeal(kMe), label("trash"));
}

MQ_DB_ENGINES(InboxRepair);

}  // namespace
}  // namespace mq::sync
