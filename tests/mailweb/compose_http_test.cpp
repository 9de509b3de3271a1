// The compose endpoints and window over real HTTP on both engines, with the
// SMTP recorder as the outgoing server and Dovecot holding the Sent folder:
// what reaches the recorder, the Sent copy and the contacts a send leaves,
// multipart files, quoted images, the size limits of the route and the
// request readers, refused recipients, delegates, scheduling and the page.
//
// The sending account (MQ_TEST_IMAP_COMPOSE_USER) is this test's own; its
// Maildir is removed before each test.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <thread>

#include "account_app.h"
#include "accounts/labels.h"
#include "core/crypto.h"
#include "core/log.h"
#include "mail/attachments.h"
#include "mail/scheduled.h"
#include "smtp/recorder.h"
#include "sync/mime.h"

namespace mq::mailweb {
namespace {

using testing::AccountApp;
namespace fs = std::filesystem;

// One file of a form as the test wants it on the wire. The name goes into the header unchanged, so
// a value may carry directories or backslashes that the server has to strip.
struct FilePart {
  std::string name;  // as the client sends it
  std::string type;  // "" for no Content-Type header
  std::string bytes;
};

// A multipart/form-data body and its Content-Type.
struct Form {
  std::string type, body;
};
// Writes the text fields first and then the files, which share the field name "files". Names and
// values go in unescaped, so a caller must escape quotes and backslashes itself, and no content
// may contain the fixed boundary. The returned type carries that same boundary; a body sent with
// another Content-Type could not be split.
Form make_form(const std::vector<std::pair<std::string, std::string>>& fields, const std::vector<FilePart>& files) {
  const std::string b = "----composeBoundary7MA4YWxk";
  size_t size = 0;
  // Allows 256 bytes of headers for each file and 4096 for the fields, so that bodies of tens of
  // MiB are not copied again and again while they grow.
  for (const auto& f : files) size += f.bytes.size() + 256;
  std::string body;
  body.reserve(size + 4096);
  for (const auto& [k, v] : fields) {
    body.append("--").append(b).append("\r\nContent-Disposition: form-data; name=\"").append(k);
    body.append("\"\r\n\r\n").append(v).append("\r\n");
  }
  for (const auto& f : files) {
    body.append("--").append(b).append("\r\nContent-Disposition: form-data; name=\"files\"; filename=\"");
    body.append(f.name).append("\"\r\n");
    // Leaving the header out altogether, rather than sending it empty, is what lets a test see the
    // type the server falls back to.
    if (!f.type.empty()) body.append("Content-Type: ").append(f.type).append("\r\n");
    body.append("\r\n").append(f.bytes).append("\r\n");
  }
  // The two dashes after the boundary end the form. The size test cuts the last 8 bytes, "YWxk--"
  // with its CR LF, to get a form without an end.
  body.append("--").append(b).append("--\r\n");
  return {"multipart/form-data; boundary=" + b, std::move(body)};
}

// Bytes that survive no text conversion: every byte value, CR LF and NUL.
std::string binary(size_t n, char seed) {
  std::string s(n, '\0');
  // 7 has no factor in common with 256, so any 256 bytes in a row hold every value once. Seed 3
  // gives 3, 10, 17 and so on; different seeds keep the files of one test apart.
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7 + seed) & 0xff);
  return s;
}

// Fixture for one sending account, reset before each test. The sends go through the app's HTTP
// port, and the results are read from three places: the recorder's spool, the account's Maildir
// and the database. `before` is the reading position in the spool, so recorded() consumes messages
// and its calls must follow the order of the sends.
class ComposeHttp : public AccountApp {
 protected:
  void SetUp() override {
    AccountApp::SetUp();
    // A fatal failure inside the base SetUp returns from that function alone; without this check
    // the set-up would go on with an app that did not start.
    if (HasFatalFailure()) return;
    auto smtp = mq::test::smtp();
    // Tests that count the files in Sent rely on this fresh mailbox, since the mail server keeps
    // its folders between tests and engines.
    auto account = mq::test::fresh_mail_account("MQ_TEST_IMAP_COMPOSE_USER", "MQ_TEST_IMAP_COMPOSE_PASS");
    auto maildir = mq::test::required_env("MQ_TEST_IMAP_MAILDIR");
    ASSERT_TRUE(smtp && account && maildir);
    spool = smtp->spool;
    writer = account->user;
    sent_dir = fs::path(*maildir) / writer.substr(0, writer.find('@')) / "Maildir" / ".Sent";
    // Reads the settings, changes the SMTP fields and writes them back, so that the other server
    // settings stay as the base fixture left them.
    config::MailServers servers = cfg.GetMailServers();
    servers.SMTPHost = smtp->host;
    servers.SMTPPort = smtp->port;
    servers.SMTPTLS = false;
    cfg.SetMailServers(servers);
    ASSERT_TRUE(add_user(writer));
    ASSERT_TRUE(accounts::EnsureSystemLabels(writer));
    // The user row must exist by now, as the UPDATE below would otherwise match nothing. The
    // recorder's auth_user, checked in the tests, shows that the app logs in as this account.
    auto enc = cfg.EncryptPassword(account->password);
    ASSERT_TRUE(enc);
    ASSERT_TRUE(pool().exec("UPDATE users SET encrypted_password = ? WHERE email = ?", {*enc, writer}));
    twriter = token(writer);
    // The spool may still hold messages of earlier tests. Marking them as seen before the first
    // send keeps recorded() from returning one of them.
    before = smtp::testing::names_in(spool);
  }

