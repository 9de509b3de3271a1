// Sending, read marks, typing, direct messages and search over real HTTP on
// both engines: the whole application signed in against Dovecot, a
// recording observer on the process hub and a recording stand-in where the
// push senders hand their pushes to the push queue.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <set>

#include <fmt/format.h>

#include "auth/auth.h"
#include "chat/conversations.h"
#include "chat/handler.h"
#include "chat/messages.h"
#include "core/json.h"
#include "core/log.h"
#include "core/text.h"
#include "core/time.h"
#include "db/db_fixture.h"
#include "delegation/delegation.h"
#include "push/queue.h"
#include "server/live_app.h"
#include "sse/hub.h"
#include "sse/relay.h"
#include "support/services.h"

namespace mq::chat {
namespace {

struct SeenEvent {
  std::string email, type;
  json::Value data;
};

class EventRecorder : public sse::Tap {
 public:
  void Event(const std::string& email, const std::string& type, const json::Value& data) override {
    std::lock_guard lk(mu);
    seen.push_back({email, type, data});
  }
  std::vector<SeenEvent> of(const std::string& type) {
    std::lock_guard lk(mu);
    std::vector<SeenEvent> out;
    for (const auto& e : seen)
      if (e.type == type) out.push_back(e);
    return out;
  }
  void clear() {
    std::lock_guard lk(mu);
    seen.clear();
  }
  std::mutex mu;
  std::vector<SeenEvent> seen;
};

class ChatSendHTTP : public server::testing::LiveApp {
 protected:
  void SetUp() override {
    LiveApp::SetUp();
    if (HasFatalFailure()) return;
    alice = imap->user1;
    bob = imap->user2;
    ta = sign_in(alice, imap->password1);
    tb = sign_in(bob, imap->password2);
    ASSERT_FALSE(ta.empty() || tb.empty());
    ASSERT_TRUE(db::current()->exec("UPDATE users SET is_admin = ?", {false}));
    tap = std::make_shared<EventRecorder>();
    sse::process_hub().SetTap(tap);
    push::SetEntry([this](const push::Notice& n) {
      std::lock_guard lk(pushMu);
      pushes.push_back(n);
    });
  }
  void TearDown() override {
    push::SetEntry(nullptr);
    sse::process_hub().SetTap(nullptr);
    LiveApp::TearDown();
  }

  void make_admin(const std::string& email, bool on = true) {
    ASSERT_TRUE(db::current()->exec("UPDATE users SET is_admin = ? WHERE email = ?", {on, email}));
  }
  int64_t channel(const std::string& slug, const std::string& owner, bool isPrivate = false) {
    auto id = CreateChatChannel(slug, slug, "", isPrivate, owner);
    EXPECT_TRUE(id) << id.error().message();
    return id ? *id : 0;
  }
  void join(int64_t conv, const std::string& email, const std::string& role = "member",
            const std::string& kind = "human") {
    ASSERT_TRUE(db::current()->exec(
        "INSERT INTO chat_participants (conversation_id, email, participant_kind, role) VALUES (?, ?, ?, ?)",
        {conv, email, kind, role}));
  }
  int64_t stored(int64_t conv, const std::string& sender, int64_t root = 0, const std::string& md = "hi") {
    ChatMessage m;
    m.ConversationID = conv;
    m.SenderEmail = sender;
    m.SenderKind = "human";
    m.BodyMD = md;
    m.ThreadRootID = root;
    auto id = InsertChatMessage(m);
    EXPECT_TRUE(id) << id.error().message();
    return id ? *id : 0;
  }
  int64_t messages() { return count("chat_messages"); }

