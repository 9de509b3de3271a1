// Streamed bot replies over real HTTP on both engines: drafts, their
// limits, typing, commit and abort, the reaper on a fake clock, and many
// bots streaming at once.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <atomic>
#include <set>
#include <thread>

#include "apikeys/apikeys.h"
#include "chat/messages.h"
#include "core/log.h"
#include "bot_api_fixture.h"

namespace mq::chat {
namespace {

using namespace std::chrono_literals;
using testing::TestBot;

// Every test sends real requests and then looks at two things: the draft store itself through
// drafts, and the events recorded by tap. The helpers reduce recorded events to short strings, so
// a test can compare the whole sequence and an extra or missing event fails it.
class BotStreamHTTP : public testing::BotAPIHTTP {
 protected:
  // Leaving out seq sends 0, which the store takes as an unnumbered chunk that is not checked for
  // staleness. An empty status leaves the draft's earlier status in place.
  mq::test::RawResponse chunk(const TestBot& b, int64_t conv, const std::string& draft, const std::string& text,
                              int64_t seq = 0, const std::string& status = "") {
    return stream(b, json::Value{{"event", "chunk"},
                                 {"draft_id", draft},
                                 {"conversation_id", conv},
                                 {"seq", seq},
                                 {"text", text},
                                 {"status", status}});
  }
  // The chunk events bob's pages got, as "<bot> <draft> <text> <status>".
  std::vector<std::string> previews() {
    std::vector<std::string> out;
    for (const auto& e : tap->of("chat_stream_chunk")) {
      // An accepted chunk is recorded once per recipient, so keeping bob's copies gives one entry
      // per accepted chunk.
      if (e.email != bob) continue;
      // A "-" stands for an event without a status key, which differs from a status that is
      // present but empty.
      out.push_back(fmt::format("{} {} {} {}", e.data["email"].get<std::string>(),
                                e.data["draft_id"].get<std::string>(),
                                e.data["text"].get<std::string>(),
                                e.data.contains("status") ? e.data["status"].get<std::string>() : "-"));
    }
    return out;
  }
  // Works like previews() but for any recipient, because the end of a draft also goes to the bot
  // that wrote it.
  std::vector<std::string> ends_to(const std::string& email) {
    std::vector<std::string> out;
    for (const auto& e : tap->of("chat_stream_end"))
      if (e.email == email) out.push_back(e.data["draft_id"].get<std::string>());
    return out;
  }
  // The condition holds for all rows, so a test can compare the table size before and after a
  // refused request.
  int64_t messages() { return rows("chat_messages", "1 = 1", {}); }
  static constexpr const char* kOK = "{\"ok\":\"1\"}\n";
};

// Each row breaks one rule, and the whole error body is compared, so a request stopped by a
// different check than the intended one fails here.
TEST_P(BotStreamHTTP, RequestsAreCheckedBeforeTheEvent) {
  const int64_t conv = channel("support");
  const TestBot helper = bot("Helper", conv);
  const TestBot outsider = bot("Outsider");
  auto human = apikeys::CreateAPIKey(bob, "mine");
  ASSERT_TRUE(human);
  const std::string c = std::to_string(conv);
  struct Case {
    std::string key, body;
    int status;
    std::string text;
  };
  // A seq of the wrong JSON type gets the same answer as text that is no JSON. Event names are
  // case-sensitive, a blank draft_id counts as missing, and so does conversation_id 0.
  const std::vector<Case> cases = {
      {helper.key, "not json", 400, "invalid request"},
      {helper.key, R"({"event":"chunk","seq":"7"})", 400, "invalid request"},
      {human->Key, R"({"event":"chunk","draft_id":"d","conversation_id":1})", 403, "not a bot identity"},
      {helper.key, R"({"event":"Chunk"})", 400, "event must be chunk|typing|commit|abort"},
      {helper.key, R"({})", 400, "event must be chunk|typing|commit|abort"},
      {helper.key, "{\"event\":\"chunk\",\"draft_id\":\"  \",\"conversation_id\":" + c + "}", 400,
       "draft_id and conversation_id required"},
      {helper.key, R"({"event":"chunk","draft_id":"d","conversation_id":0})", 400,
       "draft_id and conversation_id required"},
      {outsider.key, "{\"event\":\"chunk\",\"draft_id\":\"d\",\"conversation_id\":" + c + "}", 403,
       "bot not invited to this conversation"},
      {helper.key, R"({"event":"typing","conversation_id":0})", 400, "conversation_id required"},
      {outsider.key, "{\"event\":\"typing\",\"conversation_id\":" + c + "}", 403,
       "bot not invited to this conversation"},
      {helper.key, R"({"event":"abort","draft_id":" "})", 400, "draft_id required"},
      {helper.key, R"({"event":"commit","draft_id":"none","final_md":"  "})", 400, "nothing to commit"},
  };
  for (const auto& k : cases) {
    auto r = with_key(k.key, "POST", "/api/chat/bot/stream", k.body);
    EXPECT_EQ(r.status, k.status) << k.body;
    EXPECT_EQ(r.body, err(k.text)) << k.body;
  }
  // Refused requests must leave neither a draft nor an event behind; otherwise pages would show a
  // preview that no later commit or abort ends.
  EXPECT_EQ(drafts->size(), 0u);
  EXPECT_TRUE(tap->seen.empty());
}

TEST_P(BotStreamHTTP, ChunksReplaceTheDraftWithinTheirLimits) {
  const int64_t conv = channel("support");
  const TestBot helper = bot("Helper", conv);
  const TestBot twin = bot("Twin", conv);

  // Versions: a lower or equal seq is stale, an unnumbered chunk always wins.
  EXPECT_EQ(chunk(helper, conv, " d1 ", "v7", 7, "thinking").body, kOK);
  // A late chunk is answered with 200 and "stale" rather than an error status, so a bot whose
  // chunks overtake each other need not treat it as a failure.
  auto r = chunk(helper, conv, "d1", "v5", 5);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"ok\":\"stale\"}\n");
  EXPECT_EQ(chunk(helper, conv, "d1", "v7 again", 7).body, "{\"ok\":\"stale\"}\n");
  // The unnumbered chunk replaces the text but not the stored seq of 7, which is why seq 6 right
  // after it is still stale.
  EXPECT_EQ(chunk(helper, conv, "d1", "plain").body, kOK);
  EXPECT_EQ(chunk(helper, conv, "d1", "v6", 6).body, "{\"ok\":\"stale\"}\n");  // Seq stays 7
  EXPECT_EQ(chunk(helper, conv, "d1", "v8", 8, "writing").body, kOK);
  // The same draft id of another bot is another draft.
  EXPECT_EQ(chunk(twin, conv, "d1", "twin text", 1).body, kOK);
  // The three stale chunks are absent. The "plain" chunk carried no status and shows "thinking"
  // from the chunk before it, while the twin's draft never had one. The id sent as " d1 " appears
  // trimmed.
  EXPECT_EQ(previews(), (std::vector<std::string>{helper.email + " d1 v7 thinking", helper.email + " d1 plain thinking",
                                                  helper.email + " d1 v8 writing", twin.email + " d1 twin text -"}));
  // Everyone but the bot itself.
  std::multiset<std::string> to;
  for (const auto& e : tap->of("chat_stream_chunk")) to.insert(e.email);
  // Four chunks were accepted, three from helper and one from twin. So bob and carol get four
  // copies each, twin gets helper's three, and helper gets twin's one.
  EXPECT_EQ(to, (std::multiset<std::string>{bob, bob, bob, bob, carol, carol, carol, carol, twin.email, twin.email,
                                            twin.email, helper.email}));
  auto d = drafts->find(helper.email, "d1");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->Seq, 8);
  EXPECT_EQ(d->Text, "v8");
  EXPECT_EQ(drafts->find(twin.email, "d1")->Text, "twin text");

