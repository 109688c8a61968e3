"""The soak's stand-in for the agent CLI.

The daemon starts it as `claude` (a small wrapper passes the world's file).
Each launch takes the next launch number of its task, picks its behaviour
from SOAK_SEED, that number and the task (so a rerun with the same SOAK_SEED makes
the same choices), leaves its workspace in that state and prints the CLI's
stream-json lines for it. Every file it writes holds a token of its own, and
a ledger line says so, so the account at the end can look for each one.

The world is kept consistent: a refusal holds the stand-in itself until its
reset, as the real service would, so a launch the daemon makes too early is
refused again rather than passing unnoticed.
"""

import fcntl
import json
import os
import random
import signal
import subprocess
import sys
import time

WORLD = {}
LEDGER = None
TASK = 0
LAUNCH = 0

# Behaviour weights. A refusal, a crash and the others are rarer than work.
REPO_BEHAVIOURS = [
    ("commit_push", 10), ("commit_local", 8), ("own_pr", 5), ("uncommitted", 8),
    ("to_default", 5), ("own_branch", 5), ("detach", 5), ("stash", 4), ("ignore_all", 2),
    ("hook_blocked", 3), ("background", 3),
    ("refuse_five_hour", 2), ("refuse_model", 2), ("refuse_past", 1), ("overload", 3),
    ("crash_early", 3), ("no_result", 3), ("hang", 2),
]
AGENT_BEHAVIOURS = [
    ("plain_files", 6), ("agent_worktree_push", 5), ("agent_worktree_local", 5),
    ("agent_clone_local", 3), ("background", 2),
    ("refuse_five_hour", 2), ("refuse_model", 2), ("overload", 2), ("crash_early", 2),
    ("no_result", 2), ("hang", 1),
]


def now():
    return time.time()


def ledger(ev, **kw):
    rec = {"ev": ev, "task": TASK, "n": LAUNCH, "t": now(), "pid": os.getpid()}
    rec.update(kw)
    line = (json.dumps(rec, sort_keys=True) + "\n").encode()
    # One write of a short line to an O_APPEND file: lines never interleave.
    fd = os.open(LEDGER, os.O_WRONLY | os.O_APPEND | os.O_CREAT, 0o644)
    try:
        os.write(fd, line)
    finally:
        os.close(fd)


def out(obj):
    sys.stdout.write((obj if isinstance(obj, str) else json.dumps(obj)) + "\n")
    sys.stdout.flush()


def git(*args, cwd=None, check=False):
    r = subprocess.run(["git", *args], cwd=cwd, capture_output=True, text=True)
    if check and r.returncode != 0:
        raise RuntimeError(f"git {' '.join(args)}: {r.stderr.strip()}")
    return r


class Locked:
    """An exclusive lock on one file of the stand-in's state folder."""

    def __init__(self, name):
        self.path = os.path.join(WORLD["agent_state"], name)

    def __enter__(self):
        self.fd = os.open(self.path + ".lock", os.O_RDWR | os.O_CREAT, 0o644)
        fcntl.flock(self.fd, fcntl.LOCK_EX)
        return self

    def read(self, default):
        try:
            with open(self.path) as f:
                return json.load(f)
        except (OSError, ValueError):
            return default

    def write(self, value):
        tmp = self.path + ".tmp"
        with open(tmp, "w") as f:
            json.dump(value, f)
        os.replace(tmp, self.path)

    def __exit__(self, *exc):
        fcntl.flock(self.fd, fcntl.LOCK_UN)
        os.close(self.fd)


def next_launch(task):
    with Locked(f"launches-{task}") as s:
        n = s.read(0) + 1
        s.write(n)
    return n


def model_family(model):
    for fam in ("opus", "sonnet", "haiku"):
        if fam in model:
            return fam
    return ""


def active_refusal(model):
    """The refusal of the world that covers a launch on model now, or None."""
    with Locked("refusals") as s:
        live = [r for r in s.read([]) if r["until"] > now()]
    for r in live:
        if r["family"] == "" or r["family"] == model_family(model):
            return r
    return None


def add_refusal(kind, family, reset, until):
    with Locked("refusals") as s:
        live = [r for r in s.read([]) if r["until"] > now()]
        live.append({"kind": kind, "family": family, "reset": reset, "until": until})
        s.write(live)


# --- the CLI's line forms ---------------------------------------------------

