#!/usr/bin/env bash
# run_fuzz.sh FUZZER SEED_FILES WORK_DIR SECONDS [LIBFUZZER OPTIONS...]
#
# Runs the fuzz target FUZZER (either of xz-boot-fuzz, xz-boot-fuzz-forms)
# for SECONDS. The corpus lives in WORK_DIR/corpus and grows from run to run;
# it starts from every .xz file in SEED_FILES and a few streams made here by
# the xz command, each behind the targets' 4-byte prefix (room, and for the
# conformance files also a copy with the bit that repairs the header CRCs).
# Crash inputs land in WORK_DIR as crash-*, leak-*, timeout-*; with -jobs=N
# the per-job logs (fuzz-*.log) land there too.
set -euo pipefail

if [ $# -lt 4 ]; then
  echo "usage: run_fuzz.sh FUZZER SEED_FILES WORK_DIR SECONDS [LIBFUZZER OPTIONS...]" >&2
  exit 2
fi
fuzzer=$(realpath "$1") seed_files=$(realpath "$2") work=$3 seconds=$4
shift 4
mkdir -p "$work"
work=$(realpath "$work")

seeds=$work/seeds
mkdir -p "$seeds" "$work/corpus"

# the prefix (4 bytes, little-endian: room, repair bit) then the stream
seed() {
  local name=$1 room=$2 stream=$3 top=${4:-0}
  { printf "\\x$(printf %02x $((room & 255)))\\x$(printf %02x $((room >> 8 & 255)))"
    printf "\\x$(printf %02x $((room >> 16 & 255)))\\x$(printf %02x "$top")"
    cat "$stream"; } > "$seeds/$name"
}

for f in "$seed_files"/*.xz; do
  seed "$(basename "$f")" 65536 "$f"
  seed "repair-$(basename "$f")" 65536 "$f" 128
done

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
# ARM-like words with BL instructions, text and a zero run.
for i in $(seq 1 300); do printf '\x%02x\x%02x\x00\xeb\x04\xe0\x2d\xe5' $((i & 255)) $((i * 7 & 255)); done > "$tmp/code"
seq 1 2000 | tr '\n' ' ' > "$tmp/text"
head -c 3000 /dev/zero >> "$tmp/text"
xz -T1 --check=crc32 --arm --lzma2=preset=9 -c "$tmp/code" > "$tmp/code.xz"
xz -T2 --check=none --lzma2=preset=1,lc=0,lp=2,pb=1 --block-size=2000 -c "$tmp/text" > "$tmp/text.xz"
xz -T1 --check=crc32 --lzma2=preset=6 -c "$tmp/text" > "$tmp/text-one.xz"
seed made-code.xz "$(stat -c %s "$tmp/code")" "$tmp/code.xz"
seed made-text-blocks.xz "$(stat -c %s "$tmp/text")" "$tmp/text.xz"
seed made-text.xz "$(stat -c %s "$tmp/text")" "$tmp/text-one.xz"

cd "$work"
exec "$fuzzer" -max_total_time="$seconds" -timeout=20 -rss_limit_mb=2048 \
  -print_final_stats=1 -artifact_prefix="$work/" "$@" "$work/corpus" "$seeds"
