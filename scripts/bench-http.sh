#!/usr/bin/env bash
# The release daemon's HTTP figures, each beside its reference and as a ratio,
# in one run, with the load average before and after. Every daemon runs in a
# temporary world of its own (HOME, TMPDIR, data folder, loopback port), with
# dead loopback addresses for every outside service and a dead D-Bus, so no
# traffic leaves the machine. Nothing is asserted.
#
#   scripts/bench-http.sh [build-dir [source-tree]]
#   QUORLANE_SRC=/path/to/tree scripts/bench-http.sh /path/to/tree/build/release-bench
#
# The source tree defaults to the checkout holding this script, the build
# folder to <source-tree>/build/release-bench. Knobs (environment):
#   JOBS=3           build parallelism
#   BENCH_SECONDS=5  length of each wrk run
#   BENCH_STARTS=7   starts of `serve` and of `version` for the start-up median
#   BENCH_IDLE=30    seconds idle before resident memory is read
#   BENCH_PAIRS=7    history answers, each beside its sqlite3 reference
#   BENCH_LOAD=120   seconds of the load before memory is read again (section 12)
#   BENCH_KEEP=1     keep the temporary folder (its path is printed)
#   BENCH_ROUNDS=15  rounds of section 14 (warm read, one PUT, the read after)
#   BENCH_MIXED=60   seconds of each mixed load of section 15
#   BENCH_SECTIONS="14 16"  only these of sections 14 to 17 (after the build)
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
src="$(cd "${2:-${QUORLANE_SRC:-$here}}" && pwd)"
build="${1:-$src/build/release-bench}"
# Absolute: the daemons run in a folder of their own.
mkdir -p "$build"
build="$(cd "$build" && pwd)"
jobs="${JOBS:-3}"
secs="${BENCH_SECONDS:-5}"
starts="${BENCH_STARTS:-7}"
idle="${BENCH_IDLE:-30}"
loadsecs="${BENCH_LOAD:-120}"

for tool in wrk sqlite3 curl python3 cmake ninja; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "$tool is missing: run scripts/install-deps.sh" >&2
    exit 1
  fi
done
# An absolute interpreter: the helper below runs with the daemon's bare PATH.
py="$(command -v python3)"
[ -x /usr/bin/python3 ] && py=/usr/bin/python3

rev="$(git -C "$src" rev-parse --short HEAD 2>/dev/null || echo '?')"
if [ -n "$(git -C "$src" status --porcelain --untracked-files=no 2>/dev/null)" ]; then
  rev+=" with uncommitted changes"
fi
echo "source tree: $src ($rev)"
echo "build:       $build"
echo "load before: $(uptime)"

# ---------------------------------------------------------------- build
if [ ! -f "$src/web/out/index.html" ]; then
  bash "$src/scripts/build-web.sh"
fi
cmake -S "$src" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUORLANE_BENCH=ON >/dev/null
cmake --build "$build" -j"$jobs" --target quorlane quorlane_bench
bin="$build/cmd/quorlane/quorlane"
benchbin="$build/bench/quorlane_bench"
# The build may print a lot; the figures start here.
echo "load after build: $(uptime)"

# ---------------------------------------------------------------- world
work="$(mktemp -d "${TMPDIR:-/tmp}/quorlane-bench-http.XXXXXX")"
mkdir -p "$work/home" "$work/tmp"
declare -A pids=()
cleanup() {
  local name
  for name in "${!pids[@]}"; do
    kill -KILL "${pids[$name]}" 2>/dev/null || true
    wait "${pids[$name]}" 2>/dev/null || true
  done
  if [ "${BENCH_KEEP:-}" = 1 ]; then
    echo "kept: $work"
  else
    rm -rf "$work"
  fi
}
trap cleanup EXIT

# Port 1 on loopback: reserved, nothing listens there.
dead="http://127.0.0.1:1"
daemon_env=(
  PATH=/usr/bin:/bin
  HOME="$work/home"
  TMPDIR="$work/tmp"
  DBUS_SESSION_BUS_ADDRESS="unix:path=$work/no-bus"
  DBUS_SYSTEM_BUS_ADDRESS="unix:path=$work/no-bus"
  QUORLANE_USAGE_URL="$dead/api/oauth/usage"
  QUORLANE_OAUTH_TOKEN_URL="$dead/v1/oauth/token"
  QUORLANE_LOCATION_URL="$dead/json"
)

used_ports=" "
# Sets port to a loopback port below the ephemeral range that nothing answers
# on and that this run has not handed out yet.
next_port() {
  local p
  for _ in $(seq 500); do
    p=$((20000 + RANDOM % 12768))
    case "$used_ports" in *" $p "*) continue ;; esac
    if ! (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null; then
      used_ports+="$p "
      port=$p
      return 0
    fi
  done
  echo "no free loopback port" >&2
  exit 1
}

