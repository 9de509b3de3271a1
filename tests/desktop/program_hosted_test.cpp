// The desktop program in hosted mode: the real executable under its app
// names against a real mailquill-server on loopback (SQLite, signed in
// against the test Dovecot), each run with temporary user folders and driven
// through the desktop layer's control socket. Set MQ_PROGRAM_SNAPSHOTS to a
// folder to keep a picture of each window shown.
//
// The notification daemon is the fake of fake_notifications.h on the test's
// session bus (no real one can run here); everything else is real.
#include <sys/stat.h>

#include "desktop/program_fixture.h"
#include "http/client.h"
#include "integration/image.h"
#include "integration/launcher_listener.h"
#include "integration/linux_badge.h"
#include "suite/fake_notifications.h"
#include "suite/identity.h"
#include "support/server_process.h"
#include "support/services.h"

namespace mq::desktop {
namespace {

namespace fs = std::filesystem;
using testing::Program;
using testing::ReadAll;
using testing::UserFolders;
using webview::testing::Scratch;
using webview::testing::WaitUntil;
using webview::testing::Xprop;

// A mailquill-server of the test's own on a free loopback port, with its
// database in a temporary folder and the test Dovecot as its mail server.
class HostedServer {
 public:
  explicit HostedServer(const mq::test::ImapService& imap) {
    const std::string d = dir_.path().string();
    std::vector<std::string> env = {
        "DB_NAME=sqlite", "SQLITE_PATH=" + d + "/mailquill.db", "ATTACHMENT_DIR=" + d + "/attachments",
        "SETUP_PATH=" + d + "/setup.json", "DBCONFIG_PATH=" + d + "/dbconfig.json",
        "JWT_SECRET=0123456789abcdef0123456789abcdef-hosted", "IMAP_HOST=" + imap.host,
        "IMAP_PORT=" + std::to_string(imap.port), "IMAP_TLS=false", "TZ=UTC"};
    process_ = std::make_unique<mq::test::ServerProcess>(MQ_SERVER_BIN, d, env,
                                                          std::vector<std::string>{"--port", "0"});
    port_ = process_->wait_listening();
  }
  ~HostedServer() {
    if (process_) process_->stop(SIGTERM);
  }

  uint16_t port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // One request as a page of the instance would send it (same-origin fetch
  // metadata), on a fresh connection with a limit fit for a loaded machine.
  std::optional<mq::test::RawResponse> Call(const std::string& method, const std::string& target,
                                            const std::string& cookie = "", const std::string& body = "") const {
    mq::test::Conn c(port_, 60000);
    if (!c.ok()) return std::nullopt;
    std::string req = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) +
                      "\r\nSec-Fetch-Site: same-origin\r\nConnection: close\r\n";
    if (!cookie.empty()) req += "Cookie: authToken=" + cookie + "\r\n";
    if (method == "POST") {
      req += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
    }
    req += "\r\n" + body;
    if (!c.send(req)) return std::nullopt;
    return c.read();
  }
  json::Value PostJSON(const std::string& token, const std::string& path, const json::Value& body) const {
    auto r = Call("POST", path, token, json::dump(body));
    EXPECT_TRUE(r && r->status == 200) << path << ": " << (r ? r->status : 0) << " " << (r ? r->body : "");
    return r && r->status == 200 ? json::Value::parse(r->body, nullptr, false) : json::Value();
  }
  // The session token of a sign-in; "" (with a failure) when it failed.
  std::string SignIn(const std::string& email, const std::string& password) const {
    json::Value creds = json::Value::object();
    creds["email"] = email;
    creds["password"] = password;
    auto r = Call("POST", "/api/auth/login", "", json::dump(creds));
    if (!r || r->status != 200) {
      ADD_FAILURE() << "sign-in of " << email << ": " << (r ? r->status : 0) << " " << (r ? r->body : "");
      return "";
    }
    std::string cookie = r->header("Set-Cookie");
    if (!cookie.starts_with("authToken=")) return "";
    return cookie.substr(10, cookie.find(';') - 10);
  }
  // The named count of "/api/counts"; -1 when it cannot be read.
  int64_t Count(const std::string& token, const std::string& key) const {
    auto r = Call("GET", "/api/counts", token);
    if (!r || r->status != 200) return -1;
    auto v = json::Value::parse(r->body, nullptr, false);
    return v.is_object() ? v.value(key, int64_t{-1}) : -1;
  }

