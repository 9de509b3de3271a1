// The spam feedback routes over real HTTP on both engines: the two sender
// filters (their exact documents), labels, flags, score, classification,
// folder mappings, the queued jobs and the one event per request; the
// refusals and what they leave alone.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "account_app.h"
#include "mailweb/spam.h"

namespace mq::mailweb {
namespace {

using testing::AccountApp;

// A verdict on one message is followed into everything it changes, from sender filters and labels
// to queued jobs and published events. The address taken from the From text is tested alone first,
// because that is what the filters store. The SpamHttp helpers insert a message with a chosen
// sender, post the verdict and flatten the resulting rows into short strings that can be compared
// whole. jobs() and events->take() are also called just to discard what the setup produced, so
// they must run before the request whose effects are checked.
TEST(SpamSender, TheAddressPartTrimmedAndLowerCased) {
  // Without a closing bracket the whole text is kept, trimmed and lower-cased, and still counts as
  // usable. Extraction never fails outright: "Mailer Daemon" comes back as "mailer daemon", and
  // only usableSender turns it down. In these rows the usable results are the ones that contain an
  // "@".
  struct Case {
    const char* from;
    const char* want;
    bool usable;
  } cases[] = {
      {"Bob <Bob@Example.COM>", "bob@example.com", true},
      {"  Plain@Example.org ", "plain@example.org", true},
      {"\"A <b>\" < Last@X.test >", "last@x.test", true},  // the last "<"
      {"Broken <no-close@x.test", "broken <no-close@x.test", true},
      {"Name <>", "", false},
      {"Mailer Daemon", "mailer daemon", false},
      {"", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.from);
    EXPECT_EQ(extractEmailAddress(c.from), c.want);
    EXPECT_EQ(usableSender(extractEmailAddress(c.from)), c.usable);
  }
}

// The helpers that return values check with EXPECT, because the ASSERT macros return from the
// function and work only where it returns void. A failed query is thus reported and the test goes
// on with an empty or partial result.
class SpamHttp : public AccountApp {
 protected:
  int64_t from(const std::string& sender, const std::string& owner = "") {
    const std::string o = owner.empty() ? me : owner;
    const int64_t id = add_message(o, {label_id(o, "inbox")});
    EXPECT_TRUE(pool().exec("UPDATE messages SET from_address = ? WHERE id = ?", {sender, id}));
    return id;
  }
  // "name|active|conditions|actions" of the owner's filters by id.
  std::vector<std::string> filters(const std::string& owner = "") {
    std::vector<std::string> out;
    auto rows = pool().query("SELECT name, is_active, conditions, actions, sort_order FROM filters WHERE email = ? "
                             "ORDER BY id",
                             {owner.empty() ? me : owner});
    EXPECT_TRUE(rows);
    if (!rows) return out;
    for (const auto& r : rows->rows) {
      // The sort order is added only when it is not zero, so an expected string without it also
      // states that the sort order is 0.
      out.push_back(r.text(0) + "|" + (r.boolean(1) ? "on" : "off") + "|" + r.text(2) + "|" + r.text(3) +
                    (r.int64(4) ? "|sort " + std::to_string(r.int64(4)) : ""));
    }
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
    // A message without a flags row reads the same as one with both flags off.
    auto f = pool().query_row("SELECT is_read, is_archived FROM message_flags WHERE message_id = ?", {id});
    if (f && f->boolean(0)) s += "+read";
    if (f && f->boolean(1)) s += "+archived";
    return s;
  }
  // "score spam reasons junk" of the spam row, "classification/source" of
  // the learning row.
  std::string verdict(int64_t id) {
    // Stays "none" when no score row exists; the learning part is added independently, so a plain
    // "none" means that neither row is there.
    std::string s = "none";
    if (auto r = pool().query_row("SELECT score, is_spam, reasons, in_junk_folder FROM spam_scores WHERE message_id = ?",
                                  {id})) {
      s = std::to_string(r->int64(0)) + (r->boolean(1) ? " spam " : " ham ") + r->text(2) +
          (r->boolean(3) ? " junk" : "");
    }
    if (auto l = pool().query_row("SELECT classification, source FROM spam_learning WHERE message_id = ?", {id})) {
      s += " " + l->text(0) + "/" + l->text(1);
    }
    return s;
  }
  std::vector<std::string> jobs() {
    // Gives only the jobs queued since the previous call: the query asks for ids above seen_job_,
    // which the loop raises to the highest id it returned. A second call in a row is therefore
    // empty. Only jobs of me are read.
    std::vector<std::string> out;
    auto rows = pool().query("SELECT id, op, message_ids FROM imap_outbox WHERE email = ? AND id > ? ORDER BY id",
                             {me, seen_job_});
    EXPECT_TRUE(rows);
    if (!rows) return out;
    for (const auto& r : rows->rows) {
      seen_job_ = std::max(seen_job_, r.int64(0));
      out.push_back(r.text(1) + " " + r.text(2));
    }
    return out;
  }
  std::vector<std::string> mappings(int64_t id) {
    std::vector<std::string> out;
    auto rows = pool().query("SELECT mailbox, uid, is_current FROM message_mailboxes WHERE message_id = ? ORDER BY mailbox",
                             {id});
    EXPECT_TRUE(rows);
    if (rows) {
      for (const auto& r : rows->rows)
        out.push_back(r.text(0) + " " + std::to_string(r.int64(1)) + (r.boolean(2) ? " current" : ""));
    }
    return out;
  }
  // ids is ready-made array text such as "[5,7]" and is pasted in unquoted. The comparison is
  // textual, so the order of the keys in the payload matters too.
  std::string event(const std::string& action, const std::string& ids) {
    return me + R"( labels_changed {"action":")" + action + R"(","messageIds":)" + ids + R"(,"email":")" + me + "\"}";
  }
  // Returns the body and leaves the status unchecked; used as a setup step, a refusal shows up
  // only through the later expectations.
  std::string spam(int64_t id) { return post(tme, "/api/messages/spam?id=" + std::to_string(id)).body; }
  std::string ham(int64_t id) { return post(tme, "/api/messages/ham?id=" + std::to_string(id)).body; }

