/*
 * Runs the update cycle from the timed feed check to the exit of the process. A check stores a
 * newer manifest in pending_, which the install and skip calls read; both answer with an error
 * until there is one. An install writes a ".part" file, renames it once digest and size match,
 * stages and launches the apply script, then schedules the exit. State changes go through
 * setState, which stores the record and emits it. Network work listens to stop_ and the waits to
 * the task runner's token, so Stop signals both.
 */
#include "update/service.h"

#include <cstdlib>
#include <fstream>
#include <system_error>

#include "auth/handlers.h"
#include "core/files.h"
#include "core/log.h"
#include "core/text.h"
#include "suite/suite_files.h"

namespace mq::update {

namespace service_detail {

namespace fs = std::filesystem;

std::string ok_reply() {
  json::Value v = json::Value::object();
  v["ok"] = true;
  return json::dump(v);
}

std::string error_reply(const std::string& message) {
  json::Value v = json::Value::object();
  v["error"] = message;
  return json::dump(v);
}

// The preferences record; an unreadable or missing file is an empty one.
json::Value read_prefs(const fs::path& path) {
  auto body = files::read_all(path);
  if (!body) return json::Value::object();
  auto v = json::parse_first(*body);
  // Valid JSON that is not an object, such as an array, counts as empty too, so callers can look
  // up and set keys on the result.
  if (!v || !v->is_object()) return json::Value::object();
  return std::move(*v);
}

// A version that can become part of a file name: no separator, no NUL.
bool safe_for_file_name(std::string_view v) {
  // The explicit length 3 keeps the NUL in the set, where a plain literal would end before it.
  // "2.1/x" is refused and "2.1.0-rc1" passes.
  return v.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

// The staged installer's ".part" file, written piece by piece.
class PartFile {
 public:
  static Result<std::unique_ptr<PartFile>> create(const fs::path& path) {
    // Made owner-only before any byte lands in it; an old one is replaced.
    std::error_code ec;
    fs::remove(path, ec);
    if (auto st = files::create_private(path); !st) return fail(st.error());
    // The constructor is private, so std::make_unique could not reach it.
    auto f = std::unique_ptr<PartFile>(new PartFile());
    f->out_.open(path, std::ios::binary | std::ios::trunc);
    if (!f->out_) return fail("open " + path.string() + ": cannot write");
    return f;
  }
  Status write(std::string_view piece) {
    out_.write(piece.data(), static_cast<std::streamsize>(piece.size()));
    if (!out_) return fail("write failed");
    return ok();
  }
  Status close() {
    // Closing flushes the stream's buffer, so a full disk may show only here, after every write
    // has reported success.
    out_.close();
    if (out_.fail()) return fail("close failed");
    return ok();
  }

 private:
  PartFile() = default;
  std::ofstream out_;
};

}  // namespace service_detail

json::Value ToJSON(const updateState& s) {
  json::Value v = json::Value::object();
  v["status"] = s.status;
  v["version"] = s.version;
  v["notes"] = s.notes;
  v["error"] = s.error;
  v["progress"] = s.progress;
  v["installable"] = s.installable;
  return v;
}

std::string StagedInstallerName(std::string_view version) {
  return "MailQuill-Suite-Setup-" + std::string(version) + "-Linux.run";
}

// The initialisers read options_, not the moved-from parameter; this relies on options_ being
// declared before tasks_.
UpdateService::UpdateService(ServiceOptions options)
    : options_(std::move(options)), tasks_(options_.sleeper ? options_.sleeper : real_sleeper()) {
  if (!options_.sleeper) options_.sleeper = real_sleeper();
  if (options_.running_version.empty()) options_.running_version = auth::Version();
  if (!options_.suite_dir) options_.suite_dir = [] { return suite::SuiteDir(); };
  if (!options_.launch) options_.launch = [](const std::filesystem::path& s) { return launchDetached(s); };
  if (!options_.exit_process) options_.exit_process = [] { std::_Exit(0); };
}

UpdateService::~UpdateService() {
  Stop();
  // The loop task uses this object, so it has to end before the members are destroyed; this second
  // stop allows it kDestroyLimit to do so.
  tasks_.stop(TaskRunner::kDestroyLimit);
}

void UpdateService::SetEmitter(Emitter emitter) {
  bool start = false;
  {
    std::lock_guard lock(mu_);
    emitter_ = std::move(emitter);
    // Testing and setting the flag under one lock lets only the first of several concurrent
    // callers start the loop.
    start = !loop_started_;
    loop_started_ = true;
  }
  if (start) tasks_.spawn("update-loop", [this](std::stop_token stop) { loop(stop); });
}

void UpdateService::Stop() {
  // A stop source cannot be reset, so fetches and downloads begun after this get a token that is
  // already stopped.
  stop_.request_stop();
  tasks_.stop(std::chrono::milliseconds(0));
}

void UpdateService::loop(std::stop_token stop) {
  if (!options_.settings.enabled()) {
    log::line("[update] updates off: no feed address or release key");
    return;
  }
  if (!options_.sleeper->sleep_for(options_.first_check, stop)) return;
  for (;;) {
    if (stop.stop_requested() || stop_.stop_requested()) return;
    CheckNow();
    // The wait starts when the check ends: with the default 300 s, a check that takes 10 s puts
    // the next one 310 s after the last began.
    if (!options_.sleeper->sleep_for(options_.check_every, stop)) return;
  }
}

void UpdateService::CheckNow() {
  if (!options_.settings.enabled()) return;
  FeedOptions feed;
  feed.feed_url = options_.settings.feed_url;
  feed.release_key = options_.settings.release_key;
  feed.timeout = options_.feed_timeout;
  feed.stop = stop_.get_token();
  auto m = FetchManifest(options_.running_version, feed);
  if (!m) {
    if (!IsNoNewerVersion(m.error())) log::printf("[update] check failed: {}", m.error().message());
    return;
  }
  {
    std::lock_guard lock(mu_);
    // Stored before the skip test, so a skipped version is still the pending one.
    pending_ = *m;
  }
  if (auto dir = options_.suite_dir()) {
    const auto prefs = service_detail::read_prefs(*dir / kPrefsFile);
    // The match is exact text: after skipping 2.0.0, a later 2.0.1 is announced again. If the
    // suite folder cannot be found, the version is announced without this test.
    if (json::get_string(prefs, "skipped_version") == m->version) return;
  }
  log::printf("[update] {} available (have {})", m->version, options_.running_version);
  setState(updateState{"available", m->version, m->notes, "", 0, true});
}

std::string UpdateService::SkipVersion() {
  std::string version;
  {
    std::lock_guard lock(mu_);
    if (!pending_) return service_detail::error_reply("no pending update");
    version = pending_->version;
  }
  // Qualified because inside this class plain Status names the member function.
  mq::Status saved = [&]() -> mq::Status {
    auto dir = options_.suite_dir();
    if (!dir) return fail(dir.error());
    // The whole record is read and written back so that other keys in the file survive; an earlier
    // skipped version is overwritten.
    json::Value prefs = service_detail::read_prefs(*dir / kPrefsFile);
    prefs["skipped_version"] = version;
    return files::write_private(*dir / kPrefsFile, json::dump(prefs));
  }();
  if (!saved) log::printf("[update] skip save failed: {}", saved.error().message());
  setState(updateState{});
  return service_detail::ok_reply();
}

std::string UpdateService::Status() {
  std::lock_guard lock(mu_);
  return json::dump(ToJSON(state_));
}

void UpdateService::setState(updateState state) {
  Emitter emitter;
  // Built before the state is moved away below. The emitter is copied under the lock and called
  // after it is released, so an emitter that calls back into Status does not deadlock. Callers
  // must not hold mu_.
  json::Value record = ToJSON(state);
  {
    std::lock_guard lock(mu_);
    state_ = std::move(state);
    emitter = emitter_;
  }
  if (emitter) emitter(kStateEvent, record);
}

// Clears the flag before publishing, so a page that reacts to "error" by asking again is not
// turned away as already downloading.
std::string UpdateService::fail_install(const std::string& message) {
  {
    std::lock_guard lock(mu_);
    installing_ = false;
  }
  setState(updateState{"error", "", "", message, 0, false});
  return service_detail::error_reply(message);
}

std::string UpdateService::InstallUpdate() {
  log::line("[update] install requested from webview");
  std::optional<Manifest> m;
  {
    std::lock_guard lock(mu_);
    if (!pending_) return service_detail::error_reply("no pending update");
    if (installing_) return service_detail::error_reply("an update is already downloading");
    // Set under the same lock as the test above, so two requests at once cannot both pass. The
    // manifest is copied because a check may replace pending_ during the download.
    installing_ = true;
    m = pending_;
  }
  auto started = install(*m);
  if (!started) return fail_install(started.error().message());
  return *started;
}

Result<std::string> UpdateService::install(const Manifest& m) {
  namespace fs = std::filesystem;
  auto dir = options_.suite_dir();
  if (!dir) return fail(dir.error().wrap("suite dir"));
  // The version comes from the feed and becomes part of a path; a separator in it could place the
  // file outside the suite folder.
  if (!service_detail::safe_for_file_name(m.version))
    return fail("unsafe version for a file name: " + text::quote(m.version));
  setState(updateState{"downloading", m.version, "", "", 0, false});

  const fs::path staged = *dir / StagedInstallerName(m.version);
  fs::path part = staged;
  part += ".part";
  auto file = service_detail::PartFile::create(part);
  if (!file) return fail(file.error().wrap("create staged file"));
  DownloadOptions dl;
  dl.timeout = options_.download_timeout;
  dl.stop = stop_.get_token();
  const std::string version = m.version;
  auto got = downloadVerified(
      dl, m.url, m.sha256, m.size, [&](std::string_view piece) { return (*file)->write(piece); },
      [&](int64_t received, int64_t size) {
        // Whole percent, rounded down: 50 of 150 bytes gives 33. A size of 0 reports 0 instead of
        // dividing by it.
        setState(updateState{"downloading", version, "", "", size > 0 ? received * 100 / size : 0, false});
      });
  auto closed = (*file)->close();
  // An earlier download error is kept; a close error counts only when the download itself
  // succeeded.
  if (got && !closed) got = fail(closed.error().wrap("download write"));
  std::error_code ec;
  // Handled here rather than returned as a failure, because the published text and the reply use
  // different prefixes; fail_install would use one text for both.
  if (!got) {
    fs::remove(part, ec);
    const std::string message = got.error().message();
    {
      std::lock_guard lock(mu_);
      installing_ = false;
    }
    setState(updateState{"error", "", "", "download failed: " + message, 0, false});
    return service_detail::error_reply("download: " + message);
  }
  // Runnable only now that digest and size are proven.
  fs::permissions(part, fs::perms::owner_all, fs::perm_options::replace, ec);
  if (ec) return fail("promote staged file: chmod: " + ec.message());
  // Renaming last means the final name only appears on a complete, executable file.
  if (auto st = files::rename_replace(part, staged); !st) return fail(st.error().wrap("promote staged file"));

  auto script = stageApplyScript(*dir, staged, options_.exe, options_.apply);
  if (!script) return fail(script.error().wrap("stage apply script"));
  setState(updateState{"installing", m.version, "", "", 0, false});
  log::printf("[update] staged {} → {}; exiting for apply", staged.string(), script->string());
  if (auto st = options_.launch(*script); !st) {
    {
      std::lock_guard lock(mu_);
      // The process goes on running after a failed launch, so the flag is cleared to let the user
      // try again.
      installing_ = false;
    }
    setState(updateState{"error", "", "", "launch apply script: " + st.error().message(), 0, false});
    return service_detail::error_reply("launch: " + st.error().message());
  }
  // Copied into locals so that the exit task does not refer to this object.
  auto exit_process = options_.exit_process;
  auto sleeper = options_.sleeper;
  const auto delay = options_.exit_delay;
  tasks_.spawn("update-exit", [exit_process, sleeper, delay](std::stop_token stop) {
    // Waiting on a task lets this call return its reply first. A stop during the delay ends the
    // wait and the process is not exited from here.
    if (sleeper->sleep_for(delay, stop)) exit_process();
  });
  // installing_ stays set, so further requests are refused until the process ends.
  return service_detail::ok_reply();
}

}  // namespace mq::update
