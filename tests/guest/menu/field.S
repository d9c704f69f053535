# The field menu's update function, at the address where the game has it and
# with the game's instruction `beq v1,a1` at its offset 0x20, which the
# settings page checks before it takes the menu over. Here v1 and a1 always
# differ, so the branch falls through to the menu's body.
    .set noreorder
    .section .fixed_field, "ax", @progbits
    .globl field_menu_update
field_menu_update:
    addiu $sp, $sp, -24
    sw $ra, 16($sp)
    move $v1, $zero
    li $a1, 1
    nop
    nop
    nop
    nop
    beq $v1, $a1, 1f        # offset 0x20: encodes as 0x10650017
    nop
    jal field_menu_body
    nop
    .org 0x80
1:
    lw $ra, 16($sp)
    addiu $sp, $sp, 24
    jr $ra
    nop