  mq::test::RawResponse post(const std::string& token, const std::string& target, const json::Value& body) {
    return as(token, "POST", target, body.dump());
  }
  mq::test::RawResponse send(const std::string& token, int64_t conv, const std::string& md, int64_t root = 0,
                             const std::string& query = "") {
    return post(token, "/api/chat/messages/send" + query,
                json::Value{{"conversation_id", conv}, {"body_md", md}, {"thread_root_id", root}});
  }
  static json::Value parsed(const mq::test::RawResponse& r) {
    auto v = json::parse_first(r.body);
    EXPECT_TRUE(v) << r.body;
    return v ? *v : json::Value();
  }
  static std::string err(std::string_view text) { return fmt::format("{{\"error\":\"{}\"}}\n", text); }
  std::vector<push::Notice> pushed() {
    std::lock_guard lk(pushMu);
    return pushes;
  }
  int64_t dm_with(const std::string& token, const std::string& target) {
    auto r = post(token, "/api/chat/dm/request", json::Value{{"target", target}});
    EXPECT_EQ(r.status, 200) << r.body;
    auto v = parsed(r);
    return v.contains("conversation_id") ? v["conversation_id"].get<int64_t>() : 0;
  }

  std::string alice, bob, ta, tb;
  std::shared_ptr<EventRecorder> tap;
  std::mutex pushMu;
  std::vector<push::Notice> pushes;
};

TEST_P(ChatSendHTTP, ChecksAnswerInOrderAndStoreNothing) {
  const int64_t general = channel("general", bob);
  const int64_t other = channel("other", bob);
  join(general, alice);
  join(other, alice);
  const int64_t foreignRoot = stored(other, bob);
  const int64_t mine = channel("mine", bob);
  const int64_t before = messages();

  struct Case {
    std::string body;
    int status;
    std::string text;
  };
  const std::string g = std::to_string(general);
  const std::vector<Case> cases = {
      {R"({"conversation_id":"1","body_md":"x"})", 400, "invalid request"},
      {"not json", 400, "invalid request"},
      {"{\"conversation_id\":" + g + ",\"body_md\":\" \\n \\r\\n\\t  \"}", 400, "conversation_id and body required"},
      {R"({"conversation_id":0,"body_md":"x"})", 400, "conversation_id and body required"},
      {R"({"conversation_id":987654,"body_md":"x"})", 404, "conversation not found"},
      {"{\"conversation_id\":" + std::to_string(mine) + ",\"body_md\":\"x\"}", 403, "not a participant"},
      {"{\"conversation_id\":" + g + ",\"body_md\":\"x\",\"thread_root_id\":" + std::to_string(foreignRoot) + "}",
       400, "invalid thread_root_id"},
      {"{\"conversation_id\":" + g + ",\"body_md\":\"x\",\"thread_root_id\":987654}", 400, "invalid thread_root_id"},
  };
  for (const auto& c : cases) {
    auto r = as(ta, "POST", "/api/chat/messages/send", c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(r.body, err(c.text)) << c.body;
  }
  // An administrator is no participant either.
  make_admin(alice);
  auto r = send(ta, mine, "x");
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.body, err("not a participant"));
  EXPECT_EQ(messages(), before);
  EXPECT_TRUE(tap->of("chat_message").empty());
}

TEST_P(ChatSendHTTP, ChannelRolesDecideWhoPostsRootsAndReplies) {
  const int64_t general = channel("general", bob);
  join(general, alice);
  const int64_t root = stored(general, bob);
  const std::string viewOnly = "view-only members cannot reply in this channel";
  const std::string replyOnly = "reply-only members cannot post new messages in this channel";
  struct Case {
    std::string role;
    bool admin;
    int rootStatus;
    std::string rootText;
    int replyStatus;
    std::string replyText;
  };
  const std::vector<Case> cases = {
      {"owner", false, 200, "", 200, ""},
      {"admin", false, 200, "", 200, ""},
      {"member", false, 200, "", 200, ""},
      {"reply", false, 403, replyOnly, 200, ""},
      {"view", false, 403, replyOnly, 403, viewOnly},
      {"", false, 403, replyOnly, 403, viewOnly},
      {"view", true, 200, "", 200, ""},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(db::current()->exec("UPDATE chat_participants SET role = ? WHERE conversation_id = ? AND email = ?",
                                    {c.role, general, alice}));
    make_admin(alice, c.admin);
    for (bool reply : {false, true}) {
      const int64_t before = messages();
      auto r = send(ta, general, "text", reply ? root : 0);
      const int want = reply ? c.replyStatus : c.rootStatus;
      const std::string& text = reply ? c.replyText : c.rootText;
      EXPECT_EQ(r.status, want) << c.role << (c.admin ? " admin" : "") << (reply ? " reply" : " root");
      if (want == 200) {
        EXPECT_EQ(messages(), before + 1) << c.role;
      } else {
        EXPECT_EQ(r.body, err(text)) << c.role;
        EXPECT_EQ(messages(), before) << c.role;
      }
    }
  }
}

TEST_P(ChatSendHTTP, FanOutReachesEveryParticipantAndPushesOnlyOtherHumansWithNotifications) {
  const std::string carol = "carol@x.test", dave = "dave@x.test", botAddr = "helper@bots.x.test";
  ASSERT_TRUE(add_user(carol));
  ASSERT_TRUE(add_user(dave));
  ASSERT_TRUE(db::current()->exec("INSERT INTO user_settings (email, notifications_enabled) VALUES (?, ?)",
                                  {carol, false}));
  const int64_t general = channel("general", alice);
  join(general, bob);
  join(general, carol);
  join(general, dave);
  join(general, botAddr, "member", "bot");

  auto r = send(ta, general, "  hello **all**\n");
  ASSERT_EQ(r.status, 200) << r.body;
  auto reply = parsed(r);
  const int64_t rootID = reply["id"].get<int64_t>();
  EXPECT_EQ(reply["sender_email"], alice);
  EXPECT_EQ(reply["sender_kind"], "human");
  EXPECT_EQ(reply["body_md"], "hello **all**");
  EXPECT_EQ(reply["body_html"], "<p>hello <strong>all</strong></p>\n");
  EXPECT_FALSE(reply.contains("attachments"));
  auto created = parse_rfc3339(reply["created_at"].get<std::string>());
  ASSERT_TRUE(created);
  EXPECT_EQ(created->offset_seconds, 0);
  EXPECT_TRUE(reply["created_at"].get<std::string>().ends_with("Z"));

  auto events = tap->of("chat_message");
  std::vector<std::string> to;
  for (const auto& e : events) to.push_back(e.email);
  EXPECT_EQ(to, (std::vector<std::string>{alice, bob, carol, dave, botAddr}));
  ASSERT_FALSE(events.empty());
  std::vector<std::string> keys;
  for (auto it = events[0].data.begin(); it != events[0].data.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"conversation_id", "message", "thread_root_id", "reply_count", "kind",
                                            "sender_name", "preview", "conv_name"}));
  const std::string localPart = alice.substr(0, alice.find('@'));
  EXPECT_EQ(events[0].data["sender_name"], localPart);
  EXPECT_EQ(events[0].data["conv_name"], "general");
  EXPECT_EQ(events[0].data["kind"], "channel");
  EXPECT_EQ(events[0].data["reply_count"], 0);
  EXPECT_EQ(events[0].data["message"]["id"], rootID);
  EXPECT_EQ(events[0].data["preview"], "hello **all**");

