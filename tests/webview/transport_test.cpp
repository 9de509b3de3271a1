// The page transport and the runtime bridge, against a real WebKitGTK under
// a virtual display.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <latch>

#include "core/crypto.h"
#include "server/chain.h"
#include "webview/runtime.h"
#include "desktop_fixture.h"

namespace mq::webview {
namespace {

using testing::EventLog;
using testing::RunningApp;
using testing::Scratch;
using testing::WaitUntil;

// Leaves the address unset, which opens the root page. Tests with several windows pass different
// names to tell them apart.
WindowOptions MainWindow(std::string name = "main") {
  WindowOptions o;
  o.name = std::move(name);
  o.title = "Layer check";
  o.width = 900;
  o.height = 600;
  return o;
}

// Runs the script as the body of an async function, so scripts here use await and return directly.
// A failed script is recorded together with its text and yields a null value, so the test carries
// on and its comparisons fail.
json::Value EvalOk(Window& w, const std::string& js) {
  auto r = w.Eval(js);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message()) << "\nscript: " << js;
  return r ? *r : json::Value();
}

TEST(WebviewTransport, PageHostIsTheOneTheServerAccepts) {
  // Two headers each define this name; if they drift apart, the server refuses the requests that
  // the listener passes on. EXPECT_STREQ compares the text, not the pointers.
  EXPECT_STREQ(kPageHost, server::kWebviewPageHost);
}

struct BodyCase {
  const char* name;
  const char* setup;  // defines `body` and `type`
};

TEST(WebviewTransport, RequestBodiesArriveWholeWithMethodPathAndHost) {
  Scratch scratch;
  RunningApp run({}, scratch.path());
  // A start that failed shows up as text in error(), so this has to hold before a window is
  // opened.
  ASSERT_EQ(run.error(), "");
  auto w = run.Open(MainWindow());
  const BodyCase cases[] = {
      {"json", "const body = JSON.stringify({a: [1, {b: 'ü ✓ 😀'}], c: null}); const type = 'application/json';"},
      {"one MiB string", "const body = 'abcdefgh'.repeat(131072); const type = 'text/plain';"},
      {"url-encoded form", "const body = new URLSearchParams({name: 'Zoë & co', n: '1'}).toString();"
                           " const type = 'application/x-www-form-urlencoded';"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The page compares the echoed body itself and returns only the verdict and sizes, so the
    // large string need not travel back through Eval.
    std::string js = std::string(c.setup) +
                     "const r = await fetch('/echo?x=1', {method: 'POST', headers: {'Content-Type': type}, body});"
                     "const e = await r.json();"
                     "return {same: e.body === body, sent: new TextEncoder().encode(body).length, size: e.size,"
                     " method: e.method, path: e.path, query: e.query, host: e.headers.Host,"
                     " type: e.headers['Content-Type'] || '', sentType: type};";
    auto v = EvalOk(*w, js);
    EXPECT_EQ(v["same"], true);
    // Sizes are compared in UTF-8 bytes, hence the TextEncoder in the script: the emoji counts 2
    // in a JavaScript string's length but 4 bytes on the wire.
    EXPECT_EQ(v["size"], v["sent"]);
    EXPECT_EQ(v["method"], "POST");
    EXPECT_EQ(v["path"], "/echo");
    EXPECT_EQ(v["query"], "x=1");
    EXPECT_EQ(v["host"], "mailquill.localhost");
    // A prefix check, since the engine may add parameters such as a charset after the type.
    EXPECT_TRUE(v["type"].get<std::string>().starts_with(v["sentType"].get<std::string>())) << v["type"];
  }
}

// Bodies that hold files (Blobs): under the old custom scheme reading them
// crashed the engine; over the listener they arrive as sent.
TEST(WebviewTransport, BodiesWithFilesArriveByteForByte) {
  Scratch scratch;
  std::mutex mu;
  // Filled by the handler and read by the test, both under mu. The two stand before the app, so
  // they outlive the handler that refers to them.
  std::vector<PageRequest> seen;
  AppOptions o;
  auto pages = CheckPages(testing::kPages);
  // Wraps the standard test pages: /upload is recorded and answered here, and other paths fall
  // through to them.
  o.handler = [&](const PageRequest& req, PageWriter& out) {
    if (req.path == "/upload") {
      {
        std::lock_guard lock(mu);
        seen.push_back(req);
      }
      out.Start(200, {{"Content-Type", "text/html; charset=utf-8"}});
      out.Write("<title>uploaded</title>");
      return;
    }
    pages(req, out);
  };
  RunningApp run(std::move(o), scratch.path());
  ASSERT_EQ(run.error(), "");
  EventLog ready;
  auto w = run.Open(MainWindow(), &ready);
  // Prefix for each case's script. The file's 1024 bytes run through the 256 byte values four
  // times, zero, CR and LF included, so a conversion to text on the way would change them.
  const std::string make =
      "const bytes = new Uint8Array(1024); for (let i = 0; i < bytes.length; i++) bytes[i] = i % 256;"
      "const file = new File([bytes], 'all-bytes.bin', {type: 'application/octet-stream'});"
      "const fd = new FormData(); fd.append('note', 'h\\u00e9llo'); fd.append('file', file);";
  struct Case {
    const char* name;
    const char* send;
    bool multipart;
  };
  // sendBeacon reports only that the request was queued, so the last case maps true to 200 and
  // relies on the wait below for the arrival.
  const Case cases[] = {
      {"fetch with form data", "return (await fetch('/upload', {method: 'POST', body: fd})).status;", true},
      {"XMLHttpRequest with form data",
       "return await new Promise((ok) => { const x = new XMLHttpRequest(); x.open('POST', '/upload');"
       " x.onload = () => ok(x.status); x.send(fd); });",
       true},
      {"fetch with a file", "return (await fetch('/upload', {method: 'POST', body: file})).status;", false},
      {"fetch with a Request", "return (await fetch(new Request('/upload', {method: 'POST', body: file}))).status;",
       false},
      {"beacon with a file", "return navigator.sendBeacon('/upload', file) ? 200 : 0;", false},
  };
  std::string expected;
  for (int i = 0; i < 1024; ++i) expected.push_back(static_cast<char>(i % 256));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard lock(mu);
      // Emptied before each case so that front() below is that case's own request.
      seen.clear();
    }
    EXPECT_EQ(EvalOk(*w, make + c.send), 200);
    // The predicate takes the lock afresh on each poll and lets go in between. Holding it around
    // the wait would block the handler that has to add the request.
    ASSERT_TRUE(WaitUntil([&] {
      std::lock_guard lock(mu);
      return !seen.empty();
    }));
    std::lock_guard lock(mu);
    const PageRequest& req = seen.front();
    EXPECT_EQ(req.method, "POST");
    EXPECT_EQ(req.header("host"), "mailquill.localhost");
    if (c.multipart) {
      // The engine picks the boundary, so only the text before it can be compared.
      EXPECT_TRUE(req.header("content-type").starts_with("multipart/form-data; boundary=")) << req.header("content-type");
      // The match runs from the part's headers to the delimiter after it, so one byte too many or
      // too few at either end of the file breaks it.
      EXPECT_NE(req.body.find("filename=\"all-bytes.bin\"\r\nContent-Type: application/octet-stream\r\n\r\n" +
                              expected + "\r\n--"),
                std::string::npos);
      EXPECT_NE(req.body.find("name=\"note\"\r\n\r\nh\xC3\xA9llo\r\n"), std::string::npos);
    } else {
      EXPECT_EQ(req.header("content-type"), "application/octet-stream");
      EXPECT_EQ(req.body, expected);
    }
  }

