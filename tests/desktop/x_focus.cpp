#include "desktop/x_focus.h"

#include <X11/Xlib.h>

namespace mq::desktop::testing {

std::string SetInputFocus(unsigned long xid) {
  Display* dpy = XOpenDisplay(nullptr);
  if (dpy == nullptr) return "cannot open the display";
  const Window target = xid != 0 ? static_cast<Window>(xid) : DefaultRootWindow(dpy);
  XSetInputFocus(dpy, target, RevertToParent, CurrentTime);
  XSync(dpy, False);
  XCloseDisplay(dpy);
  return "";
}

}  // namespace mq::desktop::testing
