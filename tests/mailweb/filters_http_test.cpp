// The filter endpoints over real HTTP on both engines: what is stored (the
// documents byte for byte) and answered (compacted, in the order sent), the
// presence-aware active flag, the refusals, other accounts' ids, a "read"
// delegate's reach and the run over the inbox; and the reader that finds a
// member's bytes in a body.
#include <gtest/gtest.h>

#include <optional>

#include "account_app.h"
#include "mailweb/filters.h"

namespace mq::mailweb {
namespace {

using testing::AccountApp;

// The member's value must come back as the exact bytes of the body, inner spaces included, since
// the filter endpoints store documents as they were sent. Brackets and escaped quotes inside a
// string must not end the value early. A key is matched exactly first and then without regard to
// case, and a body that is not an object has no members.
TEST(RawJSONMember, FindsTheBytesTheReaderWouldRead) {
  struct Case {
    std::string body, key;
    std::optional<std::string> want;
  } cases[] = {
      {R"({"a":1,"b":[ 1 , 2 ]})", "b", "[ 1 , 2 ]"},
      {"  {\n\"a\" :\t{\"x\":\"}]\\\"{\"} , \"b\":2}", "a", R"({"x":"}]\"{"})"},
      {R"({"a":"x","A":"y"})", "A", R"("y")"},          // the exact key first
      {R"({"Conditions":[1],"b":2})", "conditions", "[1]"},  // else without regard to case
      {R"({"a":1,"a":2})", "a", "2"},                    // a repeated key: its last value
      {R"({"a":true,"b":null})", "b", "null"},
      {R"({"a":-1.5e3})", "a", "-1.5e3"},
      {R"({"a\u0062":7})", "ab", "7"},                   // escaped key
      {R"({"a":1})", "b", std::nullopt},
      {R"([{"a":1}])", "a", std::nullopt},               // not an object
      {R"({})", "a", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto got = rawJSONMember(c.body, c.key);
    // Fatal, so that a missing result is reported before the value is compared. When both sides
    // are empty the case is complete.
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (got) {
      EXPECT_EQ(std::string(*got), *c.want);
    }
  }
}

// Requests are sent as me or boss, and stored then reads the owner's rows from the table. The
// answers carry compacted documents, so only the table can show that the original bytes were kept.
class FiltersHttp : public AccountApp {
 protected:
  // "name|active|conditions|actions|sort" of each of the owner's filters by id.
  std::vector<std::string> stored(const std::string& owner) {
    std::vector<std::string> out;
    auto rows = pool().query(
        "SELECT name, is_active, conditions, actions, sort_order FROM filters WHERE email = ? ORDER BY id", {owner});
    EXPECT_TRUE(rows) << rows.error().message();
    // The expectation above is not fatal, so this return keeps the loop from using a failed
    // result.
    if (!rows) return out;
    for (const auto& r : rows->rows) {
      out.push_back(r.text(0) + "|" + (r.boolean(1) ? "on" : "off") + "|" + r.text(2) + "|" + r.text(3) + "|" +
                    std::to_string(r.int64(4)));
    }
    return out;
  }
  // Creating answers 201 rather than 200. An answer without an id gives 0, after the failure has
  // been recorded.
  int64_t create(const std::string& tok, const std::string& body, const std::string& q = "") {
    auto r = post(tok, "/api/filters/create" + q, body);
    EXPECT_EQ(r.status, 201) << r.body;
    auto v = json::parse_first(r.body);
    return v && v->is_object() && v->contains("id") ? (*v)["id"].get<int64_t>() : 0;
  }
  mq::test::RawResponse put(const std::string& tok, const std::string& target, const std::string& body) {
    return as(tok, "PUT", target, body);
  }
  // The same constants are put into request bodies and into the expected rows, so the stored text
  // must match them byte for byte.
  static constexpr const char* kConds = R"([{"field":"subject","operator":"contains","value":"x"}])";
  static constexpr const char* kActs = R"([{"type":"mark_read"}])";
  // The extra text is inserted just before the closing brace and must begin with its own comma, as
  // in ,"is_active":true. Without it the filter is created inactive. The name is not escaped here.
  std::string body(const std::string& name, const std::string& extra = "") {
    return R"({"name":")" + name + R"(","conditions":)" + kConds + R"(,"actions":)" + kActs + extra + "}";
  }
};

