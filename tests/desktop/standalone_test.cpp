// The standalone desktop end to end: the whole server in this process behind
// the main window, with temporary user folders, the event bridge raising a
// notification (on the fake server of fake_notifications.h) and the urgency
// hint, and the signing secret in the data folder.
//
// The standalone proxy is not part of this program: a pass-through stand-in
// forwards each page request unchanged (the sign-in page is asked for by its
// own path), so only the mode's own steps are under test here.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <future>
#include <regex>
#include <sstream>

#include "desktop/server_calls.h"
#include "desktop/standalone.h"
#include "sse/relay.h"
#include "suite/fake_notifications.h"
#include "support/services.h"
#include "webview/desktop_fixture.h"

namespace mq::desktop {
namespace {

using suite::testing::FakeNotificationServer;
using testing::PostJSON;
using testing::SignIn;
using webview::testing::Scratch;
using webview::testing::WaitUntil;
using webview::testing::Xprop;

// The program's own pieces (standalone proxy, desktop session, upload
// service, chat file drop); records what the mode hands to them.
class RecordingPieces : public StandalonePieces {
 public:
  webview::PageHandler OpenProxy(const std::filesystem::path& dataDir, const std::string& upstream) override {
    data_dir = dataDir;
    this->upstream = upstream;
    return linked->OpenProxy(dataDir, upstream);
  }
  std::optional<webview::Service> UploadService(webview::App& app, const std::string& base) override {
    upload_base = base;
    auto service = linked->UploadService(app, base);
    has_upload = service.has_value();
    app_.set_value(&app);
    return service;
  }
  void StartChatFileDrop(const std::shared_ptr<webview::Window>& window, const std::string& upstream) override {
    drop_window = window->Name();
    drop_upstream = upstream;
    linked->StartChatFileDrop(window, upstream);
  }

