/*
 * Harness for the hypervisor stub, linked with the image's own decompressor/hyp_stub.S and
 * started by QEMU in HYP mode at reset. It reports over semihosting, as key=value lines,
 * what install_hypervisor_stub configured and kept, then drops to SVC and exercises the
 * hypervisor-call interface: an unknown function, the jump, and the vector-base change.
 */
#include "decompressor/arm.inc"

#define ICC_SRE         p15, 0, c12, c12, 5     /* the PL1 view of the GIC sysreg enable */
#define ICH_HCR_EN_BIT  (1 << 0)

    .syntax unified
    .arm
    .arch   armv7-a
    .arch_extension virt

    .section .text.entry, "ax"
    .global harness_start
harness_start:
    adrl     sp, stack_top
    bl      dirty_hyp_state
    bl      poison
    bl      install_hypervisor_stub
    bl      check_poison
    adrl     r0, k_kept_hyp
    bl      report

    ldcopr  r1, HCR
    adrl     r0, k_hcr
    bl      report
    ldcopr  r1, HCPTR
    adrl     r0, k_hcptr
    bl      report
    ldcopr  r1, HSTR
    adrl     r0, k_hstr
    bl      report
    ldcopr  r1, HSCTLR
    adrl     r0, k_hsctlr
    bl      report
    ldcopr  r1, HDCR
    adrl     r0, k_hdcr
    bl      report
    ldcopr  r1, SCTLR
    adrl     r0, k_sctlr
    bl      report
    ldcopr  r1, HVBAR
    movw    r2, #:lower16:(hypervisor_stub_vectors - (1f + 8))
    movt    r2, #:upper16:(hypervisor_stub_vectors - (1f + 8))
1:  add     r2, r2, pc
    sub     r1, r1, r2
    adrl     r0, k_hvbar_offset
    bl      report
    ldcopr  r1, VPIDR
    ldcopr  r2, MIDR
    eor     r1, r1, r2
    adrl     r0, k_vpidr_xor_midr
    bl      report
    ldcopr  r1, VMPIDR
    ldcopr  r2, MPIDR
    eor     r1, r1, r2
    adrl     r0, k_vmpidr_xor_mpidr
    bl      report
    /* The GIC system-register branch, only on a processor that has the interface. */
    ldcopr  r1, ID_PFR1
    adrl    r0, k_id_pfr1
    bl      report
    ldcopr  r1, ID_PFR1
    tst     r1, #ID_PFR1_GIC_MASK
    beq     1f
    ldcopr  r1, ICC_HSRE
    adrl    r0, k_icc_hsre
    bl      report
    ldcopr  r1, ICC_SRE
    adrl    r0, k_icc_sre
    bl      report
    ldcopr  r1, ICH_HCR
    adrl    r0, k_ich_hcr
    bl      report
1:

    mov     r0, #(MODE_SVC | PSR_I_BIT | PSR_F_BIT | PSR_A_BIT)
    msr     spsr_cxsf, r0
    adrl     r0, in_svc
    msr     elr_hyp, r0
    eret

in_svc:
    adrl    sp, stack_top       /* SP is banked: this mode has none yet */
    /* Outside HYP the installer must return at once, keeping every register. */
    bl      poison
    bl      install_hypervisor_stub
    bl      check_poison
    adrl     r0, k_kept_svc
    bl      report
    /* An unknown function: 0x0badca11 back, the other registers kept. */
    mov     r0, #2
    mov     r1, #0x55
    mov     r9, #0x99
    hvc     #0
    mov     r4, r1
    mov     r5, r9
    mov     r1, r0
    adrl     r0, k_bad_call
    bl      report
    eor     r1, r4, #0x55
    eor     r5, r5, #0x99
    orr     r1, r1, r5
    adrl     r0, k_bad_call_changed
    bl      report
    /* The jump: continues in HYP mode. */
    adrl     r0, in_hyp_again
    bl      request_hyp_jump

