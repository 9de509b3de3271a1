// The outbox endpoints and page over real HTTP on both engines: the list's
// JSON form, every refusal, cancel and reschedule of pending, failed, sent,
// cancelled and foreign rows, delegates, the cross-site rule, and the
// outbox content. A rescheduled failed row is then sent by the scheduled-send
// worker through the SMTP recorder, as the scheduler account (this test's
// own Dovecot account, shared with the worker tests under one lock).
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "account_app.h"
#include "mail/scheduled.h"
#include "scheduler/scheduler.h"
#include "smtp/recorder.h"

namespace mq::mailweb {
namespace {

using namespace std::chrono_literals;
using testing::AccountApp;
namespace fs = std::filesystem;

// Tests put rows straight into the database with row(), act on them over HTTP, and read the
// outcome back with state(), so a reply is checked against what was really stored. `writer` is a
// real mail account for the one test that sends; the others use the base fixture's users.
class OutboxHttp : public AccountApp {
 protected:
  void SetUp() override {
    AccountApp::SetUp();
    // A fatal failure in the base SetUp returns only from that function, so without this check the
    // setup would go on with a half-built app.
    if (HasFatalFailure()) return;
    auto smtp = mq::test::smtp();
    auto account = mq::test::fresh_mail_account("MQ_TEST_IMAP_SCHEDULE_USER", "MQ_TEST_IMAP_SCHEDULE_PASS");
    ASSERT_TRUE(smtp && account);
    spool = smtp->spool;
    writer = account->user;
    // Read, changed and written back as a whole, so the other mail server settings keep their
    // values.
    config::MailServers servers = cfg.GetMailServers();
    servers.SMTPHost = smtp->host;
    servers.SMTPPort = smtp->port;
    servers.SMTPTLS = false;
    cfg.SetMailServers(servers);
    ASSERT_TRUE(add_user(writer));
    ASSERT_TRUE(accounts::EnsureSystemLabels(writer));
    auto enc = cfg.EncryptPassword(account->password);
    ASSERT_TRUE(enc);
    // Has to follow add_user: an UPDATE for a user who is not there yet would match no row and
    // still succeed.
    ASSERT_TRUE(pool().exec("UPDATE users SET encrypted_password = ? WHERE email = ?", {*enc, writer}));
    twriter = token(writer);
    // Remembers what already lies in the spool, so that recorded() counts only messages that
    // arrive during this test.
    for (const auto& n : smtp::testing::names_in(spool)) before.insert(n);
  }

  // A row of `owner` in `status` (error text for failed rows), due in `in`.
  int64_t row(const std::string& owner, const std::string& subject, const std::string& status,
              std::chrono::hours in = 2h, const std::string& error = "") {
    // `in` may be negative, which gives a row that is already overdue.
    auto id = mail::CreateScheduledEmail(owner, {"ann@rcpt.test", "bob@rcpt.test"}, {}, {}, subject,
                                         "Line one\nLine two\nLine three", "", system_clock()->now().add(in), "");
    EXPECT_TRUE(id) << id.error().message();
    // New rows start as pending, so any other state is forced by SQL afterwards. `error` is stored
    // only on this path, and an empty one becomes NULL; for a pending row the argument has no
    // effect.
    if (status != "pending") {
      EXPECT_TRUE(pool().exec("UPDATE scheduled_emails SET status = ?, error = ? WHERE id = ?",
                              {status, error.empty() ? db::Value() : db::Value(error), *id}));
    }
    return id.value_or(0);
  }
  // Joins both columns as "status/error", so one comparison also covers the error text: "pending/"
  // means pending with no error left.
  std::string state(int64_t id) {
    auto r = pool().query_row("SELECT status, error FROM scheduled_emails WHERE id = ?", {id});
    EXPECT_TRUE(r);
    return r ? r->text(0) + "/" + r->text(1) : "";
  }
  mq::test::RawResponse cancel(const std::string& tok, const std::string& query) {
    return post(tok, "/api/compose/scheduled/cancel" + query);
  }
  mq::test::RawResponse reschedule(const std::string& tok, const std::string& body, const std::string& query = "") {
    return post(tok, "/api/compose/scheduled/reschedule" + query, body);
  }
  // `at` is pasted in without JSON escaping, so it must not contain quotes or backslashes.
  static std::string move_to(int64_t id, const std::string& at) {
    return "{\"id\":" + std::to_string(id) + ",\"schedule_at\":\"" + at + "\"}";
  }
  // The body is JSON with a newline at the end, but its content type is plain text; both are part
  // of the expected reply.
  static void expect_error(const mq::test::RawResponse& r, int status, const std::string& text) {
    EXPECT_EQ(r.status, status) << r.body;
    EXPECT_EQ(r.body, json::dump(json::Value{{"error", text}}) + "\n");
    EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8");
  }
  // The messages with that subject the recorder accepted since SetUp.
  size_t recorded(const std::string& subject) {
    size_t n = 0;
    for (const auto& name : smtp::testing::names_in(spool)) {
      if (!name.ends_with(".eml") || before.contains(name)) continue;
      // The line breaks on both sides tie the match to a complete header line, so "Second try"
      // does not count a message called "Second try again".
      if (mq::test::read_file(spool / name).find("\r\nSubject: " + subject + "\r\n") != std::string::npos) ++n;
    }
    return n;
  }

