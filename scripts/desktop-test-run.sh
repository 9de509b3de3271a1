#!/usr/bin/env bash
# Runs one desktop test program (CTest starts them through this): with the
# display and session bus it is given (scripts/test.sh runs the whole test
# set under `xvfb-run -a dbus-run-session --`), else with a virtual display
# and a session bus of its own. GLib criticals end the program, and the
# leaks of the GTK/WebKit libraries themselves are not reported.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(dirname "$here")"
export NO_AT_BRIDGE=1
export G_DEBUG="${G_DEBUG:-fatal-criticals}"
export LSAN_OPTIONS="suppressions=$root/tests/webview/lsan.supp:print_suppressions=0"
for a in "$@"; do
  # Listing the tests needs no display.
  [[ "$a" == --gtest_list_tests ]] && exec "$@"
done
if [[ -n "${DISPLAY:-}" && -n "${DBUS_SESSION_BUS_ADDRESS:-}" ]]; then
  exec "$@"
fi
if [[ -n "${DISPLAY:-}" ]]; then
  exec dbus-run-session -- "$@"
fi
# Several of these may start at once (ctest -j): Xvfb picks a free display
# number itself and reports it, which xvfb-run -a cannot do without races.
tmp="$(mktemp -d)"
Xvfb -displayfd 3 -screen 0 1920x1200x24 -nolisten tcp 3> "$tmp/display" 2> /dev/null &
xvfb=$!
trap 'kill "$xvfb" 2> /dev/null || true; wait "$xvfb" 2> /dev/null || true; rm -rf "$tmp"' EXIT
for _ in $(seq 1 200); do
  [[ -s "$tmp/display" ]] && break
  kill -0 "$xvfb" 2> /dev/null || { echo "desktop-test-run: Xvfb did not start" >&2; exit 1; }
  sleep 0.05
done
DISPLAY=":$(head -n1 "$tmp/display")"
export DISPLAY
dbus-run-session -- "$@"
