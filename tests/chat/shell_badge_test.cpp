// The chat badge of the page shell over real HTTP: the whole application on
// both engines, two users signed in against Dovecot, each page's badge equal
// to the user's unread total of the chat store.
#include <gtest/gtest.h>

#include "chat/conversations.h"
#include "chat/messages.h"
#include "server/live_app.h"

namespace mq::chat {
namespace {

class ChatShellBadge : public server::testing::LiveApp {
 protected:
  // The number in the chat tab's badge ("" when it is hidden at zero).
  static std::string tab_badge(const std::string& page) {
    const std::string marker = "data-tab-badge=\"chat\">";
    size_t at = page.find(marker);
    if (at == std::string::npos) return "<no badge>";
    at += marker.size();
    return page.substr(at, page.find('<', at) - at);
  }

  int64_t msg(int64_t conv, const std::string& sender, int64_t root = 0) {
    ChatMessage m;
    m.ConversationID = conv;
    m.SenderEmail = sender;
    m.SenderKind = "human";
    m.BodyMD = "hi";
    m.ThreadRootID = root;
    auto id = InsertChatMessage(m);
    EXPECT_TRUE(id) << id.error().message();
    return id ? *id : 0;
  }
};

TEST_P(ChatShellBadge, EveryPageShowsTheUsersChatUnreadTotal) {
  const std::string alice = imap->user1, bob = imap->user2;
  const std::string ta = sign_in(alice, imap->password1);
  const std::string tb = sign_in(bob, imap->password2);
  ASSERT_FALSE(ta.empty() || tb.empty());

  auto ch = CreateChatChannel("General", "general", "", false, alice);
  ASSERT_TRUE(ch);
  ASSERT_TRUE(JoinChatChannel(*ch, bob));
  auto side = CreateChatChannel("Side", "side", "", true, bob);
  ASSERT_TRUE(side);
  const int64_t root = msg(*ch, alice);
  msg(*ch, alice, root);
  msg(*ch, alice);
  msg(*ch, bob);
  msg(*side, bob);  // Alice is no member: it never counts for her
  const int64_t bob_reply = msg(*ch, bob, root);
  ASSERT_TRUE(SetChatThreadRead(root, bob, bob_reply));  // Bob read his thread

  const int64_t alice_total = ChatUnreadTotal(alice);
  const int64_t bob_total = ChatUnreadTotal(bob);
  EXPECT_EQ(alice_total, 2);  // Bob's root and reply
  EXPECT_EQ(bob_total, 2);    // Alice's two roots; her reply lies below his thread mark
  for (const char* path : {"/mailbox/{}/inbox", "/chat", "/settings"}) {
    SCOPED_TRACE(path);
    auto page_a = as(ta, "GET", fmt::format(fmt::runtime(path), alice));
    auto page_b = as(tb, "GET", fmt::format(fmt::runtime(path), bob));
    ASSERT_EQ(page_a.status, 200) << page_a.body.substr(0, 300);
    ASSERT_EQ(page_b.status, 200);
    EXPECT_EQ(tab_badge(page_a.body), std::to_string(alice_total));
    EXPECT_EQ(tab_badge(page_b.body), std::to_string(bob_total));
  }

  // Reading everything clears the badge.
  ASSERT_TRUE(MarkChatRead(*ch, bob, bob_reply));
  EXPECT_EQ(ChatUnreadTotal(bob), 0);
  EXPECT_EQ(tab_badge(as(tb, "GET", "/chat").body), "");
}

MQ_DB_ENGINES(ChatShellBadge);

}  // namespace
}  // namespace mq::chat
