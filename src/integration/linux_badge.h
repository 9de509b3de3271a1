// The unread count of a suite window on Linux: drawn on the window's own
// icons and announced to launchers that show counts (the
// "com.canonical.Unity.LauncherEntry" signal on the session bus).
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/result.h"
#include "integration/badge.h"
#include "integration/image.h"
#include "suite/identity.h"
#include "webview/app.h"

typedef struct _GDBusConnection GDBusConnection;

namespace mq::integration {

// The edges of the window icons a badge is drawn on.
inline constexpr int kWindowIconSizes[] = {16, 32, 48, 64, 128};

class LinuxBadge : public Presenter {
 public:
  // `bus_address` empty: the session bus; otherwise that D-Bus address
  // (tests). The bus is reached on the first Set.
  LinuxBadge(std::shared_ptr<webview::Window> window, const suite::Identity& id, std::string bus_address = "");
  ~LinuxBadge() override;
  LinuxBadge(const LinuxBadge&) = delete;
  LinuxBadge& operator=(const LinuxBadge&) = delete;

  // Calls are serialised. No window: success, nothing done. Sets the
  // window's icon list to the app icon at each of kWindowIconSizes, each
  // with the badge of `count` over its bottom-right corner when the count is
  // above 0 (edge overlayIconSize(16, 0), at most 5/8 of the icon's), the
  // plain icons otherwise; then sends the launcher signal Update with
  // "application://<app id>.desktop" and {"count": count as int64,
  // "count-visible": count > 0}. Errors: "badge render failed for <count>",
  // the layer's icon error, and the bus error: a bus that cannot be reached
  // is remembered and returned by every later Set, after its icons are set.
  Status Set(int count) override;

  // The icon PNGs that Set(count) hands to the window (tests).
  Result<std::vector<std::string>> IconsFor(int count);

 private:
  Status Signal(int count);

  std::mutex mu_;
  std::shared_ptr<webview::Window> window_;
  std::string app_uri_;
  std::string object_path_;
  std::string bus_address_;
  std::vector<Image> base_;  // straight colour, one per kWindowIconSizes
  bool bus_tried_ = false;
  std::optional<Error> bus_error_;
  GDBusConnection* bus_ = nullptr;
};

}  // namespace mq::integration
