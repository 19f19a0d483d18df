#!/usr/bin/env bash
# The tracked C++ sources follow .clang-format: names every file clang-format would
# change. Other major versions of clang-format lay code out differently, so the
# check wants 14 (scripts/deps.sh installs it); without it the check is skipped,
# except under CI, where it fails.
# usage: check_format.sh SOURCE_DIR
set -euo pipefail
src=$1
tool=${CLANG_FORMAT:-clang-format}
unavailable() {
  echo "$1" >&2
  [ "${CI:-}" = true ] && exit 1
  exit 77
}
command -v "$tool" >/dev/null || unavailable "skipped: $tool is not installed"
"$tool" --version | grep -q 'version 14\.' ||
  unavailable "skipped: the check needs clang-format 14, found: $("$tool" --version)"

cd "$src"
if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  mapfile -t files < <(git ls-files -- '*.cpp' '*.h')
else
  mapfile -t files < <(find common tracer viewer tests bench fuzz -name '*.cpp' -o -name '*.h' | sort)
fi
[ "${#files[@]}" -gt 0 ] || { echo "no C++ sources found under $src" >&2; exit 1; }

differ=()
for f in "${files[@]}"; do
  "$tool" --style=file --dry-run --Werror "$f" >/dev/null 2>&1 || differ+=("$f")
done
if [ "${#differ[@]}" -gt 0 ]; then
  echo "${#differ[@]} file(s) differ from .clang-format (fix with: clang-format -i FILE):" >&2
  printf '  %s\n' "${differ[@]}" >&2
  exit 1
fi
echo "${#files[@]} files follow .clang-format"
