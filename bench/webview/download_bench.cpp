// A 300 MiB download through the page listener: a page handler writes it in
// 64 KiB pieces while a loopback client reads it as a window would. Reports
// the throughput and the growth of this process's resident memory while it
// runs (the goal: under 64 MiB, whatever the size). Needs no display: the
// engine's side of a download runs in its own process and writes the file.
#include <benchmark/benchmark.h>

#include <atomic>
#include <thread>

#include "../http/loopback.h"
#include "webview/listener.h"
#include "webview/pool.h"

// The sanitizer's quarantine keeps freed blocks resident (256 MiB by
// default) and would count every freed piece as growth: keep it small.
extern "C" const char* __asan_default_options() { return "quarantine_size_mb=8:detect_leaks=0"; }

namespace {

using namespace mq;

constexpr int64_t kTotal = 300ll << 20;
constexpr size_t kLimit = 64u << 20;

void BM_Download300MiB(benchmark::State& state) {
  webview::WorkerPool pool(4);
  webview::ListenerOptions o;
  o.pool = &pool;
  o.key = "benchkey";
  o.handler = [](const webview::PageRequest&, webview::PageWriter& out) {
    out.Start(200, {{"Content-Type", "application/octet-stream"},
                    {"Content-Disposition", "attachment; filename=\"zeros.bin\""},
                    {"Content-Length", std::to_string(kTotal)}});
    std::string piece(64 * 1024, '\0');
    for (int64_t at = 0; at < kTotal; at += static_cast<int64_t>(piece.size())) {
      if (!out.Write(piece)) return;
    }
  };
  auto listener = webview::PageListener::Start(std::move(o));
  if (!listener) {
    state.SkipWithError(listener.error().message().c_str());
    return;
  }
  const uint16_t port = (*listener)->port();
  size_t worst = 0;
  int64_t received = 0;
  for (auto _ : state) {
    const size_t before = bench::rss_bytes();
    std::atomic<bool> running{true};
    std::atomic<size_t> peak{before};
    std::thread sampler([&] {
      while (running) {
        size_t now = bench::rss_bytes();
        if (now > peak) peak = now;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    });
    int fd = bench::dial(port);
    bench::send_all(fd, "GET /zeros HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                            "\r\nCookie: " + webview::kKeyCookie + "=benchkey\r\nConnection: close\r\n\r\n");
    std::string buf(256 * 1024, '\0');
    received = 0;
    for (;;) {
      ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
      if (n <= 0) break;
      received += n;
    }
    ::close(fd);
    running = false;
    sampler.join();
    worst = std::max(worst, peak.load() - before);
  }
  (*listener)->Stop();
  state.SetBytesProcessed(state.iterations() * kTotal);
  state.counters["rss_growth_MiB"] = static_cast<double>(worst) / (1 << 20);
  if (received < kTotal) state.SkipWithError("the download ended early");
  if (worst >= kLimit) state.SkipWithError("resident memory grew by 64 MiB or more");
}
BENCHMARK(BM_Download300MiB)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace

BENCHMARK_MAIN();