def init_line(session, model):
    return {"type": "system", "subtype": "init", "cwd": os.getcwd(), "session_id": session,
            "tools": ["Bash", "Edit", "Read"],
            "mcp_servers": [{"name": "quorlane-human-loop", "status": "connected"}],
            "model": model, "permissionMode": "auto", "slash_commands": ["compact", "review"],
            "apiKeySource": "none", "claude_code_version": "2.1.12", "output_style": "default",
            "agents": ["general-purpose"], "skills": [], "plugins": [], "uuid": "0b6c5f7e-init"}


def delta_line(session, text):
    return {"type": "stream_event",
            "event": {"type": "content_block_delta", "index": 0,
                      "delta": {"type": "text_delta", "text": text}},
            "session_id": session, "parent_tool_use_id": None, "uuid": "5e1a-delta"}


def success_line(session, text):
    return {"type": "result", "subtype": "success", "is_error": False, "duration_ms": 48210,
            "duration_api_ms": 45102, "num_turns": 12, "result": text, "session_id": session,
            "total_cost_usd": 0.42, "usage": {"input_tokens": 1200, "output_tokens": 3400},
            "permission_denials": [], "uuid": "f00d-result"}


def error_line(session, text):
    return {"type": "result", "subtype": "success", "is_error": True, "duration_ms": 1830,
            "duration_api_ms": 1200, "num_turns": 1, "result": text, "session_id": session,
            "total_cost_usd": 0, "usage": {"input_tokens": 0, "output_tokens": 0},
            "permission_denials": [], "uuid": "ab12-error"}


def refusal_lines(session, limit_type, resets_at, text):
    info = {"status": "rejected", "resetsAt": int(resets_at), "overageStatus": "rejected",
            "overageDisabledReason": "out_of_credits", "isUsingOverage": False}
    if limit_type:
        info["rateLimitType"] = limit_type
    result = error_line(session, text)
    result.update({"api_error_status": 429, "api_error": "usage_limit_reached",
                   "terminal_reason": "api_error", "duration_api_ms": 0})
    return [
        {"type": "rate_limit_event", "rate_limit_info": info, "session_id": session,
         "uuid": "c41d-rejected"},
        {"type": "assistant",
         "message": {"id": "msg_0", "type": "message", "role": "assistant",
                     "model": "<synthetic>", "content": [{"type": "text", "text": text}],
                     "stop_reason": "stop_sequence"},
         "parent_tool_use_id": None, "session_id": session, "uuid": "e7b2-refused",
         "error": "rate_limit", "api_error": "usage_limit_reached"},
        result,
    ]


# --- work ---------------------------------------------------------------------

class Work:
    def __init__(self, rng):
        self.rng = rng
        self.k = 0

    def token(self):
        self.k += 1
        return f"SOAKTOK-{WORLD['tag']}-{TASK}-{LAUNCH}-{self.k}"

    def write(self, folder, name=None, append_to=None):
        """Writes one token into a new file (or appends it to an existing one)."""
        tok = self.token()
        path = os.path.join(folder, append_to or name or f"soak-{tok.lower()}.txt")
        try:
            with open(path, "a") as f:
                f.write(tok + "\n")
        except OSError as e:  # a full disk: nothing was written, nothing to find
            ledger("write_failed", path=path, error=str(e))
            return None
        ledger("token", token=tok, path=path)
        return path

    def pause(self, lo, hi):
        end = now() + self.rng.uniform(lo, hi)
        while now() < end:
            time.sleep(min(0.5, max(0.0, end - now())))


def repo_of(cwd):
    url = git("remote", "get-url", "origin", cwd=cwd).stdout.strip()
    for r in WORLD["repos"]:
        if os.path.realpath(r["origin"]) == os.path.realpath(url):
            return r
    return None


def commit(cwd, msg):
    git("add", "-A", cwd=cwd)
    return git("commit", "-q", "-m", msg, cwd=cwd).returncode == 0


