// The "/static/" route: file server, prefix, caching layer and the
// asset-version endpoint, called in process.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>

#include "assets/assets.h"
#include "support/services.h"

namespace fs = std::filesystem;
using mq::http::Request;
using mq::http::Response;

namespace {

// Sixteen lower-case hex digits, the form an asset version has. It is fixed here, so the expected
// tags do not depend on what the served tree holds.
const std::string kVersion = "0123456789abcdef";
// The tag cacheStatic is expected to derive from the version. The double quotes belong to the tag:
// the same characters without them do not match in If-None-Match.
const std::string kTag = "\"zq-" + kVersion + "\"";

// Replaces the whole file, making its folders first. The stream closes on return, so the bytes are
// on disk before the next request reads them.
void put(const fs::path& p, std::string_view data) {
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
}

// Runs the handler directly on this thread, with no socket between. The target goes in raw, so
// percent escapes, dot segments and the query reach the handler just as the test wrote them.
Response call(const mq::http::Handler& h, std::string_view target,
              std::vector<std::pair<std::string, std::string>> headers = {}, std::string method = "GET") {
  Request req;
  req.set_method(std::move(method));
  req.set_target(target);
  for (const auto& [k, v] : headers) req.set_header(k, v);
  Response res;
  h(req, res);
  return res;
}

// The route as the server mounts it, over the compiled tree.
mq::http::Handler compiled_route() {
  // The caching layer wraps the file server, so one call passes through both. The version is
  // handed in rather than computed from the tree.
  return mq::assets::cacheStatic(mq::assets::StaticHandler("/static/", mq::assets::All()), kVersion);
}

// A small folder on disk, served as the override folder would be.
class DiskRoute : public ::testing::Test {
 protected:
  void SetUp() override {
    // Ten bytes, each digit equal to its own offset: a range body of "234" shows at once that
    // offsets 2 to 4 were sent.
    put(dir_ / "static/digits.txt", "0123456789");
    put(dir_ / "static/js/app.js", "console.log(1);\n");
    // The space and the angle brackets need different escaping in a link and in the text of a
    // page, which the listing test relies on.
    put(dir_ / "static/odd/a b<c>.txt", "x");
    // Lies one level above the served folder, where a path with a working ".." or a link leading
    // out would find it.
    put(dir_ / "secret.txt", "top secret");
    auto tree = mq::assets::DirTree(dir_ / "static");
    // Must come before the tree is dereferenced below; a fatal failure in SetUp also keeps the
    // test body from running without a route.
    ASSERT_TRUE(tree.has_value());
    route_ = mq::assets::cacheStatic(mq::assets::StaticHandler("/static/", *tree), kVersion);
  }
  // Declared before the route, so it is destroyed after it: the folder outlives the handler that
  // reads from it.
  mq::test::TempDir dir_;
  mq::http::Handler route_;
};

}  // namespace

TEST(StaticRoute, ServesCompiledFilesWithTypeTagAndCaching) {
  struct Case {
    const char* path;
    const char* type;
  } cases[] = {
      {"css/app.css", "text/css; charset=utf-8"},
      {"favicon.svg", "image/svg+xml"},
      {"sounds/ping.wav", "audio/wav"},
      {"js/htmx.min.js", "text/javascript; charset=utf-8"},
      {"vendor/zudirazav/zudirazav.wasm", "application/wasm"},
      {"vendor/zudirazav/favicon.ico", "image/x-icon"},
      {"vendor/zudirazav/harness.html", "text/html; charset=utf-8"},
  };
  auto route = compiled_route();
  for (const auto& c : cases) {
    // The first part has to be a std::string, as two plain character pointers cannot be joined
    // with a plus.
    Response res = call(route, std::string("/static/") + c.path);
    EXPECT_EQ(res.status(), 200) << c.path;
    EXPECT_EQ(res.header("Content-Type"), c.type) << c.path;
    EXPECT_EQ(res.header("ETag"), kTag) << c.path;
    EXPECT_EQ(res.header("Cache-Control"), "public, max-age=86400") << c.path;
    EXPECT_EQ(res.header("Accept-Ranges"), "bytes") << c.path;
    // The tree is read by the path without "/static/", since the handler removes the prefix before
    // the lookup. Comparing with the tree's own bytes keeps the test valid when an asset is
    // edited.
    EXPECT_EQ(res.body_bytes(), mq::assets::All()->read(c.path)->data()) << c.path;
  }
}

