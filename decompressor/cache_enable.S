/*
 * Turning caches and the MMU on: turn_caches_on, the enable operations of the processor
 * table, and the flat page directory they share. This section stands before the cache
 * stretch (cache_stretch.S); the start-up road calls turn_caches_on once, with the kernel
 * address word in r4 (bit 0 clear).
 *
 * Registers across every routine here: r4 (kernel address word), r6, r7, r8, sp and SPSR are
 * kept; r0-r3, r5, r9-r12 and lr may change. No stack, no memory but the page directory.
 * r2 holds the matching table row (set by the dispatch) and is kept for the caller.
 *
 * Each operation is assembled for the oldest architecture of the rows that use it, so that
 * nothing here needs an instruction its processor lacks.
 */
#include "decompressor/arm.inc"
#include "decompressor/cache_table_layout.h"
#include "decompressor/cache_macros.inc"

#define PDIR_SIZE           0x4000          /* 4096 entries of 4 bytes */
#define WINDOW_SIZE         0x10000000      /* 256 sections */
#define PDE_OUTSIDE         (PDE_AP_FULL | PDE_XN_BIT | PDE_SECTION)        /* 0xc12 */
#define WINDOW_ATTRS_V4     (PDE_XN_BIT | PDE_C_BIT | PDE_B_BIT | PDE_SECTION) /* 0x1e */
#define WINDOW_ATTRS_V7     (PDE_C_BIT | PDE_B_BIT | PDE_SECTION)           /* 0x0e */
/* DACR values: all 16 domains manager (0xffffffff, built with mvn #0); domain 0 client and
 * 1-15 manager (0xfffffffd, mvn #2), B4.1.43. */

    .syntax unified
    .arm
    .section .text.cache_enable, "ax", %progbits
    .balign 32
    .arch   armv4

/*
 * turn_caches_on: run the enable operation of this processor's row.
 * In: r4 = kernel address word, bit 0 clear. Out: caches (and MMU) on, r2 = row.
 * Clobbers r0, r1, r3, r5, r9-r12, lr. No stack; writes the page directory below r4.
 */
func turn_caches_on
    mov     r3, #CACHE_ROW_ENABLE
    b       dispatch_cache_operation
endfunc turn_caches_on

/*
 * turn_on_v6_mmu (ARM11, row 17): alignment checks off and the v6 unaligned-access model
 * on, so the decompressor's byte-wise loads behave as on later cores; then as
 * turn_on_v4_mmu, into which it falls.
 * Clobbers r0 before the fall-through; otherwise as turn_on_v4_mmu.
 */
    .arch   armv6
func turn_on_v6_mmu
    ldcopr  r0, SCTLR
    bic     r0, r0, #SCTLR_A_BIT
    orr     r0, r0, #SCTLR_U_BIT
    stcopr  r0, SCTLR
endfunc turn_on_v6_mmu
    /* falls through */

/*
 * turn_on_v4_mmu (ARMv4 to ARMv5TEJ MMU processors, ARM720T, StrongARM, Marvell, ARM11):
 * flat page directory with the window write-back cacheable, then MMU, caches, write buffer
 * and round-robin replacement on.
 * In: r4 = kernel address word. Out: r3 = page directory. Clobbers r0, r1, r5, r9-r12, lr.
 */
    .arch   armv4
func turn_on_v4_mmu
    mov     r12, lr
    mov     r0, #WINDOW_ATTRS_V4
    bl      build_page_directory
    mov     r0, #0
    stcopr  r0, DRAIN_WRITE_BUFFER
    stcopr  r0, INVALIDATE_TLBS
    ldcopr  r0, SCTLR
    orr     r0, r0, #(SCTLR_I_BIT | SCTLR_RR_BIT)
    orr     r0, r0, #(SCTLR_P_BIT | SCTLR_D_BIT)
    bl      load_directory_and_enable_mmu
    mov     r0, #0
    stcopr  r0, INVALIDATE_TLBS
    mov     pc, r12
endfunc turn_on_v4_mmu

/*
 * turn_on_fa526 (Faraday FA526, row 13): like turn_on_v4_mmu, but the caches are invalidated
 * before they are turned on, and only the I-cache bit is added to the control value.
 * In: r4. Out: r3 = page directory. Clobbers r0, r1, r5, r9-r12, lr.
 */
