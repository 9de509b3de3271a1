// The client against the real Dovecot of the test services.
#include "imap/client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <random>
#include <thread>

#include "support/services.h"

namespace mq::imap {
namespace {

using namespace std::chrono_literals;

// Keeps mailboxes and message ids of separate tests and runs apart on a shared server. The
// generator is seeded once per process, and the suffix is a random number below 1000000000, so a
// clash is unlikely but not ruled out.
std::string unique(std::string_view prefix) {
  static std::mt19937_64 gen{std::random_device{}()};
  return std::string(prefix) + std::to_string(gen() % 1000000000);
}

// Builds a complete message with CR LF line ends. Each line in extra_headers must end with CR LF
// itself, because the blank line that closes the header follows directly. The subject is inserted
// as given, so non-ASCII text has to be passed as an encoded word.
std::string message_text(std::string_view subject, std::string_view extra_headers = "") {
  return "From: =?UTF-8?Q?J=C3=BCrgen_M=C3=BCller?= <juergen@example.org>\r\n"
         "To: Alice <alice@example.org>, bob@example.org\r\n"
         "Subject: " + std::string(subject) + "\r\n"
         "Date: Tue, 05 Mar 2024 14:30:00 +0100\r\n"
         "Message-ID: <" + unique("m") + "@example.org>\r\n" + std::string(extra_headers) +
         "\r\n"
         "Hello there.\r\n";
}

// Gives each test the addresses and accounts of the mail service, ready-made options and mailboxes
// that are removed afterwards. The server outlives the test, so what a test creates must either go
// through scratch_mailbox or be added to the cleanup list by hand.
class ImapTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = test::imap();
    ASSERT_TRUE(s);
    svc = *s;
  }

  // STARTTLS begins in plain text and therefore shares the plain port. Just implicit TLS has a
  // port of its own. Tests change single members of the returned copy to provoke a failure.
  Options options(Security security = Security::Plain) const {
    Options o;
    o.host = svc.host;
    o.port = security == Security::ImplicitTLS ? svc.tls_port : svc.port;
    o.security = security;
    o.tls_name = svc.tls_name;
    o.ca_file = svc.ca_file;
    o.connect_timeout = 5s;
    o.read_timeout = 30s;  // Dovecot delays logins up to 15 s after failed ones
    return o;
  }

  // Returns null after a failed login, and the failure recorded here does not stop the caller.
  // Tests therefore assert the pointer before using it.
  std::unique_ptr<Client> login(Security security = Security::Plain) {
    auto c = connect_and_login(options(security), svc.user1, svc.password1);
    EXPECT_TRUE(c) << c.error().message();
    return c ? std::move(*c) : nullptr;
  }

  // A fresh mailbox, deleted again when the test ends.
  std::string scratch_mailbox(Client& c, std::string_view prefix = "t") {
    // The name is recorded even when creation failed. That is harmless, as the result of the
    // removal is ignored.
    std::string name = unique(prefix);
    auto r = c.create(name);
    EXPECT_TRUE(r) << r.error().message();
    cleanup.push_back(name);
    return name;
  }

  void TearDown() override {
    if (cleanup.empty()) return;
    // Uses a connection of its own, because the test's client is already gone or may have been
    // logged out. If this login fails, the mailboxes stay behind and the test result is not
    // affected.
    auto c = connect_and_login(options(), svc.user1, svc.password1);
    if (!c) return;
    // Removal runs backwards, so a child that was recorded after its parent is deleted first.
    for (auto it = cleanup.rbegin(); it != cleanup.rend(); ++it) (void)(*c)->remove(*it);
  }

  test::ImapService svc;
  // Names in the order they were recorded; TearDown depends on that order.
  std::vector<std::string> cleanup;
};

TEST_F(ImapTest, ConnectsAndLogsInWithEverySecurityMode) {
  for (Security s : {Security::Plain, Security::StartTLS, Security::ImplicitTLS}) {
    SCOPED_TRACE(static_cast<int>(s));
    auto c = login(s);
    ASSERT_TRUE(c);
    EXPECT_TRUE(c->noop());
    EXPECT_TRUE(c->has_capability("IDLE"));
    EXPECT_TRUE(c->logout());
    EXPECT_TRUE(c->logout()) << "a second logout does nothing";
    // After logout the client object still exists, and a command on it has to come back as an
    // Unavailable error instead of failing in some harder way.
    auto after = c->noop();
    ASSERT_FALSE(after);
    EXPECT_TRUE(after.error().is(ErrorKind::Unavailable));
  }
}


// A port on loopback where nothing listens.
int closed_port() {
  // The address leaves the port at 0, so the kernel picks a free one, getsockname reads it back,
  // and closing the socket frees it again. Connections are then refused for as long as nobody else
  // binds that number.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  // The port is stored in network byte order.
  return ntohs(a.sin_port);
}

