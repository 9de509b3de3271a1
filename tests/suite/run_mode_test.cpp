// The command-line scan and the run-mode decision of the desktop program.
#include "suite/run_mode.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace mq::suite {
namespace {

// What the suite folder and the data folder hold for one case.
enum class SuiteFile { Absent, Local, Hosted, HostedNoURL, OtherMode, NoMode, Malformed };

Result<std::optional<Config>> fake_suite_file(SuiteFile kind) {
  auto with = [](std::string mode, std::string url) -> Result<std::optional<Config>> {
    return std::optional<Config>(Config{Connection{std::move(mode), std::move(url)}});
  };
  switch (kind) {
    case SuiteFile::Absent: return std::optional<Config>();
    case SuiteFile::Local: return with("local", "");
    case SuiteFile::Hosted: return with("hosted", "https://mail.example.org/");
    case SuiteFile::HostedNoURL: return with("hosted", "");
    case SuiteFile::OtherMode: return with("standalone", "https://ignored.example/");
    case SuiteFile::NoMode: return with("", "");
    case SuiteFile::Malformed: return fail("parse suite.json: syntax error");
  }
  return std::optional<Config>();
}

struct RunModeCase {
  std::string exe;
  std::vector<std::string> args;
  SuiteFile file;
  bool local_data;
  Mode want;
  App want_app;
  std::string want_target = "";
  std::string want_fatal = "";
};

TEST(RunModeTest, DecisionTable) {
  const std::string mail = "/opt/mq/mailquill-desktop";
  const std::string hosted = "http://127.0.0.1:8080";
  const RunModeCase cases[] = {
      // No suite file: the data folder decides.
      {mail, {}, SuiteFile::Absent, false, Mode::Chooser, App::Mail},
      {mail, {}, SuiteFile::Absent, true, Mode::Standalone, App::Mail},
      // A malformed suite file is a missing one.
      {"/opt/mq/NoteQuill", {}, SuiteFile::Malformed, false, Mode::Chooser, App::Notes},
      {"/opt/mq/NoteQuill", {}, SuiteFile::Malformed, true, Mode::Standalone, App::Notes},
      // Local: every app but chat in local mode; chat as a standalone desktop.
      {"/opt/mq/CalendarQuill", {}, SuiteFile::Local, false, Mode::Local, App::Calendar},
      {"/opt/mq/ChatQuill", {}, SuiteFile::Local, false, Mode::Standalone, App::Chat},
      {mail, {"--app", "ChatQuill"}, SuiteFile::Local, false, Mode::Standalone, App::Chat},
      {"/opt/mq/ChatQuill", {"--app", "contacts"}, SuiteFile::Local, false, Mode::Local, App::Contacts},
      // Hosted: the file's address, unchanged, also when empty.
      {"/opt/mq/ContactQuill", {}, SuiteFile::Hosted, false, Mode::Hosted, App::Contacts, "https://mail.example.org/"},
      {mail, {}, SuiteFile::HostedNoURL, true, Mode::Hosted, App::Mail, ""},
      // Any other suite file: standalone, local data or not.
      {mail, {}, SuiteFile::OtherMode, false, Mode::Standalone, App::Mail},
      {"/opt/mq/ChatQuill", {}, SuiteFile::NoMode, false, Mode::Standalone, App::Chat},
      // --suite-hosted wins over a suite file of either mode and over none.
      {mail, {"--suite-hosted", hosted}, SuiteFile::Local, false, Mode::Hosted, App::Mail, hosted},
      {mail, {"--suite-hosted", hosted}, SuiteFile::Hosted, false, Mode::Hosted, App::Mail, hosted},
      {"/opt/mq/ChatQuill", {"--suite-hosted", hosted}, SuiteFile::Absent, false, Mode::Hosted, App::Chat, hosted},
      // An empty address counts as not given; a later one overrides.
      {mail, {"--suite-hosted", ""}, SuiteFile::Absent, true, Mode::Standalone, App::Mail},
      {mail, {"--suite-hosted", hosted, "--suite-hosted", ""}, SuiteFile::Local, false, Mode::Local, App::Mail},
      {mail, {"--suite-hosted", "http://a", "--suite-hosted", hosted}, SuiteFile::Absent, false, Mode::Hosted, App::Mail, hosted},
      // A value option as the last argument changes nothing.
      {"/opt/mq/NoteQuill", {"--app"}, SuiteFile::Local, false, Mode::Local, App::Notes},
      {mail, {"--suite-hosted"}, SuiteFile::Absent, false, Mode::Chooser, App::Mail},
      // --core wins over everything after the scan.
      {mail, {"--suite-hosted", hosted, "--core"}, SuiteFile::Hosted, false, Mode::Core, App::Mail},
      {"/opt/mq/ChatQuill", {"--core"}, SuiteFile::Malformed, false, Mode::Core, App::Chat},
      // Repeated --app: the last one.
      {mail, {"--app", "chat", "--app", "Notes"}, SuiteFile::Local, false, Mode::Local, App::Notes},
      // A value is consumed: "--core" as the hosted address is no option.
      {mail, {"--suite-hosted", "--core"}, SuiteFile::Absent, false, Mode::Hosted, App::Mail, "--core"},
      // Unknown arguments are ignored.
      {mail, {"--port", "9000", "--data-dir", "/tmp/x", "-v"}, SuiteFile::Local, false, Mode::Local, App::Mail},
      // The self-test runs wherever it stands; the rest is not scanned.
      {mail, {"--core", "--update-apply-test", "--app", "foo"}, SuiteFile::Local, false, Mode::UpdateApplyTest, App::Mail},
      {mail, {"--app", "notes", "--update-relaunched", "--core"}, SuiteFile::Absent, false, Mode::UpdateRelaunched,
       App::Notes},
      // An invalid --app ends the process, unless the self-test came first.
      {mail, {"--app", "foo"}, SuiteFile::Local, false, Mode::Fatal, App::Mail, "",
       "[suite] unknown app \"foo\" (want mail|calendar|notes|contacts|chat)"},
      {mail, {"--app", "files", "--update-apply-test"}, SuiteFile::Absent, false, Mode::Fatal, App::Mail, "",
       "[suite] unknown app \"files\" (want mail|calendar|notes|contacts|chat)"},
      {mail, {"--app", "--core"}, SuiteFile::Absent, false, Mode::Fatal, App::Mail, "",
       "[suite] unknown app \"--core\" (want mail|calendar|notes|contacts|chat)"},
  };
  for (const auto& c : cases) {
    std::vector<const char*> argv{c.exe.c_str()};
    for (const auto& a : c.args) argv.push_back(a.c_str());
    std::string trace = c.exe;
    for (const auto& a : c.args) trace += " [" + a + "]";
    SCOPED_TRACE(trace);
    int loads = 0, probes = 0;
    ModeInputs inputs{[&] {
                        ++loads;
                        return fake_suite_file(c.file);
                      },
                      [&] {
                        ++probes;
                        return c.local_data;
                      }};
    const Decision d = DecideRunMode(c.exe, static_cast<int>(argv.size()), argv.data(), inputs);
    EXPECT_EQ(ModeName(d.mode), ModeName(c.want));
    EXPECT_EQ(Key(d.app), Key(c.want_app));
    EXPECT_EQ(d.target, c.want_target);
    EXPECT_EQ(d.fatal, c.want_fatal);
    EXPECT_LE(loads, 1);
    // The data folder is looked at only when no suite file decides.
    const bool file_decides = c.file != SuiteFile::Absent && c.file != SuiteFile::Malformed;
    if (file_decides || (c.want != Mode::Chooser && c.want != Mode::Standalone)) {
      EXPECT_EQ(probes, 0);
    }
  }
}

}  // namespace
}  // namespace mq::suite
