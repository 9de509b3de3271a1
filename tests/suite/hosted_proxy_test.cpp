// The hosted-instance proxy: against a scripted loopback target for the
// exact bytes of routing, mirrors, captures and redirects, and against the
// real application for a whole sign-in and sign-out.
#include "suite/hosted_proxy.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>

#include <fstream>
#include <mutex>

#include "core/files.h"
#include "core/json.h"
#include "suite/core.h"
#include "server/live_app.h"
#include "suite/desktop_scripts.h"
#include "suite/env.h"
#include "suite/local_core_process.h"
#include "suite/proxy_fixture.h"
#include "support/services.h"

namespace mq::suite::hosted {
namespace {

using testing::RawUpstream;
using testing::Recorded;
using testing::RecordingWriter;
using testing::page_request;

// Gives the permission bits alone: a regular file's 0100600 becomes 0600. A file that cannot be
// examined gives 0, which fails a comparison with 0600.
unsigned hosted_file_mode(const std::filesystem::path& p) {
  struct stat st{};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 0777;
}

std::string gzip_bytes(std::string_view in) {
  z_stream zs{};
  // 15 is the largest window; adding 16 makes zlib write a gzip header and trailer instead of its
  // own wrapper.
  EXPECT_EQ(deflateInit2(&zs, Z_BEST_SPEED, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY), Z_OK);
  // The whole output must fit in one deflate call, so small or incompressible input needs room
  // beyond its own length for header, trailer and block overhead.
  std::string out(in.size() + 128, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
  // Cuts the unused tail, which would otherwise follow the gzip stream as zero bytes.
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

// What a document navigation of the window sends.
std::vector<webview::Header> doc_nav() {
  return {{"Accept", "text/html,application/xhtml+xml"}, {"Sec-Fetch-Mode", "navigate"}, {"Sec-Fetch-Dest", "document"}};
}

TEST(HostedProxyPure, LooksLikeDocNav) {
  struct Case {
    const char* name;
    std::string method;
    std::vector<webview::Header> headers;
    bool want;
  };
  // Several rows hold conflicting signs. HX-Request beats a document destination, JSON in Accept
  // beats HTML whatever its case, a cors mode beats an HTML Accept, and a POST never counts even
  // with the full navigation headers. An iframe load does count.
  const std::vector<Case> cases = {
      {"document", "GET", {{"Sec-Fetch-Dest", "document"}}, true},
      {"iframe", "GET", {{"Sec-Fetch-Dest", "iframe"}}, true},
      {"accept html only", "GET", {{"Accept", "text/html"}}, true},
      {"post", "POST", doc_nav(), false},
      {"htmx", "GET", {{"Sec-Fetch-Dest", "document"}, {"HX-Request", "true"}}, false},
      {"json wanted", "GET", {{"Accept", "text/html, Application/JSON"}}, false},
      {"cors fetch", "GET", {{"Accept", "text/html"}, {"Sec-Fetch-Mode", "cors"}}, false},
      {"nothing said", "GET", {}, false},
      {"image", "GET", {{"Sec-Fetch-Dest", "image"}, {"Accept", "image/*"}}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(looksLikeDocNav(page_request(c.method, "/x", "", c.headers)), c.want) << c.name;
  }
}

TEST(HostedProxyPure, RedirectPageQuotesTheTarget) {
  const std::string page = jsRedirectPage("/a\"b</script><script>alert(1)");
  EXPECT_NE(page.find("<title>Redirecting…</title>"), std::string::npos);
  EXPECT_NE(page.find("window.location.replace(\"/a%22b\\u003c/script>\\u003cscript>alert(1)\")"), std::string::npos)
      << page;
  // Only the page's own script element closes.
  EXPECT_EQ(page.find("</script>"), page.rfind("</script>"));
}

TEST(HostedProxyPure, TargetsAndTheirSessions) {
  // An address without a scheme is taken as https.
  auto t = ParseTarget("mail.example.org");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->text(), "https://mail.example.org");
  auto based = ParseTarget("https://Example.org:8443/mq/");
  ASSERT_TRUE(based);
  EXPECT_EQ(based->path, "/mq/");
  struct Case {
    std::string session_url;
    std::string target;
    bool same;
  };
  const std::vector<Case> cases = {
      {"https://mail.example.org", "mail.example.org", true},
      {"https://mail.example.org:443/", "https://MAIL.example.org", true},
      {"http://mail.example.org", "https://mail.example.org", false},
      {"https://mail.example.org:8443", "https://mail.example.org", false},
      {"https://other.example.org", "https://mail.example.org", false},
      {"https://mail.example.org/a", "https://mail.example.org/b", false},
      {"http://127.0.0.1:4100", "http://127.0.0.1:5200", true},
      {"http://127.0.0.1:4100", "https://127.0.0.1:4100", false},
      {"http://127.0.0.1.example.org:4100", "http://127.0.0.1:4100", false},
      {"http://127.0.0.1:4100", "http://127.0.0.1.example.org:4100", false},
      {"", "https://mail.example.org", false},
  };
  for (const auto& c : cases) {
    auto target = ParseTarget(c.target);
    ASSERT_TRUE(target) << c.target;
    EXPECT_EQ(SameTarget(c.session_url, *target), c.same) << c.session_url << " vs " << c.target;
  }
  // An empty route means the app has no start page of its own, so "/" is left to the target.
  EXPECT_EQ(StartRoute("calendar"), "/calendar");
  EXPECT_EQ(StartRoute("mail"), "");
  EXPECT_EQ(StartRoute("files"), "");
}

// ---- Against a scripted target ----

class HostedProxy : public ::testing::Test {
 protected:
  using Answer = std::function<bool(const Recorded&, int fd)>;

  void SetUp() override {
    env.set("ZQ_SUITE_DIR", (dir.path() / "suite").string());
    // The answer is copied under the lock and called after its release. Holding the non-recursive
    // mutex during the call would deadlock the answers that lock `mu` themselves to read shared
    // test state.
    upstream = std::make_unique<RawUpstream>([this](const Recorded& r, int fd) {
      Answer a;
      {
        std::lock_guard lock(mu);
        a = answer;
      }
      if (a) return a(r, fd);
      // Without a scripted answer the target echoes the request target, so requests a test does
      // not care about still succeed.
      return RawUpstream::answer(fd, "200 OK", {{"Content-Type", "text/plain"}}, "upstream " + r.target);
    });
  }

  std::filesystem::path session_file() const { return dir.path() / "suite" / "session.json"; }

  // A failed assertion leaves only this helper, not the calling test; the failure is still
  // recorded.
  void store_session(const std::string& token, const std::string& url) {
    ASSERT_TRUE(Save(suite::Session{.token = token, .email = "u@example.org", .instance_url = url}));
  }

  void on_request(Answer a) {
    std::lock_guard lock(mu);
    answer = std::move(a);
  }

  // The path is appended to the target's address, giving a target below a base path. Failure is
  // recorded here and returned as null.
  std::shared_ptr<Handler> handler(const std::string& app, const std::string& core_token = "",
                                   const std::string& path = "") {
    auto h = NewHandlerWithCoreToken(upstream->url() + path, app, core_token);
    EXPECT_TRUE(h);
    return h ? *h : nullptr;
  }

  RecordingWriter serve(Handler& h, const webview::PageRequest& req) {
    RecordingWriter out;
    h.ServeHTTP(out, req);
    return out;
  }

  // Folds two cases into one: a failed load and a load that found no session both give an empty
  // optional.
  std::optional<suite::Session> stored() {
    auto s = LoadSession();
    return s ? *s : std::nullopt;
  }

  mq::test::TempDir dir;
  test::ScopedEnv env;
  std::mutex mu;
  Answer answer;
  // Declared last so that it is destroyed first: its callback uses `mu` and `answer`, which must
  // outlive it.
  std::unique_ptr<RawUpstream> upstream;
};

TEST_F(HostedProxy, ServesItsOwnScriptsWhateverTheTargetServes) {
  auto h = handler("mail");
  // The bridge script is asked for with and without its version, as the query must not affect
  // which script is served.
  for (const auto& [path, query, script] :
       std::vector<std::tuple<std::string, std::string, std::string_view>>{
           {"/static/js/desktop-bridge.js", "v=14", DesktopBridgeScript()},
           {"/static/js/desktop-bridge.js", "", DesktopBridgeScript()},
           {"/static/js/desktop-update.js", "v=1", DesktopUpdateScript()}}) {
    auto out = serve(*h, page_request("GET", path, query));
    EXPECT_EQ(out.status, 200) << path;
    EXPECT_EQ(out.body, script) << path;
    EXPECT_TRUE(out.header("Content-Type").starts_with("application/javascript"));
    EXPECT_EQ(out.header("Cache-Control"), "no-cache, no-store, must-revalidate");
  }
  // No request reached the target, so the scripts came from the proxy itself.
  EXPECT_EQ(upstream->count(), 0u);
}

TEST_F(HostedProxy, BodyMirrorRebuildsOnlyEmptyBodies) {
  auto h = handler("mail");
  // The mirror is percent-decoded, not form-decoded: "+%20" becomes a plus and a space, where form
  // decoding would give two spaces. The rebuilt body is sent as JSON although the page said
  // text/plain.
  auto out = serve(*h, page_request("POST", "/api/x", "", {{"X-ZQ-Body-Mirror", "+%20"}, {"Content-Type", "text/plain"}}));
  EXPECT_EQ(out.status, 200);
  // A body that did arrive wins over its mirror, so "{}" is ignored here.
  out = serve(*h, page_request("POST", "/api/y", "", {{"X-ZQ-Body-Mirror", "%7B%7D"}}, "{\"sent\":1}"));
  // "%zz" is no valid escape; the request is still forwarded, with its body left empty.
  out = serve(*h, page_request("POST", "/api/z", "", {{"X-ZQ-Body-Mirror", "%zz"}}));
  auto reqs = upstream->requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].body, "+ ");
  EXPECT_EQ(reqs[0].header("Content-Type"), "application/json");
  EXPECT_EQ(reqs[1].body, "{\"sent\":1}");
  EXPECT_EQ(reqs[2].body, "");
  // The mirror header is meant for the proxy alone and is dropped even when it was not used or
  // could not be decoded.
  for (const auto& r : reqs) {
    EXPECT_FALSE(r.has("X-ZQ-Body-Mirror")) << r.target;
    EXPECT_EQ(r.header("X-ZQ-App"), "suite");
  }
}

TEST_F(HostedProxy, RootByAppAndSession) {
  const std::string self = upstream->url();
  struct Case {
    const char* name;
    std::string app;
    bool session;
    std::vector<webview::Header> headers;
    int status;           // answer to the page
    std::string forward;  // upstream target; "" when nothing is forwarded
  };
  // A signed-in calendar is sent to its route without asking the target: a navigation gets a page
  // that redirects by script, another request a plain 303. Navigations while signed out are
  // forwarded as /login. An htmx request goes to "/" either way, as it is no navigation.
  const std::vector<Case> cases = {
      {"calendar doc nav", "calendar", true, doc_nav(), 200, ""},
      {"calendar json", "calendar", true, {{"Accept", "application/json"}}, 303, ""},
      {"calendar signed out", "calendar", false, doc_nav(), 200, "/login"},
      {"mail signed in", "mail", true, doc_nav(), 200, "/"},
      {"mail signed out", "mail", false, doc_nav(), 200, "/login"},
      {"htmx signed out", "mail", false, {{"HX-Request", "true"}}, 200, "/"},
      {"htmx signed in", "mail", true, {{"HX-Request", "true"}}, 200, "/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    (void)ClearSession();
    // Stored under the target's own address; under another one the proxy would treat the case as
    // signed out.
    if (c.session) store_session("tok1", self);
    // A new handler for each case, so that no token held in memory carries over from the row
    // before.
    auto h = handler(c.app);
    // The target's count runs on over all cases, so each is judged by the difference.
    const size_t before = upstream->count();
    auto out = serve(*h, page_request("GET", "/", "", c.headers));
    EXPECT_EQ(out.status, c.status);
    if (c.forward.empty()) {
      EXPECT_EQ(upstream->count(), before);
      if (c.status == 303) EXPECT_EQ(out.header("Location"), "/calendar");
      else EXPECT_NE(out.body.find("window.location.replace(\"/calendar\")"), std::string::npos) << out.body;
      continue;
    }
    ASSERT_EQ(upstream->count(), before + 1);
    auto r = upstream->requests().back();
    EXPECT_EQ(r.target, c.forward);
    // Compared with the flag in both directions: the token must be there when signed in and absent
    // when signed out.
    EXPECT_EQ(r.header("Cookie").find("authToken=tok1") != std::string::npos, c.session) << r.header("Cookie");
  }
}

TEST_F(HostedProxy, SessionCookieOnlyForItsOwnTarget) {
  // A page's own non-empty cookie stays, alone.
  store_session("tok1", upstream->url());
  auto h = handler("mail");
  // The first request brings its own token, which must not be replaced or doubled. The second
  // brings an empty one, which is filled from the session while a=1 stays.
  serve(*h, page_request("GET", "/api/x", "", {{"Cookie", "a=1; authToken=mine"}}));
  serve(*h, page_request("GET", "/api/x", "", {{"Cookie", "a=1; authToken="}}));
  auto reqs = upstream->requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].header("Cookie"), "a=1; authToken=mine");
  EXPECT_EQ(reqs[1].header("Cookie"), "a=1; authToken=tok1");