declare -A ports=()
# start_daemon NAME DATA-DIR: starts `serve` and waits for its first /health 200.
start_daemon() {
  local name=$1 data=$2 port
  next_port
  (cd "$work" && exec env -i "${daemon_env[@]}" QUORLANE_PORT="$port" QUORLANE_DATA_DIR="$data" \
    "$bin" serve) >"$work/$name.out" 2>&1 &
  pids[$name]=$!
  ports[$name]=$port
  local deadline=$((SECONDS + 60))
  until [ "$(curl -s --noproxy '*' -o /dev/null -w '%{http_code}' --max-time 2 \
    "http://127.0.0.1:$port/health" 2>/dev/null)" = 200 ]; do
    if ! kill -0 "${pids[$name]}" 2>/dev/null || [ $SECONDS -ge $deadline ]; then
      echo "daemon $name did not start; its output:" >&2
      cat "$work/$name.out" >&2
      tail -20 "$data/logs/quorlane.log" >&2 2>/dev/null || true
      exit 1
    fi
    sleep 0.05
  done
}
stop_daemon() {
  local name=$1
  kill -TERM "${pids[$name]}" 2>/dev/null || true
  wait "${pids[$name]}" 2>/dev/null || true
  unset "pids[$name]"
}

# A data folder holding a copy of the migrated empty database.
new_data() {
  local d="$work/data-$1"
  mkdir -p "$d"
  cp "$work/template/quorlane.db" "$d/quorlane.db"
  echo "$d"
}

calc() { awk "BEGIN { printf \"%.2f\", $* }"; }
ratio() { awk "BEGIN { r = $*; if (r >= 1000) printf \"%.0f\", r; else printf \"%.3g\", r }"; }
median() { printf '%s\n' "$@" | sort -g | awk '{ a[NR] = $1 } END { print (NR % 2) ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2 }'; }
rss_kb() { awk -v k="$2:" '$1 == k { print $2 }' "/proc/$1/status"; }
mb() { calc "$1 / 1024"; }
stamp() { date -u -d "@$1" +%Y-%m-%dT%H:%M:%SZ; }
load() { echo "   load: $(cut -d' ' -f1-3 /proc/loadavg)"; }

# wrk_run PORT PATH THREADS CONNS: prints "p50_ms p99_ms req_per_s errors".
wrk_run() {
  wrk -t"$3" -c"$4" -d"${secs}s" --latency "http://127.0.0.1:$1$2" | awk '
    function ms(v) {
      if (v ~ /us$/) return substr(v, 1, length(v) - 2) / 1000
      if (v ~ /ms$/) return substr(v, 1, length(v) - 2)
      if (v ~ /m$/) return substr(v, 1, length(v) - 1) * 60000
      if (v ~ /s$/) return substr(v, 1, length(v) - 1) * 1000
      return -1
    }
    $1 == "50%" { p50 = ms($2) }
    $1 == "99%" { p99 = ms($2) }
    /^Requests\/sec:/ { rps = $2 }
    /Non-2xx or 3xx responses:/ { err += $NF }
    /Socket errors:/ { gsub(",", ""); err += $4 + $6 + $8 + $10 }
    END { printf "%.3f %.3f %.1f %d\n", p50, p99, rps, err }'
}
wrk_line() {
  local p50 p99 rps err
  read -r p50 p99 rps err <<<"$2"
  printf '   %-36s p50 %9.3f ms  p99 %9.3f ms  %9.1f req/s' "$1" "$p50" "$p99" "$rps"
  if [ "$err" != 0 ]; then printf '  (%s errors)' "$err"; fi
  printf '\n'
}
wrk_ratio() {
  local a50 a99 ar b50 b99 br _
  read -r a50 a99 ar _ <<<"$2"
  read -r b50 b99 br _ <<<"$3"
  printf '   %-36s p50 %sx  p99 %sx  req/s %sx\n' "$1" "$(ratio "$a50 / $b50")" \
    "$(ratio "$a99 / $b99")" "$(ratio "$ar / $br")"
}

# ---------------------------------------------------------------- seeding
# The schema comes from the daemon itself: one start on an empty folder.
mkdir -p "$work/template"
start_daemon template "$work/template"
stop_daemon template

# n queued tasks, as the scheduler benchmark plants them.
seed_queued() {
  sqlite3 "$1" <<SQL
BEGIN;
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < $2)
INSERT INTO tasks (id, title, prompt, repo_path, sort_order, status)
SELECT i, 'Task number ' || i,
       substr(replace(hex(zeroblob(40)), '00', 'Keep the export''s last row when it is empty. '), 1, 400),
       '/repo', i * 10.0, 'queued' FROM n;
COMMIT;
SQL
}

# n tasks like a long-used queue's (bench/plant.hpp PlantTasks): statuses
# mixed, each with one finished run and one pull request.
seed_used() {
  sqlite3 "$1" <<SQL
BEGIN;
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < $2)
INSERT INTO tasks (id, title, prompt, repo_path, sort_order, status)
SELECT i, 'Task number ' || i, replace(hex(zeroblob(200)), '0', 'p'), '/repo', i * 10.0,
       CASE i % 5 WHEN 0 THEN 'queued' WHEN 1 THEN 'done' WHEN 2 THEN 'pr_created'
                  WHEN 3 THEN 'failed' ELSE 'backlog' END FROM n;
INSERT INTO runs (id, task_id, session_id, branch, status, cost_usd, num_turns, pr_url,
                  started_at, ended_at, model, lines_added, lines_removed)
SELECT id, id, 'session-' || id, 'quorlane/' || id || '-some-task-title', 'succeeded', 0.75, 12,
       'https://github.com/owner/repo/pull/' || id, '2025-03-01T10:00:00Z',
       '2025-03-01T10:20:00Z', 'claude-opus-5', 40, 7 FROM tasks;
INSERT INTO task_prs (task_id, run_id, repo, branch, pr_url, pr_state)
SELECT id, id, 'owner/repo', 'quorlane/' || id || '-some-task-title',
       'https://github.com/owner/repo/pull/' || id, 'OPEN' FROM tasks;
COMMIT;
SQL
}

# Seven days of readings 5 s apart up to now (120,960), each with a raw_json
# shaped like the usage endpoint's answer.
seed_history() {
  local from
  from=$(stamp $(($(date +%s) - 120959 * 5)))
  sqlite3 "$1" <<SQL
BEGIN;
WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 120959),
r AS (
  SELECT strftime('%Y-%m-%dT%H:%M:%SZ', '$from', '+' || (i * 5) || ' seconds') AS at,
         round(min(100.0, (i % 3600) * (1 + (i / 3600) % 7) / 40.0), 1) AS fh,
         strftime('%Y-%m-%dT%H:%M:%SZ', '$from', '+' || ((i / 3600 + 1) * 18000) || ' seconds') AS fhr,
         round(20 + i * 60.0 / 120960, 1) AS sd,
         strftime('%Y-%m-%dT%H:%M:%SZ', '$from', '+7 days') AS sdr,
         round(5 + i * 20.0 / 120960, 1) AS op,
         round(3 + i * 9.0 / 120960, 1) AS so
  FROM n)
INSERT INTO usage_snapshots (captured_at, five_hour_util, five_hour_resets_at, seven_day_util,
                             seven_day_resets_at, seven_day_opus_util, raw_json)
