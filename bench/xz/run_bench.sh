#!/bin/sh
# Gathers the payload, builds kovra_xz for the target (for its code size), counts the target
# build's instructions per byte under QEMU, runs the benchmark.
# usage: run_bench.sh SOURCE_DIR WORK_DIR BENCH_EXE
set -e
src=$1 work=$2 exe=$3
/usr/bin/python3 "$src/bench/xz/make_payload.py" "$work"
cmake -S "$src" -B "$work/target" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$src/cmake/arm-none-eabi.cmake" >/dev/null
cmake --build "$work/target" --target kovra_xz >/dev/null
echo "target build under QEMU: $(sh "$src/tests/xz/qemu/run.sh" "$src" "$work/qemu" | tail -n 1)"
exec "$exe" "$work" "$work/target/xz/libkovra_xz.a"
