#!/usr/bin/env python3
"""Counts the descriptors a program leaves open at exit, twice: by valgrind's
--track-fds=yes and by stacktally-run's account, side by side.

  scripts/compare-valgrind.py BUILD_DIR [-- PROGRAM ARGS...]

Without a program it runs the probe fixture's one-descriptor mechanisms. Both
counts take in 0, 1 and 2 and leave out the tools' own descriptors; each
program starts with nothing open but 0, 1 and 2.
"""
import json
import os
import re
import subprocess
import sys
import tempfile

MECHANISMS = ["open", "recvmsg", "syscall_openat", "syscall_memfd", "syscall_close",
              "unseen_close", "pidfd_open", "posix_openpt", "openpty", "forkpty",
              "shm_open", "mq_open", "unseen", "signal_handler"]


def valgrind_count(command):
    out = subprocess.run(["valgrind", "--tool=none", "--track-fds=yes", "--trace-children=yes"] + command,
                         stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                         stderr=subprocess.PIPE, text=True).stderr
    # The program's own process is the one that speaks first; a forked child
    # prints a summary of its own, an exec'd image (same process) a later one.
    pid = re.search(r"^==(\d+)==", out, re.M).group(1)
    counts = re.findall(r"^==" + pid + r"== FILE DESCRIPTORS: (\d+) open", out, re.M)
    return int(counts[-1]) if counts else None


def probe_count(build, command, extra):
    with tempfile.TemporaryDirectory() as work:
        report = os.path.join(work, "report.jsonl")
        subprocess.run([os.path.join(build, "tools/stacktally-run/stacktally-run")] + extra +
                       ["--json", "-r", report, "-o", os.path.join(work, "out"), "--"] + command,
                       stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        with open(report) as f:
            last = json.loads(f.read().splitlines()[-1])
        p = last["processes"][0]
        return p.get("open"), p["descriptors"]


def main():
    build = sys.argv[1]
    if "--" in sys.argv:
        runs = [(" ".join(sys.argv[sys.argv.index("--") + 1:]), sys.argv[sys.argv.index("--") + 1:], [])]
    else:
        fixture = os.path.join(build, "tests/probe/probe_fixture")
        runs = [(m, [fixture, "one", m], ["--no-sandbox"] if m in ("posix_openpt", "openpty", "forkpty") else []) for m in MECHANISMS]
        runs.append(("exec-keeps", [fixture, "exec-keeps"], []))
    print("| program | valgrind: open at exit | ours: open at exit | ours: shown as the program's |")
    print("|---|---|---|---|")
    for name, command, extra in runs:
        ours, shown = probe_count(build, command, extra)
        print(f"| {name} | {valgrind_count(command)} | {ours} | {shown} |")


if __name__ == "__main__":
    main()
