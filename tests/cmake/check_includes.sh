#!/usr/bin/env bash
# cmake/includecheck.cmake on small trees: each case is one engine file (under the
# widget rule) or one helper file (under the no-Qt rule) with the includes given, and
# the check must refuse it naming the offending line, or pass it.
# usage: check_includes.sh SOURCE_DIR QT_INCLUDE_DIR
set -euo pipefail
src=$1 qt=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0

# run_case NAME RULE WANT FILE_TEXT [EXPECTED_LINE]: WANT is pass or fail; a failing
# case must print EXPECTED_LINE.
run_case() {
  local name=$1 rule=$2 want=$3 text=$4 expected=${5:-}
  local tree=$work/$name
  mkdir -p "$tree/engine" "$tree/ui" "$tree/plain"
  # Our own headers: one of the window's, one widget-free, one that reaches the window's.
  printf '#pragma once\n#include <QObject>\n#include <QTreeView>\n' >"$tree/ui/view.h"
  printf '#pragma once\n#include <vector>\n#include <QString>\n' >"$tree/plain/values.h"
  printf '#pragma once\n#include "ui/view.h"\n' >"$tree/plain/indirect.h"
  printf '%b' "$text" >"$tree/engine/file.cpp"
  printf 'root %s\nqt %s\n%s %s\n' "$tree" "$qt" "$rule" "$tree/engine/file.cpp" >"$tree/manifest"
  local out status=0
  out=$(cmake -DMANIFEST="$tree/manifest" -DSTAMP="$tree/stamp" -P "$src/cmake/includecheck.cmake" 2>&1) || status=$?
  if [ "$want" = pass ]; then
    if [ $status -ne 0 ] || [ ! -f "$tree/stamp" ]; then
      printf 'FAIL %s: refused a clean file:\n%s\n' "$name" "$out" >&2
      failures=$((failures + 1))
    fi
    return
  fi
  # A refusal's lines are folded by CMake's message; join them back.
  local joined
  joined=$(printf '%s' "$out" | tr -s ' \n' ' ')
  if [ $status -eq 0 ] || [ -f "$tree/stamp" ]; then
    printf 'FAIL %s: passed a file that breaks the rule\n' "$name" >&2
    failures=$((failures + 1))
  elif [[ $joined != *"$expected"* ]]; then
    printf 'FAIL %s: expected "%s" in:\n%s\n' "$name" "$expected" "$out" >&2
    failures=$((failures + 1))
  fi
}

clean='#include "plain/values.h"\n#include <QObject>\n#include <QtCore/QTimer>\n#include <vector>\n'
run_case clean widgets pass "$clean// #include <QWidget> in a comment\n/* #include <QMainWindow> */\n"
run_case module_path widgets fail "$clean#include <QtWidgets/QWidget>\n" \
  "engine/file.cpp:5: includes <QtWidgets/QWidget>, a header of QtWidgets"
run_case class_name widgets fail "#include <vector>\n#include <QWidget>\n" \
  "engine/file.cpp:2: includes <QWidget>, a header of QtWidgets"
run_case main_window widgets fail "  #  include <QMainWindow>\n" \
  "engine/file.cpp:1: includes <QMainWindow>, a header of QtWidgets"
run_case quoted widgets fail "#include \"QTreeView\"\n" \
  "engine/file.cpp:1: includes \"QTreeView\", a header of QtWidgets"
run_case lower_case widgets fail "#include <qwidget.h>\n" \
  "engine/file.cpp:1: includes <qwidget.h>, a header of QtWidgets"
run_case gui_class widgets fail "#include <QImage>\n" \
  "engine/file.cpp:1: includes <QImage>, a header of QtGui"
run_case gui_path widgets fail "#include <QtGui/QPainter>\n" \
  "engine/file.cpp:1: includes <QtGui/QPainter>, a header of QtGui"
run_case module_header widgets fail "#include <QtWidgets>\n" \
  "engine/file.cpp:1: includes <QtWidgets>, a header of QtWidgets"
run_case through_ours widgets fail "#include \"plain/indirect.h\"\n" \
  "ui/view.h:3: includes <QTreeView>, a header of QtWidgets (through engine/file.cpp -> plain/indirect.h)"
run_case helper_clean noqt pass "#include <vector>\n#include <sys/socket.h>\n"
run_case helper_core noqt fail "#include <cstdio>\n#include <QObject>\n" \
  "engine/file.cpp:2: includes <QObject>, a Qt header"
run_case helper_path noqt fail "#include <QtCore/qglobal.h>\n" \
  "engine/file.cpp:1: includes <QtCore/qglobal.h>, a Qt header"
run_case helper_through_ours noqt fail "#include \"plain/values.h\"\n" \
  "plain/values.h:3: includes <QString>, a Qt header (through engine/file.cpp)"

[ $failures -eq 0 ] || exit 1
echo "every case checked as expected"
