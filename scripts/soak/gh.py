"""The soak's stand-in for the GitHub CLI: pull requests by head branch, kept
in a file of the world, so `pr view <branch>` finds what `pr create` made."""

import fcntl
import json
import os
import sys


def main():
    state_path = sys.argv[1]
    args = sys.argv[2:]
    with open(state_path + ".lock", "a+") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        try:
            with open(state_path) as f:
                prs = json.load(f)
        except (OSError, ValueError):
            prs = {}
        if args[:2] == ["pr", "create"]:
            head = args[args.index("--head") + 1] if "--head" in args else "HEAD"
            url = prs.get(head) or f"https://github.com/acme/soak/pull/{len(prs) + 1}"
            prs[head] = url
            with open(state_path + ".tmp", "w") as f:
                json.dump(prs, f)
            os.replace(state_path + ".tmp", state_path)
            print(url)
            return 0
        if args[:2] == ["pr", "view"] and len(args) > 2:
            what = args[2]
            if what.startswith("https://"):
                if what in prs.values():
                    print('{"isDraft":true,"state":"OPEN"}')
                    return 0
            elif what in prs:
                print(prs[what])
                return 0
            sys.stderr.write(f'no pull requests found for branch "{what}"\n')
            return 1
    sys.stderr.write(f"gh stand-in: {' '.join(args)} is not known here\n")
    return 1


if __name__ == "__main__":
    sys.exit(main())
