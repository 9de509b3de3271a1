// The per-app log file: rotation at start-up, the start line, the warning
// when the file cannot be opened, whole lines from several processes.
#include "suite/logging.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>

#include "core/log.h"
#include "support/services.h"

namespace mq::suite {
namespace {

namespace fs = std::filesystem;

// "YYYY/MM/DD HH:MM:SS [desktop] <RFC 3339 to the second> starting (chat, version 1.5.0)"
const std::regex kStartLine(
    R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d \[desktop\] \d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d) starting \((\w+), version 1\.5\.0\))");

std::vector<std::string> lines_of(const fs::path& p) {
  std::vector<std::string> out;
  std::istringstream in(mq::test::read_file(p));
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

void fill(const fs::path& p, size_t size, char c) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << std::string(size, c);
}

// Runs `body` in a child process with standard error sent to /dev/null (or
// closed) and returns its exit status. The logger's sink is process-wide,
// so each set-up gets a process of its own.
template <class F>
int in_child(F body, bool close_stderr = false) {
  pid_t pid = ::fork();
  if (pid == 0) {
    if (close_stderr) {
      ::close(2);
    } else {
      int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, 2);
      ::close(null);
    }
    body();
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(DesktopLoggingTest, RotatesOnlyAboveFiveMebibytes) {
  struct Case {
    size_t size;
    bool rotated;
  } cases[] = {{6u << 20, true}, {kLogRotateBytes, false}, {kLogRotateBytes + 1, true}};
  for (const auto& c : cases) {
    mq::test::TempDir dir;
    fill(dir / "chat.log", c.size, 'x');
    fill(dir / "chat.log.old", 10, 'o');  // an older one is replaced
    ASSERT_EQ(in_child([&] {
                setupDesktopLogging(dir.path(), App::Chat);
                log::line("[test] after");
              }),
              0);
    auto lines = lines_of(dir / "chat.log");
    if (c.rotated) {
      EXPECT_EQ(fs::file_size(dir / "chat.log.old"), c.size);
      ASSERT_EQ(lines.size(), 2u) << c.size;
      std::smatch m;
      ASSERT_TRUE(std::regex_match(lines[0], m, kStartLine)) << lines[0];
      EXPECT_EQ(m[2], "chat");
      EXPECT_TRUE(lines[1].ends_with(" [test] after"));
    } else {
      EXPECT_EQ(fs::file_size(dir / "chat.log.old"), 10u);
      EXPECT_GT(fs::file_size(dir / "chat.log"), c.size);
      EXPECT_EQ(mq::test::read_file(dir / "chat.log").substr(0, 4), "xxxx");
      ASSERT_FALSE(lines.empty());
      EXPECT_TRUE(lines.back().ends_with(" [test] after"));
    }
  }
}

TEST(DesktopLoggingTest, NewFileIsWorldReadableAndNamedAfterTheSlug) {
  mq::test::TempDir dir;
  ASSERT_EQ(in_child([&] {
              ::umask(022);
              setupDesktopLogging(dir.path(), App::Contacts);
            }),
            0);
  ASSERT_TRUE(fs::exists(dir / "contacts.log"));
  EXPECT_EQ(static_cast<unsigned>(fs::status(dir / "contacts.log").permissions()) & 0777u, 0644u);
}

TEST(DesktopLoggingTest, AFileThatCannotBeOpenedLeavesStandardErrorAfterAWarning) {
  mq::test::TempDir dir;
  // A read-only folder refuses the file except to the superuser; a path
  // through a plain file refuses it to everybody.
  fs::path folder = dir / "read-only";
  fs::create_directory(folder);
  ::chmod(folder.c_str(), 0500);
  if (::geteuid() == 0) {
    std::ofstream(dir / "not-a-folder") << "x";
    folder = dir / "not-a-folder";
  }
  log::Capture cap;  // stands in for standard error, the sink that stays
  setupDesktopLogging(folder, App::Notes);
  log::line("[test] still logging");
  const std::string text = cap.text();
  const std::string warning = "[desktop] warning: could not open log file " + (folder / "notes.log").string() + ": ";
  const auto w = text.find(warning);
  const auto s = text.find(" starting (notes, version 1.5.0)");
  const auto l = text.find("[test] still logging");
  ASSERT_NE(w, std::string::npos) << text;
  ASSERT_NE(s, std::string::npos) << text;
  ASSERT_NE(l, std::string::npos) << text;
  EXPECT_LT(w, s);
  EXPECT_LT(s, l);
  EXPECT_FALSE(fs::exists(folder / "notes.log"));
  ::chmod((dir / "read-only").c_str(), 0700);
}

TEST(DesktopLoggingTest, AClosedStandardErrorDoesNotStopTheFileCopy) {
  mq::test::TempDir dir;
  ASSERT_EQ(in_child(
                [&] {
                  setupDesktopLogging(dir.path(), App::Mail);
                  for (int i = 0; i < 3; ++i) log::printf("[test] line {}", i);
                },
                true),
            0);
  auto lines = lines_of(dir / "mail.log");
  // Each line once: the log file must not have become standard error.
  ASSERT_EQ(lines.size(), 4u) << mq::test::read_file(dir / "mail.log");
  EXPECT_TRUE(std::regex_match(lines[0], kStartLine)) << lines[0];
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(lines[1 + i].ends_with("[test] line " + std::to_string(i))) << lines[1 + i];
}

TEST(DesktopLoggingTest, TwoProcessesAppendingLeaveWholeLines) {
  mq::test::TempDir dir;
  constexpr int kLines = 20000;
  const std::string pad(100, '.');
  std::vector<pid_t> kids;
  for (char who : {'A', 'B'}) {
    pid_t pid = ::fork();
    if (pid == 0) {
      int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, 2);
      setupDesktopLogging(dir.path(), App::Mail);
      for (int i = 0; i < kLines; ++i) log::printf("[test] {} {} {}", who, i, pad);
      ::_exit(0);
    }
    kids.push_back(pid);
  }
  for (pid_t k : kids) {
    int status = 0;
    ::waitpid(k, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  std::map<char, int> next{{'A', 0}, {'B', 0}};
  int starts = 0;
  for (const auto& l : lines_of(dir / "mail.log")) {
    if (l.find("[desktop]") != std::string::npos) {
      ASSERT_TRUE(std::regex_match(l, kStartLine)) << l;
      ++starts;
      continue;
    }
    // "YYYY/MM/DD HH:MM:SS [test] <who> <n> <pad>", whole, and each
    // process's lines in its own order.
    const std::string_view rest = std::string_view(l).substr(std::min<size_t>(20, l.size()));
    ASSERT_TRUE(l.size() > 20 && l[4] == '/' && l[19] == ' ' && rest.starts_with("[test] ")) << "broken line: " << l;
    const char who = rest[7];
    ASSERT_TRUE(who == 'A' || who == 'B') << l;
    const std::string want = std::to_string(next[who]) + " " + pad;
    ASSERT_EQ(rest.substr(9), want) << "broken line: " << l;
    ++next[who];
  }
  EXPECT_EQ(starts, 2);
  EXPECT_EQ(next['A'], kLines);
  EXPECT_EQ(next['B'], kLines);
}

}  // namespace
}  // namespace mq::suite
