// Header ingestion: the batched writer (multi-row statements per group of
// new messages) against storing each message in turn. Both run with the real
// filter and spam hooks over the same fetched messages and must leave the
// same rows with the same ids. No IMAP server is needed: the messages are
// built as the IMAP client hands them over.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <map>

#include "core/log.h"
#include "db/db.h"
#include "filter_fixture.h"
#include "sync/ingest.h"
#include "sync/spam_sync.h"
#include "row_dump.h"

namespace mq::sync {
namespace {

struct Fetched {
  std::string mailbox;
  imap::Message msg;
};

// A message as the IMAP client hands it over; without a date text, one of
// its own (a second per UID), so only the cases that want one share a date.
imap::Message message(uint32_t uid, const std::string& id, const std::string& subject, const std::string& from,
                      std::vector<std::string> flags = {}, std::string date = "") {
  imap::Message m;
  m.uid = uid;
  m.flags = std::move(flags);
  m.size = 1000 + uid;
  m.internal_date = Time::from_unix(1709600000 + uid * 60, 3600);
  imap::Envelope e;
  if (date.empty()) date = fmt::format("Tue, 05 Mar 2024 10:{:02}:{:02} +0100", uid / 60, uid % 60);
  e.date_text = date;
  e.message_id = id;
  e.subject = subject;
  const auto at = from.find('@');
  e.from.push_back({"Sender " + from.substr(0, at), from.substr(0, at), from.substr(at + 1)});
  e.to.push_back({"Me", "me", "example.test"});
  e.cc.push_back({"", "cc" + std::to_string(uid), "example.org"});
  if (uid % 4 == 0) e.in_reply_to = "<parent" + std::to_string(uid) + "@x>";
  m.envelope = std::move(e);
  return m;
}

// Messages per transaction (and per flush) in the fixture's runs.
constexpr int kBatch = 6;

// INBOX with filters at work, a message stored before the run, one that
// cannot be stored, and repeated keys: a Message-ID three times across
// batch boundaries and three times inside one batch with other messages
// between; a message without Message-ID (same sender, subject and date)
// three times across boundaries and three times inside one batch; a message
// with Message-ID whose sender, subject and date match an earlier one
// without; Message-IDs that differ in case, trailing space or outside ASCII
// (the same message or not as the engine compares them). Then a Junk folder
// (spam outcome) and a subfolder of the trash.
std::vector<Fetched> fixture() {
  std::vector<Fetched> out;
  auto add = [&](const std::string& box, imap::Message m) { out.push_back({box, std::move(m)}); };
  const char* kNoIdDate = "Wed, 06 Mar 2024 09:00:00 +0000";
  const char* kPairDate = "Thu, 07 Mar 2024 09:00:00 +0000";
  // Batch 1: 1-6.
  for (uint32_t i = 1; i <= 6; ++i)
    add("INBOX", message(i, "<m" + std::to_string(i) + "@fx>", "plain " + std::to_string(i),
                         i % 3 ? "bob@example.org" : "work@partner.example",
                         i % 2 ? std::vector<std::string>{"\\Seen"} : std::vector<std::string>{"\\Flagged"}));
  // Batch 2: 7-12.
  add("INBOX", message(7, "<m7@fx>", "plain 7", "bob@example.org"));
  add("INBOX", message(8, "<m3@fx>", "plain 3 again", "bob@example.org", {"\\Answered"}));  // across a boundary
  add("INBOX", message(9, "<old@fx>", "stored before", "bob@example.org", {"$Forwarded"}));
  add("INBOX", message(10, "", "no id", "anon@example.org", {}, kNoIdDate));
  add("INBOX", message(11, "<poison@fx>", "poison", "bob@example.org"));
  add("INBOX", message(12, "<m15@fx>", "please archive-me", "bob@example.org"));
  // Batch 3: 13-18.
  add("INBOX", message(13, "", "no id", "anon@example.org", {"\\Seen"}, kNoIdDate));  // across a boundary
  add("INBOX", message(14, "<m16@fx>", "odd date", "bob@example.org", {}, "not a date"));
  add("INBOX", message(15, "<m3@fx>", "plain 3 third", "bob@example.org", {"\\Seen"}));  // third time
  add("INBOX", message(16, "<M3@FX>", "plain 3 in capitals", "bob@example.org"));
  add("INBOX", message(17, "<m4@fx> ", "plain 4 with a space", "bob@example.org"));
  add("INBOX", message(18, "", "no id", "anon@example.org", {"\\Flagged"}, kNoIdDate));  // third time
  // Batch 4: 19-24, every repetition inside it.
  add("INBOX", message(19, "<dup@fx>", "dup", "carol@example.org"));
  add("INBOX", message(20, "<other@fx>", "between", "carol@example.org"));
  add("INBOX", message(21, "<dup@fx>", "dup again", "carol@example.org", {"\\Seen"}));
  add("INBOX", message(22, "", "pair", "dave@example.org", {}, kPairDate));
  add("INBOX", message(23, "<dup@fx>", "dup third", "carol@example.org", {"$Forwarded"}));
  add("INBOX", message(24, "", "pair", "dave@example.org", {"\\Seen"}, kPairDate));
  // Batch 5: 25-30.
  add("INBOX", message(25, "", "pair", "dave@example.org", {"\\Answered"}, kPairDate));
  add("INBOX", message(26, "<pair-with-id@fx>", "pair", "dave@example.org", {}, kPairDate));
  add("INBOX", message(27, "<üml@fx>", "umlaut", "erin@example.org"));
  add("INBOX", message(28, "<ÜML@fx>", "umlaut in capitals", "erin@example.org"));
  add("INBOX", message(29, "<üml@fx>", "umlaut again", "erin@example.org", {"\\Seen"}));
  add("INBOX", message(30, "<last@fx>", "last", "erin@example.org"));
  for (uint32_t i = 1; i <= 3; ++i)
    add("Junk", message(i, "<j" + std::to_string(i) + "@fx>", "junk " + std::to_string(i), "spam@bad.example"));
  add("Junk", message(4, "<m1@fx>", "plain 1", "bob@example.org"));  // also in INBOX
  for (uint32_t i = 1; i <= 2; ++i)
    add("Trash/Old", message(i, "<t" + std::to_string(i) + "@fx>", "binned " + std::to_string(i), "bob@example.org"));
  return out;
}

class IngestBatch : public test::FilterTest {
 protected:
  void SetUp() override {
    FilterTest::SetUp();
    if (HasFatalFailure()) return;
    add_filter("work mail", R"([{"field":"from","operator":"contains","value":"partner"}])",
               R"([{"type":"label","value":"Work"}])");
    add_filter("archiver", R"([{"field":"subject","operator":"contains","value":"archive-me"}])",
               R"([{"type":"archive"}])");
    // A message that cannot be stored: its INSERT fails, alone or in a group.
    if (is_sqlite())
      ASSERT_TRUE(pool().exec("CREATE TRIGGER IF NOT EXISTS test_poison BEFORE INSERT ON messages WHEN NEW.subject = 'poison' "
                              "BEGIN SELECT RAISE(ABORT, 'poisoned message'); END"));
    else
      ASSERT_TRUE(pool().exec("CREATE TRIGGER IF NOT EXISTS test_poison BEFORE INSERT ON messages FOR EACH ROW "
                              "IF NEW.subject = 'poison' THEN SIGNAL SQLSTATE '45000' "
                              "SET MESSAGE_TEXT = 'poisoned message'; END IF"));
  }

