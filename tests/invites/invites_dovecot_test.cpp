// The invitation loader and endpoints against the real Dovecot and the SMTP
// recorder, on both engines: how often the loader reads a message from the
// mail server (fetches counted by a wrapper around the real IMAP fetch,
// since logins also come from synchronisation), what it stores, and what an
// answer records, files in the Invites calendar, publishes and mails.
//
// The account (MQ_TEST_IMAP_MIME_USER) is shared with the body-fetch tests
// under the same CTest lock; its Maildir is removed before each test.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "auth/auth.h"
#include "core/log.h"
#include "db/db.h"
#include "ics/calendar.h"
#include "invites/handler.h"
#include "mailweb/mailbox.h"
#include "mail/attachments.h"
#include "mail/mail_fixture.h"
#include "smtp/recorder.h"
#include "sse/hub.h"
#include "sync/mime.h"
#include "sync/sync.h"

namespace mq::invites {
namespace {

// Used for the From header, the ORGANIZER line and the expected recipient of the replies, so the
// three stay in step.
const std::string kOrganizer = "organizer@nowhere.test";

// Builds a calendar with one event that has a start but no end unless extra supplies one. The text
// in extra is spliced between two property lines, so it must consist of whole lines ending in
// CRLF. The attendee is awkward on purpose: the quoted name contains a semicolon, which must not
// be taken for a parameter separator, and partstat is in lower case while the loader reports it in
// upper case.
std::string calendar(const std::string& method, const std::string& uid, const std::string& summary,
                     const std::string& extra = "") {
  return "BEGIN:VCALENDAR\r\nMETHOD:" + method + "\r\nVERSION:2.0\r\nBEGIN:VEVENT\r\nUID:" + uid +
         "\r\nSUMMARY:" + summary + "\r\nDTSTART:20250310T080000Z\r\n" + extra +
         "ORGANIZER;CN=Org:mailto:" + kOrganizer +
         "\r\nATTENDEE;CN=\"Doe; Jane\";PARTSTAT=needs-action:mailto:jane@example.test\r\n"
         "DESCRIPTION:Bring notes\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";
}

// Wraps the calendar text as the second part of a multipart message. The Message-ID takes the last
// three characters of the subject, so "Invitation: Planning 001" gives <001@invite>; subjects need
// distinct endings, and one shorter than three characters makes substr throw. The part's header
// says method=REQUEST whatever the calendar says. The text must end in CRLF because the closing
// boundary follows it directly.
std::string invitation_mail(const std::string& subject, const std::string& cal) {
  return "From: Org <" + kOrganizer + ">\r\nTo: mimer@example.test\r\nSubject: " + subject + "\r\nMessage-ID: <" +
         subject.substr(subject.size() - 3) + "@invite>\r\nMIME-Version: 1.0\r\n" +
         "Content-Type: multipart/mixed; boundary=\"b1\"\r\n\r\n--b1\r\nContent-Type: text/plain\r\n\r\nHello\r\n"
         "--b1\r\nContent-Type: text/calendar; method=REQUEST; charset=utf-8\r\n\r\n" +
         cal + "--b1--\r\n";
}

// A message without a calendar part; the same three-character rule for the subject applies as for
// invitation_mail.
std::string plain_mail(const std::string& subject) {
  return "From: someone@nowhere.test\r\nTo: mimer@example.test\r\nSubject: " + subject + "\r\nMessage-ID: <" +
         subject.substr(subject.size() - 3) + "@plain>\r\n\r\nNothing to see.\r\n";
}

// Joins a database user, a mail account and an InviteHandler whose collaborators are real except
// for the clock and the counting fetch. Tests either append mail and synchronise it, or insert a
// message with its calendar part straight into the database, and then call the handler directly
// without an HTTP server.
class InvitesDovecot : public test::MailTest {
 protected:
  void SetUp() override {
    MailTest::SetUp();
    // A failed ASSERT in the base SetUp returns from that function alone, so the failure has to be
    // checked here before going on.
    if (HasFatalFailure()) return;
    auto imap = test::imap();
    auto smtp = test::smtp();
    auto account = test::fresh_mail_account("MQ_TEST_IMAP_MIME_USER", "MQ_TEST_IMAP_MIME_PASS");
    ASSERT_TRUE(imap && smtp && account);
    smtpSvc = *smtp;
    user = account->user;
    pass = account->password;
    config::MailServers servers;
    servers.IMAPHost = imap->host;
    servers.IMAPPort = imap->port;
    servers.SMTPHost = smtp->host;
    servers.SMTPPort = smtp->port;
    cfg.IMAPHost = imap->host;
    cfg.IMAPPort = imap->port;
    cfg.SetMailServers(servers);
    // Has to be set before set_password, which encrypts with this configuration.
    cfg.EncryptionKey = std::string(32, 'k');
    ASSERT_TRUE(add_user(user));
    set_password(user, pass);
    h.tasks = &tasks;
    h.hub = &hub;
    h.clock = clock;
    // Counts before it decides whether to fail, so a refused attempt is included in the totals the
    // tests compare. Otherwise it passes the call on to the real IMAP fetch.
    h.fetchRaw = [this](const std::string& e, const std::string& p, const config::Config& c, int64_t id) {
      fetches++;
      if (failFetch) return Result<std::string>(fail("imap connect: refused for the test", ErrorKind::Unavailable));
      return ImapRawFetch()(e, p, c, id);
    };
  }
  void TearDown() override {
    // Answers leave work in the background that uses the fixture's members, so it has to finish
    // before the base class and the members go away.
    tasks.wait_idle(std::chrono::seconds(30));
    MailTest::TearDown();
  }

