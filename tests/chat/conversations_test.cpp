// The conversation and membership store on both engines: what each user
// sees with its unread numbers, channel creation, the membership rules and
// their exact errors, and the member lists.
#include <gtest/gtest.h>

#include <functional>
#include <numeric>

#include "chat/conversations.h"
#include "chat/messages.h"
#include "chat/chat_fixture.h"

namespace mq::chat {
namespace {

using testing::ChatDbTest;

using testing::kAlice;
using testing::kBob;
const std::string kCarol = "carol@example.test";

class ChatConversations : public ChatDbTest {};

std::vector<int64_t> ids_of(const std::vector<ChatConversationWithMeta>& list) {
  std::vector<int64_t> out;
  for (const auto& c : list) out.push_back(c.ID);
  return out;
}

TEST_P(ChatConversations, NonMemberSeesEveryPublicChannelAndNothingElse) {
  const int64_t dm = this->dm(kAlice);
  const int64_t pub = channel("general", kAlice);
  const int64_t priv = channel("secret", kAlice, true);
  const int64_t pub2 = channel("random", kBob);
  member(dm, kAlice, "member");
  member(dm, kBob, "member");
  member(pub, kAlice, "owner");
  member(priv, kAlice, "owner");
  msg(pub, kAlice);
  const int64_t last = msg(pub, kAlice);

  auto carol = ListChatConversationsFor(kCarol);
  ASSERT_TRUE(carol) << carol.error().message();
  EXPECT_EQ(ids_of(*carol), (std::vector<int64_t>{pub, pub2}));
  for (const auto& c : *carol) {
    EXPECT_FALSE(c.IsMember);
    EXPECT_EQ(c.MyRole, "");
    EXPECT_EQ(c.Unread, 0);
    EXPECT_EQ(c.LastRead, 0);
  }
  EXPECT_EQ((*carol)[0].LastMsgID, last);
  EXPECT_EQ((*carol)[0].Name, "general");
  EXPECT_EQ((*carol)[0].CreatedBy, kAlice);
  EXPECT_EQ((*carol)[1].LastMsgID, 0);

  // Channels first, then direct conversations, each by id.
  auto alice = ListChatConversationsFor(kAlice);
  ASSERT_TRUE(alice);
  EXPECT_EQ(ids_of(*alice), (std::vector<int64_t>{pub, priv, pub2, dm}));
  EXPECT_EQ((*alice)[0].MyRole, "owner");
  EXPECT_TRUE((*alice)[0].IsMember);
  EXPECT_FALSE((*alice)[2].IsMember);
  EXPECT_EQ((*alice)[3].Kind, "dm");
  EXPECT_EQ((*alice)[3].Name, "");
  EXPECT_EQ((*alice)[3].Slug, "");
}

TEST_P(ChatConversations, UnreadCountsFollowTheConversationAndThreadMarks) {
  const int64_t ch = channel("general", kAlice);
  const int64_t other = dm(kAlice);
  member(ch, kAlice, "owner");
  member(ch, kBob);
  member(other, kAlice);
  member(other, kBob);

  const int64_t old_root = msg(ch, kAlice);      // below Bob's mark
  const int64_t read_thread = msg(ch, kAlice);   // below the mark; its thread read to its last reply
  const int64_t open_thread = msg(ch, kAlice);   // below the mark; one reply above both marks
  ASSERT_TRUE(MarkChatRead(ch, kBob, open_thread));
  const int64_t read_reply = msg(ch, kAlice, read_thread);
  thread_mark(read_thread, kBob, read_reply);
  msg(ch, kAlice, open_thread);             // above both marks: unread
  thread_mark(open_thread, kBob, old_root); // a thread mark below the conversation mark
  msg(ch, kAlice, open_thread);             // unread too
  msg(ch, kBob);                            // own root: never unread
  msg(ch, kBob, open_thread);               // own reply: never unread
  const int64_t fresh_root = msg(ch, kAlice);  // a new root: unread
  (void)fresh_root;
  msg(other, kAlice);
  msg(other, kAlice, 0, "second");

  auto list = ListChatConversationsFor(kBob);
  ASSERT_TRUE(list) << list.error().message();
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].ID, ch);
  EXPECT_EQ((*list)[0].Unread, 3);
  EXPECT_EQ((*list)[0].LastRead, open_thread);
  EXPECT_EQ((*list)[0].MyRole, "member");
  EXPECT_EQ((*list)[1].ID, other);
  EXPECT_EQ((*list)[1].Unread, 2);

