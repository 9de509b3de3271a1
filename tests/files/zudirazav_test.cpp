// The spreadsheet component's bundle and smoke-test page through the whole
// application over real HTTP (the server frame's headers included).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "assets/assets.h"
#include "auth/auth.h"
#include "files/zudirazav.h"
#include "http/client.h"
#include "server/live_app.h"

namespace mq::files {
namespace zudirazav_test {

// Reads the expected bytes straight from the bundle. The marker for an absent file makes a
// comparison fail visibly instead of matching an empty body.
std::string bundleFile(const std::string& path) {
  auto d = assets::VendoredZudirazav()->read(path);
  return d ? std::string(d->data()) : "<missing>";
}

// The prefix is removed and the rest cleaned segment by segment, where ".." at the top has nothing
// left to remove. So "/../../etc/passwd" ends as "etc/passwd" inside the bundle, and in
// "a/./b/../../index.html" the two ".." cancel b and a. A bare prefix or a trailing slash selects
// index.html.
TEST(ZudirazavBundlePath, StaysInsideTheBundle) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"/zudirazav/", "index.html"},
      {"/zudirazav", "index.html"},
      {"/zudirazav/sub/", "sub/index.html"},
      {"/zudirazav/zudirazav.js", "zudirazav.js"},
      {"/zudirazav/../../etc/passwd", "etc/passwd"},
      {"/zudirazav/a/./b/../../index.html", "index.html"},
      {"/zudirazav//x//y.js", "x/y.js"},
      {"/zudirazav/..", ""},  // no file name: answered 404
  };
  for (const auto& c : cases) EXPECT_EQ(zudirazavBundlePath(c.in), c.out) << c.in;
}

class ZudirazavHTTP : public server::testing::LiveApp {
 protected:
  void SetUp() override {
    LiveApp::SetUp();
    // A failed ASSERT in the base SetUp only returns from that function, so it must be checked
    // here before a session is issued on a half-built application.
    if (HasFatalFailure()) return;
    ASSERT_TRUE(add_user(user));
    auto t = auth::IssueSession(user, false, cfg);
    ASSERT_TRUE(t);
    token = *t;
  }
  mq::test::RawResponse get(const std::string& target, Headers headers = {}) {
    return as(token, "GET", target, {}, std::move(headers));
  }
  // The "+" and "@" are here because both need escaping when the address goes into a query string,
  // which the test page check relies on.
  std::string user = "sheet.user+x@x.test";
  std::string token;
};