  // Stores the fixture as the synchronisation does: transactions of kBatch
  // messages of one folder, the batched writer flushed before each commit.
  void ingest(bool batched, std::shared_ptr<IngestHooks> hooks) {
    auto old = pool().exec(
        "INSERT INTO messages (email, message_id, subject, from_address, to_address, cc_address, bcc_address, date) "
        "VALUES (?, '<old@fx>', 'stored before', 'bob@example.org', '[]', '[]', '[]', ?)",
        {test::kMe, Time::from_unix(1700000000)});
    ASSERT_TRUE(old) << old.error().message();
    ASSERT_TRUE(pool().exec("INSERT INTO message_flags (email, message_id) VALUES (?, ?)",
                            {test::kMe, old->last_insert_id}));
    std::map<std::string, std::unique_ptr<HeaderIngest>> runs;
    std::optional<db::Tx> tx;
    std::string box;
    int taken = 0;
    auto finish = [&] {
      if (!tx) return;
      ASSERT_TRUE(runs[box]->flush(*tx));
      ASSERT_TRUE(tx->commit());
      tx.reset();
    };
    for (auto& f : fixture()) {
      if (f.mailbox != box || taken % kBatch == 0) {
        finish();
        if (f.mailbox != box) {
          box = f.mailbox;
          taken = 0;
          runs[box] = std::make_unique<HeaderIngest>(test::kMe, box, hooks, batched);
        }
        auto t = pool().begin();
        ASSERT_TRUE(t) << t.error().message();
        tx = std::move(*t);
      }
      runs[box]->add(*tx, std::move(f.msg));
      ++taken;
    }
    finish();
  }

