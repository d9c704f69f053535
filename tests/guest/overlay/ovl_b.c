/* Overlay B: a different computation at the same load address. Its helper
 * comes after the entry and is reached through a pointer in the image's data,
 * so a copy of the image cut at the helper (overlay C) holds B's entry code
 * and nothing that leads into the cleared rest. */
typedef unsigned (*callback_fn)(unsigned);
typedef unsigned (*step_fn)(unsigned, callback_fn, unsigned);

static const unsigned table_b[8] = {3, 1, 4, 1, 5, 9, 2, 6};

unsigned step_b(unsigned h, callback_fn cb, unsigned i);
static step_fn volatile step_pointer = step_b;

#ifdef __mips__
__attribute__((section(".text.start")))
#endif
unsigned overlay_entry(unsigned x, callback_fn cb) {
    unsigned h = x;
    for (unsigned i = 0; i < 10; ++i) h = step_pointer(h, cb, i);
    switch (x & 3) {
    case 0: return h;
    case 1: return ~h;
    case 2: return h << 1;
    default: return h >> 1;
    }
}

__attribute__((noinline)) unsigned step_b(unsigned h, callback_fn cb, unsigned i) {
    return h + cb(h) * table_b[i & 7] + (h >> 3);
}
