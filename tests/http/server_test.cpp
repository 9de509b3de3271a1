// The server over real loopback sockets, driven by a raw HTTP client.
#include "http/server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <sstream>
#include <future>
#include <mutex>
#include <thread>

#include "core/log.h"
#include "http/client.h"
#include "http/multipart.h"
#include "http/router.h"
#include "support/services.h"

namespace mq::http {
namespace {

using namespace std::chrono_literals;

// Peak resident memory of this process so far, in KiB.
size_t vm_hwm_kib() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("VmHWM:")) return std::stoul(line.substr(6));
  }
  return 0;
}

bool dir_empty_soon(const std::filesystem::path& dir) {
  for (int i = 0; i < 500; ++i) {
    if (std::filesystem::is_empty(dir)) return true;
    std::this_thread::sleep_for(10ms);
  }
  return std::filesystem::is_empty(dir);
}

// FNV-1a over 8-byte words (then the odd bytes): pieces must be fed at
// multiples of 8 bytes but the last.
constexpr uint64_t kFnvStart = 14695981039346656037ull;
uint64_t fnv1a(uint64_t h, std::string_view d) {
  size_t i = 0;
  for (; i + 8 <= d.size(); i += 8) {
    uint64_t w;
    std::memcpy(&w, d.data() + i, 8);
    h ^= w;
    h *= 1099511628211ull;
  }
  for (; i < d.size(); ++i) {
    h ^= static_cast<unsigned char>(d[i]);
    h *= 1099511628211ull;
  }
  return h;
}

class ServerTest : public ::testing::Test {
 protected:
  void start(Handler h, ServerOptions opt = {}) {
    server_ = std::make_unique<Server>(std::move(h), std::move(opt));
    auto port = server_->start();
    ASSERT_TRUE(port) << port.error().message();
    ASSERT_NE(*port, 0);
    port_ = *port;
  }
  void TearDown() override {
    if (server_) server_->stop(2s);
  }
  std::unique_ptr<Server> server_;
  uint16_t port_ = 0;
};

TEST_F(ServerTest, RequestFieldsReachTheHandler) {
  start([](Request& req, Response& res) {
    json::Value v = json::Value::object();
    v["method"] = req.method();
    v["path"] = req.path();
    v["raw_path"] = req.raw_path();
    v["q"] = req.query().get("q");
    v["session"] = req.cookie("session").value_or("<none>");
    v["x"] = req.header("x-test");
    v["body"] = req.body();
    v["remote_is_loopback"] = req.remote_addr().starts_with("127.0.0.1:");
    writeJSON(res, 201, v);
  });
  auto r = test::fetch(port_, "post", "/a%20b/c?q=one+two&q=three",
                       {{"Cookie", "other=1; session=first"}, {"Cookie", "session=second"},
                        {"X-Test", "yes"}},
                       "payload");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 201);
  EXPECT_EQ(r->header("Content-Type"), "application/json");
  auto v = json::parse_first(r->body).value();
  EXPECT_EQ(v["method"], "post");
  EXPECT_EQ(v["path"], "/a b/c");
  EXPECT_EQ(v["raw_path"], "/a%20b/c");
  EXPECT_EQ(v["q"], "one two");
  EXPECT_EQ(v["session"], "first");
  EXPECT_EQ(v["x"], "yes");
  EXPECT_EQ(v["body"], "payload");
  EXPECT_EQ(v["remote_is_loopback"], true);
  EXPECT_TRUE(r->has("Date"));
}

TEST_F(ServerTest, DefaultContentTypeFollowsTheBody) {
  start([](Request& req, Response& res) {
    if (req.path() == "/html") res.write("\n<!DOCTYPE html><html></html>");
    if (req.path() == "/text") res.write("just text");
    if (req.path() == "/set") {
      res.set_header("Content-Type", "image/png");
      res.write("<html>");
    }
  });
  EXPECT_EQ(test::fetch(port_, "GET", "/html")->header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(test::fetch(port_, "GET", "/text")->header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(test::fetch(port_, "GET", "/set")->header("Content-Type"), "image/png");
  auto empty = test::fetch(port_, "GET", "/empty");
  EXPECT_EQ(empty->status, 200);
  EXPECT_EQ(empty->header("Content-Length"), "0");
}

TEST_F(ServerTest, HeadIsAnsweredAsGetWithoutBody) {
  std::atomic<bool> saw_head{false};
  start([&](Request& req, Response& res) {
    if (req.method() == "GET" && req.is_head()) saw_head = true;
    res.write("0123456789");
  });
  test::Conn c(port_);
  ASSERT_TRUE(c.send("HEAD /x HTTP/1.1\r\nHost: h\r\n\r\nGET /y HTTP/1.1\r\nHost: h\r\n\r\n"));
  auto head = c.read(true);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->header("Content-Length"), "10");
  EXPECT_TRUE(saw_head);
  // The next answer on the same connection starts right after the head:
  // no body bytes were sent for HEAD.
  auto get = c.read();
  ASSERT_TRUE(get);
  EXPECT_EQ(get->body, "0123456789");
}

TEST_F(ServerTest, KeepAliveServesSeveralRequestsOnOneConnection) {
  std::atomic<int> n{0};
  start([&](Request&, Response& res) { res.write(std::to_string(++n)); });
  test::Conn c(port_);
  for (int i = 1; i <= 3; ++i) {
    ASSERT_TRUE(c.send("GET / HTTP/1.1\r\nHost: h\r\n\r\n"));
    auto r = c.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, std::to_string(i));
  }
  ASSERT_TRUE(c.send("GET / HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n"));
  ASSERT_TRUE(c.read());
  EXPECT_TRUE(c.closed_by_peer());
}

TEST_F(ServerTest, MalformedRequestsGet400AndNoCrash) {
  std::atomic<int> calls{0};
  start([&](Request&, Response& res) {
    ++calls;
    res.write("ok");
  });
  const char* bad[] = {
      "GARBAGE\r\n\r\n",
      "GET / HTTP/1.1\r\nBad Header Line\r\n\r\n",
      "GET / HTTP/1.1\r\nContent-Length: -5\r\n\r\n",
      "GET / HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab",
      "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
      "GET /bad%zzescape HTTP/1.1\r\nHost: h\r\n\r\n",
  };
  for (const char* b : bad) {
    test::Conn c(port_);
    ASSERT_TRUE(c.send(b));
    auto r = c.read();
    ASSERT_TRUE(r) << b;
    EXPECT_EQ(r->status, 400) << b;
    EXPECT_TRUE(c.closed_by_peer()) << b;
  }
  EXPECT_EQ(calls, 0);
  // The server still answers.
  EXPECT_EQ(test::fetch(port_, "GET", "/")->body, "ok");
}

