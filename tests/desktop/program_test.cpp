// The desktop program as the user starts it: the real executable under its
// app names, each run with temporary user folders of its own and driven
// through the desktop layer's control socket. Set MQ_PROGRAM_SNAPSHOTS to a
// folder to keep a picture of each window shown.
#include "desktop/program_fixture.h"

namespace mq::desktop {
namespace {

namespace fs = std::filesystem;
using namespace testing;  // NOLINT
using webview::testing::Scratch;
using webview::testing::WaitUntil;

// Command lines that end the program before any window: the exit status
// and the last line on standard error.
TEST(DesktopProgram, FatalCommandLines) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string line;
  };
  const Case cases[] = {
      {"mailquill-desktop", {"--app", "foo"}, R"([suite] unknown app "foo" (want mail|calendar|notes|contacts|chat))"},
      {"ChatQuill", {"--app", "calendar", "--app", "Files", "--core"},
       R"([suite] unknown app "Files" (want mail|calendar|notes|contacts|chat))"},
  };
  Scratch scratch;
  UserFolders user(scratch.path());
  for (const auto& c : cases) {
    Program p(user, c.name, c.args);
    EXPECT_EQ(p.WaitExit(std::chrono::seconds(60)), 1) << c.name;
    const std::string err = p.Stderr();
    EXPECT_TRUE(err.ends_with(c.line + "\n")) << err;
    EXPECT_FALSE(fs::exists(user.data())) << "nothing written before the fatal line";
  }
}

// Nothing set up: no suite file, no local data. The app's chooser window.
TEST(DesktopProgram, NothingSetUpShowsTheChooser) {
  Scratch scratch;
  UserFolders user(scratch.path());
  Program p(user, "NoteQuill", {});
  auto w = p.WaitWindow("firstrun");
  ASSERT_TRUE(w) << p.Stderr();
  EXPECT_EQ(w->value("title", ""), "NoteQuill — Get Started");
  auto text = p.Request({{"op", "eval"}, {"window", "firstrun"}, {"js", "return document.body.innerText;"}});
  ASSERT_TRUE(text);
  EXPECT_NE(text->value("value", "").find("This computer only"), std::string::npos) << json::dump(*text);
  p.Snapshot("firstrun", "chooser.png");
  EXPECT_FALSE(fs::exists(user.suite() / "suite.json"));
  ASSERT_TRUE(p.Request({{"op", "quit"}}));
  EXPECT_EQ(p.WaitExit(std::chrono::seconds(60)), 0);
  EXPECT_TRUE(fs::exists(user.data() / "notes.log")) << "the app's own log file";
  EXPECT_FALSE(fs::exists(user.data() / "mailquill.db")) << "no server ran";
}

// The chat app with a "local" suite file runs the standalone desktop on the
// shared data folder; the server behind it answers in the main window.
TEST(DesktopProgram, ChatWithALocalSuiteFileRunsTheStandaloneDesktop) {
  Scratch scratch;
  UserFolders user(scratch.path());
  user.WriteSuiteFile(R"({"connection":{"mode":"local","instance_url":""}})");
  Program p(user, "ChatQuill", {});
  auto w = p.WaitWindow("main");
  ASSERT_TRUE(w) << p.Stderr();
  EXPECT_EQ(w->value("title", ""), "MailQuill");
  auto page = p.Request({{"op", "eval"}, {"window", "main"}, {"js", "return location.origin + ' ' + document.title;"}});
  ASSERT_TRUE(page);
  EXPECT_TRUE(page->value("value", "").starts_with("http://127.0.0.1:")) << json::dump(*page);
  p.Snapshot("main", "chat-standalone.png");
  EXPECT_TRUE(fs::exists(user.data() / "mailquill.db"));
  EXPECT_TRUE(fs::exists(user.data() / "secret.key"));
  const std::string log = ReadAll(user.data() / "chat.log");
  EXPECT_NE(log.find("[desktop] ChatQuill serving on http://127.0.0.1:"), std::string::npos) << log;
  EXPECT_FALSE(fs::exists(user.suite() / "core.json")) << "no core started";
  ASSERT_TRUE(p.Request({{"op", "quit"}}));
  EXPECT_EQ(p.WaitExit(std::chrono::seconds(90)), 0);
}

