// Icon files, desktop entries and the shortcut steps of a suite start, in a
// data folder of each test's own.
#include "integration/shortcuts.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>

#include "core/log.h"
#include "integration/image.h"
#include "suite/env.h"

namespace mq::integration {
namespace {

namespace fs = std::filesystem;

std::string Slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void Put(const fs::path& p, std::string_view data) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << data;
}

// Runs desktop-file-validate on an entry: its exit status and output.
std::pair<int, std::string> Validate(const fs::path& entry) {
  std::string out;
  const std::string cmd = std::string(MQ_DESKTOP_FILE_VALIDATE) + " '" + entry.string() + "' 2>&1";
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return {-1, "popen failed"};
  char buf[1024];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  const int status = ::pclose(p);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

// A data folder of the test's own as $XDG_DATA_HOME.
class Shortcuts : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "mq-shortcuts-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
    env_.set("XDG_DATA_HOME", (root_ / "data").string());
    bin_ = root_ / "bin";
    fs::create_directories(bin_);
  }
  void TearDown() override { fs::remove_all(root_); }

  fs::path icons() const { return root_ / "data" / "MailQuillSuite" / "icons"; }
  fs::path entry(const suite::Identity& id) const {
    return root_ / "data" / "applications" / (AUMID(id) + ".desktop");
  }

  fs::path root_, bin_;
  suite::test::ScopedEnv env_;
};

const suite::Identity& Mail() { return suite::IdentityOf(suite::App::Mail); }
const suite::Identity& Calendar() { return suite::IdentityOf(suite::App::Calendar); }

TEST_F(Shortcuts, PathsFollowTheDataFolder) {
  EXPECT_EQ(AUMID(Calendar()), "Orvane.MailQuillSuite.CalendarQuill");
  EXPECT_EQ(DesktopEntryPath(Calendar()), entry(Calendar()));
  EXPECT_EQ(AppICOPath(Calendar()), icons() / "calendar-v4.ico");
  EXPECT_EQ(AppPNGPath(Calendar()), icons() / "calendar-v4.png");
  env_.set("XDG_DATA_HOME", "relative/data");
  env_.set("HOME", root_.string());
  EXPECT_EQ(IconsDir(), root_ / ".local" / "share" / "MailQuillSuite" / "icons");
}

TEST_F(Shortcuts, IconFileIsOneImageICOOfA256PixelPNGAndIsNeverRewritten) {
  const std::string path = writeAppICO(Calendar());
  ASSERT_EQ(path, AppICOPath(Calendar()).string());
  const std::string ico = Slurp(path);
  ASSERT_GT(ico.size(), 22u);
  auto u16 = [&](size_t at) { return uint8_t(ico[at]) | uint8_t(ico[at + 1]) << 8; };
  auto u32 = [&](size_t at) { return uint32_t(u16(at)) | uint32_t(u16(at + 2)) << 16; };
  EXPECT_EQ(u16(0), 0);  // reserved
  EXPECT_EQ(u16(2), 1);  // icon
  EXPECT_EQ(u16(4), 1);  // one image
  EXPECT_EQ(ico.substr(6, 4), std::string(4, '\0'));  // 256 × 256, no palette, reserved
  EXPECT_EQ(u16(10), 1);   // planes
  EXPECT_EQ(u16(12), 32);  // bits per pixel
  EXPECT_EQ(u32(14), ico.size() - 22);
  EXPECT_EQ(u32(18), 22u);
  const std::string png = ico.substr(22);
  auto img = DecodePNG(png);
  ASSERT_TRUE(img) << img.error().message();
  EXPECT_EQ(img->width, 256);
  EXPECT_EQ(img->height, 256);
  EXPECT_EQ(img->at(0, 0)[3], 0);      // the rounded corner
  EXPECT_EQ(img->at(128, 20)[3], 255);  // the body
  EXPECT_EQ(Slurp(AppPNGPath(Calendar())), png);
  EXPECT_EQ(ICOBytes(png), ico);

  Put(path, "kept");
  EXPECT_EQ(writeAppICO(Calendar()), path);
  EXPECT_EQ(Slurp(path), "kept");
}

TEST_F(Shortcuts, CurrentOnlyWithTheExactMarkerAndTheEntry) {
  struct Case {
    const char* name;
    std::optional<std::string> marker;
    bool entry;
    bool want;
  } cases[] = {
      {"marker 4 and entry", "4", true, true},
      {"marker with a line end", "4\n", true, false},
      {"older marker", "3", true, false},
      {"no marker", std::nullopt, true, false},
      {"entry missing", "4", false, false},
  };
  for (const auto& c : cases) {
    fs::remove_all(root_ / "data");
    if (c.marker) Put(icons() / "gen", *c.marker);
    if (c.entry) Put(entry(Mail()), "[Desktop Entry]\n");
    EXPECT_EQ(shortcutsCurrent(Mail()), c.want) << c.name;
  }
}