  // A plain form posting a file: the engine posts it, its answer is shown.
  EvalOk(*w,
         make +
             "const form = document.createElement('form'); form.method = 'post'; form.action = '/upload';"
             "form.enctype = 'multipart/form-data'; const input = document.createElement('input');"
             "input.type = 'file'; input.name = 'file'; const dt = new DataTransfer(); dt.items.add(file);"
             "input.files = dt.files; form.appendChild(input); document.body.appendChild(form);"
             "form.requestSubmit();");
  EXPECT_TRUE(WaitUntil([&] {
    std::lock_guard lock(mu);
    return seen.size() >= 1 && seen.back().body.find(expected) != std::string::npos;
  }));
  // The title comes from the handler's answer, so seeing it means the window went on to show that
  // page.
  EXPECT_TRUE(WaitUntil([&] { return EvalOk(*w, "return document.title;") == "uploaded"; }));
}

TEST(WebviewTransport, BeaconFrameAndRuntimePathReachTheProgram) {
  Scratch scratch;
  std::mutex mu;
  std::vector<std::string> beacons;
  AppOptions o;
  auto pages = CheckPages(testing::kPages);
  o.handler = [&](const PageRequest& req, PageWriter& out) {
    // Only takes a note; the request still goes on to the standard pages, which answer it. The
    // lock is released before that call.
    if (req.path == "/beacon") {
      std::lock_guard lock(mu);
      beacons.push_back(req.method + " " + req.body);
    }
    pages(req, out);
  };
  RunningApp run(std::move(o), scratch.path());
  ASSERT_EQ(run.error(), "");
  auto w = run.Open(MainWindow());

  // True means that the engine accepted the beacon for sending, not that it arrived, hence the
  // wait that follows.
  EXPECT_EQ(EvalOk(*w, "return navigator.sendBeacon('/beacon', 'closing-state');"), true);
  EXPECT_TRUE(WaitUntil([&] {
    std::lock_guard lock(mu);
    return !beacons.empty();
  }));
  {
    std::lock_guard lock(mu);
    ASSERT_FALSE(beacons.empty());
    EXPECT_EQ(beacons[0], "POST closing-state");
  }

  // A same-origin frame: the page reads the frame's document and the
  // storage the frame wrote.
  auto frame = EvalOk(*w,
                      "const f = document.createElement('iframe'); f.src = '/frame.html';"
                      "await new Promise((ok) => { f.onload = ok; document.body.appendChild(f); });"
                      "return {title: f.contentDocument.title, text: f.contentDocument.getElementById('inner').textContent,"
                      " stored: localStorage.getItem('from-frame'),"
                      " runtimeInFrame: typeof f.contentWindow.__zq};");
  // The script waited for the frame's load event, so its document is complete when it is read.
  EXPECT_EQ(frame["title"], "Inner frame");
  EXPECT_EQ(frame["text"], "inner");
  // Frame and page share the origin and so the same localStorage; a frame served from another
  // origin would leave this empty.
  EXPECT_EQ(frame["stored"], "frame-value");
  EXPECT_EQ(frame["runtimeInFrame"], "undefined");  // top frames only

  auto rt = EvalOk(*w,
                   "const r = await fetch('/_zq/runtime.js'); return {status: r.status,"
                   " type: r.headers.get('Content-Type'), text: await r.text()};");
  EXPECT_EQ(rt["status"], 200);
  // The fetched script is compared whole with the built-in one, so a cut or re-encoded answer
  // fails.
  EXPECT_EQ(rt["text"], runtime::Script());
  EXPECT_TRUE(rt["type"].get<std::string>().starts_with("text/javascript"));

  auto missing = EvalOk(*w, "return (await fetch('/no-such-page')).status;");
  EXPECT_EQ(missing, 404);
}

