// Channels, members and roles over real HTTP on both engines: creating,
// joining and leaving, invitations, roles and removals with the roster
// events each user's live stream receives.
#include <gtest/gtest.h>

#include "auth/auth.h"
#include "chat/conversations.h"
#include "chat/handler.h"
#include "core/log.h"
#include "core/text.h"
#include "delegation/delegation.h"
#include "roster_fixture.h"

namespace mq::chat {
namespace {

using testing::UserStream;

TEST(ChatSlug, KeepsLettersDigitsAndDashes) {
  // After lower-casing, each space or underscore becomes one dash, other characters outside a-z,
  // 0-9 and dash are dropped, and dashes at the ends are cut: " _Ops_ " turns into "--ops--" and
  // then "ops". The literal for Über is split because the b and e after \x9C would be read as more
  // hex digits.
  const std::pair<std::string, std::string> cases[] = {
      {"Team Chat", "team-chat"},
      {"Sales_EU", "sales-eu"},
      {"a  b", "a--b"},          // inner runs stay
      {"\xC3\x9C" "ber", "ber"},  // Über: the lower-cased ü is dropped
      {"--x--", "x"},
      {" _Ops_ ", "ops"},
      {"R&D 2024!", "rd-2024"},
      {"\xCE\x91\xCE\x92", ""},   // ΑΒ: nothing Latin is left
      {"a\tb", "ab"},            // other white space is dropped
      {"!!!", ""},
  };
  for (const auto& [name, slug] : cases) EXPECT_EQ(chatSlug(name), slug) << name;
}

// Without a database every store call fails: each endpoint answers its own
// text (a missing channel for the lookups that find none).
TEST(ChatAdminFrame, WithoutADatabaseEndpointsAnswerTheirTexts) {
  // Returns the database installed before, which is put back at the end. Use only EXPECT in this
  // test: a failing ASSERT would return early and leave the following tests without a database.
  auto previous = db::install(nullptr);
  config::Config cfg;
  ChatHandler h{cfg};
  sse::Hub hub;
  h.hub = &hub;
  struct Case {
    // A pointer to a member function lets one loop call every endpoint directly, with no server or
    // routing in between.
    void (ChatHandler::*endpoint)(http::Request&, http::Response&);
    std::string target, body;
    int status;
    std::string text;
  };
  // A failing store looks like a missing channel or bot to the endpoints that start with a lookup.
  // CreateChannel passes the store's own text on with 409, and the others hide it behind "failed".
  const std::vector<Case> cases = {
      {&ChatHandler::Channels, "/api/chat/channels", "", 500, "failed"},
      {&ChatHandler::CreateChannel, "/", R"({"name":"General"})", 409, "sql: database is closed"},
      {&ChatHandler::Members, "/?conversation_id=5", "", 404, "channel not found"},
      {&ChatHandler::Leave, "/", R"({"conversation_id":5})", 404, "channel not found"},
      {&ChatHandler::ChatBotsList, "/", "", 500, "failed"},
      {&ChatHandler::ChatBotChannels, "/", "", 500, "failed"},
      {&ChatHandler::ChatBotsCreate, "/", R"({"name":"Helper"})", 500, "failed"},
      {&ChatHandler::ChatBotInvite, "/", R"({"bot_email":"a@b","conversation_id":5})", 404, "bot not found"},
  };
  log::Capture cap;
  for (const auto& c : cases) {
    http::Request req;
    // Sets the caller that the endpoints would otherwise get from authentication, which does not
    // run here.
    auth::SetIdentity(req, "ann@x.test", "ann@x.test", true);
    req.set_target(c.target);
    req.set_body(c.body);
    http::Response res;
    (h.*c.endpoint)(req, res);
    EXPECT_EQ(res.status(), c.status) << c.target << " " << c.body;
    EXPECT_EQ(res.body(), "{\"error\":\"" + c.text + "\"}\n") << c.target << " " << c.body;
  }
  // The client is told only "failed", so the log line is the one place where the cause of the
  // failed bot creation can be found.
  EXPECT_TRUE(cap.contains("[chat] bot create: ")) << cap.text();
  db::install(previous);
}

// Requests go through HTTP as carol (tc), bob (tb) or the administrator (ta), while members and
// direct messages are mostly set up in the store. That keeps the setup free of permission checks
// and roster events, so the streams show what the request under test caused.
class ChannelsHTTP : public testing::RosterHTTP {
 protected:
  // Returns 0 after a recorded failure, an id the endpoints refuse as invalid, so later requests
  // fail rather than hit some other channel.
  int64_t created(const std::string& token, const std::string& name, bool isPrivate = false) {
    auto r = post(token, "/api/chat/channels/create", json::Value{{"name", name}, {"is_private", isPrivate}});
    EXPECT_EQ(r.status, 200) << name << ": " << r.body;
    auto v = parsed(r);
    return v.contains("id") ? v["id"].get<int64_t>() : 0;
  }
  void add(int64_t conv, const std::string& email, const std::string& role = "member",
           const std::string& kind = "human") {
    // The ASSERT leaves only this helper and not the calling test, which goes on without the
    // member.
    ASSERT_TRUE(InviteToChatConversation(conv, email, kind, role));
  }
  // Gives "" for an address that is no member, which the tests use to check for absence.
  std::string role_of(int64_t conv, const std::string& email) { return GetChatMemberRole(conv, email); }
  // Inserts the conversation row directly, as the channel endpoint creates only channels. Both
  // people become members with the default role; a is also the creator but gets no owner role.
  int64_t dm_between(const std::string& a, const std::string& b) {
    auto r = db::current()->exec(
        "INSERT INTO chat_conversations (kind, is_private, created_by) VALUES ('dm', 1, ?)", {a});
    EXPECT_TRUE(r);
    if (!r) return 0;
    add(r->last_insert_id, a);
    add(r->last_insert_id, b);
    return r->last_insert_id;
  }
  json::Value body(int64_t conv, const std::string& key, json::Value value) {
    return json::Value{{"conversation_id", conv}, {key, std::move(value)}};
  }
};

TEST_P(ChannelsHTTP, CreateChecksNameSlugAndLengthsAndMakesTheCreatorOwner) {
  auto r = post(tc, "/api/chat/channels/create",
                json::Value{{"name", "  Team Chat "}, {"topic", "plans"}, {"is_private", true}});
  ASSERT_EQ(r.status, 200) << r.body;
  const int64_t id = parsed(r)["id"].get<int64_t>();
  // The exact body shows that only the id and the slug are returned; the other fields are read
  // back from the store.
  EXPECT_EQ(r.body, fmt::format("{{\"id\":{},\"slug\":\"team-chat\"}}\n", id));
  auto conv = GetChatConversation(id);
  ASSERT_TRUE(conv && conv->has_value());
  EXPECT_EQ((*conv)->Name, "Team Chat");
  EXPECT_EQ((*conv)->Topic, "plans");
  EXPECT_TRUE((*conv)->IsPrivate);
  EXPECT_EQ((*conv)->CreatedBy, carol);
  EXPECT_EQ(role_of(id, carol), "owner");

  // Lengths count characters: 255 two-byte characters and a 512-character
  // topic fit the columns on both engines.
  std::string longName = "L";
  // One "L" and 254 two-byte letters are 255 characters but 509 bytes, so a check that counted
  // bytes would refuse this name.
  for (int i = 0; i < 254; ++i) longName += "\xC3\xA9";
  r = post(tc, "/api/chat/channels/create", json::Value{{"name", longName}, {"topic", std::string(512, 't')}});
  ASSERT_EQ(r.status, 200) << r.body;
  // The accented letters are dropped from the slug, which leaves only the lower-cased first
  // letter.
  EXPECT_EQ(parsed(r)["slug"], "l");

  const int64_t before = rows("chat_conversations", "1 = 1", {});
  struct Case {
    std::string body;
    int status;
    std::string text;
  };
  // Names clash by slug: "team-chat" and "TEAM_CHAT" both give the slug of the existing "Team
  // Chat". A name made of punctuation is not blank, yet it has an empty slug and is refused with a
  // text of its own. One more character makes longName 256 long.
  const std::vector<Case> cases = {
      {"not json", 400, "invalid request"},
      {R"({"name":"x","is_private":"yes"})", 400, "invalid request"},
      {R"({"name":" \t "})", 400, "name required"},
      {R"({})", 400, "name required"},
      {R"({"name":"!!!"})", 400, "invalid channel name"},
      {R"({"name":"team-chat"})", 409, "a channel with that name already exists"},
      {R"({"name":"TEAM_CHAT"})", 409, "a channel with that name already exists"},
      {json::dump(json::Value{{"name", std::string(256, 'n')}}), 400, "name too long"},
      {json::dump(json::Value{{"name", longName + "x"}}), 400, "name too long"},
      {json::dump(json::Value{{"name", "fine"}, {"topic", std::string(513, 't')}}), 400, "topic too long"},
  };
  for (const auto& c : cases) {
    auto res = as(tc, "POST", "/api/chat/channels/create", c.body);
    EXPECT_EQ(res.status, c.status) << c.body;
    EXPECT_EQ(res.body, err(c.text)) << c.body;
  }
  EXPECT_EQ(rows("chat_conversations", "1 = 1", {}), before);
  // One row for each of the two channels created above; no refused request made carol a
  // participant.
  EXPECT_EQ(rows("chat_participants", "email = ?", {carol}), 2);
}

TEST_P(ChannelsHTTP, JoinTakesPublicChannelsOnly) {
  const int64_t open = created(tb, "Open");
  const int64_t closed = created(tb, "Closed", true);
  const int64_t dm = dm_between(bob, admin);
  struct Case {
    json::Value body;
    int status;
    std::string text;
  };
  // A direct message gets the same answer as an id that does not exist, so the caller cannot tell
  // from it that the conversation is there. An id of 0 and an id sent as a string are refused as
  // malformed.
  const std::vector<Case> cases = {
      {json::Value{{"conversation_id", closed}}, 403, "private channel \u2014 ask for an invite"},
      {json::Value{{"conversation_id", dm}}, 404, "channel not found"},
      {json::Value{{"conversation_id", 987654}}, 404, "channel not found"},
      {json::Value{{"conversation_id", 0}}, 400, "invalid request"},
      {json::Value{{"conversation_id", "1"}}, 400, "invalid request"},
  };
  for (const auto& c : cases) {
    // Administrators too: nobody joins a private channel uninvited.
    for (const std::string& token : {tc, ta}) {
      auto r = post(token, "/api/chat/channels/join", c.body);
      EXPECT_EQ(r.status, c.status) << c.body.dump();
      EXPECT_EQ(r.body, err(c.text)) << c.body.dump();
    }
  }
  // A refused join must not write a participant row first.
  EXPECT_EQ(rows("chat_participants", "email = ?", {carol}), 0);
  // Joining again answers ok and keeps the single row, so a client may repeat the request.
  for (int i = 0; i < 2; ++i) {
    auto r = post(tc, "/api/chat/channels/join", json::Value{{"conversation_id", open}});
    EXPECT_EQ(r.body, "{\"ok\":\"1\"}\n");
  }
  EXPECT_EQ(role_of(open, carol), "member");
  EXPECT_EQ(rows("chat_participants", "email = ?", {carol}), 1);
}

TEST_P(ChannelsHTTP, LeaveTellsTheRemainingMembersOnlyAndTheCreatorMayLeave) {
  const int64_t conv = created(ta, "Lobby");
  add(conv, bob);
  add(conv, carol);
  // The streams open after the members were added and before the first request, so they catch
  // every event the requests cause.
  UserStream sa(port, ta), sb(port, tb), sc(port, tc);

  auto r = post(tb, "/api/chat/channels/leave", json::Value{{"conversation_id", conv}});
  EXPECT_EQ(r.body, "{\"ok\":\"1\"}\n");
  // Each call of seen() returns only what has come in since the last one, so later checks on the
  // same stream start afresh.
  EXPECT_EQ(roster_events(seen(sa, admin)), std::vector<json::Value>{members_changed(conv)});
  EXPECT_EQ(roster_events(seen(sc, carol)), std::vector<json::Value>{members_changed(conv)});
  // The event goes to those who remain after the removal, and bob is no longer among them.
  EXPECT_TRUE(roster_events(seen(sb, bob)).empty());
  EXPECT_EQ(role_of(conv, bob), "");

  // A non-member leaves without error; the creator may leave.
  EXPECT_EQ(post(tb, "/api/chat/channels/leave", json::Value{{"conversation_id", conv}}).status, 200);
  EXPECT_EQ(post(ta, "/api/chat/channels/leave", json::Value{{"conversation_id", conv}}).status, 200);
  EXPECT_EQ(role_of(conv, admin), "");
  auto events = roster_events(seen(sc, carol));
  // Two events: bob's second leave removed nobody but is still announced, and then the creator
  // left. A client must therefore take the event as a hint to reload and not as proof of a change.
  EXPECT_EQ(events, (std::vector<json::Value>{members_changed(conv), members_changed(conv)}));

  const int64_t dm = dm_between(bob, carol);
  r = post(tb, "/api/chat/channels/leave", json::Value{{"conversation_id", dm}});
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, err("channel not found"));
  // A direct message cannot be left through this endpoint, and the refusal comes before the
  // membership is touched.
  EXPECT_EQ(role_of(dm, bob), "member");
  EXPECT_EQ(post(tb, "/api/chat/channels/leave", json::Value{{"conversation_id", -1}}).body, err("invalid request"));
}

TEST_P(ChannelsHTTP, InviteAddsOnlyUserAccountsAndTellsTheNewMembers) {
  const int64_t conv = created(tc, "Sales");
  UserStream sb(port, tb), sc(port, tc);
  // Upper case with outer spaces; the answer and the stored row must both use bob's address in its
  // normal form.
  const std::string shouted = " " + text::to_upper(bob) + " ";
  // Unknown and empty addresses are skipped without an error as long as one valid user remains.
  // When none remains the request fails, as the first refused case below shows.
  auto r = post(tc, "/api/chat/channels/invite",
                json::Value{{"conversation_id", conv}, {"emails", {shouted, "nobody@example.org", ""}}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, json::dump(json::Value{{"ok", "1"}, {"added", {bob}}}) + "\n");
  EXPECT_EQ(role_of(conv, bob), "member");
  // Carol as creator and bob; the unknown address got no row.
  EXPECT_EQ(rows("chat_participants", "conversation_id = ?", {conv}), 2);
  EXPECT_EQ(roster_events(seen(sb, bob)), std::vector<json::Value>{members_changed(conv)});
  EXPECT_EQ(roster_events(seen(sc, carol)), std::vector<json::Value>{members_changed(conv)});

  // An existing member keeps its role and still counts as added.
  ASSERT_TRUE(SetChatMemberRole(conv, bob, "view"));
  // "added" lists everyone who is a member afterwards, so it does not say who is new. The role
  // sent here is ignored for bob: an invitation must not serve as a way to change roles.
  r = post(tc, "/api/chat/channels/invite",
           json::Value{{"conversation_id", conv}, {"emails", {bob}}, {"role", "admin"}});
  EXPECT_EQ(r.body, json::dump(json::Value{{"ok", "1"}, {"added", {bob}}}) + "\n");
  EXPECT_EQ(role_of(conv, bob), "view");

  const int64_t dm = dm_between(bob, carol);
  struct Case {
    std::string token;
    json::Value body;
    int status;
    std::string text;
  };
  // The role "owner" cannot be given away, and role names are case-sensitive. Being a site
  // administrator is no help to someone outside the channel, who is refused as a non-participant.
  const std::vector<Case> cases = {
      {tc, json::Value{{"conversation_id", conv}, {"emails", {"nobody@example.org", " "}}}, 400,
       "no valid users to add"},
      {tc, json::Value{{"conversation_id", conv}, {"emails", json::Value::array()}}, 400,
       "conversation_id and emails required"},
      {tc, json::Value{{"conversation_id", 0}, {"emails", {admin}}}, 400, "conversation_id and emails required"},
      {tc, json::Value{{"conversation_id", conv}, {"emails", {admin}}, {"role", "owner"}}, 400,
       "role must be admin, member, reply, or view"},
      {tc, json::Value{{"conversation_id", conv}, {"emails", {admin}}, {"role", "Admin"}}, 400,
       "role must be admin, member, reply, or view"},
      {tc, json::Value{{"conversation_id", dm}, {"emails", {admin}}}, 404, "channel not found"},
      // A member with role "view" manages nothing; an administrator outside
      // the channel is no participant.
      {tb, json::Value{{"conversation_id", conv}, {"emails", {admin}}}, 403, "only channel admins can add members"},
      {ta, json::Value{{"conversation_id", conv}, {"emails", {admin}}}, 403, "not a participant"},
  };
  for (const auto& c : cases) {
    auto res = post(c.token, "/api/chat/channels/invite", c.body);
    EXPECT_EQ(res.status, c.status) << c.body.dump();
    EXPECT_EQ(res.body, err(c.text)) << c.body.dump();
  }
  // None of the refused cases, all but the first two of which named this account, may have let it
  // in.
  EXPECT_EQ(role_of(conv, admin), "");

  // The role given is the role stored.
  r = post(tc, "/api/chat/channels/invite",
           json::Value{{"conversation_id", conv}, {"emails", {admin}}, {"role", "reply"}});
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(role_of(conv, admin), "reply");
}

TEST_P(ChannelsHTTP, RolesAndRemovalsFollowTheManagerRuleAndTheStoreGuards) {
  const int64_t conv = created(tc, "Ops", true);
  add(conv, bob, "admin");
  UserStream sa(port, ta), sb(port, tb), sc(port, tc);

  struct Case {
    std::string token, path;
    json::Value body;
    int status;
    std::string text;
  };
  const std::string setRole = "/api/chat/channels/set-role", remove = "/api/chat/channels/remove";
  // A request with a field missing or blank gets 400. What the role and removal rules refuse gets
  // 403 with its own text, such as the fixed role of the owner. The target is trimmed and
  // lower-cased before it is compared with the caller, so carol's own address in capitals is still
  // recognised as hers.
  const std::vector<Case> cases = {
      {tb, setRole, json::Value{{"conversation_id", conv}, {"target", carol}, {"role", "member"}}, 403,
       "the channel owner's access level is fixed"},
      {tb, setRole, json::Value{{"conversation_id", conv}, {"target", admin}, {"role", "member"}}, 403,
       "not a member of this channel"},
      {tb, setRole, json::Value{{"conversation_id", conv}, {"target", bob}, {"role", "owner"}}, 403, "invalid role"},
      {tb, setRole, json::Value{{"conversation_id", conv}, {"target", " "}, {"role", "member"}}, 400,
       "conversation_id, target and role required"},
      {tb, setRole, json::Value{{"conversation_id", conv}, {"target", bob}}, 400,
       "conversation_id, target and role required"},
      {ta, setRole, json::Value{{"conversation_id", conv}, {"target", bob}, {"role", "view"}}, 403,
       "not a participant"},
      {tb, remove, json::Value{{"conversation_id", conv}, {"target", carol}}, 403,
       "the channel owner cannot be removed"},
      {tc, remove, json::Value{{"conversation_id", conv}, {"target", " " + text::to_upper(carol)}}, 400,
       "use leave channel instead"},
      {tc, remove, json::Value{{"conversation_id", conv}}, 400, "conversation_id and target required"},
      {tc, remove, json::Value{{"conversation_id", 987654}, {"target", bob}}, 404, "channel not found"},
  };
  for (const auto& c : cases) {
    auto r = post(c.token, c.path, c.body);
    EXPECT_EQ(r.status, c.status) << c.path << " " << c.body.dump();
    EXPECT_EQ(r.body, err(c.text)) << c.path << " " << c.body.dump();
  }
  EXPECT_EQ(role_of(conv, carol), "owner");
  EXPECT_EQ(role_of(conv, bob), "admin");
  // Refused changes are not announced, so the next events on these streams belong to the requests
  // that follow.
  EXPECT_TRUE(roster_events(seen(sb, bob)).empty());

  // The creator changes bob's role (target in any case and spacing): both
  // members hear of it; bob, now "reply", manages nothing.
  auto r = post(tc, setRole,
                json::Value{{"conversation_id", conv}, {"target", " " + text::to_upper(bob)}, {"role", "reply"}});
  EXPECT_EQ(r.body, "{\"ok\":\"1\"}\n");
  EXPECT_EQ(role_of(conv, bob), "reply");
  // Bob is both a member and the target here and must still hear of the change only once.
  EXPECT_EQ(roster_events(seen(sb, bob)), std::vector<json::Value>{members_changed(conv)});
  EXPECT_EQ(roster_events(seen(sc, carol)), std::vector<json::Value>{members_changed(conv)});
  // Rights are looked up again on each request: bob was an admin a moment ago and can no longer
  // raise himself.
  r = post(tb, setRole, json::Value{{"conversation_id", conv}, {"target", bob}, {"role", "admin"}});
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.body, err("only channel admins can change member permissions"));
  // Without manager rights even removing oneself is refused here; the leave endpoint is the way
  // out for ordinary members.
  r = post(tb, remove, json::Value{{"conversation_id", conv}, {"target", bob}});
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.body, err("only channel admins can remove members"));