TEST_F(Shortcuts, MarkingRemovesOnlyTheAppsOwnOlderIcons) {
  for (const char* n : {"mail-v3.ico", "mail-v3.png", "mail-v4.ico", "mail-v4.png", "mail-v10.ico",
                        "mailbox-v3.ico", "calendar-v3.ico", "chat-v4.ico", "notes-v2.png", "mail-v3.txt"}) {
    Put(icons() / n, "x");
  }
  Put(icons() / "gen", "3");
  markShortcutsCurrent(Mail());
  EXPECT_EQ(Slurp(icons() / "gen"), "4");
  for (const char* gone : {"mail-v3.ico", "mail-v3.png", "mail-v10.ico"}) {
    EXPECT_FALSE(fs::exists(icons() / gone)) << gone;
  }
  for (const char* kept : {"mail-v4.ico", "mail-v4.png", "mailbox-v3.ico", "calendar-v3.ico", "chat-v4.ico",
                           "notes-v2.png", "mail-v3.txt"}) {
    EXPECT_TRUE(fs::exists(icons() / kept)) << kept;
  }
}

TEST_F(Shortcuts, TargetIsTheSiblingAppOrTheRunningProgramWithTheApp) {
  Put(bin_ / "CalendarQuill", "#!");
  fs::create_directories(bin_ / "ChatQuill");  // a folder is no program
  const std::vector<std::string> none;
  struct Case {
    std::string exe;
    suite::App app;
    fs::path target;
    std::vector<std::string> args;
  } cases[] = {
      {"MailQuill", suite::App::Calendar, bin_ / "CalendarQuill", none},
      {"MailQuill.exe", suite::App::Calendar, bin_ / "CalendarQuill", none},
      {"MailQuill", suite::App::Notes, bin_ / "MailQuill", {"--app", "notes"}},
      {"MailQuill", suite::App::Chat, bin_ / "MailQuill", {"--app", "chat"}},
      {"mailquill", suite::App::Notes, bin_ / "mailquill", {"--app", "notes"}},  // case counts for the sibling rule
      {"NoteQuill", suite::App::Notes, bin_ / "NoteQuill", none},
      {"mailquill-desktop", suite::App::Mail, bin_ / "mailquill-desktop", none},
      {"mailquill-desktop", suite::App::Contacts, bin_ / "mailquill-desktop", {"--app", "contacts"}},
  };
  for (const auto& c : cases) {
    auto got = TargetFor(bin_ / c.exe, suite::IdentityOf(c.app));
    EXPECT_EQ(got.target, c.target) << c.exe << " as " << suite::Key(c.app);
    EXPECT_EQ(got.args, c.args) << c.exe << " as " << suite::Key(c.app);
  }
}

TEST_F(Shortcuts, ExecQuotesReservedCharactersAndDoublesPercent) {
  struct Case {
    std::string target;
    std::vector<std::string> args;
    std::string want;
  } cases[] = {
      {"/opt/mq/MailQuill", {"--app", "notes"}, "/opt/mq/MailQuill --app notes"},
      {"/opt/mq/MailQuill", {""}, "/opt/mq/MailQuill \"\""},
      {"/opt/my apps/MailQuill", {}, "\"/opt/my apps/MailQuill\""},
      {"/opt/mq/MailQuill", {"a\"b"}, "/opt/mq/MailQuill \"a\\\\\"b\""},
      {"/opt/mq/MailQuill", {"a\\b"}, "/opt/mq/MailQuill \"a\\\\\\\\b\""},
      {"/opt/mq/MailQuill", {"$HOME"}, "/opt/mq/MailQuill \"\\\\$HOME\""},
      {"/opt/mq/MailQuill", {"100%"}, "/opt/mq/MailQuill 100%%"},
      {"/opt/50% off/MailQuill", {}, "\"/opt/50%% off/MailQuill\""},
  };
  for (const auto& c : cases) {
    auto got = ExecValue(c.target, c.args);
    ASSERT_TRUE(got) << c.want;
    EXPECT_EQ(*got, c.want);
    // The entry holding it is valid.
    const fs::path p = root_ / "check" / "Orvane.MailQuillSuite.Check.desktop";
    fs::create_directories(p.parent_path());
    ASSERT_TRUE(writeDesktopEntry(p, {c.target, c.args}, root_ / "icon.png", "Orvane.MailQuillSuite.Check", "Check"));
    auto [rc, out] = Validate(p);
    EXPECT_EQ(rc, 0) << c.want << "\n" << out << Slurp(p);
    EXPECT_EQ(out.find("error"), std::string::npos) << out;
  }
  EXPECT_FALSE(ExecValue("/opt/mq/MailQuill", {"a\nb"}));
  EXPECT_FALSE(ExecValue("/opt/mq/Mail\tQuill", {}));
}

