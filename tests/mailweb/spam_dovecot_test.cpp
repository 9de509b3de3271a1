// Spam feedback end to end on both engines: the whole application over real
// HTTP with its own IMAP job worker against the real Dovecot of the test
// services, and the synchronisation a sign-in runs. A report moves the
// message to Junk on the server; not spam brings it back and the next
// synchronisation leaves one message row mapped to INBOX at its real UID;
// later mail of a reported sender is filed as spam by the sender filter and
// stays in the server's INBOX; later mail of an allowed sender is exempt
// from scoring.
//
// The account (MQ_TEST_IMAP_SPAM_USER) belongs to these tests alone; its
// Maildir is removed before each case, and the cases hold a CTest lock.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <thread>

#include "account_app.h"
#include "imap/client.h"
#include "sync/conn_cache.h"
#include "sync/hooks.h"
#include "sync/spam_sync.h"
#include "sync/sync.h"

namespace mq::mailweb {
namespace {

using V = std::vector<std::string>;

class SpamDovecot : public testing::AccountApp {
 protected:
  void SetUp() override {
    AccountApp::SetUp();
    if (HasFatalFailure()) return;
    // The test services' Connect skips the real one, which installs the
    // filters and the spam scoring as ingestion hooks.
    sync::InstallFilterSpamHooks();
    sync::DropAllConnections();
    auto account = mq::test::fresh_mail_account("MQ_TEST_IMAP_SPAM_USER", "MQ_TEST_IMAP_SPAM_PASS");
    ASSERT_TRUE(account);
    user = account->user;
    pass = account->password;
    ASSERT_TRUE(add_user(user));
    auto enc = cfg.EncryptPassword(pass);
    ASSERT_TRUE(enc);
    ASSERT_TRUE(pool().exec("UPDATE users SET encrypted_password = ? WHERE email = ?", {*enc, user}));
    tuser = token(user);
  }
  void TearDown() override {
    sync::DropAllConnections();
    AccountApp::TearDown();
    sync::SetIngestHooks(nullptr);
  }

  std::unique_ptr<imap::Client> login() {
    auto c = sync::connectIMAP(user, pass, cfg);
    EXPECT_TRUE(c) << c.error().message();
    return c ? std::move(*c) : nullptr;
  }

  struct Put {
    std::string subject, from;
  };
  // Appends the messages to INBOX, then synchronises as a sign-in does.
  void put_and_sync(const std::vector<Put>& mail) {
    {
      auto c = login();
      ASSERT_TRUE(c);
      for (const auto& m : mail) ASSERT_TRUE(c->append("INBOX", text_of(m), {}, std::nullopt)) << m.subject;
      (void)c->logout();
    }
    full_sync();
  }
  void full_sync() {
    auto st = sync::FullSync(user, pass, cfg);
    ASSERT_TRUE(st) << st.error().message();
  }
  static std::string text_of(const Put& m) {
    static int n = 0;
    return "From: " + m.from + "\r\nTo: spammer@example.test\r\nSubject: " + m.subject +
           "\r\nDate: Tue, 05 Mar 2024 10:00:00 +0100\r\nMessage-ID: <spam" + std::to_string(++n) +
           "@example.test>\r\n\r\nbody of " + m.subject + "\r\n";
  }

  int64_t id_of(const std::string& subject) {
    auto r = pool().query_row("SELECT id FROM messages WHERE email = ? AND subject = ?", {user, subject});
    EXPECT_TRUE(r) << subject << ": " << (r ? "" : r.error().message());
    return r ? r->int64(0) : 0;
  }
  int64_t rows_of(const std::string& subject) {
    auto r = pool().query_row("SELECT COUNT(*) FROM messages WHERE email = ? AND subject = ?", {user, subject});
    return r ? r->int64(0) : -1;
  }

  // Subject -> UID per selectable mailbox on the server.
  std::map<std::string, std::map<std::string, int64_t>> server() {
    std::map<std::string, std::map<std::string, int64_t>> out;
    auto c = login();
    if (!c) return out;
    auto listed = c->list("", "*");
    EXPECT_TRUE(listed);
    if (!listed) return out;
    for (const auto& m : *listed) {
      if (!m.selectable()) continue;
      auto& box = out[m.name];
      auto sel = c->examine(m.name);
      EXPECT_TRUE(sel) << m.name;
      if (!sel || sel->exists == 0) continue;
      EXPECT_TRUE(c->fetch(imap::NumSet::all(), imap::FetchItems::headers(),
                           [&](imap::Message&& msg) { box[msg.envelope->subject] = msg.uid; }));
    }
    (void)c->logout();
    return out;
  }
  static V subjects(const std::map<std::string, int64_t>& box) {
    V out;
    for (const auto& [s, uid] : box) out.push_back(s);
    return out;
  }

