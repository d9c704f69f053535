# Hand-written code for the recompiler: load-delay pairs and chains, a branch
# into a delay slot, and backward loops. Each routine returns its result in v0.
    .set noreorder
    .set noat
    .text

# Load-delay pair: the instruction after a load still sees the old value.
# a0 = address of a word holding 5.  Returns old*2 + 1000*new = 2 + 5000.
    .globl asm_load_pair
    .type asm_load_pair, @function
asm_load_pair:
    li    $t0, 1
    lw    $t0, 0($a0)
    addu  $t1, $t0, $t0        # old t0 (1) + old t0
    li    $t2, 1000
    mult  $t0, $t2             # new t0 (5) * 1000
    mflo  $t3
    jr    $ra
    addu  $v0, $t1, $t3

# Load-delay chain: the second load's base is the first load's old value.
# a0 = address of a word holding the address of word Y (value 0x77);
# a1 = address of word X (value 0x33).  Returns (old t1) + 0x100 * (t1 after).
    .globl asm_load_chain
    .type asm_load_chain, @function
asm_load_chain:
    move  $t0, $a1             # t0 = &X
    li    $t1, 9
    lw    $t0, 0($a0)          # t0 <- &Y, not yet visible
    lw    $t1, 0($t0)          # base is still &X: t1 <- X (0x33)
    addu  $t2, $t1, $zero      # sees the old t1 (9)
    sll   $t3, $t1, 8          # now t1 is X: 0x3300
    lw    $t4, 0($t0)          # t0 is &Y now: 0x77
    nop
    addu  $v0, $t2, $t3
    jr    $ra
    addu  $v0, $v0, $t4        # 9 + 0x3300 + 0x77

# A branch whose delay slot is also reached by a jump of its own.
# a0 = n. Counts: the loop adds 1 per pass in the delay slot, the entry jumps
# straight into the delay slot once.  Returns n + 3 + 0x10000 * 3.
    .globl asm_delay_slot_target
    .type asm_delay_slot_target, @function
asm_delay_slot_target:
    li    $v0, 0
    li    $t5, 0
    b     slot                 # enter in the middle: runs the slot, then continues after it
    nop
again:
    bne   $a0, $zero, again2
slot:
    addiu $v0, $v0, 1          # delay slot of the bne above
    addiu $t5, $t5, 1
    li    $t6, 3
    bne   $t5, $t6, again      # three rounds through the bne
    nop
    b     done
    nop
again2:
    addiu $a0, $a0, -1
    b     again
    nop
done:
    lui   $t7, 1
    mult  $t5, $t7
    mflo  $t7
    jr    $ra
    addu  $v0, $v0, $t7

# Backward loops: sum of 1..a0 with a bne loop, and a nested loop count.
    .globl asm_loops
    .type asm_loops, @function
asm_loops:
    li    $v0, 0
1:  addu  $v0, $v0, $a0
    addiu $a0, $a0, -1
    bgtz  $a0, 1b
    nop
    li    $t0, 7
2:  li    $t1, 5
3:  addiu $t1, $t1, -1
    bne   $t1, $zero, 3b
    addiu $v0, $v0, 1          # delay slot: runs on every pass
    addiu $t0, $t0, -1
    bne   $t0, $zero, 2b
    nop
    jr    $ra
    nop
