# GTK 3 and WebKitGTK 4.1 for the desktop layer (MQ_DESKTOP=ON).
include_guard(GLOBAL)
pkg_check_modules(WEBKITGTK IMPORTED_TARGET webkit2gtk-4.1 gtk+-3.0 x11)
if(NOT WEBKITGTK_FOUND)
  message(FATAL_ERROR
    "MQ_DESKTOP is ON but GTK 3 / WebKitGTK 4.1 were not found: install the Debian package "
    "libwebkit2gtk-4.1-dev (scripts/setup.sh installs it), or configure with -DMQ_DESKTOP=OFF.")
endif()
