// The new-mail check and the IDLE loops against the real Dovecot of the test
// services (its own account, MQ_TEST_IMAP_IDLE_USER, emptied before each
// case), on both engines. Pushes go to recorders installed in place of the
// two push services; events are read from an event-stream client of the
// owner.
#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <latch>
#include <mutex>
#include <thread>

#include "accounts/labels.h"
#include "accounts/settings.h"
#include "core/log.h"
#include "db/db_fixture.h"
#include "events/events.h"
#include "mail/sync_state.h"
#include "sse/hub.h"
#include "sse/relay.h"
#include "support/owned_services.h"
#include "support/services.h"
#include "auth/hooks.h"
#include "cluster/cluster.h"
#include "sync/body.h"
#include "sync/conn_cache.h"
#include "sync/hooks.h"
#include "sync/idle.h"
#include "sync/imap_ops.h"
#include "sync/newmail.h"
#include "sync/spam_sync.h"
#include "sync/sync.h"

namespace mq::sync {
namespace {

using namespace std::chrono_literals;
using V = std::vector<std::string>;

// Builds a raw message with CRLF line ends. An empty from or subject leaves that header out
// altogether, so a test can tell a missing header from a filled one. The id is given without angle
// brackets; they are added here and again in id_of().
std::string mail(const std::string& from, const std::string& subject, const std::string& id) {
  std::string m;
  if (!from.empty()) m += "From: " + from + "\r\n";
  m += "To: idler@example.test\r\n";
  if (!subject.empty()) m += "Subject: " + subject + "\r\n";
  m += "Date: Tue, 05 Mar 2024 10:00:00 +0100\r\nMessage-ID: <" + id + ">\r\n\r\nbody of " + id + "\r\n";
  return m;
}

// Waits for a condition that other threads change, without fixed sleeps:
// each change is announced through notify().
class Signal {
 public:
  // Taking and dropping mu_ before the notification closes a gap: a waiter holds mu_ from its
  // check of the predicate until it sleeps. Without the lock, a change made between those two
  // moments would be announced to nobody, and the waiter would sleep on, up to its limit.
  void notify() {
    { std::lock_guard lk(mu_); }
    cv_.notify_all();
  }
  // The predicate runs with mu_ held, so it must not call notify(), which would lock mu_ a second
  // time on the same thread. It may take other locks, provided no thread calls notify() while
  // holding one of them. The result is the predicate's last value, false once the limit has
  // passed.
  template <class Pred>
  bool wait(Pred pred, std::chrono::milliseconds limit = 20s) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, limit, pred);
  }
  std::mutex mu_;
  std::condition_variable cv_;
};

// Fixture for single passes run on the test's own thread and for loops run on other threads.
// Pushes, log lines and events all land in members here; the log sink and the stream's callback
// also wake signal, so a test waits for a result instead of sleeping.
class NewMail : public test::DbTest {
 protected:
  void SetUp() override {
    DbTest::SetUp();
    // A fatal assertion in the base SetUp() only returns from that function, so it has to be asked
    // for here before its results are used.
    if (HasFatalFailure()) return;
    imap = test::imap();
    ASSERT_TRUE(imap);
    cfg.IMAPHost = imap->host;
    cfg.IMAPPort = imap->port;
    cfg.IMAPTLS = false;
    auto account = test::fresh_mail_account("MQ_TEST_IMAP_IDLE_USER", "MQ_TEST_IMAP_IDLE_PASS");
    ASSERT_TRUE(account);
    user = account->user;
    pass = account->password;
    ASSERT_TRUE(add_user(user));
    ASSERT_TRUE(accounts::EnsureSystemLabels(user));
    stream = std::make_shared<sse::Client>("idle-test", user, 4096);
    // The callback is in place before the stream joins the hub, so even the first event wakes a
    // waiting test.
    stream->set_notify([this] { signal.notify(); });
    sse::process_hub().add(stream, {user});
    // The order matters to DeliveryTable, which expects the apns push before the fcm push for
    // every message.
    SetNewMailPushers({recorder("apns"), recorder("fcm")});
    log::set_sink([this](std::string_view line) {
      {
        std::lock_guard lk(data_mu);
        logs.emplace_back(line);
      }
      // Called after data_mu is released. A wait predicate runs under the signal's lock and may
      // want data_mu, for instance through logged(); notifying with data_mu held would take the
      // two locks in the opposite order and could deadlock.
      signal.notify();
    });
  }
  void TearDown() override {
    // The loops end first, because their threads may still log, publish or push, and the sink, the
    // recorders and the stream's callback point into this fixture. The rest puts process-wide
    // settings back so that the next case starts from the defaults.
    StopAllIdleLoops(10s);
    DropAllConnections();
    SetConnectionCacheClock(nullptr);
    log::set_sink(nullptr);
    SetIdleTiming({});
    SetNewMailPushers({});
    SetIngestHooks(nullptr);
    // TearDown() also runs after a SetUp() that failed early, when no stream was made yet.
    if (stream) sse::process_hub().remove(stream, {user});
    DbTest::TearDown();
  }

  // Makes a pusher that writes one line per push, such as "apns|plain unread|Ann Example|12|bodies
  // 0" for a message with row id 12. The query runs before data_mu is taken, so the lock is not
  // held across database work. A failed query gives "bodies -1", which matches no expected line.
  NewMailPusher recorder(std::string service) {
    return [this, service](const std::string& email, const std::string& subject, const std::string& sender,
                           int64_t id) {
      // The bodies stored so far: every earlier message's, not this one's.
      auto r = pool().query_row("SELECT COUNT(*) FROM messages WHERE email = ? AND body_fetched = TRUE", {email});
      std::lock_guard lk(data_mu);
      pushes.push_back(service + "|" + subject + "|" + sender + "|" + std::to_string(id) + "|bodies " +
                       std::to_string(r ? r->int64(0) : -1));
    };
  }