TEST(WebviewTransport, EmptyAddressOpensTheRootPage) {
  Scratch scratch;
  RunningApp run({}, scratch.path());
  ASSERT_EQ(run.error(), "");
  auto w = run.Open(MainWindow());
  // Only the start is fixed, as the port differs from run to run.
  EXPECT_TRUE(run.app().Origin().starts_with("http://127.0.0.1:")) << run.app().Origin();
  EXPECT_EQ(w->Address(), run.app().Origin() + "/");
  EXPECT_EQ(EvalOk(*w, "return document.title;"), "Layer check");
  // Browsers count a loopback address as a secure context even over plain http. Web features
  // limited to such contexts depend on this.
  EXPECT_EQ(EvalOk(*w, "return window.isSecureContext;"), true);
}

// The page key travels only as an HttpOnly cookie: scripts cannot read it,
// a request without it is refused, and the handler never sees it.
TEST(WebviewTransport, PageKeyIsAnHttpOnlyCookieThatGatesEveryRequest) {
  Scratch scratch;
  RunningApp run({}, scratch.path());
  ASSERT_EQ(run.error(), "");
  auto w = run.Open(MainWindow());
  // credentials: 'omit' makes the engine leave out its cookies, so the first request arrives
  // without the key while the second carries it.
  auto v = EvalOk(*w,
                  "document.cookie = 'visible=1; path=/';"
                  "const bare = await fetch('/echo', {credentials: 'omit'});"
                  "const e = await (await fetch('/echo')).json();"
                  "return {cookies: document.cookie, bare: bare.status, bareText: await bare.text(),"
                  " handlerCookie: e.headers.Cookie || '', address: location.href};");
  // Exactly the cookie that the script set: the key cookie is in the jar too, or the second
  // request would have been refused, but document.cookie doesn't list it.
  EXPECT_EQ(v["cookies"], "visible=1");
  EXPECT_EQ(v["bare"], 403);
  EXPECT_EQ(v["bareText"], "forbidden\n");
  // The browser sent both cookies on this request; the listener took out its own before the
  // handler saw them.
  EXPECT_EQ(v["handlerCookie"], "visible=1");
  EXPECT_EQ(v["address"], run.app().Origin() + "/");  // the key is not in the address
}

