/*
 * Runs the request checks one at a time, mostly as tables of requests fed to a handler in memory,
 * with no socket. OriginCheck answers 403 to what another site may have caused, HostCheck answers
 * 421 to a host name that is not the server's, and securityHeaders and noCacheHTML set headers
 * that inner handlers may replace. The inner handlers write a known body or count their calls,
 * which shows whether a request got through. The helpers that split and compare hosts are also
 * called directly.
 */
#include "server/chain.h"

#include <gtest/gtest.h>

#include "server/fixture.h"

namespace mq::server {
namespace {

using testing::Call;
using testing::run;

// Leaves the status alone, so a 200 with the body "ok" proves the request got through the check
// under test.
http::Handler ok_handler() {
  return [](http::Request&, http::Response& res) { res.write("ok"); };
}

// The rows fix an order of precedence. A non-empty X-ZQ-App lets the request pass whatever else it
// carries; next, a Sec-Fetch-Site of same-site or cross-site refuses it even if Origin matches;
// then a foreign Origin refuses it. With none of these headers a POST passes.
TEST(OriginCheckTest, Table) {
  // The third argument is the webview's page host: an Origin with that name passes without a port
  // or with 80 or 443, though the request's own host is a different one.
  auto h = OriginCheck(ok_handler(), nullptr, "mailquill.localhost");
  struct Case {
    const char* name;
    const char* method;
    std::vector<std::pair<std::string, std::string>> headers;
    bool pass;
  } cases[] = {
      {"GET with a foreign origin", "GET", {{"Origin", "https://evil.example"}}, true},
      {"HEAD with a foreign origin", "HEAD", {{"Origin", "https://evil.example"}}, true},
      {"OPTIONS with a foreign origin", "OPTIONS", {{"Origin", "https://evil.example"}}, true},
      {"lower-case post is not checked", "post", {{"Origin", "https://evil.example"}}, true},
      {"POST without Origin and Sec-Fetch-Site", "POST", {}, true},
      {"POST same host", "POST", {{"Origin", "http://localhost:5174"}}, true},
      {"POST same host, other case", "POST", {{"Origin", "http://LOCALHOST:5174"}}, true},
      {"POST other host", "POST", {{"Origin", "http://evil.example:5174"}}, false},
      {"PUT other host", "PUT", {{"Origin", "http://evil.example"}}, false},
      {"PATCH other host", "PATCH", {{"Origin", "http://evil.example"}}, false},
      {"DELETE other host", "DELETE", {{"Origin", "http://evil.example"}}, false},
      {"POST other port", "POST", {{"Origin", "http://localhost:8080"}}, false},
      {"POST origin null", "POST", {{"Origin", "null"}}, false},
      {"POST origin unparsable", "POST", {{"Origin", "http://a b"}}, false},
      {"POST same-site", "POST", {{"Origin", "http://localhost:5174"}, {"Sec-Fetch-Site", "same-site"}}, false},
      {"POST cross-site", "POST", {{"Sec-Fetch-Site", "cross-site"}}, false},
      {"POST same-origin", "POST", {{"Sec-Fetch-Site", "same-origin"}}, true},
      {"POST none", "POST", {{"Sec-Fetch-Site", "none"}}, true},
      {"POST same-origin-ancestors", "POST", {{"Sec-Fetch-Site", "same-origin-ancestors"}}, true},
      {"marker header beats a foreign origin", "POST",
       {{"X-ZQ-App", "1"}, {"Origin", "http://evil.example"}, {"Sec-Fetch-Site", "cross-site"}}, true},
      {"empty marker header does not count", "POST", {{"X-ZQ-App", ""}, {"Origin", "null"}}, false},
      {"null origin with marker", "POST", {{"X-ZQ-App", "desktop"}, {"Origin", "null"}}, true},
      {"webview page host", "POST", {{"Origin", "http://mailquill.localhost"}}, true},
      {"webview page host, port 443", "POST", {{"Origin", "https://mailquill.localhost:443"}}, true},
      {"webview page host, port 80", "POST", {{"Origin", "http://mailquill.localhost:80"}}, true},
      {"webview page host, other port", "POST", {{"Origin", "http://mailquill.localhost:8080"}}, false},
  };
  for (const auto& c : cases) {
    // No row sets a Host, so the same-host rows rely on the fixture's default, localhost:5174.
    auto res = run(h, Call{c.method, "/api/x", c.headers, ""});
    if (c.pass) {
      EXPECT_EQ(res.status(), 200) << c.name;
      EXPECT_EQ(res.body(), "ok") << c.name;
    } else {
      EXPECT_EQ(res.status(), 403) << c.name;
      EXPECT_EQ(res.body(), "{\"error\":\"cross-origin request rejected\"}\n") << c.name;
      EXPECT_EQ(res.header("Content-Type"), "text/plain; charset=utf-8") << c.name;
    }
  }
}

// A top-level link on another site carries the SameSite=Lax session cookie:
// it may open the routes marked linkable, nothing else, and a refused link
// changes nothing.
TEST(OriginCheckTest, OnlyLinkableRoutesAnswerAnotherSite) {
  http::Router router;
  // Counts calls to the two handlers that stand for changing data, so a refusal is shown to come
  // before the handler and not just to look like one.
  int writes = 0;
  auto page = [](http::Request&, http::Response& res) { res.write("page"); };
  ASSERT_TRUE(router.handle("/", page, {.linkable = true}));
  ASSERT_TRUE(router.handle("/static/", page, {.linkable = true}));
  ASSERT_TRUE(router.handle("/mailbox/", page, {.linkable = true}));
  ASSERT_TRUE(router.handle("/login", page, {.linkable = true}));
  ASSERT_TRUE(router.handle("/api/counts", page));
  ASSERT_TRUE(router.handle("/api/contacts/delete", [&writes](http::Request&, http::Response&) { ++writes; }));
  // Takes any method and writes, as the calendar's routes do.
  ASSERT_TRUE(router.handle("/calendar/", [&writes](http::Request&, http::Response&) { ++writes; }));
  // The linkable check goes by the route a target falls to, so /no/such/page counts as linkable
  // through the catch-all "/", and /calendar/./delete is refused, not redirected.
  auto h = OriginCheck(router.handler(), linkableRoutes(router), "mailquill.localhost");
  // For another site only GET and HEAD on a linkable route get through; OPTIONS is refused even on
  // /mailbox/.
  struct Case {
    const char* method;
    const char* target;
    const char* site;  // Sec-Fetch-Site; "" = absent
    int status;
  } cases[] = {
      {"GET", "/api/contacts/delete?id=4", "cross-site", 403},
      {"GET", "/api/contacts/delete?id=4", "same-site", 403},
      {"HEAD", "/api/contacts/delete?id=4", "cross-site", 403},
      {"GET", "/api/counts", "cross-site", 403},
      {"GET", "/calendar/delete?id=1", "cross-site", 403},
      {"GET", "/calendar/delete?id=1", "same-site", 403},
      {"GET", "/calendar/./delete?id=1", "cross-site", 403},
      {"OPTIONS", "/calendar/delete", "cross-site", 403},
      {"OPTIONS", "/mailbox/a@example.com/inbox", "cross-site", 403},
      {"GET", "/mailbox/a@example.com/inbox", "cross-site", 200},
      {"HEAD", "/mailbox/a@example.com/inbox", "same-site", 200},
      {"GET", "/mailbox", "cross-site", 301},  // the router's redirect to the linkable page
      {"GET", "/login?next=%2Fcalendar", "cross-site", 200},
      {"GET", "/static/css/app.css", "cross-site", 200},
      {"GET", "/no/such/page", "cross-site", 200},  // the catch-all page
  };
  for (const auto& c : cases) {
    std::vector<std::pair<std::string, std::string>> headers;
    if (*c.site) headers.emplace_back("Sec-Fetch-Site", c.site);
    auto res = run(h, Call{c.method, c.target, headers, ""});
    SCOPED_TRACE(std::string(c.method) + " " + c.target + " " + c.site);
    EXPECT_EQ(res.status(), c.status);
    if (c.status == 403) { EXPECT_EQ(res.body(), "{\"error\":\"cross-origin request rejected\"}\n"); }
  }
  EXPECT_EQ(writes, 0);
  // From the suite's own pages, by hand and from tools the writes run.
  for (const char* site : {"same-origin", "none", ""}) {
    std::vector<std::pair<std::string, std::string>> headers;
    if (*site) headers.emplace_back("Sec-Fetch-Site", site);
    EXPECT_EQ(run(h, Call{"GET", "/calendar/delete?id=1", headers, ""}).status(), 200) << site;
    EXPECT_EQ(run(h, Call{"GET", "/api/contacts/delete?id=4", headers, ""}).status(), 200) << site;
  }
  // Three kinds of site times two writing routes gives 6, as the refused rows above left the count
  // at 0.
  EXPECT_EQ(writes, 6);
  // The desktop shells send the marker and are not links of another site.
  EXPECT_EQ(run(h, Call{"GET", "/api/counts", {{"Sec-Fetch-Site", "cross-site"}, {"X-ZQ-App", "suite"}}}).status(),
            200);
  // Without a check nothing is linkable.
  EXPECT_EQ(run(OriginCheck(router.handler(), nullptr), Call{"GET", "/login", {{"Sec-Fetch-Site", "cross-site"}}})
                .status(),
            403);
}

// Plain HTTP under a name: the browser sends no Sec-Fetch-Site, and a link
// or image on another site still carries the session cookie. A read of a
// route that is not linkable must then show it comes from this origin.
TEST(OriginCheckTest, ReadsWithoutFetchMetadataNeedSameOriginEvidence) {
  http::Router router;
  int reached = 0;
  auto count = [&reached](http::Request&, http::Response& res) {
    ++reached;
    res.write("ok");
  };
  ASSERT_TRUE(router.handle("/api/api-keys/revoke", count));
  ASSERT_TRUE(router.handle("/settings", count, {.linkable = true}));
  auto h = OriginCheck(router.handler(), linkableRoutes(router), "mailquill.localhost");
  const std::pair<std::string, std::string> cookie{"Cookie", "authToken=t"};
  const std::string self = "http://mq.test:8080";
  // Either header will do as evidence: a matching Referer makes up for a foreign Origin. Only the
  // host of the Referer counts, so mq.test:8080 in the path of another site's address proves
  // nothing, and neither does a longer name that starts with it. Without the cookie no evidence is
  // asked for.
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> headers;
    bool pass;
  } cases[] = {
      {"no session", {}, true},
      {"session, nothing else", {cookie}, false},
      {"session, Origin same", {cookie, {"Origin", self}}, true},
      {"session, Origin https same host", {cookie, {"Origin", "https://mq.test:8080"}}, true},
      {"session, Origin other", {cookie, {"Origin", "http://evil.example"}}, false},
      {"session, Origin null", {cookie, {"Origin", "null"}}, false},
      {"session, Referer same", {cookie, {"Referer", self + "/settings?tab=keys"}}, true},
      {"session, Referer other", {cookie, {"Referer", "http://evil.example/mq.test:8080/"}}, false},
      {"session, Referer on a longer name", {cookie, {"Referer", "http://mq.test:8080.evil.example/"}}, false},
      {"session, Origin other, Referer same", {cookie, {"Origin", "http://evil.example"}, {"Referer", self + "/"}},
       true},
      {"session, desktop marker", {cookie, {"X-ZQ-App", "1"}}, true},
      {"session, fetch metadata same-origin", {cookie, {"Sec-Fetch-Site", "same-origin"}}, true},
      {"session, fetch metadata none", {cookie, {"Sec-Fetch-Site", "none"}}, true},
  };
  for (const char* method : {"GET", "HEAD"}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(method) + ": " + c.name);
      auto headers = c.headers;
      headers.emplace_back("Host", "mq.test:8080");
      // The counter keeps growing over the whole test and the /settings request adds to it as
      // well, so each row compares against its own starting value.
      const int before = reached;
      auto api = run(h, Call{method, "/api/api-keys/revoke?id=2", headers, ""});
      EXPECT_EQ(api.status(), c.pass ? 200 : 403);
      EXPECT_EQ(reached - before, c.pass ? 1 : 0);
      if (!c.pass) {
        EXPECT_EQ(api.body(), "{\"error\":\"cross-origin request rejected\"}\n");
      }
      // A page may be opened by a link whatever it carries.
      EXPECT_EQ(run(h, Call{method, "/settings", headers, ""}).status(), 200);
    }
  }
}