TEST_F(ServerTest, HeaderValuesCannotSplitTheResponse) {
  start([](Request& req, Response& res) {
    // A handler that copies outside input into headers.
    res.set_header("Content-Disposition", "attachment; filename=\"" + req.query().get("name") + "\"");
    res.set_header("Bad Name", "x");
    res.write("body");
  });
  auto r = test::fetch(port_, "GET", "/?name=a%0D%0ASet-Cookie:%20authToken=evil%0D%0A%0D%0Ainjected");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_FALSE(r->has("Set-Cookie"));
  EXPECT_FALSE(r->has("Bad Name"));
  EXPECT_EQ(r->header("Content-Disposition"), "attachment; filename=\"a  Set-Cookie: authToken=evil    injected\"");
  EXPECT_EQ(r->body, "body");
}

TEST_F(ServerTest, HeaderBlockLimit) {
  start([](Request& req, Response& res) { res.write(std::to_string(req.header("X-ZQ-Body-Mirror").size())); });
  // A 24 KB header (the body mirror) is fine.
  auto r = test::fetch(port_, "GET", "/", {{"X-ZQ-Body-Mirror", std::string(24000, 'm')}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "24000");
  // More than 64 KiB of header is refused.
  test::Conn c(port_);
  c.send("GET / HTTP/1.1\r\nHost: h\r\nX-Big: " + std::string((1u << 20) + 10, 'b') + "\r\n\r\n");
  auto big = c.read();
  ASSERT_TRUE(big);
  EXPECT_EQ(big->status, 431);
}

TEST_F(ServerTest, BodyLimitPerRoute) {
  Router router;
  auto echo = [](Request& req, Response& res) { res.write(std::to_string(req.body().size())); };
  ASSERT_TRUE(router.handle("/", echo));
  ASSERT_TRUE(router.handle("/upload", echo, {.body_limit = 100000, .tag = {}}));
  ServerOptions opt;
  opt.default_body_limit = 1000;
  opt.body_limit = [&router](std::string_view m, std::string_view p) { return router.body_limit(m, p); };
  start(router.handler(), opt);

  EXPECT_EQ(test::fetch(port_, "POST", "/", {}, std::string(1000, 'a'))->body, "1000");
  EXPECT_EQ(test::fetch(port_, "POST", "/", {}, std::string(1001, 'a'))->status, 413);
  EXPECT_EQ(test::fetch(port_, "POST", "/upload", {}, std::string(50000, 'a'))->body, "50000");
  EXPECT_EQ(test::fetch(port_, "POST", "/upload", {}, std::string(100001, 'a'))->status, 413);

  // A chunked body over the limit is cut off while reading.
  test::Conn c(port_);
  std::string chunk(600, 'c');
  c.send("POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n258\r\n" + chunk + "\r\n258\r\n" +
         chunk + "\r\n0\r\n\r\n");
  auto r = c.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 413);

}

TEST_F(ServerTest, ExpectContinue) {
  start([](Request& req, Response& res) { res.write(req.body()); });
  test::Conn c(port_);
  ASSERT_TRUE(c.send("POST / HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n"));
  // The client only sends the body once it saw "100 Continue".
  EXPECT_EQ(c.read_line().value_or("?"), "HTTP/1.1 100 Continue");
  EXPECT_EQ(c.read_line().value_or("?"), "");
  ASSERT_TRUE(c.send("hello"));
  auto r = c.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "hello");
}

TEST_F(ServerTest, HandlerFaultsAre500) {
  start([](Request& req, Response& res) {
    if (req.path() == "/throw") throw std::runtime_error("boom");
    res.set_status(req.path() == "/big" ? 1000 : 0);
  });
  auto r = test::fetch(port_, "GET", "/throw");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 500);
  EXPECT_EQ(r->body, "{\"error\":\"internal server error\"}\n");
  EXPECT_EQ(test::fetch(port_, "GET", "/big")->status, 500);
  EXPECT_EQ(test::fetch(port_, "GET", "/zero")->status, 500);
}

TEST_F(ServerTest, IdleConnectionsTimeOut) {
  ServerOptions opt;
  opt.idle_timeout = 200ms;
  opt.read_timeout = 200ms;
  start([](Request&, Response& res) { res.write("x"); }, opt);
  test::Conn silent(port_);
  EXPECT_TRUE(silent.closed_by_peer());
  test::Conn half(port_);
  half.send("GET / HTTP/1.1\r\nHost:");
  EXPECT_TRUE(half.closed_by_peer());
  test::Conn stalled(port_);
  stalled.send("POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 10\r\n\r\nabc");
  EXPECT_TRUE(stalled.closed_by_peer());
}

TEST_F(ServerTest, SlowBodyThatKeepsMovingIsRead) {
  ServerOptions opt;
  opt.read_timeout = 400ms;
  start([](Request& req, Response& res) { res.write(std::to_string(req.body().size())); }, opt);
  test::Conn c(port_);
  ASSERT_TRUE(c.send("POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 10\r\n\r\n"));
  // Ten pieces, 60 ms apart: longer than the time-out in all, but never
  // that long without progress.
  for (int i = 0; i < 10; ++i) {
    std::this_thread::sleep_for(60ms);
    ASSERT_TRUE(c.send("x"));
  }
  auto r = c.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "10");
}

// Only "chunked" may frame a request body; any other coding, or chunked not
// last, leaves the body's end to guesswork.
TEST_F(ServerTest, TransferEncodingOtherThanChunkedIs400AndCloses) {
  std::atomic<int> calls{0};
  start([&](Request& req, Response& res) {
    ++calls;
    res.write(req.body());
  });
  struct Case {
    std::string te;
    int status;
  } cases[] = {
      {"Transfer-Encoding: chunked\r\n", 200},
      {"Transfer-Encoding: Chunked\r\n", 200},
      {"Transfer-Encoding: gzip, chunked\r\n", 400},
      {"Transfer-Encoding: chunked, gzip\r\n", 400},
      {"Transfer-Encoding: identity\r\n", 400},
      {"Transfer-Encoding: chunked, chunked\r\n", 400},
      {"Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n", 400},
      {"Transfer-Encoding: chunked\r\nTransfer-Encoding: gzip\r\n", 400},
      {"Transfer-Encoding: \r\n", 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.te);
    calls = 0;
    test::Conn conn(port_);
    ASSERT_TRUE(conn.send("POST / HTTP/1.1\r\nHost: h\r\n" + c.te + "\r\n3\r\nabc\r\n0\r\n\r\n"));
    auto r = conn.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
    if (c.status == 400) {
      EXPECT_EQ(calls.load(), 0);
      EXPECT_TRUE(conn.closed_by_peer());
    } else {
      EXPECT_EQ(r->body, "abc");
    }
  }
}

