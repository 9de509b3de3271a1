// The static route behind the real HTTP server over loopback: what the
// client receives for full, HEAD, not-modified and ranged answers.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "assets/assets.h"
#include "http/client.h"
#include "http/server.h"
#include "support/services.h"

namespace {

// Each test gets a server of its own, so no connection or state carries over.
class StaticOverLoopback : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = std::make_unique<mq::http::Server>(
        mq::assets::cacheStatic(mq::assets::StaticHandler("/static/", mq::assets::All()), "00000000000000aa"));
    // The port is known only once the server has started, so it is kept for the requests.
    auto port = server_->start();
    ASSERT_TRUE(port.has_value()) << port.error().message();
    port_ = *port;
  }
  // Runs also after a fatal failure in a test or in SetUp; the server object is created before the
  // first assertion there, so it exists by then.
  void TearDown() override { server_->stop(); }

  std::unique_ptr<mq::http::Server> server_;
  uint16_t port_ = 0;
};

}  // namespace

TEST_F(StaticOverLoopback, FullHeadNotModifiedAndRangeOnTheWire) {
  // Copied into a string because the result of the read is a temporary that ends with this
  // statement.
  const std::string css(mq::assets::All()->read("css/app.css")->data());
  const std::string tag = "\"zq-00000000000000aa\"";

  auto full = mq::test::fetch(port_, "GET", "/static/css/app.css");
  ASSERT_TRUE(full.has_value());
  EXPECT_EQ(full->status, 200);
  EXPECT_EQ(full->body, css);
  EXPECT_EQ(full->header("Content-Length"), std::to_string(css.size()));
  EXPECT_EQ(full->header("ETag"), tag);

  mq::test::Conn head_conn(port_);
  ASSERT_TRUE(head_conn.send("HEAD /static/css/app.css HTTP/1.1\r\nHost: localhost\r\n\r\n"));
  auto head = head_conn.read(true);
  ASSERT_TRUE(head.has_value());
  EXPECT_EQ(head->status, 200);
  // HEAD announces the length that GET would send, not 0, although no body follows.
  EXPECT_EQ(head->header("Content-Length"), std::to_string(css.size()));
  EXPECT_TRUE(head->body.empty());

  auto cached = mq::test::fetch(port_, "GET", "/static/css/app.css", {{"If-None-Match", "W/" + tag}});
  ASSERT_TRUE(cached.has_value());
  EXPECT_EQ(cached->status, 304);
  EXPECT_FALSE(cached->has("Content-Length"));
  EXPECT_EQ(cached->header("Cache-Control"), "public, max-age=86400");
  EXPECT_EQ(cached->header("ETag"), tag);
  EXPECT_TRUE(cached->body.empty());

  auto part = mq::test::fetch(port_, "GET", "/static/css/app.css", {{"Range", "bytes=0-9"}});
  ASSERT_TRUE(part.has_value());
  EXPECT_EQ(part->status, 206);
  // Both ends of "0-9" are included, which makes ten bytes.
  EXPECT_EQ(part->body, css.substr(0, 10));
  EXPECT_EQ(part->header("Content-Range"), "bytes 0-9/" + std::to_string(css.size()));
}

namespace {

// The caller owns the running server and stops it. The port comes back through the reference, and
// a failed start throws from value().
std::unique_ptr<mq::http::Server> serve(std::shared_ptr<const mq::assets::Tree> tree, uint16_t& port) {
  auto server = std::make_unique<mq::http::Server>(
      mq::assets::cacheStatic(mq::assets::StaticHandler("/static/", std::move(tree)), "00000000000000aa"));
  port = server->start().value();
  return server;
}

// The boundary of a multipart/byteranges answer is random: name it "B".
std::string same_boundary(const mq::test::RawResponse& r, std::string text) {
  const std::string prefix = "multipart/byteranges; boundary=";
  std::string ct = r.header("Content-Type");
  if (!ct.starts_with(prefix)) return text;
  std::string b = ct.substr(prefix.size());
  // The search goes on one character further, just behind the "B" put in.
  for (size_t at = text.find(b); at != std::string::npos; at = text.find(b, at + 1)) text.replace(at, b.size(), "B");
  return text;
}

}  // namespace

