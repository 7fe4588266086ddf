/*
 * The hypervisor stub: a neutral HYP configuration and a vector table whose one handler
 * lets SVC-mode code move HVBAR (and jump in HYP mode), so that the start-up road can run
 * in SVC mode and still enter the kernel in HYP mode.
 */
#include "decompressor/arm.inc"

    .syntax unified
    .arm
    .arch   armv7-a
    .arch_extension virt

    .section .text.hyp_stub, "ax"

/*
 * install_hypervisor_stub: in HYP mode, installs hypervisor_stub_vectors and clears the
 * HYP traps; in any other mode returns at once and writes no system register.
 * In: nothing. Out: nothing. Changes: r12 only (r0-r11 kept). No stack, no memory.
 */
func install_hypervisor_stub
    mrs     r12, cpsr
    and     r12, r12, #MODE_MASK
    cmp     r12, #MODE_HYP
    bxne    lr
    adr     r12, hypervisor_stub_vectors
    stcopr  r12, HVBAR
    mov     r12, #0
    stcopr  r12, HCR                    /* no traps, no stage-2 translation */
    stcopr  r12, HCPTR
    stcopr  r12, HSTR
    stcopr  r12, HSCTLR                 /* HYP MMU, caches, alignment checks off; A32 */
    ldcopr  r12, HDCR
    and     r12, r12, #HDCR_HPMN_MASK
    stcopr  r12, HDCR
    ldcopr  r12, SCTLR
    orr     r12, r12, #SCTLR_CP15BEN_BIT
    bic     r12, r12, #(SCTLR_ITD_BIT | SCTLR_SED_BIT)
    bic     r12, r12, #(SCTLR_WXN_BIT | SCTLR_UWXN_BIT)
    stcopr  r12, SCTLR
    ldcopr  r12, MIDR
    stcopr  r12, VPIDR
    ldcopr  r12, MPIDR
    stcopr  r12, VMPIDR
    ldcopr  r12, ID_PFR1
    tst     r12, #ID_PFR1_GIC_MASK
    bxeq    lr
    ldcopr  r12, ICC_HSRE
    orr     r12, r12, #(ICC_SRE_SRE_BIT | ICC_SRE_ENABLE_BIT)
    stcopr  r12, ICC_HSRE
    isb                                 /* read back what the write made of SRE */
    ldcopr  r12, ICC_HSRE
    tst     r12, #ICC_SRE_SRE_BIT
    bxeq    lr                          /* SRE did not stick: no list registers to clear */
    mov     r12, #0
    stcopr  r12, ICH_HCR
    bx      lr
endfunc install_hypervisor_stub

/* hypervisor_stub_vectors: only slot 5 (a hypervisor call from a PL1 mode) does anything. */
    .balign 32
object hypervisor_stub_vectors
    b       .                           /* not used */
    b       .                           /* undefined instruction */
    b       .                           /* hypervisor call from HYP */
    b       .                           /* prefetch abort */
    b       .                           /* data abort */
    b       handle_hypervisor_call      /* hyp trap */
    b       .                           /* IRQ */
    b       .                           /* FIQ */
endobject hypervisor_stub_vectors

/*
 * handle_hypervisor_call: the syndrome is not read; every arrival is a hypervisor call.
 * In: r0 = function (0 set HVBAR, 1 jump), r1 = argument.
 * Out: r0 = 0 (function 0) or 0x0badca11 (unknown); function 1 does not return.
 * Changes: r0 only.
 */
func_local handle_hypervisor_call
    cmp     r0, #HVC_SET_VECTORS
    beq     1f
    cmp     r0, #HVC_JUMP
    moveq   pc, r1                      /* stays in HYP mode */
    movw    r0, #:lower16:HVC_BAD_CALL
    movt    r0, #:upper16:HVC_BAD_CALL
    eret
1:  stcopr  r1, HVBAR
    mov     r0, #0
    eret                                /* context-synchronising: the new HVBAR holds */
endfunc handle_hypervisor_call

/*
 * request_hyp_vector_base(address): HVBAR = address (32-byte aligned), made from SVC mode
 * through the stub. From HYP mode the call goes to slot 2 of the table HVBAR names.
 * In: r0 = address. Out: r0 = 0. Changes: r0, r1.
 */
func request_hyp_vector_base
    mov     r1, r0
    mov     r0, #HVC_SET_VECTORS
    hvc     #0
    bx      lr
endfunc request_hyp_vector_base

/*
 * request_hyp_jump(target): continues at target in HYP mode. Does not return.
 * In: r0 = target. Changes: r0, r1.
 */
func request_hyp_jump
    mov     r1, r0
    mov     r0, #HVC_JUMP
    hvc     #0
1:  b       1b
endfunc request_hyp_jump
