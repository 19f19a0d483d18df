#!/usr/bin/env bash
# scripts/icons.sh: renders each program's scalable icon into the fixed sizes the
# desktop's icon theme looks for (hicolor 16-256). Run it after changing an SVG; the
# PNG files it writes are kept in the tree, so the build needs no SVG renderer.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
. "$here/scripts/deps.sh"
kv_ensure_packages librsvg2-bin
render() { # SVG OUTDIR NAME SIZES...
  local svg=$1 out=$2 name=$3; shift 3
  for s in "$@"; do
    rsvg-convert -w "$s" -h "$s" "$svg" -o "$out/${name}_$s.png"
  done
}
render "$here/tracer/resources/icons/hoplark.svg" "$here/tracer/resources/icons" hoplark 16 22 24 32 48 64 128 256
# Portlume's 16-128 are drawn by viewer/resources/tools/genicons.cpp (the program embeds them).
render "$here/viewer/resources/icons/portlume.svg" "$here/viewer/resources/icons" portlume 22 24 256
