// The sheet command relay through the whole application over real HTTP on
// both engines: POSTs of an editor, and relay streams read as a page reads
// them (an editor's, a reader's, and a stranger's attempts).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <limits>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include "auth/auth.h"
#include "files/api.h"
#include "files/relay.h"
#include "files/relay_store.h"
#include "files/shares.h"
#include "http/client.h"
#include "server/live_app.h"

namespace mq::files {
namespace relay_http_test {

// Checks the sheet relay's HTTP endpoints against a running application: status and body of each
// answer, rows stored, and events streamed. The fixture signs in four accounts and makes a sheet
// and a doc, with an editor who may write to both and a reader who may only follow the sheet.
// Tests send command lists with relay() and follow the sheet through a RelayReader, which has its
// own connection, so a POST can be watched arriving elsewhere. A test that needs live events first
// waits for the stream's presence event, since from then on the stream is subscribed.
std::string err(const std::string& t) { return R"({"error":")" + t + "\"}\n"; }

// A relay stream read frame by frame, as the page's EventSource reads it.
class RelayReader {
 public:
  // The request is sent and the response head read right here. If connecting or sending fails,
  // head_ stays empty, so tests check head() before they look at its status.
  RelayReader(uint16_t port, const std::string& token, const std::string& target) : conn_(port, 30000) {
    std::string req = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: authToken=" + token +
                      "\r\nSec-Fetch-Site: same-origin\r\nAccept: text/event-stream\r\n\r\n";
    if (conn_.ok() && conn_.send(req)) head_ = conn_.read_head();
  }
  const std::optional<mq::test::RawResponse>& head() const { return head_; }

  // The next frame without its final blank line ("" when the stream ended).
  std::string frame() {
    // Chunks need not line up with frames. The buffer is searched before the connection is read,
    // so a chunk with two frames gives the second one without another read, and a frame split over
    // chunks is joined first.
    while (true) {
      if (auto end = buf_.find("\n\n"); end != std::string::npos) {
        std::string f = buf_.substr(0, end);
        // The blank line goes too: with "a\n\nb\n\n" the end is at 1, three characters are erased
        // and "b\n\n" stays for the next call.
        buf_.erase(0, end + 2);
        return f;
      }
      auto c = conn_.read_chunk();
      // A failed read and an empty chunk both count as the end of the stream, and an incomplete
      // frame still in the buffer is not handed out.
      if (!c || c->empty()) return "";
      buf_ += *c;
    }
  }
  // The data of the next relay event (pings skipped); null when it ended.
  json::Value event() {
    while (true) {
      std::string f = frame();
      if (f.empty()) return nullptr;
      // A line that starts with a colon is a comment in the event stream format, which is the form
      // the pings take.
      if (f.starts_with(":")) continue;
      EXPECT_TRUE(f.starts_with("event: relay\ndata: ")) << f;
      // The 6 is the length of "data: ", so parsing starts at the JSON itself.
      auto v = json::parse_first(f.substr(f.find("data: ") + 6));
      EXPECT_TRUE(v) << f;
      return v ? *v : json::Value();
    }
  }
  // Events until one of `kind` (returned); null when the stream ended.
  json::Value until(const std::string& kind) {
    // Events of other kinds read on the way are thrown away, so a test that cares about them has
    // to use event().
    while (true) {
      auto e = event();
      if (e.is_null() || e.value("kind", "") == kind) return e;
    }
  }
  void close() { conn_.close(); }

