#!/usr/bin/env bash
# Regenerates the three compiled fonts from the X11 "misc-fixed" pixel fonts
# (Debian package xfonts-base) with the asset tool:
#   bash lib/lvgl_addons/fonts/generate.sh build/bin/t36-asset
set -euo pipefail
TOOL=${1:?path to t36-asset}
DIR=$(cd "$(dirname "$0")" && pwd)
MISC=/usr/share/fonts/X11/misc
RANGES=(--range 0x20-0x7E --range 0xA0-0xFF --range 0x2013-0x2026 --range 0x20AC --range 0x2190-0x2193)
for spec in "5 4x6 9" "7 6x10 11" "9 6x13 13"; do
  set -- $spec
  "$TOOL" font "$MISC/$2.pcf.gz" "$DIR/lv_font_tind_regular_$1.cpp" --format c --bpp 1 \
    "${RANGES[@]}" --line-height "$3" --base-line 2 --proportional --name "lv_font_tind_regular_$1"
done