TEST_F(ServerTest, OversizedHeaderValueIs431AndLoggedSparingly) {
  start([](Request&, Response& res) { res.write("x"); });
  log::Capture logs;
  for (int i = 0; i < 3; ++i) {
    test::Conn c(port_);
    ASSERT_TRUE(c.send("GET / HTTP/1.1\r\nHost: h\r\nCookie: " + std::string(70000, 'c') + "\r\n\r\n"));
    auto r = c.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 431);
  }
  std::string text = logs.text();
  size_t lines = 0;
  for (size_t at = text.find("request header too large"); at != std::string::npos;
       at = text.find("request header too large", at + 1)) {
    ++lines;
  }
  EXPECT_EQ(lines, 1u) << text;
  // A head up to the limit passes (the body mirror of a page can be 24 KB).
  EXPECT_EQ(test::fetch(port_, "GET", "/", {{"Cookie", std::string(60000, 'c')}})->status, 200);
  // A value the parser could not even store is refused the same way.
  test::Conn huge(port_);
  ASSERT_TRUE(huge.send("GET / HTTP/1.1\r\nHost: h\r\nX-Big: " + std::string(200000, 'b') + "\r\n\r\n"));
  auto r = huge.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 431);
}

TEST_F(ServerTest, HeadOnAnEventStreamSendsHeadersOnly) {
  std::promise<void> closed;
  start([&](Request&, Response& res) {
    auto s = res.start_event_stream();
    s->send_retry(3000ms);
    s->on_close([&] { closed.set_value(); });
  });
  test::Conn c(port_);
  ASSERT_TRUE(c.send("HEAD /events HTTP/1.1\r\nHost: h\r\n\r\n"));
  auto r = c.read(true);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->header("Content-Type"), "text/event-stream");
  EXPECT_TRUE(c.closed_by_peer());
  EXPECT_EQ(closed.get_future().wait_for(5s), std::future_status::ready);
  EXPECT_EQ(server_->streams(), 0u);
}

// A stranger's upload to a protected route is refused from its head: the
// 60 MiB body is never read, let alone buffered.
TEST_F(ServerTest, EarlyAnswerRefusesBeforeTheBody) {
  std::atomic<int> calls{0};
  ServerOptions opt;
  opt.default_body_limit = 100u << 20;
  opt.early_answer = [](const Request& head, Response& res) {
    if (head.path() != "/private" || head.header("Cookie") == "ok=1") return false;
    writeError(res, 401, "unauthorized");
    return true;
  };
  start([&](Request& req, Response& res) {
    ++calls;
    res.write(std::to_string(req.body().size()));
  }, opt);
  test::Conn c(port_);
  ASSERT_TRUE(c.send("POST /private HTTP/1.1\r\nHost: h\r\nContent-Length: 62914560\r\n\r\n"));
  auto r = c.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 401);
  EXPECT_TRUE(c.closed_by_peer());
  EXPECT_EQ(calls.load(), 0);
  // With the session, or on an open route, the body is read as usual.
  EXPECT_EQ(test::fetch(port_, "POST", "/private", {{"Cookie", "ok=1"}}, "abc")->body, "3");
  EXPECT_EQ(test::fetch(port_, "POST", "/open", {}, "abcd")->body, "4");
}

// The early checks may read a database: they run on the worker pool, so a
// slow one holds neither the I/O thread nor any byte of its body.
TEST_F(ServerTest, EarlyChecksMayBlockWithoutHoldingTheIoThread) {
  ServerOptions opt;
  opt.io_threads = 1;
  std::promise<void> entered, release;
  auto released = release.get_future().share();
  std::atomic<bool> first{true};
  opt.early_answer = [&](const Request& head, Response& res) {
    if (first.exchange(false)) entered.set_value();
    released.wait();
    if (head.header("Cookie") == "ok=1") return false;
    writeError(res, 401, "unauthorized");
    return true;
  };
  start([](Request& req, Response& res) { res.write(req.path() + " " + std::to_string(req.body().size())); }, opt);
  test::Conn c(port_, 20000);
  ASSERT_TRUE(c.send("POST /private HTTP/1.1\r\nHost: h\r\nContent-Length: 62914560\r\n\r\n"));
  ASSERT_EQ(entered.get_future().wait_for(20s), std::future_status::ready);
  auto ping = test::fetch(port_, "GET", "/ping");  // no body, no early check
  release.set_value();
  ASSERT_TRUE(ping);
  EXPECT_EQ(ping->body, "/ping 0");
  auto r = c.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 401);
  EXPECT_EQ(test::fetch(port_, "POST", "/private", {{"Cookie", "ok=1"}}, "abc")->body, "/private 3");
}

// The client of a refused upload is still sending when the answer goes out;
// closing with its bytes unread would reset the connection under the answer.
// Memory stays flat: the body is dropped as it comes.
TEST_F(ServerTest, RefusedUploadStillReadsItsAnswer) {
  ServerOptions opt;
  opt.default_body_limit = 100u << 20;
  opt.early_answer = [](const Request&, Response& res) {
    writeError(res, 401, "unauthorized");
    return true;
  };
  start([](Request&, Response& res) { res.write("never"); }, opt);
  const size_t before = vm_hwm_kib();
  const std::string chunk(64 * 1024, 'u');
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    test::Conn c(port_, 20000);
    ASSERT_TRUE(c.send("POST /api/upload HTTP/1.1\r\nHost: h\r\nContent-Type: application/octet-stream\r\n"
                       "Content-Length: 62914560\r\n\r\n"));
    // Like a browser: send the body until the server stops taking it, then
    // read the answer.
    for (size_t sent = 0; sent < (60u << 20); sent += chunk.size()) {
      if (!c.send(chunk)) break;
    }
    auto r = c.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 401);
    EXPECT_EQ(r->header("Connection"), "close");
    EXPECT_EQ(r->body, "{\"error\":\"unauthorized\"}\n");
  }
  EXPECT_LT(vm_hwm_kib() - before, 32u * 1024);
  // The drain is bounded: each of those connections is gone.
  for (int i = 0; i < 500 && server_->connections() > 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(server_->connections(), 0u);
}

