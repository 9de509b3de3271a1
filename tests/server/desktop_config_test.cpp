/*
 * Checks how the desktop application stores its mail-server settings in mailserver.json, takes
 * them into the live configuration and decides who may change them. All but one of the tests call
 * start(), which passes cfg_ to NewDesktop, and then give requests straight to the handler without
 * a network. The application changes that same cfg_, so a test sees the effect of a save or of the
 * stored file in its fields. A file that is meant to apply at start has to be written before
 * start().
 */
#include "server/desktop_config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "core/log.h"
#include "server/fixture.h"
#include "support/services.h"

namespace mq::server {
namespace {

using testing::Call;
using testing::FakeServices;
using testing::run;

// The two TLS values differ, so mixing up IMAP and SMTP would show. The key "extra" is unknown to
// the settings and must not reach the file.
const char* kGood =
    R"({"imapHost":"imap.example","imapPort":993,"imapTls":true,"smtpHost":"smtp.example","smtpPort":587,"smtpTls":false,"extra":1})";

class DesktopConfigTest : public ::testing::Test {
 protected:
  // Called by the tests themselves and not by a SetUp, so that a test can first put a settings
  // file in place.
  void start() {
    auto app = NewDesktop(cfg_, dir_.path(), services_);
    ASSERT_TRUE(app) << app.error().message();
    app_ = std::move(*app);
  }
  void TearDown() override {
    // Empty in a test that uses the settings handler without an application.
    if (app_) app_->Stop();
  }
  // Adds the JSON content type unless the caller gave one, whatever the letter case of its name.
  // An empty value counts as given, so a test can send a request without a usable type.
  http::Response save(std::string body, std::vector<std::pair<std::string, std::string>> headers = {}) {
    bool typed = false;
    for (const auto& [k, v] : headers) typed = typed || text::equal_fold(k, "Content-Type");
    if (!typed) headers.emplace_back("Content-Type", "application/json");
    return run(app_->Handler, Call{"POST", "/api/desktop/mail-config", std::move(headers), std::move(body)});
  }
  // The stream is a temporary and closes at the end of the statement, so the text is in the file
  // before the next step reads it.
  void write_file(const std::string& text) { std::ofstream(dir_ / "mailserver.json") << text; }

