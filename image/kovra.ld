/*
 * Link layout of the boot image, linked at 0 and run wherever it is loaded. The file is
 * .text (headers, code, tag table, constant data, payload) and the file part of .data
 * (global offset table first); uninitialised data, stack and scratch heap follow in memory.
 * Every value the headers carry is computed here as an absolute number.
 */
OUTPUT_FORMAT("elf32-littlearm")
OUTPUT_ARCH(arm)
ENTRY(boot_header_entry)
/* The UEFI stub's entry is reached only through the PE header: pull it into the link. */
EXTERN(uefi_image_entry)


KOVRA_STACK_SIZE = 0x1000;
KOVRA_HEAP_SIZE = 0x10000;
KOVRA_TEXT_OFFSET = 0x8000;

SECTIONS
{
    . = 0;
    .text : {
        kovra_image_start = .;
        KEEP(*(.boot_header))
        . = 0x1000;
        /* Gaps between code pieces (before the 32-byte-aligned vector tables) are no-ops. */
        FILL(0x00f020e3);              /* 0xe320f000, in the byte order ld writes */
        /* Start-up steps, then everything used after the relocation step. */
        KEEP(*(.text.startup_road))
        KEEP(*(.text.cache_enable))
        /* The stretch that the UEFI hand-off cleans, in one piece. */
        . = ALIGN(32);
        kovra_cache_stretch_start = .;
        KEEP(*(.text.cache_stretch))
        KEEP(*(.text.handoff))
        KEEP(*(.text.handoff.uefi))
        kovra_cache_stretch_end = .;
        KEEP(*(.text.hyp_stub))
        *(.text .text.*)
        *(.glue_7 .glue_7t .vfp11_veneer .v4_bx .iplt)
        FILL(0);
        . = ALIGN(4);
        image_tag_table = .;
        LONG(6)
        LONG(0x5a534c4b)                        /* "KLSZ" */
        LONG(ABSOLUTE(payload_size_word))
        LONG(KOVRA_KERNEL_BSS)
        LONG(KOVRA_TEXT_OFFSET)
        LONG(KOVRA_HEAP_SIZE)
        LONG(0)
        *(.rodata .rodata.* .constdata .constdata.*)
        KEEP(*(.payload))
        . = ALIGN(0x1000);
    }

    .data : {
        kovra_data_start = .;
        kovra_got_start = .;
        *(.got)
        kovra_got_end = .;
        *(.got.plt .igot.plt)
        *(.data .data.*)
        . = ALIGN(0x200);
        kovra_file_end = .;
    }

    .bss (NOLOAD) : {
        kovra_bss_start = .;
        *(.bss .bss.* COMMON)
        . = ALIGN(4);
        kovra_bss_end = .;
        . += KOVRA_STACK_SIZE;
        kovra_stack_end = .;
        . += KOVRA_HEAP_SIZE;
        kovra_heap_end = .;
    }

    .ARM.attributes 0 : { KEEP(*(.ARM.attributes)) }
    .comment 0 : { *(.comment) }
    .debug_info 0 : { *(.debug_info) }
    .debug_abbrev 0 : { *(.debug_abbrev) }
    .debug_line 0 : { *(.debug_line) }
    .debug_str 0 : { *(.debug_str) }
    .debug_line_str 0 : { *(.debug_line_str) }
    .debug_aranges 0 : { *(.debug_aranges) }
    .debug_rnglists 0 : { *(.debug_rnglists) }
    .debug_ranges 0 : { *(.debug_ranges) }
    .debug_loclists 0 : { *(.debug_loclists) }
    .debug_loc 0 : { *(.debug_loc) }
    .debug_frame 0 : { *(.debug_frame) }
    /DISCARD/ : { *(.ARM.exidx*) *(.ARM.extab*) *(.note*) *(.interp) *(.dynamic) *(.dynsym) *(.dynstr) *(.hash) *(.gnu.hash) *(.rel.dyn) *(.rel.plt) *(.rel.iplt) *(.rel.got) *(.plt) }
}

/* Absolute numbers for the headers and boot_address_table: offsets from the image's first
 * byte, which stay what they are wherever the image is loaded. */
kovra_abs_file_end = ABSOLUTE(kovra_file_end);
kovra_abs_tag_table = ABSOLUTE(image_tag_table);
kovra_abs_text_size = ABSOLUTE(kovra_data_start) - 0x1000;
kovra_abs_data_start = ABSOLUTE(kovra_data_start);
kovra_abs_data_file_size = ABSOLUTE(kovra_file_end) - ABSOLUTE(kovra_data_start);
/* The declared image covers the scratch heap too, so that UEFI firmware allocates it. */
kovra_abs_data_vsize = ALIGN(ABSOLUTE(kovra_heap_end) - ABSOLUTE(kovra_data_start), 0x200);
kovra_abs_image_size = kovra_abs_data_start + kovra_abs_data_vsize;
kovra_abs_pe_entry = ABSOLUTE(uefi_image_entry);
kovra_abs_boot_address_table = ABSOLUTE(boot_address_table);
kovra_abs_bss_start = ABSOLUTE(kovra_bss_start);
kovra_abs_bss_end = ABSOLUTE(kovra_bss_end);
kovra_abs_got_start = ABSOLUTE(kovra_got_start);
kovra_abs_got_end = ABSOLUTE(kovra_got_end);

ASSERT(ABSOLUTE(start_boot_image) == 0x1000, "start_boot_image must be the first code")
ASSERT(ABSOLUTE(adjust_global_offset_table) < ABSOLUTE(turn_caches_on), "code used after the move must lie above adjust_global_offset_table")
ASSERT((ABSOLUTE(hyp_handoff_vectors) & 31) == 0, "hyp_handoff_vectors must be 32-byte aligned")
ASSERT((ABSOLUTE(hypervisor_stub_vectors) & 31) == 0, "hypervisor_stub_vectors must be 32-byte aligned")
ASSERT(ABSOLUTE(kovra_cache_stretch_start) == ABSOLUTE(dispatch_cache_operation), "the cache stretch starts with dispatch_cache_operation")
ASSERT(ABSOLUTE(enter_from_uefi_stub) < ABSOLUTE(kovra_cache_stretch_end) && ABSOLUTE(enter_from_uefi_stub) > ABSOLUTE(launch_kernel_image_from_hyp), "enter_from_uefi_stub ends the cache stretch")
ASSERT(ABSOLUTE(kovra_got_end) - ABSOLUTE(kovra_got_start) == (ABSOLUTE(got_check_table_end) - ABSOLUTE(got_check_table)) / 2, "got_check_table must name every entry of the global offset table")