  // A channel admin who is not the creator may remove itself; it is told
  // once although it is no participant any more.
  ASSERT_TRUE(SetChatMemberRole(conv, bob, "admin"));
  r = post(tb, remove, json::Value{{"conversation_id", conv}, {"target", bob}});
  EXPECT_EQ(r.body, "{\"ok\":\"1\"}\n");
  EXPECT_EQ(role_of(conv, bob), "");
  // Bob is off the roster by the time the recipients are read, so the removed person has to be
  // told separately. Otherwise bob's page would go on showing the channel.
  EXPECT_EQ(roster_events(seen(sb, bob)), std::vector<json::Value>{members_changed(conv)});
  EXPECT_EQ(roster_events(seen(sc, carol)), std::vector<json::Value>{members_changed(conv)});

  // An administrator outside the channel removes members, but reads and
  // manages nothing else there.
  add(conv, bob);
  r = post(ta, remove, json::Value{{"conversation_id", conv}, {"target", bob}});
  EXPECT_EQ(r.body, "{\"ok\":\"1\"}\n");
  EXPECT_EQ(role_of(conv, bob), "");
  EXPECT_EQ(role_of(conv, admin), "");
  // The administrator who did it is no participant and gets no event, unlike bob, who was removed
  // and is told.
  EXPECT_TRUE(roster_events(seen(sa, admin)).empty());
  EXPECT_EQ(roster_events(seen(sb, bob)), std::vector<json::Value>{members_changed(conv)});
  // The right to remove members does not extend to seeing who they are: both lists stay closed to
  // an administrator outside the channel.
  for (const std::string& target : {"/api/chat/members?conversation_id=" + std::to_string(conv),
                                    "/api/chat/invite-users?conversation_id=" + std::to_string(conv)}) {
    auto g = get(ta, target);
    EXPECT_EQ(g.status, 403) << target;
    EXPECT_EQ(g.body, err("not a participant")) << target;
  }
}