SELECT at, fh, fhr, sd, sdr, op,
  printf('{"five_hour":{"utilization":%.1f,"resets_at":"%s.417820+00:00"},'
         || '"seven_day":{"utilization":%.1f,"resets_at":"%s.417845+00:00"},'
         || '"seven_day_opus":{"utilization":%.1f,"resets_at":"%s.417861+00:00"},'
         || '"seven_day_sonnet":{"utilization":%.1f,"resets_at":"%s.417874+00:00"},'
         || '"extra_usage":{"is_enabled":false,"monthly_limit":null,"used_credits":null,"utilization":null},'
         || '"limits":[{"type":"five_hour","utilization":%.1f},{"type":"seven_day","utilization":%.1f}]}',
         fh, substr(fhr, 1, 19), sd, substr(sdr, 1, 19), op, substr(sdr, 1, 19), so,
         substr(sdr, 1, 19), fh, sd)
FROM r;
COMMIT;
SQL
}

# Two weeks of readings at one every 5 s (241,920) and 10,000 runs over 70
# days across 500 tasks and four models (bench/plant.hpp PlantAnalytics).
seed_analytics() {
  local now readings runs
  now=$(date +%s)
  readings=$(stamp $((now - 14 * 86400)))
  runs=$(stamp $((now - 70 * 86400)))
  sqlite3 "$1" <<SQL
BEGIN;
WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 241919)
INSERT INTO usage_snapshots (captured_at, five_hour_util, five_hour_resets_at,
                             seven_day_util, seven_day_resets_at, raw_json)
SELECT strftime('%Y-%m-%dT%H:%M:%SZ', '$readings', '+' || (i * 5) || ' seconds'),
       min(100.0, (i % 3600) * (1 + (i / 3600) % 7) / 40.0),
       strftime('%Y-%m-%dT%H:%M:%SZ', '$readings', '+' || ((i / 3600 + 1) * 18000) || ' seconds'),
       40, '', '{}' FROM n;
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 500)
INSERT INTO tasks (title, prompt) SELECT 'task ' || i, 'p' FROM n;
WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 9999)
INSERT INTO runs (task_id, status, started_at, ended_at, cost_usd, model, lines_added, lines_removed)
SELECT 1 + (i * 7) % 500, 'succeeded',
       strftime('%Y-%m-%dT%H:%M:%SZ', '$runs', '+' || (i * 600) || ' seconds'),
       strftime('%Y-%m-%dT%H:%M:%SZ', '$runs', '+' || (i * 600 + 30 + (i % 3000)) || ' seconds'),
       (i % 37) * 0.13,
       CASE i % 4 WHEN 0 THEN 'claude-opus-5' WHEN 1 THEN 'claude-sonnet-5'
                  WHEN 2 THEN 'claude-haiku-4-5-20251001' ELSE '' END,
       i % 200, i % 50 FROM n;
COMMIT;
SQL
}

queued=$(new_data queued)
seed_queued "$queued/quorlane.db" 10000

# ---------------------------------------------------------------- 14. /api/status after a write
# Over one keep-alive connection: each round reads twice (the second is the
# warm read), writes one title of a queued task, then reads once more.
cat >"$work/after_write.py" <<'PY'
import http.client, json, statistics, sys, time
port, rounds, count = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3])
conn = http.client.HTTPConnection("127.0.0.1", port, timeout=120)
def get():
    t0 = time.perf_counter()
    conn.request("GET", "/api/status")
    r = conn.getresponse()
    body = r.read()
    return (time.perf_counter() - t0) * 1000, len(body)
warm, after = [], []
for k in range(rounds):
    get()
    warm.append(get()[0])
    task = 1 + (k * 7919) % count
    conn.request("PUT", "/api/tasks/%d" % task,
                 json.dumps({"title": "Task number %d, edited %d" % (task, k), "prompt": "p"}),
                 {"Content-Type": "application/json"})
    conn.getresponse().read()
    ms, size = get()
    after.append(ms)
print("%.3f %.3f %d" % (statistics.median(after), statistics.median(warm), size))
PY
section_14() {
  local n d a w size
  echo
  echo "== 14. GET /api/status right after one PUT vs its warm read, one keep-alive connection (median of ${BENCH_ROUNDS:-15})"
  load
  for n in 10000 100000; do
    d=$(new_data "status$n")
    seed_queued "$d/quorlane.db" "$n"
    start_daemon "status$n" "$d"
    read -r a w size < <("$py" "$work/after_write.py" "${ports[status$n]}" "${BENCH_ROUNDS:-15}" "$n")
    printf '   %-36s %9.2f ms  (%s bytes)\n' "$n queued, after one PUT" "$a" "$size"
    printf '   %-36s %9.2f ms\n' "$n queued, warm (reference)" "$w"
    printf '   %-36s %sx (goal: within %s)\n' "ratio" "$(ratio "$a / $w")" \
      "$([ "$n" = 10000 ] && echo 2.5x || echo 3x)"
    stop_daemon "status$n"
    rm -rf "$d"
  done
}

# The load of sections 12 and 15: requests paced at a rate, each on a
# connection of its own (a new connection thread each), a mix of reads and
# edits that reach every event stream, while streams and request waits are
# held open; all of it ends together, then the daemon only idles. It prints
# what was sent, then each route's figures.
cat >"$work/load.py" <<'PY'
import concurrent.futures, json, random, selectors, socket, sys, threading, time
port, secs, rate, nstreams, nwaits = (int(a) for a in sys.argv[1:6])
host = b"127.0.0.1:%d" % port

def request(method, path, body=b"", close=True):
    head = b"%s %s HTTP/1.1\r\nHost: %s\r\nContent-Type: application/json\r\nContent-Length: %d\r\n" % (
        method.encode(), path.encode(), host, len(body))
    return head + (b"Connection: close\r\n" if close else b"") + b"\r\n" + body

def exchange(method, path, body=b""):
    with socket.create_connection(("127.0.0.1", port), timeout=60) as s:
        s.sendall(request(method, path, body))
        data = bytearray()
        while chunk := s.recv(1 << 16):
            data += chunk
        return bytes(data)

held = []
for i in range(nwaits):
    a = exchange("POST", "/api/requests",
                 json.dumps({"task_id": 1, "kind": "question", "title": "q%d" % i}).encode())
    rid = json.loads(a.split(b"\r\n\r\n", 1)[1])["id"]
    s = socket.create_connection(("127.0.0.1", port))
    s.sendall(request("GET", "/api/requests/%d/await?timeout_sec=%d" % (rid, secs + 600), close=False))
    held.append(s)
for _ in range(nstreams):
    s = socket.create_connection(("127.0.0.1", port))
    s.sendall(request("GET", "/api/events", close=False))
    held.append(s)