  // Port 0 keeps the port of cfg. A failed login is recorded as a test failure and gives null, so
  // callers check the pointer. The streamed error text is evaluated just when the expectation
  // fails, so error() is not asked of a good result.
  std::unique_ptr<imap::Client> login(int port = 0) {
    config::Config c = cfg;
    if (port) c.IMAPPort = port;
    auto client = connectIMAP(user, pass, c);
    EXPECT_TRUE(client) << client.error().message();
    return client ? std::move(*client) : nullptr;
  }
  // Delivers over a connection of its own, so the connection under test learns of the mail from
  // the server. The assertions end this helper alone; the calling test goes on.
  void put(const std::string& text, std::vector<std::string> flags = {}, const std::string& box = "INBOX") {
    auto c = login();
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->append(box, text, flags, std::nullopt));
    (void)c->logout();
  }
  // Runs one check on the calling thread with no loop involved, which makes the outcome of each
  // pass predictable. The INBOX is selected anew each time, so the pass starts from the server's
  // present state and not from that of an earlier pass.
  Result<NewMailPass> pass_once() {
    auto c = login();
    if (!c) return fail("no connection");
    auto sel = c->select("INBOX");
    if (!sel) return fail(sel.error());
    return checkNewMessages(user, *c, *sel);
  }
  // Events since the last call: "type json".
  V drained() {
    V out;
    for (auto& ev : stream->drain()) out.push_back(ev.Type + " " + json::dump(ev.Data));
    return out;
  }
  // Empties the record as it reads it, so the next call shows just the pushes made since.
  V take_pushes() {
    std::lock_guard lk(data_mu);
    return std::exchange(pushes, {});
  }
  // Looks for the text inside any line logged since SetUp(). The lines are never cleared, so a
  // check that something was not logged covers the whole test up to that point.
  bool logged(const std::string& text) {
    std::lock_guard lk(data_mu);
    return std::any_of(logs.begin(), logs.end(), [&](const std::string& l) { return l.find(text) != l.npos; });
  }
  // Message-IDs are stored with their angle brackets, which are added here. Returns 0 when there
  // is no such row, which tests use to mean "not stored".
  int64_t id_of(const std::string& message_id) {
    auto r = pool().query_row("SELECT id FROM messages WHERE email = ? AND message_id = ?", {user, "<" + message_id + ">"});
    return r ? r->int64(0) : 0;
  }
  // Returns -1 when the state cannot be read or has no INBOX row. That differs from 0, which is a
  // real cursor meaning that nothing has been taken yet.
  int64_t recorded_uid() {
    auto st = mail::GetSyncStateForMailbox(user, "INBOX");
    return st && *st ? (*st)->HighestUID : -1;
  }
  int64_t stored() { return pool().query_row("SELECT COUNT(*) FROM messages WHERE email = ?", {user})->int64(0); }
  // Waits until an event of the type has arrived; returns all drained so far.
  V wait_event(std::string_view type, V& seen) {
    // Each wake-up moves the stream's events into seen, so they are gone from the stream
    // afterwards. The type is matched as a prefix against everything in seen, including what was
    // there before the call. Running into the time limit is not reported; callers find out by
    // looking at seen.
    signal.wait([&] {
      for (auto& ev : stream->drain()) seen.push_back(ev.Type + " " + json::dump(ev.Data));
      return std::any_of(seen.begin(), seen.end(), [&](const std::string& e) { return e.starts_with(type); });
    });
    return seen;
  }

  std::optional<test::ImapService> imap;
  config::Config cfg;
  std::string user, pass;
  std::shared_ptr<sse::Client> stream;
  Signal signal;
  std::mutex data_mu;  // guards pushes and logs (never taken around signal's lock)
  V pushes, logs;
};

// ---------------------------------------------------------------------------

TEST(IsAuthError, FourPhrasesCaseSensitive) {
  struct Case {
    const char* text;
    bool auth;
  } cases[] = {
      {"imap connect: login: NO [AUTHENTICATIONFAILED] Authentication failed.", true},
      {"imap connect: authentication failed", true},
      {"imap connect: invalid credentials", true},
      {"imap connect: login failed: user name holds CR", true},
      {"imap connect: Authentication failed", false},
      {"imap connect: Invalid Credentials", false},
      {"imap connect: dial tcp 127.0.0.1:1: connection refused", false},
      {"idle: connection closed", false},
  };
  // The first and fifth texts both hold "Authentication failed" with a capital A, yet the fifth is
  // no auth error. The first must therefore match on another part of its text, not on that phrase
  // in any case.
  for (const auto& c : cases) EXPECT_EQ(isAuthError(Error(c.text)), c.auth) << c.text;
}

