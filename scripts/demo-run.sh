#!/usr/bin/env bash
# The demo run: builds a demo update package with t36-pack (a firmware image
# and a folder of resources with the UI assets, heatshrink-compressed), puts it on a demo card
# made with t36-card (with an old resource set and its Manifest, which the
# update replaces), and runs the update on the virtual board with t36-sim.
# Usage: scripts/demo-run.sh [BUILD_DIR]   (default: build)
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${1:-build}
BIN="$BUILD/bin"
for tool in t36-pack t36-card t36-sim; do
  [ -x "$BIN/$tool" ] || { echo "demo-run: $BIN/$tool is missing; build first" >&2; exit 1; }
done

WORK="$BUILD/demo"
rm -rf "$WORK"
mkdir -p "$WORK/resources/apps_assets/demo" "$WORK/old/apps_assets/old"

# The user-interface assets (spinners, wave, check marks), built from their
# PNGs with t36-asset; the update installs them under /ext/apps_assets/shared/.
[ -d "$BUILD/assets/apps_assets/shared" ] || { echo "demo-run: $BUILD/assets is missing; build first" >&2; exit 1; }
cp -r "$BUILD/assets/apps_assets/shared" "$WORK/resources/apps_assets/shared"

# Payloads: an updater stage file, 96 KiB of firmware, a few resource files.
python3 - "$WORK" <<'PY'
import random, sys, os
work = sys.argv[1]
rng = random.Random(36)
open(os.path.join(work, "stage.bin"), "wb").write(bytes(rng.randrange(256) for _ in range(2048)))
open(os.path.join(work, "firmware.bin"), "wb").write(bytes(rng.randrange(256) for _ in range(96 * 1024)))
for i in range(8):
    text = ("resource %d of the demo package\n" % i) * (200 + 50 * i)
    open(os.path.join(work, "resources/apps_assets/demo/file%d.txt" % i), "w").write(text)
open(os.path.join(work, "old/apps_assets/old/stale.txt"), "w").write("from the previous update\n")
open(os.path.join(work, "old/Manifest"), "w").write(
    "V:1\nT:1700000000\nD:apps_assets/old\nF:" + "0" * 32 + ":25:apps_assets/old/stale.txt\n")
PY

"$BIN/t36-pack" --out "$WORK/pkg" --target 36 --name demo --stage "$WORK/stage.bin" \
  --firmware "$WORK/firmware.bin" --resources "$WORK/resources" --compress heatshrink \
  --timestamp 1767225600 >/dev/null

CARD="$WORK/card.img"
"$BIN/t36-card" create "$CARD" --size 128M --bkp-size 16M
"$BIN/t36-card" put "$WORK/old/apps_assets" "$WORK/old/Manifest" "$CARD:/ext"
"$BIN/t36-card" mkdir -p "$CARD:/ext/update/pkg"
"$BIN/t36-card" put "$WORK/pkg/update.json" "$WORK/pkg/updater_stage.bin" \
  "$WORK/pkg/firmware.dfu" "$WORK/pkg/resources.tar.hs" "$CARD:/ext/update/pkg"
"$BIN/t36-card" put "$WORK/pkg/.sys_update.txt" "$CARD:/ext"
echo "== card before the update"
"$BIN/t36-card" tree "$CARD"

echo "== the update on the virtual board"
status=0
"$BIN/t36-sim" --card "$CARD" --flash "$WORK/flash.bin" --until reset || status=$?

echo "== card after the update"
"$BIN/t36-card" tree "$CARD"
exit $status
