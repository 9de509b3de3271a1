// The message view's body refetch against the real Dovecot, after a sign-in
// synchronisation: what is refetched and how often once the message is gone
// from the server (attempts counted by their failure lines), that the stored
// copy is shown, that viewing leaves the mail unseen on the server, and that
// a full gate or a silent server never holds the page.
//
// The account (MQ_TEST_IMAP_MIME_USER) is shared with the body-fetch tests
// under the same CTest lock; its Maildir is removed before the test.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "auth/auth.h"
#include "core/log.h"
#include "html.h"
#include "mail/mail_fixture.h"
#include "mail/messages.h"
#include "mailweb/mailbox.h"
#include "sync/sync.h"

namespace mq::mailweb {
namespace {

using test::Html;

size_t count_of(const std::string& hay, const std::string& needle) {
  size_t n = 0;
  for (size_t p = hay.find(needle); p != std::string::npos; p = hay.find(needle, p + 1)) n++;
  return n;
}

class RefetchDovecot : public test::MailTest {
 protected:
  void SetUp() override {
    MailTest::SetUp();
    if (HasFatalFailure()) return;
    auto imap = test::imap();
    auto account = test::fresh_mail_account("MQ_TEST_IMAP_MIME_USER", "MQ_TEST_IMAP_MIME_PASS");
    ASSERT_TRUE(imap && account);
    user = account->user;
    pass = account->password;
    cfg.IMAPHost = imap->host;
    cfg.IMAPPort = imap->port;
    cfg.IMAPTLS = false;
    cfg.EncryptionKey = std::string(32, 'k');
    ASSERT_TRUE(add_user(user));
    auto enc = cfg.EncryptPassword(pass);
    ASSERT_TRUE(enc);
    ASSERT_TRUE(pool().exec("UPDATE users SET encrypted_password = ? WHERE email = ?", {*enc, user}));
    h.tasks = &tasks;
  }
  void TearDown() override {
    tasks.wait_idle(std::chrono::seconds(30));
    MailTest::TearDown();
  }

  std::unique_ptr<imap::Client> login() {
    auto c = sync::connectIMAP(user, pass, cfg);
    EXPECT_TRUE(c) << c.error().message();
    return c ? std::move(*c) : nullptr;
  }
  int64_t id_of(const std::string& subject) {
    return std::stoll(value("SELECT id FROM messages WHERE email = ? AND subject = ?", {user, subject}));
  }
  http::Response view(int64_t id) {
    http::Request req;
    req.set_method("GET");
    EXPECT_TRUE(req.set_target("/mailbox/" + user + "/inbox/" + std::to_string(id)));
    auth::SetIdentity(req, user, user, false);
    http::Response res;
    h.MessageDetail(req, res);
    EXPECT_EQ(res.status(), 200);
    return res;
  }
  std::string attempts(int64_t id) { return "[mailbox] " + user + ": FetchMessageBody error for msg " + std::to_string(id) + ":"; }

  std::string user, pass;
  config::Config cfg;
  TaskRunner tasks;
  MailboxHandler h{cfg};
};

std::string message(const std::string& subject, const std::string& type, const std::string& body) {
  return "From: Sender <sender@example.org>\r\nTo: mimer@example.test\r\nSubject: " + subject +
         "\r\nMessage-ID: <" + subject + "@view>\r\nMIME-Version: 1.0\r\nContent-Type: " + type +
         "; charset=utf-8\r\n\r\n" + body;
}

TEST_P(RefetchDovecot, RefetchAttemptsStoredCopyAndUnseenMail) {
  const std::string short_html = "<p>" + std::string(140, 's') + "</p>";
  const std::string long_html = "<p>" + std::string(400, 'l') + "</p>";
  {
    auto c = login();
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->append("INBOX", message("short", "text/html", short_html), {}, std::nullopt));
    ASSERT_TRUE(c->append("INBOX", message("empty", "text/plain", ""), {}, std::nullopt));
    ASSERT_TRUE(c->append("INBOX", message("long", "text/html", long_html), {}, std::nullopt));
    (void)c->logout();
  }
  ASSERT_TRUE(sync::FullSync(user, pass, cfg));
  const int64_t s = id_of("short"), e = id_of("empty"), l = id_of("long");

