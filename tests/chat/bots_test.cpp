// The bot store on both engines: addresses made from names, renaming,
// deletion, subscriptions, and the webhook secret kept encrypted.
#include <gtest/gtest.h>

#include "chat/bots.h"
#include "chat/chat_fixture.h"
#include "chat/conversations.h"
#include "config/config.h"

namespace mq::chat {
namespace {

using testing::ChatDbTest;
using testing::kAlice;

const std::string kBotAdmin = "admin@example.test";

std::string bot_address(const std::string& local) { return local + "@" + std::string(kChatBotDomain); }

// Works on the store functions directly, without HTTP. The helpers record a failed call as a test
// failure and return an empty value, so a test can go on. Raw SQL is used where a test must see or
// plant rows that the store functions hide.
class ChatBots : public ChatDbTest {
 protected:
  void SetUp() override {
    ChatDbTest::SetUp();
    // Must be set before the first create(), which encrypts the webhook secret with it. The key is
    // 32 bytes long.
    cfg_.EncryptionKey = std::string(32, 'k');
  }
  // Creates a bot and returns its address ("" after a recorded failure).
  std::string create(const std::string& name, const std::string& secret = "s3cret") {
    auto r = CreateChatBot(cfg_, name, "https://agent.test/hook", secret, kBotAdmin);
    // The message after << is built only when the expectation fails, so error() is not touched on
    // a successful result.
    EXPECT_TRUE(r) << name << ": " << r.error().message();
    return r ? r->Email : "";
  }
  // An absent bot and a failed lookup both come back as nullopt, but only the failed lookup marks
  // the test as failed.
  std::optional<ChatBot> bot(const std::string& email) {
    auto b = GetChatBotByEmail(email);
    EXPECT_TRUE(b) << b.error().message();
    return b ? *b : std::nullopt;
  }
  // The chat_users row of an address: "kind|display_name", or "".
  std::string identity(const std::string& email) {
    auto r = pool().query("SELECT kind, display_name FROM chat_users WHERE email = ?", {email});
    // A failed query also reads as "", so an empty result alone does not prove that the row is
    // missing.
    if (!r || r->empty()) return "";
    return r->rows[0].text(0) + "|" + r->rows[0].text(1);
  }
  // The table and column become part of the SQL text, so pass only literals; the value is bound. A
  // failed query gives -1, which cannot be mistaken for a count of 0.
  int64_t rows_where(const std::string& table, const std::string& column, const std::string& value) {
    auto r = pool().query_row("SELECT COUNT(*) FROM " + table + " WHERE " + column + " = ?", {value});
    return r ? r->int64(0) : -1;
  }
  config::Config cfg_;
};

TEST_P(ChatBots, AddressesComeFromTheLowerCasedFirstWordAndCountUpWhenTaken) {
  struct Case {
    std::string name, local;
  };
  // The order matters, as the first three names share the word "helper" and count up: helper,
  // helper2, helper3. The 3 comes from that count and not from the name "HELPER 3". Leading tabs
  // and spaces are skipped when the word is taken, and lower-casing covers letters outside ASCII.
  const Case cases[] = {
      {"Helper", "helper"},
      {"helper two", "helper2"},
      {"HELPER 3", "helper3"},
      {"Über Bot", "über"},
      {" \t\t Scout  of  the  day", "scout"},
      {"ΣΟΦΙΑ", "σοφια"},
  };
  for (const Case& c : cases) {
    const std::string email = create(c.name);
    EXPECT_EQ(email, bot_address(c.local)) << c.name;
    auto b = bot(email);
    ASSERT_TRUE(b) << c.name;
    // The name is stored exactly as given, with its outer and repeated spaces; only the address is
    // normalised.
    EXPECT_EQ(b->Name, c.name);
    EXPECT_EQ(b->CreatedBy, kBotAdmin);
    EXPECT_EQ(b->WebhookURL, "https://agent.test/hook");
    EXPECT_EQ(identity(email), "bot|" + c.name);
  }
  auto all = ListChatBots();
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), std::size(cases));
  for (size_t i = 1; i < all->size(); ++i) EXPECT_LT((*all)[i - 1].ID, (*all)[i].ID);
}