TEST_F(ImapTest, RefusesCertificatesForAnotherNameOrFromAnUntrustedCa) {
  // Two reasons for refusal, each over both ways of starting TLS. A wrong name is tested with the
  // right CA, and a wrong CA with the right name, so a check that was skipped could not hide
  // behind the other.
  struct Case {
    const char* name;
    Security security;
    std::string tls_name;
    std::string ca_file;
    const char* why;
  } cases[] = {
      {"other host, implicit TLS", Security::ImplicitTLS, "mail.example.org", svc.ca_file, "mismatch"},
      {"other host, STARTTLS", Security::StartTLS, "mail.example.org", svc.ca_file, "mismatch"},
      // The system roots do not include the test CA.
      {"untrusted CA, implicit TLS", Security::ImplicitTLS, svc.tls_name, "/etc/ssl/certs/ca-certificates.crt", "issuer"},
      {"untrusted CA, STARTTLS", Security::StartTLS, svc.tls_name, "/etc/ssl/certs/ca-certificates.crt", "issuer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Options o = options(c.security);
    o.tls_name = c.tls_name;
    o.ca_file = c.ca_file;
    FailureDetail detail;
    // Certificates are checked during connect, before a password could be sent, so no login is
    // needed here.
    auto r = Client::connect(o, &detail);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message().find("tls: certificate"), std::string::npos) << r.error().message();
    EXPECT_NE(r.error().message().find(c.why), std::string::npos) << r.error().message();
    // What a person needs to fix it: which certificate, and why it was refused.
    EXPECT_EQ(detail.failure, Failure::Certificate);
    EXPECT_EQ(detail.stage, "tls");
    // The subject has to be reported although the handshake was refused, which means it is taken
    // from the certificate that failed.
    EXPECT_EQ(detail.cert_subject, "CN=localhost");
    EXPECT_NE(detail.verify_reason.find(c.why), std::string::npos) << detail.verify_reason;
  }
}

// Each row breaks at a later stage than a plain refusal could show. The error text alone is not
// enough, since the failure kind and the stage are compared as well.
TEST_F(ImapTest, ConnectFailuresSayWhatWentWrong) {
  struct Case {
    const char* name;
    Security security;
    int port;
    Failure failure;
    const char* stage;
  } cases[] = {
      {"nothing listens", Security::Plain, closed_port(), Failure::Refused, "connect"},
      {"TLS to the plain port", Security::ImplicitTLS, svc.port, Failure::TLSHandshake, "tls"},
      // The TLS port waits for a handshake that never comes, and sends no greeting.
      {"plain text to the TLS port", Security::Plain, svc.tls_port, Failure::Timeout, "greeting"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Options o = options(c.security);
    o.port = c.port;
    // The last row waits for this timeout. With the usual 30 seconds it would hold up the test for
    // that long.
    o.read_timeout = 1s;
    FailureDetail detail;
    auto r = Client::connect(o, &detail);
    ASSERT_FALSE(r);
    EXPECT_EQ(detail.failure, c.failure) << describe(detail.failure) << ": " << r.error().message();
    EXPECT_EQ(detail.stage, c.stage);
    // None of these attempts gets as far as a server certificate, so there is no subject to
    // report.
    EXPECT_TRUE(detail.cert_subject.empty());
  }
  FailureDetail detail;
  ASSERT_TRUE(Client::connect(options(Security::ImplicitTLS), &detail));
  // A successful connect must leave the detail at None, or a caller could take it for a failure.
  EXPECT_EQ(detail.failure, Failure::None);
}

TEST_F(ImapTest, TrustsTheRootsNamedBySslCertFile) {
  const char* old = std::getenv("SSL_CERT_FILE");
  // Copied at once, because the setenv calls below may invalidate the pointer that getenv
  // returned.
  std::string saved = old != nullptr ? old : "";
  Options o = options(Security::ImplicitTLS);
  o.ca_file.clear();  // system roots, as SSL_CERT_FILE names them
  ::setenv("SSL_CERT_FILE", svc.ca_file.c_str(), 1);
  auto trusted = Client::connect(o);
  ::setenv("SSL_CERT_FILE", "/etc/ssl/certs/ca-certificates.crt", 1);
  // The second attempt in the same process shows that the variable is read for each connection.
  // Roots cached from the first one would still be trusted here.
  auto untrusted = Client::connect(o);
  // The environment is shared by the whole process, so it is put back before the results are
  // examined.
  if (old != nullptr) ::setenv("SSL_CERT_FILE", saved.c_str(), 1);
  else ::unsetenv("SSL_CERT_FILE");
  EXPECT_TRUE(trusted) << trusted.error().message();
  EXPECT_FALSE(untrusted);
}

TEST_F(ImapTest, WrongPasswordIsAnAuthenticationFailure) {
  auto r = connect_and_login(options(), svc.user1, "not-the-password");
  ASSERT_FALSE(r);
  // The error kind separates a rejected password from an unreachable server, and the message still
  // carries the server's response code.
  EXPECT_TRUE(r.error().is(ErrorKind::Auth));
  EXPECT_NE(r.error().message().find("AUTHENTICATIONFAILED"), std::string::npos) << r.error().message();
}

TEST_F(ImapTest, RefusedPortIsAConnectError) {
  Options o = options();
  o.port = closed_port();
  auto r = Client::connect(o);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ErrorKind::Unavailable));
  // The prefix holds the numeric address, so this relies on the service host resolving to
  // 127.0.0.1. closed_port reserves its number on that same loopback address.
  EXPECT_TRUE(r.error().message().starts_with("dial tcp 127.0.0.1:")) << r.error().message();
  EXPECT_NE(r.error().message().find("refused"), std::string::npos) << r.error().message();
}