TEST(WebviewTransport, DownloadsGoToTheDownloadFolderWithoutOverwriting) {
  Scratch scratch;
  auto downloads = scratch.path() / "downloads";
  std::filesystem::create_directories(downloads);
  { std::ofstream(downloads / "zeros.bin") << "older file"; }
  RunningApp run({}, scratch.path());
  ASSERT_EQ(run.error(), "");
  auto w = run.Open(MainWindow());
  EvalOk(*w, "document.getElementById('download').click();");
  // The plain name is taken by the file written above, so the download gets a number before its
  // extension.
  auto got = downloads / "zeros (1).bin";
  EXPECT_TRUE(WaitUntil([&] {
    std::error_code ec;
    // The overload with an error code doesn't throw while the file isn't there yet. Waiting for
    // the full 1048576 bytes keeps a half-written download from ending the wait.
    return std::filesystem::file_size(got, ec) == 1024 * 1024 && !ec;
  })) << "no complete download at " << got;
  // "older file" is 10 bytes long, so the earlier file has kept its size.
  EXPECT_EQ(std::filesystem::file_size(downloads / "zeros.bin"), 10u);
  // The page stays where it was.
  EXPECT_EQ(w->Address(), run.app().Origin() + "/");
}

TEST(WebviewNavigation, OffOriginLinksGoToTheBrowserHook) {
  Scratch scratch;
  std::mutex mu;
  std::vector<std::string> opened;
  AppOptions o;
  // Stands in for the system's browser and collects the addresses that would have been opened
  // there.
  o.open_external = [&](const std::string& address) {
    std::lock_guard lock(mu);
    opened.push_back(address);
  };
  RunningApp run(std::move(o), scratch.path());
  ASSERT_EQ(run.error(), "");
  EventLog ready;
  auto w = run.Open(MainWindow(), &ready);
  EvalOk(*w, "document.getElementById('outside').click();");
  EvalOk(*w, "document.getElementById('outside-blank').click();");
  EvalOk(*w, "__zq.openURL('mailto:someone@example.org');");
  // This address is absent from the expected list. It is sent before the last link, so by the time
  // four addresses have arrived it would have shown up among them.
  EvalOk(*w, "__zq.openURL('file:///etc/passwd');");
  // Another server on this machine is another origin too.
  // (The engine refuses some well-known ports outright: the next port up.)
  const std::string other_port = std::to_string(std::stoi(run.app().Origin().substr(17)) + 1);
  EvalOk(*w, "const a = document.createElement('a'); a.href = 'http://127.0.0.1:" + other_port +
                 "/elsewhere'; document.body.appendChild(a); a.click();");
  EXPECT_TRUE(WaitUntil([&] {
    std::lock_guard lock(mu);
    return opened.size() >= 4;
  }));
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(opened, (std::vector<std::string>{"https://example.org/outside?q=1", "https://example.org/blank",
                                                "mailto:someone@example.org",
                                                "http://127.0.0.1:" + other_port + "/elsewhere"}));
  }
  EXPECT_EQ(w->Address(), run.app().Origin() + "/");
  // The link meant for a blank window must not have opened one in the program.
  EXPECT_EQ(run.app().Windows().size(), 1u);

  // A link inside the program navigates the window itself.
  EvalOk(*w, "document.getElementById('inside').click();");
  // The first ready event came from opening the window and the second from this navigation, so the
  // new page has loaded when its address is checked.
  EXPECT_TRUE(ready.WaitCount(2));
  EXPECT_EQ(w->Address(), run.app().Origin() + "/second.html");
}

