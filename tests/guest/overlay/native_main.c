/* Native twin of the overlay program: the overlay entries called directly. */
#include "guest_io.h"

typedef unsigned (*callback_fn)(unsigned);
unsigned overlay_a_entry(unsigned x, callback_fn cb);
unsigned overlay_b_entry(unsigned x, callback_fn cb);

static unsigned callback(unsigned v) { return v * 7u + 3u; }

int main(void) {
    out_line("overlay_a", overlay_a_entry(5, callback));
    out_line("overlay_b", overlay_b_entry(6, callback));
    out_line("overlay_a_again", overlay_a_entry(9, callback));
    return 0;
}
