// Sending through the real SMTP recorder, one listener per server behaviour.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "config/config.h"
#include "smtp/recorder.h"
#include "smtp/sender.h"
#include "support/services.h"

namespace mq::smtp {
namespace {

using testing::Session;

// One server behaviour with the message sent to it and the outcome expected. Rows are filled by
// position, so a new field belongs at the end, with a default, or each row has to change.
struct Row {
  const char* name;
  std::string listener;  // "" the main one, a mode, or "smtps"
  bool tls;
  bool good_password = true;
  bool with_password = true;
  bool untrusted_roots = false;
  // Applied to the finished default message just before the send; null leaves it as it is.
  std::function<void(OutgoingMessage&)> change = nullptr;
  std::string error;                       // "" for success; else the whole text (or its start with a trailing '*')
  std::vector<std::string> commands;       // the transcript; "MAIL" stands for the MAIL FROM line
  std::vector<std::string> mail_options{};  // of the accepted message
  // Decides how the row's transcript is recognised: by its own sender address, or by the absence
  // of a MAIL command.
  bool reaches_mail = true;                // the session sends MAIL FROM
};

// Looks up the test services and makes the recorder's authority the trusted one for each test. A
// failed assertion in SetUp keeps the test body from running, so the tests can use the services
// without checking them again.
class SenderRecorder : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = mq::test::smtp();
    auto i = mq::test::imap();
    ASSERT_TRUE(s && i);
    smtp = *s;
    imap = *i;
    // getenv gives null for an unset variable, which must not reach std::string; it becomes "" and
    // fails the next assertion.
    untrusted = std::getenv("MQ_TEST_UNTRUSTED_CERT") ? std::getenv("MQ_TEST_UNTRUSTED_CERT") : "";
    ASSERT_FALSE(untrusted.empty());
    setenv("SSL_CERT_FILE", smtp.ca_file.c_str(), 1);
  }
  void TearDown() override { unsetenv("SSL_CERT_FILE"); }

  mq::test::SmtpService smtp;
  mq::test::ImapService imap;
  std::string untrusted;
};

