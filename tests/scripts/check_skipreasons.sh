#!/usr/bin/env bash
# scripts/skipreasons.sh on what a real ctest run writes: a GoogleTest skip, a
# script ending with the skip code, a pass and a disabled test. Each skip group is
# listed once with its reason; passes and disabled tests are not.
# usage: check_skipreasons.sh SOURCE_DIR
set -euo pipefail
src=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cat >"$work/CMakeLists.txt" <<'CMAKE'
cmake_minimum_required(VERSION 3.20)
project(skips NONE)
enable_testing()
foreach(t A B)
  add_test(NAME Namespaces.${t} COMMAND sh -c "echo '[ RUN      ] Namespaces.${t}'; echo 'x.cpp:9: Skipped'; echo 'needs root <netns> & ip'; echo '[  SKIPPED ] Namespaces.${t} (0 ms)'")
  set_tests_properties(Namespaces.${t} PROPERTIES SKIP_REGULAR_EXPRESSION "\\[  SKIPPED \\]")
endforeach()
add_test(NAME packaging COMMAND sh -c "echo checking; echo 'skipped: the check needs root'; exit 77")
set_tests_properties(packaging PROPERTIES SKIP_RETURN_CODE 77)
add_test(NAME Passing.One COMMAND sh -c "echo '[  SKIPPED ] is only text here'")
add_test(NAME Off.One COMMAND true)
set_tests_properties(Off.One PROPERTIES DISABLED TRUE)
CMAKE
cmake -S "$work" -B "$work/build" >/dev/null
ctest --test-dir "$work/build" --output-junit "$work/build/ctest-junit.xml" >/dev/null
got=$("$src/scripts/skipreasons.sh" "$work/build")
want="skipped in build: Namespaces (2 tests): needs root <netns> & ip
skipped in build: packaging (1 test): skipped: the check needs root"
if [ "$got" != "$want" ]; then
  printf 'skipreasons printed:\n%s\nexpected:\n%s\n' "$got" "$want" >&2
  exit 1
fi
echo "skip reasons listed as expected"