  std::multiset<std::string> got;
  for (const auto& n : pushed()) got.insert(n.Sender + " " + n.Email);
  EXPECT_EQ(got, (std::multiset<std::string>{"apns " + bob, "fcm " + bob, "apns " + dave, "fcm " + dave}));
  for (const auto& n : pushed()) {
    EXPECT_EQ(n.Title, localPart + " \u00b7 #general");
    EXPECT_EQ(n.Body, "hello **all**");
    EXPECT_EQ(n.URL, fmt::format("/chat?conv={}", general));
    EXPECT_EQ(n.Kind, "channel");
  }
  EXPECT_EQ(GetChatMemberRole(general, alice), "owner");
  auto conv = ListChatConversationsFor(alice);
  ASSERT_TRUE(conv);

  // The first reply carries its thread's count; the sender's thread mark
  // moves, the conversation mark stays at the root.
  tap->clear();
  r = send(ta, general, "first reply", rootID);
  ASSERT_EQ(r.status, 200) << r.body;
  const int64_t replyID = parsed(r)["id"].get<int64_t>();
  events = tap->of("chat_message");
  ASSERT_EQ(events.size(), 5u);
  EXPECT_EQ(events[0].data["reply_count"], 1);
  EXPECT_EQ(events[0].data["thread_root_id"], rootID);
  auto mark = db::current()->query_row(
      "SELECT last_read_msg_id FROM chat_participants WHERE conversation_id = ? AND email = ?", {general, alice});
  ASSERT_TRUE(mark);
  EXPECT_EQ(mark->int64(0), rootID);
  auto threadMark =
      db::current()->query_row("SELECT last_read_msg_id FROM chat_thread_reads WHERE root_id = ? AND email = ?",
                               {rootID, alice});
  ASSERT_TRUE(threadMark);
  EXPECT_EQ(threadMark->int64(0), replyID);
  for (const auto& n : pushed()) {
    if (n.Body == "first reply") {
      EXPECT_EQ(n.URL, fmt::format("/chat?conv={}&thread={}", general, rootID));
    }
  }
}

