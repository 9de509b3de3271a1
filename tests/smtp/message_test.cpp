// The MIME writer, byte for byte, with a fixed clock and random source.
#include <gtest/gtest.h>

#include <date/tz.h>

#include <string>

#include "smtp/message.h"

namespace mq::smtp {
namespace {

// In hex this is 17979cfe3d85ca0f, the first half of the expected Message-ID. The values ending in
// 001 and 000 used below differ from it in the last hex digit only.
constexpr int64_t kNanos = 1700000000123456015;  // Tue, 14 Nov 2023 22:13:20 UTC; boundary suffix 15

// Replaces everything that would vary between runs. The random source returns 0, 1, 2 and so on,
// which appears in the Message-ID as 000102 up to 0f for 16 bytes. Berlin is at +0100 in November,
// so 22:13:20 UTC is expected as 23:13:20.
Sources fixed(int64_t nanos = kNanos) {
  Sources s;
  s.unix_nanos = [nanos] { return nanos; };
  s.random_bytes = [](size_t n) {
    std::string out;
    for (size_t i = 0; i < n; ++i) out.push_back(static_cast<char>(i));
    return out;
  };
  s.zone = date::locate_zone("Europe/Berlin");
  return s;
}

// Gives the byte values 0, 1, 2 and so on. 57 bytes encode to exactly 76 base64 characters, one
// full line, so 57 and 58 lie on either side of the line break.
std::string bytes(size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out.push_back(static_cast<char>(i));
  return out;
}

// Has no blank line at its end, because the content headers that follow still belong to the same
// header block.
const std::string kHeader =
    "From: <sender@example.test>\r\n"
    "To: a@example.test, b@example.test\r\n"
    "Subject: Hi\r\n"
    "Date: Tue, 14 Nov 2023 23:13:20 +0100\r\n"
    "Message-ID: <17979cfe3d85ca0f.000102030405060708090a0b0c0d0e0f@example.test>\r\n"
    "MIME-Version: 1.0\r\n";
const std::string kB = "mailquill-1700000000123456015-15";
// Ends with the blank line that closes a header block, as the two text headers below do. Those
// serve both as the end of the message header and as the header of a part.
const std::string kMixed = "Content-Type: multipart/mixed; boundary=\"" + kB + "\"\r\n\r\n";
const std::string kText = "Content-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n";
const std::string kHTML = "Content-Type: text/html; charset=utf-8\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n";
const std::string kId1 = "mailquill-inline-1-1700000000123456015";
const std::string kId2 = "mailquill-inline-2-1700000000123456015";

OutgoingMessage base() {
  OutgoingMessage m;
  m.From = "sender@example.test";
  m.To = {"a@example.test", "b@example.test"};
  m.Subject = "Hi";
  return m;
}

// The caller passes the base64 text with its own line breaks, so the next delimiter can follow
// directly.
std::string inlinePart(const std::string& type, const std::string& name, const std::string& id,
                       const std::string& lines) {
  return "--" + kB + "\r\nContent-Type: " + type + "\r\nContent-Disposition: inline; filename=\"" + name +
         "\"\r\nContent-ID: <" + id + ">\r\nContent-Transfer-Encoding: base64\r\n\r\n" + lines;
}

// The expected message with both bodies: the inner multipart closes before the outer one does. The
// timestamp is passed in hex because a changed clock alters the Message-ID as well as the
// boundaries.
std::string both(const std::string& outer, const std::string& inner, const std::string& time_hex) {
  std::string header = kHeader;
  // The replacement must be 16 hex digits too, since that many characters are taken out.
  header.replace(header.find("17979cfe3d85ca0f"), 16, time_hex);
  return header + "Content-Type: multipart/mixed; boundary=\"" + outer + "\"\r\n\r\n--" + outer +
         "\r\nContent-Type: multipart/alternative; boundary=\"" + inner + "\"\r\n\r\n--" + inner + "\r\n" + kText +
         "Hello\r\n--" + inner + "\r\n" + kHTML + "<b>Hello</b>\r\n--" + inner + "--\r\n--" + outer + "--\r\n";
}

struct Golden {
  const char* name;
  OutgoingMessage msg;
  std::string want;
  // Comes last so that a case can leave it out and get the usual clock.
  int64_t nanos = kNanos;
};

OutgoingMessage with(std::function<void(OutgoingMessage&)> f) {
  OutgoingMessage m = base();
  f(m);
  return m;
}

TEST(MessageWriter, GoldenBytes) {
  const std::string png = "data:image/png;base64,iVBORw0K";  // 6 bytes: \x89PNG\r\n
  std::vector<Golden> cases = {
      {"text only", with([](auto& m) { m.BodyText = "Hello\nworld"; }), kHeader + kText + "Hello\r\nworld"},
      {"html only", with([](auto& m) { m.BodyHTML = "<p>Caf\xc3\xa9</p>"; }), kHeader + kHTML + "<p>Caf=C3=A9</p>"},
      {"both bodies: multipart/alternative inside mixed, inner number 2 for suffix 15",
       with([](auto& m) {
         m.BodyText = "Hello";
         m.BodyHTML = "<b>Hello</b>";
       }),
       both(kB, "mailquill-1700000000123456015-2", "17979cfe3d85ca0f")},
      {"outer suffix 1 gets inner number 2",
       with([](auto& m) {
         // Number 1 would make the inner boundary equal to the outer one, so 2 is expected.
         m.BodyText = "Hello";
         m.BodyHTML = "<b>Hello</b>";
       }),
       both("mailquill-1700000000123456001-1", "mailquill-1700000000123456001-2", "17979cfe3d85ca01"),
       1700000000123456001},
      {"outer suffix 0 gets inner number 1",
       with([](auto& m) {
         // Neither of the endings -0 and -1 is a prefix of the other, so the first number can
         // stay.
         m.BodyText = "Hello";
         m.BodyHTML = "<b>Hello</b>";
       }),
       both("mailquill-1700000000123456000-0", "mailquill-1700000000123456000-1", "17979cfe3d85ca00"),
       1700000000123456000},
      {"neither body: only the closing delimiter", base(), kHeader + kMixed + "--" + kB + "--\r\n"},
      {"one embedded image: counter 1, cid reference, inline part",
       with([&](auto& m) { m.BodyHTML = "<img src=\"" + png + "\">"; }),
       kHeader + kMixed + "--" + kB + "\r\n" + kHTML + "<img src=3D\"cid:" + kId1 + "\">\r\n" +
           inlinePart("image/png", kId1, kId1, "iVBORw0K\r\n") + "--" + kB + "--\r\n"},
      {"base64 with a tab stays in the HTML; the next image gets counter 2",
       with([&](auto& m) {
         // The tab keeps the first image from being extracted, yet it still uses up number 1, so
         // the second image gets the id with number 2. The filename parameter names the part in
         // its disposition, while the Content-ID remains the generated one.
         m.BodyHTML = "<img src=\"data:image/gif;base64,R0lG\tODlh\">\n"
                      "<img src=\"data:image/png;filename=a.png;base64,iVBORw0K\">";
       }),
       kHeader + kMixed + "--" + kB + "\r\n" + kHTML + "<img src=3D\"data:image/gif;base64,R0lG\tODlh\">\r\n" +
           "<img src=3D\"cid:" + kId2 + "\">\r\n" + inlinePart("image/png", "a.png", kId2, "iVBORw0K\r\n") + "--" +
           kB + "--\r\n"},
      {"one image twice: two parts, two ids",
       with([&](auto& m) { m.BodyHTML = "<img src=\"" + png + "\">\n<img src=\"" + png + "\">"; }),
       kHeader + kMixed + "--" + kB + "\r\n" + kHTML + "<img src=3D\"cid:" + kId1 + "\">\r\n<img src=3D\"cid:" +
           kId2 + "\">\r\n" + inlinePart("image/png", kId1, kId1, "iVBORw0K\r\n") +
           inlinePart("image/png", kId2, kId2, "iVBORw0K\r\n") + "--" + kB + "--\r\n"},
      {"attachments: empty type, CR/LF in the name, empty, 57- and 58-byte contents",
       with([](auto& m) {
         m.BodyText = "see files";
         // An empty type becomes application/octet-stream, and empty content gives no base64 line
         // at all, so the next delimiter follows the blank line.
         m.Attachments.push_back({"empty.bin", "", ContentOf(""), ""});
         // CR and LF are dropped from the name; left in, they would start a new header line. The
         // content fills one line exactly, and no empty line may follow it.
         m.Attachments.push_back({"fifty\r\nseven.bin", "application/x-test", ContentOf(bytes(57)), ""});
         // The 58th byte has the value 57, the character 9, and stands alone on the second line as
         // OQ== with padding.
         m.Attachments.push_back({"58.bin", "text/plain", ContentOf(bytes(58)), ""});
       }),
       kHeader + kMixed + "--" + kB + "\r\n" + kText + "see files\r\n" + "--" + kB +
           "\r\nContent-Type: application/octet-stream\r\nContent-Disposition: attachment; "
           "filename=\"empty.bin\"\r\nContent-Transfer-Encoding: base64\r\n\r\n" +
           "--" + kB +
           "\r\nContent-Type: application/x-test\r\nContent-Disposition: attachment; "
           "filename=\"fiftyseven.bin\"\r\nContent-Transfer-Encoding: base64\r\n\r\n"
           "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8gISIjJCUmJygpKissLS4vMDEyMzQ1Njc4\r\n" +
           "--" + kB +
           "\r\nContent-Type: text/plain\r\nContent-Disposition: attachment; "
           "filename=\"58.bin\"\r\nContent-Transfer-Encoding: base64\r\n\r\n"
           "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8gISIjJCUmJygpKissLS4vMDEyMzQ1Njc4\r\nOQ==\r\n" +
           "--" + kB + "--\r\n"},
      {"quoted-printable: long line, '=', blank and tab at line ends and at the end, lone CR, high bytes",
       with([](auto& m) {
         // The 80 letters split into 75 plus a soft break and then 5, since a line may hold 76
         // characters including the closing equals sign. A lone CR becomes a full line break. At
         // the very end just the last blank is encoded: the tab before it no longer stands at the
         // end of a line.
         m.BodyText = std::string(80, 'a') + "\n1=2\nsp \ntb\t\ncr\rx\r\n\xc3\xa9\x7f\xff\nlast\t ";
       }),
       kHeader + kText + std::string(75, 'a') + "=\r\naaaaa\r\n1=3D2\r\nsp=20\r\ntb=09\r\ncr\r\nx\r\n=C3=A9=7F=FF\r\nlast\t=20"},
      {"quoted local part; Message-ID domain from the address",
       with([](auto& m) {
         // A space is not allowed in a bare local part, so the writer has to put it in quotes.
         m.From = "john doe@example.test";
         m.BodyText = "x";
       }),
       "From: <\"john doe\"@example.test>\r\n" + kHeader.substr(kHeader.find("To:")) + kText + "x"},
      {"empty To with Cc; Bcc nowhere; Subject cleaned",
       with([](auto& m) {
         // The To header is still expected, with an empty value, when there are no recipients for
         // it.
         m.To.clear();
         m.Cc = {"c@example.test", "d@example.test"};
         // These addresses must not show up anywhere in the text. The loop below checks that for
         // every case by searching for both the header name and the address.
         m.Bcc = {"hidden@example.test"};
         // With CR and LF removed, the second line runs on in the subject instead of becoming a
         // header of its own.
         m.Subject = "Hi\r\nX-Injected: 1";
         m.BodyText = "x";
       }),
       "From: <sender@example.test>\r\nTo: \r\nCc: c@example.test, d@example.test\r\n"
       "Subject: HiX-Injected: 1\r\n" +
           kHeader.substr(kHeader.find("Date:")) + kText + "x"},
      {"Message-ID domain localhost when From has two @",
       with([](auto& m) {
         // The address is split at its last @, which leaves a@b as a local part that needs quotes.
         // The Message-ID does not take over the domain here and uses localhost.
         m.From = "a@b@example.test";
         m.BodyText = "x";
       }),
       "From: <\"a@b\"@example.test>\r\n" + kHeader.substr(kHeader.find("To:"), kHeader.find("Message-ID") - kHeader.find("To:")) +
           "Message-ID: <17979cfe3d85ca0f.000102030405060708090a0b0c0d0e0f@localhost>\r\nMIME-Version: 1.0\r\n" + kText +
           "x"},
  };
  // The elements are not const because buildMessage rewrites the message it is given, as the test
  // on in-place rewriting shows.
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = buildMessage(c.msg, fixed(c.nanos));
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, c.want);
    EXPECT_EQ(got->find("Bcc"), std::string::npos);
    EXPECT_EQ(got->find("hidden@"), std::string::npos);
  }
}

