// The server under hostile load, with the real application chain and route
// table:
//  - peak memory above idle while 10 strangers upload 60 MiB each to a route
//    behind the session check and 50 slow readers fetch a 20 MB static file,
//    from the compiled tree and from the on-disk folder (reported as the
//    counter "peak_above_idle_MiB");
//  - peak memory above idle while one 200 MiB multipart upload is parsed as
//    it arrives (HTTP server alone, "peak_above_idle_MiB");
//  - latency of /api/version while 200 sign-ins hang on a mail server that
//    never answers (counters "p50_ms" and "p99_ms");
//  - peak memory above idle and latency of /api/version while 10 strangers
//    send 60 MiB bodies to an API-key route, 10 more to sign-in, and 520
//    half-sent request heads hold more connections than the server serves
//    ("peak_above_idle_MiB", "p50_ms", "p99_ms").
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "loopback.h"
#include "assets/assets.h"
#include "http/multipart.h"
#include "http/server.h"
#include "server/app.h"

namespace {

using namespace mq;
using Clock = std::chrono::steady_clock;

using bench::dial;

using bench::rss_bytes;
using bench::send_all;

// A compiled-in style tree with one 20 MB file.
class BigTree : public assets::Tree {
 public:
  // The shift gives 20 × 1,048,576 = 20,971,520 bytes, held in memory for as long as the tree
  // exists.
  BigTree() : bytes_(20u << 20, 'w') {}
  // The empty path is the root and is reported as a directory. Any name other than big.wasm is
  // NotFound, matching read().
  Result<assets::EntryInfo> stat(std::string_view path) const override {
    assets::EntryInfo e;
    if (path.empty()) {
      e.is_dir = true;
      return e;
    }
    if (path != "big.wasm") return fail("not found", ErrorKind::NotFound);
    e.name = "big.wasm";
    e.size = bytes_.size();
    return e;
  }
  Result<std::vector<assets::EntryInfo>> list(std::string_view) const override {
    return std::vector<assets::EntryInfo>{};
  }
  Result<assets::FileData> read(std::string_view path) const override {
    if (path != "big.wasm") return fail("not found", ErrorKind::NotFound);
    return assets::FileData::borrowed(bytes_);
  }

 private:
  std::string bytes_;
};

// Supplies the application with the static tree under test and a session check that needs no
// database.
class BenchServices : public server::Services {
 public:
  explicit BenchServices(std::shared_ptr<const assets::Tree> tree) : tree_(std::move(tree)) {}
  std::string AssetVersion() override { return "0123456789abcdef"; }
  http::Handler StaticFiles() override { return assets::StaticHandler("/static/", tree_); }
  // The presence of an authToken cookie is enough here, whatever its value. A request without one
  // gets 401 and never reaches `next`, which is what the upload benchmark counts as refused.
  // `next` is captured by value because the returned handler outlives this call.
  http::Handler Auth(http::Handler next, const config::Config&) override {
    return [next](http::Request& req, http::Response& res) {
      if (!req.cookie("authToken")) return http::writeError(res, 401, "unauthorized");
      next(req, res);
    };
  }
  // Applies the same test as Auth, so a request with any authToken value counts as plausible.
  bool PlausibleSession(const http::Request& req) override { return req.cookie("authToken").has_value(); }