TEST_P(ChatSendHTTP, PreviewsCutAt140BytesOnWholeCharacters) {
  const int64_t general = channel("general", alice);
  join(general, bob);
  const std::string a140(140, 'a'), a150(150, 'a');
  const std::string accented = std::string(139, 'a') + "\u00e9" + "tail";  // byte 140 inside "é"
  const std::vector<std::pair<std::string, std::string>> cases = {
      {a140, a140},
      {a150, a140 + "\u2026"},
      {accented, std::string(139, 'a') + "\u2026"},
  };
  for (const auto& [body, want] : cases) {
    tap->clear();
    ASSERT_EQ(send(ta, general, body).status, 200);
    auto events = tap->of("chat_message");
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events[0].data["preview"], want) << body.size();
  }
  EXPECT_EQ(chatPreview("  \u00e9t\u00e9 \n"), "\u00e9t\u00e9");
}

TEST_P(ChatSendHTTP, DirectMessagesNameTheOtherSideForEachViewer) {
  const int64_t conv = dm_with(ta, bob);
  ASSERT_GT(conv, 0);
  ASSERT_TRUE(db::current()->exec(
      "INSERT INTO chat_users (kind, email, display_name, created_by) VALUES ('human', ?, 'Bob Builder', ?)",
      {bob, bob}));
  ASSERT_EQ(send(ta, conv, "hi bob").status, 200);
  std::map<std::string, std::string> names;
  for (const auto& e : tap->of("chat_message")) names[e.email] = e.data["conv_name"].get<std::string>();
  EXPECT_EQ(names, (std::map<std::string, std::string>{{alice, "Bob Builder"}, {bob, alice}}));
  auto p = pushed();
  ASSERT_EQ(p.size(), 2u);
  EXPECT_EQ(p[0].Email, bob);
  EXPECT_EQ(p[0].Kind, "dm");

  // The label rule on its own: humans first, then anyone, then the fallback.
  ChatConversation c;
  c.Kind = "dm";
  std::vector<ChatParticipant> parts(3);
  parts[0].Email = "bot@b.test";
  parts[0].ParticipantKind = "bot";
  parts[1].Email = alice;
  parts[1].ParticipantKind = "human";
  parts[2].Email = bob;
  parts[2].ParticipantKind = "human";
  EXPECT_EQ(chatDMLabel(c, parts, alice), "Bob Builder");
  EXPECT_EQ(chatDMLabel(c, {parts[0], parts[1]}, alice), "bot@b.test");
  EXPECT_EQ(chatDMLabel(c, {parts[1]}, alice), "Direct message");
}