// Within its bounds the drain takes the whole body: the client can finish
// sending, reads the answer and then sees an orderly close, not a reset.
TEST_F(ServerTest, RefusedUploadIsDrainedWithinItsBounds) {
  ServerOptions opt;
  opt.early_answer = [](const Request&, Response& res) {
    writeError(res, 413, "request body too large");
    return true;
  };
  opt.linger_bytes = 100u << 20;
  opt.linger_time = 30s;
  start([](Request&, Response& res) { res.write("never"); }, opt);
  test::Conn c(port_, 20000);
  ASSERT_TRUE(c.send("POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 62914560\r\n\r\n"));
  const std::string chunk(64 * 1024, 'u');
  size_t sent = 0;
  while (sent < (60u << 20) && c.send(chunk)) sent += chunk.size();
  EXPECT_EQ(sent, 60u << 20);
  auto r = c.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 413);
  EXPECT_TRUE(c.ended_cleanly());
}

TEST_F(ServerTest, TrickledBodyIsCut) {
  ServerOptions opt;
  opt.body_rate_grace = 300ms;
  opt.body_min_rate = 100;  // bytes per second
  start([](Request& req, Response& res) { res.write(std::to_string(req.body().size())); }, opt);
  test::Conn c(port_, 20000);
  ASSERT_TRUE(c.send("POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 100\r\n\r\n"));
  // One byte every 100 ms: progress all the time, but 10 bytes a second.
  bool cut = false;
  for (int i = 0; i < 100 && !cut; ++i) {
    std::this_thread::sleep_for(100ms);
    cut = !c.send("x");
    if (i == 10) break;
  }
  auto r = c.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 408);
  EXPECT_TRUE(c.closed_by_peer());
}

TEST_F(ServerTest, BodyDeadlineCoversTheWholeBody) {
  ServerOptions opt;
  opt.body_deadline = 400ms;
  opt.body_min_rate = 0;
  start([](Request& req, Response& res) { res.write(std::to_string(req.body().size())); }, opt);
  test::Conn c(port_, 20000);
  ASSERT_TRUE(c.send("POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 100\r\n\r\nabc"));
  EXPECT_TRUE(c.closed_by_peer());
  // A body that arrives in time is read.
  EXPECT_EQ(test::fetch(port_, "POST", "/", {}, std::string(5000, 'a'))->body, "5000");
}

// At the cap a new connection takes the place of the one that has waited
// longest for a request head; connections with a request in progress are
// never taken, and when all are busy the newcomer is closed.
TEST_F(ServerTest, ConnectionLimitMakesRoomFromWaitingConnections) {
  ServerOptions opt;
  opt.max_connections = 2;
  std::promise<void> release;
  auto released = release.get_future().share();
  std::atomic<int> holding{0};
  start([&](Request& req, Response& res) {
    if (req.path() == "/hold") {
      ++holding;
      released.wait();
    }
    res.write("x");
  }, opt);
  // A half-sent head and an idle keep-alive connection: both may go.
  test::Conn half(port_);
  ASSERT_TRUE(half.send("GET / HTTP/1.1\r\nHost: h\r\n"));
  for (int i = 0; i < 200 && server_->connections() < 1; ++i) std::this_thread::sleep_for(10ms);
  test::Conn idle(port_);
  ASSERT_TRUE(idle.send("GET / HTTP/1.1\r\nHost: h\r\n\r\n"));
  ASSERT_TRUE(idle.read());
  auto r = test::fetch(port_, "GET", "/");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_TRUE(half.closed_by_peer());  // it waited longest
  for (int i = 0; i < 500 && server_->connections() > 1; ++i) std::this_thread::sleep_for(10ms);
  test::Conn later(port_);
  ASSERT_TRUE(later.send("GET / HTTP/1.1\r\nHost: h\r\n"));
  for (int i = 0; i < 500 && server_->connections() < 2; ++i) std::this_thread::sleep_for(10ms);
  r = test::fetch(port_, "GET", "/");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_TRUE(idle.closed_by_peer());  // idle since before `later` came
  later.close();
  for (int i = 0; i < 500 && server_->connections() > 0; ++i) std::this_thread::sleep_for(10ms);

  // Two requests in progress: the newcomer is closed, the two are answered.
  test::Conn a(port_), b(port_);
  ASSERT_TRUE(a.send("GET /hold HTTP/1.1\r\nHost: h\r\n\r\n"));
  ASSERT_TRUE(b.send("GET /hold HTTP/1.1\r\nHost: h\r\n\r\n"));
  for (int i = 0; i < 500 && (holding < 2 || server_->connections() > 2); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(holding.load(), 2);
  test::Conn third(port_);
  EXPECT_TRUE(third.closed_by_peer());
  release.set_value();
  auto ra = a.read();
  auto rb = b.read();
  ASSERT_TRUE(ra && rb);
  EXPECT_EQ(ra->body, "x");
  EXPECT_EQ(rb->body, "x");
}

// Many half-sent heads cannot shut others out: each newcomer takes the
// place of the oldest, and a head must be complete within head_timeout.
TEST_F(ServerTest, HalfSentHeadsDoNotBlockOthers) {
  ServerOptions opt;
  opt.max_connections = 16;
  opt.head_timeout = 300ms;
  start([](Request&, Response& res) { res.write("x"); }, opt);
  std::vector<std::unique_ptr<test::Conn>> slow;
  for (int i = 0; i < 40; ++i) {
    slow.push_back(std::make_unique<test::Conn>(port_));
    ASSERT_TRUE(slow.back()->send("GET / HTTP/1.1\r\nHost: h\r\nX-Slow: "));
  }
  for (int i = 0; i < 5; ++i) {
    auto r = test::fetch(port_, "GET", "/");
    ASSERT_TRUE(r) << i;
    EXPECT_EQ(r->status, 200);
  }
  // The last of the slow ones is cut by the head time-out.
  EXPECT_TRUE(slow.back()->closed_by_peer());
}

// A borrowed body is sent from where it lives; its owner is kept until the
// last byte went out and released after.
TEST_F(ServerTest, BorrowedBodyIsSentWithoutACopy) {
  static const std::string big(300000, 'z');
  std::weak_ptr<const std::string> last;
  std::mutex mu;
  start([&](Request&, Response& res) {
    auto owner = std::make_shared<const std::string>(big);
    {
      std::lock_guard lock(mu);
      last = owner;
    }
    res.set_header("Content-Type", "application/wasm");
    res.set_borrowed_body(*owner, owner);
  });
  auto r = test::fetch(port_, "GET", "/x.wasm");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->header("Content-Length"), "300000");
  EXPECT_EQ(r->body, big);
  auto h = test::fetch(port_, "HEAD", "/x.wasm");
  ASSERT_TRUE(h);
  EXPECT_EQ(h->header("Content-Length"), "300000");
  EXPECT_EQ(h->body, "");
  for (int i = 0; i < 200; ++i) {
    {
      std::lock_guard lock(mu);
      if (last.expired()) break;
    }
    std::this_thread::sleep_for(10ms);
  }
  std::lock_guard lock(mu);
  EXPECT_TRUE(last.expired());
}