TEST_P(FiltersHttp, CreateStoresTheDocumentsAsSentAndAnswersThemCompactedInTheirOrder) {
  // An account without filters answers null, not an empty list.
  EXPECT_EQ(get(tme, "/api/filters").body, "null\n");

  // Odd spacing, keys out of order, the member names in another case.
  const std::string conds = "[ {\"value\" : \"Bob\",\n \"field\":\"from\",\"operator\":\"contains\"} ]";
  const std::string acts = "[{ \"value\":\"Work\", \"type\":\"label\" }]";
  auto r = post(tme, "/api/filters/create",
                "{ \"Name\":\"Odd\", \"CONDITIONS\": " + conds + " ,\n\"actions\":" + acts + "}");
  ASSERT_EQ(r.status, 201) << r.body;
  EXPECT_EQ(r.header("Content-Type"), "application/json");
  auto id = json::parse_first(r.body)->at("id").get<int64_t>();
  // Keys in byte order; the documents compacted in the order sent; inactive
  // without is_active.
  EXPECT_EQ(r.body, R"({"actions":[{"value":"Work","type":"label"}],"conditions":[{"value":"Bob","field":"from",)"
                    R"("operator":"contains"}],"id":)" +
                        std::to_string(id) + R"(,"is_active":false,"name":"Odd"})" + "\n");
  // The row keeps the odd spacing, the line break and the order of the keys, although the answer
  // above showed the same documents compacted.
  EXPECT_EQ(stored(me), std::vector<std::string>{"Odd|off|" + conds + "|" + acts + "|0"});

  // The list has a key order of its own, with id and email first, unlike the create answer, whose
  // keys are in byte order. Both are compared as whole bodies.
  auto list = get(tme, "/api/filters");
  EXPECT_EQ(list.body, R"([{"id":)" + std::to_string(id) + R"(,"email":"me@example.test","name":"Odd",)"
                       R"("is_active":false,"conditions":[{"value":"Bob","field":"from","operator":"contains"}],)"
                       R"("actions":[{"value":"Work","type":"label"}],"sort_order":0}])" "\n");

  // A name that is markup stays text in JSON.
  create(tme, body("<img src=x onerror=alert(1)>", R"(,"is_active":true)"));
  EXPECT_NE(get(tme, "/api/filters").body.find(R"("name":"\u003cimg src=x onerror=alert(1)\u003e")"),
            std::string::npos);
}

TEST_P(FiltersHttp, CreateRefusesBodiesWithoutANameOrADocumentAndStoresNothing) {
  struct Case {
    std::string body, error;
  } cases[] = {
      {"not json", "Invalid request"},
      {"[1]", "Invalid request"},
      {R"({"name":"n","actions":[]})", "Invalid request"},
      {R"({"name":"n","conditions":[]})", "Invalid request"},
      {R"({"name":"n","conditions":null,"actions":[]})", "Invalid request"},
      {R"({"name":5,"conditions":[],"actions":[]})", "Invalid request"},
      {R"({"name":"n","conditions":[],"actions":[],"is_active":"yes"})", "Invalid request"},
      {R"({"name":"","conditions":[],"actions":[]})", "Name required"},
      {R"({"conditions":[],"actions":[]})", "Name required"},
  };
  // A document that is absent and one that is null are refused alike, and so is a flag that is not
  // a boolean. The name gets its own text when it is empty or absent, but a name of the wrong type
  // is an invalid request.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto r = post(tme, "/api/filters/create", c.body);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, err(c.error));
  }
  // Checked once after all the cases: none of the refused bodies may have left a row behind.
  EXPECT_TRUE(stored(me).empty());
  // An empty condition list is a document: accepted.
  EXPECT_EQ(post(tme, "/api/filters/create", R"({"name":"all","conditions":[],"actions":[],"is_active":true})").status,
            201);
  EXPECT_EQ(stored(me), std::vector<std::string>{"all|on|[]|[]|0"});
}