  int64_t sum = 0;
  for (const auto& c : *list) sum += c.Unread;
  EXPECT_EQ(ChatUnreadTotal(kBob), sum);
  EXPECT_EQ(ChatUnreadTotal(kCarol), 0);

  // Per thread: only the open thread has unread replies (two).
  EXPECT_EQ(ChatThreadUnreadCounts(ch, kBob), (std::map<int64_t, int64_t>{{open_thread, 2}}));

  // Reading the thread to its end leaves the new root.
  ASSERT_TRUE(SetChatThreadRead(open_thread, kBob, fresh_root));
  list = ListChatConversationsFor(kBob);
  ASSERT_TRUE(list);
  EXPECT_EQ((*list)[0].Unread, 1);
  EXPECT_EQ(ChatUnreadTotal(kBob), 3);
  EXPECT_TRUE(ChatThreadUnreadCounts(ch, kBob).empty());
}

TEST_P(ChatConversations, CreateChannelMakesTheOwnerAndRefusesAUsedSlug) {
  auto id = CreateChatChannel("General", "general", "Talk", true, kAlice);
  ASSERT_TRUE(id) << id.error().message();
  auto conv = GetChatConversation(*id);
  ASSERT_TRUE(conv && *conv);
  EXPECT_EQ((*conv)->Kind, "channel");
  EXPECT_EQ((*conv)->Name, "General");
  EXPECT_EQ((*conv)->Slug, "general");
  EXPECT_EQ((*conv)->Topic, "Talk");
  EXPECT_TRUE((*conv)->IsPrivate);
  EXPECT_EQ((*conv)->CreatedBy, kAlice);
  EXPECT_FALSE((*conv)->CreatedAt.is_zero());
  EXPECT_EQ(GetChatMemberRole(*id, kAlice), "owner");

  auto again = CreateChatChannel("General 2", "general", "", false, kBob);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "a channel with that name already exists");
  EXPECT_EQ(count("chat_conversations"), 1);

  auto missing = GetChatConversation(*id + 100);
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->has_value());
}

