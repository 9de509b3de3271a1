// Body, header and raw-source fetches against the real Dovecot of the test
// services, on both engines. The account (MQ_TEST_IMAP_MIME_USER) belongs to
// these tests alone; its Maildir is removed before each test and the cases
// hold a CTest lock so that they never share it.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

#include "core/crypto.h"
#include "core/log.h"
#include "mail/attachments.h"
#include "mail/mail_fixture.h"
#include "mail/messages.h"
#include "sync/body.h"
#include "sync/sync.h"

namespace mq::sync {
namespace {

// The hex escape ends at the P, which is no hex digit, and there is no NUL byte, so the
// constructor from a C string keeps the whole value.
const std::string kPng1 = "\x89PNG\r\n\x1a\nfirst image";
const std::string kPng2 = "\x89PNG\r\n\x1a\nsecond image";

std::string b64(const std::string& s) { return crypto::base64_encode(s); }

// Two inline images and a PDF attachment.
std::string rich_message() {
  // The outer "m" holds the related group "r" and the PDF; in "r" the Content-IDs <a> and <b>
  // answer the two cid: links of the HTML. The CRLF before a boundary belongs to the boundary,
  // which is why the HTML the tests expect has no line end.
  return "From: Sender <sender@example.org>\r\nTo: mimer@example.test\r\nSubject: pictures\r\n"
         "Message-ID: <rich@fixture>\r\nMIME-Version: 1.0\r\n"
         "Content-Type: multipart/mixed; boundary=\"m\"\r\n\r\n"
         "--m\r\nContent-Type: multipart/related; boundary=\"r\"\r\n\r\n"
         "--r\r\nContent-Type: text/html; charset=utf-8\r\n\r\n<p><img src=\"cid:a\"><img src=\"cid:b\"></p>\r\n"
         "--r\r\nContent-Type: image/png\r\nContent-ID: <a>\r\nContent-Transfer-Encoding: base64\r\n\r\n" +
         b64(kPng1) +
         "\r\n--r\r\nContent-Type: image/png\r\nContent-ID: <b>\r\nContent-Transfer-Encoding: base64\r\n\r\n" +
         b64(kPng2) +
         "\r\n--r--\r\n"
         "--m\r\nContent-Type: application/pdf\r\nContent-Disposition: attachment; filename=\"report.pdf\"\r\n"
         "Content-Transfer-Encoding: base64\r\n\r\n" +
         b64("%PDF-1.4 report") + "\r\n--m--\r\n";
}

// The subject is repeated in the Message-ID and the body, so a stored text tells which message it
// came from. Header lines passed in extra must each end in CRLF.
std::string simple(const std::string& subject, const std::string& extra = "") {
  return "From: \"Spam Sender\" <spammer@example.org>\r\nTo: mimer@example.test\r\nSubject: " + subject + "\r\n" +
         extra + "Message-ID: <" + subject + "@fixture>\r\n\r\nbody of " + subject + "\r\n";
}

// Each test starts with an emptied mail account and a user row of the same name. The two sides are
// then built by hand: append() puts a source on the server, message() writes the database row and
// its mappings, and nothing checks that they agree. Tests use that freedom to point at folders and
// UIDs that do not exist.
class BodyFetch : public test::MailTest {
 protected:
  void SetUp() override {
    MailTest::SetUp();
    // A fatal failure in the base SetUp returns only from that function, so without this check the
    // setup would go on without what it prepares.
    if (HasFatalFailure()) return;
    auto imap = test::imap();
    auto account = test::fresh_mail_account("MQ_TEST_IMAP_MIME_USER", "MQ_TEST_IMAP_MIME_PASS");
    ASSERT_TRUE(imap && account);
    user = account->user;
    pass = account->password;
    cfg.IMAPHost = imap->host;
    cfg.IMAPPort = imap->port;
    cfg.IMAPTLS = false;
    ASSERT_TRUE(add_user(user));
  }
  void TearDown() override {
    // A test's hook captures its local variables by reference, so it must be gone before anything
    // could call it after the test body has ended.
    SetRescoreSpamHook(nullptr);
    MailTest::TearDown();
  }

