/* Waits for 60 vblank events, counting them, then returns. */
#include "bios.h"
#include "guest_io.h"
#include "hw.h"

int main(void) {
    enter_critical();
    int ev = bios_open_event(EVENT_VBLANK_CLASS, EVENT_SPEC_INTERRUPT, EVENT_MODE_READY, 0);
    bios_enable_event(ev);
    I_MASK = I_MASK | 1u;
    exit_critical();
    int count = 0;
    for (int i = 0; i < 60; ++i) {
        /* Only waits returning 1 are counted, so the printed total falls below 60 when a wait
           reports anything else. */
        if (bios_wait_event(ev) == 1) ++count;
    }
    out_str("vblanks=");
    out_dec(count);
    out_str("\n");
    return 0;
}
