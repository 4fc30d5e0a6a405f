#!/usr/bin/env bash
# Builds the boot image around the sample kernel and boots it under QEMU
# (virt, Cortex-A15, 1 GiB), printing the kernel's report: the registers and
# mode it was entered with, the MMU and cache bits, the check of its own
# bytes and the device tree it was given.
#
#   tests/system/boot-sample.sh [large]     "large": the 15 MiB sample kernel
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
build=${TAVIK_BUILD_DIR:-$top/build}
image=sample.img
[ "${1:-}" = large ] && image=sample_large.img

"$top/tools/setup.sh"
cmake -S "$top" -B "$build/host" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTAVIK_DEPS_DIR="$build/deps"
cmake --build "$build/host" -j "$(nproc)" --target system_images
echo "Booting $build/host/tests/system/$image"
timeout 60 qemu-system-arm -M virt -cpu cortex-a15 -m 1024 -nic none -display none -monitor none \
  -serial null -semihosting-config enable=on,target=native \
  -kernel "$build/host/tests/system/$image" 2>&1
