# Start-up of a guest program: clears the bss, calls main and returns to the
# loader with main's result, which ends the program.
    .set noreorder
    .section .text.start, "ax"
    .globl _start
    .type _start, @function
_start:
    addiu $sp, $sp, -24
    sw    $ra, 20($sp)
    la    $t0, __bss_start
    la    $t1, _end
1:  sltu  $t2, $t0, $t1
    beq   $t2, $zero, 2f
    nop
    sw    $zero, 0($t0)
    b     1b
    addiu $t0, $t0, 4
2:  jal   main
    nop
    lw    $ra, 20($sp)
    nop                         # load delay: jr must see the loaded ra
    jr    $ra
    addiu $sp, $sp, 24
