// The chat endpoints over real HTTP: the whole application on both engines,
// users signed in against Dovecot, bots and keys made through the stores.
// The reply helpers and the body reader are also tested in-process.
#include <gtest/gtest.h>

#include <filesystem>

#include <fmt/format.h>

#include "accounts/settings.h"
#include "apikeys/apikeys.h"
#include "auth/auth.h"
#include "chat/attachments.h"
#include "chat/bots.h"
#include "chat/conversations.h"
#include "chat/handler.h"
#include "chat/image_fixtures.h"
#include "chat/messages.h"
#include "core/crypto.h"
#include "core/log.h"
#include "delegation/delegation.h"
#include "server/live_app.h"
#include "support/services.h"

namespace mq::chat {
namespace {

// Checks the chat endpoints at two levels. The ChatFrame tests call the reply helpers, the body
// reader and the handler methods directly on request and response objects. The ChatHTTP tests run
// the application, sign in two users and send requests with a session cookie or an API key. Their
// channels, messages and bots are made through the stores or by SQL in the database the
// application uses, so a test can inspect or alter rows and stored files between two requests.
TEST(ChatFrame, ErrorReplyBytes) {
  http::Response res;
  chatErr(res, 418, "a<b & \"c\"");
  EXPECT_EQ(res.status(), 418);
  EXPECT_EQ(res.header("Content-Type"), "application/json");
  EXPECT_EQ(res.body(), "{\"error\":\"a\\u003cb \\u0026 \\\"c\\\"\"}\n");
  http::Response ok;
  // The value is the string "1", not a number or a boolean.
  writeChatOK(ok);
  EXPECT_EQ(ok.body(), "{\"ok\":\"1\"}\n");
}

TEST(ChatFrame, BodyReaderIsStrictAboutTypes) {
  struct Case {
    const char* body;
    bool ok;
    int64_t id;
    std::string name;
  };
  // Numbers are not converted: 1.5 and "7" are refused, and so is 9223372036854775808, one more
  // than the largest int64_t, instead of wrapping round. The id and name of a refused row are
  // fillers that are not compared.
  const Case cases[] = {
      {R"({"conversation_id":7,"name":"x"})", true, 7, "x"},
      {R"({"Conversation_ID":-3,"extra":[1,2]})", true, -3, ""},   // any case; unknown keys ignored
      {R"({"conversation_id":null,"name":null})", true, 0, ""},     // null reads as absent
      {R"({"conversation_id":7} trailing junk)", true, 7, ""},      // the first value only
      {R"({"conversation_id":1.5})", false, 0, ""},
      {R"({"conversation_id":"7"})", false, 0, ""},
      {R"({"conversation_id":true})", false, 0, ""},
      {R"({"conversation_id":9223372036854775808})", false, 0, ""},
      {R"({"name":7})", false, 0, ""},
      {R"([{"conversation_id":7}])", false, 0, ""},
      {"", false, 0, ""},
      {"{", false, 0, ""},
  };
  for (const auto& c : cases) {
    http::Request req;
    req.set_body(c.body);
    // Neither start value is an expected result, so a key that is absent or null has to reset its
    // target to 0 or the empty string; a target left alone would show.
    int64_t id = -99;
    std::string name = "unset";
    bool got = readChatBody(req, {{"conversation_id", &id}, {"name", &name}});
    EXPECT_EQ(got, c.ok) << c.body;
    // After a refusal the targets are not looked at, so callers should not rely on what they hold
    // then.
    if (got) {
      EXPECT_EQ(id, c.id) << c.body;
      EXPECT_EQ(name, c.name) << c.body;
    }
  }
  http::Request req;
  req.set_body(R"({"emails":["a","b"],"is_private":true})");
  std::vector<std::string> emails;
  bool priv = false;
  // The type of the target decides which JSON type is accepted: a string list and a boolean here,
  // an integer and a string above.
  ASSERT_TRUE(readChatBody(req, {{"emails", &emails}, {"is_private", &priv}}));
  EXPECT_EQ(emails, (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(priv);
  // A single element of the wrong type refuses the whole body.
  req.set_body(R"({"emails":["a",1]})");
  EXPECT_FALSE(readChatBody(req, {{"emails", &emails}}));
  req.set_body(R"({"is_private":1})");
  EXPECT_FALSE(readChatBody(req, {{"is_private", &priv}}));
}

// Without a database every store call fails: the endpoints answer their
// texts and log the cause once.
TEST(ChatFrame, StoreFailuresAnswerTheirTextsAndLogTheCause) {
  // The installed database is global to the process, so the old one is put back at the end. The
  // checks in between are all non-fatal, because a fatal one would return early and leave later
  // tests without a database.
  auto previous = db::install(nullptr);
  config::Config cfg;
  ChatHandler h{cfg};
  http::Request req;
  // No sign-in step runs before the handler here, so the identity is put on the request directly.
  // The same request serves all three calls, with only its target changed.
  auth::SetIdentity(req, "ann@x.test", "ann@x.test", false);
  // The capture has to exist before the call whose log line it is to hold.
  log::Capture cap;
  http::Response boot;
  h.Bootstrap(req, boot);
  EXPECT_EQ(boot.status(), 500);
  EXPECT_EQ(boot.body(), "{\"error\":\"failed to load conversations\"}\n");
  // Only the beginning of the line is compared; the cause after the colon comes from the database
  // layer.
  EXPECT_TRUE(cap.contains("[chat] bootstrap list for ann@x.test: ")) << cap.text();
  req.set_target("/api/chat/messages?conversation_id=5");
  http::Response msgs;
  h.Messages(req, msgs);
  EXPECT_EQ(msgs.status(), 500);
  EXPECT_EQ(msgs.body(), "{\"error\":\"lookup failed\"}\n");
  req.set_target("/api/chat/attachments/5");
  http::Response att;
  h.ChatAttachmentServe(req, att);
  // For an attachment a failed lookup is answered like an unknown id, with 404, while the other
  // two endpoints answer 500.
  EXPECT_EQ(att.status(), 404);
  EXPECT_EQ(att.body(), "{\"error\":\"not found\"}\n");
  db::install(previous);
}

class ChatHTTP : public server::testing::LiveApp {
 protected:
  void SetUp() override {
    LiveApp::SetUp();
    // A fatal failure in the base set-up only leaves that function, so it is checked here before
    // the accounts and the configuration are used.
    if (HasFatalFailure()) return;
    // Uploads go to a temporary directory of this test, which lets the upload test count the files
    // stored there.
    cfg.AttachmentDir = files_.path().string();
    alice = imap->user1;
    bob = imap->user2;
    ta = sign_in(alice, imap->password1);
    tb = sign_in(bob, imap->password2);
    ASSERT_FALSE(ta.empty() || tb.empty());
    // The first account signed in may have become an administrator.
    ASSERT_TRUE(db::current()->exec("UPDATE users SET is_admin = ?", {false}));
  }

  // A wrong status is recorded but the body is still parsed. A body that is not JSON gives a null
  // value, so the caller's own checks fail next.
  json::Value get_json(const std::string& token, const std::string& target, int want = 200) {
    auto r = as(token, "GET", target);
    EXPECT_EQ(r.status, want) << target << ": " << r.body;
    auto v = json::parse_first(r.body);
    EXPECT_TRUE(v) << r.body;
    return v ? *v : json::Value();
  }

  // Tests go on using the token from before this call, so the new flag has to take effect without
  // another sign-in.
  void make_admin(const std::string& email) {
    ASSERT_TRUE(db::current()->exec("UPDATE users SET is_admin = ? WHERE email = ?", {true, email}));
  }

  struct Part {
    std::string field;
    std::optional<std::string> filename;  // nullopt: a plain field
    std::string data;
  };
  // The form is put together by hand, so a test can send file names such as "dir/". Each part is a
  // boundary line, its headers, an empty line and the data; the closing boundary has two more
  // dashes. The boundary must not occur in the data.
  mq::test::RawResponse post_form(const std::vector<Part>& parts, Headers headers,
                                  const std::string& target = "/api/chat/upload") {
    const std::string boundary = "mq-boundary-7f3a";
    std::string body;
    for (const auto& p : parts) {
      body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + p.field + "\"";
      if (p.filename) body += "; filename=\"" + *p.filename + "\"";
      body += "\r\n";
      // Every file is sent with the same meaningless type, so the text/plain and image/png
      // expected later cannot come from this header.
      if (p.filename) body += "Content-Type: application/x-whatever\r\n";
      // The leading line break is the empty line that ends the part's headers; the trailing one
      // belongs to the next boundary, not to the data.
      body += "\r\n" + p.data + "\r\n";
    }
    body += "--" + boundary + "--\r\n";
    headers.push_back({"Content-Type", "multipart/form-data; boundary=" + boundary});
    return call("POST", target, std::move(headers), body);
  }
  mq::test::RawResponse upload(const std::string& token, const std::string& name, const std::string& data,
                               const std::string& target = "/api/chat/upload") {
    return post_form({{"file", name, data}}, {{"Cookie", "authToken=" + token}}, target);
  }
  // Returns the id of the new attachment, or 0 when the reply has none.
  int64_t uploaded(const std::string& token, const std::string& name, const std::string& data) {
    auto r = upload(token, name, data);
    EXPECT_EQ(r.status, 200) << r.body;
    auto v = json::parse_first(r.body);
    return v && v->contains("id") ? (*v)["id"].get<int64_t>() : 0;
  }
  // Goes straight to the store, past the endpoints and their membership checks. A root of 0 starts
  // a thread, any other value makes the message a reply to that root.
  int64_t message(int64_t conv, const std::string& sender, int64_t root = 0, const std::string& md = "hi") {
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
  // Keeps the order of the reply, which is what the sorting checks compare. A null list gives an
  // empty vector.
  static std::vector<int64_t> ids(const json::Value& list) {
    std::vector<int64_t> out;
    if (list.is_array())
      for (const auto& m : list) out.push_back(m["id"].get<int64_t>());
    return out;
  }

  test::TempDir files_;
  // The tokens ta and tb are the sessions of alice and bob, sent as the authToken cookie.
  std::string alice, bob, ta, tb;
};

TEST_P(ChatHTTP, BootstrapListsWhatTheUserSeesWithManagersAndBots) {
  auto pub = CreateChatChannel("General", "general", "", false, bob);
  auto priv = CreateChatChannel("Secret", "secret", "", true, bob);
  ASSERT_TRUE(pub && priv);

  // No memberships: the public channel only, not managed, not a member.
  auto v = get_json(ta, "/api/chat/bootstrap");
  EXPECT_EQ(v["email"], alice);
  // No upload types have been saved for this user, so this is the default list. The "*" saved for
  // bob further down replaces it in his reply.
  EXPECT_EQ(v["upload_types"], "png,jpg,jpeg,gif,webp,pdf,txt,md,csv,xls,xlsx,doc,docx,ppt,pptx,zip,rar,7z,json,xml");
  ASSERT_EQ(v["conversations"].size(), 1u) << v.dump();
  const auto& row = v["conversations"][0];
  EXPECT_EQ(row["id"], *pub);
  EXPECT_EQ(row["is_member"], false);
  EXPECT_EQ(row["can_manage_members"], false);
  ASSERT_EQ(row["participants"].size(), 1u);
  // The whole entry is compared, so an additional key, such as a display name for a human, would
  // fail here.
  EXPECT_EQ(row["participants"][0].dump(), json::dump(json::Value{{"email", bob}, {"kind", "human"}, {"role", "owner"}}));

  // The creator manages the channel whatever role its row holds; a bot
  // shows its name, a deleted bot's row none.
  ASSERT_TRUE(db::current()->exec("UPDATE chat_participants SET role = 'member' WHERE email = ?", {bob}));
  auto helper = CreateChatBot(cfg, "Helper bot", "", "s", bob);
  auto gone = CreateChatBot(cfg, "Gone", "", "s", bob);
  ASSERT_TRUE(helper && gone);
  ASSERT_TRUE(InviteToChatConversation(*pub, helper->Email, "bot", "member"));
  ASSERT_TRUE(InviteToChatConversation(*pub, gone->Email, "bot", "member"));
  // The participant row stays when the bot's own row goes, so the bot is still listed but there is
  // no name to show.
  ASSERT_TRUE(db::current()->exec("DELETE FROM chat_bots WHERE chat_user_email = ?", {gone->Email}));
  ASSERT_TRUE(accounts::UpdateUserSettingsChatUploadTypes(bob, "*"));
  auto vb = get_json(tb, "/api/chat/bootstrap");
  EXPECT_EQ(vb["upload_types"], "*");
  ASSERT_EQ(vb["conversations"].size(), 2u);
  for (const auto& c : vb["conversations"]) {
    EXPECT_EQ(c["my_role"], "member");
    EXPECT_EQ(c["can_manage_members"], true) << c["slug"];
  }
  // The public channel comes first, with bob, the named bot and the deleted bot in that order.
  const auto& parts = vb["conversations"][0]["participants"];
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_EQ(parts[1]["display_name"], "Helper bot");
  EXPECT_EQ(parts[1]["kind"], "bot");
  EXPECT_FALSE(parts[2].contains("display_name")) << parts[2].dump();
  EXPECT_FALSE(parts[0].contains("display_name"));

  // An administrator manages every row, a direct message included.
  auto dm = db::current()->exec("INSERT INTO chat_conversations (kind, created_by) VALUES ('dm', ?)", {bob});
  ASSERT_TRUE(dm);
  ASSERT_TRUE(InviteToChatConversation(dm->last_insert_id, alice, "", "member"));
  ASSERT_TRUE(InviteToChatConversation(dm->last_insert_id, bob, "", "member"));
  make_admin(alice);
  auto va = get_json(ta, "/api/chat/bootstrap");
  // Three conversations exist and two are listed: being an administrator widens what one may
  // manage, not what one sees.
  ASSERT_EQ(va["conversations"].size(), 2u);
  for (const auto& c : va["conversations"]) EXPECT_EQ(c["can_manage_members"], true) << c["kind"];
  EXPECT_EQ(va["conversations"][1]["kind"], "dm");
}

TEST_P(ChatHTTP, MessagesJoinPublicChannelsRefuseOthersAndOrderByKind) {
  auto pub = CreateChatChannel("General", "general", "", false, bob);
  auto priv = CreateChatChannel("Secret", "secret", "", true, bob);
  ASSERT_TRUE(pub && priv);
  auto dmr = db::current()->exec("INSERT INTO chat_conversations (kind, created_by) VALUES ('dm', ?)", {bob});
  ASSERT_TRUE(dmr);
  const int64_t dm = dmr->last_insert_id;
  ASSERT_TRUE(InviteToChatConversation(dm, bob, "", "member"));
  // The direct message is between bob and a third account, so alice is an outsider to it as well
  // as to the private channel.
  ASSERT_TRUE(InviteToChatConversation(dm, imap->user3, "", "member"));

  // An empty public channel: joined silently, messages null.
  auto empty = get_json(ta, fmt::format("/api/chat/messages?conversation_id={}", *pub));
  EXPECT_EQ(empty.dump(), R"({"messages":null})");
  // The read itself added the membership, and both the store and the next bootstrap must show it.
  auto joined = IsChatParticipant(*pub, alice);
  ASSERT_TRUE(joined);
  EXPECT_TRUE(joined->IsMember);
  EXPECT_EQ(joined->Role, "member");
  EXPECT_EQ(get_json(ta, "/api/chat/bootstrap")["conversations"][0]["is_member"], true);

  make_admin(alice);  // administrators are refused as well
  for (int64_t conv : {*priv, dm}) {
    auto r = as(ta, "GET", fmt::format("/api/chat/messages?conversation_id={}", conv));
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(r.body, "{\"error\":\"not a participant\"}\n");
  }
  // A missing id, zero, text and a negative number are all answered alike.
  for (const char* bad : {"", "conversation_id=0", "conversation_id=x", "conversation_id=-4"}) {
    auto r = as(ta, "GET", std::string("/api/chat/messages?") + bad);
    EXPECT_EQ(r.status, 400) << bad;
    EXPECT_EQ(r.body, "{\"error\":\"conversation_id required\"}\n");
  }

  // Channel roots by latest activity; "created" and threads oldest first.
  const int64_t r1 = message(*pub, bob), r2 = message(*pub, bob), r3 = message(*pub, bob);
  // The reply makes r1 the most recently active root although it is the oldest. By activity the
  // order is r1, r3, r2; by creation it is r1, r2, r3.
  const int64_t reply = message(*pub, bob, r1);
  const std::string base = fmt::format("/api/chat/messages?conversation_id={}", *pub);
  auto byActivity = get_json(ta, base);
  EXPECT_EQ(ids(byActivity["messages"]), (std::vector<int64_t>{r1, r3, r2}));
  // Unread replies are counted per root id. Alice has one unread in r1, and roots without replies
  // have no entry. The doubled braces are fmt's way of writing a literal brace.
  EXPECT_EQ(byActivity["thread_unread"].dump(), fmt::format(R"({{"{}":1}})", r1));
  EXPECT_EQ(ids(get_json(ta, base + "&sort=created")["messages"]), (std::vector<int64_t>{r1, r2, r3}));
  auto thread = get_json(ta, base + fmt::format("&thread_id={}", r1));
  EXPECT_EQ(ids(thread["messages"]), (std::vector<int64_t>{r1, reply}));
  EXPECT_FALSE(thread.contains("thread_unread"));
  // The limit keeps the newest messages and then shows them oldest first: with 2 of three roots
  // that is r2, r3 and not r1, r2.
  EXPECT_EQ(ids(get_json(ta, base + "&limit=2&sort=created")["messages"]), (std::vector<int64_t>{r2, r3}));

  // Nothing unread: no key at all.
  ASSERT_TRUE(SetChatThreadRead(r1, alice, reply));
  EXPECT_FALSE(get_json(ta, base).contains("thread_unread"));

  // A direct message's roots always come oldest first.
  const int64_t d1 = message(dm, bob), d2 = message(dm, bob);
  ASSERT_TRUE(message(dm, bob, d1));
  // The reply to d1 is not in the result, because without a thread_id only roots are listed.
  EXPECT_EQ(ids(get_json(tb, fmt::format("/api/chat/messages?conversation_id={}", dm))["messages"]),
            (std::vector<int64_t>{d1, d2}));
}

TEST_P(ChatHTTP, UploadsCheckSizeAndTypeAndShareStoredBytes) {
  // Exactly the maximum passes and one byte more is refused. The request body is longer than the
  // maximum because of the form around the file, so the limit counts the file's bytes, not the
  // request's.
  const std::string max(size_t(kChatUploadMaxBytes), 'a');
  auto big = upload(ta, "big.txt", max);
  ASSERT_EQ(big.status, 200) << big.body;
  auto bv = json::parse_first(big.body);
  ASSERT_TRUE(bv);
  EXPECT_EQ((*bv)["size"], kChatUploadMaxBytes);
  EXPECT_EQ((*bv)["content_type"], "text/plain");
  EXPECT_EQ((*bv)["url"], fmt::format("/api/chat/attachments/{}", (*bv)["id"].get<int64_t>()));
  auto over = upload(ta, "big.txt", max + "a");
  EXPECT_EQ(over.status, 400);
  EXPECT_EQ(over.body, "{\"error\":\"file too large (max 32MB)\"}\n");

  struct Refused {
    std::string name, text;
  };
  // The refusal quotes the extension with its dot, so the quotes arrive escaped inside the JSON
  // string. A name without an extension, or with nothing after the slash, is quoted as empty.
  for (const auto& c : std::vector<Refused>{{"tool.exe", R"(\".exe\")"}, {"README", R"(\"\")"}, {"dir/", R"(\"\")"}}) {
    auto r = upload(ta, c.name, "x");
    EXPECT_EQ(r.status, 415) << c.name;
    EXPECT_EQ(r.body, "{\"error\":\"" + c.text + " is not an allowed file type for chat attachments\"}\n");
  }
  // A form that has no "file" field and a body that is no form at all get different texts.
  auto missing = post_form({{"other", "a.png", "x"}}, {{"Cookie", "authToken=" + ta}});
  EXPECT_EQ(missing.status, 400);
  EXPECT_EQ(missing.body, "{\"error\":\"missing file\"}\n");
  auto notForm = as(ta, "POST", "/api/chat/upload", "{}");
  EXPECT_EQ(notForm.status, 400);
  EXPECT_EQ(notForm.body, "{\"error\":\"invalid upload (max 32MB)\"}\n");

  // "*" lifts the type check, so the names refused above now pass, with or without an extension.
  ASSERT_TRUE(accounts::UpdateUserSettingsChatUploadTypes(alice, "*"));
  for (const char* name : {"tool.exe", "README"}) EXPECT_EQ(upload(ta, name, "x").status, 200) << name;
  auto pasted = upload(ta, "clipboard/", "pasted bytes");  // a part whose name has no file left
  ASSERT_EQ(pasted.status, 200) << pasted.body;
  EXPECT_EQ((*json::parse_first(pasted.body))["filename"], "pasted-file");

  // Equal bytes: two rows, one file.
  const int64_t a = uploaded(ta, "one.txt", "same bytes"), b = uploaded(ta, "two.txt", "same bytes");
  EXPECT_NE(a, b);
  // The stored file is named by the SHA-256 of its content. Both uploads lead to the same name,
  // and the recursive count must find it once; each match adds true, that is 1.
  const std::string hash = crypto::sha256_hex("same bytes");
  size_t copies = 0;
  for (const auto& e : std::filesystem::recursive_directory_iterator(files_.path() / "chat"))
    copies += e.is_regular_file() && e.path().filename() == hash;
  EXPECT_EQ(copies, 1u);

  // Pixel sizes of tiny files as the upload reports them.
  for (const auto& f : testing::image_fixtures()) {
    auto r = upload(ta, f.name, f.bytes);
    ASSERT_EQ(r.status, 200) << f.name << r.body;
    auto v = json::parse_first(r.body);
    EXPECT_EQ((*v)["width"], f.width) << f.name;
    EXPECT_EQ((*v)["height"], f.height) << f.name;
  }
}

TEST_P(ChatHTTP, ReadOnlyDelegateCannotUpload) {
  // Alice grants bob access to her mailbox. His cookie together with email=alice makes the upload
  // act for her.
  ASSERT_TRUE(delegation::CreateDelegation(alice, bob, R"(["read"])"));
  auto r = post_form({{"file", "a.txt", "x"}}, {{"Cookie", "authToken=" + tb}},
                     "/api/chat/upload?email=" + alice);
  EXPECT_EQ(r.status, 403);
  // This body has no line feed at the end, unlike those of chatErr, so the refusal is not written
  // by that helper.
  EXPECT_EQ(r.body, R"({"error":"delegation does not grant permission: send"})");
  // The added permission counts for the session bob already has.
  ASSERT_TRUE(delegation::UpdateDelegation(alice, bob, R"(["read","send"])"));
  r = post_form({{"file", "a.txt", "x"}}, {{"Cookie", "authToken=" + tb}}, "/api/chat/upload?email=" + alice);
  ASSERT_EQ(r.status, 200) << r.body;
  auto row = GetChatAttachment((*json::parse_first(r.body))["id"].get<int64_t>());
  ASSERT_TRUE(row && row->has_value());
  EXPECT_EQ((*row)->UploadedBy, alice);  // the mailbox the request acts for
}

TEST_P(ChatHTTP, BotUploadNeedsABotInTheConversation) {
  auto conv = CreateChatChannel("General", "general", "", false, alice);
  // The bot is never invited to this second channel, which is used for the case of a missing
  // invitation.
  auto other = CreateChatChannel("Other", "other", "", false, alice);
  auto bot = CreateChatBot(cfg, "Uploader", "", "s", alice);
  ASSERT_TRUE(conv && other && bot);
  ASSERT_TRUE(InviteToChatConversation(*conv, bot->Email, "bot", "member"));
  auto botKey = apikeys::CreateAPIKey(bot->Email, "bot");
  // Alice created the channel and her key is valid, but it belongs to a person, so the bot
  // endpoint still refuses it.
  auto humanKey = apikeys::CreateAPIKey(alice, "mine");
  ASSERT_TRUE(botKey && humanKey);

  struct Case {
    std::string key, conv, name;
    int status;
    std::string error;
  };
  const std::string c = std::to_string(*conv);
  // Each row is wrong in one respect and right in the others, so its error can be traced to a
  // single check. The last row passes the bot and membership checks and fails on the file type
  // alone.
  const std::vector<Case> cases = {
      {humanKey->Key, c, "a.txt", 403, "not a bot identity"},
      {botKey->Key, "x", "a.txt", 400, "conversation_id required"},
      {botKey->Key, "", "a.txt", 400, "conversation_id required"},
      {botKey->Key, "-1", "a.txt", 400, "conversation_id required"},
      {botKey->Key, std::to_string(*other), "a.txt", 403, "bot not invited to this conversation"},
      {botKey->Key, c, "run.exe", 415, R"(\".exe\" is not an allowed file type for chat attachments)"},
  };
  for (const auto& t : cases) {
    // The conversation id travels as a plain form field ahead of the file, and the key in its
    // header takes the place of the session cookie.
    auto r = post_form({{"conversation_id", std::nullopt, t.conv}, {"file", t.name, "x"}}, {{"X-API-Key", t.key}},
                       "/api/chat/bot/upload");
    EXPECT_EQ(r.status, t.status) << t.error;
    EXPECT_EQ(r.body, "{\"error\":\"" + t.error + "\"}\n");
  }
  // Width and height differ, so swapping them would show.
  auto r = post_form({{"conversation_id", std::nullopt, c}, {"file", "pic.png", testing::png(7, 9)}},
                     {{"X-API-Key", botKey->Key}}, "/api/chat/bot/upload");
  ASSERT_EQ(r.status, 200) << r.body;
  auto v = *json::parse_first(r.body);
  const int64_t id = v["id"].get<int64_t>();
  // The whole reply is compared, including its key order. For id 12 the url ends in /12 and the
  // ref is [attachment:12].
  EXPECT_EQ(v.dump(), json::dump(json::Value{{"id", id},
                                             {"filename", "pic.png"},
                                             {"content_type", "image/png"},
                                             {"size", testing::png(7, 9).size()},
                                             {"width", 7},
                                             {"height", 9},
                                             {"url", fmt::format("/api/chat/attachments/{}", id)},
                                             {"ref", fmt::format("[attachment:{}]", id)}}));
  auto row = GetChatAttachment(id);
  ASSERT_TRUE(row && row->has_value());
  // The upload is recorded under the bot's own address, not under that of the person who made the
  // bot.
  EXPECT_EQ((*row)->UploadedBy, bot->Email);
}

TEST_P(ChatHTTP, ServingNeedsABoundUploadAndMembership) {
  auto conv = CreateChatChannel("Private", "private", "", true, alice);
  ASSERT_TRUE(conv);
  const std::string png = testing::png(3, 3);
  const int64_t img = uploaded(ta, "pic.png", png);
  // The default list has no svg, so this has to come before the upload of draw.svg; the png above
  // passes without it.
  ASSERT_TRUE(accounts::UpdateUserSettingsChatUploadTypes(alice, "*"));
  const int64_t realSvg = uploaded(ta, "draw.svg", "<svg onload=alert(1)/>");
  const int64_t odd = uploaded(ta, "odd.txt", "odd");
  ASSERT_TRUE(img && realSvg && odd);
  // A stored name with a quote, a backslash and a line feed.
  ASSERT_TRUE(db::current()->exec("UPDATE chat_attachments SET filename = ? WHERE id = ?", {"a\"b\\c\nd.txt", odd}));
  const std::string url = fmt::format("/api/chat/attachments/{}", img);

  // Until a message claims it, an upload belongs to no conversation whose members could be
  // checked, so even its uploader is refused.
  auto unbound = as(ta, "GET", url);
  EXPECT_EQ(unbound.status, 403);
  EXPECT_EQ(unbound.body, "{\"error\":\"attachment not bound to a message\"}\n");

  const int64_t m = message(*conv, alice, 0, "files");
  // Claiming ties the three uploads to the message, and from here on access follows membership in
  // its conversation.
  ASSERT_TRUE(claimAttachments(m, *conv, {img, realSvg, odd}, alice));

  auto inl = as(ta, "GET", url);
  ASSERT_EQ(inl.status, 200) << inl.body;
  EXPECT_EQ(inl.body, png);
  EXPECT_EQ(inl.header("Content-Type"), "image/png");
  EXPECT_EQ(inl.header("Content-Disposition"), "inline; filename=\"pic.png\"");
  EXPECT_EQ(inl.header("Cache-Control"), "private, max-age=31536000, immutable");
  EXPECT_EQ(inl.header("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(inl.header("Content-Length"), std::to_string(png.size()));
  // Only the value 1 forces a download; "true" leaves the image inline.
  EXPECT_EQ(as(ta, "GET", url + "?download=1").header("Content-Disposition"), "attachment; filename=\"pic.png\"");
  EXPECT_EQ(as(ta, "GET", url + "?download=true").header("Content-Disposition"), "inline; filename=\"pic.png\"");

  // An SVG can carry script, so it is served as plain text and as a download instead of being
  // shown like the png.
  auto s = as(ta, "GET", fmt::format("/api/chat/attachments/{}", realSvg));
  EXPECT_EQ(s.header("Content-Type"), "text/plain");
  EXPECT_EQ(s.header("Content-Disposition"), "attachment; filename=\"draw.svg\"");

  auto o = as(ta, "GET", fmt::format("/api/chat/attachments/{}", odd));
  ASSERT_EQ(o.status, 200);
  // In this raw string the quote and the backslash are escaped, and the line feed has become a
  // backslash and an "n". A real line feed would end the header line in the middle of the name.
  EXPECT_EQ(o.header("Content-Disposition"), R"(attachment; filename="a\"b\\c\nd.txt")");
  EXPECT_EQ(o.body, "odd");

  auto other = as(tb, "GET", url);
  EXPECT_EQ(other.status, 403);
  EXPECT_EQ(other.body, "{\"error\":\"not a participant\"}\n");
  // The role "view" is enough to fetch a file.
  ASSERT_TRUE(InviteToChatConversation(*conv, bob, "", "view"));
  EXPECT_EQ(as(tb, "GET", url).body, png);

  // An id that is empty, zero, negative, not a number or followed by another path segment is
  // malformed and gets 400, while a well-formed unknown id is reported as not found.
  for (const char* bad : {"/api/chat/attachments/", "/api/chat/attachments/0", "/api/chat/attachments/x",
                          "/api/chat/attachments/-3", "/api/chat/attachments/4/5"}) {
    auto r = as(ta, "GET", bad);
    EXPECT_EQ(r.status, 400) << bad;
    EXPECT_EQ(r.body, "{\"error\":\"bad id\"}\n");
  }
  EXPECT_EQ(as(ta, "GET", "/api/chat/attachments/999999").body, "{\"error\":\"not found\"}\n");

  // The attachment row outlives its message and still points to it, which gives an answer of its
  // own.
  ASSERT_TRUE(db::current()->exec("DELETE FROM chat_messages WHERE id = ?", {m}));
  EXPECT_EQ(as(ta, "GET", url).body, "{\"error\":\"message gone\"}\n");
  const int64_t m2 = message(*conv, alice);
  // The row is pointed at a new message by SQL, so the next request passes the message and
  // membership checks and gets as far as reading the file.
  ASSERT_TRUE(db::current()->exec("UPDATE chat_attachments SET message_id = ? WHERE id = ?", {m2, img}));
  auto row = GetChatAttachment(img);
  ASSERT_TRUE(row && row->has_value());
  // With the row intact and only the file gone, the answer is 500 and not 404.
  std::filesystem::remove((*row)->StoragePath);
  auto lost = as(ta, "GET", url);
  EXPECT_EQ(lost.status, 500);
  EXPECT_EQ(lost.body, "{\"error\":\"read failed\"}\n");
}

// Runs the ChatHTTP tests once for each engine; without it none of them would run. The ChatFrame
// tests are plain TESTs and do not need it.
MQ_DB_ENGINES(ChatHTTP);

}  // namespace
}  // namespace mq::chat
