# The few commands a user needs; CMake does the work.
#   make            build the target objects and the link recipe that `make image` uses
#   make check      set up the machine, then run every test
#   make bench      run the benchmarks
#   make format     apply the project's C++ style (make check fails on C++ out of it)
#   make demo       build an image around the probe kernel and boot it in QEMU
#   make image KERNEL=path [KERNEL_BSS=bytes] [DEBUG_UART=pl011@ADDRESS] [OUT=path]

JOBS ?= $(shell nproc)
BUILD ?= build
CMAKE_GEN := -G Ninja

.PHONY: all target host-gcc host-clang check bench demo image setup clean format

all: target

setup:
	bash scripts/setup

target:
	cmake -S . -B $(BUILD)/target $(CMAKE_GEN) -DCMAKE_TOOLCHAIN_FILE=cmake/arm-none-eabi.cmake -DDEBUG_UART="$(DEBUG_UART)" >/dev/null
	cmake --build $(BUILD)/target -j $(JOBS)

host-gcc:
	cmake -S . -B $(BUILD)/host-gcc $(CMAKE_GEN) -DCMAKE_C_COMPILER=gcc -DCMAKE_CXX_COMPILER=g++ >/dev/null
	cmake --build $(BUILD)/host-gcc -j $(JOBS)

host-clang:
	cmake -S . -B $(BUILD)/host-clang $(CMAKE_GEN) -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 -DKOVRA_FUZZ=ON >/dev/null
	cmake --build $(BUILD)/host-clang -j $(JOBS)

check: setup target host-gcc host-clang
	bash scripts/format --check
	ctest --test-dir $(BUILD)/host-gcc -j $(JOBS) --output-on-failure
	ctest --test-dir $(BUILD)/host-clang -j $(JOBS) --output-on-failure
	@if ls tests/system/test_*.py >/dev/null 2>&1; then \
	  /usr/bin/python3 -m pytest -q -n $(JOBS) tests/system; fi

bench: setup
	cmake -S . -B $(BUILD)/bench $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Release -DKOVRA_SANITIZE=OFF >/dev/null
	cmake --build $(BUILD)/bench -j $(JOBS)
	BENCH_INPUT="$(if $(BENCH_INPUT),$(abspath $(BENCH_INPUT)))" cmake --build $(BUILD)/bench --target run-benchmarks

KERNEL_BSS ?= 0
OUT ?= $(BUILD)/kovra.img
INSPECT := $(BUILD)/host-gcc/tools/kovra-inspect

# The user's job: wrap a kernel image into the boot image, then check the result. OUT is
# written only once the inspector has passed the image; an input error is one line.
image: target
	@test -n "$(KERNEL)" || { echo "usage: make image KERNEL=path [KERNEL_BSS=bytes] [DEBUG_UART=pl011@ADDRESS] [OUT=path]" >&2; exit 2; }
	@cmake -S . -B $(BUILD)/host-gcc $(CMAKE_GEN) -DCMAKE_C_COMPILER=gcc -DCMAKE_CXX_COMPILER=g++ >/dev/null
	@cmake --build $(BUILD)/host-gcc --target kovra-inspect >/dev/null
	@/usr/bin/python3 image/build_image.py --link $(BUILD)/target/image/link.json \
	  --kernel "$(KERNEL)" --kernel-bss "$(KERNEL_BSS)" --out "$(OUT)" --inspector $(INSPECT)
	@$(INSPECT) "$(OUT)"

demo: target
	cmake -S . -B $(BUILD)/host-gcc $(CMAKE_GEN) -DCMAKE_C_COMPILER=gcc -DCMAKE_CXX_COMPILER=g++ >/dev/null
	cmake --build $(BUILD)/host-gcc --target kovra-inspect kovra-probe kovra-shim kovra-hyp-harness >/dev/null
	/usr/bin/python3 tests/system/demo.py

format:
	bash scripts/format

clean:
	rm -rf $(BUILD)