  test::TempDir dir_;
  config::Config cfg_ = testing::good_config();
  // Shared with the application, so a test can change what the services answer after start().
  std::shared_ptr<FakeServices> services_ = std::make_shared<FakeServices>();
  // Declared last and so destroyed first, before the configuration and the folder it works with.
  std::unique_ptr<App> app_;
};

TEST_F(DesktopConfigTest, SaveWritesTheFileAndUpdatesTheLiveConfiguration) {
  start();
  auto res = save(kGood);
  ASSERT_EQ(res.status(), 200) << res.body();
  EXPECT_EQ(res.body(), "{\"success\":true}");
  EXPECT_EQ(res.header("Content-Type"), "application/json");

  auto path = dir_ / "mailserver.json";
  // The whole text is compared: fixed key order, two blanks of indentation, no final newline and
  // no "extra".
  EXPECT_EQ(test::read_file(path),
            "{\n  \"imapHost\": \"imap.example\",\n  \"imapPort\": 993,\n  \"imapTls\": true,\n"
            "  \"smtpHost\": \"smtp.example\",\n  \"smtpPort\": 587,\n  \"smtpTls\": false\n}");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask keeps the permission bits only; the file is readable and writable by its owner and
  // nobody else.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  EXPECT_EQ(cfg_.IMAPHost, "imap.example");
  EXPECT_EQ(cfg_.IMAPPort, 993);
  EXPECT_TRUE(cfg_.IMAPTLS);
  EXPECT_EQ(cfg_.SMTPHost, "smtp.example");
  EXPECT_EQ(cfg_.SMTPPort, 587);
  EXPECT_FALSE(cfg_.SMTPTLS);

  auto get = run(app_->Handler, Call{"GET", "/api/desktop/mail-config"});
  EXPECT_EQ(get.status(), 200);
  EXPECT_EQ(get.body(),
            "{\"configured\":true,\"config\":{\"imapHost\":\"imap.example\",\"imapPort\":993,\"imapTls\":true,"
            "\"smtpHost\":\"smtp.example\",\"smtpPort\":587,\"smtpTls\":false}}\n");
}

TEST_F(DesktopConfigTest, RefusalsChangeNothing) {
  // The TLS keys are missing here, yet the file counts as complete: the last check of this test
  // finds its host in the live configuration.
  write_file(R"({"imapHost":"old.example","imapPort":143,"smtpHost":"old.example","smtpPort":25})");
  start();
  const std::string before = test::read_file(dir_ / "mailserver.json");
  // A port given as text is treated like a missing one, so "993" in quotes gets the same answer as
  // port 0.
  struct Case {
    const char* name;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
    const char* error;
  } cases[] = {
      {"empty body", "", {}, 400,
       "Request arrived empty (webview body loss). Please restart the app and try again."},
      {"white space", " \n\t", {{"X-ZQ-Body-Mirror", "abc"}}, 400,
       "Request arrived empty (webview body loss). Please restart the app and try again."},
      {"not JSON", "{imap", {}, 400, "Invalid request: could not read server details"},
      {"missing SMTP host", R"({"imapHost":"a","imapPort":1,"smtpPort":2})", {}, 400,
       "IMAP and SMTP host/port are required"},
      {"zero port", R"({"imapHost":"a","imapPort":0,"smtpHost":"b","smtpPort":2})", {}, 400,
       "IMAP and SMTP host/port are required"},
      {"port as text", R"({"imapHost":"a","imapPort":"993","smtpHost":"b","smtpPort":2})", {}, 400,
       "IMAP and SMTP host/port are required"},
  };
  for (const auto& c : cases) {
    log::Capture logs;
    auto res = save(c.body, c.headers);
    EXPECT_EQ(res.status(), c.status) << c.name;
    EXPECT_EQ(res.body(), "{\"error\":\"" + std::string(c.error) + "\"}\n") << c.name;
    // The log line states an absence: "true" means that the mirror header was missing, "false"
    // that it was sent. The answer to the client is the same in both cases.
    if (std::string_view(c.name) == "empty body") {
      EXPECT_TRUE(logs.contains("EMPTY body received (webview body loss; no X-ZQ-Body-Mirror present: true)"));
    }
    if (std::string_view(c.name) == "white space") {
      EXPECT_TRUE(logs.contains("no X-ZQ-Body-Mirror present: false"));
    }
  }
  EXPECT_EQ(test::read_file(dir_ / "mailserver.json"), before);
  EXPECT_EQ(cfg_.IMAPHost, "old.example");
}

TEST_F(DesktopConfigTest, StoredSettingsApplyAtStartOnlyWhenComplete) {
  // Only the SMTP host is empty, but the settings apply as a whole or not at all, so the complete
  // IMAP half is left out too.
  write_file(R"({"imapHost":"stored.example","imapPort":993,"imapTls":true,"smtpHost":"","smtpPort":587})");
  start();
  EXPECT_EQ(cfg_.IMAPHost, "imap.env.example");
  EXPECT_EQ(cfg_.SMTPHost, "smtp.env.example");
  auto get = run(app_->Handler, Call{"GET", "/api/desktop/mail-config"});
  // The route still returns the stored values, marked as not configured.
  EXPECT_NE(get.body().find("\"configured\":false"), std::string::npos);
  EXPECT_NE(get.body().find("stored.example"), std::string::npos);
}

TEST_F(DesktopConfigTest, CompleteStoredSettingsReplaceTheEnvironmentServers) {
  write_file(R"({"imapHost":"stored.example","imapPort":994,"imapTls":false,"smtpHost":"smtp.stored","smtpPort":25,"smtpTls":true})");
  start();
  EXPECT_EQ(cfg_.IMAPHost, "stored.example");
  EXPECT_EQ(cfg_.IMAPPort, 994);
  EXPECT_FALSE(cfg_.IMAPTLS);
  EXPECT_EQ(cfg_.SMTPHost, "smtp.stored");
  EXPECT_TRUE(cfg_.SMTPTLS);
}

TEST_F(DesktopConfigTest, UnreadableFilesCountAsEmpty) {
  // Uses the handler directly, because the result of read() and its log text are the subject here.
  DesktopConfigHandler h(dir_.path());
  {
    log::Capture logs;
    EXPECT_EQ(h.read(), MailServerConfig{});
    EXPECT_EQ(logs.text(), "");  // no file is no problem
  }
  // A file that is there but cannot be used is said so, with its path.
  const std::string path = (dir_.path() / "mailserver.json").string();
  // The third text breaks off after a readable host and port. Nothing is taken from it: a file
  // that does not parse as a whole gives empty settings.
  for (const char* body : {"not json", "", R"({"imapHost":"mail.example","imapPort":993,"smtpH)"}) {
    SCOPED_TRACE(body);
    write_file(body);
    log::Capture logs;
    EXPECT_EQ(h.read(), MailServerConfig{});
    EXPECT_TRUE(logs.contains("[desktop] mail-server settings not used: " + path + ": unreadable JSON"))
        << logs.text();
  }
  // A key of the wrong type stays empty; the others are taken.
  write_file(R"({"imapHost":7,"imapPort":993,"smtpHost":"s","smtpPort":"x"})");
  // Unlike the texts above this one parses, so each key is judged by itself: the number 7 is no
  // host and "x" is no port, while 993 and "s" are kept.
  auto c = h.read();
  EXPECT_EQ(c.imapHost, "");
  EXPECT_EQ(c.imapPort, 993);
  EXPECT_EQ(c.smtpHost, "s");
  EXPECT_EQ(c.smtpPort, 0);
}

TEST_F(DesktopConfigTest, AfterTheFirstAccountOnlyAnAdministratorMaySave) {
  start();
  // Set after the start and still effective, so the application asks the services at the time of
  // the request.
  services_->users_exist = true;
  // No cookie gives 401, a signed-in user without the administrator's role 403. The fake services
  // take the address itself as the token.
  struct Case {
    const char* who;
    int status;
  } cases[] = {{"", 401}, {"authToken=user@example.com", 403}, {"authToken=admin@example.com", 200}};
  for (const auto& c : cases) {
    std::vector<std::pair<std::string, std::string>> h;
    if (*c.who) h.emplace_back("Cookie", c.who);
    EXPECT_EQ(save(kGood, h).status(), c.status) << c.who;
  }
  // Reading stays open.
  EXPECT_EQ(run(app_->Handler, Call{"GET", "/api/desktop/mail-config"}).status(), 200);
}

// Before the first account exists the route is open; a page of another site
// can only send it a "simple" body (form or text/plain) without asking first.
TEST_F(DesktopConfigTest, OnlyAJsonBodyIsSaved) {
  start();
  // "application/jsonp" shows that the type is compared as a whole and not by its beginning. The
  // last case shows that letter case and a charset parameter do not matter.
  struct Case {
    const char* type;
    int status;
  } cases[] = {{"text/plain", 415},
               {"text/plain;charset=UTF-8", 415},
               {"application/x-www-form-urlencoded", 415},
               {"multipart/form-data; boundary=x", 415},
               {"", 415},
               {"application/jsonp", 415},
               {"application/json", 200},
               {"Application/JSON; charset=utf-8", 200}};
  for (const auto& c : cases) {
    auto res = save(kGood, {{"Content-Type", c.type}});
    EXPECT_EQ(res.status(), c.status) << c.type;
    if (c.status == 415) {
      EXPECT_EQ(res.body(), "{\"error\":\"Content-Type must be application/json\"}\n") << c.type;
    }
  }
}

// A page whose own name was rebound to 127.0.0.1 sends its own Host and a
// matching Origin: the Host check stops it before the open first-run save.
TEST_F(DesktopConfigTest, RebindingPageCannotSave) {
  start();
  // The body and its type are the ones accepted elsewhere, and no account exists, so the 421 can
  // only come from the foreign names in the headers.
  auto res = save(kGood, {{"Host", "rebind.evil.example:5174"}, {"Origin", "http://rebind.evil.example:5174"}});
  EXPECT_EQ(res.status(), 421);
  EXPECT_EQ(cfg_.IMAPHost, "imap.env.example");
  EXPECT_FALSE(std::filesystem::exists(dir_ / "mailserver.json"));
}

// A data folder that went away: the answer says what failed without the
// folder's place on this machine; the log has the whole text.
TEST_F(DesktopConfigTest, FailedSaveAnswersWithoutTheFolderPath) {
  start();
  const std::string folder = dir_.path().string();
  // Removed after the start, so that it is the save that fails and not the start.
  std::filesystem::remove_all(dir_.path());
  log::Capture logs;
  auto res = save(kGood);
  EXPECT_EQ(res.status(), 500);
  EXPECT_EQ(res.body().find(folder), std::string::npos) << res.body();
  EXPECT_NE(res.body().find("Could not save: "), std::string::npos) << res.body();
  EXPECT_NE(res.body().find("mailserver.json"), std::string::npos) << res.body();
  EXPECT_TRUE(logs.contains("[desktop] mail-config save failed: ")) << logs.text();
  EXPECT_TRUE(logs.contains(folder + "/")) << logs.text();
  // The live configuration may change only once the file is written; otherwise the running
  // application and its next start would disagree.
  EXPECT_EQ(cfg_.IMAPHost, testing::good_config().IMAPHost) << "the live settings stay";
  std::filesystem::create_directories(dir_.path());  // for the fixture's clean-up
}

TEST_F(DesktopConfigTest, OversizedBody) {
  start();
  // One byte over the limit. A body of blanks within the limit is refused as empty with 400, so
  // the 413 shows that the size is checked first.
  auto res = save(std::string(DesktopConfigHandler::kMaxBody + 1, ' '));
  EXPECT_EQ(res.status(), 413);
  EXPECT_EQ(res.body(), "{\"error\":\"request body too large\"}\n");
}

}  // namespace
}  // namespace mq::server
