// The administrators' bot management and the agent's webhook registration
// over real HTTP on both engines, with the bots' API keys through the real
// key middleware.
#include <gtest/gtest.h>

#include "apikeys/apikeys.h"
#include "chat/bots.h"
#include "chat/conversations.h"
#include "core/log.h"
#include "delegation/delegation.h"
#include "roster_fixture.h"

namespace mq::chat {
namespace {

const std::string kPublicHook = "https://203.0.113.7/hook";  // a literal: no lookup

// The helpers go through HTTP where they can: ta is the administrator's session, while with_key
// sends no session at all, so those requests stand on the API key alone.
class BotAdminHTTP : public testing::RosterHTTP {
 protected:
  // Creates a bot as the administrator; the reply.
  json::Value created(json::Value body) {
    auto r = post(ta, "/api/chat/admin/bots/create", body);
    EXPECT_EQ(r.status, 200) << body.dump() << ": " << r.body;
    return parsed(r);
  }
  mq::test::RawResponse with_key(const std::string& key, const std::string& target, const std::string& body) {
    return call("POST", target, {{"X-API-Key", key}, {"Content-Type", "application/json"}}, body);
  }
  mq::test::RawResponse register_hook(const std::string& key, const std::string& url) {
    return with_key(key, "/api/chat/bot/register", json::dump(json::Value{{"webhook_url", url}}));
  }
  // The condition is true for every row, so this counts the whole table.
  int64_t bots() { return rows("chat_bots", "1 = 1", {}); }
  // Reads the bot back through the administrators' list and not from the table, so the tests check
  // what that endpoint shows. An absent bot records a failure and gives a null value.
  json::Value listed(const std::string& email) {
    auto v = parsed(get(ta, "/api/chat/admin/bots"));
    for (const auto& b : v["bots"])
      if (b["email"] == email) return b;
    ADD_FAILURE() << email << " not in " << v.dump();
    return json::Value();
  }
  // Carol is the creator, so a channel already has one participant before a bot is invited.
  int64_t channel(const std::string& name, bool isPrivate = false) {
    auto id = CreateChatChannel(name, name, "", isPrivate, carol);
    EXPECT_TRUE(id) << id.error().message();
    return id ? *id : 0;
  }

