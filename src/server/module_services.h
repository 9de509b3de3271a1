// The services of the application object filled by the real modules:
// database, static assets, sessions, live-event relay. Used by the server
// executable; tests of the application object keep the do-nothing defaults.
#pragma once

#include <memory>
#include <optional>
#include <stop_token>

#include "scheduler/scheduler.h"
#include "server/services.h"
#include "sse/session.h"

namespace mq::server {

// The signed-in caller of a request from its session cookie, with the same
// checks as the session middleware: token, revocation, password epoch, user.
std::optional<Caller> SessionCaller(const http::Request& req, const config::Config& cfg);

class ModuleServices : public Services {
 public:
  // `stop` ends the database connect retry at once (a stop signal during
  // start-up).
  // `sleeper` times the IMAP job worker's pause after a failed claim.
  explicit ModuleServices(const config::Config& cfg, std::stop_token stop = {},
                          std::shared_ptr<Sleeper> sleeper = real_sleeper())
      : cfg_(cfg), stop_(stop), sleeper_(std::move(sleeper)) {}

  Status Connect(const config::Config& cfg) override;
  // Runs the is-current replay, the chat body re-render and the calendar
  // colour correction. The two chat attachment re-renders are left unrun
  // (and unrecorded) until the attachment store can answer their lookups:
  // without it they would turn every reference into a bare link.
  void RunOneTimeMigration(std::string_view name) override;
  std::string AssetVersion() override;
  http::Handler StaticFiles() override;
  http::Handler Auth(http::Handler next, const config::Config& cfg) override;
  http::Handler APIKeyAuth(http::Handler next) override;
  std::optional<Caller> Identify(const http::Request& req) override;
  bool PlausibleSession(const http::Request& req) override;
  void RejectUnauthenticated(const http::Request& req, http::Response& res) override;
  Result<bool> UsersExist() override;
  void StartRelayDrain(TaskRunner& runner) override;
  void StartSearchIndexer(TaskRunner& runner) override;
  void CleanupRelay() override;
  void ConfigurePush(const config::Config& cfg) override;
  void StartHeartbeat(TaskRunner& runner, const config::Config& cfg) override;
  void PruneClusterNodes() override;
  Result<int64_t> RequeueOrphanedJobs() override;
  // One job of the IMAP job queue (sync::processOne).
  void OutboxRound(std::stop_token stop) override;
  void StartOwnershipReconciler(TaskRunner& runner, const config::Config& cfg) override;
  void StartIdleLoopsForAllUsers(const config::Config& cfg) override;
  int StopAllIdleLoops(std::chrono::milliseconds timeout) override;
  Result<int64_t> RequeueStaleScheduled() override;
  // One pass of the scheduled-send worker (scheduler::Worker::processDue).
  void SchedulerRound(std::stop_token stop) override;
  Result<int64_t> CleanupOldOutboxJobs(int days) override;
  Result<int64_t> CleanupOldScheduledEmails(int days) override;
  void CleanExpiredChallenges() override;

 private:
  const config::Config& cfg_;
  std::stop_token stop_;
  std::shared_ptr<Sleeper> sleeper_;
  std::unique_ptr<scheduler::Worker> scheduler_;  // built at the first pass
};

// What the event stream needs of the session: the middleware's context, the
// delegators that granted "read", and a re-check of the cookie's session.
std::shared_ptr<const sse::SessionSource> MakeSessionSource(const config::Config& cfg);

}  // namespace mq::server