stop = threading.Event()
def drain():
    sel = selectors.DefaultSelector()
    for s in held:
        s.setblocking(False)
        sel.register(s, selectors.EVENT_READ)
    while not stop.is_set():
        for key, _ in sel.select(0.2):
            try:
                if not key.fileobj.recv(1 << 16):
                    sel.unregister(key.fileobj)
            except BlockingIOError:
                pass
drainer = threading.Thread(target=drain)
drainer.start()

editable = [i for i in range(1, 1001) if i % 5 in (0, 4)]
mix = (["/api/status"] * 6 + ["/api/tasks"] * 6 + ["/health"] * 3 +
       ["/api/usage/history?hours=24", "/api/runs", "/api/requests", "edit", "edit"])
done = [0, 0]
times = {}
lock = threading.Lock()
def one(n):
    path = mix[n % len(mix)]
    t0 = time.perf_counter()
    try:
        if path == "edit":
            t = random.choice(editable)
            body = json.dumps({"title": "Task number %d, edit %d" % (t, n), "prompt": "p" * 400})
            a = exchange("PUT", "/api/tasks/%d" % t, body.encode())
            path = "PUT:/api/tasks/{id}"
        else:
            a = exchange("GET", path)
        ok = a.startswith(b"HTTP/1.1 2")
    except OSError:
        ok = False
    ms = (time.perf_counter() - t0) * 1000 if ok else float("inf")
    with lock:
        done[0] += 1
        done[1] += 0 if ok else 1
        times.setdefault(path.split("?")[0], []).append(ms)

pool = concurrent.futures.ThreadPoolExecutor(32)
t0 = time.monotonic()
n = 0
while n < secs * rate:
    wait = t0 + n / rate - time.monotonic()
    if wait > 0:
        time.sleep(wait)
    pool.submit(one, n)
    n += 1
pool.shutdown(wait=True)
stop.set()
drainer.join()
for s in held:
    s.close()
print("%d %d %.1f" % (done[0], done[1], time.monotonic() - t0))
# Then a line a route: requests, p50, p99 and slowest in ms, how many over 2 s.
for path, v in sorted(times.items()):
    v.sort()
    p99 = v[min(len(v) - 1, int(len(v) * 0.99))]
    print("%s %d %.2f %.2f %.2f %d" % (path, len(v), v[len(v) // 2], p99, v[-1],
                                       sum(1 for x in v if x > 2000)))
PY
# ---------------------------------------------------------------- 15. mixed load, busy machine
# The load without streams or waits, first alone, then with stress-ng keeping
# every core busy beside it; the slowest request and each route's p99.
section_15() {
  local d secs15 out quiet busy
  secs15="${BENCH_MIXED:-60}"
  echo
  echo "== 15. mixed load, 200 requests a second for ${secs15} s, 1,000 tasks: alone, then beside stress-ng --cpu $(nproc)"
  d=$(new_data mixed)
  seed_used "$d/quorlane.db" 1000
  start_daemon mixed "$d"
  mixed_line() {
    local path n p50 p99 max over
    while read -r path n p50 p99 max over; do
      printf '   %-30s %6s req  p50 %8.2f ms  p99 %8.2f ms  max %8.2f ms  over 2 s: %s\n' \
        "$path" "$n" "$p50" "$p99" "$max" "$over"
    done <<<"$1"
  }
  load
  quiet=$("$py" "$work/load.py" "${ports[mixed]}" "$secs15" 200 0 0 | tail -n +2)
  echo "   -- alone (reference)"
  mixed_line "$quiet"
  if command -v stress-ng >/dev/null 2>&1; then
    stress-ng --cpu "$(nproc)" --timeout "$((secs15 + 30))s" >/dev/null 2>&1 &
    local stress=$!
    sleep 2
    load
    busy=$("$py" "$work/load.py" "${ports[mixed]}" "$secs15" 200 0 0 | tail -n +2)
    kill -TERM "$stress" 2>/dev/null || true
    wait "$stress" 2>/dev/null || true
    echo "   -- beside stress-ng --cpu $(nproc)"
    mixed_line "$busy"
    local qp bp
    qp=$(awk '$1 == "/api/status" { print $4 }' <<<"$quiet")
    bp=$(awk '$1 == "/api/status" { print $4 }' <<<"$busy")
    printf '   %-36s %sx (goal: within 5x); slowest request %s ms (goal: under 2000)\n' \
      "/api/status p99, busy over alone" "$(ratio "$bp / $qp")" \
      "$(awk '{ if ($5 > m) m = $5 } END { printf "%.2f", m }' <<<"$busy")"
  else
    echo "   the stressed half skipped: stress-ng is missing (scripts/install-deps.sh installs it)"
  fi
  stop_daemon mixed
}

# ---------------------------------------------------------------- 16. /api/tasks/stats
# 1,000 tasks with 1,000 and with 200,000 runs in all; then GET /api/runs
# alone and beside a client reading the stats in a loop, at 200,000 runs.
seed_runs() {
  sqlite3 "$1" <<SQL
BEGIN;
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1000)
INSERT INTO tasks (id, title, prompt, repo_path, sort_order, status)
SELECT i, 'Task number ' || i, 'p', '/repo', i * 10.0, 'done' FROM n;
WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < $2 - 1)
INSERT INTO runs (task_id, status, started_at, ended_at, cost_usd, model, lines_added, lines_removed)
SELECT 1 + i % 1000, 'succeeded', '2025-03-01T10:00:00Z', '2025-03-01T10:20:00Z', 0.75,
       CASE i % 3 WHEN 0 THEN 'claude-opus-5' WHEN 1 THEN 'claude-sonnet-5' ELSE '' END, 40, 7 FROM n;