  // Unlike the handlers' replies, which end in a newline, the key middleware's reply has none, and
  // the tests compare whole bodies.
  static constexpr const char* kKeyRefused = R"({"error":"Invalid or revoked API key"})";
};

TEST_P(BotAdminHTTP, AdministratorEndpointsRefuseOthersBeforeReadingTheBody) {
  const std::vector<std::string> paths = {
      "/api/chat/admin/bots",          "/api/chat/admin/bots/channels", "/api/chat/admin/bots/create",
      "/api/chat/admin/bots/invite",   "/api/chat/admin/bots/uninvite", "/api/chat/admin/bots/rename",
      "/api/chat/admin/bots/delete",
  };
  for (const auto& path : paths) {
    // The body is deliberately not JSON: a handler that parsed it first would answer "invalid
    // request" and not 403. The two listing paths, read with GET elsewhere, must refuse a POST in
    // the same way.
    auto r = as(tb, "POST", path, "{not json");
    EXPECT_EQ(r.status, 403) << path;
    EXPECT_EQ(r.body, err("admin only")) << path;
  }
  EXPECT_EQ(bots(), 0);

  // An administrator acting for a mailbox that granted no "edit" is refused
  // by the delegation guard, still before the body.
  ASSERT_TRUE(delegation::CreateDelegation(carol, admin, R"(["read"])"));
  // The email parameter makes the administrator act for Carol, whose delegation holds only "read".
  auto r = as(ta, "POST", "/api/chat/admin/bots/create?email=" + carol, "{not json");
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.body, R"({"error":"delegation does not grant permission: edit"})");
  // The same body without the email parameter gets as far as the parser, which shows that the 403
  // above came from the delegation and not from the administrator check.
  EXPECT_EQ(as(ta, "POST", "/api/chat/admin/bots/create", "{not json").body, err("invalid request"));
}

TEST_P(BotAdminHTTP, CreateChecksNameAndWebhookAndHandsOutTheCredentialsOnce) {
  struct Case {
    json::Value body;
    std::string text;
  };
  std::string euros;
  // These are 22 characters of three bytes each. They would fit a limit of 64 characters, so the
  // refusal shows that the limit counts bytes.
  for (int i = 0; i < 22; ++i) euros += "\xE2\x82\xAC";  // 66 bytes
  const std::string nameText = "name required (max 64 chars)";
  // A name of blanks is empty after trimming, and a missing name counts as empty too. The webhook
  // cases carry a valid name, so only the address can be refused. A string for mention_only fails
  // in the parsing, before either check.
  const std::vector<Case> refused = {
      {json::Value{{"name", std::string(65, 'b')}}, nameText},
      {json::Value{{"name", euros}}, nameText},
      {json::Value{{"name", " \t "}}, nameText},
      {json::Value::object(), nameText},
      {json::Value{{"name", "Hook"}, {"webhook_url", "http://203.0.113.7/hook"}},
       R"(webhook_url must use https (got "http"))"},
      {json::Value{{"name", "Hook"}, {"webhook_url", "https://127.0.0.1/hook"}},
       R"(webhook_url host "127.0.0.1" resolves to non-public address 127.0.0.1)"},
      {json::Value{{"name", "Hook"}, {"webhook_url", "https://10.1.2.3/hook"}},
       R"(webhook_url host "10.1.2.3" resolves to non-public address 10.1.2.3)"},
      {json::Value{{"name", "Hook"}, {"mention_only", "yes"}}, "invalid request"},
  };
  for (const auto& c : refused) {
    auto r = post(ta, "/api/chat/admin/bots/create", c.body);
    EXPECT_EQ(r.status, 400) << c.body.dump();
    EXPECT_EQ(r.body, err(c.text)) << c.body.dump();
  }
  EXPECT_EQ(bots(), 0);
  // A refused request must leave no key behind either, whatever the order in which the bot and its
  // key are made.
  EXPECT_EQ(rows("api_keys", "1 = 1", {}), 0);

  // 64 bytes exactly.
  auto longest = created(json::Value{{"name", std::string(64, 'a')}});
  EXPECT_EQ(longest["name"], std::string(64, 'a'));

  // The name is trimmed but keeps its case, while the address takes only the first word in lower
  // case: "  Helper Bot " gives the name "Helper Bot" and the local part "helper".
  auto v = created(json::Value{{"name", "  Helper Bot "}});
  const std::string email = "helper@" + std::string(kChatBotDomain);
  const std::string key = v["api_key"].get<std::string>();
  const std::string secret = v["webhook_secret"].get<std::string>();
  // The id, key and secret differ from run to run, so they are copied from the reply; the
  // comparison then pins the set of members and the two values that can be predicted.
  EXPECT_EQ(json::dump(v), json::dump(json::Value{{"id", v["id"]},
                                                  {"bot_email", email},
                                                  {"name", "Helper Bot"},
                                                  {"api_key", key},
                                                  {"webhook_secret", secret}}));
  // 48 lower-case hex digits stand for 24 bytes.
  ASSERT_EQ(secret.size(), 48u);
  EXPECT_EQ(secret.find_first_not_of("0123456789abcdef"), std::string::npos) << secret;
  auto bot = GetChatBotByEmail(email);
  ASSERT_TRUE(bot && bot->has_value());
  EXPECT_NE((*bot)->Secret, secret);  // stored sealed
  // Opening the stored form with the configuration must give back the very secret that the reply
  // handed out, or the agent and the server would hold different ones.
  auto plain = ChatBotWebhookSecret(cfg, **bot);
  ASSERT_TRUE(plain);
  EXPECT_EQ(*plain, secret);
  auto owner = apikeys::ResolveAPIKey(key);
  ASSERT_TRUE(owner);
  // The key belongs to the bot's address and not to the administrator who made it, so requests
  // sent with it act as the bot.
  EXPECT_EQ(owner->Email, email);
  EXPECT_EQ(owner->Name, "chat-bot Helper Bot");

  // Without a webhook the bot waits for its agent, outside every channel.
  EXPECT_EQ(listed(email), (json::Value{{"id", v["id"]},
                                        {"email", email},
                                        {"name", "Helper Bot"},
                                        {"webhook_url", ""},
                                        {"created_by", admin},
                                        {"channels", json::Value::array()}}));

  // A public webhook and a first channel with its delivery mode.
  const int64_t conv = channel("Support");
  // The space before the address is trimmed before it is checked and stored. The invitation is
  // part of the same request, and mention_only applies to that channel's subscription.
  v = created(json::Value{{"name", "Triage"},
                          {"webhook_url", " " + kPublicHook},
                          {"mention_only", true},
                          {"invite_conversation_id", conv}});
  const std::string triage = v["bot_email"].get<std::string>();
  auto row = listed(triage);
  EXPECT_EQ(row["webhook_url"], kPublicHook);
  EXPECT_EQ(row["channels"], (json::Value::array({json::Value{
                                 {"conversation_id", conv}, {"channel_name", "Support"}, {"mention_only", true}}})));
  auto parts = ListChatParticipants(conv);
  ASSERT_TRUE(parts);
  // The two are the channel's creator and the bot. The bot needs a participant row as well as a
  // subscription, and it comes in as a plain member.
  ASSERT_EQ(parts->size(), 2u);
  EXPECT_EQ((*parts)[1].Email, triage);
  EXPECT_EQ((*parts)[1].ParticipantKind, "bot");
  EXPECT_EQ((*parts)[1].Role, "member");
}

TEST_P(BotAdminHTTP, InviteUninviteAndRenameChangeOnlyWhatTheySay) {
  // The exact text matters here: an empty list of bots is an empty array, while an empty list of
  // channels is null.
  EXPECT_EQ(get(ta, "/api/chat/admin/bots").body, "{\"bots\":[]}\n");
  EXPECT_EQ(get(ta, "/api/chat/admin/bots/channels").body, "{\"channels\":null}\n");
  const int64_t support = channel("Support");
  const int64_t hidden = channel("Hidden", true);
  // The direct conversation is inserted straight into the table, with no participants. It is there
  // to be missing from the channel list and to be invited into later on.
  auto dm = db::current()->exec("INSERT INTO chat_conversations (kind, created_by) VALUES ('dm', ?)", {carol});
  ASSERT_TRUE(dm);
  // Both names start with the same word, so both would take the same address; the second bot must
  // be given a different one.
  const std::string a = created(json::Value{{"name", "Helper"}})["bot_email"].get<std::string>();
  const std::string b = created(json::Value{{"name", "Helper Two"}})["bot_email"].get<std::string>();
  EXPECT_NE(a, b);

  auto channels = parsed(get(ta, "/api/chat/admin/bots/channels"));
  // The private channel is offered to the administrator and the direct conversation is not. Hidden
  // stands before Support although it was created after it.
  EXPECT_EQ(channels, (json::Value{{"channels",
                                    {json::Value{{"id", hidden}, {"name", "Hidden"}, {"is_private", true}},
                                     json::Value{{"id", support}, {"name", "Support"}, {"is_private", false}}}}}));

  // Inviting again with the other flag changes the delivery mode only.
  const std::string invite = "/api/chat/admin/bots/invite";
  EXPECT_EQ(post(ta, invite, json::Value{{"bot_email", a}, {"conversation_id", support}}).body, "{\"ok\":\"1\"}\n");
  // The role is changed by hand so that a second invitation which rewrote the participant row
  // would show: the role would be back at "member".
  ASSERT_TRUE(db::current()->exec("UPDATE chat_participants SET role = 'view' WHERE email = ?", {a}));
  EXPECT_EQ(post(ta, invite, json::Value{{"bot_email", a}, {"conversation_id", support}, {"mention_only", true}}).body,
            "{\"ok\":\"1\"}\n");
  EXPECT_EQ(rows("chat_participants", "email = ? AND role = 'view'", {a}), 1);
  EXPECT_EQ(rows("chat_bot_subscriptions", "bot_email = ? AND mention_only = 1", {a}), 1);
  // Any conversation: a direct one has no channel name.
  EXPECT_EQ(post(ta, invite, json::Value{{"bot_email", a}, {"conversation_id", dm->last_insert_id}}).status, 200);
  // mention_only was left out of the invitation to the direct conversation, and an absent flag
  // means false.
  EXPECT_EQ(listed(a)["channels"],
            (json::Value::array(
                {json::Value{{"conversation_id", support}, {"channel_name", "Support"}, {"mention_only", true}},
                 json::Value{
                     {"conversation_id", dm->last_insert_id}, {"channel_name", ""}, {"mention_only", false}}})));

  // Uninvite takes the subscription and the participant row.
  auto r = post(ta, "/api/chat/admin/bots/uninvite", json::Value{{"bot_email", a}, {"conversation_id", support}});
  EXPECT_EQ(r.body, "{\"ok\":\"1\"}\n");
  EXPECT_EQ(rows("chat_participants", "conversation_id = ? AND email = ?", {support, a}), 0);
  EXPECT_EQ(rows("chat_bot_subscriptions", "conversation_id = ? AND bot_email = ?", {support, a}), 0);
  // The remaining subscription is the one to the direct conversation: uninviting works on one
  // conversation and leaves the bot's others alone.
  EXPECT_EQ(rows("chat_bot_subscriptions", "bot_email = ?", {a}), 1);

  // Names are unique by exact bytes; a bot may keep its own name.
  const std::string rename = "/api/chat/admin/bots/rename";
  // "Helper" is held by the first bot, so the second may not take it. The first may send its own
  // name again, so the check has to leave out the bot being renamed. " helper " is trimmed to
  // "helper", which differs from "Helper" in one byte and is accepted.
  r = post(ta, rename, json::Value{{"bot_email", b}, {"name", "Helper"}});
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.body, err("a bot with that name already exists"));
  EXPECT_EQ(post(ta, rename, json::Value{{"bot_email", a}, {"name", "Helper"}}).body,
            "{\"ok\":\"1\",\"name\":\"Helper\"}\n");
  EXPECT_EQ(post(ta, rename, json::Value{{"bot_email", b}, {"name", " helper "}}).body,
            "{\"ok\":\"1\",\"name\":\"helper\"}\n");
  EXPECT_EQ(listed(b)["name"], "helper");
  // The display name shown in chat must follow the rename, not just the administrators' list.
  auto shown = GetChatUserDisplayName(b);
  ASSERT_TRUE(shown);
  EXPECT_EQ(*shown, "helper");
  EXPECT_EQ(listed(b)["email"], b);  // the address stays

