/*
 * The PE entry point until the UEFI stub is part of the image: firmware that starts this
 * image as an application gets EFI_UNSUPPORTED back and can go on booting something else.
 */
#include "decompressor/arm.inc"

#define EFI_UNSUPPORTED 0x80000003

    .section .text.uefi_placeholder, "ax"
    .arm

/*
 * uefi_unsupported_entry(image_handle, system_table): EFI_STATUS.
 * In: r0, r1 as the firmware passes them (ignored). Out: r0 = EFI_UNSUPPORTED.
 * Changes: r0. No stack, no memory.
 */
func uefi_unsupported_entry
    movw    r0, #:lower16:EFI_UNSUPPORTED
    movt    r0, #:upper16:EFI_UNSUPPORTED
    bx      lr
endfunc uefi_unsupported_entry
