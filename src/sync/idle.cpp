/*
 * Runs the INBOX watchers, each on the thread that calls run_loop plus a second thread for its
 * fallback poll. run_loop registers the address, then calls idle_connection repeatedly, waiting
 * between failures, until a stop or a refused login. A connection checks for mail first and then
 * alternates between waiting in IDLE and a check-and-repair cycle. A stop from the registry or
 * from the task runner goes through one stop_source and reaches both threads. On the way out the
 * poll thread is joined before the address leaves the registry, which is what the stop functions
 * wait for.
 */
#include "sync/idle.h"

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <stop_token>
#include <thread>

#include "accounts/users.h"
#include "cluster/cluster.h"
#include "core/crypto.h"
#include "core/log.h"
#include "events/events.h"
#include "mail/sync_state.h"
#include "sse/relay.h"
#include "sync/newmail.h"
#include "sync/reconcile.h"
#include "sync/sync.h"

namespace mq::sync {

namespace idle_detail {

// The registry of running loops.
std::mutex g_mu;
std::condition_variable g_cv;  // notified whenever a loop leaves the registry
// Presence of the key is what counts; the stored value is not read to decide anything.
std::map<std::string, bool> g_running;
// Gains and loses its entries together with g_running, under the same lock.
std::map<std::string, std::function<void()>> g_stops;
// Outlives the loops: leave() does not touch it, so a refusal can still be read after its loop has
// ended.
std::map<std::string, LoginRefusal> g_refusals;

// Separate from g_mu, so reading the timing does not contend with the registry.
std::mutex g_timing_mu;
IdleTiming& timing_slot() {
  static IdleTiming t;
  return t;
}

// Registers the loop; false when the address already has one.
bool enter(const std::string& email, std::function<void()> stop) {
  // The test and the insertion share one lock, so of two simultaneous starts for an address
  // exactly one gets true.
  std::lock_guard lk(g_mu);
  if (g_running.contains(email)) return false;
  g_running[email] = true;
  g_stops[email] = std::move(stop);
  return true;
}

// The waiters' predicates look at g_stops, so the entry has to be erased before they are woken.
void leave(const std::string& email) {
  {
    std::lock_guard lk(g_mu);
    g_running.erase(email);
    g_stops.erase(email);
  }
  g_cv.notify_all();
}

// Refusals of passwords A, A, B in that order leave Attempts at 1, 2 and then 1.
void note_refusal(const std::string& email, const std::string& password, Time at) {
  std::lock_guard lk(g_mu);
  LoginRefusal& r = g_refusals[email];
  std::string fp = PasswordFingerprint(password);
  // Another password refused starts the count again.
  r.Attempts = r.Password == fp ? r.Attempts + 1 : 1;
  // Overwritten only after the comparison above, which needs the previous fingerprint.
  r.Password = std::move(fp);
  r.At = at;
}

void note_logged_in(const std::string& email) {
  std::lock_guard lk(g_mu);
  g_refusals.erase(email);
}

// An error whose text names the step that failed, without saying it twice.
Error step_error(const Error& e, std::string_view step) {
  // With step "idle", an error "idle: timed out" is returned as it is, while "timed out" gets the
  // step added.
  if (e.message().starts_with(std::string(step) + ":")) return e;
  return e.wrap(std::string(step));
}

// Declared after the client it refers to, so the logout runs while the client still exists, on
// early error returns too.
struct Logout {
  imap::Client& c;
  ~Logout() { (void)c.logout(); }
};

// The repairs after a check; false (with `err` set) when a re-select failed.
Result<imap::SelectInfo> repairs(const std::string& email, imap::Client& client, const imap::SelectInfo& sel) {
  // A positive result means the selection data may be out of date, so INBOX is selected again
  // before the archive step.
  int gone = reconcileINBOXPresence(email, client, sel, true);
  if (gone > 0) {
    auto again = client.select("INBOX");
    if (!again) return fail(step_error(again.error(), "re-select INBOX after reconcile"));
  }
  enforceArchiveOnIMAP(email, client);
  // This last select is what the caller judges by: its message count and UIDNEXT already include
  // the effects of the repairs.
  auto after = client.select("INBOX");
  if (!after) return fail(step_error(after.error(), "re-select INBOX after enforce"));
  return after;
}

// One IDLE connection: ok() when stopped, the failed step's error otherwise.
Status idle_connection(const std::string& email, const std::string& password, const config::Config& cfg,
                       const IdleTiming& t, std::stop_token stop) {
  auto c = connectIMAP(email, password, cfg);
  if (!c) return fail(c.error().wrap("imap connect"));
  imap::Client& client = **c;
  Logout logout{client};
  // Connecting includes the login, so the password is known to be accepted here, even if a later
  // step fails.
  note_logged_in(email);

  auto sel = client.select("INBOX");
  if (!sel) return fail(step_error(sel.error(), "select INBOX"));
  // Baseline taken before the check, so that a count that moved during it can be noticed.
  uint32_t count = sel->exists;
  auto pass = checkNewMessages(email, client, *sel, stop);
  if (!pass) log::printf("[sync] {}: initial check error: {}", email, pass.error().message());
  // Mail announced while the check ran is news: another cycle at once.
  bool again = pass && (pass->more || client.exists() != count);

  for (;;) {
    // When another cycle is due, IDLE is skipped: the server may have nothing further to announce,
    // and the remaining messages would wait for the next push.
    if (!again) {
      auto end = client.idle(stop, t.reissue, t.noop_interval, t.noop_sleeper.get());
      if (!end) return fail(step_error(end.error(), "idle"));
      if (*end == imap::IdleEnd::Stopped) return ok();
      if (*end == imap::IdleEnd::Timeout) continue;  // issued again
      log::printf("[sync] {}: IDLE push notification received", email);
    }
    // Cycles that skip IDLE do not see its Stopped result, so the stop has to be tested here as
    // well.
    if (stop.stop_requested()) return ok();
    sel = client.select("INBOX");
    if (!sel) return fail(step_error(sel.error(), "re-select INBOX"));
    if (sel->exists != count) log::printf("[sync] {}: IDLE notification, count {} -> {}", email, count, sel->exists);
    pass = checkNewMessages(email, client, *sel, stop);
    if (!pass) log::printf("[sync] {}: checkNewMessages error: {}", email, pass.error().message());
    // Runs even when the check failed; only a failed re-select ends the connection.
    auto after = repairs(email, client, *sel);
    if (!after) return fail(after.error());
    count = after->exists;
    // A failed check goes back to IDLE instead of repeating at once, which would spin on a lasting
    // error. Otherwise UIDNEXT decides: with searched_to 101, a UIDNEXT of 101 waits and 102 runs
    // another cycle. A searched_to of 0 gives nothing to compare with and is ignored.
    again = pass && (pass->more || (pass->searched_to != 0 && after->uid_next > pass->searched_to));
  }
}

// The fallback poll of one loop: every poll_interval a fresh connection, the
// check and the repairs, until `stop`.
void fallback_poll(const std::string& email, const std::string& password, const config::Config& cfg,
                   const IdleTiming& t, std::stop_token stop) {
  // The wait comes first, so the first poll is one interval after the start, and a failed
  // connection also waits a full interval. A false result means stop and ends the thread's work.
  while (t.poll_sleeper->sleep_for(t.poll_interval, stop)) {
    auto c = connectIMAP(email, password, cfg);
    if (!c) {
      log::printf("[sync] {}: fallback poll connect error: {}", email, c.error().message());
      continue;
    }
    imap::Client& client = **c;
    Logout logout{client};
    // Further passes reuse this connection while the check reports more. A failed check or select
    // leaves the rest to the next interval.
    for (;;) {
      auto sel = client.select("INBOX");
      if (!sel) {
        log::printf("[sync] {}: fallback poll select error: {}", email, sel.error().message());
        break;
      }
      auto pass = checkNewMessages(email, client, *sel, stop);
      if (!pass) log::printf("[sync] {}: fallback poll error: {}", email, pass.error().message());
      reconcileINBOXPresence(email, client, *sel, true);
      enforceArchiveOnIMAP(email, client);
      if (stop.stop_requested() || !pass || !pass->more) break;
    }
  }
}

void run_loop(const std::string& email, const std::string& password, const config::Config& cfg,
              std::stop_token outer) {
  // Shared ownership lets a stop function copied out of the registry still be called after this
  // loop has returned.
  auto source = std::make_shared<std::stop_source>();
  // Nothing has been changed before this point, so a refused duplicate leaves the running loop's
  // state alone.
  if (!enter(email, [source] { source->request_stop(); })) return;
  std::stop_token stop = source->get_token();
  // If `outer` is already stopped, the callback runs right here and the loop below ends on its
  // first test.
  std::stop_callback on_outer(outer, [source] { source->request_stop(); });
  // A private copy: a later SetIdleTiming affects only loops that start after it.
  const IdleTiming t = GetIdleTiming();

  (void)mail::SetIdling(email, "INBOX", true);
  log::printf("[sync] {}: IDLE loop started", email);
  // The thread borrows this function's arguments and locals by reference, so it must be joined
  // before they go out of scope.
  std::jthread poll([&](std::stop_token pollStop) { fallback_poll(email, password, cfg, t, pollStop); });
  // Declared after `poll`, so it is destroyed first and cannot call into a dead thread object.
  std::stop_callback on_stop(stop, [&poll] { poll.request_stop(); });

  // Its instance is declared last and therefore destroyed first, while the poll thread and the
  // stop callbacks still exist.
  struct Leave {
    const std::string& email;
    std::jthread& poll;
    ~Leave() {
      log::printf("[sync] {}: IDLE loop stopped", email);
      // The poll ends first: once the entry is gone, nothing of the loop
      // touches the mailbox or the database any more.
      poll.request_stop();
      if (poll.joinable()) poll.join();
      // Cleared before the entry goes, so a loop started right after it
      // keeps its own true.
      (void)mail::SetIdling(email, "INBOX", false);
      leave(email);
    }
  } on_leave{email, poll};

  // With the default timing the waits are 5, 10, 20, 40, 80, 160 and then 300 seconds each time.
  auto delay = t.first_delay;
  for (;;) {
    if (stop.stop_requested()) return;
    auto s = idle_connection(email, password, cfg, t, stop);
    // idle_connection succeeds only when it was stopped, so success is not a reason to reconnect.
    if (s) return;
    if (isAuthError(s.error())) {
      log::printf("[sync] {}: IDLE auth failed, stopping loop (stored credentials stale): {}", email,
                  s.error().message());
      // Recorded before the event is sent and before the address leaves the registry, so whoever
      // sees the loop gone can already find the refusal.
      note_refusal(email, password, t.clock->now());
      sse::process_hub().Broadcast(email, std::string(events::kImapAuthFailed),
                                   events::imapAuthFailedPayload(email));
      return;
    }
    log::printf("[sync] {}: IDLE error: {} (reconnecting in {})", email, s.error().message(),
                format_duration(delay));
    // A stop cuts the wait short and gives false.
    if (!t.sleeper->sleep_for(delay, stop)) return;
    delay = std::min(delay * 2, t.max_delay);
  }
}

}  // namespace idle_detail

void SetIdleTiming(IdleTiming timing) {
  std::lock_guard lk(idle_detail::g_timing_mu);
  idle_detail::timing_slot() = std::move(timing);
}

IdleTiming GetIdleTiming() {
  std::lock_guard lk(idle_detail::g_timing_mu);
  return idle_detail::timing_slot();
}

TaskRunner& IdleTasks() {
  static TaskRunner runner;
  return runner;
}

// The empty stop token can never fire, so such a loop is stopped through the registry. The call
// blocks its thread until then or until a refused login.
void StartPollingLoop(const std::string& email, const std::string& password, const config::Config& cfg) {
  idle_detail::run_loop(email, password, cfg, {});
}

void SpawnPollingLoop(const std::string& email, const std::string& password, const config::Config& cfg) {
  // The task outlives this call, so the address, password and configuration are captured by value.
  IdleTasks().spawn("idle " + email, [email, password, cfg](std::stop_token stop) {
    idle_detail::run_loop(email, password, cfg, stop);
  });
}

bool IsIdleRunning(const std::string& email) {
  std::lock_guard lk(idle_detail::g_mu);
  return idle_detail::g_running.contains(email);
}

std::vector<std::string> RunningIdleUsers() {
  std::lock_guard lk(idle_detail::g_mu);
  std::vector<std::string> out;
  for (const auto& [email, running] : idle_detail::g_running) out.push_back(email);
  return out;
}

// The stop function is copied out and called without the lock, because request_stop runs the
// registered callbacks on the calling thread.
bool stopIdleLoop(const std::string& email, std::chrono::milliseconds timeout) {
  std::function<void()> stop;
  {
    std::lock_guard lk(idle_detail::g_mu);
    auto it = idle_detail::g_stops.find(email);
    if (it == idle_detail::g_stops.end()) return false;
    stop = it->second;
  }
  stop();
  std::unique_lock lk(idle_detail::g_mu);
  // False after the timeout does not cancel the request; the loop goes on winding down.
  return idle_detail::g_cv.wait_for(lk, timeout, [&] { return !idle_detail::g_stops.contains(email); });
}

// The result counts the loops asked, also when the wait ran out before they had ended.
int StopAllIdleLoops(std::chrono::milliseconds timeout) {
  std::vector<std::function<void()>> stops;
  {
    std::lock_guard lk(idle_detail::g_mu);
    for (const auto& [email, stop] : idle_detail::g_stops) stops.push_back(stop);
  }
  for (const auto& stop : stops) stop();
  if (stops.empty()) return 0;
  std::unique_lock lk(idle_detail::g_mu);
  idle_detail::g_cv.wait_for(lk, timeout, [] { return idle_detail::g_stops.empty(); });
  return static_cast<int>(stops.size());
}

void StartIdleLoopsForAllUsers(const config::Config& cfg) {
  auto users = accounts::GetAllUsers();
  if (!users) {
    log::printf("[sync] startup: failed to list users: {}", users.error().message());
    return;
  }
  int started = 0;
  // A problem with one user is logged and skipped, so it does not keep the others from starting.
  for (const auto& u : *users) {
    if (!cluster::IsMine(u.Email)) continue;
    auto states = mail::GetSyncState(u.Email);
    if (!states) {
      log::printf("[sync] startup: failed to get sync state for {}: {}", u.Email, states.error().message());
      continue;
    }
    if (states->empty()) {
      log::printf("[sync] startup: {} has never synced, skipping IDLE", u.Email);
      continue;
    }
    auto password = cfg.DecryptPassword(u.EncryptedPassword);
    if (!password) {
      log::printf("[sync] startup: failed to decrypt password for {}: {}", u.Email, password.error().message());
      continue;
    }
    SpawnPollingLoop(u.Email, *password, cfg);
    ++started;
  }
  // The total includes users of other nodes and users who were skipped: five accounts with two
  // spawned are logged as 2/5.
  log::printf("[sync] startup: IDLE loops started for {}/{} users", started, users->size());
}

std::optional<LoginRefusal> GetLoginRefusal(const std::string& email) {
  std::lock_guard lk(idle_detail::g_mu);
  auto it = idle_detail::g_refusals.find(email);
  if (it == idle_detail::g_refusals.end()) return std::nullopt;
  return it->second;
}

std::string PasswordFingerprint(const std::string& password) {
  // The fixed prefix makes the digest differ from a plain SHA-256 of the same password.
  return crypto::sha256_hex("mq idle refusal\n" + password);
}

void ClearLoginRefusals() {
  std::lock_guard lk(idle_detail::g_mu);
  idle_detail::g_refusals.clear();
}

bool isAuthError(const Error& e) {
  const std::string& m = e.message();
  // The phrases are searched for anywhere in the text, so a step name put in front of the server's
  // answer does not hide them.
  for (const char* phrase : {"authentication failed", "AUTHENTICATIONFAILED", "invalid credentials", "login failed"})
    if (m.find(phrase) != std::string::npos) return true;
  return false;
}

}  // namespace mq::sync
