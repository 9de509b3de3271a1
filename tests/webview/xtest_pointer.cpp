/*
 * Plays one drag into the X server as press, straight-line motion, hover and release, flushing and
 * pausing after each motion and the press so that the events arrive spread over time.
 */
#include "xtest_pointer.h"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

#include <chrono>
#include <thread>

namespace mq::webview::testing {

std::string DragPointer(int x0, int y0, int x1, int y1, int steps, int step_ms, int hover_ms) {
  Display* d = XOpenDisplay(nullptr);
  if (!d) return "cannot open the display";
  int ev = 0, err = 0, major = 0, minor = 0;
  if (!XTestQueryExtension(d, &ev, &err, &major, &minor)) {
    // The connection is closed on this early return too.
    XCloseDisplay(d);
    return "the display has no XTest extension";
  }
  auto pause = [](int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); };
  XTestFakeMotionEvent(d, -1, x0, y0, CurrentTime);
  XFlush(d);
  pause(step_ms);
  XTestFakeButtonEvent(d, 1, True, CurrentTime);
  XFlush(d);
  pause(step_ms);
  for (int i = 1; i <= steps; ++i) {
    // Multiplying before dividing makes the last step land exactly on the target: from x 60 to 320
    // in 20 steps the pointer passes 73, 86 and so on up to 320.
    XTestFakeMotionEvent(d, -1, x0 + (x1 - x0) * i / steps, y0 + (y1 - y0) * i / steps, CurrentTime);
    XFlush(d);
    pause(step_ms);
  }
  // A last small move at the target: the drag protocol reports positions on
  // motion only.
  XTestFakeMotionEvent(d, -1, x1 + 1, y1, CurrentTime);
  XFlush(d);
  pause(hover_ms);
  XTestFakeButtonEvent(d, 1, False, CurrentTime);
  XFlush(d);
  // Waits until the server has handled the release before the connection closes.
  XSync(d, False);
  XCloseDisplay(d);
  return "";
}

}  // namespace mq::webview::testing