  // Another instance's session is never sent here.
  store_session("elsewhere", "https://other.example.org");
  // The calendar app makes the outcome visible: had the foreign session been accepted, "/" would
  // be answered by the proxy and never arrive as /login.
  auto other = handler("calendar");
  EXPECT_EQ(other->Token(), "");
  EXPECT_FALSE(other->Session());
  auto out = serve(*other, page_request("GET", "/", "", doc_nav()));
  auto r = upstream->requests().back();
  EXPECT_EQ(r.target, "/login");
  EXPECT_FALSE(r.has("Cookie"));

  // A sign-in of a sibling window is picked up at the next request.
  store_session("tok2", upstream->url());
  // This is the handler made before the session was stored, so the token must be looked up again
  // on use and not only when the handler is created.
  EXPECT_EQ(other->Token(), "tok2");
  EXPECT_EQ(other->Session()->email, "u@example.org");
}

TEST_F(HostedProxy, SignInStoresTheTokenWithTheCheckedAddress) {
  // The check names an address only if the cookie is exactly authToken=fresh. The stored address
  // therefore proves that the lookup was made with the token just issued, not with an older one or
  // none.
  on_request([](const Recorded& r, int fd) {
    if (r.target == "/api/auth/login")
      return RawUpstream::answer(fd, "200 OK",
                                 {{"Content-Type", "application/json"},
                                  {"Set-Cookie", "theme=dark; Path=/"},
                                  {"Set-Cookie", "authToken=fresh; Path=/; HttpOnly"}},
                                 "{\"success\":true}");
    if (r.target == "/api/auth/check") {
      const bool ok = r.header("Cookie") == "authToken=fresh";
      return RawUpstream::answer(fd, "200 OK", {{"Content-Type", "application/json"}},
                                 ok ? "{\"authenticated\":true,\"email\":\"ann@example.org\"}" : "{}");
    }
    return RawUpstream::answer(fd, "404 Not Found", {}, "");
  });
  auto h = handler("mail");
  auto out = serve(*h, page_request("POST", "/api/auth/login", "", {{"Content-Type", "application/json"}}, "{}"));
  EXPECT_EQ(out.status, 200);
  // Taking the token out of the answer must not take cookies from the page: both still arrive, the
  // unrelated theme included.
  EXPECT_EQ(out.count("Set-Cookie"), 2);
  auto s = stored();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->token, "fresh");
  EXPECT_EQ(s->email, "ann@example.org");
  EXPECT_EQ(s->instance_url, upstream->url());
  // The file holds a sign-in token, so only its owner may read or write it.
  EXPECT_EQ(hosted_file_mode(session_file()), 0600u);
  EXPECT_EQ(h->Token(), "fresh");
}