  static constexpr const char* kSpamActions = R"([{"type":"label","value":"spam"},{"type":"archive"}])";
  static constexpr const char* kAllowActions = R"([{"type":"label","value":"inbox"}])";
  // The operator differs by filter: a reported sender is stored with "contains", an allowed one
  // with "equals". v goes in without JSON escaping.
  static std::string cond(const char* op, const std::string& v) {
    return R"({"field":"from","operator":")" + std::string(op) + R"(","value":")" + v + "\"}";
  }
  // Belongs to the fixture object, which gtest creates anew for each test, so every test starts
  // from the first job.
  int64_t seen_job_ = 0;
};

TEST_P(SpamHttp, AReportFilesTheMessageAsSpamAndAddsTheSenderOnce) {
  const int64_t id = from("Bob <Bob@Example.COM>");
  auto r = post(tme, "/api/messages/spam?id=" + std::to_string(id));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.header("Content-Type"), "application/json");
  EXPECT_EQ(r.body, R"({"classification":"spam","messageId":)" + std::to_string(id) + R"(,"success":true})" "\n");

  // The stored condition holds the bare lower-cased address, not the From text with its name and
  // capitals.
  const std::vector<std::string> want = {"Spam Senders|on|[" + cond("contains", "bob@example.com") + "]|" + kSpamActions};
  EXPECT_EQ(filters(), want);
  // The report takes the inbox label away and marks the message as read besides archiving it.
  EXPECT_EQ(state(id), "spam+read+archived");
  EXPECT_EQ(verdict(id), R"(100 spam ["User reported as spam"] junk spam/user)");
  EXPECT_EQ(jobs(), std::vector<std::string>{"move_to_junk [" + std::to_string(id) + "]"});
  EXPECT_EQ(events->take(), std::vector<std::string>{event("spam", "[" + std::to_string(id) + "]")});

  // A second message of the same sender: the filter stays as it is; a
  // higher stored score stays.
  const int64_t again = from("bob@example.com");
  // Seeds a score above the 100 that a report gives, with the junk flag off and no reasons, so the
  // check below can tell which columns a report changes in an existing row.
  ASSERT_TRUE(pool().exec("INSERT INTO spam_scores (email, message_id, score, is_spam, reasons, in_junk_folder) "
                          "VALUES (?, ?, 140, TRUE, '[]', FALSE)",
                          {me, again}));
  spam(again);
  EXPECT_EQ(filters(), want);
  // 140 stays because it exceeds 100, while the reason is now listed. The junk flag also stays
  // off, unlike in the row that the first report created.
  EXPECT_EQ(verdict(again), R"(140 spam ["User reported as spam"] spam/user)");

  // Another sender is appended in order.
  spam(from("Eve <eve@evil.test>"));
  // Still one filter, now with two conditions, rather than one filter for each sender.
  EXPECT_EQ(filters(), std::vector<std::string>{"Spam Senders|on|[" + cond("contains", "bob@example.com") + "," +
                                                cond("contains", "eve@evil.test") + "]|" + kSpamActions});
  // Only the owner's filters.
  EXPECT_TRUE(filters(boss).empty());
}

