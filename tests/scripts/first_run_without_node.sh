#!/usr/bin/env bash
# A machine without Node.js, as far as PATH goes: every program of this one
# except node, npm, npx and corepack. Checks that
#   - the set-up script would install Debian's nodejs and npm there, and
#     installs neither where node and npm are present;
#   - the build stops with a message naming scripts/setup.sh when the
#     generated web files are missing and cannot be built, uses them when
#     they are there, and builds them itself when Node.js is present.
set -euo pipefail
root="$1"
tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT
failures=0
check() {  # description, then a command that must succeed
  local what="$1"
  shift
  if "$@"; then echo "ok: $what"; else echo "FAILED: $what"; failures=$((failures + 1)); fi
}

mkdir "$tmp/bin"
for dir in /usr/local/sbin /usr/local/bin /usr/sbin /usr/bin /sbin /bin; do
  # One ln per folder; a name an earlier folder gave is kept (ln refuses it).
  [[ -d "$dir" ]] && ln -s "$dir"/* "$tmp/bin/" 2> /dev/null || true
done
rm -f "$tmp/bin"/{node,nodejs,npm,npx,corepack}
nonode="$tmp/bin"
check "node and npm are out of the trimmed PATH" \
  bash -c "! PATH='$nonode' command -v node && ! PATH='$nonode' command -v npm"

# Set-up.
out="$(PATH="$nonode" MQ_SETUP_DRY_RUN=1 "$root/scripts/setup.sh")"
echo "$out"
check "set-up without node installs nodejs and npm" grep -qE 'would install: .*nodejs npm' <<< "$out"
if command -v node > /dev/null && command -v npm > /dev/null; then
  out="$(MQ_SETUP_DRY_RUN=1 "$root/scripts/setup.sh")"
  echo "$out"
  check "set-up keeps the node and npm it finds" bash -c "! grep -qE 'nodejs|npm' <<< '$out'"
fi

# Build plan: a source tree whose generated files are missing.
mkdir -p "$tmp/src/web/static/js" "$tmp/src/web/static/css"
plan() { cmake -DMQ_WEB_ROOT="$tmp/src" -P "$root/cmake/WebAssets.cmake" 2>&1; }
if out="$(PATH="$nonode" plan)"; then status=0; else status=$?; fi
echo "$out"
out="$(tr '\n' ' ' <<< "$out" | tr -s ' ')"  # CMake wraps its messages
check "build without node and without the files stops" test "$status" -ne 0
check "the stop names the command to run" grep -q 'Run scripts/setup.sh' <<< "$out"
check "the stop names the missing file" grep -q 'web/static/js/htmx.min.js' <<< "$out"
check "the stop says node is missing" grep -q 'Node.js (node) is not on PATH' <<< "$out"

touch "$tmp/src/web/static/css/tailwind.css" "$tmp/src/web/static/js/htmx.min.js" "$tmp/src/web/static/js/marked.min.js"
out="$(PATH="$nonode" plan)"
check "build without node uses the files already there" grep -q 'web assets: present' <<< "$out"

if command -v node > /dev/null && [[ -f "$root/node_modules/tailwindcss/package.json" ]]; then
  ln -s "$root/node_modules" "$tmp/src/node_modules"
  rm "$tmp/src/web/static/js/htmx.min.js"
  out="$(plan)"
  check "build with node and the packages builds the files" grep -q 'web assets: build' <<< "$out"
fi

((failures == 0))
