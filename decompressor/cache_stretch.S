/*
 * The processor cache-operation table and everything that runs after the caches are on:
 * dispatch_cache_operation, processor_cache_operation_table, turn_caches_off with the
 * disable operations, clean_caches_over_range with the clean operations. They lie in this
 * order in one section that the link places right before the HYP hand-off code, so that the
 * UEFI hand-off can write the whole stretch back with a single clean.
 *
 * Registers across every entry point: r4 (kernel address word; bit 0 set = caches not on),
 * r6, r7, r8, sp and SPSR are kept; r0-r3, r5, r9-r12 and lr may change. No stack and no
 * data memory (clean_by_reading only reads). On return r2 holds the matching row.
 *
 * The entry points and the dispatch use ARMv4 instructions only, since they run on every
 * processor of the table; each operation is assembled for the architecture of its rows.
 */
#include "decompressor/arm.inc"
#include "decompressor/cache_table_layout.h"
#include "decompressor/cache_macros.inc"

    .syntax unified
    .arm
    .section .text.cache_stretch, "ax", %progbits
    .balign 32, 0
    .arch   armv4

/*
 * dispatch_cache_operation: find the first row with (id XOR MIDR) AND mask == 0 and continue
 * in its slot for the requested operation. Row 19 matches everything, so there is no end
 * test. MIDR is read anew each time.
 * In: r3 = slot offset (CACHE_ROW_ENABLE, _DISABLE or _CLEAN); r0, r1 and lr pass through to
 * the operation, which returns to lr.
 * Out (to the operation): r2 = row, r9 = MIDR. Clobbers r10, r11. No stack.
 */
func dispatch_cache_operation
    ldcopr  r9, MIDR
    adr     r2, processor_cache_operation_table
