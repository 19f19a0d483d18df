#!/usr/bin/env bash
# Screenshots of Hoplark's window under Xvfb, tracing a route in network namespaces
# made here (nothing leaves them): the precise view, the round-trip chart (every hop,
# then one selected hop) and a rate-limited hop with its tool tip.
#
#   client 198.18.1.2 - r1 - r2 (time-exceeded limited to 1/s) - r3 ~ 10 ms +-3 ~ 198.18.4.2
#
# The last link runs through a hub and a delaying filter (vde) in a wire namespace.
# Needs root; writes PNG files into OUTDIR:
#   scripts/screenshots.sh BUILD_DIR OUTDIR
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:?usage: $0 BUILD_DIR OUTDIR}" && pwd)
out=${2:?usage: $0 BUILD_DIR OUTDIR}
mkdir -p "$out"
out=$(cd "$out" && pwd)
. "$here/scripts/deps.sh"
kv_ensure_packages xvfb imagemagick xdotool vde-switch vde-wirefilter nftables iproute2
hoplark=$build/bin/hoplark
[ -x "$hoplark" ] || { echo "no $hoplark" >&2; exit 1; }

tag=$$
c=kvsc$tag r1=kvs1$tag r2=kvs2$tag r3=kvs3$tag d=kvsd$tag w=kvsw$tag
scratch=$(mktemp -d /tmp/kvshots.XXXXXX)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for n in $c $r1 $r2 $r3 $d $w; do
    ip netns pids "$n" 2>/dev/null | xargs -r kill 2>/dev/null || true
    ip netns del "$n" 2>/dev/null || true
  done
  rm -rf "$scratch"
}
trap cleanup EXIT
for n in $c $r1 $r2 $r3 $d $w; do ip netns add "$n"; ip -n "$n" link set lo up; done

# Links 1..3 are plain veth pairs; link 4 (r3 - destination) runs through the wire.
link() { # left leftif leftaddr right rightif rightaddr
  ip -n "$1" link add "$2" type veth peer name "$5" netns "$4"
  ip -n "$1" addr add "$3/24" dev "$2"; ip -n "$1" link set "$2" up
  ip -n "$4" addr add "$6/24" dev "$5"; ip -n "$4" link set "$5" up
}
link $c eth0 198.18.1.2 $r1 eth0 198.18.1.1
link $r1 eth1 198.18.2.1 $r2 eth0 198.18.2.2
link $r2 eth1 198.18.3.1 $r3 eth0 198.18.3.2
ip -n $r3 link add eth1 type veth peer name w3 netns $w
ip -n $d link add eth0 type veth peer name wd netns $w
ip -n $r3 addr add 198.18.4.1/24 dev eth1; ip -n $r3 link set eth1 up
ip -n $d addr add 198.18.4.2/24 dev eth0; ip -n $d link set eth0 up
for b in br1 br2; do ip -n $w link add $b type bridge; done
for t in tapA tapB; do ip -n $w tuntap add $t mode tap; done
ip -n $w link set w3 master br1; ip -n $w link set tapA master br1
ip -n $w link set wd master br2; ip -n $w link set tapB master br2
for l in w3 wd br1 br2 tapA tapB; do ip -n $w link set $l up; done
ip netns exec $w vde_switch --daemon --hub --tap tapA --sock "$scratch/hub" --pidfile "$scratch/hub.pid" \
  </dev/null >"$scratch/hub.log" 2>&1
for i in $(seq 50); do [ -s "$scratch/hub.pid" ] && break; sleep 0.1; done
ip netns exec $w wirefilter --daemon --pidfile "$scratch/filter.pid" -v "$scratch/hub:tap://tapB" -d 10+3 \
  </dev/null >"$scratch/filter.log" 2>&1