// Eight messages of different kinds get UIDs 1 to 8 in the order they are put, and one pass takes
// them all. Events and pushes are expected in that same order, so adding or moving a put() shifts
// the indices and body counts below.
TEST_P(NewMail, DeliveryTable) {
  InstallFilterSpamHooks();
  ASSERT_TRUE(pool().exec(
      "INSERT INTO filters (email, name, is_active, conditions, actions, sort_order) VALUES (?, ?, TRUE, ?, ?, 0)",
      {user, "news", db::Blob{R"([{"field":"from","operator":"contains","value":"news@shop"}])"},
       db::Blob{R"([{"type":"archive"}])"}}));
  // Already stored from another folder.
  {
    auto c = login();
    ASSERT_TRUE(c);
    (void)c->create("Archive");
    ASSERT_TRUE(c->append("Archive", mail("Old <old@x.example>", "known", "known@t"), {}, std::nullopt));
    // The ingestion lock and this connection are both given up at the end of the block, before the
    // pass under test begins.
    auto lock = LockIngestion(user);
    ASSERT_TRUE(syncMailbox(*c, user, "Archive"));
  }
  put(mail("Ann Example <ann@x.example>", "plain unread", "plain@t"));
  put(mail("Bob <bob@x.example>", "seen flagged", "seen@t"), {"\\Seen", "\\Flagged"});
  put(mail("Cy <cy@x.example>", "", "nosubject@t"));
  put(mail("dee@x.example", "bare address", "bare@t"));
  put(mail("", "no from", "nofrom@t"));
  put(mail("Shop <news@shop.example>", "newsletter", "news@t"));
  // No Message-ID, Date or To, a subject in capitals, and $Junk: spam.
  put("From: stranger@far.example\r\nSubject: BUY NOW CHEAP OFFER\r\n\r\nbody\r\n", {"$Junk"});
  put(mail("Old <old@x.example>", "known", "known@t"));
  // Throws away whatever the preparation published, so that index 0 below is the first event of
  // the pass.
  drained();

  auto p = pass_once();
  ASSERT_TRUE(p) << p.error().message();
  // The already known message counts here although it is not announced. Hence nine events and not
  // ten: seven new_message, one labels_changed and one sync_progress.
  EXPECT_EQ(p->counted, 8);
  EXPECT_FALSE(p->more);

  V events = drained();
  ASSERT_EQ(events.size(), 9u) << testing::PrintToString(events);
  const int64_t plain = id_of("plain@t");
  auto inbox = pool().query_row("SELECT id, name, color FROM labels WHERE email = ? AND slug = 'inbox'", {user});
  ASSERT_TRUE(inbox) << events[0];
  // The date is copied from the event itself, because the server sets it at delivery. The offset
  // 15 skips internalDate (12 characters) and the three characters of quote, colon, quote; the
  // next 20 are the length of a time like 2024-03-05T09:00:00Z. So the length of the date is
  // checked, but not its value.
  EXPECT_EQ(events[0],
            "new_message {\"id\":" + std::to_string(plain) +
                ",\"subject\":\"plain unread\",\"from\":\"ann@x.example\",\"fromName\":\"Ann Example\",\"email\":\"" +
                user + "\",\"internalDate\":\"" + events[0].substr(events[0].find("internalDate") + 15, 20) +
                "\",\"isRead\":false,\"isStarred\":false,\"hasAttachments\":false,\"labels\":[{\"id\":" +
                std::to_string(inbox->int64(0)) +
                ",\"name\":\"" +
                inbox->text(1) +
                "\",\"slug\":\"inbox\",\"color\":\"" +
                inbox->text(2) +
                "\"}],\"spamScore\":10,\"isSpam\":false,\"isArchived\":false}");
  EXPECT_NE(events[1].find("\"isRead\":true,\"isStarred\":true"), std::string::npos) << events[1];
  EXPECT_NE(events[2].find("\"subject\":\"\",\"from\":\"cy@x.example\",\"fromName\":\"Cy\""), std::string::npos);
  // The event leaves a missing sender empty. The push for the same message shows "New message"
  // instead, and an empty subject becomes "(no subject)" in pushes alone.
  EXPECT_NE(events[4].find("\"from\":\"\",\"fromName\":\"\""), std::string::npos) << events[4];
  EXPECT_NE(events[5].find("\"isArchived\":true"), std::string::npos) << events[5];
  EXPECT_NE(events[6].find("\"isSpam\":true"), std::string::npos) << events[6];
  EXPECT_EQ(events[7], "labels_changed {\"email\":\"" + user + "\"}");
  EXPECT_EQ(events[8], "sync_progress {\"new_count\":8,\"email\":\"" + user + "\"}");

  // Pushes: unread, not archived, not spam; each body stored before the next
  // message is taken.
  auto push = [&](const char* svc, const std::string& subject, const std::string& sender, const char* mid,
                  int bodies) {
    return std::string(svc) + "|" + subject + "|" + sender + "|" + std::to_string(id_of(mid)) + "|bodies " +
           std::to_string(bodies);
  };
  // The body count shows the order of work. The first message is pushed with 0 bodies stored. The
  // second is already read, so it is not pushed, but its body is stored too, and the third
  // therefore sees 2. Both services see the same number, so a message's own body comes after both
  // of its pushes.
  EXPECT_EQ(take_pushes(), (V{push("apns", "plain unread", "Ann Example", "plain@t", 0),
                              push("fcm", "plain unread", "Ann Example", "plain@t", 0),
                              push("apns", "(no subject)", "Cy", "nosubject@t", 2),
                              push("fcm", "(no subject)", "Cy", "nosubject@t", 2),
                              push("apns", "bare address", "dee@x.example", "bare@t", 3),
                              push("fcm", "bare address", "dee@x.example", "bare@t", 3),
                              push("apns", "no from", "New message", "nofrom@t", 4),
                              push("fcm", "no from", "New message", "nofrom@t", 4)}));
  // The known message: mapped in INBOX, no body fetched for it.
  auto known = pool().query_row("SELECT COUNT(*) FROM message_mailboxes WHERE email = ? AND message_id = ? "
                                "AND mailbox = 'INBOX'",
                                {user, id_of("known@t")});
  ASSERT_TRUE(known);
  EXPECT_EQ(known->int64(0), 1);
  // Eight messages less the known one. Archived, spam and already read mail has its body fetched
  // as well.
  EXPECT_EQ(pool().query_row("SELECT COUNT(*) FROM messages WHERE email = ? AND body_fetched = TRUE", {user})->int64(0),
            7);
  EXPECT_EQ(recorded_uid(), 8);

  // Nothing new: nothing published or written.
  p = pass_once();
  ASSERT_TRUE(p);
  EXPECT_EQ(p->counted, 0);
  EXPECT_EQ(drained(), V{});

  // Notifications off: stored and published, not pushed.
  ASSERT_TRUE(accounts::UpdateUserSettingsNotifying(user, true, "", false, false, false, "desc"));
  put(mail("Eve <eve@x.example>", "quiet", "quiet@t"));
  ASSERT_TRUE(pass_once());
  // The message still brings its own event and the two that close a pass; the setting affects the
  // pushes alone.
  EXPECT_EQ(drained().size(), 3u);
  EXPECT_EQ(take_pushes(), V{});
}

// A pass takes at most 200 messages and records the last UID it took, so the next one carries on
// from there. The more flag tells the caller that mail is left. The messages are marked as read,
// which keeps 250 of them from being pushed.
TEST_P(NewMail, BacklogTakenTwoHundredAtATime) {
  {
    auto c = login();
    ASSERT_TRUE(c);
    for (int i = 0; i < 250; ++i)
      ASSERT_TRUE(c->append("INBOX", mail("A <a@x.example>", "m" + std::to_string(i), "m" + std::to_string(i) + "@t"),
                            {"\\Seen"}, std::nullopt));
  }
  auto p = pass_once();
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(p->counted, 200);
  EXPECT_TRUE(p->more);
  EXPECT_EQ(recorded_uid(), 200);
  V ev = drained();
  ASSERT_FALSE(ev.empty());
  EXPECT_EQ(ev.back(), "sync_progress {\"new_count\":200,\"email\":\"" + user + "\"}");
  // The line gives the whole backlog and not the share of this pass: UIDs 1 to 250 lie between the
  // cursor 0 and the next UID 251.
  EXPECT_TRUE(logged("found 250 new messages (lastUID=0, uidNext=251)"));

  p = pass_once();
  ASSERT_TRUE(p);
  EXPECT_EQ(p->counted, 50);
  EXPECT_FALSE(p->more);
  EXPECT_EQ(recorded_uid(), 250);
  EXPECT_EQ(stored(), 250);
  ev = drained();
  EXPECT_EQ(ev.back(), "sync_progress {\"new_count\":50,\"email\":\"" + user + "\"}");
}

