// mailquill-server: the server process.
//
//   mailquill-server [--port N] [--data-dir DIR]
//                                    serve on 127.0.0.1 (port 0: chosen by the
//                                    system); DIR holds the desktop mail-server
//                                    settings ("mailserver.json")
//   mailquill-server --check-config  load the configuration, report it, exit
//
// Settings come from the environment (and the setup and override files), see
// config/config.h. Prints "listening on http://127.0.0.1:<port>" once it
// accepts connections; SIGINT or SIGTERM stop it cleanly.
#include <signal.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "config/config.h"
#include "core/log.h"
#include "core/text.h"
#include "http/server.h"
#include "server/app.h"
#include "server/module_services.h"

namespace {

int check_config() {
  mq::config::Config cfg = mq::config::Load();
  if (auto e = cfg.ValidateEncryptionKeySecret()) {
    mq::log::line("refusing to start: " + e->message());
    return 1;
  }
  if (auto e = cfg.ValidateJWTSecret()) {
    mq::log::line("refusing to start: " + e->message());
    return 1;
  }
  bool sqlite = cfg.DBName == "sqlite";
  std::printf("configuration ok\n");
  std::printf("database: %s\n", sqlite ? ("sqlite " + cfg.SQLitePath).c_str()
                                       : (cfg.DBUser + "@" + cfg.DBHost + ":" +
                                          std::to_string(cfg.DBPort) + "/" + cfg.DBName).c_str());
  std::printf("imap: %s:%d tls=%s\n", cfg.IMAPHost.c_str(), cfg.IMAPPort, cfg.IMAPTLS ? "true" : "false");
  std::printf("smtp: %s:%d tls=%s\n", cfg.SMTPHost.c_str(), cfg.SMTPPort, cfg.SMTPTLS ? "true" : "false");
  std::printf("attachments: %s\n", cfg.AttachmentDir.c_str());
  return 0;
}

int serve(uint16_t port, const std::string& data_dir) {
  // Block the stop signals in every thread; this one waits for them.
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
  auto app = mq::server::NewDesktop(cfg, data_dir, std::make_shared<mq::server::ModuleServices>(cfg), app_opts);
  if (!app) {
    mq::log::line(app.error().message());
    return 1;
  }
  mq::server::App& a = **app;

  mq::http::ServerOptions opt;
  opt.address = "127.0.0.1";
  opt.port = port;
  opt.body_limit = [&a](std::string_view m, std::string_view p) { return a.body_limit(m, p); };
  opt.early_answer = [&a](const mq::http::Request& q, mq::http::Response& s) { return a.early_answer(q, s); };
  if (auto n = mq::text::parse_int64(mq::text::trim(std::getenv("MAX_CONNECTIONS") ? std::getenv("MAX_CONNECTIONS") : ""));
      n && *n > 0) {
    opt.max_connections = static_cast<size_t>(*n);
  }
  mq::http::Server server(a.Handler, opt);
  auto bound = server.start();
  if (!bound) {
    mq::log::line(bound.error().message());
    a.Stop();
    return 1;
  }
  listen_port->store(*bound);
  std::printf("listening on http://127.0.0.1:%u\n", static_cast<unsigned>(*bound));
  std::fflush(stdout);

  int sig = 0;
  sigwait(&stop_signals, &sig);
  mq::log::printf("[server] {} received, shutting down", sig == SIGINT ? "SIGINT" : "SIGTERM");
  server.stop(std::chrono::seconds(5));
  a.Stop();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  long port = 0;
  std::string data_dir;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--check-config") == 0) return check_config();
    if (std::strcmp(argv[i], "--port") == 0 && i + 1 < argc) {
      auto p = mq::text::parse_int64(argv[++i]);
      if (!p || *p < 0 || *p > 65535) {
        std::fprintf(stderr, "mailquill-server: bad port %s\n", argv[i]);
        return 2;
      }
      port = static_cast<long>(*p);
      continue;
    }
    if (std::strcmp(argv[i], "--data-dir") == 0 && i + 1 < argc) {
      data_dir = argv[++i];
      continue;
    }
    std::fprintf(stderr, "usage: mailquill-server [--port N] [--data-dir DIR] [--check-config]\n");
    return 2;
  }
  return serve(static_cast<uint16_t>(port), data_dir);
}
