// The message store on both engines: pages of timelines and threads, the
// activity order, read marks, search, the bot feed, mention tests, and
// message text kept exactly as written.
#include <gtest/gtest.h>

#include <random>
#include <thread>

#include "chat/conversations.h"
#include "chat/internal.h"
#include "chat/messages.h"
#include "chat/chat_fixture.h"

namespace mq::chat {
namespace {

using testing::ChatDbTest;

using testing::kAlice;
using testing::kBob;

// Adds nothing to the base fixture; it gives these tests a suite name of their own, which TEST_P
// and the engine list at the end of the file both use.
class ChatMessages : public ChatDbTest {};

// Keeps the order and any duplicates, so comparing the result with a list of ids checks the
// sorting of a page as well as its content.
std::vector<int64_t> ids_of(const std::vector<ChatMessage>& list) {
  std::vector<int64_t> out;
  for (const auto& m : list) out.push_back(m.ID);
  return out;
}

TEST_P(ChatMessages, InsertAndGetKeepEveryColumn) {
  const int64_t ch = channel("general", kAlice);
  ChatMessage in;
  in.ConversationID = ch;
  in.SenderEmail = kAlice;
  in.SenderKind = "bot";
  in.BodyMD = "**hi**";
  in.BodyHTML = "<p><strong>hi</strong></p>";
  in.ThreadRootID = -4;  // not above 0: stored as NULL
  in.ReplyToID = 0;
  auto id = InsertChatMessage(in);
  ASSERT_TRUE(id) << id.error().message();
  // Looks at the columns themselves: both -4 and 0 must have become NULL, not been stored as
  // numbers that point at no message.
  auto root_null = pool().query_row("SELECT COUNT(*) FROM chat_messages WHERE thread_root_id IS NULL "
                                    "AND reply_to_id IS NULL AND body_html IS NOT NULL");
  ASSERT_TRUE(root_null);
  EXPECT_EQ(root_null->int64(0), 1);

  in.ThreadRootID = *id;
  in.ReplyToID = *id;
  in.BodyHTML = "";
  auto reply = InsertChatMessage(in);
  ASSERT_TRUE(reply);
  // Forces the NULL by SQL, so that however the insert stores an empty string, the read below has
  // to turn a NULL body_html into "".
  ASSERT_TRUE(pool().exec("UPDATE chat_messages SET body_html = NULL WHERE id = ?", {*reply}));

  auto got = GetChatMessage(*reply);
  ASSERT_TRUE(got && *got) << (got ? "" : got.error().message());
  const ChatMessage& m = **got;
  EXPECT_EQ(m.ID, *reply);
  EXPECT_EQ(m.ConversationID, ch);
  EXPECT_EQ(m.SenderEmail, kAlice);
  EXPECT_EQ(m.SenderKind, "bot");
  EXPECT_EQ(m.BodyMD, "**hi**");
  EXPECT_EQ(m.BodyHTML, "");
  EXPECT_EQ(m.ThreadRootID, *id);
  EXPECT_EQ(m.ReplyToID, *id);
  EXPECT_EQ(m.FedOriginURL, "");
  EXPECT_FALSE(m.EditedAt);
  EXPECT_FALSE(m.DeletedAt);
  EXPECT_FALSE(m.CreatedAt.is_zero());

  // Only two messages exist, so the next id is unused. A missing message is a successful result
  // holding an empty optional, not an error.
  auto none = GetChatMessage(*reply + 1);
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
}

// Timelines take limits from 1 to 200 and otherwise use 50; threads take 1 to 1000 and otherwise
// use 500. A value outside the range goes to the default and is not clamped, so 201 gives 50
// messages and not 200.
TEST_P(ChatMessages, LimitsOutsideTheirRangeFallBack) {
  const int64_t ch = channel("general", kAlice);
  // 260 roots and 1100 replies are more than the largest limits, 200 and 1000, so the page sizes
  // below come from the limit and not from running out of rows.
  const int64_t first = bulk(ch, kAlice, 260);
  const int64_t root = first;
  bulk(ch, kBob, 1100, root);
  struct Case {
    int64_t thread;
    int limit;
    size_t want;
  };
  // For a thread, `want` is one more than the limit in force, because a first page puts the root
  // in front: limit 3 gives 4 messages.
  const Case cases[] = {
      {0, 0, 50}, {0, -1, 50}, {0, 201, 50}, {0, 200, 200}, {0, 7, 7},
      {root, 1001, 501},  // 500 replies and the root in front
      {root, 0, 501},     {root, 1000, 1001}, {root, 3, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "thread " << c.thread << " limit " << c.limit);
    auto page = ListChatMessages(ch, c.thread, 0, c.limit, false);
    ASSERT_TRUE(page) << page.error().message();
    EXPECT_EQ(page->size(), c.want);
  }
  // The activity order uses the timeline limits.
  auto act = ListChatMessages(ch, 0, 0, 201, true);
  ASSERT_TRUE(act);
  EXPECT_EQ(act->size(), 50u);
}

// The third argument of ListChatMessages is an exclusive upper id, 0 for none, and the second
// selects the view: a root id for its thread, 0 for the timeline, a negative number for everything
// mixed.
TEST_P(ChatMessages, ThreadPagesTimelinesAndMixedPages) {
  const int64_t ch = channel("general", kAlice);
  const int64_t other = channel("other", kAlice);
  const int64_t root = msg(ch, kAlice);
  const int64_t r2 = msg(ch, kAlice);
  std::vector<int64_t> replies;
  for (int i = 0; i < 6; ++i) replies.push_back(msg(ch, kBob, root));
  const int64_t r3 = msg(ch, kAlice);
  // Written after r3 on purpose: in the mixed page this reply has to come after a root that is
  // newer than its own.
  const int64_t r2_reply = msg(ch, kBob, r2);
  const int64_t foreign = msg(other, kAlice);

  // A long thread: the root, then the newest replies in ascending order.
  auto page = ListChatMessages(ch, root, 0, 4, false);
  ASSERT_TRUE(page);
  // Six replies with a limit of 4 leave indexes 2 to 5. The root does not count against the limit,
  // so five messages come back.
  EXPECT_EQ(ids_of(*page), (std::vector<int64_t>{root, replies[2], replies[3], replies[4], replies[5]}));
  for (const auto& m : *page) EXPECT_EQ(m.ReplyCount, 0);
  // With a before id the root is not added.
  page = ListChatMessages(ch, root, replies[4], 2, false);
  ASSERT_TRUE(page);
  // replies[4] itself is excluded. The two newest below it are indexes 2 and 3, and they still
  // come back in ascending order.
  EXPECT_EQ(ids_of(*page), (std::vector<int64_t>{replies[2], replies[3]}));
  // A short thread holds its root once.
  page = ListChatMessages(ch, r2, 0, 50, false);
  ASSERT_TRUE(page);
  EXPECT_EQ(ids_of(*page), (std::vector<int64_t>{r2, r2_reply}));
  // A thread id of another conversation answers nothing.
  page = ListChatMessages(ch, foreign, 0, 50, false);
  ASSERT_TRUE(page);
  EXPECT_TRUE(page->empty());

  // The timeline: roots only, with their reply counts.
  page = ListChatMessages(ch, 0, 0, 50, false);
  ASSERT_TRUE(page);
  EXPECT_EQ(ids_of(*page), (std::vector<int64_t>{root, r2, r3}));
  EXPECT_EQ((*page)[0].ReplyCount, 6);
  EXPECT_EQ((*page)[1].ReplyCount, 1);
  EXPECT_EQ((*page)[2].ReplyCount, 0);
  page = ListChatMessages(ch, 0, r3, 1, false);
  ASSERT_TRUE(page);
  // r3 is the cursor and so left out; of the roots below it the limit keeps the newest, r2, not
  // the oldest.
  EXPECT_EQ(ids_of(*page), (std::vector<int64_t>{r2}));

  // A negative thread id: roots and replies mixed in id order, no counts.
  page = ListChatMessages(ch, -1, 0, 50, false);
  ASSERT_TRUE(page);
  std::vector<int64_t> all{root, r2};
  all.insert(all.end(), replies.begin(), replies.end());
  all.insert(all.end(), {r3, r2_reply});
  EXPECT_EQ(ids_of(*page), all);
  for (const auto& m : *page) EXPECT_EQ(m.ReplyCount, 0);
}

// A root's activity is the larger of its own id and its newest reply's id. If the seven messages
// had ids 1 to 7, a would have activity 7, b 5, d 4 and c 3, which gives the order a, b, d, c
// although c and d are newer roots than a and b.
TEST_P(ChatMessages, ActivityOrderPutsAFreshReplyFirstAndPagesByRootId) {
  const int64_t ch = channel("general", kAlice);
  const int64_t a = msg(ch, kAlice);
  const int64_t b = msg(ch, kAlice);
  const int64_t c = msg(ch, kAlice);
  const int64_t d = msg(ch, kAlice);
  const int64_t b_reply = msg(ch, kBob, b);
  const int64_t a_reply1 = msg(ch, kBob, a);
  const int64_t a_reply2 = msg(ch, kBob, a);
  (void)a_reply1;

  auto page = ListChatMessages(ch, 0, 0, 50, true);
  ASSERT_TRUE(page) << page.error().message();
  EXPECT_EQ(ids_of(*page), (std::vector<int64_t>{a, b, d, c}));
  EXPECT_EQ((*page)[0].ReplyCount, 2);
  EXPECT_EQ((*page)[0].LastActivityID, a_reply2);
  EXPECT_EQ((*page)[1].ReplyCount, 1);
  EXPECT_EQ((*page)[1].LastActivityID, b_reply);
  EXPECT_EQ((*page)[2].ReplyCount, 0);
  EXPECT_EQ((*page)[2].LastActivityID, d);

  // The cursor is a root id: roots below it, still by activity.
  page = ListChatMessages(ch, 0, c, 50, true);
  ASSERT_TRUE(page);
  // The cursor is compared with root ids, not with activity: a and b stay although their replies
  // have ids above c.
  EXPECT_EQ(ids_of(*page), (std::vector<int64_t>{a, b}));
  page = ListChatMessages(ch, 0, 0, 2, true);
  ASSERT_TRUE(page);
  EXPECT_EQ(ids_of(*page), (std::vector<int64_t>{a, b}));
}

// The page scan of the activity order against the plain order over every
// root, on random conversations of the shape this system writes (replies
// follow their root in its conversation; a reply may name a reply as its
// thread root, which belongs to no root's thread).
TEST_P(ChatMessages, ActivityScanEqualsThePlainOrder) {
  // Fixed seeds, one for each engine, so a failure can be repeated while the two engines still see
  // different conversations.
  std::mt19937_64 rng(GetParam() == mq::test::Engine::SQLite ? 11 : 12);
  const int64_t ch = channel("general", kAlice);
  const int64_t other = channel("other", kAlice);
  std::vector<int64_t> roots, replies, other_roots;
  for (int i = 0; i < 900; ++i) {
    // Of ten picks, 0 starts a root in the other conversation and 1 replies there, 2 to 4 start a
    // root here, 5 replies to a reply and 6 to 9 reply to a root. While the list a pick needs is
    // still empty, it falls through to a later branch.
    const int pick = int(rng() % 10);
    if (pick == 0) {
      other_roots.push_back(msg(other, kBob));
    } else if (pick == 1 && !other_roots.empty()) {
      msg(other, kBob, other_roots[rng() % other_roots.size()]);
    } else if (pick <= 4 || roots.empty()) {
      roots.push_back(msg(ch, kAlice));
    } else if (pick == 5 && !replies.empty()) {
      msg(ch, kBob, replies[rng() % replies.size()]);  // a reply naming a reply
    } else {
      // Mostly recent threads, sometimes an old one.
      size_t back = rng() % 4 == 0 ? rng() % roots.size() : rng() % std::min<size_t>(roots.size(), 8);
      // `back` counts from the newest root, so 0 picks the last one. It is below roots.size() in
      // both forms, the shorter one through std::min while there are fewer than 8 roots, so the
      // index cannot underflow.
      replies.push_back(msg(ch, kBob, roots[roots.size() - 1 - back]));
    }
  }
  // No cursor, one in the middle, one that leaves only the three oldest roots, one just above the
  // newest root, and one that asks for ids below 1.
  for (int64_t before : {int64_t(0), roots[roots.size() / 2], roots[3], roots.back() + 1, int64_t(1)}) {
    for (int limit : {1, 7, 50, 200}) {
      SCOPED_TRACE(::testing::Message() << "before " << before << " limit " << limit);
      auto plain = detail::ActivityOrderPlain(pool(), ch, before, limit);
      ASSERT_TRUE(plain) << plain.error().message();
      // With a bound this large the scan has to finish, so an empty optional here is a failure.
      // With the bound of 1 further down it may give up, but if it does answer, the answer must
      // still be the right one.
      auto scan = detail::ActivityOrderScan(pool(), ch, before, limit, 1'000'000);
      ASSERT_TRUE(scan && *scan);
      EXPECT_EQ(**scan, *plain);
      // A scan that gives up answers nothing, and the store then falls back.
      auto cut = detail::ActivityOrderScan(pool(), ch, before, limit, 1);
      ASSERT_TRUE(cut);
      if (*cut) {
        EXPECT_EQ(**cut, *plain);
      }
      // Compares the public call as well, so the result has to match whether the store used the
      // scan or fell back.
      auto page = ListChatMessages(ch, 0, before, limit, true);
      ASSERT_TRUE(page);
      ASSERT_EQ(page->size(), plain->size());
      for (size_t i = 0; i < page->size(); ++i) {
        EXPECT_EQ((*page)[i].ID, (*plain)[i].RootID);
        // For a root without replies the maximum is the root's own id, so LastActivityID is not
        // left at 0.
        EXPECT_EQ((*page)[i].LastActivityID, std::max((*plain)[i].LastReplyID, (*plain)[i].RootID));
      }
    }
  }
}

TEST_P(ChatMessages, ReadMarksNeverMoveBackwards) {
  const int64_t ch = channel("general", kAlice);
  // Bob starts with a read mark of 10, so the 5 below is a step back that succeeds without
  // changing anything, and 12 is a real raise.
  member(ch, kBob, "member", 10);
  ASSERT_TRUE(MarkChatRead(ch, kBob, 5));
  EXPECT_EQ(read_mark(ch, kBob), 10);
  ASSERT_TRUE(MarkChatRead(ch, kBob, 12));
  EXPECT_EQ(read_mark(ch, kBob), 12);
  // Without a participant row nothing is written.
  ASSERT_TRUE(MarkChatRead(ch, kAlice, 12));
  // Alice has no participant row. The call still reports success, and Bob's row remains the only
  // one.
  EXPECT_EQ(count("chat_participants"), 1);

  // Unlike the conversation mark, a thread mark needs no row beforehand: the first call creates
  // it, and the later calls change that same row, which the count of 1 confirms.
  ASSERT_TRUE(SetChatThreadRead(77, kBob, 20));
  EXPECT_EQ(thread_read_mark(77, kBob), 20);
  ASSERT_TRUE(SetChatThreadRead(77, kBob, 15));
  EXPECT_EQ(thread_read_mark(77, kBob), 20);
  ASSERT_TRUE(SetChatThreadRead(77, kBob, 21));
  EXPECT_EQ(thread_read_mark(77, kBob), 21);
  EXPECT_EQ(count("chat_thread_reads"), 1);

  // Concurrent raises from several windows keep the largest.
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) {
        // The four threads write the values 100 to 199, each exactly once; the last of thread 3 is
        // 100 + 24 * 4 + 3 = 199. Each thread only goes up, so a lower value arrives late only
        // from another thread. Reading the mark and then writing it in separate steps could lose
        // the 199.
        const int64_t v = 100 + i * 4 + t;
        EXPECT_TRUE(MarkChatRead(ch, kBob, v));
        EXPECT_TRUE(SetChatThreadRead(78, kBob, v));
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(read_mark(ch, kBob), 199);
  EXPECT_EQ(thread_read_mark(78, kBob), 199);
}

// Alice belongs to `mine` only. Of the four messages containing "quarterly" she may find two: one
// is in Bob's conversation and one is deleted.
TEST_P(ChatMessages, SearchStaysInTheUsersLiveConversations) {
  const int64_t mine = channel("mine", kAlice);
  const int64_t theirs = channel("theirs", kBob);
  member(mine, kAlice, "owner");
  member(theirs, kBob, "owner");
  // The capital Q shows that a lower-case query ignores ASCII case.
  const int64_t hit1 = msg(mine, kBob, 0, "the Quarterly report");
  msg(theirs, kBob, 0, "quarterly report elsewhere");
  const int64_t gone = msg(mine, kBob, 0, "quarterly report deleted");
  ASSERT_TRUE(pool().exec("UPDATE chat_messages SET deleted_at = CURRENT_TIMESTAMP WHERE id = ?", {gone}));
  const int64_t hit2 = msg(mine, kAlice, hit1, "re: quarterly numbers");
  const int64_t pct = msg(mine, kAlice, 0, "50% done");

  auto found = SearchChatMessages(kAlice, "quarterly", 0);
  ASSERT_TRUE(found) << found.error().message();
  // Newest first, and replies are found as well as roots: hit2 is a reply to hit1.
  EXPECT_EQ(ids_of(*found), (std::vector<int64_t>{hit2, hit1}));
  found = SearchChatMessages(kAlice, "quarterly", 1);
  ASSERT_TRUE(found);
  EXPECT_EQ(ids_of(*found), (std::vector<int64_t>{hit2}));
  // Typed wildcards act as wildcards (bound, never spliced into the text).
  found = SearchChatMessages(kAlice, "q_arterly%report", 50);
  ASSERT_TRUE(found);
  // The underscore stands for the "u" and the percent sign for the space in "Quarterly report".
  // hit2 lacks the word "report".
  EXPECT_EQ(ids_of(*found), (std::vector<int64_t>{hit1}));
  found = SearchChatMessages(kAlice, "%", 50);
  ASSERT_TRUE(found);
  // Matches any text, so it counts what Alice can search at all: hit1, hit2 and the "50% done"
  // message. The deleted message and Bob's conversation stay out.
  EXPECT_EQ(found->size(), 3u);
  found = SearchChatMessages(kAlice, "' OR 1=1 --", 50);
  ASSERT_TRUE(found);
  // The quote is part of the bound value, so the whole string is searched for as text and matches
  // nothing.
  EXPECT_TRUE(found->empty());
  found = SearchChatMessages(kAlice, "0% d", 50);
  ASSERT_TRUE(found);
  EXPECT_EQ(ids_of(*found), (std::vector<int64_t>{pct}));
  found = SearchChatMessages("nobody@example.test", "quarterly", 50);
  ASSERT_TRUE(found);
  EXPECT_TRUE(found->empty());
}

// The feed runs across conversations: m3 comes from a direct conversation, the others from the
// channel. Replies such as m5 are included.
TEST_P(ChatMessages, BotFeedSkipsBotAndDeletedMessagesInAscendingOrder) {
  const int64_t ch = channel("general", kAlice);
  const int64_t other = dm(kAlice);
  const int64_t m1 = msg(ch, kAlice);
  msg(ch, "bot@bots.test", 0, "beep", "bot");
  const int64_t m3 = msg(other, kBob, 0, "hi");
  const int64_t gone = msg(ch, kBob);
  ASSERT_TRUE(pool().exec("UPDATE chat_messages SET deleted_at = CURRENT_TIMESTAMP WHERE id = ?", {gone}));
  const int64_t m5 = msg(ch, kBob, m1);

  auto feed = ListChatMessagesAfterID(0, 0);
  ASSERT_TRUE(feed) << feed.error().message();
  EXPECT_EQ(ids_of(*feed), (std::vector<int64_t>{m1, m3, m5}));
  feed = ListChatMessagesAfterID(m1, 1);
  ASSERT_TRUE(feed);
  // The bot's message comes directly after m1 but does not use up the limit of 1, so the page
  // holds m3 and is not empty.
  EXPECT_EQ(ids_of(*feed), (std::vector<int64_t>{m3}));
  feed = ListChatMessagesAfterID(m1, 501);  // becomes 100
  ASSERT_TRUE(feed);
  EXPECT_EQ(ids_of(*feed), (std::vector<int64_t>{m3, m5}));
}

TEST_P(ChatMessages, BotMentionsAreFoundInTheRootAndItsReplies) {
  const int64_t ch = channel("general", kAlice);
  const int64_t root = msg(ch, kAlice, 0, "hello @helper, please look");
  const int64_t quiet = msg(ch, kAlice, 0, "nothing here");
  // Only the reply names this bot; its root does not. The thread has to be searched as a whole.
  msg(ch, kBob, quiet, "ping @Summary_bot now");
  // A mention in another thread of the same conversation. It must not make `quiet` count as
  // mentioning helper.
  const int64_t other = msg(ch, kAlice, 0, "unrelated @helper");
  (void)other;
  struct Case {
    int64_t root;
    const char* name;
    bool want;
  };
  // Names are passed without the "@". A root id that does not exist answers false and is not an
  // error.
  const Case cases[] = {
      {root, "helper", true},          {quiet, "summary_bot", true},  // the engines' LIKE ignores ASCII case
      {quiet, "helper", false},        {quiet, "Summary%", true},     // wildcards act as wildcards
      {root + 1000, "helper", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = ChatThreadHasBotMention(c.root, c.name);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(*r, c.want);
  }
}

// User text that begins like a date-time stays text on both engines.
TEST_P(ChatMessages, DateLikeTextReadsBackAsTyped) {
  // One string serves as name, topic and message body, so a column or a read path that treats such
  // text as a timestamp and reformats it shows up as a difference.
  const std::string when = "2025-03-14 09:00:00";
  auto id = CreateChatChannel(when, "dated", when, false, kAlice);
  ASSERT_TRUE(id) << id.error().message();
  auto conv = GetChatConversation(*id);
  ASSERT_TRUE(conv && *conv);
  EXPECT_EQ((*conv)->Name, when);
  EXPECT_EQ((*conv)->Topic, when);
  auto list = ListChatConversationsFor(kAlice);
  ASSERT_TRUE(list) << list.error().message();
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].Name, when);

