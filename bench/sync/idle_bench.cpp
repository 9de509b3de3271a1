// Delivery latency of live new mail: the IDLE loop of one user (the loop a
// running server keeps, on its own task runner) with a synced INBOX of
// 10,000 messages in SQLite, against the test Dovecot. Mail is delivered
// over LMTP; the time runs from the end of each message's data (the final
// "." written) to the `new_message` event reaching the owner's event
// stream, the stream the /api/events handler writes out. A raw IDLE client
// on the same INBOX (its own socket, never leaving IDLE) times the server's
// "* n EXISTS" for the same deliveries as the floor.
//
//   BM_IdleDelivery   500 deliveries 50-250 ms apart (seeded): counters
//                     p50_ms, p99_ms, max_ms of the event and raw_p50_ms,
//                     raw_p99_ms, raw_max_ms of EXISTS; then 20 pairs
//                     delivered 5 ms apart: pair_max_ms, from the first of
//                     a pair's end of data to the later of its two events
//   BM_IdleDeliveryServer
//                     the same deliveries and counters with the whole
//                     server: the mailquill-server executable of this build
//                     on its own SQLite file, signed in over HTTP (its first
//                     sync fills the database), then started again so that
//                     its start-up runs the account's IDLE loop; the events
//                     are read from GET /api/events over the socket
//
// Needs the test services (scripts/test-services.sh start, then source the
// env file); the account MQ_TEST_IMAP_IDLEBENCH_USER is emptied and filled
// again at each run. Pushes go to no-op recorders (no push service here).
#include <arpa/inet.h>
#include <signal.h>
#include <benchmark/benchmark.h>
#include <grp.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "accounts/labels.h"
#include "config/config.h"
#include "core/log.h"
#include "db/db.h"
#include "db/schema.h"
#include "events/events.h"
#include "imap/client.h"
#include "sse/hub.h"
#include "sse/relay.h"
#include "sync/idle.h"
#include "sync/newmail.h"
#include "sync/sync.h"
#include "sqlitedb/sqlitedb.h"
#include "support/server_process.h"
#include "core/json.h"

namespace mq::idle_bench {

using Clock = std::chrono::steady_clock;
constexpr int kSynced = 10000;
constexpr int kDeliveries = 500;
constexpr int kPairs = 20;

struct BenchEnv {
  std::string host, user, password, maildir;
  int port = 0, lmtp_port = 0;
};

const BenchEnv& env() {
  static BenchEnv e = [] {
    auto get = [](const char* name) {
      const char* v = std::getenv(name);
      if (v == nullptr || *v == '\0') throw std::runtime_error(std::string(name) + " is not set: start the test services");
      return std::string(v);
    };
    BenchEnv x;
    x.host = get("MQ_TEST_IMAP_HOST");
    x.port = std::stoi(get("MQ_TEST_IMAP_PORT"));
    x.lmtp_port = std::stoi(get("MQ_TEST_LMTP_PORT"));
    x.user = get("MQ_TEST_IMAP_IDLEBENCH_USER");
    x.password = get("MQ_TEST_IMAP_IDLEBENCH_PASS");
    x.maildir = get("MQ_TEST_IMAP_MAILDIR");
    return x;
  }();
  return e;
}

config::Config imap_config() {
  config::Config cfg;
  cfg.IMAPHost = env().host;
  cfg.IMAPPort = env().port;
  cfg.IMAPTLS = false;
  return cfg;
}

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// A blocking line-oriented socket to 127.0.0.1.
class LineSocket {
 public:
  explicit LineSocket(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(uint16_t(port));
    inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
    if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
      throw std::runtime_error("connect to port " + std::to_string(port) + " failed");
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  ~LineSocket() {
    if (fd_ >= 0) ::close(fd_);
  }
  LineSocket(const LineSocket&) = delete;
  LineSocket& operator=(const LineSocket&) = delete;

  void send(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) throw std::runtime_error("send failed");
      data.remove_prefix(size_t(n));
    }
  }
  // One line without its CRLF; throws at end of stream.
  std::string line() {
    for (;;) {
      if (auto eol = buf_.find("\r\n"); eol != std::string::npos) {
        std::string l = buf_.substr(0, eol);
        buf_.erase(0, eol + 2);
        return l;
      }
      char chunk[4096];
      ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n <= 0) throw std::runtime_error("connection closed");
      buf_.append(chunk, size_t(n));
    }
  }
  // Reads lines until one starts with `prefix`; returns it.
  std::string until(std::string_view prefix) {
    for (;;) {
      std::string l = line();
      if (l.starts_with(prefix)) return l;
    }
  }
  // Exactly n bytes.
  std::string bytes(size_t n) {
    while (buf_.size() < n) {
      char chunk[4096];
      ssize_t got = ::recv(fd_, chunk, sizeof chunk, 0);
      if (got <= 0) throw std::runtime_error("connection closed");
      buf_.append(chunk, size_t(got));
    }
    std::string out = buf_.substr(0, n);
    buf_.erase(0, n);
    return out;
  }
  void shutdown_both() { ::shutdown(fd_, SHUT_RDWR); }

 private:
  int fd_ = -1;
  std::string buf_;
};