// ---- runtime ----

Service TypedService(std::latch* slow_entered, std::latch* slow_release) {
  Service s;
  s.name = "Typed";
  // Hands its argument back unchanged, so a test can compare what survived the way from page to
  // program and back.
  s.methods["Echo"] = Method{{Arg::Any}, [](const CallContext&, const json::Value& a) -> Result<json::Value> {
                               return a[0];
                             }};
  // Changes the number and the flag: ['x', 41, false] comes back as ["x", 42, true], which an
  // answer that merely repeats the arguments couldn't match.
  s.methods["Take"] = Method{{Arg::String, Arg::Integer, Arg::Bool},
                             [](const CallContext&, const json::Value& a) -> Result<json::Value> {
                               return json::Value::array({a[0], a[1].get<int64_t>() + 1, !a[2].get<bool>()});
                             }};
  s.methods["Fail"] = Method{{}, [](const CallContext&, const json::Value&) -> Result<json::Value> {
                               return fail("disk is full");
                             }};
  // The window is a pointer that may be null, in which case the answer is an empty name.
  s.methods["Who"] = Method{{}, [](const CallContext& c, const json::Value&) -> Result<json::Value> {
                              return c.window ? c.window->Name() : "";
                            }};
  // Reports through the first latch that it has started, then blocks on the second until the test
  // lets go. Both are captured as pointers, so they have to outlive the running app.
  s.methods["Slow"] = Method{{}, [slow_entered, slow_release](const CallContext&, const json::Value&) -> Result<json::Value> {
                               slow_entered->count_down();
                               slow_release->wait();
                               return "slow done";
                             }};
  return s;
}

TEST(WebviewRuntime, CallsRoundTripTheirValuesAndRejectBadCalls) {
  Scratch scratch;
  std::latch entered(1), release(1);
  AppOptions o;
  o.services.push_back(TypedService(&entered, &release));
  RunningApp run(std::move(o), scratch.path());
  ASSERT_EQ(run.error(), "");
  auto w = run.Open(MainWindow("caller"));

  // Values that are easily damaged when JSON passes through script text: non-ASCII keys, a line
  // separator (U+2028), a closing script tag, and 9007199254740991, the largest integer up to
  // which JavaScript numbers are exact.
  json::Value nested = json::Value::parse(
      R"({"ü":["ß",{"日本":"語","emoji":"😀","sep":"a\u2028b","tag":"</script><b>"}],"n":-12.5,"big":9007199254740991,"t":true,"z":null})");
  auto echoed = EvalOk(*w, "return await __zq.call('Typed', 'Echo', [" + json::dump(nested) + "]);");
  // Same members, whatever their order.
  EXPECT_EQ(json::Map::parse(json::dump(echoed)), json::Map::parse(json::dump(nested)));
  EXPECT_EQ(EvalOk(*w, "return await __zq.call('Typed', 'Take', ['x', 41, false]);"),
            json::Value::parse(R"(["x",42,true])"));
  EXPECT_EQ(EvalOk(*w, "return await __zq.call('Typed', 'Who', []);"), "caller");

  struct Bad {
    const char* call;
    const char* message;
  };
  // The messages are part of the contract with the page: arguments count from 1, 1.5 is refused as
  // an integer, and a list that is too short is reported by its length.
  const Bad bad[] = {
      {"'Nobody', 'Echo', [1]", "unknown service \"Nobody\""},
      {"'Typed', 'Missing', []", "unknown method \"Typed.Missing\""},
      {"'Typed', 'Take', [1, 41, false]", "Typed.Take: argument 1 must be a string"},
      {"'Typed', 'Take', ['x', 1.5, false]", "Typed.Take: argument 2 must be an integer"},
      {"'Typed', 'Take', ['x', 41, 'yes']", "Typed.Take: argument 3 must be a boolean"},
      {"'Typed', 'Take', ['x', 41]", "Typed.Take: takes 3 arguments, got 2"},
      {"'Typed', 'Echo', 'not a list'", "Typed.Echo: arguments must be an array"},
      {"'Typed', 'Fail', []", "disk is full"},
  };
  for (const auto& b : bad) {
    SCOPED_TRACE(b.call);
    // A call that wrongly succeeds returns 'resolved', and a rejection with a plain value returns
    // 'not an Error', so neither can be mistaken for the expected message.
    auto v = EvalOk(*w, std::string("try { await __zq.call(") + b.call +
                            "); return 'resolved'; } catch (e) { return e instanceof Error ? e.message : 'not an Error'; }");
    EXPECT_EQ(v, b.message);
  }
}

