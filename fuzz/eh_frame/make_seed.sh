#!/bin/sh
# make_seed.sh OBJECT SEED: writes the fuzzer's input for OBJECT's unwind
# tables, its .eh_frame_hdr size (4 bytes, little-endian) and then the bytes
# from .eh_frame_hdr's start to .eh_frame's end, as the file holds them (the
# linkers put .eh_frame right after .eh_frame_hdr, in one segment).
set -eu
object=$1
seed=$2
sections=$(readelf -SW "$object" | sed 's/^ *\[ *[0-9]*\] *//')
field() { printf '%s\n' "$sections" | awk -v name="$1" -v column="$2" '$1 == name { print $column }'; }
header_offset=$((0x$(field .eh_frame_hdr 4)))
header_size=$((0x$(field .eh_frame_hdr 5)))
frames_offset=$((0x$(field .eh_frame 4)))
frames_size=$((0x$(field .eh_frame 5)))
if [ "$frames_offset" -lt "$header_offset" ]; then
  echo "make_seed.sh: $object has .eh_frame before .eh_frame_hdr" >&2
  exit 1
fi
length=$((frames_offset + frames_size - header_offset))
byte() { printf "\\$(printf '%03o' "$1")"; }
{
  byte $((header_size & 255)); byte $(((header_size >> 8) & 255))
  byte $(((header_size >> 16) & 255)); byte $(((header_size >> 24) & 255))
  tail -c +$((header_offset + 1)) "$object" | head -c "$length"
} > "$seed"
