#!/bin/sh
# Gathers the payload, builds kovra_xz for the target (for its code size), runs the benchmark.
# usage: run_bench.sh SOURCE_DIR WORK_DIR BENCH_EXE
set -e
src=$1 work=$2 exe=$3
/usr/bin/python3 "$src/bench/xz/make_payload.py" "$work"
cmake -S "$src" -B "$work/target" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$src/cmake/arm-none-eabi.cmake" >/dev/null
cmake --build "$work/target" --target kovra_xz >/dev/null
exec "$exe" "$work" "$work/target/xz/libkovra_xz.a"
