// The first-run chooser's window on the desktop layer, and the adapter that
// serves an ordinary HTTP handler as the layer's page handler.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>

#include "http/http.h"
#include "suite/identity.h"
#include "webview/app.h"

namespace mq::suite {

// Serves `handler` to the windows: the page request becomes an http::Request
// (method, target, headers, body; remote address "127.0.0.1:0") and the
// buffered answer goes back with its status and headers; an answer without
// a content type gets the one the HTTP server would detect. Only buffered
// bodies are served (a file body or an event stream answers 500).
webview::PageHandler PageHandlerFor(http::Handler handler);

// What tests change; a real run leaves every field empty.
struct ChooserOptions {
  std::filesystem::path data_dir;  // the window's website data; empty: the layer's default
  // Called once the window is shown, before the application runs, on the
  // thread that runs the chooser (which becomes the GTK thread).
  std::function<void(webview::App&, std::shared_ptr<webview::Window>)> on_shown;
};

// Shows the chooser ("firstrun", "<Name> — Get Started", 560 × 640, not
// resizable) and returns when it closes: after the first accepted choice
// (logged "[suite] first-run choice: <mode> — exiting for restart"; the
// application is quit from a background task) or when the user closes the
// window (nothing written). A failed run of the application is logged
// "[suite] first-run: <cause>" and not fatal. Call on the thread that is to
// run GTK; no services, no single-instance lock.
void runFirstRunChooser(App app, const ChooserOptions& options = {});

}  // namespace mq::suite
