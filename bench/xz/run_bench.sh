#!/bin/sh
# Gathers the input, builds kovra_xz for the target (for its code size), runs the host
# benchmark, then boots an image around the input in QEMU for the target figure.
# usage: run_bench.sh SOURCE_DIR WORK_DIR BENCH_EXE
set -e
src=$1 work=$2 exe=$3
/usr/bin/python3 "$src/bench/xz/make_payload.py" "$work"
cmake -S "$src" -B "$work/target" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$src/cmake/arm-none-eabi.cmake" >/dev/null
cmake --build "$work/target" --target kovra_xz >/dev/null
"$exe" "$work" "$work/target/xz/libkovra_xz.a"
exec /usr/bin/python3 "$src/bench/xz/boot_cost.py" "$work"