in_hyp_again:
    mrs     r1, cpsr
    and     r1, r1, #MODE_MASK
    adrl     r0, k_jump_mode
    bl      report
    mov     r0, #(MODE_SVC | PSR_I_BIT | PSR_F_BIT | PSR_A_BIT)
    msr     spsr_cxsf, r0
    adrl     r0, in_svc_again
    msr     elr_hyp, r0
    eret

in_svc_again:
    adrl    sp, stack_top       /* SP is banked: this mode has none yet */
    /* Function 0: HVBAR moves; the next call is taken by the new table. */
    adrl     r0, test_vectors
    bl      request_hyp_vector_base
    mov     r1, r0
    adrl     r0, k_set_vectors
    bl      report
    mov     r0, #7
    hvc     #0
    mov     r1, r0
    adrl     r0, k_new_table
    bl      report
    adrl     r0, k_done
    mov     r1, #0
    bl      report
    mov     r0, #0x20
    adrl     r1, exit_block
    svc     #SEMIHOSTING_SVC
1:  b       1b

/*
 * Leaves HYP as a loader might: traps and controls set, IDs changed, so that what the
 * installer clears or writes is seen to change. Reports the values that stuck.
 */
dirty_hyp_state:
    push    {lr}
    movw    r0, #0x2000             /* HCR.TWI */
    stcopr  r0, HCR
    ldcopr  r0, HCPTR
    orr     r0, r0, #0xc00          /* TCP10, TCP11 */
    stcopr  r0, HCPTR
    mov     r0, #0x8000             /* HSTR.T15 */
    stcopr  r0, HSTR
    ldcopr  r0, HSCTLR
    orr     r0, r0, #HSCTLR_A_BIT
    orr     r0, r0, #HSCTLR_I_BIT
    stcopr  r0, HSCTLR
    ldcopr  r0, HDCR
    orr     r0, r0, #0x60           /* TPMCR, TPM */
    stcopr  r0, HDCR
    ldcopr  r0, SCTLR
    bic     r0, r0, #SCTLR_CP15BEN_BIT
    orr     r0, r0, #(SCTLR_ITD_BIT | SCTLR_SED_BIT)
    orr     r0, r0, #(SCTLR_WXN_BIT | SCTLR_UWXN_BIT)
    stcopr  r0, SCTLR
    movw    r0, #0x5678
    movt    r0, #0x1234
    stcopr  r0, VPIDR
    stcopr  r0, VMPIDR
    ldcopr  r0, ID_PFR1
    tst     r0, #ID_PFR1_GIC_MASK
    beq     1f
    mov     r0, #ICH_HCR_EN_BIT         /* virtual CPU interface on: the stub must clear it */
    stcopr  r0, ICH_HCR
1:  isb
    ldcopr  r1, HCR
    adrl    r0, k_before_hcr
    bl      report
    ldcopr  r1, HCPTR
    adrl    r0, k_before_hcptr
    bl      report
    ldcopr  r1, HSTR
    adrl    r0, k_before_hstr
    bl      report
    ldcopr  r1, HSCTLR
    adrl    r0, k_before_hsctlr
    bl      report
    ldcopr  r1, HDCR
    adrl    r0, k_before_hdcr
    bl      report
    ldcopr  r1, SCTLR
    adrl    r0, k_before_sctlr
    bl      report
    ldcopr  r1, VPIDR
    adrl    r0, k_before_vpidr
    bl      report
    ldcopr  r1, VMPIDR
    adrl    r0, k_before_vmpidr
    bl      report
    ldcopr  r1, ID_PFR1
    tst     r1, #ID_PFR1_GIC_MASK
    beq     1f
    ldcopr  r1, ICC_HSRE
    adrl    r0, k_before_icc_hsre
    bl      report
    ldcopr  r1, ICH_HCR
    adrl    r0, k_before_ich_hcr
    bl      report
1:  pop     {pc}

