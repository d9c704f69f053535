# The overlay images, embedded so that the program can copy them into place.
    .section .rodata
    .balign 4
    .globl overlay_a_start, overlay_a_end, overlay_b_start, overlay_b_end
overlay_a_start:
    .incbin "OVLA.BIN"
overlay_a_end:
    .balign 4
overlay_b_start:
    .incbin "OVLB.BIN"
overlay_b_end:
