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
  python3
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
