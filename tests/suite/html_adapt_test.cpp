// The suite proxy's page adaptation: the rewriting steps byte for byte on
// small pages, gzip decoding, the adaptation of whole answers, and a real
// server's signed-in chat page with its app switcher.
#include "suite/html_adapt.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <csignal>
#include <string>
#include <vector>

#include "core/json.h"
#include "core/log.h"
#include "http/client.h"
#include "pages/pages.h"
#include "support/server_process.h"
#include "support/services.h"

namespace mq::suite {
namespace {

// A gzip member of `plain`.
std::string gzip_member(std::string_view plain) {
  // The struct is zeroed first because deflateInit2 reads its allocator fields, and null ones
  // select zlib's own allocation.
  z_stream zs{};
  // Adding 16 to the window bits makes zlib write a gzip header and trailer instead of its own
  // zlib wrapping.
  EXPECT_EQ(deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY), Z_OK);
  // deflateBound gives the worst-case size for this input, so the single deflate call below cannot
  // run out of room.
  std::string out(deflateBound(&zs, plain.size()) + 32, '\0');
  // zlib declares next_in without const by default, hence the cast; deflate reads the input and
  // does not write to it.
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(plain.data()));
  zs.avail_in = static_cast<uInt>(plain.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  // Z_STREAM_END means that one call took all the input and wrote the trailer as well; Z_OK here
  // would mean a cut-off member.
  EXPECT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
  // The unused tail must go, since the tests below damage members by counting bytes back from the
  // end.
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

// Passed as the mirror argument where expected pages are spelled out. It lacks the
// X-ZQ-Body-Mirror text by which a page counts as already mirrored.
const std::string kTestMirror = "<script>MIRROR</script>";
// The rewriting puts a line break before the loader, so the expected text carries one too.
std::string loader_text() { return "\n" + std::string(LoaderScript()); }

// One whole page before and after the rewriting; the strings are std::string because many
// expectations are joined from the mirror and loader texts.
struct RewriteCase {
  const char* name;
  std::string in;
  std::string want;
};

// Compares complete pages, so a stray blank or line break fails as surely as a missing step. The
// cases also pin how steps depend on the head: without one nothing changes, <header> is enough for
// the flags but not for an insertion, and <head lang="en"> takes the loader but not the mirror.
TEST(RewriteHTML, StepsByteForByte) {
  const std::string L = loader_text();
  const std::string M = "\n" + kTestMirror;
  // Flag choice, traced on the third case: the page holds one unspaced flag and then two spaced
  // ones. The spaced form is present, so its first occurrence turns true, while the unspaced flag
  // and the second spaced one stay false. The unspaced form is switched where no spaced one
  // exists, and the compose flag follows the same rule separately.
  const std::vector<RewriteCase> cases = {
      {"empty page", "", ""},
      {"no head: not even the flags",
       "<html><body><script>var ZQ_DESKTOP = false;</script><a target=\"_blank\"></a></body></html>",
       "<html><body><script>var ZQ_DESKTOP = false;</script><a target=\"_blank\"></a></body></html>"},
      {"spaced flag wins over the unspaced one",
       "<head></head><script>var ZQ_DESKTOP=false; var ZQ_DESKTOP = false; var ZQ_DESKTOP = false;</script>",
       "<head>" + M + L + "</head><script>var ZQ_DESKTOP=false; var ZQ_DESKTOP = true; var ZQ_DESKTOP = false;</script>"},
      {"unspaced flags when the spaced form is absent",
       "<head></head><script>var ZQ_DESKTOP=false;window.ZQ_COMPOSE_DESKTOP=false;</script>",
       "<head>" + M + L + "</head><script>var ZQ_DESKTOP=true;window.ZQ_COMPOSE_DESKTOP=true;</script>"},
      {"spaced compose flag",
       "<head></head>window.ZQ_COMPOSE_DESKTOP = false;window.ZQ_COMPOSE_DESKTOP=false;",
       "<head>" + M + L + "</head>window.ZQ_COMPOSE_DESKTOP = true;window.ZQ_COMPOSE_DESKTOP=false;"},
      {"blank targets in their three forms, each with its blank",
       "<head></head><a href=\"x\" target=\"_blank\">a</a><a target='_blank' id=b>b</a><a target=_blank>c</a>"
       "<a\ttarget=\"_blank\">d</a><a target=\"_self\">e</a>",
       "<head>" + M + L + "</head><a href=\"x\">a</a><a id=b>b</a><a>c</a>"
       "<a\ttarget=\"_blank\">d</a><a target=\"_self\">e</a>"},
      {"a page that loads the bridge gets no loader",
       "<head><script src=\"/static/js/desktop-bridge.js?v=1\"></script></head>",
       "<head>" + M + "<script src=\"/static/js/desktop-bridge.js?v=1\"></script></head>"},
      {"head with attributes: loader after the tag, no mirror",
       "<html><head lang=\"en\"><title>t</title></head></html>",
       "<html><head lang=\"en\">" + L + "<title>t</title></head></html>"},
      {"a page that mirrors already gets no mirror",
       "<head><script>h.set('X-ZQ-Body-Mirror',b)</script></head>",
       "<head>" + L + "<script>h.set('X-ZQ-Body-Mirror',b)</script></head>"},
      {"only <header>: flags switch, nothing is inserted",
       "<header>var ZQ_DESKTOP = false;</header>", "<header>var ZQ_DESKTOP = true;</header>"},
      {"two passkey regions go, the text between stays",
       "<head></head>a<!-- zq-passkey-start -->P1<!-- zq-passkey-end -->b<!-- zq-passkey-start -->P2"
       "<!-- zq-passkey-end -->c<script>x();// zq-passkey-js-start\npk();\n// zq-passkey-js-end\ny();</script>",
       "<head>" + M + L + "</head>abc<script>x();\ny();</script>"},
      {"a start marker without an end stays with the rest",
       "<head></head>a<!-- zq-passkey-start -->P1<!-- zq-passkey-end -->b<!-- zq-passkey-start -->rest",
       "<head>" + M + L + "</head>ab<!-- zq-passkey-start -->rest"},
      {"chat switcher link with a blank target before its handler keeps its class",
       "<head></head><a href=\"/chat\" class=\"sw\" target=\"_blank\" onclick=\"toggleNavSwitcher()\">Chat</a>",
       "<head>" + M + L +
           "</head><a href=\"/chat\" onclick=\"toggleNavSwitcher();zqSuiteLaunch('chat');return false;\" "
           "class=\"sw\">Chat</a>"},
      {"mail switcher link to an inbox launches mail",
       "<head></head><a href=\"/mailbox/a@b.c/inbox\" class=\"m\" onclick=\"toggleNavSwitcher()\" data-k=\"mail\">",
       "<head>" + M + L +
           "</head><a href=\"/mailbox\" onclick=\"toggleNavSwitcher();zqSuiteLaunch('mail');return false;\" "
           "class=\"m\" data-k=\"mail\">"},
      {"the files link stays",
       "<head></head><a href=\"/files\" class=\"f\" onclick=\"toggleNavSwitcher()\">",
       "<head>" + M + L + "</head><a href=\"/files\" class=\"f\" onclick=\"toggleNavSwitcher()\">"},
  };
  // The case name labels a failure, and EXPECT lets the remaining cases run.
  for (const auto& c : cases) {
    EXPECT_EQ(RewriteHTML(c.in, kTestMirror), c.want) << c.name;
  }
}

// An empty mirror must also leave out its line break, so the loader's own break directly follows
// the head tag.
TEST(RewriteHTML, NoMirrorGivenInsertsNoMirror) {
  EXPECT_EQ(RewriteHTML("<head></head>", ""), "<head>" + loader_text() + "</head>");
}

// A second pass must find nothing left to do. This needs the real mirror script, because a mirror
// already in the page is recognised by its text and kTestMirror does not carry that text.
TEST(RewriteHTML, RunningTwiceChangesNothingMore) {
  // The page exercises the head insertions, a flag and a switcher link. After one pass the flag
  // reads true and the handler continues past toggleNavSwitcher(), so neither matches its search
  // text again.
  const std::string page =
      "<head><title>x</title></head><script>var ZQ_DESKTOP = false;</script>"
      "<a href=\"/notes\" onclick=\"toggleNavSwitcher()\">N</a>";
  std::string once = RewriteHTML(page, pages::BodyMirrorScript());
  EXPECT_EQ(RewriteHTML(once, pages::BodyMirrorScript()), once);
}

TEST(RewriteHTML, HeadBeginsWithStartRouteThenMirrorThenLoader) {
  // The start route goes in last but ends up first, because it is placed directly after <head>,
  // ahead of what RewriteHTML already put there.
  std::string page = injectStartRoute(RewriteHTML("<html><head><title>C</title></head></html>", kTestMirror), "/calendar");
  // Two line breaks meet here: one closes the start route script, the other opens the mirror.
  EXPECT_EQ(page, "<html><head><script>window.__zqSuiteStartRoute = \"/calendar\";</script>\n\n" + kTestMirror + loader_text() +
                      "<title>C</title></head></html>");
}

// The rewritten link has a fixed order: address, extended handler, then the kept attributes from
// before and after the old handler.
TEST(SwitcherLaunchers, KeptAttributes) {
  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      // Nothing around the handler.
      {R"h(<a href="/contacts" onclick="toggleNavSwitcher()">)h",
       R"h(<a href="/contacts" onclick="toggleNavSwitcher();zqSuiteLaunch('contacts');return false;">)h"},
      // Blank targets on both sides, blanks trimmed.
      {R"h(<a  href="/calendar"   target="_blank" class="c"  onclick="toggleNavSwitcher()"  target="_blank" id="x" >)h",
       R"h(<a href="/calendar" onclick="toggleNavSwitcher();zqSuiteLaunch('calendar');return false;" class="c" id="x">)h"},
      // A line break between the tag name and the address.
      {"<a\n href=\"/notes\" onclick=\"toggleNavSwitcher()\">",
       R"h(<a href="/notes" onclick="toggleNavSwitcher();zqSuiteLaunch('notes');return false;">)h"},
      // Not the switcher: other handler, other app, the handler of the menu button.
      {R"h(<a href="/chat" onclick="go()">)h", R"h(<a href="/chat" onclick="go()">)h"},
      {R"h(<a href="/chatroom" onclick="toggleNavSwitcher()">)h", R"h(<a href="/chatroom" onclick="toggleNavSwitcher()">)h"},
      {R"h(<button onclick="toggleNavSwitcher(event)">)h", R"h(<button onclick="toggleNavSwitcher(event)">)h"},
      // Two links in a row are both rewritten.
      {R"h(<a href="/chat" onclick="toggleNavSwitcher()">C</a><a href="/mailbox/u@x.org/inbox" onclick="toggleNavSwitcher()">M</a>)h",
       R"h(<a href="/chat" onclick="toggleNavSwitcher();zqSuiteLaunch('chat');return false;">C</a><a href="/mailbox" onclick="toggleNavSwitcher();zqSuiteLaunch('mail');return false;">M</a>)h"},
  };
  for (const auto& c : cases) EXPECT_EQ(rewriteSwitcherLaunchers(c.in), c.want) << c.in;
}

// Each cut runs from a start marker to the next end marker after it, both markers included, and
// the search then goes on behind the cut.
TEST(StripRegions, Table) {
  struct Case {
    const char* in;
    const char* want;
  };
  // In a[s]x[s]y[e]b the cut begins at the first [s] and ends with [e], taking the inner [s] along
  // and leaving ab.
  const Case cases[] = {
      {"a[s]x[e]b", "ab"},
      {"a[s]x[e]b[s]y[e]c", "abc"},
      {"a[e]b[s]x[e]c", "a[e]bc"},      // an end before the start is kept
      {"a[s]x[s]y[e]b", "ab"},          // the first start counts
      {"a[s]x[e]b[s]rest", "ab[s]rest"},  // a start without end stops the cutting
      {"plain", "plain"},
  };
  for (const auto& c : cases) EXPECT_EQ(stripRegions(c.in, "[s]", "[e]"), c.want) << c.in;
}

// This step needs the exact text <head>. A head with attributes leaves the page unchanged here,
// although RewriteHTML still gives such a page its loader.
TEST(InjectStartRoute, QuotesTheRouteAndNeedsAPlainHead) {
  EXPECT_EQ(injectStartRoute("<head>x", "/mailbox"), "<head><script>window.__zqSuiteStartRoute = \"/mailbox\";</script>\nx");
  // The route becomes a JavaScript string literal, so /a"b\c must be written as /a\"b\\c; a bare
  // quote would end the literal early.
  EXPECT_EQ(injectStartRoute("<head>", "/a\"b\\c"),
            "<head><script>window.__zqSuiteStartRoute = \"/a\\\"b\\\\c\";</script>\n");
  EXPECT_EQ(injectStartRoute("<head lang=en>x", "/chat"), "<head lang=en>x");
  EXPECT_EQ(injectStartRoute("", "/chat"), "");
}

TEST(Itoa, Decimal) {
  EXPECT_EQ(itoa(0), "0");
  EXPECT_EQ(itoa(7), "7");
  // This value is above 4294967295, so a conversion that passed through 32 bits would print other
  // digits.
  EXPECT_EQ(itoa(1234567890123ULL), "1234567890123");
}

TEST(Gunzip, MembersReadAsOneStream) {
  // A long, repetitive text packs into far fewer bytes than it unpacks to, so the decoder cannot
  // get by with an output buffer sized like its input.
  std::string big(200000, 'x');
  // Every seventh byte becomes a letter: index 0 gives a, 7 gives h, 14 gives o. Lost or shifted
  // output then shows up in the comparison.
  for (size_t i = 0; i < big.size(); i += 7) big[i] = static_cast<char>('a' + i % 26);
  auto one = gunzip(gzip_member(big));
  ASSERT_TRUE(one) << one.error().message();
  EXPECT_EQ(*one, big);
  // The gzip format allows members to follow one another, and their contents join without a
  // separator.
  auto two = gunzip(gzip_member("<html><head>") + gzip_member("</head></html>"));
  ASSERT_TRUE(two) << two.error().message();
  EXPECT_EQ(*two, "<html><head></head></html>");
  // A member holding no data is a valid stream with an empty result, unlike input of zero bytes,
  // which the next test expects to fail.
  auto empty_member = gunzip(gzip_member(""));
  ASSERT_TRUE(empty_member);
  EXPECT_EQ(*empty_member, "");
}

// Decoding must report failure rather than hand back the part that could be read.
TEST(Gunzip, BrokenStreamsAreErrors) {
  std::string z = gzip_member("<html><head></head><body>hello hello hello</body></html>");
  std::string bad_crc = z;
  // A gzip member ends with four checksum bytes and four length bytes, so the sixth byte from the
  // end lies in the checksum. The XOR with a nonzero value is certain to change it.
  bad_crc[bad_crc.size() - 6] ^= 0x55;
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"empty", ""},
      {"not gzip", "<html><head></head></html>"},
      {"truncated", z.substr(0, z.size() - 10)},
      {"bad checksum", bad_crc},
      {"junk after a member", z + "junk!"},
  };
  for (const auto& [name, bytes] : cases) EXPECT_FALSE(gunzip(bytes)) << name;
}

