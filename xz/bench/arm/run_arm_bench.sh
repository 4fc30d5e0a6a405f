#!/usr/bin/env bash
# run_arm_bench.sh OUT_DIR [BENCH_ELF]
#
# Runs xz-arm-bench (the image's decoder against Debian's armel liblzma,
# counted in guest instructions) under QEMU (virt, Cortex-A15, -icount
# shift=0,sleep=off, so the counts are exact and the same on every run) on
# the 15 MiB ARM-code payload of make_arm_payload.sh, made in OUT_DIR on the
# first run and reused after. BENCH_ELF defaults to the one that the build
# in ${TAVIK_BUILD_DIR:-build} made.
set -euo pipefail

if [ $# -lt 1 ] || [ $# -gt 2 ]; then
  echo "usage: run_arm_bench.sh OUT_DIR [BENCH_ELF]" >&2
  exit 2
fi
here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/../../.." && pwd)
build=${TAVIK_BUILD_DIR:-$top/build}
out=$1
elf=${2:-$build/host/image/xz/bench/arm/xz-arm-bench.elf}
if [ ! -f "$elf" ]; then
  echo "run_arm_bench.sh: no $elf (build the host build first)" >&2
  exit 2
fi

mkdir -p "$out"
payload=$out/arm_payload
if [ ! -f "$payload.xz" ]; then
  "$here/../make_arm_payload.sh" "$payload"
fi
size=$(stat -c %s "$payload.xz")

# The stream at 0x41000000 and its size at 0x40fff000, where the program
# looks for them; the report comes through semihosting on stderr.
exec timeout 900 qemu-system-arm -M virt -cpu cortex-a15 -m 1024 -nic none \
  -display none -monitor none -serial null \
  -semihosting-config enable=on,target=native -icount shift=0,sleep=off \
  -kernel "$elf" \
  -device loader,file="$payload.xz",addr=0x41000000,force-raw=on \
  -device loader,addr=0x40fff000,data="$size",data-len=4 2>&1
