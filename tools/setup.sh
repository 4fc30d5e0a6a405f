#!/usr/bin/env bash
# Installs what the builds and tests need, from Debian only, and unpacks the
# armel libfdt that the image links against into the build folder.
# Safe to run again: it installs only what is missing.
set -euo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
build=${TAVIK_BUILD_DIR:-$top/build}

packages=(
  cmake g++ clang make ninja-build
  gcc-arm-none-eabi binutils-arm-none-eabi libnewlib-dev libnewlib-arm-none-eabi
  libstdc++-arm-none-eabi-newlib
  googletest libgtest-dev
  xz-utils liblzma-dev
  device-tree-compiler libfdt-dev
  qemu-system-arm qemu-efi-arm u-boot-qemu
  gdb-multiarch python3
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
need_armel=0
dpkg --print-foreign-architectures | grep -qx armel || need_armel=1

if [ ${#missing[@]} -gt 0 ] || [ $need_armel -eq 1 ]; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "Missing packages. Run as root:"
    [ $need_armel -eq 1 ] && echo "  dpkg --add-architecture armel"
    echo "  apt-get update && apt-get install -y ${missing[*]}"
    exit 1
  fi
  [ $need_armel -eq 1 ] && dpkg --add-architecture armel
  apt-get update -q
  if [ ${#missing[@]} -gt 0 ]; then
    DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}"
  fi
fi

# The image's libfdt: Debian's armel build, unpacked beside the build rather
# than installed (it would replace the host's libfdt-dev).
fdt_dir=$build/deps/libfdt-armel
if [ ! -f "$fdt_dir/usr/lib/arm-linux-gnueabi/libfdt.a" ]; then
  mkdir -p "$build/deps"
  tmp=$(mktemp -d)
  trap 'rm -rf "$tmp"' EXIT
  if ! (cd "$tmp" && apt-get download libfdt-dev:armel >/dev/null 2>&1); then
    if [ "$(id -u)" -eq 0 ]; then apt-get update -q && (cd "$tmp" && apt-get download libfdt-dev:armel); else
      echo "apt-get download libfdt-dev:armel failed; run as root: apt-get update"; exit 1; fi
  fi
  rm -rf "$fdt_dir"
  dpkg-deb -x "$tmp"/libfdt-dev_*_armel.deb "$fdt_dir"
fi
echo "setup: dependencies in place; armel libfdt in $fdt_dir"
