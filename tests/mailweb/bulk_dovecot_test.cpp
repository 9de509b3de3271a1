// The bulk actions and mailbox operations end to end on both engines: the
// whole application over real HTTP with its own IMAP job worker running
// against the real Dovecot of the test services. Mail is put on the server,
// synchronised, changed through the routes, and the test waits for the
// worker to finish the queued jobs (the job rows, polled) before it reads
// the mailbox on the server.
//
// The account (MQ_TEST_IMAP_BULK_USER) belongs to these tests alone; its
// Maildir is removed before each case, and the cases hold a CTest lock.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <thread>

#include "account_app.h"
#include "imap/client.h"
#include "sync/conn_cache.h"
#include "sync/sync.h"

namespace mq::mailweb {
namespace {

using V = std::vector<std::string>;

class BulkDovecot : public testing::AccountApp {
 protected:
  void SetUp() override {
    AccountApp::SetUp();
    if (HasFatalFailure()) return;
    // Sessions kept by the connection cache would still see the removed
    // Maildir's folders.
    sync::DropAllConnections();
    auto account = mq::test::fresh_mail_account("MQ_TEST_IMAP_BULK_USER", "MQ_TEST_IMAP_BULK_PASS");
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
  }

  std::unique_ptr<imap::Client> login() {
    auto c = sync::connectIMAP(user, pass, cfg);
    EXPECT_TRUE(c) << c.error().message();
    return c ? std::move(*c) : nullptr;
  }

  // Puts messages on the server, creating folders as needed, then
  // synchronises the account.
  struct Put {
    std::string mailbox, subject, from = "Sender <sender@example.org>";
  };
  void put_and_sync(const std::vector<Put>& mail) {
    {
      auto c = login();
      ASSERT_TRUE(c);
      auto listed = c->list("", "*");
      ASSERT_TRUE(listed);
      for (const auto& m : mail) {
        if (std::none_of(listed->begin(), listed->end(), [&](const auto& i) { return i.name == m.mailbox; })) {
          ASSERT_TRUE(c->create(m.mailbox)) << m.mailbox;
          listed->push_back({m.mailbox, '/', {}});
        }
        ASSERT_TRUE(c->append(m.mailbox, text_of(m), {}, std::nullopt)) << m.mailbox;
      }
      (void)c->logout();
    }
    auto st = sync::FullSync(user, pass, cfg);
    ASSERT_TRUE(st) << st.error().message();
  }
  static std::string text_of(const Put& m) {
    static int n = 0;
    return "From: " + m.from + "\r\nTo: " + "bulker@example.test" + "\r\nSubject: " + m.subject +
           "\r\nDate: Tue, 05 Mar 2024 10:00:00 +0100\r\nMessage-ID: <bulk" + std::to_string(++n) +
           "@example.test>\r\n\r\nbody of " + m.subject + "\r\n";
  }

  int64_t id_of(const std::string& subject) {
    auto r = pool().query_row("SELECT id FROM messages WHERE email = ? AND subject = ?", {user, subject});
    EXPECT_TRUE(r) << subject << ": " << (r ? "" : r.error().message());
    return r ? r->int64(0) : 0;
  }
  std::string ids_of(std::initializer_list<const char*> subjects) {
    std::string s = "[";
    for (const char* sub : subjects) s += (s.size() > 1 ? "," : "") + std::to_string(id_of(sub));
    return s + "]";
  }

  // The subjects on the server per selectable mailbox (sorted), each with
  // " (seen)" when it carries \Seen and " (deleted)" when \Deleted.
  std::map<std::string, V> server() {
    std::map<std::string, V> out;
    auto c = login();
    if (!c) return out;
    auto listed = c->list("", "*");
    EXPECT_TRUE(listed);
    if (!listed) return out;
    for (const auto& m : *listed) {
      if (!m.selectable()) continue;
      auto& subjects = out[m.name];
      auto sel = c->examine(m.name);
      EXPECT_TRUE(sel) << m.name;
      if (!sel || sel->exists == 0) continue;  // FETCH 1:* of an empty mailbox is refused
      EXPECT_TRUE(c->fetch(imap::NumSet::all(), imap::FetchItems::headers(), [&](imap::Message&& msg) {
        subjects.push_back(msg.envelope->subject + (msg.has_flag("\\Seen") ? " (seen)" : "") +
                           (msg.has_flag("\\Deleted") ? " (deleted)" : ""));
      }));
      std::sort(subjects.begin(), subjects.end());
    }
    (void)c->logout();
    return out;
  }

