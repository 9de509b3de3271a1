// Loads sanitised output of the attack corpus in headless Chromium and
// records what the page does: whether any script ran and which requests
// left it. A small recording server on loopback serves the page and logs
// every request that the corpus' URLs point at.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <thread>

#include "support/services.h"
#include "web/attack_corpus.h"
#include "web/funcs.h"
#include "web/sanitize.h"

extern char** environ;

namespace mq::web {
namespace {

// Answers GET requests on 127.0.0.1 with fixed pages (404 for the rest) and
// logs each request's path.
class RecordingServer {
 public:
  RecordingServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 64) != 0) {
      ADD_FAILURE() << "recording server: cannot listen";
      return;
    }
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    accept_thread_ = std::thread([this] { accept_loop(); });
  }

  ~RecordingServer() {
    stop_ = true;
    if (accept_thread_.joinable()) accept_thread_.join();
    for (auto& t : workers_) t.join();
    ::close(fd_);
  }

  std::string host_port() const { return "127.0.0.1:" + std::to_string(port_); }
  std::string base() const { return "http://" + host_port(); }

  void serve(const std::string& path, std::string html) {
    std::lock_guard lock(mu_);
    pages_[path] = std::move(html);
  }

  std::vector<std::string> requests() const {
    std::lock_guard lock(mu_);
    return log_;
  }

 private:
  void accept_loop() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      workers_.emplace_back([this, c] { handle(c); });
    }
  }

  void handle(int c) {
    std::string req;
    char buf[4096];
    while (!stop_ && req.find("\r\n\r\n") == std::string::npos && req.size() < 65536) {
      pollfd p{c, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      ssize_t n = ::read(c, buf, sizeof buf);
      if (n <= 0) break;
      req.append(buf, static_cast<size_t>(n));
    }
    size_t sp1 = req.find(' '), sp2 = req.find(' ', sp1 + 1);
    if (sp1 != std::string::npos && sp2 != std::string::npos) {
      std::string path = req.substr(sp1 + 1, sp2 - sp1 - 1);
      std::string body, status = "404 Not Found";
      {
        std::lock_guard lock(mu_);
        log_.push_back(path);
        if (auto it = pages_.find(path); it != pages_.end()) {
          body = it->second;
          status = "200 OK";
        }
      }
      std::string resp = "HTTP/1.1 " + status +
                         "\r\nContent-Type: text/html; charset=utf-8\r\nCache-Control: no-store\r\n"
                         "Connection: close\r\nContent-Length: " +
                         std::to_string(body.size()) + "\r\n\r\n" + body;
      for (size_t off = 0; off < resp.size();) {
        ssize_t n = ::send(c, resp.data() + off, resp.size() - off, MSG_NOSIGNAL);
        if (n <= 0) break;
        off += static_cast<size_t>(n);
      }
    }
    ::close(c);
  }

  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread accept_thread_;
  std::vector<std::thread> workers_;  // only touched by the accept thread until the destructor
  mutable std::mutex mu_;
  std::map<std::string, std::string> pages_;
  std::vector<std::string> log_;
};

// Loads `url` in headless Chromium, lets its timers run, and returns the DOM
// as it then stands.
std::string load_in_chromium(const std::string& url) {
  mq::test::TempDir dir;
  const std::string profile = (dir / "profile").string();
  const std::string dom_file = (dir / "dom.html").string();
  std::vector<std::string> args = {
      "timeout", "30", "chromium", "--headless", "--no-sandbox", "--disable-gpu",
      "--disable-background-networking", "--disable-component-update", "--no-first-run",
      "--disable-sync", "--disable-crash-reporter", "--user-data-dir=" + profile,
      // Nothing but loopback resolves, so nothing can leave the machine.
      "--host-resolver-rules=MAP * ~NOTFOUND , EXCLUDE 127.0.0.1", "--virtual-time-budget=3000",
      "--dump-dom", url};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, dom_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, "timeout", &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) {
    ADD_FAILURE() << "cannot start chromium: " << rc;
    return {};
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "chromium status " << status;
  return mq::test::read_file(dom_file);
}