TEST_P(ChatConversations, MembershipRulesAnswerTheirExactTexts) {
  struct Case {
    const char* name;
    std::function<Status(int64_t ch, int64_t dm)> op;
    const char* error;  // "" for success
    std::function<void(int64_t ch)> check;
  };
  auto role_is = [](const std::string& email, const char* role) {
    return [email, role](int64_t ch) { EXPECT_EQ(GetChatMemberRole(ch, email), role) << email; };
  };
  const std::vector<Case> cases = {
      {"role owner", [](int64_t ch, int64_t) { return SetChatMemberRole(ch, kBob, "owner"); }, "invalid role",
       role_is(kBob, "member")},
      {"creator with a valid role", [](int64_t ch, int64_t) { return SetChatMemberRole(ch, kAlice, "admin"); },
       "the channel owner's access level is fixed", role_is(kAlice, "owner")},
      {"creator with an invalid role", [](int64_t ch, int64_t) { return SetChatMemberRole(ch, kAlice, "boss"); },
       "invalid role", role_is(kAlice, "owner")},
      {"role of a missing channel", [](int64_t ch, int64_t) { return SetChatMemberRole(ch + 999, kBob, "admin"); },
       "channel not found", nullptr},
      {"non-member", [](int64_t ch, int64_t) { return SetChatMemberRole(ch, kCarol, "admin"); },
       "not a member of this channel", role_is(kCarol, "")},
      {"the role a member holds", [](int64_t ch, int64_t) { return SetChatMemberRole(ch, kBob, "member"); }, "",
       role_is(kBob, "member")},
      {"a new role", [](int64_t ch, int64_t) { return SetChatMemberRole(ch, kBob, "view"); }, "",
       role_is(kBob, "view")},
      {"join of a direct conversation", [](int64_t, int64_t dm) { return JoinChatChannel(dm, kCarol); },
       "not a channel", nullptr},
      {"join of a missing channel", [](int64_t ch, int64_t) { return JoinChatChannel(ch + 999, kCarol); },
       "channel not found", nullptr},
      {"double join keeps the role",
       [](int64_t ch, int64_t) {
         if (auto s = SetChatMemberRole(ch, kBob, "admin"); !s) return s;
         return JoinChatChannel(ch, kBob);
       },
       "", role_is(kBob, "admin")},
      {"join", [](int64_t ch, int64_t) { return JoinChatChannel(ch, kCarol); }, "", role_is(kCarol, "member")},
      {"removing the creator", [](int64_t ch, int64_t) { return RemoveChatMember(ch, kAlice); },
       "the channel owner cannot be removed", role_is(kAlice, "owner")},
      {"removing the creator in another case",
       [](int64_t ch, int64_t) { return RemoveChatMember(ch, "ALICE@example.test"); },
       "the channel owner cannot be removed", role_is(kAlice, "owner")},
      {"removing a member", [](int64_t ch, int64_t) { return RemoveChatMember(ch, kBob); }, "",
       role_is(kBob, "")},
      {"removing a non-member", [](int64_t ch, int64_t) { return RemoveChatMember(ch, kCarol); }, "",
       role_is(kCarol, "")},
      {"creator leaving", [](int64_t ch, int64_t) { return LeaveChatChannel(ch, kAlice); }, "",
       role_is(kAlice, "")},
      {"invite defaults",
       [](int64_t ch, int64_t) { return InviteToChatConversation(ch, kCarol, "", ""); }, "",
       [](int64_t ch) {
         auto list = ListChatParticipants(ch);
         ASSERT_TRUE(list);
         ASSERT_EQ(list->size(), 3u);
         EXPECT_EQ(list->back().Email, kCarol);
         EXPECT_EQ(list->back().ParticipantKind, "human");
         EXPECT_EQ(list->back().Role, "member");
         EXPECT_EQ(list->back().LastReadMsgID, 0);
         EXPECT_FALSE(list->back().Muted);
       }},
      {"invite of a member keeps its role",
       [](int64_t ch, int64_t) { return InviteToChatConversation(ch, kBob, "bot", "admin"); }, "",
       [](int64_t ch) {
         auto list = ListChatParticipants(ch);
         ASSERT_TRUE(list);
         ASSERT_EQ(list->size(), 2u);
         EXPECT_EQ((*list)[1].Role, "member");
         EXPECT_EQ((*list)[1].ParticipantKind, "human");
       }},
      {"invite into a direct conversation", [](int64_t, int64_t dm) {
         return InviteToChatConversation(dm, "bot@bots.test", "bot", "reply");
       }, "", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(pool().exec("DELETE FROM chat_participants"));
    ASSERT_TRUE(pool().exec("DELETE FROM chat_conversations"));
    const int64_t ch = channel("general", kAlice);
    const int64_t dm = this->dm(kAlice);
    member(ch, kAlice, "owner");
    member(ch, kBob, "member");
    Status st = c.op(ch, dm);
    if (*c.error) {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().message(), c.error);
    } else {
      EXPECT_TRUE(st) << st.error().message();
    }
    if (c.check) c.check(ch);
  }
}

TEST_P(ChatConversations, MemberListsAndLookups) {
  ASSERT_TRUE(pool().exec("INSERT INTO users (email, display_name) VALUES (?, 'Alice A'), (?, ''), (?, NULL), "
                          "('dave@example.test', 'Dave')",
                          {kAlice, kBob, kCarol}));
  const int64_t ch = channel("general", kAlice);
  member(ch, "zed@example.test", "member");
  member(ch, kCarol, "admin");
  member(ch, "bot@bots.test", "reply", 0, "bot");
  member(ch, kBob, "admin");
  member(ch, kAlice, "owner");
  ASSERT_TRUE(pool().exec("INSERT INTO chat_users (kind, email, display_name, created_by) "
                          "VALUES ('bot', 'bot@bots.test', 'Helper', ?)",
                          {kAlice}));

  auto members = ListChatMembers(ch);
  ASSERT_TRUE(members) << members.error().message();
  const std::vector<ChatMember> want = {
      {kAlice, "human", "owner", "Alice A"},
      {kBob, "human", "admin", kBob},
      {kCarol, "human", "admin", kCarol},
      {"bot@bots.test", "bot", "reply", "bot@bots.test"},
      {"zed@example.test", "human", "member", "zed@example.test"},
  };
  EXPECT_EQ(*members, want);
  json::Map j;
  to_json(j, want[0]);
  EXPECT_EQ(json::dump(j), R"({"display_name":"Alice A","email":"alice@example.test","kind":"human","role":"owner"})");

  const int64_t small = channel("small", kAlice, true);
  member(small, kAlice, "owner");
  auto candidates = ListChatInviteCandidates(small);
  ASSERT_TRUE(candidates);
  EXPECT_EQ(*candidates, (std::vector<ChatInviteCandidate>{
                             {kBob, kBob}, {kCarol, kCarol}, {"dave@example.test", "Dave"}}));
  auto none = ListChatInviteCandidates(ch);
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, (std::vector<ChatInviteCandidate>{{"dave@example.test", "Dave"}}));

  auto m = IsChatParticipant(ch, "bot@bots.test");
  ASSERT_TRUE(m);
  EXPECT_TRUE(m->IsMember);
  EXPECT_EQ(m->Role, "reply");
  m = IsChatParticipant(small, kBob);
  ASSERT_TRUE(m);
  EXPECT_FALSE(m->IsMember);
  EXPECT_EQ(m->Role, "");

  auto name = GetChatUserDisplayName("bot@bots.test");
  ASSERT_TRUE(name);
  EXPECT_EQ(*name, "Helper");
  name = GetChatUserDisplayName(kAlice);
  ASSERT_TRUE(name);
  EXPECT_EQ(*name, "");

  // Every channel, public and private, by name; a missing name sorts first.
  const int64_t unnamed = this->conversation("channel", "", false, kAlice);
  ASSERT_TRUE(pool().exec("UPDATE chat_conversations SET name = NULL, slug = NULL WHERE id = ?", {unnamed}));
  dm(kAlice);
  auto all = ListAllChatChannels();
  ASSERT_TRUE(all);
  std::vector<int64_t> ids;
  for (const auto& c : *all) ids.push_back(c.ID);
  EXPECT_EQ(ids, (std::vector<int64_t>{unnamed, ch, small}));
}

