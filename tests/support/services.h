// Where tests find the real peers that scripts/test-services.sh starts.
//
// The script exports the ports and credentials as MQ_TEST_* environment
// variables (and writes them to an env file that scripts/test.sh sources).
// Each getter records a test failure naming the missing variable and returns
// nullopt when the service is not there, so a test written as
//     auto imap = mq::test::imap(); ASSERT_TRUE(imap);
// fails loudly instead of passing without its peer.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>

namespace mq::test {

struct ImapService {
  std::string host;       // "127.0.0.1"
  std::string tls_name;   // "localhost": the name in the server certificate
  int port = 0;           // plain, offers STARTTLS
  int tls_port = 0;       // implicit TLS
  int lmtp_port = 0;      // LMTP delivery into the test mailboxes
  std::string ca_file;    // the test CA; trust it only through SSL_CERT_FILE / a CA file
  std::string user1, password1;
  std::string user2, password2;
  // A third account whose password holds a quote, a backslash, a space and
  // non-ASCII letters (for checking that credentials cannot inject commands).
  std::string user3, password3;
  int nomove_port = 0;    // plain port of a second server that does not offer MOVE
};

struct SmtpService {
  std::string host;
  int port = 0;           // AUTH PLAIN, STARTTLS offered
  std::string ca_file;
  std::string user, password;  // besides every test Dovecot user (bare name or address)
  // <n>.eml and <n>.json per accepted message, sessions/<k>.json per
  // connection (commands in order, tls, auth_user, quit).
  std::filesystem::path spool;
  // The listeners with one deliberate difference each ("nostarttls",
  // "no8bitmime", "ehlo502", "noauth", "nolmtp", "rejectdata", "holddata":
  // the answer to the data held while MQ_TEST_SMTP_HOLD_FILE exists), each with the
  // spool folder spool/<mode>; "smtps" is implicit TLS on port 465 of
  // smtps_host, an address the test certificate names (both left empty when
  // the services could not bind port 465, which needs root).
  std::map<std::string, int> mode_ports;
  std::string smtps_host;
  std::filesystem::path mode_spool(const std::string& mode) const { return spool / mode; }
};

struct MariaDbService {
  std::string host;       // "127.0.0.1" (TCP; "localhost" would mean the socket)
  int port = 0;
  std::string database;   // an empty database for tests
  std::string user, password;  // may create and drop databases named mq_test_*
  // May read and write rows of mq_test* databases, but not create or drop.
  std::string limited_user, limited_password;
};

std::optional<ImapService> imap();
std::optional<SmtpService> smtp();
std::optional<MariaDbService> mariadb();

// A test mail account of its own (named by two MQ_TEST_* variables) whose
// Maildir is removed first, so every test starts from an empty mailbox.
// nullopt, with a failure recorded, when a variable is missing or the
// folder cannot be removed.
struct MailAccount {
  std::string user, password;
};
std::optional<MailAccount> fresh_mail_account(const char* user_var, const char* pass_var);

// An environment variable that must be set; records a failure naming it.
std::optional<std::string> required_env(const char* name);

// One LMTP transaction to the test Dovecot (envelope sender
// "sender@example.org"): "" on success, else what went wrong.
std::string deliver_lmtp(int port, const std::string& rcpt, const std::string& message);

// A fresh folder removed with everything in it when the object goes away.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// Reads a whole file ("" when missing).
std::string read_file(const std::filesystem::path& p);

}  // namespace mq::test
