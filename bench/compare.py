#!/usr/bin/env python3
"""Times whole processes that make one 2048-bit RSA key, side by side in one interleaved run:
pairforge (one binary per big-number back end given), `openssl genrsa 2048` and
`ssh-keygen -t rsa -b 2048`. Also times pairforge's usage-error path against /bin/true, to show
what starting the process costs. Prints medians and ratios as a Markdown table, writes every
sample to a CSV file and, when gnuplot is installed, draws the distributions as one PNG.

  bench/compare.py --pairforge openssl=build/release/pairforge [--runs 40] [--out bench/out]
                   [--cpus 12-14]

A binary whose name ends in .exe (build/windows-release/pairforge.exe) runs under Wine, in a Wine
prefix made for the run, with one wineserver kept up throughout. The last table gives each
pairforge's own work: its key run less its usage-error run, which leaves out what starting the
process (and Wine) costs, and that work against the first pairforge given. Another table gives
each pairforge's CPU time (user and system, of the process and what it waited for; under Wine
the wineserver's own is not counted), which a busy machine disturbs less than the wall time.

With --emulator (for a cross build's pairforge: --emulator "qemu-aarch64 -L SYSROOT") pairforge
and openssl run under that command, openssl being the target's (--openssl SYSROOT/usr/bin/openssl),
and ssh-keygen, which has no such build, is left out. Under an emulator no time stands for the
target's: only pairforge's ratio to openssl genrsa under the same emulator says anything.

With --cpus every command runs under `taskset -c`, on cores that other work leaves alone. The
machine (CPU model as /proc/cpuinfo names it, with its family and model numbers; kernel;
versions of OpenSSL, libgcrypt and OpenSSH) goes into the report and into machine.txt beside
the samples.
"""

import argparse
import csv
import os
import platform
import resource
import shlex
import shutil
import statistics
import subprocess
import sys
import tempfile
import time


def quantile(samples, q):
    ordered = sorted(samples)
    return ordered[min(len(ordered) - 1, int(q * len(ordered)))]


