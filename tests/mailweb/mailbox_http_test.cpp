// The mailbox handler on SQLite, called in-process as the route table calls
// it after the session check: views, JSON routes, actions and attachment
// downloads. The mail server is a counting fake here (the refetch against
// Dovecot has its own test); events are read through the hub's observer.
#include "mailweb/mailbox.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "accounts/settings.h"
#include "auth/auth.h"
#include "core/log.h"
#include "html.h"
#include "mail/attachments.h"
#include "mail/lists.h"
#include "mail/store.h"
#include "mail/messages.h"
#include "mail/spam.h"
#include "mail/mail_fixture.h"
#include "sse/hub.h"

namespace mq::mailweb {
namespace {

using test::Html;
using test::kMe;
using test::kOther;
using test::Msg;

// Calls MailboxHandler methods directly: a test describes a request as a Call, run() builds it
// with its identity and returns the response. Side effects are read elsewhere: Recorder holds the
// published events, jobs() the queued IMAP work, and FakeFetcher counts reads from the mail
// server. The fixture wires these into the handler before each test. Fetches may run on background
// tasks, so the shared fakes use locks or atomics, and teardown releases and awaits such work
// first.
struct Recorder : sse::Tap {
  std::mutex mu;
  std::vector<std::string> seen;  // "email type data"
  void Event(const std::string& email, const std::string& type, const json::Value& data) override {
    std::lock_guard l(mu);
    seen.push_back(email + " " + type + " " + json::dump(data));
  }
  // Hands over the events and empties the list in one locked step, so the next call sees only what
  // came later.
  std::vector<std::string> take() {
    std::lock_guard l(mu);
    return std::exchange(seen, {});
  }
};

// The mail server's reads, counted; a call may be held until released.
struct FakeFetcher : MailFetcher {
  // Atomic because a fetch can run on a task thread while the test reads the counts.
  std::atomic<int> bodies{0}, headers{0};
  std::mutex mu;
  std::condition_variable cv;
  bool hold = false;
  // The default answer; tests look for "fetched html" in a page to tell a fresh fetch from the
  // stored copy.
  Result<sync::BodyTexts> body = sync::BodyTexts{"fetched text", "<p>fetched html</p>"};
  Result<std::string> header_block = std::string("Subject: hi\r\nFrom: a@x.test");

  Result<sync::BodyTexts> Body(const std::string&, const std::string& password, const config::Config&,
                               int64_t) override {
    // The handler has to decrypt the stored password first; the ciphertext from SetUp would fail
    // here.
    EXPECT_EQ(password, "secret");
    // Counted before the wait, so a held call already shows up in the number.
    bodies++;
    std::unique_lock l(mu);
    // Blocks while hold is set, which plays a server that does not answer. The predicate is
    // checked first, so a call made without hold passes straight through.
    cv.wait(l, [&] { return !hold; });
    return body;
  }
  Result<std::string> Headers(const std::string&, const std::string&, const config::Config&, int64_t) override {
    headers++;
    return header_block;
  }
  // hold changes under the mutex so that a waiting call cannot miss it; the lock is dropped before
  // notifying, so the woken thread can take it at once.
  void release() {
    {
      std::lock_guard l(mu);
      hold = false;
    }
    cv.notify_all();
  }
};

using Fn = void (MailboxHandler::*)(http::Request&, http::Response&);

// The constructor takes what most cases vary, so a request can be written as a braced list;
// account, session and permissions are set on the object afterwards.
struct Call {
  Call(std::string t, std::string m = "GET", bool h = false, std::string b = "")
      : target(std::move(t)), method(std::move(m)), hx(h), body(std::move(b)) {}
  std::string target;
  std::string method;
  bool hx;
  std::string body;
  std::string email = kMe;    // effective account
  std::string session = "";   // signed-in user; "" = the account
  std::vector<std::string> delegated;  // permissions when acting for another account
};

class MailboxHttp : public test::MailTest {
 protected:
  void SetUp() override {
    MailTest::SetUp();
    // A fatal failure in the base setup only returns from that function, so without this check the
    // steps below would run on an unfinished fixture.
    if (HasFatalFailure()) return;
    // The key has to be in place before EncryptPassword uses it. The encrypted "secret" goes into
    // the account's row, and the fake fetcher checks that it comes back decrypted.
    cfg.EncryptionKey = std::string(32, 'e');
    auto enc = cfg.EncryptPassword("secret");
    ASSERT_TRUE(enc);
    ASSERT_TRUE(pool().exec("UPDATE users SET encrypted_password = ? WHERE email = ?", {*enc, kMe}));
    hub.SetTap(recorder);
    h.fetcher = &fetcher;
    h.hub = &hub;
    h.tasks = &tasks;
    h.gate = &gate;
  }
  // A fetch still held would never end, so it is released first and then awaited; it uses the
  // fetcher and the gate, which must not go away under it.
  void TearDown() override {
    fetcher.release();
    tasks.wait_idle(std::chrono::seconds(10));
    MailTest::TearDown();
  }

  http::Response run(Fn fn, const Call& c) {
    http::Request req;
    req.set_method(c.method);
    EXPECT_TRUE(req.set_target(c.target));
    if (c.hx) req.set_header("HX-Request", "true");
    req.set_body(c.body);
    // Stands in for the session check that the route table does before calling the handler. An
    // empty session means the account's owner is signed in.
    auth::SetIdentity(req, c.email, c.session.empty() ? c.email : c.session, false);
    // The delegation context is attached only when the user and the account differ. A request made
    // under the user's own account carries none, even if a delegation row exists.
    if (!c.session.empty() && c.session != c.email) {
      auth::SetDelegation(req, auth::DelegationContext{c.email, c.session, c.delegated});
    }
    http::Response res;
    (h.*fn)(req, res);
    return res;
  }

