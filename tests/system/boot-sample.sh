#!/usr/bin/env bash
# Builds the boot image around the sample kernel and boots it under QEMU
# (virt, Cortex-A15, 1 GiB) twice, printing the kernel's report each time:
# the registers and mode it was entered with, the MMU and cache bits, the
# check of its own bytes and the device tree it was given. First QEMU's own
# loader starts it (-kernel), then EDK2 starts it as a UEFI application; that
# boot also shows the UEFI stub's console lines ("EFI stub: ...") and the
# report's UEFI part (system table, configuration tables, runtime regions,
# and the record of the small initial RAM disk given with -initrd).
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

# EDK2: the console on stdout (escape sequences and carriage returns taken
# out, only the stub's lines kept), the report on stderr through semihosting.
echo
echo "Booting $build/host/tests/system/$image as a UEFI application under EDK2"
initrd=$build/host/tests/system/sample_initrd.txt
echo "The initial RAM disk of the sample boot." >"$initrd"
timeout 60 qemu-system-arm -M virt -cpu cortex-a15 -m 1024 -nic none -display none -monitor none \
  -serial stdio -semihosting-config enable=on,target=native \
  -bios /usr/share/AAVMF/AAVMF32_CODE.fd -kernel "$build/host/tests/system/$image" -initrd "$initrd" \
  -append "console=ttyAMA0 tavik.sample=edk2" </dev/null 2>&1 |
  sed -e 's/\x1b\[[0-9;=?]*[A-Za-z]//g' -e 's/\r//g' | grep -a -o -e 'EFI stub: .*' -e '^[a-z_0-9]*=.*'
