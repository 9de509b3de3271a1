// The direct-message store on both engines: the pair rules (sorted pairs,
// automatic approval, revocation that sticks), the direct conversation of a
// pair, and the people one may write to.
#include <gtest/gtest.h>

#include "chat/chat_fixture.h"
#include "chat/conversations.h"
#include "chat/dm.h"
#include "core/json.h"

namespace mq::chat {
namespace {

using testing::ChatDbTest;
using testing::kAlice;
using testing::kBob;

// Exercises the direct-message store through its free functions, on the database that each
// engine's instance of the fixture supplies. The rule tests write rows with RecordChatDMPair, or
// by plain SQL where a given status or creation time matters, and read them back through
// ListChatDMRules and ChatDMAllowed. The conversation tests call EnsureChatDMConversation with the
// pair in both orders and change the membership in between, to see when the answer changes. The
// JSON test works on a rule built in memory and needs no database.
class ChatDMRules : public ChatDbTest {
 protected:
  // A rule by SQL, with its creation time.
  int64_t rule(const std::string& a, const std::string& b, const std::string& status, int64_t createdUnix) {
    // The first address is also bound as the requester. The pair is stored as given, without
    // sorting, so a caller passes the smaller address first to get a row like those the store
    // writes.
    auto r = pool().exec(
        "INSERT INTO chat_dm_rules (user_a, user_b, status, requested_by, created_at) VALUES (?, ?, ?, ?, ?)",
        {a, b, status, a, Time::from_unix(createdUnix)});
    // A failed insert is recorded and 0 returned, because a fatal assertion cannot be used in a
    // function that returns a value.
    EXPECT_TRUE(r) << r.error().message();
    return r ? r->last_insert_id : 0;
  }
  // An empty status means no filter. A failed listing yields an empty vector, so callers check the
  // size or use at(0), which throws instead of reading past the end.
  std::vector<ChatDMRule> rules(const std::string& status = "") {
    auto list = ListChatDMRules(status);
    EXPECT_TRUE(list) << list.error().message();
    return list ? *list : std::vector<ChatDMRule>{};
  }
};

TEST_P(ChatDMRules, RecordingAPairEitherWayStoresOneApprovedRuleSmallerAddressFirst) {
  // Byte order puts upper case before lower case: "Zed" sorts before "amy".
  const std::string zed = "Zed@example.test", amy = "amy@example.test";
  // The two calls swap the pair and name different requesters. One row that still names amy shows
  // that the second call found the first row and left its requester alone.
  ASSERT_TRUE(RecordChatDMPair(amy, zed, amy));
  ASSERT_TRUE(RecordChatDMPair(zed, amy, zed));

  auto list = rules();
  ASSERT_EQ(list.size(), 1u);
  const ChatDMRule& r = list[0];
  EXPECT_EQ(r.UserA, zed);
  EXPECT_EQ(r.UserB, amy);
  EXPECT_EQ(r.Kind, "internal");
  EXPECT_EQ(r.Status, "approved");
  EXPECT_EQ(r.RequestedBy, amy);
  EXPECT_EQ(r.DecidedBy, "auto");
  EXPECT_EQ(r.FedLinkID, 0);
  ASSERT_TRUE(r.DecidedAt.has_value());
  EXPECT_NE(r.CreatedAt, Time{});

  // The pair is asked for in the opposite of its stored order, so the lookup has to sort just as
  // recording does.
  auto allowed = ChatDMAllowed(amy, zed);
  EXPECT_TRUE(allowed.Lookup);
  EXPECT_TRUE(allowed.Allowed);
}

TEST_P(ChatDMRules, OnlyARevokedRuleBlocksAndRecordingAgainKeepsIt) {
  // Lookup tells whether the question could be answered, Allowed what the answer is. A missing
  // rule is an answer, not a failed lookup.
  auto none = ChatDMAllowed(kAlice, kBob);
  EXPECT_TRUE(none.Lookup);
  EXPECT_TRUE(none.Allowed) << "no rule allows";

  ASSERT_TRUE(RecordChatDMPair(kAlice, kBob, kAlice));
  const int64_t id = rules().at(0).ID;
  ASSERT_TRUE(DecideChatDMRule(id, "revoked", "admin@example.test"));
  // Recording normally approves, so this call, with the pair swapped, would undo the revocation if
  // it overwrote an existing decision.
  ASSERT_TRUE(RecordChatDMPair(kBob, kAlice, kBob));

  auto list = rules();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].Status, "revoked");
  EXPECT_EQ(list[0].DecidedBy, "admin@example.test");
  EXPECT_FALSE(ChatDMAllowed(kAlice, kBob).Allowed);
  EXPECT_FALSE(ChatDMAllowed(kBob, kAlice).Allowed);