  fs::path spool;
  std::string writer, twriter;
  std::set<std::string> before;
};

TEST_P(OutboxHttp, ListIsNullWhenEmptyThenTheWaitingAndFailedRowsBySendTime) {
  auto r = get(tme, "/api/compose/scheduled");
  EXPECT_EQ(r.status, 200);
  // An empty outbox is the JSON value null and not an empty array, so a client has to handle both
  // forms.
  EXPECT_EQ(r.body, "null\n");
  EXPECT_EQ(r.header("Content-Type"), "application/json");

  const int64_t later = row(me, "Later", "pending", 3h);
  // Created second but due first, so its place at index 0 below shows sorting by send time and not
  // by id.
  const int64_t failed = row(me, "Failed one", "failed", 1h, "smtp DATA failed: 554 no");
  ASSERT_TRUE(pool().exec("UPDATE scheduled_emails SET attachments_json = ? WHERE id = ?",
                          {R"([{"filename":"a.txt","contentType":"text/plain","dataB64":"YQ=="}])", failed}));
  row(me, "Sent", "sent", 2h);
  row(me, "Cancelled", "cancelled", 2h);
  // Together with the two rows above, this one must stay out of the list: sent and cancelled rows
  // are finished, and this belongs to another user.
  row(boss, "Not mine", "pending", 2h);

  r = get(tme, "/api/compose/scheduled");
  ASSERT_EQ(r.status, 200) << r.body;
  auto list = json::parse_first(r.body);
  ASSERT_TRUE(list && list->is_array());
  ASSERT_EQ(list->size(), 2u);
  const auto& f = (*list)[0];
  const auto& p = (*list)[1];
  EXPECT_EQ(f.at("id"), failed);
  EXPECT_EQ(f.at("status"), "failed");
  EXPECT_EQ(f.at("error"), "smtp DATA failed: 554 no");
  EXPECT_EQ(f.at("attachments_json"), R"([{"filename":"a.txt","contentType":"text/plain","dataB64":"YQ=="}])");
  EXPECT_EQ(p.at("id"), later);
  std::vector<std::string> keys;
  for (const auto& [k, v] : p.items()) keys.push_back(k);
  std::sort(keys.begin(), keys.end());
  // "error" and "attachments_json" are absent from the pending row, while the failed row has both:
  // they are left out when there is nothing to show. The keys were sorted first, so their order in
  // the reply is not checked.
  EXPECT_EQ(keys, (std::vector<std::string>{"bcc", "body_html", "body_text", "cc", "created_at", "email", "id",
                                            "scheduled_at", "sent_at", "status", "subject", "to"}));
  EXPECT_EQ(p.at("to"), json::Value({"ann@rcpt.test", "bob@rcpt.test"}));
  // Empty recipient lists come back as null, although `to` is an array.
  EXPECT_TRUE(p.at("cc").is_null());
  EXPECT_TRUE(p.at("bcc").is_null());
  EXPECT_EQ(p.at("email"), me);
  // A time that was never set is an object with the zero time and Valid false, not a plain null.
  EXPECT_EQ(p.at("sent_at"), json::Value({{"Time", "0001-01-01T00:00:00Z"}, {"Valid", false}}));
}

TEST_P(OutboxHttp, RefusalsAnswerTheirTexts) {
  const int64_t mine = row(me, "Mine", "pending");
  // Far enough ahead that the cases using it cannot be refused for lying in the past.
  const std::string future = "2035-06-07T08:09:10Z";
  // The requests are sent while this array is being filled, in the order written, so all replies
  // are in before the loop checks the first. A missing schedule_at gets the same text as a
  // malformed one.
  const struct {
    std::string what;
    mq::test::RawResponse r;
    std::string error;
  } cases[] = {
      {"cancel without id", cancel(tme, ""), "Invalid ID"},
      {"cancel bad id", cancel(tme, "?id=12x"), "Invalid ID"},
      {"cancel unknown", cancel(tme, "?id=" + std::to_string(mine + 100)),
       "scheduled email not found or cannot be cancelled"},
      {"not json", reschedule(tme, "not json"), "Invalid request"},
      {"id as text", reschedule(tme, R"({"id":"1","schedule_at":"2035-06-07T08:09:10Z"})"), "Invalid request"},
      {"time as number", reschedule(tme, R"({"id":1,"schedule_at":5})"), "Invalid request"},
      {"blank between", reschedule(tme, move_to(mine, "2035-06-07 08:09:10Z")), "Invalid schedule time format"},
      {"no offset", reschedule(tme, move_to(mine, "2035-06-07T08:09:10")), "Invalid schedule time format"},
      {"no time", reschedule(tme, "{\"id\":" + std::to_string(mine) + "}"), "Invalid schedule time format"},
      {"past", reschedule(tme, move_to(mine, "2020-01-01T00:00:00Z")), "Schedule time must be in the future"},
      {"unknown", reschedule(tme, move_to(mine + 100, future)), "scheduled email not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    expect_error(c.r, 400, c.error);
  }
  // Checked once after all cases: none of the refused requests changed the row.
  EXPECT_EQ(state(mine), "pending/");
}

TEST_P(OutboxHttp, AFailedRowIsNotCancelledButRescheduledToPendingAndThenSent) {
  const int64_t id = row(writer, "Second try", "failed", -1h, "smtp RCPT TO x failed: 550 no");
  // Only a pending row can be cancelled. A failed one gets the same answer as an unknown id and
  // keeps its error text.
  expect_error(cancel(twriter, "?id=" + std::to_string(id)), 400, "scheduled email not found or cannot be cancelled");
  EXPECT_EQ(state(id), "failed/smtp RCPT TO x failed: 550 no");

  auto r = reschedule(twriter, move_to(id, "2030-01-02T10:00:00.5+02:00"));
  ASSERT_EQ(r.status, 200) << r.body;
  // The reply repeats the time with the offset the client sent, but without the fraction of a
  // second.
  EXPECT_EQ(r.body, R"({"scheduled_at":"2030-01-02T10:00:00+02:00","success":true})" "\n");
  EXPECT_EQ(r.header("Content-Type"), "application/json");
  // Rescheduling also clears the old error, as the empty part after the slash shows.
  EXPECT_EQ(state(id), "pending/");
  auto at = pool().query_row("SELECT scheduled_at FROM scheduled_emails WHERE id = ?", {id});
  ASSERT_TRUE(at);
  // The stored moment is the same one in UTC: 10:00 at +02:00 is 08:00Z.
  EXPECT_EQ(rfc3339(at->time(0).value_or(Time{}).in_utc()), "2030-01-02T08:00:00Z");
  // A zero offset comes back as "Z".
  r = reschedule(twriter, move_to(id, "2031-03-04T05:06:07+00:00"));
  EXPECT_EQ(r.body, R"({"scheduled_at":"2031-03-04T05:06:07Z","success":true})" "\n");

  // Once due, the worker sends it like any other row.
  ASSERT_TRUE(pool().exec("UPDATE scheduled_emails SET scheduled_at = ? WHERE id = ?",
                          {system_clock()->now().add(-std::chrono::minutes(1)), id}));
  // Declared before the worker, which keeps a pointer to it, so that it is destroyed after the
  // worker.
  TaskRunner tasks;
  scheduler::Worker worker{cfg, smtp::NewSender(cfg), nullptr, &tasks,
                           [](const std::string&, const std::string&, const config::Config&, const std::string&) {
                             // This callback does nothing and reports success, so it cannot be
                             // what makes the send fail.
                             return ok();
                           }};
  {
    log::Capture quiet;
    worker.processDue();
  }
  // Work handed to the task runner may still be going on when processDue returns, so state and
  // spool are read only once it is idle.
  EXPECT_TRUE(tasks.wait_idle(30s));
  EXPECT_EQ(state(id), "sent/");
  // Exactly one: the earlier failure and the two reschedules must not lead to a second copy.
  EXPECT_EQ(recorded("Second try"), 1u);
}

TEST_P(OutboxHttp, SentCancelledAndForeignRowsAreNotFound) {
  const int64_t sent = row(me, "Gone out", "sent");
  const int64_t cancelled = row(me, "Called off", "cancelled");
  const int64_t theirs = row(boss, "Theirs", "pending");
  // The three cases share the texts used for an unknown id, so a caller cannot tell from the reply
  // that another user's row exists.
  for (int64_t id : {sent, cancelled, theirs}) {
    SCOPED_TRACE(id);
    expect_error(cancel(tme, "?id=" + std::to_string(id)), 400, "scheduled email not found or cannot be cancelled");
    expect_error(reschedule(tme, move_to(id, "2035-06-07T08:09:10Z")), 400, "scheduled email not found");
  }
  EXPECT_EQ(state(sent), "sent/");
  EXPECT_EQ(state(cancelled), "cancelled/");
  EXPECT_EQ(state(theirs), "pending/");
  // The owner cancels it.
  auto r = cancel(tboss, "?id=" + std::to_string(theirs));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"success\":true}\n");
  EXPECT_EQ(state(theirs), "cancelled/");
  // A cancelled row leaves the list, and as it was this user's only one, the list is null again.
  EXPECT_EQ(get(tboss, "/api/compose/scheduled").body, "null\n");
}

TEST_P(OutboxHttp, AReadOnlyDelegateSeesTheListButCannotChangeIt) {
  grant(boss, me, R"(["read"])");
  const int64_t theirs = row(boss, "Boss later", "pending");
  const std::string q = "?email=" + boss;
  // The email parameter selects whose outbox is read, while the token still says who is asking.
  auto list = json::parse_first(get(tme, "/api/compose/scheduled" + q).body);
  ASSERT_TRUE(list && list->is_array());
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].at("id"), theirs);
  // The guard's own answer; it comes before the body is read.
  for (const auto& r : {cancel(tme, q + "&id=" + std::to_string(theirs)),
                        reschedule(tme, move_to(theirs, "2035-06-07T08:09:10Z"), q), reschedule(tme, "not json", q)}) {
    EXPECT_EQ(r.status, 403);
    // Unlike the endpoints' own errors, this body has no newline at the end, which is why
    // expect_error is not used.
    EXPECT_EQ(r.body, R"({"error":"delegation does not grant permission: send"})");
  }
  EXPECT_EQ(state(theirs), "pending/");
  // Adding "send" to the stored permissions is enough: the next request succeeds with the same
  // token, so permissions are not fixed at login.
  ASSERT_TRUE(pool().exec("UPDATE delegations SET permissions = ? WHERE delegator_email = ?", {R"(["read","send"])", boss}));
  EXPECT_EQ(cancel(tme, q + "&id=" + std::to_string(theirs)).status, 200);
  EXPECT_EQ(state(theirs), "cancelled/");
}