TEST_P(ChatSendHTTP, NamingAnotherUsersUploadStoresTheMessageWithoutAttachments) {
  test::TempDir files;
  cfg.AttachmentDir = files.path().string();
  const int64_t general = channel("general", alice);
  join(general, bob);
  auto upload = [&](const std::string& token) {
    const std::string boundary = "mq-b-1";
    std::string body = "--" + boundary +
                       "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.txt\"\r\n\r\nbytes\r\n--" +
                       boundary + "--\r\n";
    auto r = call("POST", "/api/chat/upload",
                  {{"Cookie", "authToken=" + token}, {"Content-Type", "multipart/form-data; boundary=" + boundary}},
                  body);
    EXPECT_EQ(r.status, 200) << r.body;
    return parsed(r)["id"].get<int64_t>();
  };
  const int64_t bobs = upload(tb);
  const int64_t mine = upload(ta);
  const int64_t before = messages();
  log::Capture logs;
  auto r = send(ta, general, fmt::format("look [attachment:{}]", bobs));
  ASSERT_EQ(r.status, 200) << r.body;
  auto v = parsed(r);
  EXPECT_FALSE(v.contains("attachments"));
  EXPECT_EQ(messages(), before + 1);
  EXPECT_TRUE(logs.contains(fmt::format("[chat] claim attachments msg={}: ", v["id"].get<int64_t>()))) << logs.text();
  EXPECT_EQ(tap->of("chat_message").size(), 2u);

  r = send(ta, general, fmt::format("mine [attachment:{}]", mine));
  ASSERT_EQ(r.status, 200) << r.body;
  v = parsed(r);
  ASSERT_TRUE(v.contains("attachments"));
  EXPECT_EQ(v["attachments"][0]["id"], mine);
  EXPECT_NE(v["body_html"].get<std::string>().find(fmt::format("/api/chat/attachments/{}", mine)),
            std::string::npos);
}