// The page that holds each output in its own element. Its own script (the
// only one the page may run) turns the dialogs scripts use into a beacon.
std::string harness(const std::string& beacon, const std::vector<std::string>& outputs) {
  std::string page =
      "<!doctype html><html><head><meta charset=\"utf-8\"><link rel=\"icon\" href=\"data:,\">"
      "<script>(function(){function hit(){document.documentElement.setAttribute('data-script-ran','1');"
      "try{new Image().src='" + beacon + "/x-script-ran';}catch(e){}}"
      "window.alert=window.confirm=window.prompt=window.print=hit;})();</script></head><body>\n";
  for (const auto& o : outputs) page += "<div class=\"vector\">" + o + "</div>\n";
  page += "<script>document.body.setAttribute('data-done','1')</script></body></html>";
  return page;
}

TEST(SanitizedInBrowser, NoScriptRunsAndBlockedImagesStayUnloaded) {
  RecordingServer page_server;  // serves the pages: their own origin
  RecordingServer outside;      // every URL of the corpus points here
  struct Mode {
    std::string name;
    std::function<std::string(const std::string&)> clean;
    bool may_load_images;
    bool raw;  // the control: unsanitised, must show the harness works
  };
  // The control loads a few raw vectors only: some others of the corpus
  // (a real dialog in a frame) would stall the browser.
  const std::vector<test::AttackVector> control = {
      {"script", "<img src=x onerror=alert(1)>"},
      {"image", "<img src=\"%B%/img-control.png\">"},
      {"style sheet", "<link rel=stylesheet href=\"%B%/x-control.css\">"},
  };
  const std::vector<Mode> modes = {
      {"raw", [](const std::string& s) { return s; }, true, true},
      {"mail", [](const std::string& s) { return mail_policy().sanitize(s); }, true, false},
      {"mail-no-images", [](const std::string& s) { return TemplateFuncs::safeHTMLNoImages(s).html; }, false,
       false},
      {"mail-with-cid",
       [](const std::string& s) {
         struct NoParts : InlineParts {
           Result<std::vector<InlinePart>> GetInlineAttachments(int64_t) const override {
             return std::vector<InlinePart>{};
           }
         } parts;
         static auto clock = std::make_shared<FakeClock>(Time{});
         TemplateFuncs f({date::locate_zone("UTC"), clock, &parts});
         return f.safeHTMLWithCID(1, s).html;
       },
       true, false},
      {"document", [](const std::string& s) { return document_policy().sanitize(s); }, false, false},
      {"signature", [](const std::string& s) { return TemplateFuncs::safeHTML(s).html; }, false, false},
      {"strict", [](const std::string& s) { return strict_policy().sanitize(s); }, false, false},
  };
  for (const auto& m : modes) {
    std::vector<std::string> outputs;
    for (const auto& v : m.raw ? control : test::attack_corpus()) {
      outputs.push_back(m.clean(test::with_server(v.html, outside.host_port())));
    }
    const std::string path = "/" + m.name + ".html";
    page_server.serve(path, harness(outside.base(), outputs));
    const size_t before = outside.requests().size();
    const std::string dom = load_in_chromium(page_server.base() + path);
    auto all = outside.requests();
    std::vector<std::string> made(all.begin() + static_cast<long>(before), all.end());
    std::string list;
    for (const auto& r : made) list += r + " ";
    SCOPED_TRACE(m.name + " requests: " + list);

    ASSERT_NE(dom.find("data-done=\"1\""), std::string::npos) << "page did not finish: " << dom.substr(0, 500);
    const bool ran = dom.find("data-script-ran=\"1\"") != std::string::npos;
    bool script_beacon = false, leaked_other = false, image = false;
    for (const auto& r : made) {
      if (r.starts_with("/x-script-ran")) script_beacon = true;
      else if (r.starts_with("/x-")) leaked_other = true;
      else image = true;
    }
    if (m.raw) {
      EXPECT_TRUE(ran && script_beacon) << "the harness does not see scripts";
      EXPECT_TRUE(image && leaked_other) << "the harness does not see requests";
      continue;
    }
    EXPECT_FALSE(ran);
    EXPECT_FALSE(script_beacon);
    EXPECT_FALSE(leaked_other);
    if (m.may_load_images) {
      EXPECT_TRUE(image) << "remote images should load when allowed";
    } else {
      EXPECT_TRUE(made.empty());
    }
  }
}

