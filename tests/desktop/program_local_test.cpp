// The desktop program on this computer alone, as the user starts it through
// the "MailQuill" link, with temporary user folders and the test Dovecot as
// its mail server: the standalone desktop (the whole server in the process)
// raising notifications on the fake notification server of
// fake_notifications.h and the urgency hint, and local mode (a suite window
// on the shared local core). Set MQ_PROGRAM_SNAPSHOTS to a folder to keep a
// picture of each window shown.
#include <signal.h>
#include <sys/stat.h>

#include <cstdlib>
#include <regex>

#include <fmt/format.h>

#include "desktop/program_fixture.h"
#include "desktop/server_calls.h"
#include "desktop/x_focus.h"
#include "suite/fake_notifications.h"
#include "support/services.h"

namespace mq::desktop {
namespace {

namespace fs = std::filesystem;
using namespace testing;  // NOLINT
using suite::testing::FakeNotificationServer;
using webview::testing::Scratch;
using webview::testing::WaitUntil;
using webview::testing::Xprop;

// The mail server settings of the data folder: the test Dovecot (it also
// stands in for the outgoing server, which these tests never use).
void WriteMailServerSettings(const UserFolders& user, const test::ImapService& imap) {
  fs::create_directories(user.data());
  std::ofstream(user.data() / "mailserver.json")
      << fmt::format(R"({{"imapHost":"{}","imapPort":{},"imapTls":false,"smtpHost":"{}","smtpPort":{},"smtpTls":false}})",
                     imap.host, imap.port, imap.host, imap.port);
}

// The signing secret of the data folder: 64 lower-case hex digits, readable
// by the owner alone.
void ExpectSecretFile(const fs::path& data) {
  const std::string secret = ReadAll(data / "secret.key");
  EXPECT_TRUE(std::regex_match(secret, std::regex("[0-9a-f]{64}"))) << secret;
  struct stat st {};
  ASSERT_EQ(::stat((data / "secret.key").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);
}

// The control socket's entry of window `name` ("windows" op); an empty
// object when absent.
json::Value WindowEntry(Program& p, const std::string& name) {
  auto list = p.Request({{"op", "windows"}});
  if (list) {
    for (const auto& item : (*list)["windows"]) {
      if (item.value("name", "") == name) return item;
    }
  }
  return json::Value::object();
}

// The value of a script run in a window of the program; null when it fails
// (the page is between two documents, say).
json::Value Eval(Program& p, const std::string& window, const std::string& js) {
  auto r = p.Request({{"op", "eval"}, {"window", window}, {"js", js}});
  return r && r->contains("value") ? (*r)["value"] : json::Value();
}

bool ShowsSignInPage(Program& p) {
  return Eval(p, "main",
              "return document.readyState === 'complete' && !!document.querySelector('#login-form input[type=password]');") ==
         true;
}

// Sets an environment variable for the programs this test starts, and puts
// back what was there.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (old_) ::setenv(name_, old_->c_str(), 1);
    else ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// The local core a test's window started, ended at the end of the test (it
// would otherwise wait a minute for requests).
class CoreGuard {
 public:
  explicit CoreGuard(fs::path suite) : suite_(std::move(suite)) {}
  ~CoreGuard() {
    if (pid_ > 0) ::kill(pid_, SIGTERM);
  }
  // The discovery record (an empty object when there is none); also
  // remembers the core's process.
  json::Value Info() {
    auto v = json::parse_first(ReadAll(suite_ / "core.json"));
    if (!v || !v->is_object()) return json::Value::object();
    pid_ = static_cast<pid_t>(v->value("pid", int64_t{0}));
    return *v;
  }

 private:
  fs::path suite_;
  pid_t pid_ = 0;
};

// The standalone desktop: with local data and no suite file the mail app
// serves the whole server in its own process. Its main window shows the
// sign-in page; a chat message from bob to alice, both signed in over HTTP,
// raises one notification and makes the main window urgent while it is not
// active; activating it clears the hint. The signing secret is the data
// folder's own, although one was set from outside.
TEST(DesktopProgramLocal, StandaloneNotifiesAndFlashesForAChatMessage) {
  auto imap = test::imap();
  ASSERT_TRUE(imap) << "test services not running";
  const char* session = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  ASSERT_NE(session, nullptr) << "no session bus";
  FakeNotificationServer notifications(session, {});
  Scratch scratch;
  UserFolders user(scratch.path());
  WriteMailServerSettings(user, *imap);
  ScopedEnv outside("JWT_SECRET", "a secret from outside that must not be used at all");

  Program p(user, "MailQuill", {});
  auto w = p.WaitWindow("main");
  ASSERT_TRUE(w) << p.Stderr();
  EXPECT_EQ(w->value("title", ""), "MailQuill");
  EXPECT_TRUE(WaitUntil([&] { return ShowsSignInPage(p); })) << json::dump(Eval(p, "main", "return location.href;"));
  EXPECT_EQ(Eval(p, "main", "return [window.innerWidth, window.innerHeight];"), json::Value::parse("[1280,800]"));
  p.Snapshot("main", "standalone-signin.png");
  ExpectSecretFile(user.data());
  EXPECT_FALSE(fs::exists(user.suite() / "core.json")) << "no core started";

  const std::string log = ReadAll(user.data() / "mail.log");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(log, m, std::regex(R"(\[desktop\] MailQuill serving on http://127\.0\.0\.1:([0-9]+))")))
      << log;
  const auto port = static_cast<uint16_t>(std::stoi(m[1].str()));
  const std::string alice = SignIn(port, imap->user1, imap->password1);
  const std::string bob = SignIn(port, imap->user2, imap->password2);
  ASSERT_FALSE(alice.empty());
  ASSERT_FALSE(bob.empty());
  json::Value target = json::Value::object();
  target["target"] = imap->user1;
  const json::Value dm = PostJSON(port, bob, "/api/chat/dm/request", target);
  ASSERT_TRUE(dm.contains("conversation_id")) << dm;

  // The page counts the chat events it is given.
  ASSERT_EQ(Eval(p, "main", "window.got = 0; __zq.on('zq:sse:chat_message', () => { got++; }); return true;"), true);
  const unsigned long xid = w->value("xid", uint64_t{0});
  ASSERT_NE(xid, 0u);
  auto urgent = [&] { return Xprop(xid, "WM_HINTS").find("urgency hint bit is set") != std::string::npos; };
  EXPECT_FALSE(urgent());
  // No window of the program is active.
  ASSERT_EQ(SetInputFocus(0), "");
  ASSERT_TRUE(WaitUntil([&] { return WindowEntry(p, "main").value("focused", true) == false; }));

  json::Value message = json::Value::object();
  message["conversation_id"] = dm["conversation_id"];
  message["body_md"] = "lunch at noon?";
  PostJSON(port, bob, "/api/chat/messages/send", message);
  // One copy for each member reaches the page; alice's notifies, bob's own
  // does not.
  EXPECT_TRUE(WaitUntil([&] { return Eval(p, "main", "return got;") == 2; }));
  ASSERT_TRUE(WaitUntil([&] { return !notifications.calls().empty(); }));
  EXPECT_TRUE(WaitUntil(urgent)) << Xprop(xid, "WM_HINTS");
  const auto calls = notifications.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].app_name, "MailQuill");
  EXPECT_FALSE(calls[0].summary.empty());
  EXPECT_EQ(calls[0].body, "lunch at noon?");
  EXPECT_EQ(calls[0].hints.at("desktop-entry"), "com.orvane.mailquill.mail");

  // Activated from outside (as a window manager does on a click), the
  // window drops the hint by itself.
  ASSERT_EQ(SetInputFocus(xid), "");
  EXPECT_TRUE(WaitUntil([&] { return WindowEntry(p, "main").value("focused", false) == true; }));
  EXPECT_TRUE(WaitUntil([&] { return !urgent(); })) << Xprop(xid, "WM_HINTS");
  EXPECT_EQ(notifications.calls().size(), 1u);

  ASSERT_TRUE(p.Request({{"op", "quit"}}));
  EXPECT_EQ(p.WaitExit(std::chrono::seconds(90)), 0) << p.Stderr();
}

// Local mode: a "local" suite file and the mail app. The app starts the
// local core, whose discovery file names it; the window shows the core's
// pages through the suite proxy (which hands the core its token), and the
// sign-in against Dovecot works through the window. Started again, the app
// hands over to the running one, whose single window is focused.
TEST(DesktopProgramLocal, LocalModeSignsInThroughTheCoreAndASecondStartFocuses) {
  auto imap = test::imap();
  ASSERT_TRUE(imap) << "test services not running";
  Scratch scratch;
  UserFolders user(scratch.path());
  WriteMailServerSettings(user, *imap);
  user.WriteSuiteFile(R"({"connection":{"mode":"local","instance_url":""}})");
  CoreGuard core(user.suite());
  const fs::path link = fs::path(MQ_DESKTOP_BIN).parent_path() / "MailQuill";

  Program mail(user, link, {}, "mail");
  auto w = mail.WaitWindow("main");
  ASSERT_TRUE(w) << mail.Stderr();
  const json::Value info = core.Info();
  ASSERT_TRUE(info.contains("port")) << ReadAll(user.suite() / "core.json");
  EXPECT_EQ(w->value("title", ""), "MailQuill");
  const auto port = static_cast<uint16_t>(info.value("port", int64_t{0}));
  const std::string token = info.value("token", "");
  const std::string log = ReadAll(user.data() / "mail.log");
  EXPECT_NE(log.find("[suite] MailQuill (local mode → core http://127.0.0.1:" + std::to_string(port) + ") starting"),
            std::string::npos)
      << log;

  // The core admits its token and nothing else.
  auto health = [&](const std::vector<std::pair<std::string, std::string>>& headers) {
    auto r = Exchange(port, "GET", "/core/health", headers, "");
    return r ? r->status : 0;
  };
  EXPECT_EQ(health({{"X-Core-Token", token}}), 200);
  EXPECT_EQ(health({}), 401);
  EXPECT_EQ(health({{"X-Core-Token", std::string(token.size(), '0')}}), 401);

  // The window's pages come through the suite proxy, not from the core's port.
  ASSERT_TRUE(WaitUntil([&] { return ShowsSignInPage(mail); })) << json::dump(Eval(mail, "main", "return location.href;"));
  const json::Value href_value = Eval(mail, "main", "return location.href;");
  const std::string href = href_value.is_string() ? href_value.get<std::string>() : "";
  EXPECT_FALSE(href.empty());
  EXPECT_EQ(href.find(":" + std::to_string(port)), std::string::npos) << href;
  mail.Snapshot("main", "local-signin.png");

  const json::Value email(imap->user1), password(imap->password1);
  ASSERT_EQ(Eval(mail, "main",
                 "document.getElementById('email').value = " + json::dump(email) +
                     "; document.getElementById('password').value = " + json::dump(password) +
                     "; document.getElementById('login-form').requestSubmit(); return true;"),
            true);
  std::string where;
  EXPECT_TRUE(WaitUntil([&] {
    const json::Value v = Eval(mail, "main", "return document.readyState === 'complete' ? location.pathname : '';");
    where = v.is_string() ? v.get<std::string>() : "";
    return where.starts_with("/mailbox");
  }, std::chrono::seconds(120)))
      << where << "\n" << ReadAll(user.data() / "mail.log");
  mail.Snapshot("main", "local-mailbox.png");
  ExpectSecretFile(user.data());

  // Another window has the focus when the app is started again.
  ASSERT_EQ(SetInputFocus(0), "");
  ASSERT_TRUE(WaitUntil([&] { return WindowEntry(mail, "main").value("focused", true) == false; }));
  Program again(user, link, {}, "again");
  EXPECT_EQ(again.WaitExit(std::chrono::seconds(90)), 0) << again.Stderr();
  std::optional<json::Value> list;
  EXPECT_TRUE(WaitUntil([&] {
    list = mail.Request({{"op", "windows"}});
    return list && (*list)["windows"].size() == 1 && (*list)["windows"][0].value("focused", false);
  })) << (list ? json::dump(*list) : "no answer");
  EXPECT_EQ(core.Info().value("pid", int64_t{0}), info.value("pid", int64_t{0})) << "the running core was used";
  mail.Snapshot("main", "local-focused.png");

  ASSERT_TRUE(mail.Request({{"op", "quit"}}));
  EXPECT_EQ(mail.WaitExit(std::chrono::seconds(90)), 0) << mail.Stderr();
}

}  // namespace
}  // namespace mq::desktop