TEST_P(ChannelsHTTP, MemberFlagsDependOnTheViewerAndTheRow) {
  const int64_t conv = created(tc, "Flags");
  add(conv, bob, "admin");
  add(conv, admin, "member");
  const std::string botAddr = "helper@bots.mailquill.invalid";
  add(conv, botAddr, "member", "bot");
  const std::string target = "/api/chat/members?conversation_id=" + std::to_string(conv);

  struct Flags {
    bool owner, remove, role;
  };
  struct Viewer {
    std::string who, token;
    bool siteAdmin;
    bool manages;
    std::string myRole;
  };
  // The last two rows use the same account and the same channel role; only the site administrator
  // flag differs. This shows that can_manage can come from the flag while my_role goes on
  // reporting "member".
  const std::vector<Viewer> viewers = {
      {"creator", tc, false, true, "owner"},
      {"channel admin", tb, false, true, "admin"},
      {"member", ta, false, false, "member"},
      {"administrator as member", ta, true, true, "member"},
  };
  for (const auto& v : viewers) {
    // Set for every viewer, not just the last, so that no row depends on the state the row before
    // it left behind.
    set_admin(admin, v.siteAdmin);
    auto r = get(v.token, target);
    ASSERT_EQ(r.status, 200) << v.who << ": " << r.body;
    auto body = parsed(r);
    EXPECT_EQ(body["can_manage"], v.manages) << v.who;
    EXPECT_EQ(body["my_role"], v.myRole) << v.who;
    // Owner first, then admins, then the rest by address.
    std::vector<std::string> order;
    for (const auto& m : body["members"]) {
      order.push_back(m["email"].get<std::string>());
      const std::string email = order.back();
      const bool isCreator = email == carol;
      const bool isBot = email == botAddr;
      // For a viewer who manages, all but the creator can be removed, and a role can be changed
      // only if the row is also not a bot. The channel admin, for example, may remove the bot but
      // not change its role, and may do neither to carol.
      const Flags want{isCreator, v.manages && !isCreator, v.manages && !isCreator && !isBot};
      EXPECT_EQ(m["is_owner"], want.owner) << v.who << " sees " << email;
      EXPECT_EQ(m["can_remove"], want.remove) << v.who << " sees " << email;
      EXPECT_EQ(m["can_change_role"], want.role) << v.who << " sees " << email;
      EXPECT_EQ(m["kind"], isBot ? "bot" : "human");
    }
    // The addresses of these two are sorted here instead of written in a fixed order, so the test
    // does not depend on how the administrator's address is spelled.
    std::vector<std::string> rest = {admin, botAddr};
    std::sort(rest.begin(), rest.end());
    EXPECT_EQ(order, (std::vector<std::string>{carol, bob, rest[0], rest[1]})) << v.who;
  }
  EXPECT_EQ(get(tc, "/api/chat/members").body, err("conversation_id required"));
  EXPECT_EQ(get(tc, "/api/chat/members?conversation_id=987654").body, err("channel not found"));
}

