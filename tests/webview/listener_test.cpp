// The page listener on its own, over real loopback HTTP: who gets in, what
// the page handler sees, how answers stream, and the port kept across
// starts.
#include "webview/listener.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <fstream>

#include "../http/client.h"
#include "core/files.h"
#include "desktop_fixture.h"
#include "webview/pool.h"

namespace mq::webview {
namespace {

using testing::Scratch;
using testing::WaitUntil;

// Both sides use this one value: Listen passes it to the listener, and the tests spell it out in
// cookies and entry addresses, so a right or wrong key can be built by hand.
constexpr const char* kKey = "0123456789abcdef0123456789abcdef";

// Handlers run off the test's thread while the test reads what they recorded, so the vector is
// touched only under mu. Tests declare it before the listener, so it is destroyed after the
// listener whose handler refers to it.
struct Seen {
  std::mutex mu;
  std::vector<PageRequest> requests;
  // Stores a copy, so the record stays readable after the handler has returned.
  void Add(const PageRequest& r) {
    std::lock_guard lock(mu);
    requests.push_back(r);
  }
  // Returns a copy made under the lock. With nothing recorded it gives a default request, so the
  // expectations that follow fail on their values instead of calling back() on an empty vector.
  PageRequest Last() {
    std::lock_guard lock(mu);
    return requests.empty() ? PageRequest{} : requests.back();
  }
};

class ListenerFixture : public ::testing::Test {
 protected:
  // Starts a listener on the fixture's pool with the fixed key. A failed start is recorded as a
  // non-fatal failure and gives null, so a caller has to ASSERT the pointer before using it. With
  // no port_file argument the path is empty; only the port test passes one.
  std::unique_ptr<PageListener> Listen(PageHandler handler, std::filesystem::path port_file = {}) {
    ListenerOptions o;
    o.handler = std::move(handler);
    o.pool = &pool_;
    o.port_file = std::move(port_file);
    o.key = kKey;
    auto l = PageListener::Start(std::move(o));
    EXPECT_TRUE(l.has_value()) << (l ? "" : l.error().message());
    return l ? std::move(*l) : nullptr;
  }
  static std::string Cookie() { return std::string(kKeyCookie) + "=" + kKey; }

