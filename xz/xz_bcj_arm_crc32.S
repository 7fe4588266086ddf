/* The target's bcj_arm_decode_crc32 (xz/xz_bcj_arm.h): the ARM branch converter and the
 * CRC32 (slicing by eight) in one pass over a block's output. C++ leaves the eight table
 * bases to one register and pays an add for each lookup; here every table has its own.
 * A32, ARMv7-A (UBFX, BFI). Built for the target only; hosts use the C++ in
 * xz_bcj_arm.cpp, and the QEMU decode test holds the two to the same output. */
    .syntax unified
    .arm
    .text

buf     .req r0     /* next 8 bytes */
end     .req r1
tmp     .req r2
crc     .req r3     /* inverted while running */
t0      .req r4     /* t0 .. t7: the eight 1 KiB tables of crc32_make_slices */
t1      .req r5
t2      .req r6
t3      .req r7
t4      .req r8
t5      .req r9
t6      .req r10
t7      .req r11
wa      .req r12    /* the two words of the step */
wb      .req lr

/* crc ^= table[the byte of word at bit lsb], extracted by UXTB, UBFX or LSR as its place
 * allows. Clobbers tmp. */
.macro crc_byte word, lsb, table
  .if \lsb == 0
    uxtb    tmp, \word
  .elseif \lsb == 24
    lsr     tmp, \word, #24
  .else
    ubfx    tmp, \word, #\lsb, #8
  .endif
    ldr     tmp, [\table, tmp, lsl #2]
    eor     crc, crc, tmp
.endm

/* uint32_t bcj_arm_decode_crc32(uint8_t *buf, size_t size, uint32_t pos, uint32_t crc,
 *                               const uint32_t *tables)
 * r0 = buf (4-byte aligned), r1 = size (a multiple of 8), r2 = stream position of buf[0],
 * r3 = crc so far, [sp] = tables. Returns the crc in r0. Converts the BL words in place.
 * Uses 40 bytes of stack; clobbers r0 - r3, r12 (AAPCS). */
    .section .text._ZN2xz20bcj_arm_decode_crc32EPhjmmPKm, "ax", %progbits
    .global _ZN2xz20bcj_arm_decode_crc32EPhjmmPKm
    .type   _ZN2xz20bcj_arm_decode_crc32EPhjmmPKm, %function
    .balign 4
_ZN2xz20bcj_arm_decode_crc32EPhjmmPKm:
    push    {r4 - r11, lr}
    ldr     t0, [sp, #36]
    add     end, buf, r1
    sub     tmp, r2, buf            /* position - address: the position from an address */
    push    {tmp}
    add     t1, t0, #1024
    add     t2, t0, #2048
    add     t3, t0, #3072
    add     t4, t0, #4096
    add     t5, t0, #5120
    add     t6, t0, #6144
    add     t7, t0, #7168
    mvn     crc, crc
    cmp     buf, end
    beq     .Ldone
.Lstep:
    ldm     buf!, {wa, wb}
    lsr     tmp, wa, #24
    cmp     tmp, #0xeb              /* BL, condition "always" */
    beq     .Lconvert_a
.Lconverted_a:
    lsr     tmp, wb, #24
    cmp     tmp, #0xeb
    beq     .Lconvert_b
.Lconverted_b:
    /* Byte k of the eight through table 7 - k; the first lookup starts the new crc. */
    eor     wa, wa, crc
    uxtb    crc, wa
    ldr     crc, [t7, crc, lsl #2]
    crc_byte wa, 8, t6
    crc_byte wa, 16, t5
    crc_byte wa, 24, t4
    crc_byte wb, 0, t3
    crc_byte wb, 8, t2
    crc_byte wb, 16, t1
    crc_byte wb, 24, t0
    cmp     buf, end
    bne     .Lstep
.Ldone:
    mvn     r0, crc
    add     sp, sp, #4
    pop     {r4 - r11, pc}

/* The target (word offset << 2) minus the BL's position + 8, back into the low 24 bits.
 * buf is already 8 past the first word, so position + 8 of wa is [sp] + buf. */
.Lconvert_a:
    ldr     tmp, [sp]
    add     tmp, tmp, buf
    rsb     tmp, tmp, wa, lsl #2
    lsr     tmp, tmp, #2
    bfi     wa, tmp, #0, #24
    str     wa, [buf, #-8]
    b       .Lconverted_a
.Lconvert_b:
    ldr     tmp, [sp]
    add     tmp, tmp, buf
    add     tmp, tmp, #4
    rsb     tmp, tmp, wb, lsl #2
    lsr     tmp, tmp, #2
    bfi     wb, tmp, #0, #24
    str     wb, [buf, #-4]
    b       .Lconverted_b
    .size   _ZN2xz20bcj_arm_decode_crc32EPhjmmPKm, . - _ZN2xz20bcj_arm_decode_crc32EPhjmmPKm
