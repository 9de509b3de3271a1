// The whole update hand-off with the real program: "--update-apply-test"
// stages and launches the apply script, which ends every app and the core,
// runs the test installer and relaunches the program with
// "--update-relaunched". It runs in a private process namespace, so the
// script's pkill of the five app names reaches only this test's dummies.
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <regex>
#include <string>

#include "core/crypto.h"
#include "core/files.h"
#include "update/apply.h"

namespace mq::update {
namespace {

namespace fs = std::filesystem;

// The unshare command line that gives a private process namespace here
// (with a user namespace when not root); empty with the reason when none
// can be made.
std::string namespace_prefix(std::string& why) {
  std::string base = "unshare --pid --fork --mount-proc";
  if (::geteuid() != 0) base = "unshare --user --map-root-user --pid --fork --mount-proc";
  const fs::path out = fs::temp_directory_path() / ("mq-unshare-" + crypto::random_hex(4));
  const int rc = std::system((base + " /bin/true > " + shellQuote(out.string()) + " 2>&1").c_str());
  why = files::read_all(out).value_or("");
  fs::remove(out);
  if (rc != 0) return "";
  return base;
}

TEST(UpdateApplyChain, SelfTestEndsTheAppsAndTheCoreAndRelaunches) {
  std::string why;
  const std::string unshare = namespace_prefix(why);
  if (unshare.empty()) GTEST_SKIP() << "no private process namespace can be made here: " << why;

  const fs::path root = fs::temp_directory_path() / ("mq apply chain '" + crypto::random_hex(4) + "'");
  const fs::path suite = root / "suite";
  const fs::path bin = root / "bin";
  fs::create_directories(suite);
  fs::create_directories(bin);
  for (const auto& name : AppExecutableNames()) fs::create_symlink("/bin/sleep", bin / name);

  // The namespace's first process: starts the dummies and a core, runs the
  // self-test, waits for the relaunch marker and reports who is left.
  std::string driver = "set -u\n";
  driver += "export ZQ_SUITE_DIR=" + shellQuote(suite.string()) + "\n";
  driver += "bin=" + shellQuote(bin.string()) + "\n";
  driver += "for n in MailQuill CalendarQuill NoteQuill ContactQuill ChatQuill; do\n"
            "  \"$bin/$n\" 600 & eval \"pid_$n=\\$!\"\n"
            "done\n";
  driver += "/bin/sh -c 'sleep 600; :' sh --core & core=$!\n";
  driver += "printf '{\\n  \"pid\": %s,\\n  \"port\": 1,\\n  \"token\": \"t\"\\n}\\n' \"$core\" > "
            "\"$ZQ_SUITE_DIR/core.json\"\n";
  driver += shellQuote(MQ_DESKTOP_BIN) + " --update-apply-test; echo \"self-test exit $?\"\n";
  driver += "i=0\n"
            "while [ $i -lt 600 ] && { [ ! -s \"$ZQ_SUITE_DIR/apply-test-relaunched.txt\" ] || "
            "[ -e \"$ZQ_SUITE_DIR/apply-update.sh\" ]; }; do sleep 0.1; i=$((i + 1)); done\n";
  driver += "state() { s=$(cut -d' ' -f3 \"/proc/$1/stat\" 2>/dev/null); "
            "if [ -z \"$s\" ] || [ \"$s\" = Z ]; then echo ended; else echo running; fi; }\n";
  driver += "for n in MailQuill CalendarQuill NoteQuill ContactQuill ChatQuill; do\n"
            "  eval \"p=\\$pid_$n\"; echo \"$n $(state \"$p\")\"\n"
            "done\n";
  driver += "echo \"core $(state \"$core\")\"\n";
  const fs::path driver_path = root / "driver.sh";
  ASSERT_TRUE(files::write_private(driver_path, driver));
  const fs::path out = root / "out.txt";
  const int rc = std::system((unshare + " /bin/sh " + shellQuote(driver_path.string()) + " > " +
                              shellQuote(out.string()) + " 2>&1")
                                 .c_str());
  const std::string report = files::read_all(out).value_or("");
  EXPECT_EQ(rc, 0) << report;
  EXPECT_NE(report.find("self-test exit 0\n"), std::string::npos) << report;
  EXPECT_NE(report.find("[update-apply-test] launching detached " + (suite / "apply-update.sh").string()),
            std::string::npos)
      << report;
  for (const auto& name : AppExecutableNames()) {
    EXPECT_NE(report.find(name + " ended\n"), std::string::npos) << report;
  }
  EXPECT_NE(report.find("core ended\n"), std::string::npos) << report;

  EXPECT_TRUE(files::read_all(suite / "apply-test-installed.txt").value_or("").starts_with("installed at "));
  const std::string relaunched = files::read_all(suite / "apply-test-relaunched.txt").value_or("");
  EXPECT_TRUE(std::regex_match(
      relaunched, std::regex(R"(relaunched \d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d))")))
      << relaunched;
  EXPECT_EQ(files::mode_of(suite / "apply-test-relaunched.txt"), 0600u);
  EXPECT_FALSE(fs::exists(suite / "apply-update.sh"));
  EXPECT_TRUE(fs::exists(suite / "apply-test-setup.sh"));
  EXPECT_TRUE(fs::exists(suite / "apply-test-relaunch.sh"));
  std::error_code ec;
  fs::remove_all(root, ec);
}

}  // namespace
}  // namespace mq::update
