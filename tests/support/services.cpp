/*
 * Turns the MQ_TEST_* variables into typed service records, and gives tests fresh folders, emptied
 * mail accounts and a small LMTP client. The getters read through required_env and required_port,
 * which record the GoogleTest failure themselves, so a caller only has to check for nullopt. Just
 * deliver_lmtp opens a connection: a filled record shows that the variables are set, not that the
 * peer answers.
 */
#include "support/services.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>

namespace mq::test {

std::optional<std::string> required_env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') {
    ADD_FAILURE() << "test service missing: " << name
                  << " is not set; run the tests through scripts/test.sh, or start "
                     "scripts/test-services.sh start and source the env file it prints";
    return std::nullopt;
  }
  return std::string(v);
}

namespace {
// std::stoi throws both for text without leading digits ("abc") and for a number too big for int;
// either ends as a recorded failure.
std::optional<int> required_port(const char* name) {
  auto v = required_env(name);
  if (!v) return std::nullopt;
  try {
    return std::stoi(*v);
  } catch (...) {
    ADD_FAILURE() << name << " is not a port: " << *v;
    return std::nullopt;
  }
}
}  // namespace

std::optional<ImapService> imap() {
  ImapService s;
  auto host = required_env("MQ_TEST_IMAP_HOST");
  auto port = required_port("MQ_TEST_IMAP_PORT");
  auto tls = required_port("MQ_TEST_IMAPS_PORT");
  auto lmtp = required_port("MQ_TEST_LMTP_PORT");
  auto ca = required_env("MQ_TEST_CA_FILE");
  auto u1 = required_env("MQ_TEST_IMAP_USER1");
  auto p1 = required_env("MQ_TEST_IMAP_PASS1");
  auto u2 = required_env("MQ_TEST_IMAP_USER2");
  auto p2 = required_env("MQ_TEST_IMAP_PASS2");
  auto u3 = required_env("MQ_TEST_IMAP_USER3");
  auto p3 = required_env("MQ_TEST_IMAP_PASS3");
  auto nomove = required_port("MQ_TEST_IMAP_NOMOVE_PORT");
  // Checked only after all the reads above, so that one run reports each missing variable and not
  // just the first.
  if (!host || !port || !tls || !lmtp || !ca || !u1 || !p1 || !u2 || !p2 || !u3 || !p3 || !nomove)
    return std::nullopt;
  s.host = *host;
  s.tls_name = "localhost";
  s.port = *port;
  s.tls_port = *tls;
  s.lmtp_port = *lmtp;
  s.ca_file = *ca;
  s.user1 = *u1;
  s.password1 = *p1;
  s.user2 = *u2;
  s.password2 = *p2;
  s.user3 = *u3;
  s.password3 = *p3;
  s.nomove_port = *nomove;
  return s;
}

std::optional<SmtpService> smtp() {
  auto host = required_env("MQ_TEST_SMTP_HOST");
  auto port = required_port("MQ_TEST_SMTP_PORT");
  auto ca = required_env("MQ_TEST_CA_FILE");
  auto user = required_env("MQ_TEST_SMTP_USER");
  auto pass = required_env("MQ_TEST_SMTP_PASS");
  auto spool = required_env("MQ_TEST_SMTP_SPOOL");
  if (!host || !port || !ca || !user || !pass || !spool) return std::nullopt;
  // Filled by position, so the values must follow the member order of SmtpService; mode_ports and
  // smtps_host start empty.
  SmtpService s{*host, *port, *ca, *user, *pass, *spool, {}, ""};
  // Port 465 needs root: without it the implicit-TLS listener is missing,
  // and only the tests that use it fail.
  if (const char* h = std::getenv("MQ_TEST_SMTPS_HOST"); h != nullptr && *h != '\0') {
    s.smtps_host = h;
    s.mode_ports["smtps"] = 465;
  }
  // The name is the key in mode_ports and, in capitals, the end of the variable: "noauth" reads
  // MQ_TEST_SMTP_PORT_NOAUTH. Unlike smtps above, one missing mode makes the whole getter return
  // nullopt.
  for (const char* mode : {"nostarttls", "no8bitmime", "ehlo502", "noauth", "nolmtp", "rejectdata", "holddata"}) {
    std::string var = "MQ_TEST_SMTP_PORT_";
    for (const char* c = mode; *c != 0; ++c) var += static_cast<char>(std::toupper(static_cast<unsigned char>(*c)));
    auto p = required_port(var.c_str());
    if (!p) return std::nullopt;
    s.mode_ports[mode] = *p;
  }
  return s;
}