  mq::test::RawResponse send_json(const json::Value& v, const std::string& target = "/api/compose") {
    return post(twriter, target, json::dump(v));
  }
  // An empty `tok` stands for the writer's token. The Content-Type has to be the form's own
  // because the boundary is in it.
  mq::test::RawResponse send_form(const Form& f, const std::string& target = "/api/compose",
                                  const std::string& tok = "") {
    return call("POST", target, {{"Cookie", "authToken=" + (tok.empty() ? twriter : tok)}, {"Content-Type", f.type}},
                f.body);
  }

  // The next message the recorder accepted from `from` since the last call.
  std::optional<smtp::testing::Recorded> recorded(const std::string& from) {
    // Polls for up to 30 seconds and returns nothing after that, so callers assert on the result
    // before they use it.
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < until) {
      for (const auto& name : smtp::testing::names_in(spool)) {
        // A message is a pair of files, and the .json envelope is the one looked for. The .eml
        // beside it is never counted as a message.
        if (!name.ends_with(".json") || before.contains(name)) continue;
        auto j = smtp::testing::read_json(spool / name);
        // An envelope caught half written does not parse. It is not marked as seen, so the next
        // round reads it again.
        if (j.is_discarded()) continue;
        // Marked before the sender is compared: a message from someone else is passed over for
        // good, and a later call for that sender will not find it.
        before.insert(name);
        if (j["mail_from"] != from) continue;
        // Five characters are the length of ".json", so "a1.json" leads to "a1.eml".
        return smtp::testing::Recorded{j, mq::test::read_file(spool / (name.substr(0, name.size() - 5) + ".eml"))};
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return std::nullopt;
  }

  // Maildir file names of the Sent folder (flags after ":2,").
  std::vector<std::string> sent_files() {
    std::vector<std::string> out;
    // Maildir delivers into "new" and moves a message to "cur" once a client has handled it or it
    // has flags, so both are needed for a full count.
    for (const char* sub : {"new", "cur"}) {
      for (const auto& n : smtp::testing::names_in(sent_dir / sub)) out.push_back(n);
    }
    return out;
  }
  // Waits for the Sent copy with that subject in the database; its read flag.
  std::optional<bool> stored_sent_copy(const std::string& subject) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < until) {
      // The joins demand the message, its flags and its "sent" label together, so a copy that is
      // stored but not yet labelled counts as not there and the loop tries again. Subjects must
      // differ within a test, or an earlier copy would answer for a later one.
      auto r = pool().query_row(
          "SELECT f.is_read FROM messages m JOIN message_flags f ON f.message_id = m.id "
          "JOIN message_labels ml ON ml.message_id = m.id JOIN labels l ON l.id = ml.label_id "
          "WHERE m.email = ? AND m.subject = ? AND l.slug = 'sent'",
          {writer, subject});
      if (r) return r->boolean(0);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return std::nullopt;
  }
  std::vector<std::string> contacts(const std::string& owner) {
    std::vector<std::string> out;
    // Sorted by address, so that tests can compare with a fixed list whatever order the contacts
    // were added in.
    auto rows = pool().query("SELECT contact_email FROM contacts WHERE email = ? ORDER BY contact_email", {owner});
    // EXPECT rather than ASSERT, because gtest's fatal assertions need a function that returns
    // void.
    EXPECT_TRUE(rows);
    if (rows) {
      for (const auto& r : rows->rows) out.push_back(r.text(0));
    }
    return out;
  }

  // The smallest message with both a text and an HTML body; tests add cc, bcc or schedule_at to
  // the returned object.
  static json::Value message(const std::string& to, const std::string& subject) {
    json::Value v = json::Value::object();
    v["to"] = to;
    v["subject"] = subject;
    v["body"] = "Hello";
    v["html"] = "<p>Hello</p>";
    return v;
  }

  fs::path spool, sent_dir;
  std::string writer, twriter;
  // Envelope names already present at set-up or already consumed by recorded().
  std::set<std::string> before;
};

