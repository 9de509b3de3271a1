// The keyboard focus of the test display set from outside the program, as
// a window manager would on a click: on a display connection of its own.
// Kept apart from the other sources: Xlib's macros clash with ordinary
// names.
#pragma once

#include <string>

namespace mq::desktop::testing {

// Gives the keyboard focus to the X11 window `xid`, or, when `xid` is 0, to
// a small window of the test's own in a corner of the screen (no window of
// the program is active then; the root window will not do: with it focused
// the keys go to the window under the pointer). "" on success, else why
// not.
std::string SetInputFocus(unsigned long xid);

}  // namespace mq::desktop::testing
