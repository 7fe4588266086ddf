/*
 * The start-up road: from the boot header's branch to the jump into the kernel image.
 * It runs without variables and, until locate_kernel_address, without a stack; every
 * address is computed from the program counter, so it runs at any load address and again
 * in the copy it makes of itself.
 *
 * Long-lived registers (the cache routines keep them too):
 *   r4  kernel address word: kernel address, bit 0 set while caches and MMU are not on
 *   r6  copy limit from locate_kernel_address to the move: the end below which a moved
 *       copy has to lie; then the relocation offset (between the copy and the jump into it)
 *   r7  machine number
 *   r8  device-tree pointer, passed on unchanged
 *   sp  stack end, from locate_kernel_address on
 *   SPSR (of SVC mode) holds the entry status: the CPSR at the first instruction. The UEFI
 *   road may go on in the firmware's mode; outside SVC mode that mode is the entry status's
 *   (the road never changes it there), so the CPSR keeps it, also in System mode, which
 *   has no SPSR.
 */
#include "decompressor/arm.inc"

    .syntax unified
    .arm
    .arch   armv7-a
    .arch_extension virt
    .arch_extension sec

kaddr   .req r4
limit   .req r6
reloc   .req r6
machine .req r7
dtb     .req r8

/* dst = the payload size word, assembled from four byte loads (it need not be aligned). */
.macro read_payload_size dst, t1, t2
    adr     \t1, .Lbat_word9
    ldr     \dst, [\t1]
    add     \t1, \t1, \dst
    ldrb    \dst, [\t1]
    ldrb    \t2, [\t1, #1]
    orr     \dst, \dst, \t2, lsl #8
    ldrb    \t2, [\t1, #2]
    orr     \dst, \dst, \t2, lsl #16
    ldrb    \t2, [\t1, #3]
    orr     \dst, \dst, \t2, lsl #24
.endm

    .section .text.startup_road, "ax"

/*
 * start_boot_image: takes the processor to SVC mode with IRQ and FIQ masked.
 * In: r1 = machine number, r2 = device-tree pointer, any mode (USR, a PL1 mode or HYP).
 * Out: machine = r1, dtb = r2, SVC mode, SPSR_svc = entry status; falls through.
 * Until SVC mode is reached the values live in r2, r6 and r7, which no mode banks (FIQ
 * mode banks r8 to r12). Changes: r0, r1, r6, lr; r12 in install_hypervisor_stub. No stack.
 */
func start_boot_image
    mrs     r6, cpsr                    /* entry status */
    bl      install_hypervisor_stub     /* leaves r0-r11 alone */
    mov     machine, r1
    tst     r6, #3                      /* mode bits [1:0] both 0: user mode */
    bne     1f
    mov     r0, #SEMIHOSTING_ENTER_SVC
    svc     #SEMIHOSTING_SVC
1:  mrs     r0, cpsr
    bic     r0, r0, #MODE_MASK
    orr     r0, r0, #(MODE_SVC | PSR_I_BIT | PSR_F_BIT)
    mrs     r1, cpsr
    and     r1, r1, #MODE_MASK
    cmp     r1, #MODE_HYP
    bne     2f
    /* Leaving HYP takes an exception return (ARM ARM B9.1.1): a CPSR write cannot. */
    orr     r0, r0, #PSR_A_BIT
    msr     spsr_cxsf, r0
    adr     r1, .Lin_svc
    msr     elr_hyp, r1
    eret
2:  msr     cpsr_c, r0
.Lin_svc:
    msr     spsr_cxsf, r6
    mov     dtb, r2
endfunc start_boot_image

/*
 * locate_kernel_address: RAM start from the running address and the device tree; the
 * kernel lies TEXT_OFFSET above it. Caches go on now unless the kernel address lies just
 * above the running image (then the image will move and the page directory would lie in
 * its way); the deferral is marked by bit 0 of the kernel address word.
 * The payload size word is checked here, before the page directory or anything else is
 * written on its account.
 * In: dtb. Out: kaddr, limit, sp = stack end; caches on, or kaddr bit 0 set.
 * Changes: r0-r3, r5, r9-r12, lr (check_memory_start follows the procedure-call standard).
 */
func locate_kernel_address
    mov     r0, pc
    and     r0, r0, #0xf8000000         /* guess: the 128 MiB boundary below the code */
    adr     r1, .Lbat_word6
    ldr     r2, [r1]
    add     sp, r1, r2
    mov     r1, dtb
    bl      check_memory_start
    add     kaddr, r0, #TEXT_OFFSET
    /* The size word lies in the image's trailer: a damaged or cut file makes it anything. */
    mov     r0, kaddr
    read_payload_size r1, r2, r3
    mov     r2, dtb
    bl      check_kernel_placement      /* halts when the kernel cannot go there */
    mov     limit, r0
    ldr     r0, .Lbat_word8
    mov     r1, pc
    cmp     kaddr, r1
    bhi     .Ltest_deferral_bound
    bl      turn_caches_on
    b       relocate_if_overlapping
.Ltest_deferral_bound:
    /* Word 8 is relative to the restart point; this pc reads 8 bytes before it. */
    add     r0, r0, pc
    cmp     kaddr, r0
    orrlo   kaddr, kaddr, #KADDR_WORD_CACHES_OFF
    blhs    turn_caches_on
endfunc locate_kernel_address

/*
 * relocate_if_overlapping: its first instruction is the restart point, where a moved copy
 * starts. The image moves above the kernel image when decompression would overwrite code
 * still needed, or when the page directory and kernel would overlap the heap.
 * The copy goes above the device tree when it would cover it, and halts when it would not
 * fit below the limit.
 * In: kaddr, limit, machine, dtb, SPSR. Out: sp = stack end; falls through, or restarts in
 * the copy. Changes: r0-r3, r5, r6, r9-r12, lr.
 */
func relocate_if_overlapping
    adr     r1, .Lbat_word6
    ldr     r0, [r1]
    add     sp, r1, r0                  /* stack end */
    ldr     r0, [r1, #4]
    add     r10, r1, r0                 /* end of the file part */
    read_payload_size r9, r0, r2
    bic     r3, kaddr, #KADDR_WORD_CACHES_OFF
    add     r0, sp, #(SCRATCH_HEAP_SIZE + PAGE_DIRECTORY_SIZE)
    cmp     r3, r0
    bhs     adjust_global_offset_table  /* at least 16 KiB above the heap's end */
    add     r3, r3, r9                  /* end of the kernel image */
    adr     r0, adjust_global_offset_table
    cmp     r3, r0
    bls     adjust_global_offset_table  /* kernel ends below the code still needed */

    adr     r9, relocate_if_overlapping
    bic     r9, r9, #31                 /* source start */
    mov     r0, r3
    add     r1, sp, #SCRATCH_HEAP_SIZE
    sub     r1, r1, r9                  /* the copy's extent, through its scratch heap */
    mov     r2, dtb
    mov     r3, limit
    bl      place_moved_copy            /* keeps r9, r10 (procedure-call standard) */
    mov     r11, r0                     /* destination, 0x801 or more above the kernel */
    sub     r10, r10, r9
    add     r10, r10, #31
    bic     r10, r10, #31               /* length */
    sub     reloc, r11, r9

    /* In HYP, the copy's stub vectors go in force first; no call is made until it exists. */
    mrs     r0, spsr
    and     r0, r0, #MODE_MASK
    cmp     r0, #MODE_HYP
    bne     1f
    adr_any r0, hypervisor_stub_vectors
    add     r0, r0, reloc
    bl      request_hyp_vector_base     /* changes r0, r1 */
1:
    /* Copy from the end downwards: the destination lies above and may overlap. sp marks
     * the source start; it is set again at the restart point. */
    add     r11, r11, r10               /* destination end */
    add     r10, r9, r10                /* source end */
    mov     sp, r9
2:  ldmdb   r10!, {r0-r3, r5, r9, r12, lr}
    stmdb   r11!, {r0-r3, r5, r9, r12, lr}
    cmp     r10, sp
    bhi     2b

    mov     r0, r11                     /* the copy's start */
    adr     r2, .Lbat_word6
    ldr     r1, [r2]
    add     r1, r2, r1
    add     r1, r1, reloc               /* the copy's stack end */
    bl      clean_caches_over_range     /* keeps reloc */
    adr     r0, relocate_if_overlapping
    add     r0, r0, reloc
    mov     pc, r0
endfunc relocate_if_overlapping

/*
 * adjust_global_offset_table: adds the load offset to each word of the global offset
 * table, once, at the image's final place. The UEFI hand-off joins the road here.
 * In: kaddr, machine, dtb, sp = stack end, SPSR = entry status.
 * Out: r2, r3 = run-time start and end of the uninitialised data; falls through.
 * Changes: r0-r3, r5, r6, r9-r11, lr.
 */
func adjust_global_offset_table
    bl      check_global_offset_table
    adr     r0, boot_address_table
    ldr     r1, [r0]
    subs    r6, r0, r1                  /* load offset */
    ldr     r2, [r0, #4]
    ldr     r3, [r0, #8]
    beq     zero_uninitialised_data
    add     r2, r2, r6
    add     r3, r3, r6
    ldr     r9, [r0, #12]
    ldr     r10, [r0, #16]
    add     r9, r9, r6
    add     r10, r10, r6
1:  cmp     r9, r10
    ldrlo   r11, [r9]
    addlo   r11, r11, r6
    strlo   r11, [r9], #4
    blo     1b
endfunc adjust_global_offset_table

/*
 * zero_uninitialised_data: the loader or firmware may have left anything there.
 * In: r2, r3 = start and end (4-byte aligned). Out: zeros in [r2, r3); falls through.
 * Changes: r0, r2.
 */
func zero_uninitialised_data
    mov     r0, #0
1:  cmp     r2, r3
    strlo   r0, [r2], #4
    blo     1b
endfunc zero_uninitialised_data

/*
 * decompress_and_launch: decodes the payload to the kernel address and enters it, from
 * HYP mode through hyp_handoff_vectors when the image was entered in HYP mode.
 * In: kaddr, machine, dtb, sp = stack end, SPSR = entry status. Does not return.
 * Changes: everything but machine, dtb and kaddr (bit 0 cleared).
 */
func decompress_and_launch
    tst     kaddr, #KADDR_WORD_CACHES_OFF
    beq     1f
    bic     kaddr, kaddr, #KADDR_WORD_CACHES_OFF
    bl      turn_caches_on
1:  mov     r0, kaddr
    mov     r1, sp                      /* the scratch heap starts at the stack end */
    add     r2, r1, #SCRATCH_HEAP_SIZE
    mov     r3, machine
    bl      unpack_kernel_image
    read_payload_size r1, r0, r2
    mov     r0, kaddr
    add     r1, r1, kaddr
    bl      clean_caches_over_range
    bl      turn_caches_off
    mrs     r0, cpsr                    /* entry status: in SVC mode its SPSR, else the CPSR */
    and     r0, r0, #MODE_MASK
    cmp     r0, #MODE_SVC
    mrseq   r0, spsr
    andeq   r0, r0, #MODE_MASK
    cmp     r0, #MODE_HYP
    bne     launch_kernel_image
    /* From SVC the call arrives at slot 5; from HYP (UEFI road) at slot 2. */
    adr_any r0, hyp_handoff_vectors
    bl      request_hyp_vector_base
    hvc     #0
2:  b       2b
endfunc decompress_and_launch

/*
 * boot_address_table: how the road finds its extents at any load address (words 1-5 are
 * link-time values, 6, 7 and 9 self-relative, 8 relative to the restart point).
 */
    .balign 4
object boot_address_table
    .word   kovra_abs_boot_address_table
    .word   kovra_abs_bss_start
    .word   kovra_abs_bss_end
    .word   kovra_abs_got_start
    .word   kovra_abs_got_end
.Lbat_word6:
    .word   kovra_stack_end - .
    .word   kovra_file_end - .Lbat_word6
.Lbat_word8:
    .word   kovra_bss_end - relocate_if_overlapping + PAGE_DIRECTORY_SIZE + 0x100000
.Lbat_word9:
    .word   payload_size_word - .
endobject boot_address_table

/*
 * check_global_offset_table: the table lies in the data section after the payload, so a
 * damaged or cut file leaves anything there, and one wrong word would send the decoder's
 * writes anywhere (an extent check alone would still let a word aim at the code or at
 * another variable). Each word must hold exactly the link-time address of what it stands
 * for; got_check_table names every entry and the link checks that it names them all. A
 * wrong word halts by a direct call: the table's own halt word may be the damaged one.
 * In: sp = stack end. Out: returns when the table is intact, else halts.
 * Changes: r0-r3, r9, r10. Reads only the table and got_check_table.
 */
func check_global_offset_table
    adr     r0, boot_address_table
    ldr     r1, [r0]
    sub     r1, r0, r1                  /* load offset */
    adr     r2, got_check_table
    adr     r3, got_check_table_end
1:  ldr     r9, [r2]
    ldr     r9, [r2, r9]                /* the table's word: a link-time address */
    add     r9, r9, r1
    ldr     r10, [r2, #4]!
    add     r10, r10, r2                /* the run-time address it stands for */
    cmp     r9, r10
    bne     2f
    add     r2, r2, #4
    cmp     r2, r3
    blo     1b
    mov     pc, lr
2:  adr     r0, .Lgot_corrupt_message
    b       halt_with_message
endfunc check_global_offset_table

/* For each entry: its place in the table (relative to the word), then its target. */
    .balign 4
object got_check_table
.irp sym, payload_start, payload_end, halt_with_message, heap_start, heap_end, heap_cursor, live_allocation_count, output_address, saved_machine_number, xz_crc32_table
    .word   \sym(GOT_PREL)
    .word   \sym - .
.endr
    .global got_check_table_end
got_check_table_end:
endobject got_check_table

.Lgot_corrupt_message:
    .asciz  "Global offset table is corrupt"
    .balign 4

/* ------------------------------------------------------------------------------------ */
    .section .text.handoff, "ax"

/*
 * hyp_handoff_vectors: the HYP vector table through which the kernel is entered in HYP
 * mode. Slot 5 takes a hypervisor call from SVC mode, slot 2 one from HYP mode.
 */
    .balign 32
object hyp_handoff_vectors
    b       .                           /* not used */
    b       .                           /* undefined instruction */
    b       launch_kernel_image_from_hyp /* hypervisor call from HYP */
    b       .                           /* prefetch abort */
    b       .                           /* data abort */
    b       launch_kernel_image         /* hyp trap: hypervisor call from SVC */
    b       .                           /* IRQ */
    b       .                           /* FIQ */
endobject hyp_handoff_vectors

/*
 * launch_kernel_image: enters the kernel image at its first byte, A32 state.
 * In: kaddr (bit 0 clear), machine, dtb. Out: r0 = 0, r1 = machine, r2 = dtb. No return.
 */
func launch_kernel_image
    mov     r0, #0
    mov     r1, machine
    mov     r2, dtb
    mov     pc, kaddr
endfunc launch_kernel_image

/*
 * launch_kernel_image_from_hyp: turns the HYP MMU and data cache off, then launches.
 * In: as launch_kernel_image, in HYP mode. Changes: r0, then as launch_kernel_image.
 */
func launch_kernel_image_from_hyp
    ldcopr  r0, HSCTLR
    bic     r0, r0, #(HSCTLR_M_BIT | HSCTLR_C_BIT)
    stcopr  r0, HSCTLR
    isb                                 /* the new HSCTLR holds before the next fetch */
    b       launch_kernel_image
endfunc launch_kernel_image_from_hyp