TEST_F(ImapTest, PasswordWithQuoteBackslashSpaceAndUmlautsLogsIn) {
  // This account exists for its password: a quote or backslash that was sent unescaped would end
  // or change the quoted string in the LOGIN command.
  auto c = connect_and_login(options(), svc.user3, svc.password3);
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_TRUE((*c)->noop());
}

TEST_F(ImapTest, CredentialsNeverInjectACommand) {
  // One connection serves all the attempts, so a command that slipped through would also throw its
  // replies out of step.
  auto c = Client::connect(options());
  ASSERT_TRUE(c) << c.error().message();
  std::string marker = unique("Injected");
  // If this were sent as it stands, the line break would end the LOGIN command and the server
  // would read the A999 line as a command of its own.
  std::string inject = "x\r\nA999 CREATE " + marker + "\r\n";
  // Quote, backslash, space and literal syntax go to the server in one
  // password (Dovecot slows every login from an address after each distinct
  // failure); line breaks and NUL are refused before anything is sent.
  struct Case {
    std::string user, password;
  } cases[] = {
      {svc.user1, inject},
      {svc.user1 + "\r\nA998 CREATE " + marker, "x"},
      {svc.user1, std::string("pa\0ss", 5)},
      {svc.user1, "x\" \"" + svc.password1 + "\\ {20}"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.password);
    auto r = (*c)->login(k.user, k.password);
    ASSERT_FALSE(r);
    // Text refused locally and a password rejected by the server give the same error kind, so
    // callers need to handle just one case.
    EXPECT_TRUE(r.error().is(ErrorKind::Auth)) << r.error().message();
  }
  // The connection is still in step: the real password works, and no
  // smuggled command ran.
  ASSERT_TRUE((*c)->login(svc.user1, svc.password1));
  // Lists every mailbox the account can see. A smuggled CREATE would appear here, because the
  // marker is the name it asks for.
  auto boxes = (*c)->list("", "*");
  ASSERT_TRUE(boxes);
  for (const auto& b : *boxes) EXPECT_EQ(b.name.find("Injected"), std::string::npos) << b.name;
}

TEST_F(ImapTest, FolderNamesRoundTripThroughCreateListAndSelect) {
  auto c = login();
  ASSERT_TRUE(c);
  // Each name strains a different step: characters outside ASCII, the ampersand that opens an
  // encoded run in IMAP's modified UTF-7, the two characters that need escaping in a quoted
  // string, and the LIST wildcards as literal text.
  for (std::string base : {"Entwürfe", "日本語 😀", "Tom & Jerry", "Quote \" and back\\slash", "100% *done*"}) {
    std::string name = unique(base + " ");
    SCOPED_TRACE(name);
    auto created = c->create(name);
    ASSERT_TRUE(created) << created.error().message();
    // This test calls create directly, so it has to register the name for removal itself.
    cleanup.push_back(name);
    auto boxes = c->list("", "*");
    ASSERT_TRUE(boxes) << boxes.error().message();
    // LIST must return the name in the same decoded form that create took, or this comparison
    // finds nothing.
    auto it = std::find_if(boxes->begin(), boxes->end(), [&](const MailboxInfo& b) { return b.name == name; });
    ASSERT_NE(it, boxes->end());
    EXPECT_TRUE(it->selectable());
    auto sel = c->select(name);
    ASSERT_TRUE(sel) << sel.error().message();
    EXPECT_EQ(sel->exists, 0u);
    EXPECT_FALSE(sel->read_only);
    // UIDVALIDITY is a nonzero number by the protocol, so 0 would mean that the value was not
    // read.
    EXPECT_GT(sel->uid_validity, 0u);
    EXPECT_TRUE(c->status(name));
    // Ends the selection before the next name is created and selected on the same connection.
    EXPECT_TRUE(c->close());
  }
}

TEST_F(ImapTest, InboxInAnyCaseIsTheInbox) {
  auto c = login();
  ASSERT_TRUE(c);
  auto boxes = c->list("", "inbox");
  ASSERT_TRUE(boxes);
  ASSERT_EQ(boxes->size(), 1u);
  // INBOX is the one mailbox name that IMAP compares without regard to case. The listing gives the
  // standard spelling, whatever the pattern looked like.
  EXPECT_EQ((*boxes)[0].name, "INBOX");
  EXPECT_TRUE(c->examine("iNbOx"));
}

