/*
 * Runs the chooser as a desktop application and carries the choice from the page to the code that
 * ends it. The page handler turns each page request into an http::Request, lets the HTTP handler
 * answer and copies the buffered result to the window. An accepted choice goes into a ChoiceSlot,
 * where a waiter thread picks it up and quits the application, since the calling thread is blocked
 * in Run. Once Run returns, Close must come before the join.
 */
#include "suite/first_run_window.h"

#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "core/log.h"
#include "suite/first_run.h"

namespace mq::suite {

namespace first_run_window_detail {

// The one-place queue of the choice: the first choice waits in it; a later
// one finds it full and is dropped (its file was written all the same).
class ChoiceSlot {
 public:
  void Offer(std::string mode) {
    {
      std::lock_guard lock(mu_);
      if (choice_ || closed_) return;
      choice_ = std::move(mode);
    }
    cv_.notify_all();
  }
  // The choice; nullopt once Close was called without one.
  std::optional<std::string> Take() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return choice_.has_value() || closed_; });
    // Returns a copy and leaves the choice in place, so the slot stays full for later offers. A
    // choice made before Close still wins over it.
    return choice_;
  }
  void Close() {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<std::string> choice_;
  bool closed_ = false;
};

}  // namespace first_run_window_detail

namespace frwd = first_run_window_detail;

webview::PageHandler PageHandlerFor(http::Handler handler) {
  return [handler = std::move(handler)](const webview::PageRequest& page, webview::PageWriter& out) {
    http::Request req;
    req.set_method(page.method);
    std::string target = page.path.empty() ? "/" : page.path;
    if (!page.query.empty()) target += "?" + page.query;
    if (!req.set_target(target)) {
      out.Start(400, {{"Content-Type", "text/plain; charset=utf-8"}});
      out.Write("400 Bad Request");
      return;
    }
    for (const auto& h : page.headers) req.mutable_headers().add(h.name, h.value);
    req.set_body(page.body);
    req.set_remote_addr("127.0.0.1:0");
    http::Response res;
    handler(req, res);
    if (res.file_body() || res.event_stream()) {
      out.Start(500, {{"Content-Type", "text/plain; charset=utf-8"}});
      out.Write("500 Internal Server Error");
      return;
    }
    const std::string_view body = res.body_view();
    std::vector<webview::Header> headers;
    for (const auto& [k, v] : res.headers().fields()) headers.push_back({k, v});
    // The choice endpoint sets no type, so its JSON answer gets one here.
    if (!res.headers().has("Content-Type"))
      headers.push_back({"Content-Type", http::Response::detect_content_type(body)});
    headers.push_back({"Content-Length", std::to_string(body.size())});
    out.Start(res.status(), std::move(headers));
    // A HEAD request gets the length the body would have had, but no body.
    if (!req.is_head() && !body.empty()) out.Write(body);
  };
}

void runFirstRunChooser(App app, const ChooserOptions& options) {
  const Identity& id = IdentityOf(app);
  // Shared, because the page handler inside the application and the waiter thread both use it.
  auto slot = std::make_shared<frwd::ChoiceSlot>();

  webview::AppOptions ao;
  ao.name = id.Name;
  ao.handler = PageHandlerFor(FirstRunHandler([slot](const std::string& mode, const std::string&) { slot->Offer(mode); }));
  ao.data_dir = options.data_dir;
  auto created = webview::App::Create(std::move(ao));
  if (!created) {
    log::printf("[suite] first-run: {}", created.error().message());
    return;
  }
  std::unique_ptr<webview::App> desktop = std::move(*created);

  webview::WindowOptions wo;
  wo.name = "firstrun";
  wo.title = id.Name + " — Get Started";
  wo.width = 560;
  wo.height = 640;
  wo.resizable = false;
  auto window = desktop->NewWindow(std::move(wo));
  window->Show();
  if (options.on_shown) options.on_shown(*desktop, window);

  webview::App* running = desktop.get();
  // The plain pointer stays valid for the waiter because desktop is destroyed after the join
  // below.
  std::thread waiter([slot, running] {
    auto choice = slot->Take();
    if (!choice) return;
    log::printf("[suite] first-run choice: {} — exiting for restart", *choice);
    running->Quit();
  });
  auto st = desktop->Run();
  // When the user closes the window without choosing, the waiter is still blocked in Take; without
  // this call the join would never return.
  slot->Close();
  waiter.join();
  if (!st) log::printf("[suite] first-run: {}", st.error().message());
}

}  // namespace mq::suite