std::optional<MariaDbService> mariadb() {
  auto host = required_env("MQ_TEST_MYSQL_HOST");
  auto port = required_port("MQ_TEST_MYSQL_PORT");
  auto db = required_env("MQ_TEST_MYSQL_DB");
  auto user = required_env("MQ_TEST_MYSQL_USER");
  auto pass = required_env("MQ_TEST_MYSQL_PASS");
  auto limited_user = required_env("MQ_TEST_MYSQL_LIMITED_USER");
  auto limited_pass = required_env("MQ_TEST_MYSQL_LIMITED_PASS");
  if (!host || !port || !db || !user || !pass || !limited_user || !limited_pass) return std::nullopt;
  return MariaDbService{*host, *port, *db, *user, *pass, *limited_user, *limited_pass};
}

TempDir::TempDir() {
  std::random_device rd;
  std::mt19937_64 gen(rd());
  auto base = std::filesystem::temp_directory_path();
  for (;;) {
    std::ostringstream name;
    name << "mq-test-" << std::hex << gen();
    auto p = base / name.str();
    std::error_code ec;
    // Answers true only for a folder this call made, so a name already taken leads to another try
    // and two tests never share a folder.
    if (std::filesystem::create_directory(p, ec)) {
      path_ = p;
      return;
    }
  }
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return "";
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::optional<MailAccount> fresh_mail_account(const char* user_var, const char* pass_var) {
  auto user = required_env(user_var);
  auto pass = required_env(pass_var);
  auto maildir = required_env("MQ_TEST_IMAP_MAILDIR");
  if (!user || !pass || !maildir) return std::nullopt;
  std::error_code ec;
  std::filesystem::remove_all(std::filesystem::path(*maildir) / user->substr(0, user->find('@')), ec);
  if (ec) {
    ADD_FAILURE() << "cannot empty the Maildir of " << *user << ": " << ec.message();
    return std::nullopt;
  }
  return MailAccount{*user, *pass};
}

std::string deliver_lmtp(int port, const std::string& rcpt, const std::string& message) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  timeval tv{30, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return "connect failed";
  }
  std::string buf;
  // Reads on to the last line of a reply: "250-SIZE" has a dash in fourth place and is dropped,
  // "250 OK" has a space and is returned. Bytes after it stay in buf for the next call. End of
  // file or 30 silent seconds give "".
  auto reply = [&]() -> std::string {
    for (;;) {
      auto nl = buf.find("\r\n");
      while (nl != std::string::npos) {
        std::string line = buf.substr(0, nl);
        buf.erase(0, nl + 2);
        if (line.size() >= 4 && line[3] == ' ') return line;
        nl = buf.find("\r\n");
      }
      char tmp[1024];
      ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
      if (n <= 0) return "";
      buf.append(tmp, static_cast<size_t>(n));
    }
  };
  auto cmd = [&](const std::string& text, const char* want) -> std::string {
    std::string out = text + "\r\n";
    // With MSG_NOSIGNAL a closed connection is an error here, not a SIGPIPE that ends the test
    // program.
    if (::send(fd, out.data(), out.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(out.size())) return "send failed";
    std::string line = reply();
    return line.starts_with(want) ? "" : text.substr(0, 30) + " -> " + line;
  };
  std::string err;
  if (!reply().starts_with("220")) err = "no greeting";
  // The steps run in order and the first failure ends the loop, QUIT included. For the message,
  // the added "\r\n." and the CRLF from cmd form the end-of-data mark; the text itself goes out as
  // given. LMTP answers the data once per recipient, so the single RCPT means one reply to read.
  for (auto [text, want] : {std::pair<std::string, const char*>{"LHLO test", "250"},
                            {"MAIL FROM:<sender@example.org>", "250"},
                            {"RCPT TO:<" + rcpt + ">", "250"},
                            {"DATA", "354"},
                            {message + "\r\n.", "250"},
                            {"QUIT", "221"}}) {
    if (!err.empty()) break;
    err = cmd(text, want);
  }
  ::close(fd);
  return err;
}

}  // namespace mq::test