TEST_F(HostedProxy, RenewedTokensAreWrittenOnceAndDeletionsNever) {
  std::string set_cookie;
  on_request([&](const Recorded& r, int fd) {
    std::vector<std::pair<std::string, std::string>> hs = {{"Content-Type", "text/plain"}};
    // Answers run apart from the test body, which changes `set_cookie` between requests, so both
    // sides take `mu`. The fixture's callback has released it by now.
    std::lock_guard lock(mu);
    // Only /api/x sets the cookie. The address lookup that follows a renewal must not bring
    // another one.
    if (r.target == "/api/x") hs.push_back({"Set-Cookie", set_cookie});
    return RawUpstream::answer(fd, "200 OK", hs, "x");
  });
  auto set = [&](std::string v) {
    std::lock_guard lock(mu);
    set_cookie = std::move(v);
  };
  store_session("tok1", upstream->url());
  auto h = handler("mail");

  set("authToken=tok2; Path=/");
  serve(*h, page_request("GET", "/api/x"));
  ASSERT_TRUE(stored());
  EXPECT_EQ(stored()->token, "tok2");
  EXPECT_EQ(stored()->email, "u@example.org");  // a renewal keeps the record

  // The same token again writes nothing: a removed file stays removed.
  std::filesystem::remove(session_file());
  // The handler already knows tok2, so this answer is no change. Writing on every answer would
  // bring the file back.
  serve(*h, page_request("GET", "/api/x"));
  EXPECT_FALSE(std::filesystem::exists(session_file()));

  // A cookie is deleted by an empty value or by a Max-Age of zero or less. In the last two the
  // value tok3 is not empty, so looking at the value alone would store a dead token.
  for (const char* deleting : {"authToken=; Path=/", "authToken=tok3; Max-Age=0", "authToken=tok3; Max-Age=-1"}) {
    set(deleting);
    serve(*h, page_request("GET", "/api/x"));
    EXPECT_FALSE(std::filesystem::exists(session_file())) << deleting;
    // Neither the deletion nor the missing file clears the token in memory; tok2 stays in use.
    EXPECT_EQ(h->Token(), "tok2") << deleting;
  }
}

TEST_F(HostedProxy, LogoutDeletesTheFileBeforeTheTargetAnswers) {
  store_session("tok1", upstream->url());
  // Starts at -1 to tell a logout that never reached the target from one that found the file gone
  // (0) or still there (1). Atomic because the answer callback writes it and the test reads it.
  std::atomic<int> existed_at_logout{-1};
  on_request([&](const Recorded& r, int fd) {
    if (r.target == "/api/auth/logout") existed_at_logout = std::filesystem::exists(session_file()) ? 1 : 0;
    return RawUpstream::answer(fd, "200 OK", {{"Content-Type", "application/json"}}, "{}");
  });
  auto h = handler("mail");
  serve(*h, page_request("POST", "/api/auth/logout"));
  EXPECT_EQ(existed_at_logout.load(), 0);
  EXPECT_EQ(h->Token(), "");
  // A navigation shows what the handler now believes: /login is asked for only when signed out.
  serve(*h, page_request("GET", "/", "", doc_nav()));
  EXPECT_EQ(upstream->requests().back().target, "/login");
}

TEST_F(HostedProxy, CoreTokenGoesToTheCoreOnly) {
  on_request([](const Recorded& r, int fd) {
    // The login matches only with its base path in front. Any other request gets the signed-in
    // answer, which serves the address lookups too.
    if (r.target == "/base/api/auth/login")
      return RawUpstream::answer(fd, "200 OK", {{"Set-Cookie", "authToken=t"}}, "{}");
    return RawUpstream::answer(fd, "200 OK", {{"Content-Type", "application/json"}},
                               "{\"authenticated\":true,\"email\":\"c@example.org\"}");
  });
  // The base path ends in a slash and request paths begin with one; joined they must give
  // /base/api/x, not a double slash.
  auto h = handler("mail", "core-secret", "/base/");
  serve(*h, page_request("GET", "/api/x", "a=1"));
  serve(*h, page_request("POST", "/api/auth/login", "", {}, "{}"));
  // The login, then the address lookups of the renewal and of the sign-in.
  auto reqs = upstream->requests();
  // The plain request and the login make two. The login's new token then counts both as a renewal
  // and as a sign-in, each with a lookup of its own, which makes four.
  ASSERT_EQ(reqs.size(), 4u);
  EXPECT_EQ(reqs[0].target, "/base/api/x?a=1");
  EXPECT_EQ(reqs[0].header("Host"), "127.0.0.1:" + std::to_string(upstream->port()));
  EXPECT_EQ(reqs[3].target, "/base/api/auth/check");
  // The lookups are made by the proxy, not by the page, yet they need the core's token just the
  // same.
  for (const auto& r : reqs) EXPECT_EQ(r.header("X-Core-Token"), "core-secret") << r.target;
  EXPECT_EQ(h->Session()->email, "c@example.org");

  // Never to an https target, nor to another host.
  for (const char* addr :
       {"https://127.0.0.1:9", "https://mail.example.org", "http://10.0.0.1:8080", "http://127.0.0.1.example.org:80"}) {
    auto other = NewHandlerWithCoreToken(addr, "mail", "core-secret");
    ASSERT_TRUE(other);
    EXPECT_EQ((*other)->core_token(), "") << addr;
  }
}