// The on-disk folder is sent from the file, not from a copy: on the wire its
// answers are those of the compiled tree for the same bytes.
TEST(StaticFolderOverLoopback, AnswersAsTheCompiledTreeDoes) {
  mq::test::TempDir dir;
  auto compiled = mq::assets::All();
  auto entries = compiled->list("css");
  ASSERT_TRUE(entries.has_value());
  std::filesystem::create_directories(dir / "static/css");
  for (const auto& e : *entries) {
    // Only the files directly in "css" are copied, so the requests below stay within that folder.
    if (e.is_dir) continue;
    auto file = compiled->read("css/" + e.name);
    ASSERT_TRUE(file.has_value());
    // The stream is a temporary and closes at the end of the statement, so the file is complete
    // before a server opens it.
    std::ofstream(dir / ("static/css/" + e.name), std::ios::binary)
        .write(file->data().data(), static_cast<std::streamsize>(file->data().size()));
  }
  uint16_t compiled_port = 0, disk_port = 0;
  auto compiled_server = serve(compiled, compiled_port);
  auto disk_server = serve(mq::assets::DirTree(dir / "static").value(), disk_port);
  const size_t size = compiled->read("css/app.css")->data().size();
  // Keeps the fixed offsets below inside the file. It also leaves the 17 bytes of the long list
  // well below the size, so that only the number of ranges can cause the whole file to be sent.
  ASSERT_GT(size, 100u);
  std::string many;
  // Gives "0-0,3-3" and so on up to "48-48": 17 ranges, one above the limit, with two bytes
  // between neighbours so that none merge.
  for (int i = 0; i < 17; ++i) many += (i ? "," : "") + std::to_string(i * 3) + "-" + std::to_string(i * 3);
  struct Case {
    std::string method, target;
    std::vector<std::pair<std::string, std::string>> headers;
  } cases[] = {
      {"GET", "/static/css/app.css", {}},
      {"HEAD", "/static/css/app.css", {}},
      {"GET", "/static/css/app.css", {{"Range", "bytes=0-9"}}},
      {"GET", "/static/css/app.css", {{"Range", "bytes=-5"}}},
      {"HEAD", "/static/css/app.css", {{"Range", "bytes=0-1,5-6"}}},
      {"GET", "/static/css/app.css", {{"Range", "bytes=0-1,5-6,20-"}}},
      {"GET", "/static/css/app.css", {{"Range", "bytes=1-3,2-5"}}},
      {"GET", "/static/css/app.css", {{"Range", "bytes=" + many}}},
      {"GET", "/static/css/app.css", {{"Range", "bytes=0-,0-"}}},
      {"GET", "/static/css/app.css", {{"Range", "bytes=" + std::to_string(size) + "-"}}},
      {"GET", "/static/css/app.css", {{"Range", "bytes=x-1"}}},
      {"GET", "/static/css/app.css", {{"Range", "bytes=0-0"}, {"If-Range", "\"zq-old\""}}},
      {"GET", "/static/css/app.css", {{"If-None-Match", "\"zq-00000000000000aa\""}}},
      {"GET", "/static/css/app.css", {{"If-Match", "\"zq-old\""}}},
      {"GET", "/static/css/", {}},
      {"GET", "/static/css", {}},
      {"GET", "/static/css/app.css/", {}},
      {"GET", "/static/css/index.html", {}},
      {"GET", "/static/css/missing.css", {}},
      {"GET", "/static/css/../secret", {}},
  };
  for (const auto& c : cases) {
    std::string trace = c.method + " " + c.target;
    for (const auto& [k, v] : c.headers) trace += " " + k + ": " + v;
    // Without this a failure would not tell which request of the table it belongs to.
    SCOPED_TRACE(trace);
    auto want = mq::test::fetch(compiled_port, c.method, c.target, c.headers);
    auto got = mq::test::fetch(disk_port, c.method, c.target, c.headers);
    ASSERT_TRUE(want && got);
    EXPECT_EQ(got->status, want->status);
    // Last-Modified is left out, since only files on disk have a time. Comparing the lengths of
    // multipart answers works only because the random boundaries are equally long.
    for (const char* h : {"Content-Length", "Content-Range", "Accept-Ranges", "Location", "ETag", "Cache-Control"}) {
      EXPECT_EQ(got->header(h), want->header(h)) << h;
    }
    EXPECT_EQ(same_boundary(*got, got->header("Content-Type")), same_boundary(*want, want->header("Content-Type")));
    // The boundaries differ between the two servers, so both bodies are normalized, each with the
    // boundary from its own header.
    EXPECT_EQ(same_boundary(*got, got->body), same_boundary(*want, want->body));
  }
  compiled_server->stop();
  disk_server->stop();
}