COMMIT;
SQL
}
section_16() {
  local n d got t1k alone beside
  echo
  echo "== 16. GET /api/tasks/stats, 1,000 tasks, 1 conn (${secs} s each)"
  load
  for n in 1000 200000; do
    d=$(new_data "stats$n")
    seed_runs "$d/quorlane.db" "$n"
    start_daemon "stats$n" "$d"
    got=$(wrk_run "${ports[stats$n]}" /api/tasks/stats 1 1)
    if [ "$n" = 1000 ]; then
      t1k=$got
      wrk_line "1,000 runs (reference)" "$got"
      stop_daemon "stats$n"
      continue
    fi
    wrk_line "200,000 runs" "$got"
    wrk_ratio "ratio (goal: p50 within 2x)" "$got" "$t1k"
    alone=$(wrk_run "${ports[stats$n]}" /api/runs 1 1)
    wrk -t1 -c1 -d"$((secs + 2))s" "http://127.0.0.1:${ports[stats$n]}/api/tasks/stats" >/dev/null &
    local reader=$!
    sleep 1
    beside=$(wrk_run "${ports[stats$n]}" /api/runs 1 1)
    wait "$reader" || true
    wrk_line "/api/runs beside a stats reader" "$beside"
    wrk_line "/api/runs alone (reference)" "$alone"
    wrk_ratio "ratio" "$beside" "$alone"
    stop_daemon "stats$n"
  done
}

# ---------------------------------------------------------------- 17. analytics answers
section_17() {
  local path got health d
  echo
  echo "== 17. analytics answers, 10,000 runs, 1 conn (${secs} s each), vs /health of the same daemon"
  load
  d=$(new_data analytics17)
  seed_analytics "$d/quorlane.db"
  start_daemon analytics17 "$d"
  health=$(wrk_run "${ports[analytics17]}" /health 1 1)
  for path in "/api/usage/cost-efficiency?days=30" /api/usage/streak /api/usage/achievements; do
    got=$(wrk_run "${ports[analytics17]}" "$path" 1 1)
    wrk_line "$path" "$got"
  done
  wrk_line "/health (reference)" "$health"
  stop_daemon analytics17
  rm -rf "$d"
}

if [ -n "${BENCH_SECTIONS:-}" ]; then
  for s in $BENCH_SECTIONS; do "section_$s"; done
  echo
  echo "load after: $(uptime)"
  exit 0
fi
starting=$(new_data starting)
cp "$queued/quorlane.db" "$starting/quorlane.db"
empty=$(new_data empty)

# ---------------------------------------------------------------- 4. start-up
# First, while nothing else of ours runs. One launcher times both commands,
# so its own fork and exec weigh the same on each; the runs alternate.
cat >"$work/start.py" <<'PY'
import os, signal, socket, statistics, subprocess, sys, time
binary, port, runs, out = sys.argv[1], int(os.environ["QUORLANE_PORT"]), int(sys.argv[2]), sys.argv[3]
req = b"GET /health HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nConnection: close\r\n\r\n" % port

def healthy():
    try:
        s = socket.create_connection(("127.0.0.1", port), timeout=5)
    except OSError:
        return False
    try:
        s.sendall(req)
        data = b""
        while b"\r\n" not in data:
            chunk = s.recv(4096)
            if not chunk:
                break
            data += chunk
        return data.startswith(b"HTTP/1.1 200")
    except OSError:
        return False
    finally:
        s.close()

serve, version = [], []
with open(out, "ab") as log:
    for _ in range(runs):
        t0 = time.perf_counter()
        subprocess.run([binary, "version"], stdout=subprocess.DEVNULL, check=True)
        version.append((time.perf_counter() - t0) * 1000)
        t0 = time.perf_counter()
        p = subprocess.Popen([binary, "serve"], stdout=log, stderr=log)
        while not healthy():
            if p.poll() is not None or time.perf_counter() - t0 > 60:
                sys.exit("serve did not answer /health")
        serve.append((time.perf_counter() - t0) * 1000)
        p.send_signal(signal.SIGTERM)
        p.wait(60)
print("%.2f %.2f %.2f %.2f" % (statistics.median(serve), max(serve),
                               statistics.median(version), max(version)))
PY
echo
echo "== 4. quorlane serve to the first /health 200, 10,000 queued tasks (median of $starts)"
load
next_port
figures=$(cd "$work" && env -i "${daemon_env[@]}" QUORLANE_PORT="$port" \
  QUORLANE_DATA_DIR="$starting" "$py" "$work/start.py" "$bin" "$starts" "$work/start.out")
read -r s50 smax v50 vmax <<<"$figures"
printf '   %-36s median %8.2f ms  worst %8.2f ms\n' "serve to /health 200" "$s50" "$smax"
printf '   %-36s median %8.2f ms  worst %8.2f ms\n' "quorlane version (reference)" "$v50" "$vmax"
printf '   %-36s %sx\n' "ratio of the medians" "$(ratio "$s50 / $v50")"

# ---------------------------------------------------------------- 5. idle memory
echo
echo "== 5. resident memory ${idle} s after start: 10,000 queued tasks vs an empty database"
load
start_daemon queued "$queued"
start_daemon empty "$empty"
idle_from=$SECONDS
# The other databases are planted meanwhile; the two daemons only idle.
used=$(new_data used)
seed_used "$used/quorlane.db" 1000
history=$(new_data history)
seed_history "$history/quorlane.db"
analytics=$(new_data analytics)
seed_analytics "$analytics/quorlane.db"
body="$work/title60.json"
{
  printf '{"title":"'
  head -c $((60 << 20)) /dev/zero | tr '\0' 'T'
  printf '","prompt":"p"}'
} >"$body"
left=$((idle - (SECONDS - idle_from)))
[ $left -gt 0 ] && sleep $left
q_rss=$(rss_kb "${pids[queued]}" VmRSS)
q_anon=$(rss_kb "${pids[queued]}" RssAnon)
e_rss=$(rss_kb "${pids[empty]}" VmRSS)
e_anon=$(rss_kb "${pids[empty]}" RssAnon)
printf '   %-36s VmRSS %7s MB  (RssAnon %s MB)\n' "10,000 queued tasks" "$(mb "$q_rss")" "$(mb "$q_anon")"
printf '   %-36s VmRSS %7s MB  (RssAnon %s MB)\n' "empty database (reference)" "$(mb "$e_rss")" "$(mb "$e_anon")"
printf '   %-36s %sx\n' "ratio" "$(ratio "$q_rss / $e_rss")"

# wrk on path and on /health of the same daemon, with one connection and with
# four, each beside the other.
beside_health() {
  local port=$1 path=$2 c t got health
  for c in 1 4; do
    t=$((c == 1 ? 1 : 2))
    got=$(wrk_run "$port" "$path" "$t" "$c")
    health=$(wrk_run "$port" /health "$t" "$c")
    wrk_line "$path, $c conn" "$got"
    wrk_line "/health, $c conn (reference)" "$health"
    wrk_ratio "ratio, $c conn" "$got" "$health"
  done
}

