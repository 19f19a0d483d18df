#!/usr/bin/env bash
# The build type a plain configure gets: `cmake -S . -B b` without a type gives an
# optimised build with debug information and the release hardening (fortified C
# library calls, stack protector, PIE, full RELRO); a type given is kept.
# usage: check_buildtype.sh SOURCE_DIR GENERATOR
set -euo pipefail
src=$1 generator=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

# configure NAME [ARGS...]: configures the tree into $work/NAME.
configure() {
  local name=$1; shift
  cmake -S "$src" -B "$work/$name" -G "$generator" "$@" >"$work/$name.log" 2>&1 ||
    { cat "$work/$name.log" >&2; echo "FAIL: configure $name" >&2; exit 1; }
}
cached_type() { sed -n 's/^CMAKE_BUILD_TYPE:STRING=//p' "$work/$1/CMakeCache.txt"; }
# The compile command of a program source, and the link flags of the programs.
compile_of() {
  python3 -c 'import json,sys
for e in json.load(open(sys.argv[1])):
    if e["file"].endswith(sys.argv[2]): print(e["command"]); break' \
    "$work/$1/compile_commands.json" "$2"
}

configure plain
[ "$(cached_type plain)" = RelWithDebInfo ] || fail "a configure without a type gives '$(cached_type plain)'"
command=$(compile_of plain tracer/app/main.cpp)
[ -n "$command" ] || fail "no compile command for tracer/app/main.cpp"
for flag in -O2 -g -DNDEBUG -D_FORTIFY_SOURCE=2 -fstack-protector-strong -fPIE; do
  [[ " $command " == *" $flag "* ]] || fail "hoplark is compiled without $flag: $command"
done
links=$(grep -A3 '^build bin/hoplark:' "$work/plain/build.ninja" | sed -n 's/^ *LINK_FLAGS = //p')
for flag in -Wl,-z,relro -Wl,-z,now -pie; do
  [[ " $links " == *" $flag "* ]] || fail "hoplark is linked without $flag: $links"
done

# A type on the command line, and the one a build folder already has, stay.
configure debug -DCMAKE_BUILD_TYPE=Debug
[ "$(cached_type debug)" = Debug ] || fail "-DCMAKE_BUILD_TYPE=Debug gives '$(cached_type debug)'"
configure debug
[ "$(cached_type debug)" = Debug ] || fail "a second configure turns Debug into '$(cached_type debug)'"
configure release -DCMAKE_BUILD_TYPE=Release
[ "$(cached_type release)" = Release ] || fail "-DCMAKE_BUILD_TYPE=Release gives '$(cached_type release)'"

[ $failures -eq 0 ] || exit 1
echo "build types as expected"
