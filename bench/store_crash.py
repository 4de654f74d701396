"""Many rounds of the randomized crash test of the store (tests/app/store_crash_test.cpp): for
each accident, its test run with CORVELANE_CRASH_ROUNDS rounds, the accidents side by side. Prints
per accident the rounds, the rounds that failed (by kind of kill: at a random moment or at a step of
the store's routine, and whether the killed program had noticed the change of the path) and the
records found otherwise than acknowledged: lost (an acknowledged creation missing), revived (an
acknowledged removal present) and unknown (present, never acknowledged), and how long each
accident's rounds took; nothing passes or fails on time.

  python3 bench/store_crash.py [BUILD] [--rounds N] [--seed S] [--jobs J] [--load K] [--only NAME,...]

--rounds: rounds per accident (default 40); --seed: the run's seed (default: each accident's test
draws one and prints it); --jobs: accidents run at once (default 4); --load: K processes of `yes`
run beside the test for its whole length (a loaded machine); --only: the accidents to run.
Each accident's whole output is kept in BUILD/store_crash/NAME.log, with the seed that replays it:

  CORVELANE_CRASH_SEED=S CORVELANE_CRASH_ROUNDS=N BUILD/corvelane_tests --gtest_filter='Accidents/StoreCrash.*/NAME'
"""
import argparse
import concurrent.futures
import os
import re
import subprocess
import sys
import time

SUITE = "Accidents/StoreCrash."
ROUND = re.compile(r"^round (\d+)/\d+: (\S+) after (\d+) ms of writes, (.*?); (acknowledged .*?); "
                   r"the change was (not )?noticed: (ok|FAILED)$")
SUMMARY = re.compile(r"^crash summary: (\S+) rounds (\d+) failed (\d+) lost (\d+) revived (\d+) unknown (\d+)$")


def accidents(tests):
    out = subprocess.run([tests, "--gtest_list_tests", "--gtest_filter=" + SUITE + "*"], check=True,
                         capture_output=True, text=True).stdout
    # "  WhatTheNextStartReadsIsWhatWasAcknowledged/DatabaseRemoved  # GetParam() = 0"
    return [line.split()[0].split("/")[1] for line in out.splitlines() if line.startswith("  ")]


def run(tests, name, args, logs):
    env = dict(os.environ, CORVELANE_CRASH_ROUNDS=str(args.rounds))
    if args.seed is not None:
        env["CORVELANE_CRASH_SEED"] = str(args.seed)
    log = os.path.join(logs, name + ".log")
    started = time.monotonic()
    with open(log, "w") as out:
        code = subprocess.run([tests, "--gtest_filter=" + SUITE + "*/" + name], env=env, stdout=out,
                              stderr=subprocess.STDOUT).returncode
    rows = {"name": name, "code": code, "seconds": time.monotonic() - started, "log": log,
            "timed": [0, 0], "step": [0, 0], "noticed": [0, 0], "unnoticed": [0, 0], "summary": None}
    with open(log, errors="replace") as text:
        for line in text:
            line = line.rstrip("\n")
            if m := ROUND.match(line):
                failed = m.group(7) == "FAILED"
                kind = "step" if "killed at the step" in m.group(4) else "timed"
                rows[kind][0] += 1
                rows[kind][1] += failed
                seen = "unnoticed" if m.group(6) else "noticed"
                rows[seen][0] += 1
                rows[seen][1] += failed
            elif m := SUMMARY.match(line):
                rows["summary"] = [int(g) for g in m.groups()[1:]]
    return rows


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("build", nargs="?", default="build")
    parser.add_argument("--rounds", type=int, default=40)
    parser.add_argument("--seed", type=int)
    parser.add_argument("--jobs", type=int, default=4)
    parser.add_argument("--load", type=int, default=0)
    parser.add_argument("--only", default="")
    args = parser.parse_args()
    tests = os.path.join(args.build, "corvelane_tests")
    logs = os.path.join(args.build, "store_crash")
    os.makedirs(logs, exist_ok=True)
    names = accidents(tests)
    if args.only:
        wanted = args.only.split(",")
        names = [n for n in names if n in wanted]
    load = [subprocess.Popen(["yes"], stdout=subprocess.DEVNULL) for _ in range(args.load)]
    started = time.monotonic()
    try:
        with concurrent.futures.ThreadPoolExecutor(args.jobs) as pool:
            results = list(pool.map(lambda n: run(tests, n, args, logs), names))
    finally:
        for p in load:
            p.kill()
            p.wait()
    total = time.monotonic() - started
    print(f"{args.rounds} rounds per accident, {args.jobs} at once, {args.load} x yes beside, {total:.0f} s")
    head = ("accident", "rounds", "failed", "timed kill", "at a step", "noticed", "not noticed",
            "lost", "revived", "unknown", "s")
    print("{:<28} {:>6} {:>6} {:>10} {:>10} {:>9} {:>11} {:>7} {:>7} {:>7} {:>5}".format(*head))
    bad = False
    for r in results:
        s = r["summary"] or [0, 0, 0, 0, 0]
        bad = bad or r["code"] != 0
        cell = lambda pair: f"{pair[1]}/{pair[0]}"
        print("{:<28} {:>6} {:>6} {:>10} {:>10} {:>9} {:>11} {:>7} {:>7} {:>7} {:>5.0f}".format(
            r["name"], s[0], s[1], cell(r["timed"]), cell(r["step"]), cell(r["noticed"]), cell(r["unnoticed"]),
            s[2], s[3], s[4], r["seconds"]) + ("" if r["summary"] else "  (no summary: see " + r["log"] + ")"))
    print("failed/rounds per kind of kill; logs in " + logs)
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