  std::unique_ptr<StandalonePieces> linked = LinkedPieces();
  bool has_upload = false;
  std::promise<webview::App*> app_;
  std::filesystem::path data_dir;
  std::string upstream, upload_base, drop_window, drop_upstream;
};

std::string ReadFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(StandaloneDesktop, ServesTheServerInTheMainWindowAndBridgesItsEvents) {
  auto imap = test::imap();
  ASSERT_TRUE(imap) << "test services not running";
  Scratch scratch;
  // The notification server on the session bus the test runs with (not on
  // a bus of its own: the windows' libraries keep their connections to the
  // session bus until the process ends, and that bus must outlive them).
  const char* session = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  ASSERT_NE(session, nullptr) << "no session bus";
  FakeNotificationServer notifications(session, {});
  for (const char* sub : {"config", "share", "cache"}) std::filesystem::create_directories(scratch.path() / sub);
  // Set before any thread starts: the mode replaces the server's variables.
  ::setenv("XDG_CONFIG_HOME", (scratch.path() / "config").c_str(), 1);
  ::setenv("XDG_DATA_HOME", (scratch.path() / "share").c_str(), 1);
  ::setenv("XDG_CACHE_HOME", (scratch.path() / "cache").c_str(), 1);
  ::setenv("JWT_SECRET", "a secret from outside that must not be used at all", 1);
  ::setenv("DB_NAME", "mysql", 1);
  ::setenv("SQLITE_PATH", (scratch.path() / "elsewhere.db").c_str(), 1);
  std::filesystem::current_path(MQ_SOURCE_DIR);
  // The mail servers of the sign-in: the test Dovecot.
  const auto data = scratch.path() / "config" / "MailQuill";
  std::filesystem::create_directories(data);
  std::ofstream(data / "mailserver.json")
      << fmt::format(R"({{"imapHost":"{}","imapPort":{},"imapTls":false,"smtpHost":"{}","smtpPort":{},"smtpTls":false}})",
                     imap->host, imap->port, imap->host, imap->port);

  auto pieces_ptr = std::make_shared<RecordingPieces>();
  RecordingPieces& pieces = *pieces_ptr;
  ASSERT_TRUE(pieces.linked) << "this build links no standalone pieces";
  auto app_future = pieces.app_.get_future();
  auto done = std::make_shared<std::promise<int>>();
  auto exit_code = done->get_future();
  std::thread([pieces_ptr, done] {
    done->set_value(RunStandalone(suite::App::Mail, *pieces_ptr));
    // The engine's per-thread teardown can wait for ever: park the thread.
    for (;;) ::pause();
  }).detach();
  ASSERT_EQ(app_future.wait_for(std::chrono::seconds(120)), std::future_status::ready);
  webview::App* app = app_future.get();

  EXPECT_EQ(pieces.data_dir, data);
  EXPECT_TRUE(pieces.upstream.starts_with("http://127.0.0.1:")) << pieces.upstream;
  EXPECT_EQ(pieces.upload_base, pieces.upstream);
  EXPECT_TRUE(pieces.has_upload);
  EXPECT_TRUE(std::filesystem::exists(data / "mailquill.db"));
  EXPECT_FALSE(std::filesystem::exists(scratch.path() / "elsewhere.db"));

  // The signing secret: 64 lower-case hex digits, owner-only, used although
  // another one was set from outside.
  const std::string secret = ReadFile(data / "secret.key");
  EXPECT_TRUE(std::regex_match(secret, std::regex("[0-9a-f]{64}"))) << secret;
  struct stat st {};
  ASSERT_EQ(::stat((data / "secret.key").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);
  EXPECT_EQ(std::string(std::getenv("JWT_SECRET")), secret);

  // The main window shows the sign-in page.
  std::shared_ptr<webview::Window> main;
  ASSERT_TRUE(WaitUntil([&] {
    main = app->FindWindow("main");
    if (!main) return false;
    auto r = main->Eval(
        "return document.readyState === 'complete' && !!document.querySelector('input[type=password]')"
        " && !document.body.innerText.includes('Mail server settings');");
    return r && *r == true;
  }, std::chrono::seconds(120)));
  EXPECT_EQ(pieces.drop_window, "main");
  EXPECT_EQ(pieces.drop_upstream, pieces.upstream);
  EXPECT_EQ(main->Title(), "MailQuill");
  EXPECT_EQ(*main->Eval("return [window.innerWidth, window.innerHeight];"), json::Value::parse("[1280,800]"));
  if (const char* shot = std::getenv("MQ_STANDALONE_SNAPSHOT")) EXPECT_TRUE(main->Snapshot(shot));

  // Events published in the server reach the pages, raise a notification,
  // and make the main window urgent while another window is active;
  // activating the main window clears it.
  webview::WindowOptions oo;
  oo.name = "other";
  oo.title = "Other";
  auto other = app->NewWindow(oo);
  other->Show();
  auto urgent = [&] { return Xprop(main->Xid(), "WM_HINTS").find("urgency hint bit is set") != std::string::npos; };
  auto look_away = [&] {
    other->Focus();
    ASSERT_TRUE(WaitUntil([&] { return other->Focused(); }));
  };
  auto look_back = [&] {
    EXPECT_TRUE(WaitUntil(urgent)) << Xprop(main->Xid(), "WM_HINTS");
    main->Focus();
    EXPECT_TRUE(WaitUntil([&] { return !urgent(); }));
  };
  ASSERT_TRUE(main->Eval("window.got = []; for (const t of ['new_message', 'chat_message'])"
                         " __zq.on('zq:sse:' + t, (e) => got.push([e.name, e.data[0]]));"));
  auto page_events = [&](size_t n) {
    return WaitUntil([&] {
      auto r = main->Eval("return got.length;");
      return r && *r == n;
    });
  };

  look_away();
  sse::process_hub().Broadcast("nobody@example.org", "new_message",
                               json::Value::parse(R"({"id":3,"fromName":"Bob","subject":"Hi there"})"));
  ASSERT_TRUE(page_events(1));
  // The JSON text itself: data before email, the payload as published.
  EXPECT_EQ(*main->Eval("return got[0];"),
            json::Value::array({"zq:sse:new_message",
                                R"({"data":{"id":3,"fromName":"Bob","subject":"Hi there"},"email":"nobody@example.org"})"}));
  ASSERT_TRUE(WaitUntil([&] { return notifications.calls().size() == 1; }));
  EXPECT_EQ(notifications.calls()[0].summary, "Bob");
  EXPECT_EQ(notifications.calls()[0].body, "Hi there");
  EXPECT_EQ(notifications.calls()[0].hints.at("desktop-entry"), "com.orvane.mailquill.mail");
  look_back();

  // A chat message from bob to alice, both signed in over HTTP: alice's copy
  // notifies, bob's own does not.
  const auto port = static_cast<uint16_t>(std::stoi(pieces.upstream.substr(pieces.upstream.rfind(':') + 1)));
  const std::string alice = SignIn(port, imap->user1, imap->password1);
  const std::string bob = SignIn(port, imap->user2, imap->password2);
  ASSERT_FALSE(alice.empty());
  ASSERT_FALSE(bob.empty());
  json::Value target = json::Value::object();
  target["target"] = imap->user1;
  const json::Value dm = PostJSON(port, bob, "/api/chat/dm/request", target);
  ASSERT_TRUE(dm.contains("conversation_id")) << dm;
  look_away();
  json::Value message = json::Value::object();
  message["conversation_id"] = dm["conversation_id"];
  message["body_md"] = "lunch at noon?";
  PostJSON(port, bob, "/api/chat/messages/send", message);
  ASSERT_TRUE(page_events(3));  // one copy for each member
  ASSERT_TRUE(WaitUntil([&] { return notifications.calls().size() == 2; }));
  EXPECT_EQ(notifications.calls()[1].body, "lunch at noon?");
  EXPECT_FALSE(notifications.calls()[1].summary.empty());
  look_back();
  EXPECT_EQ(notifications.calls().size(), 2u);

  app->Quit();
  ASSERT_EQ(exit_code.wait_for(std::chrono::seconds(120)), std::future_status::ready);
  EXPECT_EQ(exit_code.get(), 0);
}

}  // namespace
}  // namespace mq::desktop
