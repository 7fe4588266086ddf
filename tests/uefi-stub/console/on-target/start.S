@ Bare entry for the on-target formatter check under qemu-system-arm: set a stack, run the
@ cases, and leave QEMU through semihosting SYS_EXIT with the reason target_main returns.
    .syntax unified
    .arm
    .section .text.start, "ax"
    .global _start
_start:
    ldr     sp, =stack_top
    bl      target_main
    mov     r1, r0              @ r1 = stop reason (0x20026: application exit, QEMU status 0)
    mov     r0, #0x18           @ SYS_EXIT
    svc     0x123456
1:  b       1b