// Origins compare by their parts: scheme http or https, host and a numeric
// port, nothing else.
TEST(OriginCheckTest, OriginsCompareExactly) {
  struct Case {
    const char* origin;
    bool match;  // against Host 127.0.0.1:8080
  } cases[] = {
      {"http://127.0.0.1:8080", true},
      {"https://127.0.0.1:8080", true},
      {"HTTP://127.0.0.1:8080", true},
      {"http://127.0.0.1:8080/", true},
      {"http://127.0.0.1:8080.evil.example", false},
      {"http://127.0.0.1:8080x", false},
      {"http://127.0.0.1:80800", false},
      {"ftp://127.0.0.1:8080", false},
      {"http://user@127.0.0.1:8080", false},
      {"http://127.0.0.1:8080/path", false},
      {"http://127.0.0.1:8080?x", false},
      {"//127.0.0.1:8080", false},
      {"http://127.0.0.1", false},
  };
  for (const auto& c : cases) EXPECT_EQ(originMatchesHost(c.origin, "127.0.0.1:8080"), c.match) << c.origin;
  auto h = OriginCheck(ok_handler(), nullptr, "mailquill.localhost");
  for (const auto& c : cases) {
    auto res = run(h, Call{"POST", "/api/x", {{"Host", "127.0.0.1:8080"}, {"Origin", c.origin}}, ""});
    EXPECT_EQ(res.status(), c.match ? 200 : 403) << c.origin;
  }
  // A Referer may go on with a path and query.
  EXPECT_EQ(webOriginHost("http://127.0.0.1:8080/a/b?c#d", true), "127.0.0.1:8080");
  // The text after the colon, 8080.evil.example, is not a number, so no host is returned, not even
  // a shortened one.
  EXPECT_EQ(webOriginHost("http://127.0.0.1:8080.evil.example/a", true), std::nullopt);
}