TEST_P(NewMail, FailedStoreIsTriedAgainThenPassed) {
  // Makes the database refuse any message with the subject "boom" while other inserts go through.
  // The failure thus hits one chosen message in the middle of a pass, on either engine.
  const char* trigger =
      is_sqlite() ? "CREATE TRIGGER mq_fail_store BEFORE INSERT ON messages WHEN NEW.subject = 'boom' "
                    "BEGIN SELECT RAISE(ABORT, 'injected failure'); END"
                  : "CREATE TRIGGER mq_fail_store BEFORE INSERT ON messages FOR EACH ROW BEGIN "
                    "IF NEW.subject = 'boom' THEN SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'injected failure'; "
                    "END IF; END";
  auto add_trigger = [&] { ASSERT_TRUE(pool().exec(trigger)); };
  auto drop_trigger = [&] { ASSERT_TRUE(pool().exec("DROP TRIGGER mq_fail_store")); };

  put(mail("A <a@x.example>", "before", "before@t"));
  put(mail("A <a@x.example>", "boom", "boom@t"));
  put(mail("A <a@x.example>", "after", "after@t"));

  // Failing once: recorded up to the message before it, stored next pass.
  add_trigger();
  ASSERT_TRUE(pass_once());
  // The messages have UIDs 1, 2 and 3, and UID 2 fails. UID 3 is stored all the same, but the
  // cursor stays at 1, since moving it to 3 would lose the failed message. The next pass goes over
  // 2 and 3 again and reaches 3.
  EXPECT_EQ(recorded_uid(), 1);
  EXPECT_EQ(stored(), 2);
  drop_trigger();
  ASSERT_TRUE(pass_once());
  EXPECT_EQ(recorded_uid(), 3);
  EXPECT_NE(id_of("boom@t"), 0);

  // Failing in 3 passes: passed over with the line.
  put(mail("A <a@x.example>", "boom", "boom2@t"));
  add_trigger();
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(pass_once());
    EXPECT_EQ(recorded_uid(), 3);
  }
  // This is the third failure of UID 4, so the cursor moves past it and one bad message cannot
  // hold up the INBOX for good. The single failure of UID 2 earlier is not counted against it:
  // otherwise the second pass would already have given up.
  ASSERT_TRUE(pass_once());
  EXPECT_EQ(recorded_uid(), 4);
  EXPECT_TRUE(logged("[sync] " + user + ": giving up on INBOX uid=4 after 3 failed stores"));
  drop_trigger();
}

TEST_P(NewMail, NewUidValidityTakesTheInboxAgain) {
  put(mail("A <a@x.example>", "first", "first@t"));
  ASSERT_TRUE(pass_once());
  EXPECT_EQ(recorded_uid(), 1);
  drained();
  // The cursor was taken under another numbering.
  auto st = mail::GetSyncStateForMailbox(user, "INBOX");
  ASSERT_TRUE(st && *st && (*st)->UIDValidity);
  const int64_t validity = *(*st)->UIDValidity;
  // The cursor is set to 5 under a foreign UIDVALIDITY, above both real UIDs. A pass that went by
  // the number alone would look for mail above 5 and miss the second message at UID 2.
  ASSERT_TRUE(pool().exec("UPDATE sync_state SET uid_validity = ?, highest_uid = 5 WHERE email = ? AND mailbox = 'INBOX'",
                          {validity + 1, user}));
  put(mail("B <b@x.example>", "second", "second@t"));

  auto p = pass_once();
  ASSERT_TRUE(p) << p.error().message();
  // Both messages are gone through again, but the first is already stored, so just the second is
  // announced. The cursor goes down from 5 to 2 and takes the server's UIDVALIDITY.
  EXPECT_EQ(p->counted, 2);
  V ev = drained();
  ASSERT_EQ(ev.size(), 3u) << testing::PrintToString(ev);
  EXPECT_NE(ev[0].find("\"subject\":\"second\""), std::string::npos) << ev[0];
  EXPECT_EQ(recorded_uid(), 2);
  st = mail::GetSyncStateForMailbox(user, "INBOX");
  EXPECT_EQ((*st)->UIDValidity, validity);
  auto mapped = pool().query_row("SELECT uid, is_current FROM message_mailboxes WHERE email = ? AND message_id = ? "
                                 "AND mailbox = 'INBOX' ORDER BY uid DESC",
                                 {user, id_of("first@t")});
  ASSERT_TRUE(mapped);
  EXPECT_EQ(mapped->int64(0), 1);
  EXPECT_EQ(mapped->int64(1), 1);
}

TEST_P(NewMail, WrongStoredPasswordEndsTheLoop) {
  ASSERT_TRUE(mail::UpsertSyncState(user, "INBOX", 0, 1));
  // Runs on the test's own thread: a rejected login ends the loop for good, so the call returns. A
  // refused connection, in contrast, is tried again after a wait.
  StartPollingLoop(user, "not-the-password", cfg);
  EXPECT_FALSE(IsIdleRunning(user));
  V ev = drained();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0], "imap_auth_failed {\"email\":\"" + user +
                       "\",\"error\":\"Mail server rejected the saved password. Please re-enter it.\"}");
  auto st = mail::GetSyncStateForMailbox(user, "INBOX");
  ASSERT_TRUE(st && *st);
  EXPECT_FALSE((*st)->IsIdling);
  EXPECT_TRUE(logged("IDLE auth failed, stopping loop (stored credentials stale): imap connect: "));
}

// Stops the user's loop when a test leaves early (a failed assertion), so
// that joining the loop's thread cannot hang.
struct StopOnLeave {
  // Declare this after the jthread that runs the loop. Locals are destroyed in reverse order, so
  // the loop is told to stop before the jthread joins. The stop request of the jthread itself has
  // no effect, as the lambda takes no stop token. The address is held by reference and must
  // outlive this object.
  const std::string& user;
  ~StopOnLeave() { stopIdleLoop(user, 5s); }
};

// Records the reconnect waits; reports a stop after `limit` of them.
class CountingSleeper : public Sleeper {
 public:
  explicit CountingSleeper(size_t limit) : limit_(limit) {}
  // Returns at once without sleeping, so waits that add up to over twenty minutes take no time.
  // With a limit of 9 the first eight calls return true and the ninth false, which ends the loop
  // with nine waits recorded.
  bool sleep_for(std::chrono::milliseconds d, std::stop_token stop) override {
    std::lock_guard lk(mu_);
    waits.push_back(d);
    return !stop.stop_requested() && waits.size() < limit_;
  }
  std::mutex mu_;
  std::vector<std::chrono::milliseconds> waits;
  size_t limit_;
};