  // Rows of the IMAP job queue: "op ids bool".
  std::vector<std::string> jobs() {
    std::vector<std::string> out;
    auto r = pool().query("SELECT op, message_ids, bool_val FROM imap_outbox ORDER BY id");
    EXPECT_TRUE(r);
    if (!r) return out;
    for (const auto& row : r->rows) {
      out.push_back(row.text(0) + " " + row.text(1) + " " + (row.int64(2) ? "true" : "false"));
    }
    return out;
  }

  // A message whose stored body needs no refetch.
  int64_t fetched(Msg m, const std::string& html = std::string(300, 'x')) {
    int64_t id = add(m);
    EXPECT_TRUE(mail::SetMessageBody(m.owner, id, "text", html));
    return id;
  }

  // Two levels to unwrap: the query may fail, or the message may not exist. Either is reported,
  // and a blank message is returned so that the caller does not dereference nothing.
  mail::Message stored(int64_t id, const std::string& owner = kMe) {
    auto m = mail::GetMessage(owner, id);
    EXPECT_TRUE(m && *m);
    return m && *m ? **m : mail::Message{};
  }

  // The ids come in the order the rows are shown, so comparing the vectors checks the sorting as
  // well as the content.
  static std::vector<std::string> row_ids(const std::string& html) {
    Html doc(html);
    std::vector<std::string> ids;
    for (auto* n : doc.withClass("swipe-content")) ids.push_back(Html::attr(n, "data-message-id"));
    return ids;
  }

