// The update service of a suite window process: it checks the signed feed
// shortly after start and then every few minutes, tells the pages through
// the desktop event "zq:update:state" when a newer release is available,
// and on the user's request downloads the installer into the suite folder,
// stages the apply script, starts it detached and ends the process.
//
// Wiring (the suite window shell): build the service with the executable
// the process was started as and the app's slug, register AsService() (the
// page-callable "UpdateService", see page_service.h), call SetEmitter once
// the desktop application exists (this starts the loop) and Stop when the
// suite run ends.
//
// Threads: every method may run on any thread at once. One lock guards the
// emitter, the state record and the pending manifest; it is never held
// across network, file or emit work. Only one install runs at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "core/json.h"
#include "core/result.h"
#include "core/tasks.h"
#include "core/time.h"
#include "update/apply.h"
#include "update/manifest.h"
#include "update/settings.h"

namespace mq::update {

inline constexpr const char* kStateEvent = "zq:update:state";
inline constexpr const char* kPrefsFile = "updates.json";

// The record shown to the pages. `status`: "idle", "available",
// "downloading", "installing" or "error".
struct updateState {
  std::string status = "idle";
  std::string version;
  std::string notes;
  std::string error;
  int64_t progress = 0;  // percent, 0..100
  bool installable = false;
};

// Every key, in declaration order.
json::Value ToJSON(const updateState& s);

// Sends one desktop event with its single argument to every window.
using Emitter = std::function<void(std::string_view event, const json::Value& arg)>;

// "MailQuill-Suite-Setup-<version>-Linux.run".
std::string StagedInstallerName(std::string_view version);

struct ServiceOptions {
  // Feed address and release key; without both the loop never fetches.
  Settings settings;
  std::string running_version;  // empty: the program's version
  std::filesystem::path exe;    // relaunched after the update; empty: none found
  std::string slug;             // the app's slug
  std::chrono::milliseconds first_check{30000};
  std::chrono::milliseconds check_every{300000};
  std::chrono::milliseconds feed_timeout{10000};
  std::chrono::milliseconds download_timeout{600000};
  std::chrono::milliseconds exit_delay{1500};
  std::shared_ptr<Sleeper> sleeper = nullptr;  // null: real waiting
  // Seams for tests: the suite folder, starting the apply script and ending
  // the process (defaults: suite::SuiteDir, launchDetached, exit code 0
  // without clean-up).
  std::function<Result<std::filesystem::path>()> suite_dir;
  std::function<Status(const std::filesystem::path& script)> launch;
  std::function<void()> exit_process;
  ApplyOptions apply;
};

class UpdateService {
 public:
  explicit UpdateService(ServiceOptions options);
  // Stops the loop (as Stop) and waits for it.
  ~UpdateService();
  UpdateService(const UpdateService&) = delete;
  UpdateService& operator=(const UpdateService&) = delete;

  // Stores the emitter and starts the loop: a check after first_check, then
  // one every check_every, until Stop. Later calls replace the emitter only.
  void SetEmitter(Emitter emitter);
  // Ends the loop and cancels a fetch or download in flight. Idempotent.
  void Stop();

  // One feed check. "No newer version" is silent; other failures log
  // "[update] check failed: <cause>"; neither changes the state. A newer
  // version becomes the pending manifest and, unless it is the skipped one
  // in "updates.json", is published as "available".
  void CheckNow();

  // The page-callable methods; each answers the whole reply text.
  // Status: the current record's JSON.
  std::string Status();
  // {"ok":true} once the hand-off has started (the process then ends after
  // exit_delay); {"error":"no pending update"}; {"error":"an update is
  // already downloading"}; otherwise {"error":"<failure>"} with the failure
  // also published as the state "error".
  std::string InstallUpdate();
  // {"ok":true} after recording the pending version as skipped (the state
  // becomes "idle"); {"error":"no pending update"}.
  std::string SkipVersion();

  // Replaces the record and emits it when an emitter is set.
  void setState(updateState state);

 private:
  void loop(std::stop_token stop);
  Result<std::string> install(const Manifest& m);
  std::string fail_install(const std::string& message);

  ServiceOptions options_;
  std::mutex mu_;
  Emitter emitter_;
  updateState state_;
  std::optional<Manifest> pending_;
  bool installing_ = false;
  bool loop_started_ = false;
  std::stop_source stop_;
  TaskRunner tasks_;
};

}  // namespace mq::update
