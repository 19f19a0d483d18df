# Sourced by ./run and ./test: installs the Debian packages the build needs.
# kv_ensure_packages PKG...: installs what is missing with apt-get when root;
# otherwise prints the exact command and exits.
kv_ensure_packages() {
  local missing=()
  local p
  for p in "$@"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
      missing+=("$p")
    fi
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  if [ "$(id -u)" -ne 0 ]; then
    echo "Missing packages. Install them with:" >&2
    echo "  sudo apt-get install -y ${missing[*]}" >&2
    exit 1
  fi
  echo "Installing: ${missing[*]}" >&2
  export DEBIAN_FRONTEND=noninteractive
  apt-get install -y --no-install-recommends "${missing[@]}" >&2 ||
    { apt-get update >&2 && apt-get install -y --no-install-recommends "${missing[@]}" >&2; } ||
    { echo "apt-get install failed" >&2; exit 1; }
}

# Qt's HTTP server for the metrics endpoint: Debian 12's qt6-httpserver-dev needs
# qt6-websockets-dev for its CMake files without depending on it.
KV_BUILD_PACKAGES=(g++ cmake ninja-build qt6-base-dev qt6-httpserver-dev qt6-websockets-dev libgl-dev libcap-dev
                   libsnmp-dev libcrypt-dev pkgconf libmaxminddb-dev libsqlite3-dev)
# The packaging checks: validators for the desktop entries, AppStream data and manual
# pages, and dpkg-dev for the Debian package; a hub and a delaying filter (vde) and
# iputils ping for the delayed-link test; clang-format for the format check; the
# Prometheus server (with promtool) and curl that scrape and query the exporter.
KV_TEST_PACKAGES=(googletest libgtest-dev libgmock-dev libbenchmark-dev clang libclang-rt-14-dev clang-format
                  iproute2 nftables libcap2-bin procps util-linux
                  desktop-file-utils appstream man-db dpkg-dev xvfb snmpd snmp
                  vde-switch vde-wirefilter iputils-ping prometheus curl libmaxmind-db-writer-perl)
# The benchmarks (bench/, built by ./test, run by hand as root): Google Benchmark, ip
# and ss for their namespaces and references, strace for the lean table's counts of
# kernel requests and file opens, traceroute for the trace benchmark's reference.
KV_BENCH_PACKAGES=(libbenchmark-dev iproute2 strace traceroute)
