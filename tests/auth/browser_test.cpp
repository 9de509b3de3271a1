// Signs in through the real sign-in page in headless Chromium, driven over
// its DevTools protocol on a pipe (fd 3 carries commands in, fd 4 answers
// out, each message a JSON text ended by a NUL byte). The page, its script
// and the server are the real ones; the mail server is Dovecot.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "accounts/users.h"
#include "auth/signin_fixture.h"

// Starts a headless Chromium as a child process, drives it through the served sign-in page and
// checks where it lands, which cookies it exposes and what the server recorded. Browser owns the
// process and the pipes; page loading, script evaluation and polling all go through its command(),
// which writes one message and reads until the reply with the same id arrives. open_page() has to
// come before navigate() and eval(), because it stores the session id that directs commands to the
// page. Navigation and sign-in finish asynchronously, so the tests poll for page conditions
// instead of trusting that a command's reply means the page is ready.
extern char** environ;

namespace mq::auth::test {
namespace {

using namespace std::chrono_literals;

class Browser {
 public:
  explicit Browser(const std::string& profile) {
    int to_browser[2], from_browser[2];
    // O_CLOEXEC keeps the parent's pipe ends out of the child. If the child inherited the write
    // end of its own command pipe, it would never see end of file when the destructor closes out_.
    if (::pipe2(to_browser, O_CLOEXEC) != 0 || ::pipe2(from_browser, O_CLOEXEC) != 0) {
      ADD_FAILURE() << "pipe";
      return;
    }
    std::vector<std::string> args = {
        "chromium", "--headless", "--no-sandbox", "--disable-gpu", "--disable-background-networking",
        "--disable-component-update", "--no-first-run", "--disable-sync", "--disable-crash-reporter",
        "--user-data-dir=" + profile,
        // Nothing but loopback resolves, so nothing can leave the machine.
        "--host-resolver-rules=MAP * ~NOTFOUND , EXCLUDE 127.0.0.1", "--remote-debugging-pipe", "about:blank"};
    std::vector<char*> argv;
    // argv points into the strings of args, so args must stay alive and unchanged until
    // posix_spawnp returns.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // The duplicates at 3 and 4 do not carry the close-on-exec flag, so they are the pipe ends
    // that survive into the browser.
    posix_spawn_file_actions_adddup2(&fa, to_browser[0], 3);
    posix_spawn_file_actions_adddup2(&fa, from_browser[1], 4);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    int rc = posix_spawnp(&pid_, "chromium", &fa, nullptr, argv.data(), environ);
    // The child's ends are closed in the parent whether or not the spawn worked. While the parent
    // held the write end of the answer pipe, a read on in_ could not report that the browser had
    // exited.
    posix_spawn_file_actions_destroy(&fa);
    ::close(to_browser[0]);
    ::close(from_browser[1]);
    out_ = to_browser[1];
    in_ = from_browser[0];
    if (rc != 0) {
      ADD_FAILURE() << "cannot start chromium: " << rc;
      // pid_ has no defined value after a failed spawn; zero makes running() false and keeps the
      // destructor from waiting for or killing some other process.
      pid_ = 0;
    }
  }

  // Shuts down in steps: closing the command pipe asks the browser to exit, 50 checks 100 ms apart
  // give it about 5 s, then SIGKILL and a blocking waitpid reap it. in_ is closed last, so the
  // browser can still write answers while it exits.
  ~Browser() {
    if (out_ >= 0) ::close(out_);  // the browser ends when its pipe closes
    if (pid_ > 0) {
      for (int i = 0; i < 50; ++i) {
        if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
          pid_ = 0;
          break;
        }
        std::this_thread::sleep_for(100ms);
      }
      if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
      }
    }
    if (in_ >= 0) ::close(in_);
  }

  // Tells whether the spawn succeeded, not whether the browser is still alive: pid_ is not updated
  // between the constructor and the destructor.
  bool running() const { return pid_ > 0; }

