// Full synchronisation against the real Dovecot of the test services, on
// both engines. The account (MQ_TEST_IMAP_SYNC_USER) belongs to these tests
// alone; its Maildir is removed before each test, and the cases hold a
// CTest lock so that they never share it.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <thread>

#include "auth/signin_fixture.h"
#include "core/log.h"
#include "db/db.h"
#include "mail/sync_state.h"
#include "sync/hooks.h"
#include "sync/progress.h"
#include "sync/sync.h"

namespace mq::sync {
namespace {

// Checks that the filter and spam calls run inside ingestion's transaction
// and see the message just stored; can cut a run off after some messages.
class ProbeHooks : public IngestHooks {
 public:
  Status ApplyFilters(db::Executor& ex, const std::string&, int64_t id, const FilterMessage& m) override {
    check(ex, id);
    ++filters;
    if (m.Subject.empty()) ++bad;
    return ok();
  }
  Status ScoreSpamDuringSync(db::Executor& ex, const std::string&, int64_t id, const std::string&,
                             const std::string&, const std::string&, const imap::Message&) override {
    check(ex, id);
    if (++scored == stop_after && stop) stop->request_stop();
    return ok();
  }
  void check(db::Executor& ex, int64_t id) {
    if (dynamic_cast<db::Tx*>(&ex) == nullptr) ++bad;
    auto r = ex.query_row("SELECT COUNT(*) FROM message_mailboxes WHERE message_id = ?", {id});
    if (!r || r->int64(0) != 1) ++bad;
  }
  std::atomic<int> filters{0}, scored{0}, bad{0};
  int stop_after = -1;
  std::stop_source* stop = nullptr;
};

std::string mail_text(const std::string& id, const std::string& subject, const std::string& to = "syncer@example.test") {
  return "From: Sender <sender@example.org>\r\nTo: Someone <" + to + ">\r\nSubject: " + subject +
         "\r\nDate: Tue, 05 Mar 2024 10:00:00 +0100\r\nMessage-ID: <" + id + ">\r\n\r\nbody of " + subject + "\r\n";
}

class FullSyncTest : public auth::test::SignInServer {
 protected:
  void SetUp() override {
    SignInServer::SetUp();
    if (HasFatalFailure()) return;
    auto account = test::fresh_mail_account("MQ_TEST_IMAP_SYNC_USER", "MQ_TEST_IMAP_SYNC_PASS");
    ASSERT_TRUE(account);
    user = account->user;
    pass = account->password;
    probe = std::make_shared<ProbeHooks>();
    SetIngestHooks(probe);
    InstallAuthHooks();
  }
  void TearDown() override {
    SetIngestHooks(nullptr);
    SignInServer::TearDown();
  }

  std::unique_ptr<imap::Client> login() {
    auto c = connectIMAP(user, pass, cfg);
    EXPECT_TRUE(c) << c.error().message();
    return c ? std::move(*c) : nullptr;
  }
  void append(imap::Client& c, const std::string& box, const std::string& id, const std::string& subject,
              std::vector<std::string> flags = {}, const std::string& to = "syncer@example.test") {
    auto s = c.append(box, mail_text(id, subject, to), flags, std::nullopt);
    ASSERT_TRUE(s) << box << ": " << s.error().message();
  }

  // INBOX of 300, Sent, Trash with a subfolder, a non-ASCII folder, a
  // \Noselect parent with a child, a Shared/ folder, one message in two folders.
  void build_account() {
    auto c = login();
    ASSERT_TRUE(c);
    for (const char* box : {"Trash/Old", "Entwürfe 2024", "Parent/Child", "Shared/Team", "Work"})
      ASSERT_TRUE(c->create(box)) << box;
    for (int i = 0; i < kInbox; ++i) {
      std::vector<std::string> flags;
      if (i % 3 == 0) flags.push_back("\\Seen");
      if (i % 50 == 0) flags.push_back("\\Flagged");
      if (i == 7) flags.push_back("$Forwarded");
      append(*c, "INBOX", "m" + std::to_string(i) + "@fixture", "inbox " + std::to_string(i), flags);
    }
    append(*c, "Work", "m1@fixture", "inbox 1");  // also in INBOX
    append(*c, "Work", "w1@fixture", "work 1");
    append(*c, "Sent", "s1@fixture", "to myself", {"\\Seen"});
    append(*c, "Sent", "s2@fixture", "to a friend", {"\\Seen"}, "friend@example.org");
    append(*c, "Trash", "t1@fixture", "binned");
    append(*c, "Trash/Old", "t2@fixture", "binned long ago");
    append(*c, "Entwürfe 2024", "e1@fixture", "entwurf");
    append(*c, "Parent/Child", "c1@fixture", "child");
    append(*c, "Shared/Team", "x1@fixture", "shared");
    (void)c->logout();
  }