TEST(HostCheckTest, OnlyTheServersOwnNamesAreAnswered) {
  // Allowed names come from three places: the webview's page host, a bare host name and an origin
  // URL, of which the host part counts. The loopback names are accepted in addition.
  AllowedHosts allowed = allowedHostsFor("mailquill.localhost", "mail.example.org", "https://webmail.example.org");
  // The port is held through a pointer, so it can be set after the object is made. With 5174
  // stored, loopback names pass with that port or with none; localhost:5175 and [::1]:80 are
  // refused.
  allowed.port->store(5174);
  auto h = HostCheck(ok_handler(), allowed);
  // Names are compared whole and without regard to case: LocalHost passes, while
  // localhost.evil.example and 127.0.0.1.nip.io, which merely begin with an accepted name, do not.
  struct Case {
    const char* host;
    bool pass;
  } cases[] = {
      {"localhost:5174", true},
      {"LocalHost:5174", true},
      {"127.0.0.1:5174", true},
      {"[::1]:5174", true},
      {"localhost:5175", false},
      {"localhost", true},
      {"127.0.0.1", true},
      {"[::1]:80", false},
      {"mailquill.localhost", true},
      {"mail.example.org", true},
      {"webmail.example.org", true},
      {"WEBMAIL.example.org:443", true},
      // A page of another site whose name now resolves to 127.0.0.1.
      {"rebind.evil.example:5174", false},
      {"evil.example", false},
      {"localhost.evil.example:5174", false},
      {"127.0.0.1.nip.io:5174", false},
      {"", false},
  };
  for (const auto& c : cases) {
    std::vector<std::pair<std::string, std::string>> headers{{"Host", c.host}};
    auto res = run(h, Call{"POST", "/api/desktop/mail-config", headers, ""});
    if (c.pass) {
      EXPECT_EQ(res.status(), 200) << c.host;
    } else {
      EXPECT_EQ(res.status(), 421) << c.host;
      EXPECT_EQ(res.body(), "{\"error\":\"Misdirected request\"}\n") << c.host;
    }
  }
  // Before the port is known, loopback names pass with any port.
  allowed.port->store(0);
  EXPECT_EQ(run(HostCheck(ok_handler(), allowed), Call{"GET", "/", {{"Host", "localhost:9"}}}).status(), 200);
  // Two Host fields: which one counts is up to the reader.
  auto twice = run(HostCheck(ok_handler(), allowed), Call{"GET", "/", {{"Host", "localhost:9"}, {"Host", "localhost:9"}}});
  // Both fields hold the same acceptable value, so it is the repetition that is refused, with 400
  // and not 421.
  EXPECT_EQ(twice.status(), 400);
}

