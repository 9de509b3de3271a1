// The INBOX repairs against the real Dovecot of the test services, on both
// engines, with a second IMAP connection playing the other mail program.
// The accounts (MQ_TEST_IMAP_WRITE_USER, which has an "Archive" folder, and
// MQ_TEST_IMAP_BARE_USER, which has none) are shared with the write
// operations' tests: their Maildirs are removed before each case, and the
// cases hold the same CTest lock.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>

#include "accounts/labels.h"
#include "core/log.h"
#include "db/db_fixture.h"
#include "events/events.h"
#include "mail/jobs.h"
#include "mail/messages.h"
#include "mail/store.h"
#include "mail/sync_state.h"
#include "sse/hub.h"
#include "sse/relay.h"
#include "support/services.h"
#include "sync/reconcile.h"
#include "sync/sync.h"

namespace mq::sync {
namespace {

using V = std::vector<std::string>;

// `id` comes without angle brackets, which are added here and again in id_of. Lines end in CRLF
// and an empty line parts the header from the body, as the mail format requires.
std::string mail_text(const std::string& id, const std::string& subject) {
  return "From: Sender <sender@example.org>\r\nTo: Someone <someone@example.org>\r\nSubject: " + subject +
         "\r\nDate: Tue, 05 Mar 2024 10:00:00 +0100\r\nMessage-ID: <" + id + ">\r\n\r\nbody of " + subject + "\r\n";
}

// A case usually puts mail on the server, runs full_sync to store it, then changes one side alone:
// the server through a second login, or the database through the store. reconcile() or enforce()
// then has a difference to repair, and the case compares mappings, labels, server contents and
// events. The helpers open a connection of their own and drop it on return.
class InboxRepair : public test::DbTest {
 protected:
  void SetUp() override {
    DbTest::SetUp();
    if (HasFatalFailure()) return;
    imap = test::imap();
    ASSERT_TRUE(imap);
    cfg.IMAPHost = imap->host;
    cfg.IMAPPort = imap->port;
    cfg.IMAPTLS = false;
  }
  void TearDown() override {
    // The hub belongs to the process, so a stream left in it would outlast the case. It is null
    // when SetUp failed or fresh() did not get that far.
    if (stream) sse::process_hub().remove(stream, {user});
    DbTest::TearDown();
  }

  // A fresh account with its users row and an event stream of its own.
  void fresh(bool bare = false) {
    auto account = bare ? test::fresh_mail_account("MQ_TEST_IMAP_BARE_USER", "MQ_TEST_IMAP_BARE_PASS")
                        : test::fresh_mail_account("MQ_TEST_IMAP_WRITE_USER", "MQ_TEST_IMAP_WRITE_PASS");
    // A failed ASSERT leaves only the helper it stands in. This is why callers look at
    // HasFatalFailure() after fresh(), put(), full_sync() and job().
    ASSERT_TRUE(account);
    user = account->user;
    pass = account->password;
    // This row carries the user inside its key instead of an email column, so the loop below
    // cannot cover it.
    ASSERT_TRUE(pool().exec("DELETE FROM app_meta WHERE k = ?", {"archive_enforcement_baseline:" + user}));
    // Rows that point to others go first: message_labels before messages and labels, and users
    // last.
    for (const char* t : {"imap_outbox", "message_labels", "message_flags", "message_mailboxes", "messages",
                          "sync_state", "labels", "users"})
      ASSERT_TRUE(pool().exec(std::string("DELETE FROM ") + t + " WHERE email = ?", {user})) << t;
    ASSERT_TRUE(add_user(user));
    // ArchiveEnforcement calls fresh() several times in one test, so the stream of the previous
    // round has to leave the hub first.
    if (stream) sse::process_hub().remove(stream, {user});
    stream = std::make_shared<sse::Client>("repair-test", user, 1000);
    sse::process_hub().add(stream, {user});
  }

  // Returns null after recording the failure, so callers have to test the pointer before using it.
  std::unique_ptr<imap::Client> login() {
    auto c = connectIMAP(user, pass, cfg);
    EXPECT_TRUE(c) << c.error().message();
    return c ? std::move(*c) : nullptr;
  }

