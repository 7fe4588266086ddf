/*
 * The loader shim: QEMU starts it in its reset state; it copies the boot image from where
 * QEMU staged it to the chosen address (QEMU's own tree occupies the start of RAM, so the
 * image cannot be placed there directly), sets the control-register bits, interrupt masks
 * and processor mode a test asks for in its parameter block, loads r0 to r2 and enters the
 * image, as a boot loader would (or at another entry point, as a trampoline would). Its
 * vector table stands in for a debugger on the one exception a boot can take: the
 * semihosting request that an image entered in user mode makes for SVC mode, which it
 * records in the block and answers.
 */
    .syntax unified
    .arm
    .arch   armv7-a
    .section .text, "ax"
    .global shim_start
shim_start:
    b       shim_entry
    .ascii  "SHIM"
    .word   0               /* 0x08: address of the boot image */
    .word   0               /* 0x0c: r1 */
    .word   0               /* 0x10: r2 */
    .word   0               /* 0x14: mode to enter in (0: stay in the reset mode) */
    .word   0               /* 0x18: SCTLR bits to set */
    .word   0               /* 0x1c: CPSR mask bits (A, I, F) to clear */
    .word   0               /* 0x20: where QEMU staged the image (above the load address) */
    .word   0               /* 0x24: its length in bytes */
    .word   0               /* 0x28: written: immediate of the last SVC taken */
    .word   0               /* 0x2c: written: its r0 */
    .word   0               /* 0x30: written: its SPSR (the mode it came from) */
    .word   0               /* 0x34: entry point's offset in the image (0: byte 0) */
    .word   0               /* 0x38: r0 */

shim_entry:
    adr     r0, shim_vectors
    mcr     p15, 0, r0, c12, c0, 0  /* VBAR (SCTLR.V is 0 at reset) */
    isb
    adr     r12, shim_start
    ldr     r0, [r12, #0x20]
    ldr     r1, [r12, #0x24]
    ldr     r2, [r12, #0x08]
    add     r1, r0, r1
1:  cmp     r0, r1
    ldrlo   r3, [r0], #4
    strlo   r3, [r2], #4
    blo     1b
    ldr     r0, [r12, #0x18]
    mrc     p15, 0, r5, c1, c0, 0
    orr     r5, r5, r0
    mcr     p15, 0, r5, c1, c0, 0
    isb
    ldr     r0, [r12, #0x14]
    ldr     r1, [r12, #0x0c]
    ldr     r2, [r12, #0x10]
    ldr     r3, [r12, #0x08]
    ldr     r4, [r12, #0x34]
    add     r3, r3, r4
    ldr     r4, [r12, #0x38]
    ldr     r6, [r12, #0x1c]
    mrs     r5, cpsr
    bic     r5, r5, r6
    cmp     r0, #0
    bicne   r5, r5, #0x1f
    orrne   r5, r5, r0
    msr     cpsr_c, r5      /* a PL1 mode change, or only the masks */
    mov     r0, r4          /* r4: FIQ mode banks r8-r12, not r4 */
    mov     pc, r3

    .balign 32
shim_vectors:
    b       .               /* reset */
    b       .               /* undefined instruction */
    b       shim_svc        /* supervisor call */
    b       .               /* prefetch abort */
    b       .               /* data abort */
    b       .               /* not used */
    b       .               /* IRQ */
    b       .               /* FIQ */

/*
 * Records the call and returns to the caller in SVC mode, as the semihosting request
 * "enter SVC" (0x17) does; only r0 changes, as a semihosting call may change it.
 */
shim_svc:
    str     r0, shim_start + 0x2c
    ldr     r0, [lr, #-4]
    bic     r0, r0, #0xff000000     /* the SVC immediate */
    str     r0, shim_start + 0x28
    mrs     r0, spsr
    str     r0, shim_start + 0x30
    bx      lr
