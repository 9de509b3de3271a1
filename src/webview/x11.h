// The few X11 calls of the layer, kept apart: Xlib's macros (Status, Bool,
// None) must not meet the rest of the code.
#pragma once

#include <gtk/gtk.h>

#include <string>

namespace mq::webview::x11 {

// The X11 id of a realized window; 0 when it is not an X11 window.
unsigned long Xid(GtkWidget* window);
// Sets WM_CLASS of a realized X11 window; does nothing elsewhere.
void SetClassHint(GtkWidget* window, const std::string& instance, const std::string& klass);

}  // namespace mq::webview::x11