  // Appends {mailbox, Message-ID, subject} in order, creating folders.
  void put(const std::vector<std::array<std::string, 3>>& mail) {
    auto c = login();
    ASSERT_TRUE(c);
    auto listed = c->list("", "*");
    ASSERT_TRUE(listed);
    for (const auto& [box, id, subject] : mail) {
      // The folder list is read once. A folder created here is added to it, or a second mail for
      // the same new folder would try to create it again.
      if (std::none_of(listed->begin(), listed->end(), [&](const auto& i) { return i.name == box; })) {
        ASSERT_TRUE(c->create(box)) << box;
        listed->push_back({box, '/', {}});
      }
      ASSERT_TRUE(c->append(box, mail_text(id, subject), {}, std::nullopt)) << box;
    }
  }

  void full_sync() {
    auto s = FullSync(user, pass, cfg);
    ASSERT_TRUE(s) << s.error().message();
  }

  int64_t id_of(const std::string& message_id) {
    auto r = pool().query_row("SELECT id FROM messages WHERE email = ? AND message_id = ?",
                              {user, "<" + message_id + ">"});
    EXPECT_TRUE(r) << message_id << ": " << (r ? "" : r.error().message());
    return r ? r->int64(0) : 0;
  }
  // "mailbox uid|0 current|old" per mapping of the message, sorted.
  V mappings(const std::string& message_id) {
    // The UID is reduced to whether it is set, because its number is up to the server. A message
    // that has left a folder keeps its row and shows as "old".
    auto r = pool().query("SELECT mailbox, uid, is_current FROM message_mailboxes WHERE email = ? AND message_id = ?",
                          {user, id_of(message_id)});
    EXPECT_TRUE(r);
    V out;
    for (const auto& row : *r)
      out.push_back(row.text(0) + " " + (row.int64(1) > 0 ? "uid" : "0") + " " + (row.int64(2) ? "current" : "old"));
    std::sort(out.begin(), out.end());
    return out;
  }
  V labels(const std::string& message_id) {
    auto r = pool().query("SELECT l.slug FROM message_labels ml JOIN labels l ON l.id = ml.label_id "
                          "WHERE ml.email = ? AND ml.message_id = ?",
                          {user, id_of(message_id)});
    EXPECT_TRUE(r);
    V out;
    for (const auto& row : *r) out.push_back(row.text(0));
    std::sort(out.begin(), out.end());
    return out;
  }
  int64_t label_id(const std::string& slug) {
    // There are two things to tell apart: the outer result says whether the query worked, the
    // inner one whether the label exists.
    auto l = accounts::GetLabelBySlug(user, slug);
    EXPECT_TRUE(l && *l) << slug;
    return l && *l ? (*l)->ID : 0;
  }
  void drop_inbox_label(const std::string& message_id) {
    // Removes the label and nothing else. The INBOX mapping stays current and the mail stays on
    // the server, which is the difference enforceArchiveOnIMAP looks for.
    ASSERT_TRUE(mail::RemoveMessageLabel(user, id_of(message_id), label_id("inbox")));
  }

  // Subjects per mailbox on the server (sorted), "(deleted)" marked.
  V on_server(const std::string& mailbox) {
    V out;
    auto c = login();
    // The bracketed texts match no subject, so a lost connection or an absent mailbox shows up in
    // the comparison and is not taken for an empty one.
    if (!c) return {"(no connection)"};
    auto sel = c->examine(mailbox);
    if (!sel) return {"(no mailbox)"};
    // In an empty mailbox the range of all messages names nothing, so the fetch is skipped.
    if (sel->exists == 0) return out;
    EXPECT_TRUE(c->fetch(imap::NumSet::all(), imap::FetchItems::headers(), [&](imap::Message&& m) {
      out.push_back(m.envelope->subject + (m.has_flag("\\Deleted") ? " (deleted)" : ""));
    }));
    std::sort(out.begin(), out.end());
    return out;
  }
  uint32_t uid_on_server(imap::Client& c, const std::string& mailbox, const std::string& message_id) {
    // Leaves the mailbox selected for writing on the caller's connection. The uid_move and
    // uid_store calls that follow rely on this.
    EXPECT_TRUE(c.select(mailbox));
    // An IMAP header search matches part of the value, so the id is found without its angle
    // brackets. The ids in one mailbox must therefore not contain one another.
    auto r = c.uid_search(imap::Search::header("Message-ID", message_id));
    EXPECT_TRUE(r && r->size() == 1) << message_id;
    return r && r->size() == 1 ? (*r)[0] : 0;
  }

