# BIOS calls in the three-word form the recompiler recognises:
#   addiu t2,zero,VECTOR ; jr t2 ; addiu t1,zero,FUNCTION
    .set noreorder
    .text
.macro bios_stub name, vector, function
    .globl \name
    .type \name, @function
\name:
    addiu $t2, $zero, \vector
    jr    $t2
    addiu $t1, $zero, \function
.endm

    bios_stub bios_open_event,     0xB0, 0x08
    bios_stub bios_close_event,    0xB0, 0x09
    bios_stub bios_wait_event,     0xB0, 0x0A
    bios_stub bios_test_event,     0xB0, 0x0B
    bios_stub bios_enable_event,   0xB0, 0x0C
    bios_stub bios_disable_event,  0xB0, 0x0D
    bios_stub bios_open,           0xB0, 0x32
    bios_stub bios_lseek,          0xB0, 0x33
    bios_stub bios_read,           0xB0, 0x34
    bios_stub bios_write,          0xB0, 0x35
    bios_stub bios_close,          0xB0, 0x36
    bios_stub bios_erase,          0xB0, 0x45
    bios_stub bios_enter_critical, 0xA0, 0x00