// The server's own origin is cut from the front of the address. An address that is nothing but the
// origin becomes empty, and one on another host stays whole.
TEST(RelativizeLocation, Table) {
  struct Case {
    const char* location;  // nullptr: no header
    const char* want;      // nullptr: no header
  };
  const Case cases[] = {
      {"https://mail.example.test/calendar", "/calendar"},
      {"https://mail.example.test", ""},
      {"https://other.example.test/calendar", "https://other.example.test/calendar"},
      {"/login", "/login"},
      {nullptr, nullptr},
  };
  for (const auto& c : cases) {
    http::Headers h;
    if (c.location) h.set("Location", c.location);
    RelativizeLocation(h, "https://mail.example.test");
    // In the table want is null just where location is null, so the message in this branch never
    // prints a null pointer.
    if (c.want) EXPECT_EQ(h.get("Location"), c.want) << c.location;
    else EXPECT_FALSE(h.has("Location"));
  }
}

// The match is on the start of the value and respects case: a charset parameter may follow
// text/html, while Text/HTML is not taken as HTML.
TEST(AdaptAnswer, OnlyHTMLIsReadWhole) {
  struct Case {
    const char* type;
    bool html;
  };
  const Case cases[] = {{"text/html", true},
                        {"text/html; charset=utf-8", true},
                        {"Text/HTML", false},
                        {"application/json", false},
                        {"text/plain", false},
                        {"", false}};
  for (const auto& c : cases) {
    http::Headers h;
    // The empty entry stands for an answer with no Content-Type header at all, not for one with an
    // empty value.
    if (*c.type) h.set("Content-Type", c.type);
    EXPECT_EQ(IsHTMLAnswer(h), c.html) << c.type;
  }
}

// Body and headers are changed in place and must agree afterwards: once the body is decoded and
// rewritten, the old encoding and length no longer describe it.
TEST(AdaptAnswer, GzipPageArrivesDecodedWithItsNewLength) {
  const std::string page = "<html><head><title>Cal</title></head><body>var ZQ_DESKTOP = false;</body></html>";
  std::string body = gzip_member(page);
  http::Headers h;
  h.set("Content-Type", "text/html; charset=utf-8");
  h.set("Content-Encoding", "gzip");
  h.set("Content-Length", std::to_string(body.size()));
  h.set("Cache-Control", "max-age=3600");
  ASSERT_TRUE(AdaptHTMLAnswer(h, body, "/calendar"));
  // The expectation is built from the separate steps in their required order, rewriting first and
  // the start route after it.
  EXPECT_EQ(body, injectStartRoute(RewriteHTML(page, pages::BodyMirrorScript()), "/calendar"));
  EXPECT_TRUE(body.starts_with("<html><head><script>window.__zqSuiteStartRoute = \"/calendar\";</script>\n"));
  EXPECT_FALSE(h.has("Content-Encoding"));
  // Comparing the full list of values also catches a second Content-Length added beside the
  // compressed one.
  EXPECT_EQ(h.values("Content-Length"), std::vector<std::string>{std::to_string(body.size())});
  EXPECT_EQ(h.get("Cache-Control"), "no-cache, no-store, must-revalidate");
  EXPECT_EQ(h.get("Content-Type"), "text/html; charset=utf-8");
}