TEST_F(HostedProxy, UnreachableTargetAnswers502) {
  // Opened only to obtain a loopback port and closed before use, so that nothing listens there
  // when the proxy connects.
  auto closed = std::make_unique<RawUpstream>([](const Recorded&, int) { return true; });
  const std::string url = closed->url();
  closed.reset();
  auto h = NewHandlerWithCoreToken(url, "mail", "");
  ASSERT_TRUE(h);
  RecordingWriter out;
  (*h)->ServeHTTP(out, page_request("GET", "/api/x"));
  EXPECT_EQ(out.status, 502);
  EXPECT_EQ(out.body, "");
}

TEST_F(HostedProxy, PagesAreAdaptedAndRedirectsOfNavigationsBecomePages) {
  // Has both places the proxy edits: the head, which gets the added scripts, and the flag, which
  // is switched to true.
  const std::string page = "<html><head><title>t</title></head><body><script>var ZQ_DESKTOP = false;</script></body></html>";
  const std::string self = upstream->url();
  on_request([&](const Recorded& r, int fd) {
    if (r.target == "/gz")
      return RawUpstream::answer(fd, "200 OK", {{"Content-Type", "text/html; charset=utf-8"}, {"Content-Encoding", "gzip"}},
                                 gzip_bytes(page));
    if (r.target == "/json")
      return RawUpstream::answer(fd, "200 OK", {{"Content-Type", "application/json"}}, "{\"x\":\"<head>\"}");
    // The redirect names the target's absolute address, which the page must not see: followed as
    // it stands, it would lead past the proxy.
    return RawUpstream::answer(fd, "302 Found", {{"Location", self + "/inbox"}, {"Content-Type", "text/plain"}}, "moved");
  });
  auto h = handler("calendar");

  auto out = serve(*h, page_request("GET", "/gz", "", doc_nav()));
  EXPECT_EQ(out.status, 200);
  // The page had to be unpacked to be edited and is passed on unpacked. A leftover encoding header
  // would make the reader try to unpack plain text, and the old length would no longer fit.
  EXPECT_EQ(out.header("Content-Encoding"), "");
  EXPECT_EQ(out.header("Content-Length"), std::to_string(out.body.size()));
  EXPECT_EQ(out.header("Cache-Control"), "no-cache, no-store, must-revalidate");
  // The start route comes directly after the opening head tag, so it is defined before the page's
  // own scripts run.
  EXPECT_TRUE(out.body.starts_with("<html><head><script>window.__zqSuiteStartRoute = \"/calendar\";</script>"))
      << out.body;
  EXPECT_NE(out.body.find("var ZQ_DESKTOP = true;"), std::string::npos);
  EXPECT_NE(out.body.find("desktop-bridge.js?v=14"), std::string::npos);

  // The body contains "<head>" as data; the content type decides, so it passes through unchanged.
  out = serve(*h, page_request("GET", "/json"));
  EXPECT_EQ(out.body, "{\"x\":\"<head>\"}");

  // For a navigation the 302 becomes a 200 page that moves on by script, with the address cut to
  // its path.
  out = serve(*h, page_request("GET", "/moved", "", doc_nav()));
  EXPECT_EQ(out.status, 200);
  EXPECT_EQ(out.header("Location"), "");
  EXPECT_NE(out.body.find("window.location.replace(\"/inbox\")"), std::string::npos) << out.body;
  EXPECT_EQ(out.header("Content-Length"), std::to_string(out.body.size()));

  // The same answer to a fetch stays a redirect with its body. Only Location is changed, from the
  // absolute address to /inbox.
  out = serve(*h, page_request("GET", "/moved", "", {{"Sec-Fetch-Mode", "cors"}, {"Accept", "*/*"}}));
  EXPECT_EQ(out.status, 302);
  EXPECT_EQ(out.header("Location"), "/inbox");
  EXPECT_EQ(out.body, "moved");
}