TEST_P(ComposeHttp, JsonSendReachesEveryRecipientAndLeavesASeenSentCopyAndToContacts) {
  // The stray blanks and commas make five pieces, of which two are addresses; empty ones must not
  // become recipients or contacts.
  json::Value v = message(" ann@rcpt.test , ,bob@rcpt.test,", "Compose JSON one");
  v["cc"] = "cat@rcpt.test";
  v["bcc"] = "dan@rcpt.test";
  auto r = send_json(v);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, "{\"success\":true}\n");
  EXPECT_EQ(r.header("Content-Type"), "application/json");

  auto m = recorded(writer);
  ASSERT_TRUE(m);
  // The envelope lists To, Cc and Bcc in that order. The Bcc address has to be here for delivery,
  // while the check on the message text below makes sure it appears nowhere in what recipients
  // read.
  EXPECT_EQ(m->envelope["rcpt_tos"],
            nlohmann::json({"ann@rcpt.test", "bob@rcpt.test", "cat@rcpt.test", "dan@rcpt.test"}));
  EXPECT_EQ(m->envelope["auth_user"], writer);
  EXPECT_NE(m->eml.find("Subject: Compose JSON one"), std::string::npos);
  EXPECT_EQ(m->eml.find("dan@rcpt.test"), std::string::npos) << "Bcc must not show";

  // Waiting for the database row comes first; the Maildir is read afterwards, without a wait of
  // its own.
  auto seen = stored_sent_copy("Compose JSON one");
  ASSERT_TRUE(seen) << "no Sent copy stored";
  EXPECT_TRUE(*seen);
  auto files = sent_files();
  ASSERT_EQ(files.size(), 1u);
  // S is Maildir's flag for a seen message. As the name ends there, the copy carries no flag that
  // sorts after it.
  EXPECT_TRUE(files[0].ends_with(":2,S")) << files[0];

  // To addresses only, each once however often they are written to.
  EXPECT_EQ(contacts(writer), (std::vector<std::string>{"ann@rcpt.test", "bob@rcpt.test"}));
  // Ann is already a contact, so this second send must leave the list at two entries.
  ASSERT_EQ(send_json(message("ann@rcpt.test", "Compose JSON two")).status, 200);
  ASSERT_TRUE(recorded(writer));
  EXPECT_EQ(contacts(writer), (std::vector<std::string>{"ann@rcpt.test", "bob@rcpt.test"}));
}

TEST_P(ComposeHttp, MultipartKeepsFileNamesTypesAndBytes) {
  const std::string pdf = binary(300000, 3);  // spills to a temporary file
  const std::string notes = "line one\r\nline two\n\0tail";
  Form f = make_form({{"to", "ann@rcpt.test"}, {"subject", "Compose files"}, {"body", "See files"},
                      {"html", "<p>See files</p>"}},
                     {{"reports/2024/report.pdf", "application/pdf", pdf},
                      // A quoted-string escapes its backslashes.
                      {"C:\\\\Users\\\\me\\\\notes.txt", "text/plain", notes},
                      {"blob.bin", "", "raw"}});
  auto r = send_form(f);
  ASSERT_EQ(r.status, 200) << r.body;
  auto m = recorded(writer);
  ASSERT_TRUE(m);
  auto parsed = sync::parseEmailBodyWithMessage(m->eml);
  ASSERT_TRUE(parsed) << parsed.error().message();
  ASSERT_EQ(parsed->Files.size(), 3u);
  // Directories are dropped: "reports/2024/report.pdf" arrives as "report.pdf".
  EXPECT_EQ(parsed->Files[0].Filename, "report.pdf");
  EXPECT_EQ(parsed->Files[0].ContentType, "application/pdf");
  // Compared inside EXPECT_TRUE so that a failure does not print 300000 binary bytes.
  EXPECT_TRUE(parsed->Files[0].Data == pdf);
  // The name travels as C:\\Users\\me\\notes.txt, is unescaped to single backslashes and then cut
  // after the last one, so backslashes count as directory separators too.
  EXPECT_EQ(parsed->Files[1].Filename, "notes.txt");
  EXPECT_EQ(parsed->Files[1].Data, notes);
  // The third part was sent without a Content-Type, so this is the server's fallback.
  EXPECT_EQ(parsed->Files[2].ContentType, "application/octet-stream");
  EXPECT_EQ(parsed->Files[2].Data, "raw");
  EXPECT_EQ(parsed->Text, "See files");
}