TEST_P(NewMail, RefusedPortWaitsDoublingUpToFiveMinutes) {
  auto sleeper = std::make_shared<CountingSleeper>(9);
  IdleTiming t;
  t.sleeper = sleeper;
  t.poll_interval = 1h;
  SetIdleTiming(t);
  config::Config refused = cfg;
  refused.IMAPPort = test::free_port();
  // The loop runs on this thread and returns when the sleeper reports a stop, so waits can be read
  // afterwards without its lock.
  StartPollingLoop(user, pass, refused);
  using std::chrono::seconds;
  // The wait starts at 5 s and doubles; after 160 s the next step would be 320 s, which is held at
  // 300 s from then on.
  EXPECT_EQ(sleeper->waits, (std::vector<std::chrono::milliseconds>{seconds(5), seconds(10), seconds(20), seconds(40),
                                                                    seconds(80), seconds(160), seconds(300),
                                                                    seconds(300), seconds(300)}));
  EXPECT_TRUE(logged("IDLE error: imap connect: "));
  EXPECT_TRUE(logged("(reconnecting in 1m20s)"));
  EXPECT_TRUE(logged("(reconnecting in 5m0s)"));
  EXPECT_FALSE(IsIdleRunning(user));
  // An unreachable server does not count as a rejected password, so the user gets no
  // imap_auth_failed event.
  EXPECT_EQ(drained(), V{});
}

// The delay keeps doubling across a connection that worked: a server that
// is down, comes up (the loop connects and waits in IDLE), then goes away.
TEST_P(NewMail, DelayIsNotResetByAConnectionThatWorked) {
  // The server is not started yet, so the first attempt to connect fails and leads to the 5 s
  // wait.
  test::OwnedDovecot dovecot(user, pass);
  config::Config owned = cfg;
  owned.IMAPPort = dovecot.port();
  struct Steps : Sleeper {
    std::function<bool(size_t)> on_wait;
    std::mutex mu;
    std::vector<std::chrono::milliseconds> waits;
    size_t count() {
      std::lock_guard lk(mu);
      return waits.size();
    }
    bool sleep_for(std::chrono::milliseconds d, std::stop_token stop) override {
      size_t n;
      {
        std::lock_guard lk(mu);
        waits.push_back(d);
        n = waits.size();
      }
      // on_wait runs after mu is released, because it starts a server and may take a while.
      return !stop.stop_requested() && on_wait(n);
    }
  };
  auto steps = std::make_shared<Steps>();
  steps->on_wait = [&](size_t n) {
    // The first wait brings the server up and lets the loop try again. Had the successful
    // connection reset the delay, the second wait would be 5 s again instead of 10 s.
    if (n == 1) return dovecot.start();  // then the loop reaches IDLE
    return false;                        // the second wait ends the loop
  };
  IdleTiming t;
  t.sleeper = steps;
  t.poll_interval = 1h;
  SetIdleTiming(t);
  // A message waits in the INBOX: its event shows the loop got connected.
  ASSERT_TRUE(mail::UpsertSyncState(user, "INBOX", 0, 0));
  std::filesystem::create_directories(dovecot.maildir() / "new");
  {
    // Written straight into the Maildir's new directory, since the server is still down and cannot
    // take an APPEND.
    std::ofstream f(dovecot.maildir() / "new" / "1.owned", std::ios::binary);
    f << mail("A <a@x.example>", "owned", "owned@t");
  }
  dovecot.own_mail();
  std::jthread loop([&] { StartPollingLoop(user, pass, owned); });
  StopOnLeave stop_on_leave{user};
  V seen;
  // The server may be stopped only after this event. Stopped earlier, it might go away before the
  // loop had connected, and the test would no longer show what a working connection does to the
  // delay.
  wait_event("new_message", seen);
  dovecot.stop();
  loop.join();
  using std::chrono::seconds;
  EXPECT_EQ(steps->waits, (std::vector<std::chrono::milliseconds>{seconds(5), seconds(10)}));
  EXPECT_TRUE(logged("(reconnecting in 10s)"));
}

TEST_P(NewMail, LoopDeliversThroughIdleAndStops) {
  // The value 0 stands for the server without IDLE, whose port is read from the environment; the
  // first round uses the ordinary one.
  for (int port : {imap->port, 0}) {
    SCOPED_TRACE(port ? "IDLE" : "NOOP");
    config::Config c = cfg;
    IdleTiming t;
    t.poll_interval = 1h;
    if (port == 0) {
      auto noidle = test::required_env("MQ_TEST_IMAP_NOIDLE_PORT");
      ASSERT_TRUE(noidle);
      c.IMAPPort = std::stoi(*noidle);
      t.noop_interval = 50ms;
    }
    SetIdleTiming(t);
    // The first round finds no row (-1) and starts at 0. The second starts at the UID reached by
    // the first, so the mail left in the INBOX is not taken again.
    ASSERT_TRUE(mail::UpsertSyncState(user, "INBOX", recorded_uid() < 0 ? 0 : recorded_uid(), 0));
    // The Message-ID differs between the rounds. With the same one, the second message would count
    // as already stored and would not be announced.
    const std::string mid = port ? "live@t" : "polled@t";
    // The call blocks until the loop ends, hence the thread. The second call below is made on the
    // test's own thread and must return at once, or the test would go no further.
    std::jthread loop([&] { StartPollingLoop(user, pass, c); });
    StopOnLeave stop_on_leave{user};
    // Running, and past the first check: the INBOX is empty of news.
    ASSERT_TRUE(signal.wait([&] { return IsIdleRunning(user); }));
    // A second start for the address changes nothing.
    StartPollingLoop(user, pass, c);
    put(mail("Live <live@x.example>", "live", mid));
    V seen;
    wait_event("new_message", seen);
    ASSERT_FALSE(seen.empty());
    EXPECT_NE(seen[0].find("\"subject\":\"live\""), std::string::npos) << seen[0];
    auto st = mail::GetSyncStateForMailbox(user, "INBOX");
    ASSERT_TRUE(st && *st);
    EXPECT_TRUE((*st)->IsIdling);

    // Returns true because a loop was there to stop; the same call a few lines further down finds
    // none and returns false.
    EXPECT_TRUE(stopIdleLoop(user, 5s));
    loop.join();
    EXPECT_FALSE(IsIdleRunning(user));
    st = mail::GetSyncStateForMailbox(user, "INBOX");
    EXPECT_FALSE((*st)->IsIdling);
    EXPECT_FALSE(stopIdleLoop(user, 5s));
    drained();
  }
  EXPECT_EQ(StopAllIdleLoops(1s), 0);
}

