// Throughput and latency of the HTTP layer: a small JSON route behind the
// full handler chain, and one event fanned out to 1,000 idle event streams
// (with the server's memory per open stream).
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "loopback.h"
#include "http/router.h"
#include "http/server.h"
#include "server/chain.h"

namespace {

using namespace mq;

using bench::dial;

// Reads until `marker` has been seen; false on close.
bool read_until(int fd, std::string& buf, std::string_view marker) {
  char tmp[8192];
  while (buf.find(marker) == std::string::npos) {
    ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
    if (n <= 0) return false;
    buf.append(tmp, static_cast<size_t>(n));
  }
  return true;
}

using bench::rss_bytes;

struct Fixture {
  http::Router router;
  std::unique_ptr<http::Server> server;
  uint16_t port = 0;
  std::mutex mu;
  std::vector<std::shared_ptr<http::EventStream>> streams;

  Fixture() {
    (void)router.handle("/api/small", [](http::Request&, http::Response& res) {
      json::Value v = json::Value::object();
      v["success"] = true;
      v["count"] = 42;
      http::writeJSON(res, 200, v);
    });
    (void)router.handle("/api/events", [this](http::Request&, http::Response& res) {
      auto s = res.start_event_stream();
      s->send_retry(std::chrono::milliseconds(3000));
      std::lock_guard lock(mu);
      streams.push_back(s);
    });
    auto chain = server::securityHeaders(server::noCacheHTML(server::OriginCheck(router.handler(), server::linkableRoutes(router))), false);
    http::ServerOptions opt;
    opt.io_threads = 2;
    opt.max_connections = 2048;  // the fan-out holds 1000 streams open at once
    server = std::make_unique<http::Server>(chain, opt);
    port = server->start().value();
  }
  ~Fixture() { server->stop(std::chrono::seconds(5)); }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

const char kRequest[] = "GET /api/small HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";

void BM_SmallJsonRoute(benchmark::State& state) {
  auto& f = fixture();
  int fd = dial(f.port);
  std::string buf;
  for (auto _ : state) {
    ::send(fd, kRequest, sizeof kRequest - 1, 0);
    buf.clear();
    if (!read_until(fd, buf, "\"count\":42}\n")) {
      state.SkipWithError("connection closed");
      break;
    }
  }
  ::close(fd);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SmallJsonRoute)->Threads(1)->Threads(8)->Threads(32)->UseRealTime();

void BM_EventFanout1000(benchmark::State& state) {
  auto& f = fixture();
  const int n = static_cast<int>(state.range(0));
  size_t rss_before = rss_bytes();
  std::vector<int> fds;
  for (int i = 0; i < n; ++i) {
    int fd = dial(f.port);
    std::string req = "GET /api/events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    ::send(fd, req.data(), req.size(), 0);
    fds.push_back(fd);
  }
  std::vector<std::string> bufs(fds.size());
  for (size_t i = 0; i < fds.size(); ++i) {
    if (!read_until(fds[i], bufs[i], "retry: 3000\n\n")) {
      state.SkipWithError("stream did not open");
      return;
    }
  }
  size_t rss_open = rss_bytes();
  std::vector<std::shared_ptr<http::EventStream>> streams;
  {
    std::lock_guard lock(f.mu);
    streams.swap(f.streams);
  }
  int seq = 0;
  for (auto _ : state) {
    std::string marker = "data: {\"seq\":" + std::to_string(++seq) + "}\n\n";
    for (auto& s : streams) s->send_event("new_message", marker.substr(6, marker.size() - 8));
    for (size_t i = 0; i < fds.size(); ++i) {
      if (!read_until(fds[i], bufs[i], marker)) {
        state.SkipWithError("stream closed");
        return;
      }
      bufs[i].clear();
    }
  }
  state.counters["streams"] = static_cast<double>(streams.size());
  // Both ends live in this process; the client side holds a socket and a
  // small buffer per stream, so this is an upper bound for the server.
  state.counters["rss_per_stream_KiB"] =
      static_cast<double>(rss_open > rss_before ? rss_open - rss_before : 0) / 1024.0 / n;
  state.counters["rss_streams_MiB"] =
      static_cast<double>(rss_open > rss_before ? rss_open - rss_before : 0) / 1048576.0;
  for (auto& s : streams) s->close();
  for (int fd : fds) ::close(fd);
}
BENCHMARK(BM_EventFanout1000)->Arg(1000)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(50);

}  // namespace

BENCHMARK_MAIN();
