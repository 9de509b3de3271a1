// The bot API over real HTTP on both engines: a bot posts and reads history
// with the key the administrators handed out, and keeps its event stream
// open (replay, live frames, pings, a newer stream taking over).
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <set>

#include "apikeys/apikeys.h"
#include "auth/auth.h"
#include "chat/messages.h"
#include "core/log.h"
#include "bot_api_fixture.h"

namespace mq::chat {
namespace {

using namespace std::chrono_literals;
using testing::BotEventReader;
using testing::TestBot;

// The stream tests end each expected text with a marker frame they push themselves. Comparing all
// bytes up to that marker shows both that the wanted frames came and that no others did, without
// waiting for silence.
class BotAPI : public testing::BotAPIHTTP {
 protected:
  // A root of 0 is still sent as thread_root_id and means a new root message, not a reply. The raw
  // response comes back so that callers can check refusals as well.
  mq::test::RawResponse send(const TestBot& b, int64_t conv, const std::string& md, int64_t root = 0) {
    return bot_post(b, "/api/chat/bot/send",
                    json::Value{{"conversation_id", conv}, {"body_md", md}, {"thread_root_id", root}});
  }
  mq::test::RawResponse history(const std::string& key, const std::string& query) {
    return with_key(key, "GET", "/api/chat/bot/messages?" + query);
  }
  // Counts the rows of every conversation, so an unchanged number shows that a refused request
  // stored nothing anywhere.
  int64_t messages() { return rows("chat_messages", "1 = 1", {}); }

