// Live new mail: one loop per user that keeps a connection in IDLE on the
// INBOX, runs the new-mail check (newmail.h) and the INBOX repairs
// (reconcile.h) whenever the server reports a change, reconnects after
// failures with a growing delay, and is backed by a fallback poll on a
// connection of its own every 120 seconds.
//
// A process-wide registry (one mutex, held only for its map operations,
// never across IMAP or database calls) records which addresses have a
// running loop and how to stop each. Loops are not tied to the
// application's stop token: they run until stopped through the registry
// (stopIdleLoop, StopAllIdleLoops), until the server refuses the stored
// password (one "imap_auth_failed" event), or until the process ends.
//
// One cycle after a wake-up: re-select INBOX, the check, the reconciliation
// with catch-up (the ingestion lock is released by then), the archive
// enforcement, re-select. The cycle runs again at once, without waiting in
// IDLE, when the check left messages for another pass or the INBOX's
// UIDNEXT moved past what the check searched; updates the cycle's own
// commands caused are not news.
//
// The reconnect delay starts at 5 s, doubles after every connection that
// ends with an error, up to 300 s, and is never reset while the loop lives.
// The `is_idling` column of the INBOX sync_state row is true while the loop
// runs.
//
// The registry also remembers, per address, the loops that ended because the
// server refused the password (LoginRefusal): set when a loop ends that way,
// cleared as soon as a loop of the address logs in. Only the ownership
// reconciler (ownership.h) reads it, to avoid a failed login every pass.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "config/config.h"
#include "core/result.h"
#include "core/tasks.h"
#include "core/time.h"

namespace mq::sync {

// Timing of the loops; tests install their own (SetIdleTiming) before
// starting any.
struct IdleTiming {
  // Reconnect waits.
  std::shared_ptr<Sleeper> sleeper = real_sleeper();
  std::chrono::milliseconds first_delay{std::chrono::seconds(5)};
  std::chrono::milliseconds max_delay{std::chrono::seconds(300)};
  // Fallback poll waits.
  std::shared_ptr<Sleeper> poll_sleeper = real_sleeper();
  std::chrono::milliseconds poll_interval{std::chrono::seconds(120)};
  // IDLE is ended and issued again after this long (RFC 2177: under 30 min);
  // a server without IDLE gets NOOP every `noop_interval`, waiting through
  // `noop_sleeper`.
  std::chrono::milliseconds reissue{std::chrono::minutes(29)};
  std::chrono::milliseconds noop_interval{std::chrono::seconds(60)};
  std::shared_ptr<Sleeper> noop_sleeper = real_sleeper();
  // The time of a refusal (LoginRefusal::At).
  std::shared_ptr<Clock> clock = system_clock();
};
void SetIdleTiming(IdleTiming timing);
IdleTiming GetIdleTiming();

// Runs one user's loop; returns when it has ended. Returns at once, changing
// nothing, when the address (exactly as given) already has a loop.
void StartPollingLoop(const std::string& email, const std::string& password, const config::Config& cfg);

// StartPollingLoop as a task of the loops' own runner (IdleTasks).
void SpawnPollingLoop(const std::string& email, const std::string& password, const config::Config& cfg);

bool IsIdleRunning(const std::string& email);
// The addresses with a running loop, sorted.
std::vector<std::string> RunningIdleUsers();

// Asks the address's loop to stop and waits up to `timeout` for it to end;
// false when there was no loop or it did not end in time.
bool stopIdleLoop(const std::string& email, std::chrono::milliseconds timeout);

// Asks every loop to stop and waits up to `timeout` for all to end; the
// number of loops asked (0 at once when none ran).
int StopAllIdleLoops(std::chrono::milliseconds timeout);

// Starts the loops of every user this node owns (cluster::IsMine) who has a
// sync state row, each as a task of IdleTasks, and logs
// "[sync] startup: IDLE loops started for <n>/<all> users".
void StartIdleLoopsForAllUsers(const config::Config& cfg);

// The record of an address whose loops the server refused.
struct LoginRefusal {
  Time At;               // when the last refused loop ended
  int Attempts = 0;      // refused loops since the last successful login
  std::string Password;  // PasswordFingerprint of the refused password
};
// The address's record (exactly as given); nullopt when its last loop did
// not end with a refusal or a loop has logged in since.
std::optional<LoginRefusal> GetLoginRefusal(const std::string& email);
// A one-way digest of a password, to tell a changed password from the
// refused one without keeping the password.
std::string PasswordFingerprint(const std::string& password);
// Forgets every record (tests).
void ClearLoginRefusals();

// Whether an error's text shows the server refused the credentials: it
// holds "authentication failed", "AUTHENTICATIONFAILED", "invalid
// credentials" or "login failed" (case-sensitive).
bool isAuthError(const Error& e);

// The runner the loops run on (process-wide; its own stop also ends them).
TaskRunner& IdleTasks();

}  // namespace mq::sync