  // Sends a command (to the page session when one is attached) and returns
  // its result; records a failure on an error or after 30 s.
  json::Value command(const std::string& method, json::Value params = json::Value::object(), bool page = true) {
    json::Value msg = json::Value::object();
    msg["id"] = ++next_id_;
    msg["method"] = method;
    msg["params"] = std::move(params);
    // session_ is empty until open_page() has attached. Target commands pass page=false because
    // they address the browser itself.
    if (page && !session_.empty()) msg["sessionId"] = session_;
    std::string text = json::dump(msg);
    text.push_back('\0');
    // A pipe may accept only part of a long message, so the rest is sent from the offset reached.
    for (size_t off = 0; off < text.size();) {
      ssize_t n = ::write(out_, text.data() + off, text.size() - off);
      if (n <= 0) {
        ADD_FAILURE() << "write to browser";
        return {};
      }
      off += static_cast<size_t>(n);
    }
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < deadline) {
      // buf_ can hold part of a message or several at once. One complete message is taken per
      // pass, and bytes are read only when no NUL is buffered.
      size_t nul = buf_.find('\0');
      if (nul == std::string::npos) {
        pollfd p{in_, POLLIN, 0};
        // The 200 ms limit returns control to the loop, so the deadline is noticed even when the
        // browser sends nothing.
        if (::poll(&p, 1, 200) <= 0) continue;
        char chunk[65536];
        ssize_t n = ::read(in_, chunk, sizeof chunk);
        if (n <= 0) break;
        buf_.append(chunk, static_cast<size_t>(n));
        continue;
      }
      json::Value reply = json::Value::parse(buf_.substr(0, nul), nullptr, false);
      buf_.erase(0, nul + 1);
      // Also drops a late reply to an earlier command that timed out, since its id is lower than
      // next_id_.
      if (!reply.is_object() || !reply.contains("id") || reply["id"] != next_id_) continue;  // events
      if (reply.contains("error")) {
        ADD_FAILURE() << method << ": " << json::dump(reply["error"]);
        return {};
      }
      return reply["result"];
    }
    // Reached at the deadline, and earlier when the read reports end of file or an error.
    ADD_FAILURE() << method << ": no answer";
    return {};
  }

  // Opens a page target and attaches to it.
  void open_page() {
    json::Value p = json::Value::object();
    p["url"] = "about:blank";
    auto target = command("Target.createTarget", p, false);
    json::Value a = json::Value::object();
    a["targetId"] = target.value("targetId", "");
    // With flatten set, page commands travel over this same pipe and are told apart by the
    // sessionId in each message.
    a["flatten"] = true;
    session_ = command("Target.attachToTarget", a, false).value("sessionId", "");
    ASSERT_FALSE(session_.empty());
  }

  void navigate(const std::string& url) {
    json::Value p = json::Value::object();
    p["url"] = url;
    // The reply does not mean the new page has loaded, so callers follow up with wait_for() or
    // submit().
    command("Page.navigate", p);
  }

  // Evaluates an expression in the page (promises awaited) and returns its value.
  json::Value eval(const std::string& expression) {
    json::Value p = json::Value::object();
    p["expression"] = expression;
    p["returnByValue"] = true;
    p["awaitPromise"] = true;
    auto r = command("Runtime.evaluate", p);
    // A script exception gives a null value without recording a test failure.
    if (r.contains("exceptionDetails")) return {};
    return r.is_object() && r.contains("result") ? r["result"].value("value", json::Value()) : json::Value();
  }

  // Polls the expression until it yields true; false after `limit`.
  bool wait_for(const std::string& expression, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      // While a page is being replaced, an element may be missing and reading its property throws;
      // the catch counts that as "not yet". The double negation lets an expression end in an
      // element, as in "... && document.getElementById('who')".
      if (eval("(function(){try{return !!(" + expression + ");}catch(e){return false;}})()") == true) return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }

 private:
  pid_t pid_ = 0;
  int out_ = -1, in_ = -1;
  int next_id_ = 0;
  std::string buf_;
  std::string session_;
};

class BrowserSignIn : public SignInServer {
 protected:
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port); }
  // Fills the real form and submits it with the page's own button.
  void submit(Browser& b, const std::string& email, const std::string& password) {
    // A failed assertion here leaves submit() only; the calling test carries on and fails at its
    // own next check.
    ASSERT_TRUE(b.wait_for("document.readyState === 'complete' && document.getElementById('login-form')", 20s));
    // quote_string turns the values into script literals, so quotes or backslashes in a password
    // cannot break the expression.
    b.eval("document.getElementById('email').value = " + json::quote_string(email) +
           "; document.getElementById('password').value = " + json::quote_string(password) +
           "; document.getElementById('login-submit').click(); true");
  }
};