  // A revocation is not final: an explicit decision on the same row lifts it, for both directions.
  ASSERT_TRUE(DecideChatDMRule(id, "approved", "admin@example.test"));
  EXPECT_TRUE(ChatDMAllowed(kBob, kAlice).Allowed);
}

TEST_P(ChatDMRules, ARequestedRuleBecomesApprovedByAutoWhenThePairIsRecorded) {
  rule(kAlice, kBob, "requested", 1700000000);
  ASSERT_EQ(rules().at(0).DecidedAt, std::nullopt);
  // The other side records the pair here, so the status and the decider change while the requester
  // must not.
  ASSERT_TRUE(RecordChatDMPair(kBob, kAlice, kBob));
  auto list = rules();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].Status, "approved");
  EXPECT_EQ(list[0].DecidedBy, "auto");
  EXPECT_EQ(list[0].RequestedBy, kAlice) << "the first requester stays";
  EXPECT_TRUE(list[0].DecidedAt.has_value());
}

TEST_P(ChatDMRules, TheStatusFilterListsExactlyThoseRulesNewestFirst) {
  // Creation times deliberately differ from insertion order. The requested rule goes in last but,
  // at 1700000200, is the second oldest, so a list sorted by id would put it first and fail the
  // checks on front and back.
  const int64_t old_revoked = rule("a@x.test", "b@x.test", "revoked", 1700000000);
  rule("a@x.test", "c@x.test", "approved", 1700000500);
  const int64_t new_revoked = rule("b@x.test", "c@x.test", "revoked", 1700001000);
  const int64_t requested = rule("c@x.test", "d@x.test", "requested", 1700000200);

  std::vector<int64_t> ids;
  for (const ChatDMRule& r : rules("revoked")) ids.push_back(r.ID);
  EXPECT_EQ(ids, (std::vector<int64_t>{new_revoked, old_revoked}));

  auto all = rules();
  ASSERT_EQ(all.size(), 4u);
  EXPECT_EQ(all.front().ID, new_revoked);
  EXPECT_EQ(all.back().ID, old_revoked);
  EXPECT_EQ(all.front().CreatedAt.unix_seconds(), 1700001000);

  auto pending = rules("requested");
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(pending[0].ID, requested);
  // "approv" is the beginning of a status that one row has, so a prefix or substring match would
  // return that row.
  EXPECT_TRUE(rules("approv").empty()) << "the filter is exact";
}

TEST(ChatDMRuleJson, LeftOutKeysAppearOnlyWhenSet) {
  ChatDMRule r;
  r.ID = 4;
  r.UserA = "a@x.test";
  r.UserB = "b@x.test";
  r.Kind = "internal";
  r.Status = "requested";
  r.RequestedBy = "a@x.test";
  r.CreatedAt = Time::from_unix(1700000000);
  json::Value j;
  to_json(j, r);
  // Comparing the whole text also fixes the key order. The link id 0, the empty decider and the
  // unset decision time leave no key behind.
  EXPECT_EQ(json::dump(j),
            R"({"id":4,"user_a":"a@x.test","user_b":"b@x.test","kind":"internal","status":"requested",)"
            R"("requested_by":"a@x.test","created_at":"2023-11-14T22:13:20Z"})");

  r.FedLinkID = 9;
  r.Status = "approved";
  r.DecidedBy = "auto";
  r.DecidedAt = Time::from_unix(1700000060);
  // The value still holds the first output. As fed_link_id is expected between kind and status,
  // to_json has to build the object anew; keys added to the old one would land at the end. The
  // decision is 60 seconds after creation, hence 22:14:20.
  to_json(j, r);
  EXPECT_EQ(json::dump(j),
            R"({"id":4,"user_a":"a@x.test","user_b":"b@x.test","kind":"internal","fed_link_id":9,)"
            R"("status":"approved","requested_by":"a@x.test","decided_by":"auto",)"
            R"("created_at":"2023-11-14T22:13:20Z","decided_at":"2023-11-14T22:14:20Z"})");
}