TEST(StaticRoute, MatchingIfNoneMatchAnswers304AndKeepsCachingHeaders) {
  auto route = compiled_route();
  // The comparison is weak: a "W/" in front of the tag is ignored, and one matching member of a
  // list is enough. The elements are all built as std::string because a braced list in a loop
  // needs a single type.
  for (const std::string& inm : {kTag, "W/" + kTag, std::string("*"), std::string(" * "),
                                 "\"other\", " + kTag, "\"a\",W/" + kTag + " ,\"b\""}) {
    Response res = call(route, "/static/css/app.css", {{"If-None-Match", inm}});
    EXPECT_EQ(res.status(), 304) << inm;
    EXPECT_TRUE(res.body_bytes().empty()) << inm;
    // Asks for presence, as a length of 0 would be wrong too: a 304 has no body, and a length
    // there would describe the full file.
    EXPECT_FALSE(res.headers().has("Content-Length")) << inm;
    EXPECT_EQ(res.header("Cache-Control"), "public, max-age=86400") << inm;
    EXPECT_EQ(res.header("ETag"), kTag) << inm;
  }
  // Another tag, the current one without its quotes, and a weak form of another. None of them
  // names the current tag, so the file is sent in full.
  for (const std::string& inm : {std::string("\"zq-other\""), std::string("zq-") + kVersion, std::string("W/\"x\"")}) {
    Response res = call(route, "/static/css/app.css", {{"If-None-Match", inm}});
    EXPECT_EQ(res.status(), 200) << inm;
    EXPECT_FALSE(res.body_bytes().empty()) << inm;
  }
}

TEST(EtagMatch, ListsWeakFormsAndStar) {
  // Each header is matched against kTag without going through a route.
  struct Case {
    std::string header;
    bool match;
  } cases[] = {
      {kTag, true},
      {"W/" + kTag, true},
      {"*", true},
      {"\t*  ", true},
      {"\"x\" ,  " + kTag + " , \"y\"", true},
      {",," + kTag, true},
      {"**", false},
      {"\"x\", *", false},  // a star only matches alone
      {"w/" + kTag, false},
      {kTag.substr(0, kTag.size() - 1), false},
      {"", false},
  };
  // Empty list members are skipped, so ",," before the tag still matches. The weak mark is
  // case-sensitive, so "w/" is no match, and neither is a tag that lacks its closing quote.
  for (const auto& c : cases) EXPECT_EQ(mq::assets::etagMatch(c.header, kTag), c.match) << c.header;
}

TEST_F(DiskRoute, ByteRanges) {
  struct Case {
    const char* range;
    int status;
    const char* body;
    const char* content_range;
  } cases[] = {
      {"bytes=2-4", 206, "234", "bytes 2-4/10"},
      {"bytes=7-", 206, "789", "bytes 7-9/10"},
      {"bytes=-3", 206, "789", "bytes 7-9/10"},
      {"bytes=-30", 206, "0123456789", "bytes 0-9/10"},
      {"bytes=5-100", 206, "56789", "bytes 5-9/10"},
      {"bytes=0-9,0-9", 200, "0123456789", ""},  // more bytes than the file: sent whole
      {"bytes=10-", 416, nullptr, "bytes */10"},
      {"bytes=-0", 416, nullptr, "bytes */10"},
      {"bytes=20-30, 40-", 416, nullptr, "bytes */10"},
      {"bytes=4-2", 416, nullptr, ""},
      {"bytes=x-1", 416, nullptr, ""},
      {"items=0-1", 416, nullptr, ""},
      {"bytes=20-30, 1-1", 206, "1", "bytes 1-1/10"},  // the unsatisfiable one is dropped
      // Overlapping or touching ranges are merged into one.
      {"bytes=1-3, 2-5", 206, "12345", "bytes 1-5/10"},
      {"bytes=4-5, 1-3", 206, "12345", "bytes 1-5/10"},
      {"bytes=0-0,0-0,0-0", 206, "0", "bytes 0-0/10"},
      // More than 16 ranges: the whole file, however small the ranges.
      {"bytes=0-0,2-2,4-4,6-6,8-8,0-0,2-2,4-4,6-6,8-8,0-0,2-2,4-4,6-6,8-8,0-0,2-2", 200, "0123456789", ""},
  };
  // Both ends of a range are included and are clamped to the file. With 10 bytes, "-3" starts at
  // 10 - 3 = 7 and gives 7-9, "-30" starts at 0, and "5-100" ends at 9. The sum of the ranges is
  // taken before merging: "0-9,0-9" asks for 20 bytes and gets the whole file, while three times
  // "0-0" asks for 3 and is merged to one byte.
  for (const auto& c : cases) {
    Response res = call(route_, "/static/digits.txt", {{"Range", c.range}});
    EXPECT_EQ(res.status(), c.status) << c.range;
    // A null pointer must not reach the comparison, which would treat it as a C string.
    if (c.body) {
      EXPECT_EQ(res.body_bytes(), c.body) << c.range;
    }
    EXPECT_EQ(res.header("Content-Range"), c.content_range) << c.range;
  }
}