TEST_P(BrowserSignIn, SignsInThroughTheLoginPage) {
  mq::test::TempDir dir;
  // Declared after dir and so destroyed before it: the browser is gone before its profile
  // directory is removed.
  Browser b((dir / "profile").string());
  ASSERT_TRUE(b.running());
  b.open_page();

  // A refused password shows the server's message and stays on the page.
  b.navigate(base() + "/login");
  submit(b, imap->user1, "not-the-password");
  EXPECT_TRUE(b.wait_for("document.getElementById('login-error').textContent === 'Invalid credentials'", 40s));
  EXPECT_EQ(b.eval("location.pathname"), "/login");
  // A refused sign-in must not create an account.
  EXPECT_EQ(count("users"), 0);

  // The right one lands in the inbox with an HttpOnly session the page cannot read.
  submit(b, imap->user1, imap->password1);
  ASSERT_TRUE(b.wait_for("location.pathname === '/mailbox/alice%40example.test/inbox' && "
                         "document.getElementById('who') && document.getElementById('who').textContent === 'signed in'",
                         40s))
      << b.eval("location.href");
  EXPECT_EQ(b.eval("document.cookie.indexOf('authToken')"), -1);
  auto user = accounts::GetUser(imap->user1);
  ASSERT_TRUE(user && user->has_value());
  EXPECT_TRUE((*user)->IsAdmin);

  // "next" is followed when it is a local path, and ignored otherwise.
  b.navigate(base() + "/login?next=%2Fnotes%2Fx%3Fa%3D1");
  submit(b, imap->user1, imap->password1);
  // The parameter decodes to "/notes/x?a=1"; path and query must both survive the sign-in.
  EXPECT_TRUE(b.wait_for("location.pathname + location.search === '/notes/x?a=1' && "
                         "document.getElementById('who')", 40s))
      << b.eval("location.href");
  // Browsers treat a backslash like a slash and drop tabs and line breaks, so "/", tab,
  // "/evil.example/" would be read as "//evil.example/", another host. "%2509" decodes once to
  // "%09" and only a second time to a tab.
  for (const char* evil : {"%2F%2Fevil.example%2F", "%2F%5Cevil.example%2F", "https%3A%2F%2Fevil.example%2F",
                           "%2F%09%2Fevil.example%2F", "%2F%0A%2Fevil.example%2F", "%2F%0D%2Fevil.example%2F",
                           "%2F%00%2Fevil.example%2F", "%2F%09%5Cevil.example", "%2Fa%5Cb",
                           "%2F%2509%2Fevil.example"}) {
    b.navigate(base() + "/login?next=" + evil);
    submit(b, imap->user1, imap->password1);
    EXPECT_TRUE(b.wait_for("location.host === '127.0.0.1:" + std::to_string(port) +
                           "' && location.pathname === '/mailbox/alice%40example.test/inbox'", 40s))
        << evil << ": " << b.eval("location.href");
  }

  // A protected page opened without a session comes back after sign-in.
  b.command("Network.enable");
  // Without this the session from the sign-ins above would open the note directly and no redirect
  // would happen.
  b.command("Network.clearBrowserCookies");
  b.navigate(base() + "/notes/after?x=2");
  ASSERT_TRUE(b.wait_for("location.pathname === '/login'", 20s)) << b.eval("location.href");
  // The "?" and "=" of "/notes/after?x=2" are escaped, so the whole target stays inside the one
  // parameter.
  EXPECT_EQ(b.eval("location.search"), "?next=%2Fnotes%2Fafter%3Fx%3D2");
  submit(b, imap->user1, imap->password1);
  EXPECT_TRUE(b.wait_for("location.pathname + location.search === '/notes/after?x=2' && "
                         "document.getElementById('who')", 40s))
      << b.eval("location.href");
}

TEST_P(BrowserSignIn, PagesMirrorShortStringBodiesIntoAHeader) {
  mq::test::TempDir dir;
  Browser b((dir / "profile").string());
  ASSERT_TRUE(b.running());
  b.open_page();
  b.navigate(base() + "/login");
  // The fetches below depend on the page's script having set this flag; sent earlier, they could
  // go out without the header.
  ASSERT_TRUE(b.wait_for("window.__zqBodyMirrorInstalled === true", 20s));
  auto token = *GenerateWebToken("eve@example.test", 0, cfg);
  ASSERT_TRUE(accounts::CreateUser("eve@example.test", "eve", "", false));
  json::Value c = json::Value::object();
  c["name"] = "authToken";
  c["value"] = token;
  // The url ties the cookie to the server's host, so the fetches from the page carry it.
  c["url"] = base();
  b.command("Network.enable");
  b.command("Network.setCookie", c);
  // One byte more than 8192, a length at which the body is expected not to be mirrored.
  std::string big(8193, 'b');
  EXPECT_EQ(b.eval("Promise.all(["
                   "fetch('/api/whoami', {method: 'POST', body: 'x=1&y=\\u00e4 z'}),"
                   "fetch('/api/whoami', {method: 'POST', body: '" + big + "'}),"
                   "fetch('/api/whoami', {method: 'POST', body: 'mine', headers: {'X-ZQ-Body-Mirror': 'kept'}}),"
                   "fetch('/api/whoami', {method: 'POST', body: new Blob(['blob'])})"
                   "]).then(rs => rs.map(r => r.status).join(','))"),
            "200,200,200,200");
  std::lock_guard lock(seen_mu);
  // The four requests run concurrently and may arrive in any order, so the list is sorted before
  // comparing.
  std::sort(seen_mirror.begin(), seen_mirror.end());
  // The two empty entries are the oversized string and the Blob, and "kept" is the header the
  // caller set itself. In the last, "ä" becomes its UTF-8 bytes %C3%A4 and the space %20.
  EXPECT_EQ(seen_mirror, (std::vector<std::string>{"", "", "kept", "x%3D1%26y%3D%C3%A4%20z"}));
}

INSTANTIATE_TEST_SUITE_P(SQLite, BrowserSignIn, ::testing::Values(mq::test::Engine::SQLite), mq::test::EngineName);

}  // namespace
}  // namespace mq::auth::test