  std::string user, pass, tuser;
};

TEST_P(BulkDovecot, BulkReadSetsSeenAndBulkArchiveLandsInArchive) {
  put_and_sync({{"INBOX", "one"}, {"INBOX", "two"}, {"INBOX", "three"}});
  if (HasFatalFailure()) return;

  auto r = post(tuser, "/api/messages/bulk/read", R"({"message_ids":)" + ids_of({"one", "two"}) + "}");
  ASSERT_EQ(r.status, 200) << r.body;
  wait_for_jobs(user, 1);
  EXPECT_EQ(server()["INBOX"], (V{"one (seen)", "three", "two (seen)"}));

  // Unread again for one of them.
  r = post(tuser, "/api/messages/bulk/read", R"({"message_ids":)" + ids_of({"two"}) + R"(,"is_read":false})");
  ASSERT_EQ(r.status, 200) << r.body;
  wait_for_jobs(user, 1);
  EXPECT_EQ(server()["INBOX"], (V{"one (seen)", "three", "two"}));

  r = post(tuser, "/api/messages/bulk/archive", R"({"message_ids":)" + ids_of({"one", "two"}) + "}");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, "{\"archived\":2,\"success\":true}\n");
  wait_for_jobs(user, 1);
  auto after = server();
  EXPECT_EQ(after["INBOX"], V{"three"});
  EXPECT_EQ(after["Archive"], (V{"one (seen)", "two"}));
}

TEST_P(BulkDovecot, EmptyTrashEmptiesTheTrashAndRemovesItsSubFolder) {
  put_and_sync({{"INBOX", "keep"},
                {"INBOX", "bin me"},
                {"Trash", "binned"},
                {"Trash/Old", "old binned"},
                {"Trash/Old", "older binned"}});
  if (HasFatalFailure()) return;
  ASSERT_EQ(server()["Trash/Old"].size(), 2u);

  // A bulk delete first moves one message into the trash on the server.
  auto r = post(tuser, "/api/messages/bulk/delete", R"({"message_ids":)" + ids_of({"bin me"}) + "}");
  ASSERT_EQ(r.status, 200) << r.body;
  wait_for_jobs(user, 1);
  EXPECT_EQ(server()["Trash"], (V{"bin me", "binned"}));

  r = post(tuser, "/api/mailbox/empty-trash");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, "{\"deleted\":4,\"success\":true}\n");
  wait_for_jobs(user, 1);
  auto after = server();
  EXPECT_EQ(after.count("Trash/Old"), 0u) << "the sub-folder is still there";
  EXPECT_EQ(after["Trash"], V{});
  EXPECT_EQ(after["INBOX"], V{"keep"});
  EXPECT_EQ(get(tuser, "/api/messages/all-ids?label=trash").body, "{\"ids\":null,\"total\":0}\n");
}

TEST_P(BulkDovecot, PurgeRemovesOnlyTheOwnersSeededMail) {
  const std::string me_from = "Bulker <bulker@example.test>";
  put_and_sync({{"INBOX", "[E2E-AUTO] first seed", me_from},
                {"Archive", "[E2E-AUTO] archived seed", me_from},
                {"Sent", "[e2e-auto] sent seed", me_from},
                {"INBOX", "[E2E-AUTO] from a stranger"},
                {"INBOX", "plain mail", me_from},
                {"Work", "[E2E-AUTO] in another folder", me_from}});
  if (HasFatalFailure()) return;
  const int64_t stranger = id_of("[E2E-AUTO] from a stranger");
  const int64_t plain = id_of("plain mail");

  auto count = get(tuser, "/api/testing/e2e-seed-count");
  ASSERT_EQ(count.status, 200);
  EXPECT_EQ(count.body, "{\"count\":4}\n");

  auto r = post(tuser, "/api/testing/purge-e2e-seeds");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, "{\"purged\":4,\"success\":true}\n");
  wait_for_jobs(user, 1);

  auto after = server();
  EXPECT_EQ(after["INBOX"], (V{"[E2E-AUTO] from a stranger", "plain mail"}));
  EXPECT_EQ(after["Archive"], V{});
  EXPECT_EQ(after["Sent"], V{});
  EXPECT_EQ(after["Work"], V{});  // its mapping names it, though the sweep does not
  EXPECT_EQ(get(tuser, "/api/testing/e2e-seed-count").body, "{\"count\":0}\n");
  auto left = pool().query("SELECT id FROM messages WHERE email = ? ORDER BY id", {user});
  ASSERT_TRUE(left);
  std::vector<int64_t> ids;
  for (const auto& row : left->rows) ids.push_back(row.int64(0));
  EXPECT_EQ(ids, (std::vector<int64_t>{std::min(stranger, plain), std::max(stranger, plain)}));
}

MQ_DB_ENGINES(BulkDovecot);

}  // namespace
}  // namespace mq::mailweb