// One LMTP session kept open for every delivery.
class Lmtp {
 public:
  Lmtp() : sock_(env().lmtp_port) {
    sock_.until("220");
    sock_.send("LHLO bench.example.test\r\n");
    sock_.until("250 ");
  }
  // Delivers one message; returns the moment its data was complete.
  Clock::time_point deliver(const std::string& text) {
    sock_.send("MAIL FROM:<sender@example.org>\r\n");
    expect(sock_.until(""), "250");
    sock_.send("RCPT TO:<" + env().user + ">\r\n");
    expect(sock_.until(""), "250");
    sock_.send("DATA\r\n");
    expect(sock_.until(""), "354");
    sock_.send(text);
    sock_.send(".\r\n");
    auto end = Clock::now();
    expect(sock_.until(""), "250");
    return end;
  }
  ~Lmtp() {
    try {
      sock_.send("QUIT\r\n");
    } catch (...) {
    }
  }

 private:
  static void expect(const std::string& line, std::string_view code) {
    if (!line.starts_with(code)) throw std::runtime_error("lmtp: " + line);
  }
  LineSocket sock_;
};

// A raw IDLE client: logs in, selects INBOX, enters IDLE once and records
// when each message count was first announced.
class RawIdler {
 public:
  RawIdler() : sock_(env().port) {
    sock_.until("* OK");
    sock_.send("a LOGIN \"" + env().user + "\" \"" + env().password + "\"\r\n");
    if (!sock_.until("a ").starts_with("a OK")) throw std::runtime_error("raw login failed");
    sock_.send("b SELECT INBOX\r\n");
    for (;;) {
      std::string l = sock_.line();
      if (l.starts_with("b ")) {
        if (!l.starts_with("b OK")) throw std::runtime_error("raw select failed: " + l);
        break;
      }
      if (auto n = exists_count(l)) base_ = *n;
    }
    sock_.send("c IDLE\r\n");
    sock_.until("+");
    reader_ = std::thread([this] {
      try {
        for (;;) {
          std::string l = sock_.line();
          auto at = Clock::now();
          if (auto n = exists_count(l)) {
            std::lock_guard lk(mu_);
            for (uint32_t k = last_ + 1; k <= *n; ++k) seen_[k] = at;
            last_ = std::max(last_, *n);
          }
        }
      } catch (...) {
      }
    });
  }
  ~RawIdler() {
    sock_.shutdown_both();
    reader_.join();
  }
  uint32_t base() const { return base_; }
  // When the count first reached `n`; nullopt when it did not (yet).
  std::optional<Clock::time_point> reached(uint32_t n) {
    std::lock_guard lk(mu_);
    auto it = seen_.find(n);
    if (it == seen_.end()) return std::nullopt;
    return it->second;
  }

 private:
  static std::optional<uint32_t> exists_count(const std::string& l) {
    if (!l.starts_with("* ") || !l.ends_with(" EXISTS")) return std::nullopt;
    return uint32_t(std::stoul(l.substr(2)));
  }
  LineSocket sock_;
  uint32_t base_ = 0;
  std::mutex mu_;
  uint32_t last_ = 0;
  std::map<uint32_t, Clock::time_point> seen_;
  std::thread reader_;
};

std::string bench_message(int i, const std::string& tag) {
  char date[64];
  std::snprintf(date, sizeof date, "Tue, %02d Mar 2024 %02d:%02d:00 +0100", 1 + i % 28, i % 24, i % 60);
  return "From: Sender " + std::to_string(i % 97) + " <sender" + std::to_string(i % 97) + "@example.org>\r\nTo: <" +
         env().user + ">\r\nSubject: " + tag + " " + std::to_string(i) + "\r\nDate: " + date +
         "\r\nMessage-ID: <" + tag + "-" + std::to_string(i) + "@example.org>\r\n\r\nBody " + std::to_string(i) +
         "\r\n";
}

