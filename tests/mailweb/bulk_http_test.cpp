// The bulk message actions and the mailbox operations over real HTTP on
// both engines: what each route changes, the job it queues and the event it
// publishes, the refusals in their checking order, other accounts' ids, a
// "read" delegate's reach, the saved searches, and a select-all far beyond
// one statement's placeholder limit.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "account_app.h"
#include "accounts/labels.h"

namespace mq::mailweb {
namespace {

using testing::AccountApp;
using Ids = std::vector<int64_t>;

// Sends requests to the running application and compares the reply, the stored rows, the queued
// jobs and the published events with exact text. The array built here goes into request bodies and
// also into the expected job and event text, so its order and lack of spaces matter: 4 and 5 give
// [4,5], and no ids give []. A request is judged by state(), which reads the database afresh, and
// by jobs() and events->take(), which hand out what is new and forget it. A test must therefore
// read those two once per step, and drain earlier events before the request it wants to judge.
std::string id_list(const Ids& ids) {
  std::string s = "[";
  for (size_t i = 0; i < ids.size(); ++i) s += (i ? "," : "") + std::to_string(ids[i]);
  return s + "]";
}

// Adds to the two-account fixture the means to turn database rows and events into short strings,
// so that a whole outcome can be compared with one literal. Both accounts start without messages,
// and the job bookmarks start empty for each test because the fixture is built anew.
class BulkHttp : public AccountApp {
 protected:
  // "op ids bool" of every job queued for the account since the last call,
  // oldest first. The app's job worker runs beside the test and updates these
  // rows, so they are told apart by id rather than deleted (a delete can lose
  // a lock race with the worker's claim).
  std::vector<std::string> jobs(const std::string& owner) {
    std::vector<std::string> out;
    // A reference into the map, so the update in the loop below is kept for the next call. An
    // account asked for the first time gets 0, which makes its first call return every job since
    // the test began.
    int64_t& seen = seen_jobs_[owner];
    auto rows = pool().query(
        "SELECT id, op, message_ids, bool_val FROM imap_outbox WHERE email = ? AND id > ? ORDER BY id", {owner, seen});
    EXPECT_TRUE(rows) << rows.error().message();
    // The bookmark stays where it was on a failed query, so no job is skipped by a later call.
    if (!rows) return out;
    for (const auto& r : rows->rows) {
      seen = std::max(seen, r.int64(0));
      // The status is left out on purpose, as the worker may have moved the row on by now. A job
      // that sets no boolean shows up as false, for example "move_to_trash [7] false".
      out.push_back(r.text(1) + " " + r.text(2) + " " + (r.boolean(3) ? "true" : "false"));
    }
    return out;
  }
  // Highest job id already reported, per account. Reading the jobs of one account does not move
  // the bookmark of the other.
  std::map<std::string, int64_t> seen_jobs_;
  // Slugs of a message's labels, sorted, then "+read" / "+archived".
  std::string state(const std::string& owner, int64_t id) {
    // A message with no labels and no flags set gives the empty string, which is a valid expected
    // state and differs from "+gone".
    std::string s;
    auto rows = pool().query(
        "SELECT l.slug FROM message_labels ml JOIN labels l ON l.id = ml.label_id WHERE ml.email = ? AND ml.message_id = ? "
        "ORDER BY l.slug",
        {owner, id});
    EXPECT_TRUE(rows);
    if (rows) {
      for (const auto& r : rows->rows) s += (s.empty() ? "" : ",") + r.text(0);
    }
    // The flags row stands for the message itself: when it is missing the message counts as
    // deleted. Label rows left behind would still show in front, so a plain "+gone" also proves
    // that the owner's label links went with it.
    auto f = pool().query_row("SELECT is_read, is_archived FROM message_flags WHERE message_id = ?", {id});
    if (!f) return s + "+gone";
    if (f->boolean(0)) s += "+read";
    if (f->boolean(1)) s += "+archived";
    return s;
  }
  // Builds the text that EventLog records: address, type, then the dumped JSON with its keys in
  // this order. The ids are pasted in as raw JSON, so a caller can pass an array or the word null.
  std::string event(const std::string& action, const std::string& ids, const std::string& owner) {
    return owner + R"( labels_changed {"action":")" + action + R"(","messageIds":)" + ids + R"(,"email":")" + owner +
           "\"}";
  }
  using Events = std::vector<std::string>;
};

// Each case sends two ids of the caller and one of the other account. The foreign id must have no
// effect on the other account's row, yet it is still counted in the answer, listed in the job and
// named in the event.
TEST_P(BulkHttp, EachBulkRouteChangesOnlyTheOwnersRowsQueuesItsJobAndPublishes) {
  const int64_t inbox = label_id(me, "inbox");
  const int64_t work = accounts::CreateLabelForUser(me, "Work", "#111111", std::nullopt).value_or(0);
  ASSERT_NE(work, 0);
  // One foreign message serves all cases. Its state is taken once and compared after each request,
  // so a change by any route would be noticed.
  const int64_t theirs = add_message(boss, {label_id(boss, "inbox")});
  const std::string boss_before = state(boss, theirs);

  // A job with a boolean is written as "set_seen true" here; the ids are put in between later. An
  // empty job means that the route changes labels in the database and queues nothing for the mail
  // server.
  struct Case {
    std::string route, body_extra;
    std::string answer;  // with n = 3
    std::string job;     // "" when none
    std::string action;
    std::string after;  // state of each of my messages afterwards
  } cases[] = {
      {"archive", "", R"({"archived":3,"success":true})", "move_to_archive", "archive", "+archived"},
      {"delete", "", R"({"deleted":3,"success":true})", "move_to_trash", "delete", "trash"},
      {"read", "", R"({"success":true,"updated":3})", "set_seen true", "mark_read", "inbox+read"},
      {"read", R"(,"is_read":null)", R"({"success":true,"updated":3})", "set_seen true", "mark_read", "inbox+read"},
      {"read", R"(,"is_read":false)", R"({"success":true,"updated":3})", "set_seen false", "mark_read", "inbox"},
      {"add-label", R"(,"label_id":)" + std::to_string(work), R"({"success":true,"updated":3})", "", "label_add",
       "inbox,work"},
      {"remove-label", R"(,"label_id":)" + std::to_string(inbox), R"({"success":true,"updated":3})", "",
       "label_remove", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.route + c.body_extra);
    // The messages start with the opposite of the wanted read flag: the is_read false case gets
    // read messages, the others unread ones. Otherwise marking them unread would pass without any
    // change having been made.
    Ids ids = {add_message(me, {inbox}, /*read=*/c.body_extra.find("false") != std::string::npos),
               add_message(me, {inbox}, c.body_extra.find("false") != std::string::npos), theirs};
    // Drops what earlier cases and the setup recorded, so that the final comparison can demand
    // exactly one event.
    events->take();
    auto r = post(tme, "/api/messages/bulk/" + c.route, R"({"message_ids":)" + id_list(ids) + c.body_extra + "}");
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    EXPECT_EQ(r.body, c.answer + "\n");
    EXPECT_EQ(state(me, ids[0]), c.after);
    EXPECT_EQ(state(me, ids[1]), c.after);
    EXPECT_EQ(state(boss, theirs), boss_before);
    // Puts the ids where jobs() prints them. With ids 4, 5 and 6, "set_seen true" becomes
    // "set_seen [4,5,6] true", and "move_to_archive", which has no boolean, becomes
    // "move_to_archive [4,5,6] false".
    const std::string job = c.job.empty() ? ""
                            : c.job.find(' ') != std::string::npos
                                ? c.job.substr(0, c.job.find(' ')) + " " + id_list(ids) + c.job.substr(c.job.find(' '))
                                : c.job + " " + id_list(ids) + " false";
    EXPECT_EQ(jobs(me), job.empty() ? std::vector<std::string>{} : std::vector<std::string>{job});
    EXPECT_EQ(events->take(), Events{event(c.action, id_list(ids), me)});
  }
  // This is the first call for the other account, so it covers all the cases above at once.
  EXPECT_TRUE(jobs(boss).empty());
}

// Shows which complaint wins when a body has several faults: malformed or wrongly typed fields
// come first, then missing ids, then a missing label. The message exists so that a refusal with a
// side effect would be seen at the end.
TEST_P(BulkHttp, RefusalsComeInTheirCheckingOrderAndChangeNothing) {
  const int64_t id = add_message(me, {label_id(me, "inbox")});
  const std::string routes[] = {"archive", "delete", "read", "add-label", "remove-label"};
  for (const auto& route : routes) {
    // Two of the five routes need a label_id, and for them a body with valid ids but no label, or
    // label 0, is still refused.
    const bool label = route.find("label") != std::string::npos;
    struct Case {
      std::string body, error;
    } cases[] = {
        {"", "Invalid request"},
        {"[1]", "Invalid request"},
        {R"({"message_ids":"1"})", "Invalid request"},
        {R"({"message_ids":[1.5]})", "Invalid request"},
        {R"({"message_ids":[1],"is_read":"yes"})", "Invalid request"},
        {R"({"message_ids":[1],"label_id":"2"})", "Invalid request"},
        {"{}", "No message IDs provided"},
        {R"({"message_ids":[]})", "No message IDs provided"},
        {R"({"message_ids":null,"label_id":0})", "No message IDs provided"},
        {R"({"message_ids":[)" + std::to_string(id) + "]}", label ? "label_id is required" : ""},
        {R"({"message_ids":[)" + std::to_string(id) + R"(],"label_id":0})", label ? "label_id is required" : ""},
    };
    for (const auto& c : cases) {
      // For the other three routes such a body is a valid request. It would change the message and
      // break the checks at the end, so it is not sent.
      if (c.error.empty()) continue;
      SCOPED_TRACE(route + " " + c.body);
      auto r = post(tme, "/api/messages/bulk/" + route, c.body);
      EXPECT_EQ(r.status, 400);
      // The error body looks like JSON but is served as plain text, unlike the successful answers.
      EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8");
      EXPECT_EQ(r.body, err(c.error));
    }
    auto g = get(tme, "/api/messages/bulk/" + route);
    EXPECT_EQ(g.status, 405);
    EXPECT_EQ(g.header("Allow"), "POST");
    EXPECT_EQ(g.body, err("Method not allowed"));
  }
  // The single delete gets a well-formed id, so the wrong method is the one reason left for
  // refusing it.
  for (const char* route : {"/api/mailbox/mark-all-read", "/api/mailbox/empty-trash", "/api/mailbox/spam-to-trash",
                            "/api/messages/delete-imap?id=1", "/api/testing/purge-e2e-seeds"}) {
    SCOPED_TRACE(route);
    auto g = get(tme, route);
    EXPECT_EQ(g.status, 405);
    EXPECT_EQ(g.header("Allow"), "POST");
    EXPECT_EQ(g.body, err("Method not allowed"));
  }
  // This route takes two methods, so its Allow header lists both, in this order.
  for (const char* method : {"GET", "PUT"}) {
    auto g = as(tme, method, "/api/saved-searches/delete?id=1");
    EXPECT_EQ(g.status, 405);
    EXPECT_EQ(g.header("Allow"), "DELETE, POST");
  }
  // Checked once after all refusals; a single one that got through to the data, the queue or the
  // event stream would show here.
  EXPECT_EQ(state(me, id), "inbox");
  EXPECT_TRUE(jobs(me).empty());
  EXPECT_TRUE(events->take().empty());
}

// Marking a whole label works by label instead of by ids, so the event carries the label name
// where the bulk routes list messageIds.
TEST_P(BulkHttp, MarkAllReadStaysInTheDatabaseAndNamesTheLabel) {
  const int64_t spam = label_id(me, "spam");
  const int64_t inbox = label_id(me, "inbox");
  // These start as read because the first request marks unread. The other account's spam starts
  // read too, so an update that forgot the owner would be visible.
  const Ids s = {add_message(me, {spam}, true), add_message(me, {spam}, true)};
  const int64_t in = add_message(me, {inbox}, false);
  const int64_t other = add_message(boss, {label_id(boss, "spam")}, true);
  events->take();

  auto r = post(tme, "/api/mailbox/mark-all-read?label=spam&read=false");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, "{\"success\":true}\n");
  EXPECT_EQ(state(me, s[0]), "spam");
  EXPECT_EQ(state(me, s[1]), "spam");
  EXPECT_EQ(state(boss, other), "spam+read");
  // The action is called mark_read even though this request marked the messages unread.
  EXPECT_EQ(events->take(),
            Events{me + R"( labels_changed {"action":"mark_read","label":"spam","email":")" + me + "\"}"});

  // No label: the inbox; any read value but "false" marks read.
  ASSERT_EQ(post(tme, "/api/mailbox/mark-all-read?read=no").status, 200);
  EXPECT_EQ(state(me, in), "inbox+read");
  EXPECT_EQ(events->take(),
            Events{me + R"( labels_changed {"action":"mark_read","label":"inbox","email":")" + me + "\"}"});
  // Covers both requests above, since jobs() has not been called before in this test.
  EXPECT_TRUE(jobs(me).empty());

  // An unknown label is an error here and publishes nothing, whereas all-ids answers an unknown
  // label with an empty result.
  auto missing = post(tme, "/api/mailbox/mark-all-read?label=x");
  EXPECT_EQ(missing.status, 500);
  EXPECT_EQ(missing.body, err("Failed: label not found: x"));
  EXPECT_TRUE(events->take().empty());
}

TEST_P(BulkHttp, EmptyTrashAndSpamToTrash) {
  const int64_t trash = label_id(me, "trash");
  const int64_t spam = label_id(me, "spam");
  const int64_t inbox = label_id(me, "inbox");
  // An empty trash: nothing deleted, the job still queued, null ids.
  auto empty = post(tme, "/api/mailbox/empty-trash");
  ASSERT_EQ(empty.status, 200) << empty.body;
  EXPECT_EQ(empty.body, "{\"deleted\":0,\"success\":true}\n");
  EXPECT_EQ(jobs(me), std::vector<std::string>{"empty_trash null false"});
  EXPECT_EQ(events->take(), Events{event("delete", "null", me)});

  // A label under the trash. The second message below carries this label and not trash itself, so
  // a count of 2 proves that emptying reaches sub-folders as well.
  const int64_t sub = accounts::CreateLabelForUser(me, "Trash/Old", "#111111", trash).value_or(0);
  ASSERT_NE(sub, 0);
  const Ids gone = {add_message(me, {trash}), add_message(me, {sub})};
  const int64_t kept = add_message(me, {inbox});
  const int64_t boss_trash = add_message(boss, {label_id(boss, "trash")});
  // Creating the label and messages is setup; whatever it published must not count towards the
  // single event expected below.
  events->take();
  auto r = post(tme, "/api/mailbox/empty-trash");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, "{\"deleted\":2,\"success\":true}\n");
  EXPECT_EQ(state(me, gone[0]), "+gone");
  EXPECT_EQ(state(me, gone[1]), "+gone");
  EXPECT_EQ(state(me, kept), "inbox");
  EXPECT_EQ(state(boss, boss_trash), "trash");
  // The job is the same as for an empty trash: it names no messages, although two were deleted
  // from the database.
  EXPECT_EQ(jobs(me), std::vector<std::string>{"empty_trash null false"});
  auto seen = events->take();
  ASSERT_EQ(seen.size(), 1u);
  // The order of the deleted ids is not fixed, so both arrangements of the two are accepted.
  EXPECT_TRUE(seen[0] == event("delete", id_list(gone), me) ||
              seen[0] == event("delete", id_list({gone[1], gone[0]}), me))
      << seen[0];

  // Spam to trash.
  const Ids junk = {add_message(me, {spam, inbox}), add_message(me, {spam})};
  events->take();
  auto moved = post(tme, "/api/mailbox/spam-to-trash");
  ASSERT_EQ(moved.status, 200) << moved.body;
  EXPECT_EQ(moved.body, "{\"moved\":2,\"success\":true}\n");
  // Moving drops the inbox label but keeps spam beside trash, so a message that was in both spam
  // and inbox ends like one that was in spam alone.
  EXPECT_EQ(state(me, junk[0]), "spam,trash");
  EXPECT_EQ(state(me, junk[1]), "spam,trash");
  auto queued = jobs(me);
  ASSERT_EQ(queued.size(), 1u);
  // Just the start is compared, because the order of the moved ids is left open.
  EXPECT_TRUE(queued[0].starts_with("move_to_trash [")) << queued[0];
  EXPECT_EQ(events->take().size(), 1u);

  // Without a spam label: nothing queued, nothing published.
  ASSERT_TRUE(pool().exec("DELETE FROM message_labels WHERE label_id = ?", {spam}));
  // The label goes after its message links, so no link is left pointing at a missing label.
  ASSERT_TRUE(pool().exec("DELETE FROM labels WHERE id = ?", {spam}));
  auto none = post(tme, "/api/mailbox/spam-to-trash");
  ASSERT_EQ(none.status, 200);
  EXPECT_EQ(none.body, "{\"moved\":0,\"success\":true}\n");
  EXPECT_TRUE(jobs(me).empty());
  EXPECT_TRUE(events->take().empty());
}

