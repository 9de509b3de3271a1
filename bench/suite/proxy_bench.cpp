// The standalone desktop's page proxy against the direct way to the same
// server, in one run: the whole application (NewDesktop on a fresh SQLite
// folder) served on loopback, one signed-in user.
//
// Mail page: GET of the user's inbox page (session check, page render).
// Attachment: GET of a stored 1 MiB file ("/api/files/download/<id>").
// "Direct" is a plain keep-alive HTTP/1.1 client on a socket; "Proxy" hands
// the same request, as the desktop layer would, to the page handler of the
// standalone desktop, which forwards it to the server and streams the
// answer to a writer that drops it. Reported: p50_ms (median of single
// requests) and bytes_per_second. Goals: the proxy adds at most 1 ms at p50
// and keeps at least 80% of the direct throughput.
//
// Build Release; run from the repository root (the pages' templates).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <vector>

#include "../http/loopback.h"
#include "accounts/labels.h"
#include "auth/auth.h"
#include "config/config.h"
#include "core/crypto.h"
#include "core/json.h"
#include "core/log.h"
#include "db/db.h"
#include "http/server.h"
#include "server/app.h"
#include "server/module_services.h"
#include "suite/desktop_proxy.h"
#include "suite/upload_service.h"

namespace {

using namespace mq;

const std::string kUser = "bench@example.test";
constexpr size_t kAttachment = size_t(1) << 20;

class DropWriter : public webview::PageWriter {
 public:
  void Start(int s, std::vector<webview::Header>) override { status = s; }
  bool Write(std::string_view b) override {
    bytes += b.size();
    return true;
  }
  int status = 0;
  size_t bytes = 0;
};

// A keep-alive HTTP/1.1 client on one socket (answers with Content-Length
// or chunked bodies).
class DirectClient {
 public:
  explicit DirectClient(uint16_t port) : port_(port) {}
  ~DirectClient() {
    if (fd_ >= 0) ::close(fd_);
  }
  // Status and body size; 0 status on failure.
  std::pair<int, size_t> get(const std::string& target, const std::string& cookie) {
    if (fd_ < 0) fd_ = bench::dial(port_);
    std::string req = "GET " + target + " HTTP/1.1\r\nHost: " + webview::kPageHost + "\r\nCookie: " + cookie +
                      "\r\nSec-Fetch-Site: same-origin\r\n\r\n";
    if (!bench::send_all(fd_, req)) return {0, 0};
    size_t end;
    while ((end = buf_.find("\r\n\r\n")) == std::string::npos)
      if (!fill()) return {0, 0};
    std::string head = buf_.substr(0, end);
    buf_.erase(0, end + 4);
    int status = std::atoi(head.c_str() + 9);
    std::string lower = text::to_lower(head);
    size_t body = 0;
    if (auto p = lower.find("content-length:"); p != std::string::npos) {
      size_t want = std::strtoull(head.c_str() + p + 15, nullptr, 10);
      while (buf_.size() < want)
        if (!fill()) return {0, 0};
      buf_.erase(0, want);
      body = want;
    } else if (lower.find("transfer-encoding: chunked") != std::string::npos) {
      for (;;) {
        size_t eol;
        while ((eol = buf_.find("\r\n")) == std::string::npos)
          if (!fill()) return {0, 0};
        size_t n = std::strtoull(buf_.c_str(), nullptr, 16);
        buf_.erase(0, eol + 2);
        while (buf_.size() < n + 2)
          if (!fill()) return {0, 0};
        buf_.erase(0, n + 2);
        body += n;
        if (n == 0) break;
      }
    }
    return {status, body};
  }

 private:
  bool fill() {
    char chunk[65536];
    ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buf_.append(chunk, static_cast<size_t>(n));
    return true;
  }
  uint16_t port_;
  int fd_ = -1;
  std::string buf_;
};

struct Site {
  std::filesystem::path dir;
  std::unique_ptr<config::Config> cfg;
  std::unique_ptr<server::App> app;
  std::unique_ptr<http::Server> server;
  uint16_t port = 0;
  std::string token;
  std::string mail_page;
  std::string attachment;
  std::shared_ptr<suite::DesktopSession> session;
  webview::PageHandler proxy;
  std::string error;

