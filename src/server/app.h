// The application object of one server process: start-up in a fixed order,
// the handler chain, the route table and the background work by node role.
//
// The caller serves `Handler` on its listener and calls Stop() at shutdown.
// Handler is safe to call from many threads at once; Stop() is called once,
// from one thread (the destructor calls it when the caller did not).
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <stop_token>
#include <string>

#include "config/config.h"
#include "core/result.h"
#include "core/tasks.h"
#include "core/time.h"
#include "http/http.h"
#include "http/router.h"
#include "server/chain.h"
#include "server/routes.h"
#include "server/services.h"
#include "server/queue_workers.h"

namespace mq::server {

struct AppOptions {
  std::shared_ptr<Sleeper> sleeper = real_sleeper();
  // How long Stop waits for each queue worker.
  std::chrono::milliseconds worker_stop_limit{30000};
  // Delay of the two background migrations.
  std::chrono::milliseconds migration_delay{3000};
  std::string webview_host = kWebviewPageHost;
  // The port the server listens on, filled in by the caller once bound;
  // the Host check accepts loopback names with this port.
  std::shared_ptr<std::atomic<uint16_t>> listen_port = std::make_shared<std::atomic<uint16_t>>(0);
  // EXPORTS_DIR, or "./exports" when empty (read by NewDesktop when unset).
  std::string exports_dir;
};

// The cluster settings stored by NewDesktop before anything else; read-only
// afterwards (the default single node before NewDesktop runs).
const config::ClusterConfig& Cluster();

class App {
 public:
  // The outermost handler:
  // securityHeaders > noCacheHTML > HostCheck > OriginCheck > router.
  http::Handler Handler;

  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // Ends the delayed one-time migrations (one still waiting never runs; one
  // running is waited for up to the workers' limit), cancels the background
  // context, then stops the IMAP job worker and the scheduled-send worker
  // with their limit each. Safe without workers and when called twice.
  // True when every worker and migration ended within its limit; false
  // when one is still running (stuck in a call that ignores the stop
  // request): its objects must then outlive it, so the caller does not
  // destroy this App (destroying it would wait for the stuck task again).
  bool Stop();

  // Body limit of a request head (for the HTTP server's options): the
  // route's own, else kSessionBodyLimit behind the session middleware and
  // kOpenBodyLimit elsewhere; GET, HEAD and OPTIONS take kNoBodyLimit.
  size_t body_limit(std::string_view method, std::string_view path) const;
  // The answer to a request head, given before its body is read (for the
  // HTTP server's early_answer); false = read the body and serve. The head
  // passes the Host check, the origin check and its route's credential
  // check (the session middleware's whole test, revocation and password
  // epoch included, or the API key looked up) exactly as the request will;
  // a refusal is the answer those give. May block on the database.
  bool early_answer(const http::Request& head, http::Response& res) const;
  const http::Router& router() const { return *router_; }
  bool has_outbox_worker() const { return outboxWorker_ != nullptr; }
  bool has_scheduler_worker() const { return schedulerWorker_ != nullptr; }

 private:
  friend Result<std::unique_ptr<App>> NewDesktop(config::Config&, const std::filesystem::path&,
                                                 std::shared_ptr<Services>, AppOptions);
  App(config::Config& cfg, std::shared_ptr<Services> services, AppOptions opts);
  void buildRouter(const std::filesystem::path& dataDir);
  void startWorkers();

  config::Config& cfg_;
  std::shared_ptr<Services> services_;
  AppOptions opts_;
  std::string asset_version_;
  std::unique_ptr<Handlers> handlers_;
  std::unique_ptr<http::Router> router_;
  http::Handler early_;      // the chain in front of the early checks
  http::Handler authProbe_;  // the session middleware around a marker
  http::Handler keyProbe_;   // the API-key middleware around a marker
  http::Handler adminProbe_; // the session middleware around the administrator check
  std::unique_ptr<TaskRunner> ctx_;        // the background context's tasks
  std::stop_source ctx_token_;             // cancelled by Stop
  std::unique_ptr<QueueWorker> outboxWorker_;
  std::unique_ptr<QueueWorker> schedulerWorker_;
  bool stopped_ = false;
  bool stopped_in_time_ = true;
  // The two delayed one-time migrations; ended by Stop.
  std::unique_ptr<TaskRunner> migrations_;
  // Work not tied to the background context (the synchronisation after
  // sign-in, the event streams' ticker).
  std::unique_ptr<TaskRunner> detached_;
  struct Live;
  std::unique_ptr<Live> live_;  // destroyed before detached_
};

// Builds the application (see the header comment of this file). `dataDir`
// empty leaves out the desktop mail-server settings route. Errors:
// "database: <cause>" and "refusing to start: <signing-secret error>".
Result<std::unique_ptr<App>> NewDesktop(config::Config& cfg, const std::filesystem::path& dataDir,
                                        std::shared_ptr<Services> services, AppOptions opts = {});

// Copies the six mail-server fields into the live configuration.
void applyMailServers(config::Config& cfg, const MailServerConfig& m);

}  // namespace mq::server