// A missing port equals 80 or 443 on the other side, but two written ports must be the same. The
// relation is therefore not transitive: example.com matches both example.com:80 and
// example.com:443, and those two do not match each other. Do not use it to group hosts.
TEST(OriginCheckTest, HostComparison) {
  struct Case {
    const char* a;
    const char* b;
    bool equal;
  } cases[] = {
      {"example.com", "example.com:80", true},
      {"example.com", "example.com:443", true},
      {"example.com:443", "example.com", true},
      {"example.com:8080", "example.com", false},
      {"Example.COM", "example.com", true},
      {"example.com:80", "example.com:443", false},
      {"[::1]:8080", "[::1]:8080", true},
      {"[::1]", "[::1]:80", true},
      {"[::1]", "[::2]", false},
  };
  for (const auto& c : cases) EXPECT_EQ(equalHost(c.a, c.b), c.equal) << c.a << " vs " << c.b;

  // The brackets stay with the host, and the colons inside them are not taken for the port
  // separator. Without a port the second part is empty.
  EXPECT_EQ(splitHostPort("[::1]:8080"), (std::pair<std::string, std::string>{"[::1]", "8080"}));
  EXPECT_EQ(splitHostPort("[::1]"), (std::pair<std::string, std::string>{"[::1]", ""}));
  EXPECT_EQ(splitHostPort("host"), (std::pair<std::string, std::string>{"host", ""}));

  // The port defaulting ignores the scheme.
  EXPECT_TRUE(originMatchesHost("https://example.com", "example.com:80"));
  // Text with no scheme or host does not match, so an empty Origin cannot pass as the server's
  // own.
  EXPECT_FALSE(originMatchesHost("", "example.com"));
  EXPECT_FALSE(originMatchesHost("/relative", "example.com"));
}

