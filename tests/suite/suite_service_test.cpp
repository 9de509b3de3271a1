// The sibling-app launcher of the suite windows.
#include "suite/suite_service.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/log.h"
#include "support/services.h"

namespace mq::suite {
namespace {

namespace fs = std::filesystem;

// Makes the parent folders as well, which the deep bundle path needs. An empty body gives a script
// that does nothing and succeeds.
void write_program(const fs::path& path, const std::string& body) {
  fs::create_directories(path.parent_path());
  // The unnamed stream is closed at the end of this statement. That matters for the scripts that
  // are really run, since Linux refuses to execute a file still open for writing.
  std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
  fs::permissions(path, fs::perms::owner_all);
}

TEST(SuiteServiceTest, AppInfoOfEachApp) {
  const std::pair<App, const char*> cases[] = {
      {App::Mail, R"({"app":"mail","name":"MailQuill","slug":"mail"})"},
      {App::Calendar, R"({"app":"calendar","name":"CalendarQuill","slug":"calendar"})"},
      {App::Notes, R"({"app":"notes","name":"NoteQuill","slug":"notes"})"},
      {App::Contacts, R"({"app":"contacts","name":"ContactQuill","slug":"contacts"})"},
      {App::Chat, R"({"app":"chat","name":"ChatQuill","slug":"chat"})"},
  };
  // The text is compared whole, so the order of the keys counts too.
  for (const auto& [app, want] : cases) EXPECT_EQ(SuiteService(app).AppInfo(), want);
}

TEST(SuiteServiceTest, SiblingAppPathTakesTheFirstCandidateThatIsAFile) {
  mq::test::TempDir dir;
  // Two levels below root, because the bundle is looked for beside the grandparent's content: from
  // root/apps/bin the path is ../../ChatQuill.app/Contents/MacOS/ChatQuill.
  const fs::path folder = dir / "root/apps/bin";
  fs::create_directories(folder);
  const fs::path bundle = dir / "root/ChatQuill.app/Contents/MacOS/ChatQuill";
  const fs::path bare = folder / "ChatQuill";
  const fs::path exe = folder / "ChatQuill.exe";

  EXPECT_EQ(siblingAppPath(folder, App::Chat), fs::path()) << "nothing there";
  // Programs are added from the least preferred place to the most preferred. The earlier ones
  // stay, so each new result shows which candidate wins: .exe before the bare name, the bare name
  // before the bundle.
  write_program(bundle, "");
  EXPECT_EQ(siblingAppPath(folder, App::Chat), bundle);
  write_program(bare, "");
  EXPECT_EQ(siblingAppPath(folder, App::Chat), bare);
  write_program(exe, "");
  EXPECT_EQ(siblingAppPath(folder, App::Chat), exe);
  // Each app looks for its own name only.
  EXPECT_EQ(siblingAppPath(folder, App::Notes), fs::path());

  // A folder of that name is no program; a link to the program is.
  fs::create_directories(folder / "NoteQuill.exe");
  fs::create_symlink(exe, folder / "NoteQuill");
  // The folder holds the preferred .exe name, so the search has to go past it. The answer is the
  // path of the link, not of the program it leads to.
  EXPECT_EQ(siblingAppPath(folder, App::Notes), folder / "NoteQuill");
  fs::create_symlink(dir / "missing", folder / "ContactQuill");
  EXPECT_EQ(siblingAppPath(folder, App::Contacts), fs::path()) << "a dangling link";
}

TEST(SuiteServiceTest, FileExists) {
  mq::test::TempDir dir;
  std::ofstream(dir / "file") << "x";
  fs::create_directories(dir / "folder");
  fs::create_symlink(dir / "file", dir / "to-file");
  fs::create_symlink(dir / "folder", dir / "to-folder");
  const std::pair<const char*, bool> cases[] = {
      {"file", true}, {"to-file", true}, {"folder", false}, {"to-folder", false}, {"missing", false},
  };
  // Links are followed and judged by their target, which is why to-file counts and to-folder does
  // not.
  for (const auto& [name, want] : cases) EXPECT_EQ(fileExists(dir / name), want) << name;
}

// The system seam of LaunchApp recorded, with canned answers.
struct FakeSystem {
  // Both answers are read when the seam is called, so a test can replace them after construction,
  // with a failure as well.
  Result<fs::path> exe = fs::path("/opt/mq/MailQuill");
  Result<int64_t> pid = int64_t{4242};
  std::vector<std::pair<fs::path, std::vector<std::string>>> starts;