  // Every row ingestion writes, ids counted from the first of their table
  // (the SQLite layout's copies too). "?1" stands for the owner.
  std::string dump() {
    std::string out;
    auto add = [&](const std::string& title, std::string sql) {
      rowdump::appendRows(pool(), test::kMe, title, std::move(sql), out);
    };
    const auto pos = rowdump::ownerPlace;
    add("messages", "SELECT " + pos("messages", "t.id") +
                        ", message_id, thread_id, in_reply_to, subject, from_address, from_name, to_address, "
                        "cc_address, bcc_address, reply_to, date, size, internal_date, body_text" +
                        std::string(is_sqlite() ? ", sort_time " : " ") +
                        "FROM messages t WHERE email = ?1 ORDER BY id");
    add("flags", "SELECT " + pos("message_flags", "t.id") + ", " + pos("messages", "t.message_id") +
                     ", is_read, is_starred, is_answered, is_forwarded, is_draft, is_archived "
                     "FROM message_flags t WHERE email = ?1 ORDER BY id");
    add("labels", "SELECT " + pos("messages", "ml.message_id") + ", l.slug" +
                      std::string(is_sqlite() ? ", ml.sort_time, ml.has_flags, ml.is_read, ml.is_archived" : "") +
                      " FROM message_labels ml "
                      "JOIN labels l ON l.id = ml.label_id WHERE ml.email = ?1 ORDER BY ml.message_id, l.slug");
    add("mappings", "SELECT " + pos("message_mailboxes", "t.id") + ", " + pos("messages", "t.message_id") +
                        ", mailbox, uid, is_current FROM message_mailboxes t WHERE email = ?1 ORDER BY id");
    add("spam", "SELECT " + pos("spam_scores", "t.id") + ", " + pos("messages", "t.message_id") +
                    ", score, is_spam, reasons, in_junk_folder FROM spam_scores t WHERE email = ?1 ORDER BY id");
    add("jobs", "SELECT op FROM imap_outbox WHERE email = ?1 ORDER BY id");
    add("new labels", "SELECT slug, name, color FROM labels WHERE email = ?1 AND is_system = 0 ORDER BY id");
    return out;
  }

