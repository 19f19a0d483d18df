#!/usr/bin/env bash
# The packaging, checked from a build folder: the desktop entries, AppStream metadata
# and the manual pages (made at build time) pass their validators, the shell completion
# offers the options; the Debian package holds exactly what
# `cmake --install` lays down, with its dependencies and a post-install step that
# gives the probe helper alone the raw-socket right; and as installed by the package,
# a user without any ICMP right pings through the helper.
# usage: check_package.sh SOURCE_DIR BUILD_DIR   (exit 77: skipped, not root)
set -euo pipefail
src=$1 build=$2
fail() { echo "FAIL: $*" >&2; exit 1; }
work=$(mktemp -d /tmp/kvpackage.XXXXXX)
ns=""
cleanup() { [ -n "$ns" ] && ip netns del "$ns" 2>/dev/null; rm -rf "$work"; }
trap cleanup EXIT

# Metadata, as a distribution's checks see it: no warning, no hint.
out=$(desktop-file-validate "$src"/tracer/resources/hoplark.desktop "$src"/viewer/resources/portlume.desktop 2>&1) ||
  fail "desktop-file-validate: $out"
[ -z "$out" ] || fail "desktop-file-validate says: $out"
appstreamcli validate --no-net "$src"/tracer/resources/*.metainfo.xml "$src"/viewer/resources/*.metainfo.xml \
  >"$work/appstream.log" 2>&1 || fail "appstreamcli validate: $(cat "$work/appstream.log")"
for page in "$build"/tracer/resources/hoplark.1 "$build"/viewer/resources/portlume.1; do
  warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -E UTF-8 -l "$page" 2>&1 >/dev/null)
  [ -z "$warnings" ] || fail "man $page: $warnings"
done

# Shell completion: the words offered after what was typed.
complete_words() { # PROGRAM WORDS...: what completing the last word offers
  local program=$1; shift
  bash -c 'source "$1"; shift; COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1)); _'"$program"'; echo "${COMPREPLY[*]}"' \
    _ "$build/$([ "$program" = hoplark ] && echo tracer || echo viewer)/resources/$program.bash-completion" "$program" "$@"
}
check_completion() { # EXPECTED PROGRAM WORDS...
  local expected=$1; shift
  local got; got=$(complete_words "$@")
  [ "$got" = "$expected" ] || fail "completing '$*' offers '$got', not '$expected'"
}
check_completion "--report" hoplark --r
check_completion "--verbose --version" hoplark --report --ve
check_completion "--json" hoplark --report --js
check_completion "--quiet" portlume --watch --qu
check_completion "--json" portlume --once --js
check_completion "" hoplark --report --probes ""
check_completion "-6" hoplark --report -6
check_completion "--once" portlume --on
check_completion "--no-tcp --no-udp --no-listen" portlume --watch --no-
check_completion "--interval" portlume --watch --int
check_completion "" portlume --once --int

# What the install lays down and what the package holds: the same files.
DESTDIR="$work/install" cmake --install "$build" --prefix /usr >/dev/null
(cd "$work/install" && find . \( -type f -o -type l \) | sed 's|^\./|/|' | sort) >"$work/installed.txt"
(cd "$build" && cpack -G DEB -B "$work/deb" -D CPACK_DEBIAN_COMPRESSION_TYPE=gzip >"$work/cpack.log" 2>&1) ||
  fail "cpack: $(cat "$work/cpack.log")"
deb=$(ls "$work"/deb/*.deb)
dpkg-deb --fsys-tarfile "$deb" | tar -t | grep -v '/$' | sed 's|^\./|/|' | sort >"$work/packaged.txt"
diff -u "$work/installed.txt" "$work/packaged.txt" || fail "the package's contents differ from the install"
grep -qx /usr/libexec/kelvory/hoplark-probe "$work/packaged.txt" || fail "no probe helper in the package"
grep -qx /usr/libexec/kelvory/portlume-close "$work/packaged.txt" || fail "no close helper in the package"
# The windows, the SNMP reader, the history and the metrics endpoint's HTTP server are modules
# the programs load only when used.
for module in libkvmib.so libhoplark-window.so libportlume-window.so libportlume-snmp.so libportlume-history.so libkelvory-metrics.so; do
  grep -qx "/usr/lib/kelvory/$module" "$work/packaged.txt" || fail "no $module in the package"
done

depends=$(dpkg-deb -f "$deb" Depends)
for d in libcap2-bin libcap2 libqt6widgets6 libqt6httpserver6 libc6; do
  [[ ", $depends," == *", $d"[\ ,]* ]] || fail "Depends lacks $d: $depends"
done
dpkg-deb -e "$deb" "$work/control"
grep -q 'setcap cap_net_raw+ep "$helper"' "$work/control/postinst" || fail "postinst gives no right"
grep -q 'setcap cap_net_admin+ep "$closer"' "$work/control/postinst" || fail "postinst gives the close helper no right"
[ "$(grep -c setcap "$work/control/postinst")" = 2 ] || fail "postinst sets more than one capability per helper"
grep -qx 'helper=/usr/libexec/kelvory/hoplark-probe' "$work/control/postinst" || fail "postinst names another file"
grep -qx 'closer=/usr/libexec/kelvory/portlume-close' "$work/control/postinst" || fail "postinst names another file"
grep -q chmod "$work/control/postinst" && fail "postinst changes modes"

# As installed: the post-install step run on the unpacked tree, then a ping by the
# user nobody, with ICMP datagram sockets disallowed, in a namespace of its own.
if [ "$(id -u)" -ne 0 ]; then
  [ "${CI:-}" = true ] && fail "needs root for the namespace trace; CI must run it"
  echo "skipped: the trace through the installed helper needs root" >&2
  exit 77
fi
root="$work/root"
dpkg-deb -x "$deb" "$root"
chmod 755 "$work" "$root"
sed "s|^helper=|helper=$root|; s|^closer=|closer=$root|" "$work/control/postinst" >"$work/postinst"
sh "$work/postinst" configure
getcap "$root/usr/libexec/kelvory/hoplark-probe" | grep -q cap_net_raw || fail "postinst gave the helper no right"
getcap "$root/usr/libexec/kelvory/portlume-close" | grep -q cap_net_admin || fail "postinst gave the close helper no right"
for p in "$root"/usr/bin/*; do
  [ -z "$(getcap "$p")" ] || fail "$p holds a capability"
  [ ! -u "$p" ] || fail "$p is set-user-ID"
done
ns=kvpkg$$
ip netns add "$ns"
ip -n "$ns" link set lo up
ip netns exec "$ns" sysctl -qw net.ipv4.ping_group_range="1 0"
mkdir -p "$work/home" && chown 65534:65534 "$work/home"
set +e
timeout 60 ip netns exec "$ns" setpriv --reuid=65534 --regid=65534 --clear-groups -- \
  env HOME="$work/home" XDG_CONFIG_HOME="$work/home" XDG_DATA_HOME="$work/home" XDG_RUNTIME_DIR="$work/home" \
  "$root/usr/bin/hoplark" --report -p -n --verbose --probes 2 --timeout 500 --format '%i %r/%s' 127.0.0.1 \
  >"$work/out" 2>"$work/err"
status=$?
set -e
[ $status -eq 0 ] || fail "ping as nobody ended with $status: $(cat "$work/err")"
[ "$(cat "$work/out")" = "127.0.0.1 2/2" ] || fail "ping output: $(cat "$work/out")"
grep -qx "hoplark: probes went through the probe helper $root/usr/libexec/kelvory/hoplark-probe" "$work/err" ||
  fail "not through the installed helper: $(cat "$work/err")"
echo "package checks passed"