  ChatMessage m;
  m.ConversationID = *id;
  m.SenderEmail = kAlice;
  m.SenderKind = "human";
  m.BodyMD = when;
  m.BodyHTML = "<p>" + when + "</p>";
  auto mid = InsertChatMessage(m);
  ASSERT_TRUE(mid);
  auto got = GetChatMessage(*mid);
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((*got)->BodyMD, when);
  // Reads the body a second time through the page listing, since a single message and a page are
  // fetched by different calls.
  auto page = ListChatMessages(*id, 0, 0, 50, false);
  ASSERT_TRUE(page);
  ASSERT_EQ(page->size(), 1u);
  EXPECT_EQ((*page)[0].BodyMD, when);
}

TEST_P(ChatMessages, LongBodiesAreStoredWhole) {
  const int64_t ch = channel("general", kAlice);
  std::string body(200000, 'x');
  // Every 97th byte becomes a letter that depends on its position, such as 'a' at 0 and 't' at 97
  // (97 % 26 = 19). A body with a piece missing, repeated or moved then differs, which a run of
  // plain x could hide.
  for (size_t i = 0; i < body.size(); i += 97) body[i] = char('a' + i % 26);
  ChatMessage m;
  m.ConversationID = ch;
  m.SenderEmail = kAlice;
  m.SenderKind = "human";
  m.BodyMD = body;
  m.BodyHTML = "<p>" + body + "</p>";
  auto id = InsertChatMessage(m);
  ASSERT_TRUE(id) << id.error().message();
  auto got = GetChatMessage(*id);
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((*got)->BodyMD.size(), body.size());
  // Compared inside EXPECT_TRUE so that a failure does not print two bodies of 200000 characters;
  // the size check before it shows whether text was cut off.
  EXPECT_TRUE((*got)->BodyMD == body);
  EXPECT_TRUE((*got)->BodyHTML == m.BodyHTML);
}

// TEST_P bodies run only through an instantiation. GetParam() then tells a test which engine it is
// on.
MQ_DB_ENGINES(ChatMessages);

}  // namespace
}  // namespace mq::chat
