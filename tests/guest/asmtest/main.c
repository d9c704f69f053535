/* Calls the hand-written routines and prints their results. */
#include "guest_io.h"

/* Assembly routines that take guest addresses or counts; each result is printed as an eight-digit
   hex line. */
unsigned asm_load_pair(const unsigned* p);
unsigned asm_load_chain(const unsigned* const* p, const unsigned* x);
unsigned asm_delay_slot_target(unsigned n);
unsigned asm_loops(unsigned n);

static unsigned five = 5;
static unsigned word_x = 0x33;
static unsigned word_y = 0x77;
/* A pointer stored in data, so asm_load_chain receives the address of a pointer to word_y. */
static const unsigned* ptr_y = &word_y;

int main(void) {
    out_line("pair", asm_load_pair(&five));
    out_line("chain", asm_load_chain(&ptr_y, &word_x));
    out_line("slot", asm_delay_slot_target(4));
    out_line("loops", asm_loops(100));
    return 0;
}
