#!/usr/bin/env bash
# Prints one line per group of skipped tests with the reason the tests gave, read
# from the JUnit file ctest wrote (ctest-junit.xml) in each build directory given.
# Both kinds of skip are read: a GoogleTest skip (its message sits between
# "Skipped" and "[  SKIPPED ]") and a script that ends with ctest's skip code (its
# last line of output is its reason). Disabled tests are not skips.
for dir in "$@"; do
  junit=$dir/ctest-junit.xml
  [ -f "$junit" ] || continue
  awk -v build="$(basename "$dir")" '
    function unescape(s) {
      gsub(/&lt;/, "<", s); gsub(/&gt;/, ">", s); gsub(/&quot;/, "\"", s)
      gsub(/&apos;/, "\047", s); gsub(/&amp;/, "\\&", s)
      return s
    }
    function note(group, reason,   key) {
      if (reason == "") reason = "no reason given"
      key = group "\t" reason
      if (!(key in count)) order[++n] = key
      count[key]++
    }
    /<testcase / {
      match($0, /name="[^"]*"/); name = unescape(substr($0, RSTART + 6, RLENGTH - 7))
      kind = ""; out = 0; gtest = ""; inGtest = 0; last = ""; next
    }
    /<skipped message="SKIP_RETURN_CODE=/ { kind = "code"; next }
    /<skipped message="SKIP_REGULAR_EXPRESSION_MATCHED"/ { kind = "gtest"; next }
    /<system-out>/ { out = 1; sub(/.*<system-out>/, "") }
    out {
      line = $0
      ended = sub(/<\/system-out>.*/, "", line)
      line = unescape(line)
      if (inGtest && line ~ /^\[  SKIPPED \]/) inGtest = 0
      else if (inGtest) gtest = gtest == "" ? line : gtest " " line
      if (line ~ /: Skipped$/) { inGtest = 1; gtest = "" }
      if (line != "") last = line
      if (ended) out = 0
    }
    /<\/testcase>/ {
      group = name; sub(/\..*/, "", group)
      if (kind == "gtest") note(group, gtest)
      else if (kind == "code") note(group, last)
      kind = ""
    }
    END {
      for (i = 1; i <= n; i++) {
        split(order[i], part, "\t")
        printf "skipped in %s: %s (%d test%s): %s\n", build, part[1], count[order[i]],
               count[order[i]] == 1 ? "" : "s", part[2]
      }
    }' "$junit"
done
