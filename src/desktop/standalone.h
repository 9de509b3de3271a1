// The standalone desktop: one process that runs the whole server on a
// loopback port and shows it in the main window, every page request of the
// windows going through the standalone proxy.
//
// The proxy, the desktop session, the upload service and the chat file drop
// come in through StandalonePieces, so the mode's order of steps lives here
// once and the pieces stay in their own module.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "suite/identity.h"
#include "webview/app.h"

namespace mq::desktop {

class StandalonePieces {
 public:
  virtual ~StandalonePieces() = default;
  // Opens the desktop session on the data folder (its "session.json") and
  // builds the standalone proxy towards `upstream` ("http://127.0.0.1:<port>")
  // with that session. Called once, before the other three.
  virtual webview::PageHandler OpenProxy(const std::filesystem::path& dataDir, const std::string& upstream) = 0;
  // The page-facing upload service of `app`: requests go to `base` (the
  // upstream without a trailing "/") with the desktop session's token read
  // at each call, no core token, a 300 s client time-out. nullopt: none.
  virtual std::optional<webview::Service> UploadService(webview::App& app, const std::string& base) = 0;
  // Attaches the chat file drop to `window` (uploads to `upstream` with the
  // desktop session).
  virtual void StartChatFileDrop(const std::shared_ptr<webview::Window>& window, const std::string& upstream) = 0;
};

// The pieces this build links (see pieces.cpp); nullptr when the build has
// none, and the standalone desktop then cannot start.
std::unique_ptr<StandalonePieces> LinkedPieces();

// The main window's record: "main", "MailQuill", 1280 x 800, at least
// 960 x 600, file drop on, the root page.
webview::WindowOptions MainWindowOptions();

// Runs the standalone desktop of `app` until its windows are closed. The
// process's exit status: 0 after a normal quit, 1 after a fatal start-up
// failure (logged with its "[desktop]" line).
int RunStandalone(suite::App app, StandalonePieces& pieces);

}  // namespace mq::desktop
