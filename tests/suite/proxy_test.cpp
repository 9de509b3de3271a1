// The reverse-proxy core against a loopback peer that records the bytes it
// gets and answers exactly what each case gives.
#include "suite/proxy.h"

#include <gtest/gtest.h>

#include "core/log.h"
#include "suite/proxy_fixture.h"

namespace mq::suite::proxy {
namespace {

using testing::RawUpstream;
using testing::Recorded;
using testing::RecordingWriter;

// Hop-by-hop headers are the well-known ones plus any that the Connection header names, so X-Hop
// and X-Private must vanish although nothing else marks them. Everything else has to pass
// unchanged in both directions.
TEST(ReverseProxy, PassesTheRequestAndDropsHopByHopHeadersBothWays) {
  RawUpstream up([](const Recorded&, int fd) {
    return RawUpstream::answer(fd, "302 Found",
                               {{"Location", "/elsewhere"},
                                {"Connection", "X-Private"},
                                {"X-Private", "1"},
                                {"Keep-Alive", "timeout=5"},
                                {"Set-Cookie", "a=1"},
                                {"Set-Cookie", "b=2"}},
                               "moved");
  });
  // Only the host and port of this address are used: its path "/ignored/" does not turn up in the
  // target checked below.
  ReverseProxy proxy(up.url() + "/ignored/");
  // The escapes must reach the peer as written. Decoding "%2F" and putting the address together
  // again could turn it into a plain slash.
  auto req = testing::page_request("PUT", "/api/x%20y", "a=1&b=%2F",
                                   {{"Connection", "X-Hop"},
                                    {"X-Hop", "gone"},
                                    {"Keep-Alive", "1"},
                                    {"Upgrade", "websocket"},
                                    {"Proxy-Authorization", "secret"},
                                    {"X-Kept", "yes"},
                                    {"X-Empty", ""}},
                                   "payload");
  RecordingWriter out;
  proxy.Forward(req, out);

  ASSERT_EQ(up.count(), 1u);
  Recorded got = up.requests()[0];
  EXPECT_EQ(got.method, "PUT");
  EXPECT_EQ(got.target, "/api/x%20y?a=1&b=%2F");
  // The peer sees the page's own host name, not the loopback address the proxy connected to.
  EXPECT_EQ(got.header("Host"), webview::kPageHost);
  EXPECT_EQ(got.body, "payload");
  // The request carries no length of its own; 7 is the size of "payload".
  EXPECT_EQ(got.header("Content-Length"), "7");
  EXPECT_EQ(got.header("X-Kept"), "yes");
  // Checked with has(), because header() answers an empty string both for an empty value and for a
  // missing header.
  EXPECT_TRUE(got.has("X-Empty"));
  // The last three names were not in the request at all: they guard against the HTTP client adding
  // defaults of its own.
  for (const char* h : {"X-Hop", "Keep-Alive", "Upgrade", "Proxy-Authorization", "Accept", "Expect", "Content-Type"})
    EXPECT_FALSE(got.has(h)) << h;

  // The redirect is not followed; its hop-by-hop headers stay behind.
  EXPECT_EQ(out.status, 302);
  EXPECT_EQ(out.header("Location"), "/elsewhere");
  EXPECT_EQ(out.body, "moved");
  EXPECT_EQ(out.count("X-Private"), 0);
  EXPECT_EQ(out.count("Connection"), 0);
  EXPECT_EQ(out.count("Keep-Alive"), 0);
  // Cookies must stay separate headers in the order sent, because several Set-Cookie values cannot
  // be joined into one line without changing their meaning.
  ASSERT_EQ(out.count("Set-Cookie"), 2);
  std::vector<std::string> cookies;
  for (const auto& h : out.headers)
    if (h.name == "Set-Cookie") cookies.push_back(h.value);
  EXPECT_EQ(cookies, (std::vector<std::string>{"a=1", "b=2"}));
}

// The peer's reason wins, even an unusual one. Without one, the standard text for the code is
// filled in, and a code that has none, such as 299, is left as the bare number.
TEST(ReverseProxy, StatusTextIsTheCodeAndTheReasonSent) {
  struct Case {
    std::string line;
    int status;
    std::string text;
  };
  for (const Case& c : std::vector<Case>{{"HTTP/1.1 200 OK", 200, "200 OK"},
                                         {"HTTP/1.1 200 Fine Thanks", 200, "200 Fine Thanks"},
                                         {"HTTP/1.1 404 ", 404, "404 Not Found"},
                                         {"HTTP/1.1 503", 503, "503 Service Unavailable"},
                                         {"HTTP/1.1 299 ", 299, "299"}}) {
    // The answer is written by hand because the status line itself is under test, including one
    // with no space after the code. The peer lives for one round of the loop, so holding the case
    // by reference is fine.
    RawUpstream up([&](const Recorded&, int fd) {
      return RawUpstream::send_all(fd, c.line + "\r\nContent-Length: 2\r\n\r\nok");
    });
    auto ex = Call(CallRequest{.method = "GET", .url = up.url() + "/"});
    ASSERT_TRUE(ex) << ex.error().message();
    EXPECT_EQ(ex->status(), c.status) << c.line;
    EXPECT_EQ(ex->status_text(), c.text) << c.line;
  }
}

TEST(ReverseProxy, UnreachableUpstreamAnswers502WithEmptyBody) {
  log::Capture logs;
  ReverseProxy proxy("http://127.0.0.1:" + std::to_string(testing::refused_port()));
  RecordingWriter out;
  proxy.Forward(testing::page_request("GET", "/mail"), out);
  // Exactly one answer is started, even though no response ever came from upstream. The page gets
  // the bare status and the reason goes to the log.
  EXPECT_EQ(out.starts, 1);
  EXPECT_EQ(out.status, 502);
  EXPECT_EQ(out.bytes_written, 0u);
  EXPECT_TRUE(logs.contains("[desktop] proxy error: GET /mail:")) << logs.text();
}

// The hook runs once the upstream headers are in and before the page gets anything, which is why
// it can still change headers, swap the body or turn the answer into an error.
TEST(ReverseProxy, HookSeesHeadersFirstAndMayReplaceTheBody) {
  RawUpstream up([](const Recorded&, int fd) {
    return RawUpstream::answer(fd, "200 OK", {{"Content-Type", "text/html"}}, "<p>upstream</p>");
  });
  std::string seen;
  ReverseProxy proxy(up.url(), Options{.on_response = [&](UpstreamResponse& r) -> Status {
                                         EXPECT_EQ(r.request.path, "/page");
                                         EXPECT_EQ(r.status_text, "200 OK");
                                         // "<p>upstream</p>" is 3 + 8 + 4 = 15 bytes.
                                         EXPECT_EQ(r.headers.get("Content-Length"), "15");
                                         auto body = r.ReadBody(1024);
                                         if (!body) return fail(body.error());
                                         seen = *body;
                                         r.headers.set("X-Adapted", "1");
                                         // The new body is 3 + 7 + 4 + 1 = 15 bytes long. Its
                                         // length must appear in a single Content-Length header,
                                         // not next to the upstream's.
                                         r.SetBody("<p>adapted</p>!");
                                         return ok();
                                       }});
  RecordingWriter out;
  proxy.Forward(testing::page_request("GET", "/page"), out);
  EXPECT_EQ(seen, "<p>upstream</p>");
  EXPECT_EQ(out.status, 200);
  EXPECT_EQ(out.body, "<p>adapted</p>!");
  EXPECT_EQ(out.header("Content-Length"), "15");
  EXPECT_EQ(out.count("Content-Length"), 1);
  EXPECT_EQ(out.header("X-Adapted"), "1");

  // A hook that only looks keeps the body whole, also past its limit.
  for (size_t limit : {size_t(4), size_t(1024)}) {
    // With a limit of 4 the read gives up partway through the 15 bytes, with 1024 it takes them
    // all. Either way the bytes already taken from the connection must still reach the page, ahead
    // of the rest.
    ReverseProxy looking(up.url(), Options{.on_response = [limit](UpstreamResponse& r) -> Status {
                                             (void)r.ReadBody(limit);
                                             return ok();
                                           }});
    RecordingWriter kept;
    looking.Forward(testing::page_request("GET", "/page"), kept);
    EXPECT_EQ(kept.body, "<p>upstream</p>") << limit;
  }

  // A hook error is a 502.
  ReverseProxy strict(up.url(), Options{.on_response = [](UpstreamResponse& r) -> Status {
                                          // The same read past the limit as above, but here the
                                          // hook passes the error on. Nothing of the upstream's
                                          // 200 answer may have gone to the page by then, or the
                                          // status could no longer become 502.
                                          auto body = r.ReadBody(4);
                                          if (!body) return fail(body.error());
                                          return ok();
                                        }});
  RecordingWriter refused;
  strict.Forward(testing::page_request("GET", "/page"), refused);
  EXPECT_EQ(refused.status, 502);
  EXPECT_EQ(refused.bytes_written, 0u);
}

TEST(ReverseProxy, LargeDownloadStreamsWithoutBeingHeld) {
  // 300 MiB, which is 314572800 bytes and far above the growth allowed below, so holding the whole
  // body would fail the test.
  constexpr uint64_t kSize = 300ull << 20;
  RawUpstream up([](const Recorded&, int fd) {
    std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Disposition: attachment; "
                       "filename=\"big.bin\"\r\nContent-Length: " +
                       std::to_string(kSize) + "\r\n\r\n";
    if (!RawUpstream::send_all(fd, head)) return true;
    const std::string block(1 << 20, 'z');
    // The size is a whole number of 1 MiB blocks, so 300 rounds send exactly the length announced.
    for (uint64_t sent = 0; sent < kSize; sent += block.size()) {
      if (!RawUpstream::send_all(fd, block)) return true;
    }
    return false;
  });
  ReverseProxy proxy(up.url());
  RecordingWriter out(/*keep=*/false);
  // The peer runs in this same process, so its 1 MiB block counts towards the growth as well. The
  // writer only counts bytes, otherwise the recorded body would be measured too.
  size_t growth = testing::heap_growth_during([&] { proxy.Forward(testing::page_request("GET", "/download"), out); });
  EXPECT_EQ(out.status, 200);
  EXPECT_EQ(out.bytes_written, kSize);
  EXPECT_EQ(out.header("Content-Length"), std::to_string(kSize));
  EXPECT_LT(growth, size_t(32) << 20);
}

TEST(ReverseProxy, PageThatStopsReadingEndsTheExchange) {
  // An endless chunked stream: the proxy must give up once the page is gone.
  std::atomic<bool> peer_saw_close{false};
  // The peer's thread sets the flag by reference, so the flag has to be declared before the peer,
  // whose destructor joins that thread.
  RawUpstream up([&](const Recorded&, int fd) {
    RawUpstream::send_all(fd, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n");
    // Chunk sizes are written in hexadecimal: 10000 stands for 0x10000, or 65536 bytes.
    const std::string chunk = "10000\r\n" + std::string(0x10000, 'e') + "\r\n";
    // Sending stops only when a write fails, so this loop ends once the proxy has closed its side.
    while (RawUpstream::send_all(fd, chunk)) {
    }
    peer_saw_close = true;
    return true;
  });
  ReverseProxy proxy(up.url());
  // Write starts answering false when 1 MiB has been taken, which is how a page that went away
  // looks to the proxy.
  RecordingWriter out(/*keep=*/false, /*stop_after=*/1 << 20);
  proxy.Forward(testing::page_request("GET", "/events"), out);
  EXPECT_EQ(out.status, 200);
  // At least, not exactly: the write that crosses the limit is counted in full before it answers
  // false.
  EXPECT_GE(out.bytes_written, uint64_t(1) << 20);
  EXPECT_EQ(out.count("Transfer-Encoding"), 0);
  // The upstream connection was closed (the peer's writes fail).
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // Data already buffered in the sockets can let the peer go on writing for a moment after Forward
  // has returned, so the flag is polled with a deadline.
  while (!peer_saw_close && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(peer_saw_close);
}

TEST(HeaderList, SetReplacesEveryValueAndKeepsThePlace) {
  HeaderList h({{"A", "1"}, {"b", "2"}, {"a", "3"}, {"C", "4"}});
  // Names match without regard to case, so both "A" and "a" are meant. The first one's place takes
  // the new value and the later one goes, leaving x, 2 and 4.
  h.set("a", "x");
  ASSERT_EQ(h.list().size(), 3u);
  EXPECT_EQ(h.list()[0].value, "x");
  EXPECT_EQ(h.values("A"), std::vector<std::string>{"x"});
  h.remove("B");
  EXPECT_FALSE(h.has("b"));
  // A name not yet in the list has no place to keep, so it is added at the end.
  h.set("D", "5");
  EXPECT_EQ(h.list().back().name, "D");
}

}  // namespace
}  // namespace mq::suite::proxy
