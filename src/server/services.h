// What the application object needs of the subsystems that arrive with their
// own modules (database, migrations, push, cluster, synchronisation, queues).
// Each call has a stand-in here that does nothing and succeeds, so the server
// builds and serves before those modules exist; a module replaces a call by
// overriding it in a subclass handed to NewDesktop.
//
// Calls are made from the start-up thread, from background tasks and from
// request handlers: an implementation must be thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "config/config.h"
#include "core/result.h"
#include "core/tasks.h"
#include "http/http.h"
#include "server/desktop_config.h"

namespace mq::server {

class Services {
 public:
  virtual ~Services() = default;

  // ---- database ----
  // Opens the process-wide pool.
  virtual Status Connect(const config::Config&) { return ok(); }
  // Runs a named one-time migration once per database, logging a failure.
  virtual void RunOneTimeMigration(std::string_view /*name*/) {}

  // ---- push ----
  // Configures both push senders and installs their device stores; logs its
  // own problems and never fails start-up.
  virtual void ConfigurePush(const config::Config&) {}

  // ---- static assets ----
  // The asset version (16 hexadecimal digits), computed once at start.
  virtual std::string AssetVersion() { return "0000000000000000"; }
  // The handler of "/static/"; nullptr = not built yet (501).
  virtual http::Handler StaticFiles() { return nullptr; }

  // ---- sessions ----
  // The session middleware and the API-key middleware. Until sign-in
  // exists both answer 401.
  virtual http::Handler Auth(http::Handler next, const config::Config& cfg);
  virtual http::Handler APIKeyAuth(http::Handler next);
  // Whether the request head may carry a session: a cheap test without the
  // database, run before the body is read (false refuses the request at once
  // on routes behind Auth). The stand-in lets everything through.
  virtual bool PlausibleSession(const http::Request&) { return true; }
  // The answer of the session middleware to a request without a session.
  virtual void RejectUnauthenticated(const http::Request&, http::Response& res) {
    http::writeError(res, 401, "unauthorized");
  }
  // The signed-in caller of a request on a route without Auth.
  virtual std::optional<Caller> Identify(const http::Request&) { return std::nullopt; }
  // Whether any user account exists; the stand-in says none (first run).
  virtual Result<bool> UsersExist() { return false; }

  // ---- background work (each decides by the cluster settings itself) ----
  virtual void StartHeartbeat(TaskRunner&, const config::Config&) {}
  virtual void StartRelayDrain(TaskRunner&) {}
  virtual void StartOwnershipReconciler(TaskRunner&, const config::Config&) {}
  virtual void StartIdleLoopsForAllUsers(const config::Config&) {}
  // Asks every IDLE loop to stop (they ignore the workers' stop token) and
  // waits up to the limit; the number asked.
  virtual int StopAllIdleLoops(std::chrono::milliseconds) { return 0; }
  // Keeps the SQLite search index of message text up to date.
  virtual void StartSearchIndexer(TaskRunner&) {}

  // ---- queues ----
  // Puts jobs an earlier process left in "processing" back to pending.
  virtual Result<int64_t> RequeueOrphanedJobs() { return 0; }
  virtual Result<int64_t> RequeueStaleScheduled() { return 0; }
  // One round of each queue worker; returns soon after stop is requested.
  virtual void OutboxRound(std::stop_token) {}
  virtual void SchedulerRound(std::stop_token) {}
  virtual Result<int64_t> CleanupOldOutboxJobs(int /*days*/) { return 0; }
  virtual Result<int64_t> CleanupOldScheduledEmails(int /*days*/) { return 0; }

  // ---- maintenance (results are ignored) ----
  virtual void CleanExpiredChallenges() {}
  virtual void CleanupRelay() {}
  virtual void PruneClusterNodes() {}
};

}  // namespace mq::server