  void wipe() {
    for (const char* t : {"message_labels", "message_flags", "message_mailboxes", "spam_scores", "imap_outbox",
                          "messages"})
      ASSERT_TRUE(pool().exec(std::string("DELETE FROM ") + t + " WHERE email = ?", {test::kMe}));
    ASSERT_TRUE(pool().exec("DELETE FROM labels WHERE email = ? AND slug = 'work'", {test::kMe}));
  }
};

// The filter and spam hooks as they were before runs kept what they read:
// filters read and parsed for every call, labels looked up every time.
class EveryCall : public FilterSpamHooks {
 public:
  std::shared_ptr<IngestHooks> ForRun(const std::string&) override { return nullptr; }
};

TEST_P(IngestBatch, BatchedWriterLeavesTheRowsOfStoringEachMessageInTurn) {
  {
    log::Capture quiet;
    ingest(false, std::make_shared<EveryCall>());
  }
  if (HasFatalFailure()) return;
  const std::string expected = dump();
  wipe();
  if (HasFatalFailure()) return;

  log::Capture logs;
  ingest(true, std::make_shared<FilterSpamHooks>());
  if (HasFatalFailure()) return;
  EXPECT_EQ(dump(), expected);

  // The poisoned group fell back to one by one; only the poisoned message failed.
  EXPECT_TRUE(logs.contains("writing")) << logs.text();
  EXPECT_TRUE(logs.contains("INBOX error processing message uid=11: insertMessage")) << logs.text();
  EXPECT_TRUE(logs.contains("poisoned message")) << logs.text();
  EXPECT_EQ(value("SELECT COUNT(*) FROM messages WHERE email = ? AND subject = 'poison'", {test::kMe}), "0");
  // What the fixture is meant to show is there: each repeated key is one
  // message with one INBOX mapping.
  for (const char* id : {"<m3@fx>", "<dup@fx>"}) {
    EXPECT_EQ(value("SELECT COUNT(*) FROM messages WHERE email = ? AND message_id = ?", {test::kMe, id}), "1") << id;
    EXPECT_EQ(value("SELECT COUNT(*) FROM message_mailboxes mm JOIN messages m ON m.id = mm.message_id "
                    "WHERE mm.email = ? AND m.message_id = ? AND mm.mailbox = 'INBOX'",
                    {test::kMe, id}),
              "1")
        << id;
  }
  for (const char* subject : {"no id", "pair"})
    EXPECT_EQ(value("SELECT COUNT(*) FROM messages WHERE email = ? AND subject = ?", {test::kMe, subject}), "1")
        << subject;
  EXPECT_EQ(value("SELECT COUNT(*) FROM messages WHERE email = ? AND message_id = '<pair-with-id@fx>'", {test::kMe}),
            "0");
  // 30 fetched: ten repetitions, one poisoned; MariaDB also takes the three
  // keys that differ only in case or a trailing space for the same.
  EXPECT_EQ(value("SELECT COUNT(*) FROM message_mailboxes WHERE email = ? AND mailbox = 'INBOX'", {test::kMe}),
            is_sqlite() ? "19" : "16");
  EXPECT_EQ(jobs(), std::vector<std::string>{"move_to_archive:[" +
                                             value("SELECT id FROM messages WHERE message_id = '<m15@fx>'", {}) +
                                             "]"});
  EXPECT_TRUE(slugs(std::stoll(value("SELECT id FROM messages WHERE message_id = '<m3@fx>'", {}))).contains("work"));
  EXPECT_TRUE(slugs(std::stoll(value("SELECT id FROM messages WHERE message_id = '<j1@fx>'", {}))).contains("spam"));
  const auto binned = slugs(std::stoll(value("SELECT id FROM messages WHERE message_id = '<t1@fx>'", {})));
  EXPECT_TRUE(binned.contains("trash"));
}

// A group whose rows are written and whose hooks then ask to stop reports
// the stop before the next message, as storing in turn would.
TEST_P(IngestBatch, StopRequestedByAHookEndsTheFlushBeforeTheNextMessage) {
  class StopAfter : public IngestHooks {
   public:
    Status ScoreSpamDuringSync(db::Executor&, const std::string&, int64_t, const std::string&, const std::string&,
                               const std::string&, const imap::Message&) override {
      if (++seen == 2) stop.request_stop();
      return ok();
    }
    int seen = 0;
    std::stop_source stop;
  };
  auto hooks = std::make_shared<StopAfter>();
  HeaderIngest run(test::kMe, "INBOX", hooks, true);
  auto tx = pool().begin();
  ASSERT_TRUE(tx);
  for (uint32_t i = 1; i <= 4; ++i)
    run.add(*tx, message(i, "<s" + std::to_string(i) + "@fx>", "s", "bob@example.org"));
  auto s = run.flush(*tx, hooks->stop.get_token());
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "sync stopped");
  EXPECT_EQ(hooks->seen, 2);
  EXPECT_EQ(run.pending(), 0u);
}

MQ_DB_ENGINES(IngestBatch);

}  // namespace
}  // namespace mq::sync