TEST_P(ChannelsHTTP, ChannelListAndInviteCandidatesAsEachUserSeesThem) {
  // An empty channel list is written as [], whereas the empty user list at the end of this test is
  // null, so clients must handle both.
  EXPECT_EQ(get(tb, "/api/chat/channels").body, "{\"channels\":[]}\n");
  const int64_t open = created(tc, "Open");
  const int64_t closed = created(tc, "Closed", true);
  (void)dm_between(bob, carol);

  auto v = parsed(get(tb, "/api/chat/channels"));
  ASSERT_EQ(v["channels"].size(), 1u) << v.dump();
  // Bob sees the open channel without being in it. The private channel is hidden from him, and his
  // direct message with carol is no channel at all.
  EXPECT_EQ(v["channels"][0], (json::Value{{"id", open},
                                           {"name", "Open"},
                                           {"slug", "open"},
                                           {"topic", ""},
                                           {"is_private", false},
                                           {"is_member", false},
                                           {"unread", 0},
                                           {"my_role", ""},
                                           {"can_manage_members", false}}));
  v = parsed(get(tc, "/api/chat/channels"));
  ASSERT_EQ(v["channels"].size(), 2u) << v.dump();
  // "Closed" comes second although its name sorts before "Open", so the list is not ordered by
  // name.
  EXPECT_EQ(v["channels"][1]["id"], closed);
  EXPECT_EQ(v["channels"][1]["my_role"], "owner");
  EXPECT_EQ(v["channels"][1]["can_manage_members"], true);
  // Administrators manage every channel they see.
  EXPECT_EQ(parsed(get(ta, "/api/chat/channels"))["channels"][0]["can_manage_members"], true);

  // Every account that is not a participant yet, by address.
  add(closed, bob);
  auto users = parsed(get(tb, "/api/chat/invite-users?conversation_id=" + std::to_string(closed)));
  // Carol and bob are participants of the closed channel, which leaves the administrator as the
  // only account to offer.
  ASSERT_EQ(users["users"].size(), 1u) << users.dump();
  EXPECT_EQ(users["users"][0]["email"], admin);
  EXPECT_TRUE(users["users"][0].contains("display_name"));
  // Bob can see the open channel in his list but has not joined it, and that is not enough to read
  // its candidates.
  auto r = get(tb, "/api/chat/invite-users?conversation_id=" + std::to_string(open));
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.body, err("not a participant"));
  // An id that is no number is treated like a missing one.
  EXPECT_EQ(get(tb, "/api/chat/invite-users?conversation_id=x").body, err("conversation_id required"));
  add(closed, admin);
  EXPECT_EQ(get(tb, "/api/chat/invite-users?conversation_id=" + std::to_string(closed)).body, "{\"users\":null}\n");
}