class FileBodyTest : public ServerTest {
 protected:
  void SetUp() override {
    path_ = dir_ / "data.bin";
    std::ofstream(path_) << content_;
    start([this](Request& req, Response& res) {
      res.set_header("Content-Type", "application/pdf");
      res.file(req.path() == "/missing" ? dir_ / "nope" : path_);
    });
  }
  test::TempDir dir_;
  std::filesystem::path path_;
  std::string content_ = "0123456789abcdefghij";
};

TEST_F(FileBodyTest, FullAndRanges) {
  struct Case {
    const char* range;
    int status;
    const char* body;
    const char* content_range;
  } cases[] = {
      {"", 200, "0123456789abcdefghij", ""},
      {"bytes=0-3", 206, "0123", "bytes 0-3/20"},
      {"bytes=18-", 206, "ij", "bytes 18-19/20"},
      {"bytes=-3", 206, "hij", "bytes 17-19/20"},
      {"bytes=15-100", 206, "fghij", "bytes 15-19/20"},
      {"bytes=-100", 206, "0123456789abcdefghij", "bytes 0-19/20"},
      {"bytes=20-", 416, "", "bytes */20"},
      // Several ranges or a syntax it does not know: the whole file.
      {"bytes=0-1,4-5", 200, "0123456789abcdefghij", ""},
      {"items=0-1", 200, "0123456789abcdefghij", ""},
      {"bytes=5-2", 200, "0123456789abcdefghij", ""},
  };
  for (const auto& c : cases) {
    std::vector<std::pair<std::string, std::string>> h;
    if (*c.range) h.emplace_back("Range", c.range);
    auto r = test::fetch(port_, "GET", "/f", h);
    ASSERT_TRUE(r) << c.range;
    EXPECT_EQ(r->status, c.status) << c.range;
    if (c.status != 416) {
      EXPECT_EQ(r->body, c.body) << c.range;
      EXPECT_EQ(r->header("Content-Type"), "application/pdf");
    }
    EXPECT_EQ(r->header("Content-Range"), c.content_range) << c.range;
    EXPECT_EQ(r->header("Accept-Ranges"), "bytes");
  }
}

TEST_F(FileBodyTest, HeadAndMissingFile) {
  auto head = test::fetch(port_, "HEAD", "/f");
  ASSERT_TRUE(head);
  EXPECT_EQ(head->header("Content-Length"), "20");
  EXPECT_EQ(test::fetch(port_, "GET", "/missing")->status, 404);
}

TEST_F(ServerTest, EventStreamDeliversFramesAfterTheHandlerReturns) {
  std::promise<std::shared_ptr<EventStream>> got;
  start([&](Request&, Response& res) {
    res.set_header("Cache-Control", "no-cache");
    auto s = res.start_event_stream();
    s->send_retry(3000ms);
    got.set_value(s);
  });
  test::Conn c(port_);
  ASSERT_TRUE(c.send("GET /events HTTP/1.1\r\nHost: h\r\n\r\n"));
  auto head = c.read_head();
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->header("Content-Type"), "text/event-stream");
  EXPECT_EQ(head->header("Cache-Control"), "no-cache");
  EXPECT_EQ(c.read_chunk().value_or("?"), "retry: 3000\n\n");

  auto stream = got.get_future().get();
  EXPECT_EQ(server_->streams(), 1u);
  // Sends from another thread.
  std::thread([stream] { stream->send_event("new_message", "{\"id\":1}\nline2"); }).join();
  EXPECT_EQ(c.read_chunk().value_or("?"), "event: new_message\ndata: {\"id\":1}\ndata: line2\n\n");
  stream->send_comment("heartbeat");
  EXPECT_EQ(c.read_chunk().value_or("?"), ": heartbeat\n\n");

  // The client going away ends the stream and runs on_close.
  std::promise<void> closed;
  stream->on_close([&] { closed.set_value(); });
  c.close();
  ASSERT_EQ(closed.get_future().wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(stream->closed());
  EXPECT_FALSE(stream->send_event("x", "y"));
  for (int i = 0; i < 100 && server_->streams() != 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(server_->streams(), 0u);
}

TEST_F(ServerTest, EventStreamCloseEndsTheResponse) {
  std::promise<std::shared_ptr<EventStream>> got;
  start([&](Request&, Response& res) { got.set_value(res.start_event_stream()); });
  test::Conn c(port_);
  ASSERT_TRUE(c.send("GET / HTTP/1.1\r\nHost: h\r\n\r\n"));
  ASSERT_TRUE(c.read_head());
  auto s = got.get_future().get();
  s->send_event("", "last");
  s->close();
  EXPECT_EQ(c.read_chunk().value_or("?"), "data: last\n\n");
  EXPECT_EQ(c.read_chunk().value_or("?"), "");  // final chunk
  EXPECT_TRUE(c.closed_by_peer());
}

TEST_F(ServerTest, EventStreamOfAFailedHandlerStillEnds) {
  std::atomic<int> closed{0};
  start([&](Request&, Response& res) {
    res.start_event_stream()->on_close([&] { ++closed; });
    throw std::runtime_error("after the stream began");
  });
  auto r = test::fetch(port_, "GET", "/events");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 500);
  EXPECT_EQ(closed, 1);
  EXPECT_EQ(server_->streams(), 0u);
}

TEST(EventStreamTest, QueueIsBoundedAndDropsExtraFrames) {
  EventStream s(3);
  EXPECT_TRUE(s.send("1"));
  EXPECT_TRUE(s.send("2"));
  EXPECT_TRUE(s.send("3"));
  EXPECT_FALSE(s.send("4"));
  EXPECT_EQ(s.queued(), 3u);
  bool closing = true;
  EXPECT_EQ(s.take(&closing), (std::vector<std::string>{"1", "2", "3"}));
  EXPECT_FALSE(closing);
  EXPECT_TRUE(s.send("5"));
  int calls = 0;
  s.on_close([&] { ++calls; });
  s.finish();
  s.finish();
  EXPECT_EQ(calls, 1);
  s.on_close([&] { ++calls; });  // already ended: runs at once
  EXPECT_EQ(calls, 2);
  EXPECT_FALSE(s.send("6"));
}