TEST_P(ChatSendHTTP, ReadMarksOnlyRiseAndAnswerWhatTheEventSays) {
  const int64_t general = channel("general", bob);
  join(general, alice);
  const int64_t m1 = stored(general, bob);
  const int64_t m2 = stored(general, bob);
  const int64_t m3 = stored(general, bob);
  auto read = [&](const json::Value& body) { return post(ta, "/api/chat/read", body); };
  auto mark = [&] {
    auto row = db::current()->query_row(
        "SELECT last_read_msg_id FROM chat_participants WHERE conversation_id = ? AND email = ?", {general, alice});
    return row ? row->int64(0) : -1;
  };

  auto r = read(json::Value{{"conversation_id", general}, {"msg_id", m2}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, R"({"ok":"1","unread":1,"conv_unread":1})"
                    "\n");
  auto ev = tap->of("chat_read");
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].email, alice);
  EXPECT_EQ(ev[0].data.dump(), json::Value({{"conversation_id", general},
                                            {"msg_id", m2},
                                            {"thread_root_id", 0},
                                            {"conv_unread", 1},
                                            {"unread", 1}})
                                   .dump());
  r = read(json::Value{{"conversation_id", general}, {"msg_id", m1}});
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(mark(), m2);

  // Opening a thread as the page does: the root as msg_id, the last reply
  // as thread_msg_id.
  const int64_t root = stored(general, bob);
  const int64_t r1 = stored(general, bob, root);
  const int64_t r2 = stored(general, bob, root);
  (void)r1;
  r = read(json::Value{{"conversation_id", general}, {"msg_id", root}, {"thread_root_id", root}, {"thread_msg_id", r2}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(mark(), root);
  auto tm = db::current()->query_row("SELECT last_read_msg_id FROM chat_thread_reads WHERE root_id = ? AND email = ?",
                                     {root, alice});
  ASSERT_TRUE(tm);
  EXPECT_EQ(tm->int64(0), r2);
  auto v = parsed(r);
  ev = tap->of("chat_read");
  ASSERT_EQ(ev.size(), 3u);
  EXPECT_EQ(ev[2].data["unread"], v["unread"]);
  EXPECT_EQ(ev[2].data["conv_unread"], v["conv_unread"]);
  EXPECT_EQ(ev[2].data["thread_root_id"], root);
  EXPECT_EQ(v["conv_unread"], ListChatConversationsFor(alice)->at(0).Unread);
  (void)m3;

  struct Bad {
    std::string body;
    int status;
    std::string text;
  };
  const std::vector<Bad> bad = {
      {R"({"conversation_id":"x"})", 400, "invalid request"},
      {fmt::format(R"({{"conversation_id":{}}})", general), 400, "conversation_id and msg_id required"},
      {fmt::format(R"({{"conversation_id":{},"msg_id":1}})", channel("closed", bob, true)), 403,
       "not a participant"},
  };
  for (const auto& b : bad) {
    r = as(ta, "POST", "/api/chat/read", b.body);
    EXPECT_EQ(r.status, b.status) << b.body;
    EXPECT_EQ(r.body, err(b.text)) << b.body;
  }
}

TEST_P(ChatSendHTTP, TypingReachesEveryoneButTheTypist) {
  const int64_t general = channel("general", bob);
  join(general, alice);
  join(general, "carol@x.test");
  auto r = post(ta, "/api/chat/typing", json::Value{{"conversation_id", general}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, "{\"ok\":\"1\"}\n");
  auto ev = tap->of("chat_typing");
  std::vector<std::string> to;
  for (const auto& e : ev) {
    to.push_back(e.email);
    EXPECT_EQ(e.data.dump(), json::Value({{"conversation_id", general}, {"email", alice}}).dump());
  }
  EXPECT_EQ(to, (std::vector<std::string>{bob, "carol@x.test"}));
  r = post(ta, "/api/chat/typing", json::Value{{"conversation_id", 0}});
  EXPECT_EQ(r.body, err("invalid request"));
  r = post(ta, "/api/chat/typing", json::Value{{"conversation_id", channel("closed", bob, true)}});
  EXPECT_EQ(r.body, err("not a participant"));
}

TEST_P(ChatSendHTTP, DirectMessagePairsAndAdministratorDecisions) {
  const int64_t conv = dm_with(ta, bob);
  ASSERT_GT(conv, 0);
  EXPECT_EQ(dm_with(tb, alice), conv);
  EXPECT_EQ(dm_with(ta, "  " + text::to_upper(bob) + " "), conv);
  auto r = post(ta, "/api/chat/dm/request", json::Value{{"target", alice}});
  EXPECT_EQ(r.body, err("cannot DM yourself"));
  r = post(ta, "/api/chat/dm/request", json::Value{{"target", "  "}});
  EXPECT_EQ(r.body, err("target required"));
  r = post(ta, "/api/chat/dm/request", json::Value{{"target", "nobody@x.test"}});
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, err("user not found"));

  // A pending request becomes approved when the pair is opened.
  ASSERT_TRUE(add_user("carol@x.test"));
  const std::string carol = "carol@x.test";
  const std::string ua = std::min(alice, carol), ub = std::max(alice, carol);
  ASSERT_TRUE(db::current()->exec(
      "INSERT INTO chat_dm_rules (user_a, user_b, kind, status, requested_by) VALUES (?, ?, 'internal', 'requested', ?)",
      {ua, ub, ua}));
  ASSERT_GT(dm_with(ta, "carol@x.test"), 0);
  auto st = db::current()->query_row("SELECT status FROM chat_dm_rules WHERE user_a = ? AND user_b = ?", {ua, ub});
  ASSERT_TRUE(st);
  EXPECT_EQ(st->text(0), "approved");

  // Administrators only.
  r = as(ta, "GET", "/api/chat/dm/rules");
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.body, err("admin only"));
  r = post(ta, "/api/chat/dm/decide", json::Value{{"rule_id", 1}, {"action", "revoked"}});
  EXPECT_EQ(r.body, err("admin only"));

  make_admin(alice);
  auto rules = parsed(as(ta, "GET", "/api/chat/dm/rules?status=approved"))["rules"];
  int64_t ruleID = 0;
  for (const auto& rule : rules)
    if (rule["user_a"] == std::min(alice, bob) && rule["user_b"] == std::max(alice, bob)) ruleID = rule["id"].get<int64_t>();
  ASSERT_GT(ruleID, 0) << rules.dump();
  r = post(ta, "/api/chat/dm/decide", json::Value{{"rule_id", ruleID}, {"action", "Approved"}});
  EXPECT_EQ(r.body, err("action must be approved or revoked"));
  r = post(ta, "/api/chat/dm/decide", json::Value{{"rule_id", 0}, {"action", "revoked"}});
  EXPECT_EQ(r.body, err("invalid request"));
  r = post(ta, "/api/chat/dm/decide", json::Value{{"rule_id", 987654}, {"action", "revoked"}});
  EXPECT_EQ(r.body, "{\"ok\":\"1\"}\n");
  EXPECT_TRUE(tap->of("chat_conversation").empty());

  r = post(ta, "/api/chat/dm/decide", json::Value{{"rule_id", ruleID}, {"action", "revoked"}});
  EXPECT_EQ(r.body, "{\"ok\":\"1\"}\n");
  auto ev = tap->of("chat_conversation");
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev[0].email, std::min(alice, bob));
  EXPECT_EQ(ev[1].email, std::max(alice, bob));
  EXPECT_EQ(ev[0].data.dump(),
            json::Value({{"status", "revoked"}, {"user_a", std::min(alice, bob)}, {"user_b", std::max(alice, bob)}})
                .dump());
  make_admin(alice, false);
  const int64_t before = messages();
  for (const auto& [token, target] : {std::pair{ta, bob}, std::pair{tb, alice}}) {
    r = post(token, "/api/chat/dm/request", json::Value{{"target", target}});
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(r.body, err("an administrator has blocked this DM"));
    r = send(token, conv, "still there?");
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(r.body, err("an administrator has blocked this DM"));
  }
  EXPECT_EQ(messages(), before);

  make_admin(alice);
  r = post(ta, "/api/chat/dm/decide", json::Value{{"rule_id", ruleID}, {"action", "approved"}});
  EXPECT_EQ(r.body, "{\"ok\":\"1\"}\n");
  EXPECT_EQ(dm_with(tb, alice), conv);
  EXPECT_EQ(send(tb, conv, "back").status, 200);
}