  std::unique_ptr<imap::Client> login() {
    auto c = connectIMAP(user, pass, cfg);
    EXPECT_TRUE(c) << c.error().message();
    return c ? std::move(*c) : nullptr;
  }
  // Appends into a fresh mailbox: the n-th message gets UID n.
  void append(imap::Client& c, const std::string& box, const std::string& source) {
    auto s = c.append(box, source, {}, std::nullopt);
    ASSERT_TRUE(s) << box << ": " << s.error().message();
  }
  // The mappings are inserted in the order given, the order in which the tests expect them to be
  // tried. n_ counts up within a test, so its messages get the distinct ids m1@fixture, m2@fixture
  // and so on.
  int64_t message(const std::vector<std::pair<std::string, int64_t>>& maps) {
    test::Msg m;
    m.owner = user;
    m.labels = {};
    m.message_id = "m" + std::to_string(++n_) + "@fixture";
    int64_t id = add(m);
    for (const auto& [box, uid] : maps) {
      auto r = pool().exec("INSERT INTO message_mailboxes (email, message_id, mailbox, uid) VALUES (?, ?, ?, ?)",
                           {user, id, box, uid});
      EXPECT_TRUE(r) << r.error().message();
    }
    return id;
  }
  // The column name becomes part of the SQL text, since a placeholder can stand only for a value;
  // pass fixed names only.
  std::string col(const std::string& column, int64_t id) {
    return value("SELECT " + column + " FROM messages WHERE id = ?", {id});
  }
  int64_t parts(int64_t id) {
    auto n = mail::GetAttachmentCount(id);
    EXPECT_TRUE(n);
    // On failure the result is -1, which no expected count equals.
    return n ? *n : -1;
  }

  std::string user, pass;
  config::Config cfg;
  int n_ = 0;
};

TEST_P(BodyFetch, MappingsAreTriedInOrderAndSeenStaysUnset) {
  {
    auto c = login();
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->create("Stale"));
    // Stale holds only UID 1, so a mapping to its UID 99 opens a real folder and finds no message,
    // a different failure from the missing folder Gone.
    append(*c, "Stale", simple("stale-one"));
    append(*c, "INBOX", simple("wanted"));
  }
  // A folder that is gone, a UID no longer there, then the copy.
  int64_t id = message({{"Gone", 1}, {"Stale", 99}, {"INBOX", 1}, {"", 5}});
  log::Capture logs;
  auto got = FetchMessageBody(user, pass, cfg, id);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->Text, "body of wanted\r\n");
  EXPECT_EQ(col("body_text", id), "body of wanted\r\n");
  EXPECT_EQ(col("body_fetched", id), "1");
  // "body of wanted" has 14 characters and its CRLF two more, hence text=16.
  EXPECT_TRUE(logs.contains("fetched body for message " + std::to_string(id) + " text=16 html=0 inline=0 files=0"))
      << logs.text();

  // When all fail, the last mapping's error is returned and nothing is written.
  int64_t lost = message({{"Gone", 1}, {"Stale", 99}});
  auto none = FetchMessageBody(user, pass, cfg, lost);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "empty RFC822 source for uid=99 in Stale");
  EXPECT_EQ(col("body_fetched", lost), "0");
  // With Gone as the only mapping its select error comes through; above, the later error from
  // Stale took its place.
  int64_t gone = message({{"Gone", 1}});
  auto sel = FetchMessageBody(user, pass, cfg, gone);
  ASSERT_FALSE(sel);
  EXPECT_TRUE(sel.error().message().starts_with("select Gone: ")) << sel.error().message();

  auto c = login();
  ASSERT_TRUE(c);
  // EXAMINE opens the mailbox read-only and only flags are asked for, so this check cannot itself
  // set the flag it looks for.
  ASSERT_TRUE(c->examine("INBOX"));
  imap::FetchItems items;
  items.flags = true;
  // Starts as true so that the test also fails when the fetch returns no message and the callback
  // never runs.
  bool seen = true;
  ASSERT_TRUE(c->uid_fetch(imap::NumSet::range(1, 1), items, [&](imap::Message&& m) { seen = m.has_flag("\\Seen"); }));
  EXPECT_FALSE(seen);
}

TEST_P(BodyFetch, WithoutMappings) {
  int64_t id = message({});
  auto body = FetchMessageBody(user, pass, cfg, id);
  ASSERT_FALSE(body);
  EXPECT_EQ(body.error().message(), "no IMAP mailbox mapping for message " + std::to_string(id));
  auto headers = FetchMessageHeaders(user, pass, cfg, id);
  ASSERT_FALSE(headers);
  EXPECT_EQ(headers.error().message(), "no IMAP mailbox mapping for message " + std::to_string(id));
  auto raw = DumpMessageRaw(user, pass, cfg, id);
  ASSERT_FALSE(raw);
  EXPECT_EQ(raw.error().message(), "no mapping yielded a body for message " + std::to_string(id));
  // Wrong password: DumpMessageRaw connects first, FetchMessageBody does not.
  auto refused = DumpMessageRaw(user, "wrong", cfg, id);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message().starts_with("imap connect: ")) << refused.error().message();
  auto early = FetchMessageBody(user, "wrong", cfg, id);
  EXPECT_EQ(early.error().message(), "no IMAP mailbox mapping for message " + std::to_string(id));

  // Here a mapping row exists but names no mailbox, which has an error of its own, apart from that
  // for no row at all.
  int64_t blank = message({{"", 3}});
  auto missing = FetchMessageHeaders(user, pass, cfg, blank);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "missing mailbox/uid for message " + std::to_string(blank));
}