 private:
  mq::test::TempDir dir_;
  std::unique_ptr<mq::test::ServerProcess> process_;
  uint16_t port_ = 0;
};

std::string Mail(const std::string& from, const std::string& to, const std::string& subject, const std::string& id) {
  return "From: " + from + "\r\nTo: " + to + "\r\nSubject: " + subject + "\r\nMessage-ID: <" + id +
         "@example.net>\r\nDate: Fri, 18 Dec 2026 09:00:00 +0000\r\nMIME-Version: 1.0\r\n"
         "Content-Type: text/plain; charset=utf-8\r\n\r\nHello.\r\n";
}

// The value of a page expression in the window (JSON null when it fails).
json::Value Eval(Program& p, const std::string& window, const std::string& js) {
  auto r = p.Request({{"op", "eval"}, {"window", window}, {"js", js}});
  return r && r->contains("value") ? (*r)["value"] : json::Value();
}
std::string EvalText(Program& p, const std::string& window, const std::string& js) {
  auto v = Eval(p, window, js);
  return v.is_string() ? v.get<std::string>() : json::dump(v);
}

// The window's icon list as xprop prints it, as numbers.
std::string IconProperty(unsigned long xid) {
  std::string out = webview::testing::Capture("xprop -id " + std::to_string(xid) +
                                              " -notype -f _NET_WM_ICON 32c ' = $0+' _NET_WM_ICON 2>&1");
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// The icon property the window carries once the badge of `count` is drawn:
// each icon as width, height, then its pixels as ARGB numbers.
std::string ExpectedIconProperty(suite::App app, int count) {
  integration::LinuxBadge badge(nullptr, suite::IdentityOf(app));
  auto pngs = badge.IconsFor(count);
  if (!pngs) return "no icons: " + pngs.error().message();
  std::string out = "_NET_WM_ICON = ";
  bool first = true;
  auto add = [&](uint32_t v) {
    if (!first) out += ", ";
    first = false;
    out += std::to_string(v);
  };
  for (const auto& png : *pngs) {
    auto img = integration::DecodePNG(png);
    if (!img) return "undecodable icon";
    add(static_cast<uint32_t>(img->width));
    add(static_cast<uint32_t>(img->height));
    for (size_t i = 0; i < img->pix.size(); i += 4) {
      add(uint32_t{img->pix[i + 3]} << 24 | uint32_t{img->pix[i]} << 16 | uint32_t{img->pix[i + 1]} << 8 |
          img->pix[i + 2]);
    }
  }
  return out;
}

// Where two long texts first differ, with a little of each from there.
std::string Difference(const std::string& got, const std::string& want) {
  size_t at = 0;
  while (at < got.size() && at < want.size() && got[at] == want[at]) ++at;
  if (at == got.size() && at == want.size()) return "equal";
  const size_t from = at > 40 ? at - 40 : 0;
  return "at " + std::to_string(at) + ": got \"" + got.substr(from, 120) + "\", want \"" + want.substr(from, 120) +
         "\"";
}

// Waits until the window's page is a loaded page at a path beginning with
// `prefix` (the start of an app passes through a redirect page first).
bool WaitPage(Program& p, const std::string& window, const std::string& prefix) {
  return WaitUntil([&] {
    return Eval(p, window,
                "return document.readyState === 'complete' && decodeURIComponent(location.pathname).startsWith(" +
                    json::dump(json::Value(prefix)) + ");") == true;
  });
}

unsigned long XidOf(const json::Value& window) { return window.value("xid", 0ul); }

bool Urgent(unsigned long xid) { return Xprop(xid, "WM_HINTS").find("urgency hint bit is set") != std::string::npos; }

bool LogHas(const fs::path& log, const std::string& text) { return ReadAll(log).find(text) != std::string::npos; }

std::string SessionFile(const UserFolders& user) { return ReadAll(user.suite() / "session.json"); }

// Signing in through the window of a hosted mail app (started with
// --suite-hosted over a "local" suite file: hosted wins, no core) writes the
// suite session for that instance and shows the mailbox; the calendar app
// with that session opens at its start page; signing out through the window
// removes the session.
TEST(DesktopProgramHosted, SignInThroughTheWindowThenTheCalendarStartsSignedIn) {
  auto imap = mq::test::imap();
  ASSERT_TRUE(imap);
  auto account = mq::test::fresh_mail_account("MQ_TEST_IMAP_DESKHOST_USER", "MQ_TEST_IMAP_DESKHOST_PASS");
  ASSERT_TRUE(account);
  HostedServer server(*imap);
  ASSERT_NE(server.port(), 0);
  Scratch scratch;
  UserFolders user(scratch.path());
  user.WriteSuiteFile(R"({"connection":{"mode":"local","instance_url":""}})");

  {
    Program mail(user, "MailQuill", {"--suite-hosted", server.url()});
    auto w = mail.WaitWindow("main");
    ASSERT_TRUE(w) << mail.Stderr();
    EXPECT_EQ(w->value("title", ""), "MailQuill");
    const std::string log_path = (user.data() / "mail.log").string();
    EXPECT_NE(ReadAll(log_path).find("[suite] MailQuill (hosted mode → " + server.url() + ") starting"),
              std::string::npos)
        << ReadAll(log_path);
    EXPECT_FALSE(fs::exists(user.suite() / "core.json")) << "no core for a hosted start";

    // Signed out, "/" shows the instance's sign-in page, adapted by the proxy
    // (its bridge script is there).
    ASSERT_TRUE(WaitUntil([&] {
      return Eval(mail, "main",
                  "return document.readyState === 'complete' && !!document.getElementById('login-form') && "
                  "typeof window.zqSuiteLaunch === 'function';") == true;
    })) << json::dump(Eval(mail, "main", "return location.href + ' ' + document.title;"));
    EXPECT_EQ(Eval(mail, "main", "return location.pathname;"), "/");
    mail.Snapshot("main", "hosted-signin.png");
    EXPECT_FALSE(fs::exists(user.suite() / "session.json"));

    // The form, filled and sent as the user would.
    json::Value fill = json::Value::array({account->user, account->password});
    ASSERT_EQ(Eval(mail, "main",
                   "const [e, p] = " + json::dump(fill) +
                       "; document.getElementById('email').value = e; document.getElementById('password').value = p;"
                       " document.getElementById('login-submit').click(); return true;"),
              true);
    ASSERT_TRUE(WaitUntil([&] { return !SessionFile(user).empty(); })) << ReadAll(log_path);
    auto session = json::Value::parse(SessionFile(user), nullptr, false);
    ASSERT_TRUE(session.is_object()) << SessionFile(user);
    EXPECT_FALSE(session.value("token", "").empty()) << SessionFile(user);
    EXPECT_EQ(session.value("email", ""), account->user);
    EXPECT_EQ(session.value("instance_url", ""), server.url());
    struct stat st {};
    ASSERT_EQ(::stat((user.suite() / "session.json").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_TRUE(WaitUntil([&] {
      return ReadAll(log_path).find("[suite] central session saved for " + account->user) != std::string::npos;
    })) << ReadAll(log_path);
    // The held token is the instance's: it opens the counts.
    EXPECT_GE(server.Count(session.value("token", ""), "mail_unread"), 0);

    // The page goes on to the mailbox of the signed-in user.
    const std::string inbox = "/mailbox/" + account->user + "/inbox";
    std::string where;
    EXPECT_TRUE(WaitUntil([&] {
      where = EvalText(mail, "main", "return decodeURIComponent(location.pathname);");
      return where == inbox &&
             Eval(mail, "main",
                  "return document.readyState === 'complete' && !document.getElementById('login-form');") == true;
    })) << where;
    mail.Snapshot("main", "hosted-mailbox.png");
    ASSERT_TRUE(mail.Request({{"op", "quit"}}));
    EXPECT_EQ(mail.WaitExit(std::chrono::seconds(90)), 0) << mail.Stderr();
  }

  // The calendar app, hosted through the suite file, with that session: "/"
  // leads to its start page, signed in.
  user.WriteSuiteFile(R"({"connection":{"mode":"hosted","instance_url":")" + server.url() + R"("}})");
  Program calendar(user, "CalendarQuill", {});
  auto w = calendar.WaitWindow("main");
  ASSERT_TRUE(w) << calendar.Stderr();
  EXPECT_EQ(w->value("title", ""), "CalendarQuill");
  std::string where;
  ASSERT_TRUE(WaitUntil([&] {
    where = EvalText(calendar, "main", "return location.pathname;");
    return where == "/calendar" && Eval(calendar, "main", "return document.readyState;") == "complete";
  })) << where;
  EXPECT_EQ(Eval(calendar, "main", "return !!document.getElementById('login-form');"), false);
  calendar.Snapshot("main", "hosted-calendar.png");
  EXPECT_FALSE(fs::exists(user.suite() / "core.json"));

  // Signing out from the page's menu: the session file goes, the page is
  // back at the sign-in form.
  ASSERT_EQ(Eval(calendar, "main", "handleLogout(); return true;"), true);
  EXPECT_TRUE(WaitUntil([&] { return !fs::exists(user.suite() / "session.json"); }));
  EXPECT_TRUE(WaitUntil([&] {
    return Eval(calendar, "main",
                "return document.readyState === 'complete' && !!document.getElementById('login-form');") == true;
  }));
  calendar.Snapshot("main", "hosted-signed-out.png");
  ASSERT_TRUE(calendar.Request({{"op", "quit"}}));
  EXPECT_EQ(calendar.WaitExit(std::chrono::seconds(90)), 0) << calendar.Stderr();
}

// The badge engine in the real program, hosted through the suite file with a
// session the test wrote: the unread count on the window icon and at the
// launcher, a new-mail notification (the page receives the same event from
// the event client), and in the chat app the urgency hint for a message from
// someone else while the window is not active.
TEST(DesktopProgramHosted, UnreadBadgeNotificationAndChatFlash) {
  auto imap = mq::test::imap();
  ASSERT_TRUE(imap);
  auto alice = mq::test::fresh_mail_account("MQ_TEST_IMAP_DESKHOST_USER", "MQ_TEST_IMAP_DESKHOST_PASS");
  auto bob = mq::test::fresh_mail_account("MQ_TEST_IMAP_DESKPEER_USER", "MQ_TEST_IMAP_DESKPEER_PASS");
  ASSERT_TRUE(alice && bob);
  for (int i = 1; i <= 3; ++i) {
    ASSERT_EQ(mq::test::deliver_lmtp(imap->lmtp_port, alice->user,
                                     Mail("Old Friend <old@example.net>", alice->user, "Earlier " + std::to_string(i),
                                          "earlier-" + std::to_string(i))),
              "");
  }
  const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  ASSERT_NE(bus, nullptr) << "no session bus";
  suite::testing::FakeNotificationServer notifications(bus, {});
  integration::testing::LauncherListener launcher;
  ASSERT_TRUE(launcher.connected());

  HostedServer server(*imap);
  ASSERT_NE(server.port(), 0);
  const std::string token = server.SignIn(alice->user, alice->password);
  ASSERT_FALSE(token.empty());
  auto started = server.Call("POST", "/api/sync/start", token, "{}");
  ASSERT_TRUE(started && started->status == 200) << (started ? started->body : "no answer");
  ASSERT_TRUE(WaitUntil([&] { return server.Count(token, "mail_unread") == 3; })) << server.Count(token, "mail_unread");

  Scratch scratch;
  UserFolders user(scratch.path());
  user.WriteSuiteFile(R"({"connection":{"mode":"hosted","instance_url":")" + server.url() + R"("}})");
  json::Value session = json::Value::object();
  session["token"] = token;
  session["email"] = alice->user;
  session["instance_url"] = server.url();
  std::ofstream(user.suite() / "session.json") << json::dump(session);

  auto launcher_counts = [&](const std::string& uri) {
    std::vector<int64_t> counts;
    for (const auto& [u, count, visible] : launcher.seen()) {
      if (u == uri) counts.push_back(visible ? count : 0);
    }
    return counts;
  };
  auto last_is = [](const std::vector<int64_t>& v, int64_t n) { return !v.empty() && v.back() == n; };

  {
    Program mail(user, "MailQuill", {});
    auto w = mail.WaitWindow("main");
    ASSERT_TRUE(w) << mail.Stderr();
    const unsigned long xid = XidOf(*w);
    ASSERT_NE(xid, 0ul);
    const fs::path log = user.data() / "mail.log";
    const std::string uri = "application://Orvane.MailQuillSuite.MailQuill.desktop";
    ASSERT_TRUE(WaitPage(mail, "main", "/mailbox/" + alice->user + "/inbox"))
        << EvalText(mail, "main", "return location.href;");

    // 3 unread: on the window's icons and at the launcher.
    EXPECT_TRUE(WaitUntil([&] { return last_is(launcher_counts(uri), 3); })) << ReadAll(log);
    const std::string three = ExpectedIconProperty(suite::App::Mail, 3);
    std::string icon;
    EXPECT_TRUE(WaitUntil([&] { return (icon = IconProperty(xid)) == three; })) << Difference(icon, three);
    EXPECT_NE(ReadAll(log).find("[badges:mail] count=3"), std::string::npos) << ReadAll(log);

    // The page hears the events the program's event client receives (with
    // the proxy's session): set up its listener, wait for the stream.
    ASSERT_EQ(Eval(mail, "main",
                   "window.gotMail = []; __zq.on('zq:sse:new_message', (e) => gotMail.push(e.data[0])); return true;"),
              true);
    ASSERT_TRUE(WaitUntil([&] { return LogHas(log, "[suite-sse] connected to " + server.url()); })) << ReadAll(log);

    ASSERT_EQ(mq::test::deliver_lmtp(imap->lmtp_port, alice->user,
                                     Mail("Sam Sender <sam@example.net>", alice->user, "Quarterly figures", "sam-1")),
              "");
    ASSERT_TRUE(WaitUntil([&] { return !notifications.calls().empty(); })) << ReadAll(log);
    const auto call = notifications.calls().front();
    EXPECT_EQ(call.summary, "Sam Sender (sam@example.net)");
    EXPECT_EQ(call.body, "Quarterly figures");
    EXPECT_EQ(call.app_name, "MailQuill");
    EXPECT_TRUE(WaitUntil([&] { return last_is(launcher_counts(uri), 4); })) << ReadAll(log);
    const std::string four = ExpectedIconProperty(suite::App::Mail, 4);
    EXPECT_NE(four, three);
    EXPECT_TRUE(WaitUntil([&] { return (icon = IconProperty(xid)) == four; })) << Difference(icon, four);

    json::Value got;
    ASSERT_TRUE(WaitUntil([&] { return (got = Eval(mail, "main", "return gotMail;")).size() >= 1; }));
    ASSERT_TRUE(got[0].is_string()) << json::dump(got);
    auto bridged = json::Value::parse(got[0].get<std::string>(), nullptr, false);
    ASSERT_TRUE(bridged.is_object()) << json::dump(got);
    EXPECT_EQ(bridged.value("email", ""), alice->user);
    EXPECT_EQ(bridged["data"].value("subject", ""), "Quarterly figures") << json::dump(got);
    mail.Snapshot("main", "hosted-mail-badge.png");
    ASSERT_TRUE(mail.Request({{"op", "quit"}}));
    EXPECT_EQ(mail.WaitExit(std::chrono::seconds(90)), 0) << mail.Stderr();
  }

  // Chat: a channel of alice's with bob in it, one unread message from bob.
  const std::string bob_token = server.SignIn(bob->user, bob->password);
  ASSERT_FALSE(bob_token.empty());
  json::Value create = json::Value::object();
  create["name"] = "desk room";
  create["topic"] = "";
  create["is_private"] = false;
  const json::Value channel = server.PostJSON(token, "/api/chat/channels/create", create);
  ASSERT_TRUE(channel.contains("id")) << channel;
  json::Value invite = json::Value::object();
  invite["conversation_id"] = channel["id"];
  invite["emails"] = json::Value::array({bob->user});
  invite["role"] = "member";
  server.PostJSON(token, "/api/chat/channels/invite", invite);
  auto say = [&](const std::string& who, const std::string& text) {
    json::Value m = json::Value::object();
    m["conversation_id"] = channel["id"];
    m["body_md"] = text;
    server.PostJSON(who, "/api/chat/messages/send", m);
  };
  say(bob_token, "morning!");
  ASSERT_TRUE(WaitUntil([&] { return server.Count(token, "chat_unread") == 1; })) << server.Count(token, "chat_unread");

  Program chat(user, "ChatQuill", {});
  auto w = chat.WaitWindow("main");
  ASSERT_TRUE(w) << chat.Stderr();
  const unsigned long xid = XidOf(*w);
  const fs::path log = user.data() / "chat.log";
  const std::string uri = "application://Orvane.MailQuillSuite.ChatQuill.desktop";
  ASSERT_TRUE(WaitPage(chat, "main", "/chat")) << EvalText(chat, "main", "return location.href;");
  ASSERT_TRUE(WaitUntil([&] { return last_is(launcher_counts(uri), 1); })) << ReadAll(log);
  ASSERT_TRUE(WaitUntil([&] { return LogHas(log, "[suite-sse] connected to " + server.url()); })) << ReadAll(log);

  // Another window of the app becomes the active one.
  ASSERT_EQ(Eval(chat, "main",
                 "await __zq.call('WindowService', 'OpenInWindow', ['other', 'Other', '/chat']); return true;"),
            true);
  ASSERT_TRUE(chat.WaitWindow("other"));
  std::optional<json::Value> list;
  ASSERT_TRUE(WaitUntil([&] {
    chat.Request({{"op", "focus"}, {"window", "other"}});
    list = chat.Request({{"op", "windows"}});
    if (!list) return false;
    bool other_active = false, main_active = true;
    for (const auto& item : (*list)["windows"]) {
      if (item.value("name", "") == "other") other_active = item.value("focused", false);
      if (item.value("name", "") == "main") main_active = item.value("focused", false);
    }
    return other_active && !main_active;
  })) << (list ? json::dump(*list) : "no answer");

  // Alice's own message (from another device) leaves the window alone.
  say(token, "on my way");
  ASSERT_TRUE(WaitUntil([&] {
    return ReadAll(log).find("[badges:chat] chat_message: OWN send (from " + alice->user) != std::string::npos;
  })) << ReadAll(log);
  EXPECT_FALSE(Urgent(xid));
  EXPECT_EQ(ReadAll(log).find("FlashWindowEx(true)"), std::string::npos) << ReadAll(log);

  // Bob's message sets the urgency hint of the inactive main window.
  say(bob_token, "lunch?");
  EXPECT_TRUE(WaitUntil([&] { return Urgent(xid); })) << Xprop(xid, "WM_HINTS") << ReadAll(log);
  EXPECT_NE(ReadAll(log).find("[badges:chat] chat_message: unfocused → FLASH"), std::string::npos) << ReadAll(log);
  // The count follows the server's (her own message marked the channel read).
  const int64_t unread = server.Count(token, "chat_unread");
  EXPECT_EQ(unread, 1);
  EXPECT_TRUE(WaitUntil([&] { return last_is(launcher_counts(uri), unread); })) << ReadAll(log);
  chat.Snapshot("main", "hosted-chat-flash.png");

  // Coming back to the main window clears it.
  ASSERT_TRUE(chat.Request({{"op", "focus"}, {"window", "main"}}));
  EXPECT_TRUE(WaitUntil([&] { return !Urgent(xid); })) << Xprop(xid, "WM_HINTS");
  ASSERT_TRUE(chat.Request({{"op", "quit"}}));
  EXPECT_EQ(chat.WaitExit(std::chrono::seconds(90)), 0) << chat.Stderr();
}

}  // namespace
}  // namespace mq::desktop