  config::Config cfg;
  FakeFetcher fetcher;
  std::shared_ptr<Recorder> recorder = std::make_shared<Recorder>();
  sse::Hub hub;
  TaskRunner tasks;
  // Leaves room for fetches to start; the busy test swaps in a gate with 0 places instead.
  auth::CheckGate gate{8, 0};
  // Declared last, so it is destroyed first, before the fetcher, hub, tasks and gate it holds
  // pointers to.
  MailboxHandler h{cfg};
};

TEST_P(MailboxHttp, SingleSegmentPathsRedirectPagesAndRefuseHtmx) {
  struct Case {
    std::string target;
    bool hx;
    int status;
    std::string location_or_body;
  };
  const Case cases[] = {
      {"/mailbox/inbox", false, 303, "/mailbox/" + kMe + "/inbox"},
      {"/mailbox/", false, 303, "/mailbox/" + kMe + "/"},
      {"/mailbox/inbox", true, 400, "Bad request\n"},
      {"/mailbox/", true, 400, "Bad request\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto res = run(c.hx ? &MailboxHandler::MessageListFragment : &MailboxHandler::MailboxView, {c.target, "GET", c.hx});
    EXPECT_EQ(res.status(), c.status);
    // One column serves both kinds of answer: the redirect target for a page, the error text for
    // an htmx request.
    EXPECT_EQ(c.hx ? res.body() : res.header("Location"), c.location_or_body);
  }
  // Without an account the page goes to the sign-in.
  Call anon_call("/mailbox/x/inbox");
  // With the session left empty as well, run() sets an identity that names neither an account nor
  // a user.
  anon_call.email = "";
  auto anon = run(&MailboxHandler::MailboxView, anon_call);
  EXPECT_EQ(anon.status(), 303);
  EXPECT_EQ(anon.header("Location"), "/login");
  // "/mailbox/<account>/" shows the inbox.
  fetched({.subject = "in the inbox"});
  auto page = run(&MailboxHandler::MailboxView, {"/mailbox/" + kMe + "/"});
  EXPECT_EQ(page.status(), 200);
  EXPECT_EQ(row_ids(page.body()).size(), 1u);
}

TEST_P(MailboxHttp, PageNumbersAndTotalPages) {
  // 101 messages at 50 a page give pages of 50, 50 and 1.
  for (int i = 0; i < 101; i++) add({.subject = "m" + std::to_string(i), .read = true});
  struct Case {
    std::string page;
    std::string shown;
    size_t rows;
    bool sentinel;
  };
  // Zero, negative and non-numeric pages fall back to 1. A page past the end is not pulled back:
  // "4" is shown as 4 with no rows and the full total. The sentinel appears only while more rows
  // follow: 2 * 50 is below 101, 3 * 50 is not.
  const Case cases[] = {
      {"0", "1", 50, true}, {"-3", "1", 50, true}, {"x", "1", 50, true},
      {"2", "2", 50, true}, {"3", "3", 1, false},  {"4", "4", 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.page);
    auto res = run(&MailboxHandler::MessageListFragment, {"/mailbox/" + kMe + "/inbox?page=" + c.page, "GET", true});
    ASSERT_EQ(res.status(), 200);
    EXPECT_EQ(res.header("Content-Type"), "text/html; charset=utf-8");
    Html doc(res.body());
    // at(0) throws when the tag is missing, so the test fails there instead of reading past an
    // empty vector.
    EXPECT_EQ(Html::attr(doc.meta("current-page").at(0), "content"), c.shown);
    EXPECT_EQ(doc.withClass("swipe-content").size(), c.rows);
    EXPECT_EQ(doc.byId("infinite-scroll-sentinel") != nullptr, c.sentinel);
    EXPECT_EQ(Html::text(doc.byId("message-count-label")), "101 messages");
  }
  // No messages: no pages, no sentinel, the empty state.
  auto empty = run(&MailboxHandler::MessageListFragment, {"/mailbox/" + kMe + "/drafts", "GET", true});
  Html doc(empty.body());
  EXPECT_EQ(doc.byId("infinite-scroll-sentinel"), nullptr);
  EXPECT_EQ(doc.withAttr("data-empty-state").size(), 1u);
}

TEST_P(MailboxHttp, ExplicitSortWinsOverTheSavedSetting) {
  int64_t a = fetched({.subject = "old"});
  int64_t b = fetched({.subject = "new"});
  const std::string A = std::to_string(a), B = std::to_string(b);
  // Saves "asc", the opposite of what an unknown value gives, so the cases below can tell the two
  // sources apart.
  ASSERT_TRUE(accounts::UpdateUserSettingsNotifying(kMe, false, "", false, false, true, "asc"));
  struct Case {
    std::string query;
    std::string sort;
    std::vector<std::string> order;
  };
  // Only the exact lower-case "asc" sorts ascending. "ASC" counts as given but not recognised, so
  // it yields "desc" and does not fall back to the saved setting, while an empty value does.
  const Case cases[] = {
      {"", "asc", {A, B}},
      {"?sort=desc", "desc", {B, A}},
      {"?sort=ASC", "desc", {B, A}},
      {"?sort=asc", "asc", {A, B}},
      {"?sort=", "asc", {A, B}},  // empty: the saved setting
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    // The full page and the fragment must agree on the order, or rows loaded later would not
    // continue the list.
    for (bool hx : {false, true}) {
      auto res = run(hx ? &MailboxHandler::MessageListFragment : &MailboxHandler::MailboxView,
                     {"/mailbox/" + kMe + "/inbox" + c.query, "GET", hx});
      ASSERT_EQ(res.status(), 200);
      Html doc(res.body());
      EXPECT_EQ(Html::attr(doc.meta("list-sort").at(0), "content"), c.sort);
      EXPECT_EQ(row_ids(res.body()), c.order);
    }
  }
}

TEST_P(MailboxHttp, UnknownSlugAndTermlessSearch) {
  // One message must exist, otherwise the empty results further down would prove nothing.
  fetched({});
  // Has to be alive before the requests, since the log lines they write are checked below.
  log::Capture cap;
  auto page = run(&MailboxHandler::MailboxView, {"/mailbox/" + kMe + "/nope"});
  EXPECT_EQ(page.status(), 500);
  EXPECT_EQ(page.body(), "Failed to load messages: label not found: nope\n");
  EXPECT_EQ(page.header("Content-Type"), "text/plain; charset=utf-8");
  auto frag = run(&MailboxHandler::MessageListFragment, {"/mailbox/" + kMe + "/nope?page=2", "GET", true});
  EXPECT_EQ(frag.status(), 500);
  EXPECT_EQ(frag.body(), "Error: label not found: nope\n");
  // Without a page parameter the log says page=1; the fragment asked for page 2 and logs that
  // number.
  EXPECT_TRUE(cap.contains("[mailbox] label list failed email=" + kMe + " label=nope page=1 err=label not found: nope"));
  EXPECT_TRUE(cap.contains("[mailbox] label fragment failed email=" + kMe + " label=nope page=2 err=label not found"));

  // A text without any filter term lists nothing.
  for (bool hx : {false, true}) {
    // In a query "+" stands for a space, so "+++" is three spaces: a search text is present but
    // holds no term. It must not be taken as no search, which would list the inbox.
    auto res = run(hx ? &MailboxHandler::MessageListFragment : &MailboxHandler::MailboxView,
                   {"/mailbox/" + kMe + "/inbox?q=+++", "GET", hx});
    ASSERT_EQ(res.status(), 200);
    Html doc(res.body());
    EXPECT_TRUE(doc.withClass("swipe-content").empty());
    EXPECT_EQ(Html::text(doc.byId("message-count-label")), "0 messages");
  }
  auto api = run(&MailboxHandler::SearchAPI, {"/api/search?q=+++"});
  EXPECT_EQ(api.status(), 200);
  EXPECT_EQ(api.body(), R"({"messages":[],"total":0,"page":1,"per_page":50})"
                        "\n");
}

TEST_P(MailboxHttp, SearchAPIAnswersRowsAndItsErrorWithStatus200) {
  int64_t id = fetched({.subject = "quarterly report"});
  fetched({.subject = "other"});
  auto res = run(&MailboxHandler::SearchAPI, {"/api/search?q=subject:quarterly&page=0"});
  ASSERT_EQ(res.status(), 200);
  auto j = json::Value::parse(res.body());
  ASSERT_EQ(j["messages"].size(), 1u);
  EXPECT_EQ(j["messages"][0]["id"], id);
  EXPECT_EQ(j["total"], 1);
  // The request said page=0; the answer names the page actually used.
  EXPECT_EQ(j["page"], 1);
  EXPECT_EQ(j["per_page"], 50);

  // Makes the search query fail for real. It comes last because the schema stays broken for the
  // rest of the test.
  ASSERT_TRUE(pool().exec("DROP TABLE message_flags"));
  auto broken = run(&MailboxHandler::SearchAPI, {"/api/search?q=subject:quarterly"});
  EXPECT_EQ(broken.status(), 200);
  auto e = json::Value::parse(broken.body());
  ASSERT_TRUE(e.contains("error")) << broken.body();
  // The error stands alone: no messages, total or page keys beside it, which is how a client tells
  // it apart under status 200.
  EXPECT_EQ(e.size(), 1u);
}

TEST_P(MailboxHttp, ForeignOrBadMessageIds) {
  int64_t theirs = fetched({.owner = kOther});
  const std::string T = std::to_string(theirs);
  struct Case {
    Fn fn;
    std::string target;
    bool hx;
    int status;
    std::string body;
  };
  // A message of another account is answered as if it did not exist, so the reply does not reveal
  // that the id is in use. "1x" is refused rather than read as 1. Pages answer in plain text, the
  // API routes in JSON.
  const Case cases[] = {
      {&MailboxHandler::MessageDetail, "/mailbox/" + kMe + "/inbox/" + T, false, 404, "Message not found\n"},
      {&MailboxHandler::MessageDetailFragment, "/mailbox/" + kMe + "/inbox/" + T, true, 404, "Message not found\n"},
      {&MailboxHandler::MessageDetail, "/mailbox/" + kMe + "/inbox/x", false, 400, "Invalid message ID\n"},
      {&MailboxHandler::MessageJSON, "/api/messages/get?id=" + T, false, 404, "{\"error\":\"Message not found\"}\n"},
      {&MailboxHandler::MessageJSON, "/api/messages/get?id=1x", false, 400, "{\"error\":\"Invalid message ID\"}\n"},
      {&MailboxHandler::MessageHeaders, "/api/messages/headers?id=" + T, false, 404,
       "{\"error\":\"Message not found\"}\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto res = run(c.fn, {c.target, "GET", c.hx});
    EXPECT_EQ(res.status(), c.status);
    EXPECT_EQ(res.body(), c.body);
  }
  // The refused views must leave no trace: the owner's message stays unread and the mail server
  // was not asked.
  EXPECT_FALSE(stored(theirs, kOther).IsRead);
  EXPECT_EQ(fetcher.bodies + fetcher.headers, 0);
}

TEST_P(MailboxHttp, OpeningMarksReadInTheDatabaseOnly) {
  int64_t id = fetched({.subject = "unread one"});
  // The starting count is checked so that the 0 after opening is known to come from the view.
  ASSERT_TRUE(mail::GetTotalUnread(kMe) && *mail::GetTotalUnread(kMe) == 1);
  auto res = run(&MailboxHandler::MessageDetail, {"/mailbox/" + kMe + "/inbox/" + std::to_string(id)});
  ASSERT_EQ(res.status(), 200);
  Html doc(res.body());
  EXPECT_EQ(Html::text(doc.tag(GUMBO_TAG_H1).at(0)), "unread one");
  EXPECT_TRUE(stored(id).IsRead);
  EXPECT_EQ(*mail::GetTotalUnread(kMe), 0);
  // No job is queued and no event is sent, unlike the explicit mark-read action, which does both.
  EXPECT_TRUE(jobs().empty());
  EXPECT_TRUE(recorder->take().empty());
  EXPECT_EQ(fetcher.bodies, 0);
  // The list shows it read afterwards.
  auto list = run(&MailboxHandler::MessageListFragment, {"/mailbox/" + kMe + "/inbox", "GET", true});
  Html l(list.body());
  EXPECT_EQ(Html::attr(l.withClass("swipe-content").at(0), "data-is-read"), "true");
}

TEST_P(MailboxHttp, ActionsChangeQueueAndPublish) {
  int64_t id = fetched({});
  int64_t theirs = fetched({.owner = kOther});
  const std::string I = std::to_string(id), T = std::to_string(theirs);
  struct Step {
    Fn fn;
    std::string target;
    int status;
    std::string body;
    std::string job;     // "" = none
    std::string action;  // "" = no event
  };
  // The steps run in order on the same message, so the second star click depends on the first. For
  // read, only the exact "true" marks as read; "TRUE" and "1" mark as unread.
  const Step steps[] = {
      {&MailboxHandler::ToggleStar, "/api/messages/star?id=" + I, 200, "⭐", "set_flagged [" + I + "] true", "star"},
      {&MailboxHandler::ToggleStar, "/api/messages/star?id=" + I, 200, "☆", "set_flagged [" + I + "] false", "star"},
      {&MailboxHandler::MarkRead, "/api/messages/read?id=" + I + "&read=true", 200, "", "set_seen [" + I + "] true",
       "mark_read"},
      {&MailboxHandler::MarkRead, "/api/messages/read?id=" + I + "&read=TRUE", 200, "", "set_seen [" + I + "] false",
       "mark_read"},
      {&MailboxHandler::MarkRead, "/api/messages/read?id=" + I + "&read=1", 200, "", "set_seen [" + I + "] false",
       "mark_read"},
      // Another account's id: nothing changes, but the answer, job and event go out.
      {&MailboxHandler::ArchiveMessage, "/api/messages/archive?id=" + T, 200, "", "move_to_archive [" + T + "] false",
       "archive"},
      {&MailboxHandler::DeleteMessageHandler, "/api/messages/delete?id=" + T, 200, "",
       "move_to_trash [" + T + "] false", "delete"},
      {&MailboxHandler::ToggleStar, "/api/messages/star?id=" + T, 404, "Message not found\n", "", ""},
      {&MailboxHandler::ArchiveMessage, "/api/messages/archive?id=abc", 400, "Invalid ID\n", "", ""},
      {&MailboxHandler::MarkRead, "/api/messages/read", 400, "Invalid ID\n", "", ""},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.target);
    // The queue is not emptied between steps, so each one is judged by its growth: by one job, or
    // not at all.
    size_t before = jobs().size();
    auto res = run(s.fn, {s.target, "POST"});
    EXPECT_EQ(res.status(), s.status);
    EXPECT_EQ(res.body(), s.body);
    auto all = jobs();
    if (s.job.empty()) {
      EXPECT_EQ(all.size(), before);
    } else {
      ASSERT_EQ(all.size(), before + 1);
      EXPECT_EQ(all.back(), s.job);
    }
    auto events = recorder->take();
    if (s.action.empty()) {
      EXPECT_TRUE(events.empty());
    } else {
      // Cuts the id out of the expected job text, between the brackets: "set_seen [7] true" gives
      // "7". The event must then name the same message as the job.
      const std::string mid = s.job.substr(s.job.find('[') + 1, s.job.find(']') - s.job.find('[') - 1);
      EXPECT_EQ(events, std::vector<std::string>{kMe + " labels_changed {\"action\":\"" + s.action +
                                                 "\",\"messageIds\":[" + mid + "],\"email\":\"" + kMe + "\"}"});
    }
  }
  EXPECT_EQ(run(&MailboxHandler::ToggleStar, {"/api/messages/star?id=" + I, "POST"}).header("Content-Type"),
            "text/html; charset=utf-8");
  auto mine = stored(id);
  // The last valid read step sent "1", which means unread, so the message ends up unread.
  EXPECT_FALSE(mine.IsRead);
  auto other = stored(theirs, kOther);
  EXPECT_FALSE(other.IsArchived);
  EXPECT_TRUE(*mail::HasLabel(kOther, theirs, "inbox"));
  EXPECT_FALSE(*mail::HasLabel(kOther, theirs, "trash"));
}

TEST_P(MailboxHttp, ReadDelegateSeesTheListButMayNotAct) {
  int64_t id = fetched({.subject = "delegated"});
  Call list{"/mailbox/" + kMe + "/inbox"};
  list.session = kOther;
  list.delegated = {"read"};
  auto page = run(&MailboxHandler::MailboxView, list);
  ASSERT_EQ(page.status(), 200);
  EXPECT_EQ(row_ids(page.body()), std::vector<std::string>{std::to_string(id)});
  // The id is valid and belongs to the account, so the 403 can only come from the missing "edit"
  // permission. The path is made up, as the methods are called directly and no route is matched.
  for (Fn fn : {&MailboxHandler::ToggleStar, &MailboxHandler::ArchiveMessage, &MailboxHandler::DeleteMessageHandler,
                &MailboxHandler::MarkRead}) {
    Call act{"/api/messages/x?id=" + std::to_string(id) + "&read=true", "POST"};
    act.session = kOther;
    act.delegated = {"read"};
    auto res = run(fn, act);
    EXPECT_EQ(res.status(), 403);
    EXPECT_EQ(res.body(), R"({"error":"delegation does not grant permission: edit"})");
  }
  // The check has to come before any work: nothing queued, nothing published, nothing starred.
  EXPECT_TRUE(jobs().empty());
  EXPECT_TRUE(recorder->take().empty());
  EXPECT_FALSE(stored(id).IsStarred);
}

TEST_P(MailboxHttp, HeadersFromTheCacheOrTheServer) {
  int64_t id = fetched({});
  const std::string target = "/api/messages/headers?id=" + std::to_string(id);
  // A failing server is answered with status 200 and the error in the body. The failure is not
  // cached, as the next request asks the server again.
  fetcher.header_block = fail("imap connect: connection refused");
  auto down = run(&MailboxHandler::MessageHeaders, {target});
  EXPECT_EQ(down.status(), 200);
  EXPECT_EQ(down.header("Content-Type"), "application/json");
  EXPECT_EQ(down.body(), "{\"error\":\"imap connect: connection refused\"}\n");
  EXPECT_EQ(fetcher.headers, 1);

  // Fetched once, then cached: the server is not asked again, even when down.
  fetcher.header_block = std::string("Subject: <hi> \"x\"\r\n");
  auto first = run(&MailboxHandler::MessageHeaders, {target});
  EXPECT_EQ(first.body(), "{\"headers\":\"Subject: \\u003chi\\u003e \\\"x\\\"\\r\\n\"}\n");
  fetcher.header_block = fail("imap connect: connection refused");
  auto second = run(&MailboxHandler::MessageHeaders, {target});
  EXPECT_EQ(second.body(), first.body());
  // Three requests but two reads: the failed one and the successful one. The last was answered
  // from the cache while the server was down.
  EXPECT_EQ(fetcher.headers, 2);
}

TEST_P(MailboxHttp, MessagesSinceShapesAndErrors) {
  // The first message has an internal date and the second only a Date header, so both sources of
  // internalDate are covered.
  int64_t a = fetched({.subject = "a", .internal_date = test::t0().with_offset(0)});
  int64_t b = fetched({.subject = "b", .date = test::minutes(90)});
  // A score of 0 must come out as 0; the message without a score gives null instead.
  ASSERT_TRUE(mail::UpsertSpamScore(kMe, b, 0, false, std::nullopt, false));
  // An empty mailbox and an unreadable afterId are not refused; they put no limit on the result,
  // and both messages come back.
  auto res = run(&MailboxHandler::MessagesSince, {"/api/messages/since?mailbox=&afterId=zz"});
  ASSERT_EQ(res.status(), 200);
  EXPECT_EQ(res.header("Content-Type"), "application/json");
  auto j = json::Value::parse(res.body());
  ASSERT_EQ(j["count"], 2);
  ASSERT_EQ(j["messages"].size(), 2u);
  const auto& nb = j["messages"][0];  // highest id first
  EXPECT_EQ(nb["id"], b);
  std::vector<std::string> keys;
  for (auto it = nb.begin(); it != nb.end(); ++it) keys.push_back(it.key());
  // Collected by walking the object as parsed, so the list pins the order of the keys as well as
  // their names.
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "subject", "fromAddress", "fromName", "internalDate", "isRead",
                                            "isStarred", "isArchived", "hasAttachments", "spamScore", "isSpam",
                                            "labels"}));
  EXPECT_EQ(nb["internalDate"], "2024-05-01T09:30:00Z");  // the Date header when no internal date
  EXPECT_EQ(nb["spamScore"], 0);
  EXPECT_EQ(json::dump(nb["labels"][0]).find("\"is_system\""), std::string::npos);
  EXPECT_EQ(j["messages"][1]["internalDate"], "2024-05-01T08:00:00Z");
  EXPECT_TRUE(j["messages"][1]["spamScore"].is_null());