  // The labels_changed events published since the last call: "action ids".
  V events() {
    V out;
    // drain empties the stream, so a bare call to events() throws away what the setup published.
    for (auto& ev : stream->drain()) {
      if (ev.Type != events::kLabelsChanged) continue;
      std::vector<int64_t> ids = ev.Data["messageIds"].get<std::vector<int64_t>>();
      std::sort(ids.begin(), ids.end());
      std::string line = ev.Data["action"].get<std::string>();
      for (int64_t id : ids) line += " " + std::to_string(id);
      EXPECT_EQ(ev.Data["email"], user);
      // "action" has to be the first key of the JSON text, not merely be present.
      EXPECT_EQ(json::dump(ev.Data).find("{\"action\""), 0u) << json::dump(ev.Data);
      out.push_back(line);
    }
    return out;
  }
  std::string ids_text(std::vector<int64_t> ids) {
    // Sorted as in events(), with a space before each id: ids 7 and 3 give " 3 7", ready to follow
    // the action's name.
    std::sort(ids.begin(), ids.end());
    std::string out;
    for (int64_t id : ids) out += " " + std::to_string(id);
    return out;
  }

  // Reconciliation as an IDLE cycle runs it: INBOX examined first.
  int reconcile(bool catch_up) {
    auto c = login();
    // -1 cannot be confused with a number of repaired messages.
    if (!c) return -1;
    auto sel = c->examine("INBOX");
    EXPECT_TRUE(sel);
    return reconcileINBOXPresence(user, *c, sel ? std::optional(*sel) : std::nullopt, catch_up);
  }
  void enforce() {
    auto c = login();
    ASSERT_TRUE(c);
    enforceArchiveOnIMAP(user, *c);
  }

  // A move job of the owner in the given state.
  void job(const std::string& status, int retries) {
    // Clears the queue first, so the job added below is the owner's only one. An empty status
    // stops at the cleared queue.
    ASSERT_TRUE(pool().exec("DELETE FROM imap_outbox WHERE email = ?", {user}));
    if (status.empty()) return;
    ASSERT_TRUE(mail::EnqueueOutbox(user, mail::kOpMoveToTrash, std::vector<int64_t>{1}, false));
    ASSERT_TRUE(pool().exec("UPDATE imap_outbox SET status = ?, retries = ?, started_at = ? WHERE email = ?",
                            {status, int64_t(retries), system_clock()->now().whole_seconds(), user}));
  }

  void drop_baseline() {
    // full_sync enforces as well and may have recorded a baseline, so a case that needs the "no
    // baseline yet" state has to call this after it.
    ASSERT_TRUE(pool().exec("DELETE FROM app_meta WHERE k = ?", {"archive_enforcement_baseline:" + user}));
  }
  std::optional<mail::ArchiveEnforcementSnapshot> baseline() {
    // Empty both when no baseline exists and when reading it failed; the second also records a
    // test failure.
    auto b = mail::GetArchiveEnforcementBaseline(user);
    EXPECT_TRUE(b) << b.error().message();
    return b ? *b : std::nullopt;
  }