  // The listener gets a bare pointer to this pool. The tests hold their listeners as locals of the
  // test body, which are gone before the fixture and its pool are destroyed.
  WorkerPool pool_{8};
};

// In the table each 421 row carries the right key and each 403 row the right host, so the status
// tells which of the two checks refused the request.
TEST_F(ListenerFixture, OnlyRequestsWithTheKeyAndTheListenersHostGetIn) {
  Seen seen;
  auto l = Listen([&](const PageRequest& req, PageWriter& out) {
    seen.Add(req);
    out.Start(200, {{"Content-Type", "text/plain"}});
    out.Write("page");
  });
  ASSERT_TRUE(l);
  // The Host value has to match address and port exactly: the rows with the bare address, or with
  // another name and the right port, expect 421.
  const std::string self = "127.0.0.1:" + std::to_string(l->port());
  struct Case {
    const char* name;
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
  };
  // The third row puts an x before the cookie's name, so a search for the name anywhere in the
  // header would wrongly find the key. The eleventh puts the real cookie between two others, where
  // it must still be found.
  const Case cases[] = {
      {"no cookie", "/", {{"Host", self}}, 403},
      {"wrong key", "/", {{"Host", self}, {"Cookie", std::string(kKeyCookie) + "=nope"}}, 403},
      {"key of another name", "/", {{"Host", self}, {"Cookie", std::string("x") + kKeyCookie + "=" + kKey}}, 403},
      {"the handler's host name", "/", {{"Host", "mailquill.localhost"}, {"Cookie", Cookie()}}, 421},
      {"a rebound name", "/", {{"Host", "attacker.example:" + std::to_string(l->port())}, {"Cookie", Cookie()}}, 421},
      {"localhost", "/", {{"Host", "localhost:" + std::to_string(l->port())}, {"Cookie", Cookie()}}, 421},
      {"no port", "/", {{"Host", "127.0.0.1"}, {"Cookie", Cookie()}}, 421},
      {"entry without key", "/_zq/enter?to=/", {{"Host", self}}, 403},
      {"entry with a wrong key", "/_zq/enter?key=0123&to=/", {{"Host", self}}, 403},
      {"runtime without key", "/_zq/runtime.js", {{"Host", self}}, 403},
      {"key among other cookies", "/", {{"Host", self}, {"Cookie", "a=1; " + Cookie() + "; b=2"}}, 200},
      {"runtime with key", "/_zq/runtime.js", {{"Host", self}, {"Cookie", Cookie()}}, 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = test::fetch(l->port(), "GET", c.target, c.headers);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
    // "page" is what the handler writes, so finding it in a refusal would mean that the handler
    // had run.
    if (c.status != 200) EXPECT_EQ(r->body.find("page"), std::string::npos);
  }
  // A body is refused before it is read.
  for (const auto& host : {self, std::string("mailquill.localhost")}) {
    // One MiB without a cookie. Since the listener answers without reading it, the connection
    // cannot be used again: the unread bytes would be taken for the next request. Hence the check
    // for Connection: close.
    auto r = test::fetch(l->port(), "POST", "/upload", {{"Host", host}, {"Content-Type", "text/plain"}},
                         std::string(1 << 20, 'x'));
    ASSERT_TRUE(r);
    // Neither upload carries the key, yet the wrong host gives 421 and not 403, so the host is
    // judged before the key.
    EXPECT_EQ(r->status, host == self ? 403 : 421);
    EXPECT_EQ(r->header("Connection"), "close");
  }
  std::lock_guard lock(seen.mu);
  // Fourteen requests were sent, twelve from the table and two uploads. The runtime script is
  // answered with 200 by the listener itself, so the row with several cookies is the one that
  // reaches the handler.
  EXPECT_EQ(seen.requests.size(), 1u);  // only the one request that got in
}

// Follows the way a window gets its key: EntryAddress wraps the wanted address together with the
// key, and fetching the result sets the cookie and redirects to the plain address.
TEST_F(ListenerFixture, EntrySetsTheKeyCookieAndRedirectsWithinTheOrigin) {
  auto l = Listen([](const PageRequest&, PageWriter&) {});
  ASSERT_TRUE(l);
  const std::string self = "127.0.0.1:" + std::to_string(l->port());
  struct Case {
    // A string and not a literal, because the last row is built from the origin, whose port is
    // known only once the listener runs.
    std::string address;
    const char* location;
  };
  // Query, escapes and fragment survive the round trip, an empty address becomes the root page,
  // and an address on the listener's own origin is cut down to its path.
  const Case cases[] = {
      {"/inbox?folder=a%20b#m1", "/inbox?folder=a%20b#m1"},
      {"", "/"},
      {l->origin() + "/compose", "/compose"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    std::string entry = l->EntryAddress(c.address);
    ASSERT_TRUE(entry.starts_with(l->origin() + "/_zq/enter?"));
    EXPECT_EQ(l->Shown(entry), l->origin() + c.location);  // callers never see the key
    // EntryAddress gives an absolute address while a request line needs only path and query, so
    // the origin's length is cut off the front.
    auto r = test::fetch(l->port(), "GET", entry.substr(l->origin().size()), {{"Host", self}});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 303);
    EXPECT_EQ(r->header("Location"), c.location);
    // Compared as a whole string, so a dropped or added attribute fails too. HttpOnly hides the
    // key from scripts, and SameSite=Strict keeps it off requests that other sites start.
    EXPECT_EQ(r->header("Set-Cookie"), std::string(kKeyCookie) + "=" + kKey + "; Path=/; HttpOnly; SameSite=Strict");
  }
  // Never off the origin.
  for (const char* to : {"//attacker.example/", "/\\attacker.example/", "https://attacker.example/"}) {
    SCOPED_TRACE(to);
    // Escaped so that the slashes and the backslash arrive as part of the one parameter. Browsers
    // read a leading // as another host and treat a backslash like a slash, so a check for a
    // leading / alone would let the first two through.
    auto r = test::fetch(l->port(), "GET", std::string("/_zq/enter?key=") + kKey + "&to=" + text::query_escape(to),
                         {{"Host", self}});
    ASSERT_TRUE(r);
    // The key is right here, so the entry still redirects, but to the root page in place of the
    // refused target.
    EXPECT_EQ(r->header("Location"), "/");
  }
}

TEST_F(ListenerFixture, HandlerSeesThePageHostRawPathAndBodyWithoutTheKey) {
  Seen seen;
  auto l = Listen([&](const PageRequest& req, PageWriter& out) {
    seen.Add(req);
    // On other paths the handler calls neither Start nor Write, and the test still expects status
    // 200 for such a request.
    if (req.path == "/go") out.Start(302, {{"Location", std::string(kHandlerOrigin) + "/there?x=1"}});
  });
  ASSERT_TRUE(l);
  const std::string self = "127.0.0.1:" + std::to_string(l->port());
  const std::string body =
      "--b0undary\r\nContent-Disposition: form-data; name=\"file\"; filename=\"x.bin\"\r\n"
      "Content-Type: application/octet-stream\r\n\r\n\x00\x01\xff\r\n--b0undary--\r\n";
  // The request is written as a page would send it, naming the listener's origin in Host, Origin
  // and Referer, with the key cookie between two cookies of the page.
  auto r = test::fetch(l->port(), "POST", "/a%20b/c?q=%C3%BC&z",
                       {{"Host", self},
                        {"Cookie", "session=abc; " + Cookie() + "; theme=dark"},
                        {"Origin", l->origin()},
                        {"Referer", l->origin() + "/inbox?id=3"},
                        {"Content-Type", "multipart/form-data; boundary=b0undary"}},
                       body);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  PageRequest got = seen.Last();
  EXPECT_EQ(got.method, "POST");
  // Path and query are handed over still percent-encoded and without the question mark; decoding
  // is left to the handler.
  EXPECT_EQ(got.path, "/a%20b/c");
  EXPECT_EQ(got.query, "q=%C3%BC&z");
  EXPECT_EQ(got.body, body);
  // The handler sees one fixed host name whatever port the listener got, so its own host checks
  // need not know the port.
  EXPECT_EQ(got.header("Host"), "mailquill.localhost");
  // The key is cut out together with one separator, so the neighbours are joined by a single "; ".
  EXPECT_EQ(got.header("Cookie"), "session=abc; theme=dark");
  EXPECT_EQ(got.header("Origin"), "http://mailquill.localhost");
  // Only the origin part is swapped; path and query of the Referer stay as sent.
  EXPECT_EQ(got.header("Referer"), "http://mailquill.localhost/inbox?id=3");
  EXPECT_EQ(got.header("Content-Type"), "multipart/form-data; boundary=b0undary");

  // Only the key cookie: no Cookie header at all. A foreign Origin stays.
  r = test::fetch(l->port(), "HEAD", "/", {{"Host", self}, {"Cookie", Cookie()}, {"Origin", "https://other.example"}});
  ASSERT_TRUE(r);
  got = seen.Last();
  EXPECT_EQ(got.method, "HEAD");
  EXPECT_EQ(got.header("Cookie"), "");
  EXPECT_EQ(got.header("Origin"), "https://other.example");

  // A redirect to the handler's origin points back at the listener.
  r = test::fetch(l->port(), "GET", "/go", {{"Host", self}, {"Cookie", Cookie()}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 302);
  EXPECT_EQ(r->header("Location"), l->origin() + "/there?x=1");
}

// One handler serves three paths: /short ends quickly, /fail throws, and the rest streams 64 MiB.
// The counter and flags are atomic because the handler sets them while the test polls, and they
// stand before the listener so that they outlive it.
TEST_F(ListenerFixture, ShortAnswersGoWholeAndLongOnesStreamAsThePageReads) {
  // 67108864 bytes, which the handler writes as 1024 pieces of 64 KiB.
  constexpr int64_t kTotal = 64ll << 20;
  std::atomic<int64_t> written{0};
  std::atomic<bool> ended{false}, write_failed{false};
  auto l = Listen([&](const PageRequest& req, PageWriter& out) {
    if (req.path == "/short") {
      // No length is given here. The listener is expected to work it out from the two writes, 6 +
      // 6 = 12 bytes, as the Content-Length check below shows.
      out.Start(201, {{"Content-Type", "text/plain"}, {"X-Kind", "short"}});
      out.Write("short ");
      out.Write("answer");
      return;
    }
    // Thrown before Start, so no status has been sent and the answer can still become a 500.
    if (req.path == "/fail") throw std::runtime_error("boom");
    out.Start(200, {{"Content-Type", "application/octet-stream"}, {"Content-Length", std::to_string(kTotal)}});
    std::string piece(64 * 1024, '\0');
    for (int64_t at = 0; at < kTotal; at += static_cast<int64_t>(piece.size())) {
      // Marks the first byte of each 4096-byte block with the block's number modulo 251. At offset
      // 1048576 that is block 256, so the mark is 5. A lost or swapped piece shifts the marks by
      // multiples of 16 blocks and shows up when the page reads them.
      for (size_t i = 0; i < piece.size(); i += 4096) piece[i] = static_cast<char>((at / 4096 + i / 4096) % 251);
      if (!out.Write(piece)) {
        write_failed = true;
        break;
      }
      // Counted only after Write has returned, so the counter stands still while a write is
      // blocked.
      written += static_cast<int64_t>(piece.size());
    }
    ended = true;
  });
  ASSERT_TRUE(l);
  const std::string self = "127.0.0.1:" + std::to_string(l->port());
  std::vector<std::pair<std::string, std::string>> h{{"Host", self}, {"Cookie", Cookie()}};

  auto shortr = test::fetch(l->port(), "GET", "/short", h);
  ASSERT_TRUE(shortr);
  EXPECT_EQ(shortr->status, 201);
  EXPECT_EQ(shortr->body, "short answer");
  EXPECT_EQ(shortr->header("Content-Length"), "12");
  EXPECT_EQ(shortr->header("X-Kind"), "short");
  auto failed = test::fetch(l->port(), "GET", "/fail", h);
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->status, 500);

  // A raw connection, because fetch returns only complete answers and this test has to stop
  // reading right after the head.
  test::Conn c(l->port(), 30000);
  ASSERT_TRUE(c.send("GET /big HTTP/1.1\r\nHost: " + self + "\r\nCookie: " + Cookie() + "\r\n\r\n"));
  auto head = c.read_head();
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  // The handler gave a Content-Length, yet a streamed answer is sent in chunks.
  EXPECT_EQ(head->header("Transfer-Encoding"), "chunked");
  EXPECT_EQ(head->header("Content-Type"), "application/octet-stream");
  // While the page reads nothing the handler stops well short of the end:
  // what it wrote waits in a few pieces and the socket buffers.
  int64_t last = -1;
  // Waits until two polls 200 ms apart see the same count above zero. last starts at -1, so the
  // first poll can't end the wait, and a count still at 0 doesn't pass for a stalled handler.
  ASSERT_TRUE(WaitUntil([&] {
    int64_t now = written.load();
    bool still = now == last && now > 0;
    last = now;
    if (!still) std::this_thread::sleep_for(std::chrono::milliseconds(200));
    return still;
  }));
  // 24 of 64 MiB leaves ample room for the pieces in flight and the socket buffers, while an
  // answer gathered whole in memory would go past it.
  EXPECT_LT(written.load(), 24ll << 20);
  EXPECT_FALSE(ended.load());

  int64_t got = 0;
  bool same = true;
  while (auto chunk = c.read_chunk()) {
    // An empty chunk is the regular end of a chunked body. A broken connection ends the loop as
    // well, but then the total below falls short.
    if (chunk->empty()) break;
    for (size_t i = 0; i < chunk->size(); ++i) {
      // Chunks need not line up with the handler's pieces, so the position is counted over the
      // whole stream: with 65536 bytes read, index 4096 is offset 69632, block 17.
      int64_t at = got + static_cast<int64_t>(i);
      if (at % 4096 == 0 && (*chunk)[i] != static_cast<char>((at / 4096) % 251)) same = false;
    }
    got += static_cast<int64_t>(chunk->size());
  }
  EXPECT_EQ(got, kTotal);
  EXPECT_TRUE(same);
  EXPECT_TRUE(WaitUntil([&] { return ended.load(); }));
  EXPECT_FALSE(write_failed.load());

  // A page that goes away: the handler's writes fail and it ends.
  ended = false;
  {
    test::Conn gone(l->port(), 30000);
    ASSERT_TRUE(gone.send("GET /big HTTP/1.1\r\nHost: " + self + "\r\nCookie: " + Cookie() + "\r\n\r\n"));
    // Reading the head first makes sure that the answer has begun. The connection then goes out of
    // scope with nearly all of the body unread.
    ASSERT_TRUE(gone.read_head());
  }
  EXPECT_TRUE(WaitUntil([&] { return ended.load(); }));
  // The handler sets write_failed before ended, so once ended is seen this flag needs no wait of
  // its own.
  EXPECT_TRUE(write_failed.load());
}

TEST_F(ListenerFixture, PortIsKeptAcrossStartsAndAnotherTakenWhenBusy) {
  Scratch scratch;
  // Nothing here creates the data folder, so the listener has to make it when it saves the port.
  auto file = scratch.path() / "data" / "page-port";
  auto handler = [](const PageRequest&, PageWriter&) {};
  uint16_t first = 0;
  {
    // The block ends the listener's life and frees the port, which the next start needs in order
    // to get the same one.
    auto l = Listen(handler, file);
    ASSERT_TRUE(l);
    first = l->port();
    EXPECT_EQ(l->origin(), "http://127.0.0.1:" + std::to_string(first));
  }
  EXPECT_EQ(files::read_all(file).value_or(""), std::to_string(first) + "\n");
  {
    auto l = Listen(handler, file);
    ASSERT_TRUE(l);
    EXPECT_EQ(l->port(), first);
  }
  // Someone else listens there now: another port, remembered from now on.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(first);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Takes the remembered port on the loopback address itself. No client has connected in this
  // test, so no closed connection lingers on the port and a plain bind succeeds.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  uint16_t second = 0;
  {
    auto l = Listen(handler, file);
    ASSERT_TRUE(l);
    second = l->port();
    EXPECT_NE(second, first);
  }
  ::close(fd);
  // The first port is free again by now, but the file has moved on to the second one.
  EXPECT_EQ(files::read_all(file).value_or(""), std::to_string(second) + "\n");

  // A file that says nothing useful is replaced.
  { std::ofstream(file) << "not a port"; }
  // The stream above was a temporary, closed at the end of its statement, so this start reads the
  // finished text.
  auto l = Listen(handler, file);
  ASSERT_TRUE(l);
  EXPECT_EQ(files::read_all(file).value_or(""), std::to_string(l->port()) + "\n");
}

}  // namespace
}  // namespace mq::webview