TEST_F(ImapTest, ParentThatCannotBeSelectedIsMarked) {
  auto c = login();
  ASSERT_TRUE(c);
  // An empty pattern is IMAP's way to ask for the hierarchy delimiter without listing mailboxes.
  // It depends on the server, so it is not hard-coded.
  auto root = c->list("", "");
  ASSERT_TRUE(root);
  ASSERT_EQ(root->size(), 1u);
  char delim = (*root)[0].delimiter;
  ASSERT_NE(delim, 0);
  std::string parent = unique("Parent");
  std::string child = parent + delim + "Child";
  // Only the child is created. The server then lists the missing parent as a name that cannot be
  // opened, which is the state under test.
  ASSERT_TRUE(c->create(child));
  // The parent is recorded before the child, so the backward cleanup removes the child first.
  cleanup.push_back(parent);
  cleanup.push_back(child);
  // The star also matches nothing, so the pattern finds the parent as well as the child.
  auto boxes = c->list("", parent + "*");
  ASSERT_TRUE(boxes);
  ASSERT_EQ(boxes->size(), 2u);
  for (const auto& b : *boxes) {
    EXPECT_EQ(b.delimiter, delim);
    if (b.name == parent) {
      EXPECT_FALSE(b.selectable());
      EXPECT_TRUE(b.has_attribute("\\Noselect"));
    } else {
      EXPECT_EQ(b.name, child);
      EXPECT_TRUE(b.selectable());
    }
  }
}

TEST_F(ImapTest, SpecialUseAttributesArePassedOn) {
  auto c = login();
  ASSERT_TRUE(c);
  auto boxes = c->list("", "*");
  ASSERT_TRUE(boxes);
  // Relies on the test account having a mailbox called "Sent" that the server marks with the
  // matching attribute.
  auto sent = std::find_if(boxes->begin(), boxes->end(), [](const MailboxInfo& b) { return b.name == "Sent"; });
  ASSERT_NE(sent, boxes->end());
  EXPECT_TRUE(sent->has_attribute("\\Sent"));
}

TEST_F(ImapTest, StatusAndSelectAgree) {
  auto c = login();
  ASSERT_TRUE(c);
  std::string box = scratch_mailbox(*c);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(c->append(box, message_text("n"), {}, std::nullopt));
  ASSERT_TRUE(c->append(box, message_text("seen"), {"\\Seen"}, std::nullopt));
  // STATUS is asked before the mailbox is selected, so the two answers come from separate commands
  // and can be compared. Four messages were appended and one of them was already read, which
  // leaves 3 unseen.
  auto st = c->status(box);
  ASSERT_TRUE(st) << st.error().message();
  auto sel = c->select(box);
  ASSERT_TRUE(sel);
  EXPECT_EQ(st->messages, 4u);
  EXPECT_EQ(st->unseen, 3u);
  EXPECT_EQ(sel->exists, *st->messages);
  EXPECT_EQ(sel->uid_next, *st->uid_next);
  EXPECT_EQ(sel->uid_validity, *st->uid_validity);
  // The client keeps its own running count for the selected mailbox, and it must start from the
  // number SELECT reported.
  EXPECT_EQ(c->exists(), 4u);
}

TEST_F(ImapTest, MissingMailboxErrorsCarryTheServerWords) {
  auto c = login();
  ASSERT_TRUE(c);
  auto r = c->select("No such folder");
  ASSERT_FALSE(r);
  // The message is made of the command, the mailbox name and the server's own reply, in that
  // order.
  EXPECT_TRUE(r.error().message().starts_with("select No such folder: NO ")) << r.error().message();
  EXPECT_NE(r.error().message().find("doesn't exist"), std::string::npos) << r.error().message();
  EXPECT_TRUE(c->noop()) << "a refused command leaves the connection usable";
}

// The UIDs of a selected mailbox, in order.
std::vector<uint32_t> all_uids(Client& c) {
  auto r = c.uid_search(Search::all());
  // A failed search is recorded and gives an empty list. Tests that index into the result check
  // its size first.
  EXPECT_TRUE(r) << r.error().message();
  return r ? *r : std::vector<uint32_t>{};
}

TEST_F(ImapTest, FetchDecodesTheEnvelopeAndNormalisesFlags) {
  auto c = login();
  ASSERT_TRUE(c);
  std::string box = scratch_mailbox(*c);
  // Two encoded words in different character sets. The blank between them is dropped when
  // decoding, and the space before "für" comes from the underscore in the second word. Treating
  // either one wrongly gives two spaces or none.
  std::string source = message_text("=?UTF-8?B?w5xiZXIgZGllIEJyw7xja2U=?= =?ISO-8859-1?Q?_f=FCr_alle?=");
  Time received = *parse_rfc3339("2024-03-05T16:45:10+02:00");
  // The flags are mixed in case on purpose: "\\flagged" must come back in its standard spelling
  // and "MyKeyword" in lower case.
  ASSERT_TRUE(c->append(box, source, {"\\Seen", "$Label1", "MyKeyword", "\\flagged"}, received));
  ASSERT_TRUE(c->select(box));

  std::vector<Message> got;
  FetchItems items = FetchItems::headers();
  // The whole source and the raw header are not part of the headers preset, so they are switched
  // on separately.
  items.body = true;
  items.header = true;
  // The message arrives as an rvalue, so the handler moves it out to keep it beyond the call.
  auto r = c->uid_fetch(NumSet::all(), items, [&](Message&& m) { got.push_back(std::move(m)); });
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(got.size(), 1u);
  const Message& m = got[0];
  EXPECT_GT(m.uid, 0u);
  EXPECT_EQ(m.seq, 1u);
  ASSERT_TRUE(m.envelope);
  EXPECT_EQ(m.envelope->subject, "Über die Brücke für alle");
  ASSERT_EQ(m.envelope->from.size(), 1u);
  EXPECT_EQ(m.envelope->from[0].name, "Jürgen Müller");
  EXPECT_EQ(m.envelope->from[0].address(), "juergen@example.org");
  ASSERT_EQ(m.envelope->to.size(), 2u);
  EXPECT_EQ(m.envelope->to[0].name, "Alice");
  EXPECT_EQ(m.envelope->to[1].address(), "bob@example.org");
  EXPECT_TRUE(m.envelope->message_id.starts_with("<m")) << m.envelope->message_id;
  ASSERT_TRUE(m.envelope->date);
  // The Date header keeps its own offset of one hour and is not converted to UTC.
  EXPECT_EQ(rfc3339(*m.envelope->date), "2024-03-05T14:30:00+01:00");
  ASSERT_TRUE(m.internal_date);
  // Maildir keeps the instant only; Dovecot answers in +0000.
  EXPECT_EQ(*m.internal_date, received);
  // The reported size is that of the stored message, so equality shows that the append added and
  // dropped no bytes.
  EXPECT_EQ(m.size, source.size());
  // System flags in their RFC form, keywords lower-cased.
  EXPECT_THAT(m.flags, ::testing::UnorderedElementsAre("\\Seen", "\\Flagged", "\\Recent", "$label1", "mykeyword"));
  EXPECT_EQ(m.body, source);
  ASSERT_TRUE(m.header);
  // The raw header includes the blank line that ends it, hence the 4 for the two line breaks.
  EXPECT_EQ(*m.header, source.substr(0, source.find("\r\n\r\n") + 4));
}

TEST_F(ImapTest, BodyFetchLeavesUnreadMessagesUnread) {
  auto c = login();
  ASSERT_TRUE(c);
  std::string box = scratch_mailbox(*c);
  ASSERT_TRUE(c->append(box, message_text("unread"), {}, std::nullopt));
  // Must stay select and not become examine. In a read-only mailbox the server would not set \Seen
  // anyway, and the test would prove nothing.
  ASSERT_TRUE(c->select(box));
  FetchItems body;
  body.body = true;
  std::string source;
  // In IMAP a plain body fetch marks the message as read, and only the peeking form leaves the
  // flag alone. The second fetch shows which form was used.
  ASSERT_TRUE(c->uid_fetch(NumSet::all(), body, [&](Message&& m) { source = m.body.value_or(""); }));
  EXPECT_NE(source.find("Hello there."), std::string::npos);
  FetchItems flags;
  flags.flags = true;
  std::vector<std::string> after;
  ASSERT_TRUE(c->uid_fetch(NumSet::all(), flags, [&](Message&& m) { after = m.flags; }));
  EXPECT_THAT(after, ::testing::Not(::testing::Contains("\\Seen")));
}

TEST_F(ImapTest, FetchStreamsEveryMessageInOrder) {
  auto c = login();
  ASSERT_TRUE(c);
  std::string box = scratch_mailbox(*c);
  for (int i = 0; i < 25; ++i) ASSERT_TRUE(c->append(box, message_text("n" + std::to_string(i)), {}, std::nullopt));
  ASSERT_TRUE(c->select(box));
  std::vector<std::string> subjects;
  std::vector<uint32_t> seqs;
  // The messages were appended one by one, so sequence number 1 carries the subject n0 and number
  // 25 carries n24. The handler collects both values, which catches a wrong order as well as a
  // wrong pairing.
  ASSERT_TRUE(c->fetch(NumSet::all(), FetchItems::headers(), [&](Message&& m) {
    seqs.push_back(m.seq);
    subjects.push_back(m.envelope ? m.envelope->subject : "");
  }));
  ASSERT_EQ(subjects.size(), 25u);
  for (uint32_t i = 0; i < 25; ++i) {
    EXPECT_EQ(seqs[i], i + 1);
    EXPECT_EQ(subjects[i], "n" + std::to_string(i));
  }
  // An empty range is not an error (a UID FETCH above the last UID).
  int calls = 0;
  auto uids = all_uids(*c);
  ASSERT_FALSE(uids.empty());
  EXPECT_TRUE(c->uid_fetch(NumSet::range(uids.back() + 1, uids.back() + 100), FetchItems::headers(),
                           [&](Message&&) { ++calls; }));
  EXPECT_EQ(calls, 0);
}

// A handler that throws must not unwind through libetpan's C code: the
// fetch finishes its response, the exception reaches the caller, and the
// connection stays usable.
TEST_F(ImapTest, HandlerExceptionReachesTheCallerAfterTheFetch) {
  auto c = login();
  ASSERT_TRUE(c);
  std::string box = scratch_mailbox(*c);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(c->append(box, message_text("x" + std::to_string(i)), {}, std::nullopt));
  ASSERT_TRUE(c->select(box));
  int calls = 0;
  EXPECT_THROW((void)c->fetch(NumSet::all(), FetchItems::headers(),
                              [&](Message&&) {
                                ++calls;
                                throw std::runtime_error("handler broke");
                              }),
               std::runtime_error);
  // After the throw the handler is not called for the two remaining messages, although their data
  // is still read from the connection.
  EXPECT_EQ(calls, 1);
  int again = 0;
  EXPECT_TRUE(c->fetch(NumSet::all(), FetchItems::headers(), [&](Message&&) { ++again; }));
  // All three messages arrive on the same connection. Leftovers of the aborted fetch would have
  // changed this count.
  EXPECT_EQ(again, 3);
}

TEST_F(ImapTest, SearchByUidSetAndHeaders) {
  auto c = login();
  ASSERT_TRUE(c);
  std::string box = scratch_mailbox(*c);
  ASSERT_TRUE(c->append(box, message_text("[E2E-AUTO] one"), {}, std::nullopt));
  ASSERT_TRUE(c->append(box, message_text("other"), {}, std::nullopt));
  ASSERT_TRUE(c->append(box, message_text("[E2E-AUTO] =?UTF-8?Q?Br=C3=BCcke?="), {}, std::nullopt));
  ASSERT_TRUE(c->select(box));
  auto uids = all_uids(*c);
  ASSERT_EQ(uids.size(), 3u);

  // The wanted UIDs come from the mailbox itself, because their values are the server's choice.
  struct Case {
    const char* name;
    Search search;
    std::vector<uint32_t> want;
  } cases[] = {
      {"subject and sender", Search::header("Subject", "[E2E-AUTO]").and_(Search::header("From", "juergen@example.org")),
       {uids[0], uids[2]}},
      {"other sender", Search::header("Subject", "[E2E-AUTO]").and_(Search::header("From", "nobody@example.org")), {}},
      {"UTF-8 text", Search::header("Subject", "Brücke"), {uids[2]}},
      {"UID set with a gone UID", Search::uids(*NumSet::of({uids[1], uids[2] + 50})), {uids[1]}},
      {"UID range", Search::uids(NumSet::range(uids[1], 0)), {uids[1], uids[2]}},
  };
  for (auto& k : cases) {
    SCOPED_TRACE(k.name);
    auto r = c->uid_search(k.search);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(*r, k.want);
  }
  // The search text is refused before it could end the command line and start a DELETE.
  auto bad = c->uid_search(Search::header("Subject", "x\r\nA1 DELETE INBOX"));
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().is(ErrorKind::Invalid));
}

TEST_F(ImapTest, StoreCopyAndExpunge) {
  auto c = login();
  ASSERT_TRUE(c);
  std::string box = scratch_mailbox(*c);
  std::string other = scratch_mailbox(*c);
  ASSERT_TRUE(c->append(box, message_text("a"), {}, std::nullopt));
  ASSERT_TRUE(c->append(box, message_text("b"), {}, std::nullopt));
  ASSERT_TRUE(c->select(box));
  auto uids = all_uids(*c);
  ASSERT_EQ(uids.size(), 2u);
  // Everything up to the expunge works on the first message, so the second one shows whether a
  // command reached too far.
  auto first = *NumSet::of({uids[0]});
  auto flags_of_first = [&] {
    std::vector<std::string> f;
    FetchItems items;
    items.flags = true;
    EXPECT_TRUE(c->uid_fetch(first, items, [&](Message&& m) { f = m.flags; }));
    // \Recent is set by the server for the session and cannot be stored by a client, so it would
    // only blur the comparisons.
    std::erase(f, "\\Recent");
    return f;
  };
  ASSERT_TRUE(c->uid_store(first, StoreMode::Add, {"\\Seen", "\\Flagged"}));
  EXPECT_THAT(flags_of_first(), ::testing::UnorderedElementsAre("\\Seen", "\\Flagged"));
  ASSERT_TRUE(c->uid_store(first, StoreMode::Remove, {"\\Flagged"}));
  EXPECT_THAT(flags_of_first(), ::testing::ElementsAre("\\Seen"));
  // Replace drops the \Seen left by the step before, and the keyword comes back in lower case.
  ASSERT_TRUE(c->uid_store(first, StoreMode::Replace, {"Work"}));
  EXPECT_THAT(flags_of_first(), ::testing::ElementsAre("work"));
  // A flag containing a space would reach the server as two flags, so it is refused as invalid.
  auto bad = c->uid_store(first, StoreMode::Add, {"a b"});
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().is(ErrorKind::Invalid));

  // The copy has to come before the deletion, because the message is gone from the source after
  // the expunge.
  ASSERT_TRUE(c->uid_copy(first, other));
  ASSERT_TRUE(c->uid_store(first, StoreMode::Add, {"\\Deleted"}));
  ASSERT_TRUE(c->expunge());
  EXPECT_EQ(all_uids(*c), std::vector<uint32_t>{uids[1]});
  EXPECT_EQ(c->status(other)->messages, 1u);
  // Emptying by sequence numbers.
  ASSERT_TRUE(c->store(NumSet::all(), StoreMode::Replace, {"\\Deleted"}));
  ASSERT_TRUE(c->expunge());
  EXPECT_TRUE(all_uids(*c).empty());
  ASSERT_TRUE(c->close());
}