class Tool:
    """One command to time, run in its own scratch project so no run sees another's files."""

    def __init__(self, name, argv, workdir, cleanup=()):
        self.name, self.argv, self.workdir, self.cleanup = name, argv, workdir, cleanup
        self.samples = []
        self.cpu = []

    def run(self):
        for path in self.cleanup:
            if os.path.exists(path):
                os.remove(path)
        before = resource.getrusage(resource.RUSAGE_CHILDREN)
        start = time.perf_counter_ns()
        done = subprocess.run(self.argv, cwd=self.workdir, stdin=subprocess.DEVNULL,
                              stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        elapsed = (time.perf_counter_ns() - start) / 1e6
        after = resource.getrusage(resource.RUSAGE_CHILDREN)
        if done.returncode != 0:
            sys.exit(f"{self.name}: status {done.returncode}: {done.stderr.decode(errors='replace')}")
        cpu = (after.ru_utime - before.ru_utime + after.ru_stime - before.ru_stime) * 1e3
        return elapsed, cpu


def command_output(argv):
    try:
        done = subprocess.run(argv, stdin=subprocess.DEVNULL, capture_output=True, text=True)
    except OSError:
        return "not found"
    return (done.stdout or done.stderr).strip().splitlines()[0] if (done.stdout or done.stderr) else ""


def machine(openssl):
    """What the samples were measured on, as (name, value) pairs; `openssl` is the command line
    of the openssl that was timed."""
    cpu = {}
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                key, _, value = line.partition(":")
                key = key.strip()
                if key in ("model name", "cpu family", "model", "stepping") and key not in cpu:
                    cpu[key] = value.strip()
                if key == "flags" and "flags" not in cpu:
                    cpu["flags"] = value.split()
    except OSError:
        pass
    flags = cpu.get("flags", [])
    vector = [f for f in ("avx2", "avx512f", "avx512ifma") if f in flags]
    packages = command_output(["dpkg-query", "-W", "-f", "${Package} ${Version}; ",
                               "libssl3", "libgcrypt20", "libgcrypt20-dev", "openssh-client"])
    return [
        ("cpu", f"{cpu.get('model name', '?')} (family {cpu.get('cpu family', '?')}, "
                f"model {cpu.get('model', '?')}, stepping {cpu.get('stepping', '?')}; "
                f"{' '.join(vector) or 'no AVX2'}), {os.cpu_count()} CPUs"),
        ("kernel", platform.platform()),
        ("openssl", command_output(openssl + ["version"])),
        ("ssh", command_output(["ssh", "-V"])),
        ("packages", packages.rstrip("; ")),
        ("date", time.strftime("%Y-%m-%d %H:%M %Z")),
    ]


def pairforge_project(root, label, binary):
    """A project holding go.mod with the tool in its bin/, as a maintainer installs it."""
    project = os.path.join(root, "project-" + label)
    os.makedirs(os.path.join(project, "bin"))
    with open(os.path.join(project, "go.mod"), "w") as f:
        f.write("module example.com/bench\n")
    exe = os.path.join(project, "bin", "pairforge" + (".exe" if binary.endswith(".exe") else ""))
    shutil.copy2(binary, exe)
    return project, exe


class Wine:
    """A Wine prefix of the run's own, made once, with its wineserver kept up until stop()."""

    LOADERS = ("/usr/lib/wine/wine64", "wine64", "wine")

    def __init__(self, root):
        self.loader = next((w for w in self.LOADERS if shutil.which(w)), None)
        if self.loader is None:
            sys.exit("an .exe was given, but no Wine loader found (" + ", ".join(self.LOADERS) + ")")
        server = os.path.join(os.path.dirname(shutil.which(self.loader)), "wineserver")
        self.server = server if os.access(server, os.X_OK) else shutil.which("wineserver")
        os.environ.update(WINEPREFIX=os.path.join(root, "wineprefix"), WINEDEBUG="-all",
                          WINEDLLOVERRIDES="mscoree,mshtml=")
        os.makedirs(os.environ["WINEPREFIX"])
        subprocess.run([self.server, "-p"], check=True)
        subprocess.run([self.loader, "wineboot", "-i"], check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def stop(self):
        subprocess.run([self.server, "-k"])


def plot(tools, csv_path, png_path):
    """Empirical distribution of each tool's times: the share of runs done within t."""
    if shutil.which("gnuplot") is None:
        print("gnuplot not found: no plot drawn", file=sys.stderr)
        return
    data_dir = os.path.dirname(csv_path)
    series = []
    for i, tool in enumerate(tools):
        data = os.path.join(data_dir, f"ecdf-{i}.dat")
        ordered = sorted(tool.samples)
        with open(data, "w") as f:
            for k, value in enumerate(ordered, 1):
                f.write(f"{value:.3f} {k / len(ordered):.4f}\n")
        series.append(f"'{data}' using 1:2 with steps lw 2 title '{tool.name}'")
    script = "\n".join([
        "set terminal pngcairo size 900,520 font ',11'",
        f"set output '{png_path}'",
        "set title 'One 2048-bit RSA key per process: share of runs finished within t'",
        "set xlabel 't (ms, log scale)'",
        "set ylabel 'share of runs'",
        "set logscale x",
        "set key bottom right",
        "set grid",
        "plot " + ", ".join(series),
    ])
    subprocess.run(["gnuplot"], input=script, text=True, check=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--pairforge", action="append", required=True, metavar="LABEL=PATH",
                        help="a pairforge binary and the name of its back end; may repeat")
    parser.add_argument("--runs", type=int, default=40)
    parser.add_argument("--warmup", type=int, default=3)
    parser.add_argument("--out", default="bench/out", help="directory for the CSV and the PNG")
    parser.add_argument("--cpus", help="run every command under taskset -c CPUS")
    parser.add_argument("--emulator", help="run pairforge and openssl under this command")
    parser.add_argument("--openssl", default="openssl", help="the openssl command line to time")
    args = parser.parse_args()
    emulator = shlex.split(args.emulator) if args.emulator else []
    if args.runs < 1:
        sys.exit("--runs must be at least 1")
    os.makedirs(args.out, exist_ok=True)

    wine = None
    with tempfile.TemporaryDirectory(prefix="pairforge-bench-") as root:
        tools = []
        usage = []
        for given in args.pairforge:
            label, _, path = given.partition("=")
            if not path or not os.path.isfile(path):
                sys.exit(f"--pairforge {given}: give LABEL=PATH to a built pairforge")
            project, exe = pairforge_project(root, label, path)
            launch = emulator + [exe]
            if exe.endswith(".exe"):
                wine = wine or Wine(root)
                launch = [wine.loader, exe]
            tools.append(Tool(f"pairforge ({label})", launch + ["api"], project))
            usage.append(Tool(f"pairforge ({label}), usage error", launch, project))
        keys = os.path.join(root, "keys")
        os.makedirs(keys)
        openssl_key = os.path.join(keys, "openssl.key")
        tools.append(Tool("openssl genrsa 2048",
                          emulator + [args.openssl, "genrsa", "-out", openssl_key, "2048"],
                          keys, cleanup=[openssl_key]))
        openssl_tool = tools[-1]
        if not emulator:
            ssh_key = os.path.join(keys, "ssh.key")
            tools.append(Tool("ssh-keygen -t rsa -b 2048",
                              ["ssh-keygen", "-q", "-t", "rsa", "-b", "2048", "-N", "", "-f", ssh_key],
                              keys, cleanup=[ssh_key, ssh_key + ".pub"]))
        usage.append(Tool("/bin/true", ["/bin/true"], keys))
        everything = tools + usage
        if args.cpus:
            for tool in everything:
                tool.argv = ["taskset", "-c", args.cpus] + tool.argv

        # Interleaved, with the order turned every round, so that a slow spell of the machine
        # falls on every tool alike.
        try:
            for round_ in range(args.warmup + args.runs):
                shift = round_ % len(everything)
                for tool in everything[shift:] + everything[:shift]:
                    elapsed, cpu = tool.run()
                    if round_ >= args.warmup:
                        tool.samples.append(elapsed)
                        tool.cpu.append(cpu)
        finally:
            if wine:
                wine.stop()

    openssl = statistics.median(openssl_tool.samples)
    true = statistics.median(usage[-1].samples)
    measured_on = machine(emulator + [args.openssl])
    print(f"{args.runs} runs each after {args.warmup} warm-up rounds, interleaved"
          + (f", on CPUs {args.cpus}" if args.cpus else "")
          + (f", pairforge and openssl under {args.emulator}: only the ratios count"
             if emulator else "") + "\n")
    for name, value in measured_on:
        print(f"- {name}: {value}")
    print()
    print("| command | median ms | p10 ms | p90 ms | median / openssl genrsa |")
    print("|---|---:|---:|---:|---:|")
    for tool in tools:
        median = statistics.median(tool.samples)
        print(f"| {tool.name} | {median:.1f} | {quantile(tool.samples, 0.1):.1f} | "
              f"{quantile(tool.samples, 0.9):.1f} | {median / openssl:.3f} |")
    print("\n| start-up | median ms | median / /bin/true |")
    print("|---|---:|---:|")
    for tool in usage:
        median = statistics.median(tool.samples)
        print(f"| {tool.name} | {median:.2f} | {median / true:.2f} |")
    pairforges = len(args.pairforge)
    own = [statistics.median(t.samples) - statistics.median(u.samples)
           for t, u in zip(tools[:pairforges], usage[:pairforges])]
    print(f"\n| own work (key run less usage error) | median ms | / {tools[0].name} |")
    print("|---|---:|---:|")
    for tool, work in zip(tools, own):
        print(f"| {tool.name} | {work:.1f} | {work / own[0]:.2f} |")

    key_cpu = [statistics.median(t.cpu) for t in tools[:pairforges]]
    print(f"\n| CPU time (user + system) | key run median ms | usage error median ms "
          f"| key run / {tools[0].name} |")
    print("|---|---:|---:|---:|")
    for tool, use, cpu in zip(tools, usage, key_cpu):
        print(f"| {tool.name} | {cpu:.1f} | {statistics.median(use.cpu):.1f} | "
              f"{cpu / key_cpu[0]:.2f} |")

    csv_path = os.path.join(args.out, "samples.csv")
    with open(csv_path, "w", newline="") as f:
        writer = csv.writer(f)
        writer.writerow(["command", "run", "ms", "cpu_ms"])
        for tool in everything:
            for i, (value, cpu) in enumerate(zip(tool.samples, tool.cpu)):
                writer.writerow([tool.name, i, f"{value:.3f}", f"{cpu:.3f}"])
    with open(os.path.join(args.out, "machine.txt"), "w") as f:
        for name, value in measured_on + [("runs", args.runs), ("warmup", args.warmup),
                                          ("cpus", args.cpus or "any")]:
            f.write(f"{name}: {value}\n")
    png_path = os.path.join(args.out, "keygen.png")
    plot(tools, csv_path, png_path)
    print(f"\nsamples: {csv_path}; machine: {args.out}/machine.txt; plot: {png_path}",
          file=sys.stderr)


if __name__ == "__main__":
    main()