def repo_work(b, w, cwd):
    """The state a repository-mode launch leaves its worktree in."""
    repo = repo_of(cwd)
    default = repo["default"] if repo else "main"
    rng = w.rng
    # A resumed agent may find a detached HEAD and move on from it.
    if git("symbolic-ref", "-q", "HEAD", cwd=cwd).returncode != 0 and rng.random() < 0.5:
        git("checkout", "-q", default, cwd=cwd)
    if b == "commit_push":
        w.write(cwd)
        commit(cwd, f"soak work {TASK}-{LAUNCH}")
        git("push", "-q", "origin", "HEAD", cwd=cwd)
    elif b == "commit_local":
        w.write(cwd)
        commit(cwd, f"soak work {TASK}-{LAUNCH}")
        if rng.random() < 0.5:
            w.write(cwd)
    elif b == "own_pr":
        w.write(cwd)
        commit(cwd, f"soak work {TASK}-{LAUNCH}")
        branch = git("rev-parse", "--abbrev-ref", "HEAD", cwd=cwd).stdout.strip()
        git("push", "-q", "-u", "origin", "HEAD", cwd=cwd)
        r = subprocess.run(["gh", "pr", "create", "--draft", "--head", branch, "--base", default,
                            "--title", f"soak {TASK}", "--body", "soak"],
                           cwd=cwd, capture_output=True, text=True)
        return r.stdout.strip()
    elif b == "uncommitted":
        w.write(cwd)
        if rng.random() < 0.5:
            w.write(cwd, append_to="README.md")
    elif b == "to_default":
        git("checkout", "-q", default, cwd=cwd)
        w.write(cwd)
        if rng.random() < 0.5:
            commit(cwd, f"soak on {default}")
    elif b == "own_branch":
        git("switch", "-q", "-c", f"agent-{TASK}-{LAUNCH}", cwd=cwd)
        w.write(cwd)
        commit(cwd, "agent's own branch")
        w.write(cwd)
    elif b == "detach":
        git("checkout", "-q", "--detach", cwd=cwd)
        w.write(cwd)
        commit(cwd, "on a detached HEAD")
        if rng.random() < 0.5:
            w.write(cwd)
    elif b == "stash":
        w.write(cwd)
        w.write(cwd, append_to="README.md")
        git("stash", "push", "-q", "-u", "-m", f"soak-{TASK}-{LAUNCH}", cwd=cwd)
    elif b == "ignore_all":
        with open(os.path.join(cwd, ".gitignore"), "w") as f:
            f.write("*\n")
        w.write(cwd)
    elif b == "hook_blocked":
        # The repository's pre-commit hook refuses files named so.
        w.write(cwd, name=f"blocked-{TASK}-{LAUNCH}.txt")
        commit(cwd, "refused by the hook")
    return ""


def agent_work(b, w, cwd):
    """The state an agent-mode launch leaves its work folder in."""
    rng = w.rng
    repo = WORLD["repos"][rng.randrange(len(WORLD["repos"]))]
    if b == "plain_files":
        w.write(cwd)
    elif b in ("agent_worktree_push", "agent_worktree_local"):
        wt = os.path.join(cwd, f"wt-{LAUNCH}")
        branch = f"quorlane/{TASK}-agent-{LAUNCH}"
        if git("-C", repo["clone"], "worktree", "add", "-q", "-b", branch, wt,
               f"origin/{repo['default']}").returncode != 0:
            return ""
        w.write(wt)
        commit(wt, "agent-mode work")
        if b == "agent_worktree_push":
            git("push", "-q", "origin", "HEAD", cwd=wt)
        elif rng.random() < 0.5:
            w.write(wt)
    elif b == "agent_clone_local":
        dest = os.path.join(cwd, f"clone-{LAUNCH}")
        if git("clone", "-q", repo["origin"], dest).returncode != 0:
            return ""
        git("switch", "-q", "-c", f"quorlane/{TASK}-clone-{LAUNCH}", cwd=dest)
        w.write(dest)
        commit(dest, "work in a clone of its own")
    return ""