TEST_P(ComposeHttp, QuotedAttachmentImagesTravelInlineOnlyWhenAllAreTheSendersOwn) {
  // Attachments belong to a message and a mailbox. Two are the writer's and one is the boss's,
  // which is what the ownership check further down turns on.
  const int64_t mine = add_message(writer, {label_id(writer, "inbox")});
  auto a7 = mail::InsertAttachment(writer, mine, "seven.png", "image/png", "", binary(500, 7));
  auto a9 = mail::InsertAttachment(writer, mine, "nine.gif", "", "", binary(400, 9));
  const int64_t theirs = add_message(boss, {label_id(boss, "inbox")});
  auto other = mail::InsertAttachment(boss, theirs, "boss.png", "image/png", "", binary(300, 1));
  ASSERT_TRUE(a7 && a9 && other);
  auto ref = [](int64_t id) { return "/api/attachments/" + std::to_string(id); };

  json::Value v = message("ann@rcpt.test", "Compose quoted");
  // Four references: a plain path to the first image, the same image behind a host and with a
  // query, the second image, and a path with no id. Three of them name images, but just two
  // different ones, hence two inline parts.
  v["html"] = "<p>Reply</p><blockquote><img src=\"" + ref(*a7) + "\"><img src=\"https://mail.example" + ref(*a7) +
              "?inline=1\"><img src=\"" + ref(*a9) + "\"><a href=\"/api/attachments/\">x</a></blockquote>";
  ASSERT_EQ(send_json(v).status, 200);
  auto m = recorded(writer);
  ASSERT_TRUE(m);
  auto parsed = sync::parseEmailBodyWithMessage(m->eml);
  ASSERT_TRUE(parsed) << parsed.error().message();
  ASSERT_EQ(parsed->InlineImages.size(), 2u);
  const auto& seven = parsed->InlineImages[0];
  // The attachment id is part of the Content-ID; what follows the last dash is not fixed, so the
  // test compares the start and reuses the value found.
  EXPECT_TRUE(seven.ContentID.starts_with("mailquill-quote-" + std::to_string(*a7) + "-")) << seven.ContentID;
  EXPECT_EQ(seven.Data, binary(500, 7));
  // The fallback is the same for every image without a type: the name ends in .gif, yet the part
  // says PNG.
  EXPECT_EQ(parsed->InlineImages[1].ContentType, "image/png");  // stored without a type
  EXPECT_EQ(parsed->InlineImages[1].Data, binary(400, 9));
  // Both references to 7 name one part; what precedes a path stays.
  EXPECT_NE(parsed->HTML.find("<img src=\"cid:" + seven.ContentID + "\"><img src=\"https://mail.examplecid:" +
                              seven.ContentID + "?inline=1\">"),
            std::string::npos)
      << parsed->HTML;
  EXPECT_EQ(parsed->HTML.find(ref(*a9)), std::string::npos);
  // A path that ends without an id refers to no attachment and must come through unchanged.
  EXPECT_NE(parsed->HTML.find("href=\"/api/attachments/\""), std::string::npos);

  // One image of another mailbox: nothing is re-embedded at all.
  log::Capture logs;
  v["subject"] = "Compose quoted foreign";
  // The first image is the writer's own and was embedded a moment ago, so its staying a plain link
  // here is due to the second one alone.
  v["html"] = "<img src=\"" + ref(*a7) + "\"><img src=\"" + ref(*other) + "\">";
  // The send still succeeds. A failed embedding costs the images and leaves a log line, not the
  // message.
  ASSERT_EQ(send_json(v).status, 200);
  m = recorded(writer);
  ASSERT_TRUE(m);
  parsed = sync::parseEmailBodyWithMessage(m->eml);
  ASSERT_TRUE(parsed);
  EXPECT_TRUE(parsed->InlineImages.empty());
  EXPECT_EQ(parsed->HTML, v["html"].get<std::string>());
  EXPECT_NE(logs.text().find("[compose] " + writer + ": reembed attachment images: attachment " +
                             std::to_string(*other) + " not owned by " + writer),
            std::string::npos)
      << logs.text();
}