TEST_P(FiltersHttp, UpdateTellsAnAbsentActiveFlagFromFalse) {
  const int64_t id = create(tme, body("Work", R"(,"is_active":true)"));
  const std::string q = "/api/filters/update?id=" + std::to_string(id);
  // The tail that every stored row of this filter keeps while only the flag changes: conditions,
  // actions and position 0.
  const std::string rest = std::string("|") + kConds + "|" + kActs + "|0";

  // The flag alone: only the flag changes.
  auto r = put(tme, q, R"({"is_active":false})");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"success\":true}\n");
  EXPECT_EQ(stored(me), std::vector<std::string>{"Work|off" + rest});
  EXPECT_EQ(put(tme, q, R"({"is_active":true})").status, 200);
  EXPECT_EQ(stored(me), std::vector<std::string>{"Work|on" + rest});

  // A full update without is_active stores the filter inactive, the new
  // documents as sent and position 0.
  ASSERT_TRUE(pool().exec("UPDATE filters SET sort_order = 4 WHERE id = ?", {id}));
  const std::string conds = R"([{"field":"to", "operator":"equals","value":"me@example.test"}])";
  r = put(tme, q, R"({"name":"Renamed","conditions":)" + conds + R"(,"actions":[]})");
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(stored(me), std::vector<std::string>{"Renamed|off|" + conds + "|[]|0"});

  // A full update without a document, or with null, changes nothing.
  for (const char* b : {R"({"name":"X","conditions":[]})", R"({"name":"X","actions":[]})",
                        R"({"name":"X","is_active":true,"conditions":[],"actions":null})", "{}"}) {
    SCOPED_TRACE(b);
    // None of these bodies is the flag alone. The third does carry is_active, but its other
    // members make it a full update, so it is refused as a whole and the flag is not applied.
    r = put(tme, q, b);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, err("Invalid request"));
  }
  EXPECT_EQ(stored(me), std::vector<std::string>{"Renamed|off|" + conds + "|[]|0"});

  // The id is checked for being absent, not a number and fractional, each time with a body that
  // would be valid.
  for (const char* target : {"/api/filters/update", "/api/filters/update?id=x", "/api/filters/update?id=1.5"}) {
    SCOPED_TRACE(target);
    r = put(tme, target, R"({"is_active":true})");
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, err("Invalid id"));
  }
  EXPECT_EQ(put(tme, q, "nope").body, err("Invalid request"));
}

TEST_P(FiltersHttp, AnotherAccountsIdAnswersSuccessAndChangesNothing) {
  const int64_t theirs = create(tboss, body("Boss rule", R"(,"is_active":true)"));
  // A snapshot of the other account's rows, compared after the three foreign requests. They all
  // answer success, so the answers prove nothing about the data.
  const auto before = stored(boss);
  const std::string id = std::to_string(theirs);
  auto r = put(tme, "/api/filters/update?id=" + id, R"({"is_active":false})");
  EXPECT_EQ(r.body, "{\"success\":true}\n");
  r = put(tme, "/api/filters/update?id=" + id, body("Mine now"));
  EXPECT_EQ(r.body, "{\"success\":true}\n");
  r = as(tme, "DELETE", "/api/filters/delete?id=" + id);
  EXPECT_EQ(r.body, "{\"success\":true}\n");
  EXPECT_EQ(stored(boss), before);
  // The full update with a foreign id must not fall back to creating a filter for the caller
  // either.
  EXPECT_TRUE(stored(me).empty());
  EXPECT_EQ(get(tme, "/api/filters").body, "null\n");

  // The owner deletes it; a bad id is refused.
  EXPECT_EQ(as(tme, "DELETE", "/api/filters/delete?id=abc").body, err("Invalid id"));
  EXPECT_EQ(as(tboss, "DELETE", "/api/filters/delete?id=" + id).status, 200);
  EXPECT_TRUE(stored(boss).empty());
}

