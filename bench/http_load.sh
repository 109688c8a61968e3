#!/usr/bin/env bash
# The HTTP figures of the release daemon: start to the first /health 200 over
# 10,000 tasks and the idle RSS, wrk's latencies for /api/status and
# /api/tasks (1,000 tasks) with 20 event streams and 40 idle connections
# open, and one broadcast's way to 20 stream clients with and without a
# stalled one. Everything runs on loopback; nothing is asserted.
#
#   bench/http_load.sh [build-dir]     (default: build/release-bench)
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${1:-$root/build/release-bench}"

if ! command -v wrk >/dev/null 2>&1; then
  echo "wrk is missing: run scripts/install-deps.sh" >&2
  exit 1
fi

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUORLANE_BENCH=ON >/dev/null
cmake --build "$build" -j3 --target quorlane_bench quorlane

echo "load before: $(uptime)"
"$build/bench/quorlane_bench" \
  --benchmark_filter='^BM_(ServeStartToFirstHealth|HttpLatency|SseFanout)' \
  --benchmark_counters_tabular=true
echo "load after: $(uptime)"
