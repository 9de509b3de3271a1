// The label endpoints over real HTTP on both engines: creation with free
// slugs and parents, updates and deletions that touch only the account's
// own user labels, the error texts, the POST-only routes, a "read"
// delegate's reach, the sidebar fragment and the inbox totals.
#include <gtest/gtest.h>

#include "account_app.h"
#include "accounts/labels.h"

namespace mq::mailweb {
namespace {

using testing::AccountApp;

// Sends label requests as a signed-in user and checks each one from three sides: the answer, the
// stored row as row() renders it, and the events published since the last events->take(). create()
// is the short way to a label when the creation itself is not under test. Because the event list
// is compared exactly, a test has to drain it after its preparations, or the leftovers fail the
// next comparison.
class LabelsHttp : public AccountApp {
 protected:
  // "name|slug|color|parent" of a stored label ("<none>" when missing).
  std::string row(int64_t id) {
    // A null parent_id reads "-", so a parent wrongly stored as 0 would show as "0" and fail the
    // comparison.
    auto r = pool().query_row("SELECT name, slug, color, parent_id FROM labels WHERE id = ?", {id});
    if (!r) return "<none>";
    return r->text(0) + "|" + r->text(1) + "|" + r->text(2) + "|" + ((*r)[3].is_null() ? "-" : r->text(3));
  }
  // A failed creation is reported together with its body, then the test goes on with id 0 instead
  // of throwing on the absent key.
  int64_t create(const std::string& body) {
    auto r = post(tme, "/api/labels/create", body);
    EXPECT_EQ(r.status, 200) << body << ": " << r.body;
    auto v = json::parse_first(r.body);
    return v && v->contains("id") ? v->at("id").get<int64_t>() : 0;
  }
};

TEST_P(LabelsHttp, CreateGivesFreeSlugsAndParentsOnlyAboveZero) {
  auto first = post(tme, "/api/labels/create", R"({"name":"Work","color":"#112233"})");
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(first.header("Content-Type"), "application/json");
  // The id is not known beforehand, so it is read from the answer and put into the expected text;
  // the exact comparison still fixes the key order and the final newline.
  const int64_t work = json::parse_first(first.body)->at("id").get<int64_t>();
  EXPECT_EQ(first.body, R"({"id":)" + std::to_string(work) + R"(,"success":true})" + "\n");
  EXPECT_EQ(events->take(), std::vector<std::string>{
                                me + R"( labels_changed {"action":"label_create","label":"Work","email":")" + me + "\"}"});

  // The same name again: a second label, the slug made free, the event
  // naming what was asked for.
  const int64_t again = create(R"({"name":"Work"})");
  EXPECT_NE(again, work);
  // "work" is taken by the first label, so the second gets "work-1"; with no color sent, the
  // default #6b7280 is stored.
  EXPECT_EQ(row(again), "Work|work-1|#6b7280|-");
  EXPECT_EQ(events->take(), std::vector<std::string>{
                                me + R"( labels_changed {"action":"label_create","label":"Work","email":")" + me + "\"}"});

  // The parent is pasted into the body unquoted, so "null" arrives as a JSON null and "-1" as a
  // number. Only a positive id is stored as a parent; the other three leave the column null.
  struct Case {
    std::string parent;
    std::string stored_parent;
  } cases[] = {{"0", "-"}, {"-1", "-"}, {"null", "-"}, {std::to_string(work), std::to_string(work)}};
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.parent);
    // A fresh name per round keeps the slug free of a numeric suffix for duplicates: round 1 gives
    // "Child 1" and "child-1". The empty color has to end as the default too.
    const std::string name = "Child " + std::to_string(++i);
    const int64_t id = create(R"({"name":")" + name + R"(","color":"","parent_id":)" + c.parent + "}");
    EXPECT_EQ(row(id), name + "|child-" + std::to_string(i) + "|#6b7280|" + c.stored_parent);
  }
}

