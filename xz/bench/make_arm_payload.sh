#!/usr/bin/env bash
# make_arm_payload.sh OUT [SIZE]
#
# Builds a kernel-shaped payload of real 32-bit ARM machine code from the C,
# C++, maths and compiler-support libraries of the arm-none-eabi toolchain:
# first its ARM-state builds (plain, soft-float and hard-float ABI), then,
# for the rest, its Thumb builds for A- and R-profile processors, each with
# the full and the nano library variants. Each build is linked whole at the
# address where its code lands in the payload (counting from 0x8000), so
# every BL carries a resolved offset, and the .text sections follow each
# other until SIZE bytes (default 15 MiB) are reached; the builds repeat only
# if one pass is not enough. Writes OUT and OUT.xz, the latter compressed as
# the boot image carries its payload.
set -euo pipefail

if [ $# -lt 1 ] || [ $# -gt 2 ]; then
  echo "usage: make_arm_payload.sh OUT [SIZE]" >&2
  exit 2
fi
out=$1
size=${2:-15728640}

lib=$(dirname "$(arm-none-eabi-gcc -print-file-name=libc.a)")
gcc_lib=$(dirname "$(arm-none-eabi-gcc -print-libgcc-file-name)")
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

: > "$tmp/payload"
while :; do
  for variant in "" arm/v5te/softfp/ arm/v5te/hard/ thumb/nofp/ thumb/v7-a/nofp/ \
      thumb/v8-a/nofp/ thumb/v7-r+fp.sp/softfp/ thumb/v7ve+simd/softfp/ thumb/v7-a+fp/hard/ \
      thumb/v8-a+simd/softfp/; do
    have=$(stat -c %s "$tmp/payload")
    if [ "$have" -ge "$size" ]; then
      break 2
    fi
    # Both C++ library variants define the same symbols: the first
    # definition resolves the calls, every copy's code stays in the link.
    arm-none-eabi-gcc -nostdlib -nostartfiles -Wl,-e,0 \
      -Wl,-Ttext=$(printf '0x%x' $((0x8000 + have))) \
      -Wl,--defsym=__dso_handle=0 -Wl,--allow-multiple-definition \
      -Wl,--unresolved-symbols=ignore-all -Wl,--whole-archive \
      "$lib/${variant}libstdc++.a" "$lib/${variant}libstdc++_nano.a" \
      "$lib/${variant}libc.a" "$lib/${variant}libc_nano.a" \
      "$lib/${variant}libm.a" "$gcc_lib/${variant}libgcc.a" \
      -Wl,--no-whole-archive -o "$tmp/part.elf"
    arm-none-eabi-objcopy -O binary -j .text "$tmp/part.elf" "$tmp/part.text"
    cat "$tmp/part.text" >> "$tmp/payload"
  done
done

head -c "$size" "$tmp/payload" > "$out"
xz -T1 --check=crc32 --arm --lzma2=preset=9 -c "$out" > "$out.xz"
