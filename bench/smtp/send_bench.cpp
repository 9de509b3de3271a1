// Sending a large message: SendGetRaw of 40 MiB of attachments and a 200 KB
// HTML body to the SMTP recorder's listener without LMTP forwarding, beside
// the curl command line sending the same bytes to the same listener, and the
// MIME writer alone. Targets: the send within 1.2x of curl, the writer under
// 150 ms.
//
// Needs the test services (scripts/test-services.sh start, then source the
// env file). Each send leaves a 40 MiB file in the recorder's spool.
#include <benchmark/benchmark.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string>

#include "config/config.h"
#include "smtp/sender.h"

namespace {

std::string env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') throw std::runtime_error(std::string(name) + " is not set: start the test services");
  return v;
}

std::string random_bytes(size_t n, unsigned seed) {
  std::mt19937_64 gen(seed);
  std::string s(n, '\0');
  for (size_t i = 0; i + 8 <= n; i += 8) {
    uint64_t v = gen();
    std::memcpy(s.data() + i, &v, 8);
  }
  return s;
}

mq::smtp::OutgoingMessage big_message() {
  static const std::string parts[4] = {random_bytes(10 << 20, 1), random_bytes(10 << 20, 2), random_bytes(10 << 20, 3),
                                       random_bytes(10 << 20, 4)};
  static const std::string html = [] {
    std::string h = "<html><body>";
    while (h.size() < 200'000) h += "<p>Quarterly figures, r\xc3\xa9sum\xc3\xa9 and notes = details follow.</p>\n";
    return h + "</body></html>";
  }();
  mq::smtp::OutgoingMessage m;
  m.From = env("MQ_TEST_SMTP_USER");
  m.To = {"bench@nowhere.test"};
  m.Subject = "benchmark";
  m.BodyHTML = html;
  m.Username = env("MQ_TEST_SMTP_USER");
  m.Password = env("MQ_TEST_SMTP_PASS");
  for (int i = 0; i < 4; ++i) {
    m.Attachments.push_back({"part" + std::to_string(i) + ".bin", "application/octet-stream",
                             mq::smtp::ContentOf(parts[i]), ""});
  }
  return m;
}

void BM_WriterAlone(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    auto m = big_message();
    state.ResumeTiming();
    auto raw = mq::smtp::buildMessage(m, mq::smtp::system_sources());
    benchmark::DoNotOptimize(raw);
  }
}
BENCHMARK(BM_WriterAlone)->Unit(benchmark::kMillisecond)->Iterations(5);

// The floor under the writer: filling a fresh buffer the size of the built
// message (about 55 MB). On machines where page faults are slow this alone
// takes most of the writer's time.
void BM_FreshBufferOfTheMessageSize(benchmark::State& state) {
  for (auto _ : state) {
    std::string out;
    out.resize(size_t{55} << 20, 'x');
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_FreshBufferOfTheMessageSize)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_SendGetRaw(benchmark::State& state) {
  mq::config::Config cfg;
  cfg.SetMailServers({"", 0, false, env("MQ_TEST_SMTP_HOST"), std::stoi(env("MQ_TEST_SMTP_PORT_NOLMTP")), false});
  auto sender = mq::smtp::NewSender(cfg);
  for (auto _ : state) {
    state.PauseTiming();
    auto m = big_message();
    state.ResumeTiming();
    auto raw = sender.SendGetRaw(m);
    if (!raw) state.SkipWithError(raw.error().message().c_str());
    benchmark::DoNotOptimize(raw);
  }
}
BENCHMARK(BM_SendGetRaw)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// The same bytes through the curl command line.
void BM_CurlCommandLine(benchmark::State& state) {
  auto m = big_message();
  auto raw = mq::smtp::buildMessage(m, mq::smtp::system_sources());
  std::string file = std::filesystem::temp_directory_path() / ("mq-smtp-bench-" + std::to_string(getpid()) + ".eml");
  std::ofstream(file, std::ios::binary) << *raw;
  std::string url = "smtp://" + env("MQ_TEST_SMTP_HOST") + ":" + env("MQ_TEST_SMTP_PORT_NOLMTP");
  std::string user = env("MQ_TEST_SMTP_USER") + ":" + env("MQ_TEST_SMTP_PASS");
  for (auto _ : state) {
    pid_t pid = fork();
    if (pid == 0) {
      execl("/usr/bin/curl", "curl", "-s", "-S", "--url", url.c_str(), "--mail-from", env("MQ_TEST_SMTP_USER").c_str(),
            "--mail-rcpt", "bench@nowhere.test", "--user", user.c_str(), "--upload-file", file.c_str(), nullptr);
      _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) state.SkipWithError("curl failed");
  }
  std::filesystem::remove(file);
}
BENCHMARK(BM_CurlCommandLine)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
