#!/bin/sh
# Compiles sources as target code and fails when the object code divides: a divide
# instruction, or any call to a compiler run-time helper (__aeabi_uidiv, __aeabi_uldivmod,
# __aeabi_llsl, ...), which the freestanding image does not carry.
# Usage: check_no_divide.sh COMPILER OBJDUMP NM WORKDIR "FLAGS" SOURCE...
#   With the first SOURCE "--expect-failure", each remaining source must be rejected.
set -u
compiler=$1 objdump=$2 nm=$3 work=$4 flags=$5
shift 5
expect_failure=0
if [ "$1" = "--expect-failure" ]; then
  expect_failure=1
  shift
fi
mkdir -p "$work"
status=0
for source in "$@"; do
  for level in -Os -O2; do
    object="$work/$(basename "$source")$level.o"
    # shellcheck disable=SC2086
    if ! "$compiler" $flags $level -c "$source" -o "$object"; then
      echo "cannot compile $source" >&2
      exit 2
    fi
    found=$({ "$objdump" -d "$object" | grep -E '\s(u|s)div(\s|$)'; \
              "$nm" -u "$object" | grep -E '\s__'; } )
    if [ -n "$found" ] && [ $expect_failure -eq 0 ]; then
      echo "$source ($level) divides or calls a run-time helper:" >&2
      echo "$found" >&2
      status=1
    elif [ -z "$found" ] && [ $expect_failure -eq 1 ]; then
      echo "$source ($level) was expected to be rejected" >&2
      status=1
    fi
  done
done
exit $status