/* r0-r10 get known values; check_poison reports in r1 the bits that changed (0: kept). */
poison:
    movw    r0, #0x1000
    add     r1, r0, #1
    add     r2, r0, #2
    add     r3, r0, #3
    add     r4, r0, #4
    add     r5, r0, #5
    add     r6, r0, #6
    add     r7, r0, #7
    add     r8, r0, #8
    add     r9, r0, #9
    add     r10, r0, #10
    bx      lr
check_poison:
    movw    r11, #0x1000
    eor     r12, r0, r11
    sub     r11, r1, #1
    eor     r11, r11, #0x1000
    orr     r12, r12, r11
    .irp    reg, 2, 3, 4, 5, 6, 7, 8, 9, 10
    sub     r11, r\reg, #\reg
    eor     r11, r11, #0x1000
    orr     r12, r12, r11
    .endr
    mov     r1, r12
    bx      lr

/* report(key, value): prints "key=0xVALUE\n". Changes r0-r3, r12. */
report:
    push    {r4, lr}
    sub     sp, sp, #64
    mov     r2, sp
1:  ldrb    r3, [r0], #1
    cmp     r3, #0
    strbne  r3, [r2], #1
    bne     1b
    mov     r3, #'='
    strb    r3, [r2], #1
    mov     r3, #'0'
    strb    r3, [r2], #1
    mov     r3, #'x'
    strb    r3, [r2], #1
    mov     r4, #28
2:  lsr     r3, r1, r4
    and     r3, r3, #0xf
    cmp     r3, #10
    addlo   r3, r3, #'0'
    addhs   r3, r3, #('a' - 10)
    strb    r3, [r2], #1
    subs    r4, r4, #4
    bpl     2b
    mov     r3, #'\n'
    strb    r3, [r2], #1
    mov     r3, #0
    strb    r3, [r2]
    mov     r0, #4          /* SYS_WRITE0 */
    mov     r1, sp
    svc     #SEMIHOSTING_SVC
    add     sp, sp, #64
    pop     {r4, pc}

    .balign 32
test_vectors:
    .rept   5
    b       .
    .endr
    movw    r0, #0x600d     /* slot 5 */
    eret
    b       .

exit_block:
    .word   0x20026, 0

k_kept_hyp:         .asciz "install.hyp.changed"
k_kept_svc:         .asciz "install.svc.changed"
k_hcr:              .asciz "hcr"
k_hcptr:            .asciz "hcptr"
k_hstr:             .asciz "hstr"
k_hsctlr:           .asciz "hsctlr"
k_hdcr:             .asciz "hdcr"
k_sctlr:            .asciz "sctlr"
k_hvbar_offset:     .asciz "hvbar.offset"
k_vpidr_xor_midr:   .asciz "vpidr.xor.midr"
k_vmpidr_xor_mpidr: .asciz "vmpidr.xor.mpidr"
k_bad_call:         .asciz "call2.r0"
k_bad_call_changed: .asciz "call2.changed"
k_jump_mode:        .asciz "jump.mode"
k_set_vectors:      .asciz "call0.r0"
k_new_table:        .asciz "newtable.r0"
k_done:             .asciz "harness"
k_before_hcr:       .asciz "before.hcr"
k_before_hcptr:     .asciz "before.hcptr"
k_before_hstr:      .asciz "before.hstr"
k_before_hsctlr:    .asciz "before.hsctlr"
k_before_hdcr:      .asciz "before.hdcr"
k_before_sctlr:     .asciz "before.sctlr"
k_before_vpidr:     .asciz "before.vpidr"
k_before_vmpidr:    .asciz "before.vmpidr"
k_before_icc_hsre:  .asciz "before.icc_hsre"
k_before_ich_hcr:   .asciz "before.ich_hcr"
k_id_pfr1:          .asciz "id_pfr1"
k_icc_hsre:         .asciz "icc_hsre"
k_icc_sre:          .asciz "icc_sre"
k_ich_hcr:          .asciz "ich_hcr"

    .balign 8
    .space  1024
stack_top:
