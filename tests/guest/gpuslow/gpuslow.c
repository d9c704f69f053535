/* A CPU-to-VRAM transfer spread over many frames: one row of pixels after
 * each vblank, so that a save state can fall in its middle. Then a triangle
 * over part of it that leaves the transferred (masked) pixels alone. */
#include "bios.h"
#include "guest_io.h"
#include "hw.h"

#define GP0 HW_REG(0x1F801810)
#define GP1 HW_REG(0x1F801814)
#define XY(x, y) (((unsigned)(y) << 16) | ((unsigned)(x) & 0xFFFF))

static unsigned pattern(unsigned x, unsigned y) { return (x * 977u + y * 131u) & 0xFFFFu; }

int main(void) {
    enter_critical();
    int ev = bios_open_event(EVENT_VBLANK_CLASS, EVENT_SPEC_INTERRUPT, EVENT_MODE_READY, 0);
    bios_enable_event(ev);
    I_MASK = I_MASK | 1u;
    exit_critical();

    GP1 = 0x00000000u;
    GP0 = 0xE6000001u; /* every transferred pixel gets the mask bit */
    GP0 = 0xA0000000u;
    GP0 = XY(200, 300);
    GP0 = XY(32, 16);
    for (unsigned y = 0; y < 16; ++y) {
        bios_wait_event(ev);
        /* Most of the frame in the program's own code, where the host finds
         * the safe points it saves at. */
        for (volatile int i = 0; i < 30000; ++i) {
        }
        for (unsigned x = 0; x < 32; x += 2) GP0 = pattern(x, y) | (pattern(x + 1, y) << 16);
        out_str("row ");
        out_dec((int)y);
        out_str("\n");
    }
    GP0 = 0xE6000002u; /* the triangle keeps the masked pixels */
    GP0 = 0xE3000000u;
    GP0 = 0xE4000000u | (511u << 10) | 1023u;
    GP0 = 0x20FF8040u;
    GP0 = XY(190, 290);
    GP0 = XY(250, 290);
    GP0 = XY(190, 330);
    out_str("done\n");
    return 0;
}