TEST_P(BulkHttp, DeleteOneAllIdsAndSeedCount) {
  const int64_t inbox = label_id(me, "inbox");
  const int64_t id = add_message(me, {inbox});
  const int64_t other = add_message(me, {inbox});
  events->take();
  // A missing, empty, non-numeric or fractional id gets the same answer. None of these requests
  // may queue a job, which the exact job list further down confirms.
  for (const char* bad : {"", "?id=", "?id=x", "?id=1.5"}) {
    SCOPED_TRACE(bad);
    auto r = post(tme, std::string("/api/messages/delete-imap") + bad);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, err("Invalid ID"));
  }
  auto r = post(tme, "/api/messages/delete-imap?id=" + std::to_string(id));
  ASSERT_EQ(r.status, 200) << r.body;
  // Success has an empty body here, unlike the JSON answers of the bulk routes.
  EXPECT_EQ(r.body, "");
  EXPECT_EQ(state(me, id), "trash");
  EXPECT_EQ(jobs(me), std::vector<std::string>{"move_to_trash [" + std::to_string(id) + "] false"});
  EXPECT_EQ(events->take(), Events{event("delete", "[" + std::to_string(id) + "]", me)});

  // Without a label parameter the message just moved to the trash is left out, so one of the two
  // remains.
  auto all = get(tme, "/api/messages/all-ids");
  ASSERT_EQ(all.status, 200);
  EXPECT_EQ(all.body, R"({"ids":[)" + std::to_string(other) + R"(],"total":1})" + "\n");
  auto none = get(tme, "/api/messages/all-ids?label=nothing-here");
  EXPECT_EQ(none.body, "{\"ids\":null,\"total\":0}\n");

  auto seeds = get(tme, "/api/testing/e2e-seed-count");
  ASSERT_EQ(seeds.status, 200);
  EXPECT_EQ(seeds.body, "{\"count\":0}\n");
  auto purge = post(tme, "/api/testing/purge-e2e-seeds");
  ASSERT_EQ(purge.status, 200);
  EXPECT_EQ(purge.body, "{\"purged\":0,\"success\":true}\n");
  // A purge that finds nothing queues no job, while emptying an empty trash does queue one.
  EXPECT_TRUE(jobs(me).empty());
}