# ---------------------------------------------------------------- 2. /api/status
echo
echo "== 2. GET /api/status, 10,000 queued tasks, vs GET /health of the same daemon (${secs} s each)"
load
beside_health "${ports[queued]}" /api/status
printf '   %-36s VmRSS %s MB\n' "after the runs" "$(mb "$(rss_kb "${pids[queued]}" VmRSS)")"
stop_daemon queued

# ---------------------------------------------------------------- 6. large POST
echo
echo "== 6. POST /api/tasks with a 60 MiB title (empty database)"
load
p=${ports[empty]}
read -r total up code < <(curl -s --noproxy '*' -o /dev/null -H 'Content-Type: application/json' \
  -H 'Expect:' --data-binary @"$body" -w '%{time_total} %{size_upload} %{http_code}\n' \
  "http://127.0.0.1:$p/api/tasks")
printf '   %-36s %8.3f s  %7.1f MB/s  (HTTP %s, %s bytes)\n' "POST /api/tasks" "$total" \
  "$(calc "$up / 1000000 / $total")" "$code" "$up"
printf '   %-36s VmRSS %s MB\n' "right after" "$(mb "$(rss_kb "${pids[empty]}" VmRSS)")"
sleep 5
printf '   %-36s VmRSS %s MB\n' "5 s later" "$(mb "$(rss_kb "${pids[empty]}" VmRSS)")"
stop_daemon empty

# ---------------------------------------------------------------- 3. /api/tasks
echo
echo "== 3. GET /api/tasks, 1,000 tasks, vs GET /health of the same daemon (${secs} s each)"
load
start_daemon used "$used"
beside_health "${ports[used]}" /api/tasks
stop_daemon used

# ---------------------------------------------------------------- 1. usage history
# Each answer beside sqlite3 -json of the same rows, run right after it, in
# pairs; the medians of the pairs, and what a megabyte of answer costs each
# at 24 h and at 168 h (the same cost at both is the goal).
pairs="${BENCH_PAIRS:-7}"
declare -A per_mb=()
echo
echo "== 1. GET /api/usage/history, 120,960 readings, vs sqlite3 -json of the same rows (${pairs} pairs each)"
load
start_daemon history "$history"
p=${ports[history]}
db="$history/quorlane.db"
raw=$(sqlite3 "$db" 'SELECT avg(length(raw_json)) FROM usage_snapshots')
printf '   %-36s %.0f bytes\n' "raw_json, mean" "$raw"
for hours in 24 168; do
  ttfb=() whole=() ref=() each=()
  for _ in $(seq "$pairs"); do
    since=$(stamp $(($(date +%s) - hours * 3600)))
    read -r f w size code < <(curl -s --noproxy '*' -o /dev/null \
      -w '%{time_starttransfer} %{time_total} %{size_download} %{http_code}\n' \
      "http://127.0.0.1:$p/api/usage/history?hours=$hours")
    ttfb+=("$(calc "$f * 1000")")
    whole+=("$(calc "$w * 1000")")
    query="SELECT captured_at, five_hour_util, five_hour_resets_at, seven_day_util, seven_day_resets_at, seven_day_opus_util, raw_json FROM usage_snapshots WHERE captured_at >= '$since' ORDER BY captured_at ASC"
    t0=$(date +%s%N)
    sqlite3 -json "$db" "$query" >/dev/null
    t1=$(date +%s%N)
    ref+=("$(calc "($t1 - $t0) / 1000000")")
    each+=("$(calc "$w * 1000000000 / ($t1 - $t0)")")
  done
  refsize=$(sqlite3 -json "$db" "$query" | wc -c)
  rows=$(sqlite3 "$db" "SELECT count(*) FROM usage_snapshots WHERE captured_at >= '$since'")
  f50=$(median "${ttfb[@]}")
  w50=$(median "${whole[@]}")
  r50=$(median "${ref[@]}")
  echo "   -- hours=$hours"
  printf '   %-36s first byte %9.1f ms  whole %9.1f ms  %6.2f ms/MB  (HTTP %s, %s bytes)\n' \
    "daemon (median)" "$f50" "$w50" "$(calc "$w50 * 1000000 / $size")" "$code" "$size"
  printf '   %-36s whole %9.1f ms  %6.2f ms/MB  (%s rows, %s bytes)\n' "sqlite3 -json (reference)" \
    "$r50" "$(calc "$r50 * 1000000 / $refsize")" "$rows" "$refsize"
  printf '   %-36s first byte %sx  whole %sx  (median of the pairs %sx)\n' "ratio" \
    "$(ratio "$f50 / $r50")" "$(ratio "$w50 / $r50")" "$(ratio "$(median "${each[@]}")")"
  per_mb[$hours]=$(calc "$w50 * 1000000 / $size")
done
printf '   %-36s %sx  (24 h: %s ms/MB, the reference)\n' "ms/MB at 168 h over 24 h" \
  "$(ratio "${per_mb[168]} / ${per_mb[24]}")" "${per_mb[24]}"
stop_daemon history

