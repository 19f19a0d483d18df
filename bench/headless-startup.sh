#!/usr/bin/env bash
# What the programs cost to start without a window: the median wall time from start to
# exit and the peak resident memory of `hoplark --version`, `--help`, `--report --help`
# and `portlume --once` (with no tables, so only the start is measured), each beside
# `ss -V` measured in turns in the same run, as a ratio; and the shared libraries each
# loads (the dynamic loader's own count, modules loaded at run time included), with the
# window, X11, OpenGL, SNMP and TLS libraries among them named. Nothing is sent
# anywhere. Run against a Release build:
#   bench/headless-startup.sh build [RUNS]
set -euo pipefail
build=${1:?usage: $0 BUILD_DIR [RUNS]}
runs=${2:-50}
bin=$(cd "$build" && pwd)/bin
for p in hoplark portlume; do
  [ -x "$bin/$p" ] || { echo "no $bin/$p" >&2; exit 1; }
done
command -v ss >/dev/null || { echo "ss is missing (Debian package iproute2)" >&2; exit 1; }
scratch=$(mktemp -d /tmp/kvstart.XXXXXX)
trap 'rm -rf "$scratch"' EXIT

# The kernel's peak memory of a program includes that of the process that started it
# (counted until the new program replaces it), so each run is started by this small
# launcher rather than by the script's interpreter.
cat >"$scratch/launch.c" <<'C'
#include <fcntl.h>
#include <stdio.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
/* launch PROGRAM ARGS...: runs it with its output discarded; prints "ns KB status". */
int main(int argc, char** argv)
{
    if (argc < 2)
        return 2;
    struct timespec a, b;
    clock_gettime(CLOCK_MONOTONIC, &a);
    pid_t pid = fork();
    if (pid == 0) {
        int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        dup2(null, 2);
        execvp(argv[1], argv + 1);
        _exit(127);
    }
    int status = 0;
    struct rusage usage;
    if (pid < 0 || wait4(pid, &status, 0, &usage) != pid)
        return 1;
    clock_gettime(CLOCK_MONOTONIC, &b);
    printf("%lld %ld %d\n", (b.tv_sec - a.tv_sec) * 1000000000LL + (b.tv_nsec - a.tv_nsec), usage.ru_maxrss,
           WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
    return 0;
}
C
cc -O2 -static -o "$scratch/launch" "$scratch/launch.c" 2>/dev/null || cc -O2 -o "$scratch/launch" "$scratch/launch.c"

exec env HOME="$scratch" XDG_CONFIG_HOME="$scratch" XDG_DATA_HOME="$scratch" XDG_CACHE_HOME="$scratch" \
  XDG_RUNTIME_DIR="$scratch" python3 - "$bin" "$runs" "$scratch/launch" <<'PY'
import os, re, statistics, subprocess, sys

bin_dir, runs, launcher = sys.argv[1], int(sys.argv[2]), sys.argv[3]
reference = ["ss", "-V"]
cases = [
    ("hoplark --version", [f"{bin_dir}/hoplark", "--version"]),
    ("hoplark --help", [f"{bin_dir}/hoplark", "--help"]),
    ("hoplark --report --help", [f"{bin_dir}/hoplark", "--report", "--help"]),
    ("portlume --once (no tables)", [f"{bin_dir}/portlume", "--once", "--numeric", "--no-tcp", "--no-udp"]),
]
heavy = re.compile(r"Qt6(Gui|Widgets|OpenGL|DBus|XcbQpa)|libX|libxcb|libGL|libEGL|netsnmp|libssl|libcrypto")

def run(argv):
    """Wall time in ms and peak RSS in KB of one run."""
    out = subprocess.run([launcher] + argv, stdout=subprocess.PIPE, text=True, check=True).stdout.split()
    if out[2] != "0":
        sys.exit(f"{' '.join(argv)} ended with status {out[2]}")
    return int(out[0]) / 1e6, int(out[1])

def libraries(argv):
    """The shared objects the dynamic loader maps for one run, in load order."""
    env = dict(os.environ, LD_DEBUG="files")
    err = subprocess.run(argv, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True).stderr
    names = []
    for m in re.finditer(r"file=(\S+) \[\d+\];  generating link map", err):
        if m.group(1) not in names:
            names.append(m.group(1))
    return names

times = {name: [] for name, _ in cases}
rss = {name: [] for name, _ in cases}
ref_times, ref_rss = [], []
for _ in range(runs):  # in turns, so that a change in the machine's load hits all alike
    t, m = run(reference)
    ref_times.append(t)
    ref_rss.append(m)
    for name, argv in cases:
        t, m = run(argv)
        times[name].append(t)
        rss[name].append(m)

ref_t, ref_m = statistics.median(ref_times), statistics.median(ref_rss)
ref_libs = libraries(reference)
print(f"{runs} runs each, medians; reference `{' '.join(reference)}`: {ref_t:.2f} ms, "
      f"{ref_m / 1024:.1f} MB, {len(ref_libs)} libraries")
for name, argv in cases:
    t, m = statistics.median(times[name]), statistics.median(rss[name])
    libs = libraries(argv)
    named = sorted({os.path.basename(l) for l in libs if heavy.search(l)})
    print(f"{name}: {t:.2f} ms ({t / ref_t:.2f} x ss -V), {m / 1024:.1f} MB ({m / ref_m:.2f} x), "
          f"{len(libs)} libraries; window/X11/GL/SNMP/TLS: {', '.join(named) if named else 'none'}")
PY