  Site() {
    if (!std::getenv("MQ_BENCH_LOG")) log::set_sink([](std::string_view) {});
    dir = std::filesystem::temp_directory_path() / ("mq-proxy-bench-" + std::to_string(std::random_device{}()));
    std::filesystem::create_directories(dir);
    for (auto [k, v] : {std::pair<const char*, std::string>{"DB_NAME", "sqlite"},
                        {"SQLITE_PATH", (dir / "mailquill.db").string()},
                        {"ATTACHMENT_DIR", (dir / "attachments").string()},
                        {"JWT_SECRET", "0123456789abcdef0123456789abcdef-bench"},
                        {"SETUP_PATH", (dir / "setup.json").string()},
                        {"DBCONFIG_PATH", (dir / "dbconfig.json").string()}})
      ::setenv(k, v.c_str(), 1);
    auto loaded = config::TryLoad();
    if (!loaded) {
      error = loaded.error().message();
      return;
    }
    cfg = std::make_unique<config::Config>(std::move(*loaded));
    auto built = server::NewDesktop(*cfg, dir, std::make_shared<server::ModuleServices>(*cfg, std::stop_token{}));
    if (!built) {
      error = built.error().message();
      return;
    }
    app = std::move(*built);
    http::ServerOptions opt;
    opt.address = "127.0.0.1";
    opt.body_limit = [a = app.get()](std::string_view m, std::string_view p) { return a->body_limit(m, p); };
    opt.early_answer = [a = app.get()](const http::Request& q, http::Response& s) { return a->early_answer(q, s); };
    server = std::make_unique<http::Server>([a = app.get()](http::Request& q, http::Response& s) { a->Handler(q, s); },
                                            opt);
    auto p = server->start();
    if (!p) {
      error = p.error().message();
      return;
    }
    port = *p;

    if (auto r = db::current()->exec("INSERT INTO users (email, display_name, is_admin) VALUES (?, ?, ?)",
                                     {kUser, "Bench", true});
        !r) {
      error = r.error().message();
      return;
    }
    if (auto st = accounts::EnsureSystemLabels(kUser); !st) {
      error = st.error().message();
      return;
    }
    auto t = auth::IssueSession(kUser, false, *cfg);
    if (!t) {
      error = t.error().message();
      return;
    }
    token = *t;
    mail_page = "/mailbox/" + kUser + "/inbox";

    // The 1 MiB file, stored through the files endpoint.
    const std::string upstream = "http://127.0.0.1:" + std::to_string(port);
    suite::UploadService up(upstream, [this] { return token; });
    std::string bytes(kAttachment, '\0');
    std::mt19937 rng(7);
    for (auto& c : bytes) c = static_cast<char>(rng());
    auto r = up.Upload("/api/files/upload", {suite::FileArg{"files", "one.bin", "", crypto::base64_encode(bytes)}}, {});
    auto v = json::parse_first(r.bodyText);
    int64_t id = 0;
    if (v && (*v)["outcomes"].is_array() && !(*v)["outcomes"].empty())
      id = json::get_int((*v)["outcomes"][0], "id").value_or(0);
    if (id == 0) {
      error = "upload: " + r.statusText + " " + r.bodyText;
      return;
    }
    attachment = "/api/files/download/" + std::to_string(id);

    session = suite::NewSession(dir);
    session->Set(token);
    proxy = suite::New(upstream, session);
  }
  ~Site() {
    if (server) server->stop(std::chrono::seconds(5));
    if (app) app->Stop();
    app.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    log::set_sink(nullptr);
  }
};

Site& site() {
  static Site s;
  return s;
}

void report(benchmark::State& state, std::vector<double>& ms, size_t bytes) {
  std::sort(ms.begin(), ms.end());
  state.counters["p50_ms"] = ms.empty() ? 0 : ms[ms.size() / 2];
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}

template <class F>
void timed(benchmark::State& state, F&& one) {
  std::vector<double> ms;
  size_t bytes = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    auto [status, n] = one();
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    if (status != 200) {
      state.SkipWithError(("status " + std::to_string(status)).c_str());
      return;
    }
    bytes += n;
  }
  report(state, ms, bytes);
}

void direct(benchmark::State& state, const std::string& (*target)(Site&)) {
  Site& s = site();
  if (!s.error.empty()) return state.SkipWithError(s.error.c_str());
  DirectClient c(s.port);
  const std::string cookie = "authToken=" + s.token;
  timed(state, [&] { return c.get(target(s), cookie); });
}

void proxied(benchmark::State& state, const std::string& (*target)(Site&)) {
  Site& s = site();
  if (!s.error.empty()) return state.SkipWithError(s.error.c_str());
  webview::PageRequest req;
  req.method = "GET";
  req.path = target(s);
  req.headers = {{"Host", webview::kPageHost}, {"Sec-Fetch-Site", "same-origin"}, {"Accept", "text/html"}};
  timed(state, [&] {
    DropWriter w;
    s.proxy(req, w);
    return std::pair<int, size_t>{w.status, w.bytes};
  });
}

// The proxy's upstream client alone (no page handler steps, no writer).
void client_only(benchmark::State& state, const std::string& (*target)(Site&)) {
  Site& s = site();
  if (!s.error.empty()) return state.SkipWithError(s.error.c_str());
  suite::proxy::CallRequest req;
  req.url = "http://127.0.0.1:" + std::to_string(s.port) + target(s);
  req.headers = {{"Host", webview::kPageHost}, {"Cookie", "authToken=" + s.token}, {"Sec-Fetch-Site", "same-origin"}};
  timed(state, [&] {
    auto ex = suite::proxy::Call(req);
    if (!ex) return std::pair<int, size_t>{0, 0};
    size_t n = 0;
    for (;;) {
      auto piece = ex->Read();
      if (!piece || piece->empty()) break;
      n += piece->size();
    }
    return std::pair<int, size_t>{ex->status(), n};
  });
}

const std::string& mail_page(Site& s) { return s.mail_page; }
const std::string& attachment(Site& s) { return s.attachment; }

void BM_MailPageDirect(benchmark::State& st) { direct(st, mail_page); }
void BM_MailPageProxy(benchmark::State& st) { proxied(st, mail_page); }
void BM_AttachmentDirect(benchmark::State& st) { direct(st, attachment); }
void BM_AttachmentProxy(benchmark::State& st) { proxied(st, attachment); }
void BM_AttachmentClientOnly(benchmark::State& st) { client_only(st, attachment); }

BENCHMARK(BM_MailPageDirect)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_MailPageProxy)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_AttachmentDirect)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_AttachmentProxy)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_AttachmentClientOnly)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