  // A canonical dump of the user's rows, independent of row ids.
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
    add("messages", "SELECT message_id, subject, from_address, from_name, to_address, date, size FROM messages "
                    "WHERE email = ?");
    add("flags", "SELECT m.message_id, f.is_read, f.is_starred, f.is_answered, f.is_forwarded, f.is_draft, "
                 "f.is_archived FROM message_flags f JOIN messages m ON m.id = f.message_id WHERE f.email = ?");
    add("labels", "SELECT m.message_id, l.slug FROM message_labels ml JOIN messages m ON m.id = ml.message_id "
                  "JOIN labels l ON l.id = ml.label_id WHERE ml.email = ?");
    add("mappings", "SELECT m.message_id, mm.mailbox, mm.uid, mm.is_current FROM message_mailboxes mm "
                    "JOIN messages m ON m.id = mm.message_id WHERE mm.email = ?");
    add("cursors", "SELECT mailbox, highest_uid, lowest_unsynced_uid, uid_validity FROM sync_state WHERE email = ?");
    return out;
  }

  // Deletes everything the synchronisation stored for the user.
  void wipe() {
    for (const char* t : {"message_labels", "message_flags", "message_mailboxes", "messages", "sync_state", "labels"})
      ASSERT_TRUE(pool().exec(std::string("DELETE FROM ") + t + " WHERE email = ?", {user})) << t;
  }

  int64_t scalar(const std::string& sql, db::Args args = {}) {
    auto r = pool().query_row(sql, args);
    EXPECT_TRUE(r) << sql << ": " << (r ? "" : r.error().message());
    return r ? r->int64(0) : -1;
  }

