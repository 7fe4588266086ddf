/*
 * Bare-metal harness for the processor cache table: linked with the real table code, run in
 * QEMU with -semihosting on a processor whose row is to be checked. It calls
 * turn_caches_on, clean_caches_over_range (caches on, then with the "not on" bit) and
 * turn_caches_off, and reports as key=value lines: MIDR, the row each call dispatched to,
 * the control and translation registers after each step, and whether the registers the
 * routines promise to keep were kept. The page directory is written to the host file
 * "pagedir.bin" for the test to check every entry.
 *
 * Build-time parameters: KADDR (kernel address word), HARNESS_SCTLR_CLEAR and
 * HARNESS_SCTLR_SET (control bits changed before the first call, so that bits an operation
 * must set or clear are not already so from reset), HARNESS_V7 (read TTBCR and the VMSA
 * field; TTBCR is first given EAE, PD0 and N, which the ARMv7 operation must clear), HARNESS_MPU (read the ARMv4/v5 protection-unit registers), HARNESS_PMSA7 (an
 * ARMv7 core without VMSA: no translation registers to read), HARNESS_LINES (first clean
 * each range of clean_ranges, so that a QEMU trace of the by-line operation shows the
 * lines each range touched).
 * ARMv4 instructions only, so one harness runs on every processor of the table.
 */
#include "decompressor/arm.inc"

#define SYS_OPEN    0x01
#define SYS_CLOSE   0x02
#define SYS_WRITE0  0x04
#define SYS_WRITE   0x05
#define SYS_EXIT    0x18
#define ADP_STOPPED_APPLICATION_EXIT 0x20026

#define CANARY_R6   0x66666666
#define CANARY_R7   0x77777777
#define CANARY_R8   0x88888888
#define CANARY_SPSR 0x200001d1      /* C flag, IRQ/FIQ masked, FIQ mode: any valid value */
#define CANARY_STACK 0x57ac57ac     /* the words just below sp: no routine may use a stack */
#define STACK_CANARY_WORDS 16
#define TTBCR_PRESET 0x80000017     /* EAE, PD0, N = 7 */

#ifndef HARNESS_SCTLR_CLEAR
#define HARNESS_SCTLR_CLEAR 0
#endif
#ifndef HARNESS_SCTLR_SET
#define HARNESS_SCTLR_SET 0
#endif

#define CLEAN_START 0x1004          /* spans three 64-byte lines */
#define CLEAN_END   0x1084

    .syntax unified
    .arm
    .arch   armv4
    .text

.macro report key, value_reg
    mov     r1, \value_reg
    adr     r0, 1000f
    bl      put_kv
    b       1001f
1000: .asciz "\key"
    .balign 4
1001:
.endm

.macro report_cp key, coproc, opc1, CRn, CRm, opc2
    mrc     \coproc, \opc1, r1, \CRn, \CRm, \opc2
    report  \key, r1
.endm

/* Check the kept registers after a call; counts failures in kept_failures. */
.macro check_kept
    bl      verify_kept
.endm

/* Arm the kept-register checks; r4 = kaddr_word, the exact value expected back. */
.macro set_kept kaddr_word
    bl      fill_stack_canaries
    ldr     r4, =\kaddr_word
    ldr     r0, =expected_r4
    str     r4, [r0]
    ldr     r6, =CANARY_R6
    ldr     r7, =CANARY_R7
    ldr     r8, =CANARY_R8
    ldr     r0, =CANARY_SPSR
    msr     spsr_cxsf, r0
.endm

func _start
    ldr     sp, =stack_top
    /* Start from a known state: MMU and caches off, as a boot loader leaves them. */
    ldcopr  r0, SCTLR
    ldr     r1, =HARNESS_SCTLR_CLEAR
    bic     r0, r0, r1
    ldr     r1, =HARNESS_SCTLR_SET
    orr     r0, r0, r1
    stcopr  r0, SCTLR
    ldcopr  r0, SCTLR
    report  sctlr_entry, r0
