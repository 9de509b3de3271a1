/*
 * Runs the spam scoring of synchronised mail against a database and checks what it leaves behind:
 * the score row, the labels and the archived flag. A test adds a message for kMe, passes it
 * through score() or rescoreSpamFromRawHeaders(), then reads the outcome back with row(), slugs()
 * and flag(). The envelope is either empty, which gives three reasons of its own, or comes from
 * FetchedMessage(), which gives none, so the reasons a test expects are the ones it caused.
 * Filters, the owner's own domain and a stored user classification are the cases that hold the
 * score at 0.
 */
#include "sync/spam_sync.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "core/json.h"
#include "core/log.h"
#include "filter_fixture.h"
#include "mail/spam.h"

namespace mq::sync {
namespace {

using test::kMe;

imap::Address Addr(std::string mailbox, std::string host, std::string name = "") {
  return imap::Address{std::move(name), std::move(mailbox), std::move(host)};
}

// An RFC 5322 date in UTC.
std::string date_text(const Time& t) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(std::chrono::time_point_cast<std::chrono::seconds>(t.utc));
  std::tm tm{};
  // UTC rather than local time, because the format below ends in a fixed +0000.
  gmtime_r(&secs, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S +0000", &tm);
  return buf;
}

// A fetched message with an envelope that fires no header test.
imap::Message FetchedMessage() {
  imap::Message m;
  m.uid = 7;
  imap::Envelope env;
  env.message_id = "<m1@sender.example>";
  // The current time, since a date far from now is itself a spam reason.
  env.date_text = date_text(system_clock()->now());
  env.to = {Addr("me", "example.test")};
  env.from = {Addr("alice", "sender.example")};
  m.envelope = env;
  return m;
}

class SpamSync : public test::FilterTest {
 protected:
  // A failed ASSERT_TRUE here leaves only this helper; the calling test goes on and then fails on
  // what it reads back.
  void score(int64_t id, const std::string& mailbox, const std::string& from, const std::string& subject,
             const imap::Message* msg) {
    auto pool = db::open_pool();
    ASSERT_TRUE(pool);
    scoreSpamDuringSync(**pool, kMe, id, mailbox, from, subject, msg);
  }
  struct Row {
    // Stays -1 when row() finds nothing, so a missing row cannot pass for a score of 0.
    int score = -1;
    bool spam = false;
    std::vector<std::string> reasons;
    bool junk = false;
  };
  Row row(int64_t id) {
    auto r = mail::GetSpamScore(kMe, id);
    EXPECT_TRUE(r && *r) << "no spam row for " << id;
    // An absent row is a separate case from a failed query; both end in the default Row after the
    // failure is recorded.
    if (!r || !*r) return {};
    Row out{(*r)->Score, (*r)->IsSpam, {}, (*r)->InJunkFolder};
    // The reasons are stored as the text of a JSON array of strings, in the order the scorer gave
    // them.
    auto list = json::parse_first((*r)->Reasons);
    EXPECT_TRUE(list && list->is_array()) << (*r)->Reasons;
    if (list && list->is_array())
      for (const auto& s : *list) out.reasons.push_back(s.get<std::string>());
    return out;
  }
};


using Reasons = std::vector<std::string>;

// At exactly 50 the message trades its inbox label for spam, yet is neither marked as spam nor
// archived.
TEST_P(SpamSync, BareEnvelopeScores50SpamLabelNotArchived) {
  const int64_t id = add({});
  imap::Message m;
  // Present but with every field empty, so the three missing headers are each reported.
  m.envelope = imap::Envelope{};
  score(id, "INBOX", "alice@sender.example", "Plain subject", &m);
  Row r = row(id);
  EXPECT_EQ(r.score, 50);
  EXPECT_FALSE(r.spam);
  EXPECT_EQ(r.reasons, (Reasons{"Missing Message-ID", "Missing Date", "Empty To header"}));
  EXPECT_EQ(slugs(id), std::set<std::string>{"spam"});
  EXPECT_FALSE(flag(id, "is_archived"));
}

TEST_P(SpamSync, CleanEnvelopeChangesNothing) {
  const int64_t id = add({});
  imap::Message m = FetchedMessage();
  score(id, "INBOX", "alice@sender.example", "Lunch", &m);
  EXPECT_EQ(row(id).score, 0);
  EXPECT_EQ(slugs(id), std::set<std::string>{"inbox"});
}

// The score is the sum of two signals, the folder and the keyword. The folder counts although Junk
// is only the last part of "INBOX.Junk".
TEST_P(SpamSync, JunkFolderIsSpamAndArchived) {
  const int64_t id = add({.labels = {"inbox"}});
  imap::Message m = FetchedMessage();
  m.flags = {"\\Seen", "$junk"};  // keywords arrive lower-cased from the client
  score(id, "INBOX.Junk", "alice@sender.example", "Lunch", &m);
  Row r = row(id);
  EXPECT_EQ(r.score, 105);
  EXPECT_TRUE(r.spam);
  EXPECT_TRUE(r.junk);
  EXPECT_EQ(r.reasons, (Reasons{"In Junk/Spam IMAP folder", "$Junk IMAP flag set"}));
  EXPECT_EQ(slugs(id), std::set<std::string>{"spam"});
  EXPECT_TRUE(flag(id, "is_archived"));
}

TEST_P(SpamSync, EnvelopeDateAndReplyToReachTheScorer) {
  const int64_t id = add({});
  imap::Message m = FetchedMessage();
  // If this short form could not be parsed, the reason about a date far from now would not appear.
  m.envelope->date_text = "2 Jan 2001 10:00 +0100";  // no weekday, no seconds
  m.envelope->reply_to = {Addr("x", "other.test")};
  score(id, "INBOX", "alice@sender.example", "", &m);
  Row r = row(id);
  ASSERT_EQ(r.reasons.size(), 2u);
  EXPECT_EQ(r.reasons[0], "From/Reply-To domain mismatch: sender.example vs other.test");
  // Only the start of the reason is compared; the text after the colon is printed if the check
  // fails.
  EXPECT_TRUE(r.reasons[1].starts_with("Date header far from current: ")) << r.reasons[1];
}

// An address is exempt through a "from equals" condition, compared without regard to case, or
// through a filter named "Allow: " plus its domain. The third filter shows that its name and its
// malformed actions do not matter. The last case shows that the whole address must match, not just
// its beginning.
TEST_P(SpamSync, AllowedSendersAreExemptEvenInJunk) {
  add_filter("Allowed Senders", R"([{"field":"from","operator":"equals","value":"Friend@Pals.Example"}])",
             R"([{"type":"label","value":"inbox"}])");
  add_filter("Allow: trusted.example", "[]", "[]");
  add_filter("Allow: off.example", "[]", "[]", false);
  add_filter("Also from equals", R"([{"field":"from","operator":"equals","value":"third@x.example"}])",
             R"({"not":"a list"})");
  struct {
    const char* sender;
    bool allowed;
  } cases[] = {{"friend@pals.example", true},  {"someone@trusted.example", true}, {"third@x.example", true},
               {"x@off.example", false},        {"friend@pals.example.evil", false}};
  for (const auto& c : cases) EXPECT_EQ(senderAllowedByFilter(kMe, c.sender), c.allowed) << c.sender;

  const int64_t id = add({.labels = {"inbox"}});
  imap::Message m = FetchedMessage();
  m.flags = {"$Junk"};
  // Folder and keyword would give 105 for another sender, as in JunkFolderIsSpamAndArchived; here
  // neither leaves a trace, and even the junk mark stays off.
  score(id, "Junk", "FRIEND@pals.example", "", &m);
  Row r = row(id);
  EXPECT_EQ(r.score, 0);
  EXPECT_FALSE(r.spam);
  EXPECT_FALSE(r.junk);
  EXPECT_EQ(r.reasons, Reasons{kAllowFilterReason});
  EXPECT_EQ(slugs(id), std::set<std::string>{"inbox"});

  // Rescoring after the body fetch leaves the allow row alone.
  rescoreSpamFromRawHeaders(kMe, id, "Junk", "friend@pals.example", "", "X-Spam-Flag: YES\r\n\r\n");
  EXPECT_EQ(row(id).reasons, Reasons{kAllowFilterReason});
}

// With nothing after the prefix the filter matches every sender, but only for the owner who has
// it.
TEST_P(SpamSync, AllowByBareNamePrefixAllowsEverybody) {
  add_filter("Allow: ", "[]", "[]");
  EXPECT_TRUE(senderAllowedByFilter(kMe, "anyone@anywhere.example"));
  EXPECT_FALSE(senderAllowedByFilter(test::kOther, "anyone@anywhere.example"));
}

TEST_P(SpamSync, OwnDomainIsExemptWithoutLabelChanges) {
  const int64_t id = add({});
  imap::Message m;
  m.envelope = imap::Envelope{};
  // Junk folder, empty envelope and loud subject together still give 0, and the domain matches
  // despite its capitals.
  score(id, "Junk", "colleague@EXAMPLE.test", "WIN!!!", &m);
  Row r = row(id);
  EXPECT_EQ(r.score, 0);
  EXPECT_EQ(r.reasons, Reasons{"Own domain \u2014 exempt from spam scoring"});
  EXPECT_EQ(slugs(id), std::set<std::string>{"inbox"});
  // An address with two @ signs or none has no domain, so it yields an empty string.
  EXPECT_EQ(ownDomain("a@b@c"), "");
  EXPECT_EQ(ownDomain("nobody"), "");
  EXPECT_EQ(ownDomain("me@example.test"), "example.test");
}

TEST_P(SpamSync, RescoreFromRawHeaders) {
  const int64_t id = add({});
  imap::Message m = FetchedMessage();
  score(id, "INBOX", "alice@sender.example", "", &m);
  // The baseline: the 130 below then comes from the raw headers alone.
  ASSERT_EQ(row(id).score, 0);
  // Message-ID, Date and To are supplied so that their absence adds no reasons. The dkim result
  // sits on a folded continuation line, which has to be joined to its header to be found.
  rescoreSpamFromRawHeaders(kMe, id, "INBOX", "alice@sender.example", "Deal",
                            "Message-ID: <m1@sender.example>\r\nDate: " + date_text(system_clock()->now()) +
                                "\r\nTo: me@example.test\r\nX-Spam-Flag: YES\r\nAuthentication-Results: mx;\r\n "
                                "dkim=fail\r\n\r\n");
  Row r = row(id);
  EXPECT_EQ(r.score, 130);
  EXPECT_TRUE(r.spam);
  EXPECT_EQ(r.reasons, (Reasons{"X-Spam-Flag: YES", "DKIM: fail"}));
  EXPECT_EQ(slugs(id), std::set<std::string>{"spam"});
  EXPECT_TRUE(flag(id, "is_archived"));
}

TEST_P(SpamSync, NoRescoreAfterUserClassification) {
  const int64_t ham = add({});
  // Nothing scores this message later, so the row read at the end comes from this setup.
  ASSERT_TRUE(mail::ResetSpamScore(kMe, ham));
  ASSERT_TRUE(mail::AddSpamLearning(kMe, ham, "ham", "user"));
  const int64_t heuristic = add({});
  ASSERT_TRUE(mail::AddSpamLearning(kMe, heuristic, "ham", "heuristic"));
  for (int64_t id : {ham, heuristic})
    rescoreSpamFromRawHeaders(kMe, id, "INBOX", "alice@sender.example", "", "X-Spam-Flag: YES\n\n");
  EXPECT_EQ(row(ham).score, 0);
  EXPECT_EQ(slugs(ham), std::set<std::string>{"inbox"});
  // A lower bound, because this header block also lacks Message-ID, Date and To, which can add to
  // the score.
  EXPECT_GE(row(heuristic).score, 100);  // only the user's own word stops a rescoring
}

TEST_P(SpamSync, RescoreWaitsForTheMessageLock) {
  const int64_t id = add({});
  // Taken before the thread starts; otherwise the rescoring could finish before the classification
  // is stored.
  auto guard = LockMessage(kMe, id);
  ASSERT_TRUE(guard);
  std::thread rescore([&] {
    rescoreSpamFromRawHeaders(kMe, id, "INBOX", "alice@sender.example", "", "X-Spam-Flag: YES\n\n");
  });
  // The user's classification is stored while the lock is held; the
  // rescoring that waited must then see it.
  ASSERT_TRUE(mail::AddSpamLearning(kMe, id, "ham", "user"));
  ASSERT_TRUE(mail::ResetSpamScore(kMe, id));
  // Must come before join(), as the thread cannot end while it waits for this lock.
  guard->release();
  rescore.join();
  EXPECT_EQ(row(id).score, 0);
  EXPECT_EQ(slugs(id), std::set<std::string>{"inbox"});
}

// Without its table the score cannot be stored. That error is only logged, and the labels and
// archiving are still applied.
TEST_P(SpamSync, StorageErrorStillMovesTheMessage) {
  const int64_t id = add({});
  ASSERT_TRUE(pool().exec("DROP TABLE spam_scores"));
  imap::Message m;
  m.envelope = imap::Envelope{};
  // Created before scoring so that it catches the line logged there.
  log::Capture logs;
  score(id, "Spam", "alice@sender.example", "", &m);
  EXPECT_TRUE(logs.contains("[sync] " + kMe + ": upsertSpamScore error: ")) << logs.text();
  EXPECT_EQ(slugs(id), std::set<std::string>{"spam"});
  EXPECT_TRUE(flag(id, "is_archived"));
}

// The label changes from a score of 50, while archiving follows the spam verdict: 50 without it
// stays unarchived, and 10 with it is both relabelled and archived.
TEST_P(SpamSync, OutcomeThresholds) {
  struct {
    int score;
    bool spam;
    std::set<std::string> labels;
    bool archived;
  } cases[] = {{49, false, {"inbox"}, false}, {50, false, {"spam"}, false}, {80, true, {"spam"}, true},
               {10, true, {"spam"}, true}};
  for (const auto& c : cases) {
    const int64_t id = add({});
    applySpamOutcome(kMe, id, c.score, c.spam);
    EXPECT_EQ(slugs(id), c.labels) << c.score;
    EXPECT_EQ(flag(id, "is_archived"), c.archived) << c.score;
  }
}

MQ_DB_ENGINES(SpamSync);

}  // namespace
}  // namespace mq::sync