TEST_F(ImapTest, MoveWithMoveAndWithTheCopyFallback) {
  // The second port leads to a server that does not announce MOVE, so the client has to copy, mark
  // and expunge instead. The expected outcome is the same for both rows.
  struct Case {
    const char* name;
    int port;
    bool has_move;
  } cases[] = {{"MOVE", svc.port, true}, {"no MOVE", svc.nomove_port, false}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    Options o = options();
    o.port = k.port;
    auto conn = connect_and_login(o, svc.user1, svc.password1);
    ASSERT_TRUE(conn) << conn.error().message();
    Client& c = **conn;
    EXPECT_EQ(c.has_capability("MOVE"), k.has_move);
    std::string from = scratch_mailbox(c);
    // The target name contains a blank and a non-ASCII letter, so the encoding of mailbox names is
    // tested on the move command too.
    std::string to = scratch_mailbox(c, "Zielordner ü");
    for (const char* s : {"a", "b", "c"}) ASSERT_TRUE(c.append(from, message_text(s), {}, std::nullopt));
    // A message already marked deleted that the move must leave alone.
    ASSERT_TRUE(c.append(from, message_text("keep"), {"\\Deleted"}, std::nullopt));
    ASSERT_TRUE(c.select(from));
    auto uids = all_uids(c);
    ASSERT_EQ(uids.size(), 4u);
    auto r = c.uid_move(*NumSet::of({uids[0], uids[2]}), to);
    ASSERT_TRUE(r) << r.error().message();
    // The last message was marked \Deleted before the move. A fallback that ended in a plain
    // EXPUNGE would remove it as well and leave just one.
    EXPECT_EQ(all_uids(c), (std::vector<uint32_t>{uids[1], uids[3]}));
    EXPECT_EQ(c.status(to)->messages, 2u);
    ASSERT_TRUE(c.close());
  }
}

TEST_F(ImapTest, UnselectAndUidExpungeLeaveOtherDeletedMessagesAlone) {
  auto c = login();
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->has_capability("UNSELECT"));
  // UID EXPUNGE belongs to this extension. Without it the server would have no way to limit the
  // deletion to the given messages.
  ASSERT_TRUE(c->has_capability("UIDPLUS"));
  std::string box = scratch_mailbox(*c);
  for (const char* s : {"a", "b", "c"}) ASSERT_TRUE(c->append(box, message_text(s), {}, std::nullopt));
  // Flagged \Deleted by "another client".
  ASSERT_TRUE(c->append(box, message_text("theirs"), {"\\Deleted"}, std::nullopt));
  ASSERT_TRUE(c->select(box));
  auto uids = all_uids(*c);
  ASSERT_EQ(uids.size(), 4u);
  // The UIDs are given in descending order, so the set must not depend on sorted input.
  auto mine = *NumSet::of({uids[2], uids[0]});
  ASSERT_TRUE(c->uid_store(mine, StoreMode::Add, {"\\Deleted"}));
  ASSERT_TRUE(c->uid_expunge(mine));
  EXPECT_EQ(all_uids(*c), (std::vector<uint32_t>{uids[1], uids[3]}));
  // Unlike CLOSE, UNSELECT leaves the mailbox without expunging it. The message marked by the
  // other client survives because of that.
  ASSERT_TRUE(c->unselect());
  EXPECT_TRUE(c->unselect());  // nothing selected: nothing sent
  // What remains is "b" and the message marked by the other client.
  EXPECT_EQ(c->status(box)->messages, 2u);
  // The connection is usable afterwards, and the \Deleted message is still there.
  ASSERT_TRUE(c->examine(box));
  EXPECT_EQ(all_uids(*c), (std::vector<uint32_t>{uids[1], uids[3]}));
  ASSERT_TRUE(c->unselect());
}