#if HARNESS_V7 && !HARNESS_PMSA7
    ldr     r0, =TTBCR_PRESET
    stcopr  r0, TTBCR
    report_cp ttbcr_entry, TTBCR
#endif
    report_cp midr, MIDR
    report_cp ctr, CTR
    ldr     r1, =processor_cache_operation_table
    report  table, r1

    /* A sentinel in the word after the directory: nothing may be written there. */
    ldr     r0, =KADDR
    ldr     r1, =0xdeadbeef
    sub     r0, r0, #0x4000
    mov     r0, r0, lsr #14
    mov     r0, r0, lsl #14
    add     r0, r0, #0x4000
    str     r1, [r0]

    set_kept KADDR
    bl      turn_caches_on
    check_kept
    report  row_on, r2
    ldr     r0, =KADDR
    sub     r0, r0, #0x4000
    mov     r0, r0, lsr #14
    mov     r0, r0, lsl #14
    add     r0, r0, #0x4000
    ldr     r1, [r0]
    report  after_directory, r1
    report_cp sctlr_on, SCTLR
#if HARNESS_MPU
    report_cp mpu_region7_data, MPU_REGION7_DATA
    report_cp mpu_region7_insn, MPU_REGION7_INSN
    report_cp mpu_dcacheable, MPU_DCACHEABLE
    report_cp mpu_icacheable, MPU_ICACHEABLE
    report_cp mpu_bufferable, MPU_BUFFERABLE
    report_cp mpu_data_access, MPU_DATA_ACCESS
    report_cp mpu_insn_access, MPU_INSN_ACCESS
#elif !HARNESS_PMSA7
    report_cp ttbr0, TTBR0
    report_cp dacr, DACR
#endif
#if HARNESS_V7 && !HARNESS_PMSA7
    report_cp ttbcr, TTBCR
#endif
#if HARNESS_V7
    report_cp id_mmfr0, ID_MMFR0
#endif
    /* A store and load through the new translation, far from the code. */
    ldr     r0, =KADDR
    ldr     r1, =0x5a5aa5a5
    str     r1, [r0]
    ldr     r1, [r0]
    report  probe_word, r1

#if HARNESS_LINES
    ldr     r6, =clean_ranges
