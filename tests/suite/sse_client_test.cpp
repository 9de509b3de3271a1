// The event client against a scripted loopback server that sends exact
// bytes: the line parser, the reconnection delays (a fake sleeper), Stop,
// the wait for a session after a 401, and the desktop event payload.
#include "suite/sse_client.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "core/log.h"
#include "suite/script_server.h"

namespace mq::suite {
namespace {

using namespace std::chrono_literals;
using test::Latch;
using test::ScriptConn;
using test::ScriptServer;

using Events = std::vector<std::pair<std::string, std::string>>;

// Collects events from the client's thread.
struct Collector {
  std::mutex mu;
  Events events;
  // The callback holds a pointer to this collector, so the collector must outlive the run that
  // uses it.
  EventCallback cb() {
    return [this](const std::string& type, const std::string& data) {
      std::lock_guard lock(mu);
      events.emplace_back(type, data);
    };
  }
  Events get() {
    std::lock_guard lock(mu);
    return events;
  }
};

// Records every delay, returns at once, and stops the client at the n-th.
class CountingSleeper : public Sleeper {
 public:
  // With stop_at 2, Run gets through one wait and ends in the second, which bounds a loop that
  // would otherwise reconnect for ever.
  explicit CountingSleeper(size_t stop_at) : stop_at_(stop_at) {}
  // Set after construction, because the client takes the sleeper in its options and so has to be
  // created second. While it is null nothing is stopped.
  SSEClient* client = nullptr;
  bool sleep_for(std::chrono::milliseconds d, std::stop_token stop) override {
    std::lock_guard lock(mu_);
    // Recorded before the stop check, so the delay that ends the run is in calls() too.
    calls_.push_back(d);
    if (calls_.size() >= stop_at_ && client) {
      client->Stop();
      // False tells the client that the wait was cut short by a stop.
      return false;
    }
    return !stop.stop_requested();
  }
  std::vector<std::chrono::milliseconds> calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  std::mutex mu_;
  size_t stop_at_;
  std::vector<std::chrono::milliseconds> calls_;
};

// The script sends the response head and the body and then returns, which closes the connection.
// That's how a client sees "end of stream".
ScriptServer::Script Stream(std::string body) {
  return [body = std::move(body)](ScriptConn& c) { c.Send(std::string(test::kStreamHead) + body); };
}

// An event is delivered at a blank line, and only if a type or data line came before it. One blank
// after "data:" is removed and no more, so "data:  x" yields " x", while the type is trimmed on
// both sides. A second data line replaces the first. What the stream leaves without a closing
// blank line is thrown away.
TEST(SSEParser, EachStreamDeliversTheEventsThePartsOfItsLinesDescribe) {
  struct Case {
    const char* name;
    std::string body;
    Events want;
  };
  const std::string msg = R"({"id":7,"email":"a@x.test"})";
  const Case cases[] = {
      {"typed event with object data", "event: new_message\ndata: " + msg + "\n\n", {{"new_message", msg}}},
      {"heartbeat comment alone", ": heartbeat\n\n", {}},
      {"two data lines keep the second", "event: e\ndata: one\ndata: two\n\n", {{"e", "two"}}},
      {"no blank, one blank, two blanks", "data:x\n\ndata: x\n\ndata:  x\n\n", {{"", "x"}, {"", "x"}, {"", " x"}}},
      {"data without an event line", "data: {}\n\n", {{"", "{}"}}},
      {"CRLF line ends", "event: a\r\ndata: 1\r\n\r\nevent: b\r\ndata: 2\r\n\r\n", {{"a", "1"}, {"b", "2"}}},
      {"type trimmed of blanks", "event: \t spaced \t\ndata: 1\n\n", {{"spaced", "1"}}},
      {"id and retry ignored", "id: 5\nretry: 100\nevent: a\ndata: 1\n\n", {{"a", "1"}}},
      {"type alone is an event", "event: ping\n\n", {{"ping", ""}}},
      {"state cleared after each event", "event: a\ndata: 1\n\ndata: 2\n\n", {{"a", "1"}, {"", "2"}}},
      {"blank lines alone deliver nothing", "\n\n\r\n", {}},
      {"an unfinished last event is dropped", "event: a\ndata: 1\n\nevent: b\ndata: 2", {{"a", "1"}}},
      {"colon inside data kept", "data: a: b\n\n", {{"", "a: b"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptServer server({Stream(c.body)});
    auto client = NewSSEClientWithCoreToken(server.url(), nullptr, "");
    Collector got;
    // Makes one connection and doesn't retry, so no sleeper is needed here.
    auto st = client->streamOnce(got.cb());
    // Even an orderly close comes back as an error, which gives Run a reason to log before it
    // reconnects.
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "end of stream");
    // The client itself reports "connected" with empty data before any event of the body.
    Events want = {{"connected", ""}};
    want.insert(want.end(), c.want.begin(), c.want.end());
    EXPECT_EQ(got.get(), want);
  }
}

// The cuts fall inside the event type, between CR and LF, and inside the JSON text. A parser that
// treated each read as complete would fail at every one of them.
TEST(SSEParser, AFrameSplitAcrossReadsIsJoined) {
  Latch first_seen;
  ScriptServer server({[&](ScriptConn& c) {
    c.Send(std::string(test::kStreamHead) + "event: a\ndata: 1\n\nevent: new_mes");
    // The client has read the first piece once it has delivered "a".
    ASSERT_TRUE(first_seen.Wait());
    c.Send("sage\r");
    c.Send("\ndata: {\"k\":");
    c.Send("2}\n\n");
  }});
  // Trailing slashes are removed from the base address, however many there are.
  auto client = NewSSEClientWithCoreToken(server.url() + "///", nullptr, "");
  EXPECT_EQ(client->base_url(), server.url());
  Collector got;
  EventCallback cb = [&](const std::string& type, const std::string& data) {
    got.cb()(type, data);
    if (type == "a") first_seen.Open();
  };
  auto st = client->streamOnce(cb);
  EXPECT_FALSE(st);
  EXPECT_EQ(got.get(), (Events{{"connected", ""}, {"a", "1"}, {"new_message", R"({"k":2})"}}));
}

TEST(SSEParser, AnOverlongLineEndsTheStreamAndTheClientReconnects) {
  // One MiB over the limit: 8,388,608 + 1,048,576 = 9,437,184 bytes, sent as 144 blocks of 64 KiB
  // with no line end among them.
  const size_t huge = kMaxEventLine + (1u << 20);
  ScriptServer server({
      [&](ScriptConn& c) {
        c.Send(std::string(test::kStreamHead) + "event: big\ndata: ");
        const std::string block(64u << 10, 'x');
        for (size_t sent = 0; sent < huge; sent += block.size()) {
          if (!c.Send(block)) return;  // the client gave up: what we want
        }
        // Keeps the connection open, so the stream can end only because the client gives up, not
        // because the server closed it.
        c.Hold();
      },
      Stream("event: after\ndata: 1\n\n"),
  });
  // The first wait follows the overlong line, the second follows the end of the next stream;
  // stopping there gives exactly two requests.
  auto sleeper = std::make_shared<CountingSleeper>(2);
  auto client = NewSSEClientWithCoreToken(server.url(), nullptr, "", {.sleeper = sleeper});
  sleeper->client = client.get();
  Collector got;
  log::Capture logs;
  client->Run(got.cb());
  // Nothing of the cut-off event survives: "big" isn't delivered, and its type doesn't leak into
  // the second stream.
  EXPECT_EQ(got.get(), (Events{{"connected", ""}, {"connected", ""}, {"after", "1"}}));
  EXPECT_EQ(server.requests(), 2u);
  EXPECT_TRUE(logs.contains("[suite-sse] stream error: event stream line longer than 8388608 bytes — reconnecting in 1s"))
      << logs.text();
}

// Each of the seven connections is followed by one wait. The delay doubles from 1 s to 16 s, and
// the next step, 32 s, is capped at 30 s. Resetting after a good stream would show up as a second
// 1 s in the list.
TEST(SSEClientRun, DelaysDoubleToThirtySecondsAndNeverReset) {
  // Failed and successful connections alternate; none resets the delay.
  ScriptServer server({
      [](ScriptConn& c) { c.Send("HTTP/1.1 500 Internal Server Error\r\nContent-Length: 0\r\n\r\n"); },
      Stream("event: hello\ndata: 1\n\n"),
      [](ScriptConn& c) { c.Send("HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n"); },
      Stream("event: hello\ndata: 2\n\n"),
      Stream(""),
      [](ScriptConn& c) { c.Send("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n"); },
      Stream("event: hello\ndata: 3\n\n"),
  });
  auto sleeper = std::make_shared<CountingSleeper>(7);
  auto client = NewSSEClientWithCoreToken(server.url(), nullptr, "", {.sleeper = sleeper});
  sleeper->client = client.get();
  Collector got;
  log::Capture logs;
  client->Run(got.cb());
  EXPECT_EQ(sleeper->calls(), (std::vector<std::chrono::milliseconds>{1s, 2s, 4s, 8s, 16s, 30s, 30s}));
  EXPECT_EQ(server.requests(), 7u);
  for (const char* line : {"[suite-sse] stream error: unexpected status 500 Internal Server Error — reconnecting in 1s",
                           "[suite-sse] stream error: end of stream — reconnecting in 2s",
                           "[suite-sse] stream error: unexpected status 502 Bad Gateway — reconnecting in 4s",
                           "[suite-sse] stream error: unexpected status 404 Not Found — reconnecting in 30s",
                           "[suite-sse] stream error: end of stream — reconnecting in 30s",
                           "[suite-sse] connected to " })
    EXPECT_TRUE(logs.contains(line)) << line << "\n" << logs.text();
  // The line end right after the address shows that nothing else is logged behind it.
  EXPECT_TRUE(logs.contains("[suite-sse] connected to " + server.url() + "\n")) << logs.text();
  // Four of the seven replies were streams, hence four "connected"; the empty one brought nothing
  // else. The 500, 502 and 404 replies deliver no event at all.
  Events want = {{"connected", ""}, {"hello", "1"}, {"connected", ""}, {"hello", "2"},
                 {"connected", ""}, {"connected", ""}, {"hello", "3"}};
  EXPECT_EQ(got.get(), want);
}

TEST(SSEClientRun, ARefusedPortIsATransportErrorAndIsRetried) {
  int port;
  {
    // Started only to obtain a port number that was free a moment ago. The scope ends the server,
    // so the connection below is refused.
    ScriptServer gone({});
    port = gone.port();
  }
  auto sleeper = std::make_shared<CountingSleeper>(2);
  auto client = NewSSEClientWithCoreToken("http://127.0.0.1:" + std::to_string(port), nullptr, "", {.sleeper = sleeper});
  sleeper->client = client.get();
  log::Capture logs;
  Collector got;
  client->Run(got.cb());
  // A connection that can't be made follows the same doubling delays as an error status.
  EXPECT_EQ(sleeper->calls(), (std::vector<std::chrono::milliseconds>{1s, 2s}));
  EXPECT_TRUE(got.get().empty());
  // Only the beginning is compared, because the text after it describes the transport's own error.
  EXPECT_TRUE(logs.contains("[suite-sse] stream error: GET http://127.0.0.1:" + std::to_string(port) +
                            "/api/events?mailbox=inbox: "))
      << logs.text();
}

// A token source that returns an empty string and no source at all must look the same on the wire:
// the Cookie header is left out, not sent empty. The same goes for an empty core token.
TEST(SSEClientRun, RequestCarriesTheSessionCookieAndTheCoreToken) {
  ScriptServer server({Stream("")});
  struct Case {
    TokenSource token;
    std::string core;
    std::vector<std::string> present, absent;
  };
  const Case cases[] = {
      {[] { return std::string("tok-1"); }, "core-9",
       {"GET /api/events?mailbox=inbox HTTP/1.1\r\n", "Cookie: authToken=tok-1\r\n", "X-Core-Token: core-9\r\n",
        "Accept: text/event-stream\r\n", "Accept-Encoding: identity\r\n", "X-ZQ-App: suite\r\n"},
       {}},
      {[] { return std::string(); }, "", {"Accept: text/event-stream\r\n"}, {"Cookie:", "X-Core-Token:"}},
      {nullptr, "", {"Accept-Encoding: identity\r\n"}, {"Cookie:", "X-Core-Token:"}},
  };
  size_t n = 0;
  for (const auto& c : cases) {
    // The slash at the end of the address must not be doubled; the first case expects the path to
    // begin with a single one.
    auto client = NewSSEClientWithCoreToken(server.url() + "/", c.token, c.core);
    Collector got;
    EXPECT_FALSE(client->streamOnce(got.cb()));
    auto heads = server.heads();
    // The server keeps the heads of all cases, so the count grows by one each time and back() is
    // the request just made.
    ASSERT_EQ(heads.size(), ++n);
    for (const auto& p : c.present) EXPECT_NE(heads.back().find(p), std::string::npos) << p << "\n" << heads.back();
    for (const auto& a : c.absent) EXPECT_EQ(heads.back().find(a), std::string::npos) << a << "\n" << heads.back();
  }
}

// Records delays and then waits for real (up to a minute) until stopped.
class BlockingSleeper : public Sleeper {
 public:
  Latch entered;
  bool sleep_for(std::chrono::milliseconds, std::stop_token stop) override {
    // Opened before waiting, so the test knows that Run has reached its delay and can call Stop at
    // that point.
    entered.Open();
    // Ignores the requested delay. A minute is far longer than the 10 s the tests allow, so only
    // the stop token can end the wait in time.
    return real_sleeper()->sleep_for(60s, stop);
  }
};

// Covers the three places where Stop can strike: during a read with no data coming, during a
// delay, and before Run starts.
TEST(SSEClientRun, StopEndsAnOpenStreamAndAWait) {
  // In a stream that sends nothing more.
  {
    Latch connected;
    ScriptServer server({[](ScriptConn& c) {
      c.Send(std::string(test::kStreamHead) + ": hi\n\n");
      c.Hold();
    }});
    auto client = NewSSEClientWithCoreToken(server.url(), nullptr, "");
    // The future from std::async waits for its thread when destroyed. Declared after the client,
    // it is destroyed first, so the thread can't outlive the client.
    auto run = std::async(std::launch::async, [&] {
      client->Run([&](const std::string& type, const std::string&) {
        if (type == "connected") connected.Open();
      });
    });
    // Without this, Stop could come before the connection was made and would not exercise an open
    // stream.
    ASSERT_TRUE(connected.Wait());
    client->Stop();
    EXPECT_EQ(run.wait_for(10s), std::future_status::ready) << "Run did not end after Stop";
  }
  // In the wait between two streams.
  {
    ScriptServer server({Stream("")});
    auto sleeper = std::make_shared<BlockingSleeper>();
    auto client = NewSSEClientWithCoreToken(server.url(), nullptr, "", {.sleeper = sleeper});
    auto run = std::async(std::launch::async, [&] { client->Run([](const std::string&, const std::string&) {}); });
    ASSERT_TRUE(sleeper->entered.Wait());
    client->Stop();
    EXPECT_EQ(run.wait_for(10s), std::future_status::ready) << "Run did not end after Stop";
    // Ending the delay early must not lead to another connection.
    EXPECT_EQ(server.requests(), 1u);
  }
  // Stopped before it runs: nothing is sent.
  {
    ScriptServer server({Stream("")});
    auto client = NewSSEClientWithCoreToken(server.url(), nullptr, "");
    // The stop is remembered: a later Run returns without connecting or calling back.
    client->Stop();
    client->Run([](const std::string&, const std::string&) { ADD_FAILURE() << "callback after Stop"; });
    EXPECT_EQ(server.requests(), 0u);
  }
}

TEST(SSEClientRun, A401WaitsForASessionThenReconnectsAfterTheCurrentDelay) {
  ScriptServer server({
      [](ScriptConn& c) { c.Send("HTTP/1.1 401 Unauthorized\r\nContent-Length: 13\r\n\r\nunauthorized\n"); },
      Stream("event: hello\ndata: 1\n\n"),
  });
  // The limit of 100 waits is only a safety net against an endless loop; the "hello" callback is
  // what ends this run.
  auto sleeper = std::make_shared<CountingSleeper>(100);
  std::atomic<int> calls{0};
  std::atomic<size_t> requests_when_signed_in{0};
  TokenSource token = [&]() -> std::string {
    // The first three reads find no session and the fourth does, which lets the client go through
    // the waiting phase twice.
    if (++calls <= 3) return "";
    // Keeps the request count from the first successful read only. The token is read again for the
    // next request, and that must not overwrite it.
    if (requests_when_signed_in == 0) requests_when_signed_in = server.requests();
    return "fresh";
  };
  auto client = NewSSEClientWithCoreToken(server.url(), token, "", {.sleeper = sleeper});
  sleeper->client = client.get();
  Collector got;
  log::Capture logs;
  client->Run([&](const std::string& type, const std::string& data) {
    got.cb()(type, data);
    // Stops the client from inside its own callback, on the thread that is in Run. No delay
    // follows the second stream, so the list below ends at three entries.
    if (type == "hello") client->Stop();
  });
  // Two polls of 15 s found no session, and nothing more was sent meanwhile.
  EXPECT_EQ(sleeper->calls(), (std::vector<std::chrono::milliseconds>{15s, 15s, 1s}));
  // Only the request that got the 401 had been sent when the session appeared.
  EXPECT_EQ(requests_when_signed_in.load(), 1u);
  auto heads = server.heads();
  ASSERT_EQ(heads.size(), 2u);
  // The token is read afresh for each connection, so the first request has no cookie and the
  // second has the new one.
  EXPECT_EQ(heads[0].find("Cookie:"), std::string::npos);
  EXPECT_NE(heads[1].find("Cookie: authToken=fresh\r\n"), std::string::npos);
  EXPECT_TRUE(logs.contains("[suite-sse] stream error: 401 unauthorized — waiting for session — reconnecting in 1s"))
      << logs.text();
  EXPECT_EQ(got.get(), (Events{{"connected", ""}, {"hello", "1"}}));
}

// The token source stays empty, so the client could never leave the waiting phase by itself; only
// Stop ends it.
TEST(SSEClientRun, A401StoppedWhileWaitingForASessionReturns) {
  ScriptServer server({[](ScriptConn& c) { c.Send("HTTP/1.1 401 Unauthorized\r\nContent-Length: 0\r\n\r\n"); }});
  auto sleeper = std::make_shared<BlockingSleeper>();
  auto client = NewSSEClientWithCoreToken(server.url(), [] { return std::string(); }, "", {.sleeper = sleeper});
  auto run = std::async(std::launch::async, [&] { client->Run([](const std::string&, const std::string&) {}); });
  ASSERT_TRUE(sleeper->entered.Wait());
  client->Stop();
  EXPECT_EQ(run.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(server.requests(), 1u);
}

TEST(SSEPayload, BridgePayloadEmbedsTheDataAsItCame) {
  struct Case {
    const char* name;
    std::string data;
    std::string want;
  };
  const Case cases[] = {
      {"object with blanks around the address", R"({ "id": 1,  "email": "  Ann@X.test  " })",
       R"({"data":{ "id": 1,  "email": "  Ann@X.test  " },"email":"Ann@X.test"})"},
      {"a list", R"([{"email":"a@x.test"}])", R"({"data":[{"email":"a@x.test"}],"email":""})"},
      {"no data", "", R"({"data":null,"email":""})"},
      {"invalid JSON", R"({"email":"a@x.test")", R"({"email":"","data":null})"},
      {"trailing garbage", R"({"email":"a@x.test"} x)", R"({"email":"","data":null})"},
      {"garbage behind a NUL byte", R"({"email":"a@x.test"})" + std::string(2, '\0') + "c", R"({"email":"","data":null})"},
      {"a NUL byte at the end", R"({"email":"a@x.test"})" + std::string(1, '\0'), R"({"email":"","data":null})"},
      {"a number email", R"({"email":42})", R"({"data":{"email":42},"email":""})"},
      {"JSON null", "null", R"({"data":null,"email":""})"},
      {"an address needing escapes", R"({"email":"<a&b>@x.test"})",
       R"({"data":{"email":"<a&b>@x.test"},"email":"\u003ca\u0026b\u003e@x.test"})"},
      {"unicode escapes kept", R"({"subject":"\u00e9t\u00e9","email":"b@x.test"})",
       R"({"data":{"subject":"\u00e9t\u00e9","email":"b@x.test"},"email":"b@x.test"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(BridgePayload("new_message", c.data), c.want);
  }
}

// Valid JSON that isn't an object is refused just like broken text, and so is a second object
// after the first.
TEST(SSEPayload, ParseEventPayloadTakesOnlyObjects) {
  auto obj = ParseEventPayload(R"({"email":"a@x.test","n":[1]})");
  ASSERT_TRUE(obj);
  EXPECT_EQ((*obj)["email"], "a@x.test");
  for (const char* other : {"null", "[1]", "\"text\"", "3", "", "{", "{} {}"})
    EXPECT_FALSE(ParseEventPayload(other)) << other;
  // The length of 5 keeps the NUL and what follows it. Without it the string would end at the NUL
  // and be a plain "{}", which is accepted.
  EXPECT_FALSE(ParseEventPayload(std::string("{}\0{}", 5)));
}

}  // namespace
}  // namespace mq::suite
