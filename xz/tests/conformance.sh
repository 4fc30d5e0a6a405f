#!/usr/bin/env bash
# conformance.sh DECODER DIR: runs xz-boot-decode on every file of
# DIR/manifest.tsv and checks its outcome: for "ok" exit 0 and exactly the
# listed bytes (by SHA-256) with the listed size as room; otherwise exit 1
# and exactly the listed message on stderr.
set -u
decoder=$1
dir=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
checked=0
while IFS=$'\t' read -r file expected size sha; do
  case $file in '#'*|'') continue ;; esac
  checked=$((checked + 1))
  room=$size
  [ "$room" = "-" ] && room=65536
  rm -f "$work/out"
  "$decoder" "$dir/$file" "$room" "$work/out" 2>"$work/err"
  status=$?
  message=$(cat "$work/err")
  case $expected in
    ok)
      got=$( [ -f "$work/out" ] && sha256sum "$work/out" | cut -d' ' -f1)
      bytes=$( [ -f "$work/out" ] && stat -c %s "$work/out")
      if [ $status -ne 0 ] || [ "$got" != "$sha" ] || [ "$bytes" != "$size" ]; then
        echo "FAIL $file: expected ok ($size bytes), exit $status, $bytes bytes: $message"
        failures=$((failures + 1))
      fi ;;
    *)
      case $expected in
        unsupported) want="Input was encoded with settings that are not supported by this XZ decoder" ;;
        corrupt) want="XZ-compressed data is corrupt" ;;
        bad-magic) want="Input is not in the XZ format (wrong magic bytes)" ;;
        *) want="(unknown outcome $expected)" ;;
      esac
      if [ $status -ne 1 ] || [ "$message" != "$want" ]; then
        echo "FAIL $file: expected $expected, exit $status: $message"
        failures=$((failures + 1))
      fi ;;
  esac
done < "$dir/manifest.tsv"
echo "$checked files, $failures failures"
[ "$checked" -gt 60 ] && [ $failures -eq 0 ]