1:  ldr     r0, [r6]
    cmp     r0, #1                          /* end of the table */
    beq     2f
    ldr     r1, [r6, #4]
    bl      clean_caches_over_range
    add     r6, r6, #8
    b       1b
2:
#endif
    set_kept KADDR
    ldr     r0, =CLEAN_START
    ldr     r1, =CLEAN_END
    bl      clean_caches_over_range
    check_kept
    report  row_clean, r2
    report_cp sctlr_clean, SCTLR

    /* The same clean as the road makes it before caches are on: bit 0 set. */
    set_kept (KADDR | KADDR_WORD_CACHES_OFF)
    ldr     r0, =CLEAN_START
    ldr     r1, =CLEAN_END
    bl      clean_caches_over_range
    check_kept
    report  row_clean_off, r2

    set_kept KADDR
    bl      turn_caches_off
    check_kept
    report  row_off, r2
    report_cp sctlr_off, SCTLR

    ldr     r0, =kept_failures
    ldr     r1, [r0]
    report  kept_failures, r1
    ldr     r0, =kept_checks
    ldr     r1, [r0]
    report  kept_checks, r1

    /* The directory, for the test to check entry by entry. */
    ldr     r3, =KADDR
    sub     r3, r3, #0x4000
    mov     r3, r3, lsr #14
    mov     r3, r3, lsl #14
    report  pagedir, r3
    ldr     r1, =open_block
    mov     r0, #SYS_OPEN
    swi     0x123456
    mov     r9, r0
    ldr     r1, =write_block
    str     r9, [r1]
    str     r3, [r1, #4]
    mov     r0, #SYS_WRITE
    swi     0x123456
    report  pagedir_unwritten, r0
    ldr     r1, =close_block
    str     r9, [r1]
    mov     r0, #SYS_CLOSE
    swi     0x123456

    ldr     r0, =done_text
    mov     r1, r0
    mov     r0, #SYS_WRITE0
    swi     0x123456
    mov     r0, #SYS_EXIT
    ldr     r1, =ADP_STOPPED_APPLICATION_EXIT
    swi     0x123456
1:  b       1b
endfunc _start

/* r10 += (reg != value). Uses r0. */
.macro count_unequal reg, value
    ldr     r0, =\value
    cmp     \reg, r0
    addne   r10, r10, #1
.endm

/*
 * verify_kept: r4 against the exact word passed (bit 0 included), r6-r8, sp, SPSR and the
 * words below sp against the canaries. Uses r0, r1, r3, r9, r10; keeps r2 (the row).
 */
func verify_kept
    ldr     r9, =kept_checks
    ldr     r10, [r9]
    add     r10, r10, #1
    str     r10, [r9]
    mov     r10, #0
    ldr     r0, =expected_r4
    ldr     r1, [r0]
    cmp     r4, r1
    addne   r10, r10, #1
    count_unequal r6, CANARY_R6
    count_unequal r7, CANARY_R7
    count_unequal r8, CANARY_R8
    count_unequal sp, stack_top
    mrs     r1, spsr
    count_unequal r1, CANARY_SPSR
    ldr     r9, =stack_top
    ldr     r1, =CANARY_STACK
    mov     r3, #STACK_CANARY_WORDS
1:  ldr     r0, [r9, #-4]!
    cmp     r0, r1
    addne   r10, r10, #1
    subs    r3, r3, #1
    bne     1b
    ldr     r9, =kept_failures
    ldr     r0, [r9]
    add     r0, r0, r10
    str     r0, [r9]
    mov     pc, lr
endfunc verify_kept

/* fill_stack_canaries: the words below stack_top. Uses r0, r1, r3. */
func fill_stack_canaries
    ldr     r0, =stack_top
    ldr     r1, =CANARY_STACK
    mov     r3, #STACK_CANARY_WORDS
1:  str     r1, [r0, #-4]!
    subs    r3, r3, #1
    bne     1b
    mov     pc, lr
endfunc fill_stack_canaries

/* put_kv: write "key=XXXXXXXX\n". In: r0 = key, r1 = value. Keeps every register but r0. */
func put_kv
    stmfd   sp!, {r1-r5, lr}
    ldr     r2, =line
1:  ldrb    r3, [r0], #1
    cmp     r3, #0
    strbne  r3, [r2], #1
    bne     1b
    mov     r3, #'='
    strb    r3, [r2], #1
    mov     r4, #8
2:  mov     r3, r1, lsr #28
    cmp     r3, #10
    addlo   r3, r3, #'0'
    addhs   r3, r3, #('a' - 10)
    strb    r3, [r2], #1
    mov     r1, r1, lsl #4
    subs    r4, r4, #1
    bne     2b
    mov     r3, #'\n'
    strb    r3, [r2], #1
    mov     r3, #0
    strb    r3, [r2]
    ldr     r1, =line
    mov     r0, #SYS_WRITE0
    swi     0x123456
    ldmfd   sp!, {r1-r5, pc}
endfunc put_kv

open_block:
    .word   pagedir_name, 5, 11     /* "wb" */
write_block:
    .word   0, 0, 0x4000
close_block:
    .word   0
pagedir_name:
    .asciz  "pagedir.bin"
done_text:
    .asciz  "done=1\n"
    .balign 4
/* start, end; a start of 1 ends the table (the test knows the same list) */
clean_ranges:
    .word   0x00001004, 0x00001084
    .word   0x7fffffc0, 0x80000040          /* across 2 GiB */
    .word   0xffffffc0, 0x00000000          /* up to the top of the address space */
    .word   0x0000103f, 0x00001041
    .word   0x00001000, 0x00001001
    .word   0x00002000, 0x00002000          /* empty */
    .word   1
    .ltorg

    .data
    .balign 4
kept_failures:  .word 0
kept_checks:    .word 0
expected_r4:    .word 0
line:           .space 64
    .balign 8
                .space 2048
stack_top:
