/* Formatting for guest_io.h; only the final write differs between targets. */
#include "guest_io.h"

/* Defined once per target, in guest_io_host.c or guest_io_psx.c; each routine below ends in a call
   to it. */
void guest_write(const char* s, int len);

static int str_len(const char* s) {
    int n = 0;
    while (s[n]) ++n;
    return n;
}

void out_str(const char* s) { guest_write(s, str_len(s)); }

void out_hex(unsigned v) {
    char buf[8];
    /* Fills the buffer right to left, giving eight digits with leading zeros: 0x33 prints
       00000033. */
    for (int i = 7; i >= 0; --i) {
        unsigned d = v & 15;
        buf[i] = (char)(d < 10 ? '0' + d : 'A' + d - 10);
        v >>= 4;
    }
    guest_write(buf, 8);
}

void out_dec(int v) {
    char buf[12];
    int i = 12;
    /* Negates in unsigned arithmetic, so INT_MIN still yields 2147483648; twelve bytes fit its ten
       digits and the sign. */
    unsigned u = v < 0 ? 0u - (unsigned)v : (unsigned)v;
    do {
        buf[--i] = (char)('0' + u % 10);
        u /= 10;
    } while (u);
    if (v < 0) buf[--i] = '-';
    guest_write(buf + i, 12 - i);
}

void out_line(const char* label, unsigned value) {
    out_str(label);
    out_str("=");
    out_hex(value);
    out_str("\n");
}
