#!/usr/bin/env bash
# A desktop of its own for one shell under test, run inside xvfb-run: a
# private session bus with the fake notification server on it, a tray host,
# then the program given. Ends with the program's status; everything else it
# started is stopped on the way out.
#   session.sh <work folder> <program> [args...]
set -euo pipefail
work=$1
shift
here=$(cd "$(dirname "$0")" && pwd)
mkdir -p "$work"

export XDG_RUNTIME_DIR=$work/run
mkdir -p -m 0700 "$XDG_RUNTIME_DIR"

pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
}
trap cleanup EXIT
trap 'exit 143' TERM INT

bus="unix:path=$work/session-bus"
dbus-daemon --session --nofork --address="$bus" >"$work/dbus.log" 2>&1 &
pids+=($!)
for _ in $(seq 100); do [ -S "$work/session-bus" ] && break; sleep 0.05; done
export DBUS_SESSION_BUS_ADDRESS=$bus

# Debian's own Python: python3-dbus and python3-gi are installed for it.
/usr/bin/python3 "$here/fake_notifications.py" "$bus" "$work/notifications.jsonl" "$work/notifications.ready" \
  >"$work/notifications.log" 2>&1 &
pids+=($!)
trayer --edge top --align right --widthtype request --height 24 >"$work/trayer.log" 2>&1 &
pids+=($!)
for _ in $(seq 100); do
  if [ -e "$work/notifications.ready" ] && xwininfo -root -tree 2>/dev/null | grep -q '"panel"'; then
    break
  fi
  sleep 0.05
done

# The launch time, for the speed script (epoch milliseconds).
date +%s%3N >"$work/shell.started"
"$@" &
shell=$!
echo "$shell" >"$work/shell.pid"
trap 'kill -TERM "$shell" 2>/dev/null || true' TERM INT
status=0
wait "$shell" || status=$?
# A signal to us while waiting ends the wait early: wait for the program too.
while kill -0 "$shell" 2>/dev/null; do wait "$shell" || status=$?; done
exit "$status"