  struct Case {
    std::string method, target, body;
    int status;
    std::string want;
  };
  // An empty want means the body is checked by its fields below. Body keys match whatever their
  // case ("MAILBOX", "afterid"), and afterId is exclusive: with the first id given, only the
  // second message follows. The last case decodes to a"b\c, whose quote and backslash must be
  // escaped in the error.
  const Case cases[] = {
      {"GET", "/api/messages/since?afterId=" + std::to_string(b), "", 200, "{\"messages\":[],\"count\":0}\n"},
      {"POST", "/api/messages/since", R"({"MAILBOX":"inbox","afterid":)" + std::to_string(a) + "}", 200, ""},
      {"POST", "/api/messages/since", "{not json", 400, "{\"error\":\"Bad request\"}\n"},
      {"POST", "/api/messages/since", R"({"mailbox":5})", 400, "{\"error\":\"Bad request\"}\n"},
      {"POST", "/api/messages/since", "[1]", 400, "{\"error\":\"Bad request\"}\n"},
      {"GET", "/api/messages/since?mailbox=a%22b%5Cc", "", 500, "{\"error\":\"label not found: a\\\"b\\\\c\"}\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body + c.target);
    auto r = run(&MailboxHandler::MessagesSince, {c.target, c.method, false, c.body});
    EXPECT_EQ(r.status(), c.status);
    if (!c.want.empty()) {
      EXPECT_EQ(r.body(), c.want);
    }
    // Error answers must parse as JSON too, above all the one that repeats the caller's mailbox
    // name.
    EXPECT_TRUE(json::Value::accept(r.body())) << r.body();
    if (c.status == 200 && c.want.empty()) {
      auto v = json::Value::parse(r.body());
      EXPECT_EQ(v["count"], 1);
      EXPECT_EQ(v["messages"][0]["id"], b);
    }
  }
  // Neither date: null.
  mail::MessageListItem none;
  EXPECT_TRUE(msgJSON(none)["internalDate"].is_null());
  // 1714550400 is 08:00 UTC on 2024-05-01; with an offset of 3600 seconds it prints as 09:00 with
  // +01:00, so the stored zone is kept rather than turned into UTC.
  none.InternalDate = Time::from_unix(1714550400, 3600);
  EXPECT_EQ(msgJSON(none)["internalDate"], "2024-05-01T09:00:00+01:00");
}

TEST_P(MailboxHttp, MessageJSONRewritesContentIdsBeforeSanitising) {
  int64_t id = add({.subject = "with logo", .to = R"([{"name":"Me","address":"me@example.test"}])"});
  // The content id is stored with its angle brackets, while the html below refers to it without
  // them; the rewrite has to match the two.
  auto part = mail::InsertAttachment(kMe, id, "logo.png", "image/png", "<logo@x>", "PNG");
  ASSERT_TRUE(part);
  // The 250 spaces lift the html over the length at which a short body is fetched again, so the
  // stored markup is what gets served.
  ASSERT_TRUE(mail::SetMessageBody(kMe, id, "t",
                                   R"(<p><img src="cid:logo@x"><script>alert(1)</script></p>)" + std::string(250, ' ')));
  ASSERT_TRUE(mail::SetHasAttachments(id, true));
  auto res = run(&MailboxHandler::MessageJSON, {"/api/messages/get?id=" + std::to_string(id)});
  ASSERT_EQ(res.status(), 200) << res.body();
  EXPECT_EQ(res.header("Content-Type"), "application/json");
  auto j = json::Value::parse(res.body());
  const std::string html = j["body_html"];
  // The image now points at the attachment route with the id of the stored part, which a browser
  // can load, unlike a cid: address.
  EXPECT_NE(html.find("/api/attachments/" + std::to_string(*part)), std::string::npos) << html;
  EXPECT_EQ(html.find("script"), std::string::npos) << html;
  EXPECT_EQ(html.find("target="), std::string::npos);
  EXPECT_EQ(json::dump(j["to_address"]), R"([{"name":"Me","address":"me@example.test"}])");
  EXPECT_EQ(j["date"]["Valid"], true);
  EXPECT_EQ(j["internal_date"]["Valid"], false);
  EXPECT_FALSE(j.contains("labels"));
  EXPECT_FALSE(j.contains("spam_score"));
  EXPECT_FALSE(j.contains("spam_reasons"));
  // Reading through the API leaves the message unread; opening the detail page is what marks it.
  EXPECT_FALSE(stored(id).IsRead);  // not marked read
  EXPECT_EQ(fetcher.bodies, 0);
}

TEST_P(MailboxHttp, BodyRefetchRule) {
  struct Case {
    const char* name;
    std::optional<std::string> html;  // nullopt: never fetched
    bool attachments;
    int fetches_over_two_views;
  };
  // Each message is viewed twice, so the count shows whether a fetch repeats. Html of 150
  // characters counts as too short unless the message has a part, and 200 is enough. An empty body
  // is tried once and not again on the second view.
  const Case cases[] = {
      {"never fetched", std::nullopt, false, 2},
      {"150-byte html, no parts", std::string(150, 'x'), false, 2},
      {"150-byte html with a part", std::string(150, 'x'), true, 0},
      {"200-byte html", std::string(200, 'x'), false, 0},
      {"empty body: once per process", std::string(), false, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int64_t id = add({.read = true});
    if (c.html) {
      // The plain text is left empty, so the html and the attachment decide alone.
      ASSERT_TRUE(mail::SetMessageBody(kMe, id, "", *c.html));
    }
    if (c.attachments) {
      ASSERT_TRUE(mail::InsertAttachment(kMe, id, "a.pdf", "application/pdf", "", "PDF"));
    }
    // The counter runs on through the cases, so each one looks at the difference.
    int before = fetcher.bodies;
    auto page = run(&MailboxHandler::MessageDetail, {"/mailbox/" + kMe + "/inbox/" + std::to_string(id)});
    auto json = run(&MailboxHandler::MessageJSON, {"/api/messages/get?id=" + std::to_string(id)});
    EXPECT_EQ(fetcher.bodies - before, c.fetches_over_two_views);
    if (c.fetches_over_two_views > 0) {
      EXPECT_NE(page.body().find("fetched html"), std::string::npos);
      // The local variable json does not hide the namespace here: a name before :: is looked up
      // only among namespaces, types and templates.
      EXPECT_EQ(json::Value::parse(json.body())["body_fetched"], true);
    }
  }
}

TEST_P(MailboxHttp, BusyGateOrSilentServerShowsTheStoredCopyAtOnce) {
  int64_t id = add({.read = true});
  // Only 18 characters long, so the view wants a refetch and has to go through the gate.
  ASSERT_TRUE(mail::SetMessageBody(kMe, id, "", "<p>stored copy</p>"));
  const std::string target = "/mailbox/" + kMe + "/inbox/" + std::to_string(id);

  // With no places the gate lets no fetch start, so the handler falls back to the stored copy
  // without calling the server.
  auth::CheckGate full(0, 0);
  h.gate = &full;
  log::Capture cap;
  auto busy = run(&MailboxHandler::MessageDetail, {target});
  EXPECT_NE(busy.body().find("stored copy"), std::string::npos);
  EXPECT_EQ(fetcher.bodies, 0);
  EXPECT_TRUE(cap.contains("FetchMessageBody error for msg " + std::to_string(id)));

  h.gate = &gate;
  // Short enough that the held fetch overruns it and the answer goes out while the fetch is still
  // waiting.
  h.fetchLimit = std::chrono::milliseconds(50);
  {
    // Taken because Body reads hold under the same mutex, possibly on another thread.
    std::lock_guard l(fetcher.mu);
    fetcher.hold = true;
  }
  auto late = run(&MailboxHandler::MessageDetailFragment, {target, "GET", true});
  EXPECT_NE(late.body().find("stored copy"), std::string::npos);
  EXPECT_EQ(gate.running(), 1u);  // the late fetch keeps its place until it ends
  fetcher.release();
  // The place at the gate is given back when the task ends, so the count may be read only after
  // the tasks are idle.
  ASSERT_TRUE(tasks.wait_idle(std::chrono::seconds(10)));
  EXPECT_EQ(gate.running(), 0u);
  EXPECT_TRUE(cap.contains("FetchMessageBody (fragment) error for msg " + std::to_string(id)));
}

TEST_P(MailboxHttp, Attachments) {
  int64_t mine = add({});
  int64_t file = *mail::InsertAttachment(kMe, mine, "report.pdf", "application/pdf", "", "%PDF");
  int64_t logo = *mail::InsertAttachment(kMe, mine, "logo.png", "image/png", "<logo@x>", "PNG!");
  int64_t svg = *mail::InsertAttachment(kMe, mine, "x.svg", "image/svg+xml", "<svg@x>", "<svg><script/></svg>");
  // The explicit length of 21 keeps the NUL and the ".txt" after it; without it the string would
  // end at the NUL. A raw line break in the name would start a new header line, so each of the
  // three characters has to become a space.
  int64_t crlf = *mail::InsertAttachment(kMe, mine, std::string("a\r\nSet-Cookie: x\0.txt", 21), "", "", "T1");
  int64_t unnamed = *mail::InsertAttachment(kMe, mine, "", "text/plain", "", "T2");
  // Inserts a row with NULL content, so the bytes must come from the storage path. An empty path
  // makes a row with no source at all.
  auto raw = [&](const std::string& path) {
    auto r = pool().exec(
        "INSERT INTO attachments (message_id, filename, content_type, content_id, size, storage_path, content, email) "
        "VALUES (?, ?, 'application/x-disk', '', 4, ?, NULL, ?)",
        {mine, "disk-" + path, path, kMe});
    EXPECT_TRUE(r) << r.error().message();
    return r ? r->last_insert_id : 0;
  };
  test::TempDir home;
  // The handler looks for files below HOME, so the test builds the same directories in a temporary
  // home.
  std::filesystem::create_directories(home.path() / "dev" / "mailquill" / "attachments");
  ASSERT_TRUE(files::write_private(home.path() / "dev" / "mailquill" / "attachments" / "on-disk.bin", "DISK"));
  const char* old_home = std::getenv("HOME");
  // Copied before setenv, which may invalidate the pointer that getenv returned.
  std::string saved = old_home ? old_home : "";
  setenv("HOME", home.path().c_str(), 1);
  int64_t disk = raw("on-disk.bin");
  int64_t gone = raw("missing.bin");
  int64_t nothing = raw("");
  ASSERT_TRUE(pool().exec("INSERT INTO delegations (delegator_email, delegate_email, permissions) VALUES (?, ?, ?)",
                          {kMe, kOther, R"(["read"])"}));
  // This user gets no delegation row, unlike the other account just above, so access by row and
  // access by request context can be tested apart.
  ASSERT_TRUE(add_user("third@example.test"));

  auto S = [](int64_t id) { return std::to_string(id); };
  struct Case {
    const char* name;
    std::string path;
    std::string session;
    std::vector<std::string> ctx;  // delegation context of the request (acting for kMe)
    int status;
    std::string body, type, disposition, cache;
  };
  const std::string none = "";
  // Parts with a content id get a cache header. The png among them is shown inline, while the svg
  // is still sent as a download because it can carry script. Missing rights and a missing row give
  // the same 404 text. A file that is gone and a row without any source have their own texts.
  const Case cases[] = {
      {"owner, file", "/api/attachments/" + S(file), kMe, {}, 200, "%PDF", "application/pdf",
       "attachment; filename=\"report.pdf\"", none},
      {"extra segments", "/api/attachments/" + S(file) + "/report.pdf", kMe, {}, 200, "%PDF", "application/pdf",
       "attachment; filename=\"report.pdf\"", none},
      {"inline image", "/api/attachments/" + S(logo), kMe, {}, 200, "PNG!", "image/png", none,
       "private, max-age=86400"},
      {"inline svg never inline", "/api/attachments/" + S(svg), kMe, {}, 200, "<svg><script/></svg>", "image/svg+xml",
       "attachment; filename=\"x.svg\"", "private, max-age=86400"},
      {"line breaks and NUL in the name", "/api/attachments/" + S(crlf), kMe, {}, 200, "T1",
       "application/octet-stream", "attachment; filename=\"a  Set-Cookie: x .txt\"", none},
      {"empty name", "/api/attachments/" + S(unnamed), kMe, {}, 200, "T2", "text/plain",
       "attachment; filename=\"attachment\"", none},
      // third@ holds no stored delegation: only the request's context lets it in.
      {"delegate by context", "/api/attachments/" + S(file), "third@example.test", {"read"}, 200, "%PDF",
       "application/pdf", "attachment; filename=\"report.pdf\"", none},
      {"context without read", "/api/attachments/" + S(file), "third@example.test", {"edit"}, 404,
       "Attachment not found\n", "text/plain; charset=utf-8", none, none},
      {"delegate by row only", "/api/attachments/" + S(file), kOther, {}, 200, "%PDF", "application/pdf",
       "attachment; filename=\"report.pdf\"", none},
      {"stranger", "/api/attachments/" + S(file), "third@example.test", {}, 404, "Attachment not found\n",
       "text/plain; charset=utf-8", none, none},
      {"no such row", "/api/attachments/999999", kMe, {}, 404, "Attachment not found\n", "text/plain; charset=utf-8",
       none, none},
      {"file on disk", "/api/attachments/" + S(disk), kMe, {}, 200, "DISK", "application/x-disk",
       "attachment; filename=\"disk-on-disk.bin\"", none},
      {"missing file", "/api/attachments/" + S(gone), kMe, {}, 404, "Attachment file not found\n",
       "text/plain; charset=utf-8", none, none},
      {"no bytes, no path", "/api/attachments/" + S(nothing), kMe, {}, 404, "Attachment content not available\n",
       "text/plain; charset=utf-8", none, none},
      {"bad id", "/api/attachments/x1", kMe, {}, 400, "Invalid attachment ID\n", "text/plain; charset=utf-8", none,
       none},
      {"no id", "/api/attachments/", kMe, {}, 400, "Bad request\n", "text/plain; charset=utf-8", none, none},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Call call{c.path};
    // With a context the request acts for the mailbox owner. Without one it runs under the user's
    // own account, and only the ownership or a stored delegation can let it in.
    call.email = c.ctx.empty() ? c.session : kMe;
    call.session = c.session;
    call.delegated = c.ctx;
    auto res = run(&MailboxHandler::ServeAttachment, call);
    EXPECT_EQ(res.status(), c.status);
    EXPECT_EQ(res.body(), c.body);
    EXPECT_EQ(res.header("Content-Type"), c.type);
    EXPECT_EQ(res.header("Content-Disposition"), c.disposition);
    EXPECT_EQ(res.header("Cache-Control"), c.cache);
    // Checked for each case, so the error answers must carry the policy too.
    EXPECT_EQ(res.header("Content-Security-Policy"), "sandbox");
    EXPECT_FALSE(res.file_body().has_value());  // whole bodies, no ranges
  }
  // The environment outlives the test, so HOME is put back, or removed again if it was not set
  // before.
  if (old_home) {
    setenv("HOME", saved.c_str(), 1);
  } else {
    unsetenv("HOME");
  }
}

// The tests are parameterised by database engine; with this single value each one runs once, on
// SQLite.
INSTANTIATE_TEST_SUITE_P(SQLite, MailboxHttp, ::testing::Values(test::Engine::SQLite), test::EngineName);

}  // namespace
}  // namespace mq::mailweb