// On a server without IDLE the loop waits for its NOOPs through the
// injected sleeper: each wait is the NOOP interval, mail put in place while
// the loop waits is delivered by the NOOP after it, and a stop ends a wait.
TEST_P(NewMail, NoIdleServerWaitsThroughTheSleeper) {
  // Every wait blocks until the test lets it go (or the loop is stopped).
  struct Gate : Sleeper {
    Signal* signal = nullptr;
    std::mutex mu;
    // The _any form is needed because its wait() accepts a stop token, which lets a stop end the
    // wait without a release().
    std::condition_variable_any cv;
    std::vector<std::chrono::milliseconds> waits;
    size_t released = 0;
    size_t count() {
      std::lock_guard lk(mu);
      return waits.size();
    }
    void release() {
      {
        std::lock_guard lk(mu);
        ++released;
      }
      cv.notify_all();
    }
    // Waits are numbered, and the nth ends once released has reached n. The first blocks while
    // released is 0; one release() lets it go, and the second then blocks until there is another.
    // A stop that comes first makes it return false.
    bool sleep_for(std::chrono::milliseconds d, std::stop_token stop) override {
      size_t n;
      {
        std::lock_guard lk(mu);
        waits.push_back(d);
        n = waits.size();
      }
      // Called with mu released. The test's predicate calls count() under the signal's lock, so
      // notifying with mu held would lock the two in the opposite order and could deadlock.
      signal->notify();
      std::unique_lock lk(mu);
      return cv.wait(lk, stop, [&] { return released >= n; });
    }
  };
  auto gate = std::make_shared<Gate>();
  gate->signal = &signal;
  auto noidle = test::required_env("MQ_TEST_IMAP_NOIDLE_PORT");
  ASSERT_TRUE(noidle);
  config::Config c = cfg;
  c.IMAPPort = std::stoi(*noidle);
  IdleTiming t;
  t.poll_interval = 1h;
  t.noop_sleeper = gate;
  SetIdleTiming(t);
  ASSERT_TRUE(mail::UpsertSyncState(user, "INBOX", 0, 0));
  std::jthread loop([&] { StartPollingLoop(user, pass, c); });
  StopOnLeave stop_on_leave{user};
  // Once the first wait is recorded the loop is held in it, so the mail put next is certain to
  // arrive during a wait.
  ASSERT_TRUE(signal.wait([&] { return gate->count() == 1; }));
  put(mail("Gate <gate@x.example>", "gated", "gated@t"));
  EXPECT_TRUE(drained().empty());  // nothing before the wait ends
  gate->release();
  V seen;
  wait_event("new_message", seen);
  ASSERT_FALSE(seen.empty());
  EXPECT_NE(seen[0].find("\"subject\":\"gated\""), std::string::npos) << seen[0];
  // Back in a wait after the cycle; the stop ends it.
  ASSERT_TRUE(signal.wait([&] { return gate->count() == 2; }));
  EXPECT_TRUE(stopIdleLoop(user, 5s));
  loop.join();
  std::lock_guard lk(gate->mu);
  // The timing above sets no NOOP interval, so these are two waits of the default length.
  EXPECT_EQ(gate->waits, (std::vector<std::chrono::milliseconds>{60s, 60s}));
}

TEST_P(NewMail, PollDuringIdleCheckTakesEachMessageOnce) {
  IdleTiming t;
  t.poll_interval = 50ms;  // the poll runs again and again beside the IDLE connection
  SetIdleTiming(t);
  ASSERT_TRUE(mail::UpsertSyncState(user, "INBOX", 0, 0));
  // Unlike StartPollingLoop(), this returns while the loop runs on, so no thread is needed here.
  SpawnPollingLoop(user, pass, cfg);
  ASSERT_TRUE(signal.wait([&] { return IsIdleRunning(user); }));
  {
    auto c = login();
    ASSERT_TRUE(c);
    for (int i = 0; i < 20; ++i)
      ASSERT_TRUE(c->append("INBOX", mail("A <a@x.example>", "burst " + std::to_string(i), "burst" + std::to_string(i) + "@t"),
                            {}, std::nullopt));
  }
  V seen;
  ASSERT_TRUE(signal.wait([&] {
    for (auto& ev : stream->drain()) seen.push_back(ev.Type + " " + json::dump(ev.Data));
    return std::count_if(seen.begin(), seen.end(), [](const std::string& e) { return e.starts_with("new_message"); }) >= 20;
  }));
  // The loop is stopped before the last drain. The wait ends as soon as 20 events are in, so a
  // duplicate published just after that would otherwise go unseen; the exact count below catches
  // it.
  EXPECT_EQ(StopAllIdleLoops(10s), 1);
  for (auto& ev : stream->drain()) seen.push_back(ev.Type + " " + json::dump(ev.Data));
  EXPECT_EQ(std::count_if(seen.begin(), seen.end(), [](const std::string& e) { return e.starts_with("new_message"); }),
            20);
  EXPECT_EQ(stored(), 20);
  EXPECT_EQ(recorded_uid(), 20);
}