TEST_P(LabelsHttp, UpdateMovesToTheTopWithoutParentAndLeavesOthersLabelsAlone) {
  const int64_t parent = create(R"({"name":"Projects"})");
  const int64_t child = create(R"({"name":"Projects/Alpha","parent_id":)" + std::to_string(parent) + "}");
  // The slash is dropped from the slug rather than replaced: "Projects/Alpha" becomes
  // "projectsalpha".
  ASSERT_EQ(row(child), "Projects/Alpha|projectsalpha|#6b7280|" + std::to_string(parent));
  // Drops the two creation events, so that the exact comparison after the update sees that one
  // event alone.
  events->take();

  // Renamed and recoloured; the slug stays; no parent_id: top level.
  auto up = post(tme, "/api/labels/update", R"({"id":)" + std::to_string(child) + R"(,"name":"Alpha","color":"#abcdef"})");
  ASSERT_EQ(up.status, 200) << up.body;
  EXPECT_EQ(up.body, "{\"success\":true}\n");
  EXPECT_EQ(row(child), "Alpha|projectsalpha|#abcdef|-");
  EXPECT_EQ(events->take(), std::vector<std::string>{me + R"( labels_changed {"action":"label_update","labelId":)" +
                                                     std::to_string(child) + R"(,"email":")" + me + "\"}"});
  // Back below the parent, colour defaulted.
  ASSERT_EQ(post(tme, "/api/labels/update",
                 R"({"id":)" + std::to_string(child) + R"(,"name":"Alpha","parent_id":)" + std::to_string(parent) + "}")
                .status,
            200);
  // An update replaces the whole label instead of merging: the color left out here resets the
  // #abcdef of the previous step to #6b7280.
  EXPECT_EQ(row(child), "Alpha|projectsalpha|#6b7280|" + std::to_string(parent));
  events->take();

  // A system label and another account's label: success and the event, no change.
  const int64_t inbox = label_id(me, "inbox");
  const int64_t theirs = label_id(boss, "trash");
  // Made through the accounts call, not the endpoint; the first round below expects exactly one
  // event, so this must not add one.
  ASSERT_TRUE(accounts::CreateLabelForUser(boss, "Boss Only", "#000000", std::nullopt));
  const int64_t boss_label = label_id(boss, "boss-only");
  for (int64_t id : {inbox, theirs, boss_label}) {
    SCOPED_TRACE(id);
    // The answer is a success either way, so only comparing the row before and after shows that
    // nothing was written.
    const std::string before = row(id);
    auto r = post(tme, "/api/labels/update", R"({"id":)" + std::to_string(id) + R"(,"name":"Hijacked"})");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(row(id), before);
    EXPECT_EQ(events->take().size(), 1u);
    auto d = post(tme, "/api/labels/delete?id=" + std::to_string(id));
    EXPECT_EQ(d.status, 200);
    EXPECT_EQ(row(id), before);
    EXPECT_EQ(events->take(), std::vector<std::string>{me + R"( labels_changed {"action":"label_delete","labelId":)" +
                                                       std::to_string(id) + R"(,"email":")" + me + "\"}"});
  }
}

TEST_P(LabelsHttp, DeleteTakesTheQueryElseTheBody) {
  const int64_t a = create(R"({"name":"A"})");
  const int64_t b = create(R"({"name":"B"})");
  // The child of the first label is there to show what happens to a subtree; the second label
  // stays apart for the deletion by body.
  const int64_t below = create(R"({"name":"A/Below","parent_id":)" + std::to_string(a) + "}");
  events->take();

  auto by_query = post(tme, "/api/labels/delete?id=" + std::to_string(a));
  ASSERT_EQ(by_query.status, 200) << by_query.body;
  EXPECT_EQ(by_query.body, "{\"success\":true}\n");
  EXPECT_EQ(row(a), "<none>");
  EXPECT_EQ(row(below), "<none>");  // the subtree goes with it

  auto by_body = post(tme, "/api/labels/delete", R"({"id":)" + std::to_string(b) + "}");
  ASSERT_EQ(by_body.status, 200) << by_body.body;
  EXPECT_EQ(row(b), "<none>");
  // Three labels are gone but only two events went out: the child removed along with its parent is
  // not announced on its own.
  EXPECT_EQ(events->take().size(), 2u);

  // Refusals: nothing published.
  for (std::string target : {"/api/labels/delete?id=0", "/api/labels/delete?id=x", "/api/labels/delete?id=1.5",
                             "/api/labels/delete"}) {
    SCOPED_TRACE(target);
    // Sent without a body, so the last target, which has no query either, leaves the handler with
    // no id from any source.
    auto r = post(tme, target);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, err("Invalid label ID"));
    EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8");
  }
  // A quoted "7" is refused like 0 and like text that is not JSON; the id is not converted from a
  // string.
  for (std::string body : {R"({"id":0})", R"({"id":"7"})", "not json"}) {
    SCOPED_TRACE(body);
    EXPECT_EQ(post(tme, "/api/labels/delete", body).body, err("Invalid label ID"));
  }
  EXPECT_TRUE(events->take().empty());
}

