// The chat file drop in a real window: drops are injected through the
// layer's hook and the page collects the "zq:chat:uploaded" events; the
// files go to the real application (signed in on the test Dovecot) or, for
// the large file, to a loopback peer that counts what it gets.
#include "suite/chat_drop.h"

#include <gtest/gtest.h>

#include <fstream>

#include "core/json.h"
#include "server/live_app.h"
#include "suite/proxy_fixture.h"
#include "webview/desktop_fixture.h"

namespace mq::suite {
namespace {

using webview::testing::RunningApp;
using webview::testing::Scratch;
using webview::testing::WaitUntil;

// The page the windows show: it keeps every upload event's argument.
constexpr const char* kDropPage =
    "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>drop</title></head><body>"
    "<textarea id=\"chat-input\" data-file-drop-target></textarea>"
    "<textarea id=\"chat-thread-input\" data-file-drop-target></textarea>"
    "<script>window.__got = []; __zq.on('zq:chat:uploaded', (e) => window.__got.push(e.data));</script>"
    "</body></html>";

// The drop page at "/_drop", everything else through `next`.
webview::PageHandler with_drop_page(webview::PageHandler next) {
  return [next](const webview::PageRequest& req, webview::PageWriter& out) {
    if (req.path == "/_drop") {
      out.Start(200, {{"Content-Type", "text/html; charset=utf-8"}});
      out.Write(kDropPage);
      return;
    }
    if (next) return next(req, out);
    out.Start(404, {});
  };
}

webview::WindowOptions drop_window(std::string name) {
  webview::WindowOptions o;
  o.name = std::move(name);
  o.title = "chat drop";
  o.file_drop = true;
  o.address = "/_drop";
  return o;
}

// Waits for the n-th event the page received; its arguments (a list).
json::Value nth_event(webview::Window& w, size_t n) {
  json::Value got;
  bool arrived = WaitUntil([&] {
    auto v = w.Eval("return window.__got;");
    if (!v || !v->is_array() || v->size() < n) return false;
    got = (*v)[n - 1];
    return true;
  });
  EXPECT_TRUE(arrived) << "event " << n << " did not come";
  return got;
}

// The event's one argument, parsed; also checks it is compact JSON.
json::Value event_object(const json::Value& args) {
  EXPECT_TRUE(args.is_array() && args.size() == 1) << args.dump();
  if (!args.is_array() || args.empty() || !args[0].is_string()) return nullptr;
  const std::string text = args[0].get<std::string>();
  auto v = json::parse_first(text);
  EXPECT_TRUE(v) << text;
  if (!v) return nullptr;
  EXPECT_EQ(json::dump(*v), text);
  return *v;
}

// Chat files go to a folder of the test.
class ChatDropLive : public server::testing::LiveApp {
 protected:
  void SetUp() override {
    LiveApp::SetUp();
    cfg.AttachmentDir = attachments.path().string();
  }
  mq::test::TempDir attachments;
};

TEST_P(ChatDropLive, DroppedFilesBecomeAttachmentsAndFailuresAreListed) {
  const std::string token = sign_in(imap->user1, imap->password1);
  ASSERT_FALSE(token.empty());
  const std::string upstream = "http://127.0.0.1:" + std::to_string(port);
  Scratch scratch;
  mq::test::TempDir data;
  auto session = NewSession(data.path());
  session->Set(token);

  webview::AppOptions o;
  o.handler = with_drop_page(New(upstream, session));
  o.quit_when_last_closed = false;
  RunningApp run(std::move(o), scratch.path());
  ASSERT_EQ(run.error(), "");
  auto w = run.Open(drop_window("main"));
  startChatFileDrop(run.app(), w, upstream, session);

  const auto folder = scratch.path() / "a folder";
  const auto file = scratch.path() / "report \"q1\".txt";
  std::filesystem::create_directory(folder);
  { std::ofstream(file, std::ios::binary) << "numbers"; }

  // A folder and a file on the thread composer.
  w->InjectDrop({folder.string(), file.string()}, "chat-thread-input");
  json::Value first = event_object(nth_event(*w, 1));
  ASSERT_TRUE(first.is_object());
  EXPECT_EQ(std::vector<std::string>({"errors", "files", "target"}),
            (std::vector<std::string>{first.begin().key(), std::next(first.begin()).key(),
                                      std::next(first.begin(), 2).key()}));
  EXPECT_EQ(first["target"], "chat-thread-input");
  EXPECT_EQ(first["errors"], json::Value::array({"a folder: directory (dropped a folder?)"}));
  ASSERT_EQ(first["files"].size(), 1u);
  EXPECT_GT(first["files"][0]["id"].get<int64_t>(), 0);
  EXPECT_EQ(first["files"][0]["filename"], "report \"q1\".txt");
  // Outside any composer: uploaded all the same, no target, no errors.
  w->InjectDrop({file.string()}, "");
  json::Value second = event_object(nth_event(*w, 2));
  EXPECT_EQ(second["target"], "");
  EXPECT_TRUE(second["errors"].is_null());
  EXPECT_EQ(second["files"].size(), 1u);

  // Without a session the server refuses: the status line and its body.
  auto anonymous = run.Open(drop_window("anonymous"));
  startChatFileDrop(run.app(), anonymous, upstream, nullptr);
  anonymous->InjectDrop({file.string()}, "chat-input");
  json::Value third = event_object(nth_event(*w, 3));
  EXPECT_EQ(third["target"], "chat-input");
  EXPECT_EQ(third["files"], json::Value::array());
  ASSERT_EQ(third["errors"].size(), 1u);
  EXPECT_TRUE(third["errors"][0].get<std::string>().starts_with("report \"q1\".txt: upload failed (401 Unauthorized) {"))
      << third["errors"][0];
}

INSTANTIATE_TEST_SUITE_P(Engines, ChatDropLive, ::testing::Values(mq::test::Engine::SQLite), mq::test::EngineName);

TEST(ChatDrop, LargeFileStreamsFromDisk) {
  using testing::RawUpstream;
  using testing::Recorded;
  RawUpstream sink(
      [](const Recorded&, int fd) {
        return RawUpstream::answer(fd, "200 OK", {{"Content-Type", "application/json"}},
                                   "{\"id\":7,\"filename\":\"big.bin\",\"error\":\"\"}\n");
      },
      /*keep_bodies=*/false);
  Scratch scratch;
  const auto big = scratch.path() / "big.bin";
  constexpr uint64_t kSize = 300ull << 20;
  { std::ofstream(big, std::ios::binary) << "start"; }
  std::filesystem::resize_file(big, kSize);

  webview::AppOptions o;
  o.handler = with_drop_page(nullptr);
  o.quit_when_last_closed = false;
  RunningApp run(std::move(o), scratch.path());
  ASSERT_EQ(run.error(), "");
  auto w = run.Open(drop_window("main"));
  mq::test::TempDir data;
  auto session = NewSession(data.path());
  session->Set("tok");
  startChatFileDrop(run.app(), w, sink.url() + "/", session);

  json::Value ev;
  size_t growth = testing::heap_growth_during([&] {
    w->InjectDrop({big.string()}, "chat-input");
    ev = event_object(nth_event(*w, 1));
  });
  EXPECT_LT(growth, size_t(32) << 20);
  EXPECT_EQ(ev.dump(), R"({"errors":null,"files":[{"id":7,"filename":"big.bin"}],"target":"chat-input"})");
  ASSERT_EQ(sink.count(), 1u);
  Recorded got = sink.requests()[0];
  EXPECT_EQ(got.target, "/api/chat/upload");
  EXPECT_EQ(got.header("Cookie"), "authToken=tok");
  EXPECT_TRUE(got.header("Content-Type").starts_with("multipart/form-data; boundary="));
  // The whole file went out inside one part.
  EXPECT_GT(got.body_bytes, kSize);
  EXPECT_LT(got.body_bytes, kSize + 1024);
  EXPECT_EQ(std::to_string(got.body_bytes), got.header("Content-Length"));
}

}  // namespace
}  // namespace mq::suite