  // First views fetch every body from the server.
  EXPECT_NE(view(s).body().find(std::string(140, 's')), std::string::npos);
  EXPECT_NE(view(e).body().find("This message has no text body."), std::string::npos);
  EXPECT_NE(view(l).body().find(std::string(400, 'l')), std::string::npos);
  {
    // Viewing marked them read here, but the server still has them unseen.
    auto c = login();
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->select("INBOX"));
    imap::FetchItems items;
    items.flags = true;
    int seen = 0, fetched = 0;
    ASSERT_TRUE(c->uid_fetch(imap::NumSet::all(), items, [&](const imap::Message& m) {
      fetched++;
      if (m.has_flag("\\Seen")) seen++;
    }));
    EXPECT_EQ(fetched, 3);
    EXPECT_EQ(seen, 0);
    // Now the messages leave the server: every refetch fails from here on.
    ASSERT_TRUE(c->store(imap::NumSet::all(), imap::StoreMode::Add, {"\\Deleted"}));
    ASSERT_TRUE(c->expunge());
    (void)c->logout();
  }
  EXPECT_TRUE(mail::GetMessage(user, s).value()->IsRead);

  log::Capture cap;
  for (int i = 0; i < 2; i++) {
    EXPECT_NE(view(s).body().find(std::string(140, 's')), std::string::npos);  // the stored copy
    EXPECT_NE(view(e).body().find("This message has no text body."), std::string::npos);
    EXPECT_NE(view(l).body().find(std::string(400, 'l')), std::string::npos);
  }
  EXPECT_EQ(count_of(cap.text(), attempts(s)), 2u) << cap.text();  // suspect short HTML: every view
  EXPECT_EQ(count_of(cap.text(), attempts(e)), 1u) << cap.text();  // empty body: once per process
  EXPECT_EQ(count_of(cap.text(), attempts(l)), 0u) << cap.text();
}

TEST_P(RefetchDovecot, FullGateOrSilentServerAnswersWithTheStoredCopy) {
  {
    auto c = login();
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->append("INBOX", message("short", "text/html", "<p>server copy</p>"), {}, std::nullopt));
    (void)c->logout();
  }
  ASSERT_TRUE(sync::FullSync(user, pass, cfg));
  const int64_t s = id_of("short");
  ASSERT_TRUE(mail::SetMessageBody(user, s, "", "<p>stored copy</p>"));

  auth::CheckGate full(0, 0);
  h.gate = &full;
  log::Capture cap;
  EXPECT_NE(view(s).body().find("stored copy"), std::string::npos);
  EXPECT_EQ(count_of(cap.text(), attempts(s)), 1u);

  // A server that accepts and never greets.
  int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  socklen_t len = sizeof a;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
  cfg.IMAPPort = ntohs(a.sin_port);
  auth::CheckGate gate(8, 0);
  h.gate = &gate;
  h.fetchLimit = std::chrono::milliseconds(100);
  EXPECT_NE(view(s).body().find("stored copy"), std::string::npos);
  EXPECT_EQ(gate.running(), 1u);  // the fetch still waits for the greeting
  EXPECT_NE(cap.text().find("no answer from the mail server within"), std::string::npos) << cap.text();
  pollfd ready{listener, POLLIN, 0};
  if (::poll(&ready, 1, 10000) == 1) {
    int conn = ::accept(listener, nullptr, nullptr);
    if (conn >= 0) ::close(conn);  // the fetch fails now and gives its place back
  }
  ::close(listener);
  ASSERT_TRUE(tasks.wait_idle(std::chrono::seconds(30)));
  EXPECT_EQ(gate.running(), 0u);
}

INSTANTIATE_TEST_SUITE_P(SQLite, RefetchDovecot, ::testing::Values(test::Engine::SQLite), test::EngineName);

}  // namespace
}  // namespace mq::mailweb