  // 256 KiB exactly is accepted; one byte more leaves the draft as it was.
  const std::string big(kBotDraftMaxText, 'x');
  EXPECT_EQ(chunk(helper, conv, "d1", big, 9).body, kOK);
  // Seq 10 is newer than the stored 9, so only the size can be the reason for the refusal.
  r = chunk(helper, conv, "d1", big + "y", 10);
  EXPECT_EQ(r.status, 413);
  EXPECT_EQ(r.body, err("draft text too large"));
  d = drafts->find(helper.email, "d1");
  // Neither seq nor text moved. Had the refused chunk stored its seq, a shorter retry with the
  // same number would be stale.
  EXPECT_EQ(d->Seq, 9);
  EXPECT_EQ(d->Text.size(), kBotDraftMaxText);
}

TEST_P(BotStreamHTTP, ABotHasAtMost32LiveDrafts) {
  const int64_t conv = channel("support");
  const TestBot helper = bot("Helper", conv);
  const TestBot twin = bot("Twin", conv);
  for (int i = 0; i < 32; ++i) ASSERT_EQ(chunk(helper, conv, "d" + std::to_string(i), "t").body, kOK) << i;
  // The ids d0 to d31 fill the limit, so this is the 33rd distinct draft and the first to need a
  // slot that is not there.
  auto r = chunk(helper, conv, "d32", "t");
  EXPECT_EQ(r.status, 429);
  EXPECT_EQ(r.body, err("too many concurrent streams"));
  // At the limit a chunk for a live draft still passes, because it replaces text and takes no new
  // slot.
  EXPECT_EQ(chunk(helper, conv, "d0", "more").body, kOK);
  EXPECT_EQ(chunk(helper, conv, "d31", "more").body, kOK);
  EXPECT_EQ(chunk(twin, conv, "d32", "t").body, kOK);  // counted per bot
  // 32 drafts of helper plus one of twin; the refused d32 of helper left nothing in the store.
  EXPECT_EQ(drafts->size(), 33u);
  // Aborting d5 brings helper down to 31 drafts, so the id refused before is accepted now.
  ASSERT_EQ(stream(helper, json::Value{{"event", "abort"}, {"draft_id", "d5"}}).body, kOK);
  EXPECT_EQ(chunk(helper, conv, "d32", "t").body, kOK);
}

