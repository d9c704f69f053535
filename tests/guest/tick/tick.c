/* Prints one line per vblank, forever. */
#include "bios.h"
#include "guest_io.h"
#include "hw.h"

int main(void) {
    enter_critical();
    /* The event is opened, enabled and unmasked inside one critical section, so it exists before
       any interrupt arrives. */
    int ev = bios_open_event(EVENT_VBLANK_CLASS, EVENT_SPEC_INTERRUPT, EVENT_MODE_READY, 0);
    bios_enable_event(ev);
    I_MASK = I_MASK | 1u;
    exit_critical();
    /* Counting starts at 1, so the first line printed is "tick 1". */
    for (unsigned n = 1;; ++n) {
        bios_wait_event(ev);
        out_str("tick ");
        out_dec((int)n);
        out_str("\n");
    }
    return 0;
}
