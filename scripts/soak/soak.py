"""A compressed day of real use against the built daemon, with faults, ending
in an account of every piece of work.

One seeded run, all on loopback: a world of repositories with bare origins
and different user settings, the stand-in agent (agent.py) and gh (gh.py),
a usage endpoint whose reading follows the launches, a client that uses the
API as people do, and chaos (stops, kill -9, SIGSTOP, recover, outages, a
full disk). SOAK_SEED decides every choice (what each launch does, what the
client does, when the chaos comes); timings are the machine's own. The
account's invariants do not depend on timing: a token is found or not, a
launch before a reset the daemon knew of is early on any machine.
"""

import argparse
import collections
import errno
import http.client
import http.server
import json
import os
import random
import re
import shutil
import signal
import socket
import sqlite3
import subprocess
import sys
import threading
import time
from datetime import datetime, timedelta, timezone

HERE = os.path.dirname(os.path.abspath(__file__))
TOKEN_RE = re.compile(rb"SOAKTOK-[A-Za-z0-9]+-[0-9]+-[0-9]+-[0-9]+")
LOG_RE = re.compile(r"^(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d) \[(\w+)\] (.*)$")
SANITIZER_REPORTS = ("ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "runtime error:",
                     "WARNING: ThreadSanitizer")
# Lines that tell the user where work was kept.
KEEP_RE = re.compile(r"keep|kept|left|could not push|only|stash|saved", re.I)
UTIL_THRESHOLD = 90.0
WORKERS = 4
MAX_ATTEMPTS = 3


def say(*a):
    print(f"[soak {time.strftime('%H:%M:%S')}]", *a, flush=True)