// A suite window of the mail app (hosted through the suite file; the suite
// proxy is a stand-in serving one page) launching its siblings from the
// page: a sibling file beside this executable is started without
// arguments, the app's own name focuses, an unknown name is refused, and
// without the sibling this executable runs as the chat app.
TEST(DesktopProgram, LaunchAppFromASuiteWindow) {
  Scratch scratch;
  UserFolders user(scratch.path() / "user");
  user.WriteSuiteFile(R"({"connection":{"mode":"hosted","instance_url":"http://127.0.0.1:9"}})");
  const fs::path apps = scratch.path() / "apps";
  fs::create_directories(apps);
  fs::create_symlink(MQ_SUITE_PROBE, apps / "MailQuill");
  // The sibling records how it was started and then waits to be ended.
  const fs::path record = scratch.path() / "chat-started";
  std::ofstream(apps / "ChatQuill") << "#!/bin/sh\necho \"$0 $#\" > '" << record.string() << "'\nexec sleep 600\n";
  fs::permissions(apps / "ChatQuill", fs::perms::owner_all);

  Program mail(user, apps / "MailQuill", {}, "mail");
  auto w = mail.WaitWindow("main");
  ASSERT_TRUE(w) << mail.Stderr();
  EXPECT_EQ(w->value("title", ""), "MailQuill");
  mail.Snapshot("main", "suite-mail.png");
  auto launch = [&](const std::string& name) {
    auto r = mail.Request({{"op", "eval"},
                           {"window", "main"},
                           {"js", "return await __zq.call('SuiteService', 'LaunchApp', [" + json::dump(json::Value(name)) +
                                      "]);"}});
    return r ? r->value("value", "") : std::string("no answer");
  };
  const fs::path log = user.data() / "mail.log";

  EXPECT_EQ(launch("Chat"), "ok");
  std::vector<pid_t> pids;
  ASSERT_TRUE(WaitUntil([&] { return (pids = LaunchedPids(ReadAll(log), "ChatQuill")).size() == 1; })) << ReadAll(log);
  ASSERT_TRUE(WaitUntil([&] { return ReadAll(record) == (apps / "ChatQuill").string() + " 0\n"; })) << ReadAll(record);
  ::kill(pids[0], SIGKILL);  // the app reaps it

  EXPECT_EQ(launch("MailQuill"), "self");
  EXPECT_EQ(launch("files"), R"(unknown app: unknown app "files" (want mail|calendar|notes|contacts|chat))");
  EXPECT_EQ(LaunchedPids(ReadAll(log), "ChatQuill").size(), 1u) << "neither started anything";

  // Without the sibling: this executable, as the chat app.
  fs::remove(apps / "ChatQuill");
  EXPECT_EQ(launch("chat"), "ok");
  ASSERT_TRUE(WaitUntil([&] { return (pids = LaunchedPids(ReadAll(log), "ChatQuill")).size() == 2; })) << ReadAll(log);
  const pid_t chat = pids[1];
  EXPECT_EQ(CommandLineOf(chat), (apps / "MailQuill").string() + " --app chat ");
  // The chat app's window comes up (its control socket replaces the mail
  // app's: it inherited the address).
  bool chat_window = WaitUntil([&] {
    auto main = mail.WaitWindow("main");
    return main && main->value("title", "") == "ChatQuill";
  });
  EXPECT_TRUE(chat_window);
  if (chat_window) mail.Snapshot("main", "suite-chat.png");
  ::kill(chat, SIGKILL);
  ::kill(mail.pid(), SIGKILL);
}

// A suite app started with --suite-hosted over a "local" suite file runs
// hosted (no core is started); started again, the second process hands
// over and ends, and the first one's main window is focused.
TEST(DesktopProgram, SuiteHostedWinsAndASecondStartFocusesTheFirst) {
  Scratch scratch;
  UserFolders user(scratch.path() / "user");
  user.WriteSuiteFile(R"({"connection":{"mode":"local","instance_url":""}})");
  const fs::path apps = scratch.path() / "apps";
  fs::create_directories(apps);
  fs::create_symlink(MQ_SUITE_PROBE, apps / "ContactQuill");
  const std::vector<std::string> args{"--suite-hosted", "http://127.0.0.1:9"};

  Program first(user, apps / "ContactQuill", args, "first");
  auto w = first.WaitWindow("main");
  ASSERT_TRUE(w) << first.Stderr();
  EXPECT_EQ(w->value("title", ""), "ContactQuill");
  const fs::path log = user.data() / "contacts.log";
  EXPECT_NE(ReadAll(log).find("[suite] ContactQuill (hosted mode → http://127.0.0.1:9) starting"), std::string::npos)
      << ReadAll(log);
  EXPECT_FALSE(fs::exists(user.suite() / "core.json")) << "no core for a hosted start";

  Program second(user, apps / "ContactQuill", args, "second");
  EXPECT_EQ(second.WaitExit(std::chrono::seconds(90)), 0) << second.Stderr();
  EXPECT_TRUE(WaitUntil([&] { return ReadAll(log).find("[suite] second instance launch — focusing") != std::string::npos; }))
      << ReadAll(log);
  std::optional<json::Value> list;
  EXPECT_TRUE(WaitUntil([&] {
    list = first.Request({{"op", "windows"}});
    return list && (*list)["windows"].size() == 1 && (*list)["windows"][0].value("focused", false);
  })) << (list ? json::dump(*list) : "no answer");
}

}  // namespace
}  // namespace mq::desktop
