# The battle experience function at its retail address. Its instruction at
# offset 0x3C is the word the experience multiplier checks before it acts.
    .set noreorder
    .section .game_experience, "ax"
    .globl battle_experience
    .type battle_experience, @function
battle_experience:
    addiu $sp, $sp, -24
    sw    $ra, 20($sp)
    sw    $s0, 16($sp)
    jal   experience_note
    move  $s0, $a0
    lw    $v0, 0x68($s0)        # the battle's award
    nop
    sw    $v0, 0x60($s0)        # becomes the tally
    .org  0x3C
    lw    $v1, 0x2744($s0)
    lw    $ra, 20($sp)
    lw    $s0, 16($sp)
    jr    $ra
    addiu $sp, $sp, 24