 private:
  std::shared_ptr<const assets::Tree> tree_;
};

// A folder on disk holding the same 20 MB file, removed at the end.
class DiskFolder {
 public:
  DiskFolder() {
    // The process id keeps the folders of two simultaneous runs apart.
    dir_ = std::filesystem::temp_directory_path() / ("mq-hostile-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before a server can open it.
    std::ofstream(dir_ / "big.wasm", std::ios::binary) << std::string(20u << 20, 'w');
  }
  ~DiskFolder() {
    std::error_code ec;
    // The overload with an error code is used so that a failed removal does not throw out of the
    // destructor.
    std::filesystem::remove_all(dir_, ec);
  }
  std::shared_ptr<const assets::Tree> tree() const { return assets::DirTree(dir_).value(); }

 private:
  std::filesystem::path dir_;
};

// Samples the resident size every 5 ms and keeps the highest.
class PeakSampler {
 public:
  // The peak starts at the idle size and only rises, so `peak - idle` cannot wrap below zero in
  // the unsigned subtraction. The compare-and-swap reloads `p` when it fails and gives up once a
  // higher value is stored.
  explicit PeakSampler(size_t start) : peak_(start), thread_([this] {
    while (!done_) {
      size_t r = rss_bytes();
      size_t p = peak_.load();
      while (r > p && !peak_.compare_exchange_weak(p, r)) {
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }) {}
  // Has to be called exactly once before the sampler is destroyed, because destroying a
  // std::thread that is still joinable terminates the process. It may take one sleep interval to
  // return.
  size_t stop() {
    done_ = true;
    thread_.join();
    return peak_.load();
  }

 private:
  // The thread is declared last so that done_ and peak_ are initialized before it starts to use
  // them.
  std::atomic<bool> done_{false};
  std::atomic<size_t> peak_;
  std::thread thread_;
};

// A running application on a loopback port, with `host` as a ready Host header line for
// hand-written requests. The server's callbacks use the application, so `app` is declared first
// and destroyed last.
struct Served {
  config::Config cfg;
  std::unique_ptr<server::App> app;
  std::unique_ptr<http::Server> server;
  uint16_t port = 0;
  std::string host;

  // `imap_port` is where sign-ins look for the mail server on loopback. Without a tree argument
  // the in-memory file is served.
  explicit Served(uint16_t imap_port, std::shared_ptr<const assets::Tree> tree = std::make_shared<BigTree>()) {
    cfg.JWTSecret = std::string(48, 'j');
    cfg.EncryptionKey = std::string(32, 'e');
    cfg.Origin = "http://127.0.0.1";
    cfg.IMAPHost = "127.0.0.1";
    cfg.IMAPPort = imap_port;
    server::AppOptions opts;
    app = std::move(server::NewDesktop(cfg, "", std::make_shared<BenchServices>(std::move(tree)), opts).value());
    http::ServerOptions o;
    // The callbacks hold a plain pointer, which stays valid because the App itself is on the heap
    // and is stopped only after the server.
    auto* a = app.get();
    o.body_limit = [a](std::string_view m, std::string_view p) { return a->body_limit(m, p); };
    o.early_answer = [a](const http::Request& q, http::Response& s) { return a->early_answer(q, s); };
    server = std::make_unique<http::Server>(app->Handler, o);
    port = server->start().value();
    // The port is known only once the server has started, so it is handed over afterwards through
    // the pointer in `opts`.
    opts.listen_port->store(port);
    host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
  }
  ~Served() {
    // The server stops first, with up to two seconds to finish, so that no request is still
    // calling into the application when that is stopped.
    server->stop(std::chrono::seconds(2));
    app->Stop();
  }
};

void BM_MemoryUnderUploadsAndSlowReaders(benchmark::State& state, bool disk) {
  // Created only for the disk case, and outside the loop, so the folder outlives the server that
  // reads from it.
  std::optional<DiskFolder> folder;
  if (disk) folder.emplace();
  for (auto _ : state) {
    Served s(1, disk ? folder->tree() : std::make_shared<BigTree>());
    // Warm up: one full fetch of the file, then measure idle.
    {
      int fd = dial(s.port);
      send_all(fd, "GET /static/big.wasm HTTP/1.1\r\n" + s.host + "Connection: close\r\n\r\n");
      char buf[65536];
      // Reads until the server closes, so whatever one complete fetch leaves allocated counts as
      // idle memory and not as load.
      while (::recv(fd, buf, sizeof buf, 0) > 0) {
      }
      ::close(fd);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // Clients and server share this process, so the clients' own stacks and buffers also count
    // towards the peak.
    const size_t idle = rss_bytes();
    PeakSampler sampler(idle);
    std::atomic<int> refused{0};
    std::vector<std::thread> clients;
    // The declared length is 60 × 1,048,576 = 62,914,560 bytes, sent as up to 960 chunks of 64
    // KiB. No cookie is sent, so the session check refuses these requests.
    for (int i = 0; i < 10; ++i) {
      clients.emplace_back([&] {
        int fd = dial(s.port);
        std::string head = "POST /api/files/upload HTTP/1.1\r\n" + s.host +
                           "Content-Type: multipart/form-data; boundary=b\r\nContent-Length: 62914560\r\n\r\n";
        send_all(fd, head);
        std::string chunk(64 * 1024, 'u');
        for (size_t sent = 0; sent < (60u << 20); sent += chunk.size()) {
          // A failed send means the server has stopped taking the body. The client then still
          // tries to read the answer, since a refusal may come before the upload is complete.
          if (!send_all(fd, chunk)) break;
        }
        char buf[512];
        if (::recv(fd, buf, sizeof buf, 0) > 0 && std::string_view(buf, 12) == "HTTP/1.1 401") ++refused;
        ::close(fd);
      });
    }
    for (int i = 0; i < 50; ++i) {
      clients.emplace_back([&] {
        int fd = dial(s.port);
        send_all(fd, "GET /static/big.wasm HTTP/1.1\r\n" + s.host + "Connection: close\r\n\r\n");
        char buf[1024];
        // At most 1 KiB every 20 ms for three seconds is about 150 KiB of the 20 MB file, so these
        // responses are still far from finished when the clients leave.
        auto until = Clock::now() + std::chrono::seconds(3);
        while (Clock::now() < until) {
          if (::recv(fd, buf, sizeof buf, 0) <= 0) break;
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        ::close(fd);
      });
    }
    // Sampling goes on until the last client is done, so the peak covers uploads and downloads
    // together.
    for (auto& t : clients) t.join();
    size_t peak = sampler.stop();
    state.counters["peak_above_idle_MiB"] = static_cast<double>(peak - idle) / (1024.0 * 1024.0);
    state.counters["uploads_refused"] = refused.load();
  }
}
// The work happens on other threads, so real time is used; the main thread's CPU time would show
// little more than waiting.
BENCHMARK_CAPTURE(BM_MemoryUnderUploadsAndSlowReaders, compiled_tree, false)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_MemoryUnderUploadsAndSlowReaders, disk_folder, true)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// One signed-in style upload of a 200 MiB file part, parsed while it arrives
// and spilled to a temporary file; the handler only reads the form.
void BM_MemoryUnderStreamedUpload(benchmark::State& state) {
  const std::filesystem::path tmp =
      std::filesystem::temp_directory_path() / ("mq-upload-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(tmp);
  for (auto _ : state) {
    http::ServerOptions o;
    o.temp_dir = tmp;
    // The limit must exceed the 200 MiB file plus its multipart framing, or the upload would be
    // refused.
    o.default_body_limit = 300u << 20;
    http::Server server(
        [](http::Request& req, http::Response& res) {
          auto form = req.multipart();
          const http::FormFile* f = form ? (*form)->file("upload") : nullptr;
          res.write(f ? std::to_string(f->size) : "error");
        },
        o);
    uint16_t port = server.start().value();
    const std::string head_part =
        "--b0undary\r\nContent-Disposition: form-data; name=\"upload\"; filename=\"big.bin\"\r\n\r\n";
    // The closing boundary starts with the line break that ends the file part, so those two bytes
    // are not part of the file.
    const std::string tail = "\r\n--b0undary--\r\n";
    const size_t file_size = 200u << 20;
    std::string chunk(256 * 1024, 'p');
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // Measured with the server running and the client's 256 KiB chunk already allocated, so
    // neither is counted as upload memory.
    const size_t idle = rss_bytes();
    PeakSampler sampler(idle);
    auto t0 = Clock::now();
    int fd = dial(port);
    // Content-Length is the sum of the part header, the file and the closing boundary. It has to
    // match the bytes sent below exactly, since the server uses it to find the end of the body.
    send_all(fd, "POST /upload HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: multipart/form-data; boundary=b0undary\r\n"
                 "Content-Length: " +
                     std::to_string(head_part.size() + file_size + tail.size()) + "\r\n\r\n" + head_part);
    // The same chunk is sent 800 times (800 × 256 KiB = 200 MiB), so the client never holds the
    // whole file and adds little to the measured memory.
    for (size_t sent = 0; sent < file_size; sent += chunk.size()) send_all(fd, chunk);
    send_all(fd, tail);
    std::string got;
    char buf[4096];
    ssize_t n;
    // Stops at the end of the response head, because this request does not ask for the connection
    // to be closed and waiting for its end could block.
    while (got.find("\r\n\r\n") == std::string::npos && (n = ::recv(fd, buf, sizeof buf, 0)) > 0) {
      got.append(buf, static_cast<size_t>(n));
    }
    // Covers connecting, sending and the wait for the response head, so the rate includes the
    // server's parsing and not just the transfer.
    double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    ::close(fd);
    size_t peak = sampler.stop();
    server.stop(std::chrono::seconds(2));
    if (got.find(" 200 ") == std::string::npos) state.SkipWithError("upload failed");
    state.counters["peak_above_idle_MiB"] = static_cast<double>(peak - idle) / (1024.0 * 1024.0);
    state.counters["MiB_per_s"] = 200.0 / secs;
  }
  std::error_code ec;
  // Runs after the loop, when the server that spills into this folder has been stopped and
  // destroyed.
  std::filesystem::remove_all(tmp, ec);
}
BENCHMARK(BM_MemoryUnderStreamedUpload)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_VersionWhileSignInsHang(benchmark::State& state) {
  // A mail server that accepts connections and never greets.
  int lfd = ::socket(AF_INET, SOCK_STREAM, 0);
  // The port is left at zero, so the system picks a free one and getsockname reads it back. accept
  // is never called: the kernel completes the connections from the listen backlog, and the peer
  // then waits for a greeting that does not come.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ::bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(lfd, 1024);
  ::getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &len);
  for (auto _ : state) {
    Served s(ntohs(a.sin_port));
    std::vector<std::thread> signins;
    // Sized before the threads start, so each can write its own slot without a lock and without
    // the vector moving. Slots that are never filled stay at -1 and are skipped when closing.
    std::vector<int> fds(200, -1);
    for (int i = 0; i < 200; ++i) {
      signins.emplace_back([&, i] {
        int fd = dial(s.port);
        fds[i] = fd;
        std::string body = R"({"email":"u)" + std::to_string(i) + R"(@example.test","password":"p"})";
        send_all(fd, "POST /api/auth/login HTTP/1.1\r\n" + s.host + "Content-Type: application/json\r\n" +
                         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
      });
    }
    // The threads only send, so the join means the sign-ins are out, not answered. Their sockets
    // stay open in `fds` while the latency is measured.
    for (auto& t : signins) t.join();
    // Gives the server time to read the sign-ins and get stuck on the mail server before the first
    // sample.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    std::vector<double> ms;
    const std::string req = "GET /api/version HTTP/1.1\r\n" + s.host + "Connection: close\r\n\r\n";
    // One request at a time, each on a new connection, so a sample includes connecting and reading
    // until the server closes.
    for (int i = 0; i < 500; ++i) {
      auto t0 = Clock::now();
      int fd = dial(s.port);
      send_all(fd, req);
      std::string got;
      char buf[4096];
      ssize_t n;
      while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) got.append(buf, static_cast<size_t>(n));
      ::close(fd);
      ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
      // The answer must contain this version text, so the string has to change together with the
      // version that the application reports.
      if (got.find("1.5.0") == std::string::npos) {
        state.SkipWithError("version request failed");
        break;
      }
    }
    std::sort(ms.begin(), ms.end());
    // With 500 samples these are ms[250] and ms[495]. A sample is stored before its answer is
    // checked, so `ms` is not empty even when the first request fails.
    state.counters["p50_ms"] = ms[ms.size() / 2];
    state.counters["p99_ms"] = ms[ms.size() * 99 / 100];
    // The clients and then the listener are closed while the server still runs, so pending
    // sign-ins can end before Served is destroyed and stops it.
    for (int fd : fds) {
      if (fd >= 0) ::close(fd);
    }
    ::close(lfd);  // the hanging checks now end
    lfd = -1;
  }
}
// The listener is created before the loop and closed inside it, so this benchmark works for a
// single iteration only.
BENCHMARK(BM_VersionWhileSignInsHang)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_VersionWhileBodiesAndHeadsAttack(benchmark::State& state) {
  for (auto _ : state) {
    Served s(1);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // Taken before any load thread or slow connection exists, so everything they make the process
    // allocate counts as peak.
    const size_t idle = rss_bytes();
    PeakSampler sampler(idle);
    std::atomic<bool> stop{false};
    std::vector<std::thread> attackers;
    // Bodies before any check: an API-key route without a key, sign-in, and
    // an upload with a signed-out session cookie.
    const std::string heads[] = {
        "POST /api/chat/bot/upload HTTP/1.1\r\n" + s.host + "Content-Type: multipart/form-data; boundary=x\r\n",
        "POST /api/auth/login HTTP/1.1\r\n" + s.host + "Content-Type: application/json\r\n",
        "POST /api/files/upload HTTP/1.1\r\n" + s.host +
            "Cookie: authToken=signed-out\r\nContent-Type: multipart/form-data; boundary=x\r\n",
    };
    // Twenty-one threads over three request heads gives seven for each. The chosen head is copied
    // into the thread.
    for (int i = 0; i < 21; ++i) {
      const std::string head = heads[i % 3];
      attackers.emplace_back([&, head] {
        const std::string chunk(64 * 1024, 'x');
        // When the server ends a connection, the thread opens another at once, so the load lasts
        // until `stop` is set.
        while (!stop) {
          int fd = dial(s.port);
          // The shared heads have no length and no final blank line; both are added here, so the
          // server sees a complete head that announces 60 MiB.
          if (!send_all(fd, head + "Content-Length: 62914560\r\n\r\n")) {
            ::close(fd);
            continue;
          }
          // `stop` is also checked between chunks, so the join at the end need not wait for a
          // whole body.
          for (size_t sent = 0; sent < (60u << 20) && !stop; sent += chunk.size()) {
            if (!send_all(fd, chunk)) break;
          }
          ::close(fd);
        }
      });
    }
    // Trickled bodies: a byte at a time on sign-in, which reads its body.
    for (int i = 0; i < 10; ++i) {
      attackers.emplace_back([&] {
        while (!stop) {
          int fd = dial(s.port);
          if (!send_all(fd, "POST /api/auth/login HTTP/1.1\r\n" + s.host +
                                "Content-Type: application/json\r\nContent-Length: 60000\r\n\r\n")) {
            ::close(fd);
            continue;
          }
          // At ten bytes a second the declared 60,000 bytes would take 100 minutes, so only the
          // server or `stop` ends such a request during the run.
          for (int sent = 0; sent < 60000 && !stop; ++sent) {
            if (!send_all(fd, "x")) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
          }
          ::close(fd);
        }
      });
    }
    std::vector<int> slow;
    // The last header line is left unfinished and no blank line follows, so the server cannot
    // treat the request as complete. All are opened before the first sample and kept until the
    // measurement is over.
    for (int i = 0; i < 520; ++i) {
      int fd = dial(s.port);
      send_all(fd, "GET /api/version HTTP/1.1\r\n" + s.host + "X-Slow: ");
      slow.push_back(fd);
    }
    std::vector<double> ms;
    const std::string req = "GET /api/version HTTP/1.1\r\n" + s.host + "Connection: close\r\n\r\n";
    for (int i = 0; i < 200; ++i) {
      auto t0 = Clock::now();
      int fd = dial(s.port);
      send_all(fd, req);
      std::string got;
      char buf[4096];
      ssize_t n;
      while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) got.append(buf, static_cast<size_t>(n));
      ::close(fd);
      ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
      // A failure only leaves the loop. Returning here would destroy threads that are still
      // joinable and terminate the process.
      if (got.find("1.5.0") == std::string::npos) {
        state.SkipWithError("version request failed");
        break;
      }
    }
    // Set before the joins, because the senders loop until they see it.
    stop = true;
    for (auto& t : attackers) t.join();
    for (int fd : slow) ::close(fd);
    size_t peak = sampler.stop();
    std::sort(ms.begin(), ms.end());
    state.counters["peak_above_idle_MiB"] = static_cast<double>(peak - idle) / (1024.0 * 1024.0);
    // With 200 samples these are ms[100] and ms[198], so p99 is the second-highest value.
    state.counters["p50_ms"] = ms[ms.size() / 2];
    state.counters["p99_ms"] = ms[ms.size() * 99 / 100];
  }
}
BENCHMARK(BM_VersionWhileBodiesAndHeadsAttack)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
