/* Console output shared by guest programs and their native twins: the same
 * source prints the same lines on the guest (through the BIOS) and on the
 * host (through stdio). */
#ifndef ZR4_GUEST_IO_H
#define ZR4_GUEST_IO_H

void out_str(const char* s);
void out_hex(unsigned v);          /* 8 hex digits */
void out_dec(int v);
void out_line(const char* label, unsigned value); /* "label=XXXXXXXX\n" */

#endif
