// The scheduled-send tests' common ground: both engines, the scheduler's own
// Dovecot account (emptied before each test) as the owner of the rows, with
// its encrypted password stored, the SMTP recorder as the outgoing server,
// and helpers that add rows and find what reached the recorder.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "config/config.h"
#include "core/crypto.h"
#include "db/db_fixture.h"
#include "mail/queue_fixture.h"
#include "mail/scheduled.h"
#include "smtp/recorder.h"
#include "support/services.h"

namespace mq::scheduler::testing {

namespace fs = std::filesystem;
using mq::test::operator-;
using mq::test::operator+;

class SchedulerTest : public mq::test::QueueTest {
 protected:
  void SetUp() override {
    QueueTest::SetUp();
    if (HasFatalFailure()) return;
    auto smtp = mq::test::smtp();
    imap = mq::test::imap();
    auto account = mq::test::fresh_mail_account("MQ_TEST_IMAP_SCHEDULE_USER", "MQ_TEST_IMAP_SCHEDULE_PASS");
    auto maildir = mq::test::required_env("MQ_TEST_IMAP_MAILDIR");
    hold_file = mq::test::required_env("MQ_TEST_SMTP_HOLD_FILE").value_or("");
    ASSERT_TRUE(smtp && imap && account && maildir && !hold_file.empty());
    service = *smtp;
    owner = account->user;
    sent_dir = fs::path(*maildir) / owner.substr(0, owner.find('@')) / "Maildir" / ".Sent";
    cfg.EncryptionKey = std::string(32, 'e');
    cfg.IMAPHost = imap->host;
    cfg.IMAPPort = imap->port;
    cfg.IMAPTLS = false;
    use_smtp_port(smtp->port);
    ASSERT_TRUE(add_user(owner));
    auto enc = cfg.EncryptPassword(account->password);
    ASSERT_TRUE(enc);
    ASSERT_TRUE(pool().exec("UPDATE users SET encrypted_password = ? WHERE email = ?", {*enc, owner}));
    for (const auto& dir : {service.spool, hold_spool()}) {
      for (const auto& n : smtp::testing::names_in(dir)) seen.insert((dir / n).string());
    }
    std::error_code ec;
    fs::remove(hold_file, ec);
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove(hold_file, ec);
    QueueTest::TearDown();
  }

  void use_smtp_port(int port) {
    config::MailServers servers = cfg.GetMailServers();
    servers.SMTPHost = service.host;
    servers.SMTPPort = port;
    servers.SMTPTLS = false;
    cfg.SetMailServers(servers);
  }
  fs::path hold_spool() const { return service.mode_spool("holddata"); }
  int hold_port() const {
    auto it = service.mode_ports.find("holddata");
    return it == service.mode_ports.end() ? 0 : it->second;
  }

  // A pending row of the owner due `ago` before the database's now.
  int64_t due(const std::string& subject, std::chrono::seconds ago,
              std::vector<std::string> to = {"ann@rcpt.test"}, const std::string& attachments = "",
              const std::string& owner_override = "") {
    auto id = mail::CreateScheduledEmail(owner_override.empty() ? owner : owner_override, to, {}, {}, subject,
                                         "Text of " + subject, "", db_now() - ago, attachments);
    EXPECT_TRUE(id) << id.error().message();
    return id.value_or(0);
  }
  // "status/error" of a row ("" for NULL).
  std::string state(int64_t id) { return values("SELECT status, error FROM scheduled_emails WHERE id = ?", {id}); }

  // A message the recorder accepted in `dir`: its number and bytes.
  struct Got {
    int n = 0;
    std::string eml;
  };
  // Every new message in `dir` whose subject is `subject`.
  std::vector<Got> arrived(const fs::path& dir, const std::string& subject) {
    std::vector<Got> out;
    for (const auto& name : smtp::testing::names_in(dir)) {
      if (!name.ends_with(".eml") || seen.contains((dir / name).string())) continue;
      std::string eml = mq::test::read_file(dir / name);
      if (eml.find("\r\nSubject: " + subject + "\r\n") == std::string::npos) continue;
      out.push_back({std::stoi(name), std::move(eml)});
    }
    std::sort(out.begin(), out.end(), [](const Got& a, const Got& b) { return a.n < b.n; });
    return out;
  }
  // Waits (30 s) until `dir` holds a new message with that subject.
  std::optional<Got> wait_arrived(const fs::path& dir, const std::string& subject) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < until) {
      auto got = arrived(dir, subject);
      if (!got.empty()) return got.front();
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return std::nullopt;
  }
  // Number of files in the owner's Sent folder.
  size_t sent_count() {
    size_t n = 0;
    for (const char* sub : {"new", "cur"}) n += smtp::testing::names_in(sent_dir / sub).size();
    return n;
  }
  bool wait_sent_count(size_t n) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < until) {
      if (sent_count() >= n) return sent_count() == n;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  config::Config cfg;
  std::optional<mq::test::ImapService> imap;
  mq::test::SmtpService service;
  std::string owner, hold_file;
  fs::path sent_dir;
  std::set<std::string> seen;
};

}  // namespace mq::scheduler::testing