TEST_P(SpamHttp, NotSpamUndoesTheReportAndAllowsTheSender) {
  const int64_t bob = from("Bob <Bob@Example.COM>");
  // Two reported senders are needed: taking Bob out leaves a filter that still holds Eve, and
  // taking Eve out then empties it.
  const int64_t eve = from("eve@evil.test");
  spam(bob);
  spam(eve);
  // Gives Bob's message a current Junk mapping and an older INBOX one with its own UID, so the
  // test can see whether that known UID is used again.
  ASSERT_TRUE(pool().exec("INSERT INTO message_mailboxes (email, message_id, mailbox, uid, is_current) VALUES "
                          "(?, ?, 'Junk', 7, TRUE), (?, ?, 'INBOX', 3, FALSE)",
                          {me, bob, me, bob}));
  // Discards the jobs and, on the next line, the events of the two reports, so that the checks
  // below see only those of the not spam request.
  jobs();
  events->take();

  auto r = post(tme, "/api/messages/ham?id=" + std::to_string(bob));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, R"({"classification":"ham","messageIds":[)" + std::to_string(bob) + R"(],"success":true})" "\n");
  // Back in the inbox, still read; score reset; the INBOX mapping current.
  EXPECT_EQ(state(bob), "inbox+read");
  // The score row is kept and reset to 0 with no reasons, and the learning row now says ham
  // instead of spam.
  EXPECT_EQ(verdict(bob), "0 ham [] ham/user");
  // Only the current mark moves: INBOX keeps UID 3, and the Junk row remains with UID 7 but is no
  // longer current.
  EXPECT_EQ(mappings(bob), (std::vector<std::string>{"INBOX 3 current", "Junk 7"}));
  EXPECT_EQ(jobs(), std::vector<std::string>{"move_to_inbox [" + std::to_string(bob) + "]"});
  EXPECT_EQ(events->take(), std::vector<std::string>{event("ham", "[" + std::to_string(bob) + "]")});
  const std::string allowed = "Allowed Senders|on|[" + cond("equals", "bob@example.com") + "]|" + kAllowActions;
  EXPECT_EQ(filters(), (std::vector<std::string>{
                           "Spam Senders|on|[" + cond("contains", "eve@evil.test") + "]|" + kSpamActions, allowed}));

  // The last spam sender leaves: the filter goes (an empty list would match
  // all mail). A message without a mapping gets INBOX with UID 0.
  ham(eve);
  EXPECT_EQ(mappings(eve), std::vector<std::string>{"INBOX 0 current"});
  const std::string allowed2 = "Allowed Senders|on|[" + cond("equals", "bob@example.com") + "," +
                               cond("equals", "eve@evil.test") + "]|" + kAllowActions;
  // Both senders share one filter, in the order in which they were allowed.
  EXPECT_EQ(filters(), std::vector<std::string>{allowed2});

  // A later report brings "Spam Senders" back, active; the sender stays
  // allowed.
  spam(from("bob@example.com"));
  // Filters are listed by id, so "Spam Senders" coming last shows that it was created as a new row
  // and not switched back on.
  EXPECT_EQ(filters(), (std::vector<std::string>{
                           allowed2, "Spam Senders|on|[" + cond("contains", "bob@example.com") + "]|" + kSpamActions}));
}

TEST_P(SpamHttp, NotSpamOfTheOwnersOwnMailLeavesAllowedSendersAlone) {
  // The capitals in the address check that the owner is recognised whatever the case.
  const int64_t own = from("Me <ME@example.test>");
  ham(own);
  EXPECT_TRUE(filters().empty());
  // No "+read" here, because this message was never reported: not spam does not mark as read, and
  // the flag seen in the other tests is left over from the report.
  EXPECT_EQ(state(own), "inbox");
  // Only the sender filter is skipped; the score and the learning row are written as for other
  // mail.
  EXPECT_EQ(verdict(own), "0 ham [] ham/user");
}

TEST_P(SpamHttp, BulkNotSpamSkipsForeignAndMissingIdsButAnswersAndPublishesThemAll) {
  const int64_t a = from("a@x.test");
  const int64_t b = from("b@x.test");
  const int64_t theirs = from("c@x.test", boss);
  spam(a);
  spam(b);
  jobs();
  events->take();
  const std::string boss_state = state(theirs);
  // b comes before a although its id is higher, so the checks can tell the order of the request
  // from the order of ids. The foreign id and the missing one sit between them, which shows that a
  // skipped id does not end the loop.
  const std::string ids = "[" + std::to_string(b) + "," + std::to_string(theirs) + ",999999," + std::to_string(a) + "]";
  auto r = post(tme, "/api/messages/bulk/not-spam", R"({"message_ids":)" + ids + "}");
  ASSERT_EQ(r.status, 200) << r.body;
  // The reply repeats the ids as sent, so a client cannot learn from it which messages were
  // changed.
  EXPECT_EQ(r.body, R"({"classification":"ham","messageIds":)" + ids + R"(,"success":true})" "\n");
  EXPECT_EQ(state(a), "inbox+read");
  EXPECT_EQ(state(b), "inbox+read");
  EXPECT_EQ(state(theirs), boss_state);
  EXPECT_EQ(verdict(theirs), "none");
  // Each changed message gets a job of its own, while the whole request publishes a single event.
  EXPECT_EQ(jobs(), (std::vector<std::string>{"move_to_inbox [" + std::to_string(b) + "]",
                                              "move_to_inbox [" + std::to_string(a) + "]"}));
  EXPECT_EQ(events->take(), std::vector<std::string>{event("ham", ids)});
  // The senders are added in request order, b before a, and the owner of the foreign message
  // contributes none.
  EXPECT_EQ(filters(), std::vector<std::string>{"Allowed Senders|on|[" + cond("equals", "b@x.test") + "," +
                                                cond("equals", "a@x.test") + "]|" + kAllowActions});
  EXPECT_TRUE(filters(boss).empty());
}

