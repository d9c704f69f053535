/* Shows a 320 x 240 picture of four coloured quadrants (red top left, green
 * top right, blue bottom left, white bottom right) and then waits for vblanks
 * forever, printing one line per second. */
#include "bios.h"
#include "guest_io.h"
#include "hw.h"

#define GP0 HW_REG(0x1F801810)
#define GP1 HW_REG(0x1F801814)
#define XY(x, y) (((unsigned)(y) << 16) | ((unsigned)(x) & 0xFFFF))

static void fill(unsigned colour, unsigned x, unsigned y) {
    GP0 = 0x02000000u | colour;
    GP0 = XY(x, y);
    GP0 = XY(160, 120);
}

int main(void) {
    GP1 = 0x00000000u;
    GP1 = 0x08000001u;                        /* 320 x 240, NTSC, 15-bit */
    GP1 = 0x05000000u;                        /* display start (0, 0) */
    GP1 = 0x06000000u | (3168u << 12) | 608u; /* horizontal range */
    GP1 = 0x07000000u | (256u << 10) | 16u;   /* vertical range */
    fill(0x0000FFu, 0, 0);                    /* colours are 0xBBGGRR */
    fill(0x00FF00u, 160, 0);
    fill(0xFF0000u, 0, 120);
    fill(0xFFFFFFu, 160, 120);
    GP1 = 0x03000000u; /* display on */
    out_str("quadrants shown\n");

    enter_critical();
    int ev = bios_open_event(EVENT_VBLANK_CLASS, EVENT_SPEC_INTERRUPT, EVENT_MODE_READY, 0);
    bios_enable_event(ev);
    I_MASK = I_MASK | 1u;
    exit_critical();
    for (unsigned n = 1;; ++n) {
        bios_wait_event(ev);
        if (n % 60 == 0) {
            out_str("second ");
            out_dec((int)(n / 60));
            out_str("\n");
        }
    }
    return 0;
}