// Empties the account, writes the synced INBOX straight into its Maildir and
// has Dovecot index it.
void fill_inbox() {
  const std::string local = env().user.substr(0, env().user.find('@'));
  std::filesystem::remove_all(std::filesystem::path(env().maildir) / local);
  {
    auto c = sync::connectIMAP(env().user, env().password, imap_config());
    if (!c) throw std::runtime_error(c.error().message());
    (void)(*c)->status("INBOX");  // creates the Maildir
    (void)(*c)->logout();
  }
  std::filesystem::path box = std::filesystem::path(env().maildir) / local / "Maildir";
  passwd* owner = ::getpwnam("nobody");
  group* grp = ::getgrnam("nogroup");
  if (owner == nullptr || grp == nullptr) throw std::runtime_error("no nobody:nogroup");
  for (int i = 0; i < kSynced; ++i) {
    std::string m = bench_message(i, "synced");
    auto file = box / "cur" / ("1700000000.M" + std::to_string(i) + "P1.idlebench,S=" + std::to_string(m.size()) + ":2,S");
    std::FILE* f = std::fopen(file.c_str(), "wb");
    if (f == nullptr) throw std::runtime_error("cannot write " + file.string());
    std::fwrite(m.data(), 1, m.size(), f);
    std::fclose(f);
    if (::chown(file.c_str(), owner->pw_uid, grp->gr_gid) != 0) throw std::runtime_error("chown failed");
  }
  auto c = sync::connectIMAP(env().user, env().password, imap_config());
  if (!c) throw std::runtime_error(c.error().message());
  auto sel = (*c)->examine("INBOX");
  if (!sel || int(sel->exists) != kSynced) throw std::runtime_error("bench INBOX not filled");
  (void)(*c)->logout();
}

struct FreshSqlite {
  std::filesystem::path dir;
  FreshSqlite() {
    dir = std::filesystem::temp_directory_path() / ("mq-idle-bench-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    config::Config cfg;
    cfg.DBName = "sqlite";
    cfg.SQLitePath = (dir / "bench.db").string();
    if (auto s = db::Connect(cfg); !s) throw std::runtime_error(s.error().message());
    if (auto r = db::current()->exec("INSERT INTO users (email, display_name) VALUES (?, ?)", {env().user, env().user});
        !r)
      throw std::runtime_error(r.error().message());
  }
  ~FreshSqlite() {
    if (auto p = db::install(nullptr)) p->close();
    std::filesystem::remove_all(dir);
  }
};

// The owner's event stream; records when each new_message arrived, by subject.
class EventTimes {
 public:
  EventTimes() : stream_(std::make_shared<sse::Client>("idle-bench", env().user, 4096)) {
    stream_->set_notify([this] {
      auto at = Clock::now();
      auto evs = stream_->drain();
      {
        std::lock_guard lk(mu_);
        for (auto& ev : evs) {
          if (ev.Type != events::kNewMessage) continue;
          auto subject = ev.Data.find("subject");
          if (subject != ev.Data.end()) seen_.emplace(subject->get<std::string>(), at);
        }
      }
      cv_.notify_all();
    });
    sse::process_hub().add(stream_, {env().user});
  }
  ~EventTimes() { sse::process_hub().remove(stream_, {env().user}); }
  std::optional<Clock::time_point> wait(const std::string& subject, std::chrono::milliseconds limit) {
    std::unique_lock lk(mu_);
    if (!cv_.wait_for(lk, limit, [&] { return seen_.contains(subject); })) return std::nullopt;
    return seen_[subject];
  }

 private:
  std::shared_ptr<sse::Client> stream_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, Clock::time_point> seen_;
};

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t k = size_t(std::ceil(p * double(v.size()))) - 1;
  return v[std::min(k, v.size() - 1)];
}