  static constexpr int kInbox = 300;
  std::string user, pass;
  std::shared_ptr<ProbeHooks> probe;
};

TEST_P(FullSyncTest, SignInSyncsEveryFolderAndASecondSignInOnlyTheNewMail) {
  build_account();
  if (HasFatalFailure()) return;
  auto r = sign_in(user, pass);
  ASSERT_EQ(r.status, 200) << r.body;
  wait_background();

  // One label per selectable folder, under its parent's label where that exists.
  std::map<std::string, std::string> labels;  // slug -> parent slug
  auto lr = pool().query(
      "SELECT l.slug, COALESCE(p.slug, '') FROM labels l LEFT JOIN labels p ON p.id = l.parent_id WHERE l.email = ?",
      {user});
  ASSERT_TRUE(lr);
  for (const auto& row : *lr) labels[row.text(0)] = row.text(1);
  for (const char* slug : {"inbox", "sent", "trash", "spam", "drafts", "work", "entw-rfe-2024", "parent-child"})
    EXPECT_TRUE(labels.contains(slug)) << slug;
  EXPECT_EQ(labels["trash-old"], "trash");
  EXPECT_EQ(labels["parent-child"], "");  // the \Noselect parent has no label
  EXPECT_FALSE(labels.contains("parent"));
  EXPECT_FALSE(labels.contains("shared-team"));

  // One message row per Message-ID, a mapping per folder.
  const int64_t total = kInbox + 1 /*w1*/ + 2 /*sent*/ + 2 /*trash*/ + 1 /*entwurf*/ + 1 /*child*/;
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM messages WHERE email = ?", {user}), total);
  EXPECT_EQ(scalar("SELECT COUNT(DISTINCT message_id) FROM messages WHERE email = ?", {user}), total);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM messages WHERE message_id = '<x1@fixture>'"), 0);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM message_mailboxes mm JOIN messages m ON m.id = mm.message_id "
                   "WHERE m.message_id = '<m1@fixture>' AND mm.is_current = TRUE"),
            2);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM message_mailboxes WHERE email = ? AND mailbox = 'INBOX'", {user}), kInbox);

  // Flags, and the labels of a message found in a second folder.
  auto flag = [&](const char* id, const char* column) {
    return scalar(std::string("SELECT f.") + column +
                  " FROM message_flags f JOIN messages m ON m.id = f.message_id WHERE m.message_id = ?",
                  {std::string(id)});
  };
  EXPECT_EQ(flag("<m0@fixture>", "is_read"), 1);
  EXPECT_EQ(flag("<m1@fixture>", "is_read"), 0);
  EXPECT_EQ(flag("<m50@fixture>", "is_starred"), 1);
  EXPECT_EQ(flag("<m7@fixture>", "is_forwarded"), 1);
  EXPECT_EQ(flag("<m8@fixture>", "is_forwarded"), 0);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM message_labels ml JOIN messages m ON m.id = ml.message_id "
                   "JOIN labels l ON l.id = ml.label_id WHERE m.message_id = '<t2@fixture>' "
                   "AND l.slug IN ('trash', 'trash-old')"),
            2);

  // Complete cursors, also as the status endpoint reads them.
  auto state = mail::GetSyncState(user);
  ASSERT_TRUE(state) << state.error().message();
  auto c = login();
  ASSERT_TRUE(c);
  int with_mail = 0;
  for (const auto& s : *state) {
    auto st = c->status(s.Mailbox);
    ASSERT_TRUE(st) << s.Mailbox;
    EXPECT_EQ(s.HighestUID, int64_t(*st->uid_next) - 1) << s.Mailbox;
    EXPECT_FALSE(s.LowestUnsyncedUID) << s.Mailbox;
    EXPECT_EQ(s.UIDValidity, int64_t(*st->uid_validity)) << s.Mailbox;
    ++with_mail;
  }
  EXPECT_EQ(with_mail, 7);  // INBOX, Work, Sent, Trash, Trash/Old, Entwürfe 2024, Parent/Child

  // Filters ran on new mail outside sent/trash folders, spam scoring on all
  // of it, both inside the ingestion transaction.
  EXPECT_EQ(probe->bad.load(), 0);
  EXPECT_EQ(probe->scored.load(), total);
  EXPECT_EQ(probe->filters.load(), kInbox + 1 + 1 + 1 + 1);  // INBOX, w1, Trash/Old, Entwürfe, child

  auto progress = Progress().Snapshot(user);
  ASSERT_TRUE(progress);
  EXPECT_EQ(progress->Phase, "done");
  EXPECT_FALSE(progress->Active);

  // Mail delivered meanwhile arrives once; everything else is up to date.
  append(*c, "INBOX", "late@fixture", "late");
  (void)c->logout();
  const std::string before = rows();
  {
    log::Capture logs;
    auto again = sign_in(user, pass);
    ASSERT_EQ(again.status, 200);
    wait_background();
    for (const char* box : {"Work", "Sent", "Trash", "Trash/Old", "Entwürfe 2024", "Parent/Child"})
      EXPECT_TRUE(logs.contains(std::string(box) + " already up to date")) << box << "\n" << logs.text();
    EXPECT_TRUE(logs.contains("INBOX incremental sync done — 1 new messages")) << logs.text();
  }
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM messages WHERE email = ?", {user}), total + 1);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM messages WHERE message_id = '<late@fixture>'"), 1);
  std::string after = rows();
  EXPECT_NE(after.find("<late@fixture>"), std::string::npos);
}

TEST_P(FullSyncTest, RunCutOffMidFetchThenNormalRunEqualsOneRun) {
  build_account();
  if (HasFatalFailure()) return;
  ASSERT_TRUE(add_user(user));
  auto whole = FullSync(user, pass, cfg);
  ASSERT_TRUE(whole) << whole.error().message();
  const std::string expected = rows();
  wipe();

  // Cut off in the middle of INBOX, past its first checkpoint (held
  // messages written every 100, the fill committed every 200).
  SyncOptions opts;
  opts.checkpoint_interval = 100;
  opts.first_sync_interval = 200;
  std::stop_source stop;
  probe->stop = &stop;
  probe->scored = 0;
  probe->stop_after = 250;
  auto cut = FullSync(user, pass, cfg, stop.get_token(), opts);
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().message(), "sync stopped");
  auto cursor = mail::GetSyncStateForMailbox(user, "INBOX");
  ASSERT_TRUE(cursor && *cursor);
  EXPECT_EQ((*cursor)->HighestUID, 200);  // the last commit, not what was fetched
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM message_mailboxes WHERE email = ? AND mailbox = 'INBOX'", {user}), 200);
  EXPECT_EQ(Progress().Snapshot(user)->Phase, "error");

  probe->stop = nullptr;
  auto rest = FullSync(user, pass, cfg);
  ASSERT_TRUE(rest) << rest.error().message();
  EXPECT_EQ(rows(), expected);
}

