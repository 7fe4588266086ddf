# The few commands a user needs; CMake does the work.
#   make            build the target objects and the link recipe that `make image` uses
#   make check      set up the machine, then run every test
#   make bench      run the benchmarks
#   make format     apply the project's C++ style (make check fails on C++ out of it)
#   make demo       build an image around the probe kernel and boot it in QEMU
#   make image KERNEL=path [KERNEL_BSS=bytes] [DEBUG_UART=pl011@ADDRESS] [OUT=path]
#   make uki KERNEL=kovra.img [INITRD=path] [CMDLINE=text] [STUB=path] [OUT=path]

JOBS ?= $(shell nproc)
BUILD ?= build
CMAKE_GEN := -G Ninja --no-warn-unused-cli

.PHONY: all target host-gcc host-clang check bench demo image uki setup clean format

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

# A unified kernel image: systemd-stub for ARM with the boot image, RAM disk and command line
# as its sections. The stub defaults to the one scripts/setup unpacks.
STUB ?= $(BUILD)/peers/systemd-boot-efi/usr/lib/systemd/boot/efi/linuxarm.efi.stub
# The command line goes through the environment, so that its quotes reach the stub as written.
uki: export UKI_CMDLINE = $(value CMDLINE)
UKI_OUT = $(if $(filter command line,$(origin OUT)),$(OUT),$(BUILD)/kovra-uki.efi)

uki:
	@test -n "$(KERNEL)" || { echo "usage: make uki KERNEL=kovra.img [INITRD=path] [CMDLINE=text] [STUB=path] [OUT=path]"; exit 2; }
	@test -f "$(STUB)" || { echo "no systemd-stub at $(STUB): run make setup, or give STUB=linuxarm.efi.stub"; exit 2; }
	/usr/bin/python3 image/build_uki.py --stub "$(STUB)" --kernel "$(KERNEL)" \
	  $(if $(INITRD),--initrd "$(INITRD)") $${UKI_CMDLINE:+--cmdline "$$UKI_CMDLINE"} --out "$(UKI_OUT)"
	@echo "$(UKI_OUT)"

demo: target
	cmake -S . -B $(BUILD)/host-gcc $(CMAKE_GEN) -DCMAKE_C_COMPILER=gcc -DCMAKE_CXX_COMPILER=g++ >/dev/null
	cmake --build $(BUILD)/host-gcc --target kovra-inspect kovra-probe kovra-shim kovra-hyp-harness >/dev/null
	/usr/bin/python3 tests/system/demo.py

format:
	bash scripts/format

clean:
	rm -rf $(BUILD)