// An empty route means the start route step is skipped. The answer came without a length, and the
// adaptation still sets one.
TEST(AdaptAnswer, PlainPageWithoutStartRoute) {
  std::string body = "<head></head>";
  http::Headers h;
  h.set("Content-Type", "text/html");
  ASSERT_TRUE(AdaptHTMLAnswer(h, body, ""));
  EXPECT_EQ(body, RewriteHTML("<head></head>", pages::BodyMirrorScript()));
  EXPECT_EQ(body.find("__zqSuiteStartRoute"), std::string::npos);
  EXPECT_EQ(h.get("Content-Length"), std::to_string(body.size()));
}

TEST(AdaptAnswer, BrokenGzipPassesByteForByte) {
  std::string z = gzip_member("<html><head></head></html>");
  // Five bytes reach past the length field into the checksum. The compressed data itself is
  // complete, yet the missing trailer must still count as a failure.
  const std::string broken = z.substr(0, z.size() - 5);
  std::string body = broken;
  http::Headers h;
  h.set("Content-Type", "text/html");
  h.set("Content-Encoding", "gzip");
  h.set("Content-Length", std::to_string(broken.size()));
  h.set("Cache-Control", "max-age=60");
  // Taking all fields before the call shows that a failed decode leaves every header as it was,
  // Cache-Control and the compressed length included.
  const auto before = h.fields();
  // The capture has to exist before the call, or the log line checked below would be missed.
  log::Capture logs;
  EXPECT_FALSE(AdaptHTMLAnswer(h, body, "/calendar"));
  EXPECT_EQ(body, broken);
  EXPECT_EQ(h.fields(), before);
  EXPECT_TRUE(logs.contains("[suite] gzip decode failed: ")) << logs.text();
  EXPECT_TRUE(logs.contains(" — passing through")) << logs.text();
}

