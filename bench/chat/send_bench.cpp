// Sending into a big channel: Send of the chat endpoints in process, on
// SQLite, into a channel of 500 members whose notifications are on.
//  - BM_SendPushOff: push not configured; the time of one send (report the
//    median of the repetitions; the goal is under 50 ms).
//  - BM_SendPushHanging: the Apple sender configured against a loopback
//    host that accepts connections and never answers, one device per
//    member; 20 sends, then the counter threads_added: the process's
//    threads while the push workers hang, less those before the sends
//    (the goal: at most the push workers, 8, beside the bot-delivery pool).
//
// Build Release and run the binary; nothing else is needed.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include "apns/apns.h"
#include "auth/auth.h"
#include "chat/conversations.h"
#include "chat/handler.h"
#include "config/config.h"
#include "core/log.h"
#include "db/schema.h"
#include "push/devices.h"
#include "push/queue.h"
#include "sqlitedb/sqlitedb.h"
#include "sse/hub.h"

namespace {

using namespace mq;

constexpr int kMembers = 500;
const std::string kSender = "sender@example.test";

int process_threads() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("Threads:")) return std::stoi(line.substr(8));
  }
  return -1;
}

std::string member(int i) { return fmt::format("member{:03}@example.test", i); }

struct SendSite {
  std::filesystem::path dir;
  std::shared_ptr<db::Pool> pool;
  config::Config cfg;
  sse::Hub hub;
  std::unique_ptr<chat::ChatHandler> handler;
  int64_t conv = 0;

  SendSite() {
    dir = std::filesystem::temp_directory_path() / ("mq-send-bench-" + std::to_string(std::random_device{}()));
    std::filesystem::create_directories(dir);
    log::set_sink([](std::string_view) {});
    pool = *sqlitedb::Connect((dir / "bench.db").string());
    db::install(pool);
    db::set_engine("sqlite");
    db::ensureSQLiteSchema();
    db::ensureSQLiteColumns();
    cfg.AttachmentDir = (dir / "files").string();
    (void)pool->exec("INSERT INTO users (email) VALUES (?)", {kSender});
    conv = *chat::CreateChatChannel("everyone", "everyone", "", false, kSender);
    for (int i = 0; i < kMembers - 1; ++i) {
      (void)pool->exec("INSERT INTO users (email) VALUES (?)", {member(i)});
      (void)pool->exec("INSERT INTO user_settings (email, notifications_enabled) VALUES (?, 1)", {member(i)});
      (void)pool->exec("INSERT INTO chat_participants (conversation_id, email, participant_kind, role) "
                       "VALUES (?, ?, 'human', 'member')",
                       {conv, member(i)});
      (void)pool->exec("INSERT INTO push_devices (email, platform, device_token) VALUES (?, 'ios', ?)",
                       {member(i), fmt::format("{:064x}", i)});
    }
    handler = std::make_unique<chat::ChatHandler>(cfg);
    handler->hub = &hub;
  }
  ~SendSite() {
    handler.reset();
    pool->close();
    db::install(nullptr);
    std::filesystem::remove_all(dir);
  }

  bool send(int n) {
    http::Request req;
    auth::SetIdentity(req, kSender, kSender, false);
    req.set_body(fmt::format(R"({{"conversation_id":{},"body_md":"message {} to everyone"}})", conv, n));
    http::Response res;
    handler->Send(req, res);
    return res.status() == 200;
  }
};

SendSite& site() {
  static SendSite* s = new SendSite();
  return *s;
}

void BM_SendPushOff(benchmark::State& state) {
  auto& s = site();
  apns::Install(nullptr);
  int n = 0;
  for (auto _ : state) {
    if (!s.send(++n)) state.SkipWithError("send failed");
  }
}

std::string write_ec_key(const std::filesystem::path& path) {
  EVP_PKEY* k = EVP_EC_gen("P-256");
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(b, k, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long len = BIO_get_mem_data(b, &data);
  std::ofstream(path) << std::string(data, static_cast<size_t>(len));
  BIO_free(b);
  EVP_PKEY_free(k);
  return path.string();
}

void BM_SendPushHanging(benchmark::State& state) {
  auto& s = site();
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 4096) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    state.SkipWithError("no listener");
    return;
  }
  auto sender = apns::Sender::NewSender(write_ec_key(s.dir / "AuthKey.p8"), "KEY", "TEAM", "com.example.mail",
                                        "production", fmt::format("127.0.0.1:{}", ntohs(addr.sin_port)));
  if (!sender) {
    state.SkipWithError("no sender");
    return;
  }
  (*sender)->SetDevices(std::make_shared<push::PushStore>());
  // The bot delivery's runner exists before the count starts.
  (void)s.handler->bots();
  const int before = process_threads();
  apns::Install(*sender);
  int added = 0;
  int n = 0;
  for (auto _ : state) {
    for (int i = 0; i < 20; ++i) {
      if (!s.send(++n)) state.SkipWithError("send failed");
    }
    state.PauseTiming();
    while (push::Pushes().workers() < push::kQueueWorkers) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    added = std::max(added, process_threads() - before);
    state.ResumeTiming();
  }
  apns::Install(nullptr);
  ::close(fd);
  (void)push::Pushes().wait_idle(std::chrono::minutes(10));
  state.counters["threads_added"] = added;
  state.counters["pushes_dropped"] = double(push::Pushes().dropped());
}

}  // namespace

BENCHMARK(BM_SendPushOff)->Unit(benchmark::kMillisecond)->Iterations(20)->Repetitions(15)->ReportAggregatesOnly(true);
BENCHMARK(BM_SendPushHanging)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

BENCHMARK_MAIN();