TEST_P(FiltersHttp, AReadDelegateListsTheDelegatorsFiltersButChangesNone) {
  grant(boss, me, R"(["read"])");
  const int64_t theirs = create(tboss, body("Boss rule", R"(,"is_active":true)"));
  const auto before = stored(boss);
  const std::string q = "?email=" + boss;
  const std::string id = "&id=" + std::to_string(theirs);
  struct Case {
    const char* method;
    std::string target, body;
  } cases[] = {
      {"POST", "/api/filters/create" + q, body("New")},
      {"PUT", "/api/filters/update" + q + id, R"({"is_active":false})"},
      {"DELETE", "/api/filters/delete" + q + id, ""},
      {"POST", "/api/filters/run-on-inbox" + q, ""},
      {"POST", "/api/filters/create" + q, "not json"},  // refused before the body is read
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto r = as(tme, c.method, c.target, c.body);
    EXPECT_EQ(r.status, 403) << r.body;
    // The text names the permission that is missing, which shows that the refusal comes from the
    // delegation check and not from the id or the body.
    EXPECT_NE(r.body.find("delegation does not grant permission: edit"), std::string::npos) << r.body;
  }
  EXPECT_EQ(stored(boss), before);
  EXPECT_TRUE(stored(me).empty());
  auto list = json::parse_first(get(tme, "/api/filters" + q).body);
  ASSERT_TRUE(list && list->is_array());
  ASSERT_EQ(list->size(), 1u);
  // The entry carries the delegator's address, so the list is that of boss and not of the caller.
  EXPECT_EQ((*list)[0].at("email"), boss);

  // With "edit" the delegate changes the delegator's filters.
  ASSERT_TRUE(pool().exec("UPDATE delegations SET permissions = ? WHERE delegator_email = ?", {R"(["read","edit"])", boss}));
  // The same session now succeeds, so the changed permissions take effect on the next request
  // without a new sign-in.
  EXPECT_EQ(as(tme, "PUT", "/api/filters/update" + q + id, R"({"is_active":false})").status, 200);
  // "Boss rule|off|" is 14 characters long, so only the name and the flag are compared here.
  EXPECT_EQ(stored(boss)[0].substr(0, 14), "Boss rule|off|");
}

TEST_P(FiltersHttp, RunOnInboxCountsEveryInboxMessageAndAppliesTheActiveFilters) {
  const int64_t inbox = label_id(me, "inbox");
  const int64_t plain = add_message(me, {inbox});
  const int64_t with_file = add_message(me, {inbox});
  // Archived but still labelled inbox. It counts in the run, which gives 3 processed messages:
  // plain, with_file and this one, without the sent one.
  const int64_t archived = add_message(me, {inbox}, false, true);
  add_message(me, {label_id(me, "sent")});
  // Sets the column directly, since the condition is tested against this flag and no real
  // attachment is needed.
  ASSERT_TRUE(pool().exec("UPDATE messages SET has_attachments = TRUE WHERE id = ?", {with_file}));

  // Without filters every inbox message counts as processed and matched.
  auto r = post(tme, "/api/filters/run-on-inbox");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"matched\":3,\"processed\":3,\"success\":true}\n");

  // The page's Has Attachment "Yes": equals "true", only mail with files.
  create(tme, R"({"name":"Files","is_active":true,"actions":[{"type":"mark_starred","value":""}],)"
              R"("conditions":[{"field":"has_attachment","operator":"equals","value":"true"}]})");
  // An inactive filter does nothing.
  create(tme, R"({"name":"Off","actions":[{"type":"mark_read"}],"conditions":[]})");
  r = post(tme, "/api/filters/run-on-inbox");
  // Only one message meets the active filter's condition, yet matched stays 3. The figure is
  // therefore not the number of messages a filter acted on, and the flags have to be read to see
  // the effect.
  EXPECT_EQ(r.body, "{\"matched\":3,\"processed\":3,\"success\":true}\n");
  // Shows both flags in one text. The inactive filter has no conditions and would mark mail as
  // read, so had it run, a message would end in "+read".
  auto starred = [&](int64_t id) {
    auto row = pool().query_row("SELECT is_starred, is_read FROM message_flags WHERE message_id = ?", {id});
    EXPECT_TRUE(row);
    return row ? std::string(row->boolean(0) ? "starred" : "-") + (row->boolean(1) ? "+read" : "") : "";
  };
  EXPECT_EQ(starred(with_file), "starred");
  EXPECT_EQ(starred(plain), "-");
  // The archived message was processed too, but it has no attachment and so stays unstarred.
  EXPECT_EQ(starred(archived), "-");
}

MQ_DB_ENGINES(FiltersHttp);

}  // namespace
}  // namespace mq::mailweb