TEST(AdaptAnswer, OtherEncodingsPassUntouched) {
  // The bytes are readable HTML on purpose: if the encoding header were ignored, the head would be
  // rewritten and the comparison would fail.
  const std::string bytes = "<html><head></head></html>";  // as if compressed otherwise
  std::string body = bytes;
  http::Headers h;
  h.set("Content-Type", "text/html");
  h.set("Content-Encoding", "br");
  h.set("Content-Length", "26");
  EXPECT_FALSE(AdaptHTMLAnswer(h, body, "/chat"));
  EXPECT_EQ(body, bytes);
  EXPECT_EQ(h.get("Content-Encoding"), "br");
  EXPECT_FALSE(h.has("Cache-Control"));
}

// The page shell as the real server renders it: a signed-in chat page whose
// app switcher, once adapted, launches each sibling app.
TEST(RewriteHTML, RealChatPageSwitcherLaunchesApps) {
  auto imap = mq::test::imap();
  ASSERT_TRUE(imap);
  // Declared before the server, so the folder is destroyed after the server object that uses it.
  mq::test::TempDir dir;
  const std::string d = dir.path().string();
  std::vector<std::string> env = {
      "DB_NAME=sqlite", "SQLITE_PATH=" + d + "/mailquill.db", "ATTACHMENT_DIR=" + d + "/attachments",
      "SETUP_PATH=" + d + "/setup.json", "DBCONFIG_PATH=" + d + "/dbconfig.json",
      "JWT_SECRET=0123456789abcdef0123456789abcdef-suite", "IMAP_HOST=" + imap->host,
      "IMAP_PORT=" + std::to_string(imap->port), "IMAP_TLS=false", "TZ=UTC"};
  // Port 0 lets the system pick a free port; wait_listening() then reports the real one, with 0
  // treated as failure.
  mq::test::ServerProcess server(MQ_SERVER_BIN, d, env, {"--port", "0"});
  uint16_t port = server.wait_listening();
  ASSERT_NE(port, 0);
  const std::string host = "127.0.0.1:" + std::to_string(port);

  json::Value creds = json::Value::object();
  creds["email"] = imap->user1;
  creds["password"] = imap->password1;
  auto login = mq::test::fetch(port, "POST", "/api/auth/login",
                               {{"Host", host}, {"Sec-Fetch-Site", "same-origin"}, {"Content-Type", "application/json"}},
                               json::dump(creds));
  ASSERT_TRUE(login);
  ASSERT_EQ(login->status, 200) << login->body;
  std::string cookie = login->header("Set-Cookie");
  ASSERT_TRUE(cookie.starts_with("authToken=")) << cookie;
  // Keeps just the name=value pair, because the attributes after the first semicolon do not belong
  // in a Cookie request header.
  cookie = cookie.substr(0, cookie.find(';'));

  auto chat = mq::test::fetch(port, "GET", "/chat", {{"Host", host}, {"Cookie", cookie}});
  ASSERT_TRUE(chat);
  ASSERT_EQ(chat->status, 200);
  ASSERT_TRUE(chat->header("Content-Type").starts_with("text/html"));
  // The rewriting looks for this exact handler text. Checking it first separates a changed page
  // template from a fault in the rewriting.
  ASSERT_NE(chat->body.find(R"h(onclick="toggleNavSwitcher()")h"), std::string::npos);

  const std::string page = RewriteHTML(chat->body, pages::BodyMirrorScript());
  // For these four apps the path and the launch name are the same word. The pattern ends in class=
  // and so also pins the attribute that follows the handler.
  for (std::string app : {"contacts", "calendar", "notes", "chat"}) {
    EXPECT_NE(page.find("<a href=\"/" + app + "\" onclick=\"toggleNavSwitcher();zqSuiteLaunch('" + app +
                        "');return false;\" class="),
              std::string::npos)
        << app;
  }
  // Mail is checked apart from the loop because its path, /mailbox, differs from its launch name.
  EXPECT_NE(page.find("<a href=\"/mailbox\" onclick=\"toggleNavSwitcher();zqSuiteLaunch('mail');return false;\" class="),
            std::string::npos);
  size_t launches = 0;
  // Stepping one past each hit keeps the search from finding the same place again.
  for (size_t at = 0; (at = page.find("zqSuiteLaunch('", at)) != std::string::npos; ++at) ++launches;
  // Four links from the loop plus mail make five. The count covers the whole page, so an extra
  // launcher anywhere, including in the inserted scripts, fails it.
  EXPECT_EQ(launches, 5u);
  // The files area stays a plain link.
  EXPECT_NE(page.find("href=\"/files\""), std::string::npos);
  EXPECT_EQ(page.find("zqSuiteLaunch('files')"), std::string::npos);
  server.stop(SIGTERM);
}

}  // namespace
}  // namespace mq::suite