TEST_F(ImapTest, ScatteredUidSetsOverSixtyFourKilobytesGoOutInParts) {
  // 12,000 scattered UIDs (every other of 24,000) on both servers: moved,
  // stored, searched and copied without "Too long argument".
  struct Case {
    const char* name;
    int port;
  } cases[] = {{"MOVE", svc.port}, {"no MOVE", svc.nomove_port}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    Options o = options();
    o.port = k.port;
    auto conn = connect_and_login(o, svc.user1, svc.password1);
    ASSERT_TRUE(conn) << conn.error().message();
    Client& c = **conn;
    std::string box = scratch_mailbox(c);
    std::string to = scratch_mailbox(c);
    // 24,000 APPENDs would be slow: the mailbox is filled by copying its
    // own messages, doubling each time.
    ASSERT_TRUE(c.append(box, message_text("m"), {}, std::nullopt));
    ASSERT_TRUE(c.select(box));
    while (c.exists() < 24000) {
      // The count doubles from 1 to 16384, and the last round copies just the missing 7616 to
      // reach 24000 exactly.
      uint32_t n = std::min<uint32_t>(c.exists(), 24000 - c.exists());
      ASSERT_TRUE(c.uid_copy(NumSet::range(1, n), box));  // UIDs are 1..exists here
      // Gives the server a chance to report the new messages. The loop reads the client's own
      // count, which must have grown before the next round.
      ASSERT_TRUE(c.noop());
    }
    auto uids = all_uids(c);
    ASSERT_EQ(uids.size(), 24000u);
    std::vector<uint32_t> odd;
    // No two chosen UIDs are neighbours, so they cannot be merged into ranges and the text of the
    // set stays long.
    for (size_t i = 0; i < uids.size(); i += 2) odd.push_back(uids[i]);
    auto set = *NumSet::of(odd);
    // Makes sure the set is really over the limit. With the UIDs 1, 3, 5 up to 23999 it takes
    // 54445 digits and 11999 commas, about 66 kB.
    ASSERT_GT(set.to_string().size(), 65536u);
    ASSERT_TRUE(c.uid_store(set, StoreMode::Add, {"\\Seen"}));
    auto seen = c.uid_search(Search::uids(set));
    ASSERT_TRUE(seen) << seen.error().message();
    // The search is sent in parts too. The total shows that no part was lost and none was counted
    // twice.
    EXPECT_EQ(seen->size(), odd.size());
    auto r = c.uid_move(set, to);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(c.status(to)->messages, 12000u);
    // Searching the source again proves that every part was moved, and not merely copied.
    auto left = c.uid_search(Search::uids(set));
    ASSERT_TRUE(left);
    EXPECT_TRUE(left->empty());
    ASSERT_TRUE(c.unselect());
  }
}

TEST_F(ImapTest, AppendFromASecondConnectionWakesIdle) {
  // Two connections are needed, because a client waiting in IDLE cannot issue the append itself.
  // While the thread runs, each client is used by one thread alone.
  auto watcher = login();
  auto writer = login();
  ASSERT_TRUE(watcher && writer);
  std::string box = scratch_mailbox(*writer);
  ASSERT_TRUE(watcher->select(box));
  std::atomic<bool> appended{false};
  std::chrono::steady_clock::time_point sent;
  std::jthread append([&] {
    std::this_thread::sleep_for(300ms);  // let the watcher enter IDLE first
    sent = std::chrono::steady_clock::now();
    appended = writer->append(box, message_text("news"), {}, std::nullopt).has_value();
  });
  // An empty stop token can't end the wait, so the outcome is either news or the limit of 10
  // seconds.
  auto r = watcher->idle(std::stop_token{}, 10s);
  auto woke = std::chrono::steady_clock::now();
  // The join comes before the time and the flag are read. The time point is not atomic, and just
  // this order makes reading it here well defined.
  append.join();
  ASSERT_TRUE(appended);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, IdleEnd::Update);
  // Measured from just before the append, and far below the 10 second limit, so a wake-up by
  // timeout would fail here.
  EXPECT_LT(woke - sent, 2s);
  // The news taken in during IDLE has already updated the count, with no further command needed.
  EXPECT_EQ(watcher->exists(), 1u);
  EXPECT_TRUE(watcher->noop()) << "IDLE ended cleanly";
}

TEST_F(ImapTest, StopFromAnotherThreadEndsIdleWithinASecond) {
  auto c = login();
  ASSERT_TRUE(c);
  // A mailbox of its own: news from other tests must not end the wait.
  ASSERT_TRUE(c->select(scratch_mailbox(*c)));
  std::stop_source stop;
  std::chrono::steady_clock::time_point asked;
  std::jthread stopper([&] {
    std::this_thread::sleep_for(300ms);  // let the client enter IDLE first
    asked = std::chrono::steady_clock::now();
    stop.request_stop();
  });
  // The limit is much longer than the 300 ms before the stop, so ending early has to come from the
  // token.
  auto r = c->idle(stop.get_token(), 30s);
  auto ended = std::chrono::steady_clock::now();
  stopper.join();
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, IdleEnd::Stopped);
  // The stop must interrupt the wait on the socket. A client that looked at the token only after
  // the next server line would be late here.
  EXPECT_LT(ended - asked, 1s);
  EXPECT_TRUE(c->noop()) << "IDLE ended cleanly";

  // With neither news nor a stop the wait ends by its limit, which is reported as a result of its
  // own and not as an error.
  auto quiet = c->idle(std::stop_token{}, 200ms);
  ASSERT_TRUE(quiet);
  EXPECT_EQ(*quiet, IdleEnd::Timeout);
  EXPECT_TRUE(c->noop());
}

}  // namespace
}  // namespace mq::imap