TEST_P(LabelsHttp, RefusalsAnswerTheirTextsAndChangeNothing) {
  // A refusal could still have written a row, so the table is counted before and after the whole
  // list of cases.
  const int64_t labels_before = count("labels");
  struct Case {
    std::string target, body;
    int status;
    std::string error;
  } cases[] = {
      {"/api/labels/create", "", 400, "Invalid request"},
      {"/api/labels/create", "[1]", 400, "Invalid request"},
      {"/api/labels/create", R"({"name":7})", 400, "Invalid request"},
      {"/api/labels/create", R"({"name":"x","parent_id":"3"})", 400, "Invalid request"},
      {"/api/labels/create", R"({"name":"x","parent_id":1.5})", 400, "Invalid request"},
      {"/api/labels/create", R"({"name":""})", 400, "Name is required"},
      {"/api/labels/create", "{}", 400, "Name is required"},
      {"/api/labels/update", "nope", 400, "Invalid request"},
      {"/api/labels/update", R"({"id":"1","name":"x"})", 400, "Invalid request"},
      {"/api/labels/update", R"({"id":5,"name":""})", 400, "ID and name are required"},
      {"/api/labels/update", R"({"name":"x"})", 400, "ID and name are required"},
      {"/api/labels/create", R"({"name":")" + std::string(300, 'n') + "\"}", 500, ""},
  };
  // The trace is cut to 40 characters, which keeps the 300-letter name out of the failure output.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target + " " + c.body.substr(0, 40));
    auto r = post(tme, c.target, c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8");
    if (c.status == 400) {
      EXPECT_EQ(r.body, err(c.error));
    } else {
      // The 300-letter name passes the input checks and fails later, hence 500. Only the fixed
      // start of the text is compared; the rest is left open.
      EXPECT_TRUE(r.body.starts_with(R"({"error":"Failed to create label: )")) << r.body;
    }
  }
  EXPECT_EQ(count("labels"), labels_before);
  EXPECT_TRUE(events->take().empty());

  // Only POST reaches the changing routes.
  for (const char* target : {"/api/labels/create", "/api/labels/update", "/api/labels/delete?id=1"}) {
    SCOPED_TRACE(target);
    auto r = get(tme, target);
    EXPECT_EQ(r.status, 405);
    EXPECT_EQ(r.header("Allow"), "POST");
    EXPECT_EQ(r.body, err("Method not allowed"));
  }
}

TEST_P(LabelsHttp, AReadDelegateReadsButCannotChange) {
  grant(boss, me, R"(["read"])");
  ASSERT_TRUE(accounts::CreateLabelForUser(boss, "Board", "#123456", std::nullopt));
  const int64_t board = label_id(boss, "board");
  // The email parameter selects the account to act for, while the session stays that of the
  // delegate.
  const std::string q = "?email=" + boss;
  const int64_t labels_before = count("labels");
  // One body serves the three routes: it carries both a valid id and a name, so a refusal here
  // comes from the missing permission and not from bad input.
  for (const std::string& target : {"/api/labels/create" + q, "/api/labels/update" + q, "/api/labels/delete" + q}) {
    SCOPED_TRACE(target);
    auto r = post(tme, target, R"({"id":)" + std::to_string(board) + R"(,"name":"Mine now"})");
    EXPECT_EQ(r.status, 403) << r.body;
    EXPECT_EQ(r.header("Content-Type"), "application/json");
  }
  EXPECT_EQ(count("labels"), labels_before);
  EXPECT_TRUE(events->take().empty());

  // The reading routes answer the delegator's data.
  auto list = get(tme, "/api/labels" + q);
  ASSERT_EQ(list.status, 200);
  auto v = json::parse_first(list.body);
  ASSERT_TRUE(v);
  const auto& labels = v->at("labels");
  // Seven labels the account already had plus "Board", which comes last, at index 7.
  ASSERT_EQ(labels.size(), 8u);
  EXPECT_EQ(labels[0].at("email"), boss);
  EXPECT_EQ(labels[7].at("slug"), "board");
  // An absent parent is answered as an object with Valid false, not as a plain null.
  EXPECT_EQ(json::dump(labels[7].at("parent_id")), R"({"Int64":0,"Valid":false})");
  EXPECT_EQ(get(tme, "/api/sidebar/tree" + q).status, 200);
  EXPECT_NE(get(tme, "/api/sidebar/tree" + q).body.find("/mailbox/" + boss + "/board"), std::string::npos);
  EXPECT_EQ(get(tme, "/api/labels/counts" + q).status, 200);

  // "edit" opens the changes, acting for the delegator.
  ASSERT_TRUE(pool().exec("UPDATE delegations SET permissions = ? WHERE delegate_email = ?", {R"(["read","edit"])", me}));
  // The grant was changed in the table between two requests, and the next one already obeys it;
  // permissions must not be remembered from the earlier calls.
  auto made = post(tme, "/api/labels/create" + q, R"({"name":"From the delegate"})");
  ASSERT_EQ(made.status, 200) << made.body;
  EXPECT_NE(label_id(boss, "from-the-delegate"), 0);
  auto seen = events->take();
  ASSERT_EQ(seen.size(), 1u);
  // The event is addressed to the delegator whose labels changed, not to the delegate who sent the
  // request.
  EXPECT_TRUE(seen[0].starts_with(boss + " labels_changed ")) << seen[0];
}