TEST_F(DiskRoute, SeveralRangesMakeAMultipartBody) {
  // The gap between offsets 1 and 5 matters: ranges that touch or overlap would be merged and
  // answered as a single part.
  Response res = call(route_, "/static/digits.txt", {{"Range", "bytes=0-1, 5-6"}});
  ASSERT_EQ(res.status(), 206);
  std::string ct = res.header("Content-Type");
  const std::string kPrefix = "multipart/byteranges; boundary=";
  // Has to stop the test on a mismatch, because the substr below throws when the header is shorter
  // than the prefix.
  ASSERT_EQ(ct.substr(0, kPrefix.size()), kPrefix);
  std::string b = ct.substr(kPrefix.size());
  ASSERT_FALSE(b.empty());
  // Each part repeats the file's own type, as the outer Content-Type is taken by the multipart
  // form. The line break before a delimiter belongs to the delimiter, not to the bytes, and the
  // last delimiter ends in two more dashes.
  std::string want = "--" + b + "\r\nContent-Range: bytes 0-1/10\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n01" +
                     "\r\n--" + b + "\r\nContent-Range: bytes 5-6/10\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n56" +
                     "\r\n--" + b + "--\r\n";
  EXPECT_EQ(res.body_bytes(), want);
}

// A file of the folder is sent from the file opened for the request, not
// from a copy: a later edit (written beside it and renamed over it, as
// editors do) does not change the bytes of an answer already given.
TEST_F(DiskRoute, FilesAreSentFromTheFileOpenedForTheRequest) {
  Response res = call(route_, "/static/digits.txt", {{"Range", "bytes=2-4"}});
  // The answer holds a file with a range in it, and neither a text of its own nor borrowed memory.
  // The bytes are therefore read only when body_bytes is called, after the rename below.
  ASSERT_TRUE(res.file_body().has_value());
  EXPECT_TRUE(res.body().empty());
  EXPECT_FALSE(res.borrowed_body().has_value());
  put(dir_ / "static/digits.new", "abcdefghijklmnop");
  // The rename gives the name to another file, while the one already open keeps its contents. Had
  // the answer opened the path again, offsets 2 to 4 would now read "cde".
  fs::rename(dir_ / "static/digits.new", dir_ / "static/digits.txt");
  EXPECT_EQ(res.body_bytes(), "234");
  EXPECT_EQ(call(route_, "/static/digits.txt").body_bytes(), "abcdefghijklmnop");
}