  // The payload frame of a stored message as a replay writes it.
  static std::string frame_of(int64_t id) {
    // The outer result reports a failed query, the inner optional a missing row. The id must
    // belong to a stored message, since EXPECT records a failure but lets the dereferences below
    // go on.
    auto m = GetChatMessage(id);
    EXPECT_TRUE(m && m->has_value());
    auto c = GetChatConversation((*m)->ConversationID);
    EXPECT_TRUE(c && c->has_value());
    return botEventFrame(MakeBotWebhookPayload(**m, **c, ExtractMentions((*m)->BodyMD)));
  }
  // The replay as botShouldReceive decides it message by message.
  static std::string chosen(const TestBot& b, int64_t since) {
    auto bot = GetChatBotByEmail(b.email);
    EXPECT_TRUE(bot && bot->has_value());
    // Reads at most kBotEventsReplay messages with ids above `since`, so `since` itself is left
    // out.
    auto list = ListChatMessagesAfterID(since, kBotEventsReplay);
    EXPECT_TRUE(list);
    std::string out = ": connected bot=" + b.name + "\n\n";
    for (const ChatMessage& m : *list) {
      // An empty result means that the bot is not to hear this message, and no frame is added for
      // it.
      if (auto p = botShouldReceive(m, **bot)) out += botEventFrame(*p);
    }
    return out;
  }
  // A frame the test pushes onto the bot's live queue: everything before it
  // was written first.
  static BotWebhookPayload marker(int64_t n = 0) {
    // The event name differs from the "chat.message" of stored messages, and the number goes into
    // message_id so that a test can tell several markers apart.
    BotWebhookPayload p;
    p.Event = "test.marker";
    p.MessageID = n;
    return p;
  }
  // Opens the stream and pushes a marker: the bytes up to it.
  std::string opening(BotEventReader& r, const TestBot& b) {
    // The push succeeds only while a stream is registered for the address, so it also proves the
    // registration. The returned text includes the marker frame; if the marker never arrives, the
    // empty string makes the caller's comparison fail.
    EXPECT_TRUE(r.head && r.head->status == 200);
    EXPECT_TRUE(pushBotEvent(b.email, marker()));
    return r.until(botEventFrame(marker())).value_or("");
  }
  bool wait_streams(size_t n) {
    // The server notices a closed client some time later, so the count is polled: 2000 rounds of
    // 10 ms give it about 20 seconds.
    for (int i = 0; i < 2000; ++i) {
      if (streams->open_streams() == n) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
};

TEST_P(BotAPI, SendPostsRootsAndRepliesThatReachThePeopleOnly) {
  const int64_t conv = channel("support");
  const TestBot helper = bot("Helper", conv);
  const TestBot other = bot("Other", conv);
  // The queues are registered directly, without an HTTP stream reading them, so whatever a push
  // put there would still be there to count at the end.
  auto helperQueue = registerBotStream(helper.email);
  auto otherQueue = registerBotStream(other.email);

  // The outer spaces are there to be trimmed: the stored body below begins at the asterisks and
  // ends at "all".
  auto r = send(helper, conv, "  **hello** all ");
  ASSERT_EQ(r.status, 200) << r.body;
  auto root = parsed(r);
  EXPECT_EQ(root["sender_email"], helper.email);
  EXPECT_EQ(root["sender_kind"], "bot");
  EXPECT_EQ(root["body_md"], "**hello** all");
  EXPECT_EQ(root["body_html"], "<p><strong>hello</strong> all</p>\n");
  EXPECT_EQ(root["created_at"], "2027-01-15T08:00:00Z");  // the sending time, not the row's
  const int64_t rootID = root["id"].get<int64_t>();

  // Moving the test clock by five seconds makes the reply's created_at 08:00:05, which ties the
  // field to that clock.
  clock->advance(5s);
  r = send(helper, conv, "a reply", rootID);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(parsed(r)["thread_root_id"], rootID);
  EXPECT_EQ(parsed(r)["created_at"], "2027-01-15T08:00:05Z");

  // Every participant's pages hear both; only the people get pushes.
  std::multiset<std::string> heard;
  // A multiset keeps repeats: two messages for four participants make eight entries, and a set
  // would hide a message that was announced once or three times.
  for (const auto& e : tap->of("chat_message")) heard.insert(e.email);
  EXPECT_EQ(heard, (std::multiset<std::string>{bob, bob, carol, carol, helper.email, helper.email, other.email,
                                               other.email}));
  std::multiset<std::string> phones;
  // Two messages, two people and two push services make eight entries; neither bot's address may
  // appear among them.
  for (const auto& n : pushed()) phones.insert(n.Sender + " " + n.Email);
  EXPECT_EQ(phones, (std::multiset<std::string>{"apns " + bob, "apns " + bob, "fcm " + bob, "fcm " + bob,
                                                "apns " + carol, "apns " + carol, "fcm " + carol, "fcm " + carol}));
  // No bot hears a bot, and a bot moves no read mark.
  EXPECT_EQ(helperQueue->size(), 0u);
  EXPECT_EQ(otherQueue->size(), 0u);
  // The sender's own posts would be the likeliest to advance its read position, in the channel or
  // in the thread, so both tables are checked for the posting bot.
  EXPECT_EQ(rows("chat_participants", "email = ? AND last_read_msg_id > 0", {helper.email}), 0);
  EXPECT_EQ(rows("chat_thread_reads", "email = ?", {helper.email}), 0);
  // The registry is reached through free functions and not through the fixture, so the entries
  // made above are taken out by hand.
  UnregisterBotStream(helper.email, helperQueue);
  UnregisterBotStream(other.email, otherQueue);
}

TEST_P(BotAPI, SendChecksAnswerInOrder) {
  const int64_t conv = channel("support");
  const int64_t elsewhere = channel("elsewhere");
  // A real message of another conversation: its refusal as a root shows that the conversation is
  // compared, not just that the id exists.
  const int64_t foreignRoot = stored(elsewhere, bob, "over there");
  const TestBot helper = bot("Helper", conv);
  const TestBot outsider = bot("Outsider");
  auto human = apikeys::CreateAPIKey(bob, "mine");
  ASSERT_TRUE(human);
  // Taken after the setup has stored its own message, so that only rows written by the refused
  // sends could change the count.
  const int64_t before = messages();

  struct Case {
    std::string key, body;
    int status;
    std::string text;
  };
  const std::string c = std::to_string(conv);
  // The order matters where a request is wrong in two ways: a person's key with the unknown
  // conversation 987654 gets 403 for the identity, and only a bot's key gets 404 for the same id.
  // A body of nothing but spaces, tabs and line breaks counts as empty, and a conversation id
  // given as a string is refused, not converted.
  const std::vector<Case> cases = {
      {helper.key, "[]", 400, "invalid request"},
      {helper.key, R"({"conversation_id":"1","body_md":"x"})", 400, "invalid request"},
      {helper.key, "{\"conversation_id\":" + c + ",\"body_md\":\" \\n\\t \"}", 400,
       "conversation_id and body required"},
      {helper.key, R"({"conversation_id":0,"body_md":"x"})", 400, "conversation_id and body required"},
      // The identity before the conversation.
      {human->Key, R"({"conversation_id":987654,"body_md":"x"})", 403, "not a bot identity"},
      {human->Key, "{\"conversation_id\":" + c + ",\"body_md\":\"x\"}", 403, "not a bot identity"},
      {helper.key, R"({"conversation_id":987654,"body_md":"x"})", 404, "conversation not found"},
      {outsider.key, "{\"conversation_id\":" + c + ",\"body_md\":\"x\"}", 403, "bot not invited to this conversation"},
      {helper.key,
       "{\"conversation_id\":" + c + ",\"body_md\":\"x\",\"thread_root_id\":" + std::to_string(foreignRoot) + "}", 400,
       "invalid thread_root_id"},
      {helper.key, "{\"conversation_id\":" + c + ",\"body_md\":\"x\",\"thread_root_id\":987654}", 400,
       "invalid thread_root_id"},
  };
  for (const auto& k : cases) {
    auto r = with_key(k.key, "POST", "/api/chat/bot/send", k.body);
    EXPECT_EQ(r.status, k.status) << k.body;
    EXPECT_EQ(r.body, err(k.text)) << k.body;
  }
  // All the refusals above must have come before anything was written.
  EXPECT_EQ(messages(), before);

  // Removed by a channel manager: the subscription stays, posting and
  // reading end.
  const json::Value removal{{"conversation_id", conv}, {"target", helper.email}};
  ASSERT_EQ(post(tb, "/api/chat/channels/remove", removal).status, 200);
  auto r = send(helper, conv, "still here?");
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.body, err("bot not invited to this conversation"));
  // The key still identifies the bot after the removal, so the answer is the 403 about the
  // invitation and not one about the key.
  r = history(helper.key, "conversation_id=" + c);
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.body, err("bot not invited to this conversation"));
  EXPECT_EQ(messages(), before);
}

TEST_P(BotAPI, APersonsKeyReadsHistoryButIsNoBot) {
  const int64_t conv = channel("support");
  stored(conv, carol, "hi");
  auto human = apikeys::CreateAPIKey(bob, "mine");
  ASSERT_TRUE(human);
  // The key is valid and names bob, but the stream needs a bot account behind the address, hence
  // 404. Reading history asks only for membership, which bob has in this channel.
  auto r = with_key(human->Key, "GET", "/api/chat/bot/events");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, err("no bot account for this API key"));
  r = history(human->Key, "conversation_id=" + std::to_string(conv));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(parsed(r)["messages"].size(), 1u);
  // A conversation bob does not belong to.
  auto mine = CreateChatChannel("mine", "mine", "", true, carol);
  // The channel is created for carol alone, so bob's valid key meets the membership check, which
  // answers a person with the same text as a bot.
  ASSERT_TRUE(mine);
  r = history(human->Key, "conversation_id=" + std::to_string(*mine));
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.body, err("bot not invited to this conversation"));
  r = history(human->Key, "conversation_id=0");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, err("conversation_id required"));

  // Without an acting address (no key middleware in front).
  http::Request req;
  http::Response res;
  // Calling the handler directly with an empty request skips the step that would set the address.
  // The 401 has to be an ordinary answer, so the response must not have been turned into an event
  // stream.
  handler->BotEventsSSE(req, res);
  EXPECT_EQ(res.status(), 401);
  EXPECT_EQ(res.body(), err("api key required"));
  EXPECT_FALSE(res.event_stream());
}

