// The built-in images and font of the desktop apps, compiled into the
// program: one 1024 × 1024 PNG icon per app and the bold face the badge
// count is drawn with.
//
// Thread-safe; the bytes live as long as the program.
#pragma once

#include <string_view>

namespace mq::integration {

// The PNG icon of the app with that slug: "calendar", "notes", "contacts"
// and "chat" have their own; every other slug ("mail" included) gets the
// mail icon.
std::string_view IconPNG(std::string_view slug);

// The TrueType bytes of the badge font (DejaVu Sans Bold); empty when the
// build packed none.
std::string_view BadgeFontBytes();

}  // namespace mq::integration
