// The IMAP write operations against the real Dovecot of the test services,
// both the server with MOVE and the one without, on both engines. The mail
// is synchronised through a real sign-in first; results are checked on the
// server and in the mailbox mappings. The accounts (MQ_TEST_IMAP_WRITE_USER,
// and MQ_TEST_IMAP_BARE_USER whose Archive, Junk and Trash are not created
// automatically) belong to these tests alone; their Maildirs are removed
// before each case, and the cases hold a CTest lock.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <map>

#include "auth/signin_fixture.h"
#include "core/log.h"
#include "imap/script_server.h"
#include "mail/store.h"
#include "sync/conn_cache.h"
#include "sync/imap_ops.h"
#include "sync/sync.h"

namespace mq::sync {
namespace {

// The id is passed without angle brackets and gets them here, and id_of adds the same brackets
// when it looks the message up, so "a1@t" is the form the cases use throughout. The blank line
// after Message-ID ends the headers; without it the body would be read as part of them.
std::string mail_text(const std::string& id, const std::string& subject, const std::string& from) {
  return "From: " + from + "\r\nTo: Someone <someone@example.org>\r\nSubject: " + subject +
         "\r\nDate: Tue, 05 Mar 2024 10:00:00 +0100\r\nMessage-ID: <" + id + ">\r\n\r\nbody of " + subject + "\r\n";
}

// One pass of a case. The name goes into the failure trace, and move selects the port in fresh and
// is the capability the login there must confirm.
struct Server {
  const char* name;
  bool move;
};

// A case calls fresh, then usually put and sync_by_sign_in, then the operation, and compares
// server() and mappings() afterwards. The order matters: ids() finds rows only after the
// synchronisation, and the helpers read the user and pass that fresh has set.
class ImapOpsTest : public auth::test::SignInServer {
 protected:
  void SetUp() override {
    SignInServer::SetUp();
    // A failed ASSERT in a called function leaves that function alone, not its caller. That is why
    // this check follows the base SetUp here, and fresh, put and sync_by_sign_in in the cases.
    if (HasFatalFailure()) return;
    InstallAuthHooks();
  }

  // Both servers, each on a fresh account and freshly synchronised rows.
  std::vector<Server> servers() { return {{"MOVE", true}, {"no MOVE", false}}; }

  // Empties the account's Maildir and the stored rows, and points the
  // configuration at the server.
  void fresh(const Server& s, const char* user_var = "MQ_TEST_IMAP_WRITE_USER",
             const char* pass_var = "MQ_TEST_IMAP_WRITE_PASS") {
    // Sessions kept by the connection cache would still see the removed
    // Maildir's folders.
    DropAllConnections();
    auto account = test::fresh_mail_account(user_var, pass_var);
    ASSERT_TRUE(account);
    user = account->user;
    pass = account->password;
    cfg.IMAPPort = s.move ? imap->port : imap->nomove_port;
    // message_mailboxes rows refer to messages by their numeric id, so they go before the messages
    // themselves. The deletion is limited to this account's email.
    for (const char* t : {"message_labels", "message_flags", "message_mailboxes", "messages", "sync_state", "labels"})
      ASSERT_TRUE(pool().exec(std::string("DELETE FROM ") + t + " WHERE email = ?", {user})) << t;
    auto c = login();
    ASSERT_TRUE(c);
    // Proves that the chosen port leads to the intended server. With the ports mixed up, both
    // passes could run the same kind of move and still succeed.
    ASSERT_EQ(c->has_capability("MOVE"), s.move);
  }

  // A failed login is recorded as a non-fatal failure and returns null, so callers must test the
  // pointer before using it.
  std::unique_ptr<imap::Client> login() {
    auto c = connectIMAP(user, pass, cfg);
    EXPECT_TRUE(c) << c.error().message();
    return c ? std::move(*c) : nullptr;
  }

  // Puts messages in place: {mailbox, id, subject[, from]}.
  struct Put {
    std::string mailbox, id, subject, from = "Sender <sender@example.org>";
    std::vector<std::string> flags = {};
  };
  // The folder list is fetched once and extended locally as folders are created. With two messages
  // for "Work", the first creates it and the second finds it in the list, so CREATE is not sent
  // again for an existing folder. Names are compared exactly, so "trash/x" and "Trash" stay
  // separate.
  void put(const std::vector<Put>& mail) {
    auto c = login();
    ASSERT_TRUE(c);
    auto listed = c->list("", "*");
    ASSERT_TRUE(listed);
    for (const auto& m : mail) {
      bool exists = std::any_of(listed->begin(), listed->end(), [&](const auto& i) { return i.name == m.mailbox; });
      if (!exists) {
        ASSERT_TRUE(c->create(m.mailbox)) << m.mailbox;
        listed->push_back({m.mailbox, '/', {}});
      }
      ASSERT_TRUE(c->append(m.mailbox, mail_text(m.id, m.subject, m.from), m.flags, std::nullopt)) << m.mailbox;
    }
  }