TEST_F(HostedProxy, TheShellTakesTheHandler) {
  store_session("tok1", upstream->url());
  auto p = NewShellProxy(upstream->url(), "notes", "");
  ASSERT_TRUE(p);
  EXPECT_EQ((*p)->Token(), "tok1");
  RecordingWriter out;
  (*p)->Serve(page_request("GET", "/", "", {{"Accept", "application/json"}}), out);
  EXPECT_EQ(out.status, 303);
  EXPECT_EQ(out.header("Location"), "/notes");
  // The bracket opens an IPv6 address that is never closed. Such an address fails at creation, not
  // at the first request.
  EXPECT_FALSE(NewShellProxy("http://[bad", "notes", ""));
}

// ---- Against the real application ----

// A loopback TLS front (the test CA's server certificate, for "localhost")
// that passes every connection's bytes to a plain loopback port: the real
// application as a hosted instance over HTTPS.
class TLSForwarder {
 public:
  // The address is bound with port 0, so the system picks a free one, which getsockname then reads
  // back. The socket already listens before the acceptor starts, so a client may connect as soon
  // as the constructor returns.
  TLSForwarder(const std::string& cert, const std::string& key, int to_port) : to_port_(to_port) {
    ctx_ = SSL_CTX_new(TLS_server_method());
    EXPECT_EQ(SSL_CTX_use_certificate_chain_file(ctx_, cert.c_str()), 1);
    EXPECT_EQ(SSL_CTX_use_PrivateKey_file(ctx_, key.c_str(), SSL_FILETYPE_PEM), 1);
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd_, 16), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    acceptor_ = std::thread([this] {
      for (;;) {
        int c = ::accept(fd_, nullptr, nullptr);
        // Taken when the destructor shuts the listening socket down, which is what ends this
        // thread.
        if (c < 0) return;
        // The check and the registration share one lock. A new connection is thus either listed
        // before the destructor shuts the listed ones down, or sees `stopping_` and is closed
        // here; none is left with a worker nobody wakes.
        std::lock_guard lock(mu_);
        if (stopping_) {
          ::close(c);
          return;
        }
        conns_.push_back(c);
        workers_.emplace_back([this, c] { pipe(c); });
      }
    });
  }
  ~TLSForwarder() {
    {
      // Shutting down, not closing, wakes the workers blocked on these sockets while keeping the
      // descriptor numbers reserved until the workers have ended.
      std::lock_guard lock(mu_);
      stopping_ = true;
      for (int c : conns_) ::shutdown(c, SHUT_RDWR);
    }
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    // The acceptor is joined first because it alone adds workers; after that the list is fixed and
    // can be walked without the lock. The descriptors are closed last, so that a number cannot be
    // reused under a running worker.
    acceptor_.join();
    for (auto& t : workers_) t.join();
    for (int c : conns_) ::close(c);
    SSL_CTX_free(ctx_);
  }
  int port() const { return port_; }

 private:
  // Carries one connection in both directions on its own thread and ends both as soon as either
  // side closes or fails.
  void pipe(int c) {
    SSL* ssl = SSL_new(ctx_);
    SSL_set_fd(ssl, c);
    int up = -1;
    // A client that rejects the certificate fails the handshake here; no upstream socket is opened
    // and `up` stays -1.
    if (SSL_accept(ssl) == 1) {
      up = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      a.sin_port = htons(static_cast<uint16_t>(to_port_));
      if (::connect(up, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
        char buf[16384];
        for (;;) {
          // OpenSSL may hold bytes it has already decrypted, which poll on the socket cannot see.
          // Waiting then could stall for ever, so poll is skipped until they are read.
          if (SSL_pending(ssl) == 0) {
            pollfd p[2] = {{c, POLLIN, 0}, {up, POLLIN, 0}};
            // Waits without a limit; the destructor's shutdown of the client socket is what ends
            // an idle wait.
            if (::poll(p, 2, -1) <= 0) break;
            // Any event counts, a hang-up too: recv then returns 0 or an error and the loop ends.
            // With both sides ready the upstream goes first, and the client's bytes are found by
            // the next poll.
            if (p[1].revents) {
              ssize_t n = ::recv(up, buf, sizeof buf, 0);
              if (n <= 0 || SSL_write(ssl, buf, static_cast<int>(n)) <= 0) break;
              continue;
            }
          }
          int n = SSL_read(ssl, buf, sizeof buf);
          if (n <= 0 || !RawUpstream::send_all(up, std::string_view(buf, static_cast<size_t>(n)))) break;
        }
      }
    }
    if (up >= 0) ::close(up);
    // Freeing the SSL object does not close a descriptor given through SSL_set_fd; the destructor
    // closes it.
    SSL_shutdown(ssl);
    SSL_free(ssl);
  }

  SSL_CTX* ctx_ = nullptr;
  int fd_ = -1;
  int port_ = 0;
  int to_port_;
  // Guards `stopping_` and `conns_` between the acceptor and the destructor.
  std::mutex mu_;
  bool stopping_ = false;
  std::vector<int> conns_;
  std::vector<std::thread> workers_;
  std::thread acceptor_;
};

