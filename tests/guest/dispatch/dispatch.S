# One function reached four ways: main calls `counted` directly (jal),
# through `by_tail` (a tail jump), through `by_fall` (which runs into it
# without a jump) and through a pointer. Each call adds a0 to `hits` and
# returns the new total.
    .set noreorder
    .set noat
    .text

    .globl by_tail
    .type by_tail, @function
by_tail:
    j     counted
    sll   $a0, $a0, 1          # doubles the argument on the way

    .globl by_fall
    .type by_fall, @function
by_fall:
    sll   $a0, $a0, 2          # quadruples it, then runs on into counted

    .globl counted
    .type counted, @function
counted:
    lui   $t0, %hi(hits)
    lw    $v0, %lo(hits)($t0)
    nop
    addu  $v0, $v0, $a0
    jr    $ra
    sw    $v0, %lo(hits)($t0)

    .data
    .globl hits
hits:
    .word 0
