// The update service against a loopback feed: checks, skipping, the
// download into the suite folder, the staged apply script and the hand-off
// (its launch and the process end recorded instead of done).
#include "update/service.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <thread>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "core/crypto.h"
#include "core/files.h"
#include "core/log.h"
#include "update/feed_server.h"
#include "update/signer.h"

namespace mq::update {
namespace {

namespace fs = std::filesystem;
using test::FeedServer;
using test::Signer;

// Waits for `pred` up to `limit`, looking every 10 ms.
template <class P>
bool eventually(P pred, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// Records each delay; the first passes at once, later ones last until stop.
class FirstPassSleeper : public Sleeper {
 public:
  bool sleep_for(std::chrono::milliseconds d, std::stop_token stop) override {
    std::unique_lock lock(mu_);
    calls_.push_back(d);
    if (calls_.size() == 1) return true;
    std::condition_variable_any cv;
    cv.wait(lock, stop, [] { return false; });
    return false;
  }
  std::vector<std::chrono::milliseconds> calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  std::mutex mu_;
  std::vector<std::chrono::milliseconds> calls_;
};

// Every published record, in order.
struct Published {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<json::Value> records;

  Emitter emitter() {
    return [this](std::string_view event, const json::Value& arg) {
      ASSERT_EQ(event, "zq:update:state");
      std::lock_guard lock(mu);
      records.push_back(arg);
      cv.notify_all();
    };
  }
  std::vector<json::Value> all() {
    std::lock_guard lock(mu);
    return records;
  }
  std::vector<std::string> statuses() {
    std::vector<std::string> out;
    for (const auto& r : all()) out.push_back(r["status"].get<std::string>());
    return out;
  }
  bool wait_for(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, limit, [&] { return records.size() >= n; });
  }
};

struct ServiceFixture : ::testing::Test {
  Signer signer;
  FeedServer server;
  fs::path dir;
  std::string package = std::string(200000, 'P') + "#!";
  Published published;
  std::mutex launch_mu;
  std::vector<fs::path> launched;
  std::atomic<int> exits{0};

  void SetUp() override {
    dir = fs::temp_directory_path() / ("mq-update-svc-" + crypto::random_hex(6));
    fs::create_directories(dir);
    server.set_body("/pkg.run", package);
  }
  void TearDown() override { fs::remove_all(dir); }

  Manifest manifest(const std::string& version, const std::string& sha) const {
    Manifest m;
    m.product = "mailquill-suite";
    m.version = version;
    m.notes = "Notes of " + version;
    m.url = server.url("/pkg.run");
    m.sha256 = sha;
    m.size = static_cast<int64_t>(package.size());
    return signer.signed_manifest(m);
  }
  void publish(const std::string& version) { publish(version, crypto::sha256_hex(package)); }
  void publish(const std::string& version, const std::string& sha) {
    server.set_body("/feed.json", json::dump(ToJSON(manifest(version, sha))));
  }

