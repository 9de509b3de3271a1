// Filters and spam scoring during a sign-in synchronisation against the real
// Dovecot of the test services, on both engines. Shares the synchronisation
// tests' account (MQ_TEST_IMAP_SYNC_USER) and their CTest lock.
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <set>

#include "auth/signin_fixture.h"
#include "core/json.h"
#include "db/db.h"
#include "sync/hooks.h"
#include "sync/spam_sync.h"
#include "sync/sync.h"

namespace mq::sync {
namespace {

// The offset is written as a literal +0000, which holds because gmtime_r breaks the time down in
// UTC.
std::string now_text() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S +0000", &tm);
  return buf;
}

// A message with every header the envelope tests look at.
std::string full_mail(const std::string& from, const std::string& subject, const std::string& id) {
  return "From: " + from + "\r\nTo: syncer@example.test\r\nSubject: " + subject + "\r\nDate: " + now_text() +
         "\r\nMessage-ID: <" + id + ">\r\n\r\nbody\r\n";
}

// Signs in through the test server so that the synchronisation runs with the filter and spam hooks
// installed, then reads the results straight from the database. Messages are looked up by subject,
// so each subject a test appends has to be unique.
class FilterSpamSyncTest : public auth::test::SignInServer {
 protected:
  void SetUp() override {
    SignInServer::SetUp();
    // A fatal failure in the base SetUp returns from that function alone, so it has to be tested
    // for here before the rest runs.
    if (HasFatalFailure()) return;
    auto account = test::fresh_mail_account("MQ_TEST_IMAP_SYNC_USER", "MQ_TEST_IMAP_SYNC_PASS");
    ASSERT_TRUE(account);
    user = account->user;
    pass = account->password;
    // Hooks have to be in place before a test signs in, as the sign-in is what sets off the
    // synchronisation.
    InstallFilterSpamHooks();
    InstallAuthHooks();
  }
  void TearDown() override {
    // The ingest hooks are not tied to the fixture object, so they are taken out before the next
    // test.
    SetIngestHooks(nullptr);
    SignInServer::TearDown();
  }

  void append(imap::Client& c, const std::string& box, const std::string& text, std::vector<std::string> flags = {}) {
    auto s = c.append(box, text, flags, std::nullopt);
    ASSERT_TRUE(s) << box << ": " << s.error().message();
  }

  // The stored message with that subject.
  int64_t id_of(const std::string& subject) {
    auto r = pool().query_row("SELECT id FROM messages WHERE email = ? AND subject = ?", {user, subject});
    EXPECT_TRUE(r) << subject;
    return r ? r->int64(0) : 0;
  }
  std::set<std::string> slugs(int64_t id) {
    std::set<std::string> out;
    auto rows = pool().query(
        "SELECT l.slug FROM message_labels ml JOIN labels l ON l.id = ml.label_id WHERE ml.message_id = ?", {id});
    EXPECT_TRUE(rows);
    if (rows)
      for (const auto& r : *rows) out.insert(r.text(0));
    return out;
  }
  // The column name goes into the SQL text because a placeholder can stand only for a value. A
  // missing flags row reads as false.
  bool flag(int64_t id, const char* column) {
    auto r = pool().query_row(std::string("SELECT ") + column + " FROM message_flags WHERE message_id = ?", {id});
    return r && r->int64(0) != 0;
  }
  struct Score {
    // Starts at -1 so that a missing score row cannot pass for the 0 of an exempt sender.
    int64_t score = -1;
    bool spam = false, junk = false;
    std::vector<std::string> reasons;
  };
  Score score(int64_t id) {
    Score s;
    auto r = pool().query_row("SELECT score, is_spam, in_junk_folder, reasons FROM spam_scores WHERE message_id = ?",
                              {id});
    EXPECT_TRUE(r) << "no score for " << id;
    if (!r) return s;
    s.score = r->int64(0);
    s.spam = r->int64(1) != 0;
    s.junk = r->int64(2) != 0;
    auto list = json::parse_first(r->text(3));
    if (list && list->is_array())
      for (const auto& x : *list) s.reasons.push_back(x.get<std::string>());
    return s;
  }

