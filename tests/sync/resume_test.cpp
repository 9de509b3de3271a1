// A first synchronisation cut off at several points (before the first
// checkpoint, on one, just after one, between two) resumes to the rows of
// one uninterrupted run: no message missing, none stored twice, repeated
// Message-IDs and messages without one mapped as storing in turn maps them.
// Cutting off rolls back what the last checkpoint did not commit, as a
// killed process leaves it. Shares the synchronisation tests' Dovecot
// account, on both engines.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "auth/signin_fixture.h"
#include "core/log.h"
#include "db/db.h"
#include "sync/hooks.h"
#include "sync/sync.h"

namespace mq::sync {
namespace {

// Asks the run to stop once `stop_after` new messages were scored.
class Cutter : public IngestHooks {
 public:
  Status ScoreSpamDuringSync(db::Executor&, const std::string&, int64_t, const std::string&, const std::string&,
                             const std::string&, const imap::Message&) override {
    if (++scored == stop_after && stop) stop->request_stop();
    return ok();
  }
  int scored = 0;
  int stop_after = -1;
  std::stop_source* stop = nullptr;
};

class ResumeTest : public auth::test::SignInServer {
 protected:
  void SetUp() override {
    SignInServer::SetUp();
    if (HasFatalFailure()) return;
    auto account = test::fresh_mail_account("MQ_TEST_IMAP_SYNC_USER", "MQ_TEST_IMAP_SYNC_PASS");
    ASSERT_TRUE(account);
    user = account->user;
    pass = account->password;
    cutter = std::make_shared<Cutter>();
    SetIngestHooks(cutter);
    ASSERT_TRUE(add_user(user));
  }
  void TearDown() override {
    SetIngestHooks(nullptr);
    SignInServer::TearDown();
  }

  // 460 messages: every 23rd repeats the Message-ID of an earlier one, every
  // 31st has none (and every other of those the sender, subject and date of
  // the one before it without).
  void fill() {
    auto c = connectIMAP(user, pass, cfg);
    ASSERT_TRUE(c) << c.error().message();
    std::vector<std::string> batch;
    for (int i = 0; i < kMessages; ++i) {
      std::string id = "<r" + std::to_string(i) + "@resume>";
      if (i % 23 == 22) id = "<r" + std::to_string(i / 3) + "@resume>";
      std::string subject = "message " + std::to_string(i);
      std::string date = "Tue, 05 Mar 2024 10:" + std::to_string(10 + i / 60) + ":" + std::to_string(10 + i % 50) +
                         " +0000";
      std::string header = "Message-ID: " + id + "\r\n";
      std::string sender = "sender" + std::to_string(i % 7) + "@example.org";
      if (i % 31 == 30) {
        header.clear();
        const int pair = (i / 31) / 2;  // two in a row share the key
        subject = "no id " + std::to_string(pair);
        date = "Wed, 06 Mar 2024 08:00:" + std::to_string(10 + pair) + " +0000";
        sender = "anon@example.org";
        keys.insert(subject);
      } else {
        keys.insert(id);
      }
      std::string text = "From: Sender <" + sender + ">\r\nTo: <" + user +
                         ">\r\nSubject: " + subject + "\r\nDate: " + date + "\r\n" + header + "\r\nbody\r\n";
      auto s = (*c)->append("INBOX", text, {}, std::nullopt);
      ASSERT_TRUE(s) << s.error().message();
    }
    (void)(*c)->logout();
  }

  std::string rows() {
    std::string out;
    auto add = [&](const std::string& title, const std::string& sql) {
      auto r = pool().query(sql, {user});
      EXPECT_TRUE(r) << sql << ": " << (r ? "" : r.error().message());
      if (!r) return;
      std::vector<std::string> lines;
      for (const auto& row : *r) {
        std::string line;
        for (size_t i = 0; i < row.size(); ++i) line += (i ? "|" : "") + row.text(i, "NULL");
        lines.push_back(line);
      }
      std::sort(lines.begin(), lines.end());
      out += title + ":\n";
      for (const auto& l : lines) out += "  " + l + "\n";
    };
    add("messages", "SELECT message_id, subject, from_address, date, size FROM messages WHERE email = ?");
    add("flags", "SELECT m.message_id, m.subject, f.is_read FROM message_flags f JOIN messages m "
                 "ON m.id = f.message_id WHERE f.email = ?");
    add("labels", "SELECT m.message_id, m.subject, l.slug FROM message_labels ml JOIN messages m "
                  "ON m.id = ml.message_id JOIN labels l ON l.id = ml.label_id WHERE ml.email = ?");
    add("mappings", "SELECT m.message_id, m.subject, mm.mailbox, mm.uid FROM message_mailboxes mm "
                    "JOIN messages m ON m.id = mm.message_id WHERE mm.email = ?");
    add("cursors", "SELECT mailbox, highest_uid, lowest_unsynced_uid FROM sync_state WHERE email = ?");
    return out;
  }

  void wipe() {
    for (const char* t : {"message_labels", "message_flags", "message_mailboxes", "messages", "sync_state", "labels"})
      ASSERT_TRUE(pool().exec(std::string("DELETE FROM ") + t + " WHERE email = ?", {user})) << t;
  }

  static constexpr int kMessages = 460;
  std::set<std::string> keys;  // one per message stored
  std::string user, pass;
  std::shared_ptr<Cutter> cutter;
};

TEST_P(ResumeTest, FirstSyncCutOffAtSeveralPointsResumesToTheRowsOfOneRun) {
  fill();
  if (HasFatalFailure()) return;
  log::Capture quiet;
  auto whole = FullSync(user, pass, cfg);
  ASSERT_TRUE(whole) << whole.error().message();
  const std::string expected = rows();
  // Each message once.
  ASSERT_LT(keys.size(), size_t(kMessages - 10));  // the fixture repeats keys
  EXPECT_EQ(pool().query_row("SELECT COUNT(*) FROM messages WHERE email = ?", {user})->int64(0), int64_t(keys.size()));

  // New messages scored before the cut; the run stops before the next one.
  // Then runs cut off again, and one to the end.
  for (std::vector<int> cuts : {std::vector<int>{1}, {199, 150}, {200}, {201, 200, 1}, {333}}) {
    wipe();
    for (int cut : cuts) {
      std::stop_source stop;
      cutter->scored = 0;
      cutter->stop_after = cut;
      cutter->stop = &stop;
      auto r = FullSync(user, pass, cfg, stop.get_token());
      cutter->stop = nullptr;
      if (r) continue;  // fewer new messages left than the cut
      EXPECT_EQ(r.error().message(), "sync stopped");
    }
    auto rest = FullSync(user, pass, cfg);
    ASSERT_TRUE(rest) << rest.error().message();
    EXPECT_EQ(rows(), expected) << "cut at " << ::testing::PrintToString(cuts);
  }
}

MQ_DB_ENGINES(ResumeTest);

}  // namespace
}  // namespace mq::sync
