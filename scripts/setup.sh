#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the run need. Idempotent and quiet.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config clang libclang-rt-14-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  nlohmann-json3-dev libssl-dev openssl libcurl4-openssl-dev ca-certificates
  libbrotli-dev libicu-dev libx11-dev libxcb1-dev unicode-data
  xvfb x11-utils iproute2 procps v2ray
  nodejs librsvg2-bin icoutils
  chromium fonts-dejavu-core
  curl libgtk-3-dev libwebkit2gtk-4.1-dev libayatana-appindicator3-dev xauth dbus imagemagick
  brotli binutils-mingw-w64-x86-64
  g++-mingw-w64-x86-64-posix googletest wine wine64 libwine libgcrypt-mingw-w64-dev
  python3 ccache
)
# The page's build and tests need npm beside Node.js; some Node.js packages bring their own.
command -v npm >/dev/null 2>&1 || packages+=(npm)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
