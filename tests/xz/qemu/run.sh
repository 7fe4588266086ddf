#!/bin/sh
# Builds the decoder with the target flags into a bare-metal program around a payload-format
# stream of A32 code and runs it in qemu-system-arm; checks the result and output length and
# prints guest instructions per output byte (-icount shift=0: one instruction a nanosecond,
# the generic timer counts at 62.5 MHz).
# usage: run.sh SOURCE_DIR WORK_DIR
set -eu
src=$1 work=$2
mkdir -p "$work"
cd "$work"
lib=$(ls /usr/lib/gcc/arm-none-eabi/*/libgcc.a | head -n 1)
head -c 3000000 "$lib" > input.bin
size=$(stat -c %s input.bin)
xz --format=xz --check=crc32 --arm --lzma2=preset=6,dict=32MiB -T1 -k -f input.bin
printf '\0\0\0\0' >> input.bin.xz  # the size word the boot image puts after the stream
stream=$(( $(stat -c %s input.bin.xz) - 4 ))
# The target flags of cmake/target-flags.cmake.
flags="-marm -march=armv7-a -mfloat-abi=soft -mno-unaligned-access -ffreestanding -fno-common
  -fno-short-enums -fno-stack-protector -ffunction-sections -fdata-sections -fpic -Os
  -fno-exceptions -fno-rtti -fno-threadsafe-statics -std=c++20 -I$src"
arm-none-eabi-g++ $flags -c "$src"/xz/*.cpp "$src/tests/xz/qemu/main.cpp"
arm-none-eabi-gcc -marm -march=armv7-a -DPAYLOAD='"input.bin.xz"' -c "$src/tests/xz/qemu/start.S" -o start.o
arm-none-eabi-gcc -nostdlib -nostartfiles -static -T "$src/tests/xz/qemu/link.ld" start.o xz_*.o main.o -o decode.elf
if arm-none-eabi-nm -u decode.elf | grep .; then echo "undefined symbols"; exit 1; fi
timeout 300 qemu-system-arm -M virt -cpu cortex-a15 -m 512M -nographic -net none -semihosting \
  -icount shift=0 -kernel decode.elf > qemu.out 2>&1
cat qemu.out
value() { printf '%d' "0x$(sed -n "s/^$1=//p" qemu.out)"; }
[ "$(value result)" -eq 1 ] || { echo "expected XZ_STREAM_END"; exit 1; }
[ "$(value out_pos)" -eq "$size" ] || { echo "expected $size bytes out"; exit 1; }
[ "$(value in_pos)" -eq "$stream" ] || { echo "expected the stream's $stream bytes read"; exit 1; }
echo "guest instructions per output byte: $(( $(value ticks) * 16 / size ))"