TEST_P(ChatBots, TheFiftiethBotOfAWordFailsWithTheUniqueViolationAndLeavesNoRow) {
  // Planting the rows with one statement avoids a creation per bot and writes nothing to
  // chat_users, which lets the last check expect exactly 0 there.
  std::string sql = "INSERT INTO chat_bots (chat_user_email, name, webhook_url, secret, created_by) VALUES ";
  db::Args args;
  for (int n = 1; n <= kChatBotMaxNumber; ++n) {
    sql += n > 1 ? ", (?, 'helper', '', 'x', ?)" : "(?, 'helper', '', 'x', ?)";
    // The first address carries no number, so the row for n = 1 is "helper" and the next is
    // "helper2", just as creation would number them.
    args.emplace_back(bot_address(n == 1 ? "helper" : "helper" + std::to_string(n)));
    args.emplace_back(kBotAdmin);
  }
  ASSERT_TRUE(pool().exec(sql, args));

  auto r = CreateChatBot(cfg_, "Helper fifty", "", "s", kBotAdmin);
  ASSERT_FALSE(r);
  // The database's own message comes through, so the wording to look for depends on the engine.
  const std::string& msg = r.error().message();
  EXPECT_TRUE(msg.find(is_sqlite() ? "UNIQUE constraint" : "Duplicate") != std::string::npos) << msg;
  EXPECT_EQ(count("chat_bots"), kChatBotMaxNumber);
  // A failed creation must not leave an identity without a bot behind it.
  EXPECT_EQ(count("chat_users"), 0);
}

TEST_P(ChatBots, RenameKeepsTheAddressAndChangesOnlyTheBotIdentity) {
  const std::string email = create("Helper");
  ASSERT_TRUE(RenameChatBot(email, "Assistant"));
  auto b = bot(email);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->Name, "Assistant");
  EXPECT_EQ(b->ChatUserEmail, email);
  EXPECT_EQ(identity(email), "bot|Assistant");

  // A human identity already holding the next address is left alone by
  // creation and by renaming.
  const std::string taken = bot_address("helper2");
  ASSERT_TRUE(pool().exec(
      "INSERT INTO chat_users (kind, email, display_name, created_by) VALUES ('human', ?, 'Human Helper', ?)",
      {taken, kAlice}));
  // Only chat_bots decides whether an address is free. The human row in chat_users does not push
  // the bot on to helper3, so both share the address.
  ASSERT_EQ(create("helper again"), taken);
  EXPECT_EQ(identity(taken), "human|Human Helper");
  ASSERT_TRUE(RenameChatBot(taken, "Other"));
  // The rename reaches chat_bots, but in chat_users it touches only an identity of kind bot.
  EXPECT_EQ(identity(taken), "human|Human Helper");
  EXPECT_EQ(bot(taken)->Name, "Other");

  ASSERT_TRUE(SetChatBotWebhookURL(email, "https://agent.test/v2"));
  EXPECT_EQ(bot(email)->WebhookURL, "https://agent.test/v2");
}

TEST_P(ChatBots, LookupByNameIsExact) {
  const std::string email = create("Helper");
  auto exact = GetChatBotByName("Helper");
  ASSERT_TRUE(exact) << exact.error().message();
  ASSERT_TRUE(*exact);
  EXPECT_EQ((*exact)->ChatUserEmail, email);
  // These differ by case, by a trailing space and by length. A column collation that ignores case
  // or trailing spaces would match the first two unless the lookup compares exactly.
  for (const char* other : {"helper", "Helper ", "Help"}) {
    auto none = GetChatBotByName(other);
    ASSERT_TRUE(none) << none.error().message();
    EXPECT_FALSE(*none) << '"' << other << '"';
  }
  // Not finding a bot is a success holding an empty optional, so callers must check both levels.
  auto missing = GetChatBotByEmail(bot_address("nobody"));
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);
}