  struct Case {
    std::string path;
    json::Value body;
    int status;
    std::string text;
  };
  // The address has the form of a bot's but no row, so the 404 comes from the lookup and not from
  // a check of the address.
  const std::string nobody = "nobody@" + std::string(kChatBotDomain);
  // An empty address and a conversation id of 0 are treated like absent ones and give 400. The
  // bodies that expect 404 are complete otherwise, so the missing bot is the only thing left to
  // refuse.
  const std::vector<Case> cases = {
      {invite, json::Value{{"bot_email", ""}, {"conversation_id", support}}, 400, "invalid request"},
      {invite, json::Value{{"bot_email", a}, {"conversation_id", 0}}, 400, "invalid request"},
      {invite, json::Value{{"bot_email", nobody}, {"conversation_id", support}}, 404, "bot not found"},
      {"/api/chat/admin/bots/uninvite", json::Value{{"bot_email", a}}, 400, "invalid request"},
      {"/api/chat/admin/bots/uninvite", json::Value{{"bot_email", nobody}, {"conversation_id", support}}, 404,
       "bot not found"},
      {rename, json::Value{{"name", "X"}}, 400, "invalid request"},
      {rename, json::Value{{"bot_email", a}, {"name", std::string(65, 'x')}}, 400, "name required (max 64 chars)"},
      {rename, json::Value{{"bot_email", nobody}, {"name", "X"}}, 404, "bot not found"},
      {"/api/chat/admin/bots/delete", json::Value{{"bot_email", ""}}, 400, "invalid request"},
      {"/api/chat/admin/bots/delete", json::Value{{"bot_email", nobody}}, 404, "bot not found"},
  };
  for (const auto& c : cases) {
    auto res = post(ta, c.path, c.body);
    EXPECT_EQ(res.status, c.status) << c.path << " " << c.body.dump();
    EXPECT_EQ(res.body, err(c.text)) << c.path << " " << c.body.dump();
  }
}