  // The functions hold a pointer to this object, so it must stay in place and outlive the service
  // that received them.
  LaunchSystem seam() {
    return {[this] { return exe; },
            [this](const fs::path& p, const std::vector<std::string>& args) {
              // Recorded before the answer is given, so a start that fails still shows up as an
              // attempt.
              starts.emplace_back(p, args);
              return pid;
            }};
  }
};

TEST(SuiteServiceTest, LaunchAppResults) {
  mq::test::TempDir dir;
  const fs::path bin = dir / "bin";
  // Mail and Chat are the only programs in bin. Calendar, Notes and Contacts have none, which
  // leads to the fallback with --app.
  write_program(bin / "MailQuill", "");
  write_program(bin / "ChatQuill", "");
  const fs::path mail = bin / "MailQuill";

  struct Case {
    const char* name;
    App running = App::Mail;
    Result<fs::path> exe = fs::path();  // empty path: the mail program in bin
    Result<int64_t> pid = int64_t{4242};
    std::string want;
    // Left at nullopt, the row demands that no start was attempted.
    std::optional<std::pair<fs::path, std::vector<std::string>>> start = std::nullopt;
    bool focused = false;
  };
  // Short names and full names are both accepted, case does not matter and blanks around the name
  // are dropped. A failure to find the own executable ends the call before any start; a failed
  // spawn comes after one, so that row still lists its start.
  const std::vector<Case> cases = {
      {.name = "Chat", .want = "ok", .start = std::pair{bin / "ChatQuill", std::vector<std::string>{}}},
      {.name = "ChatQuill", .want = "ok", .start = std::pair{bin / "ChatQuill", std::vector<std::string>{}}},
      // No executable of its own: this one, told which app to be.
      {.name = "notes", .want = "ok", .start = std::pair{mail, std::vector<std::string>{"--app", "notes"}}},
      {.name = "Contacts", .running = App::Chat, .exe = bin / "ChatQuill", .want = "ok",
       .start = std::pair{bin / "ChatQuill", std::vector<std::string>{"--app", "contacts"}}},
      // Its own name focuses and starts nothing.
      {.name = "MailQuill", .want = "self", .focused = true},
      {.name = " chat ", .running = App::Chat, .want = "self", .focused = true},
      {.name = "files", .want = "unknown app: unknown app \"files\" (want mail|calendar|notes|contacts|chat)"},
      {.name = "calendar", .exe = fail("self exe: gone"), .want = "no executable path: self exe: gone"},
      {.name = "calendar", .pid = fail("spawn: No such file or directory"),
       .want = "launch failed: spawn: No such file or directory",
       .start = std::pair{mail, std::vector<std::string>{"--app", "calendar"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSystem system;
    // A default inside the local struct cannot use the local variable mail, so an empty path
    // stands for it and is exchanged here. The result is tested first because a failed one holds
    // no path.
    system.exe = c.exe && c.exe->empty() ? Result<fs::path>(mail) : c.exe;
    system.pid = c.pid;
    SuiteService service(c.running, system.seam());
    bool focused = false;
    log::Capture logs;
    EXPECT_EQ(service.LaunchApp(c.name, [&] { focused = true; }), c.want);
    EXPECT_EQ(focused, c.focused);
    if (c.start) {
      ASSERT_EQ(system.starts.size(), 1u);
      EXPECT_EQ(system.starts[0].first, c.start->first);
      EXPECT_EQ(system.starts[0].second, c.start->second);
    } else {
      EXPECT_TRUE(system.starts.empty());
    }
    // The launch line appears exactly when the answer is ok, so neither focusing itself nor a
    // failure may log it.
    EXPECT_EQ(logs.contains("[suite] launched "), c.want == "ok") << logs.text();
  }
}

TEST(SuiteServiceTest, LaunchLogsTheAppAndItsProcess) {
  FakeSystem system;
  log::Capture logs;
  // The focus callback may be empty here, as another app is asked for. The log names that app and
  // the pid the seam returned.
  EXPECT_EQ(SuiteService(App::Mail, system.seam()).LaunchApp("calendar", {}), "ok");
  EXPECT_TRUE(logs.contains("[suite] launched CalendarQuill (pid 4242)")) << logs.text();
}

// Waits for a file to appear (the child's report), up to 30 s.
std::string wait_for_file(const fs::path& path) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // Existence is enough to wait for, because the report gets its final name once it is complete.
  while (!fs::exists(path) && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return mq::test::read_file(path);
}

// Whether the process is gone from the process table (exited and
// collected), waiting up to 30 s.
bool wait_reaped(int64_t pid) {
  // An exited child keeps its /proc entry as a zombie until its parent waits for it. The entry
  // going away therefore shows that the exit was collected, not merely that the child ended.
  const fs::path entry = "/proc/" + std::to_string(pid);
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (fs::exists(entry) && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return !fs::exists(entry);
}

// Real children: small programs that write their arguments and process id
// into a report file (written whole, then renamed into place).
TEST(SuiteServiceTest, LaunchStartsARealChildAndCollectsItsExit) {
  mq::test::TempDir dir;
  const fs::path bin = dir / "bin";
  auto reporter = [&](const std::string& who) {
    const std::string out = (dir / (who + ".txt")).string();
    // $$ is the pid of the script's shell and $* its arguments joined by blanks, so the notes
    // launch reports its pid, a bar and then --app notes.
    return "printf '%s|%s' \"$$\" \"$*\" > '" + out + ".tmp' && mv '" + out + ".tmp' '" + out + "'";
  };
  write_program(bin / "MailQuill", reporter("mail"));
  write_program(bin / "ChatQuill", reporter("chat"));

  LaunchSystem system = SystemLaunch();
  // The real lookup would name the test binary. Replacing this one function points the search at
  // bin while the start itself stays real.
  system.executable = [&] { return Result<fs::path>(bin / "MailQuill"); };
  SuiteService service(App::Mail, system);

  // Chat has a program of its own and reports to chat.txt. Notes has none, so MailQuill runs in
  // its place and the report lands in mail.txt.
  for (const auto& [name, report, args] : {std::tuple{"chat", "chat.txt", ""}, std::tuple{"notes", "mail.txt", "--app notes"}}) {
    SCOPED_TRACE(name);
    log::Capture logs;
    ASSERT_EQ(service.LaunchApp(name, {}), "ok");
    const std::string got = wait_for_file(dir / report);
    const auto bar = got.find('|');
    ASSERT_NE(bar, std::string::npos) << got;
    EXPECT_EQ(got.substr(bar + 1), args);
    const std::string pid = got.substr(0, bar);
    // The pid the child saw for itself must be the one logged, which ties the log line to the
    // process that really ran.
    EXPECT_TRUE(logs.contains("(pid " + pid + ")")) << logs.text();
    EXPECT_TRUE(wait_reaped(std::stoll(pid))) << "the child's exit was never collected";
  }
}

}  // namespace
}  // namespace mq::suite