TEST_P(ChatBots, DeleteRemovesSubscriptionsMembershipsAndIdentityButKeepsMessages) {
  const std::string email = create("Helper");
  const std::string keep = create("Keeper");
  const int64_t a = channel("a", kAlice);
  const int64_t b = channel("b", kAlice);
  // Both bots sit in both channels, so a deletion that filtered by conversation instead of by
  // address would show up in the counts for the bot that stays.
  for (int64_t conv : {a, b}) {
    member(conv, email, "member", 0, "bot");
    member(conv, keep, "member", 0, "bot");
    ASSERT_TRUE(SetChatBotSubscription(email, conv, true));
    ASSERT_TRUE(SetChatBotSubscription(keep, conv, false));
  }
  const int64_t said = msg(a, email, 0, "beep", "bot");

  ASSERT_TRUE(DeleteChatBot(email));
  EXPECT_EQ(rows_where("chat_bot_subscriptions", "bot_email", email), 0);
  EXPECT_EQ(rows_where("chat_participants", "email", email), 0);
  EXPECT_EQ(rows_where("chat_bots", "chat_user_email", email), 0);
  EXPECT_EQ(identity(email), "");
  // The message outlives the identity of its sender, so code that shows messages must cope with an
  // address that has no chat_users row.
  EXPECT_EQ(rows_where("chat_messages", "sender_email", email), 1);
  EXPECT_GT(said, 0);

  EXPECT_EQ(rows_where("chat_bot_subscriptions", "bot_email", keep), 2);
  EXPECT_EQ(rows_where("chat_participants", "email", keep), 2);
  EXPECT_EQ(identity(keep), "bot|Keeper");
}

TEST_P(ChatBots, SubscriptionsAreOneRowPerConversationAndRemovalSparesHumans) {
  const std::string email = create("Helper");
  const int64_t a = channel("a", kAlice);
  const int64_t b = channel("b", kAlice);

  auto subscribed = IsChatBotSubscribed(email, a);
  ASSERT_TRUE(subscribed);
  EXPECT_FALSE(*subscribed);
  // A false here means either "all messages" or "no subscription"; IsChatBotSubscribed is needed
  // to tell them apart.
  auto flag = GetChatBotSubscriptionMentionOnly(email, a);
  ASSERT_TRUE(flag);
  EXPECT_FALSE(*flag) << "no subscription reads false";

  ASSERT_TRUE(SetChatBotSubscription(email, a, false));
  // A second call for the same pair updates the flag in place, so three calls leave the two rows
  // counted below.
  ASSERT_TRUE(SetChatBotSubscription(email, a, true));
  ASSERT_TRUE(SetChatBotSubscription(email, b, false));
  auto mine = ListChatBotSubscriptionsForBot(email);
  ASSERT_TRUE(mine);
  ASSERT_EQ(mine->size(), 2u);
  EXPECT_EQ((*mine)[0].ConversationID, a);
  EXPECT_TRUE((*mine)[0].MentionOnly) << "the last flag wins";
  EXPECT_FALSE((*mine)[1].MentionOnly);
  EXPECT_TRUE(*IsChatBotSubscribed(email, a));
  EXPECT_TRUE(*GetChatBotSubscriptionMentionOnly(email, a));
  auto in_a = ListChatBotSubscriptionsForConversation(a);
  ASSERT_TRUE(in_a);
  ASSERT_EQ(in_a->size(), 1u);
  EXPECT_EQ((*in_a)[0].BotEmail, email);

  // In a: the bot's own participant row. In b: a human row that happens
  // to carry the address.
  member(a, email, "member", 0, "bot");
  member(b, email, "member", 0, "human");
  ASSERT_TRUE(RemoveChatBotSubscription(email, a));
  ASSERT_TRUE(RemoveChatBotSubscription(email, b));
  EXPECT_FALSE(*IsChatBotSubscribed(email, a));
  EXPECT_FALSE(*IsChatBotSubscribed(email, b));
  // Removing a subscription also removes the participant row, but only one of kind bot. In b the
  // subscription goes and the human stays a member.
  EXPECT_FALSE(IsChatParticipant(a, email)->IsMember);
  EXPECT_TRUE(IsChatParticipant(b, email)->IsMember);
}