TEST_P(BulkHttp, SavedSearchesInCreationOrderAndOnlyTheOwnersDeleted) {
  auto none = get(tme, "/api/saved-searches");
  ASSERT_EQ(none.status, 200);
  EXPECT_EQ(none.body, "null\n");
  Ids made;
  // Zeta comes first so that creation order and alphabetical order differ. The repeated name shows
  // that duplicates are accepted and get ids of their own.
  for (const char* name : {"Zeta", "Alpha", "Alpha"}) {
    auto r = post(tme, "/api/saved-searches/create", std::string(R"({"name":")") + name + R"(","query":"from:x <b>"})");
    ASSERT_EQ(r.status, 201) << r.body;
    auto v = json::parse_first(r.body);
    made.push_back(v->at("id").get<int64_t>());
    // Angle brackets come back as unicode escapes in the raw text, so the comparison is made on
    // the text and not on parsed JSON.
    EXPECT_EQ(r.body, R"({"id":)" + std::to_string(made.back()) + R"(,"name":")" + name +
                          R"(","query":"from:x \u003cb\u003e"})" + "\n");
  }
  auto list = get(tme, "/api/saved-searches");
  ASSERT_EQ(list.status, 200);
  // Cuts out the first element up to its closing brace, which works because no value contains one.
  // The list adds the owner's address, which the answer to a create lacks.
  EXPECT_EQ(list.body.substr(0, list.body.find('}') + 1),
            R"([{"id":)" + std::to_string(made[0]) + R"(,"email":")" + me + R"(","name":"Zeta","query":"from:x \u003cb\u003e"})");
  EXPECT_EQ(json::parse_first(list.body)->size(), 3u);

  struct Case {
    std::string body;
    int status;
    std::string error;
  } cases[] = {{"", 400, "Invalid request"},
               {R"({"name":1,"query":"q"})", 400, "Invalid request"},
               {R"({"name":"only"})", 400, "Name and query required"},
               {R"({"query":"q"})", 400, "Name and query required"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto r = post(tme, "/api/saved-searches/create", c.body);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, err(c.error));
  }

  // Another account's id deletes nothing; DELETE and POST both delete.
  EXPECT_EQ(post(tboss, "/api/saved-searches/delete?id=" + std::to_string(made[0])).body, "{\"success\":true}\n");
  // The other account was told success, so the count is what proves that nothing was removed.
  EXPECT_EQ(json::parse_first(get(tme, "/api/saved-searches").body)->size(), 3u);
  EXPECT_EQ(as(tme, "DELETE", "/api/saved-searches/delete?id=" + std::to_string(made[0])).status, 200);
  EXPECT_EQ(post(tme, "/api/saved-searches/delete?id=" + std::to_string(made[2])).status, 200);
  auto left = json::parse_first(get(tme, "/api/saved-searches").body);
  ASSERT_EQ(left->size(), 1u);
  // The survivor shares its name with one of the deleted searches, so deletion must go by id and
  // not by name.
  EXPECT_EQ((*left)[0].at("id").get<int64_t>(), made[1]);
  EXPECT_EQ(post(tme, "/api/saved-searches/delete?id=x").body, err("Invalid id"));
}