// With the fallback poll out of reach the IDLE cycle alone delivers: mail
// arriving while a check runs, twenty messages at once, and mail after the
// INBOX was numbered anew, each with one event.
TEST_P(NewMail, WithThePollOutOfReachIdleAloneDeliversEverything) {
  IdleTiming t;
  t.poll_interval = 1h;
  SetIdleTiming(t);
  ASSERT_TRUE(mail::UpsertSyncState(user, "INBOX", 0, 0));
  // The first message's push lands a second one while the check is running.
  std::atomic<bool> landed{false};
  // Runs on the loop's thread in the middle of a check. The exchange() lets the extra mail be put
  // just once, even if "first" were pushed again. landed is captured by reference and is declared
  // before the loop's thread, so it outlives the loop.
  SetNewMailPushers({[&](const std::string&, const std::string& subject, const std::string&, int64_t) {
    if (subject != "first" || landed.exchange(true)) return;
    put(mail("A <a@x.example>", "mid-cycle", "mid@t"));
  }});
  std::jthread loop([&] { StartPollingLoop(user, pass, cfg); });
  StopOnLeave stop_on_leave{user};
  ASSERT_TRUE(signal.wait([&] { return IsIdleRunning(user); }));

  // The subjects of the next `want` new_message events, once the pass that
  // announced the last of them has recorded its UID (its sync_progress).
  V seen;
  // A sync_progress counts only when enough subjects came before it. If one pass announces "first"
  // and a later one "mid-cycle", the progress of the first pass finds one subject where two are
  // wanted, and the wait goes on. Returning at the last new_message would let recorded_uid() read
  // the cursor too early.
  auto subjects = [&](size_t want) {
    bool recorded = false;
    signal.wait([&] {
      for (auto& ev : stream->drain()) {
        if (ev.Type == "new_message") seen.push_back(ev.Data["subject"].get<std::string>());
        if (ev.Type == "sync_progress") recorded = seen.size() >= want;
      }
      return recorded;
    });
    V out = std::exchange(seen, {});
    std::sort(out.begin(), out.end());
    return out;
  };
  put(mail("A <a@x.example>", "first", "first@t"));
  EXPECT_EQ(subjects(2), (V{"first", "mid-cycle"}));
  EXPECT_TRUE(landed);

  {
    auto c = login();
    ASSERT_TRUE(c);
    // Numbering from 100 gives all subjects the same width, so the sorted texts run in number
    // order, from "burst 100" to "burst 119".
    for (int i = 0; i < 20; ++i)
      ASSERT_TRUE(c->append("INBOX", mail("B <b@x.example>", "burst " + std::to_string(100 + i), "b" + std::to_string(i) + "@t"),
                            {}, std::nullopt));
  }
  V burst = subjects(20);
  ASSERT_EQ(burst.size(), 20u);
  EXPECT_EQ(burst.front(), "burst 100");
  EXPECT_EQ(burst.back(), "burst 119");
  EXPECT_EQ(recorded_uid(), 22);

  // The cursor now names another numbering: the next check takes the INBOX
  // from UID 1, and only the new message is announced.
  auto st = mail::GetSyncStateForMailbox(user, "INBOX");
  ASSERT_TRUE(st && *st && (*st)->UIDValidity);
  // The cursor is set to 30, above the 22 messages there are. The next mail gets UID 23 and would
  // be missed if the old number still held.
  ASSERT_TRUE(pool().exec("UPDATE sync_state SET uid_validity = ?, highest_uid = 30 WHERE email = ? AND mailbox = 'INBOX'",
                          {*(*st)->UIDValidity + 1, user}));
  put(mail("C <c@x.example>", "after renumbering", "renumbered@t"));
  EXPECT_EQ(subjects(1), V{"after renumbering"});
  EXPECT_TRUE(stopIdleLoop(user, 5s));
  loop.join();
  // The 22 older messages are gone through again after the renumbering; none of them may be
  // announced a second time.
  for (auto& ev : stream->drain()) EXPECT_NE(ev.Type, "new_message") << json::dump(ev.Data);
  EXPECT_EQ(stored(), 23);
  EXPECT_EQ(recorded_uid(), 23);
  EXPECT_FALSE(logged("fallback poll"));
}

TEST_P(NewMail, StartupStartsOwnedSyncedUsers) {
  config::Config c = cfg;
  c.EncryptionKey = std::string(32, 'k');
  auto enc = c.EncryptPassword(pass);
  ASSERT_TRUE(enc) << enc.error().message();
  ASSERT_TRUE(pool().exec("UPDATE users SET encrypted_password = ? WHERE email = ?", {*enc, user}));
  ASSERT_TRUE(mail::UpsertSyncState(user, "INBOX", 0, 0));
  ASSERT_TRUE(add_user("never@example.test"));
  // This user has a sync state but a password that cannot be decrypted, so startup gets past the
  // never-synced check and fails at the next step. With the user who never synced, that leaves one
  // loop for three users.
  ASSERT_TRUE(add_user("garbled@example.test"));
  ASSERT_TRUE(pool().exec("UPDATE users SET encrypted_password = 'zz:zz:zz' WHERE email = ?", {"garbled@example.test"}));
  ASSERT_TRUE(mail::UpsertSyncState("garbled@example.test", "INBOX", 0, 0));
  StartIdleLoopsForAllUsers(c);
  EXPECT_TRUE(logged("[sync] startup: never@example.test has never synced, skipping IDLE"));
  EXPECT_TRUE(logged("[sync] startup: failed to decrypt password for garbled@example.test: "));
  EXPECT_TRUE(logged("[sync] startup: IDLE loops started for 1/3 users"));
  EXPECT_TRUE(signal.wait([&] { return IsIdleRunning(user); }));
  EXPECT_EQ(StopAllIdleLoops(10s), 1);
  EXPECT_FALSE(IsIdleRunning(user));
}