  ServiceOptions options() {
    ServiceOptions o;
    o.settings.feed_url = server.url("/feed.json");
    o.settings.release_key = signer.public_key();
    o.running_version = "1.5.0";
    o.exe = dir / "Mail Quill's app";
    o.slug = "mail";
    o.suite_dir = [d = dir]() -> Result<fs::path> { return d; };
    o.launch = [this](const fs::path& script) -> Status {
      std::lock_guard lock(launch_mu);
      launched.push_back(script);
      return ok();
    };
    o.exit_process = [this] { ++exits; };
    o.exit_delay = std::chrono::milliseconds(0);
    return o;
  }
};

TEST_F(ServiceFixture, FreshStatusIsIdle) {
  UpdateService svc(options());
  EXPECT_EQ(svc.Status(), R"({"status":"idle","version":"","notes":"","error":"","progress":0,"installable":false})");
  EXPECT_EQ(svc.InstallUpdate(), R"({"error":"no pending update"})");
  EXPECT_EQ(svc.SkipVersion(), R"({"error":"no pending update"})");
}

TEST_F(ServiceFixture, InstallPublishesProgressStagesTheScriptAndHandsOff) {
  publish("1.6.0");
  UpdateService svc(options());
  // Records set before the emitter are kept for Status, not emitted.
  svc.CheckNow();
  EXPECT_EQ(svc.Status(),
            R"({"status":"available","version":"1.6.0","notes":"Notes of 1.6.0","error":"","progress":0,"installable":true})");
  // While the download runs (at its first report), a second install is
  // refused.
  std::string second;
  Emitter record = published.emitter();
  svc.SetEmitter([&](std::string_view event, const json::Value& arg) {
    record(event, arg);
    if (arg["status"] == "downloading" && second.empty()) second = svc.InstallUpdate();
  });
  svc.CheckNow();
  ASSERT_TRUE(published.wait_for(1));

  EXPECT_EQ(svc.InstallUpdate(), R"({"ok":true})");
  EXPECT_EQ(second, R"({"error":"an update is already downloading"})");
  const auto records = published.all();
  const auto statuses = published.statuses();
  ASSERT_GE(statuses.size(), 5u);
  EXPECT_EQ(statuses.front(), "available");
  EXPECT_EQ(statuses[1], "downloading");
  EXPECT_EQ(records[1]["progress"], 0);
  EXPECT_EQ(statuses.back(), "installing");
  const auto& last_progress = records[records.size() - 2];
  EXPECT_EQ(last_progress["status"], "downloading");
  EXPECT_EQ(last_progress["progress"], 100);
  int64_t before = 0;
  for (size_t i = 1; i + 1 < records.size(); ++i) {
    EXPECT_EQ(records[i]["status"], "downloading");
    EXPECT_EQ(records[i]["version"], "1.6.0");
    EXPECT_GE(records[i]["progress"].get<int64_t>(), before);
    before = records[i]["progress"].get<int64_t>();
  }

  const fs::path staged = dir / "MailQuill-Suite-Setup-1.6.0-Linux.run";
  EXPECT_EQ(files::read_all(staged).value_or(""), package);
  EXPECT_EQ(files::mode_of(staged), 0700u);
  EXPECT_FALSE(fs::exists(dir / "MailQuill-Suite-Setup-1.6.0-Linux.run.part"));

  const fs::path script = dir / "apply-update.sh";
  ASSERT_EQ(launched, std::vector<fs::path>{script});
  const std::string text = files::read_all(script).value_or("");
  EXPECT_NE(text.find("'" + staged.string() + "' --silent"), std::string::npos) << text;
  EXPECT_NE(text.find("setsid '" + dir.string() + "/Mail Quill'\\''s app' <"), std::string::npos) << text;
  EXPECT_NE(text.find("while kill -0 " + std::to_string(::getpid()) + " "), std::string::npos) << text;

  // The process ends once the exit task has run.
  EXPECT_TRUE(eventually([&] { return exits == 1; }));
}

TEST_F(ServiceFixture, EqualVersionIsSilentAndSkippedVersionsStayQuiet) {
  UpdateService svc(options());
  svc.SetEmitter(published.emitter());

  publish("1.5.0");
  {
    log::Capture logs;
    svc.CheckNow();
    EXPECT_EQ(logs.text(), "");
  }
  EXPECT_TRUE(published.all().empty());
  EXPECT_EQ(svc.InstallUpdate(), R"({"error":"no pending update"})");

  publish("1.6.0");
  svc.CheckNow();
  ASSERT_TRUE(published.wait_for(1));
  EXPECT_EQ(svc.SkipVersion(), R"({"ok":true})");
  ASSERT_EQ(published.statuses(), (std::vector<std::string>{"available", "idle"}));
  EXPECT_EQ(published.all()[1], ToJSON(updateState{}));
  EXPECT_EQ(files::read_all(dir / "updates.json").value_or(""), R"({"skipped_version":"1.6.0"})");
  EXPECT_EQ(files::mode_of(dir / "updates.json"), 0600u);

  svc.CheckNow();  // the skipped version is not published again
  EXPECT_EQ(published.all().size(), 2u);

  publish("1.6.1");  // a newer one is
  svc.CheckNow();
  ASSERT_EQ(published.statuses(), (std::vector<std::string>{"available", "idle", "available"}));
  EXPECT_EQ(published.all()[2]["version"], "1.6.1");

  // A check failure is logged and changes nothing.
  server.set("/feed.json", test::Reply{500, {}, {"down"}, -1});
  log::Capture logs;
  svc.CheckNow();
  EXPECT_TRUE(logs.contains("[update] check failed: feed fetch: status 500")) << logs.text();
  EXPECT_EQ(published.all().size(), 3u);
}

TEST_F(ServiceFixture, WrongDigestRemovesThePartFileAndPublishesTheError) {
  const std::string wrong(64, 'e');
  publish("1.6.0", wrong);
  UpdateService svc(options());
  svc.SetEmitter(published.emitter());
  svc.CheckNow();
  const std::string got = crypto::sha256_hex(package);
  EXPECT_EQ(svc.InstallUpdate(), "{\"error\":\"download: download: sha256 mismatch (got " + got + ")\"}");
  const auto last = published.all().back();
  EXPECT_EQ(last, ToJSON(updateState{"error", "", "", "download failed: download: sha256 mismatch (got " + got + ")",
                                     0, false}));
  EXPECT_FALSE(fs::exists(dir / "MailQuill-Suite-Setup-1.6.0-Linux.run.part"));
  EXPECT_FALSE(fs::exists(dir / "MailQuill-Suite-Setup-1.6.0-Linux.run"));
  EXPECT_FALSE(fs::exists(dir / "apply-update.sh"));
  EXPECT_TRUE(launched.empty());
  EXPECT_EQ(exits, 0);

  // The failure frees the way for another try, which succeeds once the
  // feed is right.
  publish("1.6.0");
  svc.CheckNow();
  EXPECT_EQ(svc.InstallUpdate(), R"({"ok":true})");
}

TEST_F(ServiceFixture, EarlyFailuresAnswerAndPublishTheError) {
  // A version that would leave the suite folder as a file name.
  publish("1.6.0/../../x");
  UpdateService svc(options());
  svc.SetEmitter(published.emitter());
  svc.CheckNow();
  EXPECT_EQ(svc.InstallUpdate(), R"({"error":"unsafe version for a file name: \"1.6.0/../../x\""})");
  EXPECT_EQ(published.all().back()["status"], "error");
  EXPECT_EQ(published.all().back()["error"], "unsafe version for a file name: \"1.6.0/../../x\"");

