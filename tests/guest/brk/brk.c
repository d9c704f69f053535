/* Prints a line, then executes BREAK, which ends the run with a fatal error. */
#include "guest_io.h"

int main(void) {
    out_str("before break\n");
    __asm__ volatile("break 0x3FF");
    out_str("after break\n");
    return 0;
}
