// What sign-in needs of the synchronisation module: a full synchronisation
// of a mailbox and the stop of its IDLE loop. The defaults do nothing; the
// synchronisation module installs its own implementation at start-up.
//
// Implementations are called from request handlers and from background
// tasks at the same time: they must be thread-safe.
#pragma once

#include <chrono>
#include <memory>
#include <stop_token>
#include <string_view>

#include "config/config.h"
#include "core/result.h"
#include "core/tasks.h"

namespace mq::auth {

class SyncHooks {
 public:
  virtual ~SyncHooks() = default;
  // Synchronises every mailbox of `email` with the given IMAP password.
  // Runs in a background task; returns soon after `stop` is triggered.
  virtual Status FullSync(const config::Config& /*cfg*/, std::string_view /*email*/,
                          std::string_view /*password*/, std::stop_token /*stop*/) {
    return ok();
  }
  // Stops the IDLE loop of `email`, waiting at most `wait` for it to end.
  virtual void StopIdleLoop(std::string_view /*email*/, std::chrono::milliseconds /*wait*/) {}
  // The user signed out of one session: IMAP connections kept for the user
  // are let go.
  virtual void SignedOut(std::string_view /*email*/) {}
};

// Installs the hooks (nullptr restores the defaults). The current hooks are
// taken at each use, so a replacement applies to the next request.
void SetSyncHooks(std::shared_ptr<SyncHooks> hooks);
std::shared_ptr<SyncHooks> GetSyncHooks();

// The runner of the detached tasks that sign-in starts when a handler was
// given none: one per process, never stopped before exit.
TaskRunner& DefaultTaskRunner();

}  // namespace mq::auth