TEST_F(ServerTest, StopEndsOpenStreamsAndLetsRunningHandlersFinish) {
  std::atomic<bool> slow_started{false};
  start([&](Request& req, Response& res) {
    if (req.path() == "/slow") {
      slow_started = true;
      std::this_thread::sleep_for(300ms);
      res.write("done");
      return;
    }
    res.start_event_stream()->send_comment("hi");
  });
  std::vector<std::unique_ptr<test::Conn>> streams;
  for (int i = 0; i < 5; ++i) {
    streams.push_back(std::make_unique<test::Conn>(port_));
    ASSERT_TRUE(streams.back()->send("GET /events HTTP/1.1\r\nHost: h\r\n\r\n"));
    ASSERT_TRUE(streams.back()->read_head());
    ASSERT_EQ(streams.back()->read_chunk().value_or("?"), ": hi\n\n");
  }
  test::Conn slow(port_);
  ASSERT_TRUE(slow.send("GET /slow HTTP/1.1\r\nHost: h\r\n\r\n"));
  while (!slow_started) std::this_thread::sleep_for(1ms);

  auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(server_->stop(5s));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
  auto r = slow.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "done");
  EXPECT_EQ(r->header("Connection"), "close");
  for (auto& s : streams) {
    EXPECT_EQ(s->read_chunk().value_or("?"), "");
    EXPECT_TRUE(s->closed_by_peer());
  }
  // No new connections are accepted.
  test::Conn late(port_);
  EXPECT_TRUE(!late.ok() || late.closed_by_peer());
}

// ---- multipart bodies, parsed as they arrive ----

// Pseudo-random upload bytes with near-delimiters ("\r\n--<boundary>" and
// one more byte that makes it content) spread through them.
class UploadBytes {
 public:
  explicit UploadBytes(std::string boundary) : near_("\r\n--" + std::move(boundary) + "x") {}
  // Fills `out` with the next out.size() bytes.
  void next(std::string& out) {
    size_t i = 0;
    for (; i + 8 <= out.size(); i += 8) {
      state_ ^= state_ << 13;
      state_ ^= state_ >> 7;
      state_ ^= state_ << 17;
      std::memcpy(out.data() + i, &state_, 8);
    }
    for (; i < out.size(); ++i) out[i] = static_cast<char>(i);
    for (size_t at = 1000; at + near_.size() < out.size(); at += 40000) out.replace(at, near_.size(), near_);
  }

 private:
  std::string near_;
  uint64_t state_ = 0x9E3779B97F4A7C15ull;
};

TEST_F(ServerTest, LargeMultipartUploadGoesToSpillFilesWithBoundedMemory) {
  test::TempDir tmp;
  ServerOptions opt;
  opt.temp_dir = tmp.path();
  opt.default_body_limit = 300u << 20;
  start([&](Request& req, Response& res) {
    auto form = req.multipart();
    if (!form) return writeError(res, 400, form.error().message());
    const FormFile* f = (*form)->file("upload");
    if (!f) return writeError(res, 400, "no file");
    uint64_t h = kFnvStart;
    std::ifstream in(f->path, std::ios::binary);
    std::string buf(1 << 20, '\0');
    while (in.read(buf.data(), static_cast<std::streamsize>(buf.size())) || in.gcount() > 0) {
      h = fnv1a(h, std::string_view(buf.data(), static_cast<size_t>(in.gcount())));
    }
    json::Value v = json::Value::object();
    v["note"] = (*form)->value("note");
    v["name"] = f->filename;
    v["size"] = f->size;
    v["hash"] = std::to_string(h);
    v["spilled_here"] = !f->in_memory() && f->path.parent_path() == tmp.path();
    v["body_empty"] = req.body().empty();
    writeJSON(res, 200, v);
  }, opt);

  const std::string boundary = "----mq-upload-7e3a";
  const size_t file_size = 200u << 20;
  const std::string head_part = "--" + boundary +
                                "\r\nContent-Disposition: form-data; name=\"note\"\r\n\r\nquarterly\r\n--" + boundary +
                                "\r\nContent-Disposition: form-data; name=\"upload\"; filename=\"big.bin\"\r\n"
                                "Content-Type: application/octet-stream\r\n\r\n";
  const std::string tail = "\r\n--" + boundary + "--\r\n";
  const size_t before = vm_hwm_kib();
  test::Conn c(port_, 60000);
  ASSERT_TRUE(c.send("POST /upload HTTP/1.1\r\nHost: h\r\nContent-Type: multipart/form-data; boundary=" + boundary +
                     "\r\nContent-Length: " + std::to_string(head_part.size() + file_size + tail.size()) +
                     "\r\n\r\n" + head_part));
  UploadBytes gen(boundary);
  uint64_t sent_hash = kFnvStart;
  std::string piece;
  for (size_t sent = 0; sent < file_size;) {
    piece.resize(std::min<size_t>(256 * 1024, file_size - sent));
    gen.next(piece);
    sent_hash = fnv1a(sent_hash, piece);
    ASSERT_TRUE(c.send(piece));
    sent += piece.size();
  }
  ASSERT_TRUE(c.send(tail));
  auto r = c.read();
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200) << r->body;
  auto v = json::parse_first(r->body).value();
  EXPECT_EQ(v["note"], "quarterly");
  EXPECT_EQ(v["name"], "big.bin");
  EXPECT_EQ(v["size"], file_size);
  EXPECT_EQ(v["hash"], std::to_string(sent_hash));
  EXPECT_EQ(v["spilled_here"], true);
  EXPECT_EQ(v["body_empty"], true);
  // A buffered body alone would be 200 MiB.
  const size_t grown = vm_hwm_kib() - before;
  EXPECT_LT(grown, 64u * 1024);
  RecordProperty("peak_growth_kib", std::to_string(grown));
  EXPECT_TRUE(dir_empty_soon(tmp.path()));
}