// The limit is 75 characters plus room for the soft break's equals sign. 72 letters and a
// three-character code make 75 and fit, while 74 and a code would make 77, so the break comes
// before the code. A blank or tab ending the input is encoded, and CR, LF and CRLF each count as
// one line break.
TEST(MessageWriter, QuotedPrintableLineRules) {
  struct {
    std::string in, want;
  } cases[] = {
      {std::string(75, 'b'), std::string(75, 'b')},
      {std::string(74, 'b') + "=", std::string(74, 'b') + "=\r\n=3D"},  // an encoded byte never splits
      {std::string(72, 'b') + "=", std::string(72, 'b') + "=3D"},
      {"tab at the end\t", "tab at the end=09"},
      {"space at the end ", "space at the end=20"},
      {"\r", "\r\n"},
      {"\n\r\n", "\r\n\r\n"},
      {"\x01\x7e", "=01~"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(quotedPrintableEncode(c.in), c.want);
  }
}

// The caller's message is changed by the build: the extracted image is put in front of the
// existing attachment, and the HTML then refers to it by id.
TEST(MessageWriter, ImagesComeBeforeTheAttachmentsAndTheHTMLIsRewrittenInPlace) {
  OutgoingMessage m = base();
  m.BodyHTML = "<img src=\"data:image/png;base64,iVBORw0K\">";
  m.Attachments.push_back({"doc.txt", "text/plain", ContentOf("doc"), ""});
  ASSERT_TRUE(buildMessage(m, fixed()));
  ASSERT_EQ(m.Attachments.size(), 2u);
  EXPECT_EQ(m.Attachments[0].ContentID, kId1);
  EXPECT_EQ(m.Attachments[1].Filename, "doc.txt");
  EXPECT_EQ(m.BodyHTML, "<img src=\"cid:" + kId1 + "\">");
}

TEST(MessageWriter, AnUnreadableAttachmentFailsTheBuildWithItsOwnError) {
  OutgoingMessage m = base();
  m.BodyText = "x";
  // Content is supplied by a function, so a file that cannot be read shows up during the build.
  // The error must come through without added text.
  m.Attachments.push_back({"gone.bin", "", [] { return Result<std::string>(fail("open gone.bin: no such file")); }, ""});
  auto got = buildMessage(m, fixed());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "open gone.bin: no such file");
}

