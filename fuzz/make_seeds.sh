#!/usr/bin/env bash
# Regenerates the committed seed corpora of the fuzz targets (seeds/<target>/
# beside each fuzz CMakeLists.txt) from real files: packages, images and fonts
# made by our desk tools (build/bin) and files made by the peer programs
# (GNU tar, gzip, dfu-suffix, mkfs.fat, mtools, mkfs.exfat, lv_font_conv, jq).
# Run after a normal build:  bash fuzz/make_seeds.sh [BUILD_DIR]
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
BIN=$ROOT/${1:-build}/bin
FONTCONV=${T36_FONTCONV:-${T36_FONTCONV_PREFIX:-/tmp/t36-fontconv}/node_modules/.bin/lv_font_conv}
export SOURCE_DATE_EPOCH=1767225600
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
seeds() { rm -rf "$ROOT/fuzz/$1/seeds/$2"; mkdir -p "$ROOT/fuzz/$1/seeds/$2"; echo "$ROOT/fuzz/$1/seeds/$2"; }

# ---- a small package from t36-pack, in every archive format
cd "$WORK"
head -c 3000 /dev/zero | tr '\0' 'S' > stage.bin
python3 -c "import sys; sys.stdout.buffer.write(bytes((i * 37 + 11) & 255 for i in range(9000)))" > fw.bin
mkdir -p res/fonts res/img
printf 'hello resources\n' > res/top.txt
python3 -c "print('the quick brown fox ' * 40)" > res/fonts/text.txt
head -c 700 fw.bin > res/img/pic.bin
for c in none gzip heatshrink; do
  "$BIN/t36-pack" --out "pkg-$c" --target 36 --stage stage.bin --firmware fw.bin \
    --element 0x08010000:res/top.txt --resources res --compress "$c" >/dev/null
done
"$BIN/t36-pack" --out pkg-small --target 7 --stage stage.bin --firmware fw.bin \
  --skip-resources --skip-wifi-app --resources res --compress heatshrink --window 8 \
  --lookahead 4 >/dev/null

d=$(seeds toolbox fuzz_toolbox_manifest)
cp pkg-none/update.json "$d/all_payloads.json"
cp pkg-small/update.json "$d/small.json"
jq -c . pkg-none/update.json > "$d/compact_by_jq.json"

d=$(seeds toolbox fuzz_toolbox_json_config)
cp pkg-none/.update_session.json "$d/all_on.json"
cp pkg-small/.update_session.json "$d/two_off.json"
jq -c '.do_update_resources = false' pkg-none/.update_session.json > "$d/compact_by_jq.json"

d=$(seeds toolbox fuzz_toolbox_dfu)
cp pkg-none/firmware.dfu "$d/two_elements.dfu"
head -c 2000 fw.bin > plain.bin && dfu-suffix -a plain.bin -v 0483 -p df11 -d ffff >/dev/null
cp plain.bin "$d/plain_with_dfu_suffix.dfu"

d=$(seeds toolbox fuzz_toolbox_tar)
cp pkg-none/resources.tar "$d/t36-pack.tar"
cp pkg-gzip/resources.tar.gz "$d/t36-pack.tar.gz"
cp pkg-heatshrink/resources.tar.hs "$d/t36-pack.tar.hs"
tar --format=ustar -cf "$d/gnu_tar_ustar.tar" -C res .
tar --format=gnu -cf "$d/gnu_tar_gnu.tar" -C res .

d=$(seeds toolbox fuzz_toolbox_gzip)
cp pkg-gzip/resources.tar.gz "$d/t36-pack.tar.gz"
gzip -9nc res/fonts/text.txt > "$d/gzip_text.gz"

d=$(seeds toolbox fuzz_toolbox_heatshrink)
# The fuzz input: window, lookahead, input-buffer step, then the bit stream.
{ printf '\x0b\x04\x03'; tail -c +8 pkg-heatshrink/resources.tar.hs; } > "$d/w11_l4.bin"
{ printf '\x08\x04\x00'; tail -c +8 pkg-small/resources.tar.hs; } > "$d/w8_l4.bin"

d=$(seeds toolbox fuzz_toolbox_resource_manifest)
tar -xOf pkg-none/resources.tar Manifest > "$d/Manifest"
printf 'V:1\nT:1700000000\nD:apps\nF:0123456789abcdef0123456789abcdef:12:apps/a.txt\n' \
  > "$d/hand_written_Manifest"

