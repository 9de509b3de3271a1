// The standalone desktop's page handler: against the real application
// (signed in on the test Dovecot) for the session, and against a recording
// loopback peer for the exact bytes of mirrors and redirects.
#include "suite/desktop_proxy.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "core/json.h"
#include "core/log.h"
#include "server/live_app.h"
#include "suite/proxy_fixture.h"
#include "webview/listener.h"
#include "support/services.h"

namespace mq::suite {
namespace {

using testing::RawUpstream;
using testing::Recorded;
using testing::RecordingWriter;

// Calls the handler directly, with no window or browser, and hands back what it wrote, so the
// checks below read status, headers and body from memory.
RecordingWriter serve(const webview::PageHandler& h, const webview::PageRequest& req) {
  RecordingWriter out;
  h(req, out);
  return out;
}

// What a page of the program sends besides its own headers.
std::vector<webview::Header> page_headers(std::vector<webview::Header> more = {}) {
  // `more` is taken by value, so the caller's headers come first and these two are appended to a
  // private copy.
  more.push_back({"Origin", webview::kHandlerOrigin});
  more.push_back({"Sec-Fetch-Site", "same-origin"});
  return more;
}

// The permission bits of a file. The mask drops the file type bits, so a plain file compares with
// 0600. A failed stat gives 0, which fails such a comparison as well.
unsigned file_mode(const std::filesystem::path& p) {
  struct stat st{};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 0777;
}

// The stream is a temporary, closed at the end of the statement, so the text is on disk before the
// caller goes on to read it.
void write_text(const std::filesystem::path& p, std::string_view text) {
  std::ofstream(p, std::ios::binary) << text;
}

// ---- Against the real application ----

class DesktopProxyLive : public server::testing::LiveApp {
 protected:
  std::string upstream() const { return "http://127.0.0.1:" + std::to_string(port); }
  // The same folder the tests pass to NewSession, so checks on this path see what the session
  // wrote.
  std::filesystem::path session_file() const { return data.path() / "session.json"; }

  // Signs in through the proxy; the token the server handed out.
  std::string sign_in_through(const webview::PageHandler& h) {
    // The login has to go through `h`: the proxy picks the token out of the answer's cookie and
    // stores it in its session.
    json::Value v = json::Value::object();
    v["email"] = imap->user1;
    v["password"] = imap->password1;
    auto out = serve(h, testing::page_request("POST", "/api/auth/login", "",
                                              page_headers({{"Content-Type", "application/json"}}), json::dump(v)));
    EXPECT_EQ(out.status, 200) << out.body;
    std::string line = out.header("Set-Cookie");
    // An answer without the token cookie gives an empty string, which the caller must check.
    if (!line.starts_with("authToken=")) return "";
    // "authToken=" is 10 characters long. For "authToken=abc; Path=/" the ';' is at 13, so 3
    // characters are taken: "abc". Without a ';' the count is huge and substr stops at the end of
    // the line.
    return line.substr(10, line.find(';') - 10);
  }

  // Asks the application through the proxy whether the request counts as signed in. The check
  // answers 200 either way, so the result is in the "authenticated" field; a body that does not
  // parse or lacks the field counts as not signed in.
  bool signed_in(const webview::PageHandler& h, std::vector<webview::Header> headers = {}) {
    auto out = serve(h, testing::page_request("GET", "/api/auth/check", "", page_headers(std::move(headers))));
    EXPECT_EQ(out.status, 200) << out.body;
    auto v = json::parse_first(out.body);
    return v && json::get_bool(*v, "authenticated").value_or(false);
  }