// Whatever the body, the handler sees what a parse of the whole body gives.
TEST_F(ServerTest, MultipartAnswersAreThoseOfAWholeBodyParse) {
  auto limits_for = [](std::string_view path) {
    MultipartLimits l;
    if (path == "/strict") {
      l.max_parts = 2;
      l.max_value = 4;
    }
    return l;
  };
  auto describe = [](const Result<const MultipartForm*>& f) {
    if (!f) return "error: " + f.error().message();
    std::string out = "ok";
    for (const auto& [k, v] : (*f)->fields) out += " " + k + "=" + v;
    for (const auto& file : (*f)->all_files) out += " file " + file.field + "=" + file.read().value_or("?");
    return out;
  };
  test::TempDir tmp;
  ServerOptions opt;
  opt.temp_dir = tmp.path();
  start([&](Request& req, Response& res) { res.write(describe(req.multipart(limits_for(req.path())))); }, opt);

  const std::string type = "multipart/form-data; boundary=XyZ";
  const std::string sample =
      "preamble\r\n--XyZ\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n1\r\n"
      "--XyZ\r\nContent-Disposition: form-data; name=\"f\"; filename=\"x.txt\"\r\n\r\nfile\r\n--XyZx\r\n"
      "--XyZ\r\nContent-Disposition: form-data; name=\"b\"\r\n\r\ntwo\r\n--XyZ--\r\nepilogue";
  struct Case {
    std::string path, type, body;
  } cases[] = {
      {"/", type, sample},
      {"/", type, sample.substr(0, sample.size() - 20)},                                // cut short
      {"/", type, "--XyZ\r\nNo colon here\r\n\r\nx\r\n--XyZ--\r\n"},                 // bad part header
      {"/", type, "--XyZ\r\nContent-Disposition: form-data; name=\"a\"\r\n" + std::string(20000, 'h')},
      {"/strict", type, sample},                                                      // too many parts
      {"/strict", type, "--XyZ\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nhello\r\n--XyZ--\r\n"},
      {"/", "multipart/form-data", sample},                                           // no boundary
      {"/", "text/plain", sample},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " " + c.type + " " + c.body.substr(0, 60));
    Request local;
    local.set_method("POST");
    local.set_header("Content-Type", c.type);
    local.set_body(c.body);
    std::string want = describe(local.multipart(limits_for(c.path)));
    auto r = test::fetch(port_, "POST", c.path, {{"Content-Type", c.type}}, c.body);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, want);
    // The same body in chunks.
    test::Conn conn(port_);
    std::string chunked;
    for (size_t i = 0; i < c.body.size(); i += 7) {
      std::string piece = c.body.substr(i, 7);
      std::ostringstream hex;
      hex << std::hex << piece.size();
      chunked += hex.str() + "\r\n" + piece + "\r\n";
    }
    ASSERT_TRUE(conn.send("POST " + c.path + " HTTP/1.1\r\nHost: h\r\nContent-Type: " + c.type +
                          "\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked + "0\r\n\r\n"));
    auto rc = conn.read();
    ASSERT_TRUE(rc);
    EXPECT_EQ(rc->body, want);
  }
  EXPECT_TRUE(dir_empty_soon(tmp.path()));
}

// An upload over the route's limit, or one the client gives up on, leaves
// no spilled file behind.
TEST_F(ServerTest, RefusedAndAbandonedUploadsLeaveNoFiles) {
  test::TempDir tmp;
  ServerOptions opt;
  opt.temp_dir = tmp.path();
  opt.default_body_limit = 4u << 20;
  opt.multipart.spill_threshold = 1024;
  start([](Request& req, Response& res) { res.write(req.multipart() ? "ok" : "error"); }, opt);
  const std::string head_part =
      "--XyZ\r\nContent-Disposition: form-data; name=\"f\"; filename=\"a.bin\"\r\n\r\n";
  const std::string data(1u << 20, 'd');
  {
    // Chunked, so the limit is only found while reading.
    test::Conn c(port_);
    ASSERT_TRUE(c.send("POST / HTTP/1.1\r\nHost: h\r\nContent-Type: multipart/form-data; boundary=XyZ\r\n"
                       "Transfer-Encoding: chunked\r\n\r\n"));
    std::ostringstream hex;
    hex << std::hex << head_part.size() << "\r\n" << head_part << "\r\n";
    ASSERT_TRUE(c.send(hex.str()));
    for (int i = 0; i < 6; ++i) {
      std::ostringstream h;
      h << std::hex << data.size() << "\r\n";
      if (!c.send(h.str() + data + "\r\n")) break;
    }
    auto r = c.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 413);
  }
  EXPECT_TRUE(dir_empty_soon(tmp.path()));
  {
    test::Conn c(port_);
    ASSERT_TRUE(c.send("POST / HTTP/1.1\r\nHost: h\r\nContent-Type: multipart/form-data; boundary=XyZ\r\n"
                       "Content-Length: 3000000\r\n\r\n" + head_part + data));
    for (int i = 0; i < 500 && std::filesystem::is_empty(tmp.path()); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_FALSE(std::filesystem::is_empty(tmp.path()));
  }
  EXPECT_TRUE(dir_empty_soon(tmp.path()));
}

// The pieces of a multipart body are parsed (and spilled) on the worker
// pool: while one is held up, the only I/O thread still answers others.
TEST_F(ServerTest, MultipartPiecesAreParsedOffTheIoThread) {
  test::TempDir tmp;
  ServerOptions opt;
  opt.temp_dir = tmp.path();
  opt.io_threads = 1;
  opt.worker_threads = 4;
  opt.multipart.spill_threshold = 1024;
  std::mutex mu;
  std::thread::id io_thread;
  std::vector<std::thread::id> feed_threads;
  std::promise<void> holding, released;
  auto release = released.get_future().share();
  bool released_in_time = false;
  // The body limit is asked on the I/O thread, once the head is in.
  opt.body_limit = [&](std::string_view, std::string_view) -> size_t {
    std::lock_guard lock(mu);
    io_thread = std::this_thread::get_id();
    return 0;
  };
  opt.on_multipart_piece = [&] {
    bool first;
    {
      std::lock_guard lock(mu);
      first = feed_threads.empty();
      feed_threads.push_back(std::this_thread::get_id());
    }
    if (!first) return;
    holding.set_value();
    released_in_time = release.wait_for(60s) == std::future_status::ready;
  };
  start([](Request& req, Response& res) {
    if (req.path() == "/ping") return res.write("pong");
    auto form = req.multipart();
    const FormFile* f = form ? (*form)->file("f") : nullptr;
    res.write(f ? std::to_string(f->size) + (f->in_memory() ? " memory" : " spilled") : "error");
  }, opt);

  const std::string head_part = "--XyZ\r\nContent-Disposition: form-data; name=\"f\"; filename=\"a.bin\"\r\n\r\n";
  const std::string data(1u << 20, 'd');
  const std::string tail = "\r\n--XyZ--\r\n";
  auto upload = std::async(std::launch::async, [&]() -> std::optional<test::RawResponse> {
    test::Conn c(port_, 60000);
    if (!c.send("POST /up HTTP/1.1\r\nHost: h\r\nContent-Type: multipart/form-data; boundary=XyZ\r\n"
                "Content-Length: " + std::to_string(head_part.size() + data.size() + tail.size()) + "\r\n\r\n" +
                head_part + data + tail)) {
      return std::nullopt;
    }
    return c.read();
  });
  ASSERT_EQ(holding.get_future().wait_for(60s), std::future_status::ready);
  auto ping = test::fetch(port_, "GET", "/ping");
  released.set_value();
  ASSERT_TRUE(ping);
  EXPECT_EQ(ping->body, "pong");
  auto r = upload.get();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, std::to_string(data.size()) + " spilled");
  EXPECT_TRUE(released_in_time);
  {
    std::lock_guard lock(mu);
    EXPECT_NE(io_thread, std::thread::id());
    EXPECT_GT(feed_threads.size(), 1u);
    for (auto id : feed_threads) EXPECT_NE(id, io_thread);
  }
  EXPECT_TRUE(dir_empty_soon(tmp.path()));
}

