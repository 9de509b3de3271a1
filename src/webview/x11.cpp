#include "webview/x11.h"

#include <X11/Xutil.h>
#include <gdk/gdkx.h>

namespace mq::webview::x11 {

unsigned long Xid(GtkWidget* window) {
  GdkWindow* gw = window ? gtk_widget_get_window(window) : nullptr;
  if (!gw || !GDK_IS_X11_WINDOW(gw)) return 0;
  return GDK_WINDOW_XID(gw);
}

void SetClassHint(GtkWidget* window, const std::string& instance, const std::string& klass) {
  GdkWindow* gw = window ? gtk_widget_get_window(window) : nullptr;
  if (!gw || !GDK_IS_X11_WINDOW(gw)) return;
  std::string name = instance;
  std::string cls = klass;
  XClassHint hint;
  hint.res_name = name.data();
  hint.res_class = cls.data();
  XSetClassHint(GDK_WINDOW_XDISPLAY(gw), GDK_WINDOW_XID(gw), &hint);
  XFlush(GDK_WINDOW_XDISPLAY(gw));
}

}  // namespace mq::webview::x11
