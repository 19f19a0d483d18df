#!/usr/bin/env bash
# scripts/deb.sh [--install]: builds the Debian package from a clean clone of the
# committed tree (Release, in a scratch folder), checks it (tests/packaging), and
# copies it into build-deb/. With --install (root), it then installs the package on
# this machine with apt, checks the menu entries and the helper's right, pings
# 127.0.0.1 as the user nobody through the installed helper in a network namespace
# of its own, and purges the package again. KV_JOBS limits the build's jobs.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
. "$here/scripts/deps.sh"
kv_ensure_packages "${KV_BUILD_PACKAGES[@]}" git desktop-file-utils appstream man-db dpkg-dev libcap2-bin
install=false
[ "${1:-}" = --install ] && install=true
work=$(mktemp -d /tmp/kvdeb.XXXXXX)
ns=""
cleanup() { [ -n "$ns" ] && ip netns del "$ns" 2>/dev/null; rm -rf "$work"; }
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

git clone --quiet "$here" "$work/src"
cmake -S "$work/src" -B "$work/build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$work/build" -- -j"${KV_JOBS:-$(nproc)}" >/dev/null
(cd "$work/build" && cpack -G DEB >/dev/null)
set +e
"$work/src/tests/packaging/check_package.sh" "$work/src" "$work/build"
status=$?
set -e
[ $status -eq 0 ] || [ $status -eq 77 ] || fail "package checks"
mkdir -p "$here/build-deb"
deb=$(ls "$work"/build/*.deb)
cp "$deb" "$here/build-deb/"
echo "package: build-deb/$(basename "$deb")"
$install || exit 0

[ "$(id -u)" -eq 0 ] || fail "--install needs root"
dpkg-query -W -f='${Status}' kelvory 2>/dev/null | grep -q 'install ok installed' &&
  fail "kelvory is installed already; remove it first"
apt-get install -y "$here/build-deb/$(basename "$deb")" >/dev/null
trap 'apt-get purge -y kelvory >/dev/null; cleanup' EXIT
for app in hoplark portlume; do
  entry=/usr/share/applications/$app.desktop
  desktop-file-validate "$entry" || fail "$entry"
  exec=$(sed -n 's/^Exec=\([^ ]*\).*/\1/p' "$entry")
  command -v "$exec" >/dev/null || fail "$entry starts $exec, which is not on PATH"
  [ -f "/usr/share/icons/hicolor/48x48/apps/$app.png" ] || fail "no icon for $app"
  [ -z "$(getcap "/usr/bin/$app")" ] || fail "/usr/bin/$app holds a capability"
done
getcap /usr/libexec/kelvory/hoplark-probe | grep -q cap_net_raw || fail "the helper has no raw-socket right"
getcap /usr/libexec/kelvory/portlume-close | grep -q cap_net_admin || fail "the close helper has no network-admin right"
ns=kvdeb$$
ip netns add "$ns"
ip -n "$ns" link set lo up
ip netns exec "$ns" sysctl -qw net.ipv4.ping_group_range="1 0"
mkdir -p "$work/home" && chown 65534:65534 "$work/home" && chmod 755 "$work"
out=$(timeout 60 ip netns exec "$ns" setpriv --reuid=65534 --regid=65534 --clear-groups -- \
        env HOME="$work/home" XDG_CONFIG_HOME="$work/home" XDG_DATA_HOME="$work/home" \
        XDG_RUNTIME_DIR="$work/home" hoplark --report -p -n --verbose --probes 2 --timeout 500 \
        --format '%i %r/%s' 127.0.0.1 2>&1) || fail "ping as nobody: $out"
echo "$out"
[[ $out == *"through the probe helper /usr/libexec/kelvory/hoplark-probe"* && $out == *"127.0.0.1 2/2"* ]] ||
  fail "not a ping through the installed helper"
echo "installed, pinged as nobody through the helper, removed"
