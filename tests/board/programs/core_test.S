@ Small programs for the CPU core tests. Each entry point ends in a spin on a label the test watches.
    .syntax unified
    .thumb

    .section .vectors, "a"
    .word 0x20010000
    .word idle
    .rept 51
    .word default_handler
    .endr
    .word irq_handler           @ exception 53 (IRQ 37)
    .rept 66
    .word default_handler
    .endr

    .data
data_words:
    .word 0xA5A5F00D, 0x12345678

    .text
    .thumb_func
    .global idle
idle:
    b idle

    .thumb_func
    .global default_handler
default_handler:
    b default_handler

@ r1 iterations of a two-instruction loop.
    .thumb_func
    .global count_loop
count_loop:
1:  subs r1, #1
    bne 1b
    .thumb_func
    .global count_done
count_done:
    b count_done

@ r0 = base of the test peripheral. Accesses at known distances inside one block, with an SRAM store
@ and a literal load between them that must not be taken for the peripheral accesses.
    .thumb_func
    .global mmio_seq
mmio_seq:
    movs r1, #0x55
    sub sp, #8
    str r1, [sp]
    str r1, [r0, #8]
    nop
    ldr r2, [r0, #12]
    ldr r3, =0x42000000 + 0x13810 * 32 + 3 * 4
    movs r4, #1
    str r4, [r3]
    ldr r5, [r3, #4]
    movs r4, #0
    str r4, [r3, #8]
    add sp, #8
    .thumb_func
    .global mmio_done
mmio_done:
    b mmio_done

@ Busy poll of bit 0 of the status register at [r0], then a write of 1 to [r0, #4].
    .thumb_func
    .global poll_loop
poll_loop:
    movs r3, #1
1:  ldr r2, [r0]
    tst r2, r3
    beq 1b
    str r3, [r0, #4]
    .thumb_func
    .global poll_done
poll_done:
    b poll_done

@ Thread code for the interrupt test: keeps R0-R3 and R12 at known values and checks them and the
@ Z flag across block boundaries forever; a mismatch stores 0xBAD at 0x20000104 and stops.
    .thumb_func
    .global irq_thread
irq_thread:
    ldr r0, =0x11111111
    ldr r1, =0x22222222
    ldr r2, =0x33333333
    ldr r3, =0x44444444
    ldr r4, =0x55555555
    mov r12, r4
    ldr r6, =0x20000100
    movs r5, #0
2:  adds r5, #1
    str r5, [r6]
    ldr r7, =0x11111111
    cmp r0, r7
    bne 9f
    beq 3f              @ Z from the compare above, across a block boundary
    b 9f
3:  ldr r7, =0x22222222
    cmp r1, r7
    bne 9f
    ldr r7, =0x33333333
    cmp r2, r7
    bne 9f
    ldr r7, =0x44444444
    cmp r3, r7
    bne 9f
    ldr r7, =0x55555555
    cmp r12, r7
    bne 9f
    b 2b
9:  ldr r7, =0xBAD
    str r7, [r6, #4]
    .thumb_func
    .global irq_failed
irq_failed:
    b irq_failed

@ Handler of IRQ 37: records IPSR, LR, SP and the stacked xPSR, counts its entries, clobbers the
@ caller-saved registers and the flags.
    .thumb_func
    .global irq_handler
irq_handler:
    mrs r0, ipsr
    ldr r1, =0x20000200
    str r0, [r1]
    mov r2, lr
    str r2, [r1, #4]
    mov r3, sp
    str r3, [r1, #8]
    ldr r0, [r1, #12]
    adds r0, #1
    str r0, [r1, #12]
    ldr r0, [sp, #28]
    str r0, [r1, #16]
    mov r12, r0
    movs r0, #1         @ clears Z
    bx lr
    .size irq_handler, . - irq_handler

@ An IT block that an interrupt may enter halfway (the test halts at it_mid): with Z set, r1 and r2
@ are set and r3 keeps 0x33. r0 (compared) is 0 throughout.
    .thumb_func
    .global it_block
it_block:
    movs r0, #0
    movs r1, #0
    movs r2, #0
    movs r3, #0x33
    cmp r0, #0
    itte eq
    moveq r1, #1
    .thumb_func
    .global it_mid
it_mid:
    moveq r2, #2
    movne r3, #3
    .thumb_func
    .global it_block_done
it_block_done:
    b it_block_done

@ Faults.
    .thumb_func
    .global bad_read
bad_read:
    ldr r0, =0x50000000
    ldr r1, [r0]
    b .
    .thumb_func
    .global flash_write
flash_write:
    ldr r0, =0x08000100
    str r1, [r0]
    b .
    .thumb_func
    .global unmodelled_read
unmodelled_read:
    ldr r1, [r0, #0x3FC]    @ the test peripheral throws for this offset
    b .
    .thumb_func
    .global to_default
to_default:
    b default_handler

@ The bootloader hand-off: stack and entry from the system memory's first two words.
    .thumb_func
    .global jump_rom
jump_rom:
    ldr r0, =0x1FFFF000
    ldr r1, [r0]
    msr msp, r1
    ldr r2, [r0, #4]
    blx r2
    b .

@ A leaf busy-wait on a stack counter (r0 turns), called twice with the same count; shaped as the
@ compiler makes the firmware's bus delay (the test at the bottom, entered by a branch).
    .thumb_func
    .global leaf_delay
    .type leaf_delay, %function
leaf_delay:
    sub sp, #8
    str r0, [sp, #4]
    b 2f
1:  ldr r3, [sp, #4]
    subs r3, #1
    str r3, [sp, #4]
2:  ldr r3, [sp, #4]
    cmp r3, #0
    bne 1b
    add sp, #8
    bx lr
    .size leaf_delay, . - leaf_delay

    .thumb_func
    .global leaf_calls
leaf_calls:
    movs r4, #0x77
    movs r0, #25
    bl leaf_delay
    .thumb_func
    .global leaf_mark1
leaf_mark1:
    movs r0, #25
    bl leaf_delay
    .thumb_func
    .global leaf_mark2
leaf_mark2:
    movs r0, #3
    bl leaf_delay
    .thumb_func
    .global leaf_mark3
leaf_mark3:
    b leaf_mark3

@ The leaf called with 25, then with the word at 0x20000400 as its argument.
    .thumb_func
    .global leaf_calls_var
leaf_calls_var:
    movs r0, #25
    bl leaf_delay
    .thumb_func
    .global leaf_var_between
leaf_var_between:
    ldr r1, =0x20000400
    ldr r0, [r1]
    bl leaf_delay
    .thumb_func
    .global leaf_var_done
leaf_var_done:
    b leaf_var_done

@ Sets bit 5 of the SRAM word at 0x20000300 through its bit-band alias and reads bit 6 back.
    .thumb_func
    .global sram_bitband
sram_bitband:
    ldr r0, =0x22000000 + 0x300 * 32 + 5 * 4
    movs r1, #1
    str r1, [r0]
    ldr r2, [r0, #4]
    ldr r3, [r0, #8]
    .thumb_func
    .global sram_bitband_done
sram_bitband_done:
    b sram_bitband_done

@ Reads the .data word copy the loader placed in SRAM (the loader copies nothing: r0 stays as loaded).
    .ltorg

@ Calibration loops for the cycle model: r1 iterations each, every loop aligned to a flash line (8
@ bytes) so that its lines are known, each ending in a spin the test watches. They are position
@ independent: the test also runs copies of them in SRAM and in system memory. Cost per iteration,
@ counted by hand from the Cortex-M3 TRM's instruction timings and the STM32F10x flash interface
@ (64-bit lines, one read of 1 + LATENCY cycles at a time; the next line read as soon as the core
@ starts on a line, and right after a branch target's line; a read under way never cut short; a line
@ usable one cycle after its read ends), from flash at 0 / 2 wait states (prefetch on) and from SRAM.
@ At 2 WS, t is the cycle the loop's first instruction issues after the branch back, which missed:
@ the target's line was read over t-4..t-1 and the next line is read over t-1..t+2 (usable at t+3).
    .balign 8
@ two narrow instructions in one line: subs 1, bne 1 + refill 1; the target is the branch's own line.
@ 3 / 3 / 3
    .thumb_func
    .global cal_narrow
cal_narrow:
1:  subs r1, #1
    bne 1b
    .thumb_func
    .global cal_narrow_done
cal_narrow_done:
    b cal_narrow_done

    .balign 8
@ six 32-bit 1-cycle instructions over three lines, then subs and bne in a fourth: 9 at 0 WS. At 2 WS
@ the core runs each line's two instructions in 2 cycles and waits 1 for the next: lines 1, 2, 3 usable
@ at t+3, t+6, t+9 (each read from one cycle before the core starts on the line before); subs t+9, bne
@ t+10. Line 4's read runs t+8..t+11; the branch back asks at t+10 and waits for it: line 0 read
@ t+11..t+14, first instruction at t+15.
@ 9 / 15 / 9
    .thumb_func
    .global cal_wide
cal_wide:
1:  add.w r2, r2, #1
    add.w r2, r2, #1
    add.w r2, r2, #1
    add.w r2, r2, #1
    add.w r2, r2, #1
    add.w r2, r2, #1
    subs r1, #1
    bne 1b
    .thumb_func
    .global cal_wide_done
cal_wide_done:
    b cal_wide_done

    .balign 8
@ loads and stores on SRAM at r0: ldr 2, a second ldr pipelined 1, str with an offset 1, adds 1, an
@ ldr whose base the adds just wrote 2 + 1, subs 1, bne 2; seven narrow instructions over two lines,
@ the branch back to the first line misses at 2 WS (+2).
@ 11 / 13 / 11
    .thumb_func
    .global cal_memory
cal_memory:
1:  ldr r2, [r0]
    ldr r3, [r0, #4]
    str r2, [r0, #8]
    adds r4, r0, #0
    ldr r5, [r4]
    subs r1, #1
    bne 1b
    .thumb_func
    .global cal_memory_done
cal_memory_done:
    b cal_memory_done

    .balign 8
@ a literal load inside one line: 2 at 0 WS, a flash read of 2 + 2 at 2 WS (from SRAM its literal
@ is in SRAM too: 2); subs 1, bne 2.
@ 5 / 7 / 5
    .thumb_func
    .global cal_literal
cal_literal:
1:  ldr r2, 3f
    subs r1, #1
    bne 1b
    .thumb_func
    .global cal_literal_done
cal_literal_done:
    b cal_literal_done
    .balign 4
3:  .word 0x12345678

    .balign 8
@ a literal load as the first instruction after the missed branch back: its read asks at t+1 while
@ line 1's read runs to t+2: read t+2..t+5, the load ends at t+5; three nops to t+8; line 1 was there
@ at t+3; line 2's read t+7..t+10; subs t+8, bne t+9, asks at t+9 and waits for line 2's read: line 0
@ read t+10..t+13, next turn at t+14. 0 WS: 2 + 3 + 1 + 2.
@ 8 / 14 / 8
    .thumb_func
    .global cal_literal_wait
cal_literal_wait:
1:  ldr r2, 3f
    nop
    nop
    nop
    subs r1, #1
    bne 1b
    .thumb_func
    .global cal_literal_wait_done
cal_literal_wait_done:
    b cal_literal_wait_done
    .balign 4
3:  .word 0x0BADF00D

    .balign 8
@ a branch into the next line while that line is still read: b at t ends at t+1, waits for line 1
@ (usable at t+3, not in the buffer yet); line 2's read t+2..t+5; subs t+3, bne t+4, asks at t+4 and
@ waits for line 2's read: line 0 read t+5..t+8, next turn at t+9. 0 WS: b 2, subs 1, bne 2.
@ 5 / 9 / 5
    .thumb_func
    .global cal_ahead
cal_ahead:
1:  b 2f
    nop
    nop
    nop
2:  subs r1, #1
    bne 1b
    .thumb_func
    .global cal_ahead_done
cal_ahead_done:
    b cal_ahead_done

    .thumb_func
    .global cal_end
cal_end:
    b cal_end