TEST_P(ZudirazavHTTP, BundleFilesWithTheirTypesCachingAndPolicy) {
  // The time is 7 * 24 * 3600 = 604800 seconds, one week. Only index.html must be revalidated,
  // under either of its addresses; harness.html is cached like the scripts although it is also
  // HTML.
  const std::string immutable = "public, max-age=604800, immutable";
  const std::string revalidate = "no-cache, must-revalidate";
  struct Case {
    std::string target;
    int status;
    std::string type, cache, file;  // file: the bundle file expected as the body
  } cases[] = {
      {"/zudirazav/", 200, "text/html; charset=utf-8", revalidate, "index.html"},
      {"/zudirazav/index.html", 200, "text/html; charset=utf-8", revalidate, "index.html"},
      {"/zudirazav/zudirazav.js", 200, "text/javascript; charset=utf-8", immutable, "zudirazav.js"},
      {"/zudirazav/zudirazav.wasm", 200, "application/wasm", immutable, "zudirazav.wasm"},
      {"/zudirazav/favicon.ico", 200, "image/x-icon", immutable, "favicon.ico"},
      {"/zudirazav/harness.html", 200, "text/html; charset=utf-8", immutable, "harness.html"},
      {"/zudirazav/README.md", 404, "", "", ""},
      {"/zudirazav/sub/", 404, "", "", ""},
      {"/zudirazav/INDEX.HTML", 404, "", "", ""},
      {"/zudirazav/zudirazav", 404, "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto r = get(c.target);
    EXPECT_EQ(r.status, c.status);
    if (c.status != 200) {
      // Paths are case-sensitive and no extension is guessed, so INDEX.HTML and the bare
      // "zudirazav" end here as well.
      EXPECT_EQ(r.body, "404 page not found\n");
      continue;
    }
    EXPECT_EQ(r.body, bundleFile(c.file));
    EXPECT_EQ(r.header("Content-Type"), c.type);
    EXPECT_EQ(r.header("Cache-Control"), c.cache);
    EXPECT_EQ(r.header("Content-Length"), std::to_string(bundleFile(c.file).size()));
    EXPECT_EQ(r.header("ETag"), bundleETag());
    EXPECT_EQ(r.header("Content-Security-Policy"), kZudirazavCSP);
    // Browsers enforce every policy header they receive, so a second one from the server frame
    // would tighten this one. X-Frame-Options must be absent too, since the test page shows the
    // bundle in a frame.
    EXPECT_EQ(r.count("Content-Security-Policy"), 1);
    EXPECT_FALSE(r.has("X-Frame-Options"));
  }
  const std::string& tag = bundleETag();
  // Sixteen characters plus the two quotes that HTTP requires around an entity tag make 18.
  ASSERT_EQ(tag.size(), 18u);
  EXPECT_EQ(tag, "\"" + tag.substr(1, 16) + "\"");
}

TEST_P(ZudirazavHTTP, DotSegmentsNeverLeaveTheBundle) {
  // Over HTTP the route table cleans them first and redirects.
  for (const char* target : {"/zudirazav/%2e%2e/%2e%2e/js/shell.js", "/zudirazav/../index.html",
                             "/zudirazav/x/../favicon.ico"}) {
    auto r = get(target);
    EXPECT_EQ(r.status, 301) << target;
  }
  // The handler itself, reached with them, stays inside the bundle.
  struct Case {
    std::string path;
    int status;
    std::string file;
  } cases[] = {
      {"/zudirazav/../../js/shell.js", 404, ""},
      {"/zudirazav/../../../etc/passwd", 404, ""},
      {"/zudirazav/../index.html", 200, "index.html"},
      {"/zudirazav/a/../../zudirazav.js", 200, "zudirazav.js"},
      {"/zudirazav/x/..", 404, ""},
  };
  for (const auto& c : cases) {
    // A request built by hand skips the route table's cleaning, so the dot segments reach the
    // handler. For "a/../../zudirazav.js" the first ".." removes a and the second has no effect,
    // so the file is found. "../../js/shell.js" becomes "js/shell.js", which the bundle does not
    // have.
    http::Request req;
    req.set_method("GET");
    req.set_path(c.path);
    http::Response res;
    ZudirazavHandler{}.Assets(req, res);
    EXPECT_EQ(res.status(), c.status) << c.path;
    if (c.status == 200) {
      EXPECT_EQ(res.body_bytes(), bundleFile(c.file)) << c.path;
      // Lent (the compiled bytes) or sent from the open file, never copied.
      EXPECT_TRUE(res.body().empty());
      EXPECT_TRUE(res.borrowed_body().has_value() || (res.file_body() && res.file_body()->reader)) << c.path;
    }
  }
}

TEST_P(ZudirazavHTTP, ConditionalAndRangeRequestsStillGetTheWholeFile) {
  const std::string wasm = bundleFile("zudirazav.wasm");
  // The responses carry an ETag, but a matching If-None-Match does not lead to 304, nor a Range to
  // 206. Each request must get status 200 and all the bytes.
  for (Headers h : {Headers{{"If-None-Match", bundleETag()}}, Headers{{"If-None-Match", "*"}},
                    Headers{{"Range", "bytes=0-1"}}}) {
    auto r = get("/zudirazav/zudirazav.wasm", h);
    EXPECT_EQ(r.status, 200) << h[0].first;
    EXPECT_EQ(r.body, wasm);
    EXPECT_FALSE(r.has("Content-Range"));
  }
}

TEST_P(ZudirazavHTTP, BundleFolderOfTheWorkingFolderWins) {
  (void)bundleETag();  // the asset version of the program's tree, taken once
  mq::test::TempDir work;
  // The bundle is looked up relative to the working folder, so this tree has to repeat the path
  // below it exactly.
  auto bundle = work.path() / "web" / "static" / "vendor" / "zudirazav";
  std::filesystem::create_directories(bundle);
  std::string big(300000, 'w');
  std::ofstream(bundle / "index.html") << "<!doctype html><p>on disk</p>";
  std::ofstream(bundle / "zudirazav.wasm", std::ios::binary) << big;
  auto before = std::filesystem::current_path();
  // The working folder belongs to the whole process, so the switch also reaches the running
  // server. All three requests must finish before it is restored, and the results are checked
  // after that.
  std::filesystem::current_path(work.path());
  auto index = get("/zudirazav/");
  auto wasm = get("/zudirazav/zudirazav.wasm");
  auto gone = get("/zudirazav/favicon.ico");  // not merged with the compiled copy
  std::filesystem::current_path(before);
  EXPECT_EQ(index.body, "<!doctype html><p>on disk</p>");
  EXPECT_EQ(index.header("Cache-Control"), "no-cache, must-revalidate");
  EXPECT_EQ(wasm.body, big);
  EXPECT_EQ(wasm.header("Content-Length"), std::to_string(big.size()));
  // The tag still belongs to the program's own tree, because it was taken before the switch and
  // does not follow the content on disk.
  EXPECT_EQ(wasm.header("ETag"), bundleETag());
  EXPECT_EQ(gone.status, 404);
}

TEST_P(ZudirazavHTTP, TestPageFramesTheStartPageWithTheAccountAsAuthor) {
  auto r = get("/zudirazav-test");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(r.header("Cache-Control"), "no-store");
  EXPECT_NE(r.body.find("<title>ZudiRazav embed smoke test</title>"), std::string::npos);
  // A raw "+" in a query would be read as a space, so it must arrive as %2B, and "@" as %40. The
  // "&" is written as &amp; because the address stands in an HTML attribute.
  EXPECT_NE(r.body.find(R"(src="/zudirazav/index.html?host=parent&amp;author=sheet.user%2Bx%40x.test")"),
            std::string::npos)
      << r.body;
  EXPECT_NE(r.body.find(R"(<script src="/static/js/zudirazav-test.js"></script>)"), std::string::npos);

  // Without an effective account (in process: the route itself requires a
  // session) the address has no author.
  http::Request req;
  req.set_method("GET");
  req.set_target("/zudirazav-test");
  http::Response res;
  ZudirazavHandler{}.TestPage(req, res);
  // The closing quote right after "parent" shows that no further parameter follows.
  EXPECT_NE(res.body().find(R"(src="/zudirazav/index.html?host=parent")"), std::string::npos) << res.body();
  EXPECT_EQ(res.body().find("author="), std::string::npos);
}

MQ_DB_ENGINES(ZudirazavHTTP);

}  // namespace zudirazav_test
}  // namespace mq::files