// A reader recognises a delimiter by how the line starts, so with outer m-5-15 an inner m-5-1
// would also match the outer lines. An outer number that starts with 1 therefore gives 2, and for
// 0 the result is 1.
TEST(MessageWriter, InnerBoundaryIsNeverAPrefixOfTheOuterOrTheOtherWayRound) {
  EXPECT_EQ(innerBoundary("m-5-15"), "m-5-2");
  EXPECT_EQ(innerBoundary("m-5-1"), "m-5-2");
  EXPECT_EQ(innerBoundary("m-5-0"), "m-5-1");
  EXPECT_EQ(innerBoundary("m-5-123"), "m-5-2");
  EXPECT_EQ(innerBoundary("m-5-11"), "m-5-2");
}

TEST(MessageWriter, DateUsesTheZoneOffsetAtThatInstant) {
  OutgoingMessage m = base();
  m.BodyText = "x";
  Sources s = fixed(1690000000000000000);  // Sat, 22 Jul 2023 04:26:40 UTC, summer time in Berlin
  auto got = buildMessage(m, s);
  ASSERT_TRUE(got);
  EXPECT_NE(got->find("\r\nDate: Sat, 22 Jul 2023 06:26:40 +0200\r\n"), std::string::npos) << *got;
  // 04:26:40 UTC less two and a half hours is 01:56:40. The negative half-hour offset checks the
  // sign and the minutes, which a whole-hour zone would not.
  s.zone = date::locate_zone("America/St_Johns");  // -02:30 in summer
  // A fresh message, so that nothing the first build changed can carry over into the second.
  OutgoingMessage m2 = base();
  m2.BodyText = "x";
  got = buildMessage(m2, s);
  ASSERT_TRUE(got);
  EXPECT_NE(got->find("\r\nDate: Sat, 22 Jul 2023 01:56:40 -0230\r\n"), std::string::npos) << *got;
}

}  // namespace
}  // namespace mq::smtp