# ---- images and fonts from t36-asset and the font converter
d=$(seeds gfx fuzz_gfx_image_decoder)
png=$ROOT/tests/gfx/assets/checkmark_back_11x11.png
for f in ARGB8888 RGB565 L8 A4 I4 I1; do "$BIN/t36-asset" image "$png" "$d/check_$f.image" --format "$f" >/dev/null; done
"$BIN/t36-asset" image "$png" "$d/check_legacy.image" --legacy >/dev/null

d=$(seeds gfx fuzz_gfx_font_loader)
"$BIN/t36-asset" font /usr/share/fonts/X11/misc/6x13-ISO8859-1.pcf.gz "$d/misc_6x13.font" --range 0x20-0x7E >/dev/null
"$BIN/t36-asset" font /usr/share/fonts/truetype/dejavu/DejaVuSans.ttf "$d/dejavu_12_bpp4.font" \
  --size 12 --bpp 4 --range 0x20-0x7E >/dev/null
if [ -x "$FONTCONV" ]; then
  "$FONTCONV" --font /usr/share/fonts/truetype/dejavu/DejaVuSans.ttf --size 10 --bpp 2 \
    --range 0x20-0x7E --format bin --no-compress -o "$d/lv_font_conv_10_bpp2.font" >/dev/null
fi

# ---- volumes from the peers' formatters and from t36-card
fill() { # image: a few files and folders through mtools
  MTOOLS_SKIP_CHECK=1 mmd -i "$1" ::/dir ::/dir/sub
  MTOOLS_SKIP_CHECK=1 mcopy -i "$1" res/top.txt ::/top.txt
  MTOOLS_SKIP_CHECK=1 mcopy -i "$1" res/fonts/text.txt "::/dir/A long file name.txt"
  MTOOLS_SKIP_CHECK=1 mcopy -i "$1" fw.bin ::/dir/sub/fw.bin
}
truncate -s 256K fat12.img && mkfs.fat -F 12 -n PEER12 fat12.img >/dev/null && fill fat12.img
truncate -s 2200K fat16.img && mkfs.fat -F 16 -s 1 -n PEER16 fat16.img >/dev/null && fill fat16.img
truncate -s 4M exfat.img && mkfs.exfat -L PEERX exfat.img >/dev/null
"$BIN/t36-card" create card.img --size 16M --bkp-size 4M >/dev/null
"$BIN/t36-card" mkdir card.img:/bkp/dir >/dev/null
"$BIN/t36-card" put res/top.txt fw.bin card.img:/bkp/dir >/dev/null
dd if=card.img of=t36_bkp.img bs=512 skip=2048 count=8192 status=none

# A volume as the fuzz inputs give it: its size in sectors (4 bytes,
# little-endian), then its bytes up to the last one that is not zero.
sized() {
  python3 - "$1" <<'PY'
import struct, sys
data = open(sys.argv[1], 'rb').read()
sys.stdout.buffer.write(struct.pack('<I', len(data) // 512) + data.rstrip(b'\0'))
PY
}
d=$(seeds fat card_check_fuzz)
for v in fat12 fat16 exfat t36_bkp; do sized "$v.img" > "$d/$v.bin"; done

d=$(seeds fat fat_fuzz)
# First byte 0xA0: a sized image; 0xE0: the same, also written to.
for v in fat12 fat16 exfat t36_bkp; do { printf '\xa0'; sized "$v.img"; } > "$d/$v.bin"; done
{ printf '\xe0'; sized fat12.img; } > "$d/fat12_writes.bin"

# ---- Kermit peer scripts: the input is the peer's side of a session (not a
# file): the file's length and fill, then peer actions. A clean session
# answers Send-Init with the parameters a long-packet peer sends (maximum
# length 94, timeout 10, no padding, CR, '#' prefix, 8th-bit quoting, 1-byte
# checksum, '~' repeats, long packets, window 1, 9024-byte packets) and ACKs
# every packet; the other one NAKs some packets first.
d=$(seeds siwx917 kermit_sender_fuzz)
init='~* @-#Y1~"!~~'
{ printf '\x0a\x07\x02%s' "$init"; for i in $(seq 1 40); do printf '\x00'; done; } > "$d/clean_session.bin"
{ printf '\x30\x05\x02%s' "$init"; for i in $(seq 1 30); do printf '\x00\x01\x00'; done; } > "$d/naks.bin"

echo "seeds written"