TEST_P(BodyFetch, HeadersAndRawSource) {
  {
    auto c = login();
    ASSERT_TRUE(c);
    append(*c, "INBOX", simple("first"));
    append(*c, "INBOX", simple("second"));
  }
  // UID 2 is "second", the later of the two appends into the emptied INBOX.
  int64_t id = message({{"INBOX", 2}});
  auto headers = FetchMessageHeaders(user, pass, cfg, id);
  ASSERT_TRUE(headers) << headers.error().message();
  EXPECT_TRUE(headers->starts_with("From: \"Spam Sender\"")) << *headers;
  EXPECT_NE(headers->find("Subject: second\r\n"), std::string::npos);
  EXPECT_EQ(headers->find("body of"), std::string::npos);

  int64_t stale = message({{"INBOX", 42}});
  auto empty = FetchMessageHeaders(user, pass, cfg, stale);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "empty headers for uid=42 in INBOX");

  // The first mapping fails, so Mailbox and UID in the result must name the second one, which
  // delivered the source.
  int64_t two = message({{"Gone", 1}, {"INBOX", 1}});
  auto raw = DumpMessageRaw(user, pass, cfg, two);
  ASSERT_TRUE(raw) << raw.error().message();
  EXPECT_EQ(raw->Source, simple("first"));
  EXPECT_EQ(raw->Mailbox, "INBOX");
  EXPECT_EQ(raw->UID, 1u);
  EXPECT_EQ(col("body_fetched", two), "0");  // stores nothing
}

TEST_P(BodyFetch, PartsAreStoredOnceAcrossFetches) {
  {
    auto c = login();
    ASSERT_TRUE(c);
    append(*c, "INBOX", rich_message());
    append(*c, "INBOX", rich_message());
  }
  int64_t id = message({{"INBOX", 1}});
  auto got = FetchMessageBody(user, pass, cfg, id);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->HTML, "<p><img src=\"cid:a\"><img src=\"cid:b\"></p>");
  // Three parts: the two images and the PDF. The HTML is the body and does not count.
  EXPECT_EQ(parts(id), 3);
  EXPECT_EQ(col("has_attachments", id), "1");
  auto inl = mail::GetInlineAttachments(id);
  ASSERT_TRUE(inl);
  std::map<std::string, std::string> by_cid;
  // Keyed by Content-ID so that the check does not depend on the order in which the rows come
  // back.
  for (const auto& a : *inl) by_cid[a.ContentID] = a.Content;
  EXPECT_EQ(by_cid["a"], kPng1);
  EXPECT_EQ(by_cid["b"], kPng2);
  // The total of the table is compared as well, to catch rows that a repeated fetch adds without
  // raising this message's own count.
  const int64_t rows = count("attachments");

  ASSERT_TRUE(FetchMessageBody(user, pass, cfg, id));
  EXPECT_EQ(parts(id), 3);
  EXPECT_EQ(count("attachments"), rows);

  // Two fetches of another message at once.
  int64_t other = message({{"INBOX", 2}});
  std::vector<std::jthread> threads;
  std::string errors[2];
  for (int i = 0; i < 2; ++i)
    threads.emplace_back([&, i] {
      auto r = FetchMessageBody(user, pass, cfg, other);
      if (!r) errors[i] = r.error().message();
    });
  // Destroying a jthread joins it, so both fetches have ended before errors and the row counts are
  // read.
  threads.clear();
  EXPECT_EQ(errors[0], "");
  EXPECT_EQ(errors[1], "");
  EXPECT_EQ(parts(other), 3);
  EXPECT_EQ(count("message_inline_images"), 6);
}