// The chain is nested as securityHeaders, then noCacheHTML, then the handler, so the handler has
// the last word on a header that an outer layer sets as well.
TEST(HandlerChainTest, SecurityHeadersAndNoCacheDefault) {
  // Each of two paths overrides one header; other paths, including the default one of Call{}, show
  // what the chain sets by itself.
  auto inner = [](http::Request& req, http::Response& res) {
    if (req.path() == "/cached") res.set_header("Cache-Control", "public, max-age=60");
    if (req.path() == "/frame") res.set_header("X-Frame-Options", "SAMEORIGIN");
    res.write("x");
  };
  for (bool hsts : {false, true}) {
    auto h = securityHeaders(noCacheHTML(inner), hsts);
    auto res = run(h, Call{});
    EXPECT_EQ(res.header("Content-Security-Policy"), kContentSecurityPolicy);
    EXPECT_EQ(res.header("X-Frame-Options"), "DENY");
    EXPECT_EQ(res.header("Referrer-Policy"), "strict-origin-when-cross-origin");
    EXPECT_EQ(res.header("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(res.headers().has("Strict-Transport-Security"), hsts);
    if (hsts) {
      EXPECT_EQ(res.header("Strict-Transport-Security"), "max-age=31536000; includeSubDomains");
    }
    EXPECT_EQ(res.header("Cache-Control"), "no-cache, no-store, must-revalidate");

    // Handlers further in replace what the chain set.
    auto cached = run(h, Call{"GET", "/cached"});
    EXPECT_EQ(cached.header("Cache-Control"), "public, max-age=60");
    // One value means the handler's setting replaced the default; appending would leave two that
    // contradict each other.
    EXPECT_EQ(cached.headers().values("Cache-Control").size(), 1u);
    EXPECT_EQ(run(h, Call{"GET", "/frame"}).header("X-Frame-Options"), "SAMEORIGIN");
  }
}

}  // namespace
}  // namespace mq::server
