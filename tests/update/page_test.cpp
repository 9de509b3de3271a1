// A desktop window's page drives the update service through the runtime
// ("UpdateService" and the "zq:update:state" event) against a loopback
// feed. The apply script runs for real; the end of this process is
// recorded instead of done, and the script waits for an ended process in
// place of this one and ends only the test's own app names.
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <string>

#include "core/crypto.h"
#include "core/files.h"
#include "update/feed_server.h"
#include "update/page_service.h"
#include "update/signer.h"
#include "webview/desktop_fixture.h"

namespace mq::update {
namespace {

namespace fs = std::filesystem;
using webview::testing::RunningApp;
using webview::testing::Scratch;
using webview::testing::WaitUntil;

void write_exec(const fs::path& p, const std::string& body) {
  ASSERT_TRUE(files::write_private(p, body));
  fs::permissions(p, fs::perms::owner_all, fs::perm_options::replace);
}

// A pid no process has: a child that has ended and been reaped.
int64_t gone_pid() {
  pid_t p = ::fork();
  if (p == 0) ::_exit(0);
  int status = 0;
  ::waitpid(p, &status, 0);
  return p;
}

TEST(UpdatePage, InstallFromThePageRunsOnlyAVerifiedPackage) {
  Scratch scratch;
  const fs::path suite = scratch.path() / "suite";
  fs::create_directories(suite);
  test::Signer signer;
  test::FeedServer server;
  const std::string package =
      "#!/bin/sh\necho \"args: $*\" > " + shellQuote((scratch.path() / "installed.txt").string()) + "\n";
  server.set_body("/pkg.run", package);
  auto publish = [&](const std::string& sha) {
    Manifest m;
    m.product = kProduct;
    m.version = "9.0.0";
    m.url = server.url("/pkg.run");
    m.sha256 = sha;
    m.size = static_cast<int64_t>(package.size());
    server.set_body("/feed.json", json::dump(ToJSON(signer.signed_manifest(m))));
  };

  const fs::path app_exe = scratch.path() / "Mail Quill";
  write_exec(app_exe, "#!/bin/sh\necho \"args: $*\" > " + shellQuote((scratch.path() / "relaunched.txt").string()) +
                          "\n");
  std::atomic<int> exits{0};
  ServiceOptions o;
  o.settings.feed_url = server.url("/feed.json");
  o.settings.release_key = signer.public_key();
  o.running_version = "1.5.0";
  o.exe = app_exe;
  o.slug = "mail";
  o.suite_dir = [suite]() -> Result<fs::path> { return suite; };
  o.exit_process = [&exits] { ++exits; };
  o.exit_delay = std::chrono::milliseconds(0);
  o.apply.wait_pid = gone_pid();
  o.apply.app_names = {"zqpage" + crypto::random_hex(4)};
  auto svc = std::make_shared<UpdateService>(o);

  webview::AppOptions options;
  options.handler = [](const webview::PageRequest&, webview::PageWriter& w) {
    w.Start(200, {{"Content-Type", "text/html; charset=utf-8"}});
    w.Write("<!doctype html><title>suite</title><p>suite window</p>");
  };
  RunningApp running(std::move(options), scratch.path());
  ASSERT_EQ(running.error(), "");
  running.app().RegisterService(AsService(svc));
  svc->SetEmitter(AppEmitter(running.app()));
  webview::WindowOptions wo;
  wo.name = "main";
  auto w = running.Open(wo);
  ASSERT_TRUE(w->Eval("window.__states = []; __zq.on('zq:update:state', e => window.__states.push(e.data[0]));"
                      "return null;"));
  const std::string install = "return await __zq.call('UpdateService', 'InstallUpdate', []);";

  EXPECT_EQ(w->Eval(install).value_or("call failed"), R"({"error":"no pending update"})");

  // A package that does not match the signed digest is refused and nothing runs.
  publish(std::string(64, '0'));
  svc->CheckNow();
  const json::Value wrong = w->Eval(install).value_or("call failed");
  ASSERT_TRUE(wrong.is_string());
  EXPECT_TRUE(wrong.get<std::string>().starts_with(R"({"error":"download: download: sha256 mismatch (got )"))
      << wrong;
  EXPECT_FALSE(fs::exists(suite / "apply-update.sh"));
  EXPECT_FALSE(fs::exists(suite / "MailQuill-Suite-Setup-9.0.0-Linux.run"));
  EXPECT_EQ(exits, 0);

  // The signed one is staged and handed off: the process is ended, the
  // package runs silently and the app comes back without options.
  publish(crypto::sha256_hex(package));
  svc->CheckNow();
  EXPECT_EQ(w->Eval(install).value_or("call failed"), R"({"ok":true})");
  EXPECT_TRUE(WaitUntil([&] { return exits == 1; }));
  EXPECT_TRUE(WaitUntil([&] { return files::read_all(scratch.path() / "installed.txt").value_or("") == "args: --silent\n"; }));
  EXPECT_TRUE(WaitUntil([&] { return files::read_all(scratch.path() / "relaunched.txt").value_or("") == "args: \n"; }));
  EXPECT_TRUE(WaitUntil([&] { return !fs::exists(suite / "apply-update.sh"); }));

  // The page saw the whole way, in order.
  EXPECT_TRUE(WaitUntil([&] {
    return w->Eval("return window.__states[window.__states.length - 1].status;").value_or("") == "installing";
  }));
  const std::string seen = w->Eval("return window.__states.map(s => s.status + ':' + s.progress).join(',');")
                               .value_or("")
                               .get<std::string>();
  EXPECT_TRUE(seen.starts_with("available:0,downloading:0,")) << seen;
  EXPECT_NE(seen.find("error:0,available:0,downloading:0,"), std::string::npos) << seen;
  EXPECT_TRUE(seen.ends_with("downloading:100,installing:0")) << seen;
  svc->Stop();
}

}  // namespace
}  // namespace mq::update