func turn_on_fa526
    mov     r12, lr
    mov     r0, #WINDOW_ATTRS_V4
    bl      build_page_directory
    mov     r0, #0
    stcopr  r0, INVALIDATE_ID_CACHES
    stcopr  r0, DRAIN_WRITE_BUFFER
    stcopr  r0, INVALIDATE_TLBS
    ldcopr  r0, SCTLR
    orr     r0, r0, #SCTLR_I_BIT
    bl      load_directory_and_enable_mmu
    mov     r0, #0
    stcopr  r0, INVALIDATE_TLBS
    mov     pc, r12
endfunc turn_on_fa526

/*
 * turn_on_mpu_94x (ARM940T, ARM946E-S, row 5): no MMU; protection region 7 covers the whole
 * 4 GiB with full access, cacheable and bufferable, then protection unit and caches on.
 * Clobbers r0. No memory.
 */
    .arch   armv4t
func turn_on_mpu_94x
    mov     r0, #0x3f                       /* base 0, size 2^(31+1), enabled */
    stcopr  r0, MPU_REGION7_DATA
    stcopr  r0, MPU_REGION7_INSN
    mov     r0, #0x80                       /* region 7 */
    stcopr  r0, MPU_DCACHEABLE
    stcopr  r0, MPU_ICACHEABLE
    stcopr  r0, MPU_BUFFERABLE
    mov     r0, #0xc000                     /* region 7: AP 0b11, full access */
    stcopr  r0, MPU_INSN_ACCESS
    stcopr  r0, MPU_DATA_ACCESS
    mov     r0, #0
    stcopr  r0, DRAIN_WRITE_BUFFER
    stcopr  r0, INVALIDATE_I_CACHE
    stcopr  r0, INVALIDATE_D_CACHE
    ldcopr  r0, SCTLR
    orr     r0, r0, #(SCTLR_M_BIT | SCTLR_C_BIT | SCTLR_W_BIT | SCTLR_D_BIT)
    orr     r0, r0, #SCTLR_I_BIT
    stcopr  r0, SCTLR
    mov     r0, #0
    stcopr  r0, INVALIDATE_I_CACHE
    stcopr  r0, INVALIDATE_D_CACHE
    mov     pc, lr
endfunc turn_on_mpu_94x

/*
 * turn_on_mpu_74x (ARM740T, row 4): one unified protection unit and cache; region 7 as for
 * the 94x. Clobbers r0. No memory.
 */
func turn_on_mpu_74x
    mov     r0, #0x3f
    stcopr  r0, MPU_REGION7_DATA
    mov     r0, #0x80
    stcopr  r0, MPU_DCACHEABLE
    stcopr  r0, MPU_BUFFERABLE
    mov     r0, #0xc000
    stcopr  r0, MPU_DATA_ACCESS
    mov     r0, #0
    stcopr  r0, INVALIDATE_CACHE
    ldcopr  r0, SCTLR
    orr     r0, r0, #(SCTLR_M_BIT | SCTLR_C_BIT | SCTLR_W_BIT)
    stcopr  r0, SCTLR
    mov     r0, #0
    stcopr  r0, INVALIDATE_CACHE
    mov     pc, lr
endfunc turn_on_mpu_74x

/*
 * turn_on_v7 (CPUID scheme, row 18). With VMSA: flat short-descriptor directory, TTBR0 only,
 * domain 0 client so that execute-never outside the window applies; without VMSA (a PMSA
 * core) only the caches go on.
 * In: r4. Out: r3 = page directory (VMSA). Clobbers r0, r1, r5, r9-r12, lr.
 */
    .arch   armv7-a
func turn_on_v7
    mov     r12, lr
    enable_cp15_barriers r0
    ldcopr  r11, ID_MMFR0
    ands    r11, r11, #ID_MMFR0_VMSA_MASK
    movne   r0, #WINDOW_ATTRS_V7
    blne    build_page_directory
    ldcopr  r11, ID_MMFR0                   /* build_page_directory used r11 */
    ands    r11, r11, #ID_MMFR0_VMSA_MASK
    mov     r0, #0
    stcopr  r0, CP15DSB                     /* directory writes done before any walk */
    beq     2f
    stcopr  r0, TLBIALL
2:  ldcopr  r0, SCTLR
    bic     r0, r0, #(SCTLR_TRE_BIT | SCTLR_A_BIT)
    orr     r0, r0, #(SCTLR_I_BIT | SCTLR_RR_BIT)
    orr     r0, r0, #(SCTLR_C_BIT | SCTLR_W_BIT | SCTLR_P_BIT | SCTLR_CP15BEN_BIT)
    orr     r0, r0, #SCTLR_U_BIT
    teq     r11, #0
    beq     3f
    orr     r0, r0, #SCTLR_M_BIT
    /* Short descriptors, every walk through TTBR0 (B4.1.153). */
    ldcopr  r1, TTBCR
    bic     r1, r1, #TTBCR_EAE_BIT
    bic     r1, r1, #(TTBCR_PD0_BIT | TTBCR_N_MASK)
    stcopr  r3, TTBR0
    mvn     r5, #2                          /* 0xfffffffd */
    stcopr  r5, DACR
    stcopr  r1, TTBCR