  std::optional<test::ImapService> imap;
  config::Config cfg;
  std::string user, pass;
  std::shared_ptr<sse::Client> stream;
};

TEST_P(InboxRepair, MailMovedOrExpungedElsewhereLeavesTheInbox) {
  fresh();
  if (HasFatalFailure()) return;
  put({{"INBOX", "moved@t", "moved"},
       {"INBOX", "gone@t", "gone"},
       {"INBOX", "stays@t", "stays"},
       {"INBOX", "later@t", "moved later"},
       {"Projects", "p1@t", "project"}});
  if (HasFatalFailure()) return;
  full_sync();
  if (HasFatalFailure()) return;
  // Drops the events of the first synchronisation. The reconcile after it shows that an unchanged
  // INBOX yields 0 and no event.
  events();
  EXPECT_EQ(reconcile(false), 0);
  EXPECT_EQ(events(), V{});

  {
    auto other = login();
    ASSERT_TRUE(other);
    // Both UIDs are looked up before the move, and the lookups leave INBOX selected for the
    // changes below.
    uint32_t moved = uid_on_server(*other, "INBOX", "moved@t");
    uint32_t gone = uid_on_server(*other, "INBOX", "gone@t");
    ASSERT_TRUE(other->uid_move(*imap::NumSet::of({moved}), "Projects"));
    ASSERT_TRUE(other->uid_store(*imap::NumSet::of({gone}), imap::StoreMode::Add, {"\\Deleted"}));
    ASSERT_TRUE(other->expunge());
  }
  log::Capture logs;
  // Without catch-up the two kinds of loss look alike: "moved" has no Projects mapping yet, and
  // both messages share one event.
  EXPECT_EQ(reconcile(false), 2);
  EXPECT_TRUE(logs.contains("reconcile: 2 message(s) left INBOX via external client(s), repairing")) << logs.text();
  EXPECT_EQ(mappings("moved@t"), V{"INBOX uid old"});
  EXPECT_EQ(mappings("gone@t"), V{"INBOX uid old"});
  EXPECT_EQ(mappings("stays@t"), V{"INBOX uid current"});
  EXPECT_EQ(labels("moved@t"), V{});
  EXPECT_EQ(labels("gone@t"), V{});
  EXPECT_EQ(labels("stays@t"), V{"inbox"});
  EXPECT_EQ(events(), V{"external_move" + ids_text({id_of("moved@t"), id_of("gone@t")})});
  EXPECT_EQ(reconcile(false), 0);  // repaired once

  // With catch-up the new folder is read in the same call.
  {
    auto other = login();
    ASSERT_TRUE(other);
    ASSERT_TRUE(other->uid_move(*imap::NumSet::of({uid_on_server(*other, "INBOX", "later@t")}), "Projects"));
  }
  EXPECT_EQ(reconcile(true), 1);
  EXPECT_EQ(mappings("later@t"), (V{"INBOX uid old", "Projects uid current"}));
  EXPECT_EQ(labels("later@t"), V{"projects"});
  EXPECT_EQ(events(), V{"external_move" + ids_text({id_of("later@t")})});
  // "moved" was caught up too, in the same pass over every folder.
  EXPECT_EQ(mappings("moved@t"), (V{"INBOX uid old", "Projects uid current"}));
  EXPECT_EQ(reconcile(false), 0);
  // Without an INBOX status there is nothing to compare, so the result is 0. The connection from
  // login() lives until the end of this statement.
  EXPECT_EQ(reconcileINBOXPresence(user, *login(), std::nullopt, false), 0);
}

// A poll's INBOX status is older than mail the IDLE cycle stored meanwhile:
// UIDs above the status's UIDNEXT were not searched and stay in the INBOX.
TEST_P(InboxRepair, MailStoredAfterTheStatusIsNotJudged) {
  fresh();
  if (HasFatalFailure()) return;
  put({{"INBOX", "old@t", "old"}});
  if (HasFatalFailure()) return;
  full_sync();
  if (HasFatalFailure()) return;
  auto stale = login();
  ASSERT_TRUE(stale);
  // Taken while INBOX holds one message. The two added next get UIDs at or above the UIDNEXT in
  // this status, and full_sync stores them over a connection of its own.
  auto sel = stale->examine("INBOX");
  ASSERT_TRUE(sel);
  put({{"INBOX", "new1@t", "new one"}, {"INBOX", "new2@t", "new two"}});
  if (HasFatalFailure()) return;
  full_sync();
  if (HasFatalFailure()) return;
  events();
  // If UIDs beyond the status were judged too, both new messages would count as gone and the
  // result would be 2.
  EXPECT_EQ(reconcileINBOXPresence(user, *stale, *sel, false), 0);
  for (const char* id : {"old@t", "new1@t", "new2@t"}) {
    EXPECT_EQ(mappings(id), V{"INBOX uid current"}) << id;
    EXPECT_EQ(labels(id), V{"inbox"}) << id;
  }
  EXPECT_EQ(events(), V{});
}

// A queued, claimed or retrying move job stops both repairs; one whose
// retries are used up does not.
TEST_P(InboxRepair, QueuedMoveJobsHoldBothRepairs) {
  fresh();
  if (HasFatalFailure()) return;
  put({{"INBOX", "out@t", "moved out"}, {"INBOX", "arch@t", "archived here"}});
  if (HasFatalFailure()) return;
  full_sync();
  if (HasFatalFailure()) return;
  {
    auto other = login();
    ASSERT_TRUE(other);
    // The server has moved this message while the database still has it in INBOX, which is work
    // for reconcile().
    ASSERT_TRUE(other->uid_move(*imap::NumSet::of({uid_on_server(*other, "INBOX", "out@t")}), "Archive"));
  }
  // The reverse: archived in the database, still in INBOX on the server, which is work for
  // enforce(). It happens after full_sync, so its UID is not among the exempt ones.
  ASSERT_TRUE(mail::ArchiveMessage(user, id_of("arch@t")));
  events();
  struct Case {
    std::string status;
    int retries;
  };
  // A job is given up after its fifth failure. One with 4 retries can still run and has to hold
  // the repairs; the one with 5 further down does not.
  for (const Case& c : std::vector<Case>{{"pending", 0}, {"processing", 0}, {"failed", 1}, {"failed", 4}}) {
    SCOPED_TRACE(c.status + " " + std::to_string(c.retries));
    job(c.status, c.retries);
    if (HasFatalFailure()) return;
    log::Capture logs;
    EXPECT_EQ(reconcile(false), 0);
    EXPECT_TRUE(logs.contains("reconcile: skipping, own IMAP move ops queued")) << logs.text();
    enforce();
    EXPECT_EQ(mappings("out@t"), V{"INBOX uid current"});
    EXPECT_EQ(on_server("INBOX"), (V{"archived here"}));
    EXPECT_EQ(events(), V{});
  }
  job("failed", 5);
  if (HasFatalFailure()) return;
  EXPECT_EQ(reconcile(false), 1);
  EXPECT_EQ(mappings("out@t"), V{"INBOX uid old"});
  enforce();
  EXPECT_EQ(on_server("INBOX"), V{});
  // "moved out" was put there by the other client, "archived here" by enforce() just now.
  EXPECT_EQ(on_server("Archive"), (V{"archived here", "moved out"}));
  EXPECT_EQ(events(), (V{"external_move" + ids_text({id_of("out@t")}), "archive_enforced" + ids_text({id_of("arch@t")})}));
}

// The cases cover the choice of folder: "Archive" when it exists, "Archives" when that is the one
// present, and a newly created "Archive" when there is neither.
struct ArchiveCase {
  const char* name;
  bool bare;                   // an account without an "Archive" folder
  std::string create;          // a folder made before the first sync
  std::string target;          // where archived mail goes
};

// Deriving brings in the helpers but not the test cases of InboxRepair.
class ArchiveEnforcement : public InboxRepair {
 protected:
  // Runs in two stages. The first enforcement finds no baseline and only records the mail already
  // archived; the second has a baseline and files what was archived since.
  void run(const ArchiveCase& k) {
    SCOPED_TRACE(k.name);
    fresh(k.bare);
    if (HasFatalFailure()) return;
    put({{"INBOX", "old1@t", "old one"},
         {"INBOX", "old2@t", "old two"},
         {"INBOX", "old3@t", "old three"},
         {"INBOX", "keep@t", "keep"},
         {"INBOX", "later@t", "archived later"},
         {"INBOX", "spam@t", "spam"},
         {"INBOX", "unmapped@t", "unmapped"}});
    if (HasFatalFailure()) return;
    if (!k.create.empty()) {
      auto c = login();
      ASSERT_TRUE(c && c->create(k.create));
    }
    full_sync();
    if (HasFatalFailure()) return;
    // Stored before enforcement existed: no baseline yet. Three messages
    // already lost the inbox label: two through the store, one through an
    // archive whose job used up its retries.
    drop_baseline();
    drop_inbox_label("old1@t");
    drop_inbox_label("old2@t");
    ASSERT_TRUE(mail::ArchiveMessage(user, id_of("old3@t")));
    ASSERT_TRUE(mail::EnqueueOutbox(user, mail::kOpMoveToArchive, std::vector<int64_t>{id_of("old3@t")}, false));
    // With 5 retries the job no longer holds the repairs. A smaller count would make the
    // enforcement below skip its work.
    ASSERT_TRUE(pool().exec("UPDATE imap_outbox SET status = 'failed', retries = 5 WHERE email = ?", {user}));
    events();

    log::Capture logs;
    enforce();
    EXPECT_TRUE(logs.contains("enforce: recorded archive baseline, 3 pre-existing UID(s) exempt from auto-filing"))
        << logs.text();
    auto b = baseline();
    ASSERT_TRUE(b);
    EXPECT_EQ(b->ExemptUIDs.size(), 3u);
    EXPECT_TRUE(b->UIDValidity.has_value());
    // A UTC time such as 2026-03-01T09:30:00Z is 20 characters long.
    EXPECT_EQ(b->RecordedAt.size(), 20u) << b->RecordedAt;
    EXPECT_EQ(b->RecordedAt.back(), 'Z');
    // All seven messages are still there: recording the baseline moves nothing.
    EXPECT_EQ(on_server("INBOX").size(), 7u);
    EXPECT_EQ(events(), V{});

    // Later: one more archived here; a spam verdict; a message whose INBOX
    // mapping is no longer current; and new mail the app has not stored.
    drop_inbox_label("later@t");
    // This message loses its inbox label as well, but the spam label keeps it from being filed as
    // archived.
    ASSERT_TRUE(mail::InsertMessageLabel(user, id_of("spam@t"), label_id("spam")));
    drop_inbox_label("spam@t");
    // Takes away the current INBOX mapping, so the lost label alone does not get this message
    // moved.
    ASSERT_TRUE(mail::DemoteMessageIDsFromINBOX(user, {id_of("unmapped@t")}));
    drop_inbox_label("unmapped@t");
    put({{"INBOX", "new@t", "not stored yet"}});
    if (HasFatalFailure()) return;

    // Inside a full synchronisation, which holds the ingestion lock.
    full_sync();
    if (HasFatalFailure()) return;
    EXPECT_TRUE(logs.contains("enforce: 1 message(s) in IMAP INBOX without inbox label, moving to " + k.target))
        << logs.text();
    // Seven stay: the three exempt ones, "keep", "spam", "unmapped" and the mail that was not yet
    // stored. Of the eight messages only "later" meets every condition.
    EXPECT_EQ(on_server("INBOX"), (V{"keep", "not stored yet", "old one", "old three", "old two", "spam", "unmapped"}));
    EXPECT_EQ(on_server(k.target), V{"archived later"});
    EXPECT_EQ(mappings("later@t"), (V{k.target + " uid current", "INBOX uid old"}));
    // The label follows the folder's name, so "Archives" gives "archives" and is not merged with
    // "archive".
    EXPECT_EQ(labels("later@t"), V{k.target == "Archive" ? "archive" : "archives"});
    EXPECT_EQ(events(), V{"archive_enforced" + ids_text({id_of("later@t")})});
    // Recording the baseline anew at this point would exempt mail archived later, and it would
    // stay in the INBOX.
    EXPECT_EQ(b->ExemptUIDs, baseline()->ExemptUIDs);  // kept

    // Nothing left to do.
    enforce();
    EXPECT_EQ(events(), V{});
    EXPECT_EQ(on_server(k.target), V{"archived later"});
  }
};

TEST_P(ArchiveEnforcement, FilesMailArchivedAfterTheBaseline) {
  for (const auto& k : std::vector<ArchiveCase>{{"Archive", false, "", "Archive"},
                                                {"only Archives", true, "Archives", "Archives"},
                                                {"neither: Archive created", true, "", "Archive"}}) {
    // The cases share one test, and fresh() clears the account between them. A fatal failure ends
    // the loop below.
    run(k);
    if (HasFatalFailure()) return;
  }
}

TEST_P(InboxRepair, FullSyncLeavesMailOthersFlaggedDeleted) {
  fresh();
  if (HasFatalFailure()) return;
  put({{"INBOX", "a@t", "flagged elsewhere"}, {"INBOX", "b@t", "plain"}});
  if (HasFatalFailure()) return;
  full_sync();
  if (HasFatalFailure()) return;
  {
    auto other = login();
    ASSERT_TRUE(other);
    ASSERT_TRUE(other->uid_store(*imap::NumSet::of({uid_on_server(*other, "INBOX", "a@t")}), imap::StoreMode::Add,
                                 {"\\Deleted"}));
    // unselect leaves the mailbox without expunging. An IMAP CLOSE would remove the flagged
    // message, and there would be nothing left to check.
    ASSERT_TRUE(other->unselect());
  }
  full_sync();
  if (HasFatalFailure()) return;
  EXPECT_EQ(on_server("INBOX"), (V{"flagged elsewhere (deleted)", "plain"}));
}

// The INBOX renumbered under a new UIDVALIDITY: the stored UIDs name other
// messages until the folder's synchronisation has reset them; the baseline
// is taken again under the new numbering.
TEST_P(InboxRepair, NewInboxNumberingWaitsForTheMailboxSync) {
  fresh();
  if (HasFatalFailure()) return;
  // The first two messages exist to use up UIDs 1 and 2. Once they are expunged, "exempt@t" has
  // UID 3, which the renumbering will change.
  put({{"INBOX", "x1@t", "expunged one"},
       {"INBOX", "x2@t", "expunged two"},
       {"INBOX", "exempt@t", "archived before"},
       {"INBOX", "b@t", "other"}});
  if (HasFatalFailure()) return;
  {
    auto c = login();
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->select("INBOX"));
    // store takes sequence numbers, unlike uid_store. In this new INBOX they are the first two
    // messages.
    ASSERT_TRUE(c->store(*imap::NumSet::of({1, 2}), imap::StoreMode::Add, {"\\Deleted"}));
    ASSERT_TRUE(c->expunge());
  }
  full_sync();
  if (HasFatalFailure()) return;
  drop_baseline();
  ASSERT_TRUE(mail::ArchiveMessage(user, id_of("exempt@t")));
  enforce();
  auto before = baseline();
  ASSERT_TRUE(before);
  ASSERT_EQ(before->ExemptUIDs, std::vector<int64_t>{3});