TEST_P(SpamHttp, RefusalsChangeNothing) {
  const int64_t nameless = from("Mailer Daemon");
  const int64_t theirs = from("c@x.test", boss);
  const int64_t fine = from("d@x.test");
  // The grant gives read without edit, so these requests pass as a delegate and fail on the
  // permission itself.
  grant(boss, me, R"(["read"])");
  // A foreign id and a missing one both answer 404 with the same text, and string ids such as "1"
  // count as no ids at all. The 403 rows leave answer empty because only part of their body is
  // compared. The bulk row sends "nope", which is no JSON, and still gets 403: the permission is
  // checked before the body is parsed.
  struct Case {
    std::string method, target, body;
    int status;
    std::string answer;
  } cases[] = {
      {"POST", "/api/messages/spam?id=" + std::to_string(nameless), "", 400, "Could not determine sender email\n"},
      {"POST", "/api/messages/spam?id=x", "", 400, "Invalid message ID\n"},
      {"POST", "/api/messages/spam", "", 400, "Invalid message ID\n"},
      {"POST", "/api/messages/spam?id=" + std::to_string(theirs), "", 404, "Message not found\n"},
      {"POST", "/api/messages/spam?id=999999", "", 404, "Message not found\n"},
      {"POST", "/api/messages/ham?id=", "", 400, "Invalid message ID\n"},
      {"POST", "/api/messages/bulk/not-spam", "", 400, err("No message IDs provided")},
      {"POST", "/api/messages/bulk/not-spam", R"({"message_ids":[]})", 400, err("No message IDs provided")},
      {"POST", "/api/messages/bulk/not-spam", R"({"message_ids":["1"]})", 400, err("No message IDs provided")},
      {"GET", "/api/messages/spam?id=" + std::to_string(fine), "", 405, err("Method not allowed")},
      {"GET", "/api/messages/ham?id=" + std::to_string(fine), "", 405, err("Method not allowed")},
      {"GET", "/api/messages/bulk/not-spam", "", 405, err("Method not allowed")},
      // A "read" delegate, before anything is read.
      {"POST", "/api/messages/spam?email=" + boss + "&id=" + std::to_string(theirs), "", 403, ""},
      {"POST", "/api/messages/ham?email=" + boss + "&id=" + std::to_string(theirs), "", 403, ""},
      {"POST", "/api/messages/bulk/not-spam?email=" + boss, "nope", 403, ""},
  };
  // Taken after the setup and compared once after the loop, so a change made by any one of the
  // cases would show.
  const std::string before = state(nameless) + state(theirs) + state(fine);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    auto r = as(tme, c.method, c.target, c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    if (c.status == 403) {
      EXPECT_NE(r.body.find("delegation does not grant permission: edit"), std::string::npos) << r.body;
    } else {
      EXPECT_EQ(r.body, c.answer);
    }
    // A 405 has to name the accepted method in its Allow header.
    if (c.status == 405) {
      EXPECT_EQ(r.header("Allow"), "POST");
    }
    // Picks the refusals whose text is JSON; they are nevertheless sent as plain text, so clients
    // cannot rely on the content type to spot them.
    if (c.status == 400 && c.answer.starts_with("{")) {
      EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8");
    }
  }
  EXPECT_EQ(state(nameless) + state(theirs) + state(fine), before);
  // Three times "none": no refused request left a score or learning row behind, not even the one
  // that found the message but no usable sender.
  EXPECT_EQ(verdict(nameless) + verdict(theirs) + verdict(fine), "nonenonenone");
  EXPECT_TRUE(filters().empty());
  EXPECT_TRUE(filters(boss).empty());
  EXPECT_TRUE(jobs().empty());
  EXPECT_TRUE(events->take().empty());
}

MQ_DB_ENGINES(SpamHttp);

}  // namespace
}  // namespace mq::mailweb