  std::string user, pass;
};

// The mailbox is filled and the account given its filters before the first sign-in, so that one
// synchronisation meets both. The messages then stand for different outcomes: labelled, archived
// by a filter, suspicious envelope, junk, or exempt.
TEST_P(FilterSpamSyncTest, SignInSyncLabelsScoresArchivesAndExempts) {
  {
    auto c = connectIMAP(user, pass, cfg);
    ASSERT_TRUE(c) << c.error().message();
    // The creation is asserted, so the account has to start without a Junk folder.
    ASSERT_TRUE((*c)->create("Junk"));
    append(**c, "INBOX", full_mail("Xavier Boss <boss@corp.example>", "quarterly plan", "w1@fixture"));
    append(**c, "INBOX", full_mail("Shop <news@shop.example>", "Monthly Newsletter", "n1@fixture"));
    // No Message-ID, Date or To: 30 + 15 + 5.
    append(**c, "INBOX", "From: stranger@far.example\r\nSubject: hello there\r\n\r\nbody\r\n");
    append(**c, "Junk", full_mail("stranger@far.example", "junk offer", "j1@fixture"), {"$Junk"});
    append(**c, "Junk", full_mail("Friend <friend@pals.example>", "misfiled friend", "j2@fixture"));
    append(**c, "Junk", full_mail("colleague@example.test", "misfiled colleague", "j3@fixture"));
    (void)(*c)->logout();
  }
  // The account exists before its first synchronisation, with its filters.
  ASSERT_TRUE(add_user(user));
  for (auto [name, conditions, actions] : {
           std::tuple{"Work mail", R"([{"field":"from","operator":"contains","value":"BOSS@corp"}])",
                      R"([{"type":"label","value":"Work"}])"},
           std::tuple{"Newsletters", R"([{"field":"subject","operator":"contains","value":"newsletter"}])",
                      R"([{"type":"archive"}])"},
           std::tuple{"Allowed Senders", R"([{"field":"from","operator":"equals","value":"Friend@Pals.example"}])",
                      R"([{"type":"label","value":"inbox"}])"},
       }) {
    ASSERT_TRUE(pool().exec(
        "INSERT INTO filters (email, name, is_active, conditions, actions, sort_order) VALUES (?, ?, TRUE, ?, ?, 0)",
        {user, name, db::Blob{conditions}, db::Blob{actions}}));
  }

  auto r = sign_in(user, pass);
  ASSERT_EQ(r.status, 200) << r.body;
  // The synchronisation runs in the background of the sign-in; reading the tables without this
  // wait would race with it.
  wait_background();

  // A filter label, made with the palette colour.
  const int64_t work = id_of("quarterly plan");
  EXPECT_EQ(slugs(work), (std::set<std::string>{"inbox", "work"}));
  auto color = pool().query_row("SELECT color FROM labels WHERE email = ? AND slug = 'work'", {user});
  ASSERT_TRUE(color);
  EXPECT_EQ(color->text(0), "#d946ef");
  EXPECT_EQ(score(work).score, 0);

  // Archived by a filter: out of the inbox, read, one server move queued.
  const int64_t news = id_of("Monthly Newsletter");
  EXPECT_EQ(slugs(news), std::set<std::string>{});
  EXPECT_TRUE(flag(news, "is_read"));
  EXPECT_TRUE(flag(news, "is_archived"));
  auto jobs = pool().query("SELECT op, message_ids FROM imap_outbox WHERE email = ?", {user});
  ASSERT_TRUE(jobs);
  // The junk message ends up archived as well, yet the owner's outbox holds just the filter's
  // move.
  ASSERT_EQ(jobs->size(), 1u);
  EXPECT_EQ(jobs->rows[0].text(0), "move_to_archive");
  EXPECT_EQ(jobs->rows[0].text(1), "[" + std::to_string(news) + "]");

  // 50 from the bare envelope: spam label instead of inbox, not archived.
  const int64_t bare = id_of("hello there");
  Score s = score(bare);
  EXPECT_EQ(s.score, 50);
  // A score of 50 is enough for the spam label but not for is_spam.
  EXPECT_FALSE(s.spam);
  EXPECT_EQ(s.reasons, (std::vector<std::string>{"Missing Message-ID", "Missing Date", "Empty To header"}));
  EXPECT_EQ(slugs(bare), std::set<std::string>{"spam"});
  EXPECT_FALSE(flag(bare, "is_archived"));

  // Junk folder and $Junk keyword: spam and archived.
  const int64_t junk = id_of("junk offer");
  s = score(junk);
  // This envelope is complete, so no missing-header points go into the 105.
  EXPECT_EQ(s.score, 105);
  EXPECT_TRUE(s.spam);
  EXPECT_TRUE(s.junk);
  EXPECT_EQ(s.reasons, (std::vector<std::string>{"In Junk/Spam IMAP folder", "$Junk IMAP flag set"}));
  EXPECT_TRUE(flag(junk, "is_archived"));

  // Exempt: the allowed sender and the owner's own domain, even in Junk.
  const int64_t friendly = id_of("misfiled friend");
  s = score(friendly);
  EXPECT_EQ(s.score, 0);
  // The exemption also keeps in_junk_folder false, although the message was read from Junk.
  EXPECT_FALSE(s.junk);
  EXPECT_EQ(s.reasons, std::vector<std::string>{kAllowFilterReason});
  EXPECT_FALSE(flag(friendly, "is_archived"));
  const int64_t colleague = id_of("misfiled colleague");
  s = score(colleague);
  EXPECT_EQ(s.score, 0);
  EXPECT_EQ(s.reasons, std::vector<std::string>{"Own domain \u2014 exempt from spam scoring"});
  EXPECT_FALSE(flag(colleague, "is_archived"));
}

MQ_DB_ENGINES(FilterSpamSyncTest);

}  // namespace
}  // namespace mq::sync
