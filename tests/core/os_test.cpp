// The operating-system wrappers: the detached start of another program and
// the append-only file.
#include "core/os.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

#include "core/files.h"
#include "support/services.h"

namespace mq::os {
namespace {

namespace fs = std::filesystem;

TEST(SpawnDetachedTest, ChildRunsInItsOwnSessionWithNullStreamsAndTheGivenEnvironment) {
  mq::test::TempDir dir;
  const fs::path out = dir / "out";
  const fs::path done = dir / "done";
  // The child reports its session, its standard streams and its environment.
  const std::string script = "s=$(cut -d' ' -f6 /proc/$$/stat); f=$(readlink /proc/$$/fd/0 /proc/$$/fd/1 /proc/$$/fd/2); "
                             "printf '%s\\n%s\\nonly=%s other=%s\\n' \"$s\" \"$f\" \"$ONLY\" \"${HOME:-unset}\" > '" +
                             out.string() + "'; : > '" + done.string() + "'";
  auto pid = spawn_detached("/bin/sh", {"-c", script}, {"ONLY=yes", "PATH=/usr/bin:/bin"});
  ASSERT_TRUE(pid) << pid.error().message();
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!fs::exists(done) && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_TRUE(fs::exists(done));
  std::istringstream in(mq::test::read_file(out));
  long sid = 0;
  in >> sid;
  EXPECT_EQ(sid, *pid) << "the child leads a session of its own";
  std::string stream;
  for (int fd = 0; fd < 3; ++fd) {
    in >> stream;
    EXPECT_EQ(stream, "/dev/null") << "fd " << fd;
  }
  std::string rest;
  std::getline(in >> std::ws, rest);
  EXPECT_EQ(rest, "only=yes other=unset");
}

TEST(SpawnDetachedTest, AProgramThatCannotStartIsAnError) {
  mq::test::TempDir dir;
  std::ofstream(dir / "plain") << "not a program";
  for (const fs::path& p : {dir / "missing", dir / "plain"}) EXPECT_FALSE(spawn_detached(p, {}, {})) << p;
}

TEST(SelfExeTest, NamesThisTestProgram) {
  auto self = self_exe();
  ASSERT_TRUE(self) << self.error().message();
  EXPECT_EQ(self->filename(), "core_test");
  EXPECT_TRUE(self->is_absolute());
}

// A program started through a link keeps the link's name (one program
// installed as several apps tells them apart by it); a bare name is found
// on PATH like the shell found it.
TEST(StartedExeTest, ResolvesTheStartPathWithoutFollowingLinks) {
  mq::test::TempDir dir;
  const fs::path bin = dir / "bin";
  const fs::path other = dir / "other";
  const fs::path work = dir / "work";
  for (const auto& d : {bin, other, work, other / "Folder"}) fs::create_directories(d);
  const fs::path program = bin / "program";
  std::ofstream(program) << "#!/bin/sh\n";
  fs::permissions(program, fs::perms::owner_all);
  fs::create_symlink(program, bin / "ChatQuill");
  fs::create_symlink("../bin/program", other / "NoteQuill");
  std::ofstream(other / "plain") << "not executable";
  fs::permissions(other / "plain", fs::perms::owner_read | fs::perms::owner_write);
  std::ofstream(bin / "plain") << "#!/bin/sh\n";
  fs::permissions(bin / "plain", fs::perms::owner_all);
  fs::create_symlink(program, work / "Here");
  fs::create_symlink(bin, work / "linked");

  const std::string path_env = other.string() + ":" + bin.string();
  struct Case {
    std::string argv0;
    std::string path;  // PATH
    fs::path want;     // empty: an error
  } cases[] = {
      {(bin / "ChatQuill").string(), path_env, bin / "ChatQuill"},
      {"../bin/ChatQuill", path_env, bin / "ChatQuill"},
      {"./Here", "", work / "Here"},
      // ".." after a link to a folder is the link target's parent: kept as given.
      {"linked/../bin/ChatQuill", "", work / "linked/../bin/ChatQuill"},
      {"ChatQuill", path_env, bin / "ChatQuill"},
      {"NoteQuill", path_env, other / "NoteQuill"},
      // Not executable in the first folder: the next one's.
      {"plain", path_env, bin / "plain"},
      // A folder of that name is no program.
      {"Folder", other.string(), {}},
      // An empty entry is the working folder.
      {"Here", ":" + other.string(), work / "Here"},
      {"Here", path_env, {}},
      {"ChatQuill", "", {}},
      {"missing/ChatQuill", path_env, {}},
      {"", path_env, {}},
  };
  EXPECT_FALSE(resolve_started_exe("./Here", fs::path(), path_env)) << "no working folder";
  for (const auto& c : cases) {
    auto got = resolve_started_exe(c.argv0, work, c.path);
    if (c.want.empty()) {
      EXPECT_FALSE(got) << c.argv0 << " on " << c.path << " gave " << (got ? got->string() : "");
    } else {
      ASSERT_TRUE(got) << c.argv0 << ": " << got.error().message();
      EXPECT_EQ(*got, c.want) << c.argv0 << " on " << c.path;
    }
  }
}

TEST(StartedExeTest, WithoutARecordUsesTheProgramNameThisProcessWasGiven) {
  auto started = started_exe();
  ASSERT_TRUE(started) << started.error().message();
  EXPECT_TRUE(started->is_absolute());
  EXPECT_EQ(started->filename(), "core_test");
}

// The record is made at start: a later change of the working folder (the
// standalone desktop makes one) does not move a relative start path. Run in
// a child, since the record is for the whole process.
TEST(StartedExeTest, TheRecordOutlivesAChangeOfWorkingFolder) {
  auto self = self_exe();
  ASSERT_TRUE(self) << self.error().message();
  mq::test::TempDir dir;
  fs::create_symlink(*self, dir / "ChatQuill");
  EXPECT_EXIT(
      {
        fs::current_path(dir.path());
        note_started("./ChatQuill");
        fs::current_path("/");
        auto started = started_exe();
        std::_Exit(started && *started == dir / "ChatQuill" ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
  // A record that names nothing falls back to the system's link.
  EXPECT_EXIT(
      {
        note_started("");
        auto started = started_exe();
        std::_Exit(started && *started == *self ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(UserDataDirTest, XdgWhenAbsoluteElseHomeLocalShare) {
  struct Saved {
    std::string name;
    std::optional<std::string> value;
  };
  std::vector<Saved> saved;
  for (const char* n : {"XDG_DATA_HOME", "HOME"}) {
    const char* v = std::getenv(n);
    saved.push_back({n, v ? std::optional<std::string>(v) : std::nullopt});
  }
  struct Case {
    const char* xdg;  // nullptr: unset
    const char* home;
    std::string want;  // "" : an error
  } cases[] = {
      {"/data/x", "/home/u", "/data/x"},
      {"relative/x", "/home/u", "/home/u/.local/share"},
      {"", "/home/u", "/home/u/.local/share"},
      {nullptr, "/home/u", "/home/u/.local/share"},
      {nullptr, nullptr, ""},
  };
  for (const auto& c : cases) {
    if (c.xdg) ::setenv("XDG_DATA_HOME", c.xdg, 1);
    else ::unsetenv("XDG_DATA_HOME");
    if (c.home) ::setenv("HOME", c.home, 1);
    else ::unsetenv("HOME");
    auto got = user_data_dir();
    if (c.want.empty()) {
      EXPECT_FALSE(got) << (c.xdg ? c.xdg : "(unset)");
    } else {
      ASSERT_TRUE(got) << c.want;
      EXPECT_EQ(*got, fs::path(c.want));
    }
  }
  for (const auto& s : saved) {
    if (s.value) ::setenv(s.name.c_str(), s.value->c_str(), 1);
    else ::unsetenv(s.name.c_str());
  }
}

}  // namespace
}  // namespace mq::os