TEST_P(BotStreamHTTP, TypingIsPublishedWithOrWithoutADraft) {
  const int64_t conv = channel("support");
  const TestBot helper = bot("Helper", conv);
  ASSERT_EQ(chunk(helper, conv, "d1", "t", 0, "first").body, kOK);
  // Moves the clock away from the draft's creation, so that the two time stamps checked at the end
  // can differ.
  clock->advance(100s);
  EXPECT_EQ(stream(helper, json::Value{{"event", "typing"}, {"conversation_id", conv}, {"thread_root_id", 4},
                                       {"draft_id", "d1"}, {"status", "searching"}})
                .body,
            kOK);
  // An unknown draft id does not make the request fail: the typing event still goes out and no
  // draft is created for it.
  EXPECT_EQ(stream(helper, json::Value{{"event", "typing"}, {"conversation_id", conv}, {"draft_id", "missing"}}).body,
            kOK);
  std::vector<json::Value> toBob;
  for (const auto& e : tap->of("chat_typing")) {
    EXPECT_NE(e.email, helper.email);
    if (e.email == bob) toBob.push_back(e.data);
  }
  // A thread_root_id that was not sent is published as 0, while a missing status leaves its key
  // out altogether.
  EXPECT_EQ(toBob, (std::vector<json::Value>{
                       json::Value{{"conversation_id", conv}, {"thread_root_id", 4}, {"email", helper.email},
                                   {"kind", "bot"}, {"status", "searching"}},
                       json::Value{{"conversation_id", conv}, {"thread_root_id", 0}, {"email", helper.email},
                                   {"kind", "bot"}},
                   }));
  auto d = drafts->find(helper.email, "d1");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->Status, "searching");
  // Typing counts as a sign of life for the draft it names: LastSeen moves to now and CreatedAt
  // stays 100 s back, so typing postpones the silence limit but not the age limit.
  EXPECT_EQ(d->LastSeen, clock->now());
  EXPECT_EQ(d->CreatedAt, clock->now().add(-100s));
  EXPECT_EQ(drafts->size(), 1u);
}

