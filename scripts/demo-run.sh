#!/usr/bin/env bash
# The demo run: builds a demo update package with t36-pack (a firmware image
# and a folder of resources with the UI assets, heatshrink-compressed), puts it on a demo card
# made with t36-card (with an old resource set and its Manifest, which the
# update replaces), and runs the update on the virtual board with t36-sim,
# with a charger and a battery so that both panels are lit. It writes a PNG
# of each panel whenever its glass changes, a GIF of the whole run, and a
# PNG of each panel per scene (install, success, reboot; and the failure
# scene from a second, short run on a card whose pointer file names a
# manifest that is not there), checks every picture with pngcheck and the
# GIF with gifsicle, and prints their paths.
# Usage: scripts/demo-run.sh [BUILD_DIR [WORK_DIR]]   (default: build, BUILD_DIR/demo)
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${1:-build}
BIN="$BUILD/bin"
for tool in t36-pack t36-card t36-sim; do
  [ -x "$BIN/$tool" ] || { echo "demo-run: $BIN/$tool is missing; build first" >&2; exit 1; }
done
for peer in pngcheck gifsicle; do
  command -v "$peer" >/dev/null || { echo "demo-run: $peer is missing (scripts/deps.sh installs it)" >&2; exit 1; }
done

WORK=${2:-$BUILD/demo}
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
# The failure card: the same card, its pointer file naming a missing manifest.
FAILED_CARD="$WORK/failed-card.img"
cp "$CARD" "$FAILED_CARD"
"$BIN/t36-card" put "$WORK/pkg/.sys_update.txt" "$CARD:/ext"
printf '/ext/update/missing/update.json' > "$WORK/missing-pointer.txt"
cp "$WORK/missing-pointer.txt" "$WORK/.sys_update.txt"
"$BIN/t36-card" put "$WORK/.sys_update.txt" "$FAILED_CARD:/ext"
echo "== card before the update"
"$BIN/t36-card" tree "$CARD"

# A charger with a battery: the front panel's service starts once the power
# service reports the battery.
SCENARIO="$WORK/demo.scenario"
printf 'charger = yes\ncharger_battery = 1\n' > "$SCENARIO"

echo "== the update on the virtual board"
status=0
"$BIN/t36-sim" --card "$CARD" --flash "$WORK/flash.bin" --scenario "$SCENARIO" --until reset \
  --frames "$WORK/frames" --gif "$WORK/update.gif" | tee "$WORK/console.txt" || status=$?

echo "== card after the update"
"$BIN/t36-card" tree "$CARD"

echo "== the failure scene (a pointer file naming a missing manifest)"
"$BIN/t36-sim" --card "$FAILED_CARD" --flash "$WORK/failed-flash.bin" --scenario "$SCENARIO" \
  --until 3s --quiet --frames "$WORK/failed-frames" > "$WORK/failed-console.txt" ||
  { cat "$WORK/failed-console.txt"; echo "demo-run: the failure run did not end at 3 s" >&2; exit 1; }
grep -a "failure:" "$WORK/failed-console.txt"

# The scenes' pictures: each panel's last picture before the scene gave way
# (install before the completed report, success before the 2.5 s after it,
# reboot before the reset; failure at the end of the second run).
python3 - "$WORK" <<'PY'
import os, re, shutil, sys
work = sys.argv[1]
console = open(os.path.join(work, "console.txt"), encoding="utf-8", errors="replace").read()
# The completed report in virtual time, from the summary: the run's end less
# the time of stage 12 (the console's ticks lag behind virtual time where
# the firmware masks the tick, as while it programs a flash page).
end = re.search(r"^outcome: .* at ([0-9.]+) s virtual time", console, re.M)
last = re.search(r"^stage 12 .*?([0-9.]+) s ", console, re.M)
if not end or not last:
    sys.exit("demo-run: the update did not complete")
completed = float(end.group(1)) - float(last.group(1))
def frames(folder, panel):
    out = []
    for name in os.listdir(folder):
        f = re.fullmatch(panel + r"_(\d+\.\d+)s\.png", name)
        if f:
            out.append((float(f.group(1)), os.path.join(folder, name)))
    return sorted(out)
def last_before(folder, panel, t):
    chosen = None
    for when, path in frames(folder, panel):
        if when < t:
            chosen = path
    return chosen
os.makedirs(os.path.join(work, "scenes"), exist_ok=True)
wanted = [("install", "frames", completed), ("success", "frames", completed + 2.5),
          ("reboot", "frames", float("inf")), ("failure", "failed-frames", float("inf"))]
for scene, folder, until in wanted:
    for panel in ("back", "front"):
        path = last_before(os.path.join(work, folder), panel, until)
        if path is None:
            sys.exit("demo-run: no %s picture of the %s scene" % (panel, scene))
        shutil.copyfile(path, os.path.join(work, "scenes", "%s_%s.png" % (scene, panel)))
PY

echo "== pictures"
pictures=("$WORK"/scenes/*.png "$WORK"/frames/*.png "$WORK"/failed-frames/*.png)
pngcheck -q "${pictures[@]}" || { echo "demo-run: pngcheck rejects a picture" >&2; exit 1; }
gifsicle --info "$WORK/update.gif" > "$WORK/update.gif.info" ||
  { echo "demo-run: gifsicle rejects the GIF" >&2; exit 1; }
for scene in "$WORK"/scenes/*.png; do echo "scene picture: $scene"; done
echo "every picture: $WORK/frames/ ($(ls "$WORK/frames" | wc -l) files), $WORK/failed-frames/"
echo "the run as a GIF: $WORK/update.gif ($(head -1 "$WORK/update.gif.info" | awk '{print $3, $4}'))"
echo "pngcheck and gifsicle accept all ${#pictures[@]} pictures and the GIF"
exit $status