  // Label slugs sorted, then "+read" / "+archived".
  std::string state(int64_t id) {
    std::string s;
    auto rows = pool().query(
        "SELECT l.slug FROM message_labels ml JOIN labels l ON l.id = ml.label_id WHERE ml.message_id = ? "
        "ORDER BY l.slug",
        {id});
    EXPECT_TRUE(rows);
    if (rows) {
      for (const auto& r : rows->rows) s += (s.empty() ? "" : ",") + r.text(0);
    }
    auto f = pool().query_row("SELECT is_read, is_archived FROM message_flags WHERE message_id = ?", {id});
    if (f && f->boolean(0)) s += "+read";
    if (f && f->boolean(1)) s += "+archived";
    return s;
  }
  V current_mappings(int64_t id) {
    V out;
    auto rows = pool().query(
        "SELECT mailbox, uid FROM message_mailboxes WHERE message_id = ? AND is_current = TRUE ORDER BY mailbox", {id});
    EXPECT_TRUE(rows);
    if (rows) {
      for (const auto& r : rows->rows) out.push_back(r.text(0) + " " + std::to_string(r.int64(1)));
    }
    return out;
  }

  std::string user, pass, tuser;
};

TEST_P(SpamDovecot, ReportAndNotSpamMoveOnTheServerAndTheSenderFiltersFileLaterMail) {
  put_and_sync({{"bad", "Bob <Bob@Example.org>"}, {"good", "Carl <carl@example.org>"}, {"keep", "friend@example.org"}});
  if (HasFatalFailure()) return;

  for (const char* s : {"bad", "good"}) {
    auto r = post(tuser, "/api/messages/spam?id=" + std::to_string(id_of(s)));
    ASSERT_EQ(r.status, 200) << r.body;
  }
  wait_for_jobs(user, 2);
  auto on_server = server();
  EXPECT_EQ(subjects(on_server["INBOX"]), V{"keep"});
  EXPECT_EQ(subjects(on_server["Junk"]), (V{"bad", "good"}));
  full_sync();  // as the IDLE loop's check would, before the user changes their mind
  if (HasFatalFailure()) return;

  const int64_t good = id_of("good");
  auto r = post(tuser, "/api/messages/ham?id=" + std::to_string(good));
  ASSERT_EQ(r.status, 200) << r.body;
  wait_for_jobs(user, 1);
  on_server = server();
  EXPECT_EQ(subjects(on_server["INBOX"]), (V{"good", "keep"}));
  EXPECT_EQ(subjects(on_server["Junk"]), V{"bad"});
  full_sync();
  if (HasFatalFailure()) return;
  EXPECT_EQ(rows_of("good"), 1);
  EXPECT_EQ(current_mappings(good), V{"INBOX " + std::to_string(on_server["INBOX"]["good"])});
  EXPECT_GT(on_server["INBOX"]["good"], 0);
  EXPECT_EQ(state(good), "inbox+read");
  EXPECT_EQ(state(id_of("bad")), "spam+read+archived");

  // Later mail: Bob's is filed as spam by "Spam Senders" and stays in the
  // server's INBOX (no job); Carl is allowed: score 0 with the exemption.
  put_and_sync({{"later bad", "Bob <bob@example.org>"}, {"later good", "carl@example.org"}});
  if (HasFatalFailure()) return;
  EXPECT_EQ(state(id_of("later bad")), "spam+read");
  EXPECT_EQ(state(id_of("later good")), "inbox");
  auto score = pool().query_row("SELECT score, is_spam, reasons FROM spam_scores WHERE message_id = ?",
                                {id_of("later good")});
  ASSERT_TRUE(score);
  EXPECT_EQ(score->int64(0), 0);
  EXPECT_FALSE(score->boolean(1));
  EXPECT_EQ(json::parse_first(score->text(2))->dump(),
            json::Value::array({sync::kAllowFilterReason}).dump());
  wait_for_jobs(user, 0);
  EXPECT_EQ(subjects(server()["INBOX"]), (V{"good", "keep", "later bad", "later good"}));
}

MQ_DB_ENGINES(SpamDovecot);

}  // namespace
}  // namespace mq::mailweb