TEST_P(ComposeHttp, SizeLimitsOfFilesBodiesAndJson) {
  // The request readers and the route's limit come before any database
  // work: once is enough, and a 60 MiB message through the recorder is slow.
  if (!is_sqlite()) GTEST_SKIP() << "engine-independent";
  // 51 MiB is over the 50 MiB allowed for one file but under the route's 64 MiB for the whole
  // body, so it is the file check that answers. Its message repeats the name as sent, directory
  // included.
  const std::string big(51u << 20, 'b');
  Form f = make_form({{"to", "ann@rcpt.test"}}, {{"in/big one.bin", "", big}});
  auto r = send_form(f);
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, err("file too large (max 50MB): in/big one.bin"));
  // The schedule route applies the same limit to a file and words it the same way.
  EXPECT_EQ(send_form(f, "/api/compose/schedule").body, err("file too large (max 50MB): in/big one.bin"));

  // Each under 50 MiB and the body under the route's 64 MiB: sent.
  const std::string thirty(30u << 20, 't');
  r = send_form(make_form({{"to", "ann@rcpt.test"}, {"subject", "Compose sixty"}},
                          {{"a.bin", "", thirty}, {"b.bin", "", thirty}}));
  EXPECT_EQ(r.status, 200) << r.body;
  auto m = recorded(writer);
  ASSERT_TRUE(m);
  // Base64 turns 3 bytes into 4, so 60 MiB of files become 80 MiB; line breaks and headers push
  // the message above that.
  EXPECT_GT(m->eml.size(), 80u << 20);

  // Three of 22 MiB pass the route's limit: the layer refuses the body by
  // its declared length (the rest is not sent: the server closes after its
  // answer).
  const std::string twenty2(22u << 20, 'x');
  // 3 times 22 MiB is 66 MiB, over the route's 64 MiB although each file is within its own limit.
  Form three = make_form({{"to", "ann@rcpt.test"}}, {{"a", "", twenty2}, {"b", "", twenty2}, {"c", "", twenty2}});
  {
    mq::test::Conn conn(port, 40000);
    const std::string head = "POST /api/compose HTTP/1.1\r\nHost: 127.0.0.1\r\nSec-Fetch-Site: same-origin\r\n"
                             "Cookie: authToken=" + twriter + "\r\nContent-Type: " + three.type +
                             "\r\nContent-Length: " + std::to_string(three.body.size()) + "\r\n\r\n";
    // The header declares the full length but only the first 64 KiB follow. An answer at this
    // point shows that the server does not wait for the rest.
    ASSERT_TRUE(conn.ok() && conn.send(head + three.body.substr(0, 1u << 16)));
    auto tr = conn.read();
    ASSERT_TRUE(tr);
    EXPECT_EQ(tr->status, 413);
    EXPECT_EQ(tr->body, err("request body too large"));
  }

  // JSON over 25 MiB: one 413 from the reader, nothing else.
  json::Value v = message("ann@rcpt.test", "Compose too big");
  // The limit for JSON is lower than for forms: 26 MiB would pass as a form but is refused here.
  v["html"] = std::string(26u << 20, 'h');
  r = send_json(v);
  EXPECT_EQ(r.status, 413);
  EXPECT_EQ(r.body, err("request body too large"));
  // Valid JSON with a number where text belongs gets the same answer as text that is not JSON. In
  // the third request a Cc address does not make up for a To field with nothing but blanks and a
  // comma.
  EXPECT_EQ(post(twriter, "/api/compose", "{\"to\": 1}").body, err("invalid request"));
  EXPECT_EQ(post(twriter, "/api/compose", "nonsense").body, err("invalid request"));
  EXPECT_EQ(post(twriter, "/api/compose", R"({"to":" , ","cc":"c@rcpt.test"})").body, err("No recipients"));
  // A form that never ends is a transport error, not a size error.
  Form cut = make_form({{"to", "ann@rcpt.test"}}, {});
  // Removes the end of the closing delimiter, so the reader reaches the end of the body in the
  // middle of a boundary. The form is tiny, which rules out a size limit as the cause.
  cut.body.resize(cut.body.size() - 8);
  EXPECT_EQ(send_form(cut).body,
            err("attachment data did not arrive intact \xE2\x80\x94 please retry (transport error, not a size limit)"));
}

TEST_P(ComposeHttp, ARefusedRecipientFailsTheSendAndLeavesNothingBehind) {
  // The first recipient is acceptable and the second is not; one refusal must fail the whole send.
  auto r = send_json(message("ann@rcpt.test, refused@rcpt.test", "Compose refused"));
  EXPECT_EQ(r.status, 500);
  auto j = json::parse_first(r.body);
  ASSERT_TRUE(j && j->is_object()) << r.body;
  const std::string e = (*j)["error"].get<std::string>();
  EXPECT_TRUE(e.starts_with("Failed to send: smtp RCPT TO ")) << e;
  EXPECT_NE(e.find("refused@rcpt.test"), std::string::npos) << e;
  EXPECT_NE(e.find(" failed: 550 "), std::string::npos) << e;
  // Ann was accepted by the server but gets no contact either, because contacts are kept for sends
  // that succeed.
  EXPECT_TRUE(contacts(writer).empty());

  // A later send's copy is the only one in Sent.
  ASSERT_EQ(send_json(message("bob@rcpt.test", "Compose after refusal")).status, 200);
  // The wait also gives a copy of the refused message time to appear, which makes the count of one
  // below meaningful.
  ASSERT_TRUE(stored_sent_copy("Compose after refusal"));
  EXPECT_EQ(sent_files().size(), 1u);
  EXPECT_EQ(contacts(writer), std::vector<std::string>{"bob@rcpt.test"});
}