 private:
  mq::test::Conn conn_;
  std::optional<mq::test::RawResponse> head_;
  std::string buf_;
};

// Events without "ops", such as hello and presence, give an empty list, so callers can append the
// result without looking at the kind.
std::vector<int64_t> seqs(const json::Value& ev) {
  std::vector<int64_t> out;
  if (ev.contains("ops")) {
    for (const auto& o : ev["ops"]) out.push_back(o["seq"].get<int64_t>());
  }
  return out;
}
// Both ends are included: range(6, 8) is 6, 7, 8.
std::vector<int64_t> range(int64_t from, int64_t to) {
  std::vector<int64_t> out;
  for (int64_t i = from; i <= to; ++i) out.push_back(i);
  return out;
}
// Keeps the order of the event, so the comparisons in the tests check the order of the names as
// well.
std::vector<std::string> peers(const json::Value& ev) {
  std::vector<std::string> out;
  if (ev.contains("peers")) {
    for (const auto& p : ev["peers"]) out.push_back(p.get<std::string>());
  }
  return out;
}

class RelayHTTP : public server::testing::LiveApp {
 protected:
  void SetUp() override {
    LiveApp::SetUp();
    // A fatal assertion in the base SetUp only leaves that function, so it has to be asked for
    // here before the application is used.
    if (HasFatalFailure()) return;
    cfg.AttachmentDir = (dir.path() / "att").string();
    for (const auto* u : {&owner, &editor, &reader, &stranger}) {
      ASSERT_TRUE(add_user(*u));
      auto t = auth::IssueSession(*u, false, cfg);
      ASSERT_TRUE(t) << t.error().message();
      tokens[*u] = *t;
    }
    // A failed creation becomes 0, which the check on the sheet's id below catches before anything
    // is shared.
    sheet = CreateUserFileDoc(owner, "Grid", "sheet", "a,b\n1,2", 0).value_or(0);
    doc = CreateUserFileDoc(owner, "Plan", "doc", "<p>x</p>", 0).value_or(0);
    ASSERT_GT(sheet, 0);
    // The last field of a share is the right to edit. The reader's false is why its POST gets 403,
    // while the stranger, who has no share, gets 404.
    ASSERT_TRUE(SetFileShares(owner, sheet, {{0, editor, true}, {0, reader, false}}));
    ASSERT_TRUE(SetFileShares(owner, doc, {{0, editor, true}}));
  }
  void TearDown() override {
    // The lock and hook are set through free functions and outlive the test object. A test's hook
    // may refer to its local barrier, so it must be gone before another append runs.
    setSheetAppendLockForTest(nullptr);
    setSheetAppendHookForTest(nullptr);
    LiveApp::TearDown();
  }

  mq::test::RawResponse relay(const std::string& who, const std::string& body) {
    return as(tokens[who], "POST", "/api/files/relay", body);
  }
  // The commands are pasted in as raw JSON, which lets a test send something other than a list or
  // control the exact bytes of the params.
  std::string body(int64_t id, const std::string& commands) {
    return "{\"id\":" + std::to_string(id) + ",\"commands\":" + commands + "}";
  }
  // The query follows "?id=", so it must be empty or begin with "&".
  std::unique_ptr<RelayReader> stream(const std::string& who, const std::string& query, const std::string& path =
                                                                                           "/api/files/relay/stream") {
    return std::make_unique<RelayReader>(port, tokens[who], path + "?id=" + std::to_string(sheet) + query);
  }
  // Opens a stream and reads its opening up to its own presence.
  std::unique_ptr<RelayReader> opened(const std::string& who) {
    // Presence comes after the catch-up and hello, so whatever a test posts once this returns
    // reaches the stream as a live event.
    auto s = stream(who, "");
    EXPECT_TRUE(s->head() && s->head()->status == 200);
    EXPECT_EQ(s->until("presence").value("kind", ""), "presence");
    return s;
  }
  void fill(int n) {
    // The 0 and the empty author are filled in by the store: on a fresh sheet these become numbers
    // 1 to n by the editor. No publish callback is passed.
    std::vector<SheetOp> ops(n, SheetOp{0, {}, "cell.set", "{}"});
    ASSERT_TRUE(AppendSheetOps(sheet, editor, ops).Err);
  }