  // Stores the password encrypted, in the form the users table holds it. An empty password is
  // accepted too and gives an account without a usable one.
  void set_password(const std::string& email, const std::string& password) {
    auto enc = cfg.EncryptPassword(password);
    ASSERT_TRUE(enc);
    ASSERT_TRUE(pool().exec("UPDATE users SET encrypted_password = ? WHERE email = ?", {*enc, email}));
  }
  // Puts a message on the mail server alone; the database knows it after the next FullSync. A
  // failed ASSERT here ends the helper but not the calling test.
  void append(const std::string& mailbox, const std::string& raw) {
    auto c = sync::connectIMAP(user, pass, cfg);
    ASSERT_TRUE(c) << c.error().message();
    ASSERT_TRUE((*c)->append(mailbox, raw, {}, std::nullopt));
    (void)(*c)->logout();
  }
  // The message must be synchronised already and its subject unique for the user. Text that is not
  // a number makes stoll throw, which fails the test.
  int64_t id_of(const std::string& subject) {
    return std::stoll(value("SELECT id FROM messages WHERE email = ? AND subject = ?", {user, subject}));
  }
  // A message stored with its calendar part, as a body fetch leaves it.
  int64_t stored_invitation(const std::string& owner, const std::string& subject, const std::string& cal) {
    test::Msg m;
    m.owner = owner;
    m.subject = subject;
    m.labels = {};
    const int64_t id = add(m);
    // EXPECT rather than ASSERT, because ASSERT cannot be used in a function that returns a value.
    // The content id column carries the method hint, here REQUEST whatever the calendar text says.
    EXPECT_TRUE(mail::InsertAttachment(owner, id, "invite.ics", "text/calendar", "METHOD:REQUEST", cal));
    return id;
  }

  // Builds a request that already carries an identity, as the handlers are called without the
  // middleware that would attach one.
  http::Request request(const std::string& target, const std::string& as) {
    http::Request req;
    req.set_method("POST");
    EXPECT_TRUE(req.set_target(target));
    auth::SetIdentity(req, as, as, false);
    return req;
  }
  // Expects status 200 and a JSON object even where no invitation is found; callers tell the cases
  // apart by whether the returned value is an object or null.
  json::Value get(int64_t id, const std::string& as) {
    auto req = request("/api/invites/get?id=" + std::to_string(id), as);
    http::Response res;
    h.Get(req, res);
    EXPECT_EQ(res.status(), 200);
    EXPECT_EQ(res.header("Content-Type"), "application/json");
    auto j = json::parse_first(res.body());
    EXPECT_TRUE(j && j->is_object()) << res.body();
    return j ? (*j)["invite"] : json::Value();
  }
  // An empty address means the fixture's user. The action is escaped so that cases such as "
  // accepted " reach the handler with their spaces. The whole response is returned because callers
  // expect different statuses.
  http::Response rsvp(int64_t id, const std::string& action, const std::string& as = "") {
    auto req = request("/api/invites/rsvp?id=" + std::to_string(id) + "&action=" + text::query_escape(action),
                       as.empty() ? user : as);
    http::Response res;
    h.RSVP(req, res);
    return res;
  }
  // Reads from the user's Invites calendar, where the recurrence_rule column holds the invitation
  // key instead of a rule. The column text becomes part of the SQL, so it may be an expression
  // such as COUNT(*) but must be a literal from the test.
  std::string invites_event(const std::string& key, const std::string& column) {
    return value("SELECT " + column +
                     " FROM calendar_events e JOIN calendars c ON c.id = e.calendar_id "
                     "WHERE c.email = ? AND c.name = 'Invites' AND e.recurrence_rule = ?",
                 {user, key});
  }