TEST_P(ChatBots, TheSecretIsStoredEncryptedAndComesBackPlainForSigning) {
  const std::string plain = "00112233445566778899aabbccddeeff0011223344556677";
  const std::string email = create("Helper", plain);
  auto stored = pool().query_row("SELECT secret FROM chat_bots WHERE chat_user_email = ?", {email});
  ASSERT_TRUE(stored);
  EXPECT_NE(stored->text(0), plain);
  // Looks for the secret anywhere inside the stored text, so a value that merely wraps it in a
  // prefix fails too.
  EXPECT_EQ(stored->text(0).find(plain), std::string::npos);

  auto b = bot(email);
  ASSERT_TRUE(b);
  auto secret = ChatBotWebhookSecret(cfg_, *b);
  ASSERT_TRUE(secret) << secret.error().message();
  EXPECT_EQ(*secret, plain);

  // Written before secrets were encrypted: used as it is.
  ASSERT_TRUE(pool().exec("UPDATE chat_bots SET secret = ? WHERE chat_user_email = ?", {plain, email}));
  // The bot is read again because the row was changed behind the earlier copy.
  secret = ChatBotWebhookSecret(cfg_, *bot(email));
  ASSERT_TRUE(secret) << secret.error().message();
  EXPECT_EQ(*secret, plain);

  // Encrypted under another key: an error, never the stored text.
  config::Config other;
  other.EncryptionKey = std::string(32, 'o');
  auto foreign = other.EncryptPassword(plain);
  ASSERT_TRUE(foreign);
  ASSERT_TRUE(pool().exec("UPDATE chat_bots SET secret = ? WHERE chat_user_email = ?", {*foreign, email}));
  secret = ChatBotWebhookSecret(cfg_, *bot(email));
  // The stored value is recognised as encrypted, so it must not take the path for old plain
  // secrets. Otherwise webhooks would be signed with the ciphertext.
  EXPECT_FALSE(secret);
}

TEST(ChatBotJson, TheSecretIsNeverWritten) {
  ChatBot b;
  b.ID = 3;
  b.ChatUserEmail = "helper@bots.mailquill.invalid";
  b.Name = "Helper";
  b.WebhookURL = "https://agent.test/hook";
  // Set to a visible text, so that a serializer writing the field would change the compared
  // string.
  b.Secret = "do-not-show";
  b.CreatedBy = "admin@example.test";
  b.CreatedAt = Time::from_unix(1700000000);
  json::Value j;
  to_json(j, b);
  // Comparing the whole dump fixes the key order as well, and any added field shows up here. The
  // time stamp 1700000000 becomes 2023-11-14T22:13:20Z.
  EXPECT_EQ(json::dump(j),
            R"({"id":3,"chat_user_email":"helper@bots.mailquill.invalid","name":"Helper",)"
            R"("webhook_url":"https://agent.test/hook","created_by":"admin@example.test",)"
            R"("created_at":"2023-11-14T22:13:20Z"})");
  ChatBotSubscription s{7, b.ChatUserEmail, 12, true};
  to_json(j, s);
  EXPECT_EQ(json::dump(j),
            R"({"id":7,"bot_email":"helper@bots.mailquill.invalid","conversation_id":12,"mention_only":true})");
}

MQ_DB_ENGINES(ChatBots);

}  // namespace
}  // namespace mq::chat