TEST_P(BotAdminHTTP, DeleteRevokesTheKeysSoANewBotWithTheAddressStartsClean) {
  const int64_t conv = channel("Support");
  auto v = created(json::Value{{"name", "Helper"}, {"invite_conversation_id", conv}});
  const std::string email = v["bot_email"].get<std::string>();
  const std::string oldKey = v["api_key"].get<std::string>();
  // The key has to work before the deletion, or the 401 below would prove nothing.
  ASSERT_EQ(register_hook(oldKey, kPublicHook).status, 200);

  EXPECT_EQ(post(ta, "/api/chat/admin/bots/delete", json::Value{{"bot_email", email}}).body, "{\"ok\":\"1\"}\n");
  EXPECT_EQ(bots(), 0);
  EXPECT_EQ(rows("chat_participants", "email = ?", {email}), 0);
  EXPECT_EQ(rows("chat_bot_subscriptions", "bot_email = ?", {email}), 0);
  auto r = register_hook(oldKey, kPublicHook);
  // A valid key whose owner is no bot gets 404 "bot not found" from this route. The 401 therefore
  // shows that the key itself was revoked, and not merely that the bot's row is gone.
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(r.body, kKeyRefused);

  // The same first word gives the same address; the old key stays dead.
  auto again = created(json::Value{{"name", "helper again"}});
  // The rest depends on both bots having the same address: only then could the old key pass for
  // the new bot's. Hence the test stops here if they differ.
  ASSERT_EQ(again["bot_email"], email);
  r = register_hook(oldKey, kPublicHook);
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(r.body, kKeyRefused);
  // The new bot's own key works, so the refusal just above concerns the old key and not the
  // address.
  r = register_hook(again["api_key"].get<std::string>(), kPublicHook);
  EXPECT_EQ(r.status, 200) << r.body;
}