class ChatDMConversations : public ChatDbTest {};

TEST_P(ChatDMConversations, ThePairKeepsItsConversationUntilAThirdPersonJoinsIt) {
  auto first = EnsureChatDMConversation(kAlice, kBob);
  ASSERT_TRUE(first) << first.error().message();
  auto again = EnsureChatDMConversation(kBob, kAlice);
  ASSERT_TRUE(again) << again.error().message();
  // The creator is the first argument of the call that made the conversation; the swapped second
  // call only finds it.
  EXPECT_EQ(*again, *first);

  auto conv = GetChatConversation(*first);
  // The result wraps an optional: the first test is for a query that worked, the second for a row
  // that was found.
  ASSERT_TRUE(conv && *conv);
  EXPECT_EQ((*conv)->Kind, "dm");
  EXPECT_EQ((*conv)->CreatedBy, kAlice);
  auto members = ListChatParticipants(*first);
  ASSERT_TRUE(members);
  ASSERT_EQ(members->size(), 2u);
  for (const ChatParticipant& p : *members) {
    EXPECT_EQ(p.ParticipantKind, "human");
    EXPECT_EQ(p.Role, "member");
  }

  // A channel holding both is no direct conversation.
  const int64_t ch = channel("pair", kAlice);
  member(ch, kAlice);
  member(ch, kBob);
  // With three members the old conversation no longer belongs to the pair alone, so the next call
  // must make a new one, and the call after that must find the new one.
  member(*first, "carol@example.test");
  auto fresh = EnsureChatDMConversation(kAlice, kBob);
  ASSERT_TRUE(fresh) << fresh.error().message();
  EXPECT_NE(*fresh, *first);
  EXPECT_NE(*fresh, ch);
  auto fresh_again = EnsureChatDMConversation(kBob, kAlice);
  ASSERT_TRUE(fresh_again);
  EXPECT_EQ(*fresh_again, *fresh);
}

TEST_P(ChatDMConversations, CandidatesSkipTheCallerKeepTypedWildcardsAndStopAtTheMaximum) {
  for (const char* u : {"a_b@x.test", "axb@x.test", "ab@x.test", "zed@x.test", "nobody@y.test"})
    ASSERT_TRUE(add_user(u));
  ASSERT_TRUE(add_user(kAlice));
  ASSERT_TRUE(pool().exec("UPDATE users SET display_name = 'Anna Q' WHERE email = 'zed@x.test'"));
  ASSERT_TRUE(pool().exec("UPDATE users SET display_name = '' WHERE email = 'ab@x.test'"));

  struct Case {
    std::string query;
    int limit;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"", 10, {"a_b@x.test", "ab@x.test", "axb@x.test", "nobody@y.test", "zed@x.test"}},
      {"", 2, {"a_b@x.test", "ab@x.test"}},
      // "_" matches any one character, so "axb" too, but not "ab".
      {"a_b", 10, {"a_b@x.test", "axb@x.test"}},
      // "%" matches anything: every address or name with an "a" in it.
      {"a%", 10, {"a_b@x.test", "ab@x.test", "axb@x.test", "zed@x.test"}},
      {"anna", 10, {"zed@x.test"}},
      {"alice", 10, {}},
  };
  for (const Case& c : cases) {
    auto list = ListChatDMCandidates(kAlice, c.query, c.limit);
    ASSERT_TRUE(list) << list.error().message();
    std::vector<std::string> got;
    for (const ChatDMCandidate& x : *list) got.push_back(x.Email);
    EXPECT_EQ(got, c.want) << "query " << c.query << " limit " << c.limit;
  }

  auto list = ListChatDMCandidates(kAlice, "b@x", 10);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 3u);
  EXPECT_EQ((*list)[1].Email, "ab@x.test");
  EXPECT_EQ((*list)[1].DisplayName, "ab@x.test") << "an empty display name falls back to the address";
  auto anna = ListChatDMCandidates(kAlice, "Anna", 10);
  ASSERT_TRUE(anna && anna->size() == 1u);
  EXPECT_EQ((*anna)[0].DisplayName, "Anna Q");
}

// Tests declared with TEST_P run only for the engines instantiated here, so a new fixture needs
// its own line.
MQ_DB_ENGINES(ChatDMRules);
MQ_DB_ENGINES(ChatDMConversations);

}  // namespace
}  // namespace mq::chat
