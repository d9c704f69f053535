/* Copies two overlay images to one load address in turn and calls into each
 * (the images are also files on the disc, where the recompiler finds them). */
#include "guest_io.h"

typedef unsigned (*callback_fn)(unsigned);
typedef unsigned (*overlay_fn)(unsigned, callback_fn);

extern const unsigned char overlay_a_start[], overlay_a_end[];
extern const unsigned char overlay_b_start[], overlay_b_end[];

#define OVERLAY_BASE ((unsigned char*)0x80100000)

static unsigned callback(unsigned v) { return v * 7u + 3u; }

static void load_overlay(const unsigned char* start, const unsigned char* end) {
    unsigned char* dst = OVERLAY_BASE;
    while (start != end) *dst++ = *start++;
}

int main(void) {
    overlay_fn entry = (overlay_fn)OVERLAY_BASE;
    load_overlay(overlay_a_start, overlay_a_end);
    out_line("overlay_a", entry(5, callback));
    load_overlay(overlay_b_start, overlay_b_end);
    out_line("overlay_b", entry(6, callback));
    load_overlay(overlay_a_start, overlay_a_end);
    out_line("overlay_a_again", entry(9, callback));
    return 0;
}
