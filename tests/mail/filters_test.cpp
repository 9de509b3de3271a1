/*
 * Exercises the stored mail filters of two owners through the create, list, update and delete
 * calls, on the database engine the test parameter selects. Rows are made with CreateFilter, and
 * the id it returns is then looked up in what GetFilters lists. The condition and action documents
 * are compared as raw text, while to_json is checked separately for the parsed form. The engines
 * part ways on malformed JSON, where the expectations branch on is_sqlite().
 */
#include <gtest/gtest.h>

#include "db/db.h"
#include "mail/filters.h"
#include "queue_fixture.h"

namespace mq::mail {
namespace {

using test::kOwnerA;
using test::kOwnerB;

class FilterRows : public test::QueueTest {
 protected:
  // A missing id records a non-fatal failure and yields a default Filter, so the calling test
  // carries on and its later comparisons run against empty fields.
  Filter only(const std::string& owner, int64_t id) {
    auto list = GetFilters(owner);
    EXPECT_TRUE(list) << list.error().message();
    for (const auto& f : *list)
      if (f.ID == id) return f;
    ADD_FAILURE() << "filter " << id << " not listed";
    return {};
  }
};

// Spacing, key order, escapes and non-ASCII text that a parse and re-dump
// would change.
const std::string kConditions = "{\"match\": \"all\",  \"rules\":[{\"field\":\"from\",\"op\":\"contains\","
                                "\"value\":\"Zoë \\u00e9 <x@y>\"}],\"z\":1.50}";
const std::string kActions = "[ {\"type\":\"label\",\"label\":\"work\"}\n]";

TEST_P(FilterRows, ListedBySortOrderWithDocumentsByteForByte) {
  // Inserted before "First" although its sort order is higher, so a listing in insertion order
  // would fail the index checks below.
  auto second = CreateFilter(kOwnerA, "Second", true, kConditions, kActions, 2);
  ASSERT_TRUE(second) << second.error().message();
  auto first = CreateFilter(kOwnerA, "First", false, "{}", "[]", 1);
  ASSERT_TRUE(first) << first.error().message();
  // Sort order 0 would put this row at the head of the list if the owner were not part of the
  // query.
  ASSERT_TRUE(CreateFilter(kOwnerB, "Theirs", true, "{}", "[]", 0));

  auto list = GetFilters(kOwnerA);
  ASSERT_TRUE(list) << list.error().message();
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].ID, *first);
  EXPECT_EQ((*list)[0].Name, "First");
  EXPECT_FALSE((*list)[0].IsActive);  // inactive filters are listed too
  const Filter& f = (*list)[1];
  EXPECT_EQ(f.ID, *second);
  EXPECT_EQ(f.Email, kOwnerA);
  EXPECT_TRUE(f.IsActive);
  EXPECT_EQ(f.Conditions, kConditions);
  EXPECT_EQ(f.Actions, kActions);
  EXPECT_EQ(f.SortOrder, 2);

  json::Value j;
  to_json(j, f);
  EXPECT_TRUE(j["conditions"].is_object());
  EXPECT_TRUE(j["actions"].is_array());
  // The stored text has a space after the bracket and a newline before the closing one; both
  // vanish here because the output is dumped from a parsed value.
  EXPECT_EQ(json::dump(j["actions"]), R"([{"type":"label","label":"work"}])");

  if (is_sqlite()) {
    EXPECT_EQ(values("SELECT typeof(conditions), typeof(actions) FROM filters WHERE id = ?", {*second}),
              "blob/blob");
  }
  auto none = GetFilters("nobody@example.test");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST_P(FilterRows, ChangesReplaceTheFieldsOfTheOwnersFilterOnly) {
  auto id = CreateFilter(kOwnerA, "Mine", true, "{}", "[]", 1);
  ASSERT_TRUE(id) << id.error().message();
  auto before = only(kOwnerA, *id);

  // Another owner's calls succeed and change nothing.
  EXPECT_TRUE(UpdateFilterActiveForUser(kOwnerB, *id, false));
  // Every value differs from the created row, so a write that ignored the owner would show in the
  // comparisons below.
  EXPECT_TRUE(UpdateFilterForUser(kOwnerB, *id, "Taken", false, kConditions, kActions, 9));
  EXPECT_TRUE(DeleteFilterForUser(kOwnerB, *id));
  // Also covers the foreign delete: had it removed the row, only() would report it as not listed.
  auto after = only(kOwnerA, *id);
  EXPECT_EQ(after.Name, before.Name);
  EXPECT_EQ(after.IsActive, before.IsActive);
  EXPECT_EQ(after.Conditions, before.Conditions);
  EXPECT_EQ(after.SortOrder, before.SortOrder);

  ASSERT_TRUE(UpdateFilterActiveForUser(kOwnerA, *id, false));
  EXPECT_FALSE(only(kOwnerA, *id).IsActive);
  ASSERT_TRUE(UpdateFilterForUser(kOwnerA, *id, "Renamed", true, kConditions, kActions, 7));
  auto updated = only(kOwnerA, *id);
  EXPECT_EQ(updated.Name, "Renamed");
  EXPECT_TRUE(updated.IsActive);
  EXPECT_EQ(updated.Conditions, kConditions);
  EXPECT_EQ(updated.Actions, kActions);
  EXPECT_EQ(updated.SortOrder, 7);

  // Deleting an id that matches no row still counts as success.
  EXPECT_TRUE(DeleteFilterForUser(kOwnerA, *id + 100));
  ASSERT_TRUE(DeleteFilterForUser(kOwnerA, *id));
  EXPECT_TRUE(GetFilters(kOwnerA)->empty());
}

TEST_P(FilterRows, InvalidJsonIsRefusedByMariaDbAndKeptBySQLite) {
  const std::string broken = "{\"rules\": [";
  auto id = CreateFilter(kOwnerA, "Broken", true, broken, "[]", 0);
  if (!is_sqlite()) {
    EXPECT_FALSE(id);
    // The refused insert must leave no row behind.
    EXPECT_EQ(count("filters"), 0);
    auto good = CreateFilter(kOwnerA, "Good", true, "{}", "[]", 0);
    ASSERT_TRUE(good) << good.error().message();
    EXPECT_FALSE(UpdateFilterForUser(kOwnerA, *good, "Good", true, "{}", broken, 0));
    EXPECT_EQ(only(kOwnerA, *good).Actions, "[]");
    return;
  }
  ASSERT_TRUE(id) << id.error().message();
  const Filter f = only(kOwnerA, *id);
  EXPECT_EQ(f.Conditions, broken);
  json::Value j;
  to_json(j, f);
  // Text that cannot be parsed becomes JSON null in the output, although the Conditions field
  // still holds it unchanged.
  EXPECT_TRUE(j["conditions"].is_null());
}

MQ_DB_ENGINES(FilterRows);

}  // namespace
}  // namespace mq::mail