TEST_P(ChannelsHTTP, DelegatesNeedEditAndActForTheDelegator) {
  // Bob may act for carol, at first for reading only. The email parameter below is what makes a
  // request of bob's run on her behalf.
  ASSERT_TRUE(delegation::CreateDelegation(carol, bob, R"(["read"])"));
  const std::string q = "?email=" + carol;
  const std::string refused = R"({"error":"delegation does not grant permission: edit"})";
  auto r = post(tb, "/api/chat/channels/create" + q, json::Value{{"name", "For Carol"}});
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.body, refused);
  // The permission is checked before the store is touched, so the refused request leaves no
  // channel behind.
  EXPECT_EQ(rows("chat_conversations", "1 = 1", {}), 0);
  // Changes the existing grant, and bob's next request already passes with the same login.
  ASSERT_TRUE(delegation::UpdateDelegation(carol, bob, R"(["read","edit"])"));
  r = post(tb, "/api/chat/channels/create" + q, json::Value{{"name", "For Carol"}});
  ASSERT_EQ(r.status, 200) << r.body;
  // The channel belongs to carol, for whom bob acted, and not to the account that sent the
  // request.
  EXPECT_EQ(role_of(parsed(r)["id"].get<int64_t>(), carol), "owner");
}

MQ_DB_ENGINES(ChannelsHTTP);

}  // namespace
}  // namespace mq::chat