ip -n $c route add default via 198.18.1.1
ip -n $r1 route add default via 198.18.2.2
ip -n $r2 route add default via 198.18.3.2
ip -n $r2 route add 198.18.1.0/24 via 198.18.2.1
ip -n $r3 route add 198.18.1.0/24 via 198.18.3.1
ip -n $r3 route add 198.18.2.0/24 via 198.18.3.1
ip -n $d route add default via 198.18.4.1
for r in $r1 $r2 $r3 $d; do
  ip netns exec $r sysctl -qw net.ipv4.ip_forward=1 net.ipv4.icmp_ratelimit=0
done
ip netns exec $r2 nft add table ip kvshot
ip netns exec $r2 nft 'add chain ip kvshot out { type filter hook output priority 0 ; }'
ip netns exec $r2 nft add rule ip kvshot out icmp type time-exceeded limit rate over 1/second burst 1 packets drop
ip netns exec $c sysctl -qw net.ipv4.ping_group_range='0 2147483647'
mkdir -p /etc/netns/$c
printf '127.0.0.1 localhost\n198.18.1.1 r1.kv.test\n198.18.2.2 r2.kv.test\n198.18.3.2 r3.kv.test\n198.18.4.2 destination.kv.test\n' \
  >/etc/netns/$c/hosts
printf 'nameserver 127.0.0.1\noptions timeout:1 attempts:1\n' >/etc/netns/$c/resolv.conf
trap 'rm -rf /etc/netns/$c; cleanup' EXIT

# A display of our own: Xvfb picks a free number and writes it to the file.
Xvfb -displayfd 3 -screen 0 800x600x24 -nolisten tcp 3>"$scratch/display" >"$scratch/xvfb.log" 2>&1 &
pids+=($!)
for i in $(seq 100); do [ -s "$scratch/display" ] && break; sleep 0.1; done
display=:$(head -n1 "$scratch/display")
[ "$display" != : ] || { echo "Xvfb did not start" >&2; cat "$scratch/xvfb.log" >&2; exit 1; }

# One window: settings as given, a trace to the destination, screenshots after waits.
# shot NAME PROBES PRECISE CHART SECONDS [ACTIONS...]
shot() {
  local name=$1 probes=$2 precise=$3 chart=$4 wait=$5; shift 5
  local home=$scratch/$name
  mkdir -p "$home/config/Kelvory" "$home/data"
  printf '[Option]\nProbes=%s\nTimeout=500\nMaxTTL=10\n[View]\nPreciseTimes=%s\nRoundTripChart=%s\n[Window]\nFrame="0,0,760,560"\n' \
    "$probes" "$precise" "$chart" >"$home/config/Kelvory/Hoplark.conf"
  ip netns exec $c capsh --drop=cap_net_raw -- -c \
    "HOME='$home' XDG_CONFIG_HOME='$home/config' XDG_DATA_HOME='$home/data' DISPLAY=$display \
     exec '$hoplark' -t 198.18.4.2" >"$scratch/$name.log" 2>&1 &
  local app=$!
  pids+=($app)
  sleep "$wait"
  import -display "$display" -window root "$out/$name.png"
  # Without a window manager nothing gives the window the focus; tool tips want it.
  DISPLAY=$display xdotool search --name '^Hoplark$' windowfocus 2>/dev/null || true
  while [ $# -gt 0 ]; do
    # click X Y NAME: a click, then a screenshot; hover X Y NAME: the pointer rests there.
    DISPLAY=$display xdotool mousemove "$2" "$3"
    [ "$1" = click ] && DISPLAY=$display xdotool click 1
    sleep 1.5
    import -display "$display" -window root "$out/$4.png"
    shift 4
  done
  kill "$app" 2>/dev/null || true
  wait "$app" 2>/dev/null || true
}

shot precise-view 6 1 0 6 click 150 116 precise-view-selected hover 550 88 rate-limited-tip
shot chart-every-hop 30 1 1 20 click 150 116 chart-selected-hop click 150 88 chart-rate-limited-hop hover 396 440 chart-tip
echo "screenshots in $out:"; ls "$out"
