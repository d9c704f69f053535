/* Overlay A: a checksum over a callback's results. */
typedef unsigned (*callback_fn)(unsigned);

static unsigned step_a(unsigned h, unsigned v) { return (h ^ v) * 0x01000193u; }

#ifdef __mips__
__attribute__((section(".text.start")))
#endif
unsigned overlay_entry(unsigned x, callback_fn cb) {
    unsigned h = 0x811C9DC5u;
    for (unsigned i = 0; i < 16; ++i) h = step_a(h, cb(x + i));
    return h;
}
