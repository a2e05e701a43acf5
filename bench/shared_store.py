#!/usr/bin/env python3
"""Times runs that share a key store against runs that don't: N runs started at once into one
store (N key names) against N runs started at once into N stores (one each), round after
round, for each pairforge given, side by side in one interleaved run. The runs of one store
take turns at its lock, for about a millisecond each; a run that waits and wakes late shows as
a ratio above 1. Prints, per binary, the median wall time of both ways and the median of the
per-round ratio (a paired median), as a Markdown table.

  bench/shared_store.py --pairforge before=/path/to/old/pairforge \\
                        --pairforge after=build/release/pairforge [--runs 16] [--rounds 16]
                        [--cpus 8-11]

Every round starts from pairs made by the round before, so every run replaces a pair, as a
rerun does. With --cpus every run goes under `taskset -c`. A PATH that ends in .exe runs under
Wine (`setarch -R` and --wine, in the WINEPREFIX of the environment), with GOMOD as Wine shows
the host's path; keep one wineserver up meanwhile (`wineserver -p`), or the first run of each
round pays for a new one.
"""

import argparse
import os
import platform
import shutil
import statistics
import subprocess
import sys
import tempfile
import time


def quantile(samples, q):
    ordered = sorted(samples)
    return ordered[min(len(ordered) - 1, int(q * len(ordered)))]


class Way:
    """N runs at once of one binary, into one store or into N stores."""

    def __init__(self, binary, runs, shared, root, cpus, wine):
        self.samples = []
        self.argvs, self.envs = [], []
        stores = 1 if shared else runs
        projects = []
        for i in range(stores):
            project = os.path.join(root, "p%02d" % i)
            os.makedirs(project)
            with open(os.path.join(project, "go.mod"), "w") as mod:
                mod.write("module example.com/bench\n")
            projects.append(project)
        exe = binary.endswith(".exe")
        for i in range(runs):
            project = projects[i % stores]
            argv = [binary, "k%02d" % i]
            gomod = os.path.join(project, "go.mod")
            if exe:
                argv = ["setarch", "-R", wine] + argv
                gomod = "Z:" + gomod.replace("/", "\\")
            if cpus:
                argv = ["taskset", "-c", cpus] + argv
            env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "GOMOD": gomod}
            if exe:
                env.update({"WINEPREFIX": os.environ.get("WINEPREFIX", ""),
                            "WINEDEBUG": "-all", "LC_ALL": "C.UTF-8"})
            self.argvs.append(argv)
            self.envs.append(env)

    def run(self):
        start = time.perf_counter_ns()
        children = [subprocess.Popen(argv, env=env, stdin=subprocess.DEVNULL,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
                    for argv, env in zip(self.argvs, self.envs)]
        errors = [child.communicate()[1] for child in children]
        elapsed = (time.perf_counter_ns() - start) / 1e6
        for child, err in zip(children, errors):
            if child.returncode != 0 or "\u5bc6\u94a5\u751f\u6210\u6210\u529f" not in err.decode(errors="replace"):
                sys.exit("a run failed: %r" % err)
        return elapsed


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--pairforge", action="append", required=True, metavar="NAME=PATH")
    parser.add_argument("--runs", type=int, default=16)
    parser.add_argument("--rounds", type=int, default=16)
    parser.add_argument("--warmup", type=int, default=2)
    parser.add_argument("--cpus", default="")
    parser.add_argument("--wine", default="/usr/lib/wine/wine64")
    args = parser.parse_args()

    root = tempfile.mkdtemp(prefix="pairforge-shared-store-")
    try:
        binaries = []
        for given in args.pairforge:
            name, _, path = given.partition("=")
            binaries.append((name, os.path.abspath(path)))
        ways = {}
        for name, path in binaries:
            for shared in (True, False):
                ways[(name, shared)] = Way(path, args.runs, shared,
                                           os.path.join(root, "%s-%s" % (name, shared)), args.cpus,
                                           args.wine)
        order = list(ways)
        ratios = {name: [] for name, _ in binaries}
        for round_ in range(args.warmup + args.rounds):
            # A new order each round, so that no way always follows another.
            turned = order[round_ % len(order):] + order[:round_ % len(order)]
            times = {key: ways[key].run() for key in turned}
            if round_ < args.warmup:
                continue
            for key, elapsed in times.items():
                ways[key].samples.append(elapsed)
            for name, _ in binaries:
                ratios[name].append(times[(name, True)] / times[(name, False)])

        print("Machine: %s, %s CPUs%s; kernel %s" % (
            platform.processor() or platform.machine(), os.cpu_count(),
            ", runs on CPUs " + args.cpus if args.cpus else "", platform.release()))
        print("%d runs at once, %d rounds after %d warm-up rounds\n" % (
            args.runs, args.rounds, args.warmup))
        print("| pairforge | one store: median ms | %d stores: median ms | "
              "one store / %d stores, paired median | p10 | p90 |" % (args.runs, args.runs))
        print("|---|---:|---:|---:|---:|---:|")
        for name, _ in binaries:
            shared = statistics.median(ways[(name, True)].samples)
            apart = statistics.median(ways[(name, False)].samples)
            r = ratios[name]
            print("| %s | %.1f | %.1f | %.2f | %.2f | %.2f |" % (
                name, shared, apart, statistics.median(r), quantile(r, 0.1), quantile(r, 0.9)))
    finally:
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