// Without a known extension the type comes from the file's first bytes.
TEST_F(DiskRoute, TypeOfAFileWithoutExtension) {
  put(dir_ / "static/page", "<!DOCTYPE html><p>hello</p>");
  // The length is 10: three control bytes, a space and six letters. The control bytes are what
  // keeps this from being taken for text.
  put(dir_ / "static/blob", std::string("\x01\x02\x03 binary", 10));
  put(dir_ / "static/notes", "plain words");
  EXPECT_EQ(call(route_, "/static/page").header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(call(route_, "/static/blob").header("Content-Type"), "application/octet-stream");
  EXPECT_EQ(call(route_, "/static/notes").header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(call(route_, "/static/notes").body_bytes(), "plain words");
}

TEST_F(DiskRoute, ConditionalRequestsOnTheFileServer) {
  // If-Range with the current tag keeps the range, with another tag sends all.
  Response kept = call(route_, "/static/digits.txt", {{"Range", "bytes=0-0"}, {"If-Range", kTag}});
  EXPECT_EQ(kept.status(), 206);
  // A stale If-Range makes the server ignore the range instead of failing, so a client never joins
  // pieces of two versions.
  Response whole = call(route_, "/static/digits.txt", {{"Range", "bytes=0-0"}, {"If-Range", "\"zq-old\""}});
  EXPECT_EQ(whole.status(), 200);
  EXPECT_EQ(whole.body_bytes(), "0123456789");

  // If-Match with another tag fails; with the tag it passes.
  EXPECT_EQ(call(route_, "/static/digits.txt", {{"If-Match", "\"zq-old\""}}).status(), 412);
  EXPECT_EQ(call(route_, "/static/digits.txt", {{"If-Match", kTag}}).status(), 200);

  // Files on disk carry their time; an If-Modified-Since at or after it is 304.
  Response first = call(route_, "/static/digits.txt");
  std::string lm = first.header("Last-Modified");
  ASSERT_FALSE(lm.empty());
  // An HTTP date has whole seconds, while a file's time may be finer. The date just sent must
  // count as not older than the file, so fractions of a second cannot take part in the comparison.
  Response again = call(route_, "/static/digits.txt", {{"If-Modified-Since", lm}});
  EXPECT_EQ(again.status(), 304);
  EXPECT_FALSE(again.headers().has("Content-Type"));
  // The file was written during this test, so it is newer than this date: If-Modified-Since sends
  // it, and If-Unmodified-Since on the next line refuses.
  EXPECT_EQ(call(route_, "/static/digits.txt", {{"If-Modified-Since", "Sat, 01 Jan 2000 00:00:00 GMT"}}).status(), 200);
  EXPECT_EQ(call(route_, "/static/digits.txt", {{"If-Unmodified-Since", "Sat, 01 Jan 2000 00:00:00 GMT"}}).status(), 412);
}

TEST(StaticRoute, FolderPathsListTheirEntries) {
  auto route = compiled_route();
  Response res = call(route, "/static/sounds/");
  ASSERT_EQ(res.status(), 200);
  EXPECT_EQ(res.header("Content-Type"), "text/html; charset=utf-8");
  // The two links are searched as one string, which also fixes their order and that no entry
  // stands between them.
  EXPECT_NE(res.body_bytes().find("<a href=\"chime.wav\">chime.wav</a>\n<a href=\"ding.wav\">ding.wav</a>"), std::string::npos)
      << res.body_bytes();

  Response top = call(route, "/static/");
  ASSERT_EQ(top.status(), 200);
  EXPECT_NE(top.body_bytes().find("<a href=\"css/\">css/</a>"), std::string::npos) << top.body_bytes();
  EXPECT_NE(top.body_bytes().find("<a href=\"favicon.svg\">favicon.svg</a>"), std::string::npos);

  // Without its final slash a folder is redirected, query kept.
  Response redirect = call(route, "/static/sounds?x=1");
  EXPECT_EQ(redirect.status(), 301);
  // The target is relative. Resolved against "/static/sounds" it leads to "/static/sounds/", so
  // the handler need not write its own prefix.
  EXPECT_EQ(redirect.header("Location"), "sounds/?x=1");

  // A folder with a start page serves it.
  Response bundle = call(route, "/static/vendor/zudirazav/");
  EXPECT_EQ(bundle.status(), 200);
  EXPECT_EQ(bundle.body_bytes(), mq::assets::All()->read("vendor/zudirazav/index.html")->data());
}

TEST_F(DiskRoute, ListingEscapesNames) {
  Response res = call(route_, "/static/odd/");
  ASSERT_EQ(res.status(), 200);
  // The link is percent-encoded, with %20, %3C and %3E, while the visible text is HTML-escaped and
  // keeps its space.
  EXPECT_NE(res.body_bytes().find("<a href=\"a%20b%3Cc%3E.txt\">a b&lt;c&gt;.txt</a>"), std::string::npos) << res.body_bytes();
}

TEST(StaticRoute, MissingFilesAndPathsOutsideThePrefixAre404) {
  auto route = compiled_route();
  Response missing = call(route, "/static/css/none.css");
  EXPECT_EQ(missing.status(), 404);
  EXPECT_EQ(missing.body_bytes(), "404 page not found\n");

  // A tree that counts every use: paths outside the prefix never reach it.
  struct Counting : mq::assets::Tree {
    // Mutable, because the methods of a tree are const and still have to count.
    mutable std::atomic<int> uses{0};
    // Like the other two methods it fails with NotFound, so a request that did reach the tree
    // could also end as a 404. The counter, not the status, tells the cases apart.
    mq::Result<mq::assets::EntryInfo> stat(std::string_view) const override {
      ++uses;
      return mq::fail("x", mq::ErrorKind::NotFound);
    }
    mq::Result<std::vector<mq::assets::EntryInfo>> list(std::string_view) const override {
      ++uses;
      return mq::fail("x", mq::ErrorKind::NotFound);
    }
    mq::Result<mq::assets::FileData> read(std::string_view) const override {
      ++uses;
      return mq::fail("x", mq::ErrorKind::NotFound);
    }
  };
  auto counting = std::make_shared<Counting>();
  auto handler = mq::assets::StaticHandler("/static/", counting);
  // "/static" lacks the final slash of the prefix. "%73" is an escaped "s", so the third target
  // would fit once decoded: the prefix is compared with the target as sent.
  for (const char* target : {"/other/css/app.css", "/static", "/%73tatic/css/app.css", "/"}) {
    Response res = call(handler, target);
    EXPECT_EQ(res.status(), 404) << target;
    EXPECT_EQ(res.body_bytes(), "404 page not found\n") << target;
  }
  EXPECT_EQ(counting->uses.load(), 0);
}

TEST_F(DiskRoute, DotDotAndLinksOutAreRefused) {
  fs::create_symlink(dir_ / "secret.txt", dir_ / "static/link.txt");
  // The ".." is tried plain, escaped in both letter cases, and joined by escaped slashes, which
  // become separators only after decoding.
  for (const char* target : {"/static/../secret.txt", "/static/%2e%2e/secret.txt", "/static/js/..%2f..%2fsecret.txt",
                             "/static/js/%2E%2E/%2E%2E/secret.txt"}) {
    Response res = call(route_, target);
    EXPECT_EQ(res.status(), 400) << target;
    EXPECT_EQ(res.body_bytes().find("top secret"), std::string::npos) << target;
  }
  Response link = call(route_, "/static/link.txt");
  // A link leading out looks the same as a missing file, whereas ".." in the path is a bad
  // request.
  EXPECT_EQ(link.status(), 404);
  EXPECT_EQ(link.body_bytes().find("top secret"), std::string::npos);
  EXPECT_EQ(call(route_, "/static/js//./app.js").body_bytes(), "console.log(1);\n") << "harmless segments are cleaned";
}

TEST(StaticRoute, TheOverrideFolderIsUsedWhenPresent) {
  mq::test::TempDir dir;
  put(dir / "web/static/css/app.css", "/* edited */");
  fs::path old = fs::current_path();
  // The override folder is found relative to the working folder, which belongs to the whole
  // process, so it is switched only around the building of the handler.
  fs::current_path(dir.path());
  auto handler = mq::assets::StaticHandler("/static/");
  fs::current_path(old);  // chosen once, when the handler was built
  Response res = call(handler, "/static/css/app.css");
  EXPECT_EQ(res.status(), 200);
  EXPECT_EQ(res.body_bytes(), "/* edited */");
  EXPECT_FALSE(res.header("Last-Modified").empty());
  EXPECT_EQ(call(handler, "/static/favicon.svg").status(), 404) << "no merging with the compiled tree";

  // Built after the old working folder is back, so the override in the temporary folder no longer
  // applies to it.
  Response compiled = call(mq::assets::StaticHandler("/static/"), "/static/favicon.svg");
  EXPECT_EQ(compiled.status(), 200) << "no folder: the compiled tree";
}

TEST(AssetVersionEndpoint, AnswersTheStartVersionUncached) {
  auto h = mq::assets::AssetVersionHandler(kVersion);
  Response res = call(h, "/api/asset-version");
  EXPECT_EQ(res.status(), 200);
  EXPECT_EQ(res.header("Content-Type"), "application/json");
  // A stored answer would hide a new version, so this one may not be kept at all, unlike the
  // files, which may be reused for 86400 seconds.
  EXPECT_EQ(res.header("Cache-Control"), "no-store");
  EXPECT_EQ(res.body_bytes(), "{\"version\":\"" + kVersion + "\"}");
}