TEST_P(FullSyncTest, RecreatedFolderIsResyncedAndLaterLowUIDMailArrives) {
  auto c = login();
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->create("Work"));
  for (int i = 0; i < 6; ++i) append(*c, "Work", "old" + std::to_string(i) + "@fixture", "old");
  ASSERT_TRUE(add_user(user));
  ASSERT_TRUE(FullSync(user, pass, cfg));
  auto first = mail::GetSyncStateForMailbox(user, "Work");
  ASSERT_TRUE(first && *first);
  EXPECT_EQ((*first)->HighestUID, 6);

  ASSERT_TRUE(c->remove("Work"));
  ASSERT_TRUE(c->create("Work"));
  append(*c, "Work", "old0@fixture", "old");  // still there, now UID 1
  append(*c, "Work", "new1@fixture", "new");
  ASSERT_TRUE(FullSync(user, pass, cfg));
  append(*c, "Work", "new2@fixture", "newer");  // UID 3: below the old highest UID
  auto st = c->status("Work");
  ASSERT_TRUE(st);
  ASSERT_TRUE(FullSync(user, pass, cfg));

  auto cursor = mail::GetSyncStateForMailbox(user, "Work");
  ASSERT_TRUE(cursor && *cursor);
  EXPECT_EQ((*cursor)->HighestUID, 3);
  EXPECT_EQ((*cursor)->UIDValidity, int64_t(*st->uid_validity));
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM messages WHERE message_id = '<new2@fixture>'"), 1);
  // Current mappings carry the new numbering; the others no UID at all.
  auto maps = pool().query(
      "SELECT m.message_id, mm.uid, mm.is_current FROM message_mailboxes mm JOIN messages m ON m.id = mm.message_id "
      "WHERE mm.email = ? AND mm.mailbox = 'Work'",
      {user});
  ASSERT_TRUE(maps);
  std::map<std::string, std::pair<int64_t, bool>> by_id;
  for (const auto& row : *maps) by_id[row.text(0)] = {row.int64(1), row.boolean(2)};
  EXPECT_EQ(by_id["<old0@fixture>"], std::make_pair(int64_t(1), true));
  EXPECT_EQ(by_id["<new1@fixture>"], std::make_pair(int64_t(2), true));
  EXPECT_EQ(by_id["<new2@fixture>"], std::make_pair(int64_t(3), true));
  for (int i = 1; i < 6; ++i)
    EXPECT_EQ(by_id["<old" + std::to_string(i) + "@fixture>"], std::make_pair(int64_t(0), false)) << i;
  (void)c->logout();
}

TEST_P(FullSyncTest, TwoRunsAtOnceStoreNoDuplicate) {
  build_account();
  if (HasFatalFailure()) return;
  ASSERT_TRUE(add_user(user));
  Status a = ok(), b = ok();
  std::thread t1([&] { a = FullSync(user, pass, cfg); });
  std::thread t2([&] { b = FullSync(user, pass, cfg); });
  t1.join();
  t2.join();
  ASSERT_TRUE(a) << a.error().message();
  ASSERT_TRUE(b) << b.error().message();
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM messages WHERE email = ?", {user}),
            scalar("SELECT COUNT(DISTINCT message_id) FROM messages WHERE email = ?", {user}));
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM messages WHERE email = ?", {user}), kInbox + 7);
  EXPECT_EQ(probe->scored.load(), kInbox + 7);
}