  std::string owner = "owner@x.test", editor = "editor@x.test", reader = "reader@x.test",
              stranger = "stranger@x.test";
  std::map<std::string, std::string> tokens;
  mq::test::TempDir dir;
  int64_t sheet = 0, doc = 0;
};

TEST_P(RelayHTTP, PostAnswersByAccessBodyAndKind) {
  // A valid list, so that in the rows using it only the account or the file id can cause the
  // refusal.
  const std::string one = R"([{"seq":1,"id":"cell.set","params":{}}])";
  struct Case {
    std::string who, body;
    int status;
    std::string reply;
  } cases[] = {
      {reader, body(sheet, one), 403, err("Read-only: editors only")},
      {stranger, body(sheet, one), 404, err("File not found")},
      {editor, body(doc, one), 400, err("Not a sheet")},
      {editor, body(987654, one), 404, err("File not found")},
      {editor, "not json", 400, err("Invalid request")},
      {editor, body(0, one), 400, err("Invalid request")},
      {editor, R"({"id":"7","commands":[]})", 400, err("Invalid request")},
      {editor, body(sheet, R"({"id":"x"})"), 400, err("Invalid request")},
      {editor, body(sheet, "[]"), 200, "{\"success\":true,\"acked\":0}\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.who + " " + c.body);
    auto r = relay(c.who, c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(r.body, c.reply);
  }
  // The refused posts and the accepted empty list alike must leave the log untouched.
  EXPECT_EQ(count("sheet_ops"), 0);
}

TEST_P(RelayHTTP, CommandsAreNumberedStoredExactlyAndRelayedLive) {
  auto watcher = opened(reader);  // a read-only recipient follows too

  // Only selection commands: nothing stored, nothing published.
  auto r = relay(editor, body(sheet, R"([{"id":"selection.set","params":{"r":1}},{"id":"selection.move","params":[]}])"));
  // With nothing stored acked is 0; further down it is 3, the number of the last command stored.
  EXPECT_EQ(r.body, "{\"success\":true,\"acked\":0}\n");
  EXPECT_EQ(count("sheet_ops"), 0);

  // The params bytes as sent (spaces, escapes, key order), null as "null";
  // skipped: no params, empty id; the client's seq is ignored.
  const std::string p1 = R"({ "b" : [1, 2.50, "\u00e9\n"], "a":true })";
  r = relay(editor, body(sheet, R"([{"seq":99,"id":"cell.set","params":)" + p1 +
                                    R"(},{"id":"noparams"},{"id":"","params":{}},{"id":"cell.clear","PARAMS":null},)"
                                    R"({"id":"selection.set","params":{}},{"seq":-4,"id":"row.insert","params":  7 }])"));
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, "{\"success\":true,\"acked\":3}\n");
  auto rows = SheetOpsSince(sheet, 0, 10);
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 3u);
  // Six entries were sent and three kept, numbered without gaps. The key PARAMS is accepted in
  // capitals, and the blanks before 7 are not part of the value, while those inside p1 are.
  EXPECT_EQ((*rows)[0], (SheetOp{1, editor, "cell.set", p1}));
  EXPECT_EQ((*rows)[1], (SheetOp{2, editor, "cell.clear", "null"}));
  EXPECT_EQ((*rows)[2], (SheetOp{3, editor, "row.insert", "7"}));

  // The first event after the selection-only POST is this one.
  auto ev = watcher->event();
  EXPECT_EQ(ev.value("kind", ""), "ops");
  EXPECT_EQ(seqs(ev), (std::vector<int64_t>{1, 2, 3}));
  EXPECT_EQ(ev["ops"][0]["params"], p1);
  EXPECT_EQ(ev["ops"][0]["author"], editor);
  EXPECT_EQ(ev["ops"][0]["id"], "cell.set");
  // A live event has no lastSeq, unlike the catch-up pages and hello.
  EXPECT_FALSE(ev.contains("lastSeq"));
}

TEST_P(RelayHTTP, ParamsUpTo64KiBPassAndOneByteMoreRefusesTheWholePost) {
  // The quotes count: 65534 letters and two quotes make 65536 bytes, exactly 64 KiB, and the other
  // string has 65537.
  const std::string fits = "\"" + std::string(65534, 'q') + "\"";
  const std::string over = "\"" + std::string(65535, 'q') + "\"";
  auto r = relay(editor, body(sheet, R"([{"id":"a","params":)" + fits + "}]"));
  EXPECT_EQ(r.status, 200) << r.body;
  auto back = SheetOpsSince(sheet, 0, 5);
  ASSERT_TRUE(back && back->size() == 1);
  EXPECT_EQ(back->front().Params, fits);

  // The large command stands between two small ones. If commands were stored while the list is
  // being checked, "b" would already be in the log when "c" is refused.
  r = relay(editor, body(sheet, R"([{"id":"b","params":1},{"id":"c","params":)" + over + R"(},{"id":"d","params":2}])"));
  EXPECT_EQ(r.status, 413);
  EXPECT_EQ(r.body, err("Command too large"));
  // The one row is from the first POST.
  EXPECT_EQ(count("sheet_ops"), 1);
}

TEST_P(RelayHTTP, CatchUpGoesOutInPagesThenHelloThenPresence) {
  // Pages hold up to 200 commands, so after=5 leaves 295 to send: 6 to 205, then 206 to 300.
  fill(300);
  struct Case {
    std::string query;
    std::vector<std::pair<int64_t, int64_t>> pages;  // first and last of each "ops" event
  } cases[] = {
      {"&after=5", {{6, 205}, {206, 300}}},
      {"&after=5x", {{6, 205}, {206, 300}}},  // read leniently
      {"&after=abc", {{1, 200}, {201, 300}}},  // no number: 0
      {"&after=-3", {{1, 200}, {201, 300}}},
      {"&after=300", {}},
      {"&after=999", {}},                       // ahead of the log: nothing, lastSeq the log's
      {"", {}},                                 // a fresh open
  };
  // Streams stay open to the end: one that ends takes the account out of
  // the presence, which would race with the next one's.
  std::vector<std::unique_ptr<RelayReader>> open;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    // The reference stays good for this turn of the loop only, as the next emplace_back may move
    // the vector's elements.
    auto& s = open.emplace_back(stream(editor, c.query));
    ASSERT_TRUE(s->head());
    EXPECT_EQ(s->head()->status, 200);
    EXPECT_EQ(s->head()->header("Content-Type"), "text/event-stream");
    EXPECT_EQ(s->head()->header("Cache-Control"), "no-cache");
    EXPECT_EQ(s->head()->header("X-Accel-Buffering"), "no");
    for (const auto& [first, last] : c.pages) {
      auto ev = s->event();
      EXPECT_EQ(ev.value("kind", ""), "ops");
      EXPECT_EQ(seqs(ev), range(first, last));
      // On a page lastSeq is the number of that page's last command, 205 on the first page of
      // after=5, though the log ends at 300.
      EXPECT_EQ(ev.value("lastSeq", int64_t(0)), last);
    }
    auto hello = s->event();
    EXPECT_EQ(hello.value("kind", ""), "hello");
    // On hello it is the end of the log, whatever position the client asked for.
    EXPECT_EQ(hello.value("lastSeq", int64_t(0)), 300);
    // The editor's earlier streams are still open, yet the account is listed once.
    EXPECT_EQ(peers(hello), (std::vector<std::string>{editor}));
    auto presence = s->event();
    EXPECT_EQ(presence.value("kind", ""), "presence");
    EXPECT_EQ(peers(presence), (std::vector<std::string>{editor}));
  }
}