  // Renumbered with no session open: UIDs from 1 again, a new UIDVALIDITY.
  const std::filesystem::path maildir =
      std::filesystem::path(*test::required_env("MQ_TEST_IMAP_MAILDIR")) / user.substr(0, user.find('@')) / "Maildir";
  // These files hold the UID list and the indexes. The mail itself stays, so the server numbers it
  // afresh when the INBOX is next opened.
  for (const auto& e : std::filesystem::directory_iterator(maildir)) {
    std::string name = e.path().filename().string();
    if (name == "dovecot-uidlist" || name.starts_with("dovecot.index")) std::filesystem::remove(e.path());
  }
  const std::string conf = (std::filesystem::path(*test::required_env("MQ_TEST_IMAP_MAILDIR")).parent_path() /
                            "dovecot" / "dovecot.conf")
                               .string();
  // Higher than the old value, as IMAP expects of a new numbering, and known in advance so that it
  // can be compared below.
  const int64_t validity = *before->UIDValidity + 1000;
  const std::string cmd = "doveadm -c '" + conf + "' mailbox update -u '" + user.substr(0, user.find('@')) +
                          "' --uid-validity " + std::to_string(validity) + " INBOX";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  {
    auto c = login();
    ASSERT_TRUE(c);
    auto sel = c->examine("INBOX");
    ASSERT_TRUE(sel);
    ASSERT_EQ(sel->uid_validity, validity);
    // Without a changed UID the stored numbers would still fit, and the rest of the test would
    // prove nothing.
    ASSERT_NE(uid_on_server(*c, "INBOX", "exempt@t"), 3u);
  }

