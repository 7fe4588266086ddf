/* The probe kernel: position-independent, linked at 0, entered at its first byte. */
OUTPUT_ARCH(arm)
ENTRY(probe_start)
SECTIONS
{
    . = 0;
    .text : {
        KEEP(*(.text.entry))
        *(.text .text.*)
        *(.rodata .rodata.*)
        *(.got .got.plt .data .data.* .bss .bss.*)
        . = ALIGN(4);
    }
    /DISCARD/ : { *(.ARM.exidx*) *(.comment) *(.note*) }
}