// A user another shard owns is counted and skipped without a line.
TEST_P(NewMail, StartupSkipsAnotherShardsUserSilently) {
  config::Config c = cfg;
  c.EncryptionKey = std::string(32, 'k');
  auto enc = c.EncryptPassword(pass);
  ASSERT_TRUE(enc) << enc.error().message();
  const int mine = cluster::HomeShard(user, 2);
  std::string elsewhere;
  // Tries addresses until one falls on the other of the two shards. Both users then get the same
  // password and sync state, so ownership alone can explain why one is skipped.
  for (int i = 0; elsewhere.empty(); ++i) {
    std::string candidate = "elsewhere" + std::to_string(i) + "@example.test";
    if (cluster::HomeShard(candidate, 2) != mine) elsewhere = candidate;
  }
  ASSERT_TRUE(add_user(elsewhere));
  for (const std::string& u : {user, elsewhere}) {
    ASSERT_TRUE(pool().exec("UPDATE users SET encrypted_password = ? WHERE email = ?", {*enc, u}));
    ASSERT_TRUE(mail::UpsertSyncState(u, "INBOX", 0, 0));
  }
  // Both shards have a live worker.
  for (int shard : {0, 1})
    ASSERT_TRUE(cluster::UpsertClusterNode("node-" + std::to_string(shard), "worker", shard, 2, "host", "test",
                                           Time::from_unix(1'700'000'000)));
  config::ClusterConfig here;
  here.Role = "worker";
  here.ShardIndex = mine;
  here.ShardCount = 2;
  cluster::SetSettings(here);
  StartIdleLoopsForAllUsers(c);
  // The cluster settings are process-wide and are put back as soon as startup has returned, so
  // that later cases do not run as a shard worker.
  cluster::SetSettings({});
  EXPECT_TRUE(logged("[sync] startup: IDLE loops started for 1/2 users"));
  EXPECT_FALSE(logged(elsewhere));
  EXPECT_TRUE(signal.wait([&] { return IsIdleRunning(user); }));
  EXPECT_FALSE(IsIdleRunning(elsewhere));
  EXPECT_EQ(StopAllIdleLoops(10s), 1);
}

// ---- the connection cache of the body and header fetches ----

TEST_P(NewMail, CachedConnections) {
  put(mail("A <a@x.example>", "cached", "cached@t"));
  ASSERT_TRUE(pass_once());
  const int64_t id = id_of("cached@t");
  ASSERT_NE(id, 0);
  auto clock = std::make_shared<FakeClock>(Time::from_unix(1'700'000'000));
  SetConnectionCacheClock(clock);

  // Two fetches in a row log in once.
  const size_t opened = ConnectionsOpened();
  for (int i = 0; i < 2; ++i) {
    auto h = FetchMessageHeaders(user, pass, cfg, id);
    ASSERT_TRUE(h) << h.error().message();
    EXPECT_NE(h->find("Subject: cached"), std::string::npos);
  }
  EXPECT_EQ(ConnectionsOpened() - opened, 1u);
  EXPECT_EQ(IdleConnections(user), 1u);

  // Another password never gets that connection: it logs in itself (and is refused).
  auto other = FetchMessageHeaders(user, "an-old-password", cfg, id);
  ASSERT_FALSE(other);
  EXPECT_TRUE(other.error().message().starts_with("imap connect: ")) << other.error().message();
  EXPECT_EQ(IdleConnections(user), 1u);

  // Three at once: three connections, two kept.
  DropConnections(user);
  // Each operation waits inside its callback until all three hold a connection. Without the latch
  // one might finish early and hand its connection to the next, and fewer than three would be
  // opened.
  std::latch all_in(3);
  std::vector<std::jthread> ops;
  for (int i = 0; i < 3; ++i)
    ops.emplace_back([&] {
      auto s = WithConnection(user, pass, cfg, [&](imap::Client& c) -> Status {
        all_in.arrive_and_wait();
        return c.noop();
      });
      EXPECT_TRUE(s);
    });
  // Destroying the jthreads joins them, so all three connections have been handed back, and kept
  // or closed, before they are counted.
  ops.clear();
  EXPECT_EQ(IdleConnections(user), kMaxIdlePerUser);

  // Idle for 60 s: logged out; 59 s: kept.
  clock->advance(59s);
  SweepConnections();
  EXPECT_EQ(IdleConnections(user), 2u);
  // Makes the idle time exactly 60 s (59 + 1), so the limit itself already counts as too long.
  clock->advance(1s);
  SweepConnections();
  EXPECT_EQ(IdleConnections(user), 0u);

  // Sign-out and a changed password let the user's connections go.
  InstallAuthHooks();
  ASSERT_TRUE(FetchMessageHeaders(user, pass, cfg, id));
  EXPECT_EQ(IdleConnections(user), 1u);
  auth::GetSyncHooks()->SignedOut(user);
  EXPECT_EQ(IdleConnections(user), 0u);
  ASSERT_TRUE(FetchMessageBody(user, pass, cfg, id));
  EXPECT_EQ(IdleConnections(user), 1u);
  auth::GetSyncHooks()->StopIdleLoop(user, 1s);
  EXPECT_EQ(IdleConnections(user), 0u);
  auth::SetSyncHooks(nullptr);

  // A refusal is not retried and the connection is not kept.
  const size_t before = ConnectionsOpened();
  // Counts how often the operation runs. The server's refusal is an answer, so a second try is not
  // made; a connection that turns out dead is treated differently and the operation is repeated.
  int runs = 0;
  auto refused = WithConnection(user, pass, cfg, [&](imap::Client& c) -> Status {
    ++runs;
    auto s = c.select("No Such Folder");
    return s ? ok() : Status(fail(s.error()));
  });
  EXPECT_FALSE(refused);
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(ConnectionsOpened() - before, 1u);
  EXPECT_EQ(IdleConnections(user), 0u);
}

TEST_P(NewMail, FetchesAndJobsKeepTheirConnectionsApart) {
  put(mail("A <a@x.example>", "job", "job@t"));
  ASSERT_TRUE(pass_once());
  const int64_t id = id_of("job@t");
  const size_t opened = ConnectionsOpened();
  // A flag change and a header fetch each keep a connection of their own kind. The two kinds open
  // one each, and the second flag change and second fetch reuse them, so the count of opened
  // connections stays at 2.
  ASSERT_TRUE(imapStoreFlag(user, pass, cfg, {id}, true, "\\Flagged"));
  EXPECT_EQ(IdleConnections(user), 1u);
  // The fetch does not get the job's connection, and a second job does.
  ASSERT_TRUE(FetchMessageHeaders(user, pass, cfg, id));
  EXPECT_EQ(ConnectionsOpened() - opened, 2u);
  EXPECT_EQ(IdleConnections(user), 2u);
  ASSERT_TRUE(imapStoreFlag(user, pass, cfg, {id}, false, "\\Flagged"));
  ASSERT_TRUE(FetchMessageHeaders(user, pass, cfg, id));
  EXPECT_EQ(ConnectionsOpened() - opened, 2u);
  auto c = login();
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->examine("INBOX"));
  // Starts as true so that a fetch that delivers no message at all fails the check below.
  bool flagged = true;
  ASSERT_TRUE(c->uid_fetch(imap::NumSet::all(), {true, true}, [&](imap::Message&& m) { flagged = m.has_flag("\\Flagged"); }));
  EXPECT_FALSE(flagged);
}

TEST_P(NewMail, DeadCachedConnectionIsRetriedOnceOnAFreshOne) {
  test::OwnedDovecot dovecot(user, pass);
  ASSERT_TRUE(dovecot.start());
  config::Config owned = cfg;
  owned.IMAPPort = dovecot.port();
  ASSERT_TRUE(WithConnection(user, pass, owned, [](imap::Client& c) { return c.noop(); }));
  ASSERT_EQ(IdleConnections(user), 1u);
  // The server goes away and comes back: the kept connection is dead.
  dovecot.stop();
  ASSERT_TRUE(dovecot.start());
  const size_t before = ConnectionsOpened();
  int runs = 0;
  // The operation runs twice: first on the dead kept connection, then on a new one. Just one
  // connection is opened, as the first try used the cached one. Whatever is passed to
  // WithConnection() must therefore bear being run again from the start.
  auto s = WithConnection(user, pass, owned, [&](imap::Client& c) {
    ++runs;
    return c.noop();
  });
  EXPECT_TRUE(s) << s.error().message();
  EXPECT_EQ(runs, 2);
  EXPECT_EQ(ConnectionsOpened() - before, 1u);
  EXPECT_EQ(IdleConnections(user), 1u);
}

MQ_DB_ENGINES(NewMail);

}  // namespace
}  // namespace mq::sync