TEST_P(BulkHttp, AReadDelegateIsRefusedEveryChangeButReads) {
  // The other account is the delegator and the caller the delegate; the email parameter below
  // selects whose mailbox a request is for.
  grant(boss, me, R"(["read"])");
  const int64_t id = add_message(boss, {label_id(boss, "inbox")});
  const std::string q = "?email=" + boss;
  // One body fits all the bulk routes, and its ids are real, so missing permission is what stops
  // the request rather than a bad body.
  const std::string body = R"({"message_ids":[)" + std::to_string(id) + R"(],"label_id":1})";
  for (std::string route :
       {"/api/messages/bulk/archive", "/api/messages/bulk/delete", "/api/messages/bulk/read",
        "/api/messages/bulk/add-label", "/api/messages/bulk/remove-label", "/api/mailbox/mark-all-read",
        "/api/mailbox/empty-trash", "/api/mailbox/spam-to-trash", "/api/messages/delete-imap",
        "/api/testing/purge-e2e-seeds"}) {
    SCOPED_TRACE(route);
    // The single delete takes its id from the query string and needs it added; the other routes
    // ignore that need and read the body or nothing.
    auto r = post(tme, route + q + (route.ends_with("imap") ? "&id=" + std::to_string(id) : ""), body);
    EXPECT_EQ(r.status, 403) << r.body;
    EXPECT_NE(r.body.find("delegation does not grant permission: edit"), std::string::npos) << r.body;
  }
  // A refused delegate never reaches a body error.
  EXPECT_EQ(post(tme, "/api/messages/bulk/archive" + q, "not json").status, 403);
  EXPECT_EQ(state(boss, id), "inbox");
  EXPECT_TRUE(jobs(boss).empty());
  EXPECT_TRUE(events->take().empty());

  auto all = get(tme, "/api/messages/all-ids" + q);
  EXPECT_EQ(all.body, R"({"ids":[)" + std::to_string(id) + R"(],"total":1})" + "\n");
  EXPECT_EQ(get(tme, "/api/testing/e2e-seed-count" + q).body, "{\"count\":0}\n");
  // Creating a saved search does not need the edit permission. It is stored for the mailbox owner,
  // as the address in the list shows.
  auto made = post(tme, "/api/saved-searches/create" + q, R"({"name":"n","query":"q"})");
  EXPECT_EQ(made.status, 201);
  auto list = json::parse_first(get(tme, "/api/saved-searches" + q).body);
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].at("email"), boss);
}

