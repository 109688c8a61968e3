#!/usr/bin/env bash
# A compressed day of real use against the built daemon, with faults, ending
# in an account of every piece of work (scripts/soak/soak.py says how).
#   SOAK_MINUTES  length of the run (default 30)
#   SOAK_SEED     the number every choice is drawn from (default: the time)
#   SOAK_BUILD    debug or release, the daemon it drives (default release)
#   SOAK_BINARY   a daemon to drive instead (CTest hands in its own)
#   SOAK_KEEP=1   keep the world's folder even when every invariant holds
# Exit status 0 only when every invariant of the account holds.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
minutes=${SOAK_MINUTES:-30}
seed=${SOAK_SEED:-$(date +%s)}
build=${SOAK_BUILD:-release}
case "$build" in
  debug | release) ;;
  *) echo "SOAK_BUILD must be debug or release, not $build" >&2; exit 2 ;;
esac
binary=${SOAK_BINARY:-$here/../build/$build/cmd/quorlane/quorlane}
if [ ! -x "$binary" ]; then
  echo "no daemon at $binary: build it first (make soak builds release)" >&2
  exit 2
fi
command -v python3 >/dev/null || { echo "the soak needs python3" >&2; exit 2; }

root=$(mktemp -d "${TMPDIR:-/tmp}/quorlane-soak.XXXXXX")
keep=()
[ "${SOAK_KEEP:-}" = 1 ] && keep=(--keep)
status=0
python3 "$here/soak/soak.py" --binary "$(realpath "$binary")" --minutes "$minutes" \
  --seed "$seed" --root "$root" "${keep[@]}" || status=$?
if [ "$status" -eq 0 ] && [ "${SOAK_KEEP:-}" != 1 ]; then
  rm -rf "$root"
fi
exit "$status"
