#!/bin/sh
# Checks the stub library of the image build: check_library.sh READELF LIBRARY.
# The stub runs before anyone fixes up the global offset table, so nothing may be reached
# through it; and .bss is cleared after the UEFI hand-off, so no stub variable may live there.
# A failing library is removed, so that the next build redoes it.
readelf=$1 lib=$2
fail() { echo "kovra_uefi_stub: $1" >&2; rm -f "$lib"; exit 1; }
if "$readelf" -rW "$lib" | grep -E 'R_ARM_GOT_(BREL|PREL|ABS)'; then
  fail "data reached through the GOT (see above)"
fi
if "$readelf" -SW "$lib" | grep -E ' \.bss[.A-Za-z0-9_]* +NOBITS +[0-9a-f]+ [0-9a-f]+ 0*[1-9a-f]'; then
  fail "variables in .bss (see above): mark them KOVRA_STUB_DATA"
fi
exit 0