3:  mov     r1, #0
    stcopr  r1, CP15ISB
    stcopr  r0, SCTLR
    ldcopr  r0, SCTLR
    stcopr  r1, CP15ISB                     /* later fetches see the new translation */
    mov     pc, r12
endfunc turn_on_v7

/*
 * build_page_directory: the 16 KiB flat first-level table at (r4 - 16 KiB) rounded down to
 * 16 KiB. Section n maps n MiB to itself: window sections [W, W + 256 MiB), W being the
 * directory rounded down to 256 KiB, get r0's attributes, all others are uncached with bit
 * 4 set (0xc12). The section holding this code and the next one always get the window's
 * attributes, so the road keeps running cached whatever the window test gave; when the code
 * lies in the last MiB there is no next section and nothing is written past the directory.
 * A window reaching past 4 GiB ends there: low memory is never made cacheable by wrap-around.
 * In: r0 = window attribute bits (with the section bit), r4 = kernel address word.
 * Out: r3 = directory address. Clobbers r0, r1, r5, r9-r11. Keeps r2 and r12. No stack.
 */
    .arch   armv4
func build_page_directory
    sub     r3, r4, #PDIR_SIZE
    mov     r3, r3, lsr #14
    mov     r3, r3, lsl #14                 /* directory */
    mov     r9, r3, lsr #18
    mov     r9, r9, lsl #18                 /* W: the directory rounded down to 256 KiB */
    orr     r0, r0, #PDE_AP_FULL            /* inside entry bits */
    mov     r10, #PDE_OUTSIDE & 0xff
    orr     r10, r10, #PDE_OUTSIDE & 0xf00  /* outside entry bits */
    mov     r1, #0                          /* section base */
    mov     r5, r3
1:  sub     r11, r1, r9
    cmp     r11, #WINDOW_SIZE
    movlo   r11, r0
    movhs   r11, r10
    cmp     r1, r9                          /* below W: a difference that wrapped */
    movlo   r11, r10
    orr     r11, r11, r1
    str     r11, [r5], #4
    adds    r1, r1, #(1 << SECTION_SHIFT)
    bne     1b                              /* the base wraps to 0 after entry 4095 */

    adr     r1, build_page_directory
    mov     r1, r1, lsr #SECTION_SHIFT
    orr     r11, r0, #PDE_B_BIT
    orr     r11, r11, r1, lsl #SECTION_SHIFT
    str     r11, [r3, r1, lsl #2]
    add     r1, r1, #1
    cmp     r1, #(PDIR_SIZE / 4)
    addlo   r11, r11, #(1 << SECTION_SHIFT)
    strlo   r11, [r3, r1, lsl #2]
    mov     pc, lr
endfunc build_page_directory

/*
 * load_directory_and_enable_mmu: TTBR0 = directory, all domains manager, then SCTLR = the
 * control value with MMU, cache and write buffer on.
 * The write, the read-back and the return share one 32-byte line, so they are fetched
 * together while the translation changes under them; the return's target depends on the
 * read-back (minus the value shifted out to 0), so it cannot leave before the write has
 * taken effect. Before ARMv6 there is no barrier for this: how many instructions already
 * fetched still run as before an MMU enable is implementation defined (ARM ARM v5, CP15
 * register 1).
 * In: r0 = control value, r3 = directory. Out: none. Clobbers r0, r1. No stack.
 */
func load_directory_and_enable_mmu
    orr     r0, r0, #(SCTLR_M_BIT | SCTLR_C_BIT | SCTLR_W_BIT)
    stcopr  r3, TTBR0
    mvn     r1, #0                          /* 0xffffffff */
    stcopr  r1, DACR
    b       1f
    .balignl 32, A32_NOP
1:  stcopr  r0, SCTLR
    ldcopr  r0, SCTLR
    sub     pc, lr, r0, lsr #32
endfunc load_directory_and_enable_mmu

    /* The cache stretch follows on a 32-byte boundary: pad with no-ops up to it. */
    .balignl 32, A32_NOP
    .arch   armv7-a