TEST(ChatRecords, JsonKeysInOrderWithEmptyExtrasLeftOut) {
  ChatConversationWithMeta c;
  c.ID = 7;
  c.Kind = "channel";
  c.Name = "General";
  c.Slug = "general";
  c.CreatedBy = "a@x.test";
  c.CreatedAt = Time::from_unix(1700000000);
  c.IsMember = true;
  c.Unread = 3;
  c.LastMsgID = 99;
  c.LastRead = 96;
  c.MyRole = "owner";
  json::Value j;
  to_json(j, c);
  EXPECT_EQ(json::dump(j),
            R"({"id":7,"kind":"channel","name":"General","slug":"general","topic":"","is_private":false,)"
            R"("created_by":"a@x.test","created_at":"2023-11-14T22:13:20Z","is_member":true,"unread":3,)"
            R"("last_msg_id":99,"my_role":"owner","can_manage_members":false})");

  ChatMessage m;
  m.ID = 5;
  m.ConversationID = 7;
  m.SenderEmail = "a@x.test";
  m.SenderKind = "human";
  m.BodyMD = "<b>";
  m.CreatedAt = Time::from_unix(1700000000);
  to_json(j, m);
  EXPECT_EQ(json::dump(j),
            R"({"id":5,"conversation_id":7,"sender_email":"a@x.test","sender_kind":"human","body_md":"\u003cb\u003e",)"
            R"("body_html":"","thread_root_id":0,"reply_to_id":0,"created_at":"2023-11-14T22:13:20Z"})");

  m.FedOriginURL = "https://far.test";
  m.FedOriginSender = "z@far.test";
  m.EditedAt = Time::from_unix(1700000060);
  m.DeletedAt = Time::from_unix(1700000120);
  m.ReplyCount = 2;
  m.LastActivityID = 9;
  ChatAttachment a;
  a.ID = 1;
  a.MessageID = 5;
  a.Filename = "a.png";
  a.ContentType = "image/png";
  a.Size = 10;
  a.StoragePath = "/secret/path";
  a.ContentHash = "abc";
  a.CreatedAt = Time::from_unix(1700000000);
  m.Attachments.push_back(a);
  to_json(j, m);
  EXPECT_EQ(json::dump(j),
            R"({"id":5,"conversation_id":7,"sender_email":"a@x.test","sender_kind":"human","body_md":"\u003cb\u003e",)"
            R"("body_html":"","thread_root_id":0,"reply_to_id":0,"fed_origin_url":"https://far.test",)"
            R"("fed_origin_sender":"z@far.test","edited_at":"2023-11-14T22:14:20Z",)"
            R"("deleted_at":"2023-11-14T22:15:20Z","created_at":"2023-11-14T22:13:20Z","reply_count":2,)"
            R"("last_activity_id":9,"attachments":[{"id":1,"message_id":5,"filename":"a.png",)"
            R"("content_type":"image/png","size":10,"created_at":"2023-11-14T22:13:20Z"}]})");
}

MQ_DB_ENGINES(ChatConversations);

}  // namespace
}  // namespace mq::chat