  std::string user, pass;
  test::SmtpService smtpSvc;
  config::Config cfg;
  TaskRunner tasks;
  sse::Hub hub;
  // Stands at 2025-03-10 09:46:40 UTC. A fixed time lets a test rebuild the expected reply and
  // compare it in full.
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>(Time::from_unix(1741600000));
  // Atomic because one test calls the loader from two threads.
  std::atomic<int> fetches{0};
  std::atomic<bool> failFetch{false};
  // Declared last, so it is destroyed before the task runner and the hub it points to.
  InviteHandler h{cfg, smtp::NewSender(cfg)};
};

// The subjects decide what may be fetched: four contain "invitation" and one has no probe
// fragment. The fetch counter runs through the whole test, so the expected totals build on each
// other and the order of the steps matters.
TEST_P(InvitesDovecot, ProbeFetchesEachMessageOnceAndStoresItsCalendarPart) {
  append("INBOX", invitation_mail("Invitation: Planning 001", calendar("REQUEST", "uid-001", "Planning")));
  append("INBOX", plain_mail("Invitation: no calendar 002"));
  append("INBOX", plain_mail("Lunch on Friday 003"));
  append("INBOX", invitation_mail("Invitation: at once 004", calendar("REQUEST", "uid-004", "At once")));
  // The part's header says REQUEST and the calendar itself CANCEL; the check at the end expects
  // CANCEL, so the calendar's own method must win.
  append("INBOX", invitation_mail("Invitation: outage 005", calendar("CANCEL", "uid-005", "Outage")));
  ASSERT_TRUE(sync::FullSync(user, pass, cfg));
  const int64_t found = id_of("Invitation: Planning 001"), none = id_of("Invitation: no calendar 002"),
                quiet = id_of("Lunch on Friday 003"), twice = id_of("Invitation: at once 004"),
                outage = id_of("Invitation: outage 005");

  // Header-only "Invitation: ..." is fetched once and gains the stored part.
  json::Value inv = get(found, user);
  ASSERT_TRUE(inv.is_object()) << inv.dump();
  EXPECT_EQ(inv["method"], "REQUEST");
  EXPECT_EQ(inv["uid"], "uid-001");
  EXPECT_EQ(inv["summary"], "Planning");
  EXPECT_EQ(fetches.load(), 1);
  // The method is kept in the content id of the stored part, in the same form that
  // stored_invitation writes.
  EXPECT_EQ(value("SELECT a.content_id FROM attachments a WHERE a.message_id = ? AND a.filename = 'invite.ics'",
                  {found}),
            "METHOD:REQUEST");
  EXPECT_TRUE(get(found, user).is_object());
  EXPECT_EQ(fetches.load(), 1);

  // Nothing found: fetched once, and a second Get does not fetch again.
  EXPECT_TRUE(get(none, user).is_null());
  EXPECT_TRUE(get(none, user).is_null());
  // One fetch for the first message and one for this message make two.
  EXPECT_EQ(fetches.load(), 2);
  // No probe fragment: never fetched.
  EXPECT_TRUE(get(quiet, user).is_null());
  EXPECT_EQ(fetches.load(), 2);

  // Two first Gets at once: one fetch, one stored part.
  json::Value a, b;
  // Each thread writes its own variable, and both are joined before the results are read.
  std::thread t1([&] { a = get(twice, user); });
  std::thread t2([&] { b = get(twice, user); });
  t1.join();
  t2.join();
  EXPECT_TRUE(a.is_object() && b.is_object()) << a.dump() << b.dump();
  EXPECT_EQ(fetches.load(), 3);
  EXPECT_EQ(value("SELECT COUNT(*) FROM attachments WHERE message_id = ? AND filename = 'invite.ics'", {twice}), "1");

  // A failed fetch leaves no marker: the next view tries again.
  failFetch = true;
  // The outage does not reach the caller as an error: the answer is still status 200, with a null
  // invitation.
  EXPECT_TRUE(get(outage, user).is_null());
  EXPECT_FALSE(mail::ProbeBlocked(user, outage));
  failFetch = false;
  json::Value later = get(outage, user);
  ASSERT_TRUE(later.is_object());
  EXPECT_EQ(later["method"], "CANCEL");
  // Three so far, plus the refused attempt and the successful retry, make five.
  EXPECT_EQ(fetches.load(), 5);
}

// Covers the cases in which the loader must stay away from the mail server. The counter is checked
// near the end, so it speaks for all the loads before it.
TEST_P(InvitesDovecot, StoredPartsOtherOwnersAndEmptyPasswordsNeverFetch) {
  const int64_t stored = stored_invitation(user, "Invitation: stored", calendar("REQUEST", "uid-s", "Stored"));
  json::Value inv = get(stored, user);
  ASSERT_TRUE(inv.is_object());
  EXPECT_EQ(inv["uid"], "uid-s");
  EXPECT_EQ(inv["organizer_email"], kOrganizer);
  EXPECT_EQ(inv["attendees"][0]["name"], "Doe; Jane");
  EXPECT_EQ(inv["attendees"][0]["partstat"], "NEEDS-ACTION");
  // The key is absent, not empty, until the user has answered.
  EXPECT_FALSE(inv.contains("rsvp_status"));

  // With a working password for the other owner, a null result can only come from the ownership
  // check and not from missing credentials.
  set_password(test::kOther, pass);
  const int64_t theirs = stored_invitation(test::kOther, "Invitation: theirs", calendar("REQUEST", "uid-o", "Theirs"));
  EXPECT_TRUE(get(theirs, user).is_null());
  auto res = rsvp(theirs, "accept");
  EXPECT_EQ(res.status(), 404);
  EXPECT_EQ(res.body(), "{\"error\":\"No calendar invite on this message\"}\n");

  // The subject would qualify for a probe, so the empty password is what prevents the fetch. The
  // message is not marked as probed either, which leaves it open to a later attempt.
  ASSERT_TRUE(add_user("nopass@example.test"));
  set_password("nopass@example.test", "");
  test::Msg m;
  m.owner = "nopass@example.test";
  m.subject = "Invitation: without password";
  m.labels = {};
  const int64_t nopass = add(m);
  EXPECT_TRUE(get(nopass, "nopass@example.test").is_null());
  EXPECT_FALSE(mail::ProbeBlocked("nopass@example.test", nopass));
  EXPECT_EQ(fetches.load(), 0);

  // Built by hand because the get helper takes a number and expects status 200.
  auto bad = request("/api/invites/get?id=x1", user);
  http::Response bad_res;
  h.Get(bad, bad_res);
  EXPECT_EQ(bad_res.status(), 400);
  EXPECT_EQ(bad_res.body(), "{\"error\":\"Invalid ID\"}\n");
}

// Runs a series of answers on one message and follows each through the response, the stored
// status, the pushed event, the calendar copy and the mail to the organizer. The copies in Sent
// are counted after the loop, once the background work is done.
TEST_P(InvitesDovecot, AnswersMailTheOrganizerAndMirrorTheInvitesCalendar) {
  auto stream = std::make_shared<sse::Client>("t1", user);
  hub.add(stream, {user});
  {
    // The account's Maildir starts out empty, so the mailbox for the filed copies is created
    // first. A failed create is ignored here because selecting Sent at the end would reveal it.
    auto c = sync::connectIMAP(user, pass, cfg);
    ASSERT_TRUE(c);
    (void)(*c)->create("Sent");
    (void)(*c)->logout();
  }
  // The doubled backslash puts the two characters \n into the calendar text, which is the calendar
  // format's escape for a line break. The title is therefore expected with a real newline.
  const std::string cal =
      calendar("REQUEST", "uid-r", "Budget\\nreview", "RECURRENCE-ID:20250310T080000Z\r\nLOCATION:Room 1\r\n");
  const int64_t id = stored_invitation(user, "Invitation: Budget", cal);
  // The key is "INVITE:", the UID, and, for a single occurrence, a bar and its RECURRENCE-ID. The
  // event in the next test has none, and its key is just "INVITE:own".
  const std::string key = "INVITE:uid-r|20250310T080000Z";

  struct Case {
    std::string action, want;
  };
  // The order matters, as each answer meets the state left by the one before. The second
  // acceptance must not add a second copy, a decline removes the copy, and the tentative and last
  // answers must create it again.
  const Case cases[] = {{"Accept", "accepted"}, {" accepted ", "accepted"}, {"DECLINE", "declined"},
                        {"tentative", "tentative"},
                        {"DECLINE", "declined"},   {"accept", "accepted"}};  // declined, then back
  for (const auto& c : cases) {
    SCOPED_TRACE(c.action);
    (void)stream->drain();
    // Taken before the answer so that its mail can be told from those of earlier rounds.
    const auto before = smtp::testing::names_in(smtpSvc.spool);
    auto res = rsvp(id, c.action);
    ASSERT_EQ(res.status(), 200) << res.body();
    auto j = json::parse_first(res.body());
    ASSERT_TRUE(j);
    EXPECT_EQ((*j)["success"], true);
    EXPECT_EQ((*j)["rsvp"], c.want);
    EXPECT_EQ((*j)["reply_sent"], true);
    EXPECT_FALSE(j->contains("reply_error"));
    EXPECT_EQ(value("SELECT rsvp_status FROM message_invites WHERE message_id = ?", {id}), c.want);

    // Exactly one calendar change, to the user.
    auto events = stream->drain();
    // The stream was drained before the answer, so what is left belongs to this round.
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].Type, "calendar_event_changed");
    EXPECT_EQ(events[0].Data["action"], "invite_rsvp");
    EXPECT_EQ(std::to_string(events[0].Data["calendar_id"].get<int64_t>()),
              value("SELECT id FROM calendars WHERE email = ? AND name = 'Invites'", {user}));
    EXPECT_EQ(value("SELECT color FROM calendars WHERE email = ? AND name = 'Invites'", {user}), "#10b981");

