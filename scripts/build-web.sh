#!/usr/bin/env bash
# The front end's part of every build: installs web/node_modules when it is
# missing or older than the lock, then builds web/out (which CMake embeds in
# the daemon) unless nothing it is made from changed since the last build.
set -euo pipefail
cd "$(dirname "$0")/../web"

# npm writes node_modules/.package-lock.json on every install; the browser
# tests use Debian's chromium, and nothing in the lock needs an install script.
if [ ! -f node_modules/.package-lock.json ] || [ package-lock.json -nt node_modules/.package-lock.json ]; then
  echo "web: npm ci"
  PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --no-audit --no-fund --ignore-scripts
fi

# The stamp holds the names of the inputs and the build settings, and its time
# is when the last good build began: a new, removed or renamed file, another
# setting, or a file changed since then builds again. The inputs leave out the
# tests (scripts/web-inputs.mjs), so editing one rebuilds nothing.
stamp=../build/web-build.stamp
files="$(node scripts/web-inputs.mjs)"
listing="$files
QUORLANE_SUPPORT_EMAIL=${QUORLANE_SUPPORT_EMAIL:-}"
changed() {
  local f
  while IFS= read -r f; do
    [ "$f" -nt "$stamp" ] && return 0
  done <<< "$files"
  return 1
}
if [ -f out/index.html ] && [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$listing" ] && ! changed; then
  exit 0
fi

mkdir -p ../build
started=$(mktemp ../build/web-build.XXXXXX)
trap 'rm -f "$started"' EXIT
printf '%s' "$listing" > "$started"
npm run build --silent
mv "$started" "$stamp"
