#!/usr/bin/env bash
# Sets up, builds (Debug with AddressSanitizer and UBSan; the benchmarks are
# built but not run), starts the test services, runs every test with ctest
# and stops the services again, also when a test fails. Extra arguments go to
# ctest (e.g. -R config). MQ_JOBS sets how many compilers and tests run at
# once (default: the number of cores this process may use).
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(dirname "$here")"
build="${MQ_TEST_BUILD_DIR:-$root/build/debug}"
jobs="${MQ_JOBS:-$(nproc)}"
if ! [[ "$jobs" =~ ^[1-9][0-9]*$ ]]; then
  echo "test: MQ_JOBS=\"$jobs\" is not a whole number above 0" >&2
  exit 2
fi

"$here/setup.sh"

clean="incremental"
[[ -f "$build/build.ninja" ]] || clean="clean"
t0=$(date +%s.%N)
# The benchmarks are built (not run) so that one that no longer compiles fails.
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DMQ_BUILD_BENCH=ON > /dev/null
ninja -C "$build" -j "$jobs"
t1=$(date +%s.%N)
printf 'build: %s Debug build took %.1fs\n' "$clean" "$(echo "$t1 - $t0" | bc)"

trap '"$here/test-services.sh" stop || true' EXIT
"$here/test-services.sh" start
# shellcheck disable=SC1091
source "$root/.cache/test-services.env"

export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:strict_string_checks=1}"
if [[ -f "$root/tests/lsan.supp" ]]; then
  export LSAN_OPTIONS="suppressions=$root/tests/lsan.supp:print_suppressions=0"
fi
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
export TZ="${TZ:-UTC}"

# The desktop tests share one virtual display and session bus.
desktop=()
if grep -q '^MQ_DESKTOP:BOOL=ON' "$build/CMakeCache.txt" 2> /dev/null && [[ -z "${DISPLAY:-}" ]]; then
  desktop=(xvfb-run -a -s "-screen 0 1920x1200x24" dbus-run-session --)
fi
"${desktop[@]}" ctest --test-dir "$build" --output-on-failure -j "$jobs" "$@"