TEST_P(BotAPI, HistoryLimitsAndAscendingRoots) {
  const int64_t conv = channel("busy");
  const TestBot helper = bot("Helper", conv);
  // 260 roots exceed both the default page of 50 and the largest accepted limit of 200, so each
  // count below is set by the limit and not by a shortage of rows.
  std::string sql = "INSERT INTO chat_messages (conversation_id, sender_email, body_md) VALUES ";
  db::Args args;
  for (int i = 0; i < 260; ++i) {
    // Every row but the first brings its own leading comma, giving "(?, ?, ?), (?, ?, ?)" and
    // three bound values per row.
    sql += i ? ", (?, ?, ?)" : "(?, ?, ?)";
    args.insert(args.end(), {conv, bob, "m" + std::to_string(i)});
  }
  ASSERT_TRUE(db::current()->exec(sql, args));
  // The root is stored after the bulk rows and so has the highest id of all roots. The reply's id
  // is higher still: if replies were listed, it would take the last place.
  const int64_t root = stored(conv, bob, "root");
  const int64_t reply = stored(conv, carol, "reply", root);

  const std::string c = "conversation_id=" + std::to_string(conv);
  struct Case {
    std::string query;
    size_t count;
  };
  // A limit outside the range is not cut to the nearest bound: 500 gives 50 and not 200, just like
  // 0, -3 and a value that is no number.
  const std::vector<Case> cases = {
      {c, 50}, {c + "&limit=500", 50}, {c + "&limit=0", 50}, {c + "&limit=-3", 50},
      {c + "&limit=200", 200}, {c + "&limit=1", 1}, {c + "&limit=x", 50},
  };
  for (const auto& k : cases) {
    auto r = history(helper.key, k.query);
    ASSERT_EQ(r.status, 200) << k.query;
    auto list = parsed(r)["messages"];
    // Asserted, because the calls to back() below need a list that is not empty.
    ASSERT_EQ(list.size(), k.count) << k.query;
    // The newest roots, oldest first; the reply is no root.
    EXPECT_EQ(list.back()["id"], root) << k.query;
    for (size_t i = 1; i < list.size(); ++i) {
      EXPECT_LT(list[i - 1]["id"].get<int64_t>(), list[i]["id"].get<int64_t>()) << k.query;
    }
  }
  // With thread_id the reply is listed too, after its root.
  auto thread = parsed(history(helper.key, c + "&thread_id=" + std::to_string(root)))["messages"];
  ASSERT_EQ(thread.size(), 2u);
  EXPECT_EQ(thread[0]["id"], root);
  EXPECT_EQ(thread[1]["id"], reply);

  const int64_t quiet = channel("quiet");
  // A conversation without messages answers with null and not with an empty array.
  ASSERT_TRUE(InviteToChatConversation(quiet, helper.email, "bot", "member"));
  EXPECT_EQ(history(helper.key, "conversation_id=" + std::to_string(quiet)).body, "{\"messages\":null}\n");
}

TEST_P(BotAPI, StreamOpensWithTheCommentThenReplaysWhatTheBotMissed) {
  const int64_t conv = channel("support");
  const int64_t unheard = channel("unheard");
  const TestBot echo = bot("Echo", conv);
  // In an empty table the first message could get id 1, and m1 - 1 would then be 0, which asks for
  // no replay at all.
  stored(unheard, bob, "older");  // `since` above 0 below the first id
  const int64_t m1 = stored(conv, bob, "first @Echo and @bob");
  stored(conv, echo.email, "a bot's own", 0, "bot");
  stored(unheard, bob, "not subscribed there");
  const int64_t gone = stored(conv, bob, "deleted");
  // The row stays in the table with only its deletion time set, so the replay has to leave it out
  // by that column.
  ASSERT_TRUE(db::current()->exec("UPDATE chat_messages SET deleted_at = CURRENT_TIMESTAMP WHERE id = ?", {gone}));
  const int64_t m2 = stored(conv, carol, "second", m1);

  // The frame as the wire carries it: keys in order, mentions lower-cased.
  auto row = GetChatMessage(m1);
  // The frame is spelled out by hand once, because the other expectations are built with frame_of
  // and would repeat any mistake in it. A root carries its own id as thread_root_id, and
  // reply_count is 0 here although m2 already answers m1.
  ASSERT_TRUE(row && row->has_value());
  const std::string first = fmt::format(
      "event: chat_event\ndata: {{\"event\":\"chat.message\",\"message_id\":{0},\"conversation_id\":{1},"
      "\"conversation_name\":\"support\",\"thread_root_id\":{0},\"sender\":{{\"email\":\"{2}\",\"kind\":\"human\"}},"
      "\"body_md\":\"first @Echo and @bob\",\"mentions\":[\"echo\",\"bob\"],\"reply_count\":0,\"created_at\":\"{3}\","
      "\"context_api\":\"/api/chat/messages?conversation_id={1}\\u0026thread_id={0}\"}}\n\n",
      m1, conv, bob, rfc3339((*row)->CreatedAt));
  ASSERT_EQ(frame_of(m1), first);
  // A body without mentions gives null in the payload, not an empty list.
  EXPECT_NE(frame_of(m2).find("\"mentions\":null,"), std::string::npos) << frame_of(m2);

  // `since` is exclusive, so m1 - 1 is the value that makes m1 the first frame.
  BotEventReader r(port, echo.key, "?since=" + std::to_string(m1 - 1));
  ASSERT_TRUE(r.head);
  EXPECT_EQ(r.head->status, 200);
  EXPECT_EQ(r.head->header("Content-Type"), "text/event-stream");
  EXPECT_EQ(r.head->header("Cache-Control"), "no-cache");
  EXPECT_EQ(r.head->header("X-Accel-Buffering"), "no");
  EXPECT_EQ(opening(r, echo), ": connected bot=Echo\n\n" + first + frame_of(m2) + botEventFrame(marker()));
  r.close();
  // The next reader uses the same bot, so the old stream must be gone before it connects.
  ASSERT_TRUE(wait_streams(0));

  // Nothing to replay.
  for (const std::string& q :
       std::vector<std::string>{"?since=0", "", "?since=x", "?since=-5", "?since=" + std::to_string(m2)}) {
    // A zero, missing, unreadable or negative `since` turns the replay off, while m2 is a valid
    // value with nothing to hear after it.
    BotEventReader again(port, echo.key, q);
    EXPECT_EQ(opening(again, echo), ": connected bot=Echo\n\n" + botEventFrame(marker())) << q;
    again.close();
    ASSERT_TRUE(wait_streams(0)) << q;
  }
}

TEST_P(BotAPI, ReplayFollowsMentionsInTheThreadAndParticipationInDirectMessages) {
  const int64_t conv = channel("support");
  const int64_t all = channel("all");
  const TestBot scout = bot("Scout", conv, /*mentionOnly=*/true);
  // This request says nothing about mentions, and Scout then hears everything in "all", while in
  // "support" it needs to be named.
  ASSERT_EQ(post(ta, "/api/chat/admin/bots/invite", json::Value{{"bot_email", scout.email}, {"conversation_id", all}})
                .status,
            200);
  const int64_t first = stored(conv, bob, "older") + 1;  // `since` above 0 below the first id
  const int64_t root = stored(conv, bob, "a question");
  const int64_t everyone = stored(all, bob, "heard without a mention");
  const int64_t unrelated = stored(conv, bob, "small talk");
  // This reply also brings in its root: "a question" names nobody, but its thread mentions Scout
  // by the time the replay is made. "small talk" has no such thread and stays out.
  const int64_t reply = stored(conv, carol, "ask @scout", root);
  const int64_t named = stored(conv, carol, "hello @SCOUT!");
  // The direct conversation is inserted with its two participants but no bot subscription, so only
  // the participation can explain a frame from it.
  auto dm = db::current()->exec("INSERT INTO chat_conversations (kind, created_by) VALUES ('dm', ?)", {bob});
  ASSERT_TRUE(dm);
  const int64_t dmID = dm->last_insert_id;
  ASSERT_TRUE(InviteToChatConversation(dmID, bob, "human", "member"));
  ASSERT_TRUE(InviteToChatConversation(dmID, scout.email, "bot", "member"));
  const int64_t direct = stored(dmID, bob, "just us");  // no subscription there
  const int64_t later = stored(all, carol, "and more", everyone);
  // Checks that the ids are consecutive, since `first` was computed as the id after "older".
  ASSERT_EQ(root, first);
  ASSERT_NE(unrelated, 0);

  const std::string expected = ": connected bot=Scout\n\n" + frame_of(root) + frame_of(everyone) + frame_of(reply) +
                               frame_of(named) + frame_of(direct) + frame_of(later);
  // Deciding message by message and asking the endpoint must give the same bytes, in id order.
  ASSERT_EQ(chosen(scout, first - 1), expected);
  const std::string since = "?since=" + std::to_string(first - 1);
  BotEventReader r(port, scout.key, since);
  EXPECT_EQ(opening(r, scout), expected + botEventFrame(marker()));
  r.close();
  ASSERT_TRUE(wait_streams(0));

  // Participation counts at the time of the replay: the direct message was sent while Scout was a
  // member, yet it drops out now.
  ASSERT_TRUE(RemoveChatMember(dmID, scout.email));
  BotEventReader again(port, scout.key, since);
  EXPECT_EQ(opening(again, scout), ": connected bot=Scout\n\n" + frame_of(root) + frame_of(everyone) + frame_of(reply) +
                                       frame_of(named) + frame_of(later) + botEventFrame(marker()));
}

TEST_P(BotAPI, LiveFramesFollowTheReplayAndPingsComeFromTheTicker) {
  const int64_t conv = channel("support");
  const TestBot echo = bot("Echo", conv);
  stored(conv, bob, "older");
  const int64_t old = stored(conv, bob, "before");
  // Pushed while the replay is being read: it must not overtake it.
  handler->afterBotReplayRead = [&] { EXPECT_TRUE(pushBotEvent(echo.email, marker(1))); };
  BotEventReader r(port, echo.key, "?since=" + std::to_string(old - 1));
  ASSERT_TRUE(r.head && r.head->status == 200);
  EXPECT_EQ(r.until(botEventFrame(marker(1))).value_or(""),
            ": connected bot=Echo\n\n" + frame_of(old) + botEventFrame(marker(1)));

  // A person's message goes to the open stream as one frame.
  auto sent = post(tb, "/api/chat/messages/send", json::Value{{"conversation_id", conv}, {"body_md", "live one"}});
  ASSERT_EQ(sent.status, 200) << sent.body;
  const int64_t live = parsed(sent)["id"].get<int64_t>();
  // A blank line ends a frame, so this reads up to the end of the next one.
  auto got = r.until("\n\n");
  ASSERT_TRUE(got);
  ASSERT_TRUE(got->starts_with("event: chat_event\ndata: ")) << *got;
  // The prefix checked above is 24 characters long: 17 for "event: chat_event", one line break and
  // 6 for "data: ". The JSON starts right after it.
  auto payload = json::parse_first(got->substr(24));
  ASSERT_TRUE(payload) << *got;
  EXPECT_EQ((*payload)["message_id"], live);
  EXPECT_EQ((*payload)["body_md"], "live one");
  // The search starts at 1 to pass over the frame's own "event:".
  EXPECT_EQ(got->find("event:", 1), std::string::npos) << *got;

  // One ping per tick, no space after the colon, the clock's seconds.
  ASSERT_TRUE(pingTicker->tick());
  // The test clock starts at 1800000000, so the second ping must show 1800000015. Real time plays
  // no part, because the test fires the ticks itself.
  clock->advance(15s);
  ASSERT_TRUE(pingTicker->tick());
  EXPECT_TRUE(pushBotEvent(echo.email, marker(2)));
  EXPECT_EQ(r.until(botEventFrame(marker(2))).value_or(""),
            ":ping 1800000000\n\n:ping 1800000015\n\n" + botEventFrame(marker(2)));
  // The interval the stream asked the ticker for is checked apart from the ticks.
  for (auto d : pingTicker->delays()) EXPECT_EQ(d, 15000ms);
}

TEST_P(BotAPI, ANewerStreamEndsTheOlderWhoseEndLeavesTheNewerRegistered) {
  const int64_t conv = channel("support");
  const TestBot echo = bot("Echo", conv);
  BotEventReader first(port, echo.key, "");
  // Reading up to the marker makes sure that the first stream is registered before the second one
  // connects.
  opening(first, echo);
  BotEventReader second(port, echo.key, "");
  ASSERT_TRUE(second.head && second.head->status == 200);
  // The second registration closes the first queue, and the server then ends that response without
  // the client doing anything.
  EXPECT_TRUE(first.ends());
  ASSERT_TRUE(wait_streams(1));
  // When the older stream ends it must take out only its own queue; if it removed whatever stood
  // under the address, this push would find no stream.
  EXPECT_TRUE(HasBotStream(echo.email));
  EXPECT_TRUE(pushBotEvent(echo.email, marker(3)));
  EXPECT_EQ(second.until(botEventFrame(marker(3))).value_or(""), ": connected bot=Echo\n\n" + botEventFrame(marker(3)));

  // The client goes away: the queue goes with it.
  second.close();
  // The handler unregisters only after it has noticed the disconnect, so the registry is checked
  // once the count has reached 0.
  ASSERT_TRUE(wait_streams(0));
  EXPECT_FALSE(HasBotStream(echo.email));
}

// Tests written with TEST_P run only when the suite is instantiated with parameters.
MQ_DB_ENGINES(BotAPI);

}  // namespace
}  // namespace mq::chat