  void sync_by_sign_in() {
    auto r = sign_in(user, pass);
    ASSERT_EQ(r.status, 200) << r.body;
    // The sign-in can answer before the mail is stored, so the rows are ready to be looked up only
    // after this wait.
    wait_background();
  }

  // Translates a Message-ID into the numeric row id. The two tables use the column name message_id
  // differently: in messages it holds the bracketed header text, in message_mailboxes the number
  // returned here. A missing row is reported as a failure and gives 0.
  int64_t id_of(const std::string& message_id) {
    auto r = pool().query_row("SELECT id FROM messages WHERE email = ? AND message_id = ?",
                              {user, "<" + message_id + ">"});
    EXPECT_TRUE(r) << message_id << ": " << (r ? "" : r.error().message());
    return r ? r->int64(0) : 0;
  }
  std::vector<int64_t> ids(std::initializer_list<const char*> message_ids) {
    std::vector<int64_t> out;
    for (const char* m : message_ids) out.push_back(id_of(m));
    return out;
  }

  // "mailbox uid current" for each mapping of the message, sorted.
  std::vector<std::string> mappings(const std::string& message_id) {
    auto r = pool().query("SELECT mailbox, uid, is_current FROM message_mailboxes WHERE email = ? AND message_id = ?",
                          {user, id_of(message_id)});
    EXPECT_TRUE(r);
    std::vector<std::string> out;
    for (const auto& row : *r) {
      // The server assigns the UIDs, so the text records just whether one is present. A row of
      // INBOX, UID 5, not current becomes "INBOX uid old"; with UID 0 it would be "INBOX 0 old".
      out.push_back(row.text(0) + " " + (row.int64(1) > 0 ? "uid" : "0") + " " +
                    (row.int64(2) ? "current" : "old"));
    }
    // The sort is by byte value, so capitals come before small letters: "Work uid old" precedes
    // "inbox uid current". Expected lists have to be written in that order.
    std::sort(out.begin(), out.end());
    return out;
  }
  // Adds a mapping by hand, without touching the server, so a case can describe a mailbox or UID
  // that the server does not have. The message must already have a row, since id_of supplies its
  // number.
  void map(const std::string& message_id, const std::string& mailbox, int64_t uid, bool current) {
    ASSERT_TRUE(pool().exec("INSERT INTO message_mailboxes (email, message_id, mailbox, uid, is_current) "
                            "VALUES (?, ?, ?, ?, ?)",
                            {user, id_of(message_id), mailbox, uid, current}));
  }

  // The subjects on the server per mailbox (sorted), "\Deleted" ones marked.
  std::map<std::string, std::vector<std::string>> server() {
    std::map<std::string, std::vector<std::string>> out;
    // A new session for each look at the server, so the result does not depend on what an earlier
    // connection had selected or remembered.
    auto c = login();
    if (!c) return out;
    auto listed = c->list("", "*");
    EXPECT_TRUE(listed);
    for (const auto& m : *listed) {
      if (!m.selectable()) {
        // The suffix keeps such a folder out of reach of contains("trash"), so a lookup by the
        // plain name finds selectable mailboxes.
        out[m.name + " (noselect)"];
        continue;
      }
      // Taking the reference creates the entry even when the mailbox holds no mail. An existing
      // empty mailbox therefore has an empty list, while a missing one has no key.
      auto& subjects = out[m.name];
      // EXAMINE opens the mailbox read-only, so looking at the result does not change it.
      auto sel = c->examine(m.name);
      EXPECT_TRUE(sel) << m.name;
      if (!sel || sel->exists == 0) continue;  // FETCH 1:* of an empty mailbox is refused
      imap::FetchItems items = imap::FetchItems::headers();
      EXPECT_TRUE(c->fetch(imap::NumSet::all(), items, [&](imap::Message&& msg) {
        subjects.push_back(msg.envelope->subject + (msg.has_flag("\\Deleted") ? " (deleted)" : ""));
      }));
      std::sort(subjects.begin(), subjects.end());
    }
    return out;
  }
  // The index operator yields an empty list for a missing mailbox too, so use server() with
  // contains where existence matters.
  std::vector<std::string> on_server(const std::string& mailbox) { return server()[mailbox]; }
  // Flags outside the three named below, such as \Recent, are left out so that they cannot disturb
  // a comparison. The bracketed texts keep a failed login, an unopened mailbox or an empty one
  // from looking like a message without flags.
  std::vector<std::string> flags_on_server(const std::string& mailbox, const std::string& subject) {
    auto c = login();
    std::vector<std::string> flags;
    if (!c) return {"(no connection)"};
    auto sel = c->examine(mailbox);
    if (!sel) return {"(no mailbox)"};
    if (sel->exists == 0) return {"(empty)"};
    EXPECT_TRUE(c->fetch(imap::NumSet::all(), imap::FetchItems::headers(), [&](imap::Message&& msg) {
      if (msg.envelope->subject != subject) return;
      for (const auto& f : msg.flags) {
        if (f == "\\Seen" || f == "\\Flagged" || f == "\\Deleted") flags.push_back(f);
      }
    }));
    std::sort(flags.begin(), flags.end());
    return flags;
  }

