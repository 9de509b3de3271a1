// The app marker the desktop program puts on every request it sends to a
// server for a signed-in user.
#pragma once

#include <string>
#include <string_view>

#include "auth/auth.h"

namespace mq::suite {

// The server's origin check refuses a read that carries the session cookie
// but shows neither a page origin nor this header; the value names who sent
// it: the suite windows (hosted proxy, event client, badge engine) or the
// standalone desktop's proxy.
inline constexpr std::string_view kAppMarkerHeader = auth::kAppMarkerHeader;
inline constexpr std::string_view kSuiteMarker = "suite";
inline constexpr std::string_view kDesktopMarker = "desktop";

// "X-ZQ-App: suite", as one header line.
inline std::string SuiteMarkerLine() {
  return std::string(kAppMarkerHeader) + ": " + std::string(kSuiteMarker);
}

}  // namespace mq::suite