TEST_P(BotStreamHTTP, CommitStoresTheDraftInItsOwnConversationAfterEndingThePreview) {
  const int64_t conv = channel("support");
  const int64_t other = channel("other");
  const TestBot helper = bot("Helper", conv);
  // The bot belongs to both channels, so a commit into the other one would be permitted. Only the
  // rule that the draft's own place wins can explain the result below.
  ASSERT_TRUE(InviteToChatConversation(other, helper.email, "bot", "member"));
  const int64_t root = stored(conv, bob, "question");
  ASSERT_EQ(stream(helper, json::Value{{"event", "chunk"}, {"draft_id", "d1"}, {"conversation_id", conv},
                                       {"thread_root_id", root}, {"text", " the **answer** "}})
                .body,
            kOK);
  // Drops the events of the chunk, so the exact lists below hold what the commit alone published.
  tap->clear();
  // The blank final_md falls back to the draft's text, and the conversation named here loses to
  // the one stored in the draft.
  auto r = stream(helper, json::Value{{"event", "commit"}, {"draft_id", "d1"}, {"conversation_id", other},
                                      {"final_md", "  "}});
  ASSERT_EQ(r.status, 200) << r.body;
  auto m = parsed(r);
  EXPECT_EQ(m["conversation_id"], conv);
  EXPECT_EQ(m["thread_root_id"], root);
  EXPECT_EQ(m["body_md"], "the **answer**");
  EXPECT_EQ(m["sender_kind"], "bot");
  // This is Unix time 1800000000, where the fake clock stands until a test moves it.
  EXPECT_EQ(m["created_at"], "2027-01-15T08:00:00Z");
  auto row = GetChatMessage(m["id"].get<int64_t>());
  ASSERT_TRUE(row && row->has_value());
  EXPECT_EQ((*row)->ConversationID, conv);
  for (const std::string& who : {bob, carol, helper.email}) {
    // The order matters to a page: were the message sent first, the preview and the finished
    // answer would be on screen together until the end event came.
    EXPECT_EQ(tap->types_to(who), (std::vector<std::string>{"chat_stream_end", "chat_message"})) << who;
  }
  EXPECT_EQ(tap->of("chat_stream_end")[0].data,
            (json::Value{
                {"conversation_id", conv}, {"thread_root_id", root}, {"draft_id", "d1"}, {"email", helper.email}}));
  EXPECT_EQ(drafts->size(), 0u);

  // Without a draft: a plain send of final_md with the request's place.
  tap->clear();
  // The first commit consumed d1, so the same id now names no draft. The request's own
  // conversation is used and no end event goes out.
  r = stream(helper, json::Value{{"event", "commit"}, {"draft_id", "d1"}, {"conversation_id", other},
                                 {"final_md", " direct "}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(parsed(r)["conversation_id"], other);
  EXPECT_EQ(parsed(r)["body_md"], "direct");
  EXPECT_TRUE(tap->of("chat_stream_end").empty());
  EXPECT_EQ(tap->types_to(bob), (std::vector<std::string>{"chat_message"}));

  // A final text given replaces the draft's.
  ASSERT_EQ(chunk(helper, conv, "d2", "draft text").body, kOK);
  // No conversation_id is sent here; it comes from the draft even when the text does not.
  r = stream(helper, json::Value{{"event", "commit"}, {"draft_id", "d2"}, {"final_md", "final text"}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(parsed(r)["body_md"], "final text");
  EXPECT_EQ(parsed(r)["conversation_id"], conv);
}

TEST_P(BotStreamHTTP, ARefusedCommitHasStillEndedTheDraft) {
  const int64_t conv = channel("support");
  const TestBot helper = bot("Helper", conv);
  ASSERT_EQ(chunk(helper, conv, "d1", "half an answer").body, kOK);
  // Membership is taken away after the draft was accepted, so the refusal can only come from a
  // check made again at commit time.
  ASSERT_TRUE(RemoveChatMember(conv, helper.email));
  tap->clear();
  const int64_t before = messages();
  auto r = stream(helper, json::Value{{"event", "commit"}, {"draft_id", "d1"}});
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.body, err("bot not invited to this conversation"));
  // The draft is taken out and its end published before the send is tried. Pages therefore lose
  // the preview even though nothing is stored, and the bot cannot commit the same draft text a
  // second time.
  EXPECT_EQ(ends_to(bob), (std::vector<std::string>{"d1"}));
  EXPECT_TRUE(tap->of("chat_message").empty());
  EXPECT_EQ(messages(), before);
  EXPECT_EQ(drafts->size(), 0u);
}

TEST_P(BotStreamHTTP, AWholeSizedDraftIsStored) {
  const int64_t conv = channel("support");
  const TestBot helper = bot("Helper", conv);
  std::string text;
  while (text.size() < kBotDraftMaxText) text += "some words ";
  // The 11-character phrase overshoots the limit: 23832 repeats make 262152 characters for a limit
  // of 262144. Cutting to 262143 and adding "z" hits the limit exactly and keeps a space off the
  // end, which the commit would trim away.
  text.resize(kBotDraftMaxText - 1);
  text += "z";
  ASSERT_EQ(chunk(helper, conv, "big", text).body, kOK);
  auto r = stream(helper, json::Value{{"event", "commit"}, {"draft_id", "big"}});
  // Only the start of the body is printed, since a successful answer carries the whole text.
  ASSERT_EQ(r.status, 200) << r.body.substr(0, 200);
  auto row = GetChatMessage(parsed(r)["id"].get<int64_t>());
  ASSERT_TRUE(row && row->has_value());
  EXPECT_EQ((*row)->BodyMD.size(), text.size());
  EXPECT_EQ((*row)->BodyMD, text);
}

TEST_P(BotStreamHTTP, AbortEndsAnExistingDraftOnly) {
  const int64_t conv = channel("support");
  const TestBot helper = bot("Helper", conv);
  // Aborting an unknown draft answers ok, so a bot may repeat an abort without handling an error.
  // No end event goes out, as no preview was shown.
  auto r = stream(helper, json::Value{{"event", "abort"}, {"draft_id", "unknown"}});
  EXPECT_EQ(r.body, kOK);
  EXPECT_TRUE(tap->of("chat_stream_end").empty());
  ASSERT_EQ(chunk(helper, conv, "d1", "t").body, kOK);
  EXPECT_EQ(stream(helper, json::Value{{"event", "abort"}, {"draft_id", " d1 "}}).body, kOK);
  EXPECT_EQ(ends_to(bob), (std::vector<std::string>{"d1"}));
  EXPECT_EQ(ends_to(helper.email), (std::vector<std::string>{"d1"}));  // the bot too
  EXPECT_EQ(drafts->size(), 0u);
}

TEST_P(BotStreamHTTP, TheReaperDropsSilentAndOldDraftsAtItsTick) {
  const int64_t conv = channel("support");
  const TestBot helper = bot("Helper", conv);
  log::Capture cap;
  // Both drafts start at second 0 of the fake clock. From here on "quiet" gets no further chunk.
  ASSERT_EQ(chunk(helper, conv, "quiet", "t").body, kOK);
  ASSERT_EQ(chunk(helper, conv, "busy", "t", 10).body, kOK);

  // 120 s of silence is still allowed.
  clock->advance(100s);
  // Resets the silence of "busy" at second 100, so it outlives the tick at second 121 that drops
  // "quiet".
  ASSERT_EQ(chunk(helper, conv, "busy", "t", 11).body, kOK);
  clock->advance(20s);
  // The silence is now exactly 120 s. The limit must be exceeded, not just reached, for a draft to
  // go.
  ASSERT_TRUE(draftTicker->tick());
  EXPECT_TRUE(drafts->find(helper.email, "quiet"));
  clock->advance(1s);
  ASSERT_TRUE(draftTicker->tick());
  EXPECT_FALSE(drafts->find(helper.email, "quiet"));
  EXPECT_TRUE(cap.contains(
      fmt::format("[chat] stream reaped (silence/ttl): bot={} draft=quiet conv={}", helper.email, conv)))
      << cap.text();
  EXPECT_EQ(ends_to(bob), (std::vector<std::string>{"quiet"}));

  // Chunks keep the busy draft from falling silent but not from growing old.
  for (int at = 200; at <= 600; at += 100) {
    clock->set(Time::from_unix(1800000000 + at));
    ASSERT_EQ(chunk(helper, conv, "busy", "t", 12 + at).body, kOK);
    ASSERT_TRUE(draftTicker->tick());
    ASSERT_TRUE(drafts->find(helper.email, "busy")) << at;
  }
  // The last chunk came one second ago, so this drop is due to the age of 601 s and not to
  // silence.
  clock->set(Time::from_unix(1800000000 + 601));
  ASSERT_TRUE(draftTicker->tick());
  EXPECT_FALSE(drafts->find(helper.email, "busy"));
  EXPECT_EQ(ends_to(bob), (std::vector<std::string>{"quiet", "busy"}));

  // The next chunk starts a new draft: a low seq is no longer stale.
  ASSERT_EQ(chunk(helper, conv, "busy", "again", 1).body, kOK);
  auto d = drafts->find(helper.email, "busy");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->Seq, 1);
  EXPECT_EQ(d->CreatedAt, clock->now());
  // The reaper asks for a 30 s wait each time, so a draft can outlast its limits until the next
  // tick.
  for (auto delay : draftTicker->delays()) EXPECT_EQ(delay, 30000ms);
  // The store was empty for a moment after the last drop, and the new draft did not start a second
  // reaper.
  EXPECT_EQ(drafts->running(), 1u);
}

TEST_P(BotStreamHTTP, ManyBotsStreamingAtOnceLoseNoDraft) {
  const int64_t conv = channel("support");
  std::vector<TestBot> bots;
  // With i % 8 a bot gets 12 or 13 of the 100 drafts, well below the limit of 32 that would turn
  // some away. The vector is complete before the threads start, since they keep references into
  // it.
  for (int i = 0; i < 8; ++i) bots.push_back(bot("Bot" + std::to_string(i), conv));
  // No reaper runs until there is a first draft to watch.
  EXPECT_EQ(drafts->running(), 0u);
  std::vector<std::thread> threads;
  std::atomic<int> okays{0};
  for (int i = 0; i < 100; ++i) {
    // The index is captured by value because the loop goes on changing it. The rest is captured by
    // reference and outlives the threads, which are joined below.
    threads.emplace_back([&, i] {
      const TestBot& b = bots[i % 8];
      auto r = chunk(b, conv, "draft" + std::to_string(i), "text " + std::to_string(i), 1);
      if (r.body == kOK) ++okays;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(okays.load(), 100);
  EXPECT_EQ(drafts->size(), 100u);
  for (int i = 0; i < 100; ++i) {
    auto d = drafts->find(bots[i % 8].email, "draft" + std::to_string(i));
    ASSERT_TRUE(d) << i;
    EXPECT_EQ(d->Text, "text " + std::to_string(i));
  }
  // A hundred first chunks raced to start the reaper, and only one of them may succeed.
  EXPECT_EQ(drafts->running(), 1u);  // one reaper
}

MQ_DB_ENGINES(BotStreamHTTP);

}  // namespace
}  // namespace mq::chat
