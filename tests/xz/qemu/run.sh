#!/bin/sh
# Builds the decoder with the target flags into a bare-metal program around .xz streams of
# A32 code (the payload's settings and others: stored chunks, several blocks, no check,
# other lc/lp/pb) and runs each in qemu-system-arm; checks the result, the output length,
# that nothing after the stream was read and the output's CRC32 against the input's. For the payload-format stream it prints guest
# instructions per output byte (-icount shift=0: one instruction a nanosecond; the generic
# timer counts at 62.5 MHz). Then decodes a file of cases (make_cases.py: damaged, truncated,
# too small an out_size) on the target and with the host's portable build, and requires the
# same line for each: result, positions, output and nothing written past out_size.
# QEMU runs through the system tests' runner (tests/system/kovra_qemu.py).
# usage: run.sh SOURCE_DIR WORK_DIR HOST_CASES_EXE
set -eu
src=$1 work=$2 host_cases=$3
mkdir -p "$work"
cd "$work"
lib=$(ls /usr/lib/gcc/arm-none-eabi/*/libgcc.a | head -n 1)
head -c 3000000 "$lib" > payload.bin
# Incompressible stretches (compressed data) between code: stored chunks.
{ head -c 600000 "$lib"; xz -9 -c payload.bin; xz -0 -c payload.bin; tail -c 500000 "$lib"; } > mixed.bin
# The target flags of cmake/target-flags.cmake.
flags="-marm -march=armv7-a -mfloat-abi=soft -mno-unaligned-access -ffreestanding -fno-common
  -fno-short-enums -fno-stack-protector -ffunction-sections -fdata-sections -fpic -Os
  -fno-exceptions -fno-rtti -fno-threadsafe-statics -std=c++20 -I$src"
arm-none-eabi-g++ $flags -c "$src"/xz/*.cpp "$src"/xz/*.S "$src/tests/xz/qemu/main.cpp" \
  "$src/tests/xz/qemu/cases.cpp"

boot() {  # name payload: the program around the payload, run; its output in name.out
  name=$1
  arm-none-eabi-gcc -marm -march=armv7-a -DPAYLOAD="\"$2\"" -c "$src/tests/xz/qemu/start.S" -o start.o
  arm-none-eabi-gcc -nostdlib -nostartfiles -static -T "$src/tests/xz/qemu/link.ld" start.o xz_*.o main.o cases.o -o "$name.elf"
  if arm-none-eabi-nm -u "$name.elf" | grep .; then echo "$name: undefined symbols"; exit 1; fi
  "${KOVRA_PYTHON:-python3}" "$src/tests/system/kovra_qemu.py" run -- -M virt -cpu cortex-a15 \
    -m 512M -icount shift=0 -kernel "$name.elf" > "$name.out" || { cat "$name.out"; exit 1; }
}

run() {  # name input xz-options...
  name=$1 input=$2
  shift 2
  xz --format=xz -T1 -c "$@" "$input" > "$name.xz"
  stream=$(stat -c %s "$name.xz")
  printf '\0\0\0\0' >> "$name.xz"  # the size word the boot image puts after the stream
  boot "$name" "$name.xz"
  value() { printf '%d' "0x$(sed -n "s/^$1=//p" "$name.out")"; }
  size=$(stat -c %s "$input")
  [ "$(value result)" -eq 1 ] || { cat "$name.out"; echo "$name: expected XZ_STREAM_END"; exit 1; }
  [ "$(value out_pos)" -eq "$size" ] || { echo "$name: expected $size bytes out"; exit 1; }
  [ "$(value in_pos)" -eq "$stream" ] || { echo "$name: expected the stream's $stream bytes read"; exit 1; }
  # The target's assembly against the input itself, through a CRC that shares no code or
  # table with the decoder's.
  crc=$(/usr/bin/python3 -c 'import sys, zlib; print(zlib.crc32(open(sys.argv[1], "rb").read()))' "$input")
  [ "$(value output_crc)" -eq "$crc" ] || { echo "$name: the output differs from the input"; exit 1; }
  echo "$name: $size bytes, $(( $(value ticks) * 16 / size )) guest instructions per output byte"
}
run multi-block mixed.bin --check=none --lzma2=preset=1,lc=0,lp=2,pb=0 --block-size=300KiB
run extreme mixed.bin --check=crc32 --arm --lzma2=preset=9e,lc=4,lp=0,pb=4
# The payload as the image builder compresses it (image/build_image.py's XZ_ARGS).
image_xz=$(/usr/bin/python3 -c 'import sys; sys.path.insert(0, sys.argv[1])
from build_image import XZ_ARGS; print(" ".join(XZ_ARGS[1:]))' "$src/image")
run payload payload.bin $image_xz

/usr/bin/python3 "$src/tests/xz/qemu/make_cases.py" "$lib" cases.bin
"$host_cases" cases.bin > cases.host
boot cases cases.bin
grep -E '^case(s)?=' cases.out > cases.target || true
grep -q '^cases=done$' cases.host && grep -q 'guard=ok' cases.host || { echo "cases: the host decoded no case file"; exit 1; }
if grep -v 'guard=ok' cases.host | grep '^case='; then echo "cases: the host wrote past out_size"; exit 1; fi
if ! diff -u cases.host cases.target; then echo "cases: the target differs from the host"; exit 1; fi
echo "cases: $(grep -c '^case=' cases.host) streams, the same on the target as on the host"