def stamp(t):
    return datetime.fromtimestamp(t, timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ")


def parse_stamp(s):
    try:
        return datetime.strptime(s, "%Y-%m-%dT%H:%M:%SZ").replace(tzinfo=timezone.utc).timestamp()
    except (TypeError, ValueError):
        return None


def log_time(s):
    return datetime.strptime(s, "%Y-%m-%d %H:%M:%S").replace(tzinfo=timezone.utc).timestamp()


def run(cmd, cwd=None, env=None, check=True, timeout=300):
    r = subprocess.run(cmd, cwd=cwd, env=env, capture_output=True, text=True, timeout=timeout)
    if check and r.returncode != 0:
        raise RuntimeError(f"{' '.join(cmd)}: {r.stderr.strip()}")
    return r


# --- the world -----------------------------------------------------------------

class World:
    """Folders, repositories and the stand-ins, under one root."""

    def __init__(self, root, seed, binary):
        self.root = root
        self.seed = seed
        self.binary = binary
        self.tag = f"s{seed}x{os.getpid()}"
        self.home = os.path.join(root, "home")
        self.tmp = os.path.join(root, "tmp")
        self.data = os.path.join(root, "data")
        self.logs = os.path.join(root, "logs")
        self.bin = os.path.join(root, "bin")
        self.out = os.path.join(root, "out")
        self.agent_state = os.path.join(root, "agent-state")
        self.ledger = os.path.join(root, "ledger.jsonl")
        self.repos = []
        self.mounted = False
        self.mount_note = ""
        self.short = False
        for d in (self.home, self.tmp, self.data, self.logs, self.bin, self.out,
                  self.agent_state, os.path.join(root, "git")):
            os.makedirs(d, exist_ok=True)

    def git_env(self):
        env = {k: v for k, v in os.environ.items() if not k.startswith("GIT_")}
        env.update({"HOME": self.home, "TMPDIR": self.tmp, "GIT_CONFIG_NOSYSTEM": "1"})
        return env

    def git(self, *args, cwd=None):
        return run(["git", *args], cwd=cwd, env=self.git_env()).stdout.strip()

    def mount_data(self, size_mb):
        """A file system of its own for the data folder, so the chaos can fill it."""
        if os.geteuid() != 0:
            self.mount_note = "not root: no file system of its own to fill"
            return
        r = subprocess.run(["mount", "-t", "tmpfs", "-o", f"size={size_mb}m,mode=0755",
                            "tmpfs", self.data], capture_output=True, text=True)
        if r.returncode != 0:
            self.mount_note = f"mount refused: {r.stderr.strip()}"
            return
        self.mounted = True
        # The log lives beside it: a line the daemon could not write while the
        # disk was full would read as work nobody was told of.
        os.symlink(self.logs, os.path.join(self.data, "logs"))

    def unmount(self):
        """Unmounts the data folder and puts what it held back in its place, so
        the paths the log names stay good for a look afterwards."""
        if not self.mounted:
            return
        held = os.path.join(self.root, "data-held")
        subprocess.run(["cp", "-a", self.data + "/.", held], capture_output=True)
        subprocess.run(["umount", "-l", self.data], capture_output=True)
        self.mounted = False
        subprocess.run(["cp", "-a", held + "/.", self.data], capture_output=True)
        shutil.rmtree(held, ignore_errors=True)

    def build(self):
        with open(os.path.join(self.home, ".gitconfig"), "w") as f:
            f.write("[user]\n\tname = Soak Developer\n\temail = soak@example.invalid\n"
                    "[init]\n\tdefaultBranch = main\n[advice]\n\tdetachedHead = false\n")
        specs = [
            # name, default branch, user setting
            ("plain", "main", "plain"),
            ("quiet", "main", "untracked-hidden"),
            ("hooked", "main", "pre-commit-hook"),
            ("trunked", "trunk", "trunk-and-release"),
        ]
        g = os.path.join(self.root, "git")
        for name, default, setting in specs:
            origin = os.path.join(g, f"{name}.git")
            clone = os.path.join(g, "clones", name)
            self.git("init", "-q", "--bare", "-b", default, origin)
            seed_dir = os.path.join(g, f"seed-{name}")
            self.git("clone", "-q", origin, seed_dir)
            self.git("checkout", "-q", "-b", default, cwd=seed_dir)
            os.makedirs(os.path.join(seed_dir, "pkg"))
            for rel in ("README.md", "pkg/README.md"):
                with open(os.path.join(seed_dir, rel), "w") as f:
                    f.write(f"# {name}\n")
            self.git("add", "-A", cwd=seed_dir)
            self.git("commit", "-q", "-m", "first", cwd=seed_dir)
            self.git("push", "-q", "origin", default, cwd=seed_dir)
            if setting == "trunk-and-release":
                self.git("push", "-q", "origin", f"{default}:release", cwd=seed_dir)
            shutil.rmtree(seed_dir)
            self.git("clone", "-q", origin, clone)
            if setting == "untracked-hidden":
                self.git("config", "status.showUntrackedFiles", "no", cwd=clone)
                self.git("checkout", "-q", "-b", "dev", cwd=clone)
            elif setting == "pre-commit-hook":
                hook = os.path.join(clone, ".git", "hooks", "pre-commit")
                with open(hook, "w") as f:
                    f.write("#!/bin/sh\n# Files named blocked-* never go in.\n"
                            "if git diff --cached --name-only | grep -q '^blocked-'; then\n"
                            "  echo 'pre-commit: blocked file' >&2; exit 1\nfi\nexit 0\n")
                os.chmod(hook, 0o755)
                self.git("checkout", "-q", "-b", "dev", cwd=clone)
            elif setting == "trunk-and-release":
                self.git("checkout", "-q", "release", cwd=clone)
            self.repos.append({"name": name, "origin": origin, "clone": clone,
                               "default": default, "setting": setting})
        world = {"seed": self.seed, "tag": self.tag, "ledger": self.ledger,
                 "agent_state": self.agent_state, "repos": self.repos,
                 "agentwork": os.path.join(self.data, "agentwork"),
                 "default_model": "claude-sonnet-4-5", "short": self.short}
        world_file = os.path.join(self.root, "world.json")
        with open(world_file, "w") as f:
            json.dump(world, f, indent=1)
        py = sys.executable
        for name, script, arg in (("claude", "agent.py", world_file),
                                  ("gh", "gh.py", os.path.join(self.root, "gh-state.json"))):
            path = os.path.join(self.bin, name)
            with open(path, "w") as f:
                f.write(f"#!/bin/sh\nexec '{py}' '{os.path.join(HERE, script)}' '{arg}' \"$@\"\n")
            os.chmod(path, 0o755)


# --- ports ---------------------------------------------------------------------

def claim_port():
    """A loopback port below the ephemeral range, claimed the way the C++
    tests claim theirs, so a parallel test never takes it."""
    claims = os.path.join(os.environ.get("TMPDIR") or "/tmp", "quorlane-test-ports")
    os.makedirs(claims, exist_ok=True)
    rng = random.Random()
    for _ in range(1000):
        port = rng.randint(20000, 32767)
        path = os.path.join(claims, str(port))
        try:
            fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
        except FileExistsError:
            try:
                holder = int(open(path).read().strip() or "0")
                if holder > 0:
                    os.kill(holder, 0)
                    continue
            except ProcessLookupError:
                os.unlink(path)
            except (OSError, ValueError):
                pass
            continue
        os.write(fd, str(os.getpid()).encode())
        os.close(fd)
        s = socket.socket()
        try:
            s.bind(("127.0.0.1", port))
            return port, path
        except OSError:
            os.unlink(path)
        finally:
            s.close()
    raise RuntimeError("no free loopback port")


# --- the ledger ----------------------------------------------------------------

class Ledger:
    """What the stand-in wrote, read as it grows."""

    def __init__(self, path):
        self.path = path
        self.offset = 0
        self.records = []
        self.lock = threading.Lock()

    def refresh(self):
        with self.lock:
            try:
                with open(self.path, "rb") as f:
                    f.seek(self.offset)
                    data = f.read()
            except FileNotFoundError:
                return self.records
            end = data.rfind(b"\n") + 1
            for line in data[:end].splitlines():
                try:
                    self.records.append(json.loads(line))
                except ValueError:
                    pass
            self.offset += end
            return self.records

    def starts_since(self, t):
        return sum(1 for r in self.refresh() if r["ev"] == "start" and r["t"] >= t)


# --- the usage endpoint ----------------------------------------------------------

class Usage:
    """The subscription's reading: it rises with recent launches and falls back;
    the chaos adds outages (503, a stall, 429) and readings at and around the
    threshold."""

    def __init__(self, ledger, rng):
        self.ledger = ledger
        self.rng = rng
        self.mode = "normal"
        self.mode_until = 0
        self.hover_flip = False
        self.requests = 0
        self.lock = threading.Lock()
        self.session_reset = time.time() + 3 * 3600
        self.t0 = time.time()
        usage = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def log_message(self, *a):
                pass

            def do_GET(self):
                usage.answer(self)

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    @property
    def url(self):
        return f"http://127.0.0.1:{self.server.server_address[1]}/api/oauth/usage"

    def set_mode(self, mode, seconds):
        with self.lock:
            self.mode = mode
            self.mode_until = time.time() + seconds

    def current(self):
        with self.lock:
            if self.mode != "normal" and time.time() >= self.mode_until:
                self.mode = "normal"
            return self.mode

    def util(self, mode):
        if mode == "spike":
            return UTIL_THRESHOLD + 4
        if mode == "hover":
            with self.lock:
                self.hover_flip = not self.hover_flip
                return UTIL_THRESHOLD + (0.4 if self.hover_flip else -0.4)
        # A slow swell between 15 and 45, and 4 points a launch of the last two minutes.
        base = 30 + 15 * __import__("math").sin((time.time() - self.t0) / 300)
        return min(UTIL_THRESHOLD - 5, base + 4 * self.ledger.starts_since(time.time() - 120))

    def answer(self, h):
        with self.lock:
            self.requests += 1
        if not h.path.startswith("/api/oauth/usage"):
            h.send_error(404)
            return
        mode = self.current()
        if mode == "outage":
            h.send_response(503)
            h.send_header("Content-Length", "0")
            h.end_headers()
            return
        if mode == "stall":
            time.sleep(35)  # past the client's time-out
            try:
                h.send_response(503)
                h.send_header("Content-Length", "0")
                h.end_headers()
            except OSError:
                pass
            return
        if mode == "r429":
            body = b'{"error":{"type":"rate_limit_error","message":"slow down"}}'
            h.send_response(429)
            h.send_header("Retry-After", "10")
            h.send_header("Content-Type", "application/json")
            h.send_header("Content-Length", str(len(body)))
            h.end_headers()
            h.wfile.write(body)
            return
        u = self.util(mode)
        body = json.dumps({
            "five_hour": {"utilization": round(u, 1), "resets_at": stamp(self.session_reset)},
            "seven_day": {"utilization": 20.0, "resets_at": stamp(time.time() + 72 * 3600)},
        }).encode()
        h.send_response(200)
        h.send_header("Content-Type", "application/json")
        h.send_header("Content-Length", str(len(body)))
        h.end_headers()
        h.wfile.write(body)

    def close(self):
        self.server.shutdown()


# --- the daemon ------------------------------------------------------------------

class Daemon:
    def __init__(self, world, port, usage_url, sample_every):
        self.world = world
        self.port = port
        self.usage_url = usage_url
        self.proc = None
        self.starts = []        # start times
        self.samples = collections.defaultdict(list)  # pid -> [(t, rss_kb, threads)]
        self.integrity = []     # (when, result)
        self.unclean_stops = []  # what went wrong at a stop
        self.stderr_files = []
        self.n = 0
        self.lock = threading.RLock()
        self.sample_every = sample_every
        self.log_path = os.path.join(world.logs, "quorlane.log")

    def env(self):
        dropped = ("QUORLANE_", "HOME=", "TMPDIR=", "DBUS_SESSION_BUS_ADDRESS=",
                   "DBUS_SYSTEM_BUS_ADDRESS=", "CLAUDE_CODE_OAUTH_TOKEN=", "CLAUDE_CONFIG_DIR=",
                   "XDG_", "http_proxy=", "https_proxy=", "HTTP_PROXY=", "HTTPS_PROXY=",
                   "ALL_PROXY=", "all_proxy=", "GIT_", "PATH=", "TZ=")
        env = {k: v for k, v in os.environ.items()
               if not any(f"{k}={v}".startswith(p) for p in dropped)}
        dead = "http://127.0.0.1:1"
        bus = "unix:path=" + os.path.join(self.world.root, "no-bus")
        env.update({
            "HOME": self.world.home, "TMPDIR": self.world.tmp, "TZ": "UTC",
            "DBUS_SESSION_BUS_ADDRESS": bus, "DBUS_SYSTEM_BUS_ADDRESS": bus,
            "QUORLANE_PORT": str(self.port), "QUORLANE_DATA_DIR": self.world.data,
            "QUORLANE_USAGE_URL": self.usage_url,
            "QUORLANE_OAUTH_TOKEN_URL": dead + "/v1/oauth/token",
            "QUORLANE_LOCATION_URL": dead + "/json",
            "CLAUDE_CODE_OAUTH_TOKEN": "soak-token",
            "QUORLANE_POLL_INTERVAL_SEC": "2",
            "QUORLANE_PARALLEL_N": str(WORKERS),
            "QUORLANE_MAX_ATTEMPTS": str(MAX_ATTEMPTS),
            "QUORLANE_UTIL_THRESHOLD": str(int(UTIL_THRESHOLD)),
            "QUORLANE_MODEL": "claude-sonnet-4-5",
            "PATH": f"{self.world.bin}:/usr/local/bin:/usr/bin:/bin",
        })
        # ASan's quarantine would read as the daemon's own growth.
        asan = env.get("ASAN_OPTIONS", "")
        env["ASAN_OPTIONS"] = (asan + ":" if asan else "") + "quarantine_size_mb=16"
        return env

    def log_text(self):
        try:
            with open(self.log_path, errors="replace") as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def running(self):
        return self.proc is not None and self.proc.poll() is None

    def start(self):
        with self.lock:
            self.check_integrity("before start")
            self.n += 1
            err = os.path.join(self.world.out, f"stderr.{self.n}")
            self.stderr_files.append(err)
            offset = len(self.log_text())
            self.proc = subprocess.Popen(
                [self.world.binary, "serve"], env=self.env(), cwd=self.world.out,
                stdin=subprocess.DEVNULL, stdout=open(os.path.join(self.world.out,
                                                                   f"stdout.{self.n}"), "w"),
                stderr=open(err, "w"), start_new_session=True)
            self.starts.append(time.time())
            deadline = time.time() + 180
            while time.time() < deadline:
                if self.proc.poll() is not None:
                    raise RuntimeError(f"the daemon ended at start with {self.proc.returncode}: "
                                       + open(err).read()[-2000:])
                if "quorlane serving on" in self.log_text()[offset:]:
                    return
                time.sleep(0.2)
            raise RuntimeError("the daemon did not serve within 3 minutes")

    def wait_end(self, seconds):
        try:
            return self.proc.wait(timeout=seconds)
        except subprocess.TimeoutExpired:
            return None

    def stop(self, why):
        """SIGTERM and the daemon's own shutdown; a stop that hangs is noted."""
        with self.lock:
            if not self.running():
                return
            self.proc.send_signal(signal.SIGTERM)
            code = self.wait_end(180)
            if code is None:
                self.unclean_stops.append(f"{why}: no exit 3 minutes after SIGTERM")
                self.proc.kill()
                self.proc.wait()
            elif code != 0:
                self.unclean_stops.append(f"{why}: exit status {code}")
            self.check_integrity(f"after {why}")

    def kill9(self):
        with self.lock:
            if self.running():
                self.proc.kill()
                self.proc.wait()
            self.check_integrity("after kill -9")

    def freeze(self, seconds, stop_event):
        with self.lock:
            if not self.running():
                return
            pid = self.proc.pid
            os.kill(pid, signal.SIGSTOP)
            try:
                stop_event.wait(seconds)
            finally:
                os.kill(pid, signal.SIGCONT)

    def recover(self):
        r = subprocess.run([self.world.binary, "recover"], env=self.env(), cwd=self.world.out,
                           capture_output=True, text=True, timeout=600)
        path = os.path.join(self.world.out, f"recover.{time.time():.0f}")
        with open(path, "w") as f:
            f.write(r.stdout + r.stderr)
        self.stderr_files.append(path)
        return r.returncode

    def check_integrity(self, when):
        db = os.path.join(self.world.data, "quorlane.db")
        if not os.path.exists(db):
            return
        try:
            con = sqlite3.connect(db, timeout=30)
            try:
                res = con.execute("PRAGMA integrity_check").fetchone()[0]
            finally:
                con.close()
        except sqlite3.Error as e:
            res = f"error: {e}"
        self.integrity.append((when, res))

    def sample(self):
        with self.lock:
            if not self.running():
                return
            pid = self.proc.pid
        try:
            rss = threads = None
            for line in open(f"/proc/{pid}/status"):
                if line.startswith("VmRSS:"):
                    rss = int(line.split()[1])
                elif line.startswith("Threads:"):
                    threads = int(line.split()[1])
            if rss is not None and threads is not None:
                self.samples[pid].append((time.time(), rss, threads, agents_running(self.world)))
        except OSError:
            pass


# --- the API client ----------------------------------------------------------------

class Client:
    """Uses the API as a person does: tasks in bursts and trickles, edits,
    reorders, comments, re-queues, deletions, and a few event streams."""

    def __init__(self, world, daemon, rng, minutes):
        self.world = world
        self.daemon = daemon
        self.rng = rng
        self.tasks = {}            # id -> {"model":, "repo":, "deleted": bool}
        self.actions = collections.defaultdict(list)  # task id -> action times
        self.errors5xx = []
        self.lock = threading.Lock()
        self.max_tasks = max(12, int(minutes * 5))
        self.created = 0
        self.streams_read = 0

    def call(self, method, path, body=None, timeout=60):
        """The answer (status, parsed body), or None when the daemon is away."""
        try:
            c = http.client.HTTPConnection("127.0.0.1", self.daemon.port, timeout=timeout)
            data = json.dumps(body).encode() if body is not None else None
            headers = {"Content-Type": "application/json"} if data is not None else {}
            c.request(method, path, body=data, headers=headers)
            r = c.getresponse()
            raw = r.read()
            c.close()
        except (OSError, http.client.HTTPException):
            return None
        if r.status >= 500:
            with self.lock:
                self.errors5xx.append(f"{method} {path}: {r.status} {raw[:200]!r}")
        try:
            return r.status, json.loads(raw) if raw else None
        except ValueError:
            return r.status, raw

    def note(self, task):
        with self.lock:
            self.actions[task].append(time.time())

    def create(self):
        if self.created >= self.max_tasks:
            return
        rng = self.rng
        self.created += 1
        agent_mode = rng.random() < 0.15
        repo = rng.choice(self.world.repos)
        path = "" if agent_mode else repo["clone"]
        if not agent_mode and repo["setting"] == "plain" and rng.random() < 0.3:
            path = os.path.join(repo["clone"], "pkg")  # a package inside the clone
        model = "claude-opus-4-6" if rng.random() < 0.25 else ""
        body = {"title": f"soak task {self.created}", "prompt": "Do the soak's work.",
                "repo_path": path, "model": model,
                "status": "backlog" if rng.random() < 0.05 else "queued"}
        r = self.call("POST", "/api/tasks", body)
        if r and r[0] == 201 and isinstance(r[1], dict):
            with self.lock:
                self.tasks[r[1]["id"]] = {"model": model, "repo": path, "deleted": False}
            self.note(r[1]["id"])
        else:
            self.created -= 1

    def live(self):
        with self.lock:
            return sorted(t for t, v in self.tasks.items() if not v["deleted"])

    def task_list(self):
        r = self.call("GET", "/api/tasks")
        if r and r[0] == 200 and isinstance(r[1], list):
            return {t["id"]: t for t in r[1]}
        return {}

    def act(self):
        rng = self.rng
        roll = rng.random()
        if roll < 0.30:
            burst = rng.choice([1, 1, 1, 2, 5])
            for _ in range(burst):
                self.create()
            return
        live = self.live()
        if not live:
            return
        pick = rng.choice(live)
        kind = rng.choice(["edit", "reorder", "comment", "requeue", "delete", "resume", "edit",
                           "comment", "requeue"])
        listing = self.task_list()
        t = listing.get(pick)
        if t is None:
            return
        status = t.get("status", "")
        finished = status in ("pr_created", "done", "failed", "dismissed")
        if kind == "edit":
            info = self.tasks[pick]
            r = self.call("PUT", f"/api/tasks/{pick}",
                          {"title": t.get("title", "") + "'", "prompt": t.get("prompt", ""),
                           "model": info["model"]})
            if r:
                self.note(pick)
        elif kind == "reorder":
            ids = [i for i, x in listing.items() if x.get("status") in ("queued", "resumable")]
            rng.shuffle(ids)
            if len(ids) >= 2:
                self.call("POST", "/api/tasks/reorder", {"ordered_ids": ids[:6]})
        elif kind == "comment" and finished:
            r = self.call("POST", f"/api/tasks/{pick}/comments", {"body": "One more thing."})
            if r:
                self.note(pick)
        elif kind == "requeue" and finished:
            r = self.call("POST", f"/api/tasks/{pick}/status", {"status": "queued"})
            if r:
                self.note(pick)
        elif kind == "delete" and finished and rng.random() < 0.5:
            r = self.call("DELETE", f"/api/tasks/{pick}")
            if r and r[0] == 200:
                with self.lock:
                    self.tasks[pick]["deleted"] = True
        elif kind == "resume" and status == "paused":
            r = self.call("POST", f"/api/tasks/{pick}/resume")
            if r:
                self.note(pick)

    def cancel_hangs(self, ledger):
        """A person cancels a run that has hung for a while, and resumes it later."""
        open_starts = {}
        for r in ledger.refresh():
            key = (r["task"], r["n"])
            if r["ev"] == "start":
                open_starts[key] = r
            elif r["ev"] == "end":
                open_starts.pop(key, None)
        for (task, _), r in open_starts.items():
            if r.get("behaviour") != "hang" or time.time() - r["t"] < 45:
                continue
            run_id = latest_running_run(self.world, task)
            if run_id:
                if self.call("POST", f"/api/runs/{run_id}/cancel"):
                    self.note(task)

    def stream(self, stop):
        """One event stream, held open, reopened after the daemon comes back."""
        while not stop.is_set():
            try:
                c = http.client.HTTPConnection("127.0.0.1", self.daemon.port, timeout=30)
                c.request("GET", "/api/events")
                r = c.getresponse()
                if r.status >= 500:
                    with self.lock:
                        self.errors5xx.append(f"GET /api/events: {r.status}")
                while not stop.is_set():
                    chunk = r.read1(65536) if hasattr(r, "read1") else r.read(4096)
                    if not chunk:
                        break
                    self.streams_read += len(chunk)
                c.close()
            except (OSError, http.client.HTTPException):
                pass
            stop.wait(1)


def latest_running_run(world, task):
    try:
        con = sqlite3.connect(f"file:{os.path.join(world.data, 'quorlane.db')}?mode=ro",
                              uri=True, timeout=10)
        try:
            row = con.execute("SELECT id FROM runs WHERE task_id = ? AND status = 'running' "
                              "ORDER BY id DESC LIMIT 1", (task,)).fetchone()
        finally:
            con.close()
        return row[0] if row else None
    except sqlite3.Error:
        return None


# --- chaos -------------------------------------------------------------------------

def schedule(rng, active, short, disk_ok):
    """The seeded chaos: one lane for the daemon, one for the usage endpoint.
    Every kind comes at least once; SOAK_SEED decides order and gaps."""
    daemon_kinds = ["term_restart", "kill9_restart", "sigstop", "recover_stopped",
                    "recover_running"] + (["disk_full"] if disk_ok else [])
    usage_kinds = ["outage", "stall", "r429", "spike", "hover"]
    if short:
        durations = {"sigstop": 15, "disk_full": 20, "outage": 10, "stall": 36, "r429": 10,
                     "spike": 12, "hover": 45}
    else:
        durations = {"sigstop": 60, "disk_full": 60, "outage": 60, "stall": 40, "r429": 40,
                     "spike": 40, "hover": 120}
    events = []
    for lane, kinds in (("daemon", daemon_kinds), ("usage", usage_kinds)):
        # The first wave of launches runs whole before the chaos starts.
        t = rng.uniform(25, 35) if short else rng.uniform(60, 120)
        bag = []
        while t < active:
            if not bag:
                bag = list(kinds)
                rng.shuffle(bag)
            kind = bag.pop()
            dur = min(durations.get(kind, 0), max(0, active - t))
            events.append((t, lane, kind, dur))
            t += dur + (rng.uniform(5, 12) if short else rng.uniform(90, 240))
    return sorted(events)


def fill_disk(world, seconds, stop):
    filler = os.path.join(world.data, "filler")
    try:
        with open(filler, "wb") as f:
            chunk = b"\0" * (1 << 20)
            while True:
                try:
                    f.write(chunk)
                    f.flush()
                except OSError as e:
                    if e.errno == errno.ENOSPC:
                        break
                    raise
    except OSError:
        pass
    stop.wait(seconds)
    try:
        os.unlink(filler)
    except OSError:
        pass


# --- the account -------------------------------------------------------------------

def tokens_in_tree(world, repo_dir, refs):
    found = set()
    for i in range(0, len(refs), 50):
        r = subprocess.run(["git", "grep", "-h", "-o", "-a", "-E", TOKEN_RE.pattern.decode(),
                            *refs[i:i + 50], "--"], cwd=repo_dir, env=world.git_env(),
                           capture_output=True)
        for line in r.stdout.splitlines():
            found.update(TOKEN_RE.findall(line))
    return found


def tokens_in_folder(folder):
    found = set()
    for dirpath, dirnames, filenames in os.walk(folder):
        dirnames[:] = [d for d in dirnames if d != ".git"]
        for name in filenames:
            try:
                with open(os.path.join(dirpath, name), "rb") as f:
                    found.update(TOKEN_RE.findall(f.read(1 << 20)))
            except OSError:
                pass
    return found


def named(name, lines):
    pat = re.compile(r"(?<![\w/.-])" + re.escape(name) + r"(?![\w/-])")
    return any(pat.search(l) for l in lines)


def find_tokens(world, log_lines):
    """Every token that is on origin under a branch of ours, or in a local
    branch, a stash or a folder that a log line names as keeping work."""
    keep_lines = [l for l in log_lines if KEEP_RE.search(l)]
    found = set()
    for repo in world.repos:
        ours = world.git("for-each-ref", "--format=%(refname)", "refs/heads/quorlane/",
                         cwd=repo["origin"]).split()
        found |= tokens_in_tree(world, repo["origin"], ours)
        local = world.git("for-each-ref", "--format=%(refname:short)", "refs/heads/",
                          cwd=repo["clone"]).split()
        kept = [b for b in local if named(b, keep_lines)]
        found |= tokens_in_tree(world, repo["clone"], kept)
        if any("stash" in l and repo["clone"] in l for l in keep_lines):
            n = len(world.git("stash", "list", cwd=repo["clone"]).splitlines())
            refs = []
            for i in range(n):
                refs.append(f"stash@{{{i}}}")
                if subprocess.run(["git", "rev-parse", "-q", "--verify", f"stash@{{{i}}}^3"],
                                  cwd=repo["clone"], env=world.git_env(),
                                  capture_output=True).returncode == 0:
                    refs.append(f"stash@{{{i}}}^3")
            found |= tokens_in_tree(world, repo["clone"], refs)
    folders = set()
    for l in keep_lines:
        for p in re.findall(r"(/[^\s,;()'\"]+)", l):
            p = p.rstrip(".:")
            if os.path.isdir(p) and p.startswith(world.root):
                folders.add(p)
    for f in sorted(folders):
        found |= tokens_in_folder(f)
        if os.path.exists(os.path.join(f, ".git")):
            found |= tokens_in_tree(world, f, ["HEAD"])
    return found


def parse_log(text):
    out = []
    for i, line in enumerate(text.splitlines()):
        m = LOG_RE.match(line)
        if m:
            out.append((i, log_time(m.group(1)), m.group(2), m.group(3)))
    return out


def db_rows(world, query):
    con = sqlite3.connect(os.path.join(world.data, "quorlane.db"), timeout=30)
    try:
        con.row_factory = sqlite3.Row
        return [dict(r) for r in con.execute(query)]
    finally:
        con.close()


def launches_of(entries):
    out = []
    for i, t, level, msg in entries:
        m = re.match(r"launching task (\d+) \(", msg)
        if m:
            out.append((i, t, int(m.group(1)), "launched by hand" in msg))
    return out


def check_loops(launches, excuses, starts):
    """Tasks launched more than 3 times within 60 s with nothing but readings
    and refusals between: no client action on the task, no daemon start."""
    by_task = collections.defaultdict(list)
    for i, t, task, by_hand in launches:
        if not by_hand:
            by_task[task].append(t)
    loops = []
    for task, times in by_task.items():
        marks = sorted(excuses.get(task, []) + starts)

        def excused(a, b):
            return any(a - 1 <= m <= b + 1 for m in marks)
        for j in range(len(times) - 3):
            window = times[j:j + 4]
            if window[3] - window[0] <= 60 and not any(
                    excused(window[k - 1], window[k]) for k in (1, 2, 3)):
                loops.append((task, [stamp(x) for x in window]))
                break
    return loops


def check_early(world, entries, launches, models):
    """Launches, decided after the daemon logged a refusal, that came before
    the refusal's reset (or, for a reset not a minute ahead, the one-minute
    floor) on what the refusal covers."""
    runs = {r["id"]: r for r in db_rows(
        world, "SELECT id, task_id, rate_limit_type, rate_limit_reset_at, ended_at "
               "FROM runs WHERE rate_limit_type != ''")}
    early = []
    for i, t, level, msg in entries:
        m = re.match(r"run (\d+): rate limited:", msg)
        if not m or int(m.group(1)) not in runs:
            continue
        row = runs[int(m.group(1))]
        ended = parse_stamp(row["ended_at"]) or t
        reset = parse_stamp(row["rate_limit_reset_at"])
        until = reset if reset and reset >= ended + 60 else ended + 60
        family = next((f for f in ("opus", "sonnet", "haiku") if f in row["rate_limit_type"]), "")
        for li, lt, task, by_hand in launches:
            if li <= i or by_hand or lt < t + 1 or lt >= until - 2:
                continue
            if family and family not in (models.get(task) or "claude-sonnet-4-5"):
                continue
            early.append((task, stamp(lt), f"run {row['id']} of task {row['task_id']} refused "
                          f"({row['rate_limit_type']}) until {stamp(until)}"))
    return early


def agents_running(world):
    """How many stand-in agents of this world are alive."""
    n = 0
    mark = os.path.join(HERE, "agent.py").encode()
    for pid in os.listdir("/proc"):
        if pid.isdigit():
            try:
                cmd = open(f"/proc/{pid}/cmdline", "rb").read()
            except OSError:
                continue
            if mark in cmd and world.root.encode() in cmd:
                n += 1
    return n


def check_flat(samples):
    """Per daemon process with enough samples: the second half's peak is
    within a quarter (and 8 MiB) of the first half's; its threads, compared
    at the same number of agents in flight (each run has threads of its own),
    within 4."""
    grew_mem, grew_threads, judged = [], [], 0
    for pid, s in samples.items():
        if len(s) < 4:
            continue
        judged += 1
        half = len(s) // 2
        first, second = s[:half], s[half:]
        m1, m2 = max(x[1] for x in first), max(x[1] for x in second)
        if m2 > m1 * 1.25 + 8192:
            grew_mem.append(f"pid {pid}: {m1} kB then {m2} kB")
        def agents(x):
            return x[3] if len(x) > 3 else 0
        for k in sorted({agents(x) for x in first} & {agents(x) for x in second}):
            t1 = max(x[2] for x in first if agents(x) == k)
            t2 = max(x[2] for x in second if agents(x) == k)
            if t2 > t1 + 4:
                grew_threads.append(f"pid {pid}: {t1} then {t2} threads with {k} agents running")
                break
    return grew_mem, grew_threads, judged


def leftover_processes(tag):
    left = []
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            cmd = open(f"/proc/{pid}/cmdline", "rb").read().split(b"\0")
            state = open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()[0]
        except OSError:
            continue
        if state != "Z" and any(c.startswith(f"soakbg-{tag}".encode()) for c in cmd):
            left.append(int(pid))
    return left


def agent_alive(rec):
    try:
        cmd = open(f"/proc/{rec['pid']}/cmdline", "rb").read()
        return b"agent.py" in cmd
    except OSError:
        return False


def stuck_tasks(client, ledger, deadline):
    """Tasks "running" with no agent, or "queued"/"resumable" with nothing
    holding them, that stay so until the deadline."""
    blocking_free = {"ready", "running", "queue_empty"}
    while True:
        listing = client.task_list()
        status = client.call("GET", "/api/status")
        forecast = {}
        if status and isinstance(status[1], dict):
            forecast = {f["task_id"]: f for f in status[1].get("forecast") or []}
        open_starts = {}
        for r in ledger.refresh():
            if r["ev"] == "start":
                open_starts[r["task"]] = r
            elif r["ev"] == "end" and open_starts.get(r["task"], {}).get("n") == r["n"]:
                open_starts.pop(r["task"], None)
        stuck = []
        for tid, t in listing.items():
            st = t.get("status")
            if st == "running":
                rec = open_starts.get(tid)
                if not (rec and agent_alive(rec)):
                    stuck.append((tid, "running with no agent process"))
            elif st in ("queued", "resumable"):
                f = forecast.get(tid)
                if f is None:
                    stuck.append((tid, f"{st} but no candidate"))
                elif f["action"] != "wait" or f["reason_code"] in blocking_free:
                    stuck.append((tid, f"{st}, {f['action']} ({f['reason_code']}) yet not launched"))
        if listing and (not stuck or time.time() >= deadline):
            return stuck, listing
        if not listing and time.time() >= deadline:
            return [(0, "the task list could not be read")], listing
        time.sleep(3)


def failed_without_cause(entries, ledger_records, excuses):
    """Tasks failed at the attempt cap with fewer failed launches than the cap
    since the last thing the user did: the daemon's own stops counted."""
    bad = []
    ends = {}
    for r in ledger_records:
        if r["ev"] == "end":
            ends[(r["task"], r["n"])] = r
    for i, t, level, msg in entries:
        m = re.match(r"task (\d+) \(.*\): gave up after (\d+) attempts, marking failed", msg)
        if not m:
            continue
        task, cap = int(m.group(1)), int(m.group(2))
        since = max([x for x in excuses.get(task, []) if x <= t] or [0])
        failures = 0
        for r in ledger_records:
            if r["ev"] == "start" and r["task"] == task and since <= r["t"] <= t + 1:
                end = ends.get((task, r["n"]))
                if end and end["outcome"] not in ("success", "signal"):
                    failures += 1
                elif end is None:
                    failures += 1  # killed with its daemon: counted as a failure, to be fair
        # A pre-flight failure never reaches the agent: the log tells it.
        for _, lt, _, lmsg in entries:
            if since <= lt <= t and re.match(
                    rf"(run \d+: pre-flight error for task {task} \(attempt"
                    rf"|task {task}: pre-flight failed and could not create run row)", lmsg):
                failures += 1
        if failures < cap:
            bad.append((task, f"gave up after {cap} attempts at {stamp(t)} with {failures} "
                              f"failed launches since {stamp(since) if since else 'its creation'}"))
    return bad


def repeated_lines(entries, top=5):
    c = collections.Counter(re.sub(r"\d+", "#", msg) for _, _, _, msg in entries)
    return c.most_common(top)


# --- the run -----------------------------------------------------------------------

def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--binary", required=True)
    ap.add_argument("--minutes", type=float, default=30)
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--root", required=True)
    ap.add_argument("--keep", action="store_true")
    ap.add_argument("--replay", action="store_true", help="the account of a kept world again")
    a = ap.parse_args()
    if a.replay:
        return replay(a)

    total = a.minutes * 60
    short = a.minutes < 10
    active = total * (0.75 if short else 0.85)
    rng = random.Random(a.seed)
    world = World(a.root, a.seed, a.binary)
    world.short = short
    world.mount_data(256)
    port, claim = claim_port()
    usage = daemon = None
    stop = threading.Event()
    threads = []
    try:
        world.build()
        ledger = Ledger(world.ledger)
        usage = Usage(ledger, random.Random(f"{a.seed}:usage"))
        daemon = Daemon(world, port, usage.url, 15 if short else 60)
        client = Client(world, daemon, random.Random(f"{a.seed}:client"), a.minutes)
        events = schedule(random.Random(f"{a.seed}:chaos"), active, short, world.mounted)
        say(f"seed {a.seed}, {a.minutes:g} minutes, {a.binary}, world {a.root}")
        say("chaos: " + ", ".join(f"{k}@{t:.0f}s" for t, _, k, _ in events))
        daemon.start()
        t0 = time.time()
        chaos_log = []

        def sampler():
            while not stop.wait(daemon.sample_every):
                daemon.sample()

        def client_loop():
            crng = random.Random(f"{a.seed}:pace")
            for _ in range(min(6, client.max_tasks)):
                client.create()
            while not stop.is_set():
                if time.time() - t0 < active:
                    client.act()
                client.cancel_hangs(ledger)
                stop.wait(crng.choice([0.5, 1, 2, 3, 5]))

        def lane(name):
            for t, ln, kind, dur in events:
                if ln != name:
                    continue
                if stop.wait(max(0, t0 + t - time.time())):
                    return
                chaos_log.append((time.time() - t0, kind))
                say(f"chaos: {kind} ({dur:.0f}s)")
                if kind == "term_restart":
                    daemon.stop("SIGTERM")
                    daemon.start()
                elif kind == "kill9_restart":
                    daemon.kill9()
                    daemon.start()
                elif kind == "sigstop":
                    daemon.freeze(dur, stop)
                elif kind == "recover_stopped":
                    daemon.stop("SIGTERM before recover")
                    daemon.recover()
                    daemon.start()
                elif kind == "recover_running":
                    daemon.recover()
                elif kind == "disk_full":
                    fill_disk(world, dur, stop)
                elif kind in ("outage", "stall", "r429", "spike", "hover"):
                    usage.set_mode(kind, dur)

        for fn in [sampler, client_loop, lambda: lane("daemon"), lambda: lane("usage")] + \
                [lambda: client.stream(stop)] * 3:
            th = threading.Thread(target=fn, daemon=True)
            th.start()
            threads.append(th)
        # The active part, then the drain: no chaos, readings low.
        while time.time() - t0 < total:
            time.sleep(1)
        say("drained; looking for stuck tasks")
        stuck, listing = stuck_tasks(client, ledger, time.time() + 180)
        stop.set()
        for th in threads[:4]:
            th.join(timeout=240)
        if not daemon.running():
            daemon.start()
        daemon.stop("final SIGTERM")
        time.sleep(0.5)
        left = leftover_processes(world.tag)
        for pid in left:
            try:
                os.kill(pid, signal.SIGKILL)
            except OSError:
                pass
        state = {"actions": client.actions, "starts": daemon.starts, "integrity": daemon.integrity,
                 "unclean": daemon.unclean_stops, "stderr_files": daemon.stderr_files,
                 "samples": {str(k): v for k, v in daemon.samples.items()},
                 "errors5xx": client.errors5xx, "tasks": client.tasks, "stuck": stuck,
                 "left": left, "chaos_log": chaos_log, "mounted": world.mounted,
                 "mount_note": world.mount_note, "repos": world.repos, "tag": world.tag,
                 "usage_requests": usage.requests, "minutes": a.minutes, "binary": a.binary}
        with open(os.path.join(world.root, "state.json"), "w") as f:
            json.dump(state, f)
        return account(world, Saved(state), ledger, a)
    finally:
        stop.set()
        if daemon and daemon.running():
            daemon.proc.kill()
        if usage:
            usage.close()
        for pid in leftover_processes(world.tag):
            try:
                os.kill(pid, signal.SIGKILL)
            except OSError:
                pass
        try:
            os.unlink(claim)
        except OSError:
            pass
        world.unmount()


class Saved:
    """What a run kept for its account, as written to state.json."""

    def __init__(self, state):
        self.__dict__.update(state)
        self.actions = {int(k): v for k, v in state["actions"].items()}
        self.tasks = {int(k): v for k, v in state["tasks"].items()}
        self.samples = {int(k): v for k, v in state["samples"].items()}


def replay(a):
    """The account of a kept world again, without running anything."""
    with open(os.path.join(a.root, "state.json")) as f:
        saved = Saved(json.load(f))
    a.minutes, a.binary = saved.minutes, saved.binary
    world = World(a.root, a.seed, a.binary)
    world.repos, world.tag = saved.repos, saved.tag
    world.mounted, world.mount_note = saved.mounted, saved.mount_note
    return account(world, saved, Ledger(world.ledger), a)


def account(world, saved, ledger, a):
    records = ledger.refresh()
    with open(os.path.join(world.logs, "quorlane.log"), errors="replace") as f:
        text = f.read()
    stuck, left, chaos_log = saved.stuck, saved.left, saved.chaos_log
    lines = text.splitlines()
    entries = parse_log(text)
    launches = launches_of(entries)
    excuses = {k: list(v) for k, v in saved.actions.items()}

    tokens = {}
    for r in records:
        if r["ev"] == "token":
            tokens[r["token"].encode()] = r
    found = find_tokens(world, lines)
    lost = [tokens[t] for t in tokens if t not in found]
    behaviours = {(r["task"], r["n"]): r.get("behaviour") for r in records if r["ev"] == "start"}

    models = {t: v["model"] for t, v in saved.tasks.items()}
    for row in db_rows(world, "SELECT id, model FROM tasks"):
        models.setdefault(row["id"], row["model"])
    loops = check_loops(launches, excuses, saved.starts)
    early = check_early(world, entries, launches, models)
    bad_integrity = [f"{w}: {r}" for w, r in saved.integrity if r != "ok"]
    reports = []
    for path in saved.stderr_files:
        try:
            body = open(path, errors="replace").read()
        except OSError:
            continue
        for rep in SANITIZER_REPORTS:
            if rep in body:
                reports.append(f"{os.path.basename(path)}: {rep}")
    grew_mem, grew_threads, judged = check_flat(saved.samples)
    # Under ThreadSanitizer the daemon's memory holds the sanitizer's own
    # history of every access, which grows by design: its threads are still
    # judged, its memory is not.
    memory_note = os.environ.get("SOAK_MEMORY_NOT_JUDGED", "")
    if memory_note:
        grew_mem = []
    # A write the full disk refused is told as it is: that 500 is the truth.
    disk_full_5xx = [e for e in saved.errors5xx if "disk is full" in e]
    errors5xx = [e for e in saved.errors5xx if "disk is full" not in e]
    # Nothing on origin refuses a push: a refused one is a branch of ours
    # that left origin's behind.
    refused = [l for l in lines if re.search(r"could not push branch quorlane/", l)
               or "has commits origin lacks and could not be pushed" in l]
    twice = [l for l in lines if re.search(r"was on branch quorlane/\d+-kept-", l)]
    self_owned = [l for l in lines
                  if re.search(r"(\S+) alone, it is not a linked worktree of \1\b", l)
                  or re.search(r"keeping worktree (\S+) \(not a linked worktree of \1\)", l)]
    not_ours = [l for l in lines if "(not a linked worktree of" in l]
    capped = failed_without_cause(entries, records, excuses)

    starts = sum(1 for r in records if r["ev"] == "start")
    kinds = collections.Counter(r.get("behaviour") for r in records if r["ev"] == "start")
    rows = [
        ("lost", len(lost), [f"{r['token']} in {r['path']} (task {r['task']}, launch {r['n']}: "
                             f"{behaviours.get((r['task'], r['n']))})" for r in lost]),
        ("loops", len(loops), [f"task {t}: launched at {', '.join(w)}" for t, w in loops]),
        ("early launches", len(early), [f"task {t} at {w}: {why}" for t, w, why in early]),
        ("stuck tasks", len(stuck), [f"task {t}: {why}" for t, why in stuck]),
        ("integrity failures", len(bad_integrity), bad_integrity),
        ("sanitizer reports", len(reports), reports),
        ("5xx answers", len(errors5xx), errors5xx),
        ("memory growth", len(grew_mem), grew_mem),
        ("thread growth", len(grew_threads), grew_threads),
        ("unclean stops", len(saved.unclean), saved.unclean),
        ("agent processes left", len(left), [f"pid {p}" for p in left]),
        ("pushes of our branches refused", len(refused), refused),
        ("capped without failures", len(capped), [f"task {t}: {why}" for t, why in capped]),
        ("clean-ups contradicting themselves", len(twice), twice),
        ("worktrees kept as not ours", len(not_ours), not_ours),
        ("folders named their own owner", len(self_owned), self_owned),
    ]
    width = max(len(r[0]) for r in rows)
    print()
    print(f"soak account: seed {a.seed}, {a.minutes:g} min, {os.path.basename(a.binary)} at "
          f"{a.binary}")
    print(f"  {starts} launches, {len(tokens)} files written, {len(saved.starts)} daemon starts, "
          f"{sum(1 for _, k in chaos_log if k == 'kill9_restart')} kill -9, "
          f"{len(chaos_log)} chaos events, {len(saved.integrity)} integrity checks, "
          f"{sum(len(s) for s in saved.samples.values())} samples ({judged} processes judged), "
          f"{saved.usage_requests} usage requests")
    print("  behaviours: " + ", ".join(f"{k} {v}" for k, v in sorted(kinds.items())))
    if memory_note:
        print(f"  memory: not judged ({memory_note})")
    if not world.mounted:
        print(f"  full disk: not tried ({world.mount_note})")
    if disk_full_5xx:
        print(f"  {len(disk_full_5xx)} writes answered 500 \"database or disk is full\" while it was")
    print()
    print(f"  {'invariant':<{width}}  count")
    for name, count, _ in rows:
        print(f"  {name:<{width}}  {count}")
    print()
    for name, count, evidence in rows:
        if count:
            print(f"{name}:")
            for e in evidence[:12]:
                print(f"    {e}")
            if len(evidence) > 12:
                print(f"    ... and {len(evidence) - 12} more")
    print("most repeated log lines:")
    for line, n in repeated_lines(entries):
        print(f"  {n:6d}  {line[:150]}")
    failed = [name for name, count, _ in rows if count]
    print()
    print("soak: " + ("every invariant holds" if not failed else "FAILED: " + ", ".join(failed)))
    print(f"world kept in {world.root}" if a.keep or failed else "")
    return 0 if not failed else 1


if __name__ == "__main__":
    sys.exit(main())
