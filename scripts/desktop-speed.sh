#!/usr/bin/env bash
# The desktop shell's launch-to-paint time and its memory after a minute
# idle, on a release build, under Xvfb. Prints the figures against their
# targets. Usage: scripts/desktop-speed.sh [runs]
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build-web.sh
cmake --preset release >/dev/null
cmake --build --preset release --target quorlane quorlane-desktop
exec node --no-warnings --experimental-websocket desktop/bench/speed.mjs \
  build/release/desktop/app/quorlane-desktop "${1:-5}"
