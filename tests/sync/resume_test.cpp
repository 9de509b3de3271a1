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
#include "row_dump.h"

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
  // Held messages are written every 50; a first fill commits every 200.
  SyncOptions opts;
  opts.checkpoint_interval = 50;
  opts.first_sync_interval = 200;
  auto whole = FullSync(user, pass, cfg, {}, opts);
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
      auto r = FullSync(user, pass, cfg, stop.get_token(), opts);
      cutter->stop = nullptr;
      if (r) continue;  // fewer new messages left than the cut
      EXPECT_EQ(r.error().message(), "sync stopped");
    }
    auto rest = FullSync(user, pass, cfg, {}, opts);
    ASSERT_TRUE(rest) << rest.error().message();
    EXPECT_EQ(rows(), expected) << "cut at " << ::testing::PrintToString(cuts);
  }
}

// What a real fetch hands the batched writer, against storing each message
// in turn: keys repeated inside one transaction, across a checkpoint and
// three times, with the later copies' flags pulled forward onto the first.
// Rows are compared with their ids (as places among the owner's rows), so a
// copy stored as a row of its own, or rows written out of order, show.
TEST_P(ResumeTest, BatchedFirstSyncLeavesTheRowsOfStoringEachMessageInTurn) {
  constexpr int kEvery = 8;  // messages per transaction: 1-8, 9-16, 17-24, ...
  struct Mail {
    std::string id;  // "" for none
    std::string subject, sender, date;
    std::vector<std::string> flags;
  };
  const std::string kDay = "Thu, 07 Mar 2024 09:00:";
  auto plain = [&](int n) {
    return Mail{"<p" + std::to_string(n) + "@eq>", "plain " + std::to_string(n), "p" + std::to_string(n % 5) + "@example.org",
                kDay + std::to_string(10 + n) + " +0000", {}};
  };
  auto by_id = [&](const char* id, const char* subject, std::vector<std::string> flags = {}) {
    return Mail{id, subject, "ids@example.org", kDay + "01 +0000", std::move(flags)};
  };
  // Sender, subject and date: the key of a message without Message-ID.
  auto keyed = [&](const char* key, const char* date, std::vector<std::string> flags = {}, std::string id = "") {
    return Mail{std::move(id), key, "anon@example.org", kDay + date + " +0000", std::move(flags)};
  };
  std::vector<Mail> mails = {
      // 1-8
      plain(1), by_id("<a@eq>", "a"), keyed("k1", "02"), plain(4), by_id("<a@eq>", "a again", {"\\Seen"}),
      keyed("k1", "02", {"\\Flagged"}), plain(7), by_id("<b@eq>", "b"),
      // 9-16: <b@eq> right after the checkpoint, <a@eq> and k1 a third time
      by_id("<b@eq>", "b again", {"\\Answered"}), plain(10), by_id("<a@eq>", "a third", {"\\Flagged"}),
      keyed("k1", "02", {"\\Seen"}), plain(13), plain(14), keyed("k2", "03"), keyed("k2", "03", {"\\Seen"}),
      // 17-24: k2 across the checkpoint; a Message-ID nothing has, with
      // k1's key (it is that message); k1's key under another date (a
      // message of its own); a Message-ID in capitals (another message on
      // SQLite, the same on MariaDB)
      keyed("k2", "03", {"\\Flagged"}), keyed("k1", "02", {"\\Answered"}, "<k1-with-id@eq>"), keyed("k1", "04"),
      plain(20), by_id("<A@EQ>", "a in capitals"), plain(22), plain(23), plain(24),
      // 25-26
      by_id("<a@eq>", "a last"), keyed("k1", "04", {"\\Seen"})};

  auto c = connectIMAP(user, pass, cfg);
  ASSERT_TRUE(c) << c.error().message();
  for (const auto& m : mails) {
    std::string text = "From: Sender <" + m.sender + ">\r\nTo: <" + user + ">\r\nSubject: " + m.subject +
                       "\r\nDate: " + m.date + "\r\n" + (m.id.empty() ? "" : "Message-ID: " + m.id + "\r\n") +
                       "\r\nbody\r\n";
    auto s = (*c)->append("INBOX", text, m.flags, std::nullopt);
    ASSERT_TRUE(s) << s.error().message();
  }
  (void)(*c)->logout();

  auto dump = [&] {
    const auto pos = rowdump::ownerPlace;
    std::string out;
    auto add = [&](const std::string& title, std::string sql) {
      rowdump::appendRows(pool(), user, title, std::move(sql), out);
    };
    add("messages", "SELECT " + pos("messages", "t.id") +
                        ", message_id, subject, from_address, from_name, date, size FROM messages t "
                        "WHERE email = ?1 ORDER BY id");
    add("flags", "SELECT " + pos("messages", "t.message_id") +
                     ", is_read, is_starred, is_answered, is_forwarded, is_draft, is_archived "
                     "FROM message_flags t WHERE email = ?1 ORDER BY message_id");
    add("labels", "SELECT " + pos("messages", "ml.message_id") +
                      ", l.slug FROM message_labels ml JOIN labels l ON l.id = ml.label_id "
                      "WHERE ml.email = ?1 ORDER BY ml.message_id, l.slug");
    add("mappings", "SELECT " + pos("messages", "t.message_id") +
                        ", mailbox, uid, is_current FROM message_mailboxes t WHERE email = ?1 ORDER BY mailbox, uid");
    return out;
  };

  log::Capture quiet;
  SyncOptions one_by_one;
  one_by_one.checkpoint_interval = kEvery;
  one_by_one.batched = false;
  auto r = FullSync(user, pass, cfg, {}, one_by_one);
  ASSERT_TRUE(r) << r.error().message();
  const std::string expected = dump();
  // The fixture shows what it is meant to: 26 fetched, 10 of them copies
  // (one more on MariaDB, which takes <A@EQ> for <a@eq>).
  const bool sqlite = db::is_sqlite();
  EXPECT_EQ(pool().query_row("SELECT COUNT(*) FROM messages WHERE email = ?", {user})->int64(0), sqlite ? 16 : 15);
  EXPECT_EQ(pool().query_row("SELECT COUNT(*) FROM message_mailboxes WHERE email = ? AND mailbox = 'INBOX'", {user})
                ->int64(0),
            sqlite ? 16 : 15);
  EXPECT_EQ(pool().query_row("SELECT is_read + is_starred FROM message_flags f JOIN messages m ON m.id = f.message_id "
                             "WHERE m.email = ? AND m.message_id = '<a@eq>'",
                             {user})
                ->int64(0),
            2);

  wipe();
  SyncOptions batched;
  batched.checkpoint_interval = kEvery;
  r = FullSync(user, pass, cfg, {}, batched);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(dump(), expected);
}

MQ_DB_ENGINES(ResumeTest);

}  // namespace
}  // namespace mq::sync
