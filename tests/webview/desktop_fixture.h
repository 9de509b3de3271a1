// A running desktop application for the tests: created and run on a GTK
// thread of its own, driven from the test thread through the thread-safe
// App and Window calls, quit and joined at the end.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <unistd.h>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "webview/app.h"
#include "webview/check_pages.h"

namespace mq::webview::testing {

inline const std::filesystem::path kPages = MQ_WEBVIEW_PAGES;

// Counts events and lets the test wait for the n-th.
class EventLog {
 public:
  void Add(WindowEvent ev) {
    {
      std::lock_guard lock(mu_);
      events_.push_back(std::move(ev));
    }
    cv_.notify_all();
  }
  // True when at least n events arrived within the limit.
  bool WaitCount(size_t n, std::chrono::seconds limit = std::chrono::seconds(90)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return events_.size() >= n; });
  }
  std::vector<WindowEvent> Events() {
    std::lock_guard lock(mu_);
    return events_;
  }
  size_t Count() {
    std::lock_guard lock(mu_);
    return events_.size();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<WindowEvent> events_;
};

// Waits until pred holds (checked each 20 ms) or the limit passes.
inline bool WaitUntil(const std::function<bool()>& pred, std::chrono::seconds limit = std::chrono::seconds(90)) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

class RunningApp {
 public:
  // Fills in handler (the check pages), data and download folders when unset.
  explicit RunningApp(AppOptions options, const std::filesystem::path& scratch) {
    if (!options.handler) options.handler = CheckPages(kPages);
    if (options.data_dir.empty()) options.data_dir = scratch / "data";
    if (options.download_dir.empty()) options.download_dir = scratch / "downloads";
    if (options.name.empty()) options.name = "webview-test";
    std::promise<std::string> created;
    auto ready = created.get_future();
    thread_ = std::thread([this, options = std::move(options), &created]() mutable {
      auto app = App::Create(std::move(options));
      if (!app) {
        created.set_value(app.error().message());
        return;
      }
      app_ = std::move(*app);
      created.set_value("");
      auto st = app_->Run();
      if (!st) ADD_FAILURE() << st.error().message();
      finished_.set_value();
      // The engine's per-thread teardown on this thread can wait for ever:
      // the thread stays parked until the process ends.
      for (;;) ::pause();
    });
    error_ = ready.get();
    if (!error_.empty()) finished_.set_value();
  }
  ~RunningApp() {
    auto done = finished_.get_future();
    if (app_) app_->Quit();
    done.wait();
    thread_.detach();
    app_.reset();
  }
  const std::string& error() const { return error_; }
  App& app() { return *app_; }

  // Opens a window and waits for its page's runtime.
  std::shared_ptr<Window> Open(WindowOptions o, EventLog* ready = nullptr) {
    auto log = std::make_shared<EventLog>();
    auto w = app_->NewWindow(std::move(o));
    w->On(Event::RuntimeReady, [log, ready](const WindowEvent& ev) {
      if (ready) ready->Add(ev);
      log->Add(ev);
    });
    w->Show();
    EXPECT_TRUE(log->WaitCount(1)) << "runtime of window " << w->Name() << " not ready";
    return w;
  }

 private:
  std::string error_;
  std::promise<void> finished_;
  std::unique_ptr<App> app_;
  std::thread thread_;
};

// A fresh folder under the test temporary folder, removed at the end.
class Scratch {
 public:
  Scratch() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "mq-webview-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data()) ? std::filesystem::path(tmpl) : std::filesystem::path();
  }
  ~Scratch() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// The output of a command (xprop and the like).
inline std::string Capture(const std::string& command) {
  std::string out;
  if (FILE* p = ::popen(command.c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    ::pclose(p);
  }
  return out;
}

inline std::string Xprop(unsigned long xid, const std::string& property) {
  return Capture("xprop -id " + std::to_string(xid) + " " + property + " 2>&1");
}

}  // namespace mq::webview::testing
