/*
 * Answers a request path with one of two scripts compiled into the program. The path comparison is
 * exact, so a path with a query attached gives nullopt and the caller handles that request itself.
 */
#include "suite/desktop_scripts.h"

namespace mq::suite {

namespace desktop_scripts_embed {
// Generated from web/desktop at build time.
std::string_view Bridge();
std::string_view Update();
}  // namespace desktop_scripts_embed

std::string_view DesktopBridgeScript() { return desktop_scripts_embed::Bridge(); }

std::string_view DesktopUpdateScript() { return desktop_scripts_embed::Update(); }

std::optional<std::string_view> ProxyServedScript(std::string_view path) {
  if (path == "/static/js/desktop-bridge.js") return DesktopBridgeScript();
  if (path == "/static/js/desktop-update.js") return DesktopUpdateScript();
  return std::nullopt;
}

}  // namespace mq::suite
