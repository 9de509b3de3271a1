/*
 * Sets the input focus through one Xlib connection, opened at the first call and reused by later
 * ones. The mutex is held for the whole call, so the helper window needs no lock of its own. Both
 * stay open until the process ends.
 */
#include "desktop/x_focus.h"

#include <X11/Xlib.h>

#include <chrono>
#include <mutex>
#include <thread>

namespace mq::desktop::testing {

namespace {

std::mutex g_mu;
Display* g_dpy = nullptr;  // kept open: the test's window lives as long
Window g_own = 0;

// The test's own window, mapped and viewable; 0 when it cannot be made.
Window OwnWindow() {
  if (g_own != 0) return g_own;
  const int screen = DefaultScreen(g_dpy);
  XSetWindowAttributes attrs{};
  attrs.override_redirect = True;
  // Placed flush with the bottom right corner: on a 1280x800 screen at 1272,792.
  const Window w = XCreateWindow(g_dpy, RootWindow(g_dpy, screen), DisplayWidth(g_dpy, screen) - 8,
                                 DisplayHeight(g_dpy, screen) - 8, 8, 8, 0, CopyFromParent, InputOutput,
                                 CopyFromParent, CWOverrideRedirect, &attrs);
  XMapRaised(g_dpy, w);
  XSync(g_dpy, False);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  XWindowAttributes got{};
  // Focusing a window that is not viewable is a BadMatch error, which Xlib's default handler
  // answers by ending the process.
  while (XGetWindowAttributes(g_dpy, w, &got) != 0 && got.map_state != IsViewable) {
    if (std::chrono::steady_clock::now() > deadline) return 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Remembered only once viewable, so a call after a timeout tries again.
  g_own = w;
  return g_own;
}

}  // namespace

std::string SetInputFocus(unsigned long xid) {
  std::lock_guard lock(g_mu);
  if (g_dpy == nullptr) g_dpy = XOpenDisplay(nullptr);
  if (g_dpy == nullptr) return "cannot open the display";
  const Window target = xid != 0 ? static_cast<Window>(xid) : OwnWindow();
  if (target == 0) return "the test's own window did not become viewable";
  XSetInputFocus(g_dpy, target, RevertToParent, CurrentTime);
  XSync(g_dpy, False);
  return "";
}

}  // namespace mq::desktop::testing