TEST_P(OutboxHttp, ACrossSiteGetOfCancelIsRefused) {
  const int64_t id = row(me, "Keep me", "pending");
  // The cookie holds a working login, so the refusal is not for a missing session. The header is
  // what a browser sends when another site starts the request.
  auto r = call("GET", "/api/compose/scheduled/cancel?id=" + std::to_string(id),
                {{"Cookie", "authToken=" + tme}, {"Sec-Fetch-Site", "cross-site"}});
  EXPECT_EQ(r.status, 403) << r.body;
  EXPECT_EQ(state(id), "pending/");
}

TEST_P(OutboxHttp, PageAndFragmentShowTheCards) {
  auto frag = call("GET", "/mailbox/" + me + "/outbox", {{"Cookie", "authToken=" + tme}, {"HX-Request", "true"}});
  ASSERT_EQ(frag.status, 200) << frag.body;
  EXPECT_EQ(frag.header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_NE(frag.body.find("Outbox is empty"), std::string::npos);
  // The angle brackets tie the match to the element's full text, so a count such as 10 would not
  // pass as 0.
  EXPECT_NE(frag.body.find(">0 scheduled<"), std::string::npos);

  const int64_t waiting = row(me, "Waiting <b>", "pending", 3h);
  const int64_t failed = row(me, "Broken", "failed", 1h, "smtp DATA failed: 554 \"no\"");
  frag = call("GET", "/mailbox/" + me + "/outbox", {{"Cookie", "authToken=" + tme}, {"HX-Request", "true"}});
  ASSERT_EQ(frag.status, 200) << frag.body;
  const std::string& b = frag.body;
  EXPECT_NE(b.find(">2 scheduled<"), std::string::npos);
  EXPECT_EQ(b.find("Outbox is empty"), std::string::npos);
  const auto fpos = b.find("data-scheduled-id=\"" + std::to_string(failed) + "\"");
  const auto wpos = b.find("data-scheduled-id=\"" + std::to_string(waiting) + "\"");
  ASSERT_NE(fpos, std::string::npos);
  ASSERT_NE(wpos, std::string::npos);
  // The failed row was created last but is due at 1h against 3h, so cards follow send time like
  // the JSON list.
  EXPECT_LT(fpos, wpos);
  // Cut from one card's id to the next, so the searches below cannot match text of the other card.
  // This relies on the order checked just above.
  const std::string failed_card = b.substr(fpos, wpos - fpos);
  EXPECT_NE(failed_card.find(">Failed<"), std::string::npos);
  // Quotes in the server's error text have to be escaped, or they would end the title attribute
  // early.
  EXPECT_NE(failed_card.find("title=\"smtp DATA failed: 554 &quot;no&quot;\""), std::string::npos) << failed_card;
  EXPECT_NE(failed_card.find("rescheduleEmail("), std::string::npos);
  // No delete button on a failed card, in line with the cancel endpoint, which refuses failed
  // rows.
  EXPECT_EQ(failed_card.find("deleteScheduledEmail("), std::string::npos);
  // Runs to the end of the fragment, so it also takes in whatever follows the last card.
  const std::string waiting_card = b.substr(wpos);
  EXPECT_NE(waiting_card.find(">Scheduled<"), std::string::npos);
  // The subject holds markup on purpose: it must reach the page as text and not as a tag.
  EXPECT_NE(waiting_card.find("Waiting &lt;b&gt;"), std::string::npos);
  EXPECT_NE(waiting_card.find("ann@rcpt.test, bob@rcpt.test"), std::string::npos);
  EXPECT_NE(waiting_card.find("deleteScheduledEmail(" + std::to_string(waiting) + ")"), std::string::npos);
  EXPECT_NE(b.find("id=\"send-time-" + std::to_string(waiting) + "\""), std::string::npos);
  EXPECT_NE(b.find("id=\"reschedule-modal\""), std::string::npos);

  // The whole page: the shell around the same content, whatever the path's
  // mailbox says.
  auto page = get(tme, "/mailbox/someone-else/outbox");
  ASSERT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("<html"), std::string::npos);
  // The count is that of the logged-in user's rows, although the path names someone else.
  EXPECT_NE(page.body.find(">2 scheduled<"), std::string::npos);
  EXPECT_NE(page.body.find("/static/js/outbox.js"), std::string::npos);
}

// TEST_P bodies only run through an instantiation, so without this line the tests above would
// compile but not be executed.
MQ_DB_ENGINES(OutboxHttp);

}  // namespace
}  // namespace mq::mailweb
