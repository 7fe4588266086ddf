/* QEMU virt: RAM from 0x40000000; the output goes to 0x48000000. */
ENTRY(_start)
SECTIONS {
  . = 0x40000000;
  .text : { *(.text.start) *(.text*) }
  .rodata : { *(.rodata*) }
  .got : { *(.got*) }
  .data : { *(.data*) }
  .bss : { *(.bss*) }
  . = ALIGN(16);
  . += 0x4000;
  stack_top = .;
}