TEST_P(ChatSendHTTP, PeopleSuggestionsLeaveOutTheCallerAndStopAtTen) {
  for (int i = 0; i < 12; ++i) ASSERT_TRUE(add_user(fmt::format("u{:02}@x.test", i)));
  auto v = parsed(as(ta, "GET", "/api/chat/dm/users?q="));
  ASSERT_TRUE(v["users"].is_array());
  EXPECT_EQ(v["users"].size(), 10u);
  for (const auto& u : v["users"]) EXPECT_NE(u["email"], alice);
  v = parsed(as(ta, "GET", "/api/chat/dm/users?q=+u1"));
  ASSERT_EQ(v["users"].size(), 2u);
  EXPECT_EQ(v["users"][0].dump(), R"({"display_name":"u10@x.test","email":"u10@x.test"})");
  const std::string self = alice.substr(0, alice.find('@'));
  v = parsed(as(ta, "GET", "/api/chat/dm/users?q=" + self));
  for (const auto& u : v["users"]) EXPECT_NE(u["email"], alice);
  v = parsed(as(ta, "GET", "/api/chat/dm/users?q=zzz-nobody"));
  EXPECT_TRUE(v["users"].is_null());
}

TEST_P(ChatSendHTTP, SearchStaysInTheUsersConversations) {
  const int64_t general = channel("general", bob);
  join(general, alice);
  const int64_t closed = channel("closed", bob, true);
  const int64_t open = channel("open", bob);  // public, alice not a member
  const int64_t mine = stored(general, bob, 0, "find the needle here");
  stored(closed, bob, 0, "needle in a private place");
  stored(open, bob, 0, "needle in a public place");
  auto v = parsed(as(ta, "GET", "/api/chat/search?q=needle"));
  ASSERT_TRUE(v["results"].is_array()) << v.dump();
  ASSERT_EQ(v["results"].size(), 1u);
  EXPECT_EQ(v["results"][0]["id"], mine);
  EXPECT_EQ(as(ta, "GET", "/api/chat/search?q=+++").body, "{\"results\":[]}\n");
  EXPECT_EQ(as(ta, "GET", "/api/chat/search?q=haystack").body, "{\"results\":null}\n");
}