  using V = std::vector<std::string>;
  // Set by fresh and used by the other helpers, so they follow the account a case has picked.
  std::string user, pass;
};

TEST_P(ImapOpsTest, MovesToTrashArchiveJunkAndInbox) {
  for (const auto& s : servers()) {
    SCOPED_TRACE(s.name);
    fresh(s);
    if (HasFatalFailure()) return;
    put({{"INBOX", "a1@t", "trash me"},
         {"INBOX", "a2@t", "archive me"},
         {"INBOX", "a3@t", "junk me"},
         {"Trash", "t1@t", "binned"},
         {"Junk", "j1@t", "not spam"},
         {"Work", "w1@t", "work"},
         {"Work", "w2@t", "work two"}});
    if (HasFatalFailure()) return;
    sync_by_sign_in();
    if (HasFatalFailure()) return;
    // Capturing starts after the synchronisation, so the log checks concern the operations alone.
    log::Capture logs;

    // Trash from INBOX, plus a stale Archive mapping whose UID is gone.
    map("a1@t", "Archive", 9999, false);
    ASSERT_TRUE(IMAPMoveToTrash(user, pass, cfg, ids({"a1@t"})));
    EXPECT_EQ(on_server("Trash"), (V{"binned", "trash me"}));
    EXPECT_EQ(mappings("a1@t"), (V{"Archive uid old", "INBOX uid old"}));
    EXPECT_FALSE(logs.contains("to Trash failed")) << logs.text();

    // Trash of mail already in the trash: moved within it, the old UID demoted.
    ASSERT_TRUE(IMAPMoveToTrash(user, pass, cfg, ids({"t1@t"})));
    EXPECT_EQ(on_server("Trash"), (V{"binned", "trash me"}));
    // The move gives the message a new UID in the same folder. The row for the old UID is demoted,
    // and no row for the new one is expected yet.
    EXPECT_EQ(mappings("t1@t"), (V{"Trash uid old"}));

    // Archive.
    ASSERT_TRUE(IMAPMoveToArchive(user, pass, cfg, ids({"a2@t"})));
    EXPECT_EQ(on_server("Archive"), (V{"archive me"}));
    EXPECT_EQ(mappings("a2@t"), (V{"INBOX uid old"}));

    // Junk.
    ASSERT_TRUE(IMAPMoveToJunk(user, pass, cfg, ids({"a3@t"})));
    EXPECT_EQ(on_server("Junk"), (V{"junk me", "not spam"}));
    EXPECT_EQ(mappings("a3@t"), (V{"INBOX uid old"}));

    // Inbox: from Junk; a mapping in "inbox" (any case) is never a source.
    map("w2@t", "inbox", 1, true);
    ASSERT_TRUE(IMAPMoveToInbox(user, pass, cfg, ids({"j1@t", "w2@t"})));
    EXPECT_EQ(on_server("Junk"), (V{"junk me"}));
    EXPECT_EQ(on_server("INBOX"), (V{"not spam", "work two"}));
    EXPECT_EQ(mappings("w2@t"), (V{"Work uid old", "inbox uid current"}));

    // A UID of 0 fails the archive job, and is only logged for the trash.
    ASSERT_TRUE(pool().exec("UPDATE message_mailboxes SET uid = 0 WHERE email = ? AND mailbox = 'Work'", {user}));
    auto archive = IMAPMoveToArchive(user, pass, cfg, ids({"w1@t"}));
    ASSERT_FALSE(archive);
    EXPECT_EQ(archive.error().message(), "move Work -> Archive: parse uid set: 0 is not a valid message number");
    ASSERT_TRUE(IMAPMoveToTrash(user, pass, cfg, ids({"w1@t"})));
    EXPECT_TRUE(logs.contains(user + ": IMAP move from Work to Trash failed: parse uid set: "));
    EXPECT_EQ(on_server("Work"), (V{"work"}));
  }
}

TEST_P(ImapOpsTest, DestinationsOfAnAccountWithoutTheUsualFolders) {
  // In expect, Archive and Junk have a double role: if either is not named there, it must not
  // exist afterwards. log is the text following the user name, and an empty one means no such
  // check.
  struct Case {
    const char* name;
    std::vector<Put> extra;  // besides INBOX "b@t"
    bool read_only_root;
    bool junk;  // move to junk instead of archive
    std::map<std::string, V> expect;
    const char* log;
  } cases[] = {
      {"only Archives", {{"Archives", "old@t", "already archived"}}, false, false,
       {{"Archives", {"already archived", "move me"}}, {"INBOX", {}}}, ""},
      {"no archive folder", {}, false, false, {{"Archive", {"move me"}}, {"INBOX", {}}}, ""},
      {"CREATE refused", {}, true, false, {{"INBOX", {"move me"}}},
       ": no Archive mailbox available, skipping IMAP archive"},
      {"Spam without Junk", {{"Spam", "s@t", "spam"}}, false, true, {{"Spam", {"move me", "spam"}}, {"INBOX", {}}}, ""},
  };
  for (const auto& s : servers()) {
    for (const auto& k : cases) {
      SCOPED_TRACE(std::string(s.name) + ", " + k.name);
      fresh(s, "MQ_TEST_IMAP_BARE_USER", "MQ_TEST_IMAP_BARE_PASS");
      if (HasFatalFailure()) return;
      std::vector<Put> mail = k.extra;
      mail.push_back({"INBOX", "b@t", "move me"});
      put(mail);
      if (HasFatalFailure()) return;
      sync_by_sign_in();
      if (HasFatalFailure()) return;
      const auto root = std::filesystem::path(*test::required_env("MQ_TEST_IMAP_MAILDIR")) / "bare" / "Maildir";
      // Without write permission on the Maildir root the server cannot create a folder there,
      // which makes CREATE fail while INBOX can still be read.
      if (k.read_only_root) { ASSERT_EQ(::chmod(root.c_str(), 0555), 0); }
      log::Capture logs;
      // Includes the message that already lies in the destination, so the last check of the loop
      // can show that its mapping was left current.
      auto everything = ids({"b@t"});
      if (!k.extra.empty()) everything.push_back(id_of(k.extra[0].id));
      auto r = k.junk ? IMAPMoveToJunk(user, pass, cfg, everything) : IMAPMoveToArchive(user, pass, cfg, everything);
      // Restored before the first assertion that could leave the test; a root left read-only would
      // stand in the way of removing the Maildir for the next case.
      if (k.read_only_root) ::chmod(root.c_str(), 0755);
      // Holds for the refused CREATE as well: without a destination the operation reports success,
      // leaves the mail in INBOX and writes a log line.
      ASSERT_TRUE(r) << r.error().message();
      auto after = server();
      // Indexing may add a key to after, but only for boxes named in expect, and the existence
      // check below skips those.
      for (const auto& [box, subjects] : k.expect) EXPECT_EQ(after[box], subjects) << box;
      if (*k.log) { EXPECT_TRUE(logs.contains(user + k.log)) << logs.text(); }
      if (k.read_only_root) { EXPECT_TRUE(logs.contains(user + ": could not create Archive mailbox: ")) << logs.text(); }
      // Only the folder the case needs exists.
      for (const char* box : {"Archive", "Junk"}) {
        if (!k.expect.contains(box)) { EXPECT_FALSE(after.contains(box)) << box; }
      }
      // Mail already in the destination was not moved.
      if (!k.extra.empty()) { EXPECT_EQ(mappings(k.extra[0].id), (V{k.extra[0].mailbox + " uid current"})); }
    }
  }
}

TEST_P(ImapOpsTest, FlagsAreAddedAndRemovedAndAnUnselectableMailboxIsPassedOver) {
  for (const auto& s : servers()) {
    SCOPED_TRACE(s.name);
    fresh(s);
    if (HasFatalFailure()) return;
    put({{"INBOX", "f1@t", "one"}, {"INBOX", "f2@t", "two"}, {"Work", "f3@t", "three"}});
    if (HasFatalFailure()) return;
    sync_by_sign_in();
    if (HasFatalFailure()) return;
    // A mapping to a mailbox that does not exist (visited before INBOX).
    map("f1@t", "Aaa gone", 3, true);
    log::Capture logs;
    // The two messages lie in INBOX and Work, so one call has to store the flag in two mailboxes.
    ASSERT_TRUE(imapStoreFlag(user, pass, cfg, ids({"f1@t", "f3@t"}), true, "\\Flagged"));
    ASSERT_TRUE(imapStoreFlag(user, pass, cfg, ids({"f1@t", "f2@t"}), true, "\\Seen"));
    EXPECT_EQ(flags_on_server("INBOX", "one"), (V{"\\Flagged", "\\Seen"}));
    EXPECT_EQ(flags_on_server("INBOX", "two"), (V{"\\Seen"}));
    EXPECT_EQ(flags_on_server("Work", "three"), (V{"\\Flagged"}));
    EXPECT_TRUE(logs.contains(user + ": select Aaa gone for flag store failed: ")) << logs.text();
    ASSERT_TRUE(imapStoreFlag(user, pass, cfg, ids({"f1@t"}), false, "\\Flagged"));
    ASSERT_TRUE(imapStoreFlag(user, pass, cfg, ids({"f2@t"}), false, "\\Seen"));
    // Removing \Flagged must leave the \Seen set earlier, which a store that replaced the whole
    // flag list would not do.
    EXPECT_EQ(flags_on_server("INBOX", "one"), (V{"\\Seen"}));
    EXPECT_EQ(flags_on_server("INBOX", "two"), V{});
  }
}

TEST_P(ImapOpsTest, MailAnotherClientFlaggedDeletedSurvivesOurChanges) {
  for (const auto& s : servers()) {
    SCOPED_TRACE(s.name);
    fresh(s);
    if (HasFatalFailure()) return;
    put({{"INBOX", "o1@t", "ours"}, {"INBOX", "o2@t", "ours too"}});
    if (HasFatalFailure()) return;
    sync_by_sign_in();
    if (HasFatalFailure()) return;
    // Another client's message, flagged \\Deleted and not expunged yet.
    put({{"INBOX", "x@t", "theirs", "X <x@example.org>", {"\\Deleted"}}});
    if (HasFatalFailure()) return;
    ASSERT_TRUE(imapStoreFlag(user, pass, cfg, ids({"o1@t"}), true, "\\Flagged"));
    ASSERT_TRUE(imapStoreFlag(user, pass, cfg, ids({"o1@t"}), true, "\\Seen"));
    // Without MOVE, a move is a copy followed by marking and expunging the source. A plain EXPUNGE
    // removes all mail marked \Deleted in the mailbox, which would take "theirs" along; removal
    // has to be limited to the UIDs that were moved.
    ASSERT_TRUE(IMAPMoveToTrash(user, pass, cfg, ids({"o2@t"})));
    ASSERT_TRUE(IMAPMoveToArchive(user, pass, cfg, ids({"o1@t"})));
    EXPECT_EQ(on_server("INBOX"), (V{"theirs (deleted)"}));
    EXPECT_EQ(on_server("Trash"), (V{"ours too"}));
    EXPECT_EQ(on_server("Archive"), (V{"ours"}));
  }
}

TEST_P(ImapOpsTest, ScatteredUidsOverSixtyFourKilobytesAreMovedAndDemoted) {
  for (const auto& s : servers()) {
    SCOPED_TRACE(s.name);
    fresh(s);
    if (HasFatalFailure()) return;
    auto c = login();
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->create("Big"));
    ASSERT_TRUE(c->append("Big", mail_text("big@t", "big", "a@example.org"), {}, std::nullopt));
    ASSERT_TRUE(c->select("Big"));
    // Starting from 1 message, fourteen copies double the count to 16384. The fifteenth copies
    // min(16384, 24000 - 16384) = 7616 messages and ends at exactly 24000. UIDs stay without gaps
    // because nothing is removed from the new mailbox.
    while (c->exists() < 24000) {  // UIDs 1..exists: doubled by copying
      ASSERT_TRUE(c->uid_copy(imap::NumSet::range(1, std::min<uint32_t>(c->exists(), 24000 - c->exists())), "Big"));
      // Gives the server the chance to report the new message count, on which both the loop
      // condition and the next range depend.
      ASSERT_TRUE(c->noop());
    }
    ASSERT_TRUE(c->unselect());
    std::vector<uint32_t> odd;
    // No two odd UIDs are neighbours, so the set cannot be shortened into ranges. The 12000
    // numbers have 54445 digits and need 11999 commas, 66444 bytes in all, just over the 65536 of
    // the test's name.
    for (uint32_t u = 1; u <= 24000; u += 2) odd.push_back(u);
    std::reverse(odd.begin(), odd.end());  // any order
    // Mappings of the first and the last moved UID, to see the demotion.
    (void)add_user(user);  // the account is not signed in here
    for (const char* m : {"<first@t>", "<last@t>"})
      ASSERT_TRUE(pool().exec("INSERT INTO messages (email, message_id, subject) VALUES (?, ?, 'big')", {user, m}));
    // UIDs 1 and 23999 are the two ends of the sorted set. Were the set handled in parts and one
    // part left out of the update, a mapping at that end would remain current.
    map("first@t", "Big", 1, true);
    map("last@t", "Big", 23999, true);
    auto r = imapMoveUIDs(*c, user, "Big", "Trash", odd);
    ASSERT_TRUE(r) << r.error().message();
    // The even UIDs stay behind, half of the 24000.
    EXPECT_EQ(c->status("Big")->messages, 12000u);
    EXPECT_EQ(c->status("Trash")->messages, 12000u);
    EXPECT_EQ(mappings("first@t"), V{"Big uid old"});
    EXPECT_EQ(mappings("last@t"), V{"Big uid old"});
  }
}

TEST_P(ImapOpsTest, EmptyTrashLayouts) {
  // The list {"absent"} in expect is a marker and not a subject: it demands that the mailbox is
  // gone, whereas an empty list demands that no mail is left in it.
  struct Case {
    const char* name;
    bool bare;
    std::vector<Put> mail;
    std::map<std::string, V> expect;  // after; a missing mailbox is absent
    const char* log;
  } cases[] = {
      {"sub-folders deepest first, root kept",
       false,
       {{"Trash", "t1@t", "t1"}, {"Trash/a", "t2@t", "t2"}, {"Trash/a/b", "t3@t", "t3"}},
       {{"Trash", {}}, {"Trash/a", {"absent"}}, {"Trash/a/b", {"absent"}}},
       ": emptied IMAP trash (Trash, 2 subfolder(s) removed)"},
      {"trash/x and its \\Noselect trash beside it",
       false,
       {{"Trash", "t1@t", "t1"}, {"trash/x", "x@t", "x"}},
       {{"Trash", {}}, {"trash/x", {"x"}}},
       ": emptied IMAP trash (Trash, 0 subfolder(s) removed)"},
      {"Deleted Items beside it",
       false,
       {{"Trash", "t1@t", "t1"}, {"Deleted Items", "d@t", "d"}},
       {{"Trash", {}}, {"Deleted Items", {"d"}}},
       ": emptied IMAP trash (Trash, 0 subfolder(s) removed)"},
      {"Deleted beside it",
       false,
       {{"Trash", "t1@t", "t1"}, {"Deleted", "d@t", "d"}, {"Deleted/y", "y@t", "y"}},
       {{"Trash", {}}, {"Deleted", {"d"}}, {"Deleted/y", {"y"}}},
       ": emptied IMAP trash (Trash, 0 subfolder(s) removed)"},
      {"Deleted alone", true, {{"Deleted", "d@t", "d"}}, {{"Deleted", {}}},
       ": emptied IMAP trash (Deleted, 0 subfolder(s) removed)"},
  };
  for (const auto& s : servers()) {
    for (const auto& k : cases) {
      SCOPED_TRACE(std::string(s.name) + ", " + k.name);
      if (k.bare) fresh(s, "MQ_TEST_IMAP_BARE_USER", "MQ_TEST_IMAP_BARE_PASS");
      else fresh(s);
      if (HasFatalFailure()) return;
      put(k.mail);
      if (HasFatalFailure()) return;
      log::Capture logs;
      // No synchronisation comes before this and no ids are passed, so the folders to empty have
      // to be found on the server itself.
      auto r = IMAPEmptyTrash(user, pass, cfg);
      ASSERT_TRUE(r) << r.error().message();
      auto after = server();
      for (const auto& [box, subjects] : k.expect) {
        // Asked with contains because after[box] would create the entry it is looking for.
        if (subjects == V{"absent"}) EXPECT_FALSE(after.contains(box)) << box;
        else EXPECT_EQ(after[box], subjects) << box;
      }
      // The log line names the chosen root and the number of removed sub-folders: Trash/a and
      // Trash/a/b give 2, while trash/x does not count under Trash.
      EXPECT_TRUE(logs.contains(user + k.log)) << logs.text();
    }
  }
}

TEST_P(ImapOpsTest, PurgeRemovesKnownAndSweptTestMailFromAllSixFolders) {
  for (const auto& s : servers()) {
    SCOPED_TRACE(s.name);
    fresh(s);
    if (HasFatalFailure()) return;
    const std::string me = "Me <" + user + ">";
    // The two messages that must survive in INBOX each meet half of the condition: "keep" has our
    // sender but no tag, and "foreign" has the tag but another sender.
    std::vector<Put> mail = {{"INBOX", "known@t", "[E2E-AUTO] known", me},
                             {"INBOX", "keep@t", "keep", me},
                             {"INBOX", "foreign@t", "[E2E-AUTO] not mine", "Other <other@example.org>"},
                             {"Spam", "spam-keep@t", "spam keep"}};
    for (const char* box : {"INBOX", "Sent", "Junk", "Spam", "Trash", "Archive"})
      mail.push_back({box, std::string("swept-") + box + "@t", "[E2E-AUTO] swept", me});
    put(mail);
    if (HasFatalFailure()) return;
    sync_by_sign_in();
    if (HasFatalFailure()) return;
    log::Capture logs;
    auto known = ids({"known@t"});
    // Just the known message is passed by id. The six swept ones have to be found by searching the
    // folders.
    ASSERT_TRUE(IMAPPurgeMessages(user, pass, cfg, known));
    auto after = server();
    EXPECT_EQ(after["INBOX"], (V{"[E2E-AUTO] not mine", "keep"}));
    EXPECT_EQ(after["Spam"], V{"spam keep"});
    for (const char* box : {"Sent", "Junk", "Trash", "Archive"}) EXPECT_EQ(after[box], V{}) << box;
    // One known message and one swept message in each of six folders make 7.
    EXPECT_TRUE(logs.contains(user + ": purged 7 test messages from IMAP")) << logs.text();
    EXPECT_EQ(pool().query_row("SELECT COUNT(*) FROM messages WHERE email = ? AND message_id = '<known@t>'", {user})
                  ->int64(0),
              0);

    // Rows are deleted even when every IMAP step fails.
    ASSERT_TRUE(pool().exec("UPDATE message_mailboxes SET mailbox = 'Gone' WHERE email = ? AND message_id = ?",
                            {user, id_of("keep@t")}));
    auto keep = ids({"keep@t"});
    ASSERT_TRUE(IMAPPurgeMessages(user, pass, cfg, keep));
    EXPECT_EQ(pool().query_row("SELECT COUNT(*) FROM messages WHERE email = ? AND message_id = '<keep@t>'", {user})
                  ->int64(0),
              0);
    EXPECT_EQ(on_server("INBOX"), (V{"[E2E-AUTO] not mine", "keep"}));
  }
}

TEST_P(ImapOpsTest, AppendToSentFilesAReadCopyAndMapsItBeforeReturning) {
  for (const auto& s : servers()) {
    SCOPED_TRACE(s.name);
    fresh(s);
    if (HasFatalFailure()) return;
    sync_by_sign_in();
    if (HasFatalFailure()) return;
    log::Capture logs;
    ASSERT_TRUE(AppendToSent(user, pass, cfg, mail_text("sent@t", "sent by us", "Me <" + user + ">")));
    EXPECT_TRUE(logs.contains(user + ": appended sent message to Sent"));
    EXPECT_EQ(flags_on_server("Sent", "sent by us"), V{"\\Seen"});
    // Nothing synchronises or waits between the append and this check, so the mapping has to be
    // written by AppendToSent itself.
    EXPECT_EQ(mappings("sent@t"), V{"Sent uid current"});
  }
}

TEST_P(ImapOpsTest, AppendGoesToWhicheverSentFolderIsListedFirst) {
  // The bare account has no automatic Sent; "Outbox" carries \Sent by the
  // server's configuration. Dovecot lists the two in either order depending
  // on how they were created.
  for (const auto& s : servers()) {
    // The empty list stands for an account with neither folder, where the append is skipped but
    // still succeeds.
    for (const auto& created : {V{"Outbox", "Sent"}, V{"Sent", "Outbox"}, V{}}) {
      SCOPED_TRACE(std::string(s.name) + ", " + (created.empty() ? "none" : created[0] + " first"));
      fresh(s, "MQ_TEST_IMAP_BARE_USER", "MQ_TEST_IMAP_BARE_PASS");
      if (HasFatalFailure()) return;
      std::string first;
      {
        auto c = login();
        ASSERT_TRUE(c);
        for (const auto& box : created) ASSERT_TRUE(c->create(box)) << box;
        auto listed = c->list("", "*");
        ASSERT_TRUE(listed);
        // The expected folder is read from the server's own list and not assumed from the order of
        // creation, so the case holds whichever way the server sorts them.
        for (const auto& m : *listed) {
          if (first.empty() && (m.name == "Sent" || m.name == "Outbox")) first = m.name;
        }
      }
      sync_by_sign_in();
      if (HasFatalFailure()) return;
      log::Capture logs;
      ASSERT_TRUE(AppendToSent(user, pass, cfg, mail_text("sent@t", "sent by us", "Me <" + user + ">")));
      if (first.empty()) {
        EXPECT_TRUE(logs.contains(user + ": no Sent folder found, skipping append")) << logs.text();
        continue;
      }
      auto after = server();
      EXPECT_EQ(after[first], V{"sent by us"});
      // The other candidate must stay empty, which shows that a single copy was filed.
      EXPECT_EQ(after[first == "Sent" ? "Outbox" : "Sent"], V{});
      EXPECT_EQ(mappings("sent@t"), V{first + " uid current"});
    }
  }
}

// Needs neither server nor database. List order decides between a folder named Sent and one with
// the \Sent attribute. Names match in any case, as "SENT MESSAGES" shows, while the attribute
// "\sent" does not count.
TEST(SentFolderTest, TheFirstListedCandidateWins) {
  using imap::MailboxInfo;
  struct Case {
    std::vector<MailboxInfo> listed;
    std::string want;
  } cases[] = {
      {{{"INBOX", '/', {}}, {"Sent", '/', {}}, {"Outbox", '/', {"\\Sent"}}}, "Sent"},
      {{{"Outbox", '/', {"\\Sent"}}, {"Sent", '/', {}}}, "Outbox"},
      {{{"sent items", '/', {}}}, "sent items"},
      {{{"SENT MESSAGES", '/', {}}}, "SENT MESSAGES"},
      {{{"Gesendet", '/', {"\\sent"}}}, ""},  // the attribute is matched exactly
      {{{"INBOX", '/', {}}}, ""},
  };
  for (const auto& k : cases) EXPECT_EQ(pickSentFolder(k.listed), k.want);
}

// Unlike the choice of the Sent folder, a fixed preference of names decides here: "Deleted" wins
// although "Deleted Items" is listed before it. Without a selectable root the sub-folders are
// dropped as well, so Trash/a alone yields an empty layout.
TEST(TrashLayoutTest, TheRootIsASelectableTrashFolderAndOnlyItsSubfoldersCount) {
  using imap::MailboxInfo;
  struct Case {
    const char* name;
    std::vector<MailboxInfo> listed;
    std::string root;
    std::vector<std::string> subs;
  } cases[] = {
      {"Trash", {{"Trash", '/', {}}, {"Trash/a", '/', {}}, {"INBOX.Trash.x", '.', {}}}, "Trash", {"Trash/a"}},
      {"\\Noselect trash last",
       {{"Trash", '/', {}}, {"trash/x", '/', {}}, {"trash", '/', {"\\Noselect"}}},
       "Trash",
       {}},
      {"Deleted before Deleted Items", {{"Deleted Items", '/', {}}, {"Deleted", '/', {}}}, "Deleted", {}},
      {"Deleted Messages in any case", {{"deleted messages", '/', {}}, {"deleted messages/z", '/', {}}},
       "deleted messages", {"deleted messages/z"}},
      {"only a \\Noselect root", {{"Trash", '/', {"\\Noselect"}}, {"Trash/a", '/', {}}}, "", {}},
      {"none", {{"INBOX", '/', {}}}, "", {}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    auto got = pickTrashLayout(k.listed);
    EXPECT_EQ(got.root, k.root);
    EXPECT_EQ(got.subfolders, k.subs);
  }
}

TEST(EmptyMailboxTest, AMailboxOfNoMessagesIsNotSelected) {
  // Dovecot cannot show whether a SELECT was sent: a scripted peer can. After
  // the STATUS the next command the peer sees is the test's own NOOP.
  imap::testing::ScriptServer server([](imap::testing::Peer& p) {
    // A PREAUTH greeting starts the session already signed in, so the script needs no login step.
    p.preauth("IMAP4rev1 UNSELECT UIDPLUS");
    p.answer("STATUS Trash", "* STATUS Trash (MESSAGES 0 RECENT 0 UIDNEXT 1 UIDVALIDITY 7 UNSEEN 0)\r\n");
    p.answer("NOOP");
  });
  imap::Options o;
  o.host = "127.0.0.1";
  o.port = server.port();
  o.security = imap::Security::Plain;
  // Keeps a command the script does not answer from blocking the test: the read gives up after two
  // seconds and the call fails.
  o.read_timeout = std::chrono::seconds(2);
  auto c = imap::Client::connect(o);
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_TRUE(expungeMailboxContents(**c, "Trash"));
  // The peer answers in the order of its script, so this succeeds when nothing was sent between
  // STATUS and NOOP. A SELECT in between would meet the step meant for NOOP.
  EXPECT_TRUE((*c)->noop());
}

// The TEST_P cases above run only once they are instantiated with parameters, here the database
// engines. The plain TEST cases do not depend on it.
MQ_DB_ENGINES(ImapOpsTest);

}  // namespace
}  // namespace mq::sync