TEST_P(ComposeHttp, DelegatesNeedSendAndWriteAsTheDelegator) {
  // The first delegate may read and the second may also send; both act on the writer's mailbox
  // through the email parameter.
  grant(writer, me, R"(["read"])");
  grant(writer, boss, R"(["read","send"])");
  const std::string q = "?email=" + writer;
  for (const char* route : {"/api/compose", "/api/compose/schedule"}) {
    // The body is not JSON on purpose. A 403 instead of a 400 shows that the permission is checked
    // before the body is parsed.
    auto r = post(tme, route + q, "not even json");
    EXPECT_EQ(r.status, 403) << route;
    EXPECT_NE(r.body.find("delegation does not grant permission: send"), std::string::npos) << r.body;
  }
  auto r = post(tboss, "/api/compose" + q, json::dump(message("ann@rcpt.test", "Compose by delegate")));
  ASSERT_EQ(r.status, 200) << r.body;
  auto m = recorded(writer);
  ASSERT_TRUE(m);
  // The login, the From line, the contact and the Sent copy all belong to the writer; the boss,
  // who made the request, gains no contact.
  EXPECT_EQ(m->envelope["auth_user"], writer);
  EXPECT_NE(m->eml.find("From: <" + writer + ">"), std::string::npos) << m->eml.substr(0, 400);
  EXPECT_EQ(contacts(writer), std::vector<std::string>{"ann@rcpt.test"});
  EXPECT_TRUE(contacts(boss).empty());
  EXPECT_TRUE(stored_sent_copy("Compose by delegate"));
}

// A time of the real clock, `ahead` from now, as RFC 3339 in UTC.
std::string utc_in(std::chrono::seconds ahead, bool millis = false) {
  // Cutting to whole seconds keeps the text free of a fraction of its own, so one can be inserted
  // before the final Z: "08:09:10Z" becomes "08:09:10.250Z".
  Time t = system_clock()->now().add(ahead).whole_seconds();
  std::string s = rfc3339_seconds(t);
  if (millis) s.insert(s.size() - 1, ".250");
  return s;
}

TEST_P(ComposeHttp, ScheduleStoresPendingRowsAndAnswersInTheRequestOffset) {
  json::Value v = message("ann@rcpt.test, bob@rcpt.test", "Compose later");
  v["cc"] = "cat@rcpt.test";
  // One instant for the request and the answer (the clock may pass a second
  // boundary between two readings).
  const std::string at = utc_in(std::chrono::hours(2));
  std::string with_millis = at;
  with_millis.insert(with_millis.size() - 1, ".250");
  v["schedule_at"] = with_millis;
  auto r = send_json(v, "/api/compose/schedule");
  ASSERT_EQ(r.status, 200) << r.body;
  auto j = json::parse_first(r.body);
  ASSERT_TRUE(j);
  const int64_t id = (*j)["id"].get<int64_t>();
  // The whole body is compared, which fixes the order of the keys. The time comes back as `at`,
  // without the .250 that was sent.
  EXPECT_EQ(r.body, "{\"id\":" + std::to_string(id) + ",\"scheduled_at\":\"" + at + "\",\"success\":true}\n");
  auto rows = mail::GetScheduledEmails(writer);
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  const auto& row = rows->front();
  EXPECT_EQ(row.ID, id);
  EXPECT_EQ(row.Status, "pending");
  EXPECT_EQ(row.To, (std::vector<std::string>{"ann@rcpt.test", "bob@rcpt.test"}));
  EXPECT_EQ(row.Cc, std::vector<std::string>{"cat@rcpt.test"});
  EXPECT_TRUE(row.Bcc.empty());
  EXPECT_EQ(row.BodyHTML, "<p>Hello</p>");
  // Without files the column holds empty text, not an empty JSON list.
  EXPECT_EQ(row.AttachmentsJSON, "");
  EXPECT_TRUE(contacts(writer).empty());  // nothing was sent

  // An offset is kept in the answer.
  v["schedule_at"] = "2035-06-07T08:09:10.5+02:00";
  r = send_json(v, "/api/compose/schedule");
  ASSERT_EQ(r.status, 200) << r.body;
  // The half second is dropped and the +02:00 stays; the time is not turned into 06:09:10Z for the
  // answer.
  EXPECT_NE(r.body.find("\"scheduled_at\":\"2035-06-07T08:09:10+02:00\""), std::string::npos) << r.body;

  // A form's files become the attachments text; the time is a form field.
  Form f = make_form({{"to", "ann@rcpt.test"}, {"subject", "Compose later files"},
                      {"schedule_at", "2035-06-07T08:09:10Z"}},
                     {{"dir/a.bin", "application/x-a", binary(1000, 2)}, {"b.txt", "", "bee"}});
  r = send_form(f, "/api/compose/schedule");
  ASSERT_EQ(r.status, 200) << r.body;
  rows = mail::GetScheduledEmails(writer);
  ASSERT_TRUE(rows);
  // The two earlier requests left a row each. This one is due at 08:09:10Z, after the second at
  // 06:09:10Z, and was also added last, so it is at the back by time and by insertion.
  ASSERT_EQ(rows->size(), 3u);
  auto list = mail::DecodeScheduledAttachments(rows->back().AttachmentsJSON);
  ASSERT_TRUE(list);
  // Stored names have lost their directory, a missing type is already filled in and the bytes are
  // base64 text.
  EXPECT_EQ(*list, (std::vector<mail::ScheduledAttachmentJSON>{
                       {"a.bin", "application/x-a", crypto::base64_encode(binary(1000, 2))},
                       {"b.txt", "application/octet-stream", crypto::base64_encode("bee")}}));
}

