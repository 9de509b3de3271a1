// The two scripts the suite proxy serves itself, whatever its target serves
// under the same paths: its copy of the desktop bridge script (the variant
// with the app launcher and native window opening) and the update banner.
// Both are built into the program from web/desktop at build time; the
// server's static js/desktop-bridge.js is the other variant of the same
// source.
#pragma once

#include <optional>
#include <string_view>

namespace mq::suite {

// The suite's bridge script, served for "/static/js/desktop-bridge.js".
std::string_view DesktopBridgeScript();

// The update banner, served for "/static/js/desktop-update.js"; names and
// opens the download page set at build time (MQ_DOWNLOAD_PAGE_URL).
std::string_view DesktopUpdateScript();

// The script the proxy serves for a request path (without its query), or
// nullopt when the path is not one of the two.
std::optional<std::string_view> ProxyServedScript(std::string_view path);

// The content type the proxy serves both scripts with.
inline constexpr std::string_view kProxyScriptContentType = "application/javascript; charset=utf-8";

}  // namespace mq::suite