// Real mail carries dates outside 1970–2038 and over-long headers. Both
// engines store them; on MariaDB the long texts are cut to their columns,
// and the next run finds the row again by the same cut (no duplicate).
TEST_P(FullSyncTest, OddDatesAndOverLongHeadersAreStoredOnce) {
  struct Dated {
    const char* id;
    const char* header;
    int64_t unix;
  } dated[] = {
      {"d1969@fixture", "Wed, 31 Dec 1969 23:00:00 +0000", -3600},
      {"depoch@fixture", "Thu, 01 Jan 1970 00:00:00 +0000", 0},
      {"d2040@fixture", "Sun, 01 Jan 2040 12:00:00 +0000", 2209032000},
      {"d2099@fixture", "Thu, 01 Jan 2099 12:00:00 +0000", 4070952000},
  };
  {
    auto c = login();
    ASSERT_TRUE(c);
    for (const auto& d : dated) {
      std::string text = "From: Old <old@example.org>\r\nTo: <syncer@example.test>\r\nSubject: dated " +
                         std::string(d.id) + "\r\nDate: " + d.header + "\r\nMessage-ID: <" + d.id +
                         ">\r\n\r\nbody\r\n";
      ASSERT_TRUE(c->append("INBOX", text, {}, Time::from_unix(d.unix)));
    }
    const std::string long_name(1000, 'N');
    const std::string long_id = std::string(700, 'i') + "@fixture";
    std::string text = "From: \"" + long_name + "\" <long@example.org>\r\nTo: <syncer@example.test>\r\n"
                       "Subject: long headers\r\nDate: Tue, 05 Mar 2024 10:00:00 +0100\r\nMessage-ID: <" +
                       long_id + ">\r\n\r\nbody\r\n";
    ASSERT_TRUE(c->append("INBOX", text, {}, std::nullopt));
    (void)c->logout();
  }
  ASSERT_TRUE(add_user(user));
  log::Capture logs;
  ASSERT_TRUE(FullSync(user, pass, cfg));
  auto r = pool().query("SELECT message_id, date, internal_date FROM messages WHERE email = ? "
                        "AND subject LIKE 'dated%' ORDER BY date",
                        {user});
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(r->size(), 4u);
  for (size_t i = 0; i < 4; ++i) {
    const auto& row = r->rows[i];
    EXPECT_EQ(row.text(0), "<" + std::string(dated[i].id) + ">");
    ASSERT_TRUE(row.time(1)) << dated[i].id;
    EXPECT_EQ(row.time(1)->unix_seconds(), dated[i].unix) << dated[i].id;
    // Dovecot keeps a past INTERNALDATE as given and stamps a future one
    // with the delivery time.
    ASSERT_TRUE(row.time(2)) << dated[i].id;
    if (dated[i].unix <= 0) {
      EXPECT_EQ(row.time(2)->unix_seconds(), dated[i].unix) << dated[i].id;
    }
  }
  auto name = pool().query_row("SELECT from_name, message_id FROM messages WHERE subject = 'long headers'");
  ASSERT_TRUE(name) << name.error().message();
  EXPECT_EQ(name->text(0).size(), is_sqlite() ? 1000u : 255u);
  EXPECT_EQ(name->text(1).size(), is_sqlite() ? 710u : 512u);
  if (!is_sqlite()) {
    EXPECT_TRUE(logs.contains("[db] messages.from_name: value of 1000 characters cut to 255")) << logs.text();
  }

  // A second run (new mail meanwhile) stores nothing twice.
  ASSERT_TRUE(pool().exec("UPDATE sync_state SET highest_uid = 0 WHERE email = ?", {user}));
  ASSERT_TRUE(FullSync(user, pass, cfg));
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM messages WHERE email = ?", {user}), 5);
}

TEST_P(FullSyncTest, ConnectsOverImplicitTLSAndAFailedLoginTouchesNothing) {
  config::Config tls = cfg;
  tls.IMAPPort = imap->tls_port;
  tls.IMAPTLS = true;
  auto c = connectIMAP(user, pass, tls);  // verified against the test CA (SSL_CERT_FILE)
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_TRUE((*c)->logout());

  ASSERT_TRUE(add_user(user));
  Progress().Start(user);
  Progress().Finish(user, std::nullopt);
  auto bad = FullSync(user, "wrong", cfg);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("imap connect: login: ")) << bad.error().message();
  auto p = Progress().Snapshot(user);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->Phase, "done");  // the earlier record stays as it was
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM labels WHERE email = ?", {user}), 0);
}

MQ_DB_ENGINES(FullSyncTest);

}  // namespace
}  // namespace mq::sync