  // A fresh folder for each test, since the fixture is built anew. It outlives the session
  // objects, which lets a second one find the first one's file.
  mq::test::TempDir data;
};

// The sign-in page is recognised by comparing the body of "/" with that of "/login", so the test
// does not depend on the page's text.
TEST_P(DesktopProxyLive, RootShowsTheSignInPageUntilSomeoneSignsIn) {
  auto session = NewSession(data.path());
  ASSERT_EQ(session->Token(), "");
  auto h = New(upstream(), session);

  log::Capture logs;
  auto root = serve(h, testing::page_request("GET", "/", "", page_headers()));
  auto login = serve(h, testing::page_request("GET", "/login", "", page_headers()));
  EXPECT_EQ(root.status, 200);
  EXPECT_EQ(login.status, 200);
  EXPECT_FALSE(root.body.empty());
  EXPECT_EQ(root.body, login.body);
  EXPECT_TRUE(logs.contains("[desktop] GET / → login (no session)")) << logs.text();

  // An htmx request for "/" is the application's own answer for "/".
  log::Capture htmx_logs;
  // Asked of the application without the proxy, as the reference: the proxied htmx answer must
  // have the same status and Location, whatever they are.
  auto direct = call("GET", "/", {{"HX-Request", "true"}});
  auto htmx = serve(h, testing::page_request("GET", "/", "", page_headers({{"HX-Request", "true"}})));
  EXPECT_EQ(htmx.status, direct.status);
  EXPECT_EQ(htmx.header("Location"), direct.header("Location"));
  EXPECT_FALSE(htmx_logs.contains("→ login")) << htmx_logs.text();
}

TEST_P(DesktopProxyLive, SignInIsKeptAcrossRestartsUntilLogout) {
  auto session = NewSession(data.path());
  auto h = New(upstream(), session);
  const std::string token = sign_in_through(h);
  ASSERT_FALSE(token.empty());
  EXPECT_EQ(session->Token(), token);
  // Compared as exact bytes: the file holds compact JSON with the token as its one field.
  EXPECT_EQ(mq::test::read_file(session_file()), "{\"token\":\"" + token + "\"}");
  EXPECT_EQ(file_mode(session_file()), 0600u);

  // A new start reads the file: requests are signed in without a cookie.
  auto restarted = NewSession(data.path());
  EXPECT_EQ(restarted->Token(), token);
  auto h2 = New(upstream(), restarted);
  EXPECT_TRUE(signed_in(h2));
  // A page's own cookie wins; an empty one is replaced.
  EXPECT_FALSE(signed_in(h2, {{"Cookie", "theme=dark; authToken=not-a-session"}}));
  // The token cookie comes first here and second in the case above, so its place among other
  // cookies must not matter.
  EXPECT_TRUE(signed_in(h2, {{"Cookie", "authToken=; theme=dark"}}));

  // The root is no longer the sign-in page.
  log::Capture logs;
  // The answer itself is not looked at; the log line tells whether the sign-in page was
  // substituted.
  serve(h2, testing::page_request("GET", "/", "", page_headers()));
  EXPECT_FALSE(logs.contains("→ login")) << logs.text();

  // Logout clears the session and its file.
  auto out = serve(h2, testing::page_request("POST", "/api/auth/logout", "", page_headers()));
  // Leaves open whether the application answers a logout with a success or a redirect.
  EXPECT_LT(out.status, 400);
  EXPECT_EQ(restarted->Token(), "");
  EXPECT_FALSE(std::filesystem::exists(session_file()));
  EXPECT_FALSE(signed_in(h2));
}

// A TEST_P suite runs only for the values given here, so the live tests use the SQLite engine
// alone.
INSTANTIATE_TEST_SUITE_P(Engines, DesktopProxyLive, ::testing::Values(mq::test::Engine::SQLite),
                         mq::test::EngineName);

// ---- The session file ----

TEST(DesktopSession, ReadsOnlyAWellFormedToken) {
  struct Case {
    const char* content;  // nullptr: no file
    std::string token;
  };
  // A missing file, broken JSON, an empty token, a token that is not a string and a document that
  // is not an object all read as no session, without an error to the caller.
  for (const Case& c : std::vector<Case>{{nullptr, ""},
                                         {"{bad", ""},
                                         {"{\"token\":\"\"}", ""},
                                         {"{\"token\":5}", ""},
                                         {"[\"abc\"]", ""},
                                         {"{\"token\":\"abc\"}", "abc"}}) {
    mq::test::TempDir dir;
    if (c.content) write_text(dir / "session.json", c.content);
    EXPECT_EQ(NewSession(dir.path())->Token(), c.token) << (c.content ? c.content : "(none)");
  }
}

// Deleting the file behind the session's back is the probe: if Set wrote again for an unchanged
// token, the file would reappear.
TEST(DesktopSession, WritesOnlyOnChange) {
  mq::test::TempDir dir;
  auto s = NewSession(dir.path());
  s->Set("t1");
  EXPECT_EQ(mq::test::read_file(dir / "session.json"), "{\"token\":\"t1\"}");
  std::filesystem::remove(dir / "session.json");
  s->Set("t1");  // the same token: nothing written
  EXPECT_FALSE(std::filesystem::exists(dir / "session.json"));
  s->Set("t2");
  EXPECT_EQ(mq::test::read_file(dir / "session.json"), "{\"token\":\"t2\"}");
  s->Clear();
  EXPECT_EQ(s->Token(), "");
  EXPECT_FALSE(std::filesystem::exists(dir / "session.json"));
  s->Clear();  // nothing to delete: no harm
}

// ---- Session capture from the answers ----

TEST(DesktopProxy, SessionFollowsTheTokenCookies) {
  struct Case {
    std::vector<std::string> set_cookies;
    std::string token;  // after the answer ("" = cleared and file gone)
  };
  // The cookie name is case-sensitive, so "AuthToken" changes nothing, while attribute names are
  // not. A negative Max-Age clears the session even with a value present, an empty value clears it
  // without any Max-Age, and an unreadable Max-Age is ignored. With several token cookies the last
  // one decides: cleared, then "again".
  const std::vector<Case> cases = {
      {{"authToken=new; Path=/; Max-Age=3600; HttpOnly"}, "new"},
      {{"authToken=; Path=/; Max-Age=0"}, ""},
      {{"authToken=anything; Max-Age=-1"}, ""},
      {{"authToken=; Path=/"}, ""},
      {{"authToken=x; max-age=soon"}, "x"},
      {{"other=1; Max-Age=-1"}, "old"},
      {{"AuthToken=new"}, "old"},
      {{"authToken=; Max-Age=-1", "authToken=again"}, "again"},
      {{}, "old"},
  };
  // Each case gets its own peer, folder and session starting at "old", so a result of "old" means
  // the answer left the session alone.
  for (const auto& c : cases) {
    RawUpstream up([&](const Recorded&, int fd) {
      std::vector<std::pair<std::string, std::string>> h;
      for (const auto& v : c.set_cookies) h.emplace_back("Set-Cookie", v);
      return RawUpstream::answer(fd, "200 OK", h, "{}");
    });
    mq::test::TempDir dir;
    auto s = NewSession(dir.path());
    s->Set("old");
    auto out = serve(New(up.url(), s), testing::page_request("GET", "/api/x"));
    const std::string label = c.set_cookies.empty() ? std::string("(none)") : c.set_cookies[0];
    // Capturing the token does not consume the cookies: the page still receives as many as the
    // peer sent.
    EXPECT_EQ(out.count("Set-Cookie"), static_cast<int>(c.set_cookies.size())) << label;
    EXPECT_EQ(s->Token(), c.token) << label;
    // File and token go together. Set("old") has already written the file, so a cleared session
    // must also have deleted it.
    EXPECT_EQ(std::filesystem::exists(dir / "session.json"), !c.token.empty()) << label;
  }
}

// The peer's answer carries no Set-Cookie, so the clearing must follow from the logout request
// itself and not from a cookie.
TEST(DesktopProxy, LogoutClearsEvenWithoutACookieInTheAnswer) {
  RawUpstream up([](const Recorded&, int fd) { return RawUpstream::answer(fd, "200 OK", {}, "{}"); });
  mq::test::TempDir dir;
  auto s = NewSession(dir.path());
  s->Set("tok");
  log::Capture logs;
  auto out = serve(New(up.url(), s), testing::page_request("POST", "/api/auth/logout"));
  EXPECT_EQ(out.status, 200);
  EXPECT_EQ(s->Token(), "");
  EXPECT_FALSE(std::filesystem::exists(dir / "session.json"));
  // The logout went out still signed in (the server ends that session).
  ASSERT_EQ(up.count(), 1u);
  EXPECT_EQ(up.requests()[0].header("Cookie"), "authToken=tok");
  // A logout has no body by nature, so the warning about POST requests that arrive empty must not
  // appear for it.
  EXPECT_FALSE(logs.contains("WARNING")) << logs.text();
}

// ---- Body mirror ----

TEST(DesktopProxy, BodyMirrorRebuildsEmptyBodiesOnly) {
  // One request as the page sends it, then what the peer must receive and what the proxy must log.
  struct Case {
    std::string name;
    std::string method;
    std::string path;
    std::vector<webview::Header> headers;
    std::string body;
    std::string want_body;
    std::string want_type;  // "" = none sent
    std::string want_log;   // "" = none of the proxy's body lines
  };
  // Exactly 10 bytes, the number the "rebuilt 10 bytes" log lines name. It is the decoded form of
  // the percent-encoded mirror in the first two cases.
  const std::string ten = "{\"a\":\"bc\"}";
  // A mirror is used only when the real body is empty, and the rebuilt body is then sent as
  // application/json even if the page said text/plain. A real body of 10 bytes wins over its
  // mirror. "%zz" is no valid escape, so that mirror is dropped whole. Decoding leaves '+' alone:
  // "a+b%20" becomes "a+b ", 4 bytes. An empty POST or PATCH without a usable mirror value logs a
  // warning; GET, HEAD, DELETE and logout do not.
  const std::vector<Case> cases = {
      {"declared 0",
       "POST",
       "/api/x",
       {{"Content-Length", "0"}, {"Content-Type", "text/plain"}, {"X-ZQ-Body-Mirror", "%7B%22a%22%3A%22bc%22%7D"}},
       "",
       ten,
       "application/json",
       "[desktop] body mirror used: POST /api/x (rebuilt 10 bytes)"},
      {"not declared",
       "PUT",
       "/api/x",
       {{"X-ZQ-Body-Mirror", "%7B%22a%22%3A%22bc%22%7D"}},
       "",
       ten,
       "application/json",
       "[desktop] body mirror used: PUT /api/x (rebuilt 10 bytes)"},
      {"declared 10",
       "POST",
       "/api/x",
       {{"Content-Length", "10"}, {"Content-Type", "text/plain"}, {"X-ZQ-Body-Mirror", "%7B%7D"}},
       "0123456789",
       "0123456789",
       "text/plain",
       ""},
      {"bad escape", "POST", "/api/x", {{"X-ZQ-Body-Mirror", "%7B%zz"}}, "", "", "", ""},
      {"plus stays", "POST", "/api/x", {{"X-ZQ-Body-Mirror", "a+b%20"}}, "", "a+b ", "application/json",
       "(rebuilt 4 bytes)"},
      {"no mirror",
       "POST",
       "/api/x",
       {},
       "",
       "",
       "",
       "[desktop] WARNING: POST /api/x arrived with empty body and no X-ZQ-Body-Mirror header — handler will reject "
       "it"},
      {"empty mirror", "PATCH", "/api/y", {{"X-ZQ-Body-Mirror", ""}}, "", "", "", "[desktop] WARNING: PATCH /api/y"},
      {"get", "GET", "/api/x", {}, "", "", "", ""},
      {"head", "HEAD", "/api/x", {}, "", "", "", ""},
      {"delete", "DELETE", "/api/x", {}, "", "", "", ""},
      {"logout", "POST", "/api/auth/logout", {}, "", "", "", ""},
  };
  RawUpstream up([](const Recorded&, int fd) { return RawUpstream::answer(fd, "204 No Content", {}, ""); });
  auto h = New(up.url(), nullptr);
  for (const auto& c : cases) {
    auto headers = c.headers;
    // The page sends its own value on purpose: the proxy must replace it with "desktop", not add a
    // second header beside it.
    headers.push_back({"X-ZQ-App", "page"});
    log::Capture logs;
    // The peer is shared by the cases. Checking that the count grew by one makes sure back() below
    // is this case's request.
    const size_t before = up.count();
    auto out = serve(h, testing::page_request(c.method, c.path, "", headers, c.body));
    EXPECT_EQ(out.status, 204) << c.name;
    ASSERT_EQ(up.count(), before + 1) << c.name;
    Recorded got = up.requests().back();
    EXPECT_EQ(got.body, c.want_body) << c.name;
    // The length must match the body that went out. In the "declared 0" case the page's 0 has to
    // become 10.
    if (!c.want_body.empty()) EXPECT_EQ(got.header("Content-Length"), std::to_string(c.want_body.size())) << c.name;
    EXPECT_EQ(got.header("Content-Type"), c.want_type) << c.name;
    // The mirror header stays between page and proxy, and is removed even when it was not used.
    EXPECT_FALSE(got.has("X-ZQ-Body-Mirror")) << c.name;
    EXPECT_EQ(got.header("X-ZQ-App"), "desktop") << c.name;
    EXPECT_EQ(got.values_count("X-ZQ-App"), 1) << c.name;
    if (c.want_log.empty()) {
      EXPECT_FALSE(logs.contains("body mirror used")) << c.name << ": " << logs.text();
      EXPECT_FALSE(logs.contains("WARNING")) << c.name << ": " << logs.text();
    } else {
      EXPECT_TRUE(logs.contains(c.want_log)) << c.name << ": " << logs.text();
    }
  }
}

// ---- Script redirects ----

TEST(DesktopProxy, RedirectsOfNavigationsBecomeScriptPages) {
  // The peer's lambda holds this string by reference, so assigning to it between requests changes
  // the next redirect.
  std::string location = "/mail?folder=INBOX";
  RawUpstream up([&](const Recorded&, int fd) {
    return RawUpstream::answer(fd, "302 Found",
                               {{"Location", location}, {"Set-Cookie", "flash=1; Path=/"}, {"Content-Type", "text/html"}},
                               "<a href=\"/mail\">Found</a>.");
  });
  auto h = New(up.url(), nullptr);

  // A GET that accepts HTML counts as a navigation: its 302 is turned into a 200 page whose script
  // goes to the target.
  auto page = serve(h, testing::page_request("GET", "/old", "", {{"Accept", "text/html,*/*"}}));
  const std::string want =
      "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>Redirecting…</title></head>\n"
      "<body><script>window.location.replace(\"/mail?folder=INBOX\");</script></body></html>";
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.body, want);
  // The length is that of the new page in bytes, not the peer's; the "…" in the title counts as
  // three bytes in UTF-8.
  EXPECT_EQ(page.header("Content-Length"), std::to_string(want.size()));
  EXPECT_EQ(page.header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(page.header("Cache-Control"), "no-store");
  // Cookies set along with the redirect must survive the rewriting, while Location must go.
  EXPECT_EQ(page.header("Set-Cookie"), "flash=1; Path=/");
  EXPECT_EQ(page.count("Location"), 0);

  struct Pass {
    std::string name;
    std::string method;
    std::vector<webview::Header> headers;
  };
  // Each entry has one sign that a script and not a navigation is asking: JSON among the accepted
  // types in any letter case, the cors fetch mode, an htmx request, or a method other than GET.
  // Such callers get the redirect unchanged, body included.
  for (const Pass& p : std::vector<Pass>{{"json", "GET", {{"Accept", "text/plain, Application/JSON"}}},
                                         {"cors", "GET", {{"Sec-Fetch-Mode", "cors"}}},
                                         {"htmx", "GET", {{"HX-Request", "true"}}},
                                         {"post", "POST", {{"Content-Type", "text/plain"}}}}) {
    auto out = serve(h, testing::page_request(p.method, "/old", "", p.headers, p.method == "POST" ? "x" : ""));
    EXPECT_EQ(out.status, 302) << p.name;
    EXPECT_EQ(out.header("Location"), location) << p.name;
    EXPECT_EQ(out.body, "<a href=\"/mail\">Found</a>.") << p.name;
  }

  struct Quote {
    std::string location;
    std::string script;
  };
  for (const Quote& q : std::vector<Quote>{
           {"/a\"b", "window.location.replace(\"/a%22b\");"},
           {"/x</script><b>", "window.location.replace(\"/x\\u003c/script>\\u003cb>\");"},
           {"/back\\slash", "window.location.replace(\"/back\\\\slash\");"},
       }) {
    location = q.location;
    // Sent without any headers, which also counts as a navigation.
    auto out = serve(h, testing::page_request("GET", "/old"));
    EXPECT_NE(out.body.find(q.script), std::string::npos) << q.location << ": " << out.body;
    // First and last match are at the same place, so the page's own closing tag is the only one.
    EXPECT_EQ(out.body.find("</script>"), out.body.rfind("</script>")) << q.location;
  }
}

// Seven headers give five cookies: the one without '=' and the one that is not Set-Cookie are
// skipped. Names and values are trimmed, and the split is at the first '=', so "a=b=c" has the
// value "b=c".
TEST(DesktopProxy, ReadSetCookies) {
  proxy::HeaderList h({{"Set-Cookie", " authToken = abc ; Path=/; Max-Age=60"},
                       {"Set-Cookie", "noequals; Max-Age=5"},
                       {"Set-Cookie", "a=b=c; max-age=-7; Max-Age"},
                       {"Set-Cookie", "gone=; MAX-AGE=+3"},
                       {"Set-Cookie", "big=1; Max-Age=99999999999999999999"},
                       {"Set-Cookie", "x=1; Max-Age=12; Max-Age=x"},
                       {"X-Other", "n=1; Max-Age=1"}});
  auto got = readSetCookies(h);
  // Must stop the test on a mismatch, because the loop below indexes `got` by the size of `want`.
  ASSERT_EQ(got.size(), 5u);
  struct Want {
    std::string name, value;
    int64_t max_age;
  };
  // A Max-Age with a plus sign or too large for the type reads as 0. An unreadable one after a
  // good one changes nothing, so "12" followed by "x" stays 12.
  const std::vector<Want> want = {{"authToken", "abc", 60}, {"a", "b=c", -7}, {"gone", "", 0}, {"big", "1", 0},
                                  {"x", "1", 12}};
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(got[i].name, want[i].name) << i;
    EXPECT_EQ(got[i].value, want[i].value) << i;
    EXPECT_EQ(got[i].max_age, want[i].max_age) << i;
  }
  EXPECT_EQ(itoa(-42), "-42");
}

}  // namespace
}  // namespace mq::suite