// A select-all far beyond one statement's placeholders (MariaDB refuses
// more than 65,535): ids of messages that do not exist fill it, a few real
// ones sit in different slices.
TEST_P(BulkHttp, ASelectAllOf70000IdsGoesThroughEveryBulkRoute) {
  const int64_t inbox = label_id(me, "inbox");
  const int64_t work = accounts::CreateLabelForUser(me, "Work", "#111111", std::nullopt).value_or(0);
  const Ids real = {add_message(me, {inbox}), add_message(me, {inbox}), add_message(me, {inbox})};
  Ids ids;
  ids.reserve(70000);
  // Far above the ids a fresh test database hands out, so the filler cannot hit a real message.
  const int64_t base = 10'000'000;
  for (int64_t i = 0; i < 70000; ++i) ids.push_back(base + i);
  // The real ids sit at the beginning, in the middle and at the very end, so a slice that is
  // dropped or cut short leaves one of them unchanged.
  ids[5] = real[0];
  ids[35000] = real[1];
  ids[69999] = real[2];
  const std::string list = id_list(ids);
  // The steps build on each other: each expected state includes what the earlier ones did, so
  // their order matters. Read stays set throughout, the label is added and taken away again, and
  // archiving after the delete keeps the trash label.
  struct Step {
    std::string route, extra, after;
  } steps[] = {
      {"read", "", "inbox+read"},
      {"add-label", R"(,"label_id":)" + std::to_string(work), "inbox,work+read"},
      {"remove-label", R"(,"label_id":)" + std::to_string(work), "inbox+read"},
      {"delete", "", "trash+read"},
      {"archive", "", "trash+read+archived"},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.route);
    auto r = post(tme, "/api/messages/bulk/" + s.route, R"({"message_ids":)" + list + s.extra + "}");
    // Prints just the start of the body, as an error answer might be very long with this many ids.
    ASSERT_EQ(r.status, 200) << r.body.substr(0, 300);
    // The count is the number of ids sent, not the three messages that really changed.
    EXPECT_NE(r.body.find(":70000"), std::string::npos) << r.body;
    for (int64_t id : real) EXPECT_EQ(state(me, id), s.after);
  }
}

// Binds the parameterised cases above to the database engines; GoogleTest runs a TEST_P body only
// through such an instantiation.
MQ_DB_ENGINES(BulkHttp);

}  // namespace
}  // namespace mq::mailweb
