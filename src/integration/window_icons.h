// Window icons and window identity of the suite windows, through the
// desktop layer's per-window icon list and WM_CLASS setters.
//
// Thread-safe: the layer runs each call on its GTK thread. Never call these
// from the GTK thread itself while it waits for them.
#pragma once

#include <string>
#include <string_view>

#include "core/result.h"
#include "suite/identity.h"
#include "webview/app.h"

namespace mq::integration {

// The window's icon from PNG bytes. Errors: no window, a window without an
// X11 id or no bytes: "bad args (hwnd=<X11 id> png=<byte count>)" with the
// window left untouched; "decode icon: <cause>"; the layer's error. The
// image is converted to 8-bit straight RGBA and set at its full size.
Status SetWindowIconFromPNG(webview::Window* window, std::string_view png);

// SetWindowIconFromPNG, logging a failure as "[suite] window icon: <error>".
void applyWindowIconPNG(webview::Window* window, std::string_view png);

// Sets the app id `id` as the class part of WM_CLASS of one window.
// Error "no hwnd" for no window or a closed one.
Status setWindowAUMID(webview::Window* window, const std::string& id);

// The app's built-in icon reduced to `size` pixels, as PNG bytes (built once
// per app and size; empty when the icon cannot be made).
std::string AppIconPNGAt(const suite::Identity& id, int size);

// Gives a suite application the app's identity: its windows' class (WM_CLASS
// of every window from its first mapping) is the app id, and its default
// window icon the app's icon.
void ApplyWindowIdentity(webview::AppOptions& options, const suite::Identity& id);

}  // namespace mq::integration
