/*
 * The UEFI stub's way into the start-up road, once boot services are gone. The firmware
 * may have left us in HYP or a PL1 mode, with its MMU and caches on or off; this entry
 * brings that state to what the road expects and joins it where the global offset table is
 * adjusted. The image never moves on this road and the RAM start is not probed: the stub
 * has already placed the kernel and built its device tree.
 *
 * It lies last in the stretch that starts at dispatch_cache_operation, so that one clean
 * writes back the cache table, the disable and clean operations, the hand-off vectors, the
 * launch code and this entry before any of them runs with the caches in a new state.
 */
#include "decompressor/arm.inc"

    .syntax unified
    .arm
    .arch   armv7-a
    .arch_extension virt
    .arch_extension sec

kaddr   .req r4
tsize   .req r6                         /* the road reuses r6 only after we have left */
machine .req r7
dtb     .req r8

    .section .text.handoff.uefi, "ax"

/*
 * enter_from_uefi_stub(kernel address, device tree, tree size): never returns.
 * In: r0 = kernel address (a multiple of 2 MiB plus 0x8000), r1 = the kernel's packed device
 *     tree, r2 = its totalsize in bytes; the firmware's mode (HYP or PL1) and cache state;
 *     any stack (it is not used).
 * Out, at adjust_global_offset_table: kaddr = r0, bit 0 set when the road has to turn the
 *     caches and MMU on itself; dtb = r1; machine = 0xffffffff; sp = stack end; SPSR of
 *     the current mode = entry status (0x1a alone when we dropped from HYP to SVC), except
 *     in System mode, where the unchanged CPSR holds it.
 *   HYP: HSCTLR.CP15BEN set before the first clean.
 *   HYP, HSCTLR.M set: stays in HYP on the firmware's tables, HVBAR = hyp_handoff_vectors.
 *   HYP, HSCTLR.M clear: hypervisor stub installed, SVC with A, I, F masked.
 *   PL1: mode and masks as the firmware left them.
 * Kept across the two cleans and the stub install: r4, r6, r8 (the cache code keeps them).
 * Changes: r0-r12, sp, lr and SPSR. No stack until it sets sp; no memory written.
 */
func enter_from_uefi_stub
    bic     kaddr, r0, #KADDR_WORD_CACHES_OFF  /* clear: the first clean does its D-cache work */
    mov     dtb, r1
    mov     tsize, r2
    /* In HYP the CP15 barrier operations of the clean and disable routines are gated by
     * HSCTLR.CP15BEN, which the firmware may have left clear; the routines only set
     * SCTLR's bit, which governs PL1 (ARM ARM B4.1.66). */
    mrs     r0, cpsr
    and     r0, r0, #MODE_MASK
    cmp     r0, #MODE_HYP
    bne     1f
    ldcopr  r0, HSCTLR
    orr     r0, r0, #HSCTLR_CP15BEN_BIT
    stcopr  r0, HSCTLR
    isb
1:  adr_any r0, dispatch_cache_operation
    adr     r1, .Luefi_stack_end_word
    bl      clean_caches_over_range

    mrs     r0, cpsr
    and     r1, r0, #MODE_MASK
    cmp     r1, #MODE_SYS               /* no SPSR there: the CPSR keeps the entry status */
    msrne   spsr_cxsf, r0               /* entry status */
    cmp     r1, #MODE_HYP
    bne     .Luefi_pl1

    ldcopr  r1, HSCTLR
    tst     r1, #HSCTLR_M_BIT
    beq     .Luefi_hyp_mmu_off
    /* The firmware's HYP tables stay; HSCTLR.TE clear so that exceptions taken to HYP,
     * the kernel launch among them, run our A32 vectors (ARM ARM, HSCTLR). */
    bic     r1, r1, #HSCTLR_TE_BIT
    stcopr  r1, HSCTLR
    adr_any r1, hyp_handoff_vectors
    stcopr  r1, HVBAR
    isb                                 /* both writes hold before the next HYP exception */
    b       .Luefi_clean_tree

.Luefi_hyp_mmu_off:
    /* Decode in SVC with our own tables; the stub brings us back to HYP for the kernel. */
    bl      install_hypervisor_stub     /* changes r12 only */
    bic     r0, r0, #MODE_MASK
    orr     r0, r0, #(MODE_SVC | PSR_I_BIT | PSR_F_BIT)
    orr     r0, r0, #PSR_A_BIT
    msr     spsr_cxsf, r0
    adr     r1, .Luefi_in_svc
    msr     elr_hyp, r1
    eret                                /* a CPSR write cannot leave HYP (ARM ARM B9.1.1) */
.Luefi_in_svc:
    mov     r0, #MODE_HYP               /* only the mode of the entry status is read */
    msr     spsr_cxsf, r0
    orr     kaddr, kaddr, #KADDR_WORD_CACHES_OFF
    b       .Luefi_clean_tree

.Luefi_pl1:
    /* With the firmware's MMU on, decode under its tables; else the road builds its own. */
    ldcopr  r1, SCTLR
    tst     r1, #SCTLR_M_BIT
    orreq   kaddr, kaddr, #KADDR_WORD_CACHES_OFF

.Luefi_clean_tree:
    /* With the MMU off (bit 0 set) this only invalidates the instruction cache. */
    mov     r0, dtb
    add     r1, dtb, tsize
    bl      clean_caches_over_range
    adr     r0, .Luefi_stack_end_word
    ldr     r1, [r0]
    add     sp, r0, r1
    mvn     machine, #0                 /* no machine number on this road */
    b       adjust_global_offset_table
endfunc enter_from_uefi_stub

/* Stack end minus this word's address; also the end of the cleaned stretch. */
.Luefi_stack_end_word:
    .word   kovra_stack_end - .
