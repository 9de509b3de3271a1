// Real pointer input on the test display through the XTest extension, on a
// display connection of its own (any thread). Kept apart from the other
// sources: Xlib's macros clash with ordinary names.
#pragma once

#include <string>

namespace mq::webview::testing {

// Presses button 1 at (x0, y0), moves to (x1, y1) in `steps` pointer
// motions `step_ms` apart and releases there; also hovers `hover_ms` at the
// end before the release. Screen coordinates. "" on success, else why not.
std::string DragPointer(int x0, int y0, int x1, int y1, int steps, int step_ms, int hover_ms);

}  // namespace mq::webview::testing
