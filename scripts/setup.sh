#!/usr/bin/env bash
# Installs what the project needs to build, test and run. Safe to run again:
# packages already present are skipped, npm runs only when the lock changed.
# Node.js and npm (for the web assets) come from Debian only when no `node`
# or `npm` is on PATH; one already installed, newer or not, is kept.
# MQ_SETUP_DRY_RUN=1 prints what would be installed and changes nothing.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(dirname "$here")"

mapfile -t wanted < <(grep -vE '^\s*(#|$)' "$here/packages.txt")
missing=()
for p in "${wanted[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
command -v node > /dev/null 2>&1 || missing+=(nodejs)
command -v npm > /dev/null 2>&1 || missing+=(npm)
if [[ "${MQ_SETUP_DRY_RUN:-}" == 1 ]]; then
  echo "setup: would install: ${missing[*]:-nothing}"
  exit 0
fi
if ((${#missing[@]})); then
  echo "setup: installing ${#missing[@]} packages: ${missing[*]}"
  sudo_cmd=()
  if [[ $(id -u) -ne 0 ]]; then sudo_cmd=(sudo); fi
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get update -q
  "${sudo_cmd[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
else
  echo "setup: all packages present"
fi

# Web assets: pinned by package-lock.json, fetched once at set-up, never at run time.
if [[ -f "$root/package-lock.json" ]]; then
  stamp="$root/node_modules/.mq-lock.sha256"
  sum="$(sha256sum "$root/package-lock.json" | cut -d' ' -f1)"
  if [[ ! -f "$stamp" || "$(cat "$stamp")" != "$sum" ]]; then
    (cd "$root" && npm ci --no-audit --no-fund)
    echo "$sum" > "$stamp"
  fi
  if [[ -f "$root/scripts/build-web.sh" ]]; then
    "$root/scripts/build-web.sh"
  fi
fi
