/* Bare-metal entry for the QEMU run of the XZ decoder: a stack, main, then semihosting
 * SYS_EXIT. Clobbers everything; runs at its link address, so the GOT needs no fix-up. */
#define SEMIHOSTING_SVC 0x123456
#define SYS_WRITE0 0x04
#define SYS_EXIT 0x18
#define ADP_STOPPED_APPLICATION_EXIT 0x20026

  .section .text.start, "ax"
  .global _start
_start:
  ldr sp, =stack_top
  bl main
  ldr r1, =ADP_STOPPED_APPLICATION_EXIT
  mov r0, #SYS_EXIT
  svc SEMIHOSTING_SVC
1: b 1b

  /* r0 = NUL-terminated text. Clobbers r0, r1. */
  .global semihost_write0
semihost_write0:
  mov r1, r0
  mov r0, #SYS_WRITE0
  svc SEMIHOSTING_SVC
  bx lr

  .section .rodata.payload, "a"
  .global payload, payload_end
payload:
  .incbin PAYLOAD
payload_end:
