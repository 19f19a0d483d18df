#!/usr/bin/env bash
# The lean table in one command: builds the benchmarks as ./test does (build-bench/,
# Release) with the packages they use, then runs bench_lean, which prints every
# figure beside its reference measured in the same run and closes with the table.
# Needs root (network namespaces). About 75 s with --quick; arguments go to bench_lean:
#   bench/lean-figures.sh [--quick] [--only dump,startup,busy,window,churn,hoplark]
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
. "$here/scripts/deps.sh"
[ "$(id -u)" -eq 0 ] || { echo "needs root for its network namespaces" >&2; exit 1; }
kv_ensure_packages "${KV_BUILD_PACKAGES[@]}" "${KV_BENCH_PACKAGES[@]}"
[ -f "$here/build-bench/build.ninja" ] ||
  cmake -S "$here" -B "$here/build-bench" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKELVORY_BENCH=ON >/dev/null
cmake --build "$here/build-bench" --target bench_lean -- -j"${KV_JOBS:-$(nproc)}" >&2
exec "$here/build-bench/bin/bench_lean" "$@"