  ServiceOptions no_dir = options();
  no_dir.suite_dir = []() -> Result<fs::path> { return fail("no config folder"); };
  publish("1.6.0");
  UpdateService lost(no_dir);
  lost.CheckNow();
  EXPECT_EQ(lost.InstallUpdate(), R"({"error":"suite dir: no config folder"})");
  EXPECT_EQ(json::parse_first(lost.Status())->at("error"), "suite dir: no config folder");

  ServiceOptions no_launch = options();
  no_launch.launch = [](const fs::path&) -> Status { return fail("no shell"); };
  UpdateService stuck(no_launch);
  Published seen;
  stuck.SetEmitter(seen.emitter());
  stuck.CheckNow();
  EXPECT_EQ(stuck.InstallUpdate(), R"({"error":"launch: no shell"})");
  EXPECT_EQ(seen.all().back()["error"], "launch apply script: no shell");
  // The completed installer stays under its final name.
  EXPECT_TRUE(fs::exists(dir / "MailQuill-Suite-Setup-1.6.0-Linux.run"));
}

TEST_F(ServiceFixture, LoopChecksAfterTheFirstWaitAndStops) {
  publish("1.6.0");
  auto sleeper = std::make_shared<FirstPassSleeper>();
  ServiceOptions o = options();
  o.sleeper = sleeper;
  o.check_every = std::chrono::hours(1);
  {
    UpdateService svc(o);
    svc.SetEmitter(published.emitter());
    ASSERT_TRUE(published.wait_for(1));
    EXPECT_EQ(published.all()[0]["status"], "available");
    svc.Stop();
  }
  const auto calls = sleeper->calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0], std::chrono::milliseconds(30000));
  EXPECT_EQ(calls[1], std::chrono::hours(1));

  // Without a feed address or key nothing is fetched.
  ServiceOptions off = options();
  off.settings = Settings{};
  log::Capture logs;
  {
    UpdateService svc(off);
    svc.SetEmitter(published.emitter());
    svc.CheckNow();
    EXPECT_TRUE(eventually([&] { return logs.contains("updates off"); }));
  }
  EXPECT_TRUE(logs.contains("[update] updates off: no feed address or release key"));
}

}  // namespace
}  // namespace mq::update