// The deliveries and their measurement, whoever runs the loop and however
// its events reach `wait(subject, limit)`.
template <class Events>
void measure(benchmark::State& state, Events& events) {
  RawIdler raw;
  Lmtp lmtp;
  // Warm-up: the loop is in IDLE once this message has its event.
  lmtp.deliver(bench_message(0, "warmup"));
  if (!events.wait("warmup 0", std::chrono::seconds(60))) {
    state.SkipWithError("the loop never delivered the warm-up message");
    return;
  }
  uint32_t count = raw.base() + 1;
  state.ResumeTiming();

  std::mt19937 rng(46);
  std::uniform_int_distribution<int> gap(50, 250);
  // Deliveries on their own schedule; the events are collected as they come.
  std::vector<std::pair<Clock::time_point, uint32_t>> sent;
  for (int i = 0; i < kDeliveries; ++i) {
    auto end = lmtp.deliver(bench_message(i, "live"));
    sent.emplace_back(end, ++count);
    std::this_thread::sleep_until(end + std::chrono::milliseconds(gap(rng)));
  }
  std::vector<double> lat, raw_lat;
  for (int i = 0; i < kDeliveries; ++i) {
    auto got = events.wait("live " + std::to_string(i), std::chrono::seconds(30));
    if (!got) {
      state.SkipWithError(("no event for delivery " + std::to_string(i)).c_str());
      break;
    }
    lat.push_back(ms(*got - sent[size_t(i)].first));
  }
  std::vector<double> pairs;
  for (int i = 0; i < kPairs && lat.size() == kDeliveries; ++i) {
    auto first = lmtp.deliver(bench_message(2 * i, "pair"));
    std::this_thread::sleep_until(first + std::chrono::milliseconds(5));
    lmtp.deliver(bench_message(2 * i + 1, "pair"));
    count += 2;
    auto a = events.wait("pair " + std::to_string(2 * i), std::chrono::seconds(30));
    auto b = events.wait("pair " + std::to_string(2 * i + 1), std::chrono::seconds(30));
    if (!a || !b) {
      state.SkipWithError("no event for a pair");
      break;
    }
    pairs.push_back(ms(std::max(*a, *b) - first));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
  state.PauseTiming();
  for (auto& [end, n] : sent) {
    auto at = raw.reached(n);
    if (at) raw_lat.push_back(ms(*at - end));
  }
  state.counters["p50_ms"] = percentile(lat, 0.50);
  state.counters["p99_ms"] = percentile(lat, 0.99);
  state.counters["max_ms"] = percentile(lat, 1.0);
  state.counters["raw_p50_ms"] = percentile(raw_lat, 0.50);
  state.counters["raw_p99_ms"] = percentile(raw_lat, 0.99);
  state.counters["raw_max_ms"] = percentile(raw_lat, 1.0);
  state.counters["raw_seen"] = double(raw_lat.size());
  state.counters["pair_max_ms"] = percentile(pairs, 1.0);
}

void BM_IdleDelivery(benchmark::State& state) {
  log::Capture quiet;
  for (auto _ : state) {
    state.PauseTiming();
    fill_inbox();
    FreshSqlite database;
    if (auto s = sync::FullSync(env().user, env().password, imap_config()); !s) {
      state.SkipWithError(s.error().message().c_str());
      return;
    }
    sync::SetNewMailPushers({[](const std::string&, const std::string&, const std::string&, int64_t) {},
                             [](const std::string&, const std::string&, const std::string&, int64_t) {}});
    EventTimes events;
    sync::SpawnPollingLoop(env().user, env().password, imap_config());
    measure(state, events);
    sync::StopAllIdleLoops(std::chrono::seconds(10));
    sync::SetNewMailPushers({});
    state.ResumeTiming();
  }
}
BENCHMARK(BM_IdleDelivery)->Iterations(1)->Unit(benchmark::kSecond);

#ifdef MQ_SERVER_BIN
// One HTTP/1.1 exchange with Connection: close; the status line, the
// headers (names lower-cased) and the body up to the end of the stream.
struct HttpAnswer {
  std::string status;
  std::map<std::string, std::string> headers;
};

HttpAnswer read_head(LineSocket& sock) {
  HttpAnswer a;
  a.status = sock.line();
  for (;;) {
    std::string l = sock.line();
    if (l.empty()) break;
    auto colon = l.find(':');
    if (colon == std::string::npos) continue;
    std::string name = l.substr(0, colon);
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    a.headers[name] = l.substr(l.find_first_not_of(' ', colon + 1));
  }
  return a;
}

// Signs in (the server creates the user, answers and starts the first
// sync); returns the session cookie "authToken=...".
std::string sign_in(uint16_t port) {
  LineSocket sock(port);
  const std::string body = "{\"email\":\"" + env().user + "\",\"password\":\"" + env().password + "\"}";
  sock.send("POST /api/auth/login HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
            "Connection: close\r\nContent-Length: " +
            std::to_string(body.size()) + "\r\n\r\n" + body);
  HttpAnswer a = read_head(sock);
  if (!a.status.starts_with("HTTP/1.1 200")) throw std::runtime_error("sign-in: " + a.status);
  std::string cookie = a.headers["set-cookie"];
  return cookie.substr(0, cookie.find(';'));
}

// GET /api/events with the session cookie; records when each new_message
// frame arrived, by subject.
class ServerEvents {
 public:
  ServerEvents(uint16_t port, const std::string& cookie) : sock_(port) {
    sock_.send("GET /api/events HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: text/event-stream\r\n"
               "Sec-Fetch-Site: same-origin\r\nCookie: " +
               cookie + "\r\n\r\n");
    HttpAnswer a = read_head(sock_);
    if (!a.status.starts_with("HTTP/1.1 200")) throw std::runtime_error("events: " + a.status);
    if (a.headers["transfer-encoding"] != "chunked") throw std::runtime_error("events: not chunked");
    reader_ = std::thread([this] {
      try {
        std::string pending;
        for (;;) {
          const size_t n = std::stoul(sock_.line(), nullptr, 16);
          if (n == 0) return;
          pending += sock_.bytes(n);
          sock_.bytes(2);
          const auto at = Clock::now();
          for (size_t end; (end = pending.find("\n\n")) != std::string::npos;) {
            frame(pending.substr(0, end), at);
            pending.erase(0, end + 2);
          }
        }
      } catch (...) {
      }
    });
  }
  ~ServerEvents() {
    sock_.shutdown_both();
    reader_.join();
  }
  std::optional<Clock::time_point> wait(const std::string& subject, std::chrono::milliseconds limit) {
    std::unique_lock lk(mu_);
    if (!cv_.wait_for(lk, limit, [&] { return seen_.contains(subject); })) return std::nullopt;
    return seen_[subject];
  }

 private:
  void frame(const std::string& f, Clock::time_point at) {
    if (!f.starts_with("event: new_message\n")) return;
    auto data = f.find("data: ");
    if (data == std::string::npos) return;
    auto v = json::Value::parse(f.substr(data + 6), nullptr, false);
    if (v.is_discarded() || !v.contains("subject")) return;
    {
      std::lock_guard lk(mu_);
      seen_.emplace(v["subject"].get<std::string>(), at);
    }
    cv_.notify_all();
  }
  LineSocket sock_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, Clock::time_point> seen_;
  std::thread reader_;
};

void BM_IdleDeliveryServer(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    fill_inbox();
    const auto dir = std::filesystem::temp_directory_path() / ("mq-idle-server-bench-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    const std::vector<std::string> server_env = {
        "DB_NAME=sqlite",
        "SQLITE_PATH=" + (dir / "bench.db").string(),
        "JWT_SECRET=0123456789abcdef0123456789abcdef-idle-bench",
        "ATTACHMENT_DIR=" + (dir / "attachments").string(),
        "SPAM_LOG_DIR=" + (dir / "spam-logs").string(),
        "SETUP_PATH=" + (dir / "setup.json").string(),
        "DBCONFIG_PATH=" + (dir / "dbconfig.json").string(),
        "IMAP_HOST=" + env().host,
        "IMAP_PORT=" + std::to_string(env().port),
        "IMAP_TLS=false",
    };
    std::string cookie;
    {
      // First start: sign in, and wait until the first sync has stored the
      // INBOX (read from the server's own database file).
      test::ServerProcess first(MQ_SERVER_BIN, dir.string(), server_env, {"--port", "0"});
      const uint16_t port = first.started() ? first.wait_listening() : 0;
      if (port == 0) {
        state.SkipWithError("the server did not start");
        return;
      }
      try {
        cookie = sign_in(port);
      } catch (const std::exception& e) {
        state.SkipWithError(e.what());
        return;
      }
      auto pool = sqlitedb::Connect((dir / "bench.db").string());
      if (!pool) throw std::runtime_error(pool.error().message());
      const auto limit = Clock::now() + std::chrono::minutes(5);
      for (;;) {
        auto r = (*pool)->query_row("SELECT COUNT(*) FROM sync_state WHERE email = ? AND mailbox = 'INBOX' "
                                    "AND highest_uid >= ?",
                                    {env().user, int64_t(kSynced)});
        if (r && r->int64(0) == 1) break;
        if (Clock::now() > limit) {
          state.SkipWithError("the first sync did not finish");
          return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
      }
      (*pool)->close();
      first.stop(SIGTERM);
    }
    // Second start: the start-up runs the IDLE loop of the synced account.
    test::ServerProcess server(MQ_SERVER_BIN, dir.string(), server_env, {"--port", "0"});
    const uint16_t port = server.started() ? server.wait_listening() : 0;
    if (port == 0) {
      state.SkipWithError("the server did not start again");
      return;
    }
    try {
      ServerEvents events(port, cookie);
      measure(state, events);
    } catch (const std::exception& e) {
      state.SkipWithError(e.what());
    }
    server.stop(SIGTERM);
    std::filesystem::remove_all(dir);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_IdleDeliveryServer)->Iterations(1)->Unit(benchmark::kSecond);
#endif

}  // namespace mq::idle_bench

BENCHMARK_MAIN();
