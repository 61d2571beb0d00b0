#!/usr/bin/env bash
# Installs everything the launcher, its tools and its tests need on Debian 12, then configures and
# builds. Safe to run again: installed packages are skipped.
#   scripts/setup.sh [build-dir] [extra cmake options...]
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(
  build-essential cmake ninja-build pkg-config git
  libgtest-dev googletest libbenchmark-dev
  libwebkit2gtk-4.1-dev libgtk-3-dev
  libcurl4-openssl-dev libzip-dev libdeflate-dev libre2-dev libgumbo-dev nlohmann-json3-dev libcpp-httplib-dev libfmt-dev libssl-dev
  xvfb xauth x11-utils libxtst-dev xdotool imagemagick fonts-noto-cjk
  chromium zip unzip curl
  xdg-user-dirs libglib2.0-bin
  clang libclang-rt-14-dev clang-16 libclang-rt-16-dev
)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
command -v node >/dev/null && command -v npm >/dev/null || missing+=(nodejs npm)
if ((${#missing[@]})); then
  sudo=""; [ "$(id -u)" -eq 0 ] || sudo="sudo"
  echo "setup: installing ${missing[*]}"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

build_dir=${1:-build}
shift || true
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
cmake --build "$build_dir"
