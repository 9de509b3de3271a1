// The API-key store on both engines.
#include "apikeys/apikeys.h"

#include <gtest/gtest.h>

#include "core/crypto.h"
#include "db/db.h"
#include "db/db_fixture.h"

namespace mq::apikeys {
namespace {

// Exercises the API-key functions directly on each engine: creation, lookup by key, listing,
// revocation and the setup of the table. A test usually takes the full key from CreateAPIKey,
// which returns it once, and hands it to ResolveAPIKey to see whether it is still live. The table
// is read by SQL where the returned record cannot tell what was stored. Times are controlled by
// passing a fake clock or by overwriting created_at.
class APIKeyStore : public test::DbTest {
 protected:
  // Joins hash and prefix with a blank so that one comparison covers both columns. A missing row
  // gives a text that no stored pair can equal.
  std::string hash_of(int64_t id) {
    auto row = pool().query_row("SELECT key_hash, key_prefix FROM api_keys WHERE id = ?", {id});
    return row ? row->text(0) + " " + row->text(1) : "<none>";
  }
};

TEST_P(APIKeyStore, NewKeyIsShownOnceAndOnlyItsHashAndPrefixAreStored) {
  auto made = CreateAPIKey("ann@example.test", "ci");
  ASSERT_TRUE(made) << made.error().message();
  const std::string& key = made->Key;
  ASSERT_EQ(key.size(), kKeyLength);
  EXPECT_TRUE(key.starts_with("zqk_"));
  // The search starts at index 4, behind "zqk_"; finding nothing means that the rest consists of
  // lower-case hexadecimal digits only.
  EXPECT_EQ(key.find_first_not_of("0123456789abcdef", 4), std::string::npos) << key;
  EXPECT_EQ(made->Record.KeyPrefix, key.substr(0, 12));
  EXPECT_EQ(made->Record.Email, "ann@example.test");
  EXPECT_EQ(made->Record.Name, "ci");
  EXPECT_TRUE(made->Record.LastUsedAt.is_zero());
  EXPECT_FALSE(made->Record.IsRevoked);
  EXPECT_EQ(hash_of(made->Record.ID), crypto::sha256_hex(key) + " " + key.substr(0, 12));
  auto anywhere = pool().query_row(
      "SELECT COUNT(*) FROM api_keys WHERE email = ? OR name = ? OR key_hash = ? OR key_prefix = ?",
      {key, key, key, key});
  ASSERT_TRUE(anywhere);
  EXPECT_EQ(anywhere->int64(0), 0);
}

TEST_P(APIKeyStore, OnlyTheExactKeyResolvesAndRevokedKeysLookUnknown) {
  auto made = CreateAPIKey("ann@example.test", "ci");
  ASSERT_TRUE(made);
  const std::string key = made->Key;
  auto found = ResolveAPIKey(key);
  ASSERT_TRUE(found) << found.error().message();
  EXPECT_EQ(found->ID, made->Record.ID);
  EXPECT_EQ(found->Email, "ann@example.test");

  std::string upper = key;
  // The cast to unsigned char is needed because std::toupper is undefined for negative values
  // other than EOF.
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The table holds only a hash of the key, so one more blank or a change of case leads to a
  // different digest. The store does not trim its input; callers have to pass the key exactly.
  for (const std::string& bad : {key + " ", upper, key.substr(4), std::string("zqk_nothing")}) {
    auto r = ResolveAPIKey(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_TRUE(db::is_no_rows(r.error())) << r.error().message();
  }

  ASSERT_TRUE(RevokeAPIKey("ann@example.test", made->Record.ID));
  auto revoked = ResolveAPIKey(key);
  ASSERT_FALSE(revoked);
  // A revoked key and one that never existed give the same message, so the caller cannot tell them
  // apart.
  EXPECT_EQ(revoked.error().message(), ResolveAPIKey("zqk_nothing").error().message());
  EXPECT_TRUE(revoked.error().is(ErrorKind::NotFound));
  EXPECT_TRUE(RevokeAPIKey("ann@example.test", made->Record.ID));  // again: still success
  auto list = ListAPIKeys("ann@example.test");
  ASSERT_TRUE(list);
  EXPECT_TRUE(list->empty());
}

TEST_P(APIKeyStore, EachUseReturnsThePreviousUse) {
  FakeClock clock(Time::from_unix(1'700'000'000));
  auto made = CreateAPIKey("ann@example.test", "ci", clock);
  ASSERT_TRUE(made);
  EXPECT_EQ(made->Record.CreatedAt, Time::from_unix(1'700'000'000));
  clock.advance(std::chrono::seconds(10));
  auto first = ResolveAPIKey(made->Key, clock);
  ASSERT_TRUE(first);
  // The record shows the state before this use was stamped. With creation at second 0, the use at
  // 10 returns the zero time and the use at 60 returns 10, not 60.
  EXPECT_TRUE(first->LastUsedAt.is_zero());
  clock.advance(std::chrono::seconds(50));
  auto second = ResolveAPIKey(made->Key, clock);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->LastUsedAt, Time::from_unix(1'700'000'010));
}

TEST_P(APIKeyStore, ListShowsTheOwnersLiveKeysNewestFirst) {
  // Names need not be unique, even for one owner.
  auto a = CreateAPIKey("ann@example.test", "same");
  auto b = CreateAPIKey("ann@example.test", "same");
  auto other = CreateAPIKey("bob@example.test", "bob's");
  auto gone = CreateAPIKey("ann@example.test", "gone");
  ASSERT_TRUE(a && b && other && gone);
  // A revoke by another user changes nothing.
  ASSERT_TRUE(RevokeAPIKey("bob@example.test", a->Record.ID));
  ASSERT_TRUE(RevokeAPIKey("ann@example.test", gone->Record.ID));
  // Make the order by creation time visible: a is the newest.
  ASSERT_TRUE(pool().exec("UPDATE api_keys SET created_at = ? WHERE id = ?",
                          {Time::from_unix(1'900'000'000), a->Record.ID}));
  auto list = ListAPIKeys("ann@example.test");
  ASSERT_TRUE(list) << list.error().message();
  // Of four keys two remain: one was revoked by its owner and one belongs to bob. Bob's attempt on
  // the first key reported success but left it live.
  ASSERT_EQ(list->size(), 2u);
  // The first key has the later creation time although it was inserted before the second, so the
  // time decides ahead of the insertion order.
  EXPECT_EQ((*list)[0].ID, a->Record.ID);
  EXPECT_EQ((*list)[1].ID, b->Record.ID);
  EXPECT_EQ((*list)[0].Name, "same");
  EXPECT_EQ((*list)[0].KeyPrefix, a->Key.substr(0, 12));
  json::Value j = (*list)[0];
  // The text is compared as a whole, which fixes the order of the fields as well as the time
  // format.
  EXPECT_EQ(json::dump(j), R"({"id":)" + std::to_string(a->Record.ID) +
                               R"(,"email":"ann@example.test","name":"same","key_prefix":")" + a->Key.substr(0, 12) +
                               R"(","created_at":"2030-03-17T17:46:40Z","last_used_at":"0001-01-01T00:00:00Z","is_revoked":false})");
}

TEST_P(APIKeyStore, RevokingAnOwnersKeysLeavesOtherOwnersAlone) {
  auto a = CreateAPIKey("helper@bots.test", "one");
  auto b = CreateAPIKey("helper@bots.test", "two");
  // This address differs from the revoked one by a single character, so the owner must be matched
  // exactly and not by a common beginning.
  auto other = CreateAPIKey("helper2@bots.test", "one");
  ASSERT_TRUE(a && b && other);
  ASSERT_TRUE(RevokeAPIKeysOf("helper@bots.test"));
  for (const auto* k : {&*a, &*b}) {
    auto r = ResolveAPIKey(k->Key);
    ASSERT_FALSE(r) << k->Record.Name;
    EXPECT_TRUE(r.error().is(ErrorKind::NotFound));
  }
  EXPECT_TRUE(ResolveAPIKey(other->Key));
  EXPECT_TRUE(RevokeAPIKeysOf("helper@bots.test"));  // again, and without keys: no error
  EXPECT_TRUE(RevokeAPIKeysOf("nobody@bots.test"));
  // A key made after the revocation works.
  auto later = CreateAPIKey("helper@bots.test", "three");
  ASSERT_TRUE(later);
  EXPECT_TRUE(ResolveAPIKey(later->Key));
}

TEST_P(APIKeyStore, MissingTableIsCreatedInTheEnginesDialect) {
  ASSERT_TRUE(pool().exec("DROP TABLE api_keys"));
  // Creation has to set up the missing table by itself, since nothing else is called after the
  // drop.
  auto made = CreateAPIKey("ann@example.test", "ci");
  ASSERT_TRUE(made) << made.error().message();
  EXPECT_TRUE(ResolveAPIKey(made->Key));
  EXPECT_TRUE(EnsureAPIKeysTable());  // idempotent
  // Each engine keeps its indexes in a different catalogue. MySQL's statistics view has one row
  // per indexed column, so DISTINCT keeps an index over several columns from being counted more
  // than once.
  auto idx = is_sqlite()
                 ? pool().query_row("SELECT COUNT(*) FROM sqlite_master WHERE type = 'index' AND tbl_name = 'api_keys' "
                                    "AND name IN ('idx_api_keys_hash', 'idx_api_keys_email')")
                 : pool().query_row("SELECT COUNT(DISTINCT index_name) FROM information_schema.statistics "
                                    "WHERE table_schema = DATABASE() AND table_name = 'api_keys' "
                                    "AND index_name IN ('idx_api_keys_hash', 'idx_api_keys_email')");
  ASSERT_TRUE(idx) << idx.error().message();
  EXPECT_EQ(idx->int64(0), 2);
}

MQ_DB_ENGINES(APIKeyStore);

}  // namespace
}  // namespace mq::apikeys