    if (c.want == "declined") {
      EXPECT_EQ(invites_event(key, "COUNT(*)"), "0");
    } else {
      EXPECT_EQ(invites_event(key, "COUNT(*)"), "1");
      EXPECT_EQ(invites_event(key, "e.title"), "Budget\nreview");
      EXPECT_EQ(invites_event(key, "e.description"), "Attendees:\n- Doe; Jane <jane@example.test>\n\nBring notes");
      auto start = parse_db_time(invites_event(key, "e.start_at"));
      auto end = parse_db_time(invites_event(key, "e.end_at"));
      ASSERT_TRUE(start && end);
      EXPECT_EQ(end->utc - start->utc, std::chrono::hours(1));  // no end: one hour
    }

    // The REPLY went to the organizer alone.
    std::optional<smtp::testing::Recorded> sent;
    // The recorder writes its files on its own schedule, so look for up to 200 rounds of 10 ms,
    // about two seconds of waiting.
    for (int i = 0; i < 200 && !sent; ++i) {
      for (const auto& name : smtp::testing::names_in(smtpSvc.spool)) {
        if (before.contains(name) || !name.ends_with(".json")) continue;
        auto env = smtp::testing::read_json(smtpSvc.spool / name);
        // An envelope that does not parse, perhaps because it is still being written, is passed
        // over and read again in the next round. This test must come first, before the value is
        // indexed.
        if (env.is_discarded() || env["mail_from"] != user) continue;
        // Dropping the five characters of ".json" gives the name of the message file next to it:
        // a.json belongs to a.eml.
        sent = smtp::testing::Recorded{env, test::read_file(smtpSvc.spool / (name.substr(0, name.size() - 5) + ".eml"))};
      }
      if (!sent) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(sent);
    EXPECT_EQ(sent->envelope["rcpt_tos"], nlohmann::json::array({kOrganizer})) << sent->envelope.dump();
    const std::string prefix = c.want == "accepted" ? "Accepted: " : c.want == "declined" ? "Declined: " : "Tentative: ";
    // The newline of the summary is dropped in the subject, hence "Budgetreview"; kept, it would
    // end the header line early.
    EXPECT_NE(sent->eml.find("Subject: " + prefix + "Budgetreview\r\n"), std::string::npos) << sent->eml;
    EXPECT_NE(sent->eml.find("text/calendar; method=REPLY"), std::string::npos);
    // The event is filled in by hand rather than parsed, so that the reply is checked against
    // known values. The start, 1741593600, is 2025-03-10 08:00:00 UTC, the DTSTART of the calendar
    // above.
    ics::Event ev;
    ev.UID = "uid-r";
    ev.RecurrenceID = "20250310T080000Z";
    ev.Summary = "Budget\nreview";
    ev.Location = "Room 1";
    ev.OrganizerEmail = kOrganizer;
    ev.OrganizerName = "Org";
    ev.StartAt = Time::from_unix(1741593600);
    const std::string want_reply = ics::BuildReply(ev, user, c.want, clock->now());
    auto parsed = sync::parseEmailBody(sent->eml);
    // Without this flag the loop would pass silently if the reply had no such attachment.
    bool found_part = false;
    for (const auto& f : parsed.Files) {
      if (f.Filename == "invite-reply.ics") {
        found_part = true;
        EXPECT_EQ(f.Data, want_reply);
      }
    }
    EXPECT_TRUE(found_part);
  }