class HostedProxyLive : public server::testing::LiveApp {
 protected:
  void SetUp() override {
    // The base set-up comes first; the suite directory is then pointed at this test's own folder,
    // before a handler is made.
    LiveApp::SetUp();
    env.set("ZQ_SUITE_DIR", (dir.path() / "suite").string());
  }
  mq::test::TempDir dir;
  test::ScopedEnv env;
};

TEST_P(HostedProxyLive, SignInAndOutKeepTheSuiteSession) {
  const std::string self = "http://127.0.0.1:" + std::to_string(port);
  auto made = NewHandlerWithCoreToken(self, "chat", "");
  ASSERT_TRUE(made);
  auto& h = **made;
  RecordingWriter login_page;
  // No session exists yet, so the app's login page is fetched, and it already carries the chat
  // start route for use after sign-in.
  h.ServeHTTP(login_page, page_request("GET", "/", "", doc_nav()));
  EXPECT_EQ(login_page.status, 200);
  EXPECT_NE(login_page.body.find("window.__zqSuiteStartRoute = \"/chat\""), std::string::npos);

  json::Value v = json::Value::object();
  v["email"] = imap->user1;
  v["password"] = imap->password1;
  RecordingWriter out;
  h.ServeHTTP(out, page_request("POST", "/api/auth/login", "", {{"Content-Type", "application/json"}}, json::dump(v)));
  ASSERT_EQ(out.status, 200) << out.body;
  auto s = LoadSession();
  // Two checks: that loading worked, and that a session was found.
  ASSERT_TRUE(s && *s);
  EXPECT_FALSE((*s)->token.empty());
  EXPECT_EQ((*s)->email, imap->user1);
  EXPECT_EQ((*s)->instance_url, self);

  RecordingWriter check;
  // The request brings no cookie, so "authenticated" shows that the proxy added the stored token
  // and that the real application accepts it.
  h.ServeHTTP(check, page_request("GET", "/api/auth/check"));
  auto c = json::parse_first(check.body);
  ASSERT_TRUE(c);
  EXPECT_TRUE(json::get_bool(*c, "authenticated").value_or(false)) << check.body;

  RecordingWriter logout;
  h.ServeHTTP(logout, page_request("POST", "/api/auth/logout"));
  // Either a success or a redirect will do; what matters is the session removed below.
  EXPECT_LT(logout.status, 400);
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "suite" / "session.json"));
  EXPECT_EQ(h.Token(), "");
}

TEST_P(HostedProxyLive, HostedInstanceOverVerifiedTLS) {
  auto cert = mq::test::required_env("MQ_TEST_SERVER_CERT");
  auto key = mq::test::required_env("MQ_TEST_SERVER_KEY");
  auto ca = mq::test::required_env("MQ_TEST_CA_FILE");
  ASSERT_TRUE(cert && key && ca);
  std::atomic<int> core_tokens{0};
  // Looks from the application's side, behind the TLS front, at what really arrives. The counter
  // is atomic because requests are handled outside the test body.
  add_route("/zz-seen", [&](http::Request& req, http::Response& res) {
    if (!req.header("X-Core-Token").empty()) ++core_tokens;
    res.set_status(204);
  });
  TLSForwarder front(*cert, *key, port);
  const std::string target = "https://localhost:" + std::to_string(front.port());

  // Without the test CA the instance is not trusted.
  {
    // The system's certificates do not include the test CA, so verification fails and the proxy
    // answers as for an unreachable target.
    env.set("SSL_CERT_FILE", "/etc/ssl/certs/ca-certificates.crt");
    auto h = NewHandlerWithCoreToken(target, "mail", "");
    ASSERT_TRUE(h);
    RecordingWriter out;
    (*h)->ServeHTTP(out, page_request("GET", "/api/auth/check"));
    EXPECT_EQ(out.status, 502);
  }
  // Changed before the next handler is made, so that this one is set up with the test CA.
  env.set("SSL_CERT_FILE", *ca);
  // A core token is supplied on purpose; for an https target it must be dropped.
  auto made = NewHandlerWithCoreToken(target, "calendar", "core-secret");
  ASSERT_TRUE(made);
  auto& h = **made;

  json::Value v = json::Value::object();
  v["email"] = imap->user1;
  v["password"] = imap->password1;
  RecordingWriter out;
  h.ServeHTTP(out, page_request("POST", "/api/auth/login", "", {{"Content-Type", "application/json"}}, json::dump(v)));
  ASSERT_EQ(out.status, 200) << out.body;
  auto s = LoadSession();
  ASSERT_TRUE(s && *s);
  EXPECT_EQ((*s)->email, imap->user1);
  EXPECT_EQ((*s)->instance_url, target);

  RecordingWriter start;
  h.ServeHTTP(start, page_request("GET", "/", "", doc_nav()));
  EXPECT_EQ(start.status, 200);
  EXPECT_NE(start.body.find("window.location.replace(\"/calendar\")"), std::string::npos) << start.body;
  RecordingWriter cal;
  h.ServeHTTP(cal, page_request("GET", "/calendar", "", doc_nav()));
  EXPECT_EQ(cal.status, 200);
  EXPECT_NE(cal.body.find("window.__zqSuiteStartRoute = \"/calendar\""), std::string::npos);
  EXPECT_EQ(cal.header("Content-Length"), std::to_string(cal.body.size()));

  RecordingWriter seen;
  // The 204 proves that the route ran, so the zero below means the header was absent, not that no
  // request arrived.
  h.ServeHTTP(seen, page_request("GET", "/zz-seen"));
  EXPECT_EQ(seen.status, 204);
  EXPECT_EQ(core_tokens.load(), 0);
}

