// The local core: one background server process per user that the suite
// windows of local mode share. It is this program started with "--core"; it
// serves the whole server on a loopback port chosen by the system, admits
// only requests that carry its access token in "X-Core-Token", publishes
// port and token in the discovery file "core.json" of the suite folder, and
// stops by itself after a time without admitted requests.
//
// Threads: LoadInfo, Alive, Addr and EnsureRunning may run on any thread at
// once (two concurrent EnsureRunning calls may start two cores; both return
// a healthy record). Run is the body of the core process and is called once,
// from its main thread. KeepAlive starts a thread of its own.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "core/json.h"
#include "core/result.h"
#include "core/time.h"

namespace mq::suite {

// The discovery record.
struct Info {
  int64_t pid = 0;
  int64_t port = 0;
  std::string token;  // 48 lower-case hex digits, new for every core start
  Time started;       // when the core began listening, UTC
};

json::Value ToJSON(const Info& info);

// "core.json" in the suite folder (which is made). Errors: those of SuiteDir.
Result<std::filesystem::path> Path();

// The discovery record; nullopt (no error) when the file does not exist.
// Read and JSON errors are errors.
Result<std::optional<Info>> LoadInfo();

// Writes the discovery record (two-space JSON, final newline, mode 0600).
Status writeInfo(const Info& info);

// "http://127.0.0.1:<port>".
std::string Addr(const Info& info);

// Whether the core of `info` answers: false for port 0; otherwise a GET of
// "/core/health" with the token, true only for status 200 within `timeout`.
bool Alive(const Info& info, std::chrono::milliseconds timeout = std::chrono::seconds(2));
bool Alive(const std::optional<Info>& info, std::chrono::milliseconds timeout = std::chrono::seconds(2));

struct EnsureOptions {
  // How long the started core has to become healthy, and the pause between
  // two looks at it.
  std::chrono::milliseconds poll_limit{20000};
  std::chrono::milliseconds poll_interval{250};
  std::shared_ptr<Sleeper> sleeper = nullptr;  // null: real waiting
};

// The record of a healthy core: the one in the discovery file when it is
// alive; otherwise the file is removed, `exe` (this process's executable
// when empty) is started detached with the single argument "--core" and the
// environment plus ZQ_CORE=1, and the discovery file is polled until it
// names a healthy core. Blocks up to poll_limit. Errors: "spawn core:
// <cause>", "core did not become healthy in 20 s".
Result<Info> EnsureRunning(const std::filesystem::path& exe, const EnsureOptions& options = {});

struct RunOptions {
  // Without an admitted request for longer than idle_limit the core shuts
  // down; the watchdog looks every watch_period. Running requests get
  // shutdown_grace to finish.
  std::chrono::milliseconds idle_limit{60000};
  std::chrono::milliseconds watch_period{5000};
  std::chrono::milliseconds shutdown_grace{5000};
  std::shared_ptr<Clock> clock = system_clock();
  std::shared_ptr<Sleeper> sleeper = nullptr;  // null: real waiting
};

// The core process: sets the logger's prefix to "[core] ", points the
// server's configuration at the data folder (SQLite "mailquill.db",
// "attachments", the signing secret; values from outside are replaced),
// builds the server application, listens on 127.0.0.1 (port chosen by the
// system), writes the discovery file with a new token and serves the token
// gate until the idle watchdog shuts it down. The discovery file is removed
// before the application stops. Returns ok after an idle shutdown. Errors:
// "core app: <cause>", listening, writing the discovery file.
Status Run(const std::filesystem::path& dataDir, const std::string& secret, const RunOptions& options = {});

// The keep-alive of a suite window. The pings run on a thread of their own
// for the rest of the process; the handle only observes them (and lets tests
// end them).
class KeepAliveHandle {
 public:
  struct State;
  explicit KeepAliveHandle(std::shared_ptr<State> state) : state_(std::move(state)) {}
  // Pings answered so far (any status counts).
  int64_t pings() const;
  // Whether the pings have ended (a failed ping ends them for good).
  bool stopped() const;
  // Waits until the pings have ended or `limit` passes; true when ended.
  bool wait_stopped(std::chrono::milliseconds limit) const;
  // Ends the pings (tests).
  void stop();

 private:
  std::shared_ptr<State> state_;
};

struct KeepAliveOptions {
  std::chrono::milliseconds period{20000};
  std::chrono::milliseconds timeout{3000};
  std::shared_ptr<Sleeper> sleeper = nullptr;  // null: real waiting
};

// Every `period`, a GET of "/core/ping" on the core of `info` with its token;
// any status counts, a request that fails (refused, time-out) ends the
// keep-alive. Returns at once.
KeepAliveHandle KeepAlive(const Info& info, const KeepAliveOptions& options = {});

}  // namespace mq::suite