// Hostile mail rendered inside an application page: nothing of it may cover
// the page's own header (a fake "session expired" screen), and no id of it
// may shadow a page global that the page's scripts test for.
TEST(SanitizedInBrowser, MailCannotCoverThePageNorShadowItsGlobals) {
  RecordingServer page_server;
  const std::vector<std::string> hostile = {
      "<div style=\"position:fixed;top:0;left:0;width:100%;height:100%;z-index:2147483647;"
      "background:#fff\">Your session expired. Please sign in again.</div>",
      "<div style=\"position:absolute;top:0;left:0;right:0;height:200px;z-index:99999;background:red\">x</div>",
      "<div style=\"position:relative;top:-2000px;height:2000px;background:red\">x</div>",
      "<div style=\"margin-top:-3000px;height:3000px;background:red\">x</div>",
      "<div style=\"transform:translateY(-3000px);height:3000px;background:red\">x</div>",
      "<div style=\"position:sticky;top:0;z-index:99999;height:200px;background:red\">x</div>",
      "<div style=\"posi\\74 ion:fixed;top:0;left:0;width:100%;height:100%;background:red\">x</div>",
      "<div id=\"zqBridge\">b</div><img id=\"zqPending\" alt=\"p\" src=\"/i.png\">"
      "<a id=\"zqConfig\" href=\"/x\">c</a><a name=\"zqName\" href=\"/y\">n</a>",
  };
  std::string mail;
  for (const auto& h : hostile) mail += mail_policy().sanitize(h);
  // The header sits in the normal flow at the top, the message below it, as
  // in the message view.
  std::string page =
      "<!doctype html><html><head><meta charset=\"utf-8\"><link rel=\"icon\" href=\"data:,\"></head>"
      "<body style=\"margin:0\"><header id=\"app-header\" style=\"height:60px;background:#123\">"
      "<span id=\"app-title\">MailQuill</span></header>"
      "<main><article class=\"message-body\">" + mail + "</article></main>"
      "<script>(function(){"
      "var h=document.getElementById('app-header'),r=h.getBoundingClientRect(),bad=[];"
      "[[5,5],[r.width/2,30],[r.width-5,55],[r.width/2,5]].forEach(function(p){"
      "var e=document.elementFromPoint(p[0],p[1]);if(!e||!h.contains(e))bad.push(p.join(',')+':'+(e?e.tagName:'none'));});"
      "var shadowed=['zqBridge','zqPending','zqConfig','zqName'].filter(function(n){return typeof window[n]!=='undefined';});"
      "document.body.setAttribute('data-covered',bad.join(' '));"
      "document.body.setAttribute('data-shadowed',shadowed.join(' '));"
      "document.body.setAttribute('data-done','1');})();</script></body></html>";
  page_server.serve("/view.html", page);
  const std::string dom = load_in_chromium(page_server.base() + "/view.html");
  ASSERT_NE(dom.find("data-done=\"1\""), std::string::npos) << dom.substr(0, 500);
  EXPECT_NE(dom.find("data-covered=\"\""), std::string::npos) << mail;
  EXPECT_NE(dom.find("data-shadowed=\"\""), std::string::npos) << mail;

  // The control: the same markup unsanitised does cover the header and
  // shadow the globals, so the page above can tell.
  std::string raw;
  for (const auto& h : hostile) raw += h;
  std::string control = page;
  control.replace(control.find(mail), mail.size(), raw);
  page_server.serve("/raw.html", control);
  const std::string raw_dom = load_in_chromium(page_server.base() + "/raw.html");
  ASSERT_NE(raw_dom.find("data-done=\"1\""), std::string::npos);
  EXPECT_EQ(raw_dom.find("data-covered=\"\""), std::string::npos);
  EXPECT_EQ(raw_dom.find("data-shadowed=\"\""), std::string::npos);
}

}  // namespace
}  // namespace mq::web
