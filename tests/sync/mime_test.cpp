// MIME body parsing: the .eml fixtures in testdata/mime, the fallback
// helpers, and hostile structures that must end within the bounds.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "core/log.h"
#include "support/services.h"
#include "sync/mime.h"

namespace mq::sync {
namespace {

// Feeds raw messages to the MIME parser and compares the bodies, inline images, attachments and
// log lines that come out. parseEmailBodyWithMessage reports an error when its walk fails, while
// parseEmailBody answers such input from the manual fallback parser, so many checks call both on
// the same message. Parts are flattened to strings so that whole lists compare at once. Other
// tests call the fallback helpers directly, or generate deep and crowded messages to probe the
// limits. Use of the fallback is recognised by its log line, so the log capture has to exist
// before the parse.
std::string fixture(const std::string& name) {
  std::string s = test::read_file(std::filesystem::path(MQ_MIME_FIXTURES) / name);
  EXPECT_FALSE(s.empty()) << name;
  return s;
}

// "type|name|cid|size" per part, for compact comparison.
std::vector<std::string> files_of(const ParsedBody& b) {
  std::vector<std::string> out;
  for (const auto& f : b.Files)
    out.push_back(f.ContentType + "|" + f.Filename + "|" + f.ContentID + "|" + std::to_string(f.Data.size()));
  return out;
}
// Same layout as files_of, so an image sorted into the wrong list shows up as a mismatch in both
// comparisons.
std::vector<std::string> images_of(const ParsedBody& b) {
  std::vector<std::string> out;
  for (const auto& i : b.InlineImages)
    out.push_back(i.ContentType + "|" + i.Filename + "|" + i.ContentID + "|" + std::to_string(i.Data.size()));
  return out;
}

struct Case {
  // Also the source of the test's name, so each file can appear in only one case.
  const char* file;
  std::string text, html;
  std::vector<std::string> images, files;
  bool fallback = false;  // the walk fails and the manual parser answers
};

class MimeFixtures : public ::testing::TestWithParam<Case> {};

TEST_P(MimeFixtures, Parse) {
  const Case& c = GetParam();
  std::string raw = fixture(c.file);
  log::Capture logs;
  ParsedBody b = parseEmailBody(raw);
  EXPECT_EQ(b.Text, c.text);
  EXPECT_EQ(b.HTML, c.html);
  EXPECT_EQ(images_of(b), c.images);
  EXPECT_EQ(files_of(b), c.files);
  // Checked in both directions: a case marked as fallback must log the line, and any other case
  // must not.
  EXPECT_EQ(logs.contains("manual fallback parser"), c.fallback) << logs.text();
  EXPECT_EQ(parseEmailBodyWithMessage(raw).has_value(), !c.fallback);
}

// Expected sizes are computed from the payload text, here 15 bytes, then 13 for the PDF and 44 for
// the calendar, and kept as strings to be appended to the part descriptions.
const std::string kPng = std::to_string(std::string("\x89PNG\r\n\x1a\nfakepng").size());
const std::string kPdf = std::to_string(std::string("%PDF-1.4 fake").size());
const std::string kIcs = std::to_string(std::string("BEGIN:VCALENDAR\nMETHOD:REQUEST\nEND:VCALENDAR").size());

INSTANTIATE_TEST_SUITE_P(
    Cases, MimeFixtures,
    ::testing::Values(
        Case{"no_content_type.eml", "Just text.\n", "", {}, {}},
        // The first non-empty HTML wins; quoted-printable ISO-8859-1 becomes UTF-8.
        Case{"alternative.eml", "Plain café", "<p>café</p>", {}, {}},
        Case{"text_attachments.eml",
             "body",
             "",
             {},
             {"text/html|attachment||11", "text/plain|notes.txt||0"}},
        // Named or not the PDF attachment is kept; the empty one and the inline one are not.
        Case{"pdf.eml", "see pdf", "", {}, {"application/pdf|||" + kPdf}},
        // Content-ID makes an inline image even as attachment; an inline
        // image without Content-ID is dropped; a named attachment is a file.
        Case{"images.eml",
             "",
             "<img src=\"cid:part1\">",
             {"image/png|logo.png|part1|" + kPng},
             {"image/gif|pic.gif||6"}},
        Case{"calendar.eml",
             "invite",
             "",
             {},
             {"text/calendar|invite.ics|METHOD:REQUEST|" + kIcs, "text/calendar|meeting.ics||" + kIcs,
              "text/calendar|cancel.ics|METHOD:CANCEL|" + kIcs}},
        // UTF-8 and ISO-8859-1 words decode; windows-1252 stays encoded.
        Case{"filenames.eml",
             "names",
             "",
             {},
             {"application/octet-stream|café.txt||5", "application/octet-stream|=?windows-1252?Q?caf=E9.txt?=||5",
              "application/octet-stream|grün.bin||5"}},
        // Fallback: text unconverted, no attachments.
        Case{"unknown_charset.eml", "Gr\xfc\xdf" "e\n", "", {}, {}, true},
        Case{"unknown_encoding.eml", "uryyb\n", "<p>hi</p>\n", {}, {}, true},
        Case{"no_boundary.eml", "loose body text", "", {}, {}, true},
        // Base64 over two lines, last part without closing delimiter.
        Case{"missing_close.eml", "first\n", "<p>last part survives the missing delimiter</p>", {}, {}, true}),
    [](const auto& info) {
      // Test names may not contain a dot, so "no_boundary.eml" becomes "no_boundary".
      std::string n = info.param.file;
      return n.substr(0, n.find('.'));
    });

TEST(MimeFallback, SkipLineNamesEachNonTextPart) {
  log::Capture logs;
  ParsedBody b = parseEmailBody(fixture("unknown_charset.eml"));
  EXPECT_TRUE(b.Files.empty());
  EXPECT_TRUE(logs.contains(
      "[sync] parseEmailBodyManual: skipping non-text part \"application/pdf\" (8 bytes) — attachments not "
      "recovered by fallback parser"))
      << logs.text();
  // The reason the first parser gave up is logged as well, so the log explains why the attachment
  // was lost.
  EXPECT_TRUE(logs.contains("unknown charset \"x-no-such-charset\"")) << logs.text();
}

TEST(MimeFallback, Helpers) {
  // The name matches in any case, a folded line joins with one space, and values of a repeated
  // header are appended with nothing between them: "utf-8" and "b" give "utf-8b". The line without
  // a colon adds nothing.
  EXPECT_EQ(manualHeader("Content-Type: text/plain;\r\n\tcharset=utf-8\r\nX: 1\r\ncontent-type: b\r\nbad line\r\n :no",
                         "CONTENT-TYPE"),
            "text/plain; charset=utf-8b");
  EXPECT_EQ(manualHeader("Subject: a\n", "from"), "");

  // Only the first blank line separates header from body; later ones stay in the body. Without any
  // blank line, as in the next case, everything is header and the body is empty.
  auto [h1, b1] = manualSplitPart("A: 1\r\n\r\nbody\n\nmore");
  EXPECT_EQ(h1, "A: 1");
  EXPECT_EQ(b1, "body\n\nmore");
  auto [h2, b2] = manualSplitPart("A: 1\nB: 2");
  EXPECT_EQ(h2, "A: 1\nB: 2");
  EXPECT_EQ(b2, "");

  // Preamble dropped, empty part kept, "--b " not a delimiter, epilogue dropped.
  EXPECT_EQ(manualSplitMultipart("pre\n--b\r\none\r\n--b\n--b\n--b \nx\n--b--\nepilogue\n", "b"),
            (std::vector<std::string>{"one\r\n", "", "--b \nx\n"}));
  // A part cut off before the closing delimiter is still returned.
  EXPECT_EQ(manualSplitMultipart("--b\nlast\n", "b"), (std::vector<std::string>{"last\n"}));
  // The third argument caps the result: three parts are present and two come back.
  EXPECT_EQ(manualSplitMultipart("--b\na\n--b\nb\n--b\nc\n", "b", 2).size(), 2u);

  // Line breaks inside the data, and spaces or capitals in the encoding name, do not matter. Data
  // that fails to decode comes back unchanged, as the next check shows.
  EXPECT_EQ(manualDecodeTransfer("aGVs\r\n bG8=\n", " Base64 "), "hello");
  EXPECT_EQ(manualDecodeTransfer("not base64!", "base64"), "not base64!");
  // An equals sign at the end of a line is a soft break and vanishes with the newline, while the
  // space before it stays.
  EXPECT_EQ(manualDecodeTransfer("caf=C3=A9 =\nx", "quoted-printable"), "café x");
  EXPECT_EQ(manualDecodeTransfer("=C3=A9", "8bit"), "=C3=A9");

  EXPECT_EQ(manualDecodeCharset("caf\xe9", "ISO-8859-1"), "café");
  // Text declared as UTF-8 passes through without validation, even though this byte sequence is
  // not valid UTF-8. An unknown charset leaves the bytes alone in the same way.
  EXPECT_EQ(manualDecodeCharset("caf\xe9", "utf-8"), "caf\xe9");
  EXPECT_EQ(manualDecodeCharset("caf\xe9", "x-no-such-charset"), "caf\xe9");
}

// Decoding is all or nothing: one word in an unsupported charset leaves the whole name encoded,
// even beside a word that could be read. In the Q encoding an underscore stands for a space, so
// "a_b.txt" becomes "a b.txt".
TEST(MimeNames, DecodeMIMEFilename) {
  struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"plain.txt", "plain.txt"},
      {"=?UTF-8?B?w6l0w6kucGRm?=", "été.pdf"},
      {"=?us-ascii?Q?a_b.txt?=", "a b.txt"},
      {"=?windows-1252?Q?caf=E9.txt?=", "=?windows-1252?Q?caf=E9.txt?="},
      {"=?utf-8?Q?ok?= =?koi8-r?B?8NLJ18XU?=", "=?utf-8?Q?ok?= =?koi8-r?B?8NLJ18XU?="},
      {"=?" "?=", "=?" "?="},
  };
  for (const auto& c : cases) EXPECT_EQ(decodeMIMEFilename(c.in), c.out) << c.in;
}