TEST_P(ComposeHttp, ScheduleRefusalsInTheirOrder) {
  // From a body that does not decode, through times that are malformed, missing or past, to a To
  // field without an address. A time needs both the T and an offset: the third case lacks both and
  // the fourth lacks the offset.
  const struct {
    std::string body;
    std::string error;
  } cases[] = {
      {"not json", "Invalid request"},
      {R"({"to":"a@rcpt.test","schedule_at":5})", "Invalid request"},
      {R"({"to":"a@rcpt.test","schedule_at":"2035-06-07 08:09:10"})", "Invalid schedule time format. Use ISO 8601."},
      {R"({"to":"a@rcpt.test","schedule_at":"2035-06-07T08:09:10"})", "Invalid schedule time format. Use ISO 8601."},
      {R"({"to":"a@rcpt.test"})", "Invalid schedule time format. Use ISO 8601."},
      {R"({"to":"a@rcpt.test","schedule_at":")" + utc_in(std::chrono::seconds(-1)) + "\"}",
       "Schedule time must be in the future"},
      {R"({"to":" , ","cc":"c@rcpt.test","schedule_at":"2035-06-07T08:09:10Z"})", "No recipients"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto r = post(twriter, "/api/compose/schedule", c.body);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, err(c.error));
  }
  // One count after the loop covers every case: none of the refusals may have stored a row.
  EXPECT_EQ(count("scheduled_emails"), 0);
}

TEST_P(ComposeHttp, ScheduledFilesTravelAsOneBase64Value) {
  // All files go into one column value: MariaDB refuses a statement over its
  // max_allowed_packet (64 MiB on the test server); SQLite has no such bound.
  if (is_sqlite()) GTEST_SKIP() << "a MariaDB limit";
  // Two files of 25 MiB pass the file and route limits, but as base64 they take about 66.7 MiB,
  // more than the 64 MiB packet. The two of 20 MiB below take about 53.3 MiB and fit.
  const std::string twenty5(25u << 20, 'q');
  Form f = make_form({{"to", "ann@rcpt.test"}, {"schedule_at", "2035-06-07T08:09:10Z"}},
                     {{"a", "", twenty5}, {"b", "", twenty5}});
  auto r = send_form(f, "/api/compose/schedule");
  EXPECT_EQ(r.status, 500);
  EXPECT_TRUE(r.body.starts_with("{\"error\":\"Failed to schedule: ")) << r.body.substr(0, 200);
  // The failed statement must not leave a row, so the count after the next request is exactly one.
  EXPECT_EQ(count("scheduled_emails"), 0);
  const std::string twenty(20u << 20, 'w');
  r = send_form(make_form({{"to", "ann@rcpt.test"}, {"schedule_at", "2035-06-07T08:09:10Z"}},
                          {{"a", "", twenty}, {"b", "", twenty}}),
                "/api/compose/schedule");
  EXPECT_EQ(r.status, 200) << r.body.substr(0, 200);
  EXPECT_EQ(count("scheduled_emails"), 1);
}

// The configuration line `key: <json>` of the page's script.
json::Value config_value(const std::string& page, const std::string& key) {
  // The line break and two blanks tie the match to the start of a line, so a key is not found at
  // the end of a longer one.
  size_t at = page.find("\n  " + key + ": ");
  // A missing key gives null, which equals neither false nor a string, so it cannot pass for a
  // flag that is off.
  if (at == std::string::npos) return json::Value();
  // Skips the line break, two blanks, the key, the colon and a blank: 5 characters besides the
  // key. The value must stand on this one line.
  at += key.size() + 5;
  std::string line = page.substr(at, page.find('\n', at) - at);
  if (line.ends_with(",")) line.pop_back();
  auto v = json::parse_first(line);
  return v ? *v : json::Value();
}