  // The Sent copies were filed in the background.
  ASSERT_TRUE(tasks.wait_idle(std::chrono::seconds(30)));
  auto c = sync::connectIMAP(user, pass, cfg);
  ASSERT_TRUE(c);
  ASSERT_TRUE((*c)->select("Sent"));
  // The three subject prefixes differ, but the rest is common to all replies, so one search finds
  // them all: six answers, six copies.
  auto uids = (*c)->uid_search(imap::Search::header("Subject", "Budgetreview"));
  ASSERT_TRUE(uids) << uids.error().message();
  EXPECT_EQ(uids->size(), std::size(cases));
  (void)(*c)->logout();

  auto maybe = rsvp(id, "maybe");
  EXPECT_EQ(maybe.status(), 400);
  EXPECT_EQ(maybe.body(), "{\"error\":\"Invalid action\"}\n");
}

// Three cases in which no reply reaches an organizer: the user is the organizer, the server
// refuses the mail, and a delegate lacks the right to send.
TEST_P(InvitesDovecot, OwnInvitationsRefusedSendsAndDelegates) {
  // The organizer is the user's own address in upper case, so the comparison has to ignore case to
  // recognise it.
  const std::string own_cal = "BEGIN:VCALENDAR\r\nBEGIN:VEVENT\r\nUID:own\r\nSUMMARY:Mine\r\n"
                              "DTSTART:20250310T080000Z\r\nDTEND:20250310T083000Z\r\nORGANIZER:mailto:" +
                              text::to_upper(user) + "\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";
  const int64_t own = stored_invitation(user, "Invitation: mine", own_cal);
  const auto before = smtp::testing::names_in(smtpSvc.spool);
  auto res = rsvp(own, "accept");
  ASSERT_EQ(res.status(), 200);
  auto j = json::parse_first(res.body());
  EXPECT_EQ((*j)["reply_sent"], false);
  // Not sending is the expected outcome here, so no error is reported, and the calendar copy is
  // still filed.
  EXPECT_FALSE(j->contains("reply_error"));
  EXPECT_EQ(smtp::testing::names_in(smtpSvc.spool), before);
  EXPECT_EQ(invites_event("INVITE:own", "COUNT(*)"), "1");

  // A refused send still records the answer.
  const int64_t other = stored_invitation(user, "Invitation: refused", calendar("REQUEST", "uid-x", "Refused"));
  // Only the SMTP port changes, to the recorder's port that refuses the message data. The handler
  // was built earlier from the same configuration and has to pick up the change.
  config::MailServers servers = cfg.GetMailServers();
  servers.SMTPPort = smtpSvc.mode_ports.at("rejectdata");
  cfg.SetMailServers(servers);
  log::Capture cap;
  auto refused = rsvp(other, "tentative");
  ASSERT_EQ(refused.status(), 200);
  auto r = json::parse_first(refused.body());
  EXPECT_EQ((*r)["reply_sent"], false);
  ASSERT_TRUE(r->contains("reply_error"));
  // The same text must appear in the response and in the log line, so it is taken from the
  // response and searched for in the log.
  const std::string why = (*r)["reply_error"].get<std::string>();
  EXPECT_NE(why.find("554"), std::string::npos) << refused.body();
  EXPECT_NE(cap.text().find("[invite] " + user + ": RSVP reply to " + kOrganizer + " failed: " + why),
            std::string::npos)
      << cap.text();
  EXPECT_EQ(value("SELECT rsvp_status FROM message_invites WHERE message_id = ?", {other}), "tentative");

  // A delegate with read and edit but not send.
  auto req = request("/api/invites/rsvp?id=" + std::to_string(other) + "&action=accept", user);
  // The identity remains the mailbox owner's while the delegation names the person acting. The
  // refusal has to come before anything is written: the status stays tentative although the
  // request says accept.
  auth::SetDelegation(req, auth::DelegationContext{user, "helper@example.test", {"read", "edit"}});
  http::Response denied;
  h.RSVP(req, denied);
  EXPECT_EQ(denied.status(), 403);
  EXPECT_EQ(value("SELECT rsvp_status FROM message_invites WHERE message_id = ?", {other}), "tentative");
}

// The UID fits by itself at 510 characters, but the key adds the seven of "INVITE:" and reaches
// 517. The answer is still recorded; what is given up is the calendar copy, with a line in the
// log.
TEST_P(InvitesDovecot, OverLongTextsKeepTheRowAndSkipTheCalendarCopy) {
  const std::string summary(600, 's');
  const std::string uid(510, 'u');
  const int64_t id = stored_invitation(user, "Invitation: long", calendar("REQUEST", uid, summary));
  log::Capture cap;
  json::Value inv = get(id, user);
  ASSERT_TRUE(inv.is_object());
  // SQLite keeps the 600 characters, while the other engine cuts the value to 512 and logs that it
  // did.
  EXPECT_EQ(inv["summary"].get<std::string>().size(), is_sqlite() ? 600u : 512u);
  EXPECT_EQ(inv["uid"].get<std::string>().size(), 510u);
  auto res = rsvp(id, "accept");
  ASSERT_EQ(res.status(), 200) << res.body();
  EXPECT_EQ(value("SELECT rsvp_status FROM message_invites WHERE message_id = ?", {id}), "accepted");
  EXPECT_EQ(value("SELECT COUNT(*) FROM calendar_events", {}), "0");
  EXPECT_NE(cap.text().find("[invite] " + user + ": msg " + std::to_string(id) +
                            ": invitation key of 517 characters does not fit, calendar copy skipped"),
            std::string::npos)
      << cap.text();
  if (!is_sqlite()) {
    EXPECT_NE(cap.text().find("[db] message_invites.summary: value of 600 characters cut to 512"), std::string::npos)
        << cap.text();
  }
}

// Goes through the message page instead of the invitation endpoint. The same message is viewed
// first with a gate that admits nothing and then with an open one, which works only if being
// turned away leaves no marker behind.
TEST_P(InvitesDovecot, MessageViewProbePassesTheViewsGate) {
  append("INBOX", invitation_mail("Invitation: Gate 006", calendar("REQUEST", "uid-006", "Gated meeting")));
  ASSERT_TRUE(sync::FullSync(user, pass, cfg));
  const int64_t id = id_of("Invitation: Gate 006");
  // The view's body fetch is not counted here; the loader's fetches are.
  mailweb::MailboxHandler views{cfg};
  views.invites = &h;
  views.tasks = &tasks;
  // The view handler keeps a pointer to the gate, so the gate has to live until the call returns.
  auto view = [&](auth::CheckGate& gate) {
    views.gate = &gate;
    http::Request req;
    req.set_method("GET");
    EXPECT_TRUE(req.set_target("/mailbox/" + user + "/inbox/" + std::to_string(id)));
    auth::SetIdentity(req, user, user, false);
    http::Response res;
    views.MessageDetail(req, res);
    EXPECT_EQ(res.status(), 200);
    return res.body();
  };
  auth::CheckGate closed(0, 0);
  // The page itself is still served with status 200; just the invitation is missing from it.
  EXPECT_EQ(view(closed).find("Gated meeting"), std::string::npos);
  EXPECT_EQ(fetches.load(), 0);  // turned away: not attempted
  EXPECT_FALSE(mail::ProbeBlocked(user, id));
  auth::CheckGate open(8, 0);
  EXPECT_NE(view(open).find("Gated meeting"), std::string::npos);
  EXPECT_LE(fetches.load(), 1);  // the body fetch may have stored the part first
  EXPECT_TRUE(get(id, user).is_object());
}

// Parameterised tests run only once they are instantiated; this does it for the database engines.
MQ_DB_ENGINES(InvitesDovecot);

}  // namespace
}  // namespace mq::invites
