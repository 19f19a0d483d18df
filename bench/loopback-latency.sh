#!/usr/bin/env bash
# The latency Hoplark adds to each probe: its precise average round trip over 100
# echo requests to 127.0.0.1 against iputils ping's over 100, measured in turns in
# the same run, inside a network namespace of its own (so nothing leaves its
# loopback). Prints each turn and the ratio of the means (goal: at most 1.5), and
# beside it the ratio to ping -U, which times from user space to user space instead
# of by the kernel's receive stamp (as both ping and Hoplark do by default).
# Needs root (the namespace) and ping (iputils-ping); run against a Release build:
#   bench/loopback-latency.sh build-rel [TURNS]
set -euo pipefail
build=${1:?usage: $0 BUILD_DIR [TURNS]}
turns=${2:-3}
hoplark=$(cd "$build" && pwd)/bin/hoplark
[ -x "$hoplark" ] || { echo "no $hoplark" >&2; exit 1; }
command -v ping >/dev/null || { echo "ping is missing (Debian package iputils-ping)" >&2; exit 1; }
[ "$(id -u)" -eq 0 ] || { echo "needs root for its network namespace" >&2; exit 1; }

ns=kvlat$$
ip netns add "$ns"
trap 'ip netns del "$ns"' EXIT
ip -n "$ns" link set lo up
# Hoplark as a desktop user runs it: the ICMP datagram socket.
ip netns exec "$ns" sysctl -qw net.ipv4.ping_group_range='0 2147483647'

probes=100
ping_sum=0 user_sum=0 hop_sum=0
avg() { sed -n 's|.*= [0-9.]*/\([0-9.]*\)/.*|\1|p'; }
us() { awk -v v="$1" 'BEGIN { printf "%.1f", v * 1000 }'; }
for turn in $(seq "$turns"); do
  # Both send each request as soon as the last one is answered.
  p=$(ip netns exec "$ns" ping -n -q -A -c $probes 127.0.0.1 | avg)
  u=$(ip netns exec "$ns" ping -n -q -A -U -c $probes 127.0.0.1 | avg)
  h=$(ip netns exec "$ns" capsh --drop=cap_net_raw -- -c \
        "'$hoplark' --report -p -n --probes $probes --format %T 127.0.0.1")
  # ping prints milliseconds, %T microseconds.
  p_us=$(us "$p") u_us=$(us "$u")
  echo "turn $turn: ping avg ${p_us} us, ping -U avg ${u_us} us, hoplark precise avg ${h} us"
  ping_sum=$(awk -v a="$ping_sum" -v b="$p_us" 'BEGIN { print a + b }')
  user_sum=$(awk -v a="$user_sum" -v b="$u_us" 'BEGIN { print a + b }')
  hop_sum=$(awk -v a="$hop_sum" -v b="$h" 'BEGIN { print a + b }')
done
awk -v h="$hop_sum" -v p="$ping_sum" -v u="$user_sum" -v n="$turns" -v k=$probes 'BEGIN {
  printf "loopback latency per probe (%d turns of %d probes): hoplark %.1f us, ping %.1f us, ratio %.2f (goal <= 1.5)\n",
         n, k, h / n, p / n, h / p
  printf "against ping -U (timed in user space, without the receive stamp): ping -U %.1f us, ratio %.2f\n", u / n, h / u }'