TEST_P(ChatSendHTTP, DelegatesNeedSendAndActForTheDelegator) {
  const int64_t general = channel("general", alice);
  ASSERT_TRUE(delegation::CreateDelegation(alice, bob, R"(["read"])"));
  const std::string q = "?email=" + alice;
  const std::string sendRefused = R"({"error":"delegation does not grant permission: send"})";
  EXPECT_EQ(send(tb, general, "as alice", 0, q).body, sendRefused);
  EXPECT_EQ(post(tb, "/api/chat/typing" + q, json::Value{{"conversation_id", general}}).body, sendRefused);
  EXPECT_EQ(post(tb, "/api/chat/dm/request" + q, json::Value{{"target", bob}}).body, sendRefused);
  auto r = post(tb, "/api/chat/read" + q, json::Value{{"conversation_id", general}, {"msg_id", 1}});
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.body, R"({"error":"delegation does not grant permission: edit"})");
  EXPECT_EQ(messages(), 0);

  ASSERT_TRUE(delegation::UpdateDelegation(alice, bob, R"(["read","send"])"));
  r = send(tb, general, "as alice", 0, q);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(parsed(r)["sender_email"], alice);
}

TEST_P(ChatSendHTTP, TwoLivePagesOfOneUserEachGetTheMessageOnce) {
  const int64_t general = channel("general", alice);
  join(general, bob);
  auto page1 = std::make_shared<sse::Client>("p1", alice);
  auto page2 = std::make_shared<sse::Client>("p2", alice);
  sse::process_hub().add(page1, {alice});
  sse::process_hub().add(page2, {alice});
  ASSERT_EQ(send(tb, general, "to both pages").status, 200);
  for (const auto& page : {page1, page2}) {
    int n = 0;
    for (const auto& e : page->drain()) n += e.Type == "chat_message";
    EXPECT_EQ(n, 1) << page->ID();
  }
  sse::process_hub().remove(page1, {alice});
  sse::process_hub().remove(page2, {alice});
}

MQ_DB_ENGINES(ChatSendHTTP);

// In process: the handler's own hub and clock.
class ChatSendInProcess : public mq::test::DbTest {};

TEST_P(ChatSendInProcess, ReplyTakesItsTimeFromTheClockInUTCAndEventsGoToTheGivenHub) {
  const std::string ann = "ann@x.test", ben = "ben@x.test";
  ASSERT_TRUE(add_user(ann));
  ASSERT_TRUE(add_user(ben));
  auto conv = CreateChatChannel("General", "general", "", false, ann);
  ASSERT_TRUE(conv);
  ASSERT_TRUE(InviteToChatConversation(*conv, ben, "", ""));
  config::Config cfg;
  sse::Hub hub;
  auto tap = std::make_shared<EventRecorder>();
  hub.SetTap(tap);
  ChatHandler h{cfg};
  h.hub = &hub;
  h.clock = std::make_shared<FakeClock>(Time::from_unix(1800000000, 3600));
  http::Request req;
  auth::SetIdentity(req, ann, ann, false);
  req.set_body(fmt::format(R"({{"conversation_id":{},"body_md":"on time","reply_to_id":-4}})", *conv));
  http::Response res;
  h.Send(req, res);
  ASSERT_EQ(res.status(), 200) << res.body();
  auto v = *json::parse_first(res.body());
  EXPECT_EQ(v["created_at"], "2027-01-15T08:00:00Z");
  EXPECT_EQ(v["reply_to_id"], 0);
  auto events = tap->of("chat_message");
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1].email, ben);
  EXPECT_EQ(events[1].data["message"]["created_at"], "2027-01-15T08:00:00Z");
  auto row = GetChatMessage(v["id"].get<int64_t>());
  ASSERT_TRUE(row && row->has_value());
  EXPECT_EQ((*row)->ReplyToID, 0);
}

MQ_DB_ENGINES(ChatSendInProcess);

}  // namespace
}  // namespace mq::chat
