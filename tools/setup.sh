#!/usr/bin/env bash
# Installs what the builds and tests need, from Debian only, and unpacks the
# armel libfdt that the image links against and the i386 libfdt that the
# UEFI stub's 32-bit host tests link against into the build folder.
# Safe to run again: it installs only what is missing.
set -euo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
build=${TAVIK_BUILD_DIR:-$top/build}

packages=(
  cmake g++ g++-multilib clang libclang-rt-dev make ninja-build
  gcc-arm-none-eabi binutils-arm-none-eabi libnewlib-dev libnewlib-arm-none-eabi
  libstdc++-arm-none-eabi-newlib
  googletest libgtest-dev
  xz-utils liblzma-dev
  device-tree-compiler libfdt-dev
  qemu-system-arm qemu-efi-arm u-boot-qemu
  openssl efitools sbsigntool swtpm swtpm-tools
  gdb-multiarch python3
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
foreign=()
for arch in armel i386; do
  dpkg --print-foreign-architectures | grep -qx "$arch" || foreign+=("$arch")
done

if [ ${#missing[@]} -gt 0 ] || [ ${#foreign[@]} -gt 0 ]; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "Missing packages. Run as root:"
    for arch in "${foreign[@]}"; do echo "  dpkg --add-architecture $arch"; done
    echo "  apt-get update && apt-get install -y ${missing[*]}"
    exit 1
  fi
  for arch in "${foreign[@]}"; do dpkg --add-architecture "$arch"; done
  apt-get update -q
  if [ ${#missing[@]} -gt 0 ]; then
    DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}"
  fi
fi

# The image's libfdt (Debian's armel build), the 32-bit host tests' libfdt
# (the i386 build) and the armel liblzma that the ARM benchmark
# (xz/bench/arm) measures the image's decoder against, unpacked beside the
# build rather than installed (each would replace the host's -dev package).
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
unpack_dev() {  # LIBRARY ARCH TRIPLET
  local dir=$build/deps/$1-$2
  [ -f "$dir/usr/lib/$3/$1.a" ] && return 0
  mkdir -p "$build/deps"
  if ! (cd "$tmp" && apt-get download "$1-dev:$2" >/dev/null 2>&1); then
    if [ "$(id -u)" -eq 0 ]; then apt-get update -q && (cd "$tmp" && apt-get download "$1-dev:$2"); else
      echo "apt-get download $1-dev:$2 failed; run as root: apt-get update"; exit 1; fi
  fi
  rm -rf "$dir"
  dpkg-deb -x "$tmp"/"$1"-dev_*_"$2".deb "$dir"
}
unpack_dev libfdt armel arm-linux-gnueabi
unpack_dev libfdt i386 i386-linux-gnu
unpack_dev liblzma armel arm-linux-gnueabi
echo "setup: dependencies in place; libfdt for armel and i386, liblzma for armel in $build/deps"