// Each row makes a config and a message, sends it, and compares three views of the result: the
// returned value, the recorder's transcript of the session and the stored message with its
// envelope.
TEST_F(SenderRecorder, EachServerBehaviourGivesTheRightDialogueAndResult) {
  const std::string fail_star = "*";
  std::vector<Row> rows = {
      {"AUTH send over STARTTLS: RCPT To, Cc, Bcc in order, BODY=8BITMIME", "", true, true, true, false, nullptr, "",
       {"EHLO localhost", "STARTTLS", "EHLO localhost", "AUTH PLAIN", "MAIL BODY", "RCPT TO:<to@nowhere.test>",
        "RCPT TO:<cc@nowhere.test>", "RCPT TO:<bcc@nowhere.test>", "DATA", "QUIT"},
       {"BODY=8BITMIME"}},
      {"flag off: plain even though STARTTLS is offered", "", false, true, true, false, nullptr, "",
       {"EHLO localhost", "AUTH PLAIN", "MAIL BODY", "RCPT TO:<to@nowhere.test>", "RCPT TO:<cc@nowhere.test>",
        "RCPT TO:<bcc@nowhere.test>", "DATA", "QUIT"},
       {"BODY=8BITMIME"}},
      {"no 8BITMIME on offer: no BODY parameter", "no8bitmime", false, true, true, false, nullptr, "",
       {"EHLO localhost", "AUTH PLAIN", "MAIL", "RCPT TO:<to@nowhere.test>", "RCPT TO:<cc@nowhere.test>",
        "RCPT TO:<bcc@nowhere.test>", "DATA", "QUIT"},
       {}},
      {"empty password: no AUTH", "noauth", false, true, false, false, nullptr, "",
       {"EHLO localhost", "MAIL BODY", "RCPT TO:<to@nowhere.test>", "RCPT TO:<cc@nowhere.test>",
        "RCPT TO:<bcc@nowhere.test>", "DATA", "QUIT"},
       {"BODY=8BITMIME"}},
      {"EHLO answered 502: HELO (a server without EHLO has no AUTH either)", "ehlo502", false, true, false, false,
       nullptr, "",
       {"EHLO localhost", "HELO localhost", "MAIL", "RCPT TO:<to@nowhere.test>",
        "RCPT TO:<cc@nowhere.test>", "RCPT TO:<bcc@nowhere.test>", "DATA", "QUIT"},
       {}},
      {"TLS flag on a port without STARTTLS", "nostarttls", true, true, true, false, nullptr,
       "smtp connect failed: smtp: server doesn't support STARTTLS", {"EHLO localhost", "QUIT"}, {}, false},
      {"implicit TLS on port 465", "smtps", true, true, true, false, nullptr, "",
       {"EHLO localhost", "AUTH PLAIN", "MAIL BODY", "RCPT TO:<to@nowhere.test>", "RCPT TO:<cc@nowhere.test>",
        "RCPT TO:<bcc@nowhere.test>", "DATA", "QUIT"},
       {"BODY=8BITMIME"}},
      {"implicit TLS with a certificate the roots do not trust", "smtps", true, true, true, true, nullptr,
       "smtp connect failed: tls: certificate for " + smtp.smtps_host + " refused: *", {}, {}, false},
      {"a refused recipient ends the send before DATA", "", false, true, true, false,
       [](OutgoingMessage& m) { m.Cc = {"refused@nowhere.test"}; },
       "smtp RCPT TO refused@nowhere.test failed: 550 5.1.1 <refused@nowhere.test>: Recipient address rejected",
       {"EHLO localhost", "AUTH PLAIN", "MAIL BODY", "RCPT TO:<to@nowhere.test>", "RCPT TO:<refused@nowhere.test>",
        "QUIT"}},
      {"refused data", "rejectdata", false, true, true, false, nullptr,
       "smtp write failed: 554 5.7.1 Message refused by policy",
       {"EHLO localhost", "AUTH PLAIN", "MAIL BODY", "RCPT TO:<to@nowhere.test>", "RCPT TO:<cc@nowhere.test>",
        "RCPT TO:<bcc@nowhere.test>", "DATA", "QUIT"}},
      {"wrong password", "", false, false, true, false, nullptr, "smtp auth failed: 535 *",
       {"EHLO localhost", "AUTH PLAIN", "QUIT"}, {}, false},
      {"a recipient with CR LF is refused without being sent", "", false, true, true, false,
       [](OutgoingMessage& m) { m.Bcc = {"bcc@nowhere.test\r\nRCPT TO:<smuggled@nowhere.test>"}; },
       "smtp RCPT TO bcc@nowhere.testRCPT TO:<smuggled@nowhere.test> failed: smtp: address must not contain CR, LF "
       "or NUL",
       {"EHLO localhost", "AUTH PLAIN", "MAIL BODY", "RCPT TO:<to@nowhere.test>", "RCPT TO:<cc@nowhere.test>", "QUIT"}},
      {"a From with LF is refused at MAIL FROM", "", false, true, true, false,
       [](OutgoingMessage& m) { m.From += "\nX"; },
       "smtp MAIL FROM failed: smtp: address must not contain CR, LF or NUL", {"EHLO localhost", "AUTH PLAIN", "QUIT"},
       {}, false},
  };
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ++n;
    config::Config cfg;
    config::MailServers servers;
    servers.SMTPTLS = row.tls;
    // The port is fixed at 465 here, so this listener is told apart by its host and not by its
    // port, unlike the others.
    if (row.listener == "smtps") {
      ASSERT_FALSE(smtp.smtps_host.empty()) << "no implicit-TLS listener: the test services need root for port 465";
      servers.SMTPHost = smtp.smtps_host;
      servers.SMTPPort = 465;
    } else {
      servers.SMTPHost = smtp.host;
      // at() throws for a mode that has no listener, so a misspelt name cannot fall back to the
      // main port.
      servers.SMTPPort = row.listener.empty() ? smtp.port : smtp.mode_ports.at(row.listener);
    }
    cfg.SetMailServers(servers);
    const auto spool = row.listener.empty() ? smtp.spool : smtp.mode_spool(row.listener);
    // Taken before the send: wait_session passes over these names, so an older transcript is not
    // mistaken for this one.
    const auto before = testing::names_in(spool / "sessions");
    // Holds for this one send; the recorder's authority is put back right after it, before an
    // assertion can end the test.
    if (row.untrusted_roots) setenv("SSL_CERT_FILE", untrusted.c_str(), 1);

    OutgoingMessage msg;
    msg.From = "row" + std::to_string(n) + "-" + std::to_string(getpid()) + "@example.test";
    // Copied before row.change runs, because one row appends to msg.From.
    const std::string from = msg.From;
    msg.To = {"to@nowhere.test"};
    msg.Cc = {"cc@nowhere.test"};
    msg.Bcc = {"bcc@nowhere.test"};
    msg.Subject = row.name;
    // The line that starts with a dot must come back with a single dot in the recorder's copy,
    // which is compared byte for byte below.
    msg.BodyText = "Hello\n.dot line\n";
    msg.Username = imap.user1;
    // Without a password the sender is expected to skip AUTH altogether; a wrong one has to be
    // offered and refused.
    msg.Password = !row.with_password ? "" : row.good_password ? imap.password1 : "wrong-password";
    if (row.change) row.change(msg);

    Sender sender = NewSender(cfg);
    auto raw = sender.SendGetRaw(msg);
    setenv("SSL_CERT_FILE", smtp.ca_file.c_str(), 1);

    if (row.error.empty()) {
      ASSERT_TRUE(raw) << raw.error().message();
    } else {
      ASSERT_FALSE(raw);
      // The star is cut off and the rest is matched as a prefix: "smtp auth failed: 535 *" accepts
      // any server text after the code.
      if (row.error.ends_with(fail_star)) {
        EXPECT_TRUE(raw.error().message().starts_with(row.error.substr(0, row.error.size() - 1)))
            << raw.error().message();
      } else {
        EXPECT_EQ(raw.error().message(), row.error);
      }
    }
    // Applies to the refused certificate, where the connection ends before the first command.
    if (row.commands.empty()) continue;  // no SMTP session came about
    // Transcripts are written by another process, so this waits for one to appear. The filter
    // keeps out sessions that belong to other senders.
    auto session = testing::wait_session(spool, before, [&](const Session& s) {
      return row.reaches_mail ? s.has("MAIL FROM:<" + from + ">") : !s.has("MAIL");
    });
    ASSERT_TRUE(session) << "no transcript in " << spool;
    std::vector<std::string> want = row.commands;
    for (auto& c : want) {
      if (c == "MAIL") c = "MAIL FROM:<" + from + ">";
      if (c == "MAIL BODY") c = "MAIL FROM:<" + from + "> BODY=8BITMIME";
    }
    EXPECT_EQ(session->commands, want);
    // Holds for failed sends too: the sender must take its leave with QUIT after a refusal.
    EXPECT_TRUE(session->quit);
    // The flag alone does not make a session encrypted; without STARTTLS on offer the sender must
    // stop before TLS begins.
    EXPECT_EQ(session->tls, row.tls && row.listener != "nostarttls");

    auto recorded = testing::find_message(spool, from);
    // Matters most for refused data, where the whole message was transmitted before the server
    // said no.
    if (!row.error.empty()) {
      EXPECT_FALSE(recorded) << "a failed send left a message behind";
      continue;
    }
    ASSERT_TRUE(recorded);
    // The rows that change recipients all expect an error, so each row that gets here has the
    // three default ones, in the order To, Cc, Bcc.
    EXPECT_EQ(recorded->envelope["rcpt_tos"],
              nlohmann::json({"to@nowhere.test", "cc@nowhere.test", "bcc@nowhere.test"}));
    EXPECT_EQ(recorded->envelope["mail_options"], nlohmann::json(row.mail_options));
    if (row.with_password) {
      EXPECT_EQ(recorded->envelope["auth_user"], imap.user1);
    } else {
      EXPECT_TRUE(recorded->envelope["auth_user"].is_null());
    }
    // The recorder holds the data as received: the raw message plus the
    // line break that ends the data (the text form ends without one).
    EXPECT_EQ(recorded->eml, raw->ends_with("\r\n") ? *raw : *raw + "\r\n");
    // The Bcc address belongs in the envelope, checked above, but nowhere in the message text.
    EXPECT_EQ(raw->find("bcc@"), std::string::npos);
  }
}

// The sender is built once and kept while its config changes, so it has to read the settings at
// each send and not keep those from its construction.
TEST_F(SenderRecorder, SettingsChangedInPlaceApplyFromTheNextSend) {
  config::Config cfg;
  cfg.SetMailServers({"", 0, false, smtp.host, smtp.mode_ports.at("nostarttls"), true});
  Sender sender = NewSender(cfg);
  OutgoingMessage first;
  first.From = "settings-" + std::to_string(getpid()) + "@example.test";
  first.To = {"to@nowhere.test"};
  first.BodyText = "x";
  first.Username = imap.user1;
  first.Password = imap.password1;
  // Copied before the first send, so that the second starts from a message no send has touched.
  OutgoingMessage second = first;
  auto r = sender.SendGetRaw(first);
  // Proves that the first settings were in force: TLS is demanded from a listener that does not
  // offer STARTTLS.
  ASSERT_FALSE(r);
  // Same listener, with just the TLS flag turned off. Success now can come only from the new
  // settings.
  cfg.SetMailServers({"", 0, false, smtp.host, smtp.mode_ports.at("nostarttls"), false});
  r = sender.SendGetRaw(second);
  ASSERT_TRUE(r) << r.error().message();
}

}  // namespace
}  // namespace mq::smtp
