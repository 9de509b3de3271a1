#!/usr/bin/env bash
# Builds one libFuzzer program of fuzz/ with Clang and runs it:
#   scripts/fuzz.sh TARGET [SECONDS]   one target (default 60 seconds)
#   scripts/fuzz.sh all SECONDS        every target in turn
#   scripts/fuzz.sh list               the targets
# New inputs go to build/fuzz/corpus/TARGET (the committed seeds in
# fuzz/corpus/TARGET are read, never written); a finding is saved under
# build/fuzz/findings/. Copy a fixed finding into fuzz/corpus/TARGET so that
# the corpus replay of the tests (ctest -R fuzz.) keeps it fixed.
# MQ_FUZZ_BUILD_DIR overrides the build folder, MQ_JOBS the compile jobs;
# extra libFuzzer flags go in MQ_FUZZ_FLAGS (e.g. "-jobs=4 -workers=4").
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(dirname "$here")"
build="${MQ_FUZZ_BUILD_DIR:-$root/build/fuzz}"
jobs="${MQ_JOBS:-$(nproc)}"

targets() {
  sed -n 's/^mq_fuzz_entry(\([a-z_0-9]*\).*/\1/p' "$root/fuzz/CMakeLists.txt"
}

dict_of() {
  case "$1" in
    imap_*) echo "$root/fuzz/dict/imap.dict" ;;
    mime_body|multipart) echo "$root/fuzz/dict/mime.dict" ;;
    sanitize) echo "$root/fuzz/dict/html.dict" ;;
    *) echo "" ;;
  esac
}

configure() {
  if ! command -v clang++ > /dev/null; then
    echo "fuzz: clang++ is needed (libFuzzer)" >&2
    exit 2
  fi
  # Coverage instrumentation and the sanitizers come with MQ_FUZZ; the
  # normal sanitizer flags stay off, -O1 keeps the runs quick.
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
    -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
    -DCMAKE_C_FLAGS=-O1 -DCMAKE_CXX_FLAGS=-O1 \
    -DMQ_FUZZ=ON -DMQ_SANITIZE=OFF -DMQ_PCH=OFF -DMQ_BUILD_TESTS=OFF -DMQ_BUILD_BENCH=OFF \
    -DMQ_DESKTOP=OFF > /dev/null
}

run() {
  local t="$1" seconds="$2"
  ninja -C "$build" -j "$jobs" "fuzz_$t"
  mkdir -p "$build/corpus/$t" "$build/findings"
  local args=(-max_total_time="$seconds" -print_final_stats=1 -timeout=10 -rss_limit_mb=2048
              -artifact_prefix="$build/findings/$t-")
  local dict
  dict="$(dict_of "$t")"
  [[ -n "$dict" ]] && args+=(-dict="$dict")
  # shellcheck disable=SC2206
  args+=(${MQ_FUZZ_FLAGS:-})
  echo "fuzz: $t for ${seconds}s"
  # With -jobs libFuzzer writes fuzz-N.log into the working folder.
  cd "$build"
  ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1}" \
  UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}" \
  TZ="${TZ:-UTC}" \
    "$build/fuzz/fuzz_$t" "${args[@]}" "$build/corpus/$t" "$root/fuzz/corpus/$t"
}

case "${1:-}" in
  ""|-h|--help)
    sed -n '2,12p' "$0" | sed 's/^# \{0,1\}//'
    exit 2 ;;
  list) targets; exit 0 ;;
esac

target="$1"
seconds="${2:-60}"
if ! [[ "$seconds" =~ ^[1-9][0-9]*$ ]]; then
  echo "fuzz: SECONDS must be a whole number above 0" >&2
  exit 2
fi
if [[ "$target" == "all" && $# -lt 2 ]]; then
  echo "fuzz: all needs SECONDS" >&2
  exit 2
fi
if [[ "$target" != "all" ]] && ! targets | grep -qx "$target"; then
  echo "fuzz: no target $target (scripts/fuzz.sh list)" >&2
  exit 2
fi
configure
if [[ "$target" == "all" ]]; then
  failed=0
  for t in $(targets); do run "$t" "$seconds" || failed=1; done
  exit "$failed"
fi
run "$target" "$seconds"