TEST(WebviewRuntime, SlowCallDoesNotHoldAnotherWindowsCall) {
  Scratch scratch;
  std::latch entered(1), release(1);
  AppOptions o;
  o.services.push_back(TypedService(&entered, &release));
  RunningApp run(std::move(o), scratch.path());
  ASSERT_EQ(run.error(), "");
  auto a = run.Open(MainWindow("a"));
  auto b = run.Open(MainWindow("b"));
  // The promise is stored on the page and not returned, since Eval would wait for it and the test
  // would never reach the release.
  EvalOk(*a, "window.slow = __zq.call('Typed', 'Slow', []); window.slow.then((v) => { window.slowDone = v; });");
  entered.wait();  // the slow call holds a worker now
  EXPECT_EQ(EvalOk(*b, "return await __zq.call('Typed', 'Echo', ['quick']);"), "quick");
  // The same window can have a second call answered while its first is still blocked, not just the
  // other window.
  EXPECT_EQ(EvalOk(*a, "return await __zq.call('Typed', 'Echo', ['also quick']);"), "also quick");
  // Shows that the slow call was still pending when both quick ones came back, so they didn't just
  // run after it.
  EXPECT_EQ(EvalOk(*a, "return window.slowDone === undefined;"), true);
  release.count_down();
  EXPECT_EQ(EvalOk(*a, "return await window.slow;"), "slow done");
}

TEST(WebviewRuntime, EmitReachesEveryWindowAsJson) {
  Scratch scratch;
  RunningApp run({}, scratch.path());
  ASSERT_EQ(run.error(), "");
  std::vector<std::shared_ptr<Window>> windows{run.Open(MainWindow("one")), run.Open(MainWindow("two"))};
  for (auto& w : windows) {
    // The listener is in place in both windows before Emit runs. The promise keeps the event, so
    // it isn't lost if it arrives before the later script asks for it.
    EvalOk(*w, "window.got = new Promise((ok) => __zq.on('state:changed', ok));");
  }
  json::Value payload = json::Value::object();
  // Ends a script element, breaks a line (U+2028) and closes quotes, so text pasted unescaped into
  // a script would set the hacked flag or fail to parse.
  payload["text"] = "</script><script>window.hacked=1</script>\xE2\x80\xA8'\"\\";
  run.app().Emit("state:changed", 7, "zwei", payload);
  for (auto& w : windows) {
    SCOPED_TRACE(w->Name());
    auto ev = EvalOk(*w, "const e = await window.got; return {e, hacked: window.hacked === 1};");
    EXPECT_EQ(ev["hacked"], false);
    EXPECT_EQ(ev["e"]["name"], "state:changed");
    // Emit's arguments after the name arrive as one array in the order given, with their types
    // kept.
    ASSERT_EQ(ev["e"]["data"].size(), 3u);
    EXPECT_EQ(ev["e"]["data"][0], 7);
    EXPECT_EQ(ev["e"]["data"][1], "zwei");
    EXPECT_EQ(ev["e"]["data"][2], payload);
  }
}

TEST(WebviewRuntime, RuntimeReadyOnEveryLoadAndReload) {
  Scratch scratch;
  RunningApp run({}, scratch.path());
  ASSERT_EQ(run.error(), "");
  EventLog ready;
  auto w = run.Open(MainWindow(), &ready);
  // Checked without waiting: Open returns only once the window's first ready event has been
  // logged.
  EXPECT_EQ(ready.Count(), 1u);
  // The timer lets the script return its answer before the reload discards the page it runs in.
  EvalOk(*w, "setTimeout(() => location.reload(), 0);");
  EXPECT_TRUE(ready.WaitCount(2));
  w->SetAddress("/second.html");
  EXPECT_TRUE(ready.WaitCount(3));
  // The title shows that the second page is the one loaded, and the type that the runtime was put
  // into it again.
  EXPECT_EQ(EvalOk(*w, "return [document.title, typeof __zq.call];"), json::Value::parse(R"(["Second page","function"])"));
}

}  // namespace
}  // namespace mq::webview
