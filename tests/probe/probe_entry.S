/*
 * The probe kernel's first bytes: a header the test harness fills in (length, CRC32,
 * addresses to report), then the entry, which keeps the registers the boot image handed
 * over and calls the C++ report with them.
 */
    .syntax unified
    .arm
    .arch   armv7-a
    .arch_extension virt
    .section .text.entry, "ax"
    .global probe_start
probe_start:
    b       probe_entry
    .ascii  "PRBE"
    .word   0               /* 0x08: length of the probe image, stamped by the harness */
    .word   0               /* 0x0c: CRC32 of the image with this word read as 0 */
    .word   0               /* 0x10: number of watched addresses (at most 8) */
    .rept   8
    .word   0               /* 0x14: watched addresses */
    .endr

probe_entry:
    /* CNTPCT first (with -icount it counts instructions), where a generic timer exists:
     * ID_PFR1[19:16]; the Cortex-A9 has none, and the read would be undefined there. */
    mrc     p15, 0, r9, c0, c1, 1
    ands    r9, r9, #0xf0000
    mrrcne  p15, 0, r10, r11, c14
    moveq   r10, #0
    mrs     r3, cpsr
    adr     r4, probe_start
    /* Stack: 64 KiB past the end of the probe image, clear of everything the image used. */
    ldr     r5, [r4, #8]
    add     r5, r5, r4
    add     r5, r5, #0x20000
    bic     sp, r5, #0xff
    sub     sp, sp, #32
    str     r4, [sp]        /* entry address */
    mrc     p15, 0, r5, c1, c0, 0
    str     r5, [sp, #4]    /* SCTLR */
    and     r5, r3, #0x1f
    cmp     r5, #0x1a
    mov     r5, #0
    mov     r6, #0
    mrceq   p15, 4, r5, c1, c0, 0   /* HSCTLR */
    mrceq   p15, 4, r6, c12, c0, 0  /* HVBAR */
    str     r5, [sp, #8]
    str     r6, [sp, #12]
    str     r10, [sp, #16]      /* CNTPCT, low word (0 without a generic timer) */
    cmp     r9, #0
    mrcne   p15, 0, r5, c14, c0, 0
    moveq   r5, #0
    str     r5, [sp, #20]       /* CNTFRQ */
    mov     r4, sp
    push    {r4}            /* fifth argument: the saved state */
    bl      probe_main
1:  b       1b

/* semihosting(op, arg): the ARM semihosting call. */
    .global semihosting
semihosting:
    svc     #0x123456
    bx      lr