std::string multipart_head(size_t data_size) {
  const std::string part = "--XyZ\r\nContent-Disposition: form-data; name=\"f\"; filename=\"a.bin\"\r\n\r\n";
  return "POST /up HTTP/1.1\r\nHost: h\r\nContent-Type: multipart/form-data; boundary=XyZ\r\n"
         "Content-Length: " + std::to_string(part.size() + data_size + 11) + "\r\n\r\n" + part;
}

// The spill files of all uploads together stay under the cap: the part that
// would pass it gets 503, and its upload's files go at once.
TEST_F(ServerTest, SpillSpaceIsCappedForTheProcess) {
  test::TempDir tmp;
  ServerOptions opt;
  opt.temp_dir = tmp.path();
  opt.multipart.spill_threshold = 1024;
  opt.spill_cap = 3u << 20;
  opt.default_body_limit = 64u << 20;
  start([](Request& req, Response& res) {
    auto form = req.multipart();
    const FormFile* f = form ? (*form)->file("f") : nullptr;
    res.write(f ? std::to_string(f->size) : "error");
  }, opt);
  // Under the cap, one after the other: each is served and gives its space back.
  const std::string tail = "\r\n--XyZ--\r\n";
  for (int i = 0; i < 3; ++i) {
    test::Conn c(port_, 20000);
    ASSERT_TRUE(c.send(multipart_head(2u << 20) + std::string(2u << 20, 'd') + tail));
    auto r = c.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, std::to_string(2u << 20));
  }
  EXPECT_TRUE(dir_empty_soon(tmp.path()));
  // One upload holds 2 MiB (its client stalls); the next one passes the cap.
  test::Conn holder(port_, 20000);
  ASSERT_TRUE(holder.send(multipart_head(8u << 20) + std::string(2u << 20, 'd')));
  for (int i = 0; i < 500 && server_->spilled_bytes() < (3u << 19); ++i) std::this_thread::sleep_for(10ms);
  test::Conn over(port_, 20000);
  ASSERT_TRUE(over.send(multipart_head(2u << 20) + std::string(2u << 20, 'd') + tail));
  auto r = over.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 503);
  EXPECT_EQ(r->body, "{\"error\":\"upload space full, try again later\"}\n");
  holder.close();
  EXPECT_TRUE(dir_empty_soon(tmp.path()));
  for (int i = 0; i < 500 && server_->spilled_bytes() > 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(server_->spilled_bytes(), 0u);
}

// A burst and then a trickle keeps the average rate up for a long while;
// every window after the grace period must bring its share, so the upload
// is cut and its spill file goes.
TEST_F(ServerTest, BurstThenTrickleIsCutAndLeavesNoFiles) {
  test::TempDir tmp;
  ServerOptions opt;
  opt.temp_dir = tmp.path();
  opt.multipart.spill_threshold = 1024;
  opt.body_rate_grace = 200ms;
  opt.body_window = 200ms;
  opt.body_window_bytes = 1024;
  start([](Request&, Response& res) { res.write("read"); }, opt);
  test::Conn c(port_, 20000);
  ASSERT_TRUE(c.send(multipart_head(8u << 20) + std::string(1u << 20, 'd')));
  for (int i = 0; i < 500 && server_->spilled_bytes() == 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(std::filesystem::is_empty(tmp.path()));
  // One byte every 50 ms until the server cuts the connection.
  std::optional<test::RawResponse> r;
  auto until = std::chrono::steady_clock::now() + 20s;
  bool sending = true;
  while (sending && std::chrono::steady_clock::now() < until) {
    sending = c.send("d");
    std::this_thread::sleep_for(50ms);  // the trickle itself
    if (server_->connections() == 0) break;
  }
  EXPECT_LT(std::chrono::steady_clock::now(), until);
  r = c.read();
  if (r) {
    EXPECT_EQ(r->status, 408);
  }
  EXPECT_TRUE(dir_empty_soon(tmp.path()));
  EXPECT_EQ(server_->spilled_bytes(), 0u);
}

// A connection cut while a piece of its upload is being parsed: the piece
// finishes on what it holds, and the spilled file goes with it.
TEST_F(ServerTest, UploadCutWhileAPieceIsParsedLeavesNoFiles) {
  test::TempDir tmp;
  ServerOptions opt;
  opt.temp_dir = tmp.path();
  opt.multipart.spill_threshold = 1024;
  std::atomic<int> pieces{0};
  std::promise<void> holding, released;
  auto release = released.get_future().share();
  opt.on_multipart_piece = [&] {
    // The first piece spills; the second is held.
    if (++pieces != 2) return;
    holding.set_value();
    (void)release.wait_for(60s);
  };
  start([](Request& req, Response& res) { res.write(req.multipart() ? "ok" : "error"); }, opt);
  const std::string head_part = "--XyZ\r\nContent-Disposition: form-data; name=\"f\"; filename=\"a.bin\"\r\n\r\n";
  test::Conn c(port_);
  ASSERT_TRUE(c.send("POST / HTTP/1.1\r\nHost: h\r\nContent-Type: multipart/form-data; boundary=XyZ\r\n"
                     "Content-Length: 3000000\r\n\r\n" + head_part + std::string(512u << 10, 'd')));
  ASSERT_EQ(holding.get_future().wait_for(60s), std::future_status::ready);
  EXPECT_FALSE(std::filesystem::is_empty(tmp.path()));
  // Stopping cuts the connection while the piece is still held.
  auto stopped = std::async(std::launch::async, [&] { return server_->stop(10s); });
  for (int i = 0; i < 3000 && server_->connections() > 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(server_->connections(), 0u);
  released.set_value();
  stopped.get();
  server_.reset();
  EXPECT_TRUE(dir_empty_soon(tmp.path()));
  EXPECT_EQ(pieces.load(), 2);
}

TEST(ServerStartTest, PortInUseIsAnError) {
  Server a([](Request&, Response&) {});
  auto port = a.start();
  ASSERT_TRUE(port);
  ServerOptions opt;
  opt.port = *port;
  Server b([](Request&, Response&) {}, opt);
  auto again = b.start();
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().message().starts_with("listen: "));
  ServerOptions bad;
  bad.address = "not-an-address";
  EXPECT_FALSE(Server([](Request&, Response&) {}, bad).start());
}

}  // namespace
}  // namespace mq::http