INSTANTIATE_TEST_SUITE_P(Engines, HostedProxyLive, ::testing::Values(mq::test::Engine::SQLite), mq::test::EngineName);

#ifdef MQ_DESKTOP_BIN
// ---- Against a local core behind its token gate ----

// The real desktop program's core process with its token gate.
class HostedProxyCore : public ::testing::Test {
 protected:
  void SetUp() override {
    imap = mq::test::imap();
    ASSERT_TRUE(imap);
    // A fatal failure inside Start only leaves Start. This wrapper stops the set-up as well,
    // before `info` is copied from a core that did not come up.
    ASSERT_NO_FATAL_FAILURE(core.Start(MQ_DESKTOP_BIN, *imap));
    info = core.info;
  }

  std::optional<mq::test::ImapService> imap;
  testing::LocalCoreProcess core;
  Info info;
  // Refers to the core's own folder, where its session file is looked for; `core` must be declared
  // first.
  const mq::test::TempDir& dir = core.dir;
};

TEST_F(HostedProxyCore, SignInAndStartPageThroughTheGate) {
  const std::string target = "http://127.0.0.1:" + std::to_string(info.port);
  // Without the core's token nothing passes the gate.
  {
    auto bare = NewHandlerWithCoreToken(target, "calendar", "");
    ASSERT_TRUE(bare);
    RecordingWriter out;
    (*bare)->ServeHTTP(out, page_request("GET", "/login", "", doc_nav()));
    // Even the login page, open to anyone on a hosted instance, is refused without the token.
    EXPECT_GE(out.status, 400);
  }
  auto made = NewHandlerWithCoreToken(target, "calendar", info.token);
  ASSERT_TRUE(made);
  auto& h = **made;

  // The same kind of navigation with the core's token gets through, and the page is adapted as on
  // a hosted instance.
  RecordingWriter login;
  h.ServeHTTP(login, page_request("GET", "/", "", doc_nav()));
  ASSERT_EQ(login.status, 200);
  EXPECT_NE(login.body.find("window.__zqSuiteStartRoute = \"/calendar\""), std::string::npos);
  EXPECT_NE(login.body.find("desktop-bridge.js?v=14"), std::string::npos);

  json::Value v = json::Value::object();
  v["email"] = imap->user1;
  v["password"] = imap->password1;
  RecordingWriter out;
  h.ServeHTTP(out, page_request("POST", "/api/auth/login", "", {{"Content-Type", "application/json"}}, json::dump(v)));
  ASSERT_EQ(out.status, 200) << out.body;
  auto s = LoadSession();
  ASSERT_TRUE(s && *s);
  EXPECT_EQ((*s)->email, imap->user1);
  EXPECT_EQ((*s)->instance_url, target);
  // The session file is as private with a local core as with a hosted instance.
  EXPECT_EQ(hosted_file_mode(dir.path() / "suite" / "session.json"), 0600u);

  RecordingWriter start;
  h.ServeHTTP(start, page_request("GET", "/", "", doc_nav()));
  EXPECT_EQ(start.status, 200);
  EXPECT_NE(start.body.find("window.location.replace(\"/calendar\")"), std::string::npos) << start.body;
  RecordingWriter cal;
  h.ServeHTTP(cal, page_request("GET", "/calendar", "", doc_nav()));
  EXPECT_EQ(cal.status, 200);
  EXPECT_NE(cal.body.find("window.__zqSuiteStartRoute = \"/calendar\""), std::string::npos);

  // A core started anew (another port) keeps the session.
  auto again = NewHandlerWithCoreToken("http://127.0.0.1:1", "mail", "");
  ASSERT_TRUE(again);
  // Nothing is sent to port 1; only the stored session is looked up. It matches because the port
  // is ignored for plain http on 127.0.0.1.
  EXPECT_EQ((*again)->Token(), (*s)->token);
}
#endif

}  // namespace
}  // namespace mq::suite::hosted
