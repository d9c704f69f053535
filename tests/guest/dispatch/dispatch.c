/* Calls one function by jal, by a tail jump, by falling into it and through
 * a pointer (dispatch.S), and prints the running total after each call. */
#include "guest_io.h"

int counted(int amount);
int by_tail(int amount);
int by_fall(int amount);

int (*volatile counted_pointer)(int) = counted;

int main(void) {
    out_line("jal", (unsigned)counted(1));
    out_line("tail", (unsigned)by_tail(1));
    out_line("fall", (unsigned)by_fall(1));
    out_line("pointer", (unsigned)counted_pointer(8));
    return 0;
}