  events();
  log::Capture logs;
  // The database still has UIDs 3 and 4 while the server now counts from 1. A plain comparison
  // would take both messages for gone, but the changed UIDVALIDITY makes the repair return 0.
  EXPECT_EQ(reconcile(true), 0);
  enforce();
  EXPECT_TRUE(logs.contains("INBOX UIDVALIDITY changed, repairs wait for the mailbox sync")) << logs.text();
  EXPECT_EQ(mappings("exempt@t"), V{"INBOX uid current"});
  EXPECT_EQ(baseline()->ExemptUIDs, before->ExemptUIDs);

  // The full synchronisation's repairs still wait; its INBOX pass resets
  // the rows. The next run takes the baseline again and files nothing.
  full_sync();
  if (HasFatalFailure()) return;
  EXPECT_EQ(on_server("INBOX"), (V{"archived before", "other"}));
  EXPECT_EQ(reconcile(false), 0);
  enforce();
  auto after = baseline();
  ASSERT_TRUE(after);
  EXPECT_EQ(after->UIDValidity, validity);
  // The archived message has no inbox label, so the new baseline exempts it again, this time under
  // its new UID.
  ASSERT_EQ(after->ExemptUIDs.size(), 1u);
  EXPECT_NE(after->ExemptUIDs[0], 3);
  EXPECT_EQ(on_server("INBOX"), (V{"archived before", "other"}));
  EXPECT_EQ(events(), V{});
}

// A baseline written before it kept the numbering takes the current one.
TEST_P(InboxRepair, OlderBaselineAdoptsTheCurrentNumbering) {
  fresh();
  if (HasFatalFailure()) return;
  put({{"INBOX", "a@t", "archived before"}, {"INBOX", "b@t", "other"}});
  if (HasFatalFailure()) return;
  full_sync();
  if (HasFatalFailure()) return;
  ASSERT_TRUE(mail::ArchiveMessage(user, id_of("a@t")));
  uint32_t uid = 0;
  {
    auto c = login();
    ASSERT_TRUE(c);
    uid = uid_on_server(*c, "INBOX", "a@t");
  }
  // Replaces any baseline full_sync has recorded, this time with no UIDVALIDITY. The archived
  // message's UID is listed as exempt by hand.
  ASSERT_TRUE(mail::SetArchiveEnforcementBaseline(user, {{int64_t(uid)}, "2026-03-01T09:30:00Z", std::nullopt}));
  enforce();
  auto b = baseline();
  ASSERT_TRUE(b);
  EXPECT_EQ(b->ExemptUIDs, std::vector<int64_t>{uid});
  // The kept date shows that the numbering was added to the old record; a baseline taken again
  // would carry the current time.
  EXPECT_EQ(b->RecordedAt, "2026-03-01T09:30:00Z");
  EXPECT_TRUE(b->UIDValidity.has_value());
  EXPECT_EQ(on_server("INBOX"), (V{"archived before", "other"}));
}

MQ_DB_ENGINES(InboxRepair);
// The derived suite needs its own line, as an instantiation covers just the suite it names.
MQ_DB_ENGINES(ArchiveEnforcement);

}  // namespace
}  // namespace mq::sync