TEST_P(ComposeHttp, PageTitlesPrefillAndConfiguration) {
  // Forward wins over reply, and reply-all alters the title just when there is a reply. The flag
  // itself is reported even without one, and of the values tried "1" turns it on while "true" does
  // not.
  const struct {
    std::string query;
    std::string title;
    bool reply, forward, all;
  } cases[] = {
      {"", "New Message", false, false, false},
      {"?reply=42", "Reply", true, false, false},
      {"?reply=42&replyall=1", "Reply All", true, false, true},
      {"?reply=42&reply_all=1", "Reply All", true, false, true},
      {"?reply=42&forward=43", "Forward", true, true, false},
      {"?replyall=1", "New Message", false, false, true},
      {"?replyall=true", "New Message", false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    auto r = get(twriter, "/compose" + c.query);
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.header("Content-Type"), "text/html; charset=utf-8");
    // The title appears twice, in the document head and in the bar of the window, and both must
    // agree.
    EXPECT_NE(r.body.find("<title>" + c.title + " \xE2\x80\x94 MailQuill</title>"), std::string::npos);
    EXPECT_NE(r.body.find("id=\"compose-title\" class=\"text-sm font-medium\">" + c.title + "<"), std::string::npos);
    EXPECT_EQ(config_value(r.body, "isReply"), c.reply);
    EXPECT_EQ(config_value(r.body, "isForward"), c.forward);
    EXPECT_EQ(config_value(r.body, "replyAll"), c.all);
    EXPECT_EQ(config_value(r.body, "email"), writer);
  }
  auto r = get(twriter, "/compose?reply=42&forward=43");
  // The ids reach the script as strings, not as numbers.
  EXPECT_EQ(config_value(r.body, "replyID"), "42");
  EXPECT_EQ(config_value(r.body, "forwardID"), "43");

  const std::string link = "mailto:ann@x.test,bob@x.test?cc=cat@x.test&subject=Hi%20%22there%22&body=a%0A%3Cb%3E";
  // The link is escaped as a whole, so its own %20 travels as %2520 and is decoded once with the
  // query and once with the link.
  r = get(twriter, "/compose?mailto=" + text::query_escape(link));
  ASSERT_EQ(r.status, 200);
  EXPECT_NE(r.body.find("id=\"compose-to\" type=\"text\" value=\"ann@x.test, bob@x.test\""), std::string::npos);
  EXPECT_NE(r.body.find("value=\"Hi &quot;there&quot;\""), std::string::npos);
  EXPECT_NE(r.body.find("<div id=\"cc-row\" class=\"flex"), std::string::npos) << "Cc shown when prefilled";
  EXPECT_NE(r.body.find("<div id=\"bcc-row\" class=\"hidden flex"), std::string::npos);
  // Parsing the value as JSON gives back the real line break and the markup; the check below looks
  // at the raw page, where the same text must not stand as a tag.
  EXPECT_EQ(config_value(r.body, "prefillBody"), "a\n<b>");
  EXPECT_EQ(r.body.find("<b>\""), std::string::npos) << "markup of the body stays escaped in the script";
}

TEST_P(ComposeHttp, PageDarkModeAndASignatureWithoutItsScripts) {
  // The signature mixes formatting that should stay with three ways to run a script: an event
  // attribute, a script element and a javascript: link.
  ASSERT_TRUE(pool().exec("INSERT INTO user_settings (email, dark_mode, signature) VALUES (?, ?, ?)",
                          {writer, true,
                           "<p style=\"color:red\"><b>Ann</b> <i>Lee</i></p><img src=\"x\" onerror=\"alert(1)\">"
                           "<script>alert(2)</script><a href=\"javascript:alert(3)\">site</a>"}));
  auto r = get(twriter, "/compose");
  ASSERT_EQ(r.status, 200);
  EXPECT_NE(r.body.find("<html lang=\"en\" class=\"dark\">"), std::string::npos);
  const std::string sig = config_value(r.body, "signature").get<std::string>();
  EXPECT_NE(sig.find("<b>Ann</b>"), std::string::npos) << sig;
  EXPECT_NE(sig.find("<i>Lee</i>"), std::string::npos) << sig;
  // Each of the three scripts calls alert, so that one word covers them together; the others tell
  // which form got through.
  for (const char* gone : {"onerror", "alert", "<script", "javascript:"}) {
    EXPECT_EQ(sig.find(gone), std::string::npos) << gone << " in " << sig;
  }
  // This piece of the stored signature would close the page's own script element if it were
  // written out raw.
  EXPECT_EQ(r.body.find("</script><a"), std::string::npos);

  ASSERT_TRUE(pool().exec("UPDATE user_settings SET dark_mode = ? WHERE email = ?", {false, writer}));
  r = get(twriter, "/compose");
  EXPECT_NE(r.body.find("<html lang=\"en\" class=\"\">"), std::string::npos);
}

// Runs every test above once for each database engine; TEST_P alone defines tests but creates
// none.
MQ_DB_ENGINES(ComposeHttp);

}  // namespace
}  // namespace mq::mailweb
