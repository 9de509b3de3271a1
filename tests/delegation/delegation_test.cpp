// Delegation queries on both engines.
#include "delegation/delegation.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "accounts/users.h"
#include "db/db_fixture.h"

namespace mq::delegation {
namespace {

class DelegationQueries : public test::DbTest {
 protected:
  void SetUp() override {
    DbTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(accounts::CreateUser("ann@example.test", "Ann", "", false));
    ASSERT_TRUE(accounts::CreateUser("bob@example.test", "Bob", "", false));
    ASSERT_TRUE(accounts::CreateUser("cat@example.test", "", "", false));
    ASSERT_TRUE(accounts::CreateUser("dan@example.test", "Dan", "", false));
  }
  void grant(const char* delegator, const char* delegate, const char* perms) {
    ASSERT_TRUE(pool().exec(
        "INSERT INTO delegations (delegator_email, delegate_email, permissions) VALUES (?, ?, ?)",
        {delegator, delegate, perms}));
  }
};

TEST_P(DelegationQueries, HasDelegationAnswersTheStoredListOrNothing) {
  grant("ann@example.test", "bob@example.test", R"(["read","edit"])");
  auto found = HasDelegation("ann@example.test", "bob@example.test");
  ASSERT_TRUE(found) << found.error().message();
  ASSERT_TRUE(found->has_value());
  EXPECT_EQ(ParsePermissions(**found), (std::vector<std::string>{"read", "edit"}));

  // The direction matters.
  auto reverse = HasDelegation("bob@example.test", "ann@example.test");
  ASSERT_TRUE(reverse);
  EXPECT_FALSE(reverse->has_value());
}

TEST_P(DelegationQueries, DelegatorsAreThoseGrantingRead) {
  grant("ann@example.test", "bob@example.test", R"(["read"])");
  grant("cat@example.test", "bob@example.test", R"(["edit","send"])");
  grant("dan@example.test", "bob@example.test", R"("read")");  // JSON, but not a list
  grant("ann@example.test", "cat@example.test", R"(["read"])");
  auto d = GetDelegators("bob@example.test");
  ASSERT_TRUE(d) << d.error().message();
  EXPECT_EQ(*d, std::vector<std::string>{"ann@example.test"});
  auto none = GetDelegators("dan@example.test");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST_P(DelegationQueries, DelegatedAccountsCarryDisplayNameAndVerbatimPermissions) {
  grant("ann@example.test", "bob@example.test", R"(["read","send"])");
  grant("cat@example.test", "bob@example.test", R"([])");
  auto a = GetDelegatedAccounts("bob@example.test");
  ASSERT_TRUE(a) << a.error().message();
  ASSERT_EQ(a->size(), 2u);
  std::sort(a->begin(), a->end(), [](const auto& x, const auto& y) { return x.Email < y.Email; });
  json::Value j = *a;
  EXPECT_EQ(json::dump(j),
            R"([{"email":"ann@example.test","displayName":"Ann","permissions":["read","send"]},)"
            R"({"email":"cat@example.test","displayName":"","permissions":[]}])");
  auto none = GetDelegatedAccounts("ann@example.test");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST_P(DelegationQueries, CreateIsAnUpsertOnThePairAndAnswersTheRowsId) {
  auto first = CreateDelegation("ann@example.test", "bob@example.test", R"(["read"])");
  ASSERT_TRUE(first) << first.error().message();
  // Another insert in between, so that a "last insert id" would be wrong.
  auto other = CreateDelegation("cat@example.test", "dan@example.test", R"([])");
  ASSERT_TRUE(other);
  EXPECT_NE(*other, *first);
  auto again = CreateDelegation("ann@example.test", "bob@example.test", R"(["edit","send"])");
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(*again, *first);
  EXPECT_EQ(count("delegations"), 2);
  EXPECT_EQ(**HasDelegation("ann@example.test", "bob@example.test"), R"(["edit","send"])");
}

TEST_P(DelegationQueries, DelegationsOfBothSidesAndChangesToAbsentPairs) {
  grant("ann@example.test", "bob@example.test", R"(["read"])");
  grant("cat@example.test", "ann@example.test", R"(["send"])");
  grant("cat@example.test", "dan@example.test", R"(["edit"])");
  auto rows = GetDelegations("ann@example.test");
  ASSERT_TRUE(rows) << rows.error().message();
  std::sort(rows->begin(), rows->end(), [](const auto& a, const auto& b) { return a.DelegatorEmail < b.DelegatorEmail; });
  ASSERT_EQ(rows->size(), 2u);
  json::Value first = (*rows)[0];
  EXPECT_EQ(json::dump(first), R"({"id":)" + std::to_string((*rows)[0].ID) +
                                   R"(,"delegator_email":"ann@example.test","delegate_email":"bob@example.test","permissions":["read"]})");
  EXPECT_EQ((*rows)[1].DelegateEmail, "ann@example.test");

  EXPECT_TRUE(UpdateDelegation("bob@example.test", "ann@example.test", R"(["read"])"));
  EXPECT_TRUE(DeleteDelegation("dan@example.test", "cat@example.test"));
  EXPECT_EQ(count("delegations"), 3);
  EXPECT_TRUE(DeleteDelegation("ann@example.test", "bob@example.test"));
  EXPECT_FALSE(HasDelegation("ann@example.test", "bob@example.test")->has_value());
}

MQ_DB_ENGINES(DelegationQueries);

TEST(EmailDomain, TextAfterTheLastAt) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {{"a@example.test", "example.test"}, {"\"a@b\"@c.test", "c.test"}, {"plain", ""}, {"a@", ""}, {"", ""}};
  for (const auto& c : cases) EXPECT_EQ(emailDomain(c.in), c.out) << c.in;
}

TEST(PermissionLists, LegacyNamesBecomeSendAndStrictReadingRefusesMixedLists) {
  std::vector<std::string> p{"read", "compose", "reply", "send", "other"};
  EXPECT_TRUE(RewriteLegacyPermissions(p));
  EXPECT_EQ(p, (std::vector<std::string>{"read", "send", "send", "send", "other"}));
  EXPECT_FALSE(RewriteLegacyPermissions(p));

  EXPECT_EQ(ReadPermissionList(R"(["read","read"])"), (std::vector<std::string>{"read", "read"}));
  EXPECT_EQ(ReadPermissionList("[]"), std::vector<std::string>{});
  for (const char* bad : {"", "null", R"(["read",1])", R"("read")", "{}"}) EXPECT_FALSE(ReadPermissionList(bad)) << bad;
}

TEST(DelegationWithoutDatabase, DelegatorsAreEmptyAndLookupsFail) {
  auto previous = db::install(nullptr);
  auto d = GetDelegators("bob@example.test");
  EXPECT_TRUE(d && d->empty());
  EXPECT_FALSE(HasDelegation("a", "b").has_value());
  db::install(previous);
}

TEST(ParsePermissions, OnlyArraysOfTexts) {
  EXPECT_EQ(ParsePermissions(R"(["read",1,"send"])"), (std::vector<std::string>{"read", "send"}));
  for (const char* bad : {"", "null", "{}", "\"read\"", "[read]"}) EXPECT_TRUE(ParsePermissions(bad).empty()) << bad;
}

}  // namespace
}  // namespace mq::delegation
