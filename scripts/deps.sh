#!/usr/bin/env bash
# Installs what the build and the tests need, from Debian's packages and npm,
# when it is missing. Safe to run again.
set -euo pipefail

DEB_PACKAGES=(
  cmake ninja-build g++ clang-14 libclang-rt-14-dev clang-format
  libgtest-dev libgmock-dev libbenchmark-dev
  libcjson-dev zlib1g-dev libpng-dev libfreetype-dev
  dosfstools mtools exfatprogs fdisk
  dfu-util gkermit ckermit socat
  zbar-tools fonts-dejavu-core xfonts-base
  sigrok-cli libsigrokdecode4
  python3
  gcc-arm-none-eabi libnewlib-arm-none-eabi libstdc++-arm-none-eabi-newlib qemu-system-arm
  dpkg-dev
  qoi imagemagick libgif-dev pngcheck gifsicle
)
# Node.js and npm usually come with the machine; Debian's only when missing.
command -v npm >/dev/null 2>&1 || DEB_PACKAGES+=(nodejs npm)

missing=()
for p in "${DEB_PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "== installing: ${missing[*]}"
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO=sudo
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${missing[@]}" >/dev/null
fi

# The binary font converter is a test peer from npm.
FONTCONV_PREFIX="${T36_FONTCONV_PREFIX:-/tmp/t36-fontconv}"
if [ ! -x "$FONTCONV_PREFIX/node_modules/.bin/lv_font_conv" ]; then
  echo "== installing the font converter into $FONTCONV_PREFIX"
  export npm_config_cache=/tmp/npm-cache XDG_CACHE_HOME=/tmp/xdg-cache
  npm install --silent --no-audit --no-fund --prefix "$FONTCONV_PREFIX" lv_font_conv >/dev/null
fi

# cJSON and zlib for the Cortex-M33 build come from Debian's source packages,
# unpacked into a cache outside the tree (cmake/target_libs.cmake reads them).
SRC_CACHE="${T36_SOURCE_CACHE:-/tmp/t36-src-cache}"
if [ ! -f "$SRC_CACHE/cjson/cJSON.c" ] || [ ! -f "$SRC_CACHE/zlib/inflate.c" ]; then
  echo "== fetching the cjson and zlib source packages into $SRC_CACHE"
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO=sudo
  if ! grep -rqs '^Types: deb-src' /etc/apt/sources.list.d/ /etc/apt/sources.list; then
    MIRROR=$(awk '/^URIs:/ {print $2; exit}' /etc/apt/sources.list.d/debian.sources 2>/dev/null)
    printf 'Types: deb-src\nURIs: %s\nSuites: bookworm\nComponents: main\nSigned-By: /usr/share/keyrings/debian-archive-keyring.gpg\n' \
      "${MIRROR:-http://deb.debian.org/debian}" | $SUDO tee /etc/apt/sources.list.d/deb-src.sources >/dev/null
  fi
  $SUDO apt-get update -qq
  mkdir -p "$SRC_CACHE"
  (cd "$SRC_CACHE" && apt-get source --download-only cjson zlib >/dev/null 2>&1 &&
    rm -rf cjson zlib &&
    dpkg-source -x --no-check cjson_*.dsc cjson >/dev/null &&
    dpkg-source -x --no-check zlib_*.dsc zlib >/dev/null)
fi