TEST_P(BotAdminHTTP, RegisterNeedsABotBeforeItLooksAtTheAddress) {
  auto human = apikeys::CreateAPIKey(bob, "mine");
  ASSERT_TRUE(human);
  // A person's key learns nothing about the address it names.
  const std::vector<std::string> urls = {"https://127.0.0.1/x", "https://10.0.0.1/x", "", kPublicHook};
  // Non-public, empty and public addresses must all get the same answer; a difference between them
  // would show that the address was examined before the bot was looked up.
  for (const std::string& url : urls) {
    auto r = register_hook(human->Key, url);
    EXPECT_EQ(r.status, 404) << url;
    EXPECT_EQ(r.body, err("bot not found")) << url;
  }
  // An array is valid JSON but not the object expected, and it is refused even for a person's key.
  // The order is thus the body first, then the bot, then the address.
  EXPECT_EQ(with_key(human->Key, "/api/chat/bot/register", "[1]").body, err("invalid request"));

  auto v = created(json::Value{{"name", "Agent"}});
  const std::string key = v["api_key"].get<std::string>();
  const std::string email = v["bot_email"].get<std::string>();
  struct Case {
    std::string url, text;
  };
  // Blanks are trimmed away and count as no address. The other refusals carry the same texts as
  // when a bot is created.
  const std::vector<Case> cases = {
      {"  ", "webhook_url required"},
      {"http://203.0.113.7/hook", R"(webhook_url must use https (got "http"))"},
      {"https://127.0.0.1/hook", R"(webhook_url host "127.0.0.1" resolves to non-public address 127.0.0.1)"},
      {"https://192.168.1.9/hook", R"(webhook_url host "192.168.1.9" resolves to non-public address 192.168.1.9)"},
  };
  for (const auto& c : cases) {
    auto r = register_hook(key, c.url);
    EXPECT_EQ(r.status, 400) << c.url;
    EXPECT_EQ(r.body, err(c.text)) << c.url;
  }
  // None of the refused registrations may have stored anything, so the webhook is still empty as
  // at creation.
  EXPECT_EQ(listed(email)["webhook_url"], "");

  // The capture must exist before the request, since the log line checked at the end is written
  // while the request is handled.
  log::Capture cap;
  // The space and the newline around the address are trimmed; the reply, the stored value and the
  // log line must all show the trimmed form.
  auto r = register_hook(key, " " + kPublicHook + "\n");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, json::dump(json::Value{{"ok", "1"}, {"bot_email", email}, {"webhook_url", kPublicHook}}) + "\n");
  EXPECT_EQ(listed(email)["webhook_url"], kPublicHook);
  EXPECT_TRUE(cap.contains("[chat] bot " + email + " registered webhook " + kPublicHook)) << cap.text();
}

// gtest runs a TEST_P only for a suite that has been instantiated, so without this line none of
// the tests above would run.
MQ_DB_ENGINES(BotAdminHTTP);

}  // namespace
}  // namespace mq::chat