def main():
    global WORLD, LEDGER, TASK, LAUNCH
    args = sys.argv[1:]
    with open(args[0]) as f:
        WORLD = json.load(f)
    args = args[1:]
    if args[:1] == ["--version"]:
        print("2.1.12 (Claude Code)")
        return 0
    LEDGER = WORLD["ledger"]
    # The prompt comes on standard input; take all of it, as the CLI does.
    try:
        sys.stdin.read()
    except OSError:
        pass
    resume = ""
    model = WORLD["default_model"]
    for i, a in enumerate(args):
        if a == "--resume" and i + 1 < len(args):
            resume = args[i + 1]
        if a == "--model" and i + 1 < len(args) and args[i + 1]:
            model = args[i + 1]
    cwd = os.getcwd()
    base = os.path.basename(cwd)
    TASK = int(base.split("-", 1)[1]) if base.startswith("task-") else 0
    agent_mode = os.path.realpath(cwd).startswith(os.path.realpath(WORLD["agentwork"]))
    LAUNCH = next_launch(TASK)
    rng = random.Random(f"{WORLD['seed']}:{TASK}:{LAUNCH}")
    table = AGENT_BEHAVIOURS if agent_mode else REPO_BEHAVIOURS
    if WORLD.get("short"):
        # Each refusal of the whole account holds every launch for a minute
        # or more: in a few minutes, fewer of them leave room for the rest.
        table = [(b, 1 if b in ("refuse_five_hour", "refuse_past") else w) for b, w in table]
    behaviour = rng.choices([b for b, _ in table], [w for _, w in table])[0]
    if behaviour == "refuse_model" and model_family(model) != "opus":
        behaviour = "overload"
    session = resume or f"soak-{WORLD['tag']}-{TASK}-{LAUNCH}"

    def ended(signum, frame):
        ledger("end", outcome="signal", signal=signum)
        os._exit(128 + signum)

    signal.signal(signal.SIGTERM, ended)
    signal.signal(signal.SIGINT, ended)

    held = active_refusal(model)
    ledger("start", behaviour="refused_again" if held else behaviour, model=model,
           resume=resume, session=session, cwd=cwd, agent_mode=agent_mode)
    if held:
        out(init_line(session, model))
        for line in refusal_lines(session, "five_hour" if held["family"] == "" else "seven_day_opus",
                                  held["reset"], "You've hit your limit"):
            out(line)
        ledger("end", outcome="refused_again", reset=held["reset"])
        return 1
    if behaviour == "crash_early":
        sys.stderr.write("Error: Cannot find module ./cli.js\n")
        ledger("end", outcome="crash")
        return 1

    w = Work(rng)
    sys.stderr.write("Warning: no stdin data received in 3s, proceeding without it.\n")
    out(init_line(session, model))
    out(delta_line(session, "Working"))
    w.pause(0.5, 3)

    # Work comes first; a refusal or an error may follow it mid-run.
    work_fn = agent_work if agent_mode else repo_work
    failing = behaviour.startswith("refuse_") or behaviour in ("overload", "no_result", "hang")
    pr = ""
    if not failing or rng.random() < 0.6:
        plain = "plain_files" if agent_mode else "uncommitted"
        pr = work_fn(behaviour if not failing else plain, w, cwd) or ""
    if behaviour == "background":
        marker = f"soakbg-{WORLD['tag']}-{TASK}-{LAUNCH}"
        bg = subprocess.Popen(["/bin/sh", "-c", "sleep 900; :", marker], cwd=cwd,
                              stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL)
        ledger("background", bgpid=bg.pid, marker=marker)
        w.write(cwd) if agent_mode else repo_work("uncommitted", w, cwd)
    w.pause(1, 6)

    def refuse(family, limit_type, kind, reset, until, text):
        add_refusal(behaviour, family, reset, until)
        ledger("refusal", kind=kind, reset=reset)
        for line in refusal_lines(session, limit_type, reset, text):
            out(line)
        ledger("end", outcome="refused")
        return 1

    if behaviour == "refuse_five_hour":
        reset = now() + rng.choice([rng.uniform(10, 40), rng.uniform(70, 120)])
        return refuse("", "five_hour", "five_hour", reset, reset,
                      "You've hit your limit · resets 3pm (UTC)")
    if behaviour == "refuse_model":
        reset = now() + rng.uniform(30, 120)
        return refuse("opus", "seven_day_opus", "seven_day_opus", reset, reset,
                      "You've hit your Opus limit · resets Dec 20, 11am (UTC)")
    if behaviour == "refuse_past":
        # The service's clock lags: it still refuses for a while after the
        # reset it reports.
        return refuse("", "five_hour", "five_hour_past", now() - 10, now() + 20,
                      "You've hit your limit · resets 3pm (UTC)")
    if behaviour == "overload":
        out(error_line(session, "API Error: 529 overloaded_error"))
        ledger("end", outcome="error")
        return 1
    if behaviour == "no_result":
        ledger("end", outcome="no_result")
        return 0
    if behaviour == "hang":
        ledger("hang")
        w.pause(120, 240)
        ledger("end", outcome="hang_over")
        return 0
    text = "## Summary\nDone.\n"
    if pr.startswith("https://"):
        text += f"\nRESULT: acme/soak | b | {pr} | {cwd}\n"
    out(success_line(session, text))
    ledger("end", outcome="success")
    return 0


if __name__ == "__main__":
    sys.exit(main())