# ---------------------------------------------------------------- 7. leaderboard
echo
echo "== 7. GET /api/usage/leaderboard, 10,000 runs and 241,920 readings, 1 conn (${secs} s)"
load
start_daemon analytics "$analytics"
board=$(wrk_run "${ports[analytics]}" /api/usage/leaderboard 1 1)
wrk_line "/api/usage/leaderboard" "$board"
read -r b50 b99 _ <<<"$board"
printf '   %-36s p99/p50 %sx\n' "ratio to its own p50" "$(ratio "$b99 / $b50")"
stop_daemon analytics
# The first read after a new reading (stored and trimmed as the scheduler
# does) beside a warm read, in the store of the same planted data.
read -r warm first < <((cd "$work" && env -i "${daemon_env[@]}" "$benchbin" \
  --benchmark_filter='^BM_Leaderboard(AfterReading)?(/|$)' --benchmark_format=csv 2>/dev/null) |
  awk -F, '$1 == "\"BM_Leaderboard\"" { w = $3 } $1 ~ /^"BM_LeaderboardAfterReading/ { f = $3 }
    END { print w, f }')
printf '   %-36s %9.4f ms\n' "store: first read after a new reading" "$first"
printf '   %-36s %9.4f ms\n' "store: warm read (reference)" "$warm"
printf '   %-36s %sx\n' "ratio" "$(ratio "$first / $warm")"

# ---------------------------------------------------------------- 11. /api/tasks during a prober sweep
echo
echo "== 11. GET /api/tasks during a pull-request prober sweep of 1,000 open PRs with a failing gh, vs without the sweep (${secs} s each)"
load
# 1,000 tasks, none queued (no run starts), each with an open pull request
# never probed; a gh that fails after 200 ms, first on the daemon's PATH, so
# the sweep outlasts the first run (it took under 5 s with 20 ms).
sweep=$(new_data sweep)
cp "$used/quorlane.db" "$sweep/quorlane.db"
# The daemons before probed the same file: none of its pull requests counts
# as probed here.
sqlite3 "$sweep/quorlane.db" "UPDATE tasks SET status = 'done' WHERE status = 'queued';
  UPDATE task_prs SET pr_checked_at = '', pr_probe_failures = 0"
mkdir -p "$work/failing-gh"
printf '#!/bin/sh\n/bin/sleep 0.2\necho "HTTP 502: Bad Gateway" >&2\nexit 1\n' >"$work/failing-gh/gh"
chmod +x "$work/failing-gh/gh"
saved_env=("${daemon_env[@]}")
daemon_env+=(PATH="$work/failing-gh:/usr/bin:/bin")
start_daemon sweep "$sweep"
swept_from=$SECONDS
daemon_env=("${saved_env[@]}")
probed() { sqlite3 "$sweep/quorlane.db" 'SELECT count(*) FROM task_prs WHERE pr_probe_failures > 0'; }
during=$(wrk_run "${ports[sweep]}" /api/tasks 1 1)
probes=$(probed)
deadline=$((SECONDS + 300))
until [ "$(probed)" -ge 1000 ] || [ $SECONDS -ge $deadline ]; do sleep 0.5; done
swept=$((SECONDS - swept_from))
after=$(wrk_run "${ports[sweep]}" /api/tasks 1 1)
wrk_line "during the sweep" "$during"
wrk_line "after it (reference)" "$after"
wrk_ratio "ratio" "$during" "$after"
printf '   %-36s %s of 1000 when the first run ended, %s in all, in about %s s\n' "probes" \
  "$probes" "$(probed)" "$swept"
stop_daemon sweep

# ---------------------------------------------------------------- 13. USAGE tab, 7D
# In headless Chromium against this build's daemon, in the benchmark's own
# world (web/bench/harness.mjs): a week of readings, the "7D" click to the
# week redrawn, beside its goal.
echo
echo "== 13. USAGE tab: \"7D\" click to the week redrawn, 120,960 readings (npm run bench:usage)"
load
if [ -d "$src/web/node_modules/playwright-core" ] && [ -x /usr/bin/chromium ]; then
  usage_out=$(cd "$src/web" && QUORLANE_BINARY="$bin" node bench/usage-bench.mjs 2>&1) || true
  usage_ms=$(awk '/^\(b\)/ { for (i = 1; i <= NF; i++) if ($(i + 1) == "ms") { print $i; exit } }' <<<"$usage_out")
  if [ -n "$usage_ms" ]; then
    printf '   %-36s median %8.1f ms\n' '"7D" click to the week redrawn' "$usage_ms"
    printf '   %-36s        %8.1f ms\n' "goal (reference)" 1500
    printf '   %-36s %sx\n' "ratio" "$(ratio "$usage_ms / 1500")"
  else
    echo "   the benchmark gave no figure; its output:"
    sed 's/^/   /' <<<"$usage_out"
  fi
else
  echo "   skipped: web/node_modules or /usr/bin/chromium is missing"
fi
# ---------------------------------------------------------------- 9. writes under fan-out
# bench_json FILTER OUT: runs the benchmarks matching FILTER, their JSON to OUT.
bench_json() {
  (cd "$work" && env -i "${daemon_env[@]}" "$benchbin" --benchmark_filter="$1" \
    --benchmark_format=json --benchmark_out="$2" >/dev/null 2>"$2.err") ||
    { cat "$2.err" >&2; exit 1; }
}
# bench_field OUT NAME COUNTER: one counter of one benchmark in OUT.
bench_field() {
  "$py" -c 'import json, sys
for b in json.load(open(sys.argv[1]))["benchmarks"]:
    if b["name"] == sys.argv[2]:
        print(b.get(sys.argv[3], b.get("label", "")))' "$1" "$2" "$3"
}
echo
echo "== 9. PUT /api/tasks/1 ten times a second for a minute, 10,000 tasks: 20 event clients vs none"
load
out="$work/fanout.json"
bench_json 'BM_WritesUnderFanout' "$out"
for c in 20 0; do
  name="BM_WritesUnderFanout/clients:$c/iterations:1/real_time"
  label="$c event clients"
  [ "$c" = 0 ] && label="no event client (reference)"
  printf '   %-36s PUT p50 %8.2f ms  p99 %8.2f ms  done %.0f of %.0f  peak VmHWM %7.1f MB\n' "$label" \
    "$(bench_field "$out" "$name" put_p50_ms)" "$(bench_field "$out" "$name" put_p99_ms)" \
    "$(bench_field "$out" "$name" writes_done)" "$(bench_field "$out" "$name" writes_due)" \
    "$(bench_field "$out" "$name" peak_rss_mb)"
done
with="BM_WritesUnderFanout/clients:20/iterations:1/real_time"
without="BM_WritesUnderFanout/clients:0/iterations:1/real_time"
printf '   %-36s %sx (goal: within 3x); "task" event %.1f MB; %.0f of 20 clients got the last list\n' \
  "ratio of the PUT medians" \
  "$(ratio "$(bench_field "$out" "$with" put_p50_ms) / $(bench_field "$out" "$without" put_p50_ms)")" \
  "$(bench_field "$out" "$with" event_mb)" "$(bench_field "$out" "$with" clients_with_last)"
printf '   %-36s %s\n' "bench" "$(bench_field "$out" "$with" label)"

# ---------------------------------------------------------------- 10. a client that falls behind
echo
echo "== 10. last \"task\" and \"status\" a lagging client gets, 300 writes of each, 1,000 tasks"
load
out="$work/laggard.json"
bench_json 'BM_LastStateReachesLaggard' "$out"
for mode in 0 1; do
  name="BM_LastStateReachesLaggard/slow_reader:$mode/iterations:1/real_time"
  label="stalled through the burst"
  [ "$mode" = 1 ] && label="one event per 20 ms"
  yes_no() { [ "$(printf '%.0f' "$1")" = 1 ] && echo yes || echo NO; }
  printf '   %-36s task events %4.0f  status events %4.0f  last task %s  last status %s\n' "$label" \
    "$(bench_field "$out" "$name" laggard_task_events)" \
    "$(bench_field "$out" "$name" laggard_status_events)" \
    "$(yes_no "$(bench_field "$out" "$name" last_task_arrived)")" \
    "$(yes_no "$(bench_field "$out" "$name" last_status_arrived)")"
  printf '   %-36s task events %4.0f  status events %4.0f\n' "  the client keeping up (reference)" \
    "$(bench_field "$out" "$name" keeper_task_events)" \
    "$(bench_field "$out" "$name" keeper_status_events)"
done
# ---------------------------------------------------------------- 8. reads after one write
# Each round reads twice in a row (the second is the warm read), writes one
# title, then reads once more; medians of the rounds.
rounds8="${BENCH_ROUNDS:-9}"
get_ms() {
  curl -s --noproxy '*' -o /dev/null -w '%{time_total}\n' "http://127.0.0.1:$1$2" |
    awk '{ printf "%.2f", $1 * 1000 }'
}
after_write() {
  local name=$1 port=$2 path=$3 first=$4 count=$5 k task a w size
  local -a warm=() after=()
  for k in $(seq 0 $((rounds8 - 1))); do
    get_ms "$port" "$path" >/dev/null
    warm+=("$(get_ms "$port" "$path")")
    task=$((first + (k * 7919) % count))
    curl -s --noproxy '*' -o /dev/null -X PUT -H 'Content-Type: application/json' \
      --data "{\"title\":\"Task number $task, edited $k\",\"prompt\":\"p\"}" \
      "http://127.0.0.1:$port/api/tasks/$task"
    after+=("$(get_ms "$port" "$path")")
  done
  size=$(curl -s --noproxy '*' -o /dev/null -w '%{size_download}' "http://127.0.0.1:$port$path")
  a=$(median "${after[@]}")
  w=$(median "${warm[@]}")
  printf '   %-36s %9.2f ms  (%s bytes)\n' "$name, after one PUT" "$a" "$size"
  printf '   %-36s %9.2f ms\n' "$name, warm (reference)" "$w"
  printf '   %-36s %sx\n' "ratio" "$(ratio "$a / $w")"
}
echo
echo "== 8. reads right after one PUT of one title vs the warm read (median of $rounds8)"
load
for n in 10000 50000; do
  d=$(new_data "used$n")
  seed_used "$d/quorlane.db" "$n"
  start_daemon "used$n" "$d"
  after_write "GET /api/tasks, $n tasks" "${ports[used$n]}" /api/tasks 1 "$n"
  stop_daemon "used$n"
done
start_daemon queued8 "$queued"
after_write "GET /api/status, 10000 queued" "${ports[queued8]}" /api/status 1 10000
stop_daemon queued8

# ---------------------------------------------------------------- 12. memory after a load
echo
echo "== 12. RSS after a load (200 requests a second for ${loadsecs} s, 20 event streams, 40 waits, 1,000 tasks) and 60 s after, vs idle RSS"
load
loaded=$(new_data loaded)
seed_used "$loaded/quorlane.db" 1000
# Longer than the load, so no wait ends during it.
sqlite3 "$loaded/quorlane.db" \
  "INSERT OR REPLACE INTO settings (key, value) VALUES ('human_request_wait_sec', '3600')"
start_daemon loaded "$loaded"
sleep 10
idle_rss=$(rss_kb "${pids[loaded]}" VmRSS)
printf '   %-36s VmRSS %7s MB  (RssAnon %s MB)\n' "idle, 10 s after start (reference)" \
  "$(mb "$idle_rss")" "$(mb "$(rss_kb "${pids[loaded]}" RssAnon)")"
read -r sent failed took < <("$py" "$work/load.py" "${ports[loaded]}" "$loadsecs" 200 20 40)
printf '   %-36s %s requests in %s s (%s failed)\n' "the load" "$sent" "$took" "$failed"
rss_line() {
  printf '   %-36s VmRSS %7s MB  (RssAnon %s MB, %s threads)  %sx idle\n' "$1" \
    "$(mb "$(rss_kb "${pids[loaded]}" VmRSS)")" "$(mb "$(rss_kb "${pids[loaded]}" RssAnon)")" \
    "$(ls "/proc/${pids[loaded]}/task" | wc -l)" "$(ratio "$(rss_kb "${pids[loaded]}" VmRSS) / $idle_rss")"
}
rss_line "right after the load"
sleep 10
rss_line "10 s after"
sleep 50
rss_line "60 s after (goal: at most 2x idle)"
stop_daemon loaded

echo
echo "== 12, one large answer: RssAnon around one GET /api/usage/history?hours=168 (120,960 readings)"
load
start_daemon history "$history"
sleep 5
printf '   %-36s RssAnon %7s MB\n' "before" "$(mb "$(rss_kb "${pids[history]}" RssAnon)")"
curl -s --noproxy '*' -o /dev/null "http://127.0.0.1:${ports[history]}/api/usage/history?hours=168"
printf '   %-36s RssAnon %7s MB\n' "right after" "$(mb "$(rss_kb "${pids[history]}" RssAnon)")"
sleep 6
printf '   %-36s RssAnon %7s MB\n' "6 s after" "$(mb "$(rss_kb "${pids[history]}" RssAnon)")"
stop_daemon history

# ---------------------------------------------------------------- decision pass
echo
echo "== decision pass: quorlane_bench --benchmark_filter=BM_SchedulerPlan"
load
(cd "$work" && env -i "${daemon_env[@]}" "$benchbin" --benchmark_filter=BM_SchedulerPlan 2>&1) |
  grep -E '^(BM_|Benchmark|-+$)' | sed 's/^/   /'

for s in 14 15 16 17; do "section_$s"; done

echo
echo "load after: $(uptime)"
