// mailquill-server: the server process.
//
//   mailquill-server [--port N] [--data-dir DIR]
//                                    serve on 127.0.0.1 (port 0: chosen by the
//                                    system); DIR holds the desktop mail-server
//                                    settings ("mailserver.json")
//   mailquill-server [--data-dir DIR] --check-config
//                                    report the settings and their problems,
//                                    try the database (MariaDB: connect and
//                                    log in) and the IMAP server (connect and
//                                    greeting); exit 1 when one is unusable
//   mailquill-server --help          list the settings
//
// Settings come from the environment (and the setup and override files), see
// config/config.h. The listening socket is bound before the database opens,
// so a port in use fails at once. Prints "listening on
// http://127.0.0.1:<port>" once the application is ready; SIGINT or SIGTERM
// stop it cleanly, also while start-up still waits for the database.
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "config/config.h"
#include "core/files.h"
#include "core/log.h"
#include "core/text.h"
#include "core/zone.h"
#include "db/mysql.h"
#include "http/server.h"
#include "imap/client.h"
#include "server/app.h"
#include "server/desktop_config.h"
#include "server/module_services.h"

namespace {

namespace fs = std::filesystem;

constexpr const char* kUsage =
    "usage: mailquill-server [--port N] [--data-dir DIR] [--check-config] [--help]\n";

constexpr const char* kHelp = R"(Serves MailQuill Suite on 127.0.0.1.

Options:
  --port N          port to listen on (0, the default: chosen by the system)
  --data-dir DIR    folder of the desktop mail-server settings (mailserver.json)
  --check-config    print the effective settings and their problems, try the
                    MariaDB database and the IMAP server (5 s each), then exit
                    (status 1 when a setting or the database is unusable)
  --help            print this text

Settings (environment variables; default in brackets):
  IMAP_HOST [localhost]  IMAP_PORT [993]  IMAP_TLS [true]
      the mail server users sign in against; IMAP_TLS true, 1 or yes means
      TLS from the first byte, any other value a plain connection
  SMTP_HOST [localhost]  SMTP_PORT [587]  SMTP_TLS [true]
      the server mail is sent through
  SSL_CERT_FILE          PEM file of the certificate authorities to trust
                         (a private certificate authority goes here)
  DB_NAME [mailquill]    "sqlite" (exactly) selects SQLite; any other value
                         is a MariaDB/MySQL database name
  SQLITE_PATH [mailquill.db]   the SQLite database file
  DB_HOST [localhost]  DB_PORT [3306]  DB_USER [mailquill]  DB_PASS
      the MariaDB/MySQL server
  JWT_SECRET             signing secret of sessions, 32 or more characters
                         (e.g. openssl rand -hex 32); required
  ORIGIN [http://localhost:5174]   public origin (https:// makes cookies Secure)
  ATTACHMENT_DIR [./attachments]   folder of stored files
  DOMAIN [localhost]  PORT [5174]  SYNC_INTERVAL [300]
  SPAM_LOG [false]  SPAM_LOG_DIR [./spam-logs]
  TZ                     the machine's time zone: a zone of the time-zone
                         database such as Europe/Berlin (default: the zone
                         of /etc/localtime)
  DISPLAY_TZ             time zone of page dates (default: the machine's)
  CLUSTER_ROLE [all]  CLUSTER_SHARD_INDEX [0]  CLUSTER_SHARD_COUNT [1]
  SETUP_PATH [setup.json]  DBCONFIG_PATH [dbconfig.json]
      the setup file and the database override file, read over the above
  EXPORTS_DIR [./exports]
  MAX_CONNECTIONS [512]  connections served at once; at the limit a new one
      replaces the one that waited longest for a request, else it is closed
  MAX_UPLOAD_SPILL_MB [2048]  upload files held on disk at once; beyond: 503
  MAX_STREAMS_PER_ACCOUNT [32]  live event streams of one account; a new one
      beyond closes that account's oldest
Booleans are on for exactly true, 1 or yes.
)";

struct Args {
  long port = 0;
  std::string data_dir;
  bool check = false;
  bool help = false;
};

// Whether a file can be created in `dir` (tried, then removed).
mq::Status can_write_in(const fs::path& dir) {
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) return mq::fail(dir.string() + ": no such folder");
  const fs::path probe = dir / ".mailquill-write-check";
  if (auto st = mq::files::write_private(probe, ""); !st) return st;
  fs::remove(probe, ec);
  return mq::ok();
}

// The nearest folder of `p` (itself included) that exists.
fs::path existing_folder(fs::path p) {
  std::error_code ec;
  if (p.empty()) p = ".";
  while (!fs::exists(p, ec) && p.has_parent_path() && p.parent_path() != p) p = p.parent_path();
  if (!fs::exists(p, ec)) return ".";
  return p;
}

// Settings the server cannot work with: one line each.
std::vector<std::string> unusable(const mq::config::Config& cfg, const std::string& data_dir) {
  std::vector<std::string> out;
  std::error_code ec;
  if (!data_dir.empty()) {
    if (auto st = can_write_in(data_dir); !st) out.push_back("data folder cannot be written: " + st.error().message());
  }
  if (cfg.DBName == "sqlite") {
    const fs::path db = cfg.SQLitePath.empty() ? "mailquill.db" : cfg.SQLitePath;
    if (fs::exists(db, ec)) {
      if (fs::is_directory(db, ec)) out.push_back("database file " + db.string() + " is a folder");
      else if (auto st = can_write_in(db.has_parent_path() ? db.parent_path() : "."); !st)
        out.push_back("database file " + db.string() + " is in a folder that cannot be written: " +
                      st.error().message());
    } else {
      const fs::path folder = db.has_parent_path() ? db.parent_path() : ".";
      if (auto st = can_write_in(folder); !st)
        out.push_back("database file " + db.string() + " cannot be created: " + st.error().message());
    }
  }
  const fs::path att = cfg.AttachmentDir.empty() ? "./attachments" : cfg.AttachmentDir;
  if (fs::exists(att, ec) && !fs::is_directory(att, ec)) {
    out.push_back("attachment folder " + att.string() + " is not a folder");
  } else if (auto st = can_write_in(existing_folder(att)); !st) {
    out.push_back("attachment folder " + att.string() + " cannot be written: " + st.error().message());
  }
  return out;
}

constexpr auto kCheckTimeout = std::chrono::seconds(5);

// Connects and logs in to the configured MariaDB/MySQL database, within
// kCheckTimeout for the connection and each reply.
mq::Status reach_database(const mq::config::Config& cfg) {
  mq::db::MySQLParams p;
  p.host = cfg.DBHost;
  p.port = cfg.DBPort;
  p.name = cfg.DBName;
  p.user = cfg.DBUser;
  p.password = cfg.DBPass;
  p.connect_timeout = kCheckTimeout;
  p.read_timeout = kCheckTimeout;
  auto conn = mq::db::mysqlConnector(p)->open();
  if (!conn) return mq::fail(conn.error());
  return mq::ok();
}

// "reachable (greeting received)" or "not reachable: <what> — <cause>",
// with the hint for a TLS setting that does not fit the port.
std::string reach_imap(const mq::config::Config& cfg) {
  mq::imap::Options o;
  o.host = cfg.IMAPHost;
  o.port = cfg.IMAPPort;
  o.security = cfg.IMAPTLS ? mq::imap::Security::ImplicitTLS : mq::imap::Security::Plain;
  o.connect_timeout = kCheckTimeout;
  o.read_timeout = kCheckTimeout;
  o.greeting_timeout = kCheckTimeout;
  mq::imap::FailureDetail why;
  auto client = mq::imap::Client::connect(o, &why);
  if (client) {
    (void)(*client)->logout();
    return "reachable (greeting received)";
  }
  std::string out = std::string("not reachable: ") + mq::imap::describe(why.failure) + " — " + client.error().message();
  if (why.failure == mq::imap::Failure::TLSHandshake && cfg.IMAPTLS)
    out += " (IMAP_TLS is on: does this port speak TLS from the first byte?)";
  if (why.failure == mq::imap::Failure::Timeout && !cfg.IMAPTLS && why.stage == "greeting")
    out += " (IMAP_TLS is off: is this a TLS-only port?)";
  if (why.failure == mq::imap::Failure::Certificate)
    out += " (a private certificate authority goes in SSL_CERT_FILE)";
  return out;
}

int check_config(const std::string& data_dir) {
  auto loaded = mq::config::TryLoad();
  if (!loaded) {
    std::printf("configuration unusable\nproblem: %s\n", loaded.error().message().c_str());
    return 1;
  }
  mq::config::Config& cfg = *loaded;
  std::vector<std::string> problems;
  if (auto e = cfg.ValidateEncryptionKeySecret()) problems.push_back("refusing to start: " + e->message());
  else if (auto e2 = cfg.ValidateJWTSecret()) problems.push_back("refusing to start: " + e2->message());
  for (auto& p : unusable(cfg, data_dir)) problems.push_back(std::move(p));

  // The saved desktop mail-server settings replace the environment's, as
  // the running server does; problems with the file are logged by read().
  std::string mail_source = "environment";
  if (!data_dir.empty()) {
    mq::server::DesktopConfigHandler desktop(data_dir);
    auto saved = desktop.read();
    if (saved.IsConfigured()) {
      mq::server::applyMailServers(cfg, saved);
      mail_source = (fs::path(data_dir) / "mailserver.json").string();
    }
  }

  // What the settings point at, reached as the server would: the database
  // (connect and log in) and the mail server (connect and greeting; no
  // login, there is no user to sign in as).
  const bool sqlite = cfg.DBName == "sqlite";
  const std::string db_where = cfg.DBUser + "@" + cfg.DBHost + ":" + std::to_string(cfg.DBPort) + "/" + cfg.DBName;
  std::string db_check;
  if (!sqlite) {
    if (auto st = reach_database(cfg); st) {
      db_check = "reachable";
    } else {
      db_check = "not usable: " + st.error().message();
      problems.push_back("database " + db_where + " cannot be used: " + st.error().message());
    }
  }
  const std::string imap_check = reach_imap(cfg);

  std::printf("%s\n", problems.empty() ? "configuration ok" : "configuration unusable");
  for (const auto& p : problems) std::printf("problem: %s\n", p.c_str());
  for (const auto& w : cfg.Warnings) std::printf("warning: %s\n", w.c_str());
  std::printf("database: %s\n",
              sqlite ? ("sqlite " + (cfg.SQLitePath.empty() ? "mailquill.db" : cfg.SQLitePath)).c_str() : db_where.c_str());
  if (!sqlite) std::printf("database check: %s\n", db_check.c_str());
  std::printf("imap: %s:%d tls=%s (from %s)\n", cfg.IMAPHost.c_str(), cfg.IMAPPort, cfg.IMAPTLS ? "true" : "false",
              mail_source.c_str());
  std::printf("imap check: %s\n", imap_check.c_str());
  std::printf("smtp: %s:%d tls=%s (from %s)\n", cfg.SMTPHost.c_str(), cfg.SMTPPort, cfg.SMTPTLS ? "true" : "false",
              mail_source.c_str());
  const char* ca = std::getenv("SSL_CERT_FILE");
  std::printf("trusted certificate authorities: %s\n", ca && *ca ? ca : "system roots");
  const date::time_zone* zone = mq::machine_zone();
  std::printf("time zone: %s\n", zone ? std::string(zone->name()).c_str() : "UTC");
  std::printf("attachments: %s\n", cfg.AttachmentDir.c_str());
  std::printf("connections: at most %lld at once\n", static_cast<long long>(cfg.MaxConnections));
  return problems.empty() ? 0 : 1;
}

const char* signal_name(int sig) { return sig == SIGINT ? "SIGINT" : "SIGTERM"; }

int serve(uint16_t port, const std::string& data_dir) {
  // Block the stop signals in every thread; one thread waits for them from
  // the start, so a signal also ends a start-up that waits for the database.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  mq::config::Config cfg = mq::config::Load();
  if (auto e = cfg.ValidateEncryptionKeySecret()) {
    mq::log::line("refusing to start: " + e->message());
    return 1;
  }
  mq::server::AppOptions app_opts;
  auto listen_port = app_opts.listen_port;
  // A seam for tests of the real executable: a short stop limit.
  if (const char* ms = std::getenv("MQ_TEST_WORKER_STOP_LIMIT_MS"); ms && *ms) {
    app_opts.worker_stop_limit = std::chrono::milliseconds(std::strtol(ms, nullptr, 10));
  }

  std::stop_source stopping;
  std::atomic<int> received{0};
  std::thread watcher([&] {
    int sig = 0;
    sigwait(&stop_signals, &sig);
    received = sig;
    stopping.request_stop();
  });
  // Ends the watcher when the process stops without a signal.
  auto end_watcher = [&] {
    if (received == 0) {
      received = -1;
      pthread_kill(watcher.native_handle(), SIGTERM);
    }
    watcher.join();
  };

  // Requests that arrive while the application is still being built get 503.
  std::atomic<mq::server::App*> ready{nullptr};
  mq::http::ServerOptions opt;
  opt.address = "127.0.0.1";
  opt.port = port;
  opt.body_limit = [&ready](std::string_view m, std::string_view p) -> size_t {
    mq::server::App* a = ready.load();
    return a ? a->body_limit(m, p) : 0;
  };
  opt.early_answer = [&ready](const mq::http::Request& q, mq::http::Response& s) {
    mq::server::App* a = ready.load();
    return a != nullptr && a->early_answer(q, s);
  };
  opt.max_connections = static_cast<size_t>(cfg.MaxConnections);
  opt.spill_cap = static_cast<uint64_t>(cfg.MaxUploadSpillMB) << 20;
  mq::http::Server server(
      [&ready](mq::http::Request& req, mq::http::Response& res) {
        mq::server::App* a = ready.load();
        if (a == nullptr) return mq::http::writeError(res, 503, "starting, try again in a moment");
        a->Handler(req, res);
      },
      opt);
  auto bound = server.start();
  if (!bound) {
    mq::log::printf("[server] cannot listen on {}:{}: {}", opt.address, port, bound.error().message());
    end_watcher();
    return 1;
  }
  listen_port->store(*bound);

  auto app = mq::server::NewDesktop(cfg, data_dir,
                                    std::make_shared<mq::server::ModuleServices>(cfg, stopping.get_token()), app_opts);
  if (!app) {
    mq::log::line(app.error().message());
    server.stop(std::chrono::seconds(1));
    const bool by_signal = received > 0;
    if (by_signal) mq::log::printf("[server] {} received during start-up, stopped", signal_name(received));
    end_watcher();
    return by_signal ? 0 : 1;
  }
  mq::server::App& a = **app;
  ready = &a;
  if (!stopping.stop_requested()) {
    std::printf("listening on http://127.0.0.1:%u\n", static_cast<unsigned>(*bound));
    std::fflush(stdout);
  }

  watcher.join();  // until SIGINT or SIGTERM
  mq::log::printf("[server] {} received, shutting down", signal_name(received));
  server.stop(std::chrono::seconds(5));
  ready = nullptr;
  if (!a.Stop()) {
    // A worker is stuck in a call that ignores the stop request (a mail
    // server that never answers). Its objects stay alive until the process
    // ends: destroying them would wait for it a second time, and a late
    // wake-up would find them gone.
    [[maybe_unused]] static mq::server::App* stuck = app->release();
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Args args;
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (a == "--check-config") {
      args.check = true;
    } else if (a == "--help" || a == "-h") {
      args.help = true;
    } else if (a == "--port" && i + 1 < argc) {
      auto p = mq::text::parse_int64(argv[++i]);
      if (!p || *p < 0 || *p > 65535) {
        std::fprintf(stderr, "mailquill-server: bad port %s\n", argv[i]);
        return 2;
      }
      args.port = static_cast<long>(*p);
    } else if (a == "--data-dir" && i + 1 < argc) {
      args.data_dir = argv[++i];
    } else {
      std::fprintf(stderr, "%s", kUsage);
      return 2;
    }
  }
  if (args.help) {
    std::printf("%s%s", kUsage, kHelp);
    return 0;
  }
  if (args.check) return check_config(args.data_dir);
  return serve(static_cast<uint16_t>(args.port), args.data_dir);
}