TEST_F(Shortcuts, AValueWithALineBreakIsRefusedAndNothingWritten) {
  const fs::path p = root_ / "x.desktop";
  struct Case {
    std::string name, icon;
    std::vector<std::string> args;
  } cases[] = {
      {"Mail\nExec=evil", "", {}},
      {"Mail", "/tmp/a\r.png", {}},
      {"Mail", "", {"--app\nnotes"}},
  };
  for (const auto& c : cases) {
    auto st = writeDesktopEntry(p, {"/opt/mq/MailQuill", c.args}, c.icon, "Orvane.MailQuillSuite.MailQuill", c.name);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().kind(), ErrorKind::Invalid);
    EXPECT_NE(st.error().message().find("control character"), std::string::npos) << st.error().message();
    EXPECT_FALSE(fs::exists(p));
  }
}

TEST_F(Shortcuts, FirstStartWritesEntryAndIconsThenLaterStartsOnlyMend) {
  Put(bin_ / "CalendarQuill", "#!");
  const fs::path exe = bin_ / "MailQuill";
  {
    log::Capture logs;
    ensureSuiteShortcutFor(Calendar(), exe);
    EXPECT_TRUE(logs.contains("[suite:calendar] start-menu shortcut registered (" + entry(Calendar()).string() + ")"))
        << logs.text();
  }
  const std::string first = Slurp(entry(Calendar()));
  EXPECT_EQ(first,
            "[Desktop Entry]\nType=Application\nName=CalendarQuill\nExec=" + (bin_ / "CalendarQuill").string() +
                "\nIcon=" + (icons() / "calendar-v4.png").string() +
                "\nStartupWMClass=Orvane.MailQuillSuite.CalendarQuill\n");
  auto [rc, out] = Validate(entry(Calendar()));
  EXPECT_EQ(rc, 0) << out;
  EXPECT_EQ(out.find("error"), std::string::npos) << out;
  EXPECT_EQ(Slurp(icons() / "gen"), "4");

  // A second start writes and logs nothing.
  const auto stamp = fs::last_write_time(entry(Calendar()));
  Put(AppICOPath(Calendar()), "old icon");
  {
    log::Capture logs;
    ensureSuiteShortcutFor(Calendar(), exe);
    EXPECT_EQ(logs.text(), "");
  }
  EXPECT_EQ(fs::last_write_time(entry(Calendar())), stamp);
  EXPECT_EQ(Slurp(AppICOPath(Calendar())), "old icon");

  // A renamed entry gets its name back at the next start, silently.
  std::string renamed = first;
  renamed.replace(renamed.find("Name=CalendarQuill"), 18, "Name=Other");
  Put(entry(Calendar()), renamed);
  {
    log::Capture logs;
    ensureSuiteShortcutFor(Calendar(), exe);
    EXPECT_EQ(logs.text(), "");
  }
  EXPECT_EQ(Slurp(entry(Calendar())), first);

  // A deleted entry comes back; the icon file is kept.
  fs::remove(entry(Calendar()));
  ensureSuiteShortcutFor(Calendar(), exe);
  EXPECT_EQ(Slurp(entry(Calendar())), first);
  EXPECT_EQ(Slurp(AppICOPath(Calendar())), "old icon");
}

TEST_F(Shortcuts, EntryWrittenBeforeItsIconGetsTheIconAtTheNextStart) {
  Put(entry(Mail()), "[Desktop Entry]\nType=Application\nName=Mail\nExec=/x\n\n[Desktop Action new]\nName=New\n");
  Put(AppPNGPath(Mail()), "png");
  ensureAUMIDRegistry(Mail());
  EXPECT_EQ(Slurp(entry(Mail())), "[Desktop Entry]\nType=Application\nName=MailQuill\nExec=/x\nIcon=" +
                                      AppPNGPath(Mail()).string() + "\n\n[Desktop Action new]\nName=New\n");
  // Without the icon file an earlier Icon stays as it is.
  fs::remove(AppPNGPath(Mail()));
  Put(entry(Mail()), "[Desktop Entry]\nName=MailQuill\nIcon=/elsewhere.png\n");
  ensureAUMIDRegistry(Mail());
  EXPECT_EQ(Slurp(entry(Mail())), "[Desktop Entry]\nName=MailQuill\nIcon=/elsewhere.png\n");
  // A missing entry stays missing.
  fs::remove(entry(Calendar()));
  ensureAUMIDRegistry(Calendar());
  EXPECT_FALSE(fs::exists(entry(Calendar())));
}

TEST_F(Shortcuts, FailedEntryIsLoggedAndLeavesTheMarkerForTheNextStart) {
  Put(root_ / "data" / "applications", "a file, not a folder");
  log::Capture logs;
  ensureSuiteShortcutFor(Mail(), bin_ / "MailQuill");
  EXPECT_TRUE(logs.contains("[suite:mail] shortcut: desktop entry: ")) << logs.text();
  EXPECT_FALSE(fs::exists(icons() / "gen"));
  EXPECT_TRUE(fs::exists(AppICOPath(Mail())));
}

}  // namespace
}  // namespace mq::integration
