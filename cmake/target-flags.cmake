# Freestanding A32 code for the boot image: nothing from libc, libstdc++ or libgcc.
set(KOVRA_TARGET_COMMON
  -marm -march=armv7-a -mfloat-abi=soft -mno-unaligned-access
  -ffreestanding -fno-builtin-printf -fno-common -fno-short-enums
  -fno-stack-protector -ffunction-sections -fdata-sections
  -fpic -Os -g -Wall -Wextra)
add_compile_options(
  ${KOVRA_TARGET_COMMON}
  "$<$<COMPILE_LANGUAGE:CXX>:-fno-exceptions;-fno-rtti;-fno-threadsafe-statics;-fno-use-cxa-atexit;-nostdinc++>")
add_link_options(-nostdlib -nostartfiles -static)
add_compile_definitions(KOVRA_TARGET=1)
