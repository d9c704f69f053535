/* Overlay B: a different computation at the same load address. */
typedef unsigned (*callback_fn)(unsigned);

static const unsigned table_b[8] = {3, 1, 4, 1, 5, 9, 2, 6};

static unsigned step_b(unsigned h, unsigned v, unsigned i) { return h + v * table_b[i & 7] + (h >> 3); }

#ifdef __mips__
__attribute__((section(".text.start")))
#endif
unsigned overlay_entry(unsigned x, callback_fn cb) {
    unsigned h = x;
    for (unsigned i = 0; i < 10; ++i) h = step_b(h, cb(h), i);
    switch (x & 3) {
    case 0: return h;
    case 1: return ~h;
    case 2: return h << 1;
    default: return h >> 1;
    }
}