TEST_P(LabelsHttp, SidebarTreeMarksTheCurrentLabelAndKeepsNamesInert) {
  // Colours fit the 7 characters the column holds on both engines.
  create(R"x({"name":"<img src=x onerror=alert(1)>","color":"red;x:0"})x");
  create(R"x({"name":"Quote","color":"\"><svg>"})x");
  const int64_t parent = create(R"({"name":"Clients"})");
  create(R"({"name":"Clients/Acme","parent_id":)" + std::to_string(parent) + "}");
  // The inbox ends up with one unread and one read message and "Clients" with the unread one,
  // which is where the counts of 1 further down come from.
  add_message(me, {label_id(me, "inbox"), parent});
  add_message(me, {label_id(me, "inbox")}, /*read=*/true);

  auto r = get(tme, "/api/sidebar/tree?current=clients");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.header("Content-Type"), "text/html; charset=utf-8");
  const std::string& html = r.body;
  EXPECT_EQ(html.find("<img"), std::string::npos);
  EXPECT_NE(html.find("&lt;img src=x onerror=alert(1)&gt;"), std::string::npos);
  // The colours reach no style and break out of no attribute.
  EXPECT_EQ(html.find("<svg>"), std::string::npos);
  EXPECT_NE(html.find("data-color=\"&quot;&gt;&lt;svg&gt;\""), std::string::npos);
  EXPECT_NE(html.find("data-color=\"red;x:0\""), std::string::npos);
  // Visits each style attribute in turn. The opening text style=" is 7 characters long, so at + 7
  // is the first character of the value and the next quote found is the closing one.
  for (size_t at = html.find("style=\""); at != std::string::npos; at = html.find("style=\"", at + 1)) {
    EXPECT_EQ(html.substr(at, html.find('"', at + 7) - at).find("red;"), std::string::npos);
  }
  EXPECT_NE(html.find("+ Create label"), std::string::npos);
  EXPECT_NE(html.find("openLabelModal()"), std::string::npos);
  // The child shows without its parent's path, inside the parent's block.
  EXPECT_NE(html.find(">Acme</span>"), std::string::npos);
  EXPECT_NE(html.find("data-children-of=\"" + std::to_string(parent) + "\""), std::string::npos);

  // Exactly the current label's link is marked; it carries its unread count.
  auto link_of = [&](const std::string& slug) {
    // The closing quote belongs to the search, so a slug that merely starts the same is not
    // matched. A missing link gives an empty string.
    size_t at = html.find("href=\"/mailbox/" + me + "/" + slug + "\"");
    return at == std::string::npos ? std::string() : html.substr(at, html.find("</a>", at) - at);
  };
  EXPECT_NE(link_of("clients").find("font-medium"), std::string::npos);
  EXPECT_NE(link_of("clients").find(">1</span>"), std::string::npos);
  EXPECT_EQ(link_of("inbox").find("font-medium"), std::string::npos);
  // This also proves the inbox link was found at all, since the check above would pass on an empty
  // string.
  EXPECT_NE(link_of("inbox").find(">1</span>"), std::string::npos);

  auto totals = get(tme, "/api/labels/counts");
  ASSERT_EQ(totals.status, 200);
  EXPECT_EQ(totals.header("Content-Type"), "application/json");
  EXPECT_EQ(totals.body, "{\"total_read\":1,\"total_unread\":1}\n");
  // The list escapes markup too.
  auto list = get(tme, "/api/labels");
  EXPECT_EQ(list.body.find("<img"), std::string::npos);
  EXPECT_NE(list.body.find(R"(\u003cimg src=x onerror=alert(1)\u003e)"), std::string::npos);
}

TEST_P(LabelsHttp, CountsOfAnEmptyInboxAreZero) {
  // Two messages that must not count for different reasons: one lies in the inbox but is archived,
  // the other is unread but only in "sent".
  add_message(me, {label_id(me, "inbox")}, false, /*archived=*/true);
  add_message(me, {label_id(me, "sent")});
  EXPECT_EQ(get(tme, "/api/labels/counts").body, "{\"total_read\":0,\"total_unread\":0}\n");
}

MQ_DB_ENGINES(LabelsHttp);

}  // namespace
}  // namespace mq::mailweb