1:  ldr     r10, [r2, #CACHE_ROW_ID]
    ldr     r11, [r2, #CACHE_ROW_MASK]
    eor     r10, r10, r9
    tst     r10, r11
    addne   r2, r2, #CACHE_ROW_SIZE
    bne     1b
    add     pc, r2, r3
endfunc dispatch_cache_operation

/* One slot: a branch to the operation, or, for none, the plain return (ARMv4 has no bx). */
.macro cache_slot op
 .ifc \op, none
    mov     pc, lr
 .else
    b       \op
 .endif
.endm

.macro cache_row id, mask, enable, disable, clean
    .word   \id, \mask
    cache_slot \enable
    cache_slot \disable
    cache_slot \clean
.endm

/*
 * More specific rows stand before general ones that would also match: the ARM7-layout rows
 * (2-4) before row 7, ARM926EJ-S (6) before ARMv5TEJ (16), the Marvell rows (10-12) before
 * the architecture rows 14-16.
 */
object processor_cache_operation_table
    /* 1: ARM before the ARM7 */
    cache_row 0x41000000, 0xff00f000, none, none, none
    /* 2: ARM7, architecture v3 */
    cache_row 0x41007000, 0xfff8fe00, none, none, none
    /* 3: ARM720T */
    cache_row 0x41807200, 0xffffff00, turn_on_v4_mmu, turn_off_v4_mmu, none
    /* 4: ARM740T */
    cache_row 0x41007400, 0xff00ff00, turn_on_mpu_74x, turn_off_mpu_74x, clean_mpu_74x_caches
    /* 5: ARM940T, ARM946E-S */
    cache_row 0x41009400, 0xff00ff00, turn_on_mpu_94x, turn_off_mpu_94x, clean_mpu_94x_caches
    /* 6: ARM926EJ-S */
    cache_row 0x41069260, 0xff0ffff0, turn_on_v4_mmu, turn_off_v4_mmu, clean_by_test_loop
    /* 7: other ARM7-layout processors */
    cache_row 0x00007000, 0x0000f000, none, none, none
    /* 8: StrongARM SA-110, SA-1100 */
    cache_row 0x4401a100, 0xffffffe0, turn_on_v4_mmu, turn_off_v4_mmu, clean_by_reading
    /* 9: StrongARM SA-1110 */
    cache_row 0x6901b110, 0xfffffff0, turn_on_v4_mmu, turn_off_v4_mmu, clean_by_reading
    /* 10: Marvell ARMv5TE, parts 0x69x */
    cache_row 0x56056900, 0xffffff00, turn_on_v4_mmu, turn_off_v4_mmu, clean_by_reading
    /* 11: Marvell ARMv5TE, variant 1, parts 0x8xx */
    cache_row 0x56158000, 0xfffff000, turn_on_v4_mmu, turn_off_v4_mmu, clean_by_test_loop
    /* 12: other Marvell ARMv5TE */
    cache_row 0x56050000, 0xff0f0000, turn_on_v4_mmu, turn_off_v4_mmu, clean_by_test_loop
    /* 13: Faraday FA526 */
    cache_row 0x66015261, 0xff01fff1, turn_on_fa526, turn_off_v4_mmu, clean_fa526_caches
    /* 14: ARMv4T */
    cache_row 0x00020000, 0x000f0000, turn_on_v4_mmu, turn_off_v4_mmu, clean_by_reading
    /* 15: ARMv5TE */
    cache_row 0x00050000, 0x000f0000, turn_on_v4_mmu, turn_off_v4_mmu, clean_by_reading
    /* 16: ARMv5TEJ */
    cache_row 0x00060000, 0x000f0000, turn_on_v4_mmu, turn_off_v4_mmu, clean_by_test_loop
    /* 17: ARM11 (ARMv6, parts 0xbxx) */
    cache_row 0x0007b000, 0x000ff000, turn_on_v6_mmu, turn_off_v4_mmu, clean_v6_caches
    /* 18: CPUID scheme, ARMv7 and later */
    cache_row 0x000f0000, 0x000f0000, turn_on_v7, turn_off_v7, clean_v7_caches
    /* 19: anything else */
    cache_row 0x00000000, 0x00000000, none, none, none
endobject processor_cache_operation_table

    .balignl 32, A32_NOP

/*
 * turn_caches_off: run the disable operation of this processor's row: MMU and data cache
 * off, the instruction cache left on. The caller has cleaned what must reach memory.
 * In: none. Out: r2 = row. Clobbers r0, r1, r3, r5, r9-r12. No stack.
 */
func turn_caches_off
    mov     r3, #CACHE_ROW_DISABLE
    b       dispatch_cache_operation
endfunc turn_caches_off

/*
 * turn_off_v4_mmu (every MMU row but ARMv7): MMU, data cache and write buffer off, then
 * drop the now stale cache and TLB contents. Clobbers r0.
 */
func_local turn_off_v4_mmu
    ldcopr  r0, SCTLR
    bic     r0, r0, #(SCTLR_M_BIT | SCTLR_C_BIT | SCTLR_W_BIT)
    stcopr  r0, SCTLR
    mov     r0, #0
    stcopr  r0, INVALIDATE_ID_CACHES
    stcopr  r0, INVALIDATE_TLBS
    mov     pc, lr
endfunc turn_off_v4_mmu

/*
 * turn_off_mpu_94x (ARM940T, ARM946E-S): protection unit, data cache and write buffer off.
 * Clobbers r0.
 */
    .arch   armv4t
func_local turn_off_mpu_94x
    ldcopr  r0, SCTLR
    bic     r0, r0, #(SCTLR_M_BIT | SCTLR_C_BIT | SCTLR_W_BIT)
    stcopr  r0, SCTLR
    mov     r0, #0
    stcopr  r0, DRAIN_WRITE_BUFFER
    stcopr  r0, INVALIDATE_D_CACHE
    stcopr  r0, INVALIDATE_I_CACHE
    mov     pc, lr
endfunc turn_off_mpu_94x

/* turn_off_mpu_74x (ARM740T): protection unit and unified cache off. Clobbers r0. */
func_local turn_off_mpu_74x
    ldcopr  r0, SCTLR
    bic     r0, r0, #(SCTLR_M_BIT | SCTLR_C_BIT | SCTLR_W_BIT)
    stcopr  r0, SCTLR
    mov     r0, #0
    stcopr  r0, INVALIDATE_CACHE
    mov     pc, lr
endfunc turn_off_mpu_74x

/*
 * turn_off_v7 (CPUID scheme): MMU and data cache off. Acts on SCTLR in whatever mode the
 * road runs, HYP included. TLB and branch predictor are invalidated because the kernel may
 * turn the MMU on again with other tables (B3.10.1); DSB then ISB complete the maintenance
 * before the next fetch. Clobbers r0.
 */
    .arch   armv7-a
func_local turn_off_v7
    ldcopr  r0, SCTLR
    bic     r0, r0, #(SCTLR_M_BIT | SCTLR_C_BIT)
    stcopr  r0, SCTLR
    mov     r0, #0
    stcopr  r0, TLBIALL
    stcopr  r0, BPIALL
    stcopr  r0, CP15DSB
    stcopr  r0, CP15ISB
    mov     pc, lr
endfunc turn_off_v7

/*
 * clean_caches_over_range: run the clean operation of this processor's row over
 * [r0, r1): write the data cache back (only while r4 bit 0 is clear) and invalidate the
 * instruction cache as the row's operation does. Only clean_v7_caches cleans by line;
 * every other operation cleans the whole cache.
 * In: r0 = start, r1 = end, r4 = kernel address word. Out: r2 = row.
 * Clobbers r0, r1, r3, r5, r9-r12. No stack; clean_by_reading reads memory.
 */
    .arch   armv4
func clean_caches_over_range
    mov     r3, #CACHE_ROW_CLEAN
    b       dispatch_cache_operation
endfunc clean_caches_over_range

/*
 * clean_v7_caches (CPUID scheme). With caches on: the whole D cache in one operation where
 * ID_MMFR1 reports it (ARMv6 cores of this scheme), else by line to the point of coherency
 * over [r0, r1); the lines run modulo 2^32, so a range ending at 4 GiB (r1 = 0) or crossing
 * 2 GiB is covered, and an empty range cleans no line. In both states: DSB, ICIALLU, DSB,
 * ISB, so that the instruction stream sees what was written.
 * In: r0, r1, r4. Clobbers r0, r1, r3, r5.
 */
    .arch   armv7-a
func_local clean_v7_caches
    enable_cp15_barriers r3
    tst     r4, #KADDR_WORD_CACHES_OFF
    bne     .Lv7_sync
    ldcopr  r3, ID_MMFR1
    tst     r3, #ID_MMFR1_L1_HARVARD_MASK
    beq     .Lv7_by_line
    mov     r3, #0
    stcopr  r3, CLEAN_INV_D_CACHE
    b       .Lv7_sync
.Lv7_by_line:
    cmp     r0, r1
    beq     .Lv7_sync
    ldcopr  r3, CTR
    mov     r3, r3, lsr #CTR_V7_DMINLINE_SHIFT
    and     r3, r3, #CTR_V7_DMINLINE_MASK
    mov     r5, #4
    mov     r3, r5, lsl r3                  /* smallest D-cache line, bytes */
    sub     r5, r3, #1
    bic     r0, r0, r5                      /* first line */
    sub     r1, r1, #1
    bic     r1, r1, r5                      /* last line */
2:  stcopr  r0, DCCIMVAC
    cmp     r0, r1                          /* equality, not order: the range may wrap */
    add     r0, r0, r3
    bne     2b
.Lv7_sync:
    mov     r3, #0
    stcopr  r3, CP15DSB
    stcopr  r3, ICIALLU
    stcopr  r3, CP15DSB
    stcopr  r3, CP15ISB
    mov     pc, lr
endfunc clean_v7_caches

/*
 * clean_v6_caches (ARM11): with caches on, clean and invalidate the D and unified caches;
 * always invalidate the I cache and drain the write buffer. Clobbers r3.
 */
    .arch   armv6
func_local clean_v6_caches
    mov     r3, #0
    tst     r4, #KADDR_WORD_CACHES_OFF
    bne     1f
    stcopr  r3, CLEAN_INV_D_CACHE
    stcopr  r3, INVALIDATE_I_CACHE
    stcopr  r3, CLEAN_INV_UNIFIED_CACHE
    stcopr  r3, DRAIN_WRITE_BUFFER
    mov     pc, lr
1:  stcopr  r3, INVALIDATE_I_CACHE
    stcopr  r3, DRAIN_WRITE_BUFFER
    mov     pc, lr
endfunc clean_v6_caches

/* clean_fa526_caches (FA526): whole D cache, I cache, write buffer; nothing while caches
 * are off. Clobbers r3. */
    .arch   armv4
func_local clean_fa526_caches
    tst     r4, #KADDR_WORD_CACHES_OFF
    movne   pc, lr
    mov     r3, #0
    stcopr  r3, CLEAN_INV_D_CACHE
    stcopr  r3, INVALIDATE_I_CACHE
    stcopr  r3, DRAIN_WRITE_BUFFER
    mov     pc, lr
endfunc clean_fa526_caches

/*
 * clean_by_test_loop (ARM926EJ-S, ARMv5TEJ, Marvell): the test, clean and invalidate
 * operation writes back some dirty lines per call and sets Z once none is left (ARM926EJ-S
 * TRM, "Test and clean"). Nothing while caches are off. Clobbers r3 and the flags.
 */
    .arch   armv5te
func_local clean_by_test_loop
    tst     r4, #KADDR_WORD_CACHES_OFF
    movne   pc, lr
1:  ldcopr  APSR_nzcv, TEST_CLEAN_INV_D_CACHE
    bne     1b
    mov     r3, #0
    stcopr  r3, INVALIDATE_I_CACHE
    stcopr  r3, DRAIN_WRITE_BUFFER
    mov     pc, lr
endfunc clean_by_test_loop

/*
 * clean_by_reading (StrongARM, ARMv4T, ARMv5TE without a clean-all operation): reading twice
 * the D cache's size evicts, and so writes back, every dirty line. Size and step from CTR
 * (pre-v7 layout) unless CTR reads as MIDR, i.e. is not implemented; then 64 KiB in 32-byte
 * steps. The region starts at this code rounded down to 64 bytes, memory the image owns.
 * Nothing while caches are off.
 * In: r4, r9 = MIDR (from the dispatch). Clobbers r3, r5, r10, r11. Reads the region.
 */
    .arch   armv4
func_local clean_by_reading
    tst     r4, #KADDR_WORD_CACHES_OFF
    movne   pc, lr
    mov     r5, #0x10000                    /* region size */
    mov     r10, #32                        /* step */
    ldcopr  r3, CTR
    teq     r3, r9
    beq     1f
    mov     r11, r3, lsr #CTR_V6_DSIZE_SHIFT
    and     r11, r11, #CTR_V6_DSIZE_MASK
    mov     r5, #0x400
    mov     r5, r5, lsl r11                 /* 2 x (0x200 << n) */
    tst     r3, #CTR_V6_DMUL_BIT
    addne   r5, r5, r5, lsr #1
    mov     r11, r3, lsr #CTR_V6_DLEN_SHIFT
    and     r11, r11, #CTR_V6_DLEN_MASK
    mov     r10, #8
    mov     r10, r10, lsl r11               /* line length */
1:  adr     r11, clean_by_reading
    bic     r11, r11, #63
2:  ldr     r3, [r11], r10
    subs    r5, r5, r10                     /* a count, so a region at the top cannot wrap */
    bhi     2b
    mov     r3, #0
    stcopr  r3, INVALIDATE_I_CACHE
    stcopr  r3, INVALIDATE_D_CACHE
    stcopr  r3, DRAIN_WRITE_BUFFER
    mov     pc, lr
endfunc clean_by_reading

/*
 * clean_mpu_94x_caches (ARM940T, ARM946E-S): clean and invalidate every D-cache entry by
 * index, segments 7 to 0, entries 63 to 0 (ARM940T TRM, register 7 index format). Nothing
 * while caches are off. Clobbers r0, r3.
 */
    .arch   armv4t
func_local clean_mpu_94x_caches
    tst     r4, #KADDR_WORD_CACHES_OFF
    movne   pc, lr
    mov     r0, #(7 << 5)
1:  orr     r3, r0, #(63 << 26)
2:  stcopr  r3, CLEAN_INV_D_INDEX
    subs    r3, r3, #(1 << 26)              /* borrows after entry 0 */
    bcs     2b
    subs    r0, r0, #(1 << 5)               /* borrows after segment 0 */
    bcs     1b
    mov     r3, #0
    stcopr  r3, INVALIDATE_I_CACHE
    stcopr  r3, DRAIN_WRITE_BUFFER
    mov     pc, lr
endfunc clean_mpu_94x_caches

/* clean_mpu_74x_caches (ARM740T): invalidate the unified cache, which is all this row
 * does to clean. Nothing while caches are off. Clobbers r3. */
func_local clean_mpu_74x_caches
    tst     r4, #KADDR_WORD_CACHES_OFF
    movne   pc, lr
    mov     r3, #0
    stcopr  r3, INVALIDATE_CACHE
    mov     pc, lr
endfunc clean_mpu_74x_caches

    /* The HYP hand-off vectors follow on a 32-byte boundary: pad with no-ops up to it. */
    .balignl 32, A32_NOP
    .arch   armv7-a