TEST_P(RelayHTTP, ReadDelegateFollowsTheStreamButCannotPost) {
  // The delegator may edit the sheet and the delegation grants only reading, so the refusal below
  // comes from the delegation and not from the share.
  ASSERT_TRUE(pool().exec("INSERT INTO delegations (delegator_email, delegate_email, permissions) VALUES (?, ?, ?)",
                          {editor, stranger, R"(["read"])"}));
  const std::string q = "?email=" + editor;
  auto r = as(tokens[stranger], "POST", "/api/files/relay" + q, body(sheet, R"([{"id":"a","params":1}])"));
  EXPECT_EQ(r.status, 403);
  EXPECT_NE(r.body.find("delegation does not grant permission: edit"), std::string::npos) << r.body;
  EXPECT_EQ(count("sheet_ops"), 0);
  // Reading acts for the delegator: present as the editor.
  auto s = stream(stranger, "&email=" + editor);
  ASSERT_TRUE(s->head());
  EXPECT_EQ(s->head()->status, 200);
  EXPECT_EQ(peers(s->until("hello")), (std::vector<std::string>{editor}));
}

TEST_P(RelayHTTP, CatchUpWhilePostsGoOnDeliversEveryNumberOnceInOrder) {
  fill(2000);
  std::atomic<bool> stop{false};
  // Starts at the end of the filled log, so it is right even if no POST gets through before the
  // stop.
  std::atomic<int64_t> last{2000};
  auto poster = std::async(std::launch::async, [&] {
    while (!stop) {
      auto r = relay(editor, body(sheet, R"([{"id":"a","params":1},{"id":"b","params":2},{"id":"c","params":3}])"));
      if (r.status != 200) return;
      last = json::parse_first(r.body).value_or(json::Value()).value("acked", int64_t(0));
    }
  });
  // From 0 the catch-up has at least ten pages to send, which gives the poster time to add
  // commands in between.
  auto s = stream(owner, "&after=0");
  std::vector<int64_t> got;
  while (true) {
    auto ev = s->event();
    ASSERT_FALSE(ev.is_null());
    if (ev.value("kind", "") == "hello") break;
    for (auto n : seqs(ev)) got.push_back(n);
    if (ev.value("kind", "") == "ops") EXPECT_LE(seqs(ev).size(), 200u);
  }
  stop = true;
  // The poster may be inside a POST when the flag is set, and the numbers of that POST count too,
  // so last is read only after it has ended.
  poster.wait();
  const int64_t final_seq = last;
  // Commands stored during the catch-up may come as live events after hello, so reading goes on up
  // to the last acknowledged number.
  while (got.empty() || got.back() < final_seq) {
    auto ev = s->event();
    ASSERT_FALSE(ev.is_null());
    for (auto n : seqs(ev)) got.push_back(n);
  }
  // Comparing with the full range catches a gap, a repeat and a wrong order at once.
  EXPECT_EQ(got, range(1, final_seq));
}

TEST_P(RelayHTTP, StreamRefusals) {
  struct Case {
    std::string who, query;
    int status;
    std::string reply;
  } cases[] = {
      {stranger, "?id=" + std::to_string(sheet), 404, err("File not found")},
      {editor, "?id=" + std::to_string(doc), 400, err("Not a sheet")},
      {editor, "?id=0", 400, err("Invalid ID")},
      {editor, "?id=x", 400, err("Invalid ID")},
      {editor, "", 400, err("Invalid ID")},
  };
  for (const auto& c : cases) {
    auto r = as(tokens[c.who], "GET", "/api/files/relay/stream" + c.query);
    EXPECT_EQ(r.status, c.status) << c.who << c.query;
    EXPECT_EQ(r.body, c.reply);
  }
}

TEST_P(RelayHTTP, PresenceFollowsStreamsAsTheyOpenAndEnd) {
  auto mine = opened(owner);
  auto e1 = opened(editor);
  // The owner's first presence was read in opened(), so this one announces the editor. The names
  // come sorted, not in order of arrival.
  EXPECT_EQ(peers(mine->until("presence")), (std::vector<std::string>{editor, owner}));
  auto e2 = opened(editor);
  // The second stream is announced with the same list. It has to be read here, or the wait after
  // the close would pick it up instead.
  EXPECT_EQ(peers(mine->until("presence")), (std::vector<std::string>{editor, owner}));
  // One of the editor's two streams ends: the editor has left.
  e1->close();
  EXPECT_EQ(peers(mine->until("presence")), (std::vector<std::string>{owner}));
  EXPECT_EQ(peers(e2->until("presence")), (std::vector<std::string>{owner}));
  auto r = relay(editor, body(sheet, R"([{"id":"a","params":1}])"));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(seqs(e2->until("ops")), (std::vector<int64_t>{1}));  // still served
}

TEST_P(RelayHTTP, ReaderThatStopsReadingLosesEventsAnotherStreamGetsThemAll) {
  auto stalled = opened(reader);
  auto steady = opened(editor);
  // 160 posts of 60000 letters come to about 9.6 MB.
  constexpr int64_t kPosts = 160;
  // Big enough that the socket buffers fill and the stalled stream's queue
  // runs over.
  const std::string big = body(sheet, R"([{"id":"big","params":")" + std::string(60000, 'z') + "\"}]");
  const std::string small = body(sheet, R"([{"id":"small","params":0}])");
  auto acked = [](const mq::test::RawResponse& r) {
    auto v = json::parse_first(r.body);
    return v ? v->value("acked", int64_t(0)) : int64_t(0);
  };
  // The final number is not known yet, and the maximum keeps the steady reader going until it is.
  std::atomic<int64_t> target{std::numeric_limits<int64_t>::max()};
  // Read on a thread of its own while the posts go out, so that this stream's queue does not fill
  // up as well.
  auto all = std::async(std::launch::async, [&] {
    std::vector<int64_t> got;
    while (got.empty() || got.back() < target.load()) {
      auto ev = steady->event();
      if (ev.is_null()) break;
      for (auto n : seqs(ev)) got.push_back(n);
    }
    return got;
  });
  for (int64_t i = 0; i < kPosts; ++i) ASSERT_EQ(relay(editor, big).status, 200);

  // The stalled reader reads again. Once it has drained what was held, a
  // command posted after that reaches it.
  std::vector<int64_t> got;
  // This thread fills got, and the test looks at it only after the wait below. The loop ends at
  // the first number above 160, which must belong to a small command.
  auto resumed = std::async(std::launch::async, [&] {
    while (got.empty() || got.back() <= kPosts) {
      auto ev = stalled->event();
      if (ev.is_null()) return;
      for (auto n : seqs(ev)) got.push_back(n);
    }
  });
  int64_t last = kPosts;
  // A small command may itself be dropped while the queue is full, so one is posted at each turn,
  // with up to 20 ms between them, until one arrives.
  for (int i = 0; i < 2000 && resumed.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready; ++i) {
    last = acked(relay(editor, small));
  }
  resumed.wait();
  // Set before the POST: a steady reader that had already received last + 1 under the old target
  // would wait for an event that never comes.
  target = last + 1;
  EXPECT_EQ(acked(relay(editor, small)), last + 1);
  EXPECT_EQ(all.get(), range(1, last + 1));
  ASSERT_FALSE(got.empty());
  EXPECT_GT(got.back(), kPosts);
  // Without losses got would hold at least 161 numbers, so fewer than 160 shows that events were
  // dropped.
  EXPECT_LT(got.size(), size_t(kPosts));
  EXPECT_TRUE(std::is_sorted(got.begin(), got.end()));
  // is_sorted lets equal neighbours pass, so repeats are ruled out separately.
  EXPECT_EQ(std::set<int64_t>(got.begin(), got.end()).size(), got.size());
}

TEST_P(RelayHTTP, PingComesFromTheSharedTaskAtItsInterval) {
  // A separate set of streams on the same hub, with a ping every 30 ms so that the test need not
  // wait long.
  auto relay_streams = std::make_shared<SheetRelayStreams>(
      process_sheet_hub(), SheetRelayStreams::Options{.ping = std::chrono::milliseconds(30)});
  auto handler = std::make_shared<FilesHandler>(FilesHandler{cfg, relay_streams});
  add_route("/test/relay-stream", services->Auth(
                                      [handler](http::Request& req, http::Response& res) {
                                        handler->SheetRelayStream(req, res);
                                      },
                                      cfg));
  auto s = stream(editor, "", "/test/relay-stream");
  ASSERT_TRUE(s->head());
  EXPECT_EQ(s->head()->status, 200);
  std::string f;
  // Hello and presence come before the first ping, hence several tries. frame() is used because
  // event() skips pings.
  for (int i = 0; i < 10 && f != ": ping"; ++i) f = s->frame();
  EXPECT_EQ(f, ": ping");
  s->close();
}

TEST_P(RelayHTTP, AppendersThatDoNotShareTheLockAnswerRelayFailedOnAClash) {
  // Each thread gets its own mutex, so holding it keeps no other thread out, as with two server
  // processes on one database.
  setSheetAppendLockForTest([]() -> std::mutex& {
    thread_local std::mutex own;
    return own;
  });
  // Both requests wait in the hook until the other is there too, so both have read the same last
  // number, 0, and both go on to insert number 1.
  std::barrier both(2);
  setSheetAppendHookForTest([&](int64_t, int64_t) { both.arrive_and_wait(); });
  auto post = [&] { return relay(editor, body(sheet, R"([{"id":"a","params":1},{"id":"b","params":2}])")); };
  auto a = std::async(std::launch::async, post);
  auto b = std::async(std::launch::async, post);
  auto ra = a.get(), rb = b.get();
  int failed = 0;
  // Which request loses is not fixed, so failures are counted rather than expected of one of them.
  for (const auto* r : {&ra, &rb}) {
    if (r->status == 500) {
      ++failed;
      EXPECT_EQ(r->body, err("Relay failed"));
    } else {
      EXPECT_EQ(r->status, 200) << r->body;
    }
  }
  EXPECT_GE(failed, 1);
  auto rows = pool().query("SELECT seq FROM sheet_ops WHERE file_id = ?", {sheet});
  ASSERT_TRUE(rows);
  std::set<int64_t> distinct;
  for (const auto& row : *rows) distinct.insert(row.int64(0));
  // The log must hold no number twice, whichever request won.
  EXPECT_EQ(distinct.size(), rows->size());
}

// A TEST_P suite has no cases to run until it is instantiated with parameters, here the database
// engines.
MQ_DB_ENGINES(RelayHTTP);

}  // namespace relay_http_test
}  // namespace mq::files
