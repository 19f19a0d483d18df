#!/usr/bin/env bash
# Prints one line per group of skipped tests with the reason the tests gave, read
# from ctest's log of the last run in each build directory given.
for dir in "$@"; do
  log=$dir/Testing/Temporary/LastTest.log
  [ -f "$log" ] || continue
  awk -v build="$(basename "$dir")" '
    /: Skipped$/ { reading = 1; reason = ""; next }
    reading && /^\[  SKIPPED \] [^ ]+ \(/ {
      split($4, name, "."); group = name[1]
      if (reason == "") reason = "no reason given"
      key = group "\t" reason
      if (!(key in count)) order[++n] = key
      count[key]++
      reading = 0; next
    }
    reading { reason = reason == "" ? $0 : reason " " $0 }
    END {
      for (i = 1; i <= n; i++) {
        split(order[i], part, "\t")
        printf "skipped in %s: %s (%d test%s): %s\n", build, part[1], count[order[i]],
               count[order[i]] == 1 ? "" : "s", part[2]
      }
    }' "$log"
done