TEST_P(BodyFetch, FullMessageStoresHeadersAndRescores) {
  const std::string spam = simple("buy now", "X-Spam-Flag: YES\r\nX-Spam-Score: 12.5\r\n");
  // The source ends right after its last header line, with no blank line to mark where a body
  // would begin.
  const std::string no_blank = "From: a@example.org\r\nSubject: =?utf-8?Q?only_headers?=\r\n";
  {
    auto c = login();
    ASSERT_TRUE(c);
    append(*c, "INBOX", spam);
    append(*c, "INBOX", no_blank);
  }
  // A stand-in for the spam rescoring: records its calls and what was
  // stored when it ran.
  struct Call {
    std::string email, mailbox, from, subject, headers, body_fetched;
    int64_t id;
  };
  std::mutex mu;
  std::vector<Call> calls;
  SetRescoreSpamHook([&](const std::string& email, int64_t id, const std::string& mailbox, const std::string& from,
                         const std::string& subject, const std::string& headers) {
    std::lock_guard lock(mu);
    // body_fetched is read from the database during the call, so the recorded value shows what was
    // already stored when the hook ran.
    calls.push_back({email, mailbox, from, subject, headers, col("body_fetched", id), id});
  });

  int64_t a = message({{"INBOX", 1}});
  int64_t b = message({{"INBOX", 2}});
  auto c = login();
  ASSERT_TRUE(c);
  // A UID has meaning only within a selected mailbox, so INBOX is selected before the client is
  // handed over.
  ASSERT_TRUE(c->select("INBOX"));
  log::Capture logs;
  fetchFullMessage(user, *c, "INBOX", 1, a);
  fetchFullMessage(user, *c, "INBOX", 2, b);
  // No message has UID 77. The call must only log this: the checks below still find two hook calls
  // and the headers that UID 2 stored for b.
  fetchFullMessage(user, *c, "INBOX", 77, b);

  // Cut before the "\r\n\r\n", so the stored headers lack the line end of their last line too.
  const std::string spam_headers = spam.substr(0, spam.find("\r\n\r\n"));
  EXPECT_EQ(col("raw_headers", a), spam_headers);
  EXPECT_EQ(col("body_text", a), "body of buy now\r\n");
  EXPECT_EQ(col("raw_headers", b), no_blank);  // no blank line: the whole source
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].id, a);
  EXPECT_EQ(calls[0].mailbox, "INBOX");
  // Only the address is passed on, without the display name "Spam Sender".
  EXPECT_EQ(calls[0].from, "spammer@example.org");
  EXPECT_EQ(calls[0].subject, "buy now");
  EXPECT_NE(calls[0].headers.find("X-Spam-Flag: YES"), std::string::npos);
  EXPECT_EQ(calls[0].body_fetched, "1");  // rescoring runs after the body is stored
  // The hook gets the subject as it stands in the source, with the encoded word not decoded.
  EXPECT_EQ(calls[1].subject, "=?utf-8?Q?only_headers?=");
  // "body of buy now" is 15 characters, 17 with its CRLF.
  EXPECT_TRUE(logs.contains("fetchFullMessage cached message " + std::to_string(a) + " (uid=1) text=17 html=0 headers=" +
                            std::to_string(spam_headers.size())))
      << logs.text();
  EXPECT_TRUE(logs.contains("fetchFullMessage empty source uid=77")) << logs.text();
  // Holds for the source without a blank line too, since the capture covers all three calls.
  EXPECT_FALSE(logs.contains("manual fallback")) << logs.text();
}

// TEST_P only defines the cases; GoogleTest runs them once the suite is instantiated with its
// parameters.
MQ_DB_ENGINES(BodyFetch);

// The first question about an id answers true and later ones false, each id on its own. The memory
// lasts as long as the process, so no other test in this program may ask about 4242 or 4243.
TEST(BodyHelpers, ShouldRefetchEmptyBodyOncePerProcess) {
  EXPECT_TRUE(ShouldRefetchEmptyBody(4242));
  EXPECT_FALSE(ShouldRefetchEmptyBody(4242));
  EXPECT_TRUE(ShouldRefetchEmptyBody(4243));
}

// The first case has a comma inside the quoted name, which must not split the address, and a
// second sender, which is ignored; its folded subject line joins with a single space and stays
// encoded. The others cover bare LF line ends, a From that holds no address while the Subject is
// still read, and empty input, which gives two empty strings.
TEST(BodyHelpers, ParsedFromAndSubject) {
  struct {
    const char* raw;
    const char* from;
    const char* subject;
  } cases[] = {
      {"From: \"A, B\" <ab@example.org>, c@example.org\r\nSubject: =?utf-8?Q?caf=C3=A9?=\r\n  folded\r\n\r\nbody",
       "ab@example.org", "=?utf-8?Q?caf=C3=A9?= folded"},
      {"Subject: no sender\n\nbody", "", "no sender"},
      {"From: not an address\nSubject: x\n", "", "x"},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    auto [from, subject] = parsedFromAndSubject(c.raw);
    EXPECT_EQ(from, c.from) << c.raw;
    EXPECT_EQ(subject, c.subject) << c.raw;
  }
}

}  // namespace
}  // namespace mq::sync