// ---- Hostile structures -------------------------------------------------------

std::string nested(int levels) {
  std::string s = "Subject: deep\n";
  // Each header block directly follows the delimiter of the level above, so every multipart is the
  // sole child of the previous one. Two levels give header b0, --b0, header b1, --b1, the leaf,
  // --b1--, --b0--.
  for (int i = 0; i < levels; ++i)
    s += "Content-Type: multipart/mixed; boundary=\"b" + std::to_string(i) + "\"\n\n--b" + std::to_string(i) + "\n";
  s += "Content-Type: text/plain\n\nthe leaf\n";
  // Closes the innermost level first, as nesting requires.
  for (int i = levels - 1; i >= 0; --i) s += "--b" + std::to_string(i) + "--\n";
  return s;
}

// A flat list of non-text parts. The fallback logs a skip line for a part of this kind, which is
// what the count in the bounds test relies on.
std::string many_parts(int n) {
  std::string s = "Subject: many\nContent-Type: multipart/mixed; boundary=\"b\"\n\n";
  for (int i = 0; i < n; ++i) s += "--b\nContent-Type: application/octet-stream\n\npart " + std::to_string(i) + "\n";
  return s + "--b--\n";
}

// The limit is inclusive: 64 levels are read by the first parser, and one more is refused in the
// next test.
TEST(MimeBounds, NestingWithinTheBoundIsRead) {
  ParsedBody b = parseEmailBody(nested(kMaxMimeDepth));
  // The newline before a delimiter belongs to the delimiter here, whereas the fallback keeps it
  // and returns "the leaf\n".
  EXPECT_EQ(b.Text, "the leaf");
  EXPECT_TRUE(parseEmailBodyWithMessage(nested(kMaxMimeDepth)));
}

TEST(MimeBounds, HostileInputsFallBackAndStop) {
  struct {
    const char* name;
    std::string raw;
    const char* error;
  } cases[] = {
      {"65 levels", nested(kMaxMimeDepth + 1), "nesting deeper than 64 levels"},
      {"10,000 levels", nested(10'000), "multipart walk: more than 1000"},
      {"1,001 parts", many_parts(1001), "more than 1000 parts"},
      {"100,000 parts", many_parts(100'000), "more than 1000 parts"},
      {"50 MB header line", "Subject: " + std::string(50u << 20, 'x') + "\nContent-Type: text/plain\n",
       "header block larger than 1 MiB"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto walked = parseEmailBodyWithMessage(c.raw);
    ASSERT_FALSE(walked);
    // The text shows which limit was hit. At 65 levels it is the depth, but 10,000 levels are
    // expected to run into the part limit instead.
    EXPECT_NE(walked.error().message().find(c.error), std::string::npos) << walked.error().message();
    // Created after the first parse, so only lines from the second one are counted.
    log::Capture logs;
    ParsedBody b = parseEmailBody(c.raw);
    EXPECT_TRUE(b.Files.empty());
    // The fallback stops at the same bounds: never more skip lines than parts allowed.
    size_t skips = 0;
    // Searching on from at + 1 moves past the match just found; otherwise the loop would count the
    // same line forever.
    for (size_t at = logs.text().find("skipping non-text part"); at != std::string::npos;
         at = logs.text().find("skipping non-text part", at + 1))
      ++skips;
    EXPECT_LE(skips, kMaxMimeParts);
  }
  // Below the depth bound the fallback still finds the leaf; past it, nothing.
  EXPECT_EQ(manualWalkPart(nested(kMaxMimeDepth)).Text, "the leaf\n");
  // The leaf lies far below the depth limit, so the walk ends without reaching it and returns
  // empty text.
  EXPECT_EQ(manualWalkPart(nested(10'000)).Text, "");
}

}  // namespace
}  // namespace mq::sync
