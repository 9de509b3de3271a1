// The suite folder, the suite file and session file, the data folder and
// the signing secret.
#include "suite/suite_files.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include "core/files.h"
#include "core/log.h"
#include "suite/data_dir.h"
#include "suite/env.h"
#include "support/services.h"

namespace mq::suite {
namespace {

namespace fs = std::filesystem;

// Opening with trunc drops what the file held, and binary mode writes the bytes as given. The
// parent folder must exist already, so tests that write into the suite folder by hand call
// SuiteDir() first.
void write_file(const fs::path& p, const std::string& data) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << data;
}

// A suite folder of its own per test.
class SuiteFilesTest : public ::testing::Test {
 protected:
  // Names the folder without creating it. The first SuiteDir() or Save() in a test makes it.
  void SetUp() override {
    dir_ = tmp_ / "suite";
    env_.set("ZQ_SUITE_DIR", dir_.string());
  }
  mq::test::TempDir tmp_;
  // Members are destroyed in reverse order, so env_ goes before the tmp_ folder its variable
  // points into.
  test::ScopedEnv env_;
  fs::path dir_;
};

TEST(SuiteDirTest, ComesFromTheEnvironmentAtEachCall) {
  mq::test::TempDir tmp;
  // The rows go down the order of choice. ZQ_SUITE_DIR is used as it stands, with no
  // MailQuillSuite added; an empty value counts as unset. XDG_CONFIG_HOME comes next, but a
  // relative one is passed over for HOME/.config. With none of them usable there is no folder to
  // name.
  struct Case {
    std::optional<std::string> suite, xdg, home;
    std::optional<fs::path> want;  // nullopt: an error
  } cases[] = {
      {(tmp / "a/b/suite").string(), std::nullopt, std::nullopt, tmp / "a/b/suite"},
      {"", (tmp / "xdg").string(), (tmp / "home").string(), tmp / "xdg/MailQuillSuite"},
      {std::nullopt, "relative/xdg", (tmp / "home").string(), tmp / "home/.config/MailQuillSuite"},
      {std::nullopt, "", (tmp / "home").string(), tmp / "home/.config/MailQuillSuite"},
      {std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {std::nullopt, "relative", "", std::nullopt},
  };
  for (const auto& c : cases) {
    test::ScopedEnv env;
    // All three variables are set in each row, nullopt standing for unset, so the environment of
    // the test run cannot decide a result.
    env.set("ZQ_SUITE_DIR", c.suite);
    env.set("XDG_CONFIG_HOME", c.xdg);
    env.set("HOME", c.home);
    auto got = SuiteDir();
    if (!c.want) {
      EXPECT_FALSE(got) << "xdg " << c.xdg.value_or("-") << " home " << c.home.value_or("-");
      // The data folder path does not fail with the suite folder: without a config folder it falls
      // back to a relative path.
      EXPECT_EQ(DataDirPath(), fs::path("MailQuill"));
      continue;
    }
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, *c.want);
    EXPECT_TRUE(fs::is_directory(*c.want));
    EXPECT_EQ(files::mode_of(*c.want), 0700u);
  }
}

TEST(SuiteDirTest, MissingParentsAreMadeOwnerOnly) {
  mq::test::TempDir tmp;
  test::ScopedEnv env;
  const fs::path dir = tmp / "x/y/z";
  env.set("ZQ_SUITE_DIR", dir.string());
  ::umask(022);
  ASSERT_TRUE(SuiteDir());
  // Under umask 022 a folder made with the usual 0777 would come out as 0755. Finding 0700 on x
  // and x/y too shows that the mode is given at every level, not just the last.
  for (const fs::path& p : {tmp / "x", tmp / "x/y", dir}) EXPECT_EQ(files::mode_of(p), 0700u) << p;
  // A file where the folder should be is an error, not a silent success.
  write_file(tmp / "file", "x");
  env.set("ZQ_SUITE_DIR", (tmp / "file").string());
  EXPECT_FALSE(SuiteDir());
}

TEST_F(SuiteFilesTest, ConfigIsWrittenInTheFixedFormat) {
  ASSERT_TRUE(Save(Config{{"hosted", "https://mail.example.com/?a=1&b=<2>"}}));
  EXPECT_EQ(mq::test::read_file(dir_ / "suite.json"),
            "{\n"
            "  \"connection\": {\n"
            "    \"mode\": \"hosted\",\n"
            "    \"instance_url\": \"https://mail.example.com/?a=1\\u0026b=\\u003c2\\u003e\"\n"
            "  }\n"
            "}\n");
  auto back = LoadConfig();
  // Two levels are tested: the outer result is false on an error, the inner optional is empty when
  // there is no record.
  ASSERT_TRUE(back && *back);
  EXPECT_EQ((*back)->connection.mode, "hosted");
  EXPECT_EQ((*back)->connection.instance_url, "https://mail.example.com/?a=1&b=<2>");
}

TEST_F(SuiteFilesTest, SessionIsWrittenInTheFixedFormatOwnerOnlyOverAnOpenFile) {
  ASSERT_TRUE(SuiteDir());
  // An older, longer file readable by everybody.
  write_file(dir_ / "session.json", std::string(500, ' ') + "{}");
  ::chmod((dir_ / "session.json").c_str(), 0644);
  // The old file has 502 bytes and mode 0644. Bytes left behind would break the comparison below,
  // and a mode given at creation has no effect on a file that exists, so Save must see to both.
  ASSERT_TRUE(Save(Session{"tok", "ann@example.com", "https://mail.example.com"}));
  EXPECT_EQ(mq::test::read_file(dir_ / "session.json"),
            "{\n"
            "  \"token\": \"tok\",\n"
            "  \"email\": \"ann@example.com\",\n"
            "  \"instance_url\": \"https://mail.example.com\"\n"
            "}\n");
  EXPECT_EQ(files::mode_of(dir_ / "session.json"), 0600u);
  auto back = LoadSession();
  ASSERT_TRUE(back && *back);
  EXPECT_EQ((*back)->email, "ann@example.com");
}

TEST_F(SuiteFilesTest, MissingFilesAndEmptyTokensAreNoRecord) {
  // Not even the folder exists yet, and the load still succeeds with an empty record. Callers can
  // thus tell a first start from a broken file.
  auto none = LoadConfig();
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  auto no_session = LoadSession();
  ASSERT_TRUE(no_session);
  EXPECT_FALSE(*no_session);

  // The file is written and holds an email, but without a token it does not count as a session.
  ASSERT_TRUE(Save(Session{"", "ann@example.com", "https://x"}));
  auto empty = LoadSession();
  ASSERT_TRUE(empty);
  EXPECT_FALSE(*empty);

  ASSERT_TRUE(Save(Session{"t", "a", "b"}));
  EXPECT_TRUE(ClearSession());
  EXPECT_FALSE(fs::exists(dir_ / "session.json"));
  // Clearing twice succeeds: a file already gone is the state that was asked for.
  EXPECT_TRUE(ClearSession());
}

TEST_F(SuiteFilesTest, KeysAreMatchedWithoutRegardToCaseAndUnknownOnesIgnored) {
  ASSERT_TRUE(SuiteDir());
  // Unknown keys appear at both levels, one of them with an array as its value, and neither
  // disturbs the load. The absent instance_url stays an empty string.
  write_file(dir_ / "suite.json", R"({"Connection":{"MODE":"local","extra":1},"other":[1]})");
  auto c = LoadConfig();
  ASSERT_TRUE(c && *c);
  EXPECT_EQ((*c)->connection.mode, "local");
  EXPECT_EQ((*c)->connection.instance_url, "");
}

TEST_F(SuiteFilesTest, MalformedFilesAreErrors) {
  ASSERT_TRUE(SuiteDir());
  // In turn: cut short, no JSON at all, an array at the top, a number for a string, a string for
  // an object, and text after a complete value.
  for (const char* text : {"{\"connection\":", "not json", "[1,2]", R"({"connection":{"mode":5}})",
                           R"({"connection":"local"})", R"({"connection":{}} trailing)"}) {
    write_file(dir_ / "suite.json", text);
    EXPECT_FALSE(LoadConfig()) << text;
  }
  write_file(dir_ / "session.json", R"({"token":["x"]})");
  EXPECT_FALSE(LoadSession());
}

TEST(DataDirTest, AnExistingFolderOpenToOthersBecomesOwnerOnly) {
  mq::test::TempDir tmp;
  test::ScopedEnv env;
  env.set("XDG_CONFIG_HOME", (tmp / "cfg").string());
  // The mode of a new folder depends on the umask, so 0755 is set explicitly afterwards.
  fs::create_directories(tmp / "cfg/MailQuill");
  ::chmod((tmp / "cfg/MailQuill").c_str(), 0755);
  auto dir = suiteDataDir();
  ASSERT_TRUE(dir);
  EXPECT_EQ(*dir, tmp / "cfg/MailQuill");
  EXPECT_EQ(files::mode_of(*dir), 0700u);
}

TEST(SecretTest, ShortOrMissingSecretsAreReplacedLongOnesKeptWhole) {
  const std::regex hex64("[0-9a-f]{64}");
  // The limit is 32 bytes of raw file content. 31 letters plus a newline make 32 and are kept; 31
  // letters alone are not. Nothing is trimmed, so the last row comes back with its blanks, 44
  // bytes in all.
  struct Case {
    const char* name;
    std::optional<std::string> before;  // nullopt: no file
    bool kept;
  } cases[] = {
      {"absent", std::nullopt, false},
      {"31 bytes", std::string(31, 'a'), false},
      {"32 bytes with a newline", std::string(31, 'b') + "\n", true},
      {"longer with blanks", "  " + std::string(40, 'c') + " \n", true},
  };
  for (const auto& c : cases) {
    mq::test::TempDir tmp;
    if (c.before) write_file(tmp / "secret.key", *c.before);
    const std::string secret = loadOrCreateSecret(tmp.path());
    if (c.kept) {
      EXPECT_EQ(secret, *c.before) << c.name;
      continue;
    }
    EXPECT_TRUE(std::regex_match(secret, hex64)) << c.name << ": " << secret;
    EXPECT_EQ(mq::test::read_file(tmp / "secret.key"), secret) << c.name;
    EXPECT_EQ(files::mode_of(tmp / "secret.key"), 0600u) << c.name;
    // The next start reads the same secret.
    EXPECT_EQ(loadOrCreateSecret(tmp.path()), secret) << c.name;
  }
}

TEST(SecretTest, AnUnwritableSecretFileIsWarnedAboutAndTheNewSecretUsed) {
  mq::test::TempDir tmp;
  fs::create_directory(tmp / "secret.key");  // neither readable nor writable as a file
  log::Capture cap;
  const std::string secret = loadOrCreateSecret(tmp.path());
  EXPECT_TRUE(std::regex_match(secret, std::regex("[0-9a-f]{64}")));
  EXPECT_TRUE(cap.contains("[desktop] warning: could not persist secret: ")) << cap.text();
  // The warning may tell the reason but must not put the secret in the log.
  EXPECT_FALSE(cap.contains(secret));
}

}  // namespace
}  // namespace mq::suite
