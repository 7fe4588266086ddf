/*
 * The first 0x140 bytes of the boot image: the boot header that a boot loader enters at
 * offset 0, and the PE/COFF headers that UEFI firmware reads. Every build-dependent value is
 * a number the linker script computes (an absolute symbol), so the linked image is final.
 */
#include "decompressor/arm.inc"

#define A32_NOP         0xe320f000
#define MOV_R0_R0       0xe1a00000
#define EOR_R5_MZ       0xe2255a4d      /* eor r5, r5, #0x4d000: its bytes start with "MZ" */

    .section .boot_header, "ax"
    .arm

/*
 * boot_header_entry: a boot loader's entry at offset 0.
 * In: A32 state, r1 = machine number, r2 = device-tree pointer, any mode.
 * Out: branches to start_boot_image with every register as the loader left it
 * (r5 is changed by the first "MZ" word and restored by the second).
 */
func boot_header_entry
    .word   EOR_R5_MZ
    .word   EOR_R5_MZ
    .rept   6
    .word   MOV_R0_R0
    .endr
    b       start_boot_image
endfunc boot_header_entry

object boot_image_header_words
    .word   0x016f2818                  /* boot image magic */
    .word   0                           /* start: position-independent */
    .word   kovra_abs_file_end          /* end of the file part */
    .word   0x04030201                  /* endianness flag */
    .word   0x45454545                  /* next word is the tag table's offset */
    .word   kovra_abs_tag_table
    .word   pe_header - boot_header_entry   /* e_lfanew */
endobject boot_image_header_words

/* PE/COFF signature and COFF file header */
pe_header:
    .ascii  "PE\0\0"
    .hword  0x01c2                      /* Machine: EFI_IMAGE_MACHINE_ARMTHUMB_MIXED */
    .hword  2                           /* NumberOfSections */
    .word   0                           /* TimeDateStamp */
    .word   0                           /* PointerToSymbolTable */
    .word   0                           /* NumberOfSymbols */
    .hword  section_table - optional_header /* SizeOfOptionalHeader */
    .hword  0x0306                      /* executable, no line numbers, 32-bit, no debug */

optional_header:
    .hword  0x010b                      /* PE32 */
    .byte   0x02, 0x14                  /* linker version */
    .word   kovra_abs_text_size         /* SizeOfCode */
    .word   kovra_abs_data_vsize        /* SizeOfInitializedData */
    .word   0                           /* SizeOfUninitializedData */
    .word   kovra_abs_pe_entry          /* AddressOfEntryPoint */
    .word   0x1000                      /* BaseOfCode */
    .word   kovra_abs_data_start        /* BaseOfData */
    .word   0                           /* ImageBase */
    .word   0x1000                      /* SectionAlignment */
    .word   0x200                       /* FileAlignment */
    .hword  0, 0                        /* operating-system version */
    .hword  1, 0                        /* image version */
    .hword  0, 0                        /* subsystem version */
    .word   0                           /* Win32VersionValue */
    .word   kovra_abs_image_size        /* SizeOfImage */
    .word   0x1000                      /* SizeOfHeaders */
    .word   0                           /* CheckSum */
    .hword  10                          /* IMAGE_SUBSYSTEM_EFI_APPLICATION */
    .hword  0                           /* DllCharacteristics */
    .word   0, 0, 0, 0                  /* stack and heap reserve and commit */
    .word   0                           /* LoaderFlags */
    .word   6                           /* NumberOfRvaAndSizes */
    .rept   6                           /* no exports, imports, resources, relocations */
    .word   0, 0
    .endr

section_table:
    .ascii  ".text\0\0\0"
    .word   kovra_abs_text_size         /* VirtualSize */
    .word   0x1000                      /* VirtualAddress */
    .word   kovra_abs_text_size         /* SizeOfRawData */
    .word   0x1000                      /* PointerToRawData */
    .word   0, 0                        /* relocations, line numbers */
    .hword  0, 0
    .word   0x60000020                  /* code, execute, read */

    .ascii  ".data\0\0\0"
    .word   kovra_abs_data_vsize        /* VirtualSize */
    .word   kovra_abs_data_start        /* VirtualAddress */
    .word   kovra_abs_data_file_size    /* SizeOfRawData */
    .word   kovra_abs_data_start        /* PointerToRawData */
    .word   0, 0
    .hword  0, 0
    .word   0xc0000040                  /* initialised data, read, write */

    .word   A32_NOP, A32_NOP
