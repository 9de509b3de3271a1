// The sheet command log on both engines and the relay hub's queues and
// presence.
#include <gtest/gtest.h>

#include <barrier>
#include <mutex>
#include <set>
#include <thread>

#include "files/files_fixture.h"
#include "files/relay_hub.h"
#include "files/relay_store.h"

namespace mq::files {
namespace relay_store_test {

using testing::FilesTest;

// Tests the sheet command log through its append and read functions, then the relay hub and its
// event streams in memory, without HTTP. The log tests run on each engine, and some replace the
// store's lock or hook to let another writer in between reading a sheet's last number and
// inserting. The hub tests publish events and take the frames from each subscriber's stream by
// hand, so they decide exactly how full a queue is. Event JSON and the stream's drain callbacks
// are checked at the end.
std::vector<SheetOp> cmds(std::initializer_list<std::pair<const char*, const char*>> list) {
  std::vector<SheetOp> out;
  for (const auto& [c, p] : list) out.push_back({0, {}, c, p});
  return out;
}
std::vector<int64_t> seqs(const std::vector<SheetOp>& ops) {
  std::vector<int64_t> out;
  for (const auto& o : ops) out.push_back(o.Seq);
  return out;
}

class SheetOpsStore : public FilesTest {
 protected:
  void TearDown() override {
    // Done here as well as in the tests, because a failed assertion can leave a test early, with a
    // hook still set that refers to its locals.
    setSheetAppendLockForTest(nullptr);
    setSheetAppendHookForTest(nullptr);
    FilesTest::TearDown();
  }
};

TEST_P(SheetOpsStore, NumbersPerSheetFromOneAndReadsBackInOrder) {
  // The skipped command uses up no number: the third entry gets 2, not 3.
  auto a = AppendSheetOps(7, "a@x.test", cmds({{"cell.set", R"({"v":1})"}, {"", "{}"}, {"cell.set", "null"}}));
  ASSERT_TRUE(a.Err) << a.Err.error().message();
  EXPECT_EQ(seqs(a.Ops), (std::vector<int64_t>{1, 2}));  // the empty command is skipped
  EXPECT_EQ(a.Ops[0], (SheetOp{1, "a@x.test", "cell.set", R"({"v":1})"}));
  auto b = AppendSheetOps(8, "b@x.test", cmds({{"row.insert", "[]"}}));
  EXPECT_EQ(seqs(b.Ops), (std::vector<int64_t>{1}));  // another sheet counts apart
  auto c = AppendSheetOps(7, "b@x.test", cmds({{"cell.set", "{}"}}));
  EXPECT_EQ(seqs(c.Ops), (std::vector<int64_t>{3}));
  EXPECT_TRUE(AppendSheetOps(7, "a@x.test", {}).Ops.empty());

  auto all = SheetOpsSince(7, 0, 50);
  ASSERT_TRUE(all);
  EXPECT_EQ(seqs(*all), (std::vector<int64_t>{1, 2, 3}));
  EXPECT_EQ((*all)[1].Params, "null");
  EXPECT_EQ((*all)[2].Author, "b@x.test");
  EXPECT_EQ(SheetLastSeq(7).value_or(-1), 3);
  // A sheet without commands has last number 0, and the fallback of -1 keeps a failed read from
  // looking the same.
  EXPECT_EQ(SheetLastSeq(99).value_or(-1), 0);
  // The fallback holds one element, so a failed read cannot pass as an empty log.
  EXPECT_TRUE(SheetOpsSince(99, 0, 10).value_or(std::vector<SheetOp>{{}}).empty());
}

TEST_P(SheetOpsStore, LimitOutsideItsRangeCountsAs200) {
  // With 1100 rows the limit 1000 can be filled, and 1001 giving 200 shows that a limit too large
  // is not cut down to 1000.
  std::vector<SheetOp> many(1100, SheetOp{0, {}, "c", "{}"});
  ASSERT_TRUE(AppendSheetOps(1, "a@x.test", many).Err);
  struct Case {
    int64_t after;
    int limit;
    size_t n;
    int64_t first;
  } cases[] = {{0, 0, 200, 1}, {0, -5, 200, 1}, {0, 1001, 200, 1}, {0, 1000, 1000, 1},
               {5, 1, 1, 6},   {1090, 50, 10, 1091}, {1100, 10, 0, 0}};
  for (const auto& c : cases) {
    auto r = SheetOpsSince(1, c.after, c.limit);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->size(), c.n) << c.after << "/" << c.limit;
    // The last case returns no rows, and front() must not be called on an empty vector.
    if (c.n > 0) EXPECT_EQ(r->front().Seq, c.first);
  }
}

TEST_P(SheetOpsStore, FailedInsertMidListReturnsTheOpsStampedBeforeItAndKeepsTheirRows) {
  ASSERT_TRUE(AppendSheetOps(3, "a@x.test", cmds({{"a", "{}"}})).Err);
  // Another writer takes number 4 after this call has read its start.
  setSheetAppendHookForTest([&](int64_t, int64_t last) {
    // The hook is given the last number stored, 1, so the four commands below are due to get 2, 3,
    // 4 and 5.
    ASSERT_EQ(last, 1);
    ASSERT_TRUE(pool().exec("INSERT INTO sheet_ops (file_id, seq, author, command, params) VALUES (3, 4, 'c@x.test', "
                            "'other', '{}')"));
  });
  std::vector<SheetOp> published;
  // "b" and "c" are stored as 2 and 3, "d" meets the other writer's 4 and fails, and "e" is not
  // stored at all.
  auto r = AppendSheetOps(3, "a@x.test", cmds({{"b", "1"}, {"c", "2"}, {"d", "3"}, {"e", "4"}}),
                          [&](const std::vector<SheetOp>& ops) { published = ops; });
  ASSERT_FALSE(r.Err);
  EXPECT_TRUE(db::is_unique_violation(r.Err.error())) << r.Err.error().message();
  EXPECT_EQ(seqs(r.Ops), (std::vector<int64_t>{2, 3}));
  EXPECT_EQ(published, r.Ops);  // what was stored still goes out
  setSheetAppendHookForTest(nullptr);
  auto rows = SheetOpsSince(3, 0, 10);
  ASSERT_TRUE(rows);
  EXPECT_EQ(seqs(*rows), (std::vector<int64_t>{1, 2, 3, 4}));
  // Index 2 is number 3, this call's own row, and index 3 is the other writer's row, left as it
  // was.
  EXPECT_EQ((*rows)[2].Command, "c");
  EXPECT_EQ((*rows)[3].Command, "other");
}

TEST_P(SheetOpsStore, AppendersThatDoNotShareTheLockClashWithoutStoringANumberTwice) {
  // As two server processes on one database: each thread its own lock, and
  // both read the sheet's start before either inserts.
  setSheetAppendLockForTest([]() -> std::mutex& {
    // One mutex for each thread, so neither append keeps the other out.
    thread_local std::mutex own;
    return own;
  });
  // Each thread waits in the hook for the other, so both have read 0 as the last number and both
  // try to insert 1.
  std::barrier both(2);
  setSheetAppendHookForTest([&](int64_t, int64_t) { both.arrive_and_wait(); });
  // Each thread writes only its own element, and both are read after the joins, so no lock is
  // needed.
  SheetAppend results[2];
  std::thread t1([&] { results[0] = AppendSheetOps(5, "a@x.test", cmds({{"x", "1"}, {"x", "2"}})); });
  std::thread t2([&] { results[1] = AppendSheetOps(5, "b@x.test", cmds({{"y", "1"}, {"y", "2"}})); });
  t1.join();
  t2.join();
  int clashes = 0;
  for (const auto& r : results) {
    if (!r.Err) {
      ++clashes;
      EXPECT_TRUE(db::is_unique_violation(r.Err.error())) << r.Err.error().message();
    }
  }
  EXPECT_GE(clashes, 1);
  auto rows = SheetOpsSince(5, 0, 100);
  ASSERT_TRUE(rows);
  std::set<int64_t> distinct;
  for (const auto& o : *rows) distinct.insert(o.Seq);
  EXPECT_EQ(distinct.size(), rows->size());
  // This test writes to no other sheet, so the whole table must match what was read back.
  EXPECT_EQ(count("sheet_ops"), int64_t(rows->size()));
}

TEST_P(SheetOpsStore, ParamsOfOneCommandUpTo64KiBAreStoredWhole) {
  // A database made from the older schema text has params as TEXT, which
  // holds at most 65535 bytes: the store widens it.
  if (!is_sqlite()) ASSERT_TRUE(pool().exec("ALTER TABLE sheet_ops MODIFY params TEXT NOT NULL"));
  // 65534 letters and two quotes are 65536 bytes, one more than a TEXT column holds.
  std::string big = "\"" + std::string(65534, 'p') + "\"";
  ASSERT_EQ(big.size(), 65536u);
  auto r = AppendSheetOps(2, "a@x.test", {{0, {}, "cell.set", big}});
  // In a column left as TEXT the insert would fail or the value be cut short, depending on the
  // server's SQL mode.
  ASSERT_TRUE(r.Err) << r.Err.error().message();
  auto back = SheetOpsSince(2, 0, 1);
  ASSERT_TRUE(back);
  ASSERT_EQ(back->size(), 1u);
  EXPECT_EQ(back->front().Params, big);
}

// The tests below need no engine parameter and use plain TEST, as they touch no database.
MQ_DB_ENGINES(SheetOpsStore);

// ---- the hub ----

std::vector<std::string> frames(http::EventStream& s) { return s.take(nullptr); }

SheetOp op(int64_t seq) { return {seq, "a@x.test", "c", "{}"}; }

TEST(SheetHubPresence, IsASetOfAccountsAndEitherStreamLeavingRemovesTheAccount) {
  SheetHub hub;
  // Each call makes a new subscriber with a stream of its own that holds up to 64 frames.
  auto q = [] { return std::make_shared<SheetSubscriber>(std::make_shared<http::EventStream>(64)); };
  auto a1 = hub.SubscribeSheet(1, "a@x.test", q());
  auto a2 = hub.SubscribeSheet(1, "a@x.test", q());
  auto b = hub.SubscribeSheet(1, "b@x.test", q());
  auto other = hub.SubscribeSheet(2, "c@x.test", q());
  EXPECT_EQ(hub.SheetPeers(1), (std::vector<std::string>{"a@x.test", "b@x.test"}));
  a1.unsubscribe();
  a1.unsubscribe();  // twice is harmless
  EXPECT_EQ(hub.SheetPeers(1), (std::vector<std::string>{"b@x.test"}));
  // The two are a2 and b: a2 is still subscribed though its account has left the peers.
  EXPECT_EQ(hub.subscribers(1), 2u);

  // The caller supplies the list of peers. a2 receives the event although its own account is no
  // longer in it.
  hub.PublishSheet(1, "presence", {}, hub.SheetPeers(1), 0);
  EXPECT_EQ(frames(*a2.queue->stream()),
            (std::vector<std::string>{"event: relay\ndata: {\"kind\":\"presence\",\"peers\":[\"b@x.test\"]}\n\n"}));
  EXPECT_TRUE(frames(*other.queue->stream()).empty());
  a2.unsubscribe();
  b.unsubscribe();
  EXPECT_TRUE(hub.SheetPeers(1).empty());
  EXPECT_EQ(hub.subscribers(1), 0u);
}

TEST(SheetHubDelivery, FullQueueDropsForThatSubscriberAlone) {
  SheetHub hub;
  auto slow = hub.SubscribeSheet(1, "a@x.test", std::make_shared<SheetSubscriber>(std::make_shared<http::EventStream>(64)));
  auto fast = hub.SubscribeSheet(1, "b@x.test", std::make_shared<SheetSubscriber>(std::make_shared<http::EventStream>(64)));
  std::vector<std::string> got;
  // The fast queue is emptied at each turn and holds one frame at most. The slow one fills with 1
  // to 64, and 65 to 70 are dropped for it.
  for (int i = 1; i <= 70; ++i) {
    hub.PublishSheet(1, "ops", {op(i)}, {}, 0);
    for (auto& f : frames(*fast.queue->stream())) got.push_back(f);
  }
  EXPECT_EQ(got.size(), 70u);
  auto held = frames(*slow.queue->stream());
  ASSERT_EQ(held.size(), 64u);
  // The last frame held is 64, so a full queue turns away the new event and keeps the old ones.
  EXPECT_NE(held.back().find("\"seq\":64"), std::string::npos);
  hub.PublishSheet(1, "ops", {op(71)}, {}, 0);  // room again once it caught up
  auto next = frames(*slow.queue->stream());
  ASSERT_EQ(next.size(), 1u);
  EXPECT_NE(next[0].find("\"seq\":71"), std::string::npos);
}

TEST(SheetHubDelivery, HoldingSubscriberNotesOpsAndGoesLiveWithoutWhatTheCatchUpCarried) {
  auto out = std::make_shared<http::EventStream>(64);
  SheetSubscriber sub(out, /*holding=*/true);
  SheetRelayEvent ev{"ops", {op(4), op(5)}, {}, 0};
  // While holding, offer() returns false and queues nothing, but it remembers the highest number
  // seen, here 5.
  EXPECT_FALSE(sub.offer(ev, *SheetRelayFrame(ev)));
  EXPECT_EQ(out->queued(), 0u);
  EXPECT_EQ(sub.held_max(), 5);
  // Going live at 3 would lose 4 and 5 for good, so it is refused and no hello is queued.
  EXPECT_FALSE(sub.go_live(3, "hello"));  // 4 and 5 are not carried yet
  // At 5 the catch-up covers all that was noted, so hello is queued and 5 becomes the position for
  // the live events.
  EXPECT_TRUE(sub.go_live(5, "hello"));
  // Live: ops at or below the catch-up's position are left out.
  SheetRelayEvent late{"ops", {op(5), op(6)}, {}, 0};
  // The event is cut down rather than dropped: 5 was already carried, so a frame with 6 alone goes
  // out.
  EXPECT_TRUE(sub.offer(late, *SheetRelayFrame(late)));
  SheetRelayEvent old{"ops", {op(2)}, {}, 0};
  // Nothing in this event is above 5, so it produces no frame, which is why two are expected
  // below.
  sub.offer(old, *SheetRelayFrame(old));
  auto f = out->take(nullptr);
  ASSERT_EQ(f.size(), 2u);
  EXPECT_EQ(f[0], "hello");
  EXPECT_EQ(f[1], *SheetRelayFrame({"ops", {op(6)}, {}, 0}));
}

TEST(SheetRelayEventJSON, LeavesOutEmptyPartsAndCarriesParamsAsText) {
  struct Case {
    SheetRelayEvent ev;
    std::string json;
  } cases[] = {
      {{"hello", {}, {}, 0}, R"({"kind":"hello"})"},
      {{"hello", {}, {"a@x.test"}, 300}, R"({"kind":"hello","peers":["a@x.test"],"lastSeq":300})"},
      {{"ops", {{7, "a@x.test", "cell.set", R"({"v":"<b>"})"}}, {}, 7},
       R"({"kind":"ops","ops":[{"seq":7,"author":"a@x.test","id":"cell.set","params":"{\"v\":\"\u003cb\u003e\"}"}],"lastSeq":7})"},
  };
  // Comparing the text also fixes the order of the keys and the escaping of "<" and ">". An empty
  // list and a lastSeq of 0 are left out.
  for (const auto& c : cases) EXPECT_EQ(json::dump(SheetRelayEventJSON(c.ev)), c.json);
}

TEST(EventStreamDrain, RunsWhenQueuedFramesAreTakenAndNeverAfterTheEnd) {
  http::EventStream s(4);
  int ran = 0;
  s.on_drain([&] { ++ran; });  // nothing queued: at once
  EXPECT_EQ(ran, 1);
  s.send("a");
  // "a" is still queued, so this callback waits for the next take.
  s.on_drain([&] { ++ran; });
  EXPECT_EQ(ran, 1);
  EXPECT_TRUE(s.take(nullptr).size() == 1);
  EXPECT_EQ(ran, 2);
  // The callback that already ran is not kept for another take.
  s.take(nullptr);  // an empty take runs nothing
  s.send("b");
  s.on_drain([&] { ++ran; });
  // Ending the stream discards the waiting callback with "b" still queued, and one registered
  // afterwards does not run either.
  s.finish();
  EXPECT_EQ(ran, 2);
  s.on_drain([&] { ++ran; });
  EXPECT_EQ(ran, 2);
}

}  // namespace relay_store_test
}  // namespace mq::files
